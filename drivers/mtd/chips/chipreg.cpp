// The registry of chip drivers that map drivers find by name to probe a
// memory-mapped flash window.
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/mtd/map.h>
#include <zavik/mtd/mtd.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

DEFINE_SPINLOCK(chip_drvs_lock);
LIST_HEAD(chip_drvs_list);

// The first driver of that name, its module pinned; NULL when none.
mtd_chip_driver *get_mtd_chip_driver(const char *name) {
  spin_lock(&chip_drvs_lock);
  mtd_chip_driver *found = nullptr, *drv;
  list_for_each_entry(drv, &chip_drvs_list, list) {
    if (!strcmp(drv->name, name)) {
      if (try_module_get(drv->module))
        found = drv;
      break;
    }
  }
  spin_unlock(&chip_drvs_lock);
  return found;
}

}  // namespace

void register_mtd_chip_driver(mtd_chip_driver *drv) {
  spin_lock(&chip_drvs_lock);
  list_add(&drv->list, &chip_drvs_list);
  spin_unlock(&chip_drvs_lock);
}

void unregister_mtd_chip_driver(mtd_chip_driver *drv) {
  spin_lock(&chip_drvs_lock);
  list_del(&drv->list);
  spin_unlock(&chip_drvs_lock);
}

mtd_info *do_map_probe(const char *name, map_info *map) {
  mtd_chip_driver *drv = get_mtd_chip_driver(name);
  if (!drv) {
    (void)__request_module(true, "%s", name);
    drv = get_mtd_chip_driver(name);
  }
  if (!drv)
    return nullptr;
  mtd_info *ret = drv->probe(map);
  // The MTD device pins the driver's module itself when it is registered.
  module_put(drv->module);
  return ret;
}

void map_destroy(mtd_info *mtd) {
  auto *map = static_cast<map_info *>(mtd->priv);
  if (map->fldrv->destroy)
    map->fldrv->destroy(mtd);
  module_put(map->fldrv->module);
  kfree(mtd);
}

}  // namespace zavik
