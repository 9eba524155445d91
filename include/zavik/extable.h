// Exception tables: for each instruction that may fault on a user address
// (the user-copy routines and every user access), the address to resume at
// when it does. The assembler emits the entries as two words into the
// __ex_table section; a table is searched sorted by instruction address.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct exception_table_entry {
  u32 insn;   // address of an instruction that may fault
  u32 fixup;  // address to resume at
};
static_assert(sizeof(exception_table_entry) == 8);

// Sorts [start, finish) by instruction address.
void sort_extable(exception_table_entry *start, exception_table_entry *finish);
// The entry of a sorted table whose instruction is value, or NULL (the
// fault then has no fix-up).
[[nodiscard]] const exception_table_entry *search_extable(const exception_table_entry *base, size_t num,
                                                          unsigned long value);

}  // namespace zavik
