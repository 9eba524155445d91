// Managed register mappings: each mapping is recorded in a device resource
// that unmaps it when the driver detaches. Nothing is left behind on failure.
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/io.h>
#include <zavik/ioport.h>
#include <zavik/pci.h>

namespace zavik {

namespace {

void devm_ioremap_release(device *, void *res) { iounmap(*static_cast<void __iomem **>(res)); }

// The resource holds nothing but the mapped address, so comparing that one pointer identifies the
// record.
int devm_ioremap_match(device *, void *res, void *match_data) {
  return *static_cast<void **>(res) == match_data;
}

void devm_ioport_map_release(device *, void *res) { ioport_unmap(*static_cast<void __iomem **>(res)); }

int devm_ioport_map_match(device *, void *res, void *match_data) {
  return *static_cast<void **>(res) == match_data;
}

// One slot per BAR, indexed by BAR number; a null slot means that BAR is not mapped.
struct pcim_iomap_devres {
  void __iomem *table[PCIM_IOMAP_MAX];
};

// Besides unmapping what is left in the table, this function's address is the key by which
// pcim_iomap_table finds the table.
void pcim_iomap_release(device *gendev, void *res) {
  pci_dev *dev = to_pci_dev(gendev);
  auto *dr = static_cast<pcim_iomap_devres *>(res);
  for (void __iomem *cookie : dr->table)
    if (cookie)
      pci_iounmap(dev, cookie);
}

}  // namespace

// The record is allocated before the mapping is made, so a failed allocation leaves nothing to
// unmap. Returns null on either failure.
void __iomem *devm_ioremap(device *dev, resource_size_t offset, resource_size_t size) {
  auto **ptr = static_cast<void __iomem **>(devres_alloc(devm_ioremap_release, sizeof(void *), GFP_KERNEL));
  if (!ptr)
    return nullptr;
  void __iomem *addr = ioremap(offset, size);
  if (addr) {
    *ptr = addr;
    devres_add(dev, ptr);
  } else {
    // The record was never added to the device, so it is freed directly.
    devres_free(ptr);
  }
  return addr;
}

void __iomem *devm_ioremap_nocache(device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap(dev, offset, size);
}

void __iomem *devm_ioremap_wc(device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap(dev, offset, size);
}

// Once the record is gone, detach will not unmap addr a second time; the unmapping itself is done
// here.
void devm_iounmap(device *dev, void __iomem *addr) {
  WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, const_cast<void *>(addr)));
  iounmap(addr);
}

void __iomem *devm_ioport_map(device *dev, unsigned long port, unsigned int nr) {
  auto **ptr = static_cast<void __iomem **>(devres_alloc(devm_ioport_map_release, sizeof(void *), GFP_KERNEL));
  if (!ptr)
    return nullptr;
  void __iomem *addr = ioport_map(port, nr);
  if (addr) {
    *ptr = addr;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return addr;
}

void devm_ioport_unmap(device *dev, void __iomem *addr) {
  ioport_unmap(addr);
  WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, const_cast<void *>(addr)));
}

// Failures come back as ERR_PTR codes, unlike the null from devm_ioremap, so callers must test for
// an error pointer.
void __iomem *devm_ioremap_resource(device *dev, resource *res) {
  BUG_ON(!dev);
  if (!res || resource_type(res) != IORESOURCE_MEM) {
    dev_err(dev, "invalid resource\n");
    return ERR_PTR(-EINVAL);
  }
  resource_size_t size = resource_size(res);
  const char *name = res->name ? res->name : dev_name(dev);
  if (!devm_request_mem_region(dev, res->start, size, name)) {
    dev_err(dev, "can't request region for resource %pR\n", res);
    return ERR_PTR(-EBUSY);
  }
  void __iomem *dest = devm_ioremap(dev, res->start, size);
  if (!dest) {
    dev_err(dev, "ioremap failed for resource %pR\n", res);
    // Without this the region would stay claimed until detach, although the caller got no mapping.
    devm_release_mem_region(dev, res->start, size);
    return ERR_PTR(-ENOMEM);
  }
  return dest;
}

// Finds the device's table or creates it on first use, so a null result means that the allocation
// failed.
void __iomem *const *pcim_iomap_table(pci_dev *pdev) {
  auto *dr = static_cast<pcim_iomap_devres *>(devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr));
  if (dr)
    return dr->table;
  auto *fresh = static_cast<pcim_iomap_devres *>(devres_alloc(pcim_iomap_release, sizeof(*dr), GFP_KERNEL));
  if (!fresh)
    return nullptr;
  // Use the pointer devres_get returns, not fresh: it may be a table added since the lookup above.
  dr = static_cast<pcim_iomap_devres *>(devres_get(&pdev->dev, fresh, nullptr, nullptr));
  return dr->table;
}

// Null can mean no table, a BAR already mapped or a failed mapping. A bar outside 0 to
// PCIM_IOMAP_MAX - 1 is a caller's bug and stops at BUG_ON.
void __iomem *pcim_iomap(pci_dev *pdev, int bar, unsigned long maxlen) {
  BUG_ON(bar < 0 || bar >= PCIM_IOMAP_MAX);
  auto **tbl = const_cast<void __iomem **>(pcim_iomap_table(pdev));
  if (!tbl || tbl[bar])  // no second mapping of a BAR
    return nullptr;
  // A failed mapping stores null, so the slot still counts as free and a later call may try again.
  tbl[bar] = pci_iomap(pdev, bar, maxlen);
  return tbl[bar];
}

void pcim_iounmap(pci_dev *pdev, void __iomem *addr) {
  pci_iounmap(pdev, addr);
  auto **tbl = const_cast<void __iomem **>(pcim_iomap_table(pdev));
  // Without a table (it cannot be allocated) no slot holds the cookie.
  if (WARN_ON(!tbl))
    return;
  for (int i = 0; i < PCIM_IOMAP_MAX; i++) {
    if (tbl[i] == addr) {
      // Clearing the slot keeps pcim_iomap_release from unmapping the address again and lets
      // pcim_iomap map this BAR anew.
      tbl[i] = nullptr;
      return;
    }
  }
  // Reached only when no slot held addr, which means it did not come from pcim_iomap or was
  // already unmapped.
  WARN_ON(1);
}

// Claims and maps each BAR in mask, or none: on failure the BARs finished earlier are undone and
// the error is returned.
int pcim_iomap_regions(pci_dev *pdev, int mask, const char *name) {
  // This points at the live table, so the undo loop sees the addresses that pcim_iomap stores
  // during the first loop.
  void __iomem *const *iomap = pcim_iomap_table(pdev);
  if (!iomap)
    return -ENOMEM;

  int i, rc = 0;
  for (i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
    if (!(mask & (1 << i)))
      continue;
    if (!pci_resource_len(pdev, i)) {
      rc = -EINVAL;
      goto undo;
    }
    rc = pci_request_region(pdev, i, name);
    if (rc)
      goto undo;
    if (!pcim_iomap(pdev, i, 0)) {
      rc = -ENOMEM;
      // The undo loop starts below i, so the region just claimed for this BAR has to be released
      // here.
      pci_release_region(pdev, i);
      goto undo;
    }
  }
  return 0;

undo:
  // Every BAR done so far, highest first.
  while (--i >= 0) {
    // With mask 0xb and a failure at BAR 3, the loop skips BAR 2 and undoes BARs 1 and 0.
    if (!(mask & (1 << i)))
      continue;
    pcim_iounmap(pdev, iomap[i]);
    pci_release_region(pdev, i);
  }
  return rc;
}

int pcim_iomap_regions_request_all(pci_dev *pdev, int mask, const char *name) {
  // BARs in mask are left out because pcim_iomap_regions claims those itself. Were PCIM_IOMAP_MAX
  // 6, a mask of 0x5 would give 0x3f & ~0x5 = 0x3a.
  int request_mask = ((1 << PCIM_IOMAP_MAX) - 1) & ~mask;
  int rc = pci_request_selected_regions(pdev, request_mask, name);
  if (rc)
    return rc;
  rc = pcim_iomap_regions(pdev, mask, name);
  if (rc)
    pci_release_selected_regions(pdev, request_mask);
  return rc;
}

// Only BARs in mask are released; regions that pcim_iomap_regions_request_all claimed outside its
// mask stay claimed.
void pcim_iounmap_regions(pci_dev *pdev, int mask) {
  void __iomem *const *iomap = pcim_iomap_table(pdev);
  if (!iomap)
    return;
  for (int i = 0; i < PCIM_IOMAP_MAX; i++) {
    if (!(mask & (1 << i)))
      continue;
    pcim_iounmap(pdev, iomap[i]);
    pci_release_region(pdev, i);
  }
}

}  // namespace zavik
