// Flash devices: the MTD device record, its operation slots, the checked
// wrappers users call, the registry of devices and users, and OOB layouts.
#pragma once

#include <zavik/device.h>
#include <zavik/list.h>
#include <zavik/mtd/partitions.h>
#include <zavik/mutex.h>
#include <zavik/notifier.h>
#include <zavik/types.h>

namespace zavik {

struct module;
struct dentry;
struct backing_dev_info;
struct mtd_info;
struct kvec;

// Device kinds.
inline constexpr u8 MTD_ABSENT = 0;
inline constexpr u8 MTD_RAM = 1;
inline constexpr u8 MTD_ROM = 2;
inline constexpr u8 MTD_NORFLASH = 3;
inline constexpr u8 MTD_NANDFLASH = 4;
inline constexpr u8 MTD_DATAFLASH = 6;
inline constexpr u8 MTD_UBIVOLUME = 7;
inline constexpr u8 MTD_MLCNANDFLASH = 8;

// Capability bits (MTD_WRITEABLE in partitions.h).
inline constexpr u32 MTD_BIT_WRITEABLE = 0x800;
inline constexpr u32 MTD_NO_ERASE = 0x1000;
inline constexpr u32 MTD_POWERUP_LOCK = 0x2000;
inline constexpr u32 MTD_ERASE_PARTIAL = 0x8000;

inline constexpr u64 MTD_FAIL_ADDR_UNKNOWN = ~0ull;

// Erase states.
inline constexpr u8 MTD_ERASING = 1;
inline constexpr u8 MTD_ERASE_PENDING = 2;
inline constexpr u8 MTD_ERASE_SUSPEND = 4;
inline constexpr u8 MTD_ERASE_DONE = 8;
inline constexpr u8 MTD_ERASE_FAILED = 0x10;

struct erase_info {
  mtd_info *mtd;
  u64 addr;
  u64 len;
  u64 fail_addr;
  unsigned long time;
  unsigned long retries;
  unsigned dev;
  unsigned cell;
  void (*callback)(erase_info *self);
  unsigned long priv;
  u8 state;
  erase_info *next;
  u8 *erase_buf;
  u32 erase_buf_ofs;
  bool partial_start;
};

// OOB request modes.
inline constexpr u32 MTD_OPS_PLACE_OOB = 0;
inline constexpr u32 MTD_OPS_AUTO_OOB = 1;
inline constexpr u32 MTD_OPS_RAW = 2;

struct mtd_oob_ops {
  u32 mode;
  size_t len;
  size_t retlen;
  size_t ooblen;
  size_t oobretlen;
  u32 ooboffs;
  u8 *datbuf;
  u8 *oobbuf;
};

struct mtd_oob_region {
  u32 offset;
  u32 length;
};

struct mtd_ooblayout_ops {
  int (*ecc)(mtd_info *mtd, int section, mtd_oob_region *region);
  int (*free)(mtd_info *mtd, int section, mtd_oob_region *region);
};

struct mtd_pairing_info {
  int pair;
  int group;
};

struct mtd_pairing_scheme {
  int ngroups;
  int (*get_info)(mtd_info *mtd, int wunit, mtd_pairing_info *info);
  int (*get_wunit)(mtd_info *mtd, const mtd_pairing_info *info);
};

struct mtd_erase_region_info {
  u64 offset;
  u32 erasesize;
  u32 numblocks;
  unsigned long *lockmap;
};

struct mtd_ecc_stats {
  u32 corrected;
  u32 failed;
  u32 badblocks;
  u32 bbtblocks;
};

// One OTP region as the OTP region queries report it.
struct otp_info {
  u32 start;
  u32 length;
  u32 locked;
};
static_assert(sizeof(otp_info) == 12);

struct mtd_info {
  u8 type;
  u32 flags;
  u32 orig_flags;
  u64 size;
  u32 erasesize;
  u32 writesize;
  u32 writebufsize;
  u32 oobsize;
  u32 oobavail;
  u32 erasesize_shift;
  u32 writesize_shift;
  u32 erasesize_mask;
  u32 writesize_mask;
  u32 bitflip_threshold;
  const char *name;
  int index;
  const mtd_ooblayout_ops *ooblayout;
  const mtd_pairing_scheme *pairing;
  u32 ecc_step_size;
  u32 ecc_strength;
  int numeraseregions;
  mtd_erase_region_info *eraseregions;

  int (*_erase)(mtd_info *mtd, erase_info *instr);
  int (*_point)(mtd_info *mtd, s64 from, size_t len, size_t *retlen, void **virt, u64 *phys);
  int (*_unpoint)(mtd_info *mtd, s64 from, size_t len);
  unsigned long (*_get_unmapped_area)(mtd_info *mtd, unsigned long len, unsigned long offset, unsigned long flags);
  int (*_read)(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf);
  int (*_write)(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf);
  int (*_panic_write)(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf);
  int (*_read_oob)(mtd_info *mtd, s64 from, mtd_oob_ops *ops);
  int (*_write_oob)(mtd_info *mtd, s64 to, mtd_oob_ops *ops);
  int (*_get_fact_prot_info)(mtd_info *mtd, size_t len, size_t *retlen, otp_info *buf);
  int (*_read_fact_prot_reg)(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf);
  int (*_get_user_prot_info)(mtd_info *mtd, size_t len, size_t *retlen, otp_info *buf);
  int (*_read_user_prot_reg)(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf);
  int (*_write_user_prot_reg)(mtd_info *mtd, s64 to, size_t len, size_t *retlen, u8 *buf);
  int (*_lock_user_prot_reg)(mtd_info *mtd, s64 from, size_t len);
  int (*_writev)(mtd_info *mtd, const kvec *vecs, unsigned long count, s64 to, size_t *retlen);
  void (*_sync)(mtd_info *mtd);
  int (*_lock)(mtd_info *mtd, s64 ofs, u64 len);
  int (*_unlock)(mtd_info *mtd, s64 ofs, u64 len);
  int (*_is_locked)(mtd_info *mtd, s64 ofs, u64 len);
  int (*_block_isreserved)(mtd_info *mtd, s64 ofs);
  int (*_block_isbad)(mtd_info *mtd, s64 ofs);
  int (*_block_markbad)(mtd_info *mtd, s64 ofs);
  int (*_max_bad_blocks)(mtd_info *mtd, s64 ofs, size_t len);
  int (*_suspend)(mtd_info *mtd);
  void (*_resume)(mtd_info *mtd);
  void (*_reboot)(mtd_info *mtd);
  int (*_get_device)(mtd_info *mtd);
  void (*_put_device)(mtd_info *mtd);

  notifier_block reboot_notifier;
  mtd_ecc_stats ecc_stats;
  int subpage_sft;
  void *priv;
  module *owner;
  device dev;
  int usecount;
  dentry *dfs_dir;
};

inline mtd_info *dev_to_mtd(device *dev) { return container_of(dev, mtd_info, dev); }

struct mtd_notifier {
  void (*add)(mtd_info *mtd);
  void (*remove)(mtd_info *mtd);
  list_head list;
};

inline constexpr unsigned MTD_CHAR_MAJOR = 90;
inline constexpr unsigned MTD_BLOCK_MAJOR = 31;

// Checked wrappers.
int mtd_erase(mtd_info *mtd, erase_info *instr);
int mtd_point(mtd_info *mtd, s64 from, size_t len, size_t *retlen, void **virt, u64 *phys);
int mtd_unpoint(mtd_info *mtd, s64 from, size_t len);
unsigned long mtd_get_unmapped_area(mtd_info *mtd, unsigned long len, unsigned long offset, unsigned long flags);
int mtd_read(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf);
int mtd_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf);
int mtd_panic_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf);
int mtd_read_oob(mtd_info *mtd, s64 from, mtd_oob_ops *ops);
int mtd_write_oob(mtd_info *mtd, s64 to, mtd_oob_ops *ops);
int mtd_get_fact_prot_info(mtd_info *mtd, size_t len, size_t *retlen, otp_info *buf);
int mtd_read_fact_prot_reg(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf);
int mtd_get_user_prot_info(mtd_info *mtd, size_t len, size_t *retlen, otp_info *buf);
int mtd_read_user_prot_reg(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf);
int mtd_write_user_prot_reg(mtd_info *mtd, s64 to, size_t len, size_t *retlen, u8 *buf);
int mtd_lock_user_prot_reg(mtd_info *mtd, s64 from, size_t len);
int mtd_writev(mtd_info *mtd, const kvec *vecs, unsigned long count, s64 to, size_t *retlen);
int mtd_lock(mtd_info *mtd, s64 ofs, u64 len);
int mtd_unlock(mtd_info *mtd, s64 ofs, u64 len);
int mtd_is_locked(mtd_info *mtd, s64 ofs, u64 len);
int mtd_block_isreserved(mtd_info *mtd, s64 ofs);
int mtd_block_isbad(mtd_info *mtd, s64 ofs);
int mtd_block_markbad(mtd_info *mtd, s64 ofs);
inline bool mtd_can_have_bb(const mtd_info *mtd) { return mtd->_block_isbad != nullptr; }
inline void mtd_sync(mtd_info *mtd) {
  if (mtd->_sync)
    mtd->_sync(mtd);
}

int mtd_pairing_groups(mtd_info *mtd);
int mtd_wunit_to_pairing_info(mtd_info *mtd, int wunit, mtd_pairing_info *info);
int mtd_pairing_info_to_wunit(mtd_info *mtd, const mtd_pairing_info *info);

int mtd_ooblayout_ecc(mtd_info *mtd, int section, mtd_oob_region *region);
int mtd_ooblayout_free(mtd_info *mtd, int section, mtd_oob_region *region);
int mtd_ooblayout_find_eccregion(mtd_info *mtd, int byte, int *section, mtd_oob_region *region);
int mtd_ooblayout_get_eccbytes(mtd_info *mtd, u8 *eccbuf, const u8 *oobbuf, int start, int nbytes);
int mtd_ooblayout_set_eccbytes(mtd_info *mtd, const u8 *eccbuf, u8 *oobbuf, int start, int nbytes);
int mtd_ooblayout_get_databytes(mtd_info *mtd, u8 *databuf, const u8 *oobbuf, int start, int nbytes);
int mtd_ooblayout_set_databytes(mtd_info *mtd, const u8 *databuf, u8 *oobbuf, int start, int nbytes);
int mtd_ooblayout_count_freebytes(mtd_info *mtd);
int mtd_ooblayout_count_eccbytes(mtd_info *mtd);

// Registry.
extern mutex mtd_table_mutex;
// The backing-device record that super blocks on MTD devices share.
extern backing_dev_info *mtd_bdi;
int add_mtd_device(mtd_info *mtd);
int del_mtd_device(mtd_info *mtd);
int mtd_device_parse_register(mtd_info *mtd, const char *const *types, void *parser_data,
                              const mtd_partition *parts, int nr_parts);
inline int mtd_device_register(mtd_info *mtd, const mtd_partition *parts, int nr_parts) {
  return mtd_device_parse_register(mtd, nullptr, nullptr, parts, nr_parts);
}
int mtd_device_unregister(mtd_info *master);
void register_mtd_user(mtd_notifier *n);
int unregister_mtd_user(mtd_notifier *n);
mtd_info *get_mtd_device(mtd_info *mtd, int num);
mtd_info *get_mtd_device_nm(const char *name);
mtd_info *get_mtd_device_by_node(void *node);
int __get_mtd_device(mtd_info *mtd);
void __put_mtd_device(mtd_info *mtd);
void put_mtd_device(mtd_info *mtd);
void *mtd_kmalloc_up_to(const mtd_info *mtd, size_t *size);
mtd_info *__mtd_next_device(int i);
// Completion of an erase: the partition layer's translation, then the request's callback.
void mtd_erase_callback(erase_info *instr);
extern class_ mtd_class;

int init_mtdchar();
void cleanup_mtdchar();

}  // namespace zavik
