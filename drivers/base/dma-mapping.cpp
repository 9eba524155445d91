// Coherent allocation through the device's pool and mapping table, and its
// managed forms.
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/dma-mapping.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// One managed coherent buffer.
struct dma_devres {
  size_t size;
  void *vaddr;
  dma_addr_t dma_handle;
  unsigned long attrs;
};

void dmam_release(device *dev, void *res) {
  auto *this_ = static_cast<dma_devres *>(res);
  dma_free_attrs(dev, this_->size, this_->vaddr, this_->dma_handle, this_->attrs);
}

int dmam_match(device *, void *res, void *match_data) {
  auto *this_ = static_cast<dma_devres *>(res), *match = static_cast<dma_devres *>(match_data);
  if (this_->vaddr != match->vaddr)
    return 0;
  WARN_ON(this_->size != match->size || this_->dma_handle != match->dma_handle);
  return 1;
}

void dmam_coherent_decl_release(device *dev, void *) { dma_release_declared_memory(dev); }

}  // namespace

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs) {
  const dma_map_ops *ops = get_dma_ops(dev);
  BUG_ON(!ops);
  void *cpu_addr;
  if (dma_alloc_from_dev_coherent(dev, size, dma_handle, &cpu_addr))
    return cpu_addr;
  if (!ops->alloc)
    return nullptr;
  return ops->alloc(dev, size, dma_handle, gfp, attrs);
}

void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs) {
  const dma_map_ops *ops = get_dma_ops(dev);
  BUG_ON(!ops);
  WARN_ON(irqs_disabled());
  if (dma_release_from_dev_coherent(dev, get_order(size), cpu_addr))
    return;
  if (!ops->free || !cpu_addr)
    return;
  ops->free(dev, size, cpu_addr, dma_handle, attrs);
}

void *dmam_alloc_attrs(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs) {
  auto *dr = static_cast<dma_devres *>(devres_alloc(dmam_release, sizeof(dma_devres), gfp));
  if (!dr)
    return nullptr;
  void *vaddr = dma_alloc_attrs(dev, size, dma_handle, gfp, attrs);
  if (!vaddr) {
    devres_free(dr);
    return nullptr;
  }
  dr->vaddr = vaddr;
  dr->dma_handle = *dma_handle;
  dr->size = size;
  dr->attrs = attrs;
  devres_add(dev, dr);
  return vaddr;
}

void *dmam_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp) {
  return dmam_alloc_attrs(dev, size, dma_handle, gfp, 0);
}

void dmam_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle) {
  dma_devres match_data = {size, vaddr, dma_handle, 0};
  dma_free_attrs(dev, size, vaddr, dma_handle, 0);
  WARN_ON(devres_destroy(dev, dmam_release, dmam_match, &match_data));
}

int dmam_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
                                 int flags) {
  void *res = devres_alloc(dmam_coherent_decl_release, 0, GFP_KERNEL);
  if (!res)
    return -ENOMEM;
  int rc = dma_declare_coherent_memory(dev, phys_addr, device_addr, size, flags);
  if (!rc)
    devres_add(dev, res);
  else
    devres_free(res);
  return rc;
}

void dmam_release_declared_memory(device *dev) {
  WARN_ON(devres_destroy(dev, dmam_coherent_decl_release, nullptr, nullptr));
}

}  // namespace zavik
