// Sequence files: the buffer a /proc or debugfs show routine prints into.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct seq_file;

__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
void seq_puts(seq_file *m, const char *s);
void seq_putc(seq_file *m, char c);

}  // namespace zavik
