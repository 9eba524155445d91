// Test controls of the host symbol table: tests name the addresses that
// %pS and friends should resolve.
#pragma once

namespace zavik::host {

// Adds a symbol covering [addr, addr + size); module NULL for the kernel.
void kallsyms_add(const char *name, unsigned long addr, unsigned long size, const char *module);
void kallsyms_reset();

}  // namespace zavik::host
