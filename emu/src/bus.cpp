// Physical address space: RAM and the device regions.
#include "bus.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zemu {

namespace {

u8* map_ram(u32 size) {
  // Anonymous and lazily backed: a 2 GiB flat space for the user harness
  // costs only the pages a program touches.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("zavik-emu: cannot allocate guest RAM");
    std::exit(1);
  }
  return static_cast<u8*>(p);
}

}  // namespace

Bus::Bus(u32 ram_size, bool flat)
    : ram_size_(ram_size), ram_(map_ram(ram_size)) {
  // With a power-of-two size the mask folds the window onto real RAM: for 32 MiB the mask is
  // 0x01ffffff, so address 0x02000010 reaches byte 0x10. A flat bus keeps addresses unchanged and
  // ends at its own size.
  if (flat) {
    ram_mask_ = 0xFFFFFFFFu;
    ram_limit_ = ram_size;
  } else {
    ram_mask_ = ram_size - 1;
    ram_limit_ = kRamWindow;
  }
}

Bus::~Bus() { munmap(ram_, ram_size_); }

bool Bus::map(const std::string& name, u32 base, u32 size, MmioDevice* dev) {
  // The 64-bit sum lets a region end exactly at 4 GiB: 0xfffff000 + 0x1000 gives 0x100000000,
  // where 32 bits would wrap to 0.
  u64 end = u64(base) + size;
  if (size == 0 || base < ram_limit_ || end > 0x100000000ull) {
    std::fprintf(stderr, "zavik-emu: device %s at 0x%08x+0x%x overlaps RAM or wraps\n", name.c_str(), base, size);
    return false;
  }
  for (const auto& r : regions_) {
    if (base < u64(r.base) + r.size && r.base < end) {
      std::fprintf(stderr, "zavik-emu: device %s at 0x%08x+0x%x overlaps %s\n", name.c_str(), base, size,
                   r.name.c_str());
      return false;
    }
  }
  regions_.push_back(BusRegion{base, size, name, dev});
  // find() does a binary search by base, so the order must be restored after each insertion.
  std::sort(regions_.begin(), regions_.end(), [](const BusRegion& a, const BusRegion& b) { return a.base < b.base; });
  last_hit_ = 0;
  return true;
}

const BusRegion* Bus::find(u32 pa) const {
  if (last_hit_ < regions_.size()) {
    const auto& r = regions_[last_hit_];
    // For an address below base the unsigned difference wraps to at least size, because map()
    // admits no region that passes 4 GiB. One comparison thus checks both ends.
    if (pa - r.base < r.size)
      return &r;
  }
  // The last region starting at or below pa (regions never overlap).
  auto it = std::upper_bound(regions_.begin(), regions_.end(), pa,
                             [](u32 a, const BusRegion& r) { return a < r.base; });
  if (it == regions_.begin())
    return nullptr;
  --it;
  if (pa - it->base >= it->size)
    return nullptr;
  last_hit_ = size_t(it - regions_.begin());
  return &*it;
}

// RAM is tried first, so a device lookup costs nothing for ordinary memory. On false, value is
// left untouched.
bool Bus::read(u32 pa, unsigned size, u32& value) {
  if (u8* p = ram_ptr(pa)) {
    value = size == 4 ? load_be32(p) : size == 2 ? load_be16(p) : *p;
    return true;
  }
  const BusRegion* r = find(pa);
  if (!r)
    return false;
  value = r->device->mmio_read(pa - r->base, size);
  return true;
}

bool Bus::write(u32 pa, unsigned size, u32 value) {
  if (u8* p = ram_ptr(pa)) {
    if (size == 4)
      store_be32(p, value);
    else if (size == 2)
      store_be16(p, u16(value));
    else
      *p = u8(value);
    return true;
  }
  const BusRegion* r = find(pa);
  if (!r)
    return false;
  // The device sees an offset from its base, not the physical address.
  r->device->mmio_write(pa - r->base, size, value);
  return true;
}

}  // namespace zemu
