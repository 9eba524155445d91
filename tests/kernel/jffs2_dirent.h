// Directory entry, data and attribute nodes built as a writer lays them, for the
// tests that plant nodes of their choosing on a flash image (host tests and
// self-tests).
#pragma once

#include <zavik/crc32.h>
#include <zavik/string.h>

#include "../../fs/jffs2/nodelist.h"

namespace zavik {

// Writes the entry of regular file `name`, inode ino in directory pino, at
// out: its length, or 0 when its padded length would pass room.
inline u32 jffs2_test_dirent(u8 *out, size_t room, u32 pino, u32 ino, u32 version, const char *name) {
  const u32 nsize = static_cast<u32>(strlen(name));
  jffs2_raw_dirent rd{};
  if (nsize > 255 || PAD(sizeof(rd) + nsize) > room)
    return 0;
  rd.magic = JFFS2_MAGIC_BITMASK;
  rd.nodetype = JFFS2_NODETYPE_DIRENT;
  rd.totlen = sizeof(rd) + nsize;
  rd.hdr_crc = jffs2_hdr_crc(rd.magic, rd.nodetype, rd.totlen);
  rd.pino = pino;
  rd.version = version;
  rd.ino = ino;
  rd.nsize = static_cast<u8>(nsize);
  rd.type = 8;  // DT_REG
  rd.node_crc = crc32_le(0, &rd, sizeof(rd) - 8);
  rd.name_crc = crc32_le(0, name, nsize);
  memcpy(out, &rd, sizeof(rd));
  memcpy(out + sizeof(rd), name, nsize);
  return rd.totlen;
}

// Writes a datum node of xid with the user name and value (none when name
// is NULL) and a reference node binding xid to inode ino with sequence
// number xseqno at out: the bytes written.
inline u32 jffs2_test_xattr(u8 *out, u32 xid, const char *name, const char *value, u32 ino, u32 xseqno) {
  u32 at = 0;
  if (name) {
    jffs2_raw_xattr rx{};
    const u32 name_len = static_cast<u32>(strlen(name)), value_len = static_cast<u32>(strlen(value));
    rx.magic = JFFS2_MAGIC_BITMASK;
    rx.nodetype = JFFS2_NODETYPE_XATTR;
    rx.totlen = PAD(sizeof(rx) + name_len + 1 + value_len);
    rx.hdr_crc = jffs2_hdr_crc(rx.magic, rx.nodetype, rx.totlen);
    rx.xid = xid;
    rx.version = 1;
    rx.xprefix = JFFS2_XPREFIX_USER;
    rx.name_len = static_cast<u8>(name_len);
    rx.value_len = static_cast<u16>(value_len);
    u8 *data = out + sizeof(rx);
    memcpy(data, name, name_len + 1);
    memcpy(data + name_len + 1, value, value_len);
    rx.data_crc = crc32_le(0, data, name_len + 1 + value_len);
    rx.node_crc = crc32_le(0, &rx, sizeof(rx) - 4);
    memcpy(out, &rx, sizeof(rx));
    at = rx.totlen;
  }
  jffs2_raw_xref rr{};
  rr.magic = JFFS2_MAGIC_BITMASK;
  rr.nodetype = JFFS2_NODETYPE_XREF;
  rr.totlen = sizeof(rr);
  rr.hdr_crc = jffs2_hdr_crc(rr.magic, rr.nodetype, rr.totlen);
  rr.ino = ino;
  rr.xid = xid;
  rr.xseqno = xseqno;
  rr.node_crc = crc32_le(0, &rr, sizeof(rr) - 4);
  memcpy(out + at, &rr, sizeof(rr));
  return at + sizeof(rr);
}

// The shape of a stored data node (no compression; a hole when data is
// NULL, dsize bytes of zeros).
struct jffs2_test_dnode_shape {
  u32 ino, version, mode, isize, offset, dsize;
  const u8 *data;  // dsize bytes, or NULL for a hole
};

// Writes the data node s at out: its padded length, or 0 when that would
// pass room.
inline u32 jffs2_test_dnode(u8 *out, size_t room, const jffs2_test_dnode_shape &s) {
  const u32 csize = s.data ? s.dsize : 0;
  jffs2_raw_inode ri{};
  if (PAD(sizeof(ri) + csize) > room)
    return 0;
  ri.magic = JFFS2_MAGIC_BITMASK;
  ri.nodetype = JFFS2_NODETYPE_INODE;
  ri.totlen = sizeof(ri) + csize;
  ri.hdr_crc = jffs2_hdr_crc(ri.magic, ri.nodetype, ri.totlen);
  ri.ino = s.ino;
  ri.version = s.version;
  ri.mode = s.mode;
  ri.isize = s.isize;
  ri.offset = s.offset;
  ri.csize = csize;
  ri.dsize = s.dsize;
  ri.compr = s.data ? JFFS2_COMPR_NONE : JFFS2_COMPR_ZERO;
  ri.data_crc = csize ? crc32_le(0, s.data, csize) : 0;
  ri.node_crc = crc32_le(0, &ri, sizeof(ri) - 8);
  memcpy(out, &ri, sizeof(ri));
  if (csize)
    memcpy(out + sizeof(ri), s.data, csize);
  memset(out + sizeof(ri) + csize, 0xFF, PAD(sizeof(ri) + csize) - sizeof(ri) - csize);
  return PAD(sizeof(ri) + csize);
}

}  // namespace zavik
