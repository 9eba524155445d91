// The physical address space: RAM at 0 (mirrored modulo its size up to 256 MiB)
// and the device bus on which SoC register blocks and board chips register
// their address ranges. An access that no region claims is a bus error.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace zemu {

// A memory-mapped device. Accesses are 1, 2 or 4 bytes, naturally aligned, at
// an offset from the region's base; values travel in the low bits and the
// register layout is big-endian (see lane_read/lane_merge).
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual u32 mmio_read(u32 offset, unsigned size) = 0;
  virtual void mmio_write(u32 offset, unsigned size, u32 value) = 0;
  // Board reset: back to the power-on state (pending events cancelled).
  virtual void reset() {}
};

struct BusRegion {
  u32 base = 0;
  u32 size = 0;
  std::string name;
  MmioDevice* device = nullptr;
};

class Bus {
 public:
  static constexpr u32 kRamWindow = 0x10000000;  // RAM repeats up to 256 MiB
  static constexpr u32 kPageSize = 4096;

  // ram_size must be a power of two and at most 256 MiB unless flat is set:
  // a flat bus (the user-mode harness) has RAM of any page multiple from 0 and
  // no mirror.
  explicit Bus(u32 ram_size, bool flat = false);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  u32 ram_size() const { return ram_size_; }
  u8* ram() { return ram_; }

  // Registers a device range; fails (false, message on stderr) on an overlap
  // with RAM's window or another region.
  bool map(const std::string& name, u32 base, u32 size, MmioDevice* dev);
  const std::vector<BusRegion>& regions() const { return regions_; }

  // Host pointer for a physical RAM address (the mirror folded), or null.
  u8* ram_ptr(u32 pa) {
    if (ZEMU_LIKELY(pa < ram_limit_))
      return ram_ + (pa & ram_mask_);
    return nullptr;
  }
  // Canonical RAM address (mirror folded); only valid when ram_ptr() is not null.
  u32 ram_canon(u32 pa) const { return pa & ram_mask_; }

  const BusRegion* find(u32 pa) const;

  // Device access. Returns false for an address that nothing claims.
  bool read(u32 pa, unsigned size, u32& value);
  bool write(u32 pa, unsigned size, u32 value);

 private:
  u32 ram_size_;
  u32 ram_mask_;
  u32 ram_limit_;
  u8* ram_;
  std::vector<BusRegion> regions_;  // sorted by base
  mutable size_t last_hit_ = 0;
};

}  // namespace zemu
