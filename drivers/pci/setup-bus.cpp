// Bus-wide placement: bridge windows sized bottom-up to hold everything
// behind them, then addresses handed out top-down, largest alignment first,
// with the bridges' window registers programmed on the way. The rescan
// variants carry optional extra sizes and retry once after releasing the
// windows above a failure.
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/kernel.h>
#include <zavik/panic.h>
#include <zavik/slab.h>
#include "pci.h"

namespace zavik {

namespace {

// An entry of the working lists: a resource with its saved range and flags,
// and the extra size and alignment it would like.
struct pci_dev_resource {
  list_head list;
  // Points into dev->resource, so users get the resource's index by subtracting &dev->resource[0].
  // The entry owns neither the resource nor the device.
  resource *res;
  pci_dev *dev;
  // The range and flags are copies taken by add_to_list. They let a failed attempt be undone after
  // the live resource has been changed. Entries made by pdev_sort_resources leave them zero.
  resource_size_t start;
  resource_size_t end;
  // Growth beyond the required size; min_align is the alignment the grown resource needs. Lists
  // that only save ranges or record failures hold zero in both.
  resource_size_t add_size;
  resource_size_t min_align;
  unsigned long flags;
};

// a rounded up to a multiple of the power of two b.
constexpr resource_size_t align_up(resource_size_t a, resource_size_t b) { return (a + b - 1) & ~(b - 1); }

// The flags that survive when pci_bridge_release_resources drops a window; others, such as
// IORESOURCE_STARTALIGN, go away with the address.
constexpr unsigned long PCI_RES_TYPE_MASK = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;

// The safe walk fetches the next entry before the current one is freed. The head ends up empty and
// can be filled again, which the second pass of pci_assign_unassigned_bridge_resources needs.
void free_list(list_head *head) {
  pci_dev_resource *dev_res, *tmp;
  list_for_each_entry_safe(dev_res, tmp, head, list) {
    list_del(&dev_res->list);
    kfree(dev_res);
  }
}

// Inserts at the front: these lists run in reverse order of insertion.
int add_to_list(list_head *head, pci_dev *dev, resource *res, resource_size_t add_size, resource_size_t min_align) {
  auto *tmp = static_cast<pci_dev_resource *>(kzalloc(sizeof(pci_dev_resource), GFP_KERNEL));
  if (!tmp) {
    pr_warn("add_to_list: kmalloc() failed!\n");
    return -ENOMEM;
  }
  tmp->res = res;
  tmp->dev = dev;
  // The range is saved as it stands at this moment, so a caller that is about to grow or reset the
  // resource has to add it first.
  tmp->start = res->start;
  tmp->end = res->end;
  tmp->flags = res->flags;
  tmp->add_size = add_size;
  tmp->min_align = min_align;
  list_add(&tmp->list, head);
  return 0;
}

// Drops the first entry for res. Nothing happens when there is none, so callers can use it for
// resources without an optional size.
void remove_from_list(list_head *head, resource *res) {
  pci_dev_resource *dev_res, *tmp;
  list_for_each_entry_safe(dev_res, tmp, head, list) {
    if (dev_res->res == res) {
      list_del(&dev_res->list);
      kfree(dev_res);
      break;
    }
  }
}

pci_dev_resource *res_to_dev_res(list_head *head, resource *res) {
  pci_dev_resource *dev_res;
  list_for_each_entry(dev_res, head, list) {
    if (dev_res->res == res)
      return dev_res;
  }
  return nullptr;
}

// Gives zero when res has no entry, so callers can add the result without a check. The list may be
// empty, but head must not be null.
resource_size_t get_res_add_size(list_head *head, resource *res) {
  pci_dev_resource *dev_res = res_to_dev_res(head, res);
  return dev_res ? dev_res->add_size : 0;
}

resource_size_t get_res_add_align(list_head *head, resource *res) {
  pci_dev_resource *dev_res = res_to_dev_res(head, res);
  return dev_res ? dev_res->min_align : 0;
}

// Adds the device's unplaced resources to head, sorted by alignment,
// largest first; equal alignments keep discovery order.
void pdev_sort_resources(pci_dev *dev, list_head *head) {
  // The shift drops the programming interface byte and leaves base class and subclass: 0x060400
  // becomes 0x0604, a PCI-to-PCI bridge.
  unsigned class_ = dev->class_ >> 8;
  if (class_ == PCI_CLASS_NOT_DEFINED || class_ == PCI_CLASS_BRIDGE_HOST)
    return;
  // An interrupt controller that already decodes is left where firmware put it.
  if (class_ == PCI_CLASS_SYSTEM_PIC) {
    u16 command;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    if (command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
      return;
  }
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    resource *r = &dev->resource[i];
    // Fixed resources are placed by pdev_assign_fixed_resources, zero flags mean an unused slot,
    // and a parent means that the resource already has its place in the tree.
    if ((r->flags & IORESOURCE_PCI_FIXED) || !r->flags || r->parent)
      continue;
    resource_size_t r_align = pci_resource_alignment(dev, r);
    if (!r_align) {
      pci_warn(dev, "BAR %d: %pR has bogus alignment\n", i, r);
      continue;
    }
    auto *tmp = static_cast<pci_dev_resource *>(kzalloc(sizeof(pci_dev_resource), GFP_KERNEL));
    if (!tmp)
      panic("pdev_sort_resources(): kmalloc() failed!\n");
    tmp->res = r;
    tmp->dev = dev;
    // Starting from the head makes list_add_tail append. With 1 MiB and 4 KiB alignments listed,
    // another 1 MiB stops at the 4 KiB entry and goes in just before it, behind its equal.
    list_head *n = head;
    pci_dev_resource *dev_res;
    list_for_each_entry(dev_res, head, list) {
      if (r_align > pci_resource_alignment(dev_res->dev, dev_res->res)) {
        n = &dev_res->list;
        break;
      }
    }
    list_add_tail(&tmp->list, n);
  }
}

// Zero flags mark the resource as unused: pdev_sort_resources skips it from then on, and
// reassign_resources_sorted drops its pending entry. The parent link is not touched, so this is
// for resources that are not in the tree.
void reset_resource(resource *res) {
  res->start = 0;
  res->end = 0;
  res->flags = 0;
}

// Gives the resources of head their optional extra sizes.
void reassign_resources_sorted(list_head *realloc_head, list_head *head) {
  pci_dev_resource *add_res, *tmp;
  list_for_each_entry_safe(add_res, tmp, realloc_head, list) {
    resource *res = add_res->res;
    if (res->flags) {  // a reset resource is dropped
      bool found = false;
      pci_dev_resource *dev_res;
      list_for_each_entry(dev_res, head, list) {
        if (dev_res->res == res) {
          found = true;
          break;
        }
      }
      if (!found)
        continue;  // not of this list: stays pending
      int idx = static_cast<int>(res - &add_res->dev->resource[0]);
      resource_size_t add_size = add_res->add_size, align = add_res->min_align;
      // Size zero means that the whole resource was optional. Its start then carries the alignment
      // until pci_assign_resource picks an address, and a failure gives the resource up. A
      // resource that already has its required size is grown instead, and a failure there loses
      // only the extra.
      if (!resource_size(res)) {
        res->start = align;
        res->end = res->start + add_size - 1;
        if (pci_assign_resource(add_res->dev, idx))
          reset_resource(res);
      } else {
        res->flags |= add_res->flags & (IORESOURCE_STARTALIGN | IORESOURCE_SIZEALIGN);
        if (pci_reassign_resource(add_res->dev, idx, add_size, align))
          pci_dbg(add_res->dev, "failed to add %llx res[%d]=%pR\n", static_cast<unsigned long long>(add_size), idx,
                  res);
      }
    }
    list_del(&add_res->list);
    kfree(add_res);
  }
}

void assign_requested_resources_sorted(list_head *head, list_head *fail_head) {
  pci_dev_resource *dev_res;
  list_for_each_entry(dev_res, head, list) {
    resource *res = dev_res->res;
    int idx = static_cast<int>(res - &dev_res->dev->resource[0]);
    // A resource of size zero is purely optional and is left for reassign_resources_sorted. A
    // nonzero return from pci_assign_resource means that no place was found.
    if (resource_size(res) && pci_assign_resource(dev_res->dev, idx)) {
      // A ROM that is not enabled is no loss.
      if (fail_head && !(idx == PCI_ROM_RESOURCE && !(res->flags & IORESOURCE_ROM_ENABLE)))
        (void)add_to_list(fail_head, dev_res->dev, res, 0, 0);
      // The reset has to follow the entry in fail_head, which saves the range and flags that a
      // retry puts back.
      reset_resource(res);
    }
  }
}

// Joins the types of all failures: a prefetchable memory resource contributes both IORESOURCE_MEM
// and IORESOURCE_PREFETCH. It reads the flags saved in the entries, because the live ones have
// been zeroed by then.
unsigned long pci_fail_res_type_mask(list_head *fail_head) {
  unsigned long mask = 0;
  pci_dev_resource *fail_res;
  list_for_each_entry(fail_res, fail_head, list) mask |= fail_res->flags;
  return mask & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
}

// Tells whether giving up res could make room for a failure of the types in mask. PREFETCH is
// tested before MEM because prefetchable memory carries both bits. res must be in the tree, since
// its parent is read.
bool pci_need_to_release(unsigned long mask, resource *res) {
  if (res->flags & IORESOURCE_IO)
    return mask & IORESOURCE_IO;
  if (res->flags & IORESOURCE_PREFETCH) {
    if (mask & IORESOURCE_PREFETCH)
      return true;
    // A prefetchable resource in a non-prefetchable window takes room a
    // failed memory resource could use.
    return (mask & IORESOURCE_MEM) && !(res->parent->flags & IORESOURCE_PREFETCH);
  }
  if (res->flags & IORESOURCE_MEM)
    return mask & IORESOURCE_MEM;
  return false;
}

// Works in up to two rounds. If extras are pending, all of them are tried at once, and when
// everything fits that is the result. Otherwise the trial is undone, except for types that did not
// fail, and the rest is placed at its required size and then grown entry by entry. The entries of
// head are used up on each path.
void __assign_resources_sorted(list_head *head, list_head *realloc_head, list_head *fail_head) {
  LIST_HEAD(save_head);
  LIST_HEAD(local_fail_head);
  pci_dev_resource *dev_res, *tmp_res, *save_res;

  if (!realloc_head || list_empty(realloc_head))
    goto requested_and_reassign;

  // First try with every extra size; fall back to the plain sizes.
  list_for_each_entry(dev_res, head, list) {
    // Without a complete copy of the ranges the trial could not be undone, so a failed allocation
    // goes straight to the plain sizes. No resource has been changed at this point.
    if (add_to_list(&save_head, dev_res->dev, dev_res->res, 0, 0)) {
      free_list(&save_head);
      goto requested_and_reassign;
    }
  }
  // An entry whose add alignment moves it ahead goes back in the list: the
  // walk takes the next entry first, so nothing between is grown twice.
  list_for_each_entry_safe(dev_res, tmp_res, head, list) {
    resource *res = dev_res->res;
    // The extra is added at the end: a 2 MiB window at 0x100000-0x2fffff with 1 MiB extra becomes
    // 0x100000-0x3fffff.
    res->end += get_res_add_size(realloc_head, res);
    // Only under IORESOURCE_STARTALIGN does start hold an alignment, so only then may it be raised
    // to the one the extra needs. The end is computed anew to keep the size.
    if (!(res->flags & IORESOURCE_STARTALIGN))
      continue;
    resource_size_t add_align = get_res_add_align(realloc_head, res);
    if (add_align > res->start) {
      resource_size_t r_size = resource_size(res);
      res->start = add_align;
      res->end = add_align + r_size - 1;
      pci_dev_resource *dev_res2;
      // Placement relies on falling alignment, so the raised entry moves in front of the first
      // entry that needs less.
      list_for_each_entry(dev_res2, head, list) {
        if (add_align > pci_resource_alignment(dev_res2->dev, dev_res2->res)) {
          list_move_tail(&dev_res->list, &dev_res2->list);
          break;
        }
      }
    }
  }

  assign_requested_resources_sorted(head, &local_fail_head);
  if (list_empty(&local_fail_head)) {
    // These extras are now part of the placed resources. Left pending, they would look unhandled
    // to the callers, which warn about a list that is not empty.
    list_for_each_entry(dev_res, head, list) remove_from_list(realloc_head, dev_res->res);
    free_list(&save_head);
    free_list(head);
    return;
  }

  {
    // A placed resource that could not make room for the failures keeps its enlarged place. It
    // leaves all three lists, so the release and restore below pass it by and the second round
    // does not place it again. If only I/O failed, for example, the placed memory resources stay.
    unsigned long fail_type = pci_fail_res_type_mask(&local_fail_head);
    list_for_each_entry_safe(dev_res, tmp_res, head, list) {
      if (dev_res->res->parent && !pci_need_to_release(fail_type, dev_res->res)) {
        remove_from_list(realloc_head, dev_res->res);
        remove_from_list(&save_head, dev_res->res);
        list_del(&dev_res->list);
        kfree(dev_res);
      }
    }
  }
  free_list(&local_fail_head);
  // Release comes before restore, because changing the range of a resource that is still linked
  // would break the order of the resource tree.
  list_for_each_entry(dev_res, head, list) {
    if (dev_res->res->parent)
      release_resource(dev_res->res);
  }
  // This also revives the resources that failed in the trial, whose range and flags were zeroed by
  // assign_requested_resources_sorted.
  list_for_each_entry(save_res, &save_head, list) {
    resource *res = save_res->res;
    res->start = save_res->start;
    res->end = save_res->end;
    res->flags = save_res->flags;
  }
  free_list(&save_head);

requested_and_reassign:
  // Only failures of this round reach the caller's list. Those of the trial stayed in
  // local_fail_head, as the same resources may still fit without the extras.
  assign_requested_resources_sorted(head, fail_head);
  if (realloc_head)
    reassign_resources_sorted(realloc_head, head);
  free_list(head);
}

void pdev_assign_resources_sorted(pci_dev *dev, list_head *add_head, list_head *fail_head) {
  LIST_HEAD(head);
  pdev_sort_resources(dev, &head);
  __assign_resources_sorted(&head, add_head, fail_head);
}

// All devices of the bus share one list, so a large resource of one device is placed before the
// small ones of another, and alignment leaves fewer gaps.
void pbus_assign_resources_sorted(const pci_bus *bus, list_head *realloc_head, list_head *fail_head) {
  LIST_HEAD(head);
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) pdev_sort_resources(dev, &head);
  __assign_resources_sorted(&head, realloc_head, fail_head);
}

// Rewrites the windows named in type and, in any case, the bridge control register. The bus must
// have a bridge above it, so a root bus cannot be passed.
void __pci_setup_bridge(pci_bus *bus, unsigned long type) {
  pci_dev *bridge = bus->self;
  pci_info(bridge, "PCI bridge to %pR\n", &bus->busn_res);
  if (type & IORESOURCE_IO)
    pci_setup_bridge_io(bridge);
  if (type & IORESOURCE_MEM)
    pci_setup_bridge_mmio(bridge);
  if (type & IORESOURCE_PREFETCH)
    pci_setup_bridge_mmio_pref(bridge);
  pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

// Which windows exist: a window register that reads back 0 after writing
// ones is not implemented.
void pci_bridge_check_ranges(pci_bus *bus) {
  pci_dev *bridge = bus->self;
  resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];

  // Sizing clears the flags of an unused window, and the retry in
  // pci_assign_unassigned_bridge_resources clears those of a failed one. Setting them again here
  // lets the next sizing consider the window. The plain memory window is mandatory in a PCI-to-PCI
  // bridge and needs no probe.
  b_res[1].flags |= IORESOURCE_MEM;

  u16 io;
  pci_read_config_word(bridge, PCI_IO_BASE, &io);
  // A nonzero value already shows that the window exists. Only a register that reads zero is
  // probed, and it is set back to zero afterwards, so a programmed window is not disturbed.
  if (!io) {
    pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
    pci_read_config_word(bridge, PCI_IO_BASE, &io);
    pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
  }
  if (io)
    b_res[0].flags |= IORESOURCE_IO;

  // This maker's first PCI-to-PCI bridge has no prefetchable window and
  // misbehaves when it is probed.
  constexpr u16 NO_PREF_BRIDGE_VENDOR = 0x1011, NO_PREF_BRIDGE_DEVICE = 0x0001;
  if (bridge->vendor == NO_PREF_BRIDGE_VENDOR && bridge->device == NO_PREF_BRIDGE_DEVICE)
    return;

  u32 pmem;
  pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
  if (!pmem) {
    pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
    pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
    pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
  }
  if (pmem) {
    b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
    if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64)
      b_res[2].flags |= IORESOURCE_MEM_64 | PCI_PREF_RANGE_TYPE_64;
  }
  // The type field alone does not settle the width: if the upper base register keeps none of the
  // ones written to it, the window is treated as 32-bit. The earlier value is written back either
  // way.
  if (b_res[2].flags & IORESOURCE_MEM_64) {
    u32 mem_base_hi, tmp;
    pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
    pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
    if (!tmp)
      b_res[2].flags &= ~IORESOURCE_MEM_64;
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
  }
}

// The first unplaced window of the bus of the wanted type.
resource *find_free_bus_resource(pci_bus *bus, unsigned long type_mask, unsigned long type) {
  resource *r;
  pci_bus_for_each_resource(bus, r, i) {
    // These two stand for the whole I/O and memory space rather than for a bridge window, so they
    // must not be sized.
    if (r == &ioport_resource || r == &iomem_resource)
      continue;
    // A window with a parent is already placed and keeps its size. The mask decides which bits
    // must agree: with MEM and PREFETCH in it and MEM as type, a prefetchable window does not
    // match.
    if ((r->flags & type_mask) == type && !r->parent)
      return r;
  }
  return nullptr;
}

// The granularity a bridge can express: 1 MiB for memory, 4 KiB for I/O, or 1 KiB where the bridge
// has the finer I/O windows. Other types get 1, which leaves a size unchanged when it is rounded.
resource_size_t window_alignment(pci_bus *bus, unsigned long type) {
  resource_size_t align = 1;
  if (type & IORESOURCE_MEM)
    align = 1024 * 1024;
  else if (type & IORESOURCE_IO)
    align = (bus->self && bus->self->io_window_1k) ? 1024 : 4096;
  return align;
}

resource_size_t calculate_iosize(resource_size_t small, resource_size_t min_size, resource_size_t large,
                                 resource_size_t add, resource_size_t old_size, resource_size_t align) {
  // The minimum applies to the small resources only; the large ones and the extra come on top.
  // With small 0x120, large 0x400, no minimum or extra and alignment 0x1000, the sum 0x520 is
  // rounded up to 0x1000.
  resource_size_t size = align_up(max(small, min_size) + large + add, align);
  // A resource whose start and end are both 0 has a computed size of 1, which here stands for no
  // earlier size.
  if (old_size == 1)
    old_size = 0;
  return max(size, old_size);
}

resource_size_t calculate_memsize(resource_size_t size, resource_size_t min_size, resource_size_t add,
                                  resource_size_t old_size, resource_size_t align) {
  // The old size is taken in before the extra is added and the sum rounded. With 3 MiB needed and
  // 4 MiB alignment the result is 4 MiB, and with 2 MiB extra it is 8 MiB.
  if (old_size == 1)
    old_size = 0;
  size = max(max(size, min_size), old_size);
  return align_up(size + add, align);
}

// Sizes the I/O window of the bridge above bus from the unplaced I/O resources on the bus. The
// windows of bridges on it count like any other resource, so the buses below have to be sized
// first.
void pbus_size_io(pci_bus *bus, resource_size_t min_size, resource_size_t add_size, list_head *realloc_head) {
  resource *b_res = find_free_bus_resource(bus, IORESOURCE_IO, IORESOURCE_IO);
  if (!b_res)
    return;
  resource_size_t min_align = window_alignment(bus, IORESOURCE_IO);
  resource_size_t size = 0, size1 = 0, children_add_size = 0;
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
      resource *r = &dev->resource[i];
      if (r->parent || !(r->flags & IORESOURCE_IO))
        continue;
      resource_size_t r_size = resource_size(r);
      if (r_size < 0x400)
        size += r_size;  // might be re-aligned for ISA
      else
        size1 += r_size;
      min_align = max(min_align, pci_resource_alignment(dev, r));
      if (realloc_head)
        children_add_size += get_res_add_size(realloc_head, r);
    }
  }
  resource_size_t old = resource_size(b_res);
  resource_size_t size0 = calculate_iosize(size, min_size, size1, 0, old, min_align);
  // The larger of the bridge's own reserve and the children's extras is requested, not their sum,
  // so the reserve can serve the children.
  resource_size_t add = max(add_size, children_add_size);
  resource_size_t sizeb =
      (!realloc_head || !add) ? size0 : calculate_iosize(size, min_size, size1, add, old, min_align);
  // Nothing behind the bridge needs the window and no reserve is wanted. With its flags cleared,
  // pdev_sort_resources skips it and pci_setup_bridge_io writes it as closed.
  if (!size0 && !sizeb) {
    if (b_res->start || b_res->end)
      pci_info(bus->self, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
    b_res->flags = 0;
    return;
  }
  // This is not an address yet: start holds the alignment, as IORESOURCE_STARTALIGN tells the
  // placement code. If size0 is zero, end is one below start, an empty resource whose whole size
  // is optional.
  b_res->start = min_align;
  b_res->end = b_res->start + size0 - 1;
  b_res->flags |= IORESOURCE_STARTALIGN;
  if (sizeb > size0 && realloc_head) {
    (void)add_to_list(realloc_head, bus->self, b_res, sizeb - size0, min_align);
    pci_dbg(bus->self, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->busn_res,
            static_cast<unsigned long long>(sizeb - size0));
  }
}

// The smallest alignment that lets the resources pack into the window
// without gaps larger than needed, from the sums of alignments per order.
resource_size_t calculate_mem_align(const resource_size_t *aligns, int max_order) {
  // align sums the alignments of the lower orders; where they leave room, half of the next order
  // is enough. For resources of 1 MiB and 16 MiB the result goes 1, 1, 2, 4, 8 MiB: a window
  // starting at 8 MiB holds the small one there and the large one at 16 MiB. A 16 MiB resource
  // alone gives 16 MiB.
  resource_size_t align = 0, min_align = 0;
  for (int order = 0; order <= max_order; order++) {
    resource_size_t align1 = static_cast<resource_size_t>(1) << (order + 20);
    if (!align)
      min_align = align1;
    else if (align_up(align + min_align, min_align) < align1)
      min_align = align1 >> 1;
    align += aligns[order];
  }
  return min_align;
}

int pbus_size_mem(pci_bus *bus, unsigned long mask, unsigned long type, unsigned long type2, unsigned long type3,
                  resource_size_t min_size, resource_size_t add_size, list_head *realloc_head) {
  // Without an unplaced window of this type the result is -ENOSPC, which tells the caller to
  // direct these resources to another window. A window that proves unused and is disabled still
  // counts as success.
  resource *b_res = find_free_bus_resource(bus, mask | IORESOURCE_PREFETCH, type);
  if (!b_res)
    return -ENOSPC;

  resource_size_t aligns[12] = {};  // 1 MiB up to 2 GiB: bus addresses are 32 bits wide
  int max_order = 0;
  resource_size_t size = 0, children_add_size = 0, add_align = 0;
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
      resource *r = &dev->resource[i];
      if (r->parent || (r->flags & IORESOURCE_PCI_FIXED))
        continue;
      // A resource is counted when its bits under mask equal one of the three types; a caller with
      // a single type passes it three times.
      unsigned long f = r->flags & mask;
      if (f != type && f != type2 && f != type3)
        continue;
      resource_size_t r_size = resource_size(r);
      resource_size_t align = pci_resource_alignment(dev, r);
      int order = align ? __ffs(align) - 20 : 0;
      // Alignments below 1 MiB share order 0, since a memory window cannot be placed more finely:
      // 4 KiB gives 12 - 20 = -8 and is raised to 0, while 16 MiB gives 4.
      if (order < 0)
        order = 0;
      size += max(r_size, align);
      // Resources no larger than their alignment pack in the order's slots.
      if (r_size <= align)
        aligns[order] += align;
      if (order > max_order)
        max_order = order;
      if (realloc_head) {
        children_add_size += get_res_add_size(realloc_head, r);
        add_align = max(add_align, get_res_add_align(realloc_head, r));
      }
    }
  }

  resource_size_t min_align = calculate_mem_align(aligns, max_order);
  // Even if the resources would allow less, the window has to start and end on the 1 MiB steps
  // that its registers can express.
  min_align = max(min_align, window_alignment(bus, b_res->flags));
  resource_size_t old = resource_size(b_res);
  resource_size_t size0 = calculate_memsize(size, min_size, 0, old, min_align);
  // The stricter alignment for the extras goes only into the list entry, so placement at the
  // required size is not bound by it.
  add_align = max(min_align, add_align);
  resource_size_t add = max(add_size, children_add_size);
  resource_size_t size1 = (!realloc_head || !add) ? size0 : calculate_memsize(size, min_size, add, old, add_align);
  if (!size0 && !size1) {
    if (b_res->start || b_res->end)
      pci_info(bus->self, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
    b_res->flags = 0;
    return 0;
  }
  b_res->start = min_align;
  b_res->end = size0 + min_align - 1;
  b_res->flags |= IORESOURCE_STARTALIGN;
  if (size1 > size0 && realloc_head) {
    (void)add_to_list(realloc_head, bus->self, b_res, size1 - size0, add_align);
    pci_dbg(bus->self, "bridge window %pR to %pR add_size %llx add_align %llx\n", b_res, &bus->busn_res,
            static_cast<unsigned long long>(size1 - size0), static_cast<unsigned long long>(add_align));
  }
  return 0;
}

void pci_bus_size_cardbus(pci_bus *bus, list_head *realloc_head) {
  pci_dev *bridge = bus->self;
  resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
  // Twice the configured size, so that one memory window can stand in for two. It is halved below
  // once window 2 takes the prefetchable share.
  resource_size_t b_res_3_size = pci_cardbus_mem_size * 2;

  for (int i = 0; i < 2; i++) {
    if (b_res[i].parent)
      continue;
    // CardBus windows get a fixed reserve that does not depend on what is found behind the bridge.
    b_res[i].start = pci_cardbus_io_size;
    b_res[i].end = b_res[i].start + pci_cardbus_io_size - 1;
    b_res[i].flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
    if (realloc_head) {
      // With a list for extras the required size shrinks to zero, end being one below start, and
      // the whole reserve becomes optional. Scarce space then goes to required sizes first.
      b_res[i].end -= pci_cardbus_io_size;
      (void)add_to_list(realloc_head, bridge, &b_res[i], pci_cardbus_io_size, pci_cardbus_io_size);
    }
  }

  // Window 1 never prefetches; window 0 does when the bridge lets it.
  u16 ctrl;
  pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
  if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
    ctrl &= ~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1;
    pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
    pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
  }
  if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
    ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
    pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
    // The value is read back because a bridge may not accept the bit; the test below has to rest
    // on what the register holds, not on what was written.
    pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
  }

  if (!b_res[2].parent && (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
    b_res[2].start = pci_cardbus_mem_size;
    b_res[2].end = b_res[2].start + pci_cardbus_mem_size - 1;
    b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_STARTALIGN;
    if (realloc_head) {
      b_res[2].end -= pci_cardbus_mem_size;
      (void)add_to_list(realloc_head, bridge, &b_res[2], pci_cardbus_mem_size, pci_cardbus_mem_size);
    }
    b_res_3_size = pci_cardbus_mem_size;
  }

  if (!b_res[3].parent) {
    b_res[3].start = pci_cardbus_mem_size;
    b_res[3].end = b_res[3].start + b_res_3_size - 1;
    b_res[3].flags |= IORESOURCE_MEM | IORESOURCE_STARTALIGN;
    if (realloc_head) {
      b_res[3].end -= b_res_3_size;
      (void)add_to_list(realloc_head, bridge, &b_res[3], b_res_3_size, pci_cardbus_mem_size);
    }
  }
}

void assign_fixed_resource_on_bus(pci_bus *b, resource *r) {
  constexpr unsigned long mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
  resource *parent_r;
  pci_bus_for_each_resource(b, parent_r, i) {
    // The window must have exactly the same type bits and contain the whole range. If the request
    // is refused, for instance because the range is occupied, the next window is tried. The caller
    // learns the outcome from r->parent.
    if ((r->flags & mask) == (parent_r->flags & mask) && parent_r->start <= r->start && parent_r->end >= r->end) {
      if (request_resource(parent_r, r) == 0)
        return;
    }
  }
}

void pdev_assign_fixed_resources(pci_dev *dev) {
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    resource *r = &dev->resource[i];
    if (r->parent || !(r->flags & IORESOURCE_PCI_FIXED) || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
      continue;
    // The address cannot be moved to suit a window, so the walk climbs from the device's bus
    // towards the root until some window takes it.
    for (pci_bus *b = dev->bus; b && !r->parent; b = b->parent)
      assign_fixed_resource_on_bus(b, r);
  }
}

// Programs the windows of bridge into its secondary bus b by the bridge's
// kind; keep_enabled leaves an enabled PCI-to-PCI bridge's windows as they are.
void setup_bridge_of(pci_dev *bridge, pci_bus *b, bool keep_enabled) {
  switch (bridge->class_ >> 8) {
    case PCI_CLASS_BRIDGE_PCI:
      // Devices behind an enabled bridge may be in use, and rewriting its windows could disturb
      // their accesses.
      if (!keep_enabled || !pci_is_enabled(bridge))
        pci_setup_bridge(b);
      break;
    case PCI_CLASS_BRIDGE_CARDBUS:
      pci_setup_cardbus(b);
      break;
    default:
      pci_info(bridge, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
  }
}

// The order matters: the bridge's own windows are placed first, then the resources behind it
// inside them, and the registers are written last from the final ranges. The bridge must have a
// secondary bus.
void __pci_bridge_assign_resources(pci_dev *bridge, list_head *add_head, list_head *fail_head) {
  pci_bus *b = bridge->subordinate;
  pdev_assign_resources_sorted(bridge, add_head, fail_head);
  __pci_bus_assign_resources(b, add_head, fail_head);
  setup_bridge_of(bridge, b, false);
}

// Releases the window of a bridge that a failed resource of this type needs.
void pci_bridge_release_resources(pci_bus *bus, unsigned long type) {
  pci_dev *dev = bus->self;
  resource *b_res = &dev->resource[PCI_BRIDGE_RESOURCES];
  // Mirrors how sizing distributes resources. A prefetchable failure belongs to window 2 if that
  // window is 32-bit prefetchable, or if both are 64-bit. Otherwise it lies in window 1: a 32-bit
  // prefetchable resource behind a bridge with a 64-bit window 2 is an example.
  int idx;
  if (type & IORESOURCE_IO)
    idx = 0;
  else if (!(type & IORESOURCE_PREFETCH))
    idx = 1;
  else if ((type & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_MEM_64))
    idx = 2;
  else if (!(b_res[2].flags & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_PREFETCH))
    idx = 2;
  else
    idx = 1;

  resource *r = &b_res[idx];
  if (!r->parent)
    return;
  // The resources inside have addresses within this window, so they lose their places together
  // with it.
  release_child_resources(r);
  if (!release_resource(r)) {
    unsigned long old_flags = r->flags & PCI_RES_TYPE_MASK;
    pci_dbg(dev, "resource %d %pR released\n", PCI_BRIDGE_RESOURCES + idx, r);
    // Keep the size, drop the address.
    r->end = resource_size(r) - 1;
    r->start = 0;
    // While the flags are zero, the setup call below writes the window as closed. The type bits
    // come back afterwards so that the window can be sized again.
    r->flags = 0;
    // A prefetchable window also carries IORESOURCE_MEM. Passing only the PREFETCH bit leaves the
    // registers of the plain memory window alone.
    unsigned long set = (old_flags & IORESOURCE_PREFETCH) ? IORESOURCE_PREFETCH
                        : (old_flags & IORESOURCE_MEM)    ? IORESOURCE_MEM
                                                          : (old_flags & IORESOURCE_IO);
    __pci_setup_bridge(bus, set);
    r->flags = old_flags;
  }
}

// leaf_only releases a window only if no bridge leads further down from its bus; whole_subtree
// also releases the windows of the PCI-to-PCI bridges below.
enum release_type { leaf_only, whole_subtree };

void pci_bus_release_bridge_resources(pci_bus *bus, unsigned long type, release_type rel_type) {
  bool is_leaf_bridge = true;
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    pci_bus *b = dev->subordinate;
    if (!b)
      continue;
    is_leaf_bridge = false;
    if ((dev->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
      continue;
    // The recursion comes before this bus's own release, so inner windows are given up before the
    // window that contains them.
    if (rel_type == whole_subtree)
      pci_bus_release_bridge_resources(b, type, whole_subtree);
  }
  if (pci_is_root_bus(bus))
    return;
  if ((bus->self->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
    return;
  if (rel_type == whole_subtree || is_leaf_bridge)
    pci_bridge_release_resources(bus, type);
}

}  // namespace

void pci_setup_cardbus(pci_bus *bus) {
  pci_dev *bridge = bus->self;
  pci_info(bridge, "CardBus bridge to %pR\n", &bus->busn_res);
  struct window {
    int idx;
    unsigned long type;
    int base, limit;
  };
  constexpr window windows[] = {
      {0, IORESOURCE_IO, PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0},
      {1, IORESOURCE_IO, PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1},
      {2, IORESOURCE_MEM, PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_LIMIT_0},
      {3, IORESOURCE_MEM, PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1},
  };
  for (const window &w : windows) {
    resource *res = bus->resource[w.idx];
    if (!(res->flags & w.type))
      continue;
    // The registers take bus addresses, which may differ from the addresses kept in the resource.
    // The translation uses the bus on the bridge's upstream side.
    pci_bus_region region;
    pcibios_resource_to_bus(bridge->bus, &region, res);
    pci_info(bridge, "  bridge window %pR\n", res);
    pci_write_config_dword(bridge, w.base, region.start);
    pci_write_config_dword(bridge, w.limit, region.end);
  }
}

void pci_setup_bridge_io(pci_dev *bridge) {
  unsigned long io_mask = bridge->io_window_1k ? PCI_IO_1K_RANGE_MASK : PCI_IO_RANGE_MASK;
  resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 0];
  pci_bus_region region;
  pcibios_resource_to_bus(bridge->bus, &region, res);
  u16 l;
  u32 io_upper16;
  if (res->flags & IORESOURCE_IO) {
    // Each byte holds the top bits of a 16-bit port address. The range 0x2000-0x3fff gives base
    // 0x20 and limit 0x30, so l becomes 0x3020.
    u8 io_base_lo = static_cast<u8>((region.start >> 8) & io_mask);
    u8 io_limit_lo = static_cast<u8>((region.end >> 8) & io_mask);
    l = static_cast<u16>((io_limit_lo << 8) | io_base_lo);
    // The limit's upper 16 bits go in the high half and the base's in the low half.
    io_upper16 = (region.end & 0xffff0000) | (region.start >> 16);
    pci_info(bridge, "  bridge window %pR\n", res);
  } else {
    l = 0x00f0;  // base above limit: closed
    io_upper16 = 0;
  }
  // The upper halves first, so that no wrong window opens in between.
  pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
  pci_write_config_word(bridge, PCI_IO_BASE, l);
  pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);
}

namespace {

// The base/limit dword of memory window idx: its bus range when the
// resource has open_flag, else base above limit (closed).
u32 bridge_mem_window(pci_dev *bridge, int idx, unsigned long open_flag) {
  resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + idx];
  pci_bus_region region;
  pcibios_resource_to_bus(bridge->bus, &region, res);
  if (!(res->flags & open_flag))
    return 0x0000fff0;
  pci_info(bridge, "  bridge window %pR\n", res);
  // Base goes in the low half and limit in the high half, each in 1 MiB steps:
  // 0xe0000000-0xe01fffff gives 0xe010e000.
  return ((region.start >> 16) & 0xfff0) | (region.end & 0xfff00000);
}

}  // namespace

void pci_setup_bridge_mmio(pci_dev *bridge) {
  pci_write_config_dword(bridge, PCI_MEMORY_BASE, bridge_mem_window(bridge, 1, IORESOURCE_MEM));
}

void pci_setup_bridge_mmio_pref(pci_dev *bridge) {
  // Clear the upper limit first so that no huge window opens in between.
  pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
  pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, bridge_mem_window(bridge, 2, IORESOURCE_PREFETCH));
  // With both upper halves zero, the window is programmed below 4 GiB.
  pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0);
  pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
}

void pci_setup_bridge(pci_bus *bus) {
  __pci_setup_bridge(bus, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
}

// Goes depth first, because the windows of the bridges on this bus are themselves resources to be
// counted here. CardBus bridges get their fixed reserve instead of a recursion, and a root bus has
// no window of its own to size.
void __pci_bus_size_bridges(pci_bus *bus, list_head *realloc_head) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    pci_bus *b = dev->subordinate;
    if (!b)
      continue;
    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
      pci_bus_size_cardbus(b, realloc_head);
    else
      __pci_bus_size_bridges(b, realloc_head);
  }

  if (pci_is_root_bus(bus))
    return;

  unsigned class_ = bus->self->class_ >> 8;
  if (class_ == PCI_CLASS_BRIDGE_CARDBUS)
    return;  // sized by its parent

  resource_size_t additional_io_size = 0, additional_mem_size = 0;
  if (class_ == PCI_CLASS_BRIDGE_PCI) {
    pci_bridge_check_ranges(bus);
    if (bus->self->is_hotplug_bridge) {
      additional_io_size = pci_hotplug_io_size;
      additional_mem_size = pci_hotplug_mem_size;
    }
  }

  // With a list the hotplug reserve is optional and the minimum is zero. Without one there is
  // nowhere to record an extra, so the reserve becomes part of the required size.
  pbus_size_io(bus, realloc_head ? 0 : additional_io_size, additional_io_size, realloc_head);

  resource *b_res = &bus->self->resource[PCI_BRIDGE_RESOURCES];
  unsigned long mask = IORESOURCE_MEM;
  unsigned long prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
  unsigned long type2 = 0, type3 = 0;
  if (b_res[2].flags & IORESOURCE_MEM_64) {
    prefmask |= IORESOURCE_MEM_64;
    if (pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_head ? 0 : additional_mem_size,
                      additional_mem_size, realloc_head) == 0) {
      // The 64-bit prefetchable window took the 64-bit prefetchable
      // resources; the other one takes the rest.
      mask = prefmask;
      type2 = prefmask & ~IORESOURCE_MEM_64;
      type3 = prefmask & ~IORESOURCE_PREFETCH;
    }
  }
  // Reached when no free 64-bit prefetchable window took its share. With MEM_64 out of the mask,
  // prefetchable resources of both widths match and go into one window.
  if (!type2) {
    prefmask &= ~IORESOURCE_MEM_64;
    // If this fails too, mask stays IORESOURCE_MEM. Prefetchable resources then match the plain
    // memory window sized below, which also has to carry a second hotplug reserve.
    if (pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_head ? 0 : additional_mem_size,
                      additional_mem_size, realloc_head) == 0)
      mask = prefmask;
    else
      additional_mem_size += additional_mem_size;
    type2 = type3 = IORESOURCE_MEM;
  }
  // This call comes last, since its mask and types depend on which prefetchable resources have
  // found a window above.
  pbus_size_mem(bus, mask, IORESOURCE_MEM, type2, type3, realloc_head ? 0 : additional_mem_size, additional_mem_size,
                realloc_head);
}

void pci_bus_size_bridges(pci_bus *bus) { __pci_bus_size_bridges(bus, nullptr); }

// Works from the top down: the bridge windows on this bus need addresses before anything behind
// them can be placed inside. Either list may be null, meaning no extras to apply or no record of
// failures.
void __pci_bus_assign_resources(const pci_bus *bus, list_head *realloc_head, list_head *fail_head) {
  pbus_assign_resources_sorted(bus, realloc_head, fail_head);
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) pdev_assign_fixed_resources(dev);
  list_for_each_entry(dev, &bus->devices, bus_list) {
    pci_bus *b = dev->subordinate;
    if (!b)
      continue;
    // The subtree is finished before the registers of this bridge are programmed.
    __pci_bus_assign_resources(b, realloc_head, fail_head);
    setup_bridge_of(dev, b, true);
  }
}

void pci_bus_assign_resources(const pci_bus *bus) { __pci_bus_assign_resources(bus, nullptr, nullptr); }

void pci_assign_unassigned_bridge_resources(pci_dev *bridge) {
  pci_bus *parent = bridge->subordinate;
  constexpr unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
  LIST_HEAD(add_list);
  LIST_HEAD(fail_head);
  // Makes at most two passes. The second runs only if the first left failures, and failures of the
  // second are dropped.
  for (int tried_times = 1;; tried_times++) {
    __pci_bus_size_bridges(parent, &add_list);
    __pci_bridge_assign_resources(bridge, &add_list, &fail_head);
    // Placement is expected to have used or dropped each extra. A leftover entry would be found
    // again by the next sizing, with outdated numbers.
    if (WARN_ON(!list_empty(&add_list)))
      free_list(&add_list);
    if (list_empty(&fail_head))
      break;
    if (tried_times >= 2) {
      free_list(&fail_head);
      break;
    }
    printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", tried_times + 1);
    // Release the windows above each failure and size again from scratch.
    pci_dev_resource *fail_res;
    list_for_each_entry(fail_res, &fail_head, list)
        pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask, whole_subtree);
    list_for_each_entry(fail_res, &fail_head, list) {
      resource *res = fail_res->res;
      // The failure had reset the resource. Without its saved flags the next pass would take it
      // for an unused slot and leave it out.
      res->start = fail_res->start;
      res->end = fail_res->end;
      res->flags = fail_res->flags;
      int idx = static_cast<int>(res - &fail_res->dev->resource[0]);
      // Bridge windows are not brought back with their old type: the next sizing sets the flags
      // again through pci_bridge_check_ranges.
      if (fail_res->dev->subordinate && idx >= PCI_BRIDGE_RESOURCES)
        res->flags = 0;
    }
    free_list(&fail_head);
  }
  // Reached after success and after giving up alike, so the bridge is enabled with whatever could
  // be placed.
  int retval = pci_reenable_device(bridge);
  if (retval)
    pci_err(bridge, "Error reenabling bridge (%d)\n", retval);
  pci_set_master(bridge);
}

void pci_assign_unassigned_bus_resources(pci_bus *bus) {
  LIST_HEAD(add_list);
  // Held while the device list is walked for sizing and released before placement begins.
  down_read(&pci_bus_sem);
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    // Sizing starts at the buses below, so the windows leading to this bus stay as they are and
    // everything has to fit into them.
    if (pci_is_bridge(dev) && dev->subordinate)
      __pci_bus_size_bridges(dev->subordinate, &add_list);
  }
  up_read(&pci_bus_sem);
  // Without a failure list there is no second attempt; a resource that finds no place stays reset.
  __pci_bus_assign_resources(bus, &add_list, nullptr);
  if (WARN_ON(!list_empty(&add_list)))
    free_list(&add_list);
}

}  // namespace zavik
