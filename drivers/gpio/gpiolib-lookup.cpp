// Descriptors by function: board lookup tables searched by the consumer's
// device name, the counted and array forms, the optional forms and hogs.
// There is no firmware description of devices here, so tables are the only
// source.
#include "gpiolib.h"

#include <zavik/errno.h>
#include <zavik/gpio/machine.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

static LIST_HEAD(gpio_lookup_list);
static DEFINE_MUTEX(gpio_lookup_lock);  // guards gpio_lookup_list

void gpiod_add_lookup_table(gpiod_lookup_table *table) {
  mutex_lock(&gpio_lookup_lock);
  list_add_tail(&table->list, &gpio_lookup_list);
  mutex_unlock(&gpio_lookup_lock);
}

void gpiod_add_lookup_tables(gpiod_lookup_table **tables, size_t n) {
  mutex_lock(&gpio_lookup_lock);
  for (size_t i = 0; i < n; i++)
    list_add_tail(&tables[i]->list, &gpio_lookup_list);
  mutex_unlock(&gpio_lookup_lock);
}

void gpiod_remove_lookup_table(gpiod_lookup_table *table) {
  mutex_lock(&gpio_lookup_lock);
  list_del(&table->list);
  mutex_unlock(&gpio_lookup_lock);
}

static const char *consumer_name(device *dev) { return dev ? dev_name(dev) : nullptr; }

// The oldest table for the device's name; a table without a name serves
// only requests made without a device.
static gpiod_lookup_table *gpiod_find_lookup_table(device *dev) {
  const char *dev_id = consumer_name(dev);
  gpiod_lookup_table *table;
  mutex_lock(&gpio_lookup_lock);
  list_for_each_entry(table, &gpio_lookup_list, list) {
    if (table->dev_id && dev_id) {
      if (!strcmp(table->dev_id, dev_id))
        goto found;
    } else if (!table->dev_id && !dev_id) {
      goto found;
    }
  }
  table = nullptr;
found:
  mutex_unlock(&gpio_lookup_lock);
  return table;
}

static gpio_desc *gpiod_find(device *dev, const char *con_id, unsigned int idx, unsigned long *flags) {
  gpiod_lookup_table *table = gpiod_find_lookup_table(dev);
  if (!table)
    return static_cast<gpio_desc *>(ERR_PTR(-ENOENT));
  for (gpiod_lookup *p = table->table; p->chip_label; p++) {
    if (p->idx != idx)
      continue;
    if (p->con_id && (!con_id || strcmp(p->con_id, con_id)))
      continue;
    gpio_chip *chip = gpiochip_find(const_cast<char *>(p->chip_label), gpiochip_match_name);
    if (!chip) {
      dev_err(dev, "cannot find GPIO chip %s\n", p->chip_label);
      return static_cast<gpio_desc *>(ERR_PTR(-ENODEV));
    }
    if (chip->ngpio <= p->chip_hwnum) {
      dev_err(dev, "requested GPIO %u (%u) is out of range [0..%u] for chip %s\n", idx,
              static_cast<unsigned>(p->chip_hwnum), static_cast<unsigned>(chip->ngpio - 1), chip->label);
      return static_cast<gpio_desc *>(ERR_PTR(-EINVAL));
    }
    *flags = p->flags;
    return gpiochip_get_desc(chip, p->chip_hwnum);
  }
  return static_cast<gpio_desc *>(ERR_PTR(-ENOENT));
}

// Lookup flags onto the descriptor, then the direction when asked for.
static int gpiod_configure_flags(gpio_desc *desc, unsigned long lflags, unsigned long dflags) {
  if (lflags & GPIO_LOOKUP_ACTIVE_LOW)
    set_bit(FLAG_ACTIVE_LOW, &desc->flags);
  if (lflags & GPIO_LOOKUP_OPEN_DRAIN)
    set_bit(FLAG_OPEN_DRAIN, &desc->flags);
  if (lflags & GPIO_LOOKUP_OPEN_SOURCE)
    set_bit(FLAG_OPEN_SOURCE, &desc->flags);
  if (lflags & GPIO_LOOKUP_SLEEP_MAY_LOSE_VALUE)
    set_bit(FLAG_SLEEP_MAY_LOSE_VALUE, &desc->flags);
  if (!(dflags & GPIOD_FLAG_DIR_SET))
    return 0;
  if (dflags & GPIOD_FLAG_DIR_OUT)
    return gpiod_direction_output(desc, !!(dflags & GPIOD_FLAG_VAL_HIGH));
  return gpiod_direction_input(desc);
}

gpio_desc *gpiod_get_index(device *dev, const char *con_id, unsigned int idx, unsigned long flags) {
  unsigned long lookupflags = 0;
  gpio_desc *desc = gpiod_find(dev, con_id, idx, &lookupflags);
  if (IS_ERR(desc))
    return desc;
  const char *label = con_id ? con_id : (dev ? dev_name(dev) : nullptr);
  int status = gpiod_request(desc, label);
  if (status < 0)
    return static_cast<gpio_desc *>(ERR_PTR(status));
  status = gpiod_configure_flags(desc, lookupflags, flags);
  if (status < 0) {
    gpiod_put(desc);
    return static_cast<gpio_desc *>(ERR_PTR(status));
  }
  return desc;
}

gpio_desc *gpiod_get(device *dev, const char *con_id, unsigned long flags) {
  return gpiod_get_index(dev, con_id, 0, flags);
}

gpio_desc *gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, unsigned long flags) {
  gpio_desc *desc = gpiod_get_index(dev, con_id, idx, flags);
  if (IS_ERR(desc) && PTR_ERR(desc) == -ENOENT)
    return nullptr;
  return desc;
}

gpio_desc *gpiod_get_optional(device *dev, const char *con_id, unsigned long flags) {
  return gpiod_get_index_optional(dev, con_id, 0, flags);
}

int gpiod_count(device *dev, const char *con_id) {
  gpiod_lookup_table *table = gpiod_find_lookup_table(dev);
  if (!table)
    return -ENOENT;
  int count = 0;
  for (gpiod_lookup *p = table->table; p->chip_label; p++) {
    if ((con_id && p->con_id && !strcmp(con_id, p->con_id)) || (!con_id && !p->con_id))
      count++;
  }
  return count ? count : -ENOENT;
}

gpio_descs *gpiod_get_array(device *dev, const char *con_id, unsigned long flags) {
  int count = gpiod_count(dev, con_id);
  if (count < 0)
    return static_cast<gpio_descs *>(ERR_PTR(count));
  auto *descs = static_cast<gpio_descs *>(
      kzalloc(sizeof(gpio_descs) + sizeof(gpio_desc *) * static_cast<unsigned>(count), GFP_KERNEL));
  if (!descs)
    return static_cast<gpio_descs *>(ERR_PTR(-ENOMEM));
  for (unsigned i = 0; i < static_cast<unsigned>(count); i++) {
    gpio_desc *desc = gpiod_get_index(dev, con_id, i, flags);
    if (IS_ERR(desc)) {
      gpiod_put_array(descs);
      return static_cast<gpio_descs *>(static_cast<void *>(desc));
    }
    descs->desc[descs->ndescs++] = desc;
  }
  return descs;
}

gpio_descs *gpiod_get_array_optional(device *dev, const char *con_id, unsigned long flags) {
  gpio_descs *descs = gpiod_get_array(dev, con_id, flags);
  if (IS_ERR(descs) && PTR_ERR(descs) == -ENOENT)
    return nullptr;
  return descs;
}

void gpiod_put_array(gpio_descs *descs) {
  for (unsigned i = 0; i < descs->ndescs; i++)
    gpiod_put(descs->desc[i]);
  kfree(descs);
}

int gpiod_hog(gpio_desc *desc, const char *name, unsigned long lflags, unsigned long dflags) {
  gpio_chip *chip = gpiod_to_chip(desc);
  unsigned hwnum = gpio_chip_hwgpio(desc);
  gpio_desc *own = gpiochip_request_own_desc(chip, static_cast<u16>(hwnum), name);
  if (IS_ERR(own)) {
    int status = PTR_ERR<int>(own);
    pr_err("requesting hog GPIO %s (chip %s, offset %d) failed, %d\n", name, chip->label, hwnum, status);
    return status;
  }
  int status = gpiod_configure_flags(desc, lflags, dflags);
  if (status < 0) {
    pr_err("setup of hog GPIO %s (chip %s, offset %d) failed, %d\n", name, chip->label, hwnum, status);
    gpiochip_free_own_desc(desc);
    return status;
  }
  set_bit(FLAG_IS_HOGGED, &desc->flags);
  pr_info("GPIO line %d (%s) hogged as %s%s\n", desc_to_gpio(desc), name,
          (dflags & GPIOD_FLAG_DIR_OUT) ? "output" : "input",
          (dflags & GPIOD_FLAG_DIR_OUT) ? ((dflags & GPIOD_FLAG_VAL_HIGH) ? "/high" : "/low") : "");
  return 0;
}

gpio_desc *fwnode_get_named_gpiod(fwnode_handle *fwnode, const char *, int, unsigned long, const char *) {
  if (!fwnode)
    return static_cast<gpio_desc *>(ERR_PTR(-EINVAL));
  return static_cast<gpio_desc *>(ERR_PTR(-ENODEV));
}

}  // namespace zavik
