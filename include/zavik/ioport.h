// Resources: ranges of I/O memory or ports, kept in the resource trees of
// the kernel services, and the managed region requests drivers make.
#pragma once

#include <zavik/list.h>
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
// Type-specific bits (the low byte): a PCI resource that never moves; a PCI
// ROM whose enable bit is set, or served from a RAM copy.
inline constexpr unsigned long IORESOURCE_PCI_FIXED = 0x00000010;
inline constexpr unsigned long IORESOURCE_ROM_ENABLE = 0x00000001;
inline constexpr unsigned long IORESOURCE_ROM_SHADOW = 0x00000002;
inline constexpr unsigned long IORESOURCE_IO = 0x00000100;
inline constexpr unsigned long IORESOURCE_MEM = 0x00000200;
inline constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
inline constexpr unsigned long IORESOURCE_DMA = 0x00000800;
inline constexpr unsigned long IORESOURCE_BUS = 0x00001000;
inline constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
inline constexpr unsigned long IORESOURCE_READONLY = 0x00004000;
inline constexpr unsigned long IORESOURCE_SIZEALIGN = 0x00040000;
inline constexpr unsigned long IORESOURCE_STARTALIGN = 0x00080000;
inline constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
inline constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
inline constexpr unsigned long IORESOURCE_MUXED = 0x00400000;
inline constexpr unsigned long IORESOURCE_SYSRAM = 0x01000000;
inline constexpr unsigned long IORESOURCE_EXCLUSIVE = 0x08000000;
inline constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
inline constexpr unsigned long IORESOURCE_UNSET = 0x20000000;
inline constexpr unsigned long IORESOURCE_BUSY = 0x80000000;
inline constexpr unsigned long IORESOURCE_SYSTEM_RAM = IORESOURCE_MEM | IORESOURCE_SYSRAM;

inline constexpr unsigned long IORES_DESC_NONE = 0;

// region_intersects results.
inline constexpr int REGION_INTERSECTS = 0;
inline constexpr int REGION_DISJOINT = 1;
inline constexpr int REGION_MIXED = 2;

inline constexpr resource_size_t IO_SPACE_LIMIT = 0xffff;

inline resource_size_t resource_size(const resource *res) { return res->end - res->start + 1; }
inline unsigned long resource_type(const resource *res) { return res->flags & IORESOURCE_TYPE_BITS; }

// The roots of the I/O port and I/O memory trees.
extern resource ioport_resource;
extern resource iomem_resource;
// "iomem=strict": no user mapping of busy exclusive regions.
extern int strict_iomem_checks;

using resource_alignf = resource_size_t (*)(void *data, const resource *res, resource_size_t size,
                                            resource_size_t align);
struct resource_constraint {
  resource_size_t min, max, align;
  resource_alignf alignf;
  void *alignf_data;
};

// A list of resources; res is __res when none was given.
struct resource_entry {
  list_head node;
  resource *res;
  resource_size_t offset;
  resource __res;
};

// Claims new's range under root: 0 or -EBUSY, or the conflicting node.
int request_resource(resource *root, resource *new_res);
resource *request_resource_conflict(resource *root, resource *new_res);
// Unlinks with the subtree / with the children moved up: 0 or -EINVAL.
int release_resource(resource *old);
int remove_resource(resource *old);
void release_child_resources(resource *new_res);
// Claims the range, making the nodes it covers its children.
int insert_resource(resource *parent, resource *new_res);
resource *insert_resource_conflict(resource *parent, resource *new_res);
void insert_resource_expand_to_fit(resource *root, resource *new_res);
int adjust_resource(resource *res, resource_size_t start, resource_size_t size);
int allocate_resource(resource *root, resource *new_res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data);
resource *lookup_resource(resource *root, resource_size_t start);
resource_size_t resource_alignment(const resource *res);
void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end, const char *name);

// Busy regions: the new node, or NULL when taken (muxed ones wait).
resource *__request_region(resource *parent, resource_size_t start, resource_size_t n, const char *name, int flags);
void __release_region(resource *parent, resource_size_t start, resource_size_t n);
inline resource *request_region(resource_size_t start, resource_size_t n, const char *name) {
  return __request_region(&ioport_resource, start, n, name, 0);
}
inline resource *request_mem_region(resource_size_t start, resource_size_t n, const char *name) {
  return __request_region(&iomem_resource, start, n, name, 0);
}
inline resource *request_muxed_region(resource_size_t start, resource_size_t n, const char *name) {
  return __request_region(&ioport_resource, start, n, name, static_cast<int>(IORESOURCE_MUXED));
}
inline void release_region(resource_size_t start, resource_size_t n) { __release_region(&ioport_resource, start, n); }
inline void release_mem_region(resource_size_t start, resource_size_t n) {
  __release_region(&iomem_resource, start, n);
}

// REGION_INTERSECTS, REGION_DISJOINT or REGION_MIXED against the top-level
// I/O memory nodes with all of flags (and desc, unless IORES_DESC_NONE).
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
// Call func for each matching piece of [start, end]; -1 when none matched,
// else the last result (a non-zero one stops the walk).
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, resource_size_t start, resource_size_t end,
                        void *arg, int (*func)(resource *, void *));
int walk_system_ram_res(resource_size_t start, resource_size_t end, void *arg, int (*func)(resource *, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *));
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
int iomem_is_exclusive(u64 addr);

resource_entry *resource_list_create_entry(resource *res, size_t extra_size);
void resource_list_free(list_head *head);

// Claims released when dev's driver detaches.
int devm_request_resource(device *dev, resource *root, resource *new_res);
void devm_release_resource(device *dev, resource *new_res);
// Requests [start, start + n) of parent for dev, released when its driver
// detaches; the new resource, or NULL when the region is busy or memory ran out.
resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
                                const char *name);
// Releases such a region and its device resource at once.
void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n);

#define devm_request_region(dev, start, n, name) \
  ::zavik::__devm_request_region((dev), &::zavik::ioport_resource, (start), (n), (name))
#define devm_request_mem_region(dev, start, n, name) \
  ::zavik::__devm_request_region((dev), &::zavik::iomem_resource, (start), (n), (name))
#define devm_release_mem_region(dev, start, n) \
  ::zavik::__devm_release_region((dev), &::zavik::iomem_resource, (start), (n))

// The "reserve=" and "iomem=" options.
inline constexpr int MAXRESERVE = 4;
int reserve_setup(char *str);
int strict_iomem(char *str);

}  // namespace zavik
