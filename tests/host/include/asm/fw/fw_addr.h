// Host half of boot loader addresses: tests lay the loader's vectors and
// strings out in buffers and map them at the 32-bit addresses the loader would
// use; fw_ptr translates those addresses back. An unmapped address gives NULL.
#pragma once

#include <stddef.h>

#include <zavik/types.h>

namespace zavik {

namespace host {
// Makes [guest, guest + len) show the host bytes at mem.
void fw_mem_map(u32 guest, void *mem, size_t len);
void fw_mem_unmap_all();
void *fw_mem_translate(u32 guest);
}  // namespace host

template <typename T>
inline T *fw_ptr(u32 addr) {
  return static_cast<T *>(host::fw_mem_translate(addr));
}

}  // namespace zavik
