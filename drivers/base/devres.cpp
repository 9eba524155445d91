// Managed device resources: records on a per-device list, released newest
// first when the driver detaches; groups of records, lookup and removal, and
// the managed memory, page, per-CPU and action helpers.
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/percpu.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Each resource is one allocation: this header, padding, then the payload that callers see, with
// payload_of and node_of converting between the two. Records are appended to dev->devres_head and
// searched from the tail, so the newest match wins. The release function doubles as the type of a
// record, and lookups compare it before they call any match function. Groups put marker nodes on
// the same list, so a range between markers can be released like the whole list. devres_lock
// covers list changes, while release functions run after it is dropped.
struct devres_node {
  list_head entry;
  dr_release_t release;
};

// The payload starts at the kmalloc minimum alignment, so a managed buffer is
// as aligned (and as DMA-safe) as a plain kmalloc one.
constexpr size_t DEVRES_PAYLOAD = (sizeof(devres_node) + ARCH_KMALLOC_MINALIGN - 1) & ~(ARCH_KMALLOC_MINALIGN - 1);

// With a 24-byte header and a minimum alignment of 128, the offset is (24 + 127) & ~127 = 128;
// with an alignment of 8 it stays 24. node_of subtracts the same amount, so it accepts only
// pointers that came from here.
void *payload_of(devres_node *node) { return reinterpret_cast<char *>(node) + DEVRES_PAYLOAD; }
devres_node *node_of(const void *res) {
  return reinterpret_cast<devres_node *>(const_cast<char *>(static_cast<const char *>(res)) - DEVRES_PAYLOAD);
}

struct devres_group {
  devres_node node[2];  // open and close markers
  void *id;
  int color;
};

// These two do nothing when called. Their addresses are what tells a group marker from an ordinary
// record, and an opening marker from a closing one.
void group_open_release(device *, void *) {}
void group_close_release(device *, void *) {}

// The markers are the group's first members: the open one at its start.
devres_group *group_of_open(devres_node *node) { return reinterpret_cast<devres_group *>(node); }

// Stepping back one node from the closing marker works because both markers are adjacent elements
// of the same array. Ordinary records give null.
devres_group *node_to_group(devres_node *node) {
  if (node->release == &group_open_release)
    return group_of_open(node);
  if (node->release == &group_close_release)
    return group_of_open(node - 1);
  return nullptr;
}

devres_node *to_node(list_head *entry) { return list_entry(entry, devres_node, entry); }

// The caller holds devres_lock. A record that is already linked stops at the BUG_ON, since adding
// it twice would corrupt the list.
void add_dr(device *dev, devres_node *node) {
  BUG_ON(!list_empty(&node->entry));
  list_add_tail(&node->entry, &dev->devres_head);
}

// The caller holds devres_lock. A null match accepts the newest record with this release function.
devres_node *find_dr(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  for (list_head *pos = dev->devres_head.prev; pos != &dev->devres_head; pos = pos->prev) {
    devres_node *node = to_node(pos);
    if (node->release != release)
      continue;
    if (match && !match(dev, payload_of(node), match_data))
      continue;
    return node;
  }
  return nullptr;
}

// Moves the ordinary records of [first, end) to todo, and the groups lying
// wholly inside the range after them; returns the number of records moved.
int remove_nodes(device *dev, list_head *first, list_head *end, list_head *todo) {
  int cnt = 0, nr_groups = 0;
  list_head *cur = first;
  while (cur != end) {
    devres_node *node = to_node(cur);
    cur = cur->next;
    devres_group *grp = node_to_group(node);
    if (grp) {
      // Colours are reset in this pass, because the second pass counts from zero and an earlier
      // release may have left a 1 behind.
      grp->color = 0;
      nr_groups++;
    } else {
      // When the first record leaves the list, the start moves on, so that the second pass begins
      // at a node still in the range.
      if (&node->entry == first)
        first = first->next;
      list_move_tail(&node->entry, todo);
      cnt++;
    }
  }
  if (!nr_groups)
    return cnt;
  // Only markers are left in the range. A group whose colour reaches 2 had
  // both markers inside (or was open): it goes too.
  cur = first;
  // Take the list O1 a O2 b C1 c C2, with O and C as opening and closing markers, and release
  // group 1. The first pass moves a and b. Here O1 and O2 each get colour 1, then C1 brings group
  // 1 to 2 and it is removed, while group 2 stays because C2 lies outside the range.
  while (cur != end) {
    devres_node *node = to_node(cur);
    cur = cur->next;
    devres_group *grp = node_to_group(node);
    BUG_ON(!grp || list_empty(&grp->node[0].entry));
    grp->color++;
    if (list_empty(&grp->node[1].entry))
      grp->color++;
    BUG_ON(grp->color <= 0 || grp->color > 2);
    if (grp->color == 2) {
      // Only the opening marker is queued: it sits at the start of the group's allocation, so
      // freeing it frees both markers. The closing one is merely unlinked.
      list_move_tail(&grp->node[0].entry, todo);
      list_del_init(&grp->node[1].entry);
    }
  }
  (void)dev;
  return cnt;
}

// Entered with devres_lock held and the caller's saved flags; it returns with the lock released.
// Detaching the records first lets the release functions run without the spinlock. The count
// leaves out group markers.
int release_nodes(device *dev, list_head *first, list_head *end, unsigned long flags) {
  LIST_HEAD(todo);
  int cnt = remove_nodes(dev, first, end, &todo);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  // Newest first; the group markers, queued last, are freed first.
  while (!list_empty(&todo)) {
    devres_node *node = to_node(todo.prev);
    list_del(&node->entry);
    node->release(dev, payload_of(node));
    kfree(node);
  }
  return cnt;
}

// With an id, finds the newest group carrying it, open or closed. Without one, finds the newest
// group still open, recognised by its unlinked closing marker.
devres_group *find_group(device *dev, void *id) {
  for (list_head *pos = dev->devres_head.prev; pos != &dev->devres_head; pos = pos->prev) {
    devres_node *node = to_node(pos);
    if (node->release != &group_open_release)
      continue;
    devres_group *grp = group_of_open(node);
    if (id) {
      if (grp->id == id)
        return grp;
    } else if (list_empty(&grp->node[1].entry)) {
      return grp;
    }
  }
  return nullptr;
}

}  // namespace

// The payload is zeroed and the record is not yet on any device. Until devres_add takes it over,
// the caller must dispose of it with devres_free.
void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int) {
  auto *node = static_cast<devres_node *>(
      kmalloc_track_caller(DEVRES_PAYLOAD + size, gfp | __GFP_ZERO));
  if (!node)
    return nullptr;
  INIT_LIST_HEAD(&node->entry);
  node->release = release;
  return payload_of(node);
}

void devres_free(void *res) {
  if (!res)
    return;
  devres_node *node = node_of(res);
  // A record still on a device's list must not be freed, or the list would point into freed
  // memory.
  BUG_ON(!list_empty(&node->entry));
  kfree(node);
}

void devres_add(device *dev, void *res) {
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  add_dr(dev, node_of(res));
  spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres_node *node = find_dr(dev, release, match, match_data);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  return node ? payload_of(node) : nullptr;
}

// Finds or adds in one locked step, so two callers cannot both add the same resource. Ownership of
// new_res passes in either way: it is added, or freed when a match exists, so the caller must use
// the returned pointer.
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data) {
  devres_node *new_node = node_of(new_res);
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres_node *node = find_dr(dev, new_node->release, match, match_data);
  if (!node) {
    add_dr(dev, new_node);
    node = new_node;
    new_node = nullptr;
  }
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  if (new_node)
    devres_free(new_res);
  return payload_of(node);
}

// Hands the record back to the caller without running its release function. list_del_init leaves
// the link empty, which devres_free checks for.
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres_node *node = find_dr(dev, release, match, match_data);
  if (node)
    list_del_init(&node->entry);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  return node ? payload_of(node) : nullptr;
}

// Frees the record but does not call release, for when the resource itself is already gone or is
// to be kept. devres_release does both.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  void *res = devres_remove(dev, release, match, match_data);
  if (!res)
    return -ENOENT;
  devres_free(res);
  return 0;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  void *res = devres_remove(dev, release, match, match_data);
  if (!res)
    return -ENOENT;
  release(dev, res);
  devres_free(res);
  return 0;
}

void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *, void *, void *), void *data) {
  if (!fn)
    return;
  unsigned long flags;
  // The lock is held with interrupts off while fn runs, so fn must not sleep or call devres
  // functions that take the same lock.
  spin_lock_irqsave(&dev->devres_lock, flags);
  for (list_head *pos = dev->devres_head.prev; pos != &dev->devres_head; pos = pos->prev) {
    devres_node *node = to_node(pos);
    if (node->release != release)
      continue;
    if (match && !match(dev, payload_of(node), match_data))
      continue;
    fn(dev, payload_of(node), data);
  }
  spin_unlock_irqrestore(&dev->devres_lock, flags);
}

int devres_release_all(device *dev) {
  // A device whose list was never initialised has nothing that can be walked.
  if (WARN_ON(dev->devres_head.next == nullptr))
    return -ENODEV;
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

// ---- Groups ------------------------------------------------------------------

void *devres_open_group(device *dev, void *id, gfp_t gfp) {
  auto *grp = static_cast<devres_group *>(kmalloc(sizeof(devres_group), gfp));
  if (!grp)
    return nullptr;
  // The memory is not zeroed, so every field is set here. The empty closing entry is what marks
  // the group as open.
  grp->node[0].release = &group_open_release;
  grp->node[1].release = &group_close_release;
  INIT_LIST_HEAD(&grp->node[0].entry);
  INIT_LIST_HEAD(&grp->node[1].entry);
  // Without an id the group's own address serves as one, which no other live group can have.
  grp->id = id ? id : grp;
  grp->color = 0;
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  add_dr(dev, &grp->node[0]);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  return grp->id;
}

// Links the closing marker at the tail, so the group spans everything added since it was opened.
// Closing the same group twice hits the BUG_ON in add_dr.
void devres_close_group(device *dev, void *id) {
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres_group *grp = find_group(dev, id);
  if (grp)
    add_dr(dev, &grp->node[1]);
  else
    WARN_ON(1);
  spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// Removes only the markers; the records between them stay on the device. For an unknown id grp is
// null, which kfree ignores.
void devres_remove_group(device *dev, void *id) {
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres_group *grp = find_group(dev, id);
  if (grp) {
    list_del_init(&grp->node[0].entry);
    list_del_init(&grp->node[1].entry);
  } else {
    WARN_ON(1);
  }
  spin_unlock_irqrestore(&dev->devres_lock, flags);
  kfree(grp);
}

int devres_release_group(device *dev, void *id) {
  unsigned long flags;
  spin_lock_irqsave(&dev->devres_lock, flags);
  devres_group *grp = find_group(dev, id);
  if (!grp) {
    WARN_ON(1);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return 0;
  }
  list_head *first = &grp->node[0].entry;
  // A group still open reaches to the end of the list. For a closed one the range ends just past
  // its closing marker, so the marker itself is included.
  list_head *end = &dev->devres_head;
  if (!list_empty(&grp->node[1].entry))
    end = grp->node[1].entry.next;
  return release_nodes(dev, first, end, flags);
}

// ---- Managed memory ----------------------------------------------------------

namespace {

// Freeing the record frees the buffer.
void devm_kmalloc_release(device *, void *) {}

// The payload is the buffer, so comparing addresses identifies the record.
int devm_kmalloc_match(device *, void *res, void *data) { return res == data; }

}  // namespace

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp) {
  // Only the header is cleared unless the caller asked for zeroed memory.
  auto *node = static_cast<devres_node *>(kmalloc_track_caller(DEVRES_PAYLOAD + size, gfp));
  if (!node)
    return nullptr;
  memset(node, 0, DEVRES_PAYLOAD);
  INIT_LIST_HEAD(&node->entry);
  node->release = devm_kmalloc_release;
  void *res = payload_of(node);
  devres_add(dev, res);
  return res;
}

void *devm_kzalloc(device *dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }

// Warns when p is not a live devm_kmalloc buffer of this device; nothing is freed in that case.
void devm_kfree(device *dev, const void *p) {
  int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, const_cast<void *>(p));
  WARN_ON(rc);
}

char *devm_kstrdup(device *dev, const char *s, gfp_t gfp) {
  if (!s)
    return nullptr;
  size_t size = strlen(s) + 1;
  auto *buf = static_cast<char *>(devm_kmalloc(dev, size, gfp));
  if (buf)
    memcpy(buf, s, size);
  return buf;
}

void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp) {
  void *p = devm_kmalloc(dev, len, gfp);
  if (p)
    memcpy(p, src, len);
  return p;
}

char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap) {
  va_list aq;
  // The arguments are walked twice, once to measure and once to print, and a va_list cannot be
  // reused after the first walk. For "id%d" with 42 the length is 4, so 5 bytes are allocated.
  va_copy(aq, ap);
  int len = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  if (len < 0)
    return nullptr;
  auto *p = static_cast<char *>(devm_kmalloc(dev, static_cast<size_t>(len) + 1, gfp));
  if (!p)
    return nullptr;
  vsnprintf(p, static_cast<size_t>(len) + 1, fmt, ap);
  return p;
}

char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = devm_kvasprintf(dev, gfp, fmt, ap);
  va_end(ap);
  return p;
}

// ---- Pages, per-CPU areas and actions ----------------------------------------

namespace {

struct pages_devres {
  unsigned long addr;
  unsigned int order;
};

void devm_pages_release(device *, void *res) {
  auto *devres = static_cast<pages_devres *>(res);
  free_pages(devres->addr, devres->order);
}

// Only the address is compared, so callers need not know the order.
int devm_pages_match(device *, void *res, void *p) {
  return static_cast<pages_devres *>(res)->addr == static_cast<pages_devres *>(p)->addr;
}

void devm_percpu_release(device *, void *pdata) { free_percpu(*static_cast<void **>(pdata)); }

// The payload holds the per-CPU pointer, whereas p is that pointer itself, hence the dereference
// on one side only.
int devm_percpu_match(device *, void *data, void *p) { return *static_cast<void **>(data) == p; }

struct action_devres {
  void *data;
  void (*action)(void *);
};

void devm_action_release(device *, void *res) {
  auto *devres = static_cast<action_devres *>(res);
  devres->action(devres->data);
}

// Both function and argument must agree. If the same pair was added twice, the search from the
// tail finds the later one.
int devm_action_match(device *, void *res, void *p) {
  auto *devres = static_cast<action_devres *>(res);
  auto *target = static_cast<action_devres *>(p);
  return devres->action == target->action && devres->data == target->data;
}

}  // namespace

unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order) {
  unsigned long addr = __get_free_pages(gfp, order);
  if (!addr)
    return 0;
  auto *devres = static_cast<pages_devres *>(devres_alloc(devm_pages_release, sizeof(pages_devres), GFP_KERNEL));
  // Without a record nothing would free the pages on detach, so they are given back at once and
  // the call fails as a whole.
  if (!devres) {
    free_pages(addr, order);
    return 0;
  }
  devres->addr = addr;
  devres->order = order;
  devres_add(dev, devres);
  return addr;
}

void devm_free_pages(device *dev, unsigned long addr) {
  // The order of 0 is a filler: the match ignores it, and the release uses the order stored in the
  // device's own record.
  pages_devres devres = {.addr = addr, .order = 0};
  WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}

void *__devm_alloc_percpu(device *dev, size_t size, size_t align) {
  void *pcpu = __alloc_percpu(size, align);
  if (!pcpu)
    return nullptr;
  auto **p = static_cast<void **>(devres_alloc(devm_percpu_release, sizeof(void *), GFP_KERNEL));
  if (!p) {
    free_percpu(pcpu);
    return nullptr;
  }
  *p = pcpu;
  devres_add(dev, p);
  return pcpu;
}

void devm_free_percpu(device *dev, void *pdata) {
  WARN_ON(devres_release(dev, devm_percpu_release, devm_percpu_match, pdata));
}

// On -ENOMEM the action is neither registered nor run, so the caller still has to do the clean-up
// itself.
int devm_add_action(device *dev, void (*action)(void *), void *data) {
  auto *devres = static_cast<action_devres *>(devres_alloc(devm_action_release, sizeof(action_devres), GFP_KERNEL));
  if (!devres)
    return -ENOMEM;
  devres->data = data;
  devres->action = action;
  devres_add(dev, devres);
  return 0;
}

// Destroys the record rather than releasing it, so the action is not called.
void devm_remove_action(device *dev, void (*action)(void *), void *data) {
  action_devres devres = {.data = data, .action = action};
  WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

}  // namespace zavik
