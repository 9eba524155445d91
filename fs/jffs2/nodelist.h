// The "jffs2" log-structured flash file system: the node layouts on the
// medium and the in-memory records that describe them (per-block space
// accounting, node references, inode caches, fragment trees and directory
// entry lists), with the helpers every part of the file system shares.
#pragma once

#include <zavik/fs.h>
#include <zavik/completion.h>
#include <zavik/list.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/rbtree.h>
#include <zavik/rwsem.h>
#include <zavik/atomic.h>
#include <zavik/sched.h>
#include <zavik/types.h>
#include <zavik/uio.h>
#include <zavik/wait.h>
#include <zavik/workqueue.h>
#include <zavik/xattr.h>

namespace zavik {

// ---- On the medium (fields in the processor's byte order) ----
//
// JFFS2 has no byte order of its own: a medium is written in the order of
// the processor that mounts it (mkfs.jffs2 -b for this big-endian board,
// the host's order for the host tests); a block whose first magic reads as
// JFFS2_MAGIC_SWAPPED was written in the other order, and the scan says so.
// So these records hold plain integers, and every reader and writer uses
// them as they are; UBIFS and SquashFS, whose formats fix little-endian,
// convert each field instead.

inline constexpr u16 JFFS2_MAGIC_BITMASK = 0x1985;
inline constexpr u16 JFFS2_OLD_MAGIC_BITMASK = 0x1984;
inline constexpr u16 JFFS2_MAGIC_SWAPPED = 0x8519;
inline constexpr u16 JFFS2_DIRTY_BITMASK = 0x0000;
inline constexpr u32 JFFS2_SUPER_MAGIC = 0x72B6;

inline constexpr u16 JFFS2_COMPAT_MASK = 0xc000;
inline constexpr u16 JFFS2_NODE_ACCURATE = 0x2000;
inline constexpr u16 JFFS2_FEATURE_INCOMPAT = 0xc000;
inline constexpr u16 JFFS2_FEATURE_ROCOMPAT = 0x8000;
inline constexpr u16 JFFS2_FEATURE_RWCOMPAT_COPY = 0x4000;
inline constexpr u16 JFFS2_FEATURE_RWCOMPAT_DELETE = 0x0000;

inline constexpr u16 JFFS2_NODETYPE_DIRENT = 0xe001;
inline constexpr u16 JFFS2_NODETYPE_INODE = 0xe002;
inline constexpr u16 JFFS2_NODETYPE_CLEANMARKER = 0x2003;
inline constexpr u16 JFFS2_NODETYPE_PADDING = 0x2004;
inline constexpr u16 JFFS2_NODETYPE_SUMMARY = 0x2006;
inline constexpr u16 JFFS2_NODETYPE_XATTR = 0xe008;
inline constexpr u16 JFFS2_NODETYPE_XREF = 0xe009;

inline constexpr u8 JFFS2_COMPR_NONE = 0;
inline constexpr u8 JFFS2_COMPR_ZERO = 1;
inline constexpr u8 JFFS2_COMPR_RTIME = 2;
inline constexpr u8 JFFS2_COMPR_LZMA = 8;

inline constexpr u32 JFFS2_MAX_SYMLINK_LEN = 254;
inline constexpr u32 JFFS2_MAX_NAME_LEN = 254;
inline constexpr u32 JFFS2_PAGE_SIZE = 4096;

struct jffs2_unknown_node {
  u16 magic;
  u16 nodetype;
  u32 totlen;
  u32 hdr_crc;
};
static_assert(sizeof(jffs2_unknown_node) == 12);

struct jffs2_raw_dirent {
  u16 magic;
  u16 nodetype;
  u32 totlen;
  u32 hdr_crc;
  u32 pino;
  u32 version;
  u32 ino;
  u32 mctime;
  u8 nsize;
  u8 type;
  u8 unused[2];
  u32 node_crc;
  u32 name_crc;
  u8 name[];
};
static_assert(sizeof(jffs2_raw_dirent) == 40);

struct jffs2_raw_inode {
  u16 magic;
  u16 nodetype;
  u32 totlen;
  u32 hdr_crc;
  u32 ino;
  u32 version;
  u32 mode;
  u16 uid;
  u16 gid;
  u32 isize;
  u32 atime;
  u32 mtime;
  u32 ctime;
  u32 offset;
  u32 csize;
  u32 dsize;
  u8 compr;
  u8 usercompr;
  u16 flags;
  u32 data_crc;
  u32 node_crc;
  u8 data[];
};
static_assert(sizeof(jffs2_raw_inode) == 68);

struct jffs2_raw_xattr {
  u16 magic;
  u16 nodetype;
  u32 totlen;
  u32 hdr_crc;
  u32 xid;
  u32 version;
  u8 xprefix;
  u8 name_len;
  u16 value_len;
  u32 data_crc;
  u32 node_crc;
  u8 data[];
};
static_assert(sizeof(jffs2_raw_xattr) == 32);

struct jffs2_raw_xref {
  u16 magic;
  u16 nodetype;
  u32 totlen;
  u32 hdr_crc;
  u32 ino;
  u32 xid;
  u32 xseqno;
  u32 node_crc;
};
static_assert(sizeof(jffs2_raw_xref) == 28);

struct jffs2_raw_summary {
  u16 magic;
  u16 nodetype;
  u32 totlen;
  u32 hdr_crc;
  u32 sum_num;
  u32 cln_mkr;
  u32 padded;
  u32 sum_crc;
  u32 node_crc;
};
static_assert(sizeof(jffs2_raw_summary) == 32);

struct jffs2_sum_marker {
  u32 offset;
  u32 magic;
};
inline constexpr u32 JFFS2_SUM_MAGIC = 0x02851885;
inline constexpr u32 JFFS2_SUMMARY_NOSUM_SIZE = 0xffffffff;
inline constexpr u32 JFFS2_SUMMARY_FRAME_SIZE = 40;
inline constexpr u32 JFFS2_SUMMARY_INODE_SIZE = 18;
inline constexpr u32 JFFS2_SUMMARY_DIRENT_SIZE(u32 nsize) { return 24 + nsize; }
inline constexpr u32 JFFS2_SUMMARY_XATTR_SIZE = 18;
inline constexpr u32 JFFS2_SUMMARY_XREF_SIZE = 6;
inline constexpr u32 MAX_SUMMARY_SIZE = 0x10000;

inline constexpr u32 PAD(u32 x) { return (x + 3) & ~3u; }

// The header CRC, taken with the accurate bit forced on so that a node can
// be made obsolete in place without breaking it.
u32 jffs2_hdr_crc(u16 magic, u16 nodetype, u32 totlen);

// Fields of the byte-packed summary entries, read byte by byte.
inline u32 sum_get32(const u8 *p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline u16 sum_get16(const u8 *p) {
  u16 v;
  __builtin_memcpy(&v, p, 2);
  return v;
}

// ---- In memory ----

inline constexpr u32 REF_UNCHECKED = 0;
inline constexpr u32 REF_OBSOLETE = 1;
inline constexpr u32 REF_PRISTINE = 2;
inline constexpr u32 REF_NORMAL = 3;
inline constexpr u32 REF_EMPTY_NODE = 0xfffffffe;
inline constexpr u32 REF_LINK_NODE = 0xffffffff;
inline constexpr int REFS_PER_BLOCK = 30;

struct jffs2_raw_node_ref {
  jffs2_raw_node_ref *next_in_ino;
  u32 flash_offset;
};

inline u32 ref_flags(const jffs2_raw_node_ref *r) { return r->flash_offset & 3; }
inline u32 ref_offset(const jffs2_raw_node_ref *r) { return r->flash_offset & ~3u; }
inline bool ref_obsolete(const jffs2_raw_node_ref *r) { return ref_flags(r) == REF_OBSOLETE; }
inline void mark_ref_normal(jffs2_raw_node_ref *r) { r->flash_offset = ref_offset(r) | REF_NORMAL; }

struct jffs2_eraseblock {
  list_head list;
  int bad_count;
  u32 offset;
  u32 unchecked_size;
  u32 used_size;
  u32 dirty_size;
  u32 wasted_size;
  u32 free_size;
  u32 allocated_refs;
  jffs2_raw_node_ref *first_node;
  jffs2_raw_node_ref *last_node;
  jffs2_raw_node_ref *gc_node;
};

inline constexpr u8 RAWNODE_CLASS_INODE_CACHE = 0;
inline constexpr u8 RAWNODE_CLASS_XATTR_DATUM = 1;
inline constexpr u8 RAWNODE_CLASS_XATTR_REF = 2;

inline constexpr u8 INO_FLAGS_XATTR_CHECKED = 1;
inline constexpr u8 INO_FLAGS_IS_DIR = 2;

inline constexpr u16 INO_STATE_UNCHECKED = 0;
inline constexpr u16 INO_STATE_CHECKING = 1;
inline constexpr u16 INO_STATE_PRESENT = 2;
inline constexpr u16 INO_STATE_CHECKEDABSENT = 3;
inline constexpr u16 INO_STATE_GC = 4;
inline constexpr u16 INO_STATE_READING = 5;
inline constexpr u16 INO_STATE_CLEARING = 6;

struct jffs2_full_dirent;
struct jffs2_xattr_ref;

struct jffs2_inode_cache {
  jffs2_full_dirent *scan_dents;  // first field: null once the mount is built
  jffs2_raw_node_ref *nodes;
  u8 rclass;
  u8 flags;
  u16 state;
  u32 ino;
  jffs2_inode_cache *next;
  jffs2_xattr_ref *xref;
  u32 pino_nlink;
};

inline constexpr u8 JFFS2_XFLAGS_HOT = 0x01;
inline constexpr u8 JFFS2_XFLAGS_BIND = 0x02;
inline constexpr u8 JFFS2_XFLAGS_DEAD = 0x40;
inline constexpr u8 JFFS2_XFLAGS_INVALID = 0x80;
inline constexpr u32 XREF_DELETE_MARKER = 0x1;
// A dead reference whose newest node on the flash still binds its datum
// (deleted in memory only): it needs a deletion record before a removal of
// the inode's attribute lets it bind again at the next mount.
inline constexpr u8 XREF_FLAGS_LIVE_NODE = 0x01;
inline constexpr u16 JFFS2_XPREFIX_USER = 1;
inline constexpr u16 JFFS2_XPREFIX_TRUSTED = 5;
inline constexpr int XATTRINDEX_HASHSIZE = 57;
inline constexpr u32 JFFS2_XATTR_MEM_THRESHOLD = 32768;

// One attribute name and value, shared by every inode that carries the
// same pair. Begins as an owner record so that it can end a reference
// chain.
struct jffs2_xattr_datum {
  void *always_null;
  jffs2_raw_node_ref *node;
  u8 rclass;
  u8 flags;
  u16 xprefix;
  list_head xindex;
  atomic_t refcnt;
  u32 xid;
  u32 version;
  u32 data_crc;
  u32 hashkey;
  char *xname;
  u32 name_len;
  char *xvalue;
  u32 value_len;
};

// One inode's use of a datum.
struct jffs2_xattr_ref {
  void *always_null;
  jffs2_raw_node_ref *node;
  u8 rclass;
  u8 flags;  // XREF_FLAGS_*
  u32 xseqno;
  union {
    jffs2_inode_cache *ic;
    u32 ino;  // while building, or when dead
  };
  union {
    jffs2_xattr_datum *xd;
    u32 xid;
  };
  jffs2_xattr_ref *next;
};

struct jffs2_full_dnode {
  jffs2_raw_node_ref *raw;
  u32 ofs;
  u32 size;
  u32 frags;
};

struct jffs2_node_frag {
  rb_node rb;
  jffs2_full_dnode *node;
  u32 size;
  u32 ofs;
};

struct jffs2_full_dirent {
  union {
    jffs2_raw_node_ref *raw;
    jffs2_inode_cache *ic;  // during the build: the child's cache
  };
  jffs2_full_dirent *next;
  u32 pos;  // in a directory's dents: its listing position while the name stays
  u32 version;
  u32 ino;
  u32 nhash;
  u8 type;
  char name[];
};

struct jffs2_tmp_dnode_info {
  rb_node rb;
  jffs2_full_dnode *fn;
  u32 version;
  u32 data_crc;
  u32 partial_crc;
  u32 partial_len;  // payload bytes partial_crc covers
  u32 csize;
  u16 overlapped;
};

struct jffs2_inode_info {
  mutex sem;
  u32 highest_version;
  rb_root fragtree;
  jffs2_full_dnode *metadata;
  jffs2_full_dirent *dents;  // in listing position order
  u32 next_pos;              // the position the next new name takes
  char *target;
  jffs2_inode_cache *inocache;
  u16 flags;
  u8 usercompr;
  inode vfs_inode;
};

// Summary collector entries: a link, then the fields of the flash entry.
struct jffs2_sum_mem {
  jffs2_sum_mem *next;
  u16 nodetype;
  u32 len;  // bytes of the flash entry
  u8 entry[24 + 256];
};

// An inode with ordinary (non-collection) data still in the write buffer.
struct jffs2_inodirty {
  u32 ino;
  jffs2_inodirty *next;
};

struct jffs2_summary {
  u32 sum_size;
  u32 sum_num;
  u32 sum_padded;
  jffs2_sum_mem *sum_list_head;
  jffs2_sum_mem *sum_list_tail;
  u8 *sum_buf;
};

inline constexpr u32 JFFS2_SB_FLAG_RO = 1;
inline constexpr u32 JFFS2_SB_FLAG_SCANNING = 2;
inline constexpr u32 JFFS2_SB_FLAG_BUILDING = 4;
inline constexpr u32 JFFS2_SB_FLAG_WRITE_ERRORS = 0x10;  // writes keep failing: read-only from now on
inline constexpr u32 JFFS2_SB_FLAG_END_MARKER = 0x80;

inline constexpr u8 JFFS2_COMPR_MODE_NONE = 0;
inline constexpr u8 JFFS2_COMPR_MODE_PRIORITY = 1;

struct jffs2_mount_opts {
  bool override_compr;
  u8 compr;
  u32 rp_size;
};

struct jffs2_sb_info {
  mtd_info *mtd;
  u32 highest_ino;  // new inode numbers are taken above it (jffs2_new_ino)
  u32 check_ino;
  u32 flags;
  task_struct *gc_task;
  completion gc_thread_start;
  completion gc_thread_exit;
  mutex alloc_sem;
  u32 cleanmarker_size;
  u32 flash_size;
  u32 used_size;
  u32 dirty_size;
  u32 wasted_size;
  u32 free_size;
  u32 erasing_size;
  u32 bad_size;
  u32 sector_size;
  u32 unchecked_size;
  u32 nr_free_blocks;
  u32 nr_erasing_blocks;
  u8 resv_blocks_write;
  u8 resv_blocks_deletion;
  u8 resv_blocks_gctrigger;
  u8 resv_blocks_gcbad;
  u8 resv_blocks_gcmerge;
  u8 vdirty_blocks_gctrigger;
  u32 nospc_dirty_size;
  u32 nr_blocks;
  jffs2_eraseblock *blocks;
  jffs2_eraseblock *nextblock;
  jffs2_eraseblock *gcblock;
  u32 gc_blocks_left;  // passes in a row that left their block for a node too big to move
  list_head clean_list;
  list_head very_dirty_list;
  list_head dirty_list;
  list_head erasable_list;
  list_head erasable_pending_wbuf_list;
  list_head erasing_list;
  list_head erase_checking_list;
  list_head erase_pending_list;
  list_head erase_complete_list;
  list_head free_list;
  list_head bad_list;
  list_head bad_used_list;
  wait_queue_head erase_wait;
  wait_queue_head inocache_wq;
  int inocache_hashsize;
  jffs2_inode_cache **inocache_list;
  mutex erase_free_sem;
  u32 wbuf_pagesize;
  u8 *wbuf;
  u32 wbuf_ofs;
  u32 wbuf_len;
  mutex wbuf_sem;
  delayed_work wbuf_dwork;
  jffs2_inodirty *wbuf_inodes;  // JFFS2_INODIRTY_NOMEM: every inode counts as pending
  bool wbuf_recovering;         // the nodes of a failed page are being moved
  u32 write_failures;           // page writes failed since the last one that worked
  jffs2_summary *summary;
  jffs2_mount_opts mount_opts;
  u32 highest_xid;     // new datum ids are taken above it
  u32 highest_xseqno;  // new reference nodes take it + 2
  u32 *xid_held;       // ids above highest_xid that dropped references name, ascending
  u32 xid_held_count;
  list_head xattrindex[XATTRINDEX_HASHSIZE];
  list_head xattr_unchecked;
  list_head xattr_dead_list;
  jffs2_xattr_ref *xref_dead_list;
  jffs2_xattr_ref *xref_temp;
  rw_semaphore xattr_sem;
  u32 xdatum_mem_usage;
  u32 xdatum_mem_threshold;
  int xdatum_reclaim_index;  // the bucket the cache reclaim goes on from
  super_block *os_priv;
};

inline jffs2_sb_info *JFFS2_SB_INFO(super_block *sb) { return static_cast<jffs2_sb_info *>(sb->s_fs_info); }
inline jffs2_inode_info *JFFS2_INODE_INFO(inode *in) { return container_of(in, jffs2_inode_info, vfs_inode); }
inline inode *OFNI_EDONI_2SFFJ(jffs2_inode_info *f) { return &f->vfs_inode; }

// The room a block keeps at its end for a summary of entries bytes: the
// summary node padded to 4 bytes and, with a write buffer, up to the
// buffer's page boundary before it, since a flush of the buffer pads its
// page and would take that room.
inline u32 jffs2_summary_room(const jffs2_sb_info *c, u32 entries) {
  // No block holds more than 2^31 bytes: a larger summary never fits.
  if (entries > 0x7FFFFFFFu)
    return 0xFFFFFFFFu;
  const u32 room = (entries + JFFS2_SUMMARY_FRAME_SIZE + 3) & ~3u;
  const u32 page = c->wbuf_pagesize;  // a power of two, or 0
  return page ? (room + page - 1) & ~(page - 1) : room;
}

// Whether a node of totlen bytes fits in an empty block beside the clean
// marker and, with a summary entry of sumsize bytes (not
// JFFS2_SUMMARY_NOSUM_SIZE), the summary. Nodes never span blocks: one that
// does not fit can be neither written nor moved whole.
inline bool jffs2_fits_empty_block(const jffs2_sb_info *c, u32 totlen, u32 sumsize) {
  const u64 padded = (static_cast<u64>(totlen) + 3) & ~3ull;
  const u64 sum = sumsize == JFFS2_SUMMARY_NOSUM_SIZE ? 0 : jffs2_summary_room(c, sumsize);
  return padded + sum + c->cleanmarker_size <= c->sector_size;
}

// A collector's answer for a node that cannot move whole: it stays where it
// is, and so does its block.
inline constexpr int JFFS2_GC_NODE_STAYS = 1;

// A new node of an inode takes highest_version + 1. Past 0xFFFFFFFF (from
// the flash) none is left: a version wrapped to 0 would lose to every older
// node of the inode at the next mount, so the write is refused (ENOSPC)
// and the collector leaves such an inode's nodes where they are.
inline bool jffs2_version_left(const jffs2_inode_info *f) { return f->highest_version != 0xFFFFFFFF; }

inline bool jffs2_is_readonly(const jffs2_sb_info *c) {
  return c->os_priv && (c->os_priv->s_flags & SBF_RDONLY);
}

// Messages with the pid and the function name, as the file system's
// conventions have them.
#define jffs2_err(fmt, ...) \
  ::zavik::printk(KERN_ERR "jffs2: error: (%d) %s: " fmt, current->pid, __func__, ##__VA_ARGS__)
#define jffs2_warn(fmt, ...) \
  ::zavik::printk(KERN_WARNING "jffs2: warning: (%d) %s: " fmt, current->pid, __func__, ##__VA_ARGS__)
#define jffs2_notice(fmt, ...) \
  ::zavik::printk(KERN_NOTICE "jffs2: notice: (%d) %s: " fmt, current->pid, __func__, ##__VA_ARGS__)
#define jffs2_notice_fn(fn, fmt, ...) \
  ::zavik::printk(KERN_NOTICE "jffs2: notice: (%d) %s: " fmt, current->pid, fn, ##__VA_ARGS__)
#define jffs2_warn_fn(fn, fmt, ...) \
  ::zavik::printk(KERN_WARNING "jffs2: warning: (%d) %s: " fmt, current->pid, fn, ##__VA_ARGS__)
#define jffs2_err_fn(fn, fmt, ...) \
  ::zavik::printk(KERN_ERR "jffs2: error: (%d) %s: " fmt, current->pid, fn, ##__VA_ARGS__)

// ---- nodelist.cpp ----

int jffs2_create_slab_caches();
void jffs2_destroy_slab_caches();
jffs2_full_dirent *jffs2_alloc_full_dirent(int namesize);
void jffs2_free_full_dirent(jffs2_full_dirent *x);
jffs2_full_dnode *jffs2_alloc_full_dnode();
void jffs2_free_full_dnode(jffs2_full_dnode *x);
jffs2_raw_dirent *jffs2_alloc_raw_dirent();
void jffs2_free_raw_dirent(jffs2_raw_dirent *x);
jffs2_raw_inode *jffs2_alloc_raw_inode();
void jffs2_free_raw_inode(jffs2_raw_inode *x);
jffs2_tmp_dnode_info *jffs2_alloc_tmp_dnode_info();
void jffs2_free_tmp_dnode_info(jffs2_tmp_dnode_info *x);
jffs2_node_frag *jffs2_alloc_node_frag();
void jffs2_free_node_frag(jffs2_node_frag *x);
jffs2_inode_cache *jffs2_alloc_inode_cache();
void jffs2_free_inode_cache(jffs2_inode_cache *x);
jffs2_xattr_datum *jffs2_alloc_xattr_datum();
void jffs2_free_xattr_datum(jffs2_xattr_datum *x);
jffs2_xattr_ref *jffs2_alloc_xattr_ref();
void jffs2_free_xattr_ref(jffs2_xattr_ref *x);

int jffs2_prealloc_raw_node_refs(jffs2_sb_info *c, jffs2_eraseblock *jeb, int nr);
jffs2_raw_node_ref *jffs2_link_node_ref(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 ofs, u32 len,
                                        jffs2_inode_cache *ic);
int jffs2_scan_dirty_space(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 size);
u32 __jffs2_ref_totlen(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *ref);
inline u32 ref_totlen(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *ref) {
  return __jffs2_ref_totlen(c, jeb, ref);
}
jffs2_raw_node_ref *ref_next(jffs2_raw_node_ref *ref);
void jffs2_free_jeb_node_refs(jffs2_sb_info *c, jffs2_eraseblock *jeb);
// Frees a block's reference storage without unlinking the references.
void jffs2_free_refblocks(jffs2_eraseblock *jeb);
void jffs2_free_refblock(jffs2_raw_node_ref *x);
void jffs2_free_raw_node_refs(jffs2_sb_info *c);

jffs2_inode_cache *jffs2_get_ino_cache(jffs2_sb_info *c, u32 ino);
// The number a new inode takes: the lowest above highest_ino that no cache
// holds (numbers that only orphaned nodes on the flash name are cached, and
// skipped); 0 when none is left.
u32 jffs2_new_ino(jffs2_sb_info *c);
// Holds an inode number that a node dropped at the build names (an entry's
// target, an attribute reference's inode) while no inode has it: the node
// stays on the flash until its block is erased, and a new inode of its number
// would take it at the next mount. A number above highest_ino gets a cache
// without nodes, which new inodes skip; without memory for one, highest_ino
// rises to it.
void jffs2_hold_ino(jffs2_sb_info *c, u32 ino);
void jffs2_add_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *ic);
void jffs2_del_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *ic);
void jffs2_free_ino_caches(jffs2_sb_info *c);
void jffs2_set_inocache_state(jffs2_sb_info *c, jffs2_inode_cache *ic, u16 state);

void jffs2_add_fd_to_list(jffs2_sb_info *c, jffs2_full_dirent *n, jffs2_full_dirent **list);
// Listing positions of a directory's entries: "." is 0, ".." 1, entries 2
// and up, so low that the position after the last, too, fits a 32-bit
// signed offset.
inline constexpr u32 JFFS2_FIRST_DENT_POS = 2;
inline constexpr u32 JFFS2_LAST_DENT_POS = 0x7ffffffe;
// Numbers f's entries in list order from JFFS2_FIRST_DENT_POS.
void jffs2_number_dents(jffs2_inode_info *f);
// Adds n to the entries of the live directory f: a newer entry of a name
// takes the place and position of the old one, a new name goes last with
// the next position.
void jffs2_add_fd_to_dents(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dirent *n);
void jffs2_free_full_dirent_list(jffs2_full_dirent *fd);

jffs2_node_frag *jffs2_lookup_node_frag(rb_root *fragtree, u32 offset);
int jffs2_add_full_dnode_to_inode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fn);
u32 jffs2_truncate_fragtree(jffs2_sb_info *c, rb_root *list, u32 size);
void jffs2_kill_fragtree(rb_root *root, jffs2_sb_info *c);
void jffs2_fragtree_insert(jffs2_node_frag *newfrag, jffs2_node_frag *base);
inline jffs2_node_frag *frag_first(rb_root *root) {
  rb_node *n = rb_first(root);
  return n ? container_of(n, jffs2_node_frag, rb) : nullptr;
}
inline jffs2_node_frag *frag_last(rb_root *root) {
  rb_node *n = rb_last(root);
  return n ? container_of(n, jffs2_node_frag, rb) : nullptr;
}
inline jffs2_node_frag *frag_next(jffs2_node_frag *f) {
  rb_node *n = rb_next(&f->rb);
  return n ? container_of(n, jffs2_node_frag, rb) : nullptr;
}
inline jffs2_node_frag *frag_prev(jffs2_node_frag *f) {
  rb_node *n = rb_prev(&f->rb);
  return n ? container_of(n, jffs2_node_frag, rb) : nullptr;
}

void __jffs2_dbg_acct_sanity_check_nolock(jffs2_sb_info *c, jffs2_eraseblock *jeb);
void __jffs2_dbg_acct_sanity_check(jffs2_sb_info *c, jffs2_eraseblock *jeb);

// ---- compr.cpp ----

int jffs2_compressors_init();
int jffs2_compressors_exit();
u16 jffs2_compress(jffs2_sb_info *c, jffs2_inode_info *f, u8 *data_in, u8 **cpage_out, u32 *datalen,
                   u32 *cdatalen);
void jffs2_free_comprbuf(u8 *comprbuf, u8 *orig);
int jffs2_decompress(jffs2_sb_info *c, jffs2_inode_info *f, u16 comprtype, u8 *cdata_in, u8 *data_out,
                     u32 cdatalen, u32 datalen);
// The bare rtime coder (also used by tests).
int jffs2_rtime_compress(const u8 *data_in, u8 *cpage_out, u32 *sourcelen, u32 *dstlen);
int jffs2_rtime_decompress(const u8 *data_in, u8 *cpage_out, u32 srclen, u32 destlen);

// ---- nodemgmt.cpp ----

inline constexpr int ALLOC_NORMAL = 0;
inline constexpr int ALLOC_DELETION = 1;
inline constexpr int ALLOC_GC = 2;
inline constexpr int ALLOC_NORETRY = 3;

void jffs2_mark_node_obsolete(jffs2_sb_info *c, jffs2_raw_node_ref *raw);
// 0 with alloc_sem held until jffs2_complete_reservation, or the error
// with it free.
int jffs2_reserve_space(jffs2_sb_info *c, u32 minsize, u32 *len, int prio, u32 sumsize);
int jffs2_reserve_space_gc(jffs2_sb_info *c, u32 minsize, u32 *len, u32 sumsize);
void jffs2_complete_reservation(jffs2_sb_info *c);
jffs2_raw_node_ref *jffs2_add_physical_node_ref(jffs2_sb_info *c, u32 ofs, u32 len, jffs2_inode_cache *ic);
void jffs2_garbage_collect_trigger(jffs2_sb_info *c);
bool jffs2_rp_can_write(jffs2_sb_info *c);

// ---- erase.cpp ----

// Erases up to count pending blocks (0: all); the number that completed.
int jffs2_erase_pending_blocks(jffs2_sb_info *c, int count);

// ---- gc.cpp ----

int jffs2_garbage_collect_pass(jffs2_sb_info *c);
int jffs2_start_garbage_collect_thread(jffs2_sb_info *c);
void jffs2_stop_garbage_collect_thread(jffs2_sb_info *c);
bool jffs2_thread_should_wake(jffs2_sb_info *c);
list_head *jffs2_gc_list_for_tick(jffs2_sb_info *c, u32 n);

// ---- flash access (wbuf.cpp) ----

int jffs2_flash_read(jffs2_sb_info *c, s64 ofs, size_t len, size_t *retlen, u8 *buf);
int jffs2_flash_writev(jffs2_sb_info *c, const kvec *vecs, unsigned long count, s64 to, size_t *retlen,
                       u32 ino);
int jffs2_flash_write(jffs2_sb_info *c, s64 ofs, size_t len, size_t *retlen, const u8 *buf);
int jffs2_flash_direct_write(jffs2_sb_info *c, s64 ofs, size_t len, size_t *retlen, const u8 *buf);
int jffs2_check_nand_cleanmarker(jffs2_sb_info *c, jffs2_eraseblock *jeb);
int jffs2_check_oob_empty(jffs2_sb_info *c, jffs2_eraseblock *jeb, int mode);
int jffs2_write_nand_cleanmarker(jffs2_sb_info *c, jffs2_eraseblock *jeb);
int jffs2_flush_wbuf_pad(jffs2_sb_info *c);
int jffs2_flush_wbuf_gc(jffs2_sb_info *c, u32 ino);
void jffs2_wbuf_cancel(jffs2_sb_info *c);
int jffs2_nand_flash_setup(jffs2_sb_info *c);
void jffs2_nand_flash_cleanup(jffs2_sb_info *c);
int jffs2_nor_wbuf_flash_setup(jffs2_sb_info *c);
void jffs2_nor_wbuf_flash_cleanup(jffs2_sb_info *c);
int jffs2_dataflash_setup(jffs2_sb_info *c);
int jffs2_ubivol_setup(jffs2_sb_info *c);
void jffs2_flash_cleanup(jffs2_sb_info *c);
inline bool jffs2_cleanmarker_oob(const jffs2_sb_info *c) { return c->mtd->type == MTD_NANDFLASH; }

// ---- summary.cpp ----

int jffs2_sum_init(jffs2_sb_info *c);
void jffs2_sum_exit(jffs2_sb_info *c);
void jffs2_sum_reset_collected(jffs2_summary *s);
void jffs2_sum_disable_collecting(jffs2_summary *s);
inline bool jffs2_sum_is_disabled(const jffs2_summary *s) { return s->sum_size == JFFS2_SUMMARY_NOSUM_SIZE; }
void jffs2_sum_move_collected(jffs2_sb_info *c, jffs2_summary *s);
int jffs2_sum_add_inode_mem(jffs2_summary *s, const jffs2_raw_inode *ri, u32 ofs);
int jffs2_sum_add_dirent_mem(jffs2_summary *s, const jffs2_raw_dirent *rd, u32 ofs);
int jffs2_sum_add_padding_mem(jffs2_summary *s, u32 size);
int jffs2_sum_add_xattr_mem(jffs2_summary *s, const jffs2_raw_xattr *rx, u32 ofs);
int jffs2_sum_add_xref_mem(jffs2_summary *s, const jffs2_raw_xref *rr, u32 ofs);
int jffs2_sum_add_kvec(jffs2_sb_info *c, const kvec *invecs, unsigned long count, u32 ofs);
int jffs2_sum_write_sumnode(jffs2_sb_info *c);
int jffs2_sum_scan_sumnode(jffs2_sb_info *c, jffs2_eraseblock *jeb, const u8 *summary, u32 sumsize,
                           u32 *pseudo_random);

// ---- scan.cpp ----

inline constexpr int BLK_STATE_ALLFF = 0;
inline constexpr int BLK_STATE_CLEAN = 1;
inline constexpr int BLK_STATE_PARTDIRTY = 2;
inline constexpr int BLK_STATE_CLEANMARKER = 3;
inline constexpr int BLK_STATE_ALLDIRTY = 4;
inline constexpr int BLK_STATE_BADBLOCK = 5;

int jffs2_scan_medium(jffs2_sb_info *c);
int jffs2_scan_classify_jeb(jffs2_sb_info *c, jffs2_eraseblock *jeb);
jffs2_inode_cache *jffs2_scan_make_ino_cache(jffs2_sb_info *c, u32 ino);
extern u32 jffs2_pseudo_random;

// ---- build.cpp ----

int jffs2_do_mount_fs(jffs2_sb_info *c);
void jffs2_rotate_lists(jffs2_sb_info *c);

// ---- readinode.cpp / read.cpp ----

int jffs2_do_read_inode(jffs2_sb_info *c, jffs2_inode_info *f, u32 ino, jffs2_raw_inode *latest_node);
int jffs2_do_crccheck_inode(jffs2_sb_info *c, jffs2_inode_cache *ic);
void jffs2_do_clear_inode(jffs2_sb_info *c, jffs2_inode_info *f);
int jffs2_read_dnode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fd, u8 *buf, int ofs, int len);
int jffs2_read_inode_range(jffs2_sb_info *c, jffs2_inode_info *f, u8 *buf, u32 offset, u32 len);
void jffs2_init_inode_info(jffs2_inode_info *f);

// ---- xattr.cpp ----

int jffs2_init_xattr_subsystem(jffs2_sb_info *c);
void jffs2_build_xattr_subsystem(jffs2_sb_info *c);
void jffs2_clear_xattr_subsystem(jffs2_sb_info *c);
jffs2_xattr_datum *jffs2_setup_xattr_datum(jffs2_sb_info *c, u32 xid, u32 version);
void jffs2_xattr_delete_inode(jffs2_sb_info *c, jffs2_inode_cache *ic);
void jffs2_xattr_free_inode(jffs2_sb_info *c, jffs2_inode_cache *ic);
int jffs2_xattr_do_crccheck_inode(jffs2_sb_info *c, jffs2_inode_cache *ic);
bool jffs2_verify_xattr(jffs2_sb_info *c);
int jffs2_garbage_collect_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd, jffs2_raw_node_ref *raw);
int jffs2_garbage_collect_xattr_ref(jffs2_sb_info *c, jffs2_xattr_ref *ref, jffs2_raw_node_ref *raw);
void jffs2_release_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd);
void jffs2_release_xattr_ref(jffs2_sb_info *c, jffs2_xattr_ref *ref);
int do_jffs2_getxattr(inode *in, int xprefix, const char *xname, char *buffer, size_t size);
int do_jffs2_setxattr(inode *in, int xprefix, const char *xname, const char *buffer, size_t size, int flags);
ssize_t jffs2_listxattr(dentry *d, char *buffer, size_t size);
extern const xattr_handler *const jffs2_xattr_handlers[];
// Exposed for the self-tests: loads (and so caches) a datum.
int jffs2_load_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd);

// ---- write.cpp ----

int jffs2_do_new_inode(jffs2_sb_info *c, jffs2_inode_info *f, u32 mode, jffs2_raw_inode *ri);
jffs2_full_dnode *jffs2_write_dnode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_inode *ri, const u8 *data,
                                    u32 datalen, int alloc_mode);
jffs2_full_dirent *jffs2_write_dirent(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_dirent *rd, const u8 *name,
                                      u32 namelen, int alloc_mode);
int jffs2_write_inode_range(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_inode *ri, u8 *buf, u32 offset,
                            u32 writelen, u32 *retlen);
// Adds a data node just written to f's fragment tree, which makes a
// metadata-only node obsolete; on failure the new node is dropped.
int jffs2_add_data_dnode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fn);
// Writes the entry name of dir_f for inode ino (0: a deletion) with its
// own reservation.
int jffs2_write_named_entry(jffs2_sb_info *c, jffs2_inode_info *dir_f, u32 ino, u8 type, u32 mctime,
                            const char *name, u32 namelen, int prio);
int jffs2_do_create(jffs2_sb_info *c, jffs2_inode_info *dir_f, jffs2_inode_info *f, jffs2_raw_inode *ri,
                    const char *name, u32 namelen);
int jffs2_do_unlink(jffs2_sb_info *c, jffs2_inode_info *dir_f, const char *name, u32 namelen,
                    jffs2_inode_info *dead_f, u32 time);
int jffs2_do_link(jffs2_sb_info *c, jffs2_inode_info *dir_f, u32 ino, u8 type, const char *name, u32 namelen,
                  u32 time);

// ---- fs.cpp / dir.cpp / file.cpp ----

// Returns the new inode with its sem held: the caller releases it once the
// inode's first node is written (or the creation fails).
inode *jffs2_new_inode(inode *dir_i, umode_t mode, jffs2_raw_inode *ri);
int jffs2_do_setattr(inode *in, iattr *iattr);
int jffs2_setattr(dentry *d, iattr *iattr);
int jffs2_do_readpage_nolock(inode *in, page *pg);
// The device number as a node's payload: 2 bytes when both parts are
// below 256, else 4; returns the length.
int jffs2_encode_dev(u8 *out, dev_t rdev);

inode *jffs2_iget(super_block *sb, unsigned long ino);
int jffs2_do_fill_super(super_block *sb, void *data, int silent);
int jffs2_parse_options(jffs2_sb_info *c, char *data);
int jffs2_statfs(dentry *d, statfs_info *buf);
int jffs2_do_remount_fs(super_block *sb, int *flags, char *data);
extern const file_operations jffs2_file_operations;
extern const inode_operations jffs2_file_inode_operations;
extern const address_space_operations jffs2_file_address_operations;
extern const file_operations jffs2_dir_operations;
extern const inode_operations jffs2_dir_inode_operations;
extern const inode_operations jffs2_symlink_inode_operations;

}  // namespace zavik
