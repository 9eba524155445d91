// Extended attributes: a datum node holds one name and value once, and a
// reference node binds a datum to an inode, so that equal pairs on many
// inodes share one datum. Data are verified and loaded on demand into a
// bounded cache; the "user." and "trusted." name spaces have handlers.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/crc32.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/sort.h>
#include <zavik/string.h>
#include <zavik/uio.h>

#include "nodelist.h"

namespace zavik {

namespace {

constexpr int XREF_TMPHASH_SIZE = 128;
// The value length field of a datum node is 16 bits wide.
constexpr size_t JFFS2_XATTR_VALUE_MAX = 0xffff;

inline bool is_xattr_ref_dead(const jffs2_xattr_ref *ref) { return ref->xseqno & XREF_DELETE_MARKER; }
inline jffs2_inode_cache *as_owner(void *p) { return static_cast<jffs2_inode_cache *>(p); }

u32 xattr_datum_hashkey(int xprefix, const char *xname, const char *xvalue, u32 xsize) {
  return crc32_le(static_cast<u32>(xprefix), xname, strlen(xname)) ^
         crc32_le(static_cast<u32>(xprefix), xvalue, xsize);
}

bool is_xattr_datum_unchecked(jffs2_xattr_datum *xd) {
  for (jffs2_raw_node_ref *raw = xd->node; raw != reinterpret_cast<jffs2_raw_node_ref *>(xd);
       raw = raw->next_in_ino) {
    if (ref_flags(raw) == REF_UNCHECKED)
      return true;
  }
  return false;
}

// Unchecked nodes of an owner become used space; the newest is pristine.
void settle_owner_nodes(jffs2_sb_info *c, jffs2_raw_node_ref *newest, void *owner) {
  for (jffs2_raw_node_ref *raw = newest; raw != owner; raw = raw->next_in_ino) {
    jffs2_eraseblock *jeb = &c->blocks[ref_offset(raw) / c->sector_size];
    const u32 totlen = PAD(ref_totlen(c, jeb, raw));
    if (ref_flags(raw) == REF_UNCHECKED) {
      c->unchecked_size -= totlen;
      c->used_size += totlen;
      jeb->unchecked_size -= totlen;
      jeb->used_size += totlen;
    }
    if (!ref_obsolete(raw))
      raw->flash_offset = ref_offset(raw) | (raw == newest ? REF_PRISTINE : REF_NORMAL);
  }
}

void unload_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd) {
  if (xd->xname) {
    c->xdatum_mem_usage -= xd->name_len + 1 + xd->value_len;
    kfree(xd->xname);
  }
  xd->xname = nullptr;
  xd->xvalue = nullptr;
  list_del_init(&xd->xindex);
  xd->hashkey = 0;
}

void reclaim_xattr_datum(jffs2_sb_info *c) {
  if (c->xdatum_mem_usage < c->xdatum_mem_threshold)
    return;
  const u32 before = c->xdatum_mem_usage;
  const u32 target = c->xdatum_mem_usage * 4 / 5;
  for (int count = 0; count < XATTRINDEX_HASHSIZE; count++) {
    const int index = c->xdatum_reclaim_index;
    jffs2_xattr_datum *xd, *tmp;
    list_for_each_entry_safe(xd, tmp, &c->xattrindex[index], xindex) {
      if (xd->flags & JFFS2_XFLAGS_HOT) {
        xd->flags &= static_cast<u8>(~JFFS2_XFLAGS_HOT);  // a second chance
      } else if (!(xd->flags & JFFS2_XFLAGS_BIND)) {
        unload_xattr_datum(c, xd);
      }
      if (c->xdatum_mem_usage <= target)
        goto out;
    }
    c->xdatum_reclaim_index = (index + 1) % XATTRINDEX_HASHSIZE;
  }
out:
  jffs2_notice_fn("reclaim_xattr_datum", "xdatum_mem_usage from %u byte to %u byte (%u byte reclaimed)\n", before,
                  c->xdatum_mem_usage, before - c->xdatum_mem_usage);
}

// 0 verified, 1 corrupt, or a negative read error.
int do_verify_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd) {
  if (ref_flags(xd->node) != REF_PRISTINE) {
    const u32 offset = ref_offset(xd->node);
    jffs2_raw_xattr rx;
    size_t readlen = 0;
    const int rc = jffs2_flash_read(c, offset, sizeof(rx), &readlen, reinterpret_cast<u8 *>(&rx));
    if (rc || readlen != sizeof(rx)) {
      jffs2_warn("jffs2_flash_read()=%d, req=%zu, read=%zu at %#08x\n", rc, sizeof(rx), readlen, offset);
      return rc ? rc : -EIO;
    }
    const u32 crc = crc32_le(0, &rx, sizeof(rx) - 4);
    if (crc != rx.node_crc) {
      jffs2_err("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", offset, rx.node_crc, crc);
      xd->flags |= JFFS2_XFLAGS_INVALID;
      return 1;
    }
    const u32 totlen = PAD(sizeof(rx) + rx.name_len + 1 + rx.value_len);
    if (rx.magic != JFFS2_MAGIC_BITMASK || rx.nodetype != JFFS2_NODETYPE_XATTR || rx.totlen != totlen ||
        rx.xid != xd->xid || rx.version != xd->version) {
      jffs2_err("inconsistent xdatum at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, totlen=%u/%u, xid=%u/%u, "
                "version=%u/%u\n",
                offset, rx.magic, JFFS2_MAGIC_BITMASK, rx.nodetype, JFFS2_NODETYPE_XATTR, rx.totlen, totlen, rx.xid,
                xd->xid, rx.version, xd->version);
      xd->flags |= JFFS2_XFLAGS_INVALID;
      return 1;
    }
    xd->xprefix = rx.xprefix;
    xd->name_len = rx.name_len;
    xd->value_len = rx.value_len;
    xd->data_crc = rx.data_crc;
  }
  settle_owner_nodes(c, xd->node, xd);
  list_del_init(&xd->xindex);
  return 0;
}

int do_load_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd) {
  BUG_ON(xd->flags & JFFS2_XFLAGS_DEAD);
  if (xd->xname)
    return 0;
  if (xd->flags & JFFS2_XFLAGS_INVALID)
    return 1;
  const u32 length = xd->name_len + 1 + xd->value_len;
  char *data = static_cast<char *>(kmalloc(length + 1, GFP_KERNEL));
  if (!data)
    return -ENOMEM;
  size_t readlen = 0;
  const int ret = jffs2_flash_read(c, ref_offset(xd->node) + sizeof(jffs2_raw_xattr), length, &readlen,
                                   reinterpret_cast<u8 *>(data));
  if (ret || length != readlen) {
    jffs2_warn_fn("do_load_xattr_datum", "jffs2_flash_read() returned %d, request=%d, readlen=%zu, at %#08x\n", ret,
                  static_cast<int>(length), readlen, ref_offset(xd->node));
    kfree(data);
    return ret ? ret : -EIO;
  }
  data[xd->name_len] = '\0';
  const u32 crc = crc32_le(0, data, length);
  if (crc != xd->data_crc) {
    jffs2_warn_fn("do_load_xattr_datum",
                  "node CRC failed (JFFS2_NODETYPE_XATTR) at %#08x, read: 0x%08x calculated: 0x%08x\n",
                  ref_offset(xd->node), xd->data_crc, crc);
    kfree(data);
    xd->flags |= JFFS2_XFLAGS_INVALID;
    return 1;
  }
  xd->flags |= JFFS2_XFLAGS_HOT;
  xd->xname = data;
  xd->xvalue = data + xd->name_len + 1;
  c->xdatum_mem_usage += length;
  xd->hashkey = xattr_datum_hashkey(xd->xprefix, xd->xname, xd->xvalue, xd->value_len);
  list_del_init(&xd->xindex);
  list_add(&xd->xindex, &c->xattrindex[xd->hashkey % XATTRINDEX_HASHSIZE]);
  return 0;
}

// 0, a negative error to retry later, or 1: the datum's node is corrupt
// and every reference to it should go.
int load_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd) {
  BUG_ON(xd->flags & JFFS2_XFLAGS_DEAD);
  if (xd->xname)
    return 0;
  if (xd->flags & JFFS2_XFLAGS_INVALID)
    return 1;
  bool retried = false;
retry:
  int rc = 0;
  if (is_xattr_datum_unchecked(xd))
    rc = do_verify_xattr_datum(c, xd);
  if (!rc)
    rc = do_load_xattr_datum(c, xd);
  if (!rc && !retried) {
    retried = true;
    reclaim_xattr_datum(c);
    if (!xd->xname)
      goto retry;
  }
  return rc;
}

int save_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd) {
  BUG_ON(!xd->xname);
  BUG_ON(xd->flags & (JFFS2_XFLAGS_DEAD | JFFS2_XFLAGS_INVALID));
  jffs2_raw_xattr rx;
  const u32 datalen = xd->name_len + 1 + xd->value_len;
  kvec vecs[2] = {{&rx, sizeof(rx)}, {xd->xname, datalen}};
  const u32 totlen = PAD(sizeof(rx) + datalen);
  memset(&rx, 0, sizeof(rx));
  rx.magic = JFFS2_MAGIC_BITMASK;
  rx.nodetype = JFFS2_NODETYPE_XATTR;
  rx.totlen = totlen;
  rx.hdr_crc = jffs2_hdr_crc(rx.magic, rx.nodetype, rx.totlen);
  rx.xid = xd->xid;
  rx.version = ++xd->version;
  rx.xprefix = static_cast<u8>(xd->xprefix);
  rx.name_len = static_cast<u8>(xd->name_len);
  rx.value_len = static_cast<u16>(xd->value_len);
  rx.data_crc = crc32_le(0, xd->xname, datalen);
  rx.node_crc = crc32_le(0, &rx, sizeof(rx) - 4);
  jffs2_eraseblock *jeb = c->nextblock;
  const u32 phys_ofs = jeb->offset + c->sector_size - jeb->free_size;
  size_t length = 0;
  int rc = jffs2_flash_writev(c, vecs, 2, phys_ofs, &length, 0);
  if (rc || length != sizeof(rx) + datalen) {
    jffs2_warn_fn("save_xattr_datum", "jffs2_flash_writev()=%d, req=%u, wrote=%zu, at %#08x\n", rc, totlen, length,
                  phys_ofs);
    if (length)
      (void)jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, PAD(sizeof(rx) + datalen), nullptr);
    return rc ? rc : -EIO;
  }
  xd->data_crc = rx.data_crc;
  jffs2_raw_node_ref *raw = jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, totlen, as_owner(xd));
  return IS_ERR(raw) ? PTR_ERR<int>(raw) : 0;
}

// The id a new datum takes: the lowest above highest_xid that no dropped
// reference names (data on the flash never hold one above it); 0 when none
// is left, so that ids never wrap onto a datum's.
u32 new_xid(const jffs2_sb_info *c) {
  u32 xid = c->highest_xid, i = 0;
  do {
    if (xid == 0xFFFFFFFF)
      return 0;
    xid++;
    while (i < c->xid_held_count && c->xid_held[i] < xid)
      i++;
  } while (i < c->xid_held_count && c->xid_held[i] == xid);
  return xid;
}

// The loaded datum of this pair, or NULL.
jffs2_xattr_datum *find_loaded_datum(jffs2_sb_info *c, int xprefix, const char *xname, const char *xvalue,
                                     u32 xsize) {
  const u32 hashkey = xattr_datum_hashkey(xprefix, xname, xvalue, xsize);
  jffs2_xattr_datum *xd;
  list_for_each_entry(xd, &c->xattrindex[hashkey % XATTRINDEX_HASHSIZE], xindex) {
    if (xd->hashkey == hashkey && xd->xprefix == xprefix && xd->value_len == xsize && xd->xname &&
        !strcmp(xd->xname, xname) && !memcmp(xd->xvalue, xvalue, xsize))
      return xd;
  }
  return nullptr;
}

jffs2_xattr_datum *create_xattr_datum(jffs2_sb_info *c, int xprefix, const char *xname, const char *xvalue,
                                      u32 xsize) {
  const u32 hashkey = xattr_datum_hashkey(xprefix, xname, xvalue, xsize);
  const u32 name_len = static_cast<u32>(strlen(xname));
  jffs2_xattr_datum *xd = find_loaded_datum(c, xprefix, xname, xvalue, xsize);
  if (xd) {
    atomic_inc(&xd->refcnt);
    return xd;
  }
  const u32 xid = new_xid(c);
  if (!xid)
    return ERR_PTR<jffs2_xattr_datum>(-ENOSPC);
  xd = jffs2_alloc_xattr_datum();
  if (!xd)
    return ERR_PTR<jffs2_xattr_datum>(-ENOMEM);
  char *data = static_cast<char *>(kmalloc(name_len + 1 + xsize, GFP_KERNEL));
  if (!data) {
    jffs2_free_xattr_datum(xd);
    return ERR_PTR<jffs2_xattr_datum>(-ENOMEM);
  }
  memcpy(data, xname, name_len + 1);
  memcpy(data + name_len + 1, xvalue, xsize);
  atomic_set(&xd->refcnt, 1);
  xd->xid = c->highest_xid = xid;
  xd->flags |= JFFS2_XFLAGS_HOT;
  xd->xprefix = static_cast<u16>(xprefix);
  xd->hashkey = hashkey;
  xd->xname = data;
  xd->xvalue = data + name_len + 1;
  xd->name_len = name_len;
  xd->value_len = xsize;
  xd->data_crc = crc32_le(0, data, xd->name_len + 1 + xd->value_len);
  const int rc = save_xattr_datum(c, xd);
  if (rc) {
    kfree(xd->xname);
    jffs2_free_xattr_datum(xd);
    return ERR_PTR<jffs2_xattr_datum>(rc);
  }
  list_add(&xd->xindex, &c->xattrindex[hashkey % XATTRINDEX_HASHSIZE]);
  c->xdatum_mem_usage += xd->name_len + 1 + xd->value_len;
  reclaim_xattr_datum(c);
  return xd;
}

void unrefer_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd) {
  if (atomic_dec_return(&xd->refcnt))
    return;
  unload_xattr_datum(c, xd);
  xd->flags |= JFFS2_XFLAGS_DEAD;
  if (xd->node == reinterpret_cast<jffs2_raw_node_ref *>(xd)) {
    BUG_ON(!(xd->flags & JFFS2_XFLAGS_INVALID));
    jffs2_free_xattr_datum(xd);
  } else {
    list_add(&xd->xindex, &c->xattr_dead_list);
  }
}

int verify_xattr_ref(jffs2_sb_info *c, jffs2_xattr_ref *ref) {
  if (ref_flags(ref->node) == REF_UNCHECKED) {
    const u32 offset = ref_offset(ref->node);
    jffs2_raw_xref rr;
    size_t readlen = 0;
    const int rc = jffs2_flash_read(c, offset, sizeof(rr), &readlen, reinterpret_cast<u8 *>(&rr));
    if (rc || sizeof(rr) != readlen) {
      jffs2_warn("jffs2_flash_read()=%d, req=%zu, read=%zu, at %#08x\n", rc, sizeof(rr), readlen, offset);
      return rc ? rc : -EIO;
    }
    const u32 crc = crc32_le(0, &rr, sizeof(rr) - 4);
    if (crc != rr.node_crc) {
      jffs2_err("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", offset, rr.node_crc, crc);
      return 1;
    }
    if (rr.magic != JFFS2_MAGIC_BITMASK || rr.nodetype != JFFS2_NODETYPE_XREF || rr.totlen != PAD(sizeof(rr))) {
      jffs2_err("inconsistent xref at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, totlen=%u/%zu\n", offset,
                rr.magic, JFFS2_MAGIC_BITMASK, rr.nodetype, JFFS2_NODETYPE_XREF, rr.totlen,
                static_cast<size_t>(PAD(sizeof(rr))));
      return 1;
    }
    ref->ino = rr.ino;
    ref->xid = rr.xid;
    ref->xseqno = rr.xseqno;
    if (ref->xseqno > c->highest_xseqno)
      c->highest_xseqno = ref->xseqno & ~XREF_DELETE_MARKER;
  }
  settle_owner_nodes(c, ref->node, ref);
  return 0;
}

// A new reference node takes 2 above the highest sequence number on the
// flash, so that it wins at the next mount's merge; 0xFFFFFFFE is the last
// (0xFFFFFFFF with the deletion marker): past it a number would wrap and
// lose to the old node. xseqno_left tells whether count more are left;
// take_xseqno answers 0 when none is.
bool xseqno_left(const jffs2_sb_info *c, u32 count = 1) {
  return static_cast<u64>(c->highest_xseqno) + 2ull * count <= 0xFFFFFFFF - XREF_DELETE_MARKER;
}

u32 take_xseqno(jffs2_sb_info *c) { return xseqno_left(c) ? c->highest_xseqno += 2 : 0; }

// Whether a change could find the numbers it needs: a sequence number, and
// for a pair no loaded datum holds a datum id. Checked before reserving,
// since a reservation may collect (and write); they are taken later, under
// the lock.
bool xattr_numbers_left(jffs2_sb_info *c, int xprefix, const char *xname, const char *buffer, u32 size) {
  down_read(&c->xattr_sem);
  const bool left = xseqno_left(c) && (!buffer || new_xid(c) || find_loaded_datum(c, xprefix, xname, buffer, size));
  up_read(&c->xattr_sem);
  return left;
}

// xseqno is the reference's number without the delete marker: a new one
// from take_xseqno, or its own when the collector moves it.
int save_xattr_ref(jffs2_sb_info *c, jffs2_xattr_ref *ref, u32 xseqno) {
  jffs2_raw_xref rr;
  memset(&rr, 0, sizeof(rr));
  rr.magic = JFFS2_MAGIC_BITMASK;
  rr.nodetype = JFFS2_NODETYPE_XREF;
  rr.totlen = PAD(sizeof(rr));
  rr.hdr_crc = jffs2_hdr_crc(rr.magic, rr.nodetype, rr.totlen);
  if (is_xattr_ref_dead(ref)) {
    xseqno |= XREF_DELETE_MARKER;
    rr.ino = ref->ino;
    rr.xid = ref->xid;
  } else {
    rr.ino = ref->ic->ino;
    rr.xid = ref->xd->xid;
  }
  rr.xseqno = xseqno;
  rr.node_crc = crc32_le(0, &rr, sizeof(rr) - 4);
  jffs2_eraseblock *jeb = c->nextblock;
  const u32 phys_ofs = jeb->offset + c->sector_size - jeb->free_size;
  size_t length = 0;
  // Written for the inode, so that its fsync flushes the buffer holding
  // the reference and the datum before it.
  kvec vec{&rr, sizeof(rr)};
  const int ret = jffs2_flash_writev(c, &vec, 1, phys_ofs, &length, rr.ino);
  if (ret || sizeof(rr) != length) {
    jffs2_warn_fn("save_xattr_ref", "jffs2_flash_write() returned %d, request=%zu, retlen=%zu, at %#08x\n", ret,
                  sizeof(rr), length, phys_ofs);
    if (length)
      (void)jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, PAD(sizeof(rr)), nullptr);
    return ret ? ret : -EIO;
  }
  ref->xseqno = xseqno;
  if (is_xattr_ref_dead(ref))
    ref->flags &= static_cast<u8>(~XREF_FLAGS_LIVE_NODE);
  jffs2_raw_node_ref *raw = jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, PAD(sizeof(rr)), as_owner(ref));
  return IS_ERR(raw) ? PTR_ERR<int>(raw) : 0;
}

jffs2_xattr_ref *create_xattr_ref(jffs2_sb_info *c, jffs2_inode_cache *ic, jffs2_xattr_datum *xd, u32 xseqno) {
  jffs2_xattr_ref *ref = jffs2_alloc_xattr_ref();
  if (!ref)
    return ERR_PTR<jffs2_xattr_ref>(-ENOMEM);
  ref->ic = ic;
  ref->xd = xd;
  const int ret = save_xattr_ref(c, ref, xseqno);
  if (ret) {
    jffs2_free_xattr_ref(ref);
    return ERR_PTR<jffs2_xattr_ref>(ret);
  }
  ref->next = ic->xref;
  ic->xref = ref;
  return ref;
}

// Deletes a live reference in memory only: its node stays on the flash
// until collected or erased, and is marked as still binding.
void delete_xattr_ref(jffs2_sb_info *c, jffs2_xattr_ref *ref) {
  jffs2_xattr_datum *xd = ref->xd;
  ref->xseqno |= XREF_DELETE_MARKER;
  ref->flags |= XREF_FLAGS_LIVE_NODE;
  ref->ino = ref->ic->ino;
  ref->xid = ref->xd->xid;
  ref->next = c->xref_dead_list;
  c->xref_dead_list = ref;
  unrefer_xattr_datum(c, xd);
}

// The dead references of ic that still bind on the flash and that a
// removal of target must write as deletion records first: those whose
// datum no other live reference of ic names (a deletion record of a pair
// in use would hide that one at the next mount; its higher sequence number
// wins over the old node anyway). Answers the first and their count.
jffs2_xattr_ref *find_binding_dead_ref(jffs2_sb_info *c, jffs2_inode_cache *ic, jffs2_xattr_ref *target, u32 *count) {
  jffs2_xattr_ref *first = nullptr;
  *count = 0;
  for (jffs2_xattr_ref *ref = c->xref_dead_list; ref; ref = ref->next) {
    if (!(ref->flags & XREF_FLAGS_LIVE_NODE) || ref->ino != ic->ino ||
        ref->node == reinterpret_cast<jffs2_raw_node_ref *>(ref))
      continue;
    bool in_use = false;
    for (jffs2_xattr_ref *live = ic->xref; live && !in_use; live = live->next)
      in_use = live != target && live->xd->xid == ref->xid;
    if (in_use)
      continue;
    if (!first)
      first = ref;
    ++*count;
  }
  return first;
}

jffs2_xattr_datum *jffs2_find_xattr_datum(jffs2_sb_info *c, u32 xid) {
  jffs2_xattr_datum *xd;
  list_for_each_entry(xd, &c->xattrindex[xid % XATTRINDEX_HASHSIZE], xindex) {
    if (xd->xid == xid)
      return xd;
  }
  return nullptr;
}

// Drops duplicate names (left by an interrupted replace: the newer
// sequence number wins) and corrupt data from an inode's references.
int check_xattr_ref_inode(jffs2_sb_info *c, jffs2_inode_cache *ic) {
  if (ic->flags & INO_FLAGS_XATTR_CHECKED)
    return 0;
  int rc = 0;
  down_write(&c->xattr_sem);
retry:
  rc = 0;
  for (jffs2_xattr_ref *ref = ic->xref, **pref = &ic->xref; ref; pref = &ref->next, ref = ref->next) {
    if (!ref->xd->xname) {
      rc = load_xattr_datum(c, ref->xd);
      if (rc > 0) {
        *pref = ref->next;
        delete_xattr_ref(c, ref);
        goto retry;
      }
      if (rc < 0)
        goto out;
    }
    for (jffs2_xattr_ref *cmp = ref->next, **pcmp = &ref->next; cmp; pcmp = &cmp->next, cmp = cmp->next) {
      if (!cmp->xd->xname) {
        ref->xd->flags |= JFFS2_XFLAGS_BIND;
        rc = load_xattr_datum(c, cmp->xd);
        ref->xd->flags &= static_cast<u8>(~JFFS2_XFLAGS_BIND);
        if (rc > 0) {
          *pcmp = cmp->next;
          delete_xattr_ref(c, cmp);
          goto retry;
        }
        if (rc < 0)
          goto out;
      }
      if (ref->xd->xprefix == cmp->xd->xprefix && !strcmp(ref->xd->xname, cmp->xd->xname)) {
        if (ref->xseqno > cmp->xseqno) {
          *pcmp = cmp->next;
          delete_xattr_ref(c, cmp);
        } else {
          *pref = ref->next;
          delete_xattr_ref(c, ref);
        }
        goto retry;
      }
    }
  }
  ic->flags |= INO_FLAGS_XATTR_CHECKED;
out:
  up_write(&c->xattr_sem);
  return rc;
}

int cmp_xid(const void *a, const void *b) {
  const u32 x = *static_cast<const u32 *>(a), y = *static_cast<const u32 *>(b);
  return x < y ? -1 : x > y;
}

// A reference the build drops stays on the flash until its block is erased,
// and would bind at the next mount to a new inode or datum of the numbers it
// names: those numbers are held while nothing has them. Without memory for
// the list of ids, highest_xid rises to the highest.
void hold_dropped_ref_numbers(jffs2_sb_info *c) {
  u32 count = 0, top = 0;
  for (jffs2_xattr_ref *ref = c->xref_dead_list; ref; ref = ref->next) {
    jffs2_hold_ino(c, ref->ino);
    if (ref->xid > c->highest_xid) {
      count++;
      top = ref->xid > top ? ref->xid : top;
    }
  }
  if (!count)
    return;
  u32 *held = static_cast<u32 *>(kmalloc_array(count, sizeof(u32), GFP_KERNEL));
  if (!held) {
    c->highest_xid = top;
    return;
  }
  u32 n = 0;
  for (jffs2_xattr_ref *ref = c->xref_dead_list; ref; ref = ref->next) {
    if (ref->xid > c->highest_xid)
      held[n++] = ref->xid;
  }
  sort(held, n, sizeof(u32), cmp_xid, nullptr);
  c->xid_held = held;
  c->xid_held_count = n;
}

}  // namespace

int jffs2_load_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd) { return load_xattr_datum(c, xd); }

int jffs2_init_xattr_subsystem(jffs2_sb_info *c) {
  for (list_head &l : c->xattrindex)
    INIT_LIST_HEAD(&l);
  INIT_LIST_HEAD(&c->xattr_unchecked);
  INIT_LIST_HEAD(&c->xattr_dead_list);
  c->xref_dead_list = nullptr;
  c->xref_temp = nullptr;
  init_rwsem(&c->xattr_sem);
  c->highest_xid = 0;
  c->highest_xseqno = 0;
  c->xid_held = nullptr;
  c->xid_held_count = 0;
  c->xdatum_mem_usage = 0;
  c->xdatum_mem_threshold = JFFS2_XATTR_MEM_THRESHOLD;
  c->xdatum_reclaim_index = 0;
  return 0;
}

void jffs2_build_xattr_subsystem(jffs2_sb_info *c) {
  BUG_ON(!(c->flags & JFFS2_SB_FLAG_BUILDING));
  jffs2_xattr_ref *xref_tmphash[XREF_TMPHASH_SIZE] = {};
  u32 xdatum_count = 0, xdatum_unchecked_count = 0, xdatum_orphan_count = 0;
  u32 xref_count = 0, xref_dead_count = 0, xref_orphan_count = 0;

  // Merge the references the scan found for one inode and datum.
  for (jffs2_xattr_ref *ref = c->xref_temp, *next; ref; ref = next) {
    next = ref->next;
    if (ref_flags(ref->node) != REF_PRISTINE && verify_xattr_ref(c, ref)) {
      BUG_ON(ref->node->next_in_ino != reinterpret_cast<jffs2_raw_node_ref *>(ref));
      ref->node->next_in_ino = nullptr;
      jffs2_mark_node_obsolete(c, ref->node);
      jffs2_free_xattr_ref(ref);
      continue;
    }
    const u32 i = (ref->ino ^ ref->xid) % XREF_TMPHASH_SIZE;
    jffs2_xattr_ref *tmp = xref_tmphash[i];
    while (tmp && !(tmp->ino == ref->ino && tmp->xid == ref->xid))
      tmp = tmp->next;
    if (!tmp) {
      ref->next = xref_tmphash[i];
      xref_tmphash[i] = ref;
      continue;
    }
    jffs2_raw_node_ref *raw = ref->node;
    if (ref->xseqno > tmp->xseqno) {
      tmp->xseqno = ref->xseqno;
      raw->next_in_ino = tmp->node;
      tmp->node = raw;
    } else {
      raw->next_in_ino = tmp->node->next_in_ino;
      tmp->node->next_in_ino = raw;
    }
    jffs2_free_xattr_ref(ref);
  }
  c->xref_temp = nullptr;

  // Bind the references to their inodes and data.
  for (jffs2_xattr_ref *&head : xref_tmphash) {
    for (jffs2_xattr_ref *ref = head, *next; ref; ref = next) {
      xref_count++;
      next = ref->next;
      if (is_xattr_ref_dead(ref)) {
        ref->next = c->xref_dead_list;
        c->xref_dead_list = ref;
        xref_dead_count++;
        continue;
      }
      jffs2_xattr_datum *xd = jffs2_find_xattr_datum(c, ref->xid);
      jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ref->ino);
      if (!xd || !ic || !ic->pino_nlink) {
        ref->xseqno |= XREF_DELETE_MARKER;
        ref->next = c->xref_dead_list;
        c->xref_dead_list = ref;
        xref_orphan_count++;
        continue;
      }
      ref->xd = xd;
      ref->ic = ic;
      atomic_inc(&xd->refcnt);
      ref->next = ic->xref;
      ic->xref = ref;
    }
    head = nullptr;
  }

  hold_dropped_ref_numbers(c);

  // Sort the data: unused ones are dead, unchecked ones wait for checking.
  for (list_head &bucket : c->xattrindex) {
    jffs2_xattr_datum *xd, *tmp;
    list_for_each_entry_safe(xd, tmp, &bucket, xindex) {
      xdatum_count++;
      list_del_init(&xd->xindex);
      if (!atomic_read(&xd->refcnt)) {
        xd->flags |= JFFS2_XFLAGS_DEAD;
        list_add(&xd->xindex, &c->xattr_unchecked);
        xdatum_orphan_count++;
        continue;
      }
      if (is_xattr_datum_unchecked(xd)) {
        list_add(&xd->xindex, &c->xattr_unchecked);
        xdatum_unchecked_count++;
      }
    }
  }
  jffs2_notice("complete building xattr subsystem, %u of xdatum (%u unchecked, %u orphan) and %u of xref (%u dead, "
               "%u orphan) found.\n",
               xdatum_count, xdatum_unchecked_count, xdatum_orphan_count, xref_count, xref_dead_count,
               xref_orphan_count);
}

void jffs2_clear_xattr_subsystem(jffs2_sb_info *c) {
  for (jffs2_xattr_ref *ref = c->xref_temp, *next; ref; ref = next) {
    next = ref->next;
    jffs2_free_xattr_ref(ref);
  }
  for (jffs2_xattr_ref *ref = c->xref_dead_list, *next; ref; ref = next) {
    next = ref->next;
    jffs2_free_xattr_ref(ref);
  }
  c->xref_temp = c->xref_dead_list = nullptr;
  kfree(c->xid_held);
  c->xid_held = nullptr;
  c->xid_held_count = 0;
  for (list_head &bucket : c->xattrindex) {
    jffs2_xattr_datum *xd, *tmp;
    list_for_each_entry_safe(xd, tmp, &bucket, xindex) {
      list_del(&xd->xindex);
      kfree(xd->xname);
      jffs2_free_xattr_datum(xd);
    }
  }
  list_head *const rest[] = {&c->xattr_dead_list, &c->xattr_unchecked};
  for (list_head *l : rest) {
    jffs2_xattr_datum *xd, *tmp;
    list_for_each_entry_safe(xd, tmp, l, xindex) {
      list_del(&xd->xindex);
      kfree(xd->xname);
      jffs2_free_xattr_datum(xd);
    }
  }
  c->xdatum_mem_usage = 0;
}

jffs2_xattr_datum *jffs2_setup_xattr_datum(jffs2_sb_info *c, u32 xid, u32 version) {
  BUG_ON(!(c->flags & (JFFS2_SB_FLAG_SCANNING | JFFS2_SB_FLAG_BUILDING)));
  jffs2_xattr_datum *xd = jffs2_find_xattr_datum(c, xid);
  if (xd)
    return xd;
  xd = jffs2_alloc_xattr_datum();
  if (!xd)
    return ERR_PTR<jffs2_xattr_datum>(-ENOMEM);
  xd->xid = xid;
  xd->version = version;
  if (xd->xid > c->highest_xid)
    c->highest_xid = xd->xid;
  list_add_tail(&xd->xindex, &c->xattrindex[xid % XATTRINDEX_HASHSIZE]);
  return xd;
}

void jffs2_xattr_delete_inode(jffs2_sb_info *c, jffs2_inode_cache *ic) {
  if (!ic || ic->pino_nlink)
    return;
  down_write(&c->xattr_sem);
  for (jffs2_xattr_ref *ref = ic->xref, *next; ref; ref = next) {
    next = ref->next;
    delete_xattr_ref(c, ref);
  }
  ic->xref = nullptr;
  up_write(&c->xattr_sem);
}

void jffs2_xattr_free_inode(jffs2_sb_info *c, jffs2_inode_cache *ic) {
  down_write(&c->xattr_sem);
  for (jffs2_xattr_ref *ref = ic->xref, *next; ref; ref = next) {
    next = ref->next;
    jffs2_xattr_datum *xd = ref->xd;
    if (!atomic_dec_return(&xd->refcnt)) {
      unload_xattr_datum(c, xd);
      jffs2_free_xattr_datum(xd);
    }
    jffs2_free_xattr_ref(ref);
  }
  ic->xref = nullptr;
  up_write(&c->xattr_sem);
}

int jffs2_xattr_do_crccheck_inode(jffs2_sb_info *c, jffs2_inode_cache *ic) { return check_xattr_ref_inode(c, ic); }

bool jffs2_verify_xattr(jffs2_sb_info *c) {
  down_write(&c->xattr_sem);
  jffs2_xattr_datum *xd, *tmp;
  list_for_each_entry_safe(xd, tmp, &c->xattr_unchecked, xindex) {
    const int rc = do_verify_xattr_datum(c, xd);
    if (rc < 0)
      continue;  // a read error: tried again later
    list_del_init(&xd->xindex);
    settle_owner_nodes(c, xd->node, xd);
    if (xd->flags & JFFS2_XFLAGS_DEAD)
      list_add(&xd->xindex, &c->xattr_dead_list);
  }
  up_write(&c->xattr_sem);
  return list_empty(&c->xattr_unchecked);
}

void jffs2_release_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd) {
  if (atomic_read(&xd->refcnt) || xd->node != reinterpret_cast<jffs2_raw_node_ref *>(xd))
    return;
  unload_xattr_datum(c, xd);
  jffs2_free_xattr_datum(xd);
}

void jffs2_release_xattr_ref(jffs2_sb_info *c, jffs2_xattr_ref *ref) {
  if (ref->node != reinterpret_cast<jffs2_raw_node_ref *>(ref))
    return;
  for (jffs2_xattr_ref **p = &c->xref_dead_list; *p; p = &(*p)->next) {
    if (*p == ref) {
      *p = ref->next;
      break;
    }
  }
  jffs2_free_xattr_ref(ref);
}

int jffs2_garbage_collect_xattr_datum(jffs2_sb_info *c, jffs2_xattr_datum *xd, jffs2_raw_node_ref *raw) {
  int rc = 0;
  down_write(&c->xattr_sem);
  // Older versions and data nobody uses are simply dropped.
  if (xd->node != raw || (xd->flags & (JFFS2_XFLAGS_DEAD | JFFS2_XFLAGS_INVALID)))
    goto out;
  // A datum from the flash that fills its block cannot move whole into a
  // block with a clean marker or a summary: it stays, and is never written
  // past its reservation. So does one at the last version: a move takes
  // the next, which must win over the id's older nodes still on the flash.
  if (!jffs2_fits_empty_block(c, ref_totlen(c, c->gcblock, raw), JFFS2_SUMMARY_XATTR_SIZE) ||
      xd->version == 0xFFFFFFFF) {
    rc = JFFS2_GC_NODE_STAYS;
    goto out;
  }
  rc = load_xattr_datum(c, xd);
  if (rc) {
    rc = rc > 0 ? 0 : rc;
    goto out;
  }
  {
    const u32 totlen = PAD(sizeof(jffs2_raw_xattr) + xd->name_len + 1 + xd->value_len);
    u32 length;
    rc = jffs2_reserve_space_gc(c, totlen, &length, JFFS2_SUMMARY_XATTR_SIZE);
    if (rc) {
      jffs2_warn("jffs2_reserve_space_gc()=%d, request=%u\n", rc, totlen);
      goto out;
    }
    rc = save_xattr_datum(c, xd);
  }
out:
  if (!rc)
    jffs2_mark_node_obsolete(c, raw);
  up_write(&c->xattr_sem);
  return rc;
}

int jffs2_garbage_collect_xattr_ref(jffs2_sb_info *c, jffs2_xattr_ref *ref, jffs2_raw_node_ref *raw) {
  int rc = 0;
  down_write(&c->xattr_sem);
  // Older nodes, and a deletion no older node needs any more, go. So does
  // the only node of a reference deleted in memory: its block is erased
  // next, and until then the reference stays marked as binding.
  if (ref->node != raw)
    goto out;
  if (is_xattr_ref_dead(ref) && raw->next_in_ino == reinterpret_cast<jffs2_raw_node_ref *>(ref))
    goto out;
  {
    const u32 totlen = ref_totlen(c, c->gcblock, ref->node);
    u32 length;
    rc = jffs2_reserve_space_gc(c, totlen, &length, JFFS2_SUMMARY_XREF_SIZE);
    if (rc) {
      jffs2_warn("%s: jffs2_reserve_space_gc() = %d, request = %u\n", __func__, rc, totlen);
      goto out;
    }
    // A move keeps the node's sequence number: it changes nothing, so it
    // neither uses up numbers nor jumps over a newer reference.
    rc = save_xattr_ref(c, ref, ref->xseqno & ~XREF_DELETE_MARKER);
  }
out:
  if (!rc)
    jffs2_mark_node_obsolete(c, raw);
  up_write(&c->xattr_sem);
  return rc;
}

// ---- The operations of the name-space handlers ----

int do_jffs2_getxattr(inode *in, int xprefix, const char *xname, char *buffer, size_t size) {
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  jffs2_sb_info *c = JFFS2_SB_INFO(in->i_sb);
  jffs2_inode_cache *ic = f->inocache;
  int rc = check_xattr_ref_inode(c, ic);
  if (unlikely(rc))
    return rc;
  bool retry = false;
  down_read(&c->xattr_sem);
retry:
  for (jffs2_xattr_ref *ref = ic->xref, **pref = &ic->xref; ref; pref = &ref->next, ref = ref->next) {
    BUG_ON(ref->ic != ic);
    jffs2_xattr_datum *xd = ref->xd;
    if (xd->xprefix != xprefix)
      continue;
    if (!xd->xname) {
      // Loading changes records: start again holding the lock for writing.
      if (!retry) {
        retry = true;
        up_read(&c->xattr_sem);
        down_write(&c->xattr_sem);
        goto retry;
      }
      rc = load_xattr_datum(c, xd);
      if (unlikely(rc > 0)) {
        *pref = ref->next;
        delete_xattr_ref(c, ref);
        goto retry;
      }
      if (unlikely(rc < 0))
        goto out;
    }
    if (!strcmp(xname, xd->xname)) {
      rc = static_cast<int>(xd->value_len);
      if (buffer) {
        if (size < static_cast<size_t>(rc))
          rc = -ERANGE;
        else
          memcpy(buffer, xd->xvalue, static_cast<size_t>(rc));
      }
      goto out;
    }
  }
  rc = -ENODATA;
out:
  if (!retry)
    up_read(&c->xattr_sem);
  else
    up_write(&c->xattr_sem);
  return rc;
}

int do_jffs2_setxattr(inode *in, int xprefix, const char *xname, const char *buffer, size_t size, int flags) {
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  jffs2_sb_info *c = JFFS2_SB_INFO(in->i_sb);
  jffs2_inode_cache *ic = f->inocache;
  // The value length field is 16 bits: a longer value cannot be stored,
  // and nothing is written for it.
  if (buffer && size > JFFS2_XATTR_VALUE_MAX)
    return -ERANGE;
  const u32 name_len = static_cast<u32>(strlen(xname));
  u32 request = PAD(sizeof(jffs2_raw_xattr) + name_len + 1 + static_cast<u32>(size));
  // A node never spans blocks: one that cannot fit in an empty block
  // (with room for its summary) cannot be stored either.
  if (!jffs2_fits_empty_block(c, request, JFFS2_SUMMARY_XATTR_SIZE))
    return -ERANGE;
  int rc = check_xattr_ref_inode(c, ic);
  if (unlikely(rc))
    return rc;
  if (!xattr_numbers_left(c, xprefix, xname, buffer, static_cast<u32>(size)))
    return -ENOSPC;
  u32 length;
  rc = jffs2_reserve_space(c, request, &length, ALLOC_NORMAL, JFFS2_SUMMARY_XATTR_SIZE);
  if (rc) {
    jffs2_warn("jffs2_reserve_space()=%d, request=%u\n", rc, request);
    return rc;
  }
  down_write(&c->xattr_sem);
  jffs2_xattr_ref *ref;
  jffs2_xattr_datum *xd;
  // Every change writes one reference node: without a sequence number
  // for it nothing is written.
  u32 xseqno;
retry:
  xd = nullptr;
  for (ref = ic->xref; ref; ref = ref->next) {
    if (ref->xd->xprefix != xprefix)
      continue;
    if (!ref->xd->xname) {
      rc = load_xattr_datum(c, ref->xd);
      if (unlikely(rc > 0)) {
        for (jffs2_xattr_ref **p = &ic->xref; *p; p = &(*p)->next) {
          if (*p == ref) {
            *p = ref->next;
            break;
          }
        }
        delete_xattr_ref(c, ref);
        goto retry;
      }
      if (unlikely(rc < 0))
        goto out;
    }
    if (!strcmp(ref->xd->xname, xname))
      break;
  }
  if (ref) {
    if (flags & XATTR_CREATE) {
      rc = -EEXIST;
      goto out;
    }
    if (!buffer) {
      // Removal. References of the inode deleted in memory only (an older
      // value a replace left) would bind again at the next mount once this
      // one is gone: each gets a deletion record first, one a reservation,
      // and this reference's record comes last, so that after a power cut
      // between them the attribute reads as before. All the sequence
      // numbers are checked before the first write.
      u32 pending;
      jffs2_xattr_ref *dead = find_binding_dead_ref(c, ic, ref, &pending);
      if (!xseqno_left(c, pending + 1)) {
        rc = -ENOSPC;
        goto out;
      }
      if (dead) {
        rc = save_xattr_ref(c, dead, take_xseqno(c));
        if (rc)
          goto out;
        up_write(&c->xattr_sem);
        jffs2_complete_reservation(c);
        request = PAD(sizeof(jffs2_raw_xref));
        rc = jffs2_reserve_space(c, request, &length, ALLOC_NORMAL, JFFS2_SUMMARY_XREF_SIZE);
        if (rc) {
          jffs2_warn("jffs2_reserve_space()=%d, request=%u\n", rc, request);
          return rc;
        }
        down_write(&c->xattr_sem);
        goto retry;
      }
      xseqno = take_xseqno(c);
      jffs2_xattr_datum *old = ref->xd;
      ref->ino = ic->ino;
      ref->xid = old->xid;
      ref->xseqno |= XREF_DELETE_MARKER;
      rc = save_xattr_ref(c, ref, xseqno);
      if (!rc) {
        for (jffs2_xattr_ref **p = &ic->xref; *p; p = &(*p)->next) {
          if (*p == ref) {
            *p = ref->next;
            break;
          }
        }
        ref->next = c->xref_dead_list;
        c->xref_dead_list = ref;
        unrefer_xattr_datum(c, old);
      } else {
        ref->ic = ic;
        ref->xd = old;
        ref->xseqno &= ~XREF_DELETE_MARKER;
      }
      goto out;
    }
  } else if ((flags & XATTR_REPLACE) || !buffer) {
    rc = -ENODATA;
    goto out;
  }
  xseqno = take_xseqno(c);
  if (!xseqno) {
    rc = -ENOSPC;
    goto out;
  }
  xd = create_xattr_datum(c, xprefix, xname, buffer, static_cast<u32>(size));
  if (IS_ERR(xd)) {
    rc = PTR_ERR<int>(xd);
    goto out;
  }
  up_write(&c->xattr_sem);
  jffs2_complete_reservation(c);

  // The reference node has a reservation of its own.
  request = PAD(sizeof(jffs2_raw_xref));
  rc = jffs2_reserve_space(c, request, &length, ALLOC_NORMAL, JFFS2_SUMMARY_XREF_SIZE);
  down_write(&c->xattr_sem);
  if (rc) {
    jffs2_warn("jffs2_reserve_space()=%d, request=%u\n", rc, request);
    unrefer_xattr_datum(c, xd);
    up_write(&c->xattr_sem);
    return rc;
  }
  {
    // The old reference may have gone while the lock was dropped.
    jffs2_xattr_ref *old = nullptr;
    for (jffs2_xattr_ref **p = &ic->xref; *p; p = &(*p)->next) {
      if (*p == ref) {
        old = ref;
        *p = ref->next;
        break;
      }
    }
    jffs2_xattr_ref *newref = create_xattr_ref(c, ic, xd, xseqno);
    if (IS_ERR(newref)) {
      if (old) {
        old->next = ic->xref;
        ic->xref = old;
      }
      rc = PTR_ERR<int>(newref);
      unrefer_xattr_datum(c, xd);
    } else if (old) {
      delete_xattr_ref(c, old);
    }
  }
out:
  up_write(&c->xattr_sem);
  jffs2_complete_reservation(c);
  return rc;
}

namespace {

int jffs2_user_getxattr(const xattr_handler *, dentry *, inode *in, const char *name, void *buffer, size_t size) {
  return do_jffs2_getxattr(in, JFFS2_XPREFIX_USER, name, static_cast<char *>(buffer), size);
}
int jffs2_user_setxattr(const xattr_handler *, dentry *, inode *in, const char *name, const void *buffer,
                        size_t size, int flags) {
  return do_jffs2_setxattr(in, JFFS2_XPREFIX_USER, name, static_cast<const char *>(buffer), size, flags);
}
bool jffs2_trusted_listxattr(dentry *) { return capable(CAP_SYS_ADMIN); }
int jffs2_trusted_getxattr(const xattr_handler *, dentry *, inode *in, const char *name, void *buffer,
                           size_t size) {
  return do_jffs2_getxattr(in, JFFS2_XPREFIX_TRUSTED, name, static_cast<char *>(buffer), size);
}
int jffs2_trusted_setxattr(const xattr_handler *, dentry *, inode *in, const char *name, const void *buffer,
                           size_t size, int flags) {
  return do_jffs2_setxattr(in, JFFS2_XPREFIX_TRUSTED, name, static_cast<const char *>(buffer), size, flags);
}

const xattr_handler jffs2_user_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_USER_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = jffs2_user_getxattr,
    .set = jffs2_user_setxattr,
};
const xattr_handler jffs2_trusted_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = 0,
    .list = jffs2_trusted_listxattr,
    .get = jffs2_trusted_getxattr,
    .set = jffs2_trusted_setxattr,
};

const xattr_handler *xprefix_to_handler(int xprefix) {
  switch (xprefix) {
    case JFFS2_XPREFIX_USER:
      return &jffs2_user_xattr_handler;
    case JFFS2_XPREFIX_TRUSTED:
      return &jffs2_trusted_xattr_handler;
    default:
      return nullptr;
  }
}

}  // namespace

const xattr_handler *const jffs2_xattr_handlers[] = {&jffs2_user_xattr_handler, &jffs2_trusted_xattr_handler,
                                                     nullptr};

ssize_t jffs2_listxattr(dentry *d, char *buffer, size_t size) {
  inode *in = d->d_inode;
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  jffs2_sb_info *c = JFFS2_SB_INFO(in->i_sb);
  jffs2_inode_cache *ic = f->inocache;
  int rc = check_xattr_ref_inode(c, ic);
  if (unlikely(rc))
    return rc;
  bool retry = false;
  ssize_t len;
  down_read(&c->xattr_sem);
retry:
  len = 0;
  for (jffs2_xattr_ref *ref = ic->xref, **pref = &ic->xref; ref; pref = &ref->next, ref = ref->next) {
    BUG_ON(ref->ic != ic);
    jffs2_xattr_datum *xd = ref->xd;
    if (!xd->xname) {
      if (!retry) {
        retry = true;
        up_read(&c->xattr_sem);
        down_write(&c->xattr_sem);
        goto retry;
      }
      rc = load_xattr_datum(c, xd);
      if (unlikely(rc > 0)) {
        *pref = ref->next;
        delete_xattr_ref(c, ref);
        goto retry;
      }
      if (unlikely(rc < 0)) {
        len = rc;
        goto out;
      }
    }
    const xattr_handler *handler = xprefix_to_handler(xd->xprefix);
    if (!handler || (handler->list && !handler->list(d)))
      continue;
    const char *prefix = xattr_prefix(handler);
    const size_t prefix_len = strlen(prefix);
    const size_t entry_len = prefix_len + xd->name_len + 1;
    if (buffer) {
      if (static_cast<size_t>(len) + entry_len > size) {
        len = -ERANGE;
        goto out;
      }
      memcpy(buffer + len, prefix, prefix_len);
      memcpy(buffer + len + prefix_len, xd->xname, xd->name_len);
      buffer[len + static_cast<ssize_t>(prefix_len + xd->name_len)] = '\0';
    }
    len += static_cast<ssize_t>(entry_len);
  }
out:
  if (!retry)
    up_read(&c->xattr_sem);
  else
    up_write(&c->xattr_sem);
  return len;
}

}  // namespace zavik
