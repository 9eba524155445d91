// Resources: ranges of I/O memory or ports, kept in the resource trees of
// the kernel services, and the managed region requests drivers make.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct device;

using resource_size_t = phys_addr_t;

struct resource {
  resource_size_t start;
  resource_size_t end;  // inclusive
  const char *name;
  unsigned long flags;
  unsigned long desc;
  resource *parent, *sibling, *child;
};

// Bits of resource.flags.
inline constexpr unsigned long IORESOURCE_TYPE_BITS = 0x00001f00;
inline constexpr unsigned long IORESOURCE_IO = 0x00000100;
inline constexpr unsigned long IORESOURCE_MEM = 0x00000200;
inline constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
inline constexpr unsigned long IORESOURCE_DMA = 0x00000800;
inline constexpr unsigned long IORESOURCE_BUS = 0x00001000;
inline constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
inline constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
inline constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
inline constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
inline constexpr unsigned long IORESOURCE_UNSET = 0x20000000;
inline constexpr unsigned long IORESOURCE_BUSY = 0x80000000;

inline resource_size_t resource_size(const resource *res) { return res->end - res->start + 1; }
inline unsigned long resource_type(const resource *res) { return res->flags & IORESOURCE_TYPE_BITS; }

// The root of the I/O memory tree.
extern resource iomem_resource;

// Requests [start, start + n) of parent for dev, released when its driver
// detaches; the new resource, or NULL when the region is busy or memory ran out.
resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
                                const char *name);
// Releases such a region and its device resource at once.
void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n);

#define devm_request_mem_region(dev, start, n, name) \
  ::zavik::__devm_request_region((dev), &::zavik::iomem_resource, (start), (n), (name))
#define devm_release_mem_region(dev, start, n) \
  ::zavik::__devm_release_region((dev), &::zavik::iomem_resource, (start), (n))

}  // namespace zavik
