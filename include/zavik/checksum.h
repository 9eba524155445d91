// The Internet checksum (RFC 1071): 32-bit one's-complement partial sums of
// a buffer, alone or while copying it. The processor's routines are in
// arch/mips/lib/csum_partial.S.
//
// A partial sum adds the data as big-endian 32-bit words, the carry out of
// bit 31 wrapping back into bit 0; it is not folded. Callers fold it to 16
// bits (add the halves with end-around carry) and complement it. Any two
// partial sums that fold to the same value are interchangeable: the value is
// the same number on the big-endian target and on a little-endian host.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

// Adds the checksum of len bytes at buff (any alignment) to sum.
[[nodiscard]] ZAVIK_ASM_LINKAGE u32 csum_partial(const void *buff, int len, u32 sum);

// Copies len bytes of kernel memory and returns sum plus their checksum.
ZAVIK_ASM_LINKAGE u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum);

// The same copy for ranges that may fault (one routine under three names;
// the caller has checked the user range). A fault on the source: the bytes
// before it are copied and summed, the rest of dst is zero-filled, -EFAULT
// is stored through err_ptr and sum plus the checksum of the bytes copied is
// returned. A fault on the destination: -EFAULT is stored and 0xffffffff
// returned. *err_ptr is left alone when nothing faults.
ZAVIK_ASM_LINKAGE u32 __csum_partial_copy_kernel(const void *src, void *dst, int len, u32 sum,
                                                 int *err_ptr);
ZAVIK_ASM_LINKAGE u32 __csum_partial_copy_from_user(const void __user *src, void *dst, int len,
                                                    u32 sum, int *err_ptr);
ZAVIK_ASM_LINKAGE u32 __csum_partial_copy_to_user(const void *src, void __user *dst, int len,
                                                  u32 sum, int *err_ptr);

}  // namespace zavik
