// Flash partitions and the board data of flash chips, as board code hands
// them to the flash drivers; the parser registry and the partition helpers.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct mtd_info;
struct module;

inline constexpr u32 MTD_WRITEABLE = 0x400;
inline constexpr u64 MTDPART_OFS_RETAIN = ~0ull - 2;  // -3
inline constexpr u64 MTDPART_OFS_NXTBLK = ~0ull - 1;  // -2
inline constexpr u64 MTDPART_OFS_APPEND = ~0ull;      // -1
inline constexpr u64 MTDPART_SIZ_FULL = 0;

// One row of a table. Board tables are written {name, size, offset, mask};
// the parser list and the description node follow.
struct mtd_partition {
  const char *name;
  u64 size;
  u64 offset;
  u32 mask_flags;  // MTD_WRITEABLE: read-only
  const char *const *types = nullptr;
  void *of_node = nullptr;
};

// SPI NOR board data: the device name, its partitions and the chip type.
struct flash_platform_data {
  const char *name;
  mtd_partition *parts;
  unsigned nr_parts;
  const char *type;
  const char *const *part_probe_types = nullptr;
};

inline constexpr int MTD_PARSER_TYPE_DEVICE = 0;
inline constexpr int MTD_PARSER_TYPE_ROOTFS = 1;
inline constexpr int MTD_PARSER_TYPE_FIRMWARE = 2;

struct mtd_part_parser {
  list_head list;
  module *owner;
  const char *name;
  const char *const *of_match_table;
  int (*parse_fn)(mtd_info *master, const mtd_partition **pparts, void *data);
  void (*cleanup)(const mtd_partition *pparts, int nr_parts);
  int type;
};

int add_mtd_partitions(mtd_info *master, const mtd_partition *parts, int nbparts);
int del_mtd_partitions(mtd_info *master);
int parse_mtd_partitions(mtd_info *master, const char *const *types, void *data);
int mtd_add_partition(mtd_info *parent, const char *name, s64 offset, s64 length);
int mtd_del_partition(mtd_info *parent, int partno);
int __register_mtd_parser(mtd_part_parser *parser, module *owner);
inline int register_mtd_parser(mtd_part_parser *parser) { return __register_mtd_parser(parser, nullptr); }
void deregister_mtd_parser(mtd_part_parser *parser);
int mtd_is_partition(const mtd_info *mtd);
mtd_info *mtdpart_get_master(const mtd_info *mtd);
u64 mtdpart_get_offset(const mtd_info *mtd);
u64 mtd_get_device_size(const mtd_info *mtd);

}  // namespace zavik
