// Pointers that carry an error number in the top MAX_ERRNO addresses.
#pragma once

#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/types.h>

namespace zavik {

[[nodiscard]] inline bool IS_ERR_VALUE(uintptr_t x) {
  return x >= static_cast<uintptr_t>(-MAX_ERRNO);
}

template <typename T = void>
[[nodiscard]] inline T *ERR_PTR(long error) {
  return reinterpret_cast<T *>(static_cast<intptr_t>(error));
}

// The error number an error pointer carries; PTR_ERR<int>(p) for callers
// that return an int.
template <typename R = long>
[[nodiscard]] inline R PTR_ERR(const void *ptr) {
  return static_cast<R>(reinterpret_cast<intptr_t>(ptr));
}

// The same error pointer as a pointer to another type, for passing an error
// from a callee up unchanged.
template <typename T>
[[nodiscard]] inline T *ERR_CAST(const void *ptr) {
  return reinterpret_cast<T *>(const_cast<void *>(ptr));
}

[[nodiscard]] inline bool IS_ERR(const void *ptr) {
  return unlikely(IS_ERR_VALUE(reinterpret_cast<uintptr_t>(ptr)));
}

[[nodiscard]] inline bool IS_ERR_OR_NULL(const void *ptr) {
  return !ptr || IS_ERR(ptr);
}

// 0 for a valid pointer, the error number otherwise.
[[nodiscard]] inline int PTR_ERR_OR_ZERO(const void *ptr) {
  return IS_ERR(ptr) ? PTR_ERR<int>(ptr) : 0;
}

}  // namespace zavik
