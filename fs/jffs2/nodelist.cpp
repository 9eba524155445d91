// The in-memory node model: slab caches, node references in blocks of 30
// slots, the inode-cache hash, directory-entry lists sorted by name hash,
// fragment trees, and the space-accounting self-check.
#include <zavik/bug.h>
#include <zavik/crc32.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "nodelist.h"

namespace zavik {

// The sum covers the first 8 bytes, that is magic, nodetype and totlen, and leaves out the
// header's own CRC field. JFFS2_NODE_ACCURATE is forced on first, so a node type gives the same
// result whether or not the caller's value carries that bit.
u32 jffs2_hdr_crc(u16 magic, u16 nodetype, u32 totlen) {
  jffs2_unknown_node n{magic, static_cast<u16>(nodetype | JFFS2_NODE_ACCURATE), totlen, 0};
  return crc32_le(0, &n, 8);
}

namespace {

kmem_cache *full_dnode_slab, *raw_dirent_slab, *raw_inode_slab, *tmp_dnode_info_slab, *raw_node_ref_slab,
    *node_frag_slab, *inode_cache_slab, *xattr_datum_cache, *xattr_ref_cache;

// Room for the longest node of its kind (a dirent with a full name).
constexpr size_t RAW_DIRENT_ROOM = sizeof(jffs2_raw_dirent) + 256;

}  // namespace

int jffs2_create_slab_caches() {
  // Each row pairs a cache pointer with its creation arguments, so one loop can fill them all. The
  // refblock row asks for one slot more than REFS_PER_BLOCK; the extra slot holds the link to the
  // next block.
  struct {
    kmem_cache **slot;
    const char *name;
    size_t size;
    slab_flags_t flags;
  } const table[] = {
      {&full_dnode_slab, "jffs2_full_dnode", sizeof(jffs2_full_dnode), 0},
      {&raw_dirent_slab, "jffs2_raw_dirent", RAW_DIRENT_ROOM, SLAB_HWCACHE_ALIGN},
      {&raw_inode_slab, "jffs2_raw_inode", sizeof(jffs2_raw_inode), SLAB_HWCACHE_ALIGN},
      {&tmp_dnode_info_slab, "jffs2_tmp_dnode", sizeof(jffs2_tmp_dnode_info), 0},
      {&raw_node_ref_slab, "jffs2_refblock", sizeof(jffs2_raw_node_ref) * (REFS_PER_BLOCK + 1), 0},
      {&node_frag_slab, "jffs2_node_frag", sizeof(jffs2_node_frag), 0},
      {&inode_cache_slab, "jffs2_inode_cache", sizeof(jffs2_inode_cache), 0},
      {&xattr_datum_cache, "jffs2_xattr_datum", sizeof(jffs2_xattr_datum), 0},
      {&xattr_ref_cache, "jffs2_xattr_ref", sizeof(jffs2_xattr_ref), 0},
  };
  for (const auto &t : table) {
    *t.slot = kmem_cache_create(t.name, t.size, 0, t.flags, nullptr);
    if (!*t.slot) {
      // Slots not yet reached are still null, and the destroy function skips null slots, so a
      // half-built set is torn down by the same path as a full one.
      jffs2_destroy_slab_caches();
      return -ENOMEM;
    }
  }
  return 0;
}

// Each pointer is nulled once its cache is gone, so a second call does nothing and a later create
// starts from an empty set. The list of slots must be kept in step with the table in
// jffs2_create_slab_caches().
void jffs2_destroy_slab_caches() {
  kmem_cache **all[] = {&full_dnode_slab, &raw_dirent_slab, &raw_inode_slab, &tmp_dnode_info_slab,
                        &raw_node_ref_slab, &node_frag_slab, &inode_cache_slab, &xattr_datum_cache,
                        &xattr_ref_cache};
  for (kmem_cache **s : all) {
    if (*s)
      kmem_cache_destroy(*s);
    *s = nullptr;
  }
}

// Full dirents vary in length, so they come from kmalloc with namesize extra bytes instead of from
// a slab cache. The memory is not cleared. The list functions compare names with strcmp, so the
// caller must store a terminated name.
jffs2_full_dirent *jffs2_alloc_full_dirent(int namesize) {
  return static_cast<jffs2_full_dirent *>(kmalloc(sizeof(jffs2_full_dirent) + static_cast<size_t>(namesize), GFP_KERNEL));
}
void jffs2_free_full_dirent(jffs2_full_dirent *x) { kfree(x); }
jffs2_full_dnode *jffs2_alloc_full_dnode() {
  return static_cast<jffs2_full_dnode *>(kmem_cache_alloc(full_dnode_slab, GFP_KERNEL));
}
void jffs2_free_full_dnode(jffs2_full_dnode *x) { kmem_cache_free(full_dnode_slab, x); }
jffs2_raw_dirent *jffs2_alloc_raw_dirent() {
  return static_cast<jffs2_raw_dirent *>(kmem_cache_alloc(raw_dirent_slab, GFP_KERNEL));
}
void jffs2_free_raw_dirent(jffs2_raw_dirent *x) { kmem_cache_free(raw_dirent_slab, x); }
jffs2_raw_inode *jffs2_alloc_raw_inode() {
  return static_cast<jffs2_raw_inode *>(kmem_cache_alloc(raw_inode_slab, GFP_KERNEL));
}
void jffs2_free_raw_inode(jffs2_raw_inode *x) { kmem_cache_free(raw_inode_slab, x); }
jffs2_tmp_dnode_info *jffs2_alloc_tmp_dnode_info() {
  return static_cast<jffs2_tmp_dnode_info *>(kmem_cache_alloc(tmp_dnode_info_slab, GFP_KERNEL));
}
void jffs2_free_tmp_dnode_info(jffs2_tmp_dnode_info *x) { kmem_cache_free(tmp_dnode_info_slab, x); }
jffs2_node_frag *jffs2_alloc_node_frag() {
  return static_cast<jffs2_node_frag *>(kmem_cache_alloc(node_frag_slab, GFP_KERNEL));
}
void jffs2_free_node_frag(jffs2_node_frag *x) { kmem_cache_free(node_frag_slab, x); }
jffs2_inode_cache *jffs2_alloc_inode_cache() {
  return static_cast<jffs2_inode_cache *>(kmem_cache_alloc(inode_cache_slab, GFP_KERNEL));
}
void jffs2_free_inode_cache(jffs2_inode_cache *x) { kmem_cache_free(inode_cache_slab, x); }

// Datum and reference records start zeroed, as owners of no node yet.
jffs2_xattr_datum *jffs2_alloc_xattr_datum() {
  auto *xd = static_cast<jffs2_xattr_datum *>(kmem_cache_zalloc(xattr_datum_cache, GFP_KERNEL));
  if (!xd)
    return nullptr;
  xd->rclass = RAWNODE_CLASS_XATTR_DATUM;
  // The record's own address, cast to a node reference, stands for "no node". Code that follows
  // this pointer must compare it with the record before treating it as a real reference.
  xd->node = reinterpret_cast<jffs2_raw_node_ref *>(xd);
  INIT_LIST_HEAD(&xd->xindex);
  return xd;
}
void jffs2_free_xattr_datum(jffs2_xattr_datum *x) { kmem_cache_free(xattr_datum_cache, x); }
jffs2_xattr_ref *jffs2_alloc_xattr_ref() {
  auto *ref = static_cast<jffs2_xattr_ref *>(kmem_cache_zalloc(xattr_ref_cache, GFP_KERNEL));
  if (!ref)
    return nullptr;
  ref->rclass = RAWNODE_CLASS_XATTR_REF;
  ref->node = reinterpret_cast<jffs2_raw_node_ref *>(ref);
  return ref;
}
void jffs2_free_xattr_ref(jffs2_xattr_ref *x) { kmem_cache_free(xattr_ref_cache, x); }

namespace {

// Builds one block of references: REFS_PER_BLOCK empty slots and then a link slot. Walkers step
// from slot to slot with no count, so these marks are all that stops them at the end of the used
// part or of the block.
jffs2_raw_node_ref *jffs2_alloc_refblock() {
  auto *ret = static_cast<jffs2_raw_node_ref *>(kmem_cache_alloc(raw_node_ref_slab, GFP_KERNEL));
  if (ret) {
    for (int i = 0; i < REFS_PER_BLOCK; i++) {
      ret[i].flash_offset = REF_EMPTY_NODE;
      ret[i].next_in_ino = nullptr;
    }
    // The link slot reuses next_in_ino as the pointer to the following block; null means that this
    // is the last block of the chain.
    ret[REFS_PER_BLOCK].flash_offset = REF_LINK_NODE;
    ret[REFS_PER_BLOCK].next_in_ino = nullptr;
  }
  return ret;
}

}  // namespace

void jffs2_free_refblock(jffs2_raw_node_ref *x) { kmem_cache_free(raw_node_ref_slab, x); }

// Gives the physically next reference of the same eraseblock, not the next one of the inode.
// Stepping off the last ordinary slot lands on the link slot, which leads to slot 0 of the next
// block. Null means that no used slot follows. The argument must be an ordinary slot, since the
// step is taken before any check.
jffs2_raw_node_ref *ref_next(jffs2_raw_node_ref *ref) {
  ref++;
  if (ref->flash_offset == REF_LINK_NODE) {
    ref = ref->next_in_ino;
    if (!ref)
      return nullptr;
  }
  // Preallocated slots may follow the last used one, so an empty slot ends the walk just as a
  // missing block does.
  if (ref->flash_offset == REF_EMPTY_NODE)
    return nullptr;
  return ref;
}

// Makes sure that at least nr empty slots follow the last used one, adding blocks to the chain
// where it runs out. jffs2_link_node_ref() cannot allocate, so this must succeed before it is
// called. On -ENOMEM the blocks already added stay chained and serve a later attempt.
int jffs2_prealloc_raw_node_refs(jffs2_sb_info *, jffs2_eraseblock *jeb, int nr) {
  // p is the place where a new block must be hooked in: last_node itself while the eraseblock has
  // no slots, and later the link slot that the walk has just reached.
  jffs2_raw_node_ref **p = &jeb->last_node;
  jffs2_raw_node_ref *ref = jeb->last_node;
  int i = nr;
  // A last_node that is in use does not count as room, so counting begins one slot after it. If it
  // is still empty, it is the first slot available.
  if (ref && ref->flash_offset != REF_EMPTY_NODE)
    ref++;
  while (i) {
    if (!ref) {
      ref = *p = jffs2_alloc_refblock();
      if (!ref)
        return -ENOMEM;
    }
    // A link slot holds no node, so it is passed without lowering i. When its pointer is null, the
    // next round allocates a block and stores it through p.
    if (ref->flash_offset == REF_LINK_NODE) {
      p = &ref->next_in_ino;
      ref = *p;
      continue;
    }
    i--;
    ref++;
  }
  // This sets the allowance and does not add to it: whatever remained from an earlier call is
  // replaced by nr.
  jeb->allocated_refs = static_cast<u32>(nr);
  return 0;
}

namespace {

// Moves len bytes of the block and the mount from free to the state's total.
void account_ref(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 state, u32 len) {
  switch (state) {
    case REF_UNCHECKED:
      c->unchecked_size += len;
      jeb->unchecked_size += len;
      break;
    case REF_NORMAL:
    case REF_PRISTINE:
      c->used_size += len;
      jeb->used_size += len;
      break;
    case REF_OBSOLETE:
      c->dirty_size += len;
      jeb->dirty_size += len;
      break;
  }
  c->free_size -= len;
  jeb->free_size -= len;
}

}  // namespace

// Records a node of len bytes at the start of the eraseblock's free space. The low flag bits of
// ofs give its state and so choose the total that len is moved to. With an inode cache the
// reference also joins that inode's chain. Needs a slot reserved by
// jffs2_prealloc_raw_node_refs().
jffs2_raw_node_ref *jffs2_link_node_ref(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 ofs, u32 len,
                                        jffs2_inode_cache *ic) {
  BUG_ON(!jeb->allocated_refs);
  jeb->allocated_refs--;
  jffs2_raw_node_ref *ref = jeb->last_node;
  // Begins at last_node, which is either the newest used slot or, in a block without nodes, the
  // first empty one, and crosses link slots until it meets an empty slot. The reservation
  // guarantees that there is one.
  while (ref->flash_offset != REF_EMPTY_NODE) {
    if (ref->flash_offset == REF_LINK_NODE)
      ref = ref->next_in_ino;
    else
      ref++;
  }
  ref->flash_offset = ofs;
  if (!jeb->first_node) {
    jeb->first_node = ref;
    // Lengths are worked out from neighbouring offsets, so the first reference has to sit at the
    // very start of the eraseblock or the bytes before it would belong to no node.
    BUG_ON(ref_offset(ref) != jeb->offset);
  } else {
    const u32 last_ofs = ref_offset(jeb->last_node);
    // Free space is always the tail of the eraseblock, so this is the first unwritten address.
    // With offset 0x20000, sector size 0x10000 and 0xC000 bytes free, it is 0x24000. A reference
    // anywhere else would falsify the computed length of the one before it.
    const u32 free_ofs = jeb->offset + c->sector_size - jeb->free_size;
    if (ref_offset(ref) != free_ofs) {
      jffs2_err("Adding new ref %p at (0x%08x-0x%08x) not immediately after previous (0x%08x-0x%08x)\n",
                static_cast<void *>(ref), ref_offset(ref), ref_offset(ref) + len, last_ofs,
                last_ofs + __jffs2_ref_totlen(c, jeb, jeb->last_node));
      BUG();
    }
  }
  jeb->last_node = ref;
  if (ic) {
    // The new reference goes to the head of the inode's chain, so the chain runs from the latest
    // linked to the earliest, not by flash offset.
    ref->next_in_ino = ic->nodes;
    ic->nodes = ref;
  } else {
    ref->next_in_ino = nullptr;
  }
  // This has to come after the position check above, which relies on free_size as it was before
  // this node was counted.
  account_ref(c, jeb, ref_flags(ref), len);
  return ref;
}

// Turns the next size bytes of free space into dirty space. In the branch that links a new
// reference, a slot must have been reserved beforehand; zero bytes need none.
int jffs2_scan_dirty_space(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 size) {
  if (!size)
    return 0;
  if (size > jeb->free_size) {
    printk(KERN_CRIT "Dirty space 0x%x larger then free_size 0x%x (wasted 0x%x)\n", size, jeb->free_size,
           jeb->wasted_size);
    BUG();
  }
  // An obsolete last node can simply grow: its length is measured up to the start of free space,
  // so lowering free_size extends it and no slot is spent.
  if (jeb->last_node && ref_obsolete(jeb->last_node)) {
    c->dirty_size += size;
    c->free_size -= size;
    jeb->dirty_size += size;
    jeb->free_size -= size;
  } else {
    const u32 ofs = jeb->offset + c->sector_size - jeb->free_size;
    jffs2_link_node_ref(c, jeb, ofs | REF_OBSOLETE, size, nullptr);
  }
  return 0;
}

// No length is stored in a reference. A node ends where the next reference begins, and the last
// one ends where free space starts. For example, references at 0x1000 and 0x1800 give the first a
// length of 0x800. Gaps must therefore have references of their own. jeb may be null, in which
// case it is found from the offset.
u32 __jffs2_ref_totlen(jffs2_sb_info *c, jffs2_eraseblock *jeb, jffs2_raw_node_ref *ref) {
  jffs2_raw_node_ref *next = ref_next(ref);
  if (next)
    return ref_offset(next) - ref_offset(ref);
  if (!jeb)
    jeb = &c->blocks[ref->flash_offset / c->sector_size];
  // Only the last reference may lack a successor. For another one the chain is broken, and a
  // length taken from free_size would be wrong.
  if (ref != jeb->last_node) {
    printk(KERN_CRIT "ref %p @0x%08x is not jeb->last_node (%p @0x%08x)\n", static_cast<void *>(ref),
           ref_offset(ref), static_cast<void *>(jeb->last_node), jeb->last_node ? ref_offset(jeb->last_node) : 0);
    BUG();
  }
  return jeb->offset + c->sector_size - jeb->free_size - ref_offset(ref);
}

// Starts from first_node, which has to be slot 0 of the first allocation because the walk frees
// that address. The link pointer is read before the block holding it is freed. Pointers to these
// references kept elsewhere, such as in inode chains, dangle afterwards.
void jffs2_free_refblocks(jffs2_eraseblock *jeb) {
  jffs2_raw_node_ref *block = jeb->first_node;
  while (block) {
    // Walk to this allocation block's link slot.
    jffs2_raw_node_ref *link = block;
    while (link->flash_offset != REF_LINK_NODE)
      link++;
    jffs2_raw_node_ref *next = link->next_in_ino;
    jffs2_free_refblock(block);
    block = next;
  }
  jeb->first_node = jeb->last_node = nullptr;
}

void jffs2_free_raw_node_refs(jffs2_sb_info *c) {
  for (u32 i = 0; i < c->nr_blocks; i++) {
    jffs2_eraseblock *jeb = &c->blocks[i];
    // A block whose slots were preallocated but never used still owns them.
    if (!jeb->first_node && jeb->last_node) {
      jeb->first_node = jeb->last_node;
    }
    jffs2_free_refblocks(jeb);
  }
}

// ---- Inode caches ----

jffs2_inode_cache *jffs2_get_ino_cache(jffs2_sb_info *c, u32 ino) {
  jffs2_inode_cache *ret = c->inocache_list[ino % static_cast<u32>(c->inocache_hashsize)];
  while (ret && ret->ino < ino)
    ret = ret->next;
  if (ret && ret->ino != ino)
    ret = nullptr;
  return ret;
}

// Tries the numbers above highest_ino until one has no cache, and returns 0 when the 32-bit range
// is used up. Nothing is reserved and highest_ino is left as it was, so the same number comes back
// until a cache for it is added.
u32 jffs2_new_ino(jffs2_sb_info *c) {
  u32 ino = c->highest_ino;
  do {
    if (ino == 0xFFFFFFFF)
      return 0;
    ino++;
  } while (jffs2_get_ino_cache(c, ino));
  return ino;
}

// Walks with a pointer to the link, so that insertion at the head needs no special case, and keeps
// the rising order that the lookup depends on. An existing record with the same number is not
// detected; the new one goes in front of it.
void jffs2_add_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *n) {
  jffs2_inode_cache **prev = &c->inocache_list[n->ino % static_cast<u32>(c->inocache_hashsize)];
  while (*prev && (*prev)->ino < n->ino)
    prev = &(*prev)->next;
  n->next = *prev;
  *prev = n;
}

// The record must have no xattr references left. If it is not found in its chain, the unlinking is
// skipped, but the state test that decides on freeing still applies.
void jffs2_del_ino_cache(jffs2_sb_info *c, jffs2_inode_cache *old) {
  BUG_ON(old->xref);
  jffs2_inode_cache **prev = &c->inocache_list[old->ino % static_cast<u32>(c->inocache_hashsize)];
  while (*prev && (*prev)->ino < old->ino)
    prev = &(*prev)->next;
  if (*prev == old)
    *prev = old->next;
  // In the READING and CLEARING states the record is only unlinked. Its memory stays allocated,
  // because freeing it would pull it from under an operation still in progress.
  if (old->state != INO_STATE_READING && old->state != INO_STATE_CLEARING)
    jffs2_free_inode_cache(old);
}

void jffs2_free_ino_caches(jffs2_sb_info *c) {
  for (int i = 0; i < c->inocache_hashsize; i++) {
    jffs2_inode_cache *this_ = c->inocache_list[i];
    while (this_) {
      jffs2_inode_cache *next = this_->next;
      jffs2_xattr_free_inode(c, this_);
      jffs2_free_inode_cache(this_);
      this_ = next;
    }
    c->inocache_list[i] = nullptr;
  }
}

void jffs2_set_inocache_state(jffs2_sb_info *c, jffs2_inode_cache *ic, u16 state) {
  // The state is stored before the wake-up, so that sleepers who test it again see the new value.
  ic->state = state;
  wake_up_all(&c->inocache_wq);
}

// ---- Directory-entry lists ----

namespace {

// n and *at are entries of one name: the newer one stays at *at and the
// older one, superseded at once, goes with its node.
void keep_newer_entry(jffs2_sb_info *c, jffs2_full_dirent *n, jffs2_full_dirent **at) {
  jffs2_full_dirent *old = n;
  // On equal versions n wins. Replacing takes over the old entry's place in the list, so the
  // caller's order by hash or position is kept.
  if (n->version >= (*at)->version) {
    old = *at;
    n->next = old->next;
    *at = n;
  }
  // An entry may have no node on flash, and then there is nothing to mark obsolete.
  if (old->raw)
    jffs2_mark_node_obsolete(c, old->raw);
  jffs2_free_full_dirent(old);
}

}  // namespace

// Keeps the list sorted by name hash. Different names can share a hash, so the loop goes through
// all entries with an equal hash and compares the names before inserting after them. Ownership of
// n passes to this function, which may free it at once if a newer entry of that name exists.
void jffs2_add_fd_to_list(jffs2_sb_info *c, jffs2_full_dirent *n, jffs2_full_dirent **list) {
  while (*list && (*list)->nhash <= n->nhash) {
    if (n->nhash == (*list)->nhash && !strcmp(n->name, (*list)->name)) {
      keep_newer_entry(c, n, list);
      return;
    }
    list = &(*list)->next;
  }
  n->next = *list;
  *list = n;
}

void jffs2_number_dents(jffs2_inode_info *f) {
  u32 pos = JFFS2_FIRST_DENT_POS;
  for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next)
    fd->pos = pos++;
  f->next_pos = pos;
}

// Unlike jffs2_add_fd_to_list(), this keeps entries in order of position and appends new names at
// the end, so the whole list has to be searched for a duplicate. n may be freed here if it is the
// older entry.
void jffs2_add_fd_to_dents(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dirent *n) {
  jffs2_full_dirent **list = &f->dents;
  for (; *list; list = &(*list)->next) {
    if ((*list)->nhash != n->nhash || strcmp((*list)->name, n->name))
      continue;
    // Saved first because the replacement may free the entry that holds it. The name keeps its
    // position, so a directory walk neither skips it nor meets it twice.
    const u32 pos = (*list)->pos;
    keep_newer_entry(c, n, list);
    (*list)->pos = pos;
    return;
  }
  // Out of positions after 2^31 new names: number the list afresh, which
  // moves the place of a walk under way.
  if (f->next_pos > JFFS2_LAST_DENT_POS)
    jffs2_number_dents(f);
  n->pos = f->next_pos++;
  n->next = nullptr;
  *list = n;
}

void jffs2_free_full_dirent_list(jffs2_full_dirent *fd) {
  while (fd) {
    jffs2_full_dirent *next = fd->next;
    jffs2_free_full_dirent(fd);
    fd = next;
  }
}

// ---- Fragment trees ----

jffs2_node_frag *jffs2_lookup_node_frag(rb_root *fragtree, u32 offset) {
  rb_node *next = fragtree->rb_node;
  jffs2_node_frag *prev = nullptr;
  while (next) {
    auto *frag = container_of(next, jffs2_node_frag, rb);
    if (frag->ofs + frag->size <= offset) {
      if (!prev || frag->ofs > prev->ofs)
        prev = frag;
      next = frag->rb.rb_right;
    } else if (frag->ofs > offset) {
      next = frag->rb.rb_left;
    } else {
      return frag;
    }
  }
  return prev;
}

// Links newfrag into the subtree under base without rebalancing, so rb_insert_color() must follow
// each call. The new offset must belong in that subtree. Starting lower than the root is a
// shortcut for callers that already hold a neighbour.
void jffs2_fragtree_insert(jffs2_node_frag *newfrag, jffs2_node_frag *base) {
  rb_node *parent = &base->rb;
  // Pointing link at the local parent makes the first round look at base itself; from then on it
  // points at real child links and ends on the empty one to fill.
  rb_node **link = &parent;
  while (*link) {
    parent = *link;
    base = container_of(parent, jffs2_node_frag, rb);
    if (newfrag->ofs > base->ofs) {
      link = &base->rb.rb_right;
    } else if (newfrag->ofs < base->ofs) {
      link = &base->rb.rb_left;
    } else {
      jffs2_err("duplicate frag at %08x (%p,%p)\n", newfrag->ofs, static_cast<void *>(newfrag),
                static_cast<void *>(base));
      BUG();
    }
  }
  rb_link_node(&newfrag->rb, parent, link);
}

namespace {

jffs2_node_frag *new_fragment(jffs2_full_dnode *fn, u32 ofs, u32 size) {
  jffs2_node_frag *newfrag = jffs2_alloc_node_frag();
  if (newfrag) {
    newfrag->ofs = ofs;
    newfrag->size = size;
    newfrag->node = fn;
  } else {
    jffs2_err("cannot allocate a jffs2_node_frag object\n");
  }
  return newfrag;
}

// Releases a fragment already taken out of the tree. Its node goes obsolete with its last
// fragment; while others remain, the node is only marked normal, since part of its data is
// superseded. A hole has no node, so just the fragment is freed.
void jffs2_obsolete_node_frag(jffs2_sb_info *c, jffs2_node_frag *this_) {
  if (this_->node) {
    this_->node->frags--;
    if (!this_->node->frags) {
      jffs2_mark_node_obsolete(c, this_->node->raw);
      jffs2_free_full_dnode(this_->node);
    } else {
      mark_ref_normal(this_->node->raw);
    }
  }
  jffs2_free_node_frag(this_);
}

// Inserts newfrag in the tree (the root when the tree is empty).
void insert_frag(rb_root *root, jffs2_node_frag *newfrag) {
  if (!root->rb_node) {
    rb_link_node(&newfrag->rb, nullptr, &root->rb_node);
  } else {
    jffs2_fragtree_insert(newfrag, container_of(root->rb_node, jffs2_node_frag, rb));
  }
  rb_insert_color(&newfrag->rb, root);
}

// Puts a hole before newfrag when the tree ends below its start, then newfrag.
int no_overlapping_node(rb_root *root, jffs2_node_frag *newfrag, jffs2_node_frag *this_, u32 lastend) {
  if (lastend < newfrag->node->ofs) {
    jffs2_node_frag *holefrag = new_fragment(nullptr, lastend, newfrag->node->ofs - lastend);
    if (!holefrag) {
      jffs2_free_node_frag(newfrag);
      return -ENOMEM;
    }
    insert_frag(root, holefrag);
    (void)this_;
  }
  insert_frag(root, newfrag);
  return 0;
}

// Lays newfrag over whatever the tree holds in its range: older fragments are trimmed, split or
// dropped, and a gap before it is filled with a hole. Fragments do not overlap before or after the
// call.
int jffs2_add_frag_to_fragtree(jffs2_sb_info *c, rb_root *root, jffs2_node_frag *newfrag) {
  jffs2_node_frag *this_ = jffs2_lookup_node_frag(root, newfrag->node->ofs);
  const u32 lastend = this_ ? this_->ofs + this_->size : 0;
  const u32 newend = newfrag->ofs + newfrag->size;

  if (lastend <= newfrag->node->ofs) {
    // lastend - 1 is the last byte of the earlier fragment, so this asks whether it shares a
    // 4096-byte page with the new start. An end at 4096 and a start at 4096 do not share one, as
    // 4095 falls in page 0.
    if (lastend && (lastend - 1) >> 12 == newfrag->ofs >> 12) {
      if (this_->node)
        mark_ref_normal(this_->node->raw);
      mark_ref_normal(newfrag->node->raw);
    }
    return no_overlapping_node(root, newfrag, this_, lastend);
  }

  if (newfrag->ofs > this_->ofs) {
    // Cutting into another node's data leaves both partly in use; filling
    // part of a hole does not, and the node may still be copied whole.
    if (this_->node) {
      mark_ref_normal(newfrag->node->raw);
      mark_ref_normal(this_->node->raw);
    }
    if (this_->ofs + this_->size > newend) {
      // The new range lies inside this one: split it around the new range.
      jffs2_node_frag *newfrag2 = new_fragment(this_->node, newend, this_->ofs + this_->size - newend);
      if (!newfrag2)
        return -ENOMEM;
      if (this_->node)
        this_->node->frags++;
      this_->size = newfrag->ofs - this_->ofs;
      jffs2_fragtree_insert(newfrag, this_);
      rb_insert_color(&newfrag->rb, root);
      jffs2_fragtree_insert(newfrag2, newfrag);
      rb_insert_color(&newfrag2->rb, root);
      return 0;
    }
    this_->size = newfrag->ofs - this_->ofs;
    jffs2_fragtree_insert(newfrag, this_);
    rb_insert_color(&newfrag->rb, root);
  } else {
    // Same start: the new fragment takes this one's place.
    rb_erase(&this_->rb, root);
    insert_frag(root, newfrag);
    if (newend < this_->ofs + this_->size) {
      // The old fragment loses its front. Its sort key changes, which is allowed only because it
      // was erased from the tree above; it is then inserted again behind newfrag.
      this_->ofs += newfrag->size;
      this_->size -= newfrag->size;
      jffs2_fragtree_insert(this_, newfrag);
      rb_insert_color(&this_->rb, root);
      return 0;
    }
    jffs2_obsolete_node_frag(c, this_);
  }

  // Drop every later fragment the new range covers whole.
  while ((this_ = frag_next(newfrag)) && newend >= this_->ofs + this_->size) {
    rb_erase(&this_->rb, root);
    jffs2_obsolete_node_frag(c, this_);
  }
  if (!this_ || newend <= this_->ofs)
    return 0;
  // The size must be worked out before ofs moves. A fragment 4096-8192 under a new end of 6000
  // becomes 6000-8192 with size 2192. It stays after newfrag in order, so it needs no move in the
  // tree.
  this_->size = this_->ofs + this_->size - newend;
  this_->ofs = newend;
  if (this_->node)
    mark_ref_normal(this_->node->raw);
  mark_ref_normal(newfrag->node->raw);
  return 0;
}

}  // namespace

// Gives the node a fragment covering its whole range and merges that into the inode's tree. A node
// of size zero covers nothing, so it gets no fragment and the call succeeds without touching the
// tree.
int jffs2_add_full_dnode_to_inode(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_full_dnode *fn) {
  if (!fn->size)
    return 0;
  jffs2_node_frag *newfrag = new_fragment(fn, fn->ofs, fn->size);
  if (!newfrag)
    return -ENOMEM;
  // Must be set before the merge, which may raise the counts of nodes it splits and drops a node
  // when its count reaches zero.
  newfrag->node->frags = 1;
  const int ret = jffs2_add_frag_to_fragtree(c, &f->fragtree, newfrag);
  if (ret)
    return ret;
  // A fragment that shares a page with a neighbour must be rewritten, not
  // copied, when it is collected: so must the neighbour.
  if (newfrag->ofs & (JFFS2_PAGE_SIZE - 1)) {
    jffs2_node_frag *prev = frag_prev(newfrag);
    mark_ref_normal(fn->raw);
    if (prev && prev->node)
      mark_ref_normal(prev->node->raw);
  }
  if ((newfrag->ofs + newfrag->size) & (JFFS2_PAGE_SIZE - 1)) {
    jffs2_node_frag *next = frag_next(newfrag);
    if (next) {
      mark_ref_normal(fn->raw);
      if (next->node)
        mark_ref_normal(next->node->raw);
    }
  }
  return 0;
}

// Cuts the tree so that nothing reaches past size, and returns the length that the tree then
// covers. That is less than size when the data ended earlier; the tree is not extended with a
// hole, so the caller has to deal with the difference.
u32 jffs2_truncate_fragtree(jffs2_sb_info *c, rb_root *list, u32 size) {
  jffs2_node_frag *frag = jffs2_lookup_node_frag(list, size);
  // The lookup may return a fragment that starts before size. That one is trimmed if it crosses
  // the cut and kept, and dropping begins with its successor.
  if (frag && frag->ofs != size) {
    if (frag->ofs + frag->size > size)
      frag->size = size - frag->ofs;
    frag = frag_next(frag);
  }
  while (frag && frag->ofs >= size) {
    jffs2_node_frag *next = frag_next(frag);
    rb_erase(&frag->rb, list);
    jffs2_obsolete_node_frag(c, frag);
    frag = next;
  }
  if (size == 0)
    return 0;
  frag = frag_last(list);
  if (!frag)
    return 0;
  if (frag->ofs + frag->size < size)
    return frag->ofs + frag->size;
  // A last fragment that starts on a page boundary shares its page with no earlier one, and
  // nothing follows it, so its node can be marked pristine again.
  if (frag->node && (frag->ofs & (JFFS2_PAGE_SIZE - 1)) == 0)
    frag->node->raw->flash_offset = ref_offset(frag->node->raw) | REF_PRISTINE;
  return size;
}

// Frees the whole tree. With a null c the nodes are dropped from memory only; with c given, each
// node losing its last fragment is also marked obsolete. Postorder visits children before their
// parent, so no rebalancing is needed, and the successor is fetched before the fragment is freed.
void jffs2_kill_fragtree(rb_root *root, jffs2_sb_info *c) {
  rb_node *n = rb_first_postorder(root);
  while (n) {
    auto *frag = container_of(n, jffs2_node_frag, rb);
    n = rb_next_postorder(n);
    if (frag->node && !(--frag->node->frags)) {
      if (c)
        jffs2_mark_node_obsolete(c, frag->node->raw);
      jffs2_free_full_dnode(frag->node);
    }
    jffs2_free_node_frag(frag);
  }
  root->rb_node = nullptr;
}

// ---- Accounting self-check ----

void __jffs2_dbg_acct_sanity_check_nolock(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  if (jeb && jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size + jeb->unchecked_size !=
                 c->sector_size) {
    jffs2_err("eeep, space accounting for block at 0x%08x is screwed.\n", jeb->offset);
    jffs2_err("free %#08x + dirty %#08x + used %#08x + wasted %#08x + unchecked %#08x != total %#08x.\n",
              jeb->free_size, jeb->dirty_size, jeb->used_size, jeb->wasted_size, jeb->unchecked_size,
              c->sector_size);
    BUG();
  }
  if (c->used_size + c->dirty_size + c->free_size + c->erasing_size + c->bad_size + c->wasted_size +
          c->unchecked_size !=
      c->flash_size) {
    jffs2_err("eeep, space accounting superblock info is screwed.\n");
    jffs2_err(
        "free %#08x + dirty %#08x + used %#08x + erasing %#08x + bad %#08x + wasted %#08x + unchecked %#08x != "
        "total %#08x.\n",
        c->free_size, c->dirty_size, c->used_size, c->erasing_size, c->bad_size, c->wasted_size,
        c->unchecked_size, c->flash_size);
    BUG();
  }
}

void __jffs2_dbg_acct_sanity_check(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
}

}  // namespace zavik
