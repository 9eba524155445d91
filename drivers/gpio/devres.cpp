// Managed GPIO: descriptors, arrays and numbers released when the
// consumer's driver detaches, newest first.
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>

namespace zavik {

#define DEVRES_FILE "drivers/gpio/devres.c"

static void devm_gpiod_release(device *, void *res) { gpiod_put(*static_cast<gpio_desc **>(res)); }
static int devm_gpiod_match(device *, void *res, void *data) { return *static_cast<gpio_desc **>(res) == data; }
static void devm_gpiod_release_array(device *, void *res) { gpiod_put_array(*static_cast<gpio_descs **>(res)); }
static int devm_gpiod_match_array(device *, void *res, void *data) {
  return *static_cast<gpio_descs **>(res) == data;
}
static void devm_gpio_release(device *, void *res) { gpio_free(*static_cast<unsigned *>(res)); }
static int devm_gpio_match(device *, void *res, void *data) {
  return *static_cast<unsigned *>(res) == *static_cast<unsigned *>(data);
}

// Allocates the record first, so a failed allocation requests nothing.
template <typename T, typename Get>
static T *devm_get(device *dev, dr_release_t release, Get get) {
  auto **dr = static_cast<T **>(devres_alloc(release, sizeof(T *), GFP_KERNEL));
  if (!dr)
    return static_cast<T *>(ERR_PTR(-ENOMEM));
  T *got = get();
  if (IS_ERR_OR_NULL(got)) {
    devres_free(dr);
    return got;
  }
  *dr = got;
  devres_add(dev, dr);
  return got;
}

gpio_desc *devm_gpiod_get_index(device *dev, const char *con_id, unsigned int idx, unsigned long flags) {
  return devm_get<gpio_desc>(dev, devm_gpiod_release, [&] { return gpiod_get_index(dev, con_id, idx, flags); });
}
gpio_desc *devm_gpiod_get(device *dev, const char *con_id, unsigned long flags) {
  return devm_gpiod_get_index(dev, con_id, 0, flags);
}
gpio_desc *devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, unsigned long flags) {
  gpio_desc *desc = devm_gpiod_get_index(dev, con_id, idx, flags);
  if (IS_ERR(desc) && PTR_ERR(desc) == -ENOENT)
    return nullptr;
  return desc;
}
gpio_desc *devm_gpiod_get_optional(device *dev, const char *con_id, unsigned long flags) {
  return devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}
gpio_descs *devm_gpiod_get_array(device *dev, const char *con_id, unsigned long flags) {
  return devm_get<gpio_descs>(dev, devm_gpiod_release_array, [&] { return gpiod_get_array(dev, con_id, flags); });
}
gpio_descs *devm_gpiod_get_array_optional(device *dev, const char *con_id, unsigned long flags) {
  gpio_descs *descs = devm_gpiod_get_array(dev, con_id, flags);
  if (IS_ERR(descs) && PTR_ERR(descs) == -ENOENT)
    return nullptr;
  return descs;
}

gpio_desc *devm_fwnode_get_index_gpiod_from_child(device *dev, const char *con_id, int index,
                                                  fwnode_handle *child, unsigned long flags, const char *label) {
  static const char *const suffixes[] = {"gpios", "gpio"};
  return devm_get<gpio_desc>(dev, devm_gpiod_release, [&] {
    gpio_desc *desc = static_cast<gpio_desc *>(ERR_PTR(-ENOENT));
    for (const char *suffix : suffixes) {
      char prop_name[32];
      if (con_id)
        snprintf(prop_name, sizeof(prop_name), "%s-%s", con_id, suffix);
      else
        snprintf(prop_name, sizeof(prop_name), "%s", suffix);
      desc = fwnode_get_named_gpiod(child, prop_name, index, flags, label);
      if (!IS_ERR(desc) || PTR_ERR(desc) != -ENOENT)
        break;
    }
    return desc;
  });
}

void devm_gpiod_put(device *dev, gpio_desc *desc) {
  WARN_ON_AT(DEVRES_FILE, __LINE__, devres_release(dev, devm_gpiod_release, devm_gpiod_match, desc));
}
void devm_gpiod_put_array(device *dev, gpio_descs *descs) {
  WARN_ON_AT(DEVRES_FILE, __LINE__, devres_release(dev, devm_gpiod_release_array, devm_gpiod_match_array, descs));
}

// A managed number: the record first, then the request.
template <typename Request>
static int devm_gpio_number(device *dev, unsigned gpio, Request request) {
  auto *dr = static_cast<unsigned *>(devres_alloc(devm_gpio_release, sizeof(unsigned), GFP_KERNEL));
  if (!dr)
    return -ENOMEM;
  int rc = request();
  if (rc) {
    devres_free(dr);
    return rc;
  }
  *dr = gpio;
  devres_add(dev, dr);
  return 0;
}

int devm_gpio_request(device *dev, unsigned gpio, const char *label) {
  return devm_gpio_number(dev, gpio, [&] { return gpio_request(gpio, label); });
}

int devm_gpio_request_one(device *dev, unsigned gpio, unsigned long flags, const char *label) {
  return devm_gpio_number(dev, gpio, [&] { return gpio_request_one(gpio, flags, label); });
}

void devm_gpio_free(device *dev, unsigned int gpio) {
  WARN_ON_AT(DEVRES_FILE, __LINE__, devres_release(dev, devm_gpio_release, devm_gpio_match, &gpio));
}

}  // namespace zavik
