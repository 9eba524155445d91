// Per-processor storage. With one processor a per-processor object is a
// single instance, and per_cpu_ptr of processor 0 is the pointer itself.
#pragma once

#include <zavik/gfp.h>
#include <zavik/smp.h>
#include <zavik/types.h>

namespace zavik {

// Zeroed per-processor storage of size bytes, or NULL.
[[nodiscard]] void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
[[nodiscard]] void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);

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
