// The page-fault entry of the TLB slow paths, the exception-table fix-up the
// address-error handler shares, and the lock-free user-page pinning.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

struct page;
struct pt_regs;

// Serves a TLB fault at address (write: 1 for a store or modify exception).
ZAVIK_ASM_LINKAGE void do_page_fault(pt_regs *regs, unsigned long write, unsigned long address);
void __do_page_fault(pt_regs *regs, unsigned long write, unsigned long address);
// Redirects EPC to the fix-up of the faulting instruction; false without one.
bool fixup_exception(pt_regs *regs);
// Pins up to nr_pages present (and, for write, writable) user pages without
// sleeping; returns how many.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);

// The SIGSEGV report switch (sysctl "exception-trace").
extern int show_unhandled_signals;

}  // namespace zavik
