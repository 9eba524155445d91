// Per-processor storage. With one processor a per-processor object is a
// single instance, and per_cpu_ptr of processor 0 is the pointer itself.
#pragma once

#include <zavik/gfp.h>
#include <zavik/smp.h>
#include <zavik/types.h>

namespace zavik {

// Zeroed per-processor storage of size bytes (at most 32 KiB) aligned to
// align (a power of two up to 4096), or NULL. A request whose gfp lacks part
// of GFP_KERNEL is atomic: it never sleeps and only uses space at hand.
[[nodiscard]] void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
[[nodiscard]] void *__alloc_percpu(size_t size, size_t align);
[[nodiscard]] void *__alloc_reserved_percpu(size_t size, size_t align);
// NULL is ignored. Any context.
void free_percpu(void *ptr);
// The physical address of per-processor storage.
phys_addr_t per_cpu_ptr_to_phys(void *addr);
// Static per-processor variables are ordinary variables: no address is one.
bool is_kernel_percpu_address(unsigned long addr);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
// Start-up: the first chunk, from boot memory.
void setup_per_cpu_areas();

template <typename T>
[[nodiscard]] inline T *alloc_percpu_gfp(gfp_t gfp) {
  return static_cast<T *>(__alloc_percpu_gfp(sizeof(T), alignof(T), gfp));
}

template <typename T>
inline T *per_cpu_ptr(T *ptr, unsigned cpu) {
  (void)cpu;
  return ptr;
}
template <typename T>
inline T *this_cpu_ptr(T *ptr) {
  return ptr;
}

#define DEFINE_PER_CPU(type, name) type name
#define per_cpu(var, cpu) (*::zavik::per_cpu_ptr(&(var), (cpu)))

}  // namespace zavik
