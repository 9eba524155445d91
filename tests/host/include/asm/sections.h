// Host half of the image's section boundaries: plain pointers that a test
// points at memory of its own to stand for a section (all NULL by default,
// so every range is empty).
#pragma once

#include <zavik/extable.h>
#include <zavik/init.h>

namespace zavik {

extern char *_text;
extern char *_stext, *_etext;
extern exception_table_entry *__start___ex_table, *__stop___ex_table;
extern char *__start_rodata, *__end_rodata;
extern char *_sdata, *_edata;
extern char *__init_begin, *__init_end;
extern char *_sinittext, *_einittext;
extern char *__bss_start, *__bss_stop, *_end;
extern initcall_t *__con_initcall_start, *__con_initcall_end;

}  // namespace zavik
