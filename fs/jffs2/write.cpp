// Writing nodes: data nodes and directory entries placed at the end of the
// next block, retried once in new space when the flash write fails, and the
// composite steps the directory operations are made of (new inode numbers,
// creating, linking and unlinking names).
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/bug.h>
#include <zavik/crc32.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/uio.h>

#include "nodelist.h"

namespace zavik {

namespace {

// Free space is the tail of c->nextblock, so the first unwritten byte lies free_size before the
// block's end. With offset 0x20000, sector_size 0x10000 and free_size 0x4000 the answer is
// 0x2c000. c->nextblock must be set, which is why the writers need a reservation first.
u32 next_free_ofs(jffs2_sb_info *c) {
  jffs2_eraseblock *jeb = c->nextblock;
  return jeb->offset + c->sector_size - jeb->free_size;
}

// Records a failed write's space as dirt (only when bytes reached flash).
void write_failed(jffs2_sb_info *c, u32 flash_ofs, u32 len, int ret, size_t retlen) {
  pr_notice("Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n", static_cast<size_t>(len), flash_ofs,
            ret, retlen);
  // The whole padded length is given up even after a partial write, and the record has no owning
  // inode.
  if (retlen)
    (void)jffs2_add_physical_node_ref(c, flash_ofs | REF_OBSOLETE, PAD(len), nullptr);
  else
    pr_notice("Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n", flash_ofs);
}

}  // namespace

// Prepares a new inode in memory without writing anything: it takes a number, registers the cache
// entry and fills the start of ri. The node checksum is left to jffs2_do_create, because the
// caller may still change other fields. highest_ino moves only after the allocation succeeds, so
// -ENOMEM uses up no number.
int jffs2_do_new_inode(jffs2_sb_info *c, jffs2_inode_info *f, u32 mode, jffs2_raw_inode *ri) {
  const u32 ino = jffs2_new_ino(c);
  if (!ino)
    return -ENOSPC;
  jffs2_inode_cache *ic = jffs2_alloc_inode_cache();
  if (!ic)
    return -ENOMEM;
  memset(ic, 0, sizeof(*ic));
  ic->ino = c->highest_ino = ino;
  f->inocache = ic;
  ic->pino_nlink = 1;
  // An inode's node list ends in a pointer back to its owner rather than in null, so a list that
  // points straight at ic is empty.
  ic->nodes = reinterpret_cast<jffs2_raw_node_ref *>(ic);
  ic->state = INO_STATE_PRESENT;
  jffs2_add_ino_cache(c, ic);
  ri->ino = ic->ino;
  ri->magic = JFFS2_MAGIC_BITMASK;
  ri->nodetype = JFFS2_NODETYPE_INODE;
  ri->totlen = sizeof(*ri);
  ri->hdr_crc = jffs2_hdr_crc(ri->magic, ri->nodetype, ri->totlen);
  ri->mode = mode;
  // Both versions must match: jffs2_write_dnode treats a node older than highest_version on its
  // first pass as a bug.
  f->highest_version = 1;
  ri->version = 1;
  return 0;
}

// Writes one inode node and returns its in-memory record, which the caller then owns, or an
// ERR_PTR. The caller must have reserved space, filled in the version and checksums and, outside
// the collector, hold f->sem, since a retry may drop and retake it.
jffs2_full_dnode *jffs2_write_dnode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_inode *ri, const u8 *data,
                                    u32 datalen, int alloc_mode) {
  if (ri->totlen != sizeof(*ri) + datalen)
    jffs2_warn("%s(): ri->totlen (0x%08x) != sizeof(*ri) (0x%08zx) + datalen (0x%08x)\n", "jffs2_write_dnode",
               ri->totlen, sizeof(*ri), datalen);
  jffs2_full_dnode *fn = jffs2_alloc_full_dnode();
  if (!fn)
    return ERR_PTR<jffs2_full_dnode>(-ENOMEM);
  kvec vecs[2] = {{ri, sizeof(*ri)}, {const_cast<u8 *>(data), datalen}};
  // An inode node without data, as jffs2_do_create writes it, goes out as the header alone.
  const unsigned long cnt = (!datalen || !data) ? 1 : 2;
  int retried = 0;
retry:
  // Worked out afresh on each pass, since the failed write and the new reservation can both move
  // the place to write.
  const u32 flash_ofs = next_free_ofs(c);
  // On the first pass the version is current. During a retry f->sem was dropped, so another writer
  // may have gone ahead: if this node held 7 and the other took 8, this one becomes 9, or it would
  // lose to the other as older. The version lies under node_crc, so that is computed again.
  if (alloc_mode != ALLOC_GC && ri->version < f->highest_version) {
    BUG_ON(!retried);
    if (!jffs2_version_left(f)) {
      jffs2_free_full_dnode(fn);
      return ERR_PTR<jffs2_full_dnode>(-ENOSPC);
    }
    ri->version = ++f->highest_version;
    ri->node_crc = crc32_le(0, ri, sizeof(*ri) - 8);
  }
  size_t retlen = 0;
  int ret = jffs2_flash_writev(c, vecs, cnt, flash_ofs, &retlen, alloc_mode == ALLOC_GC ? 0 : f->inocache->ino);
  // A short write counts as a failure even when ret is 0; if no retry follows, the caller then
  // gets -EIO.
  if (ret || retlen != sizeof(*ri) + datalen) {
    write_failed(c, flash_ofs, sizeof(*ri) + datalen, ret, retlen);
    // ALLOC_NORETRY hands the failure straight back, for callers such as jffs2_write_inode_range
    // that must rebuild the node for a new reservation. The collector reserves through its own
    // function and keeps the semaphore.
    if (!retried && alloc_mode != ALLOC_NORETRY) {
      u32 dummy;
      retried = 1;
      if (alloc_mode == ALLOC_GC) {
        ret = jffs2_reserve_space_gc(c, sizeof(*ri) + datalen, &dummy, JFFS2_SUMMARY_INODE_SIZE);
      } else {
        // The caller's sem and reservation are given back while new room is
        // found, and held again after.
        mutex_unlock(&f->sem);
        jffs2_complete_reservation(c);
        ret = jffs2_reserve_space(c, sizeof(*ri) + datalen, &dummy, alloc_mode, JFFS2_SUMMARY_INODE_SIZE);
        mutex_lock(&f->sem);
      }
      if (!ret)
        goto retry;
    }
    jffs2_free_full_dnode(fn);
    return ERR_PTR<jffs2_full_dnode>(ret ? ret : -EIO);
  }
  // A whole page, or a tail that starts a page and reaches the end of the
  // file, may be copied as it is when collected.
  const bool pristine = ri->dsize >= JFFS2_PAGE_SIZE ||
                        (!(ri->offset & (JFFS2_PAGE_SIZE - 1)) && ri->offset + ri->dsize == ri->isize);
  // With 4096-byte pages, 100 bytes at offset 8192 in a file of 8292 bytes are pristine; the same
  // bytes in a longer file are normal, since later data may be merged with them.
  jffs2_raw_node_ref *raw = jffs2_add_physical_node_ref(c, flash_ofs | (pristine ? REF_PRISTINE : REF_NORMAL),
                                                        PAD(sizeof(*ri) + datalen), f->inocache);
  if (IS_ERR(raw)) {
    jffs2_free_full_dnode(fn);
    return ERR_CAST<jffs2_full_dnode>(raw);
  }
  fn->raw = raw;
  fn->ofs = ri->offset;
  fn->size = ri->dsize;
  fn->frags = 0;
  return fn;
}

// Writes a directory entry much as jffs2_write_dnode writes data, and returns a record with its
// own terminated copy of the name. rd stays with the caller, which may free it as soon as this
// returns.
jffs2_full_dirent *jffs2_write_dirent(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_dirent *rd, const u8 *name,
                                      u32 namelen, int alloc_mode) {
  // The in-memory name is a terminated string, so an embedded zero would cut it short.
  if (memchr(name, 0, namelen)) {
    printk(KERN_CRIT "Error in jffs2_write_dirent() -- name contains zero bytes!\n");
    printk(KERN_CRIT "Directory inode #%u, name at *0x%p \"%s\"->ino #%u, name_crc 0x%08x\n", rd->pino,
           static_cast<const void *>(name), name, rd->ino, rd->name_crc);
    WARN_ON(1);
    return ERR_PTR<jffs2_full_dirent>(-EIO);
  }
  kvec vecs[2] = {{rd, sizeof(*rd)}, {const_cast<u8 *>(name), namelen}};
  jffs2_full_dirent *fd = jffs2_alloc_full_dirent(static_cast<int>(namelen) + 1);
  if (!fd)
    return ERR_PTR<jffs2_full_dirent>(-ENOMEM);
  fd->version = rd->version;
  fd->ino = rd->ino;
  fd->nhash = full_name_hash(nullptr, reinterpret_cast<const char *>(name), namelen);
  fd->type = rd->type;
  memcpy(fd->name, name, namelen);
  fd->name[namelen] = 0;
  int retried = 0;
retry:
  const u32 flash_ofs = next_free_ofs(c);
  if (alloc_mode != ALLOC_GC && rd->version < f->highest_version) {
    BUG_ON(!retried);
    if (!jffs2_version_left(f)) {
      jffs2_free_full_dirent(fd);
      return ERR_PTR<jffs2_full_dirent>(-ENOSPC);
    }
    // fd copied the version before the first attempt, so both records must take the new one.
    rd->version = ++f->highest_version;
    fd->version = rd->version;
    rd->node_crc = crc32_le(0, rd, sizeof(*rd) - 8);
  }
  size_t retlen = 0;
  int ret = jffs2_flash_writev(c, vecs, 2, flash_ofs, &retlen, alloc_mode == ALLOC_GC ? 0 : rd->pino);
  if (ret || retlen != sizeof(*rd) + namelen) {
    write_failed(c, flash_ofs, sizeof(*rd) + namelen, ret, retlen);
    if (!retried) {
      u32 dummy;
      retried = 1;
      if (alloc_mode == ALLOC_GC) {
        ret = jffs2_reserve_space_gc(c, sizeof(*rd) + namelen, &dummy, JFFS2_SUMMARY_DIRENT_SIZE(namelen));
      } else {
        // As for a data node: the caller's sem is dropped meanwhile.
        mutex_unlock(&f->sem);
        jffs2_complete_reservation(c);
        ret = jffs2_reserve_space(c, sizeof(*rd) + namelen, &dummy, alloc_mode, JFFS2_SUMMARY_DIRENT_SIZE(namelen));
        mutex_lock(&f->sem);
      }
      if (!ret)
        goto retry;
    }
    jffs2_free_full_dirent(fd);
    return ERR_PTR<jffs2_full_dirent>(ret ? ret : -EIO);
  }
  // An entry with ino 0 records a deletion. It is kept out of the pristine state so that the
  // collector examines it instead of copying it as it is.
  jffs2_raw_node_ref *raw = jffs2_add_physical_node_ref(c, flash_ofs | (rd->ino ? REF_PRISTINE : REF_NORMAL),
                                                        PAD(sizeof(*rd) + namelen), f->inocache);
  if (IS_ERR(raw)) {
    jffs2_free_full_dirent(fd);
    return ERR_CAST<jffs2_full_dirent>(raw);
  }
  fd->raw = raw;
  return fd;
}

// Takes over fn. On failure fn has been marked obsolete and freed, so the caller must not touch it
// again.
int jffs2_add_data_dnode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fn) {
  const int ret = jffs2_add_full_dnode_to_inode(c, f, fn);
  // A data node's header also carries the inode's attributes, so the separate metadata node is
  // superseded.
  if (f->metadata) {
    jffs2_mark_node_obsolete(c, f->metadata->raw);
    jffs2_free_full_dnode(f->metadata);
    f->metadata = nullptr;
  }
  if (ret) {
    jffs2_mark_node_obsolete(c, fn->raw);
    jffs2_free_full_dnode(fn);
  }
  return ret;
}

// Stores a range as a series of nodes, none crossing a page boundary, each with its own
// reservation. With 4096-byte pages, 5000 bytes at offset 4000 go out as 96, 4096 and 808 if each
// piece fits whole. *retlen is set on failure too and counts the bytes stored before it.
int jffs2_write_inode_range(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_inode *ri, u8 *buf, u32 offset,
                            u32 writelen, u32 *retlen) {
  int ret = 0;
  u32 writtenlen = 0;
  while (writelen) {
    jffs2_full_dnode *fn;
    u8 *comprbuf = nullptr;
    u32 alloclen;
    u32 datalen, cdatalen;
    // Declared inside the loop, so each piece gets a retry of its own.
    int retried = 0;
  retry:
    if (!jffs2_version_left(f)) {
      ret = -ENOSPC;
      break;
    }
    ret = jffs2_reserve_space(c, sizeof(*ri) + 128, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
    if (ret)
      break;
    {
      mutex_guard sem(&f->sem);
      // Checked again because another writer may have used the last version before the semaphore
      // was taken. The order is reservation first, then semaphore, as in write_entry_held.
      if (!jffs2_version_left(f)) {
        jffs2_complete_reservation(c);
        ret = -ENOSPC;
        break;
      }
      datalen = JFFS2_PAGE_SIZE - (offset & (JFFS2_PAGE_SIZE - 1));
      if (datalen > writelen)
        datalen = writelen;
      // cdatalen starts as the room for stored bytes: with 1000 bytes granted beyond the header
      // and 4096 to write, it is 1000. jffs2_compress gets both lengths by pointer and may change
      // them, so the node fields are filled only afterwards.
      cdatalen = alloclen - sizeof(*ri) < datalen ? alloclen - static_cast<u32>(sizeof(*ri)) : datalen;
      const u16 comprtype = jffs2_compress(c, f, buf, &comprbuf, &datalen, &cdatalen);
      ri->magic = JFFS2_MAGIC_BITMASK;
      ri->nodetype = JFFS2_NODETYPE_INODE;
      ri->totlen = sizeof(*ri) + cdatalen;
      ri->hdr_crc = jffs2_hdr_crc(ri->magic, ri->nodetype, ri->totlen);
      ri->ino = f->inocache->ino;
      ri->version = ++f->highest_version;
      // The end in 64 bits: at the top of the file it is 2^32 at most, which
      // 32 bits would make a size of 0.
      const u64 wend = static_cast<u64>(offset) + datalen;
      // The size only grows here: 500 bytes at offset 1000 leave a 5000-byte file at 5000.
      if (wend > ri->isize)
        ri->isize = wend > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(wend);
      ri->offset = offset;
      ri->csize = cdatalen;
      ri->dsize = datalen;
      ri->compr = static_cast<u8>(comprtype & 0xff);
      ri->usercompr = static_cast<u8>(comprtype >> 8);
      ri->node_crc = crc32_le(0, ri, sizeof(*ri) - 8);
      // Covers the bytes as stored, after compression, not the caller's data.
      ri->data_crc = crc32_le(0, comprbuf, cdatalen);
      fn = jffs2_write_dnode(c, f, ri, comprbuf, cdatalen, ALLOC_NORETRY);
      jffs2_free_comprbuf(comprbuf, buf);
      ret = IS_ERR(fn) ? PTR_ERR<int>(fn) : jffs2_add_data_dnode(c, f, fn);
    }
    jffs2_complete_reservation(c);
    if (ret) {
      // Only a failed write is retried, with a new reservation and a new compression. When adding
      // the node fails, fn is not an error pointer, though already freed, and the loop ends.
      if (IS_ERR(fn) && !retried) {
        retried = 1;
        goto retry;
      }
      break;
    }
    // Without this stop writelen would never shrink and the loop would not end.
    if (!datalen) {
      jffs2_warn("Eep. We didn't actually write any data in jffs2_write_inode_range()\n");
      ret = -EIO;
      break;
    }
    // Progress counts uncompressed bytes, since offset and buf refer to the file's contents.
    writtenlen += datalen;
    offset += datalen;
    writelen -= datalen;
    buf += datalen;
  }
  *retlen = writtenlen;
  return ret;
}

namespace {

// Fills a directory entry of dir_f naming ino; the caller holds dir_f's sem.
void fill_dirent(jffs2_raw_dirent *rd, jffs2_inode_info *dir_f, u32 ino, u8 type, u32 mctime, const char *name,
                 u32 namelen) {
  rd->magic = JFFS2_MAGIC_BITMASK;
  rd->nodetype = JFFS2_NODETYPE_DIRENT;
  rd->totlen = sizeof(*rd) + namelen;
  rd->hdr_crc = jffs2_hdr_crc(rd->magic, rd->nodetype, rd->totlen);
  rd->pino = dir_f->inocache->ino;
  // The version is taken under the directory's semaphore, which keeps it the highest until the
  // write.
  rd->version = ++dir_f->highest_version;
  rd->ino = ino;
  rd->mctime = mctime;
  // The field is 8 bits wide, so namelen must not exceed 255.
  rd->nsize = static_cast<u8>(namelen);
  rd->type = type;
  rd->unused[0] = rd->unused[1] = 0;
  rd->node_crc = crc32_le(0, rd, sizeof(*rd) - 8);
  rd->name_crc = crc32_le(0, name, namelen);
}

}  // namespace

namespace {

// Reserves room for an entry of dir_f naming ino (0: a deletion), writes
// it and adds it to the directory's list. On success the reservation is
// held and dir_f's sem is taken; on failure neither is.
int write_entry_held(jffs2_sb_info *c, jffs2_inode_info *dir_f, u32 ino, u8 type, u32 mctime, const char *name,
                     u32 namelen, int prio) {
  // A cheap early test that avoids a pointless reservation; the one under the semaphore below
  // decides.
  if (!jffs2_version_left(dir_f))
    return -ENOSPC;
  jffs2_raw_dirent *rd = jffs2_alloc_raw_dirent();
  if (!rd)
    return -ENOMEM;
  u32 alloclen;
  const int ret = jffs2_reserve_space(c, sizeof(*rd) + namelen, &alloclen, prio, JFFS2_SUMMARY_DIRENT_SIZE(namelen));
  if (ret) {
    jffs2_free_raw_dirent(rd);
    return ret;
  }
  mutex_lock(&dir_f->sem);
  if (!jffs2_version_left(dir_f)) {
    jffs2_free_raw_dirent(rd);
    jffs2_complete_reservation(c);
    mutex_unlock(&dir_f->sem);
    return -ENOSPC;
  }
  fill_dirent(rd, dir_f, ino, type, mctime, name, namelen);
  jffs2_full_dirent *fd = jffs2_write_dirent(c, dir_f, rd, reinterpret_cast<const u8 *>(name), namelen, prio);
  jffs2_free_raw_dirent(rd);
  if (IS_ERR(fd)) {
    jffs2_complete_reservation(c);
    mutex_unlock(&dir_f->sem);
    return PTR_ERR<int>(fd);
  }
  jffs2_add_fd_to_dents(c, dir_f, fd);
  return 0;
}

}  // namespace

// Wraps write_entry_held for callers with nothing more to do under the reservation, releasing both
// it and the semaphore.
int jffs2_write_named_entry(jffs2_sb_info *c, jffs2_inode_info *dir_f, u32 ino, u8 type, u32 mctime,
                            const char *name, u32 namelen, int prio) {
  const int ret = write_entry_held(c, dir_f, ino, type, mctime, name, namelen, prio);
  if (ret)
    return ret;
  jffs2_complete_reservation(c);
  mutex_unlock(&dir_f->sem);
  return 0;
}

// Writes the inode node first and the name second, each under its own reservation, so an
// interruption between them leaves an inode without a name rather than a name without an inode. If
// the second step fails, the inode node has already been written.
int jffs2_do_create(jffs2_sb_info *c, jffs2_inode_info *dir_f, jffs2_inode_info *f, jffs2_raw_inode *ri,
                    const char *name, u32 namelen) {
  u32 alloclen;
  int ret = jffs2_reserve_space(c, sizeof(*ri), &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
  if (ret)
    return ret;
  jffs2_full_dnode *fn;
  {
    mutex_guard sem(&f->sem);
    ri->data_crc = 0;
    ri->node_crc = crc32_le(0, ri, sizeof(*ri) - 8);
    fn = jffs2_write_dnode(c, f, ri, nullptr, 0, ALLOC_NORMAL);
    // From here the inode owns the record, until jffs2_add_data_dnode replaces it with data.
    if (!IS_ERR(fn))
      f->metadata = fn;
  }
  jffs2_complete_reservation(c);
  if (IS_ERR(fn))
    return PTR_ERR<int>(fn);
  return jffs2_write_named_entry(c, dir_f, ri->ino, 8, ri->ctime, name, namelen, ALLOC_NORMAL);
}

// Removes a name by writing an entry with ino 0, then updates the inode it named. The reservation
// is held until that update is done. Without dead_f only the deletion entry is written.
int jffs2_do_unlink(jffs2_sb_info *c, jffs2_inode_info *dir_f, const char *name, u32 namelen,
                    jffs2_inode_info *dead_f, u32 time) {
  const int ret = write_entry_held(c, dir_f, 0, 0, time, name, namelen, ALLOC_DELETION);
  if (ret)
    return ret;
  // Released before dead_f's semaphore is taken, so the two are not held together here.
  mutex_unlock(&dir_f->sem);

  if (dead_f && dead_f->inocache) {
    mutex_guard sem(&dead_f->sem);
    if (S_ISDIR(OFNI_EDONI_2SFFJ(dead_f)->i_mode)) {
      while (dead_f->dents) {
        jffs2_full_dirent *d = dead_f->dents;
        dead_f->dents = d->next;
        // Deletion entries with ino 0 may remain in an empty directory; a nonzero ino means a name
        // still in use.
        if (d->ino)
          jffs2_warn("Deleting inode #%u with active dentry \"%s\"->ino #%u\n", dead_f->inocache->ino, d->name,
                     d->ino);
        if (d->raw)
          jffs2_mark_node_obsolete(c, d->raw);
        jffs2_free_full_dirent(d);
      }
      dead_f->inocache->pino_nlink = 0;
    } else {
      // When this reaches 0 the inode has no names left, the state jffs2_xattr_delete_inode
      // requires before it drops attributes.
      dead_f->inocache->pino_nlink--;
    }
  }
  jffs2_complete_reservation(c);
  return 0;
}

// Writes the name only; the inode's pino_nlink is left to the caller.
int jffs2_do_link(jffs2_sb_info *c, jffs2_inode_info *dir_f, u32 ino, u8 type, const char *name, u32 namelen,
                  u32 time) {
  return jffs2_write_named_entry(c, dir_f, ino, type, time, name, namelen, ALLOC_NORMAL);
}

}  // namespace zavik
