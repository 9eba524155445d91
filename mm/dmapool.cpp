// DMA pools: blocks of one size from pages of coherent DMA memory. A free
// block's first word holds the offset of the next free block of its page;
// an offset at or beyond the page size ends the chain. Pages stay with the
// pool until it is destroyed.
#include <asm/page.h>
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/dmapool.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

struct dma_page {
  list_head page_list;
  void *vaddr;
  dma_addr_t dma;
  unsigned int in_use;  // blocks handed out
  unsigned int offset;  // the first free block
};

// Every pool with a device, newest first; a device's pools are the entries
// naming it, and its "pools" file exists while there is one.
LIST_HEAD(all_pools);
// Registration (the device file) is taken before the list itself.
DEFINE_MUTEX(pools_reg_lock);
DEFINE_MUTEX(pools_lock);

bool device_has_pools(device *dev) {
  dma_pool *pool;
  list_for_each_entry(pool, &all_pools, pools) {
    if (pool->dev == dev)
      return true;
  }
  return false;
}

ssize_t pools_show(device *dev, device_attribute *, char *buf) { return dma_pools_show(dev, buf); }

// The device's read-only "pools" file, there while the device has a pool.
const device_attribute dev_attr_pools = {{"pools", 0444}, pools_show, nullptr};

int device_create_pools_file(device *dev) { return device_create_file(dev, &dev_attr_pools); }
void device_remove_pools_file(device *dev) { device_remove_file(dev, &dev_attr_pools); }

// Chains the blocks of a fresh page; a block that would cross the next
// boundary mark moves to the mark (one may end exactly at it).
void pool_initialise_page(dma_pool *pool, dma_page *page) {
  size_t offset = 0;
  size_t next_boundary = pool->boundary;
  do {
    size_t next = offset + pool->size;
    if (unlikely(next + pool->size > next_boundary)) {
      next = next_boundary;
      next_boundary += pool->boundary;
    }
    *reinterpret_cast<u32 *>(static_cast<char *>(page->vaddr) + offset) = static_cast<u32>(next);
    offset = next;
  } while (offset < pool->allocation);
}

dma_page *pool_alloc_page(dma_pool *pool, gfp_t mem_flags) {
  auto *page = static_cast<dma_page *>(kmalloc(sizeof(dma_page), mem_flags));
  if (!page)
    return nullptr;
  page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags);
  if (!page->vaddr) {
    kfree(page);
    return nullptr;
  }
  pool_initialise_page(pool, page);
  page->in_use = 0;
  page->offset = 0;
  return page;
}

void pool_free_page(dma_pool *pool, dma_page *page) {
  dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
  list_del(&page->page_list);
  kfree(page);
}

dma_page *pool_find_page(dma_pool *pool, dma_addr_t dma) {
  dma_page *page;
  list_for_each_entry(page, &pool->page_list, page_list) {
    if (dma < page->dma)
      continue;
    if (dma - page->dma < pool->allocation)
      return page;
  }
  return nullptr;
}

void dmam_pool_release(device *, void *res) { dma_pool_destroy(*static_cast<dma_pool **>(res)); }

int dmam_pool_match(device *, void *res, void *match_data) {
  return *static_cast<dma_pool **>(res) == match_data;
}

}  // namespace

ssize_t dma_pools_show(device *dev, char *buf) {
  size_t size = PAGE_SIZE;
  char *next = buf;
  int temp = scnprintf(next, size, "poolinfo - 0.1\n");
  size -= temp;
  next += temp;
  mutex_guard lock(&pools_lock);
  dma_pool *pool;
  list_for_each_entry(pool, &all_pools, pools) {
    if (pool->dev != dev)
      continue;
    unsigned pages = 0, blocks = 0;
    {
      irq_save_guard guard;
      dma_page *page;
      list_for_each_entry(page, &pool->page_list, page_list) {
        pages++;
        blocks += page->in_use;
      }
    }
    // Blocks per page: those of each boundary stretch, times the stretches.
    size_t per_page = (pool->allocation / pool->boundary) * (pool->boundary / pool->size);
    temp = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks, pages * per_page, pool->size,
                     pages);
    size -= temp;
    next += temp;
  }
  return PAGE_SIZE - size;
}

dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary) {
  if (align == 0)
    align = 1;
  else if (align & (align - 1))
    return nullptr;
  if (size == 0)
    return nullptr;
  if (size < 4)
    size = 4;
  if (size % align)
    size = round_up(size, align);
  size_t allocation = max(size, static_cast<size_t>(PAGE_SIZE));
  if (!boundary)
    boundary = allocation;
  else if (boundary < size || (boundary & (boundary - 1)))
    return nullptr;

  auto *retval = static_cast<dma_pool *>(kmalloc(sizeof(dma_pool), GFP_KERNEL));
  if (!retval)
    return nullptr;
  strlcpy(retval->name, name, sizeof(retval->name));
  retval->dev = dev;
  INIT_LIST_HEAD(&retval->page_list);
  retval->size = size;
  retval->boundary = boundary;
  retval->allocation = allocation;
  INIT_LIST_HEAD(&retval->pools);
  if (!dev)
    return retval;

  mutex_guard reg(&pools_reg_lock);
  bool empty;
  {
    mutex_guard lock(&pools_lock);
    empty = !device_has_pools(dev);
    list_add(&retval->pools, &all_pools);
  }
  if (empty && device_create_pools_file(dev)) {
    mutex_guard lock(&pools_lock);
    list_del(&retval->pools);
    kfree(retval);
    return nullptr;
  }
  return retval;
}

void dma_pool_destroy(dma_pool *pool) {
  if (unlikely(!pool))
    return;
  if (pool->dev) {
    mutex_guard reg(&pools_reg_lock);
    bool empty;
    {
      mutex_guard lock(&pools_lock);
      list_del(&pool->pools);
      empty = !device_has_pools(pool->dev);
    }
    if (empty)
      device_remove_pools_file(pool->dev);
  }
  while (!list_empty(&pool->page_list)) {
    dma_page *page = list_first_entry(&pool->page_list, dma_page, page_list);
    if (page->in_use) {
      // The device may still use the memory: it stays allocated.
      if (pool->dev)
        dev_err(pool->dev, "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
      else
        pr_err("dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
      list_del(&page->page_list);
      kfree(page);
    } else {
      pool_free_page(pool, page);
    }
  }
  kfree(pool);
}

void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle) {
  unsigned long flags = arch_local_irq_save();
  dma_page *page;
  list_for_each_entry(page, &pool->page_list, page_list) {
    if (page->offset < pool->allocation)
      goto ready;
  }
  // A new page may sleep: interrupts go back on meanwhile.
  arch_local_irq_restore(flags);
  page = pool_alloc_page(pool, mem_flags & ~__GFP_ZERO);
  if (!page)
    return nullptr;
  flags = arch_local_irq_save();
  list_add(&page->page_list, &pool->page_list);

ready:
  page->in_use++;
  unsigned int offset = page->offset;
  page->offset = *reinterpret_cast<u32 *>(static_cast<char *>(page->vaddr) + offset);
  void *retval = static_cast<char *>(page->vaddr) + offset;
  *handle = page->dma + offset;
  arch_local_irq_restore(flags);
  if (mem_flags & __GFP_ZERO)
    memset(retval, 0, pool->size);
  return retval;
}

void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma) {
  unsigned long flags = arch_local_irq_save();
  dma_page *page = pool_find_page(pool, dma);
  if (!page) {
    arch_local_irq_restore(flags);
    if (pool->dev)
      dev_err(pool->dev, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, static_cast<unsigned long>(dma));
    else
      pr_err("dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, static_cast<unsigned long>(dma));
    return;
  }
  unsigned int offset = static_cast<unsigned int>(static_cast<char *>(vaddr) - static_cast<char *>(page->vaddr));
  page->in_use--;
  *static_cast<u32 *>(vaddr) = page->offset;
  page->offset = offset;
  arch_local_irq_restore(flags);
}

dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t allocation) {
  auto *ptr = static_cast<dma_pool **>(devres_alloc(dmam_pool_release, sizeof(dma_pool *), GFP_KERNEL));
  if (!ptr)
    return nullptr;
  dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
  if (pool)
    devres_add(dev, ptr);
  else
    devres_free(ptr);
  return pool;
}

void dmam_pool_destroy(dma_pool *pool) {
  device *dev = pool->dev;
  // Releasing the record is destroying the pool now.
  if (!WARN_ON_AT("mm/dmapool.c", 531, devres_destroy(dev, dmam_pool_release, dmam_pool_match, pool)))
    dma_pool_destroy(pool);
}

}  // namespace zavik
