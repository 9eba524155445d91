// The on-flash layout of the file system: the volume areas, the common node
// header, every node type with its size limits, keys and the two name hashes.
// Every multi-byte field is little-endian; the accessors below byte-swap.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr u32 UBIFS_NODE_MAGIC = 0x06101831;
inline constexpr int UBIFS_FORMAT_VERSION = 5;
inline constexpr int UBIFS_RO_COMPAT_VERSION = 0;
inline constexpr int UBIFS_MIN_FMT_VERSION = 3;
inline constexpr int UBIFS_CRC32_INIT = -1;

inline constexpr int UBIFS_SB_LNUM = 0;
inline constexpr int UBIFS_MST_LNUM = 1;
inline constexpr int UBIFS_MST_LEBS = 2;
inline constexpr int UBIFS_LOG_LNUM = 3;
inline constexpr int UBIFS_MIN_LOG_LEBS = 2;
inline constexpr int UBIFS_MIN_LPT_LEBS = 2;
inline constexpr int UBIFS_MIN_ORPH_LEBS = 1;
inline constexpr int UBIFS_MIN_MAIN_LEBS = 9;
inline constexpr int UBIFS_MIN_LEB_CNT = 17;  // 3 + 2 + 2 + 1 + 3 heads + 6

inline constexpr u8 UBIFS_PADDING_BYTE = 0xCE;
inline constexpr int UBIFS_BLOCK_SIZE = 4096;
inline constexpr int UBIFS_BLOCK_SHIFT = 12;
inline constexpr int UBIFS_MAX_NLEN = 255;
inline constexpr int UBIFS_MAX_INO_DATA = UBIFS_BLOCK_SIZE;

// Node types.
enum {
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

enum { UBIFS_NO_NODE_GROUP, UBIFS_IN_NODE_GROUP, UBIFS_LAST_OF_NODE_GROUP };
enum { UBIFS_ITYPE_REG, UBIFS_ITYPE_DIR, UBIFS_ITYPE_LNK, UBIFS_ITYPE_BLK, UBIFS_ITYPE_CHR, UBIFS_ITYPE_FIFO,
       UBIFS_ITYPE_SOCK, UBIFS_ITYPES_CNT };
enum { UBIFS_KEY_HASH_R5, UBIFS_KEY_HASH_TEST };
enum { UBIFS_SIMPLE_KEY_FMT };
enum { UBIFS_COMPR_NONE, UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_TYPES_CNT };
enum { UBIFS_INO_KEY, UBIFS_DATA_KEY, UBIFS_DENT_KEY, UBIFS_XENT_KEY, UBIFS_TRUN_KEY, UBIFS_INVALID_KEY,
       UBIFS_KEY_TYPES_CNT };

// Inode flags.
inline constexpr u32 UBIFS_COMPR_FL = 0x01;
inline constexpr u32 UBIFS_SYNC_FL = 0x02;
inline constexpr u32 UBIFS_IMMUTABLE_FL = 0x04;
inline constexpr u32 UBIFS_APPEND_FL = 0x08;
inline constexpr u32 UBIFS_DIRSYNC_FL = 0x10;
inline constexpr u32 UBIFS_XATTR_FL = 0x20;
inline constexpr u32 UBIFS_CRYPT_FL = 0x40;

// Superblock flags.
inline constexpr u32 UBIFS_FLG_BIGLPT = 0x02;
inline constexpr u32 UBIFS_FLG_SPACE_FIXUP = 0x04;
inline constexpr u32 UBIFS_FLG_DOUBLE_HASH = 0x08;
inline constexpr u32 UBIFS_FLG_ENCRYPTION = 0x10;
inline constexpr u32 UBIFS_FLG_MASK = 0x1E;

// Master flags.
inline constexpr u32 UBIFS_MST_DIRTY = 0x01;
inline constexpr u32 UBIFS_MST_NO_ORPHS = 0x02;
inline constexpr u32 UBIFS_MST_RCVRY = 0x04;

// Node sizes.
inline constexpr int UBIFS_CH_SZ = 24;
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
inline constexpr int UBIFS_MAX_DENT_NODE_SZ = UBIFS_DENT_NODE_SZ + UBIFS_MAX_NLEN + 1;
inline constexpr int UBIFS_MAX_NODE_SZ = UBIFS_MAX_INO_NODE_SZ;

inline constexpr int UBIFS_SK_LEN = 8;
inline constexpr int UBIFS_MAX_KEY_LEN = 16;
inline constexpr int UBIFS_S_KEY_BLOCK_BITS = 29;
inline constexpr u32 UBIFS_S_KEY_BLOCK_MASK = 0x1FFFFFFF;
inline constexpr u32 UBIFS_S_KEY_HASH_MASK = 0x1FFFFFFF;

// Field offsets of the nodes read and written field by field.
namespace ubifs_off {
// Common header.
inline constexpr int magic = 0, crc = 4, sqnum = 8, len = 16, node_type = 20, group_type = 21;
// Padding node.
inline constexpr int pad_len = 24;
// Data node.
inline constexpr int dn_key = 24, dn_size = 40, dn_compr_type = 44;
// Index node.
inline constexpr int idx_child_cnt = 24, idx_level = 26, idx_branches = 28;
// Superblock node.
inline constexpr int sb_key_hash = 26, sb_key_fmt = 27, sb_flags = 28, sb_min_io_size = 32, sb_leb_size = 36,
                     sb_leb_cnt = 40, sb_max_leb_cnt = 44, sb_max_bud_bytes = 48, sb_log_lebs = 56,
                     sb_lpt_lebs = 60, sb_orph_lebs = 64, sb_jhead_cnt = 68, sb_fanout = 72, sb_lsave_cnt = 76,
                     sb_fmt_version = 80, sb_default_compr = 84, sb_rp_uid = 88, sb_rp_gid = 92, sb_rp_size = 96,
                     sb_time_gran = 104, sb_uuid = 108, sb_ro_compat_version = 124;
// Master node.
inline constexpr int mst_highest_inum = 24, mst_cmt_no = 32, mst_flags = 40, mst_log_lnum = 44, mst_root_lnum = 48,
                     mst_root_offs = 52, mst_root_len = 56, mst_gc_lnum = 60, mst_ihead_lnum = 64,
                     mst_ihead_offs = 68, mst_index_size = 72, mst_total_free = 80, mst_total_dirty = 88,
                     mst_total_used = 96, mst_total_dead = 104, mst_total_dark = 112, mst_lpt_lnum = 120,
                     mst_lpt_offs = 124, mst_nhead_lnum = 128, mst_nhead_offs = 132, mst_ltab_lnum = 136,
                     mst_ltab_offs = 140, mst_lsave_lnum = 144, mst_lsave_offs = 148, mst_lscan_lnum = 152,
                     mst_empty_lebs = 156, mst_idx_lebs = 160, mst_leb_cnt = 164;
// Inode node.
inline constexpr int ino_key = 24, ino_creat_sqnum = 40, ino_size = 48, ino_atime_sec = 56, ino_ctime_sec = 64,
                     ino_mtime_sec = 72, ino_atime_nsec = 80, ino_ctime_nsec = 84, ino_mtime_nsec = 88,
                     ino_nlink = 92, ino_uid = 96, ino_gid = 100, ino_mode = 104, ino_flags = 108,
                     ino_data_len = 112, ino_xattr_cnt = 116, ino_xattr_size = 120, ino_xattr_names = 128,
                     ino_compr_type = 132, ino_data = 160;
// Directory and extended-attribute entry nodes.
inline constexpr int dent_key = 24, dent_inum = 40, dent_type = 49, dent_nlen = 50, dent_cookie = 52,
                     dent_name = 56;
// Truncation node.
inline constexpr int trun_inum = 24, trun_old_size = 40, trun_new_size = 48;
// Reference node.
inline constexpr int ref_lnum = 24, ref_offs = 28, ref_jhead = 32;
// Commit-start and orphan nodes.
inline constexpr int cs_cmt_no = 24, orph_cmt_no = 24, orph_inos = 32;
}  // namespace ubifs_off

// Little-endian field access at a byte offset of a node.
inline u16 get_le16(const void *p, int off) {
  const u8 *b = static_cast<const u8 *>(p) + off;
  return static_cast<u16>(b[0] | b[1] << 8);
}
inline u32 get_le32(const void *p, int off) {
  const u8 *b = static_cast<const u8 *>(p) + off;
  return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
         static_cast<u32>(b[3]) << 24;
}
inline u64 get_le64(const void *p, int off) {
  return static_cast<u64>(get_le32(p, off)) | static_cast<u64>(get_le32(p, off + 4)) << 32;
}
inline void put_le16(void *p, int off, u16 v) {
  u8 *b = static_cast<u8 *>(p) + off;
  b[0] = static_cast<u8>(v);
  b[1] = static_cast<u8>(v >> 8);
}
inline void put_le32(void *p, int off, u32 v) {
  u8 *b = static_cast<u8 *>(p) + off;
  for (int i = 0; i < 4; i++)
    b[i] = static_cast<u8>(v >> (8 * i));
}
inline void put_le64(void *p, int off, u64 v) {
  put_le32(p, off, static_cast<u32>(v));
  put_le32(p, off + 4, static_cast<u32>(v >> 32));
}

inline int ubifs_node_type(const void *node) { return static_cast<const u8 *>(node)[ubifs_off::node_type]; }
inline int ubifs_node_len(const void *node) { return static_cast<int>(get_le32(node, ubifs_off::len)); }
inline u64 ubifs_node_sqnum(const void *node) { return get_le64(node, ubifs_off::sqnum); }

// Keys of the simple format: word 0 the inode number, word 1 the type in the
// top 3 bits and the block number or name hash below.
struct ubifs_key {
  u32 u32_[2];
};

inline constexpr u32 UBIFS_KEY_DEADBEAF = 0xDEADBEAF;

inline void ino_key_init(ubifs_key *k, u32 inum) { *k = {{inum, 0}}; }
inline void data_key_init(ubifs_key *k, u32 inum, u32 block) {
  *k = {{inum, (block & UBIFS_S_KEY_BLOCK_MASK) | static_cast<u32>(UBIFS_DATA_KEY) << UBIFS_S_KEY_BLOCK_BITS}};
}
inline void dent_key_init_hash(ubifs_key *k, u32 inum, u32 hash) {
  *k = {{inum, (hash & UBIFS_S_KEY_HASH_MASK) | static_cast<u32>(UBIFS_DENT_KEY) << UBIFS_S_KEY_BLOCK_BITS}};
}
inline void xent_key_init_hash(ubifs_key *k, u32 inum, u32 hash) {
  *k = {{inum, (hash & UBIFS_S_KEY_HASH_MASK) | static_cast<u32>(UBIFS_XENT_KEY) << UBIFS_S_KEY_BLOCK_BITS}};
}
inline void invalid_key_init(ubifs_key *k) { *k = {{UBIFS_KEY_DEADBEAF, UBIFS_INVALID_KEY}}; }
inline int key_type(const ubifs_key *k) { return static_cast<int>(k->u32_[1] >> UBIFS_S_KEY_BLOCK_BITS); }
inline u32 key_inum(const ubifs_key *k) { return k->u32_[0]; }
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
  if (full)
    for (int i = 8; i < UBIFS_MAX_KEY_LEN; i++)
      static_cast<u8 *>(node)[off + i] = 0;
}

// The name hashes; results 0 to 2 never occur.
inline u32 key_r5_hash(const char *s, int len) {
  u32 a = 0;
  for (int i = 0; i < len; i++) {
    s32 c = static_cast<signed char>(s[i]);
    a += static_cast<u32>(c * 16) + static_cast<u32>(c >> 4);
    a *= 11;
  }
  a &= UBIFS_S_KEY_HASH_MASK;
  return a <= 2 ? a + 3 : a;
}

inline u32 key_test_hash(const char *s, int len) {
  u32 a = 0;
  int n = len < 4 ? len : 4;
  for (int i = 0; i < n; i++)
    a |= static_cast<u32>(static_cast<u8>(s[i])) << (24 - 8 * i);
  a &= UBIFS_S_KEY_HASH_MASK;
  return a <= 2 ? a + 3 : a;
}

inline int ubifs_idx_node_sz(int child_cnt, int key_len) {
  return UBIFS_IDX_NODE_SZ + child_cnt * (UBIFS_BRANCH_SZ + key_len);
}

}  // namespace zavik
