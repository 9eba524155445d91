// Assembling an inode from its nodes: every node on the inode's list is
// read and checked; data nodes wholly hidden by newer ones are dropped
// before their data is read, the rest are applied to the fragment tree
// oldest version first within each run of overlapping nodes (so the newest
// data wins for every byte); directory entries form the dirent list, and
// the newest node gives the metadata.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/bug.h>
#include <zavik/crc32.h>
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>

#include "nodelist.h"

namespace zavik {

namespace {

struct jffs2_readinode_info {
  rb_root tn_root;  // data nodes by file offset
  jffs2_tmp_dnode_info *mdata_tn;
  u32 highest_version;
  u32 latest_mctime;
  u32 mctime_ver;
  jffs2_full_dirent *fds;
  jffs2_raw_node_ref *latest_ref;
};

// Moves a checked node's length from unchecked to used space.
void ref_checked(jffs2_sb_info *c, jffs2_raw_node_ref *ref, u32 state) {
  if (ref_flags(ref) == REF_UNCHECKED) {
    jffs2_eraseblock *jeb = &c->blocks[ref->flash_offset / c->sector_size];
    const u32 len = ref_totlen(c, jeb, ref);
    jeb->used_size += len;
    jeb->unchecked_size -= len;
    c->used_size += len;
    c->unchecked_size -= len;
  }
  ref->flash_offset = ref_offset(ref) | state;
}

void jffs2_kill_tn(jffs2_sb_info *c, jffs2_tmp_dnode_info *tn) {
  jffs2_mark_node_obsolete(c, tn->fn->raw);
  jffs2_free_full_dnode(tn->fn);
  jffs2_free_tmp_dnode_info(tn);
}

// Completes the data CRC of an unchecked node: 0 when good, 1 when not
// (the node is then obsolete), or a negative error.
int check_tn_node(jffs2_sb_info *c, jffs2_tmp_dnode_info *tn) {
  BUG_ON(ref_obsolete(tn->fn->raw));
  if (ref_flags(tn->fn->raw) != REF_UNCHECKED)
    return 0;
  BUG_ON(!tn->csize);
  // The payload's first bytes came with the header and are in partial_crc.
  const u32 ofs = ref_offset(tn->fn->raw) + sizeof(jffs2_raw_inode) + tn->partial_len;
  const u32 len = tn->csize - tn->partial_len;
  u8 *buffer = static_cast<u8 *>(kmalloc(len ? len : 1, GFP_KERNEL));
  if (!buffer)
    return -ENOMEM;
  size_t retlen = 0;
  int err = len ? jffs2_flash_read(c, ofs, len, &retlen, buffer) : 0;
  if (err) {
    jffs2_err_fn("check_node_data", "can not read %d bytes from 0x%08x, error code: %d.\n", len, ofs, err);
    kfree(buffer);
    jffs2_err("check_node_data() returned error: %d.\n", err);
    return err;
  }
  if (retlen != len) {
    jffs2_err_fn("check_node_data", "short read at %#08x: %zd instead of %d.\n", ofs, retlen, len);
    kfree(buffer);
    jffs2_err("check_node_data() returned error: %d.\n", -EIO);
    return -EIO;
  }
  const u32 crc = crc32_le(tn->partial_crc, buffer, len);
  kfree(buffer);
  if (crc != tn->data_crc) {
    jffs2_notice_fn("check_node_data", "wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n",
                    ref_offset(tn->fn->raw), tn->data_crc, crc);
    jffs2_mark_node_obsolete(c, tn->fn->raw);
    return 1;
  }
  ref_checked(c, tn->fn->raw, REF_PRISTINE);
  return 0;
}

inline jffs2_tmp_dnode_info *tn_of(rb_node *n) { return n ? container_of(n, jffs2_tmp_dnode_info, rb) : nullptr; }
inline jffs2_tmp_dnode_info *tn_next(jffs2_tmp_dnode_info *tn) { return tn_of(rb_next(&tn->rb)); }
inline jffs2_tmp_dnode_info *tn_prev(jffs2_tmp_dnode_info *tn) { return tn_of(rb_prev(&tn->rb)); }
inline u32 tn_end(const jffs2_tmp_dnode_info *tn) { return tn->fn->ofs + tn->fn->size; }

// Marks a temporary node's flash node obsolete (unless a failed check did)
// and frees it.
void drop_tn(jffs2_sb_info *c, jffs2_tmp_dnode_info *tn) {
  if (!ref_obsolete(tn->fn->raw))
    jffs2_mark_node_obsolete(c, tn->fn->raw);
  jffs2_free_full_dnode(tn->fn);
  jffs2_free_tmp_dnode_info(tn);
}

// The last node (by offset) starting at or before offset, else the first.
jffs2_tmp_dnode_info *jffs2_lookup_tn(rb_root *root, u32 offset) {
  jffs2_tmp_dnode_info *best = nullptr;
  for (rb_node *n = root->rb_node; n;) {
    jffs2_tmp_dnode_info *tn = tn_of(n);
    if (tn->fn->ofs <= offset) {
      best = tn;
      n = n->rb_right;
    } else {
      n = n->rb_left;
    }
  }
  return best ? best : tn_of(rb_first(root));
}

// Adds a data node to the tree ordered by file offset. Nodes wholly hidden
// by a newer valid one are dropped before their data is read; overlapped
// marks a node an earlier-starting one partly covers. 0, or a read error
// of a data check.
int jffs2_add_tn_to_tree(jffs2_sb_info *c, jffs2_readinode_info *rii, jffs2_tmp_dnode_info *tn) {
  rb_root *root = &rii->tn_root;
  const u32 end = tn_end(tn);
  jffs2_tmp_dnode_info *this_ = jffs2_lookup_tn(root, tn->fn->ofs);
  if (this_) {
    while (this_->overlapped) {
      jffs2_tmp_dnode_info *prev = tn_prev(this_);
      if (!prev) {
        this_->overlapped = 0;
        break;
      }
      this_ = prev;
    }
  }
  while (this_ && this_->fn->ofs <= end) {
    // Two nodes of one version (from a damaged image, or a hole the
    // collector rewrote with its version) both stay: the fragment tree is
    // built from them in an order their data CRCs decide, not in the order
    // they are met, so that the bytes a read returns stay when the collector
    // moves or rewrites either of them.
    if (this_->version < tn->version && this_->fn->ofs >= tn->fn->ofs && tn_end(this_) <= end) {
      // Older nodes inside the new one go, once the new one is known good.
      const int ret = check_tn_node(c, tn);
      if (ret < 0)
        return ret;
      if (ret) {
        drop_tn(c, tn);
        return 0;
      }
      while (this_ && this_->fn->ofs >= tn->fn->ofs && tn_end(this_) <= end) {
        jffs2_tmp_dnode_info *next = tn_next(this_);
        if (this_->version < tn->version) {
          rb_erase(&this_->rb, root);
          drop_tn(c, this_);
        }
        this_ = next;
      }
      continue;
    }
    if (this_->version > tn->version && this_->fn->ofs <= tn->fn->ofs && tn_end(this_) >= end) {
      // A newer node covers all of the new one.
      const int ret = check_tn_node(c, this_);
      if (ret < 0)
        return ret;
      if (!ret) {
        drop_tn(c, tn);
        return 0;
      }
      rb_erase(&this_->rb, root);
      drop_tn(c, this_);
      break;
    }
    this_ = tn_next(this_);
  }

  rb_node **link = &root->rb_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    jffs2_tmp_dnode_info *ip = tn_of(parent);
    if (tn->fn->ofs > ip->fn->ofs)
      link = &parent->rb_right;
    else if (tn->fn->ofs < ip->fn->ofs || tn->fn->size < ip->fn->size)
      link = &parent->rb_left;
    else
      link = &parent->rb_right;
  }
  rb_link_node(&tn->rb, parent, link);
  rb_insert_color(&tn->rb, root);

  // Overlapped by an earlier node reaching past this one's start?
  for (this_ = tn_prev(tn); this_;) {
    if (tn_end(this_) > tn->fn->ofs) {
      tn->overlapped = 1;
      break;
    }
    if (!this_->overlapped)
      break;
    jffs2_tmp_dnode_info *prev = tn_prev(this_);
    if (!prev) {
      this_->overlapped = 0;
      break;
    }
    this_ = prev;
  }
  // And every later node starting inside this one is overlapped.
  for (this_ = tn_next(tn); this_ && this_->fn->ofs < end; this_ = tn_next(this_))
    this_->overlapped = 1;
  return 0;
}

void jffs2_free_tmp_dnode_info_list(rb_root *list) {
  rb_node *n = rb_first_postorder(list);
  while (n) {
    auto *tn = container_of(n, jffs2_tmp_dnode_info, rb);
    n = rb_next_postorder(n);
    jffs2_free_full_dnode(tn->fn);
    jffs2_free_tmp_dnode_info(tn);
  }
  list->rb_node = nullptr;
}

int read_direntry(jffs2_sb_info *c, jffs2_raw_node_ref *ref, const jffs2_raw_dirent *rd, size_t read,
                  jffs2_readinode_info *rii) {
  u32 crc = crc32_le(0, rd, sizeof(*rd) - 8);
  if (crc != rd->node_crc) {
    jffs2_notice("header CRC failed on dirent node at %#08x: read %#08x, calculated %#08x\n", ref_offset(ref),
                 rd->node_crc, crc);
    jffs2_mark_node_obsolete(c, ref);
    return 0;
  }
  if (ref_flags(ref) == REF_UNCHECKED) {
    if (PAD(sizeof(*rd) + rd->nsize) != PAD(rd->totlen)) {
      jffs2_err("illegal nsize in node at %#08x: nsize %#02x, totlen %#04x\n", ref_offset(ref), rd->nsize,
                rd->totlen);
      jffs2_mark_node_obsolete(c, ref);
      return 0;
    }
    ref_checked(c, ref, rd->ino ? REF_PRISTINE : REF_NORMAL);
  }
  jffs2_full_dirent *fd = jffs2_alloc_full_dirent(rd->nsize + 1);
  if (!fd)
    return -ENOMEM;
  fd->raw = ref;
  fd->version = rd->version;
  fd->ino = rd->ino;
  fd->type = rd->type;
  if (fd->version > rii->highest_version)
    rii->highest_version = fd->version;
  if (fd->version > rii->mctime_ver && rd->mctime) {
    rii->mctime_ver = fd->version;
    rii->latest_mctime = rd->mctime;
  }
  size_t have = read > sizeof(*rd) ? read - sizeof(*rd) : 0;
  if (have > rd->nsize)
    have = rd->nsize;
  memcpy(fd->name, rd->name, have);
  if (have < rd->nsize) {
    size_t retlen = 0;
    const int ret = jffs2_flash_read(c, ref_offset(ref) + sizeof(*rd) + have, rd->nsize - have, &retlen,
                                     reinterpret_cast<u8 *>(fd->name) + have);
    if (ret || retlen != rd->nsize - have) {
      if (ret)
        jffs2_err("read remainder of name: error %d\n", ret);
      else
        jffs2_err("short read: wanted %d bytes, got %zd\n", static_cast<int>(rd->nsize - have), retlen);
      jffs2_free_full_dirent(fd);
      return -EIO;
    }
    crc = crc32_le(0, fd->name, rd->nsize);
    if (crc != rd->name_crc) {
      jffs2_notice("name CRC failed on dirent node at%#08x: read %#08x,calculated %#08x\n", ref_offset(ref),
                   rd->name_crc, crc);
      jffs2_mark_node_obsolete(c, ref);
      jffs2_free_full_dirent(fd);
      return 0;
    }
  }
  fd->nhash = full_name_hash(nullptr, fd->name, rd->nsize);
  fd->next = nullptr;
  fd->name[rd->nsize] = 0;
  jffs2_add_fd_to_list(c, fd, &rii->fds);
  return 0;
}

int read_dnode(jffs2_sb_info *c, jffs2_raw_node_ref *ref, const jffs2_raw_inode *rd, size_t read,
               jffs2_readinode_info *rii) {
  BUG_ON(ref_obsolete(ref));
  const u32 crc = crc32_le(0, rd, sizeof(*rd) - 8);
  if (crc != rd->node_crc) {
    jffs2_notice("node CRC failed on dnode at %#08x: read %#08x, calculated %#08x\n", ref_offset(ref), rd->node_crc,
                 crc);
    jffs2_mark_node_obsolete(c, ref);
    return 0;
  }
  jffs2_tmp_dnode_info *tn = jffs2_alloc_tmp_dnode_info();
  if (!tn) {
    jffs2_err("failed to allocate tn (%zu bytes).\n", sizeof(*tn));
    return -ENOMEM;
  }
  memset(tn, 0, sizeof(*tn));
  const u32 csize = rd->csize;
  if (ref_flags(ref) == REF_UNCHECKED) {
    if (rd->offset > rd->isize || PAD(csize + sizeof(*rd)) != PAD(rd->totlen)) {
      jffs2_warn("inode node header CRC is corrupted at %#08x\n", ref_offset(ref));
      jffs2_mark_node_obsolete(c, ref);
      jffs2_free_tmp_dnode_info(tn);
      return 0;
    }
    if (c->wbuf_pagesize && csize) {
      // The start of the payload came with the header.
      size_t have = read > sizeof(*rd) ? read - sizeof(*rd) : 0;
      if (have > csize)
        have = csize;
      const u32 part = crc32_le(0, rd->data, have);
      if (have == csize && part != rd->data_crc) {
        jffs2_notice("wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n", ref_offset(ref),
                     rd->data_crc, part);
        jffs2_mark_node_obsolete(c, ref);
        jffs2_free_tmp_dnode_info(tn);
        return 0;
      }
      if (have == csize)
        ref_checked(c, ref, REF_PRISTINE);
      tn->partial_crc = part;
      tn->partial_len = static_cast<u32>(have);
    } else if (!csize) {
      ref_checked(c, ref, REF_NORMAL);
    }
  }
  tn->fn = jffs2_alloc_full_dnode();
  if (!tn->fn) {
    jffs2_err("alloc fn failed\n");
    jffs2_free_tmp_dnode_info(tn);
    return -ENOMEM;
  }
  tn->version = rd->version;
  tn->fn->ofs = rd->offset;
  tn->data_crc = rd->data_crc;
  tn->csize = rd->csize;
  tn->fn->raw = ref;
  tn->fn->frags = 0;
  tn->fn->size = rd->dsize;
  if (rd->compr == JFFS2_COMPR_ZERO && !rd->dsize && rd->csize)
    tn->fn->size = rd->csize;
  if (static_cast<u64>(tn->fn->ofs) + tn->fn->size > 0xFFFFFFFF) {
    // The fragment tree counts ends in 32 bits: a range past the largest
    // offset would wrap onto the file's start.
    jffs2_warn("data node at %#08x runs past the largest file offset (offset %#08x, size %#08x)\n", ref_offset(ref),
               tn->fn->ofs, tn->fn->size);
    jffs2_mark_node_obsolete(c, ref);
    jffs2_free_full_dnode(tn->fn);
    jffs2_free_tmp_dnode_info(tn);
    return 0;
  }
  if (tn->version > rii->highest_version)
    rii->highest_version = tn->version;

  if (!tn->fn->size) {
    // A metadata-only node: the newest one is the candidate.
    if (!rii->mdata_tn) {
      rii->mdata_tn = tn;
    } else if (rii->mdata_tn->version < tn->version) {
      jffs2_kill_tn(c, rii->mdata_tn);
      rii->mdata_tn = tn;
    } else {
      jffs2_kill_tn(c, tn);
    }
    return 0;
  }
  const int ret = jffs2_add_tn_to_tree(c, rii, tn);
  if (ret < 0) {
    jffs2_free_full_dnode(tn->fn);
    jffs2_free_tmp_dnode_info(tn);
  }
  return ret;
}

int read_unknown(jffs2_sb_info *c, jffs2_raw_node_ref *ref, jffs2_unknown_node *un) {
  if (ref_flags(ref) == REF_UNCHECKED) {
    jffs2_err("REF_UNCHECKED but unknown node at %#08x\n", ref_offset(ref));
    jffs2_err("Node is {%04x,%04x,%08x,%08x}. Please report this error.\n", un->magic, un->nodetype, un->totlen,
              un->hdr_crc);
    jffs2_mark_node_obsolete(c, ref);
    return 0;
  }
  un->nodetype |= JFFS2_NODE_ACCURATE;
  switch (un->nodetype & JFFS2_COMPAT_MASK) {
    case JFFS2_FEATURE_INCOMPAT:
      jffs2_err("unknown INCOMPAT nodetype %#04X at %#08x\n", un->nodetype, ref_offset(ref));
      BUG();
      break;
    case JFFS2_FEATURE_ROCOMPAT:
      jffs2_err("unknown ROCOMPAT nodetype %#04X at %#08x\n", un->nodetype, ref_offset(ref));
      BUG_ON(!jffs2_is_readonly(c));
      break;
    case JFFS2_FEATURE_RWCOMPAT_COPY:
      jffs2_notice("unknown RWCOMPAT_COPY nodetype %#04X at %#08x\n", un->nodetype, ref_offset(ref));
      break;
    case JFFS2_FEATURE_RWCOMPAT_DELETE:
      jffs2_notice("unknown RWCOMPAT_DELETE nodetype %#04X at %#08x\n", un->nodetype, ref_offset(ref));
      jffs2_mark_node_obsolete(c, ref);
      break;
  }
  return 0;
}

int jffs2_get_inode_nodes(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_readinode_info *rii) {
  const size_t len = sizeof(jffs2_raw_inode) + c->wbuf_pagesize + 256;
  u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
  if (!buf)
    return -ENOMEM;
  jffs2_raw_node_ref *const end = reinterpret_cast<jffs2_raw_node_ref *>(f->inocache);
  jffs2_raw_node_ref *valid_ref = f->inocache->nodes;
  while (valid_ref != end && ref_obsolete(valid_ref))
    valid_ref = valid_ref->next_in_ino;
  if (valid_ref == end && f->inocache->ino != 1)
    jffs2_warn("Eep. No valid nodes for ino #%u.\n", f->inocache->ino);

  int err = 0;
  while (valid_ref != end) {
    cond_resched();
    jffs2_raw_node_ref *ref = valid_ref;
    // Find the next valid one first: this one may become obsolete here.
    valid_ref = ref->next_in_ino;
    while (valid_ref != end && ref_obsolete(valid_ref))
      valid_ref = valid_ref->next_in_ino;

    u32 rdlen = sizeof(jffs2_raw_dirent);
    if (c->wbuf_pagesize) {
      const u32 o = ref_offset(ref);
      rdlen = ((o + rdlen + c->wbuf_pagesize - 1) / c->wbuf_pagesize) * c->wbuf_pagesize - o;
      if (rdlen > len)
        rdlen = static_cast<u32>(len);
    }
    // Never past the end of the block.
    const u32 blk_end = (ref_offset(ref) / c->sector_size + 1) * c->sector_size;
    if (ref_offset(ref) + rdlen > blk_end)
      rdlen = blk_end - ref_offset(ref);
    size_t retlen = 0;
    err = jffs2_flash_read(c, ref_offset(ref), rdlen, &retlen, buf);
    if (err) {
      jffs2_err("can not read %d bytes from 0x%08x, error code: %d.\n", rdlen, ref_offset(ref), err);
      break;
    }
    if (retlen < rdlen) {
      jffs2_err("short read at %#08x: %zu instead of %d.\n", ref_offset(ref), retlen, rdlen);
      err = -EIO;
      break;
    }
    jffs2_unknown_node node;
    memcpy(&node, buf, sizeof(node));
    const u32 hcrc = crc32_le(0, buf, 8);
    if (hcrc != node.hdr_crc) {
      jffs2_notice("Node header CRC failed at %#08x. {%04x,%04x,%08x,%08x}\n", ref_offset(ref), node.magic,
                   node.nodetype, node.totlen, node.hdr_crc);
      jffs2_mark_node_obsolete(c, ref);
      continue;
    }
    if (node.magic != JFFS2_MAGIC_BITMASK) {
      jffs2_notice("Wrong magic bitmask 0x%04x in node header at %#08x.\n", node.magic, ref_offset(ref));
      jffs2_mark_node_obsolete(c, ref);
      continue;
    }
    switch (node.nodetype) {
      case JFFS2_NODETYPE_DIRENT:
        if (retlen < sizeof(jffs2_raw_dirent)) {
          err = -EIO;
          break;
        }
        err = read_direntry(c, ref, reinterpret_cast<jffs2_raw_dirent *>(buf), retlen, rii);
        break;
      case JFFS2_NODETYPE_INODE:
        if (retlen < sizeof(jffs2_raw_inode)) {
          const u32 more = sizeof(jffs2_raw_inode) - static_cast<u32>(retlen);
          size_t got = 0;
          err = jffs2_flash_read(c, ref_offset(ref) + retlen, more, &got, buf + retlen);
          if (err) {
            jffs2_err_fn("read_more", "can not read %d bytes from 0x%08x, error code: %d.\n", more,
                         ref_offset(ref) + static_cast<u32>(retlen), err);
            break;
          }
          if (got < more) {
            jffs2_err_fn("read_more", "short read at %#08x: %zu instead of %d.\n",
                         ref_offset(ref) + static_cast<u32>(retlen), got, more);
            err = -EIO;
            break;
          }
          retlen += got;
        }
        err = read_dnode(c, ref, reinterpret_cast<jffs2_raw_inode *>(buf), retlen, rii);
        break;
      default:
        err = read_unknown(c, ref, &node);
        break;
    }
    if (err)
      break;
  }
  kfree(buf);
  if (err) {
    jffs2_free_tmp_dnode_info_list(&rii->tn_root);
    jffs2_free_full_dirent_list(rii->fds);
    rii->fds = nullptr;
    if (rii->mdata_tn) {
      jffs2_free_full_dnode(rii->mdata_tn->fn);
      jffs2_free_tmp_dnode_info(rii->mdata_tn);
      rii->mdata_tn = nullptr;
    }
    return err;
  }
  f->highest_version = rii->highest_version;
  return 0;
}

// Applies the data nodes in ascending version order, so that for every
// byte the newest valid node wins; nodes whose data fails its CRC drop out.
int jffs2_build_inode_fragtree(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_readinode_info *rii) {
  u32 high_ver = 0;
  bool latest_is_data = false;
  if (rii->mdata_tn) {
    high_ver = rii->mdata_tn->version;
    rii->latest_ref = rii->mdata_tn->fn->raw;
  }
  // Nodes are taken from the highest offset down into a tree by version;
  // each run of overlapping nodes is applied oldest first, so that newer
  // data overwrites what it covers.
  rb_root ver_root = RB_ROOT;
  jffs2_tmp_dnode_info *pen = tn_of(rb_last(&rii->tn_root));
  while (jffs2_tmp_dnode_info *last = pen) {
    pen = tn_prev(last);
    rb_erase(&last->rb, &rii->tn_root);
    rb_node **link = &ver_root.rb_node, *parent = nullptr;
    while (*link) {
      parent = *link;
      const jffs2_tmp_dnode_info *p = tn_of(parent);
      const bool later = last->version != p->version ? last->version > p->version : last->data_crc > p->data_crc;
      link = later ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&last->rb, parent, link);
    rb_insert_color(&last->rb, &ver_root);
    if (last->overlapped) {
      if (pen)
        continue;
      last->overlapped = 0;
    }
    for (jffs2_tmp_dnode_info *this_ = tn_of(rb_last(&ver_root)), *vers_next; this_; this_ = vers_next) {
      vers_next = tn_of(rb_prev(&this_->rb));
      rb_erase(&this_->rb, &ver_root);
      int ret = check_tn_node(c, this_);
      if (ret > 0) {
        drop_tn(c, this_);
        continue;
      }
      if (!ret) {
        // Of two data nodes of the newest version the one applied last,
        // as for their bytes, gives the inode's size.
        if (this_->version > high_ver || (this_->version == high_ver && latest_is_data)) {
          high_ver = this_->version;
          rii->latest_ref = this_->fn->raw;
          latest_is_data = true;
        }
        ret = jffs2_add_full_dnode_to_inode(c, f, this_->fn);
        if (ret)
          jffs2_err("Add node to tree failed %d\n", ret);
        else
          jffs2_free_tmp_dnode_info(this_);
      }
      if (ret) {
        jffs2_free_full_dnode(this_->fn);
        jffs2_free_tmp_dnode_info(this_);
        jffs2_free_tmp_dnode_info_list(&ver_root);
        return ret;
      }
    }
  }
  return 0;
}

// Called with f's sem held. On an error what was read stays in f: the
// caller's end of the inode clears it (the VFS's eviction after a failed
// iget, the check's own clear), as clearing takes the sem.
int jffs2_do_read_inode_internal(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_inode *latest_node) {
  jffs2_readinode_info rii{};
  int ret = jffs2_get_inode_nodes(c, f, &rii);
  if (ret) {
    jffs2_err("cannot read nodes for ino %u, returned error is %d\n", f->inocache->ino, ret);
    if (f->inocache->state == INO_STATE_READING)
      jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
    return ret;
  }
  ret = jffs2_build_inode_fragtree(c, f, &rii);
  if (ret) {
    jffs2_err("Failed to build final fragtree for inode #%u: error %d\n", f->inocache->ino, ret);
    if (f->inocache->state == INO_STATE_READING)
      jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
    jffs2_free_tmp_dnode_info_list(&rii.tn_root);
    if (rii.mdata_tn) {
      jffs2_free_full_dnode(rii.mdata_tn->fn);
      jffs2_free_tmp_dnode_info(rii.mdata_tn);
    }
    jffs2_free_full_dirent_list(rii.fds);
    return ret;
  }
  if (rii.mdata_tn) {
    if (rii.mdata_tn->fn->raw == rii.latest_ref) {
      f->metadata = rii.mdata_tn->fn;
      jffs2_free_tmp_dnode_info(rii.mdata_tn);
    } else {
      jffs2_kill_tn(c, rii.mdata_tn);
    }
    rii.mdata_tn = nullptr;
  }
  f->dents = rii.fds;
  jffs2_number_dents(f);

  if (!rii.latest_ref) {
    if (f->inocache->ino != 1) {
      jffs2_warn("no data nodes found for ino #%u\n", f->inocache->ino);
      if (!rii.fds) {
        if (f->inocache->state == INO_STATE_READING)
          jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
        return -EIO;
      }
      jffs2_notice("but it has children so we fake some modes for it\n");
    }
    memset(latest_node, 0, sizeof(*latest_node));
    latest_node->mode = S_IFDIR | S_IRUGO | S_IWUSR | S_IXUGO;
    if (f->inocache->state == INO_STATE_READING)
      jffs2_set_inocache_state(c, f->inocache, INO_STATE_PRESENT);
    return 0;
  }

  size_t retlen = 0;
  ret = jffs2_flash_read(c, ref_offset(rii.latest_ref), sizeof(*latest_node), &retlen,
                         reinterpret_cast<u8 *>(latest_node));
  if (ret || retlen != sizeof(*latest_node)) {
    jffs2_err("failed to read from flash: error %d, %zd of %zd bytes read\n", ret, retlen, sizeof(*latest_node));
    return ret ? ret : -EIO;
  }
  const u32 crc = crc32_le(0, latest_node, sizeof(*latest_node) - 8);
  if (crc != latest_node->node_crc) {
    jffs2_err("CRC failed for read_inode of inode %u at physical location 0x%x\n", f->inocache->ino,
              ref_offset(rii.latest_ref));
    return -EIO;
  }

  switch (latest_node->mode & S_IFMT) {
    case S_IFDIR:
      if (rii.mctime_ver > latest_node->version) {
        latest_node->ctime = latest_node->mtime = rii.latest_mctime;
      }
      break;
    case S_IFREG: {
      // The newest node carries the file's size and attributes: when the
      // size cuts away all of its data it stays, as the metadata node.
      // Obsolete, it would leave an older node's size (or none, and the
      // name would go) for the next mount.
      jffs2_full_dnode *latest_fn = nullptr;
      jffs2_node_frag *last = frag_last(&f->fragtree);
      if (!f->metadata && last && last->ofs + last->size > latest_node->isize) {
        for (jffs2_node_frag *frag = frag_first(&f->fragtree); frag && !latest_fn; frag = frag_next(frag)) {
          if (frag->node && frag->node->raw == rii.latest_ref)
            latest_fn = frag->node;
        }
      }
      if (latest_fn)
        latest_fn->frags++;  // held through the cut
      u32 new_size = jffs2_truncate_fragtree(c, &f->fragtree, latest_node->isize);
      if (latest_fn && !--latest_fn->frags)
        f->metadata = latest_fn;
      // Hole fragments at the end that no node backs (the gap before data
      // the size cut away) do not keep the size: once the node that makes
      // the gap is rewritten or gone a read cuts the size to the data, so
      // it is cut now, and what the file reads stays.
      for (jffs2_node_frag *tail = frag_last(&f->fragtree); tail && !tail->node; tail = frag_last(&f->fragtree)) {
        rb_erase(&tail->rb, &f->fragtree);
        if (tail->ofs < new_size)
          new_size = tail->ofs;
        jffs2_free_node_frag(tail);
      }
      if (new_size != latest_node->isize) {
        jffs2_warn("Truncating ino #%u to %d bytes failed because it only had %d bytes to start with!\n",
                   f->inocache->ino, latest_node->isize, new_size);
        latest_node->isize = new_size;
      }
      break;
    }
    case S_IFLNK:
      if (!latest_node->isize)
        latest_node->isize = latest_node->dsize;
      if (f->inocache->state != INO_STATE_CHECKING) {
        if (latest_node->csize > JFFS2_MAX_SYMLINK_LEN) {
          return -ENAMETOOLONG;
        }
        f->target = static_cast<char *>(kmalloc(latest_node->csize + 1, GFP_KERNEL));
        if (!f->target) {
          jffs2_err("can't allocate %u bytes of memory for the symlink target path cache\n", latest_node->csize);
          return -ENOMEM;
        }
        ret = jffs2_flash_read(c, ref_offset(rii.latest_ref) + sizeof(*latest_node), latest_node->csize, &retlen,
                               reinterpret_cast<u8 *>(f->target));
        if (ret || retlen != latest_node->csize) {
          if (retlen != latest_node->csize && !ret)
            ret = -EIO;
          kfree(f->target);
          f->target = nullptr;
          return ret;
        }
        f->target[latest_node->csize] = 0;
      }
      [[fallthrough]];
    case S_IFBLK:
    case S_IFCHR: {
      if (f->metadata) {
        jffs2_err("Argh. Special inode #%u with mode 0%o had metadata node\n", f->inocache->ino, latest_node->mode);
        return -EIO;
      }
      jffs2_node_frag *first = frag_first(&f->fragtree);
      if (!first) {
        jffs2_err("Argh. Special inode #%u with mode 0%o has no fragments\n", f->inocache->ino, latest_node->mode);
        return -EIO;
      }
      if (frag_next(first)) {
        jffs2_err("Argh. Special inode #%u with mode 0x%x had more than one node\n", f->inocache->ino,
                  latest_node->mode);
        return -EIO;
      }
      f->metadata = first->node;
      rb_erase(&first->rb, &f->fragtree);
      jffs2_free_node_frag(first);
      f->fragtree = RB_ROOT;
      break;
    }
  }
  if (f->inocache->state == INO_STATE_READING)
    jffs2_set_inocache_state(c, f->inocache, INO_STATE_PRESENT);
  return 0;
}

}  // namespace

void jffs2_init_inode_info(jffs2_inode_info *f) {
  f->highest_version = 0;
  f->fragtree = RB_ROOT;
  f->metadata = nullptr;
  f->dents = nullptr;
  f->next_pos = JFFS2_FIRST_DENT_POS;
  f->target = nullptr;
  f->inocache = nullptr;
  f->flags = 0;
  f->usercompr = 0;
}

int jffs2_do_read_inode(jffs2_sb_info *c, jffs2_inode_info *f, u32 ino, jffs2_raw_inode *latest_node) {
retry_inocache:
  f->inocache = jffs2_get_ino_cache(c, ino);
  if (f->inocache) {
    switch (f->inocache->state) {
      case INO_STATE_UNCHECKED:
      case INO_STATE_CHECKEDABSENT:
        f->inocache->state = INO_STATE_READING;
        break;
      case INO_STATE_CHECKING:
      case INO_STATE_GC:
        wait_event(c->inocache_wq, f->inocache->state != INO_STATE_CHECKING && f->inocache->state != INO_STATE_GC);
        goto retry_inocache;
      case INO_STATE_READING:
      case INO_STATE_PRESENT:
        jffs2_err("Eep. Trying to read_inode #%u when it's already in state %d!\n", ino, f->inocache->state);
        f->inocache = nullptr;
        break;
      default:
        BUG();
    }
  }
  if (!f->inocache && ino == 1) {
    f->inocache = jffs2_alloc_inode_cache();
    if (!f->inocache) {
      jffs2_err("cannot allocate inocache for root inode\n");
      return -ENOMEM;
    }
    memset(f->inocache, 0, sizeof(*f->inocache));
    f->inocache->ino = f->inocache->pino_nlink = 1;
    f->inocache->nodes = reinterpret_cast<jffs2_raw_node_ref *>(f->inocache);
    f->inocache->state = INO_STATE_READING;
    jffs2_add_ino_cache(c, f->inocache);
  }
  if (!f->inocache) {
    jffs2_err("requested to read a nonexistent ino %u\n", ino);
    return -ENOENT;
  }
  return jffs2_do_read_inode_internal(c, f, latest_node);
}

void jffs2_do_clear_inode(jffs2_sb_info *c, jffs2_inode_info *f) {
  if (f->inocache)
    jffs2_xattr_delete_inode(c, f->inocache);
  mutex_guard sem(&f->sem);
  const bool deleted = f->inocache && !f->inocache->pino_nlink;
  if (f->inocache && f->inocache->state != INO_STATE_CHECKING)
    jffs2_set_inocache_state(c, f->inocache, INO_STATE_CLEARING);
  if (f->metadata) {
    if (deleted)
      jffs2_mark_node_obsolete(c, f->metadata->raw);
    jffs2_free_full_dnode(f->metadata);
    f->metadata = nullptr;
  }
  jffs2_kill_fragtree(&f->fragtree, deleted ? c : nullptr);
  jffs2_free_full_dirent_list(f->dents);
  f->dents = nullptr;
  if (f->inocache && f->inocache->state != INO_STATE_CHECKING) {
    jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
    if (f->inocache->nodes == reinterpret_cast<jffs2_raw_node_ref *>(f->inocache))
      jffs2_del_ino_cache(c, f->inocache);
  }
}

int jffs2_do_crccheck_inode(jffs2_sb_info *c, jffs2_inode_cache *ic) {
  auto *f = static_cast<jffs2_inode_info *>(kzalloc(sizeof(jffs2_inode_info), GFP_KERNEL));
  if (!f)
    return -ENOMEM;
  mutex_init(&f->sem);
  jffs2_init_inode_info(f);
  int ret;
  {
    mutex_guard sem(&f->sem);
    f->inocache = ic;
    jffs2_raw_inode n;
    ret = jffs2_do_read_inode_internal(c, f, &n);
  }
  jffs2_do_clear_inode(c, f);
  (void)jffs2_xattr_do_crccheck_inode(c, ic);
  kfree(f);
  return ret;
}

}  // namespace zavik
