// The machine table: one record per supported board, chosen at boot by the
// "board=" or "machtype=" option; the chosen record's setup routine runs once
// at the arch initcall level. The table lives in init-only memory.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct mips_machine {
  u32 mach_type;          // number identifying the board
  const char *mach_id;    // name used on the command line; may be NULL
  const char *mach_name;  // display name, becomes the machine name; may be NULL
  void (*mach_setup)();   // registers the board's devices; may be NULL
};

// The table in link order, and its length.
extern const mips_machine mips_machines[];
extern const size_t mips_machines_count;

// Machine type of the selected board; 0 (the generic record) until an option picks one.
extern int mips_machtype;

// Handler of "board=" and "machtype=": selects the record whose identifier equals id
// and returns 0 (the option is not consumed); otherwise lists the table at error
// level and returns 1.
int mips_machtype_setup(char *id);
// Runs the selected record: sets the machine name from its display name, then
// calls its setup routine. Without a record for mips_machtype it does nothing.
void mips_machine_setup();

// The machine name ("Unknown" until a board sets one), at most 63 characters.
void mips_set_machine_name(const char *name);
const char *mips_get_machine_name();

}  // namespace zavik
