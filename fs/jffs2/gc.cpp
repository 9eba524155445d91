// Garbage collection: a pass first checks the CRCs of one inode whose nodes
// the scan left unchecked; once everything is checked it moves the next
// valid node out of the block being collected, either byte for byte or by
// writing a node with the same information, so that the block can be
// erased when nothing valid is left in it. A thread per writable mount
// runs passes while the wake test asks for them.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/bug.h>
#include <zavik/crc32.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kdev_t.h>
#include <zavik/highmem.h>
#include <zavik/kthread.h>
#include <zavik/pagemap.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/signal.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/timer.h>

#include "nodelist.h"

namespace zavik {

namespace {

// Dirt of 196 bytes or less leaves a block clean for merging.
constexpr u32 ISDIRTY(u32 size) { return size > 196; }

jffs2_inode_info *jffs2_gc_fetch_inode(jffs2_sb_info *c, u32 inum, bool unlinked) {
  super_block *sb = c->os_priv;
  inode *in;
  if (unlinked) {
    // An unlinked inode not in memory is being dropped: wait for that.
    in = ilookup(sb, inum);
    if (!in) {
      jffs2_inode_cache *ic = jffs2_get_ino_cache(c, inum);
      if (ic && ic->state != INO_STATE_CHECKEDABSENT) {
        mutex_unlock(&c->alloc_sem);
        wait_event_timeout(c->inocache_wq, ic->state == INO_STATE_CHECKEDABSENT, HZ);
        mutex_lock(&c->alloc_sem);
      }
      return nullptr;
    }
  } else {
    in = jffs2_iget(sb, inum);
    if (IS_ERR(in))
      return ERR_CAST<jffs2_inode_info>(in);
  }
  if (is_bad_inode(in)) {
    iput(in);
    return ERR_PTR<jffs2_inode_info>(-EIO);
  }
  return JFFS2_INODE_INFO(in);
}

// The eraseblock lists in the order a pass takes them for tick value n.
list_head *jffs2_choose_gc_list(jffs2_sb_info *c, u32 n) {
  if (!list_empty(&c->bad_used_list) && c->nr_free_blocks > c->resv_blocks_gcbad)
    return &c->bad_used_list;
  if (n < 50 && !list_empty(&c->erasable_list))
    return &c->erasable_list;
  if (n < 110 && !list_empty(&c->very_dirty_list))
    return &c->very_dirty_list;
  if (n < 126 && !list_empty(&c->dirty_list))
    return &c->dirty_list;
  list_head *const rest[] = {&c->clean_list, &c->dirty_list, &c->very_dirty_list, &c->erasable_list};
  for (list_head *l : rest) {
    if (!list_empty(l))
      return l;
  }
  return nullptr;
}

jffs2_eraseblock *jffs2_find_gc_block(jffs2_sb_info *c) {
  list_head *nextlist = jffs2_choose_gc_list(c, static_cast<u32>(jiffies % 128));
  if (!nextlist && !list_empty(&c->erasable_pending_wbuf_list)) {
    // Blocks that only wait for the write buffer: flush it and look again.
    (void)jffs2_flush_wbuf_pad(c);
    nextlist = jffs2_choose_gc_list(c, static_cast<u32>(jiffies % 128));
  }
  if (!nextlist)
    return nullptr;
  jffs2_eraseblock *ret = list_entry(nextlist->next, jffs2_eraseblock, list);
  list_del(&ret->list);
  c->gcblock = ret;
  ret->gc_node = ret->first_node;
  if (!ret->gc_node) {
    jffs2_warn("Eep. ret->gc_node for block at 0x%08x is NULL\n", ret->offset);
    BUG();
  }
  if (ret->wasted_size) {
    ret->dirty_size += ret->wasted_size;
    c->wasted_size -= ret->wasted_size;
    c->dirty_size += ret->wasted_size;
    ret->wasted_size = 0;
  }
  return ret;
}

// The block being collected holds a node that cannot move whole: it goes
// back to the list its dirt calls for, to be chosen again later, and keeps
// that node until it is obsolete. Writers count such passes in a row
// (gc_blocks_left) to stop asking for collection when no block can give
// space.
void jffs2_gc_leave_block(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  c->gcblock = nullptr;
  if (jeb->dirty_size >= c->sector_size / 2)
    list_add_tail(&jeb->list, &c->very_dirty_list);
  else if (ISDIRTY(jeb->dirty_size))
    list_add_tail(&jeb->list, &c->dirty_list);
  else
    list_add_tail(&jeb->list, &c->clean_list);
  c->gc_blocks_left++;
}

// A page of the range to move could not be read (garbage_collect_dnode).
constexpr int JFFS2_GC_PAGE_UNREADABLE = 2;

u32 next_free_ofs(jffs2_sb_info *c) {
  jffs2_eraseblock *jeb = c->nextblock;
  return jeb->offset + c->sector_size - jeb->free_size;
}

// Copies node raw as it is. A node of ic that the caller could rewrite is
// copied only into room that a reservation of 196 bytes finds (-EBADFD
// otherwise); one without owner, or a data node whose data cannot be read
// (verbatim), is only ever copied whole, and the latter is copied with its
// data as stored, since reads of it fail either way.
int jffs2_garbage_collect_pristine(jffs2_sb_info *c, jffs2_inode_cache *ic, jffs2_raw_node_ref *raw,
                                   bool verbatim = false) {
  const u32 rawlen = ref_totlen(c, c->gcblock, raw);
  const bool whole = !ic || verbatim;
  if (whole && !jffs2_fits_empty_block(c, rawlen, rawlen))
    return JFFS2_GC_NODE_STAYS;
  u32 alloclen;
  int ret = jffs2_reserve_space_gc(c, whole ? rawlen : (rawlen < 196 ? rawlen : 196), &alloclen, rawlen);
  if (ret)
    return ret;
  if (alloclen < rawlen)
    return -EBADFD;  // the caller rewrites the node in pieces

  u8 *node = static_cast<u8 *>(kmalloc(rawlen, GFP_KERNEL));
  if (!node)
    return -ENOMEM;
  size_t retlen = 0;
  ret = jffs2_flash_read(c, ref_offset(raw), rawlen, &retlen, node);
  if (!ret && retlen != rawlen)
    ret = -EIO;
  if (ret) {
    kfree(node);
    return ret;
  }
  auto *hdr = reinterpret_cast<jffs2_unknown_node *>(node);
  const u32 hcrc = crc32_le(0, node, sizeof(jffs2_unknown_node) - 4);
  if (hcrc != hdr->hdr_crc) {
    jffs2_warn("Header CRC failed on REF_PRISTINE node at 0x%08x: Read 0x%08x, calculated 0x%08x\n", ref_offset(raw),
               hdr->hdr_crc, hcrc);
    goto bail;
  }
  switch (hdr->nodetype) {
    case JFFS2_NODETYPE_INODE: {
      auto *ri = reinterpret_cast<jffs2_raw_inode *>(node);
      u32 crc = crc32_le(0, ri, sizeof(*ri) - 8);
      if (crc != ri->node_crc) {
        jffs2_warn("Node CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                   ref_offset(raw), ri->node_crc, crc);
        goto bail;
      }
      if (ri->dsize && !verbatim) {
        if (ri->csize > rawlen - sizeof(*ri)) {
          jffs2_warn("Data CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                     ref_offset(raw), ri->data_crc, 0u);
          goto bail;
        }
        crc = crc32_le(0, ri->data, ri->csize);
        if (crc != ri->data_crc) {
          jffs2_warn("Data CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                     ref_offset(raw), ri->data_crc, crc);
          goto bail;
        }
      }
      break;
    }
    case JFFS2_NODETYPE_DIRENT: {
      auto *rd = reinterpret_cast<jffs2_raw_dirent *>(node);
      u32 crc = crc32_le(0, rd, sizeof(*rd) - 8);
      if (crc != rd->node_crc) {
        jffs2_warn("Node CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                   ref_offset(raw), rd->node_crc, crc);
        goto bail;
      }
      if (sizeof(*rd) + rd->nsize > rawlen || strnlen(reinterpret_cast<char *>(rd->name), rd->nsize) != rd->nsize) {
        jffs2_warn("Name in dirent node at 0x%08x contains zeroes\n", ref_offset(raw));
        goto bail;
      }
      if (rd->nsize) {
        crc = crc32_le(0, rd->name, rd->nsize);
        if (crc != rd->name_crc) {
          jffs2_warn("Name CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                     ref_offset(raw), rd->name_crc, crc);
          goto bail;
        }
      }
      break;
    }
    default:
      if (ic) {
        jffs2_warn("Unknown node type for REF_PRISTINE node at 0x%08x: 0x%04x\n", ref_offset(raw), hdr->nodetype);
        goto bail;
      }
  }

  {
    int retried = 0;
  retry:
    u32 phys_ofs = next_free_ofs(c);
    retlen = 0;
    ret = jffs2_flash_write(c, phys_ofs, rawlen, &retlen, node);
    if (ret || retlen != rawlen) {
      pr_notice("Write of %d bytes at 0x%08x failed. returned %d, retlen %zd\n", static_cast<int>(rawlen), phys_ofs,
                ret, retlen);
      if (retlen)
        (void)jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, rawlen, nullptr);
      else
        pr_notice("Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n",
                  phys_ofs);
      if (!retried) {
        retried = 1;
        ret = jffs2_reserve_space_gc(c, rawlen, &alloclen, rawlen);
        if (!ret)
          goto retry;
      }
      if (!ret)
        ret = -EIO;
      kfree(node);
      return ret;
    }
    jffs2_raw_node_ref *nraw = jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, rawlen, ic);
    if (IS_ERR(nraw)) {
      kfree(node);
      return PTR_ERR<int>(nraw);
    }
    jffs2_mark_node_obsolete(c, raw);
    kfree(node);
    return 0;
  }

bail:
  kfree(node);
  return -EBADFD;
}

// The file size a collected node records: the end of the last fragment,
// or the inode's size when there is none.
u32 collected_isize(jffs2_inode_info *f) {
  jffs2_node_frag *last = frag_last(&f->fragtree);
  return last ? last->ofs + last->size : static_cast<u32>(OFNI_EDONI_2SFFJ(f)->i_size);
}

void fill_inode_attrs(jffs2_raw_inode *ri, jffs2_inode_info *f) {
  inode *in = OFNI_EDONI_2SFFJ(f);
  ri->mode = in->i_mode;
  ri->uid = static_cast<u16>(in->i_uid);
  ri->gid = static_cast<u16>(in->i_gid);
  ri->atime = static_cast<u32>(in->i_atime.tv_sec);
  ri->ctime = static_cast<u32>(in->i_ctime.tv_sec);
  ri->mtime = static_cast<u32>(in->i_mtime.tv_sec);
}

int jffs2_garbage_collect_metadata(jffs2_sb_info *c, jffs2_eraseblock *, jffs2_inode_info *f,
                                   jffs2_full_dnode *fn) {
  inode *in = OFNI_EDONI_2SFFJ(f);
  u8 dev[4];
  u8 *mdata = nullptr;
  u32 mdatalen = 0;
  int ret;
  if (S_ISBLK(in->i_mode) || S_ISCHR(in->i_mode)) {
    mdatalen = static_cast<u32>(jffs2_encode_dev(dev, in->i_rdev));
    mdata = dev;
  } else if (S_ISLNK(in->i_mode)) {
    // A node claiming more than a link holds (damage; the link reads the
    // target its stored bytes give) is moved with that target.
    const bool damaged = fn->size > JFFS2_MAX_SYMLINK_LEN;
    if (damaged && !f->target)
      return -EIO;
    mdatalen = damaged ? static_cast<u32>(strnlen(f->target, JFFS2_MAX_SYMLINK_LEN)) : fn->size;
    mdata = static_cast<u8 *>(kmalloc(mdatalen ? mdatalen : 1, GFP_KERNEL));
    if (!mdata) {
      pr_warn("kmalloc of mdata failed in jffs2_garbage_collect_metadata()\n");
      return -ENOMEM;
    }
    if (damaged)
      memcpy(mdata, f->target, mdatalen);
    ret = damaged ? 0 : jffs2_read_dnode(c, f, fn, mdata, 0, static_cast<int>(mdatalen));
    if (ret) {
      pr_warn("read of old metadata failed in jffs2_garbage_collect_metadata(): %d\n", ret);
      kfree(mdata);
      return ret;
    }
  }
  u32 alloclen;
  ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + mdatalen, &alloclen, JFFS2_SUMMARY_INODE_SIZE);
  if (ret) {
    pr_warn("jffs2_reserve_space_gc of %zd bytes for garbage_collect_metadata failed: %d\n",
            sizeof(jffs2_raw_inode) + mdatalen, ret);
    goto out;
  }
  {
    jffs2_raw_inode ri;
    memset(&ri, 0, sizeof(ri));
    ri.magic = JFFS2_MAGIC_BITMASK;
    ri.nodetype = JFFS2_NODETYPE_INODE;
    ri.totlen = sizeof(ri) + mdatalen;
    ri.hdr_crc = jffs2_hdr_crc(ri.magic, ri.nodetype, ri.totlen);
    ri.ino = f->inocache->ino;
    ri.version = ++f->highest_version;
    fill_inode_attrs(&ri, f);
    ri.isize = collected_isize(f);
    ri.offset = 0;
    ri.csize = ri.dsize = mdatalen;
    ri.compr = JFFS2_COMPR_NONE;
    ri.node_crc = crc32_le(0, &ri, sizeof(ri) - 8);
    ri.data_crc = mdatalen ? crc32_le(0, mdata, mdatalen) : 0;
    jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, mdata, mdatalen, ALLOC_GC);
    if (IS_ERR(new_fn)) {
      pr_warn("Error writing new dnode: %ld\n", PTR_ERR(new_fn));
      ret = PTR_ERR<int>(new_fn);
      goto out;
    }
    jffs2_mark_node_obsolete(c, fn->raw);
    jffs2_free_full_dnode(fn);
    f->metadata = new_fn;
  }
out:
  if (S_ISLNK(in->i_mode))
    kfree(mdata);
  return ret;
}

int jffs2_garbage_collect_dirent(jffs2_sb_info *c, jffs2_eraseblock *, jffs2_inode_info *f,
                                 jffs2_full_dirent *fd) {
  const u32 namelen = static_cast<u32>(strlen(fd->name));
  jffs2_raw_dirent rd;
  memset(&rd, 0, sizeof(rd));
  rd.nsize = static_cast<u8>(namelen);
  rd.magic = JFFS2_MAGIC_BITMASK;
  rd.nodetype = JFFS2_NODETYPE_DIRENT;
  rd.totlen = sizeof(rd) + namelen;
  rd.hdr_crc = jffs2_hdr_crc(rd.magic, rd.nodetype, rd.totlen);
  rd.pino = f->inocache->ino;
  rd.version = ++f->highest_version;
  rd.ino = fd->ino;
  inode *in = OFNI_EDONI_2SFFJ(f);
  // A directory's times are only recorded when they agree.
  if (in->i_mtime.tv_sec == in->i_ctime.tv_sec)
    rd.mctime = static_cast<u32>(in->i_mtime.tv_sec);
  rd.type = fd->type;
  rd.node_crc = crc32_le(0, &rd, sizeof(rd) - 8);
  rd.name_crc = crc32_le(0, fd->name, namelen);
  u32 alloclen;
  int ret = jffs2_reserve_space_gc(c, sizeof(rd) + namelen, &alloclen, JFFS2_SUMMARY_DIRENT_SIZE(namelen));
  if (ret) {
    pr_warn("jffs2_reserve_space_gc of %zd bytes for garbage_collect_dirent failed: %d\n", sizeof(rd) + namelen,
            ret);
    return ret;
  }
  jffs2_full_dirent *new_fd =
      jffs2_write_dirent(c, f, &rd, reinterpret_cast<const u8 *>(fd->name), namelen, ALLOC_GC);
  if (IS_ERR(new_fd)) {
    pr_warn("jffs2_write_dirent in garbage_collect_dirent failed: %ld\n", PTR_ERR(new_fd));
    return PTR_ERR<int>(new_fd);
  }
  jffs2_add_fd_to_dents(c, f, new_fd);
  return 0;
}

int jffs2_garbage_collect_deletion_dirent(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_inode_info *f,
                                          jffs2_full_dirent *fd) {
  const u32 name_len = static_cast<u32>(strlen(fd->name));
  const u32 name_crc = crc32_le(0, fd->name, name_len);
  const u32 rawlen = ref_totlen(c, jeb, fd->raw);
  u8 *rd_buf = static_cast<u8 *>(kmalloc(rawlen, GFP_KERNEL));
  if (!rd_buf)
    return -ENOMEM;
  // The eraser frees references only under erase_free_sem.
  bool older_live = false;
  {
    mutex_guard erase_free(&c->erase_free_sem);
    for (jffs2_raw_node_ref *raw = f->inocache->nodes; raw != reinterpret_cast<jffs2_raw_node_ref *>(f->inocache);
         raw = raw->next_in_ino) {
      cond_resched();
      if (!ref_obsolete(raw))
        continue;
      if (ref_totlen(c, nullptr, raw) != rawlen)
        continue;
      if (ref_offset(raw) / c->sector_size == ref_offset(fd->raw) / c->sector_size)
        continue;
      size_t retlen = 0;
      const int ret = jffs2_flash_read(c, ref_offset(raw), rawlen, &retlen, rd_buf);
      if (ret) {
        pr_warn("%s(): Read error (%d) reading obsolete node at %08x\n", "jffs2_garbage_collect_deletion_dirent", ret,
                ref_offset(raw));
        continue;
      }
      if (retlen != rawlen) {
        pr_warn("%s(): Short read (%zd not %u) reading header from obsolete node at %08x\n",
                "jffs2_garbage_collect_deletion_dirent", retlen, rawlen, ref_offset(raw));
        continue;
      }
      auto *rd = reinterpret_cast<jffs2_raw_dirent *>(rd_buf);
      if (rd->nodetype != JFFS2_NODETYPE_DIRENT || rd->name_crc != name_crc || rd->nsize != name_len || !rd->ino ||
          memcmp(rd->name, fd->name, name_len))
        continue;
      older_live = true;
      break;
    }
  }
  kfree(rd_buf);
  // An older live entry of this name is still on flash: the deletion must
  // stay.
  if (older_live)
    return jffs2_garbage_collect_dirent(c, jeb, f, fd);

  jffs2_full_dirent **fdp = &f->dents;
  bool found = false;
  for (; *fdp; fdp = &(*fdp)->next) {
    if (*fdp == fd) {
      found = true;
      *fdp = fd->next;
      break;
    }
  }
  if (!found)
    pr_warn("Deletion dirent \"%s\" not found in list for ino #%u\n", fd->name, f->inocache->ino);
  jffs2_mark_node_obsolete(c, fd->raw);
  jffs2_free_full_dirent(fd);
  return 0;
}

int jffs2_garbage_collect_hole(jffs2_sb_info *c, jffs2_eraseblock *, jffs2_inode_info *f, jffs2_full_dnode *fn,
                               u32 start, u32 end) {
  jffs2_raw_inode ri;
  bool fresh = true;
  if (fn->frags > 1) {
    // Shared by several fragments: keep the node's version so that newer
    // nodes between them still win.
    size_t readlen = 0;
    const int ret = jffs2_flash_read(c, ref_offset(fn->raw), sizeof(ri), &readlen, reinterpret_cast<u8 *>(&ri));
    if (ret || readlen != sizeof(ri)) {
      pr_warn("Node read failed in jffs2_garbage_collect_hole. Ret %d, retlen %zd. Data will be lost by writing "
              "new hole node\n",
              ret, readlen);
    } else {
      if (ri.nodetype != JFFS2_NODETYPE_INODE) {
        pr_warn("%s(): Node at 0x%08x had node type 0x%04x instead of JFFS2_NODETYPE_INODE(0x%04x)\n",
                "jffs2_garbage_collect_hole", ref_offset(fn->raw), ri.nodetype, JFFS2_NODETYPE_INODE);
        return -EIO;
      }
      if (ri.totlen != sizeof(ri)) {
        pr_warn("%s(): Node at 0x%08x had totlen 0x%x instead of expected 0x%zx\n", "jffs2_garbage_collect_hole",
                ref_offset(fn->raw), ri.totlen, sizeof(ri));
        return -EIO;
      }
      const u32 crc = crc32_le(0, &ri, sizeof(ri) - 8);
      if (crc != ri.node_crc) {
        pr_warn("%s: Node at 0x%08x had CRC 0x%08x which doesn't match calculated CRC 0x%08x\n",
                "jffs2_garbage_collect_hole", ref_offset(fn->raw), ri.node_crc, crc);
        pr_warn("Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end, f->inocache->ino);
      } else if (ri.compr != JFFS2_COMPR_ZERO) {
        pr_warn("%s(): Node 0x%08x wasn't a hole node!\n", "jffs2_garbage_collect_hole", ref_offset(fn->raw));
        pr_warn("Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end, f->inocache->ino);
      } else {
        fresh = false;
      }
    }
  }
  if (fresh) {
    memset(&ri, 0, sizeof(ri));
    ri.magic = JFFS2_MAGIC_BITMASK;
    ri.nodetype = JFFS2_NODETYPE_INODE;
    ri.totlen = sizeof(ri);
    ri.hdr_crc = jffs2_hdr_crc(ri.magic, ri.nodetype, ri.totlen);
    ri.ino = f->inocache->ino;
    ri.version = ++f->highest_version;
    ri.offset = start;
    ri.dsize = end - start;
    ri.csize = 0;
    ri.compr = JFFS2_COMPR_ZERO;
  }
  fill_inode_attrs(&ri, f);
  ri.isize = collected_isize(f);
  ri.data_crc = 0;
  ri.node_crc = crc32_le(0, &ri, sizeof(ri) - 8);

  u32 alloclen;
  int ret = jffs2_reserve_space_gc(c, sizeof(ri), &alloclen, JFFS2_SUMMARY_INODE_SIZE);
  if (ret) {
    pr_warn("jffs2_reserve_space_gc of %zd bytes for garbage_collect_hole failed: %d\n", sizeof(ri), ret);
    return ret;
  }
  jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_GC);
  if (IS_ERR(new_fn)) {
    pr_warn("Error writing new hole node: %ld\n", PTR_ERR(new_fn));
    return PTR_ERR<int>(new_fn);
  }
  if (ri.version == f->highest_version)
    return jffs2_add_data_dnode(c, f, new_fn);

  // The old version: the new node takes the old one's place in every
  // fragment, so that newer nodes keep what they cover.
  mark_ref_normal(new_fn->raw);
  for (jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, fn->ofs); frag; frag = frag_next(frag)) {
    if (frag->ofs > fn->size + fn->ofs)
      break;
    if (frag->node == fn) {
      frag->node = new_fn;
      new_fn->frags++;
      fn->frags--;
    }
  }
  if (fn->frags) {
    pr_warn("%s(): Old node still has frags!\n", "jffs2_garbage_collect_hole");
    BUG();
  }
  if (!new_fn->frags) {
    pr_warn("%s(): New node has no frags!\n", "jffs2_garbage_collect_hole");
    BUG();
  }
  jffs2_mark_node_obsolete(c, fn->raw);
  jffs2_free_full_dnode(fn);
  return 0;
}

// Whether a neighbouring fragment is worth rewriting with the collected
// one: its node lies in the block being collected or in a dirty block.
bool frag_worth_merging(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_node_frag *frag) {
  if (!frag->node || !frag->node->raw)
    return false;
  jffs2_eraseblock *fjeb = &c->blocks[ref_offset(frag->node->raw) / c->sector_size];
  if (fjeb == jeb)
    return true;
  return ISDIRTY(fjeb->dirty_size + fjeb->wasted_size);
}

// Rewrites the bytes [start, end) of one page from the page cache as new
// data nodes, widened over dirty neighbours within the page when merge is
// set and there is room.
int jffs2_garbage_collect_dnode(jffs2_sb_info *c, jffs2_eraseblock *orig_jeb, jffs2_inode_info *f, u32 start,
                                u32 end, bool merge) {
  const u32 orig_start = start, orig_end = end;
  if (merge && c->nr_free_blocks + c->nr_erasing_blocks > c->resv_blocks_gcmerge) {
    // Room enough: rewrite the rest of the page with the node where the
    // neighbours are dirty anyway.
    const u32 min = start & ~(JFFS2_PAGE_SIZE - 1);
    const u32 max = min + JFFS2_PAGE_SIZE;
    jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, start);
    BUG_ON(!frag || frag->ofs != start);
    while ((frag = frag_prev(frag)) && frag->ofs >= min) {
      if (frag->ofs > min) {
        start = frag->ofs;
        continue;
      }
      if (frag_worth_merging(c, orig_jeb, frag))
        start = frag->ofs;
      break;
    }
    frag = jffs2_lookup_node_frag(&f->fragtree, end - 1);
    while (frag && (frag = frag_next(frag)) && frag->ofs + frag->size <= max) {
      if (frag->ofs + frag->size < max) {
        end = frag->ofs + frag->size;
        continue;
      }
      if (frag_worth_merging(c, orig_jeb, frag))
        end = frag->ofs + frag->size;
      break;
    }
    BUG_ON(start > orig_start || end < orig_end);
  }

  inode *in = OFNI_EDONI_2SFFJ(f);
  // The caller's hold of the inode's sem is dropped while the page is read:
  // reading it takes the sem.
  mutex_unlock(&f->sem);
  page *pg = read_mapping_page(in->i_mapping, start >> PAGE_SHIFT, nullptr);
  mutex_lock(&f->sem);
  if (IS_ERR(pg)) {
    pr_warn("read_cache_page() returned error: %ld\n", PTR_ERR(pg));
    return PTR_ERR(pg) == -ENOMEM ? -ENOMEM : JFFS2_GC_PAGE_UNREADABLE;
  }
  u8 *pg_ptr = static_cast<u8 *>(kmap(pg));
  int ret = 0;
  u32 offset = start;
  while (offset < orig_end) {
    if (!jffs2_version_left(f)) {
      // What was written is progress; the rest stays for a later pass.
      ret = offset == start ? JFFS2_GC_NODE_STAYS : 0;
      break;
    }
    u32 alloclen;
    ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + 128, &alloclen, JFFS2_SUMMARY_INODE_SIZE);
    if (ret) {
      pr_warn("jffs2_reserve_space_gc of %zd bytes for garbage_collect_dnode failed: %d\n",
              sizeof(jffs2_raw_inode) + 128, ret);
      break;
    }
    u32 cdatalen = alloclen - sizeof(jffs2_raw_inode);
    if (cdatalen > end - offset)
      cdatalen = end - offset;
    u32 datalen = end - offset;
    u8 *writebuf = pg_ptr + (offset & (PAGE_SIZE - 1));
    u8 *comprbuf = writebuf;
    const u16 comprtype = jffs2_compress(c, f, writebuf, &comprbuf, &datalen, &cdatalen);

    jffs2_raw_inode ri;
    memset(&ri, 0, sizeof(ri));
    ri.magic = JFFS2_MAGIC_BITMASK;
    ri.nodetype = JFFS2_NODETYPE_INODE;
    ri.totlen = sizeof(ri) + cdatalen;
    ri.hdr_crc = jffs2_hdr_crc(ri.magic, ri.nodetype, ri.totlen);
    ri.ino = f->inocache->ino;
    ri.version = ++f->highest_version;
    fill_inode_attrs(&ri, f);
    ri.isize = static_cast<u32>(in->i_size);
    ri.offset = offset;
    ri.csize = cdatalen;
    ri.dsize = datalen;
    ri.compr = static_cast<u8>(comprtype & 0xff);
    ri.usercompr = static_cast<u8>((comprtype >> 8) & 0xff);
    ri.node_crc = crc32_le(0, &ri, sizeof(ri) - 8);
    ri.data_crc = crc32_le(0, comprbuf, cdatalen);
    jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, comprbuf, cdatalen, ALLOC_GC);
    jffs2_free_comprbuf(comprbuf, writebuf);
    if (IS_ERR(new_fn)) {
      pr_warn("Error writing new dnode: %ld\n", PTR_ERR(new_fn));
      ret = PTR_ERR<int>(new_fn);
      break;
    }
    ret = jffs2_add_data_dnode(c, f, new_fn);
    offset += datalen;
    if (ret)
      break;
  }
  kunmap(pg);
  put_page(pg);
  return ret;
}

// Whether fn, crossing a page boundary, holds no data (a hole node): its
// header, read and checked, says so.
bool gc_node_is_hole(jffs2_sb_info *c, jffs2_full_dnode *fn) {
  jffs2_raw_inode ri;
  size_t readlen = 0;
  const int ret = jffs2_flash_read(c, ref_offset(fn->raw), sizeof(ri), &readlen, reinterpret_cast<u8 *>(&ri));
  return !ret && readlen == sizeof(ri) && ri.nodetype == JFFS2_NODETYPE_INODE &&
         crc32_le(0, &ri, sizeof(ri) - 8) == ri.node_crc && ri.compr == JFFS2_COMPR_ZERO;
}

// Moves data node fn whole and as it is, with its version: for a node
// whose data (or that of its page) cannot be read, every byte stays as it
// was, so a later read fails as it failed; for an inode without versions
// enough to rewrite it, it is the only move. The copy heads the inode's
// node list. A node whose header no longer checks stays where it is, with
// its block, as a node too big to move does.
int gc_move_as_is(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fn) {
  const int ret = jffs2_garbage_collect_pristine(c, f->inocache, fn->raw, true);
  if (!ret)
    fn->raw = f->inocache->nodes;
  return ret == -EBADFD ? JFFS2_GC_NODE_STAYS : ret;
}

// Moves the live range [start, end) of data node fn. Within one page the
// page is rewritten from the page cache. A node crossing a page boundary
// (written by another tool, or damaged) is moved as a hole when it is one;
// otherwise its live bytes of each page are written as new data nodes.
// Either way every byte a read returns is kept; a node whose page cannot
// be read is moved whole.
int jffs2_garbage_collect_data_range(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_inode_info *f,
                                     jffs2_full_dnode *fn, u32 start, u32 end) {
  int ret;
  if (start / JFFS2_PAGE_SIZE == (end - 1) / JFFS2_PAGE_SIZE) {
    ret = jffs2_garbage_collect_dnode(c, jeb, f, start, end, true);
    return ret == JFFS2_GC_PAGE_UNREADABLE ? gc_move_as_is(c, f, fn) : ret;
  }
  if (gc_node_is_hole(c, fn))
    return jffs2_garbage_collect_hole(c, jeb, f, fn, start, end);
  // A version for each page, or the node moves as it is: a part left
  // behind would keep the block from being freed.
  const u32 pages = (end - 1) / JFFS2_PAGE_SIZE - start / JFFS2_PAGE_SIZE + 1;
  if (0xFFFFFFFF - f->highest_version < pages)
    return gc_move_as_is(c, f, fn);
  ret = 0;
  for (u32 at = start; at < end && !ret;) {
    const u32 page_end = (at & ~(JFFS2_PAGE_SIZE - 1)) + JFFS2_PAGE_SIZE;
    const u32 to = page_end - 1 < end - 1 ? page_end : end;
    ret = jffs2_garbage_collect_dnode(c, jeb, f, at, to, false);
    // fn still holds the page of end - 1, whatever pages before moved.
    if (ret == JFFS2_GC_PAGE_UNREADABLE)
      return gc_move_as_is(c, f, fn);
    at = to;
  }
  return ret;
}

int jffs2_garbage_collect_live(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *raw,
                               jffs2_inode_info *f) {
  mutex_guard sem(&f->sem);
  if (c->gcblock != jeb || ref_obsolete(raw))
    return 0;  // moved meanwhile: the next pass starts again

  // Below, only a verbatim copy keeps a node's version; every other move
  // writes new nodes, which need versions the inode may not have left.
  if (f->metadata && f->metadata->raw == raw)
    return jffs2_version_left(f) ? jffs2_garbage_collect_metadata(c, jeb, f, f->metadata) : JFFS2_GC_NODE_STAYS;
  {
    jffs2_full_dnode *fn = nullptr;
    u32 start = 0, end = 0, nrfrags = 0;
    for (jffs2_node_frag *frag = frag_first(&f->fragtree); frag; frag = frag_next(frag)) {
      if (frag->node && frag->node->raw == raw) {
        fn = frag->node;
        end = frag->ofs + frag->size;
        if (!nrfrags++)
          start = frag->ofs;
        if (nrfrags == frag->node->frags)
          break;
      }
    }
    if (fn) {
      if (ref_flags(raw) == REF_PRISTINE) {
        int ret = jffs2_garbage_collect_pristine(c, f->inocache, raw);
        if (!ret)
          fn->raw = f->inocache->nodes;  // the copy heads the inode's node list
        if (ret != -EBADFD)
          return ret;
      }
      if (!jffs2_version_left(f))
        return gc_move_as_is(c, f, fn);
      return jffs2_garbage_collect_data_range(c, jeb, f, fn, start, end);
    }
  }
  for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next) {
    if (fd->raw == raw) {
      if (!jffs2_version_left(f))
        return JFFS2_GC_NODE_STAYS;
      if (fd->ino)
        return jffs2_garbage_collect_dirent(c, jeb, f, fd);
      return jffs2_garbage_collect_deletion_dirent(c, jeb, f, fd);
    }
  }
  pr_warn("Raw node at 0x%08x wasn't in node lists for ino #%u\n", ref_offset(raw), f->inocache->ino);
  if (ref_obsolete(raw)) {
    pr_warn("But it's obsolete so we don't mind too much\n");
  } else {
    BUG();
  }
  return 0;
}

// Checks an inode's nodes for the pass and ends it: call with alloc_sem
// held, which it drops.
int jffs2_gc_check_inode(jffs2_sb_info *c, jffs2_inode_cache *ic) {
  ic->state = INO_STATE_CHECKING;
  int ret = jffs2_do_crccheck_inode(c, ic);
  if (ret)
    pr_warn("Returned error for crccheck of ino #%u. Expect badness...\n", ic->ino);
  jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
  mutex_unlock(&c->alloc_sem);
  return ret;
}

}  // namespace

// Exposed for the self-tests: which list a pass takes its block from at
// tick value n.
list_head *jffs2_gc_list_for_tick(jffs2_sb_info *c, u32 n) { return jffs2_choose_gc_list(c, n); }

int jffs2_garbage_collect_pass(jffs2_sb_info *c) {
  int ret = 0;
  bool xattr_done = false;
  // alloc_sem is taken interruptibly and given back at each way out of a
  // phase (some before waiting or erasing), so it is held bare.
  if (mutex_lock_interruptible(&c->alloc_sem))
    return -EINTR;

  // Checking: every inode's CRCs before anything is collected.
  bool walk_ended = false;
  while (c->unchecked_size) {
    if (!xattr_done)
      xattr_done = jffs2_verify_xattr(c);
    jffs2_inode_cache *ic = nullptr;
    const u32 hs = static_cast<u32>(c->inocache_hashsize);
    u32 want_ino = c->check_ino;
    for (u32 bucket = c->check_ino % hs; bucket < hs && !ic && !walk_ended; bucket++) {
      for (jffs2_inode_cache *p = c->inocache_list[bucket]; p; p = p->next) {
        if (p->ino < want_ino)
          continue;
        if (p->state != INO_STATE_PRESENT && p->state != INO_STATE_CHECKEDABSENT) {
          ic = p;
          break;
        }
      }
      want_ino = 0;
    }
    if (!ic) {
      c->check_ino = ((c->highest_ino + hs + 1) & ~hs) - 1;
      pr_crit("Checked all inodes but still 0x%x bytes of unchecked space?\n", c->unchecked_size);
      mutex_unlock(&c->alloc_sem);
      return -ENOSPC;
    }
    // The next candidate. Past the top of the numbers the walk goes on at
    // the next bucket, or ends after the last one: a sum that wrapped would
    // start it again, and find the unlinked inodes skipped below for ever.
    if (ic->ino > 0xFFFFFFFF - hs) {
      walk_ended = ic->ino % hs == hs - 1;
      c->check_ino = ic->ino % hs + 1;
    } else {
      c->check_ino = ic->ino + hs;
    }
    if (!ic->pino_nlink) {
      jffs2_xattr_delete_inode(c, ic);
      continue;
    }
    switch (ic->state) {
      case INO_STATE_UNCHECKED:
        return jffs2_gc_check_inode(c, ic);
      case INO_STATE_READING:
        c->check_ino = ic->ino;
        mutex_unlock(&c->alloc_sem);
        wait_event_timeout(c->inocache_wq, ic->state != INO_STATE_READING, HZ);
        return 0;
      case INO_STATE_CHECKING:
      case INO_STATE_GC:
        pr_warn("Inode #%u is in state %d during CRC check phase!\n", ic->ino, ic->state);
        mutex_unlock(&c->alloc_sem);
        BUG();
      default:
        mutex_unlock(&c->alloc_sem);
        BUG();
    }
  }

  if (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list)) {
    mutex_unlock(&c->alloc_sem);
    if (jffs2_erase_pending_blocks(c, 1))
      return 0;
    mutex_lock(&c->alloc_sem);
  }

  jffs2_eraseblock *jeb = c->gcblock;
  if (!jeb)
    jeb = jffs2_find_gc_block(c);
  if (!jeb) {
    ret = c->nr_erasing_blocks ? -EAGAIN : -EIO;
    mutex_unlock(&c->alloc_sem);
    return ret;
  }
  if (!jeb->used_size) {
    mutex_unlock(&c->alloc_sem);
    goto eraseit;
  }
  {
    jffs2_raw_node_ref *raw = jeb->gc_node;
    const u32 gcblock_dirty = jeb->dirty_size;
    while (raw && ref_obsolete(raw)) {
      raw = ref_next(raw);
      if (!raw) {
        pr_warn("eep. End of raw list while still supposedly nodes to GC\n");
        pr_warn("erase block at 0x%08x. free_size 0x%08x, dirty_size 0x%08x, used_size 0x%08x\n", jeb->offset,
                jeb->free_size, jeb->dirty_size, jeb->used_size);
        jeb->gc_node = raw;
        mutex_unlock(&c->alloc_sem);
        BUG();
      }
    }
    jeb->gc_node = raw;

    if (!raw->next_in_ino) {
      // A clean marker or a node of unknown kind: no owner to ask.
      if (ref_flags(raw) == REF_PRISTINE)
        ret = jffs2_garbage_collect_pristine(c, nullptr, raw);
      else
        jffs2_mark_node_obsolete(c, raw);
      if (ret == JFFS2_GC_NODE_STAYS) {
        jffs2_gc_leave_block(c, jeb);
        ret = 0;
      } else if (!ret) {
        c->gc_blocks_left = 0;
      }
      mutex_unlock(&c->alloc_sem);
      goto eraseit_lock;
    }
    jffs2_raw_node_ref *r = raw;
    while (r->next_in_ino)
      r = r->next_in_ino;
    auto *ic = reinterpret_cast<jffs2_inode_cache *>(r);
    if (ic->rclass == RAWNODE_CLASS_XATTR_DATUM) {
      ret = jffs2_garbage_collect_xattr_datum(c, reinterpret_cast<jffs2_xattr_datum *>(ic), raw);
      goto test_gcnode;
    }
    if (ic->rclass == RAWNODE_CLASS_XATTR_REF) {
      ret = jffs2_garbage_collect_xattr_ref(c, reinterpret_cast<jffs2_xattr_ref *>(ic), raw);
      goto test_gcnode;
    }
    switch (ic->state) {
      case INO_STATE_CHECKEDABSENT:
        if (ref_flags(raw) == REF_PRISTINE) {
          ic->state = INO_STATE_GC;
          ret = jffs2_garbage_collect_pristine(c, ic, raw);
          jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
          if (ret != -EBADFD)
            goto test_gcnode;
        }
        [[fallthrough]];
      case INO_STATE_PRESENT:
        break;
      case INO_STATE_READING:
        mutex_unlock(&c->alloc_sem);
        wait_event_timeout(c->inocache_wq, ic->state != INO_STATE_READING, HZ);
        return 0;
      case INO_STATE_UNCHECKED:
        // An inode whose nodes held no unchecked space (entries only, from
        // the flash) is left by the checking phase: it is checked when the
        // collector first meets one of its nodes.
        return jffs2_gc_check_inode(c, ic);
      default:
        pr_crit("Inode #%u already in state %d in jffs2_garbage_collect_pass()!\n", ic->ino, ic->state);
        mutex_unlock(&c->alloc_sem);
        BUG();
    }
    {
      const u32 inum = ic->ino;
      const bool unlinked = !ic->pino_nlink;
      jffs2_inode_info *f = jffs2_gc_fetch_inode(c, inum, unlinked);
      if (IS_ERR(f)) {
        ret = PTR_ERR<int>(f);
        goto release_sem;
      }
      if (!f) {
        ret = 0;
        goto release_sem;
      }
      ret = jffs2_garbage_collect_live(c, jeb, raw, f);
      iput(OFNI_EDONI_2SFFJ(f));
    }
  test_gcnode:
    if (ret == JFFS2_GC_NODE_STAYS) {
      jffs2_gc_leave_block(c, jeb);
      ret = 0;
      goto release_sem;
    }
    if (jeb->dirty_size == gcblock_dirty && !ref_obsolete(jeb->gc_node)) {
      pr_err("Error garbage collecting node at %08x!\n", ref_offset(jeb->gc_node));
      ret = -ENOSPC;
    } else if (!ret) {
      c->gc_blocks_left = 0;
    }
  release_sem:
    mutex_unlock(&c->alloc_sem);
  }
eraseit_lock:
eraseit:
  if (c->gcblock && !c->gcblock->used_size) {
    list_add_tail(&c->gcblock->list, &c->erase_pending_list);
    c->gcblock = nullptr;
    c->nr_erasing_blocks++;
    jffs2_garbage_collect_trigger(c);
  }
  return ret;
}

// ---- The collector thread ----

namespace {

// Any value other than "ignore" or "default" lets a kernel thread receive
// the signal and take it itself.
constexpr unsigned long KTHREAD_TAKES_SIGNAL = 2;

int jffs2_garbage_collect_thread(void *data) {
  auto *c = static_cast<jffs2_sb_info *>(data);
  kernel_sigaction(SIGKILL, KTHREAD_TAKES_SIGNAL);
  kernel_sigaction(SIGSTOP, KTHREAD_TAKES_SIGNAL);
  kernel_sigaction(SIGHUP, KTHREAD_TAKES_SIGNAL);
  c->gc_task = current;
  complete(&c->gc_thread_start);
  set_user_nice(current, 10);
  sigset_t hupmask;
  sigemptyset(&hupmask);
  sigaddset(&hupmask, SIGHUP);
  for (;;) {
    sigprocmask(SIG_UNBLOCK, &hupmask, nullptr);
    if (!jffs2_thread_should_wake(c)) {
      set_current_state(TASK_INTERRUPTIBLE);
      // Woken by the trigger, a signal or a stop request.
      if (!kthread_should_stop() && !signal_pending(current) && !jffs2_thread_should_wake(c))
        schedule();
      __set_current_state(TASK_RUNNING);
    }
    // A short rest in any case, so that writers can group their work.
    schedule_timeout_interruptible(msecs_to_jiffies(50));
    if (kthread_should_stop())
      goto die;
    while (signal_pending(current) || fatal_signal_pending(current)) {
      siginfo info;
      const int signr = dequeue_signal(current, &current->blocked, &info);
      if (signr == SIGKILL)
        goto die;
      if (signr == SIGSTOP) {
        set_current_state(TASK_STOPPED);
        schedule();
        __set_current_state(TASK_RUNNING);
      } else if (signr <= 0) {
        break;
      }
      // SIGHUP and the rest only wake the thread.
    }
    sigprocmask(SIG_BLOCK, &hupmask, nullptr);
    if (jffs2_garbage_collect_pass(c) == -ENOSPC) {
      pr_notice("No space for garbage collection. Aborting GC thread\n");
      goto die;
    }
  }
die:
  c->gc_task = nullptr;
  complete_and_exit(&c->gc_thread_exit, 0);
}

}  // namespace

void jffs2_garbage_collect_trigger(jffs2_sb_info *c) {
  task_struct *t = c->gc_task;
  if (t && jffs2_thread_should_wake(c))
    send_sig(SIGHUP, t, 1);
}

int jffs2_start_garbage_collect_thread(jffs2_sb_info *c) {
  BUG_ON(c->gc_task);
  init_completion(&c->gc_thread_start);
  init_completion(&c->gc_thread_exit);
  task_struct *tsk = kthread_create(jffs2_garbage_collect_thread, c, "jffs2_gcd_mtd%d", c->mtd->index);
  if (IS_ERR(tsk)) {
    pr_warn("fork failed for JFFS2 garbage collect thread: %ld\n", -PTR_ERR(tsk));
    complete(&c->gc_thread_exit);
    return PTR_ERR<int>(tsk);
  }
  wake_up_process(tsk);
  wait_for_completion(&c->gc_thread_start);
  return tsk->pid;
}

void jffs2_stop_garbage_collect_thread(jffs2_sb_info *c) {
  if (c->gc_task) {
    send_sig(SIGKILL, c->gc_task, 1);
    wait_for_completion(&c->gc_thread_exit);
  }
}

}  // namespace zavik
