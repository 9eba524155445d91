// Register accessors on I/O cookies and port mapping. A cookie is the kernel
// address of a mapped register (or port base + port); accessors dereference
// it, byte and 16-bit ones through the byte-lane hooks.
#include <zavik/io.h>

namespace zavik {

namespace {

constexpr unsigned long PIO_MASK = 0xffff;

template <typename T>
__always_inline volatile T *reg(const volatile void *addr) {
  return reinterpret_cast<volatile T *>(const_cast<volatile void *>(addr));
}

__always_inline unsigned long cookie(const volatile void *addr) { return reinterpret_cast<unsigned long>(addr); }

__always_inline volatile u8 *reg8(const volatile void *addr) {
  return reinterpret_cast<volatile u8 *>(__swizzle_addr_b(cookie(addr)));
}

__always_inline volatile u16 *reg16(const volatile void *addr) {
  return reinterpret_cast<volatile u16 *>(__swizzle_addr_w(cookie(addr)));
}

}  // namespace

unsigned int ioread8(const void __iomem *addr) {
  u8 v = *reg8(addr);
  iobarrier_r();
  return v;
}

// The value as the register holds it: the processor is big-endian, so the
// big-endian forms are the same routine.
unsigned int ioread16(const void __iomem *addr) {
  u16 v = *reg16(addr);
  iobarrier_r();
  return v;
}

unsigned int ioread16be(const void __iomem *addr) { return ioread16(addr); }

unsigned int ioread32(const void __iomem *addr) {
  u32 v = *reg<u32>(addr);
  iobarrier_r();
  return v;
}

unsigned int ioread32be(const void __iomem *addr) { return ioread32(addr); }

void iowrite8(u8 value, void __iomem *addr) { *reg8(addr) = value; }
void iowrite16(u16 value, void __iomem *addr) { *reg16(addr) = value; }
void iowrite16be(u16 value, void __iomem *addr) { iowrite16(value, addr); }
void iowrite32(u32 value, void __iomem *addr) { *reg<u32>(addr) = value; }
void iowrite32be(u32 value, void __iomem *addr) { iowrite32(value, addr); }

void ioread8_rep(const void __iomem *addr, void *dst, unsigned long count) {
  volatile u8 *r = reg8(addr);
  auto *d = static_cast<u8 *>(dst);
  while (count--) {
    *d++ = *r;
    iobarrier_r();
  }
}

// Memory may be unaligned for the rep forms: values are moved bytewise.
void ioread16_rep(const void __iomem *addr, void *dst, unsigned long count) {
  volatile u16 *r = reg16(addr);
  auto *d = static_cast<u8 *>(dst);
  for (; count--; d += 2) {
    u16 v = __builtin_bswap16(*r);
    iobarrier_r();
    __builtin_memcpy(d, &v, 2);
  }
}

void ioread32_rep(const void __iomem *addr, void *dst, unsigned long count) {
  volatile u32 *r = reg<u32>(addr);
  auto *d = static_cast<u8 *>(dst);
  for (; count--; d += 4) {
    u32 v = __builtin_bswap32(*r);
    iobarrier_r();
    __builtin_memcpy(d, &v, 4);
  }
}

void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count) {
  volatile u8 *r = reg8(addr);
  auto *s = static_cast<const u8 *>(src);
  while (count--)
    *r = *s++;
}

void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count) {
  volatile u16 *r = reg16(addr);
  auto *s = static_cast<const u8 *>(src);
  for (; count--; s += 2) {
    u16 v;
    __builtin_memcpy(&v, s, 2);
    *r = __builtin_bswap16(v);
  }
}

void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count) {
  volatile u32 *r = reg<u32>(addr);
  auto *s = static_cast<const u8 *>(src);
  for (; count--; s += 4) {
    u32 v;
    __builtin_memcpy(&v, s, 4);
    *r = __builtin_bswap32(v);
  }
}

void __ioread32_copy(void *to, const void __iomem *from, size_t count) {
  auto *dst = static_cast<u32 *>(to);
  const volatile u32 *src = reg<u32>(from);
  for (size_t i = 0; i < count; i++) {
    dst[i] = src[i];
    iobarrier_r();
  }
}

void __iowrite32_copy(void __iomem *to, const void *from, size_t count) {
  volatile u32 *dst = reg<u32>(to);
  const auto *src = static_cast<const u32 *>(from);
  for (size_t i = 0; i < count; i++)
    dst[i] = src[i];
}

void __ioread64_copy(void *to, const void __iomem *from, size_t count) { __ioread32_copy(to, from, count * 2); }

void __iowrite64_copy(void __iomem *to, const void *from, size_t count) { __iowrite32_copy(to, from, count * 2); }

void __iomem *ioport_map(unsigned long port, unsigned int) {
  if (port > PIO_MASK)
    return nullptr;
  return reinterpret_cast<void __iomem *>(mips_io_port_base + port);
}

void ioport_unmap(void __iomem *) {}

}  // namespace zavik
