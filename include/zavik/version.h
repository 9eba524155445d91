// The kernel's release and its version code, (major << 16) | (minor << 8) |
// patch. Plain macros: the banner, uname and the vdso's note (assembly) use them.
#pragma once

#define ZAVIK_RELEASE "1.0.0"
#define ZAVIK_VERSION_CODE 0x010000
