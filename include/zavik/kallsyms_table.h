// The symbol table stored in the image, in the form the build's generator
// (scripts/kallsyms-link) writes it: addresses as offsets from a base,
// sorted; names as entries of one length byte L, the type letter and L-1
// name bytes; one marker per 256 entries with the entry's offset.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct kallsyms_table {
  unsigned long relative_base;
  unsigned int num_syms;
  const u32 *offsets;
  const u8 *names;
  const u32 *markers;
  // The text ranges the table covers; a last symbol ends at etext (or at
  // einittext in the init text).
  unsigned long stext, etext, sinittext, einittext;
};

inline unsigned long kallsyms_sym_address(const kallsyms_table *t, unsigned int i) {
  return t->relative_base + t->offsets[i];
}

// True when address lies in one of the table's text ranges (ends included).
bool kallsyms_table_covers(const kallsyms_table *t, unsigned long address);
// The index of the first symbol of those at the highest address at or
// below address, with the symbol's size and the offset into it (either
// pointer may be NULL). address must be covered and the table non-empty.
unsigned int kallsyms_table_pos(const kallsyms_table *t, unsigned long address, unsigned long *size,
                                unsigned long *offset);
// The names-stream offset of entry i (from its marker, skipping i % 256).
unsigned int kallsyms_table_seek(const kallsyms_table *t, unsigned int i);
// Copies the name at names offset off into result (at most maxlen - 1
// bytes and a NUL), stores the type letter when type is not NULL, and
// returns the offset of the next entry.
unsigned int kallsyms_table_expand(const kallsyms_table *t, unsigned int off, char *result, size_t maxlen,
                                   char *type);
// The address of the first symbol named name in table order, or 0.
unsigned long kallsyms_table_lookup_name(const kallsyms_table *t, const char *name);

// The symbol containing an address: its name (in namebuf, KSYM_NAME_LEN
// bytes), size, offset and module name (NULL for the kernel), or NULL.
using kallsyms_lookup_fn = const char *(*)(unsigned long addr, unsigned long *size, unsigned long *offset,
                                           char **modname, char *namebuf);
// The name a message shows for a symbol: for a mangled C++ name its
// qualified name without the parameter list, the system's namespace and
// anonymous namespaces (_ZN5zavik12_GLOBAL__N_14stepEPi is "step"), with a
// clone's suffix kept; any other name as it is. At most outlen - 1 bytes and
// a NUL go to out; returns their count.
size_t kallsyms_readable_name(const char *name, char *out, size_t outlen);

// The symbol strings of log messages, for address + symbol_offset (0, or -1
// for return addresses, whose offset is shown one higher): the readable name,
// "+%#lx/%#lx" with offset and size when add_offset, " [%s]" with the module;
// "0x%lx" with the address when no symbol contains it. Returns the length.
int kallsyms_format_symbol(char *buffer, unsigned long address, int symbol_offset, bool add_offset,
                           kallsyms_lookup_fn lookup);

}  // namespace zavik
