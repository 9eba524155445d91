// Memory-mapped flash windows: the window record with its four access
// routines, the registry of chip drivers that probe a window by name, and
// the simple accessors for a window mapped into the kernel.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct mtd_info;
struct module;
struct mtd_chip_driver;

// One bank-width unit (1, 2 or 4 bytes here).
struct map_word {
  unsigned long x[1];
};

struct map_info {
  const char *name;
  unsigned long size;
  phys_addr_t phys;
  void *virt;
  void *cached;  // cached mapping or NULL
  int swap;
  int bankwidth;  // bytes per access: 1, 2 or 4
  map_word (*read)(map_info *map, unsigned long ofs);
  void (*copy_from)(map_info *map, void *to, unsigned long from, ssize_t len);
  void (*write)(map_info *map, const map_word datum, unsigned long ofs);
  void (*copy_to)(map_info *map, unsigned long to, const void *from, ssize_t len);
  void (*inval_cache)(map_info *map, unsigned long from, ssize_t len);
  void (*set_vpp)(map_info *map, int on);
  unsigned long pfow_base;
  unsigned long map_priv_1;
  unsigned long map_priv_2;
  void *device_node;
  void *fldrv_priv;
  mtd_chip_driver *fldrv;  // the chip driver that probed the window
};

struct mtd_chip_driver {
  mtd_info *(*probe)(map_info *map);  // a new MTD device or NULL
  void (*destroy)(mtd_info *mtd);
  ::zavik::module *module;  // qualified: the member takes the type's name
  const char *name;
  list_head list;
};

void register_mtd_chip_driver(mtd_chip_driver *drv);
void unregister_mtd_chip_driver(mtd_chip_driver *drv);
// The MTD device the named driver's probe makes of the window, or NULL.
mtd_info *do_map_probe(const char *name, map_info *map);
// Destroys an MTD device a chip driver made: its destroy, then the record.
void map_destroy(mtd_info *mtd);

// Installs the simple accessors; a bank width other than 1, 2 or 4 is a bug.
void simple_map_init(map_info *map);

}  // namespace zavik
