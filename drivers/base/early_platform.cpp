// Early platform drivers: registered from a command-line option under a
// class string, with their devices declared early and probed by class
// without the bus. The early device list borrows each device's (still
// unused) managed-resource list head.
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/list.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

LIST_HEAD(early_platform_driver_list);
LIST_HEAD(early_platform_device_list);

bool matches(platform_device *pd, early_platform_driver *epdrv) {
  return platform_bus_type.match(&pd->dev, &epdrv->pdrv->driver) > 0;
}

platform_device *early_platform_match(early_platform_driver *epdrv, int id) {
  platform_device *pd;
  list_for_each_entry(pd, &early_platform_device_list, dev.devres_head) if (matches(pd, epdrv) && pd->id == id)
      return pd;
  return nullptr;
}

// Whether a device of the driver with this id or above is left.
bool early_platform_left(early_platform_driver *epdrv, int id) {
  platform_device *pd;
  list_for_each_entry(pd, &early_platform_device_list, dev.devres_head) if (matches(pd, epdrv) && pd->id >= id)
      return true;
  return false;
}

// One pass: the number probed, or -ENODEV when no candidates are left.
int early_platform_driver_probe_id(const char *class_str, int id, int nr_probe) {
  early_platform_driver *epdrv;
  int n = 0;
  bool left = false;
  list_for_each_entry(epdrv, &early_platform_driver_list, list) {
    if (strcmp(class_str, epdrv->class_str))
      continue;
    int match_id;
    if (id == EARLY_PLATFORM_ID_UNSET) {
      match_id = epdrv->requested_id;
      left = true;
    } else {
      match_id = id;
      left |= early_platform_left(epdrv, id);
      // The id asked for on the command line was handled in the first pass.
      if (epdrv->requested_id >= -1 && epdrv->requested_id == id)
        match_id = EARLY_PLATFORM_ID_UNSET;
    }
    platform_device *match = nullptr;
    if (match_id == EARLY_PLATFORM_ID_ERROR)
      pr_warn("%s: unable to parse %s parameter\n", class_str, epdrv->pdrv->driver.name);
    else if (match_id != EARLY_PLATFORM_ID_UNSET)
      match = early_platform_match(epdrv, match_id);
    if (match) {
      if (!match->dev.init_name && slab_is_available()) {
        match->dev.init_name = match->id != -1 ? kasprintf(GFP_KERNEL, "%s.%d", match->name, match->id)
                                               : kasprintf(GFP_KERNEL, "%s", match->name);
        if (!match->dev.init_name)
          return -ENOMEM;
      }
      if (epdrv->pdrv->probe(match))
        pr_warn("%s: unable to probe %s early.\n", class_str, match->name);
      else
        n++;
    }
    if (n >= nr_probe)
      break;
  }
  return left ? n : -ENODEV;
}

}  // namespace

int early_platform_driver_register(early_platform_driver *epdrv, char *buf) {
  if (!epdrv->list.next) {
    INIT_LIST_HEAD(&epdrv->list);
    list_add_tail(&epdrv->list, &early_platform_driver_list);
  }
  // The driver named last on the command line comes first.
  size_t n = strlen(epdrv->pdrv->driver.name);
  if (!buf || strncmp(buf, epdrv->pdrv->driver.name, n))
    return 0;
  list_move(&epdrv->list, &early_platform_driver_list);
  if (buf[n] == '\0' || buf[n] == ',') {
    epdrv->requested_id = -1;
  } else {
    char *tmp;
    epdrv->requested_id = static_cast<int>(simple_strtoul(&buf[n + 1], &tmp, 10));
    if (buf[n] != '.' || tmp == &buf[n + 1]) {
      epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
      n = 0;
    } else {
      n += strcspn(&buf[n + 1], ",") + 1;
    }
  }
  if (buf[n] == ',')
    n++;
  if (epdrv->bufsize > 0) {
    memcpy(epdrv->buffer, &buf[n], min(static_cast<size_t>(epdrv->bufsize), strlen(&buf[n]) + 1));
    epdrv->buffer[epdrv->bufsize - 1] = '\0';
  }
  return 0;
}

void early_platform_add_devices(platform_device **devs, int num) {
  for (int i = 0; i < num; i++) {
    device *dev = &devs[i]->dev;
    if (!dev->devres_head.next) {
      device_pm_init_early(dev);
      list_add_tail(&dev->devres_head, &early_platform_device_list);
    }
  }
}

void early_platform_driver_register_all(char *class_str) {
  // Every early driver of the class registers itself at least once, even
  // when the command line does not name it.
  parse_early_options(class_str);
}

int early_platform_driver_probe(char *class_str, int nr_probe, int user_only) {
  int n = 0;
  for (int i = EARLY_PLATFORM_ID_UNSET; n < nr_probe; i++) {
    int k = early_platform_driver_probe_id(class_str, i, nr_probe - n);
    if (k < 0)
      break;
    n += k;
    if (user_only)
      break;
  }
  return n;
}

void early_platform_cleanup() {
  platform_device *pd, *pd2;
  list_for_each_entry_safe(pd, pd2, &early_platform_device_list, dev.devres_head) {
    list_del(&pd->dev.devres_head);
    memset(&pd->dev.devres_head, 0, sizeof(pd->dev.devres_head));
  }
}

}  // namespace zavik
