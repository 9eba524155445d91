// The resource trees: which ranges of physical memory and of the I/O port
// space are claimed, and by whom. Each node's children are a list sorted by
// start, never overlapping, each inside its parent. The trees change only in
// task context on the one processor, so they take no lock; claimants of a
// muxed region sleep until it is released.
#include <zavik/ioport.h>

#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/list.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/wait.h>

namespace zavik {

// Keeps two trees, one for I/O ports and one for memory, whose nodes are linked by parent, first
// child and next sibling. __request_resource links a node in or returns the conflict; insertion,
// allocation, busy regions and the split reservation build on it and decide from the conflict
// whether to descend, widen, wait or give up. The iomem queries read the memory tree to find RAM
// and to check mappings. The device-managed wrappers record a claim so that it can be undone with
// its device. Bounds are inclusive at both ends, so a size is end - start + 1.
resource ioport_resource = {0, IO_SPACE_LIMIT, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
resource iomem_resource = {0, ~static_cast<resource_size_t>(0), "PCI mem", IORESOURCE_MEM, 0,
                           nullptr, nullptr, nullptr};

// While this is zero, iomem_is_exclusive answers 0 for every address without looking at the tree.
int strict_iomem_checks;

namespace {

// One queue serves all muxed regions, so a sleeper may be woken by the release of a different
// region and has to try its claim again.
DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

// Records that did not come from the slab allocator, for reuse.
resource *bootmem_resource_free;

resource *alloc_resource(gfp_t flags) {
  // Spare records are chained through sibling, so the link must be read before memset wipes it.
  if (resource *res = bootmem_resource_free) {
    bootmem_resource_free = res->sibling;
    memset(res, 0, sizeof(*res));
    return res;
  }
  return static_cast<resource *>(kzalloc(sizeof(resource), flags));
}

void free_resource(resource *res) {
  if (!res)
    return;
  // A record outside the direct map cannot be a boot-time one.
  if (virt_addr_valid(res) && !PageSlab(virt_to_page(res))) {
    // This record is not slab memory and must not reach kfree; it goes on the list that
    // alloc_resource empties first.
    res->sibling = bootmem_resource_free;
    bootmem_resource_free = res;
    return;
  }
  kfree(res);
}

// The conflicting node, or NULL once new is linked in under root.
resource *__request_resource(resource *root, resource *new_res) {
  resource_size_t start = new_res->start, end = new_res->end;
  // Returning root itself means that the range is inverted or does not fit in root. Callers tell
  // this from a clash with a child by comparing the result with the parent they passed.
  if (end < start || start < root->start || end > root->end)
    return root;
  // p points at the link to change, not at a node, so inserting at the head and in the middle is
  // the same store. With children 0-9 and 20-29 and a new 10-19, the first child ends before 10
  // and is passed, the second starts after 19, and the new node goes between them.
  resource **p = &root->child;
  for (;;) {
    resource *tmp = *p;
    if (!tmp || tmp->start > end) {
      new_res->sibling = tmp;
      *p = new_res;
      new_res->parent = root;
      return nullptr;
    }
    p = &tmp->sibling;
    if (tmp->end < start)
      continue;
    // This is the lowest overlapping child, so the part of the new range below its start is free.
    // __reserve_region_with_split relies on that.
    return tmp;
  }
}

// Unlinks old but does not free it. With release_child the children stay attached to old and leave
// the tree with it; without it they are spliced into the parent's list.
int __release_resource(resource *old, bool release_child) {
  // A node in no tree (never claimed, or released already) is not found.
  if (!old->parent)
    return -EINVAL;
  resource **p = &old->parent->child;
  for (;;) {
    resource *tmp = *p;
    if (!tmp)
      break;
    if (tmp == old) {
      if (release_child || !tmp->child) {
        *p = tmp->sibling;
      } else {
        // The children move up into the node's place.
        resource *chd;
        // Ends on the last child, which is then joined to whatever followed old. The list stays
        // sorted because the children lie inside old's range.
        for (chd = tmp->child;; chd = chd->sibling) {
          chd->parent = tmp->parent;
          if (!chd->sibling)
            break;
        }
        *p = tmp->child;
        chd->sibling = tmp->sibling;
      }
      // A null parent marks the node as unclaimed: a second release fails, and allocate_resource
      // and insert_resource_expand_to_fit test the same field.
      old->parent = nullptr;
      return 0;
    }
    p = &tmp->sibling;
  }
  return -EINVAL;
}

void __release_child_resources(resource *r) {
  resource *p = r->child;
  r->child = nullptr;
  while (p) {
    resource *tmp = p;
    // The next sibling has to be fetched before the links of tmp are cleared.
    p = p->sibling;
    tmp->parent = nullptr;
    tmp->sibling = nullptr;
    __release_child_resources(tmp);
    pr_debug("release child resource %pR\n", tmp);
    // Keep the size: a later claim puts it back somewhere.
    resource_size_t size = resource_size(tmp);
    // A node at 0x1000-0x1fff becomes 0-0xfff.
    tmp->start = 0;
    tmp->end = size - 1;
  }
}

// Inserts new above the nodes it covers; the conflict, or NULL.
resource *__insert_resource(resource *parent, resource *new_res) {
  resource *first, *next;
  // Goes down a level as long as the conflict is larger than the new range and covers it, so the
  // node lands at the deepest level that fits. A node with exactly the same range stops the
  // descent and becomes a child of the new one.
  for (;; parent = first) {
    first = __request_resource(parent, new_res);
    if (!first)
      return first;
    if (first == parent)
      return first;
    if (WARN_ON(first == new_res))  // inserted twice
      return first;
    if (first->start > new_res->start || first->end < new_res->end)
      break;
    if (first->start == new_res->start && first->end == new_res->end)
      break;
  }
  // Finds the run of siblings, from first to next, that the new node will cover. No link has
  // changed yet, so returning a partial overlap leaves the tree as it was.
  for (next = first;; next = next->sibling) {
    // Partial overlap: no way to insert.
    if (next->start < new_res->start || next->end > new_res->end)
      return next;
    if (!next->sibling)
      break;
    if (next->sibling->start > new_res->end)
      break;
  }
  new_res->parent = parent;
  new_res->sibling = next->sibling;
  new_res->child = first;
  // Cuts the run off from the siblings behind it; new_res has taken over that link above, so the
  // order of the two stores matters.
  next->sibling = nullptr;
  for (next = first; next; next = next->sibling)
    next->parent = new_res;
  // The new node takes the place of first, either in the parent's head link or in the sibling
  // before it.
  if (parent->child == first) {
    parent->child = new_res;
  } else {
    next = parent->child;
    while (next->sibling != first)
      next = next->sibling;
    next->sibling = new_res;
  }
  return nullptr;
}

// Default for callers that give no alignf: it takes the lowest address of the gap, which
// __find_resource has already aligned.
resource_size_t simple_align_resource(void *, const resource *avail, resource_size_t, resource_size_t) {
  return avail->start;
}

bool resource_contains(const resource *r1, const resource *r2) {
  if (resource_type(r1) != resource_type(r2))
    return false;
  // An unset resource holds no assigned address, so comparing its bounds would mean nothing.
  if ((r1->flags & IORESOURCE_UNSET) || (r2->flags & IORESOURCE_UNSET))
    return false;
  return r1->start <= r2->start && r1->end >= r2->end;
}

// Leaves an inverted range when res lies wholly outside min to max; __find_resource tests for that
// after the call.
void resource_clip(resource *res, resource_size_t min, resource_size_t max) {
  if (res->start < min)
    res->start = min;
  if (res->end > max)
    res->end = max;
}

// Finds room for new (size bytes) in root, treating old as free.
int __find_resource(resource *root, resource *old, resource *new_res, resource_size_t size,
                    resource_constraint *constraint) {
  resource *this_res = root->child;
  resource tmp = *new_res, avail, alloc;
  tmp.start = root->start;
  // Skip past an allocated resource that starts at 0, since the end of the
  // gap before it would otherwise wrap around.
  if (this_res && this_res->start == root->start) {
    tmp.start = (this_res == old) ? old->start : this_res->end + 1;
    this_res = this_res->sibling;
  }
  // Each round tries the gap in front of this_res, or the one behind the last child. When this_res
  // is old, the gap runs to the end of old, and as tmp.start is not moved past it, the next round
  // also takes in the space behind it.
  for (;;) {
    if (this_res)
      tmp.end = (this_res == old) ? this_res->end : this_res->start - 1;
    else
      tmp.end = root->end;
    if (tmp.end < tmp.start)
      goto next;
    resource_clip(&tmp, constraint->min, constraint->max);
    // An empty or inverted gap after clipping is no gap.
    if (tmp.end < tmp.start)
      goto next;
    {
      // Rounds up with a mask, so align must be a power of two: 0x1234 with align 0x1000 gives
      // (0x1234 + 0xfff) & ~0xfff = 0x2000. Near the top of the address space the sum can wrap,
      // which the comparison with tmp.start catches.
      avail.start = constraint->align > 1 ? (tmp.start + constraint->align - 1) & ~(constraint->align - 1) : tmp.start;
      avail.end = tmp.end;
      avail.flags = new_res->flags & ~IORESOURCE_UNSET;
      if (avail.start >= tmp.start) {
        alloc.flags = avail.flags;
        // alignf picks the start within the gap. If the resulting range wraps or leaves the gap,
        // the search goes on with the next gap.
        alloc.start = constraint->alignf(constraint->alignf_data, &avail, size, constraint->align);
        alloc.end = alloc.start + size - 1;
        if (alloc.start <= alloc.end && avail.start <= alloc.start && alloc.end <= avail.end) {
          new_res->start = alloc.start;
          new_res->end = alloc.end;
          return 0;
        }
      }
    }
  next:
    // A child that reaches the end of root leaves no gap behind it, and its end + 1 could wrap to
    // 0.
    if (!this_res || this_res->end == root->end)
      break;
    if (this_res != old)
      tmp.start = this_res->end + 1;
    this_res = this_res->sibling;
  }
  return -EBUSY;
}

// Finds a place of newsize for a node already in the tree, counting its present range as free. On
// failure old is left unchanged.
int reallocate_resource(resource *root, resource *old, resource_size_t newsize, resource_constraint *constraint) {
  resource new_res = *old;
  int err = __find_resource(root, old, &new_res, newsize, constraint);
  if (err)
    return err;
  // The new range surrounds the old one: the search found the added space free and the children
  // remain covered, so only the bounds change.
  if (resource_contains(&new_res, old)) {
    old->start = new_res.start;
    old->end = new_res.end;
    return 0;
  }
  // Any other result could leave children outside their parent, so it is refused.
  if (old->child)
    return -EBUSY;
  if (resource_contains(old, &new_res)) {
    old->start = new_res.start;
    old->end = new_res.end;
  } else {
    // The range has moved, so old is unlinked and requested again to keep the list sorted. The
    // copy also brings back stale links, which __request_resource then sets anew. A conflict here
    // would contradict the search just made.
    __release_resource(old, true);
    *old = new_res;
    resource *conflict = __request_resource(root, old);
    BUG_ON(conflict);
  }
  return 0;
}

}  // namespace

resource *request_resource_conflict(resource *root, resource *new_res) { return __request_resource(root, new_res); }

int request_resource(resource *root, resource *new_res) {
  return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(resource *old) { return __release_resource(old, true); }

// The children stay in the tree, moved up to the parent, while release_resource takes them out
// together with the node.
int remove_resource(resource *old) { return __release_resource(old, false); }

void release_child_resources(resource *r) { __release_child_resources(r); }

resource *insert_resource_conflict(resource *parent, resource *new_res) { return __insert_resource(parent, new_res); }

int insert_resource(resource *parent, resource *new_res) {
  return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(resource *root, resource *new_res) {
  if (new_res->parent)
    return;
  // Every retry first widens new_res over the conflict, so its range only grows. The loop ends
  // when the node is in, or when root itself is the conflict because the range does not fit;
  // new_res then stays unclaimed.
  for (;;) {
    resource *conflict = __insert_resource(root, new_res);
    if (!conflict || conflict == root)
      break;
    // Ok, expand resource to cover the conflict, then try again.
    if (conflict->start < new_res->start)
      new_res->start = conflict->start;
    if (conflict->end > new_res->end)
      new_res->end = conflict->end;
    printk("Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
  }
}

// The node must stay inside its parent, clear of both neighbours and around its children. All
// checks come before the first store, so -EBUSY leaves res unchanged. A node without a parent is
// checked against its children only.
int adjust_resource(resource *res, resource_size_t start, resource_size_t size) {
  resource_size_t end = start + size - 1;
  resource *parent = res->parent;
  if (parent) {
    if (start < parent->start || end > parent->end)
      return -EBUSY;
    if (res->sibling && res->sibling->start <= end)
      return -EBUSY;
    resource *tmp = parent->child;
    if (tmp != res) {
      while (tmp->sibling != res)
        tmp = tmp->sibling;
      if (start <= tmp->end)
        return -EBUSY;
    }
  }
  for (resource *tmp = res->child; tmp; tmp = tmp->sibling)
    if (tmp->start < start || tmp->end > end)
      return -EBUSY;
  res->start = start;
  res->end = end;
  return 0;
}

int allocate_resource(resource *root, resource *new_res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data) {
  resource_constraint constraint;
  if (!alignf)
    alignf = simple_align_resource;
  constraint.min = min;
  constraint.max = max;
  constraint.align = align;
  constraint.alignf = alignf;
  constraint.alignf_data = alignf_data;
  // A node that is already claimed is resized or moved instead of being requested a second time.
  if (new_res->parent)
    return reallocate_resource(root, new_res, size, &constraint);
  // The search only fills in start and end; the request after it links the node into the tree.
  int err = __find_resource(root, nullptr, new_res, size, &constraint);
  if (err >= 0 && __request_resource(root, new_res))
    err = -EBUSY;
  return err;
}

// Looks at the direct children of root only, and start must match exactly.
resource *lookup_resource(resource *root, resource_size_t start) {
  for (resource *res = root->child; res; res = res->sibling)
    if (res->start == start)
      return res;
  return nullptr;
}

// The alignment is the size or the start, depending on which flag is set. With neither flag, or
// with both, the result is 0.
resource_size_t resource_alignment(const resource *res) {
  switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
      return resource_size(res);
    case IORESOURCE_STARTALIGN:
      return res->start;
    default:
      return 0;
  }
}

// ---- Busy regions ----------------------------------------------------------------

resource *__request_region(resource *parent, resource_size_t start, resource_size_t n, const char *name,
                           int flags) {
  resource *res = alloc_resource(GFP_KERNEL);
  if (!res)
    return nullptr;
  res->name = name;
  res->start = start;
  res->end = start + n - 1;
  // Claiming 0x110-0x11f where a non-busy window covers 0x100-0x1ff takes two rounds: the first
  // returns the window as the conflict, the second links the node inside it. If the range sticks
  // out of the window, the second round returns the window again, now as the parent, and it is not
  // entered twice.
  for (;;) {
    // Set again in each round, because parent may have become a window with other flags.
    res->flags = resource_type(parent) | (parent->flags & IORESOURCE_SYSRAM);
    res->flags |= IORESOURCE_BUSY | static_cast<unsigned long>(flags);
    res->desc = parent->desc;
    resource *conflict = __request_resource(parent, res);
    if (!conflict)
      return res;
    if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
      // A window: claim inside it.
      parent = conflict;
      continue;
    }
    // Holder and claimant must both have asked for IORESOURCE_MUXED; otherwise the claim fails at
    // once.
    if (conflict->flags & static_cast<unsigned long>(flags) & IORESOURCE_MUXED) {
      // Shared in turns: wait for the holder to release it.
      DEFINE_WAIT(wait);
      // The task is queued and marked as sleeping before it gives up the processor, so the wake_up
      // in __release_region finds it. The claim is then tried afresh, as another waiter may have
      // been quicker.
      prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
      schedule();
      finish_wait(&muxed_resource_wait, &wait);
      continue;
    }
    free_resource(res);
    return nullptr;
  }
}

// Goes down through non-busy windows as __request_region does, so a caller passes the same parent,
// start and n as for the claim.
void __release_region(resource *parent, resource_size_t start, resource_size_t n) {
  resource_size_t end = start + n - 1;
  resource **p = &parent->child;
  for (;;) {
    resource *res = *p;
    if (!res)
      break;
    if (res->start <= start && res->end >= end) {
      if (!(res->flags & IORESOURCE_BUSY)) {
        p = &res->child;
        continue;
      }
      // A busy region is released whole or not at all; a range that covers only part of it ends in
      // the warning below.
      if (res->start != start || res->end != end)
        break;
      *p = res->sibling;
      // The node is already unlinked, so a woken claimant finds the range free.
      if (res->flags & IORESOURCE_MUXED)
        wake_up(&muxed_resource_wait);
      free_resource(res);
      return;
    }
    p = &res->sibling;
  }
  pr_warn("Trying to free nonexistent resource <%016llx-%016llx>\n", static_cast<unsigned long long>(start),
          static_cast<unsigned long long>(end));
}

// ---- Questions about I/O memory --------------------------------------------------

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc) {
  resource res;
  int type = 0, other = 0;
  res.start = start;
  res.end = start + size - 1;
  // Checks only the top level of the memory tree; children of these nodes are not looked at.
  for (resource *p = iomem_resource.child; p; p = p->sibling) {
    bool is_type = (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
    // The last test catches a node that lies wholly inside the range and so contains neither of
    // its ends.
    bool overlaps = (res.start >= p->start && res.start <= p->end) || (res.end >= p->start && res.end <= p->end) ||
                    (p->start >= res.start && p->end <= res.end);
    if (overlaps)
      is_type ? type++ : other++;
  }
  if (other == 0)
    return type ? REGION_INTERSECTS : REGION_DISJOINT;
  if (type)
    return REGION_MIXED;
  // Something overlaps, but nothing of the kind asked for, and that also counts as disjoint.
  return REGION_DISJOINT;
}

namespace {

// Tree order: the first child, else the next sibling of the nearest node
// that has one.
resource *next_resource(resource *p, bool sibling_only) {
  if (sibling_only)
    return p->sibling;
  if (p->child)
    return p->child;
  // The climb ends at the root, which has neither parent nor sibling, so the walk finishes with a
  // null pointer.
  while (!p->sibling && p->parent)
    p = p->parent;
  return p->sibling;
}

// Clips [*start, *end] to the first matching node after it; 0 or -1.
int find_next_iomem_res(resource_size_t *start, resource_size_t *end, unsigned long flags, unsigned long desc,
                        bool first_level_children_only, resource *out) {
  BUG_ON(*start >= *end);
  bool sibling_only = first_level_children_only;
  resource *p;
  for (p = iomem_resource.child; p; p = next_resource(p, sibling_only)) {
    if ((p->flags & flags) != flags)
      continue;
    if (desc != IORES_DESC_NONE && desc != p->desc)
      continue;
    // Nodes come in order of start, so no later one can reach into the range.
    if (p->start > *end) {
      p = nullptr;
      break;
    }
    if (p->end >= *start && p->start < *end)
      break;
  }
  if (!p)
    return -1;
  // The caller's own bounds are narrowed to the overlap, so a caller that wants to go on must have
  // saved the original end.
  if (*start < p->start)
    *start = p->start;
  if (*end > p->end)
    *end = p->end;
  *out = *p;
  return 0;
}

}  // namespace

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, resource_size_t start, resource_size_t end,
                        void *arg, int (*func)(resource *, void *)) {
  // Stays -1 if no node matches; otherwise the caller gets the result of the last call to func.
  int ret = -1;
  resource res;
  const resource_size_t orig_end = end;
  while (start < end && !find_next_iomem_res(&start, &end, flags, desc, false, &res)) {
    // func gets a copy with the clipped bounds, so changing those does not alter the tree.
    resource piece = res;
    piece.start = start;
    piece.end = end;
    ret = func(&piece, arg);
    if (ret)
      break;
    // The piece reached the end of the range, so nothing is left. Going on would also make end + 1
    // wrap to 0 for a range up to the top address.
    if (end == orig_end)
      break;
    start = end + 1;
    end = orig_end;
  }
  return ret;
}

// Same walk as above, but for busy system RAM and over top-level nodes only; a non-zero result of
// func ends it.
int walk_system_ram_res(resource_size_t start, resource_size_t end, void *arg, int (*func)(resource *, void *)) {
  int ret = -1;
  resource res;
  const resource_size_t orig_end = end;
  const unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
  while (start < end && !find_next_iomem_res(&start, &end, flags, IORES_DESC_NONE, true, &res)) {
    resource piece = res;
    piece.start = start;
    piece.end = end;
    ret = func(&piece, arg);
    if (ret)
      break;
    if (end == orig_end)
      break;
    start = end + 1;
    end = orig_end;
  }
  return ret;
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *)) {
  int ret = -1;
  resource res;
  resource_size_t start = static_cast<resource_size_t>(start_pfn) << PAGE_SHIFT;
  resource_size_t end = (static_cast<resource_size_t>(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
  const resource_size_t orig_end = end;
  const unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
  while (start < end && !find_next_iomem_res(&start, &end, flags, IORES_DESC_NONE, true, &res)) {
    // Only whole pages are reported, so the start is rounded up and the end down. With 4 KiB
    // pages, 0x1800-0x4fff gives pfn 2 and end_pfn 5, that is pages 2, 3 and 4.
    unsigned long pfn = (start + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long end_pfn = (end + 1) >> PAGE_SHIFT;
    if (end_pfn > pfn)
      ret = func(pfn, end_pfn - pfn, arg);
    if (ret)
      break;
    if (end == orig_end)
      break;
    start = end + 1;
    end = orig_end;
  }
  return ret;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size) {
  for (resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
    if (p->start >= addr + size)
      continue;
    if (p->end < addr)
      continue;
    // Compared by page number, because mappings are made of whole pages. With 4 KiB pages, a node
    // at 0x1800-0x2fff counts as covering a request for 0x1000-0x1fff. The walk then goes on into
    // the node's children.
    if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) && (p->end >> PAGE_SHIFT) >= ((addr + size - 1) >> PAGE_SHIFT))
      continue;
    // A busy region may be mapped by whoever claimed it; only windows that
    // the range straddles are suspicious.
    if (p->flags & IORESOURCE_BUSY)
      continue;
    printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], which spans more than %s %pR\n",
           static_cast<unsigned long long>(addr), static_cast<unsigned long long>(addr + size - 1), p->name, p);
    return -1;
  }
  return 0;
}

int iomem_is_exclusive(u64 addr) {
  if (!strict_iomem_checks)
    return 0;
  // The question is asked for the whole page, so an exclusive claim anywhere in it counts.
  addr &= PAGE_MASK;
  for (resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
    // The tree is sorted by start: nothing after this can hold the page.
    if (p->start >= addr + PAGE_SIZE)
      break;
    if (p->end < addr)
      continue;
    if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE))
      return 1;
  }
  return 0;
}

// ---- Resource lists ----------------------------------------------------------------

resource_entry *resource_list_create_entry(resource *res, size_t extra_size) {
  // The entry and extra_size bytes for the caller behind it are one zeroed block. Without a res
  // the entry points at its embedded __res, which is then freed along with it.
  auto *entry = static_cast<resource_entry *>(kzalloc(sizeof(resource_entry) + extra_size, GFP_KERNEL));
  if (entry) {
    INIT_LIST_HEAD(&entry->node);
    entry->res = res ? res : &entry->__res;
  }
  return entry;
}

void resource_list_free(list_head *head) {
  resource_entry *entry, *tmp;
  // The safe form remembers the next entry before this one is freed. A resource that the caller
  // supplied is not freed here.
  list_for_each_entry_safe(entry, tmp, head, node) {
    list_del(&entry->node);
    kfree(entry);
  }
}

// ---- Device-managed claims ----------------------------------------------------------

namespace {

// The record holds only a pointer, so the resource has to outlive the claim.
void devm_resource_release(device *, void *ptr) { release_resource(*static_cast<resource **>(ptr)); }

int devm_resource_match(device *, void *res, void *data) { return *static_cast<resource **>(res) == data; }

struct region_devres {
  resource *parent;
  resource_size_t start;
  resource_size_t n;
};

void devm_region_release(device *, void *res) {
  auto *this_res = static_cast<region_devres *>(res);
  __release_region(this_res->parent, this_res->start, this_res->n);
}

int devm_region_match(device *, void *res, void *match_data) {
  auto *this_res = static_cast<region_devres *>(res);
  auto *match = static_cast<region_devres *>(match_data);
  return this_res->parent == match->parent && this_res->start == match->start && this_res->n == match->n;
}

}  // namespace

int devm_request_resource(device *dev, resource *root, resource *new_res) {
  // The record is allocated before the claim, so running out of memory cannot leave a claim that
  // nothing would undo.
  auto **ptr = static_cast<resource **>(devres_alloc(devm_resource_release, sizeof(resource *), GFP_KERNEL));
  if (!ptr)
    return -ENOMEM;
  *ptr = new_res;
  if (resource *conflict = request_resource_conflict(root, new_res)) {
    dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_res, conflict->name, conflict);
    devres_free(ptr);
    return -EBUSY;
  }
  devres_add(dev, ptr);
  return 0;
}

void devm_release_resource(device *dev, resource *new_res) {
  // devres_release runs devm_resource_release on the matching record, which gives up the claim;
  // the warning fires if no record matches.
  WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_res));
}

resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
                                const char *name) {
  auto *dr = static_cast<region_devres *>(devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL));
  if (!dr)
    return nullptr;
  // Stores the parent as passed in, not the window the claim may land in; __release_region finds
  // its way down again.
  dr->parent = parent;
  dr->start = start;
  dr->n = n;
  resource *res = __request_region(parent, start, n, name, 0);
  if (res)
    devres_add(dev, dr);
  else
    devres_free(dr);
  return res;
}

void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n) {
  region_devres match = {parent, start, n};
  // The region is released here, and devres_destroy drops the record without calling its release
  // function, which would release the region a second time.
  __release_region(parent, start, n);
  WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match));
}

// ---- Boot code --------------------------------------------------------------------

namespace {

// Claims whatever is still free between start and end, leaving existing nodes alone. For
// 0x100-0x4ff with a node at 0x200-0x2ff, res shrinks to 0x100-0x1ff and next_res takes
// 0x300-0x4ff; once the first piece is linked, the second goes through the same loop.
void __reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end, const char *name) {
  resource *parent = root;
  resource *res = alloc_resource(GFP_ATOMIC);
  resource *next_res = nullptr;
  if (!res)
    return;
  res->name = name;
  res->start = start;
  res->end = end;
  res->flags = IORESOURCE_BUSY;
  res->desc = IORES_DESC_NONE;

  for (;;) {
    resource *conflict = __request_resource(parent, res);
    if (!conflict) {
      if (!next_res)
        break;
      res = next_res;
      next_res = nullptr;
      continue;
    }
    // The conflict covers the whole piece.
    if (conflict->start <= res->start && conflict->end >= res->end) {
      free_resource(res);
      WARN_ON(next_res);
      break;
    }
    // Failed, split and try again.
    if (conflict->start > res->start) {
      // The conflict is the lowest one, so the shortened piece in front of it is free and the next
      // request links it. next_res is therefore empty again before another split needs it.
      end = res->end;
      res->end = conflict->start - 1;
      if (conflict->end < end) {
        next_res = alloc_resource(GFP_ATOMIC);
        if (!next_res) {
          free_resource(res);
          break;
        }
        next_res->name = name;
        next_res->start = conflict->end + 1;
        next_res->end = end;
        next_res->flags = IORESOURCE_BUSY;
        next_res->desc = IORES_DESC_NONE;
      }
    } else {
      // The conflict covers the front of the piece, so go on behind it.
      res->start = conflict->end + 1;
    }
  }
}

}  // namespace

void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end, const char *name) {
  bool abort = false;
  if (root->start > start || root->end < end) {
    pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n", static_cast<unsigned long long>(start),
           static_cast<unsigned long long>(end), root);
    // A range wholly outside root is dropped; one that is partly outside is cut to the bounds of
    // root and still reserved.
    if (start > root->end || end < root->start) {
      abort = true;
    } else {
      if (end > root->end)
        end = root->end;
      if (start < root->start)
        start = root->start;
      pr_err("resource: fixing request to [0x%llx-0x%llx]\n", static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(end));
    }
    dump_stack();
  }
  if (!abort)
    __reserve_region_with_split(root, start, end, name);
}

namespace {

// Static storage, because the nodes stay linked in the trees after reserve_setup returns.
resource reserve[MAXRESERVE];

}  // namespace

// "reserve=start,size[,start,size...]": busy "reserved" nodes no driver may claim.
int reserve_setup(char *str) {
  // Kept between calls, so a repeated option goes on filling the table.
  static int reserved;
  for (;;) {
    unsigned int io_start, io_num;
    int x = reserved;
    // get_option returns 2 for a number followed by a comma, so a start without a size ends the
    // parse; the size itself may be the last item.
    if (get_option(&str, reinterpret_cast<int *>(&io_start)) != 2)
      break;
    if (get_option(&str, reinterpret_cast<int *>(&io_num)) == 0)
      break;
    // Once the table is full, further pairs are parsed but ignored.
    if (x < MAXRESERVE) {
      resource *res = reserve + x;
      res->name = "reserved";
      res->start = io_start;
      res->end = io_start + io_num - 1;
      res->flags = IORESOURCE_BUSY;
      res->desc = IORES_DESC_NONE;
      res->child = nullptr;
      // Starts from 0x10000 up are taken as memory, lower ones as ports: "0x300,0x20" claims ports
      // 0x300-0x31f. The slot counts as used only if the claim succeeds; otherwise the next pair
      // overwrites it.
      if (request_resource(res->start >= 0x10000 ? &iomem_resource : &ioport_resource, res) == 0)
        reserved = x + 1;
    }
  }
  return 1;
}

// "iomem=relaxed" or "iomem=strict".
int strict_iomem(char *str) {
  if (strstr(str, "relaxed"))
    strict_iomem_checks = 0;
  // Tested last, so "strict" wins if the string holds both words.
  if (strstr(str, "strict"))
    strict_iomem_checks = 1;
  return 1;
}

}  // namespace zavik
