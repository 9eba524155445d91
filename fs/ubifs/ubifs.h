// The in-memory record of one mounted file system and the operations of its
// LEB I/O, scanning, superblock, master node, LPT geometry and compressors.
#pragma once

#include <zavik/fs.h>
#include <zavik/hrtimer.h>
#include <zavik/rwsem.h>
#include <zavik/wait.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/mtd/ubi.h>
#include <zavik/printk.h>
#include <zavik/rbtree.h>
#include <zavik/sched.h>
#include <zavik/types.h>

#include "ubifs-media.h"

namespace zavik {

#define ubifs_msg(c, fmt, ...) ::zavik::printk(KERN_NOTICE "UBIFS (ubi%d:%d): " fmt "\n", (c)->vi.ubi_num, (c)->vi.vol_id, ##__VA_ARGS__)
#define ubifs_err(c, fmt, ...)                                                                       \
  ::zavik::printk(KERN_ERR "UBIFS error (ubi%d:%d pid %d): %s: " fmt "\n", (c)->vi.ubi_num, (c)->vi.vol_id, \
                  ::zavik::task_pid_nr(current), __func__, ##__VA_ARGS__)
#define ubifs_warn(c, fmt, ...)                                                                           \
  ::zavik::printk(KERN_WARNING "UBIFS warning (ubi%d:%d pid %d): %s: " fmt "\n", (c)->vi.ubi_num,        \
                  (c)->vi.vol_id, ::zavik::task_pid_nr(current), __func__, ##__VA_ARGS__)

// Results of classifying the bytes at one scan position (positive values are
// byte counts to skip).
enum { SCANNED_GARBAGE = 0, SCANNED_EMPTY_SPACE = -1, SCANNED_A_NODE = -2, SCANNED_A_CORRUPT_NODE = -3,
       SCANNED_A_BAD_PAD_NODE = -4 };

inline constexpr u64 SQNUM_WARN_WATERMARK = 0xFFFFFFFF00000000ULL;
inline constexpr u64 SQNUM_WATERMARK = 0xFFFFFFFFFF000000ULL;
inline constexpr u64 INUM_WATERMARK = 0xFFFFFF00ULL;

inline constexpr int UBIFS_MIN_COMPR_LEN = 128;
inline constexpr int UBIFS_MIN_LEB_SZ = 15360;
inline constexpr int UBIFS_MAX_BULK_READ = 32;
inline constexpr int UBIFS_ROOT_INO = 1;
inline constexpr int UBIFS_FIRST_INO = 64;
// A data node header and twice a block: room for a compressed block that grew.
inline constexpr int COMPRESSED_DATA_NODE_BUF_SZ = UBIFS_DATA_NODE_SZ + 2 * UBIFS_BLOCK_SIZE;
inline constexpr int UBIFS_MIN_COMPRESS_DIFF = 64;

// Rounds x up to a multiple of a (not necessarily a power of two).
inline int ubifs_align(int x, int a) { return (x + a - 1) / a * a; }

struct ubifs_scan_node {
  list_head list;
  ubifs_key key;
  u64 sqnum;
  int type;
  int offs;
  int len;
  void *node;
};

struct ubifs_scan_leb {
  int lnum;
  int nodes_cnt;
  list_head nodes;
  int endpt;
  void *buf;
};

// Minimum (or exact) and maximum length of each node type; max 0 means exact.
struct ubifs_range {
  int min_len;
  int max_len;
};

struct ubifs_info;

// Running totals over all LEB properties.
struct ubifs_lp_stats {
  int empty_lebs;
  int taken_empty_lebs;
  int idx_lebs;
  s64 total_free, total_dirty, total_used, total_dead, total_dark;
};

// LPT node types.
enum { UBIFS_LPT_PNODE, UBIFS_LPT_NNODE, UBIFS_LPT_LTAB, UBIFS_LPT_LSAVE, UBIFS_LPT_NODE_CNT,
       UBIFS_LPT_NOT_A_NODE = 15 };
inline constexpr int UBIFS_LPT_CRC_BITS = 16;
inline constexpr int UBIFS_LPT_CRC_BYTES = 2;
inline constexpr int UBIFS_LPT_TYPE_BITS = 4;
inline constexpr int UBIFS_LPT_FANOUT = 4;

// One LPT LEB's space as the LPT's own table records it.
struct ubifs_lpt_lprops {
  int free;
  int dirty;
  unsigned tgc : 1;
  unsigned cmt : 1;
};

// One LEB as a pnode stores it.
struct ubifs_pnode_leb {
  int free;
  int dirty;
  bool index;
};

// Journal heads.
enum { GCHD, BASEHD, DATAHD };

// A write-buffer: the nodes of one journal head collected in RAM until a
// whole maximal write unit can go to flash, flushed early by its timer.
struct ubifs_wbuf {
  ubifs_info *c;
  u8 *buf;
  int lnum;
  int offs;
  int avail;
  int used;
  int size;
  int jhead;
  int (*sync_callback)(ubifs_info *c, int lnum, int free, int pad);
  mutex io_mutex;
  hrtimer timer;
  unsigned no_timer : 1;
  unsigned need_sync : 1;
  int next_ino;
  u32 *inodes;
};

// A LEB the journal has written to since the last commit, from `start` on.
struct ubifs_bud {
  int lnum;
  int start;
  int jhead;
  list_head list;
  rb_node rb;
};

// The tree node cache: the index read from flash as far as it was needed,
// changed in memory and written out by the commit.
inline constexpr int ZNODE_DIRTY = 0;
inline constexpr int ZNODE_COW = 1;
inline constexpr int ZNODE_OBSOLETE = 2;
inline constexpr int UBIFS_MAX_TNC_LEVELS = 512;
inline constexpr int UBIFS_BULK_READ_MAX = 32;
inline constexpr int BOTTOM_UP_HEIGHT = 64;

struct ubifs_znode;

struct ubifs_zbranch {
  ubifs_key key;
  union {
    ubifs_znode *znode;
    void *leaf;
  };
  int lnum;
  int offs;
  int len;
};

struct ubifs_znode {
  ubifs_znode *parent;
  ubifs_znode *cnext;
  unsigned long flags;
  s64 time;
  int level;
  int child_cnt;
  int iip;
  int first_key_changed;
  int lnum;
  int offs;
  int len;
  ubifs_zbranch zbranch[];
};

// A run of a file's data nodes that lie back to back in one LEB.
struct bu_info {
  ubifs_key key;
  ubifs_zbranch zbranch[UBIFS_BULK_READ_MAX];
  void *buf;
  int buf_len;
  int gc_pass_cnt;
  int cnt;
  int blk_cnt;
  int eof;
};

// A name looked for in a directory or among extended attributes.
struct ubifs_nm {
  const char *name;
  int len;
};

// An index-node position the last committed index still uses.
struct ubifs_old_idx {
  rb_node rb;
  int lnum;
  int offs;
};

extern long ubifs_clean_zn_cnt;

inline int keys_cmp(const ubifs_key *a, const ubifs_key *b) {
  if (a->u32_[0] != b->u32_[0])
    return a->u32_[0] < b->u32_[0] ? -1 : 1;
  if (a->u32_[1] != b->u32_[1])
    return a->u32_[1] < b->u32_[1] ? -1 : 1;
  return 0;
}
inline bool keys_eq(const ubifs_key *a, const ubifs_key *b) { return !keys_cmp(a, b); }
inline bool is_hash_key(const ubifs_key *k) {
  return key_type(k) == UBIFS_DENT_KEY || key_type(k) == UBIFS_XENT_KEY;
}
inline void lowest_dent_key(ubifs_key *k, u32 inum) { dent_key_init_hash(k, inum, 0); }
inline void lowest_ino_key(ubifs_key *k, u32 inum) { ino_key_init(k, inum); }
inline void highest_ino_key(ubifs_key *k, u32 inum) { *k = {{inum, 0xFFFFFFFF}}; }
inline void trun_key_init(ubifs_key *k, u32 inum) { *k = {{inum, static_cast<u32>(UBIFS_TRUN_KEY) << 29}}; }
inline bool znode_flag(const ubifs_znode *z, int bit) { return z->flags >> bit & 1; }

// An inode in use that no directory entry names any more.
struct ubifs_orphan {
  rb_node rb;
  list_head list;
  list_head new_list;
  ubifs_orphan *cnext;
  ubifs_orphan *dnext;
  u32 inum;
  unsigned new_ : 1;
  unsigned cmt : 1;
  unsigned del : 1;
};

struct ubifs_jhead {
  ubifs_wbuf wbuf;
  list_head buds_list;
  unsigned grouped : 1;
};

// LEB property flags and categories.
inline constexpr int LPROPS_UNCAT = 0;
inline constexpr int LPROPS_DIRTY = 1;
inline constexpr int LPROPS_DIRTY_IDX = 2;
inline constexpr int LPROPS_FREE = 3;
inline constexpr int LPROPS_HEAP_CNT = 3;
inline constexpr int LPROPS_EMPTY = 4;
inline constexpr int LPROPS_FREEABLE = 5;
inline constexpr int LPROPS_FRDI_IDX = 6;
inline constexpr int LPROPS_CAT_MASK = 0x0f;
inline constexpr int LPROPS_TAKEN = 0x10;
inline constexpr int LPROPS_INDEX = 0x20;
inline constexpr int LPROPS_NC = static_cast<int>(0x80000001u);
inline constexpr int LPT_HEAP_SZ = 256;

// The properties of one main-area LEB.
struct ubifs_lprops {
  int free;
  int dirty;
  int flags;
  int lnum;
  union {
    list_head list;
    int hpos;
  };
};

struct ubifs_lpt_heap {
  ubifs_lprops **arr;
  int cnt;
  int max_cnt;
};

// The LPT in memory: nnodes and pnodes read lazily, changed copy-on-write
// against a commit that is writing them.
inline constexpr int DIRTY_CNODE = 0;
inline constexpr int OBSOLETE_CNODE = 1;
inline constexpr int COW_CNODE = 2;
inline constexpr int LTAB_DIRTY = 1;
inline constexpr int LSAVE_DIRTY = 2;
inline constexpr int LPT_SCAN_CONTINUE = 0;
inline constexpr int LPT_SCAN_ADD = 1;
inline constexpr int LPT_SCAN_STOP = 2;

struct ubifs_nnode;

struct ubifs_cnode {
  ubifs_nnode *parent;
  ubifs_cnode *cnext;
  unsigned long flags;
  int iip;
  int level;
  int num;
};

struct ubifs_pnode {
  ubifs_cnode cn;
  ubifs_lprops lprops[UBIFS_LPT_FANOUT];
};

struct ubifs_nbranch {
  int lnum;
  int offs;
  union {
    ubifs_nnode *nnode;
    ubifs_pnode *pnode;
    ubifs_cnode *cnode;
  };
};

struct ubifs_nnode {
  ubifs_cnode cn;
  ubifs_nbranch nbranch[UBIFS_LPT_FANOUT];
};

using ubifs_lpt_scan_callback = int (*)(ubifs_info *c, const ubifs_lprops *lprops, int in_tree, void *data);

struct ubifs_dbg_info;

struct ubifs_info {
  ubi_volume_desc *ubi;
  // Debugging switches and power-cut state (debug.h).
  ubifs_dbg_info *dbg;
  ubi_volume_info vi;
  ubi_device_info di;

  int leb_cnt;
  int leb_size;
  int leb_start;
  int min_io_size;
  int max_write_size;
  int half_leb_size;
  int mst_node_alsz;
  int ref_node_alsz;
  int max_idx_node_sz;
  int dead_wm;
  int dark_wm;
  ubifs_range ranges[UBIFS_NODE_TYPES_CNT];
  u64 max_sqnum;

  unsigned ro_media : 1;
  unsigned ro_mount : 1;
  unsigned ro_error : 1;
  unsigned no_chk_data_crc : 1;
  unsigned mounting : 1;
  unsigned remounting_rw : 1;
  unsigned probing : 1;
  unsigned space_fixup : 1;
  unsigned rw_incompat : 1;
  unsigned big_lpt : 1;
  unsigned double_hash : 1;
  unsigned encrypted : 1;
  unsigned no_orphs : 1;

  // Superblock.
  int fmt_version;
  int ro_compat_version;
  u32 (*key_hash)(const char *, int);
  int key_hash_type;
  int key_fmt;
  int key_len;
  int old_leb_cnt;
  int max_leb_cnt;
  s64 max_bud_bytes;
  int log_lebs;
  int lpt_lebs;
  int orph_lebs;
  int jhead_cnt;
  int fanout;
  int lsave_cnt;
  s64 rp_size;
  u32 rp_uid;
  u32 rp_gid;
  int default_compr;
  bool mount_compr;
  u32 time_gran;
  u8 uuid[16];
  s64 log_bytes;
  int log_last;
  int lpt_first;
  int lpt_last;
  int orph_first;
  int orph_last;
  int main_lebs;
  int main_first;

  // Master node.
  ubifs_mst_node *mst_node;
  int mst_offs;
  u64 highest_inum;
  u64 cmt_no;
  int lhead_lnum;
  int lhead_offs;
  int ltail_lnum;
  int root_lnum, root_offs, root_len;
  int gc_lnum;
  int ihead_lnum, ihead_offs;
  u64 old_idx_sz;
  u64 calc_idx_sz;
  int lpt_lnum, lpt_offs, nhead_lnum, nhead_offs, ltab_lnum, ltab_offs, lsave_lnum, lsave_offs, lscan_lnum;
  ubifs_lp_stats lst;
  int root_level;
  u64 root_sqnum;

  // LPT geometry.
  int lpt_hght, pnode_cnt, nnode_cnt, space_bits, lpt_lnum_bits, lpt_offs_bits, lpt_spc_bits, pcnt_bits, lnum_bits;
  int pnode_sz, nnode_sz, ltab_sz, lsave_sz;
  s64 lpt_sz;
  unsigned check_lpt_free : 1;
  ubifs_lpt_lprops *ltab;
  int *lsave;
  void *lpt_nod_buf;
  ubifs_nnode *nroot;
  int dirty_nn_cnt, dirty_pn_cnt;
  int lpt_drty_flgs;
  int pnodes_have;
  unsigned empty : 1;

  void *sbuf;

  // LEB property categories.
  ubifs_lpt_heap lpt_heap[LPROPS_HEAP_CNT];
  list_head uncat_list, empty_list, freeable_list, frdi_idx_list;
  int freeable_cnt;
  int in_a_category_cnt;
  int idx_gc_cnt;
  int min_idx_node_sz;
  mutex lp_mutex;

  // Journal heads and the background thread that flushes their buffers.
  ubifs_jhead *jheads;
  // Pages holding a page budget, and the dirty-index LEBs saved for the
  // index commit (LEB numbers, sorted by free plus dirty space).
  long dirty_pg_cnt;
  ubifs_lpt_heap dirty_idx;
  task_struct *bgt;
  unsigned need_bgt : 1;
  unsigned need_wbuf_sync : 1;

  // Buds of the journal since the last commit.
  rb_root buds;
  list_head old_buds;
  s64 bud_bytes, cmt_bud_bytes;
  int min_log_bytes;
  int cmt_state;
  unsigned replaying : 1;

  // Tree node cache.
  ubifs_zbranch zroot;
  mutex tnc_mutex;
  long clean_zn_cnt;
  long dirty_zn_cnt;
  int max_znode_sz;
  int gc_pass_cnt;
  int gc_last_lnum;
  rb_root old_idx;
  int *bottom_up_buf;
  int bottom_up_cnt;
  ubifs_znode *cnext;
  u64 replay_sqnum;

  // Replay.
  u64 cs_sqnum;
  unsigned need_recovery : 1;
  s64 max_inode_sz;
  s64 uncommitted_idx;

  // Recovery: the master node recovered by a read-only mount, the LEBs it
  // left to rewrite and the inode sizes the journal implies.
  ubifs_mst_node *rcvrd_mst_node;
  list_head unclean_leb_list;
  rb_root size_tree;

  // Orphans.
  rb_root orph_tree;
  list_head orph_list;
  list_head orph_new;
  ubifs_orphan *orph_cnext;
  ubifs_orphan *orph_dnext;
  void *orph_buf;
  int new_orphans, cmt_orphans, tot_orphans, max_orphans;
  int ohead_lnum, ohead_offs;

  // Mount.
  super_block *vfs_sb;
  struct {
    unsigned unmount_mode : 2;
    unsigned bulk_read : 2;
    unsigned chk_data_crc : 2;
    unsigned override_compr : 1;
    unsigned compr_type : 2;
  } mount_opts;
  unsigned bulk_read : 1;
  rw_semaphore commit_sem;
  mutex log_mutex, umount_mutex, bu_mutex, write_reserve_mutex;
  wait_queue_head cmt_wq;
  list_head infos_link;
  char bgt_name[24];
  int min_io_shift, max_write_shift;
  int leb_overhead;
  int max_bu_buf_len;
  void *bu_buf;
  void *ileb_buf;
  void *write_reserve_buf;
  void *commit_buf;
  s64 main_bytes;
  int max_bud_cnt;
  s64 bg_bud_bytes;
  int idx_leb_size;
  int min_idx_lebs;
  s64 report_rp_size;
  s64 block_cnt;
  s64 idx_growth;

  // Budgeting: growth promised to budgets not yet released, and the
  // worst-case node sizes a budget is counted in.
  spinlock_t space_lock;
  s64 data_growth, dd_growth;
  unsigned nospace : 1;
  unsigned nospace_rp : 1;
  int page_budget, inode_budget, dent_budget;

  // Commit: index LEBs collected by GC and waiting for it, the index
  // commit's layout (reserved empty LEBs, LEBs rewritten in the gaps, the
  // predicted index head) and the LPT commit's list and buffers.
  list_head idx_gc;
  ubifs_znode *layout_next;
  int *idx_lebs_reserved;
  int idx_lebs_reserved_cnt, idx_lebs_reserved_next;
  int *gap_lebs;
  int gap_buf_len;
  int new_ihead_lnum, new_ihead_offs;
  ubifs_cnode *lpt_cnext;
  // What the LPT size check has counted in this phase and the last one.
  s64 chk_lpt_sz, chk_lpt_sz2, chk_lpt_wastage;
  int chk_lpt_lebs, new_nhead_offs;
  ubifs_lpt_lprops *ltab_cmt;
  u8 *lpt_buf;

  // The TNC shrinker's last run that visited this mount.
  unsigned shrinker_run;
};

// What an operation will write: filled by the caller, the growths by
// `ubifs_budget_space`.
struct ubifs_budget_req {
  unsigned fast : 1;
  unsigned recalculate : 1;
  unsigned new_page : 1;
  unsigned dirtied_page : 1;
  unsigned new_dent : 1;
  unsigned mod_dent : 1;
  unsigned new_ino : 1;
  unsigned new_ino_d : 13;
  unsigned dirtied_ino : 4;
  unsigned dirtied_ino_d : 15;
  int idx_growth;
  int data_growth;
  int dd_growth;
};

// The in-memory inode.
struct ubifs_inode {
  inode vfs_inode;
  u64 creat_sqnum;
  u64 del_cmtno;
  unsigned xattr_size, xattr_cnt, xattr_names;
  unsigned dirty : 1;
  unsigned xattr : 1;
  unsigned bulk_read : 1;
  unsigned compr_type : 2;
  mutex ui_mutex;
  s64 synced_i_size;
  s64 ui_size;
  int flags;
  unsigned long last_page_read, read_in_a_row;
  int data_len;
  u8 *data;
};

inline ubifs_inode *ubifs_inode_of(inode *in) { return container_of(in, ubifs_inode, vfs_inode); }

// Sets the derived sizes of a mount from the volume's geometry.
void ubifs_init_constants(ubifs_info *c);

// LEB I/O.
void ubifs_ro_mode(ubifs_info *c, int err);
int ubifs_leb_read(const ubifs_info *c, int lnum, void *buf, int offs, int len, int even_ebadmsg);
int ubifs_leb_write(ubifs_info *c, int lnum, const void *buf, int offs, int len);
int ubifs_leb_change(ubifs_info *c, int lnum, const void *buf, int len);
int ubifs_leb_unmap(ubifs_info *c, int lnum);
int ubifs_leb_map(ubifs_info *c, int lnum);
int ubifs_is_mapped(const ubifs_info *c, int lnum);
int ubifs_check_node(const ubifs_info *c, const void *buf, int lnum, int offs, int quiet, int must_chk_crc);
void ubifs_pad(const ubifs_info *c, void *buf, int pad);
u64 ubifs_next_sqnum(ubifs_info *c);
void ubifs_prepare_node(ubifs_info *c, void *node, int len, int pad);
void ubifs_prep_grp_node(ubifs_info *c, void *node, int len, int last);
u32 ubifs_node_crc(const void *node, int len);
int ubifs_read_node(const ubifs_info *c, void *buf, int type, int len, int lnum, int offs);
int ubifs_write_node(ubifs_info *c, void *node, int len, int lnum, int offs);

// Write-buffers; the _nolock forms expect io_mutex held.
int ubifs_wbuf_init(ubifs_info *c, ubifs_wbuf *wbuf);
int ubifs_wbuf_seek_nolock(ubifs_wbuf *wbuf, int lnum, int offs);
int ubifs_wbuf_write_nolock(ubifs_wbuf *wbuf, const void *buf, int len);
int ubifs_wbuf_sync_nolock(ubifs_wbuf *wbuf);
int ubifs_wbuf_sync(ubifs_wbuf *wbuf);
void ubifs_wbuf_add_ino_nolock(ubifs_wbuf *wbuf, u32 inum);
int ubifs_bg_wbufs_sync(ubifs_info *c);
int ubifs_read_node_wbuf(ubifs_wbuf *wbuf, void *buf, int type, int len, int lnum, int offs);

// Scanning.
ubifs_scan_leb *ubifs_start_scan(const ubifs_info *c, int lnum, int offs, void *sbuf);
int ubifs_scan_a_node(const ubifs_info *c, void *buf, int len, int lnum, int offs, int quiet);
int ubifs_add_snod(const ubifs_info *c, ubifs_scan_leb *sleb, void *buf, int offs);
void ubifs_end_scan(const ubifs_info *c, ubifs_scan_leb *sleb, int lnum, int offs);
void ubifs_scanned_corruption(const ubifs_info *c, int lnum, int offs, void *buf);
ubifs_scan_leb *ubifs_scan(const ubifs_info *c, int lnum, int offs, void *sbuf, int quiet);
void ubifs_scan_destroy(ubifs_scan_leb *sleb);

// Superblock and master node.
void *ubifs_read_sb_node(ubifs_info *c);
int ubifs_read_superblock(ubifs_info *c);
int ubifs_write_sb_node(ubifs_info *c, void *sup);
int ubifs_fixup_free_space(ubifs_info *c);
int ubifs_read_master(ubifs_info *c);
int ubifs_write_master(ubifs_info *c);

// LPT geometry, node packing, the default LPT and opening.
int ubifs_calc_lpt_geom(ubifs_info *c);
void ubifs_do_calc_lpt_geom(ubifs_info *c);
u32 ubifs_unpack_bits(const u8 **addr, int *pos, int nrbits);
void ubifs_pack_bits(u8 **addr, int *pos, u32 val, int nrbits);
void ubifs_pack_pnode(const ubifs_info *c, void *buf, int num, const ubifs_pnode_leb *lebs);
void ubifs_pack_nnode(const ubifs_info *c, void *buf, int num, const int *lnum, const int *offs);
void ubifs_pack_ltab(const ubifs_info *c, void *buf, const ubifs_lpt_lprops *ltab);
void ubifs_pack_lsave(const ubifs_info *c, void *buf, const int *lsave);
int ubifs_create_dflt_lpt(ubifs_info *c, int *main_lebs, int lpt_first, int *lpt_lebs, int *big_lpt);
int ubifs_lpt_init(ubifs_info *c, int rd, int wr);
void ubifs_lpt_free(ubifs_info *c, int wr_only);

// LEB properties and their categories.
int ubifs_lprops_init(ubifs_info *c);
void ubifs_lprops_free(ubifs_info *c);
int ubifs_categorize_lprops(const ubifs_info *c, const ubifs_lprops *lprops);
int ubifs_calc_dark(const ubifs_info *c, int spc);
void ubifs_add_to_cat(ubifs_info *c, ubifs_lprops *lprops, int cat);
void ubifs_remove_from_cat(ubifs_info *c, ubifs_lprops *lprops, int cat);
void ubifs_replace_cat(ubifs_info *c, ubifs_lprops *old_lprops, ubifs_lprops *new_lprops);
void ubifs_ensure_cat(ubifs_info *c, ubifs_lprops *lprops);
const ubifs_lprops *ubifs_change_lp(ubifs_info *c, ubifs_lprops *lp, int free, int dirty, int flags, int idx_gc_cnt);
int ubifs_change_one_lp(ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean,
                        int idx_gc_cnt);
int ubifs_update_one_lp(ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean);
int ubifs_read_one_lp(ubifs_info *c, int lnum, ubifs_lprops *out);
void ubifs_get_lp_stats(ubifs_info *c, ubifs_lp_stats *out);
ubifs_lprops *ubifs_fast_find_free(ubifs_info *c);
ubifs_lprops *ubifs_fast_find_empty(ubifs_info *c);
ubifs_lprops *ubifs_fast_find_freeable(ubifs_info *c);
ubifs_lprops *ubifs_fast_find_frdi_idx(ubifs_info *c);

// The LPT in memory.
ubifs_lprops *ubifs_lpt_lookup(ubifs_info *c, int lnum);
ubifs_lprops *ubifs_lpt_lookup_dirty(ubifs_info *c, int lnum);
int ubifs_read_nnode(ubifs_info *c, ubifs_nnode *parent, int iip);
ubifs_nnode *ubifs_get_nnode(ubifs_info *c, ubifs_nnode *parent, int iip);
ubifs_pnode *ubifs_get_pnode(ubifs_info *c, ubifs_nnode *parent, int iip);
int ubifs_lpt_scan_nolock(ubifs_info *c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb, void *data);
void ubifs_add_lpt_dirt(ubifs_info *c, int lnum, int dirty);
void ubifs_add_nnode_dirt(ubifs_info *c, ubifs_nnode *nnode);
void ubifs_free_lpt_nodes(ubifs_info *c);

// Buds.
ubifs_bud *ubifs_search_bud(ubifs_info *c, int lnum);
ubifs_wbuf *ubifs_get_wbuf(ubifs_info *c, int lnum);
int ubifs_bud_jhead(const ubifs_info *c, int lnum);
void ubifs_add_bud(ubifs_info *c, ubifs_bud *bud);
void ubifs_destroy_buds(ubifs_info *c);

// The log.
enum { COMMIT_RESTING, COMMIT_BACKGROUND, COMMIT_REQUIRED, COMMIT_RUNNING_BACKGROUND, COMMIT_RUNNING_REQUIRED,
       COMMIT_BROKEN };
int ubifs_add_bud_to_log(ubifs_info *c, int jhead, int lnum, int offs);
int ubifs_log_start_commit(ubifs_info *c, int *ltail_lnum);
int ubifs_log_end_commit(ubifs_info *c, int ltail_lnum);
int ubifs_log_post_commit(ubifs_info *c, int old_ltail_lnum);
int dbg_check_bud_bytes(ubifs_info *c);
// Commit requests, served by the commit.
void ubifs_commit_required(ubifs_info *c);
void ubifs_request_bg_commit(ubifs_info *c);

// Tree node cache lookups; the lookups take tnc_mutex, the helpers expect it.
ubifs_znode *ubifs_load_znode(ubifs_info *c, ubifs_zbranch *zbr, ubifs_znode *parent, int iip);
int ubifs_tnc_read_node(ubifs_info *c, const ubifs_zbranch *zbr, void *node);
int fallible_read_node(ubifs_info *c, const ubifs_key *key, const ubifs_zbranch *zbr, void *node);
int ubifs_tnc_read_hashed(ubifs_info *c, ubifs_zbranch *zbr, void *node);
int ubifs_search_zbranch(const ubifs_info *c, const ubifs_znode *znode, const ubifs_key *key, int *n);
int ubifs_lookup_level0(ubifs_info *c, const ubifs_key *key, ubifs_znode **zn, int *n);
int tnc_step_back(ubifs_info *c, const ubifs_key *key, ubifs_znode **zn, int *n);
int tnc_next(ubifs_info *c, ubifs_znode **zn, int *n);
int tnc_prev(ubifs_info *c, ubifs_znode **zn, int *n);
ubifs_znode *left_znode(ubifs_info *c, ubifs_znode *znode);
ubifs_znode *right_znode(ubifs_info *c, ubifs_znode *znode);
ubifs_znode *ubifs_tnc_child(ubifs_info *c, ubifs_znode *znode, int n);
int ubifs_tnc_locate(ubifs_info *c, const ubifs_key *key, void *node, int *lnum, int *offs);
inline int ubifs_tnc_lookup(ubifs_info *c, const ubifs_key *key, void *node) {
  return ubifs_tnc_locate(c, key, node, nullptr, nullptr);
}
bool maybe_leb_gced(const ubifs_info *c, int lnum, int gc_seq1);
int ubifs_tnc_get_bu_keys(ubifs_info *c, bu_info *bu);
int ubifs_tnc_bulk_read(ubifs_info *c, bu_info *bu);
int ubifs_tnc_has_node(ubifs_info *c, const ubifs_key *key, int level, int lnum, int offs, int is_idx);
int is_idx_node_in_tnc(ubifs_info *c, const ubifs_key *key, int level, int lnum, int offs);
ubifs_znode *lookup_znode(ubifs_info *c, const ubifs_key *key, int level, int lnum, int offs);
ubifs_znode *ubifs_tnc_postorder_first(ubifs_znode *znode);
ubifs_znode *ubifs_tnc_postorder_next(const ubifs_info *c, ubifs_znode *znode);
ubifs_znode *ubifs_tnc_levelorder_next(const ubifs_info *c, ubifs_znode *zr, ubifs_znode *znode);
long ubifs_destroy_tnc_subtree(const ubifs_info *c, ubifs_znode *znode);
void ubifs_tnc_close(ubifs_info *c);

// Entry lookups and collisions.
int ubifs_tnc_lookup_nm(ubifs_info *c, const ubifs_key *key, void *node, const ubifs_nm *nm);
int ubifs_tnc_lookup_dh(ubifs_info *c, const ubifs_key *key, void *node, u32 cookie);
void *ubifs_tnc_next_ent(ubifs_info *c, ubifs_key *key, const ubifs_nm *nm);
int resolve_collision(ubifs_info *c, const ubifs_key *key, ubifs_znode **zn, int *n, const ubifs_nm *nm);
// Reads the entries of two branches of one hashed key: 1 when they stand in
// name order, 0 when not, a negative error when one cannot be read or is bad.
int ubifs_zbranches_in_name_order(ubifs_info *c, const ubifs_zbranch *a, const ubifs_zbranch *b);
int fallible_resolve_collision(ubifs_info *c, const ubifs_key *key, ubifs_znode **zn, int *n,
                               const ubifs_nm *nm, int adding);
int search_dh_cookie(ubifs_info *c, const ubifs_key *key, void *dent, u32 cookie, ubifs_znode **zn, int *n,
                     int exact);

// Index changes.
int ubifs_tnc_add(ubifs_info *c, const ubifs_key *key, int lnum, int offs, int len);
int ubifs_tnc_add_nm(ubifs_info *c, const ubifs_key *key, int lnum, int offs, int len, const ubifs_nm *nm);
int ubifs_tnc_replace(ubifs_info *c, const ubifs_key *key, int old_lnum, int old_offs, int lnum, int offs,
                      int len);
int ubifs_tnc_remove(ubifs_info *c, const ubifs_key *key);
int ubifs_tnc_remove_nm(ubifs_info *c, const ubifs_key *key, const ubifs_nm *nm);
int ubifs_tnc_remove_dh(ubifs_info *c, const ubifs_key *key, u32 cookie);
int ubifs_tnc_remove_range(ubifs_info *c, const ubifs_key *from_key, const ubifs_key *to_key);
int ubifs_tnc_remove_ino(ubifs_info *c, u32 inum);
int ubifs_dirty_idx_node(ubifs_info *c, const ubifs_key *key, int level, int lnum, int offs);
int insert_old_idx(ubifs_info *c, int lnum, int offs);
void destroy_old_idx(ubifs_info *c);

// Orphans.
void ubifs_orphans_init(ubifs_info *c);
int ubifs_add_orphan(ubifs_info *c, u32 inum);
void ubifs_delete_orphan(ubifs_info *c, u32 inum);
int ubifs_orphan_start_commit(ubifs_info *c);
int ubifs_orphan_end_commit(ubifs_info *c);
int ubifs_mount_orphans(ubifs_info *c, int unclean, int read_only);
int ubifs_clear_orphans(ubifs_info *c);
void ubifs_free_orphans(ubifs_info *c);

// Mount, inodes and the journal heads.
int ubifs_alloc_jheads(ubifs_info *c);
void ubifs_free_jheads(ubifs_info *c);
int ubifs_jhead_sync_callback(ubifs_info *c, int lnum, int free, int pad);
int ubifs_sync_wbufs_by_inode(ubifs_info *c, inode *in);
inode *ubifs_iget(super_block *sb, unsigned long inum);
void ubifs_set_inode_flags(inode *in);
int ubifs_consolidate_log(ubifs_info *c);

// Space figures used at mount.
int ubifs_calc_min_idx_lebs(ubifs_info *c);
u64 ubifs_reported_space(const ubifs_info *c, s64 free);
s64 ubifs_calc_available(const ubifs_info *c, int min_idx_lebs);
int ubifs_budget_space(ubifs_info *c, ubifs_budget_req *req);
void ubifs_release_budget(ubifs_info *c, ubifs_budget_req *req);
void ubifs_convert_page_budget(ubifs_info *c);
s64 ubifs_get_free_space_nolock(ubifs_info *c);
void ubifs_dump_budget_req(const ubifs_budget_req *req);
int ubifs_garbage_collect(ubifs_info *c, int anyway);

// Operations of the journal, budgeting and file and directory layers.
int ubifs_jnl_write_inode(ubifs_info *c, const inode *in);
int ubifs_jnl_delete_inode(ubifs_info *c, const inode *in);
void ubifs_release_dirty_inode_budget(ubifs_info *c, ubifs_inode *ui);
s64 ubifs_get_free_space(ubifs_info *c);
int ubifs_run_commit(ubifs_info *c);
extern const inode_operations ubifs_file_inode_operations, ubifs_dir_inode_operations,
    ubifs_symlink_inode_operations;
extern const file_operations ubifs_file_operations, ubifs_dir_operations;
int ubifs_getattr(const path *p, stat_info *stat, u32 request_mask, unsigned flags);
long ubifs_ioctl(file *f, unsigned cmd, unsigned long arg);
long ubifs_ioctl_setflags(file *f, unsigned long arg);
unsigned ubifs2ioctl(int ubifs_flags);

// Extended attributes.
extern const xattr_handler *const ubifs_xattr_handlers[];
ssize_t ubifs_xattr_get(inode *host, const char *name, void *buf, size_t size);
int ubifs_xattr_set(inode *host, const char *name, const void *value, size_t size, int flags, bool check_lock);
int ubifs_xattr_remove(inode *host, const char *name);
ssize_t ubifs_listxattr(dentry *d, char *buf, size_t size);
extern const address_space_operations ubifs_file_address_operations;

// Journal replay.
int ubifs_validate_entry(const ubifs_info *c, const void *dent);
int ubifs_replay_journal(ubifs_info *c);

// Names and dumps.
const char *dbg_ntype(int type);
const char *dbg_jhead(int jhead);
const char *dbg_snprintf_key(const ubifs_info *c, const ubifs_key *key, char *buf, int len);
void ubifs_dump_node(const ubifs_info *c, const void *node);
void ubifs_dump_lstats(const ubifs_lp_stats *lst);
void ubifs_dump_lprop(const ubifs_info *c, const ubifs_lprops *lp);
void ubifs_dump_lprops(ubifs_info *c);
void ubifs_dump_lpt_info(const ubifs_info *c);
void ubifs_dump_pnode(const ubifs_info *c, const ubifs_pnode *pnode, const ubifs_nnode *parent, int iip);
void ubifs_dump_heap(const ubifs_info *c, const ubifs_lpt_heap *heap, int cat);
void ubifs_dump_sleb(const ubifs_info *c, const ubifs_scan_leb *sleb, int offs);
void ubifs_dump_leb(const ubifs_info *c, int lnum);
void ubifs_dump_inode(ubifs_info *c, const inode *in);
void ubifs_dump_znode(const ubifs_info *c, const ubifs_znode *znode);
void ubifs_dump_tnc(ubifs_info *c);
int ubifs_dump_index(ubifs_info *c);

// LEB searches, the journal and the write side of files, directories,
// extended attributes and flags.
int ubifs_find_dirty_leb(ubifs_info *c, ubifs_lprops *ret_lp, int min_space, int pick_free);
int ubifs_find_free_space(ubifs_info *c, int min_space, int *offs, int squeeze);
int ubifs_find_free_leb_for_idx(ubifs_info *c);
int ubifs_save_dirty_idx_lnums(ubifs_info *c);
int ubifs_find_dirty_idx_leb(ubifs_info *c);
int ubifs_get_idx_gc_leb(ubifs_info *c);
// A journal reservation: room for one group of nodes on a head. While it
// lasts its owner holds commit_sem for reading, so a commit sees the
// operation whole or not at all; until release_head() it also holds the
// head's write-buffer io_mutex, so no other writer moves the head between
// the reservation and the write. The owner gives the head back once the
// nodes are in the write-buffer and calls finish() once the index points at
// them; the destructor gives back whatever is still held.
class ubifs_reservation {
 public:
  ubifs_reservation() = default;
  ~ubifs_reservation() { finish(); }
  ubifs_reservation(const ubifs_reservation &) = delete;
  ubifs_reservation &operator=(const ubifs_reservation &) = delete;

  // The reserved head's write-buffer, for use while the head is held.
  ubifs_wbuf *wbuf() const { return &c_->jheads[jhead_].wbuf; }
  // Gives back the head's io_mutex; the reservation goes on.
  void release_head();
  // Ends the reservation: the head if still held, then commit_sem.
  void finish();

 private:
  friend int make_reservation(ubifs_info *c, int jhead, int len, ubifs_reservation *res);
  ubifs_info *c_ = nullptr;  // set while commit_sem is held
  int jhead_ = -1;
  bool head_held_ = false;
};

// Reserves len bytes on a journal head, switching it to a new bud,
// collecting garbage or committing as needed: 0 with res holding commit_sem
// and the head, or the error with neither held. res holds nothing before.
[[nodiscard]] int make_reservation(ubifs_info *c, int jhead, int len, ubifs_reservation *res);
int ubifs_jnl_update(ubifs_info *c, const inode *dir, const ubifs_nm *nm, const inode *in, int deletion, int xent);
int ubifs_jnl_write_data(ubifs_info *c, const inode *in, const ubifs_key *key, const void *buf, int len);
int ubifs_jnl_rename(ubifs_info *c, const inode *old_dir, const inode *old_inode, const ubifs_nm *old_nm,
                     const inode *new_dir, const inode *new_inode, const ubifs_nm *new_nm, const inode *whiteout,
                     int sync);
int ubifs_jnl_xrename(ubifs_info *c, const inode *fst_dir, const inode *fst_inode, const ubifs_nm *fst_nm,
                      const inode *snd_dir, const inode *snd_inode, const ubifs_nm *snd_nm, int sync);
int ubifs_jnl_truncate(ubifs_info *c, const inode *in, s64 old_size, s64 new_size);
int ubifs_jnl_delete_xattr(ubifs_info *c, const inode *host, const inode *in, const ubifs_nm *nm);
int ubifs_jnl_change_xattr(ubifs_info *c, const inode *in, const inode *host);
void ubifs_dump_budg(ubifs_info *c);
int ubifs_setattr(dentry *d, iattr *attr);
int ubifs_fsync(file *f, loff_t start, loff_t end, int datasync);
inode *ubifs_new_inode(ubifs_info *c, inode *dir, umode_t mode);
void ubifs_evict_xattr_inode(ubifs_info *c, u32 xattr_inum);
// Garbage collection, the index and LPT commits and the commit itself.
struct ubifs_gced_idx_leb {
  list_head list;
  int lnum;
  int unmap;
};
int ubifs_garbage_collect_leb(ubifs_info *c, ubifs_lprops *lp);
int ubifs_gc_start_commit(ubifs_info *c);
int ubifs_gc_end_commit(ubifs_info *c);
void ubifs_destroy_idx_gc(ubifs_info *c);
int ubifs_tnc_start_commit(ubifs_info *c, ubifs_zbranch *zroot);
int ubifs_tnc_end_commit(ubifs_info *c);
// The buffer the commit writes index nodes from (`commit_buf`): a minimal
// I/O unit's worth of nodes, one more that runs past it, and the padding of
// that last write up to the end of its unit.
inline int ubifs_commit_buf_size(const ubifs_info *c) {
  return ubifs_align(ubifs_align(c->max_idx_node_sz, c->min_io_size) + c->max_idx_node_sz, c->min_io_size);
}
int ubifs_lpt_start_commit(ubifs_info *c);
int ubifs_lpt_end_commit(ubifs_info *c);
int ubifs_lpt_post_commit(ubifs_info *c);
int ubifs_gc_should_commit(ubifs_info *c);
int ubifs_bg_thread(void *info);
void ubifs_dump_lpt_lebs(ubifs_info *c);
int dbg_chk_lpt_free_spc(ubifs_info *c);
int dbg_check_ltab(ubifs_info *c);
int dbg_chk_lpt_sz(ubifs_info *c, int action, int len);
int dbg_check_old_index(ubifs_info *c, const ubifs_zbranch *zroot);
int dbg_check_data_nodes_order(ubifs_info *c, list_head *head);
int dbg_check_nondata_nodes_order(ubifs_info *c, list_head *head);
int dbg_old_index_check_init(ubifs_info *c, const ubifs_zbranch *zroot);
int insert_old_idx_znode(ubifs_info *c, ubifs_znode *znode);

// Self-checks of the index, the file system and the LEB properties; each
// returns 0 at once unless its switch is on.
using dbg_leaf_callback = int (*)(ubifs_info *c, ubifs_zbranch *zbr, void *priv);
using dbg_znode_callback = int (*)(ubifs_info *c, ubifs_znode *znode, void *priv);
int dbg_check_tnc(ubifs_info *c, int extra);
int dbg_check_key_order(ubifs_info *c, const ubifs_zbranch *zbr1, const ubifs_zbranch *zbr2);
int dbg_walk_index(ubifs_info *c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void *priv);
int dbg_check_idx_size(ubifs_info *c, long long idx_size);
int dbg_check_filesystem(ubifs_info *c);
int dbg_check_dir(ubifs_info *c, const inode *dir);
int dbg_check_synced_i_size(const ubifs_info *c, inode *in);
int dbg_check_inode_size(ubifs_info *c, const inode *in, loff_t size);
int dbg_check_cats(ubifs_info *c);
void dbg_check_heap(ubifs_info *c, ubifs_lpt_heap *heap, int cat, int add_pos);
int dbg_check_lprops(ubifs_info *c);
// The budgeting figures the remount's free-space check saves.
struct ubifs_budg_snapshot {
  s64 data_growth, dd_growth, idx_growth, uncommitted_idx;
  u64 old_idx_sz;
  int min_idx_lebs, page_budget, inode_budget, dent_budget;
  unsigned nospace, nospace_rp;
};
void ubifs_save_budg(const ubifs_info *c, ubifs_budg_snapshot *b);
void ubifs_dump_budg_figures(const ubifs_budg_snapshot *b);
void dbg_save_space_info(ubifs_info *c);
int dbg_check_space_info(ubifs_info *c);

// Every mounted volume, linked through `infos_link`; the TNC shrinker
// walks it and rotates the mounts it visited to the tail.
extern list_head ubifs_mounts;
struct shrinker;
struct shrink_control;
extern shrinker ubifs_shrinker_info;
long shrink_tnc(ubifs_info *c, int nr, int age, int *contention);
long shrink_tnc_trees(int nr, int age, int *contention);
unsigned long ubifs_shrink_count(shrinker *s, shrink_control *sc);
unsigned long ubifs_shrink_scan(shrinker *s, shrink_control *sc);

// Recovery of a file system that was not unmounted cleanly.
int ubifs_recover_master_node(ubifs_info *c);
int ubifs_write_rcvrd_mst_node(ubifs_info *c);
ubifs_scan_leb *ubifs_recover_leb(ubifs_info *c, int lnum, int offs, void *sbuf, int jhead);
ubifs_scan_leb *ubifs_recover_log_leb(ubifs_info *c, int lnum, int offs, void *sbuf);
int ubifs_recover_inl_heads(ubifs_info *c, void *sbuf);
int ubifs_clean_lebs(ubifs_info *c, void *sbuf);
int ubifs_rcvry_gc_commit(ubifs_info *c);
int ubifs_recover_size_accum(ubifs_info *c, const ubifs_key *key, int deletion, s64 new_size);
int ubifs_recover_size(ubifs_info *c);
void ubifs_destroy_size_tree(ubifs_info *c);
void ubifs_free_unclean_lebs(ubifs_info *c);

// Reports a broken invariant and carries on.
#define ubifs_assert(c, expr)                                                                             \
  do {                                                                                                    \
    (void)(c);                                                                                            \
    if (!(expr)) {                                                                                        \
      ::zavik::printk(KERN_CRIT "UBIFS assert failed in %s at %u (pid %d)\n", __func__, __LINE__,        \
                      ::zavik::task_pid_nr(current));                                                     \
      ::zavik::dump_stack();                                                                              \
    }                                                                                                     \
  } while (0)

// Compressors.
int ubifs_compressors_init();
void ubifs_compressors_exit();
bool ubifs_compr_present(int compr_type);
const char *ubifs_compr_name(int compr_type);
void ubifs_compress(const ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
                    int *compr_type);
int ubifs_decompress(const ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
                     int compr_type);

}  // namespace zavik
