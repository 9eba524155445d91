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

[[nodiscard]] inline long PTR_ERR(const void *ptr) {
  return static_cast<long>(reinterpret_cast<intptr_t>(ptr));
}

[[nodiscard]] inline bool IS_ERR(const void *ptr) {
  return unlikely(IS_ERR_VALUE(reinterpret_cast<uintptr_t>(ptr)));
}

[[nodiscard]] inline bool IS_ERR_OR_NULL(const void *ptr) {
  return !ptr || IS_ERR(ptr);
}

// 0 for a valid pointer, the error number otherwise.
[[nodiscard]] inline int PTR_ERR_OR_ZERO(const void *ptr) {
  return IS_ERR(ptr) ? static_cast<int>(PTR_ERR(ptr)) : 0;
}

}  // namespace zavik
