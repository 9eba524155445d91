// Test controls of the host halves of get_cmdline and file_path: the command
// line every task reports, and the path (or its absence) of every file.
#pragma once

#include <stddef.h>

namespace zavik::host {

// The bytes get_cmdline copies (arguments separated by zero bytes).
void set_cmdline(const char *bytes, size_t len);
// The path file_path writes; NULL makes it fail as for a path too long.
void set_file_path(const char *path);

}  // namespace zavik::host
