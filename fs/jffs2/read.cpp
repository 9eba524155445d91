// Reading file data: one node's payload fetched, checked and expanded, and
// a byte range assembled from the fragment tree (holes read as zeros).
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/crc32.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "nodelist.h"

namespace zavik {

int jffs2_read_dnode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fd, u8 *buf, int ofs, int len) {
  jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
  if (!ri)
    return -ENOMEM;
  size_t readlen = 0;
  int ret = jffs2_flash_read(c, ref_offset(fd->raw), sizeof(*ri), &readlen, reinterpret_cast<u8 *>(ri));
  if (ret) {
    jffs2_free_raw_inode(ri);
    pr_warn("Error reading node from 0x%08x: %d\n", ref_offset(fd->raw), ret);
    return ret;
  }
  if (readlen != sizeof(*ri)) {
    jffs2_free_raw_inode(ri);
    pr_warn("Short read from 0x%08x: wanted 0x%zx bytes, got 0x%zx\n", ref_offset(fd->raw), sizeof(*ri), readlen);
    return -EIO;
  }
  u32 crc = crc32_le(0, ri, sizeof(*ri) - 8);
  if (crc != ri->node_crc) {
    pr_warn("Node CRC %08x != calculated CRC %08x for node at %08x\n", ri->node_crc, crc, ref_offset(fd->raw));
    jffs2_free_raw_inode(ri);
    return -EIO;
  }
  if (ri->compr == JFFS2_COMPR_ZERO && !ri->dsize && ri->csize) {
    ri->dsize = ri->csize;
    ri->csize = 0;
  }
  u8 *readbuf = nullptr, *decomprbuf = nullptr;
  if (ri->compr == JFFS2_COMPR_ZERO) {
    memset(buf, 0, static_cast<size_t>(len));
    goto out_ri;
  }
  // A node lies within one erase block, so its payload is no larger; a
  // compressed one expands into a buffer of its size, which a size above
  // an erase block cannot be given. Stored data reads only the bytes
  // stored, and a range past the node's data is refused.
  if (ofs < 0 || len < 0 || static_cast<u64>(ofs) + static_cast<u32>(len) > ri->dsize ||
      ri->csize > c->sector_size || (ri->compr != JFFS2_COMPR_NONE && ri->dsize > c->sector_size) ||
      (ri->compr == JFFS2_COMPR_NONE && ri->csize < ri->dsize)) {
    ret = -EIO;
    goto out_ri;
  }
  if (ri->compr == JFFS2_COMPR_NONE && static_cast<u32>(len) == ri->dsize && ri->csize == ri->dsize) {
    readbuf = buf;
  } else {
    readbuf = static_cast<u8 *>(kmalloc(ri->csize ? ri->csize : 1, GFP_KERNEL));
    if (!readbuf) {
      ret = -ENOMEM;
      goto out_ri;
    }
  }
  if (ri->compr != JFFS2_COMPR_NONE) {
    if (static_cast<u32>(len) < ri->dsize) {
      decomprbuf = static_cast<u8 *>(kmalloc(ri->dsize, GFP_KERNEL));
      if (!decomprbuf) {
        ret = -ENOMEM;
        goto out_readbuf;
      }
    } else {
      decomprbuf = buf;
    }
  } else {
    decomprbuf = readbuf;
  }
  ret = jffs2_flash_read(c, ref_offset(fd->raw) + sizeof(*ri), ri->csize, &readlen, readbuf);
  if (!ret && readlen != ri->csize)
    ret = -EIO;
  if (ret)
    goto out_decomprbuf;
  crc = crc32_le(0, readbuf, ri->csize);
  if (crc != ri->data_crc) {
    pr_warn("Data CRC %08x != calculated CRC %08x for node at %08x\n", ri->data_crc, crc, ref_offset(fd->raw));
    ret = -EIO;
    goto out_decomprbuf;
  }
  if (ri->compr != JFFS2_COMPR_NONE) {
    ret = jffs2_decompress(c, f, static_cast<u16>(ri->compr | (ri->usercompr << 8)), readbuf, decomprbuf, ri->csize,
                           ri->dsize);
    if (ret) {
      pr_warn("Error: jffs2_decompress returned %d\n", ret);
      goto out_decomprbuf;
    }
  }
  if (decomprbuf != buf)
    memcpy(buf, decomprbuf + ofs, static_cast<size_t>(len));

out_decomprbuf:
  if (decomprbuf != buf && decomprbuf != readbuf)
    kfree(decomprbuf);
out_readbuf:
  if (readbuf != buf)
    kfree(readbuf);
out_ri:
  jffs2_free_raw_inode(ri);
  return ret;
}

int jffs2_read_inode_range(jffs2_sb_info *c, jffs2_inode_info *f, u8 *buf, u32 offset, u32 len) {
  // Ends are counted in 64 bits: the last page of a 4 GiB file ends at
  // 2^32, which 32 bits would make 0, and the page would be left unfilled.
  const u64 end = static_cast<u64>(offset) + len;
  u64 pos = offset;
  jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, offset);
  while (pos < end) {
    const u64 fragend = frag ? static_cast<u64>(frag->ofs) + frag->size : 0;
    if (!frag || frag->ofs > pos || fragend <= pos) {
      u64 holesize = end - pos;
      if (frag && frag->ofs > pos && frag->ofs - pos < holesize)
        holesize = frag->ofs - pos;
      memset(buf, 0, static_cast<size_t>(holesize));
      buf += holesize;
      pos += holesize;
      continue;
    }
    const u32 take = static_cast<u32>((fragend < end ? fragend : end) - pos);
    if (!frag->node) {
      memset(buf, 0, take);
    } else {
      const u32 nodeofs = static_cast<u32>(pos) - frag->node->ofs;
      const int ret = jffs2_read_dnode(c, f, frag->node, buf, static_cast<int>(nodeofs), static_cast<int>(take));
      if (ret) {
        memset(buf, 0, take);
        return ret;
      }
    }
    buf += take;
    pos += take;
    frag = frag_next(frag);
  }
  return 0;
}

}  // namespace zavik
