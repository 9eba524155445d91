// Copies between kernel and user memory. A fault never oopses: the copy
// stops and reports how much it could not do.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

// True when [addr, addr + size) lies entirely in the user part of the address
// space the current thread may reach.
[[nodiscard]] bool access_ok(const void __user *addr, unsigned long size);

// Copies n bytes from user space; returns the number of bytes NOT copied
// (0 on success), the uncopied tail of to being zero-filled.
[[nodiscard]] unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
// Copies n bytes to user space; returns the number of bytes NOT copied.
[[nodiscard]] unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);

// The current thread runs with the kernel's address limit, so "user"
// pointers it passes may name kernel memory.
[[nodiscard]] bool uaccess_kernel();
// The copies behind copy_from_user and copy_to_user, for ranges that have
// passed access_ok: they return the bytes NOT copied and, unlike
// copy_from_user, leave the destination after a fault as it was.
[[nodiscard]] unsigned long raw_copy_from_user(void *to, const void __user *from, unsigned long n);
[[nodiscard]] unsigned long raw_copy_to_user(void __user *to, const void *from, unsigned long n);
// Zeroes n bytes of user memory; returns the bytes NOT zeroed (all of them
// when the range fails access_ok).
[[nodiscard]] unsigned long clear_user(void __user *to, unsigned long n);
// Checks that the kernel side of a user copy lies within one object (stack
// frame, slab object); stops the system on a violation.
void __check_object_size(const void *ptr, unsigned long n, bool to_user);

// Fault-tolerant copies: they never sleep on a fault and never oops, so any
// context may use them. The kernel forms accept any address; the user forms
// refuse at once a range that is not user memory. 0 or -EFAULT.
[[nodiscard]] long probe_kernel_read(void *dst, const void *src, size_t size);
[[nodiscard]] long probe_kernel_write(void *dst, const void *src, size_t size);
[[nodiscard]] long probe_user_read(void *dst, const void __user *src, size_t size);
[[nodiscard]] long probe_user_write(void __user *dst, const void *src, size_t size);
// Copies a string of at most count bytes (count <= 0: nothing, 0); dst is
// always terminated, a string of count bytes or more being cut. The bytes
// stored with the terminator, or -EFAULT (the kernel form then leaves dst
// terminated where the fault was). The user form gives 0 for an empty string.
long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count);
long strncpy_from_unsafe_user(char *dst, const void __user *unsafe_addr, long count);
// The size of the user string with its terminator within count bytes,
// count + 1 when there is none, 0 on a fault.
long strnlen_unsafe_user(const void __user *unsafe_addr, long count);

// The processor's user-string primitives (arch/mips/lib). They check the
// address against the thread's address limit themselves.
//
// Copies from user src until a terminator (copied too) or count bytes; the
// bytes copied without the terminator (count when none was met, dst then
// unterminated), or -EFAULT.
ZAVIK_ASM_LINKAGE long __strncpy_from_user_asm(char *dst, const char __user *src, long count);
// The size of the user string with its terminator when one lies within n
// bytes, n + 1 when none does, 0 on a fault.
ZAVIK_ASM_LINKAGE long __strnlen_user_asm(const char __user *s, long n);

}  // namespace zavik
