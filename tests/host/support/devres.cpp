// Host halves of the device-model services the library uses: device
// messages, managed resources (a list per device, released newest first;
// weak, so the real drivers/base/devres.cpp replaces them where it is linked),
// managed resource regions, and PCI region requests (marked on the BAR's
// resource itself).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <host/io.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/ioport.h>
#include <zavik/pci.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

struct devres_node {
  list_head entry;
  dr_release_t release;
  size_t size;
  alignas(8) unsigned char data[];
};

devres_node *node_of(void *res) {
  return reinterpret_cast<devres_node *>(static_cast<unsigned char *>(res) - offsetof(devres_node, data));
}

int fail_countdown;

devres_node *find(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  list_head *pos;
  // Newest first, as the device model searches.
  for (pos = dev->devres_head.prev; pos != &dev->devres_head; pos = pos->prev) {
    devres_node *n = list_entry(pos, devres_node, entry);
    if (n->release != release)
      continue;
    if (match && !match(dev, n->data, match_data))
      continue;
    return n;
  }
  return nullptr;
}

}  // namespace

void host::device_init(device *dev, const char *name) {
  dev->init_name = nullptr;
  dev->kobj.name = name;
  INIT_LIST_HEAD(&dev->devres_head);
}

void host::devres_fail_nth(int n) { fail_countdown = n; }

namespace {
struct device_file {
  const device *dev;
  const device_attribute *attr;
};
device_file device_files[64];
}  // namespace

__weak int device_create_file(device *dev, const device_attribute *attr) {
  for (auto &f : device_files) {
    if (!f.dev) {
      f = {dev, attr};
      return 0;
    }
  }
  return -ENOMEM;
}

__weak void device_remove_file(device *dev, const device_attribute *attr) {
  for (auto &f : device_files) {
    if (f.dev == dev && f.attr == attr)
      f = {};
  }
}

bool host::device_has_file(const device *dev, const char *name) {
  for (const auto &f : device_files) {
    if (f.dev == dev && !strcmp(f.attr->attr.name, name))
      return true;
  }
  return false;
}

size_t host::devres_count(const device *dev) { return list_count_nodes(&dev->devres_head); }

void host::devres_release_all(device *dev) {
  while (!list_empty(&dev->devres_head)) {
    devres_node *n = list_last_entry(&dev->devres_head, devres_node, entry);
    list_del(&n->entry);
    n->release(dev, n->data);
    free(n);
  }
}

__weak int dev_err(const device *dev, const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  return printk(KERN_ERR "%s: %s", dev_name(dev), msg);
}

__weak int _dev_info(const device *dev, const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  return printk(KERN_INFO "%s: %s", dev_name(dev), msg);
}

__weak void *devres_alloc_node(dr_release_t release, size_t size, gfp_t, int) {
  if (fail_countdown > 0 && --fail_countdown == 0)
    return nullptr;
  auto *n = static_cast<devres_node *>(calloc(1, sizeof(devres_node) + size));
  INIT_LIST_HEAD(&n->entry);
  n->release = release;
  n->size = size;
  return n->data;
}

__weak void devres_free(void *res) {
  if (res)
    free(node_of(res));
}

__weak void devres_add(device *dev, void *res) { list_add_tail(&node_of(res)->entry, &dev->devres_head); }

__weak void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  devres_node *n = find(dev, release, match, match_data);
  return n ? n->data : nullptr;
}

__weak void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data) {
  devres_node *fresh = node_of(new_res);
  devres_node *n = find(dev, fresh->release, match, match_data);
  if (n) {
    devres_free(new_res);
    return n->data;
  }
  devres_add(dev, new_res);
  return new_res;
}

__weak int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  devres_node *n = find(dev, release, match, match_data);
  if (!n)
    return -ENOENT;
  list_del(&n->entry);
  free(n);
  return 0;
}

// ---- Resource regions --------------------------------------------------------

// Weak: the resource tree's own test links the real tree.
__weak resource iomem_resource = {0, 0xffffffffu, "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};

namespace {

struct region_dr {
  resource *parent;
  resource_size_t start, n;
  resource *res;
};

bool overlaps(const resource *a, resource_size_t start, resource_size_t end) {
  return a->start <= end && start <= a->end;
}

void release_region(resource *parent, resource_size_t start, resource_size_t n) {
  for (resource **pp = &parent->child; *pp; pp = &(*pp)->sibling) {
    resource *r = *pp;
    if (r->start == start && r->end == start + n - 1) {
      *pp = r->sibling;
      free(r);
      return;
    }
  }
  fprintf(stderr, "host: release of a region never requested\n");
  abort();
}

void devm_region_release(device *, void *res) {
  auto *dr = static_cast<region_dr *>(res);
  release_region(dr->parent, dr->start, dr->n);
}

int devm_region_match(device *, void *res, void *match_data) {
  auto *dr = static_cast<region_dr *>(res);
  auto *want = static_cast<region_dr *>(match_data);
  return dr->parent == want->parent && dr->start == want->start && dr->n == want->n;
}

}  // namespace

__weak resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
                                       const char *name) {
  resource_size_t end = start + n - 1;
  for (resource *r = parent->child; r; r = r->sibling)
    if (overlaps(r, start, end))
      return nullptr;
  auto *dr = static_cast<region_dr *>(devres_alloc(devm_region_release, sizeof(region_dr), GFP_KERNEL));
  if (!dr)
    return nullptr;
  auto *res = static_cast<resource *>(calloc(1, sizeof(resource)));
  res->start = start;
  res->end = end;
  res->name = name;
  res->flags = IORESOURCE_BUSY;
  res->parent = parent;
  res->sibling = parent->child;
  parent->child = res;
  *dr = {parent, start, n, res};
  devres_add(dev, dr);
  return res;
}

__weak void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n) {
  region_dr want = {parent, start, n, nullptr};
  if (devres_destroy(dev, devm_region_release, devm_region_match, &want)) {
    fprintf(stderr, "host: managed release of a region never requested\n");
    abort();
  }
  release_region(parent, start, n);
}

// The resource tree's boot options: the host keeps no tree to claim in.
__weak int reserve_setup(char *) { return 1; }
__weak int strict_iomem(char *) { return 1; }

// ---- PCI region requests -----------------------------------------------------

int pci_request_region(pci_dev *pdev, int bar, const char *) {
  resource &r = pdev->resource[bar];
  if (r.flags & IORESOURCE_BUSY)
    return -EBUSY;
  r.flags |= IORESOURCE_BUSY;
  return 0;
}

void pci_release_region(pci_dev *pdev, int bar) {
  resource &r = pdev->resource[bar];
  if (!(r.flags & IORESOURCE_BUSY)) {
    fprintf(stderr, "host: release of BAR %d, which was not requested\n", bar);
    abort();
  }
  r.flags &= ~IORESOURCE_BUSY;
}

int pci_request_selected_regions(pci_dev *pdev, int bars, const char *name) {
  for (int i = 0; i < 6; i++) {
    if (!(bars & (1 << i)) || !pci_resource_len(pdev, i))
      continue;
    int rc = pci_request_region(pdev, i, name);
    if (rc) {
      while (--i >= 0)
        if ((bars & (1 << i)) && pci_resource_len(pdev, i))
          pci_release_region(pdev, i);
      return rc;
    }
  }
  return 0;
}

void pci_release_selected_regions(pci_dev *pdev, int bars) {
  for (int i = 0; i < 6; i++)
    if ((bars & (1 << i)) && pci_resource_len(pdev, i))
      pci_release_region(pdev, i);
}

}  // namespace zavik
