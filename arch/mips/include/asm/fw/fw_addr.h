// Boot loader addresses are kernel-segment addresses that the kernel reads directly.
#pragma once

#include <zavik/types.h>

namespace zavik {

template <typename T>
inline T *fw_ptr(u32 addr) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(addr));
}

}  // namespace zavik
