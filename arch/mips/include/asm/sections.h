// Boundaries of the image's sections, as the linker script defines them.
#pragma once

#include <zavik/compiler.h>
#include <zavik/extable.h>
#include <zavik/init.h>

namespace zavik {

ZAVIK_ASM_LINKAGE char _text[];  // image start: entry jump and command-line area
ZAVIK_ASM_LINKAGE char _stext[], _etext[];  // kernel text
// The kernel's exception table; static data runs from its end to _sinittext.
ZAVIK_ASM_LINKAGE exception_table_entry __start___ex_table[], __stop___ex_table[];
ZAVIK_ASM_LINKAGE char __start_rodata[], __end_rodata[];  // constant data
ZAVIK_ASM_LINKAGE char __start_notes[], __stop_notes[];  // the linker's notes
ZAVIK_ASM_LINKAGE char _sdata[], _edata[];
ZAVIK_ASM_LINKAGE char __init_begin[], __init_end[];  // released after start-up
ZAVIK_ASM_LINKAGE char _sinittext[], _einittext[];    // start-up code
ZAVIK_ASM_LINKAGE char __bss_start[], __bss_stop[], _end[];
// The console initcall, run by console_init.
ZAVIK_ASM_LINKAGE initcall_t __con_initcall_start[], __con_initcall_end[];

}  // namespace zavik
