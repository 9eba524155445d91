// UBI internals shared by its layers: the on-flash headers and volume table
// record, the device and volume records, attach information, wear-levelling
// entries and works, the message routines and every cross-layer operation.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/cdev.h>
#include <zavik/crc32.h>
#include <zavik/device.h>
#include <zavik/list.h>
#include <zavik/mtd/mtd.h>
#include <zavik/moduleparam.h>
#include <zavik/mtd/ubi.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/rbtree.h>
#include <zavik/rwsem.h>
#include <zavik/types.h>

namespace zavik {

// Declared by name alone because this header handles these types only through pointers; code that
// looks inside them needs their own headers.
struct dentry;
struct task_struct;
struct kmem_cache;

// ---- On-flash layout (all fields big-endian) ----

inline constexpr u32 UBI_EC_HDR_MAGIC = 0x55424923;   // "UBI#"
inline constexpr u32 UBI_VID_HDR_MAGIC = 0x55424921;  // "UBI!"
inline constexpr int UBI_VERSION = 1;
// Seed used by ubi_crc32. It is part of the flash format, so another value would make existing
// headers and table records fail their checks.
inline constexpr u32 UBI_CRC32_INIT = 0xFFFFFFFFu;
// Largest value an int holds. Flash keeps the erase counter in 64 bits but the in-memory `ec`
// fields are int, so a counter must be checked against this before it is narrowed.
inline constexpr int UBI_MAX_ERASECOUNTER = 0x7FFFFFFF;
inline constexpr int UBI_EC_HDR_SIZE = 64;
inline constexpr int UBI_VID_HDR_SIZE = 64;
// The checksum covers what precedes the CRC field itself: 64 bytes less the 4 of hdr_crc gives 60.
inline constexpr int UBI_EC_HDR_SIZE_CRC = 60;
inline constexpr int UBI_VID_HDR_SIZE_CRC = 60;

inline constexpr u8 UBI_VID_DYNAMIC = 1;
inline constexpr u8 UBI_VID_STATIC = 2;
inline constexpr u8 UBI_COMPAT_DELETE = 1;
inline constexpr u8 UBI_COMPAT_RO = 2;
inline constexpr u8 UBI_COMPAT_PRESERVE = 4;
inline constexpr u8 UBI_COMPAT_REJECT = 5;

inline constexpr int UBI_MAX_VOLUMES = 128;
// IDs from here up belong to UBI itself; vol_id2idx and idx2vol_id split user volumes from
// internal ones at this value. It leaves 0x1000 IDs below the int limit, so adding small offsets
// does not overflow.
inline constexpr int UBI_INTERNAL_VOL_START = 0x7FFFEFFF;
inline constexpr int UBI_LAYOUT_VOLUME_ID = UBI_INTERNAL_VOL_START;
inline constexpr int UBI_LAYOUT_VOLUME_EBS = 2;
inline constexpr int UBI_LAYOUT_VOLUME_ALIGN = 1;
inline constexpr u8 UBI_LAYOUT_VOLUME_COMPAT = UBI_COMPAT_REJECT;
inline constexpr const char UBI_LAYOUT_VOLUME_NAME[] = "layout volume";
// vol_id2idx would turn this ID into vtbl_slots + 1 and the next one into vtbl_slots + 2. The
// `volumes` array has one spare slot, taken by the layout volume, so with 128 slots in use these
// two must not be used as indexes into it.
inline constexpr int UBI_FM_SB_VOLUME_ID = UBI_INTERNAL_VOL_START + 1;
inline constexpr int UBI_FM_DATA_VOLUME_ID = UBI_INTERNAL_VOL_START + 2;
// Sizes the tail of ubi_device::volumes. Giving another internal volume a record there means
// raising this count as well.
inline constexpr int UBI_INT_VOL_COUNT = 1;
// Length without the ending NUL; the name arrays add one byte for it.
inline constexpr int UBI_VOL_NAME_MAX = 127;
inline constexpr int UBI_VTBL_RECORD_SIZE = 172;
inline constexpr int UBI_VTBL_RECORD_SIZE_CRC = 168;
inline constexpr u8 UBI_VTBL_AUTORESIZE_FLG = 0x01;
// Negative so that it cannot be mistaken for a PEB number, which starts at 0.
inline constexpr int UBI_LEB_UNMAPPED = -1;

// x rounded up to a multiple of a (a > 0).
constexpr int align_up(int x, int a) { return (x + a - 1) / a * a; }

// Erase-counter header at offset 0 of every PEB UBI has erased.
struct ubi_ec_hdr {
  u32 magic;
  u8 version;
  u8 padding1[3];  // zero; attaching looks for an end-of-image marker here
  u8 ec[8];        // 64-bit counter, kept as bytes so the record packs to 64
  u32 vid_hdr_offset;
  u32 data_offset;
  u32 image_seq;
  u8 padding2[32];
  // Must be computed after the other fields are final, and stored big-endian like them.
  u32 hdr_crc;
};
static_assert(sizeof(ubi_ec_hdr) == UBI_EC_HDR_SIZE, "the EC header is 64 bytes on flash");
// The fields before the CRC add up as 4 + 1 + 3 + 8 + 4 + 4 + 4 + 32 = 60. A field added later has
// to be taken out of padding2, or this check fails.
static_assert(__builtin_offsetof(ubi_ec_hdr, hdr_crc) == UBI_EC_HDR_SIZE_CRC, "the CRC follows 60 bytes");

// Volume-identifier header at vid_hdr_offset of every PEB that holds a LEB.
struct ubi_vid_hdr {
  u32 magic;
  u8 version;
  u8 vol_type;
  u8 copy_flag;
  u8 compat;
  u32 vol_id;
  u32 lnum;
  u8 padding1[4];
  u32 data_size;
  u32 used_ebs;
  u32 data_pad;
  u32 data_crc;
  u8 padding2[4];
  u8 sqnum[8];
  u8 padding3[12];
  u32 hdr_crc;
};
static_assert(sizeof(ubi_vid_hdr) == UBI_VID_HDR_SIZE, "the VID header is 64 bytes on flash");
// With sqnum at 40, its 8 bytes and the 12 of padding3 bring hdr_crc to offset 60, where
// UBI_VID_HDR_SIZE_CRC expects it.
static_assert(__builtin_offsetof(ubi_vid_hdr, sqnum) == 40, "sqnum sits at byte 40");

// One slot of the volume table.
struct ubi_vtbl_record {
  u32 reserved_pebs;
  u32 alignment;
  u32 data_pad;
  u8 vol_type;
  u8 upd_marker;
  u16 name_len;
  char name[UBI_VOL_NAME_MAX + 1];
  u8 flags;
  u8 padding[23];
  u32 crc;
};
static_assert(sizeof(ubi_vtbl_record) == UBI_VTBL_RECORD_SIZE, "a table record is 172 bytes");
// The numeric fields fill 16 bytes and the name 128, which gives 144; flags and padding add 24, so
// the CRC starts at 168, matching UBI_VTBL_RECORD_SIZE_CRC.
static_assert(__builtin_offsetof(ubi_vtbl_record, flags) == 144, "flags sit at byte 144");

// Assembles the counter from its big-endian bytes, so no further swap is needed. The result is a
// full u64 and may exceed UBI_MAX_ERASECOUNTER when the flash content is bad.
inline u64 ec_of(const ubi_ec_hdr *h) { return get_be64(h->ec); }
inline u64 sqnum_of(const ubi_vid_hdr *h) { return get_be64(h->sqnum); }

// ---- Read results ----
enum {
  // Numbering starts at 1 to keep these apart from 0 for success and from negative error codes. A
  // caller that tests only for a negative result would miss them.
  UBI_IO_FF = 1,
  UBI_IO_FF_BITFLIPS,
  UBI_IO_BAD_HDR,
  UBI_IO_BAD_HDR_EBADMSG,
  UBI_IO_BITFLIPS,
};

// Results of copying a LEB for wear levelling.
enum {
  // These values overlap the read results above: MOVE_CANCEL_RACE and UBI_IO_FF are both 1. A read
  // result must therefore be translated, not passed on as a move result.
  MOVE_CANCEL_RACE = 1,
  MOVE_SOURCE_RD_ERR,
  MOVE_TARGET_RD_ERR,
  MOVE_TARGET_WR_ERR,
  MOVE_TARGET_BITFLIPS,
  MOVE_RETRY,
};

inline constexpr int UBI_PROT_QUEUE_LEN = 10;
inline constexpr int UBI_WL_THRESHOLD = 4096;
// Works out to 2 * 4096 = 8192 erase cycles and follows UBI_WL_THRESHOLD when that is tuned.
inline constexpr int WL_FREE_MAX_DIFF = 2 * UBI_WL_THRESHOLD;
inline constexpr int WL_RESERVED_PEBS = 1;
inline constexpr int EBA_RESERVED_PEBS = 1;
inline constexpr int WL_MAX_FAILURES = 32;
inline constexpr int UBI_IO_RETRIES = 3;
inline constexpr int UBI_BEB_LIMIT = 20;
inline constexpr int UBI_VID_WRITE_TRIES = 4;

// A VID header buffer: the flash access starts at `buffer`, the header sits
// vid_hdr_shift bytes into it.
struct ubi_vid_io_buf {
  // Points inside `buffer` rather than at memory of its own, so it is valid only as long as the
  // buffer is.
  ubi_vid_hdr *hdr;
  void *buffer;
};

// Wear-levelling record of one PEB. The union means an entry sits in one tree or on one list at a
// time: it must be unlinked from the first before it is linked into the second, since the new link
// overwrites the old.
struct ubi_wl_entry {
  union {
    rb_node rb;
    list_head list;
  } u;
  int ec;
  int pnum;
};

// Lock for one logical eraseblock, found in ubi_device::ltree by the pair vol_id and lnum. `users`
// counts the tasks that hold or await the lock, so the entry must stay until it falls to zero. The
// member called mutex is a read-write semaphore, so readers can share it.
struct ubi_ltree_entry {
  rb_node rb;
  int vol_id;
  int lnum;
  int users;
  rw_semaphore mutex;
};

// One step of a rename request, linked through `list` into the rename_list that ubi_rename_volumes
// and ubi_vtbl_rename_volumes take. A nonzero `remove` marks a volume to be deleted rather than
// renamed.
struct ubi_rename_entry {
  int new_name_len;
  char new_name[UBI_VOL_NAME_MAX + 1];
  int remove;
  ubi_volume_desc *desc;
  list_head list;
};

struct ubi_eba_entry {
  int pnum;
};

// Maps logical to physical eraseblocks: the index into `entries` is the LEB number and the entry
// holds the PEB number or UBI_LEB_UNMAPPED. An index has to be below `count`.
struct ubi_eba_table {
  ubi_eba_entry *entries;
  int count;  // entries allocated
};

struct ubi_device;

struct ubi_volume {
  device dev;
  ::zavik::cdev cdev;
  ubi_device *ubi;
  int vol_id;
  int ref_count;
  int readers;
  int writers;
  int exclusive;
  int metaonly;

  int reserved_pebs;
  int vol_type;
  int usable_leb_size;
  int used_ebs;
  int last_eb_bytes;
  // Needs 64 bits: 17000 LEBs of 126976 bytes already make 2158592000 bytes, more than an int can
  // hold.
  s64 used_bytes;
  int alignment;
  int data_pad;
  int name_len;
  char name[UBI_VOL_NAME_MAX + 1];

  // Progress kept between calls. A start call fixes the total size, then each ubi_more_update_data
  // or ubi_more_leb_change_data call brings the next piece until upd_received reaches upd_bytes.
  // `updating` and `changing_leb` tell which of the two operations is under way.
  int upd_ebs;
  int ch_lnum;
  s64 upd_bytes;
  s64 upd_received;
  void *upd_buf;

  ubi_eba_table *eba_tbl;
  // These bit-fields share a storage unit, so setting one rewrites its neighbours. Writers of
  // different flags still need a common lock, or one update can be lost.
  unsigned checked : 1;
  unsigned corrupted : 1;
  unsigned upd_marker : 1;
  unsigned updating : 1;
  unsigned changing_leb : 1;
  unsigned direct_writes : 1;
};

struct ubi_debug_info {
  unsigned chk_gen : 1;
  unsigned chk_io : 1;
  unsigned chk_fastmap : 1;
  unsigned disable_bgt : 1;
  unsigned emulate_bitflips : 1;
  unsigned emulate_io_failures : 1;
  // Two bits wide, so it holds 0 to 3; storing 4 would leave 0. The other flags here hold only 0
  // or 1.
  unsigned emulate_power_cut : 2;
  unsigned int power_cut_counter;
  unsigned int power_cut_min;
  unsigned int power_cut_max;
  // Room for six characters and the ending NUL, so a name starting with "ubi" has space for three
  // digits.
  char dfs_dir_name[7];
  dentry *dfs_dir;
  dentry *dfs_files[10];  // in creation order; tells which file an operation is on
};

struct ubi_work;

// State of one attached device, shared by the volume, mapping, wear-levelling and flash I/O
// layers. Code that uses it takes a reference with ubi_get_device and gives it back with
// ubi_put_device, so that it is not detached underneath.
struct ubi_device {
  ::zavik::cdev cdev;
  device dev;
  int ubi_num;
  char ubi_name[9];
  int vol_count;
  // Index it through vol_id2idx, not by volume ID. Internal volumes start at vtbl_slots, not at
  // UBI_MAX_VOLUMES: with 100 slots the layout volume sits at index 100.
  ubi_volume *volumes[UBI_MAX_VOLUMES + UBI_INT_VOL_COUNT];
  int ref_count;
  int image_seq;

  int rsvd_pebs;
  int avail_pebs;
  int beb_rsvd_pebs;
  int beb_rsvd_level;
  int bad_peb_limit;

  int autoresize_vol_id;
  int vtbl_slots;
  int vtbl_size;
  // Held in flash layout, so its numeric fields are big-endian in memory too and need converting
  // on every access.
  ubi_vtbl_record *vtbl;
  mutex device_mutex;

  int max_ec;
  int mean_ec;

  // Source of the numbers ubi_next_sqnum hands out. When two PEBs claim the same LEB, the higher
  // number marks the newer copy, so a number must not be reused.
  u64 global_sqnum;
  rb_root ltree;
  mutex alc_mutex;
  rw_semaphore fm_eba_sem;
  rw_semaphore fm_protect;

  rb_root used;
  rb_root erroneous;
  rb_root free;
  int free_count;
  rb_root scrub;
  // A ring of lists that keeps recently handed-out PEBs from being moved for a while. pq_head has
  // to stay within 0 to 9, so stepping on from 9 goes back to 0.
  list_head pq[UBI_PROT_QUEUE_LEN];
  int pq_head;
  mutex move_mutex;
  rw_semaphore work_sem;
  int wl_scheduled;
  // Finds the wear-levelling entry of a PEB by its number, whichever tree or list the entry is on.
  ubi_wl_entry **lookuptbl;
  ubi_wl_entry *move_from;
  ubi_wl_entry *move_to;
  int move_to_put;
  // Pending ubi_work items, linked through their `list` member. works_count has to change together
  // with this list.
  list_head works;
  int works_count;
  task_struct *bgt_thread;
  int thread_enabled;
  char bgt_name[13];

  u64 flash_size;
  int peb_count;
  int peb_size;
  // Together with good_peb_count this makes up peb_count, so a PEB that goes bad must be moved
  // from one count to the other.
  int bad_peb_count;
  int good_peb_count;
  int corr_peb_count;
  int erroneous_peb_count;
  int max_erroneous;
  int min_io_size;
  int hdrs_min_io_size;
  int ro_mode;
  int leb_size;
  int leb_start;
  int ec_hdr_alsize;
  int vid_hdr_alsize;
  int vid_hdr_offset;
  // The aligned start of the flash access that reaches the VID header; vid_hdr_shift is the rest.
  // With a header unit of 2048 and vid_hdr_offset 2112, this is 2048 and the shift 64.
  int vid_hdr_aloffset;
  int vid_hdr_shift;
  unsigned bad_allowed : 1;
  unsigned nor_flash : 1;
  int max_write_size;
  mtd_info *mtd;

  // One scratch buffer for the whole device, so buf_mutex must be held for as long as its content
  // matters.
  void *peb_buf;
  mutex buf_mutex;
  mutex ckvol_mutex;

  ubi_debug_info dbg;
};

// ---- Attach information ----

struct ubi_ainf_peb {
  int ec;
  int pnum;
  int vol_id;
  int lnum;
  unsigned scrub : 1;
  unsigned copy_flag : 1;
  u64 sqnum;
  // A PEB that belongs to a volume hangs in that volume's `root` tree through rb; one set aside as
  // free, corrupted, alien or due for erasure is on a list in ubi_attach_info. Moving it means
  // unlinking it first, as both links share this memory.
  union {
    rb_node rb;
    list_head list;
  } u;
};

// What attaching has learned of one volume. `rb` links it into ubi_attach_info::volumes, while
// `root` is the head of its own tree of ubi_ainf_peb entries.
struct ubi_ainf_volume {
  int vol_id;
  int highest_lnum;
  int leb_count;
  int vol_type;
  int used_ebs;
  int last_data_size;
  int data_pad;
  int compat;
  rb_node rb;
  rb_root root;
};

struct ubi_attach_info {
  rb_root volumes;
  list_head corr;
  list_head free;
  list_head erase;
  list_head alien;
  list_head fastmap;
  int corr_peb_count;
  int empty_peb_count;
  int alien_peb_count;
  int bad_peb_count;
  int maybe_bad_peb_count;
  int vols_found;
  int highest_vol_id;
  int is_empty;
  int max_ec;
  u64 max_sqnum;
  int mean_ec;
  // 64 bits wide because two counters near UBI_MAX_ERASECOUNTER already overflow an int. The mean
  // is this sum divided by ec_count, so a flash with no readable counter needs its own case.
  u64 ec_sum;
  int ec_count;
  u8 eof_found;
  kmem_cache *aeb_slab_cache;
  ubi_ec_hdr *ech;
  ubi_vid_io_buf *vidb;
};

// A queued job for the background thread or for ubi_wl_do_work. `func` receives the item itself
// and reads its arguments from the fields below; a nonzero `shutdown` tells it to release what it
// holds instead of doing the flash work.
struct ubi_work {
  list_head list;
  int (*func)(ubi_device *ubi, ubi_work *wrk, int shutdown);
  ubi_wl_entry *e;
  int vol_id;
  int lnum;
  int torture;
};

// ---- Globals (build.cpp) ----
extern ubi_device *ubi_devices[UBI_MAX_DEVICES];
extern mutex ubi_devices_mutex;
extern blocking_notifier_head ubi_notifiers;
extern kmem_cache *ubi_wl_entry_slab;
extern const file_operations ubi_ctrl_cdev_operations;
extern const file_operations ubi_cdev_operations;
extern const file_operations ubi_vol_cdev_operations;
extern class_ ubi_class;

// ---- Messages ----
#define ubi_msg(ubi, fmt, ...) ::zavik::printk(KERN_NOTICE "ubi%d: " fmt "\n", (ubi)->ubi_num, ##__VA_ARGS__)
// `fmt` must be a string literal because it is joined to the prefix, and `ubi` must be non-null
// because its number is read. The ## drops the comma when no further arguments are given.
#define ubi_warn(ubi, fmt, ...) \
  ::zavik::printk(KERN_WARNING "ubi%d warning: %s: " fmt "\n", (ubi)->ubi_num, __func__, ##__VA_ARGS__)
#define ubi_err(ubi, fmt, ...) \
  ::zavik::printk(KERN_ERR "ubi%d error: %s: " fmt "\n", (ubi)->ubi_num, __func__, ##__VA_ARGS__)
void ubi_assert_failed(const char *func, unsigned line);
// The expression is evaluated in every build, and execution carries on if ubi_assert_failed
// returns, so code after it cannot count on the condition. The do-while makes the macro a single
// statement, usable in an unbraced if/else.
#define ubi_assert(expr)                              \
  do {                                                \
    if (!(expr))                                      \
      ::zavik::ubi_assert_failed(__func__, __LINE__); \
  } while (0)

// ---- Flash I/O (io.cpp) ----
int ubi_io_init(ubi_device *ubi, int vid_hdr_offset);
int ubi_io_read(const ubi_device *ubi, void *buf, int pnum, int offset, int len);
int ubi_io_write(ubi_device *ubi, const void *buf, int pnum, int offset, int len);
// Takes an offset within the LEB and adds the start of the data area: with leb_start 4096, offset
// 512 reads at byte 4608 of the PEB. Header access must use ubi_io_read, which counts from the
// start of the PEB.
inline int ubi_io_read_data(const ubi_device *ubi, void *buf, int pnum, int offset, int len) {
  return ubi_io_read(ubi, buf, pnum, offset + ubi->leb_start, len);
}
inline int ubi_io_write_data(ubi_device *ubi, const void *buf, int pnum, int offset, int len) {
  return ubi_io_write(ubi, buf, pnum, offset + ubi->leb_start, len);
}
int ubi_io_sync_erase(ubi_device *ubi, int pnum, int torture);
int ubi_io_is_bad(const ubi_device *ubi, int pnum);
int ubi_io_mark_bad(const ubi_device *ubi, int pnum);
int ubi_io_read_ec_hdr(ubi_device *ubi, int pnum, ubi_ec_hdr *ec_hdr, int verbose);
int ubi_io_write_ec_hdr(ubi_device *ubi, int pnum, ubi_ec_hdr *ec_hdr);
int ubi_io_read_vid_hdr(ubi_device *ubi, int pnum, ubi_vid_io_buf *vidb, int verbose);
int ubi_io_write_vid_hdr(ubi_device *ubi, int pnum, ubi_vid_io_buf *vidb);
int ubi_self_check_all_ff(ubi_device *ubi, int pnum, int offset, int len);
ubi_vid_io_buf *ubi_alloc_vid_buf(const ubi_device *ubi, gfp_t gfp);
void ubi_free_vid_buf(ubi_vid_io_buf *vidb);
// Returns the sum in processor byte order, so it must be converted before it is stored in or
// compared with a big-endian CRC field.
inline u32 ubi_crc32(const void *p, size_t len) { return crc32_le(UBI_CRC32_INIT, p, len); }

// ---- Debugging and shared helpers (debug.cpp) ----
void ubi_dump_flash(ubi_device *ubi, int pnum, int offset, int len);
void ubi_dump_ec_hdr(const ubi_ec_hdr *ec_hdr);
void ubi_dump_vid_hdr(const ubi_vid_hdr *vid_hdr);
void ubi_dump_vol_info(const ubi_volume *vol);
void ubi_dump_vtbl_record(const ubi_vtbl_record *r, int idx);
void ubi_dump_av(const ubi_ainf_volume *av);
void ubi_dump_aeb(const ubi_ainf_peb *aeb, int type);
struct ubi_mkvol_req;
void ubi_dump_mkvol_req(const ubi_mkvol_req *req);
int ubi_calc_data_len(const ubi_device *ubi, const void *buf, int length);
int ubi_check_volume(ubi_device *ubi, int vol_id);
int ubi_check_pattern(const void *buf, u8 patt, int size);
int ubi_dbg_power_cut(ubi_device *ubi, int caller);
bool ubi_dbg_is_bitflip(const ubi_device *ubi);
bool ubi_dbg_is_write_failure(const ubi_device *ubi);
bool ubi_dbg_is_erase_failure(const ubi_device *ubi);
int ubi_debugfs_init();
void ubi_debugfs_exit();
int ubi_debugfs_init_dev(ubi_device *ubi);
void ubi_debugfs_exit_dev(ubi_device *ubi);
void ubi_update_reserved(ubi_device *ubi);
void ubi_calculate_reserved(ubi_device *ubi);
void ubi_ro_mode(ubi_device *ubi);

// ---- Volume table (vtbl.cpp) ----
int ubi_change_vtbl_record(ubi_device *ubi, int idx, ubi_vtbl_record *vtbl_rec);
int ubi_vtbl_rename_volumes(ubi_device *ubi, list_head *rename_list);
int ubi_read_volume_table(ubi_device *ubi, ubi_attach_info *ai);
int ubi_update_layout_vol(ubi_device *ubi);
int ubi_vtbl_check(const ubi_device *ubi, const ubi_vtbl_record *vtbl);
extern const ubi_vtbl_record ubi_empty_vtbl_record;

// ---- Attach (attach.cpp) ----
int ubi_attach(ubi_device *ubi, int force_scan);
int ubi_add_to_av(ubi_device *ubi, ubi_attach_info *ai, int pnum, int ec, const ubi_vid_hdr *vid_hdr, int bitflips);
int ubi_compare_lebs(ubi_device *ubi, const ubi_ainf_peb *aeb, int pnum, const ubi_vid_hdr *vid_hdr);
ubi_ainf_volume *ubi_add_av(ubi_attach_info *ai, int vol_id);
ubi_ainf_volume *ubi_find_av(const ubi_attach_info *ai, int vol_id);
void ubi_remove_av(ubi_attach_info *ai, ubi_ainf_volume *av);
ubi_ainf_peb *ubi_early_get_peb(ubi_device *ubi, ubi_attach_info *ai);
ubi_ainf_peb *ubi_alloc_aeb(ubi_attach_info *ai, int pnum, int ec);
void ubi_free_aeb(ubi_attach_info *ai, ubi_ainf_peb *aeb);
void ubi_free_internal_volumes(ubi_device *ubi);

// ---- Eraseblock association (eba.cpp) ----
ubi_eba_table *ubi_eba_create_table(ubi_volume *vol, int nentries);
void ubi_eba_destroy_table(ubi_eba_table *tbl);
// Used between ubi_eba_create_table and ubi_eba_replace_table when a volume changes size. nentries
// must not exceed the smaller of the two tables.
void ubi_eba_copy_table(ubi_volume *vol, ubi_eba_table *dst, int nentries);
void ubi_eba_replace_table(ubi_volume *vol, ubi_eba_table *tbl);
bool ubi_eba_is_mapped(const ubi_volume *vol, int lnum);
int ubi_eba_unmap_leb(ubi_device *ubi, ubi_volume *vol, int lnum);
int ubi_eba_read_leb(ubi_device *ubi, ubi_volume *vol, int lnum, void *buf, int offset, int len, int check);
int ubi_eba_read_leb_sg(ubi_device *ubi, ubi_volume *vol, ubi_sgl *sgl, int lnum, int offset, int len, int check);
int ubi_eba_write_leb(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int offset, int len);
int ubi_eba_write_leb_st(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int len, int used_ebs);
int ubi_eba_atomic_leb_change(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int len);
int ubi_eba_copy_leb(ubi_device *ubi, int from, int to, ubi_vid_io_buf *vidb);
int ubi_eba_init(ubi_device *ubi, ubi_attach_info *ai);
u64 ubi_next_sqnum(ubi_device *ubi);

// ---- Wear levelling (wl.cpp) ----
int ubi_wl_get_peb(ubi_device *ubi);
int ubi_wl_put_peb(ubi_device *ubi, int vol_id, int lnum, int pnum, int torture);
int ubi_wl_flush(ubi_device *ubi, int vol_id, int lnum);
int ubi_wl_scrub_peb(ubi_device *ubi, int pnum);
int ubi_wl_init(ubi_device *ubi, ubi_attach_info *ai);
void ubi_wl_close(ubi_device *ubi);
int ubi_wl_do_work(ubi_device *ubi);
int ubi_thread(void *u);

// ---- Devices (build.cpp) ----
int ubi_attach_mtd_dev(mtd_info *mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024);
int ubi_detach_mtd_dev(int ubi_num, int anyway);
ubi_device *ubi_get_device(int ubi_num);
void ubi_put_device(ubi_device *ubi);
ubi_device *ubi_get_by_major(int major);
int ubi_major2num(int major);
int ubi_volume_notify(ubi_device *ubi, ubi_volume *vol, int ntype);
int ubi_notify_all(ubi_device *ubi, int ntype, notifier_block *nb);
int ubi_enumerate_volumes(notifier_block *nb);
int ubi_bad_peb_limit(const mtd_info *mtd, int max_beb_per1024);

// ---- The ubi.mtd parameter (param.cpp) ----
inline constexpr int MTD_PARAM_LEN_MAX = 64;
inline constexpr int UBI_MAX_PARAMS = 32;
// One parsed ubi.mtd value. The parser fills a slot before it raises ubi_mtd_devs, so a value
// refused halfway leaves a partly written slot beyond the count, which the next value overwrites.
// Readers must stop at ubi_mtd_devs.
struct mtd_dev_param {
  // As large as the parser's own buffer, which takes at most 63 characters and a NUL, so the first
  // token fits whatever its length.
  char name[MTD_PARAM_LEN_MAX];
  int ubi_num;
  int vid_hdr_offs;
  int max_beb_per1024;
};
extern mtd_dev_param ubi_mtd_dev_param[UBI_MAX_PARAMS];
extern int ubi_mtd_devs;
// Splits the value at commas into name, header offset, bad-PEB allowance and device number. "4,2K"
// gives name "4", offset 2 * 1024 = 2048, allowance 0 and number -1. An empty value returns 0 and
// uses no slot; a fifth field is refused. A field cannot be skipped with two commas, because an
// empty number fails to parse.
int ubi_mtd_param_parse(const char *val, const kernel_param *kp);

// ---- The ubi.block parameter (param.cpp) ----
inline constexpr int UBIBLOCK_PARAM_LEN = 63;
inline constexpr int UBIBLOCK_MAX_DEVICES = 32;
// One value: a node path (ubi_num and vol_id -1), or a device number with a
// volume id (name empty) or a volume name (vol_id -1).
struct ubiblock_param {
  int ubi_num;
  int vol_id;
  char name[UBIBLOCK_PARAM_LEN + 1];
};
extern ubiblock_param ubiblock_params[UBIBLOCK_MAX_DEVICES];
extern int ubiblock_devs;
// The comma decides the form. "0,3" stores device 0, volume 3 and an empty name; in "0,rootfs" the
// second part is no number, so vol_id becomes -1 and the name is kept. Without a comma the whole
// value is taken as a path. The count rises only on success.
int ubiblock_set_param(const char *val, const kernel_param *kp);

// ---- Kernel interface helpers (kapi.cpp) ----
void ubi_do_get_device_info(ubi_device *ubi, ubi_device_info *di);
void ubi_do_get_volume_info(ubi_device *ubi, ubi_volume *vol, ubi_volume_info *vi);

// ---- Volume management (vmt.cpp) and update (upd.cpp) ----
int ubi_create_volume(ubi_device *ubi, ubi_mkvol_req *req);
int ubi_remove_volume(ubi_volume_desc *desc, int no_vtbl);
int ubi_resize_volume(ubi_volume_desc *desc, int reserved_pebs);
int ubi_rename_volumes(ubi_device *ubi, list_head *rename_list);
int ubi_add_volume(ubi_device *ubi, ubi_volume *vol);
void ubi_free_volume(ubi_device *ubi, ubi_volume *vol);
extern const attribute_group *const ubi_vol_groups[];
int ubi_start_update(ubi_device *ubi, ubi_volume *vol, s64 bytes);
int ubi_more_update_data(ubi_device *ubi, ubi_volume *vol, const void *buf, int count);
struct ubi_leb_change_req;
int ubi_start_leb_change(ubi_device *ubi, ubi_volume *vol, const ubi_leb_change_req *req);
int ubi_more_leb_change_data(ubi_device *ubi, ubi_volume *vol, const void *buf, int count);

// ---- The UBI block device (block.cpp) ----
int ubiblock_init();
int ubiblock_create(ubi_volume_info *vi);
int ubiblock_remove(ubi_volume_info *vi);

// ---- User-visible request layouts (processor byte order) ----
struct ubi_attach_req {
  s32 ubi_num;
  s32 mtd_num;
  s32 vid_hdr_offset;
  s16 max_beb_per1024;
  s8 padding[10];
};
static_assert(sizeof(ubi_attach_req) == 24);

// Packed so that user space and kernel agree on the layout: 4 + 4 + 8 + 1 + 1 + 2 + 4 + 128 = 152
// bytes.
struct ubi_mkvol_req {
  s32 vol_id;
  s32 alignment;
  s64 bytes;
  s8 vol_type;
  s8 padding1;
  s16 name_len;
  s8 padding2[4];
  char name[UBI_VOL_NAME_MAX + 1];
} __attribute__((packed));
static_assert(sizeof(ubi_mkvol_req) == 152);

// Without the packed attribute, 8-byte alignment of `bytes` would round the size up from 12 to 16.
struct ubi_rsvol_req {
  s64 bytes;
  s32 vol_id;
} __attribute__((packed));
static_assert(sizeof(ubi_rsvol_req) == 12);

inline constexpr int UBI_MAX_RNVOL = 32;
struct ubi_rnvol_req {
  // Comes from user space and must be checked against UBI_MAX_RNVOL before it bounds a loop over
  // `ents`. The size is fixed whatever the count: 16 + 32 * 136 = 4368.
  s32 count;
  s8 padding1[12];
  struct {
    s32 vol_id;
    s16 name_len;
    s8 padding2[2];
    char name[UBI_VOL_NAME_MAX + 1];
  } ents[UBI_MAX_RNVOL];
} __attribute__((packed));
static_assert(sizeof(ubi_rnvol_req) == 4368);

struct ubi_leb_change_req {
  s32 lnum;
  s32 bytes;
  s8 dtype;
  s8 padding[7];
} __attribute__((packed));
static_assert(sizeof(ubi_leb_change_req) == 16);

struct ubi_map_req {
  s32 lnum;
  s8 dtype;
  s8 padding[3];
} __attribute__((packed));
static_assert(sizeof(ubi_map_req) == 8);

inline constexpr u8 UBI_VOL_PROP_DIRECT_WRITE = 1;
struct ubi_set_vol_prop_req {
  u8 property;
  u8 padding[7];
  u64 value;
} __attribute__((packed));
static_assert(sizeof(ubi_set_vol_prop_req) == 16);

// ioctl numbers in this processor's encoding.
inline constexpr unsigned UBI_IOCATT = 0x80186F40;
inline constexpr unsigned UBI_IOCDET = 0x80046F41;
// The number carries the argument size: 0x98 is 152, the size of ubi_mkvol_req. Resizing a request
// struct therefore changes its ioctl number and breaks existing user programs.
inline constexpr unsigned UBI_IOCMKVOL = 0x80986F00;
inline constexpr unsigned UBI_IOCRMVOL = 0x80046F01;
inline constexpr unsigned UBI_IOCRSVOL = 0x800C6F02;
inline constexpr unsigned UBI_IOCRNVOL = 0x91106F03;
inline constexpr unsigned UBI_IOCVOLUP = 0x80084F00;
inline constexpr unsigned UBI_IOCEBER = 0x80044F01;
inline constexpr unsigned UBI_IOCEBCH = 0x80044F02;
inline constexpr unsigned UBI_IOCEBMAP = 0x80084F03;
inline constexpr unsigned UBI_IOCEBUNMAP = 0x80044F04;
inline constexpr unsigned UBI_IOCEBISMAP = 0x40044F05;
inline constexpr unsigned UBI_IOCSETVOLPROP = 0x80104F06;
inline constexpr unsigned UBI_IOCVOLCRBLK = 0x80804F07;
inline constexpr unsigned UBI_IOCVOLRMBLK = 0x20004F08;

// The volume record at slot idx of `volumes`: user IDs map to themselves,
// internal IDs follow the user slots.
inline int vol_id2idx(const ubi_device *ubi, int vol_id) {
  // With 128 slots, ID 5 stays 5 and UBI_LAYOUT_VOLUME_ID becomes 128. Nothing is range-checked: a
  // negative or too large user ID comes back unchanged, so callers must validate it before
  // indexing.
  return vol_id >= UBI_INTERNAL_VOL_START ? vol_id - UBI_INTERNAL_VOL_START + ubi->vtbl_slots : vol_id;
}
// Inverse of vol_id2idx for the same vtbl_slots: with 128 slots, index 128 gives back
// UBI_LAYOUT_VOLUME_ID.
inline int idx2vol_id(const ubi_device *ubi, int idx) {
  return idx >= ubi->vtbl_slots ? idx - ubi->vtbl_slots + UBI_INTERNAL_VOL_START : idx;
}

}  // namespace zavik
