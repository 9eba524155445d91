// The initial RAM file system: unpacking the built-in image and an external
// one into the root file system.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Unpacks one archive source (compressed and uncompressed newc archives, zero
// padding between them) into the current directory: NULL, or the first error.
const char *unpack_to_rootfs(char *buf, unsigned long len);
// The last initcall of the "fs" level: the built-in image, then the external one.
int populate_rootfs();
// "retain_initrd": keep the external image's memory after unpacking.
int retain_initrd_param(char *str);
extern bool do_retain_initrd;
// Module requests of start-up once the initial file system is in place.
void load_default_modules();
// Returns the external image's pages, [start, end), to the page allocator
// (the processor's memory code).
void free_initrd_mem(unsigned long start, unsigned long end);

// The built-in image: a run of bytes in the init-only data followed by its
// length in a 32-bit word.
extern "C" char __initramfs_start[];
extern "C" const u32 __initramfs_size;

}  // namespace zavik
