// The fixture of the kernel-mode fault tests (with fault_head.S): the user
// page USER_PAGE is mapped and the page after it faults; USER_ALIAS reaches
// the same physical page through kseg0, so a test can fill and inspect it
// without faulting. A copy that runs d bytes before the boundary is tried for
// each d in `distances` and each overrun in `extra`.
#pragma once

#include <zavik/types.h>

extern "C" void uart_puts(const char *s);

namespace {

constexpr uintptr_t USER_PAGE = 0x00400000;   // mapped; USER_PAGE + 4096 faults
constexpr uintptr_t USER_ALIAS = 0x80200000;  // the same physical page through kseg0
constexpr unsigned PAGE = 4096;

void put(const char *s) { uart_puts(s); }

zavik::u8 *alias() { return reinterpret_cast<zavik::u8 *>(USER_ALIAS); }
zavik::u8 pattern(unsigned i) { return static_cast<zavik::u8>(i * 13 + 5) | 1; }  // never 0

alignas(64) zavik::u8 kbuf[1024];
alignas(64) zavik::u8 ksrc[1024];

const unsigned distances[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  13,  15,  16,  17,  31,  32,
                              33, 47, 48, 63, 64, 65, 66, 95, 96, 100, 127, 128, 160, 200, 224, 255, 300};
const unsigned extra[] = {1, 2, 3, 4, 5, 15, 16, 37, 64, 100, 300};

}  // namespace
