// Symbol names of kernel addresses, as the formatter's %pS/%ps/%pB print them.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr int KSYM_NAME_LEN = 128;
// Name, "+0x<offset>/0x<size>", " [<module>]" and the terminator.
inline constexpr int KSYM_SYMBOL_LEN = KSYM_NAME_LEN + 2 * (2 + 2 * sizeof(unsigned long)) + 2 +
                                       56 + 3 + 1;

// The containing symbol's name, "+%#lx/%#lx" with offset and size, and " [%s]"
// with the module name; "0x%lx" with the address when no symbol covers it.
// Return the length written.
int sprint_symbol(char *buffer, unsigned long address);
// The name (and module) without offset and size.
int sprint_symbol_no_offset(char *buffer, unsigned long address);
// For return addresses: looks up address - 1 and prints offset + 1.
int sprint_backtrace(char *buffer, unsigned long address);

// The size of the function containing address and the offset into it;
// false when no symbol covers it.
bool kallsyms_lookup_size_offset(unsigned long address, unsigned long *symbolsize, unsigned long *offset);

struct module;
// The name of the symbol containing address (copied into namebuf, of
// KSYM_NAME_LEN bytes), its size and the offset into it, and the module
// name (NULL for the kernel); NULL when no symbol contains it.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
                            char *namebuf);
// The address of the first symbol of that name ("module:symbol" searches one
// module), or 0.
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, module *, unsigned long), void *data);
// The exact symbol name; -ERANGE when none contains addr.
int lookup_symbol_name(unsigned long addr, char *symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname, char *name);
// Logs the sprint_symbol form of address through fmt.
void __print_symbol(const char *fmt, unsigned long address);
}  // namespace zavik
