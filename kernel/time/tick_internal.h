// What the time code's files share among themselves.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Longest name of a clock source or event device, with its terminator.
inline constexpr size_t CS_NAME_LEN = 32;

// A name written to a sysfs file: 1 to 31 bytes, one trailing newline
// dropped, copied to dst; count or -EINVAL.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);

}  // namespace zavik
