// A directory entry node built as a writer lays it, for the tests that plant
// entries of their choosing on a flash image (host tests and self-tests).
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

}  // namespace zavik
