// Compiler attributes and the linkage rule shared by all kernel code.
//
// Kernel code lives in namespace zavik. Functions that assembly or the compiler
// call on the target get C linkage there (ZAVIK_ASM_LINKAGE); in the host test
// build they keep C++ linkage so they never clash with the host C library.
#pragma once

#if defined(ZAVIK_TARGET)
#define ZAVIK_ASM_LINKAGE extern "C"
#else
#define ZAVIK_ASM_LINKAGE
#endif

// Declares (never defines) a variable that assembly refers to by name.
#if defined(ZAVIK_TARGET)
#define ZAVIK_ASM_DATA extern "C"
#else
#define ZAVIK_ASM_DATA extern
#endif

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

// The host C library defines the same name when its headers come first.
#undef __always_inline
#define __always_inline inline __attribute__((always_inline))
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __used __attribute__((used))
#define __maybe_unused __attribute__((unused))
#define __weak __attribute__((weak))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __section(s) __attribute__((section(s)))

// Marks a pointer into user space; such memory is reached only through the
// user-copy routines.
#define __user

#define barrier() __asm__ __volatile__("" ::: "memory")
// The optimizer no longer knows the value of var (it may have changed).
#define OPTIMIZER_HIDE_VAR(var) __asm__("" : "=r"(var) : "0"(var))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
