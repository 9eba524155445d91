// Virtual file system services used outside fs/.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct file;

inline constexpr int PATH_MAX = 4096;

// Writes the file's path at the end of buf (buflen bytes) and returns its
// start, or an error pointer when it does not fit.
char *file_path(file *file, char *buf, int buflen);

}  // namespace zavik
