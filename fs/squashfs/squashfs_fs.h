// The SquashFS 4.0 image layout: superblock, inode and directory records and
// the index tables, as stored (every field little-endian), with the
// constants and decoders the readers share.
#pragma once

#include <zavik/kdev_t.h>
#include <zavik/types.h>

namespace zavik {

// Little-endian fields of the image; the processor is big-endian.
constexpr u16 sq_le16(u16 v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // The stored bytes 04 00 load as 0x0400 on a big-endian processor, and the swap gives 4.
  return __builtin_bswap16(v);
#else
  return v;
#endif
}
constexpr u32 sq_le32(u32 v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // The magic's bytes 68 73 71 73 load as 0x68737173 and become 0x73717368, which is what
  // SQUASHFS_MAGIC is compared with.
  return __builtin_bswap32(v);
#else
  return v;
#endif
}
constexpr u64 sq_le64(u64 v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}

inline constexpr u32 SQUASHFS_MAGIC = 0x73717368;  // "hsqs" in file order
inline constexpr int SQUASHFS_MAJOR = 4;
inline constexpr int SQUASHFS_MINOR = 0;
inline constexpr u32 SQUASHFS_START = 0;

inline constexpr int SQUASHFS_METADATA_SIZE = 8192;  // uncompressed metadata block
inline constexpr int SQUASHFS_METADATA_LOG = 13;
inline constexpr int SQUASHFS_NAME_LEN = 256;
inline constexpr int SQUASHFS_DIR_COUNT = 256;       // entries under one header
inline constexpr u32 SQUASHFS_FILE_MAX_SIZE = 1048576;
// Must stay the log of SQUASHFS_FILE_MAX_SIZE. The mount checks the stored log against it before
// shifting 1 by that log, which keeps the shift in range.
inline constexpr int SQUASHFS_FILE_MAX_LOG = 20;
inline constexpr int SQUASHFS_CACHED_FRAGMENTS = 3;
// In the superblock's xattr and lookup table positions this means the table is absent.
inline constexpr u64 SQUASHFS_INVALID_BLK = ~0ull;
inline constexpr u32 SQUASHFS_INVALID_FRAG = 0xffffffffu;
inline constexpr u32 SQUASHFS_INVALID_XATTR = 0xffffffffu;
// A bit number, not a mask: the flag itself is 1 << 10, or 0x400.
inline constexpr int SQUASHFS_COMP_OPTS = 10;          // superblock flag bit: options follow it
inline constexpr int SQUASHFS_COMP_OPTS_MAX = 4096;    // longest stored options

// Metadata length words: bit 15 set means stored uncompressed; a stored
// length of 0 stands for 32768.
inline constexpr u32 SQUASHFS_COMPRESSED_BIT = 1u << 15;
// 0x8064 gives 100 bytes stored uncompressed. 0x8000 has no length bits left, so it gives 32768
// rather than 0.
constexpr int squashfs_compressed_size(u32 word) {
  return (word & ~SQUASHFS_COMPRESSED_BIT) ? static_cast<int>(word & ~SQUASHFS_COMPRESSED_BIT)
                                            : static_cast<int>(SQUASHFS_COMPRESSED_BIT);
}
constexpr bool squashfs_compressed(u32 word) { return !(word & SQUASHFS_COMPRESSED_BIT); }

// Data-block size words: bit 24 set means stored uncompressed; bits 25 to
// 31 must be clear; 0 is a sparse block.
inline constexpr u32 SQUASHFS_COMPRESSED_BIT_BLOCK = 1u << 24;
// 0x01020000 gives 0x20000, that is 131072 bytes stored uncompressed.
constexpr u32 squashfs_compressed_size_block(u32 word) { return word & ~SQUASHFS_COMPRESSED_BIT_BLOCK; }
// A sparse block's word, 0, also yields true here, so callers must single out 0 before they act on
// this.
constexpr bool squashfs_compressed_block(u32 word) { return !(word & SQUASHFS_COMPRESSED_BIT_BLOCK); }
constexpr bool squashfs_block_size_bad(u32 word) { return word & ~(SQUASHFS_COMPRESSED_BIT_BLOCK | 0xffffffu); }

// Inode references: metadata block (relative to the table) and offset.
constexpr u64 squashfs_inode_blk(u64 ref) { return ref >> 16; }
// The reference 0x12340060 names block 0x1234 and offset 0x60. Sixteen bits can hold more than a
// metadata block's 8192 bytes, so the offset needs its own range check.
constexpr int squashfs_inode_offset(u64 ref) { return static_cast<int>(ref & 0xffff); }

// Index arrays: one u64 block position per 8192 bytes of table.
constexpr u32 squashfs_meta_blocks(u32 bytes) { return (bytes + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE; }
constexpr u32 squashfs_id_bytes(u32 ids) { return ids * 4; }
// Ids take 4 bytes, so 2048 fill a block and none straddles two. Id 3000 starts at byte 12000:
// block 1, offset 3808.
constexpr u32 squashfs_id_block(u32 n) { return squashfs_id_bytes(n) / SQUASHFS_METADATA_SIZE; }
constexpr u32 squashfs_id_block_offset(u32 n) { return squashfs_id_bytes(n) % SQUASHFS_METADATA_SIZE; }
// The size of the index array, not of the table: 3000 ids take 12000 bytes, which round up to 2
// blocks and so 16 bytes of positions.
constexpr u32 squashfs_id_block_bytes(u32 ids) { return squashfs_meta_blocks(squashfs_id_bytes(ids)) * 8; }
constexpr u32 squashfs_fragment_bytes(u32 n) { return n * 16; }
// At 16 bytes each, 512 entries fill a block: fragment 600 starts at byte 9600, which is block 1,
// offset 1408.
constexpr u32 squashfs_fragment_index(u32 n) { return squashfs_fragment_bytes(n) / SQUASHFS_METADATA_SIZE; }
constexpr u32 squashfs_fragment_index_offset(u32 n) { return squashfs_fragment_bytes(n) % SQUASHFS_METADATA_SIZE; }
constexpr u32 squashfs_fragment_index_bytes(u32 n) { return squashfs_meta_blocks(squashfs_fragment_bytes(n)) * 8; }
constexpr u32 squashfs_lookup_bytes(u32 n) { return n * 8; }
// At 8 bytes each, 1024 entries fill a block: entry 1500 is in block 1 at offset 3808.
constexpr u32 squashfs_lookup_block(u32 n) { return squashfs_lookup_bytes(n) / SQUASHFS_METADATA_SIZE; }
constexpr u32 squashfs_lookup_block_offset(u32 n) { return squashfs_lookup_bytes(n) % SQUASHFS_METADATA_SIZE; }
constexpr u32 squashfs_lookup_block_bytes(u32 n) { return squashfs_meta_blocks(squashfs_lookup_bytes(n)) * 8; }

// Compression ids.
inline constexpr int ZLIB_COMPRESSION = 1;
inline constexpr int LZMA_COMPRESSION = 2;
inline constexpr int LZO_COMPRESSION = 3;
inline constexpr int XZ_COMPRESSION = 4;
inline constexpr int LZ4_COMPRESSION = 5;
inline constexpr int ZSTD_COMPRESSION = 6;

// Inode kinds.
inline constexpr int SQUASHFS_DIR_TYPE = 1;
inline constexpr int SQUASHFS_REG_TYPE = 2;
inline constexpr int SQUASHFS_SYMLINK_TYPE = 3;
inline constexpr int SQUASHFS_BLKDEV_TYPE = 4;
inline constexpr int SQUASHFS_CHRDEV_TYPE = 5;
inline constexpr int SQUASHFS_FIFO_TYPE = 6;
inline constexpr int SQUASHFS_SOCKET_TYPE = 7;
// From here on come the extended kinds, each 7 above its basic kind: SQUASHFS_REG_TYPE 2 pairs
// with SQUASHFS_LREG_TYPE 9.
inline constexpr int SQUASHFS_LDIR_TYPE = 8;
inline constexpr int SQUASHFS_LREG_TYPE = 9;
inline constexpr int SQUASHFS_LSYMLINK_TYPE = 10;
inline constexpr int SQUASHFS_LBLKDEV_TYPE = 11;
inline constexpr int SQUASHFS_LCHRDEV_TYPE = 12;
inline constexpr int SQUASHFS_LFIFO_TYPE = 13;
inline constexpr int SQUASHFS_LSOCKET_TYPE = 14;
inline constexpr int SQUASHFS_MAX_DIR_TYPE = 7;  // entry types run 0 to 7

// Read raw from the start of the image, so field order and widths are the format. The first 32
// bytes are 4- and 2-byte fields, which leaves the 8-byte ones aligned without padding.
struct squashfs_super_block {
  u32 s_magic;
  u32 inodes;
  u32 mkfs_time;
  u32 block_size;
  u32 fragments;
  u16 compression;
  u16 block_log;
  u16 flags;
  u16 no_ids;
  u16 s_major;
  u16 s_minor;
  u64 root_inode;
  u64 bytes_used;
  u64 id_table_start;
  // When present, this bounds the id table from above even though the attributes are ignored. When
  // absent, bytes_used does.
  u64 xattr_id_table_start;
  u64 inode_table_start;
  u64 directory_table_start;
  u64 fragment_table_start;
  // When absent, the mount sets no export operations and the id table's first block bounds the
  // fragment table instead.
  u64 lookup_table_start;
};
static_assert(sizeof(squashfs_super_block) == 96, "the superblock is 96 bytes");
static_assert(__builtin_offsetof(squashfs_super_block, root_inode) == 32, "root inode at 32");

struct squashfs_base_inode {
  u16 inode_type;
  u16 mode;
  // This and guid are indexes into the id table, not ids, which is how 32-bit ids fit in 16 bits.
  u16 uid;
  u16 guid;
  u32 mtime;
  u32 inode_number;
};
static_assert(sizeof(squashfs_base_inode) == 16, "the base header is 16 bytes");

struct squashfs_ipc_inode {
  squashfs_base_inode base;
  u32 nlink;
};
static_assert(sizeof(squashfs_ipc_inode) == 20, "FIFO and socket records are 20 bytes");

struct squashfs_lipc_inode {
  squashfs_base_inode base;
  u32 nlink;
  u32 xattr;
};
static_assert(sizeof(squashfs_lipc_inode) == 24, "extended FIFO and socket records are 24 bytes");

struct squashfs_dev_inode {
  squashfs_base_inode base;
  u32 nlink;
  u32 rdev;
};
static_assert(sizeof(squashfs_dev_inode) == 24, "device records are 24 bytes");

struct squashfs_ldev_inode {
  squashfs_base_inode base;
  u32 nlink;
  u32 rdev;
  u32 xattr;
};
static_assert(sizeof(squashfs_ldev_inode) == 28, "extended device records are 28 bytes");

struct squashfs_symlink_inode {
  squashfs_base_inode base;
  u32 nlink;
  u32 symlink_size;
};
static_assert(sizeof(squashfs_symlink_inode) == 24, "symbolic-link records are 24 bytes before the target");

struct squashfs_reg_inode {
  squashfs_base_inode base;
  u32 start_block;
  u32 fragment;
  u32 offset;
  u32 file_size;
};
static_assert(sizeof(squashfs_reg_inode) == 32, "regular-file records are 32 bytes before the block list");

// Not the basic record with fields added: positions and sizes widen to 64 bits and a link count
// appears, so the two need separate decoding after the base header.
struct squashfs_lreg_inode {
  squashfs_base_inode base;
  u64 start_block;
  u64 file_size;
  u64 sparse;
  u32 nlink;
  u32 fragment;
  u32 offset;
  u32 xattr;
};
static_assert(sizeof(squashfs_lreg_inode) == 56, "extended regular-file records are 56 bytes");

struct squashfs_dir_inode {
  squashfs_base_inode base;
  u32 start_block;
  u32 nlink;
  u16 file_size;
  u16 offset;
  u32 parent_inode;
};
static_assert(sizeof(squashfs_dir_inode) == 32, "directory records are 32 bytes");

// The fields are ordered differently from squashfs_dir_inode: nlink and file_size come before
// start_block. Only the base header can be read before the kind is known.
struct squashfs_ldir_inode {
  squashfs_base_inode base;
  u32 nlink;
  u32 file_size;
  u32 start_block;
  u32 parent_inode;
  u16 i_count;
  u16 offset;
  u32 xattr;
};
static_assert(sizeof(squashfs_ldir_inode) == 40, "extended directory records are 40 bytes");

struct squashfs_dir_index {
  u32 index;
  u32 start_block;
  u32 size;  // name length - 1
};
static_assert(sizeof(squashfs_dir_index) == 12, "directory index records are 12 bytes before the name");

struct squashfs_dir_entry {
  u16 offset;
  // A signed difference from the inode_number in the header above it, so entries may lie on either
  // side of that number.
  s16 inode_number;
  u16 type;
  u16 size;  // name length - 1
};
static_assert(sizeof(squashfs_dir_entry) == 8, "directory entries are 8 bytes before the name");

struct squashfs_dir_header {
  // A stored 0 means one entry, so a header with nothing under it cannot be expressed.
  // SQUASHFS_DIR_COUNT entries are stored as 255.
  u32 count;  // entries - 1
  u32 start_block;
  u32 inode_number;
};
static_assert(sizeof(squashfs_dir_header) == 12, "directory headers are 12 bytes");

struct squashfs_fragment_entry {
  u64 start_block;
  // Coded like a data-block size word, with bit 24 marking a fragment block stored uncompressed.
  u32 size;
  u32 unused;
};
static_assert(sizeof(squashfs_fragment_entry) == 16, "fragment entries are 16 bytes");

// Device numbers: major in bits 8 to 19; minor in bits 0 to 7 and 20 to 31.
constexpr u32 squashfs_decode_dev(u32 dev) {
  const unsigned major = (dev & 0xfff00u) >> 8;
  // The shift moves bits 20 to 31 down to 8 to 19, and the mask drops the major's bits that land
  // below them. 0x00100803 gives major 8 and minor 0x103, or 259.
  const unsigned minor = (dev & 0xffu) | ((dev >> 12) & 0xfff00u);
  return MKDEV(major, minor);
}

}  // namespace zavik
