// The on-flash layout of the file system: the volume areas, the common node
// header, every node type as a record with its size limits, keys and the two
// name hashes. Every multi-byte field is little-endian.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/types.h>

namespace zavik {

// Turns raw node bytes into typed fields and back, and checks at compile time that each record
// matches its fixed size. A reader first goes through ubifs_ch to learn a node's type and length,
// then views the same buffer as that type's record with ubifs_node_as. Leaf nodes keep their key
// right after the header, while index nodes hold a run of branches that ubifs_idx_branch has to
// step through by hand. Keys are decoded into two host-order words by key_read, built by the
// *_key_init helpers and stored by key_write. Nothing here checks bounds, magic or CRC, so that
// must happen before a record's fields are relied on.
inline constexpr u32 UBIFS_NODE_MAGIC = 0x06101831;
inline constexpr int UBIFS_FORMAT_VERSION = 5;
inline constexpr int UBIFS_RO_COMPAT_VERSION = 0;
inline constexpr int UBIFS_MIN_FMT_VERSION = 3;
// Converted to u32 this is 0xFFFFFFFF, the all-ones start value of the CRC.
inline constexpr int UBIFS_CRC32_INIT = -1;

inline constexpr int UBIFS_SB_LNUM = 0;
inline constexpr int UBIFS_MST_LNUM = 1;
inline constexpr int UBIFS_MST_LEBS = 2;
// The log follows the superblock LEB and the two master LEBs: 1 + 2 = 3. Moving one area shifts
// the ones after it.
inline constexpr int UBIFS_LOG_LNUM = 3;
inline constexpr int UBIFS_MIN_LOG_LEBS = 2;
inline constexpr int UBIFS_MIN_LPT_LEBS = 2;
inline constexpr int UBIFS_MIN_ORPH_LEBS = 1;
// The 3 heads and 6 further LEBs of the sum below: 17 less the 3 + 2 + 2 + 1 LEBs of the other
// areas leaves 9.
inline constexpr int UBIFS_MIN_MAIN_LEBS = 9;
inline constexpr int UBIFS_MIN_LEB_CNT = 17;  // 3 + 2 + 2 + 1 + 3 heads + 6

// Fills gaps too short for a 28-byte padding node.
inline constexpr u8 UBIFS_PADDING_BYTE = 0xCE;
inline constexpr int UBIFS_BLOCK_SIZE = 4096;
// Must stay the base-2 logarithm of UBIFS_BLOCK_SIZE (1 << 12 = 4096), so that shifting a file
// offset gives the block number used in data keys.
inline constexpr int UBIFS_BLOCK_SHIFT = 12;
inline constexpr int UBIFS_MAX_NLEN = 255;
inline constexpr int UBIFS_MAX_INO_DATA = UBIFS_BLOCK_SIZE;

// Node types.
enum {
  // These values are stored in ubifs_ch.node_type, so their order is part of the format: a new
  // type may only go right before UBIFS_NODE_TYPES_CNT. The first five, 0 to 4, equal the matching
  // key types below.
  UBIFS_INO_NODE,
  UBIFS_DATA_NODE,
  UBIFS_DENT_NODE,
  UBIFS_XENT_NODE,
  UBIFS_TRUN_NODE,
  UBIFS_PAD_NODE,
  UBIFS_SB_NODE,
  UBIFS_MST_NODE,
  UBIFS_REF_NODE,
  UBIFS_IDX_NODE,
  UBIFS_CS_NODE,
  UBIFS_ORPH_NODE,
  UBIFS_NODE_TYPES_CNT,
};

// Values of ubifs_ch.group_type. Nodes that belong together are marked as in a group and the final
// one as the last, which lets a scan tell a complete group from one that was cut short.
enum { UBIFS_NO_NODE_GROUP, UBIFS_IN_NODE_GROUP, UBIFS_LAST_OF_NODE_GROUP };
// Stored in the type byte of entry nodes, so the numbering is fixed by the format.
enum { UBIFS_ITYPE_REG, UBIFS_ITYPE_DIR, UBIFS_ITYPE_LNK, UBIFS_ITYPE_BLK, UBIFS_ITYPE_CHR, UBIFS_ITYPE_FIFO,
       UBIFS_ITYPE_SOCK, UBIFS_ITYPES_CNT };
// Values of the superblock's key_hash: they select key_r5_hash or key_test_hash. Hashing with the
// other function would look for names under the wrong keys.
enum { UBIFS_KEY_HASH_R5, UBIFS_KEY_HASH_TEST };
enum { UBIFS_SIMPLE_KEY_FMT };
// Stored in compr_type of data and inode nodes and in the superblock's default_compr.
enum { UBIFS_COMPR_NONE, UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_TYPES_CNT };
// A key keeps its type in 3 bits, so values must stay within 0 to 7. The numeric order also
// decides how the keys of one inode sort: inode first, then data, entries and attribute entries.
enum { UBIFS_INO_KEY, UBIFS_DATA_KEY, UBIFS_DENT_KEY, UBIFS_XENT_KEY, UBIFS_TRUN_KEY, UBIFS_INVALID_KEY,
       UBIFS_KEY_TYPES_CNT };

// Inode flags.
inline constexpr u32 UBIFS_COMPR_FL = 0x01;
inline constexpr u32 UBIFS_SYNC_FL = 0x02;
inline constexpr u32 UBIFS_IMMUTABLE_FL = 0x04;
inline constexpr u32 UBIFS_APPEND_FL = 0x08;
inline constexpr u32 UBIFS_DIRSYNC_FL = 0x10;
// Marks an inode that stands for an extended attribute and keeps the attribute's value in its
// data.
inline constexpr u32 UBIFS_XATTR_FL = 0x20;
inline constexpr u32 UBIFS_CRYPT_FL = 0x40;

// Superblock flags.
inline constexpr u32 UBIFS_FLG_BIGLPT = 0x02;
inline constexpr u32 UBIFS_FLG_SPACE_FIXUP = 0x04;
inline constexpr u32 UBIFS_FLG_DOUBLE_HASH = 0x08;
inline constexpr u32 UBIFS_FLG_ENCRYPTION = 0x10;
// The union of the four flags above: 0x02 + 0x04 + 0x08 + 0x10 = 0x1E. Bit 0 is outside it, and a
// new flag has to be added here as well.
inline constexpr u32 UBIFS_FLG_MASK = 0x1E;

// Master flags.
inline constexpr u32 UBIFS_MST_DIRTY = 0x01;
inline constexpr u32 UBIFS_MST_NO_ORPHS = 0x02;
inline constexpr u32 UBIFS_MST_RCVRY = 0x04;

// Node sizes.
inline constexpr int UBIFS_CH_SZ = 24;
// For nodes with a variable tail these sizes cover only the fixed part; the static_asserts below
// tie each number to its record.
inline constexpr int UBIFS_INO_NODE_SZ = 160;
inline constexpr int UBIFS_DATA_NODE_SZ = 48;
inline constexpr int UBIFS_DENT_NODE_SZ = 56;
inline constexpr int UBIFS_TRUN_NODE_SZ = 56;
inline constexpr int UBIFS_PAD_NODE_SZ = 28;
inline constexpr int UBIFS_SB_NODE_SZ = 4096;
inline constexpr int UBIFS_MST_NODE_SZ = 512;
inline constexpr int UBIFS_REF_NODE_SZ = 64;
inline constexpr int UBIFS_IDX_NODE_SZ = 28;
inline constexpr int UBIFS_BRANCH_SZ = 12;
inline constexpr int UBIFS_CS_NODE_SZ = 32;
inline constexpr int UBIFS_ORPH_NODE_SZ = 32;
inline constexpr int UBIFS_MAX_DATA_NODE_SZ = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE;
inline constexpr int UBIFS_MAX_INO_NODE_SZ = UBIFS_INO_NODE_SZ + UBIFS_MAX_INO_DATA;
// The extra 1 is the zero byte after the name, which nlen does not count: 56 + 255 + 1 = 312.
inline constexpr int UBIFS_MAX_DENT_NODE_SZ = UBIFS_DENT_NODE_SZ + UBIFS_MAX_NLEN + 1;
// 160 + 4096 = 4256, more than the largest data node (4144) and the superblock (4096). It takes no
// account of index nodes, whose size grows with their branch count; see ubifs_idx_node_sz.
inline constexpr int UBIFS_MAX_NODE_SZ = UBIFS_MAX_INO_NODE_SZ;

// The simple key format uses 8 bytes, though a leaf node reserves UBIFS_MAX_KEY_LEN for its key;
// the remaining 8 are written as zeros.
inline constexpr int UBIFS_SK_LEN = 8;
inline constexpr int UBIFS_MAX_KEY_LEN = 16;
// The low 29 bits of key word 1 hold the block or hash and leave 3 for the type. With 4096-byte
// blocks, 2^29 block numbers reach 2^41 bytes of one file.
inline constexpr int UBIFS_S_KEY_BLOCK_BITS = 29;
inline constexpr u32 UBIFS_S_KEY_BLOCK_MASK = 0x1FFFFFFF;
inline constexpr u32 UBIFS_S_KEY_HASH_MASK = 0x1FFFFFFF;

// ---- The node records ----
//
// Every multi-byte field is little-endian (the byteorder.h field types, bare
// bytes), so a record has no padding and may lie at any address of a buffer.
// The common header starts every node.
struct ubifs_ch {
  __le32 magic;
  // Neither magic nor this field is covered, but everything from sqnum on is, padding included. A
  // writer therefore fills in the CRC last, and changing any later byte means computing it again.
  __le32 crc;    // CRC of bytes 8 to len - 1
  __le64 sqnum;  // 0 in padding nodes
  __le32 len;    // the node's length, header included
  u8 node_type;
  u8 group_type;
  u8 padding[2];
};
static_assert(sizeof(ubifs_ch) == UBIFS_CH_SZ, "the common header is 24 bytes");
// The size check alone would still pass if fields traded places; pinning the offsets catches that.
static_assert(__builtin_offsetof(ubifs_ch, sqnum) == 8 && __builtin_offsetof(ubifs_ch, len) == 16 &&
                  __builtin_offsetof(ubifs_ch, node_type) == 20,
              "the header's fields sit at 8, 16 and 20");

// An inode; `data` holds a link target, a device number or an attribute's
// value.
struct ubifs_ino_node {
  ubifs_ch ch;
  u8 key[UBIFS_MAX_KEY_LEN];
  // Starts at 40 because the key field takes its full 16 bytes (24 + 16) whatever the key format
  // uses.
  __le64 creat_sqnum;
  __le64 size;
  __le64 atime_sec;
  __le64 ctime_sec;
  __le64 mtime_sec;
  __le32 atime_nsec;
  __le32 ctime_nsec;
  __le32 mtime_nsec;
  __le32 nlink;
  __le32 uid;
  __le32 gid;
  __le32 mode;
  __le32 flags;
  // The number of bytes in `data`, at most UBIFS_MAX_INO_DATA; the node's length is then 160 +
  // data_len.
  __le32 data_len;
  __le32 xattr_cnt;
  __le32 xattr_size;
  u8 padding1[4];
  // Lies at 128, apart from the other xattr counters, because the four padding bytes at 124 come
  // between; regrouping them would change the format.
  __le32 xattr_names;
  __le16 compr_type;
  u8 padding2[26];
  u8 data[];
};
// sizeof leaves out the flexible `data` array, and byte-aligned fields add no tail padding, so
// this is exactly the offset where the data begins.
static_assert(sizeof(ubifs_ino_node) == UBIFS_INO_NODE_SZ, "an inode node is 160 bytes");
static_assert(__builtin_offsetof(ubifs_ino_node, creat_sqnum) == 40 &&
                  __builtin_offsetof(ubifs_ino_node, atime_nsec) == 80 &&
                  __builtin_offsetof(ubifs_ino_node, nlink) == 92 &&
                  __builtin_offsetof(ubifs_ino_node, xattr_names) == 128 &&
                  __builtin_offsetof(ubifs_ino_node, compr_type) == 132,
              "the inode node's fields sit where the format puts them");

// A directory entry (UBIFS_DENT_NODE) or an extended-attribute entry
// (UBIFS_XENT_NODE); the name is followed by one zero byte.
struct ubifs_dent_node {
  ubifs_ch ch;
  u8 key[UBIFS_MAX_KEY_LEN];
  // The inode the entry points to. The inode number inside the key is a different one: that of the
  // directory or host inode that owns the entry.
  __le64 inum;  // 0 in an entry that records a deletion
  u8 padding1;
  u8 type;
  // Length of the name without its closing zero byte, so the node takes 56 + nlen + 1 bytes: 60
  // for a three-letter name.
  __le16 nlen;
  __le32 cookie;  // the second name hash with UBIFS_FLG_DOUBLE_HASH
  u8 name[];
};
static_assert(sizeof(ubifs_dent_node) == UBIFS_DENT_NODE_SZ, "an entry node is 56 bytes");
static_assert(__builtin_offsetof(ubifs_dent_node, inum) == 40 && __builtin_offsetof(ubifs_dent_node, type) == 49 &&
                  __builtin_offsetof(ubifs_dent_node, nlen) == 50,
              "the entry node's fields sit at 40, 49 and 50");

// One block of a file, compressed by compr_type.
struct ubifs_data_node {
  ubifs_ch ch;
  u8 key[UBIFS_MAX_KEY_LEN];
  __le32 size;  // the block's bytes after decompression
  __le16 compr_type;
  // Since this is 0, the compressed length has to come from the header: ch.len less 48. A node of
  // length 1048 carries 1000 compressed bytes, while `size` says how many they unpack to.
  __le16 compr_size;  // written 0
  u8 data[];
};
static_assert(sizeof(ubifs_data_node) == UBIFS_DATA_NODE_SZ, "a data node is 48 bytes");
static_assert(__builtin_offsetof(ubifs_data_node, size) == 40 &&
                  __builtin_offsetof(ubifs_data_node, compr_type) == 44,
              "the data node's fields sit at 40 and 44");

// A truncation, in the journal only; it carries no key.
struct ubifs_trun_node {
  ubifs_ch ch;
  // Together with the padding this fills the 16 bytes where other leaf nodes keep their key, which
  // puts old_size at 40. Only 32 bits are stored, the same width as the inode number in a key.
  __le32 inum;
  u8 padding[12];
  __le64 old_size;
  __le64 new_size;
};
static_assert(sizeof(ubifs_trun_node) == UBIFS_TRUN_NODE_SZ, "a truncation node is 56 bytes");
static_assert(__builtin_offsetof(ubifs_trun_node, old_size) == 40, "old_size sits at 40");

// Padding: pad_len zero bytes follow the node and belong to it.
struct ubifs_pad_node {
  ubifs_ch ch;
  // Counts only the bytes after this 28-byte record: filling a gap of 100 bytes takes a pad_len of
  // 72. A scan has to skip both parts to reach the next node.
  __le32 pad_len;
};
static_assert(sizeof(ubifs_pad_node) == UBIFS_PAD_NODE_SZ, "a padding node is 28 bytes");

// The volume's geometry and format settings, kept in LEB UBIFS_SB_LNUM. The area sizes are stored
// as LEB counts and not as positions: the areas follow one another from UBIFS_LOG_LNUM, so the
// main area begins at 3 + log_lebs + lpt_lebs + orph_lebs.
struct ubifs_sb_node {
  ubifs_ch ch;
  u8 padding[2];
  u8 key_hash;
  u8 key_fmt;
  __le32 flags;
  __le32 min_io_size;
  __le32 leb_size;
  __le32 leb_cnt;
  // The count up to which the volume may grow, whereas leb_cnt is its present size.
  __le32 max_leb_cnt;
  __le64 max_bud_bytes;
  __le32 log_lebs;
  __le32 lpt_lebs;
  __le32 orph_lebs;
  __le32 jhead_cnt;
  __le32 fanout;
  __le32 lsave_cnt;
  __le32 fmt_version;
  __le16 default_compr;
  u8 padding1[2];
  __le32 rp_uid;
  __le32 rp_gid;
  __le64 rp_size;
  __le32 time_gran;
  u8 uuid[16];
  __le32 ro_compat_version;
  // Fills the record up to 4096 bytes: the fields end at 128, and 128 + 3968 = 4096. A field added
  // before it has to be taken out of this array.
  u8 padding2[3968];
};
static_assert(sizeof(ubifs_sb_node) == UBIFS_SB_NODE_SZ, "the superblock node is 4096 bytes");
static_assert(__builtin_offsetof(ubifs_sb_node, key_hash) == 26 &&
                  __builtin_offsetof(ubifs_sb_node, max_bud_bytes) == 48 &&
                  __builtin_offsetof(ubifs_sb_node, default_compr) == 84 &&
                  __builtin_offsetof(ubifs_sb_node, rp_size) == 96 && __builtin_offsetof(ubifs_sb_node, uuid) == 108 &&
                  __builtin_offsetof(ubifs_sb_node, ro_compat_version) == 124,
              "the superblock's fields sit where the format puts them");

// The state of the file system as of a commit: where the index root, the log and the LPT lie, and
// the space totals. It is kept in UBIFS_MST_LEBS copies starting at LEB UBIFS_MST_LNUM, so that
// one damaged copy does not lose it.
struct ubifs_mst_node {
  ubifs_ch ch;
  __le64 highest_inum;
  __le64 cmt_no;
  __le32 flags;
  __le32 log_lnum;
  // Position and length of the index root, the same three values a ubifs_branch gives for a child;
  // a lookup starts here.
  __le32 root_lnum;
  __le32 root_offs;
  __le32 root_len;
  __le32 gc_lnum;
  // Where the index head stands, that is, the place at which writing of index nodes goes on.
  __le32 ihead_lnum;
  __le32 ihead_offs;
  __le64 index_size;
  // The total_* fields count bytes, unlike empty_lebs and idx_lebs further down, which count whole
  // LEBs.
  __le64 total_free;
  __le64 total_dirty;
  __le64 total_used;
  __le64 total_dead;
  __le64 total_dark;
  __le32 lpt_lnum;
  __le32 lpt_offs;
  __le32 nhead_lnum;
  __le32 nhead_offs;
  __le32 ltab_lnum;
  __le32 ltab_offs;
  __le32 lsave_lnum;
  __le32 lsave_offs;
  __le32 lscan_lnum;
  __le32 empty_lebs;
  __le32 idx_lebs;
  __le32 leb_cnt;
  // Fills the record up to 512 bytes: the fields end at 168, and 168 + 344 = 512.
  u8 padding[344];
};
static_assert(sizeof(ubifs_mst_node) == UBIFS_MST_NODE_SZ, "the master node is 512 bytes");
static_assert(__builtin_offsetof(ubifs_mst_node, flags) == 40 &&
                  __builtin_offsetof(ubifs_mst_node, index_size) == 72 &&
                  __builtin_offsetof(ubifs_mst_node, lpt_lnum) == 120 &&
                  __builtin_offsetof(ubifs_mst_node, lpt_offs) == 124 &&
                  __builtin_offsetof(ubifs_mst_node, leb_cnt) == 164,
              "the master node's fields sit where the format puts them");

// A bud named by the log.
struct ubifs_ref_node {
  ubifs_ch ch;
  // The bud's LEB, the offset at which its journal nodes start, and the journal head it belongs
  // to.
  __le32 lnum;
  __le32 offs;
  __le32 jhead;
  u8 padding[28];
};
static_assert(sizeof(ubifs_ref_node) == UBIFS_REF_NODE_SZ, "a reference node is 64 bytes");

// One branch of an index node: the child's position, then its first key in
// key_len bytes.
struct ubifs_branch {
  __le32 lnum;
  __le32 offs;
  __le32 len;
  // Its length is not stored here: it is the key length used by the whole index, 8 for simple
  // keys, which makes a branch 20 bytes long.
  u8 key[];
};
static_assert(sizeof(ubifs_branch) == UBIFS_BRANCH_SZ, "a branch is 12 bytes before its key");

// An index node; its child_cnt branches of UBIFS_BRANCH_SZ + key_len bytes
// each follow (ubifs_idx_branch).
struct ubifs_idx_node {
  ubifs_ch ch;
  __le16 child_cnt;
  __le16 level;  // 0 when the branches point to leaf nodes
  u8 branches[];
};
static_assert(sizeof(ubifs_idx_node) == UBIFS_IDX_NODE_SZ, "an index node is 28 bytes before its branches");

// The log's first node after a commit.
struct ubifs_cs_node {
  ubifs_ch ch;
  // The same counter as the master node's cmt_no, so the log can be matched with the commit it
  // follows.
  __le64 cmt_no;
};
static_assert(sizeof(ubifs_cs_node) == UBIFS_CS_NODE_SZ, "a commit-start node is 32 bytes");

// Orphans: cmt_no's bit 63 marks the last orphan node a commit wrote.
struct ubifs_orph_node {
  ubifs_ch ch;
  // Mask off bit 63 before comparing this as a number, or the last node of a commit would seem to
  // belong to a huge commit number.
  __le64 cmt_no;
  // The entry count is not stored; it follows from the header as (ch.len - 32) / 8, so a node of
  // 56 bytes lists 3 inodes.
  __le64 inos[];
};
static_assert(sizeof(ubifs_orph_node) == UBIFS_ORPH_NODE_SZ, "an orphan node is 32 bytes before its entries");

// The key field of a leaf node: inode, data and entry nodes keep it at the
// same place, right after the header.
static_assert(__builtin_offsetof(ubifs_ino_node, key) == UBIFS_CH_SZ &&
                  __builtin_offsetof(ubifs_data_node, key) == UBIFS_CH_SZ &&
                  __builtin_offsetof(ubifs_dent_node, key) == UBIFS_CH_SZ,
              "leaf nodes keep their key right after the header");
// The cast to an inode node serves data and entry nodes too, thanks to the assertion above. It
// does not suit a truncation node, where these bytes are the inode number and padding. The result
// points into the node's own buffer.
inline const u8 *ubifs_leaf_key(const void *node) { return static_cast<const ubifs_ino_node *>(node)->key; }

// Branch n of an index node whose keys are key_len bytes long.
inline ubifs_branch *ubifs_idx_branch(ubifs_idx_node *idx, int key_len, int n) {
  // Plain array indexing would step by sizeof(ubifs_branch), 12 bytes, and miss the key. With
  // 8-byte keys branch 2 starts 2 * 20 = 40 bytes into `branches`, 68 from the node's start. n is
  // not checked against child_cnt; the cast needs no alignment because the record is made of
  // bytes.
  return reinterpret_cast<ubifs_branch *>(idx->branches + n * (UBIFS_BRANCH_SZ + key_len));
}
inline const ubifs_branch *ubifs_idx_branch(const ubifs_idx_node *idx, int key_len, int n) {
  return reinterpret_cast<const ubifs_branch *>(idx->branches + n * (UBIFS_BRANCH_SZ + key_len));
}

// A node buffer seen as the record of its type.
template <typename Node>
inline Node *ubifs_node_as(void *buf) {
  // A plain cast with no look at node_type: the caller names the record and must already know that
  // the buffer holds that type and is long enough for it.
  return static_cast<Node *>(buf);
}
template <typename Node>
inline const Node *ubifs_node_as(const void *buf) {
  return static_cast<const Node *>(buf);
}

// The byte offsets of the records' fields, for code that builds or patches
// nodes byte by byte (the tests).
#define ZAVIK_UBIFS_OFF(rec, field) static_cast<int>(__builtin_offsetof(rec, field))
namespace ubifs_off {
// Common header.
inline constexpr int magic = ZAVIK_UBIFS_OFF(ubifs_ch, magic), crc = ZAVIK_UBIFS_OFF(ubifs_ch, crc),
                     sqnum = ZAVIK_UBIFS_OFF(ubifs_ch, sqnum), len = ZAVIK_UBIFS_OFF(ubifs_ch, len),
                     node_type = ZAVIK_UBIFS_OFF(ubifs_ch, node_type),
                     group_type = ZAVIK_UBIFS_OFF(ubifs_ch, group_type);
// Padding node.
inline constexpr int pad_len = ZAVIK_UBIFS_OFF(ubifs_pad_node, pad_len);
// Data node.
inline constexpr int dn_key = ZAVIK_UBIFS_OFF(ubifs_data_node, key), dn_size = ZAVIK_UBIFS_OFF(ubifs_data_node, size),
                     dn_compr_type = ZAVIK_UBIFS_OFF(ubifs_data_node, compr_type);
// Index node.
inline constexpr int idx_child_cnt = ZAVIK_UBIFS_OFF(ubifs_idx_node, child_cnt),
                     idx_level = ZAVIK_UBIFS_OFF(ubifs_idx_node, level),
                     idx_branches = ZAVIK_UBIFS_OFF(ubifs_idx_node, branches);
// Superblock node.
inline constexpr int sb_key_hash = ZAVIK_UBIFS_OFF(ubifs_sb_node, key_hash),
                     sb_key_fmt = ZAVIK_UBIFS_OFF(ubifs_sb_node, key_fmt),
                     sb_flags = ZAVIK_UBIFS_OFF(ubifs_sb_node, flags),
                     sb_min_io_size = ZAVIK_UBIFS_OFF(ubifs_sb_node, min_io_size),
                     sb_leb_size = ZAVIK_UBIFS_OFF(ubifs_sb_node, leb_size),
                     sb_leb_cnt = ZAVIK_UBIFS_OFF(ubifs_sb_node, leb_cnt),
                     sb_max_leb_cnt = ZAVIK_UBIFS_OFF(ubifs_sb_node, max_leb_cnt),
                     sb_max_bud_bytes = ZAVIK_UBIFS_OFF(ubifs_sb_node, max_bud_bytes),
                     sb_log_lebs = ZAVIK_UBIFS_OFF(ubifs_sb_node, log_lebs),
                     sb_lpt_lebs = ZAVIK_UBIFS_OFF(ubifs_sb_node, lpt_lebs),
                     sb_orph_lebs = ZAVIK_UBIFS_OFF(ubifs_sb_node, orph_lebs),
                     sb_jhead_cnt = ZAVIK_UBIFS_OFF(ubifs_sb_node, jhead_cnt),
                     sb_fanout = ZAVIK_UBIFS_OFF(ubifs_sb_node, fanout),
                     sb_lsave_cnt = ZAVIK_UBIFS_OFF(ubifs_sb_node, lsave_cnt),
                     sb_fmt_version = ZAVIK_UBIFS_OFF(ubifs_sb_node, fmt_version),
                     sb_default_compr = ZAVIK_UBIFS_OFF(ubifs_sb_node, default_compr),
                     sb_rp_uid = ZAVIK_UBIFS_OFF(ubifs_sb_node, rp_uid),
                     sb_rp_gid = ZAVIK_UBIFS_OFF(ubifs_sb_node, rp_gid),
                     sb_rp_size = ZAVIK_UBIFS_OFF(ubifs_sb_node, rp_size),
                     sb_time_gran = ZAVIK_UBIFS_OFF(ubifs_sb_node, time_gran),
                     sb_uuid = ZAVIK_UBIFS_OFF(ubifs_sb_node, uuid),
                     sb_ro_compat_version = ZAVIK_UBIFS_OFF(ubifs_sb_node, ro_compat_version);
// Master node.
inline constexpr int mst_highest_inum = ZAVIK_UBIFS_OFF(ubifs_mst_node, highest_inum),
                     mst_cmt_no = ZAVIK_UBIFS_OFF(ubifs_mst_node, cmt_no),
                     mst_flags = ZAVIK_UBIFS_OFF(ubifs_mst_node, flags),
                     mst_log_lnum = ZAVIK_UBIFS_OFF(ubifs_mst_node, log_lnum),
                     mst_root_lnum = ZAVIK_UBIFS_OFF(ubifs_mst_node, root_lnum),
                     mst_root_offs = ZAVIK_UBIFS_OFF(ubifs_mst_node, root_offs),
                     mst_root_len = ZAVIK_UBIFS_OFF(ubifs_mst_node, root_len),
                     mst_gc_lnum = ZAVIK_UBIFS_OFF(ubifs_mst_node, gc_lnum),
                     mst_ihead_lnum = ZAVIK_UBIFS_OFF(ubifs_mst_node, ihead_lnum),
                     mst_ihead_offs = ZAVIK_UBIFS_OFF(ubifs_mst_node, ihead_offs),
                     mst_index_size = ZAVIK_UBIFS_OFF(ubifs_mst_node, index_size),
                     mst_total_free = ZAVIK_UBIFS_OFF(ubifs_mst_node, total_free),
                     mst_total_dirty = ZAVIK_UBIFS_OFF(ubifs_mst_node, total_dirty),
                     mst_total_used = ZAVIK_UBIFS_OFF(ubifs_mst_node, total_used),
                     mst_total_dead = ZAVIK_UBIFS_OFF(ubifs_mst_node, total_dead),
                     mst_total_dark = ZAVIK_UBIFS_OFF(ubifs_mst_node, total_dark),
                     mst_lpt_lnum = ZAVIK_UBIFS_OFF(ubifs_mst_node, lpt_lnum),
                     mst_lpt_offs = ZAVIK_UBIFS_OFF(ubifs_mst_node, lpt_offs),
                     mst_nhead_lnum = ZAVIK_UBIFS_OFF(ubifs_mst_node, nhead_lnum),
                     mst_nhead_offs = ZAVIK_UBIFS_OFF(ubifs_mst_node, nhead_offs),
                     mst_ltab_lnum = ZAVIK_UBIFS_OFF(ubifs_mst_node, ltab_lnum),
                     mst_ltab_offs = ZAVIK_UBIFS_OFF(ubifs_mst_node, ltab_offs),
                     mst_lsave_lnum = ZAVIK_UBIFS_OFF(ubifs_mst_node, lsave_lnum),
                     mst_lsave_offs = ZAVIK_UBIFS_OFF(ubifs_mst_node, lsave_offs),
                     mst_lscan_lnum = ZAVIK_UBIFS_OFF(ubifs_mst_node, lscan_lnum),
                     mst_empty_lebs = ZAVIK_UBIFS_OFF(ubifs_mst_node, empty_lebs),
                     mst_idx_lebs = ZAVIK_UBIFS_OFF(ubifs_mst_node, idx_lebs),
                     mst_leb_cnt = ZAVIK_UBIFS_OFF(ubifs_mst_node, leb_cnt);
// Inode node.
inline constexpr int ino_key = ZAVIK_UBIFS_OFF(ubifs_ino_node, key),
                     ino_creat_sqnum = ZAVIK_UBIFS_OFF(ubifs_ino_node, creat_sqnum),
                     ino_size = ZAVIK_UBIFS_OFF(ubifs_ino_node, size),
                     ino_atime_sec = ZAVIK_UBIFS_OFF(ubifs_ino_node, atime_sec),
                     ino_ctime_sec = ZAVIK_UBIFS_OFF(ubifs_ino_node, ctime_sec),
                     ino_mtime_sec = ZAVIK_UBIFS_OFF(ubifs_ino_node, mtime_sec),
                     ino_atime_nsec = ZAVIK_UBIFS_OFF(ubifs_ino_node, atime_nsec),
                     ino_ctime_nsec = ZAVIK_UBIFS_OFF(ubifs_ino_node, ctime_nsec),
                     ino_mtime_nsec = ZAVIK_UBIFS_OFF(ubifs_ino_node, mtime_nsec),
                     ino_nlink = ZAVIK_UBIFS_OFF(ubifs_ino_node, nlink), ino_uid = ZAVIK_UBIFS_OFF(ubifs_ino_node, uid),
                     ino_gid = ZAVIK_UBIFS_OFF(ubifs_ino_node, gid), ino_mode = ZAVIK_UBIFS_OFF(ubifs_ino_node, mode),
                     ino_flags = ZAVIK_UBIFS_OFF(ubifs_ino_node, flags),
                     ino_data_len = ZAVIK_UBIFS_OFF(ubifs_ino_node, data_len),
                     ino_xattr_cnt = ZAVIK_UBIFS_OFF(ubifs_ino_node, xattr_cnt),
                     ino_xattr_size = ZAVIK_UBIFS_OFF(ubifs_ino_node, xattr_size),
                     ino_xattr_names = ZAVIK_UBIFS_OFF(ubifs_ino_node, xattr_names),
                     ino_compr_type = ZAVIK_UBIFS_OFF(ubifs_ino_node, compr_type),
                     ino_data = ZAVIK_UBIFS_OFF(ubifs_ino_node, data);
// Directory and extended-attribute entry nodes.
inline constexpr int dent_key = ZAVIK_UBIFS_OFF(ubifs_dent_node, key),
                     dent_inum = ZAVIK_UBIFS_OFF(ubifs_dent_node, inum),
                     dent_type = ZAVIK_UBIFS_OFF(ubifs_dent_node, type),
                     dent_nlen = ZAVIK_UBIFS_OFF(ubifs_dent_node, nlen),
                     dent_cookie = ZAVIK_UBIFS_OFF(ubifs_dent_node, cookie),
                     dent_name = ZAVIK_UBIFS_OFF(ubifs_dent_node, name);
// Truncation node.
inline constexpr int trun_inum = ZAVIK_UBIFS_OFF(ubifs_trun_node, inum),
                     trun_old_size = ZAVIK_UBIFS_OFF(ubifs_trun_node, old_size),
                     trun_new_size = ZAVIK_UBIFS_OFF(ubifs_trun_node, new_size);
// Reference node.
inline constexpr int ref_lnum = ZAVIK_UBIFS_OFF(ubifs_ref_node, lnum), ref_offs = ZAVIK_UBIFS_OFF(ubifs_ref_node, offs),
                     ref_jhead = ZAVIK_UBIFS_OFF(ubifs_ref_node, jhead);
// Commit-start and orphan nodes.
inline constexpr int cs_cmt_no = ZAVIK_UBIFS_OFF(ubifs_cs_node, cmt_no),
                     orph_cmt_no = ZAVIK_UBIFS_OFF(ubifs_orph_node, cmt_no),
                     orph_inos = ZAVIK_UBIFS_OFF(ubifs_orph_node, inos);
}  // namespace ubifs_off
#undef ZAVIK_UBIFS_OFF

// Little-endian field access at a byte offset of a node.
inline u16 get_le16(const void *p, int off) {
  const u8 *b = static_cast<const u8 *>(p) + off;
  // Assembling single bytes works at any alignment and on any host byte order: bytes 34 12 (hex)
  // give 0x1234.
  return static_cast<u16>(b[0] | b[1] << 8);
}
inline u32 get_le32(const void *p, int off) {
  const u8 *b = static_cast<const u8 *>(p) + off;
  // Each byte is widened to u32 before its shift; as a plain int, a top byte of 0x80 or more would
  // be shifted into the sign bit.
  return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
         static_cast<u32>(b[3]) << 24;
}
inline u64 get_le64(const void *p, int off) {
  // The low word comes first, at `off`, and the high word four bytes later.
  return static_cast<u64>(get_le32(p, off)) | static_cast<u64>(get_le32(p, off + 4)) << 32;
}
inline void put_le16(void *p, int off, u16 v) {
  u8 *b = static_cast<u8 *>(p) + off;
  b[0] = static_cast<u8>(v);
  b[1] = static_cast<u8>(v >> 8);
}
inline void put_le32(void *p, int off, u32 v) {
  u8 *b = static_cast<u8 *>(p) + off;
  // Lowest byte first: i = 0 stores bits 0 to 7, i = 3 stores bits 24 to 31.
  for (int i = 0; i < 4; i++)
    b[i] = static_cast<u8>(v >> (8 * i));
}
inline void put_le64(void *p, int off, u64 v) {
  put_le32(p, off, static_cast<u32>(v));
  put_le32(p, off + 4, static_cast<u32>(v >> 32));
}

inline int ubifs_node_type(const void *node) { return static_cast<const ubifs_ch *>(node)->node_type; }
inline int ubifs_node_len(const void *node) {
  // Returned as a signed int, so a stored length of 0x80000000 or more comes back negative; a
  // range check has to cover the lower end as well.
  return static_cast<int>(le32_to_cpu(static_cast<const ubifs_ch *>(node)->len));
}
// Sequence numbers order nodes by age: of two nodes with the same key, the one with the higher
// number is the newer.
inline u64 ubifs_node_sqnum(const void *node) { return le64_to_cpu(static_cast<const ubifs_ch *>(node)->sqnum); }

// Keys of the simple format: word 0 the inode number, word 1 the type in the
// top 3 bits and the block number or name hash below.
struct ubifs_key {
  // Both words are in host order, and keys sort by word 0, then word 1, so everything of one inode
  // lies together. The bytes on flash do not sort that way, since they are little-endian: block
  // 256 starts with 00 and block 1 with 01. Decode with key_read before comparing.
  u32 u32_[2];
};

inline constexpr u32 UBIFS_KEY_DEADBEAF = 0xDEADBEAF;

// The inode type is 0 and there is no block or hash, so word 1 is 0 and this is the smallest key
// of the inode.
inline void ino_key_init(ubifs_key *k, u32 inum) { *k = {{inum, 0}}; }
// Block 5 gives word 1 = 0x20000005, with type 1 in the top bits. The mask keeps a large block
// number from spilling into the type, but it also makes block 2^29 the same key as block 0.
inline void data_key_init(ubifs_key *k, u32 inum, u32 block) {
  *k = {{inum, (block & UBIFS_S_KEY_BLOCK_MASK) | static_cast<u32>(UBIFS_DATA_KEY) << UBIFS_S_KEY_BLOCK_BITS}};
}
// inum is the directory's, not the target's. A hash of 0x42F2 gives word 1 = 0x400042F2. Two names
// with the same hash get the same key, so a match still needs the names compared.
inline void dent_key_init_hash(ubifs_key *k, u32 inum, u32 hash) {
  *k = {{inum, (hash & UBIFS_S_KEY_HASH_MASK) | static_cast<u32>(UBIFS_DENT_KEY) << UBIFS_S_KEY_BLOCK_BITS}};
}
// As for directory entries, with inum being the inode that owns the attribute; type 3 puts these
// keys from 0x60000000 on, after the inode's directory entries.
inline void xent_key_init_hash(ubifs_key *k, u32 inum, u32 hash) {
  *k = {{inum, (hash & UBIFS_S_KEY_HASH_MASK) | static_cast<u32>(UBIFS_XENT_KEY) << UBIFS_S_KEY_BLOCK_BITS}};
}
inline void invalid_key_init(ubifs_key *k) { *k = {{UBIFS_KEY_DEADBEAF, UBIFS_INVALID_KEY}}; }
// The shift leaves just the top 3 bits: 0x400042F2 >> 29 = 2, UBIFS_DENT_KEY.
inline int key_type(const ubifs_key *k) { return static_cast<int>(k->u32_[1] >> UBIFS_S_KEY_BLOCK_BITS); }
inline u32 key_inum(const ubifs_key *k) { return k->u32_[0]; }
// Has meaning only for entry and attribute keys; on a data key the same bits are the block number,
// which key_block returns.
inline u32 key_hash(const ubifs_key *k) { return k->u32_[1] & UBIFS_S_KEY_HASH_MASK; }
inline u32 key_block(const ubifs_key *k) { return k->u32_[1] & UBIFS_S_KEY_BLOCK_MASK; }

// Reads the 8 key bytes at `off`; writes them, and with `full` the 8 zero
// bytes that complete a node's 16-byte key field.
inline void key_read(const void *node, int off, ubifs_key *k) {
  k->u32_[0] = get_le32(node, off);
  k->u32_[1] = get_le32(node, off + 4);
}
inline void key_write(void *node, int off, const ubifs_key *k, bool full) {
  put_le32(node, off, k->u32_[0]);
  put_le32(node, off + 4, k->u32_[1]);
  // Pass `full` only for a leaf node's 16-byte field. In an index node with 8-byte keys the extra
  // zeros would overwrite the lnum and offs of the next branch.
  if (full)
    for (int i = 8; i < UBIFS_MAX_KEY_LEN; i++)
      static_cast<u8 *>(node)[off + i] = 0;
}
// The same at a record's key field (`key` of a leaf node or a branch).
inline void key_read(const u8 *field, ubifs_key *k) { key_read(field, 0, k); }
inline void key_write(u8 *field, const ubifs_key *k, bool full) { key_write(field, 0, k, full); }

// The name hashes; results 0 to 2 never occur.
inline u32 key_r5_hash(const char *s, int len) {
  u32 a = 0;
  for (int i = 0; i < len; i++) {
    // The explicit signed char gives the same hash on hosts whose plain char is unsigned; a byte
    // of 0xE9 counts as -23 on all of them.
    s32 c = static_cast<signed char>(s[i]);
    // Multiplying by 16 is well defined for a negative c, and the sums are done in u32, where they
    // wrap. For the name "a", c = 97 gives 1552 + 6 = 1558, and times 11 that is 17138 (0x42F2).
    a += static_cast<u32>(c * 16) + static_cast<u32>(c >> 4);
    a *= 11;
  }
  // Masking comes before the test for small values, since it can itself produce 0 to 2. These
  // become 3 to 5, so an empty name hashes to 3.
  a &= UBIFS_S_KEY_HASH_MASK;
  return a <= 2 ? a + 3 : a;
}

// Makes collisions easy to provoke: only the first four bytes count, so "file1" and "file2" hash
// alike.
inline u32 key_test_hash(const char *s, int len) {
  u32 a = 0;
  int n = len < 4 ? len : 4;
  for (int i = 0; i < n; i++)
    a |= static_cast<u32>(static_cast<u8>(s[i])) << (24 - 8 * i);
  a &= UBIFS_S_KEY_HASH_MASK;
  return a <= 2 ? a + 3 : a;
}

// The length of an index node with child_cnt branches, using the same step as ubifs_idx_branch: 8
// children with 8-byte keys take 28 + 8 * 20 = 188 bytes.
inline int ubifs_idx_node_sz(int child_cnt, int key_len) {
  return UBIFS_IDX_NODE_SZ + child_cnt * (UBIFS_BRANCH_SZ + key_len);
}

}  // namespace zavik
