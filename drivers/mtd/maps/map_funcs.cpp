// The simple accessors of a memory-mapped flash window: one access of the
// bank width per datum, plain copies for runs of bytes.
#include <asm/io.h>
#include <zavik/bug.h>
#include <zavik/mtd/map.h>
#include <zavik/string.h>

namespace zavik {

namespace {

map_word simple_map_read(map_info *map, unsigned long ofs) {
  const unsigned long addr = reinterpret_cast<unsigned long>(map->virt) + ofs;
  map_word r{};
  iobarrier_r();
  switch (map->bankwidth) {
    case 1:
      r.x[0] = *reinterpret_cast<volatile u8 *>(__swizzle_addr_b(addr));
      break;
    case 2:
      r.x[0] = *reinterpret_cast<volatile u16 *>(__swizzle_addr_w(addr));
      break;
    default:
      r.x[0] = *reinterpret_cast<volatile u32 *>(addr);
      break;
  }
  return r;
}

void simple_map_write(map_info *map, const map_word datum, unsigned long ofs) {
  const unsigned long addr = reinterpret_cast<unsigned long>(map->virt) + ofs;
  switch (map->bankwidth) {
    case 1:
      *reinterpret_cast<volatile u8 *>(__swizzle_addr_b(addr)) = static_cast<u8>(datum.x[0]);
      break;
    case 2:
      *reinterpret_cast<volatile u16 *>(__swizzle_addr_w(addr)) = static_cast<u16>(datum.x[0]);
      break;
    default:
      *reinterpret_cast<volatile u32 *>(addr) = static_cast<u32>(datum.x[0]);
      break;
  }
  iobarrier_r();
}

void simple_map_copy_from(map_info *map, void *to, unsigned long from, ssize_t len) {
  const u8 *base = static_cast<const u8 *>(map->cached ? map->cached : map->virt);
  memcpy(to, base + from, static_cast<size_t>(len));
}

void simple_map_copy_to(map_info *map, unsigned long to, const void *from, ssize_t len) {
  memcpy(static_cast<u8 *>(map->virt) + to, from, static_cast<size_t>(len));
}

}  // namespace

void simple_map_init(map_info *map) {
  BUG_ON(map->bankwidth != 1 && map->bankwidth != 2 && map->bankwidth != 4);
  map->read = simple_map_read;
  map->write = simple_map_write;
  map->copy_from = simple_map_copy_from;
  map->copy_to = simple_map_copy_to;
}

}  // namespace zavik
