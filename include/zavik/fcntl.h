// Open flags and the *at() call arguments of this processor's user interface.
#pragma once

namespace zavik {

// Open flags (also kept in an open file's flags).
inline constexpr int O_ACCMODE = 0x3;
inline constexpr int O_RDONLY = 0x0;
inline constexpr int O_WRONLY = 0x1;
inline constexpr int O_RDWR = 0x2;
inline constexpr int O_APPEND = 0x8;
inline constexpr int O_DSYNC = 0x10;
inline constexpr int O_NONBLOCK = 0x80;
inline constexpr int O_CREAT = 0x100;
inline constexpr int O_TRUNC = 0x200;
inline constexpr int O_EXCL = 0x400;
inline constexpr int O_NOCTTY = 0x800;
inline constexpr int FASYNC = 0x1000;
inline constexpr int O_LARGEFILE = 0x2000;
inline constexpr int __O_SYNC = 0x4000;
inline constexpr int O_SYNC = __O_SYNC | O_DSYNC;
inline constexpr int O_DIRECT = 0x8000;
inline constexpr int O_DIRECTORY = 0x10000;
inline constexpr int O_NOFOLLOW = 0x20000;
inline constexpr int O_NOATIME = 0x40000;
inline constexpr int O_CLOEXEC = 0x80000;
inline constexpr int O_PATH = 0x200000;
inline constexpr int __O_TMPFILE = 0x400000;
inline constexpr int O_TMPFILE = __O_TMPFILE | O_DIRECTORY;
// Kernel-internal opens only: the file sends no notification events.
inline constexpr int FMODE_NONOTIFY_FLAG = 0x4000000;
// Kernel-internal opens for exec.
inline constexpr int __FMODE_EXEC = 0x20;

// *at() arguments.
inline constexpr int AT_FDCWD = -100;
inline constexpr int AT_SYMLINK_NOFOLLOW = 0x100;
inline constexpr int AT_REMOVEDIR = 0x200;
inline constexpr int AT_SYMLINK_FOLLOW = 0x400;
inline constexpr int AT_NO_AUTOMOUNT = 0x800;
inline constexpr int AT_EMPTY_PATH = 0x1000;

}  // namespace zavik
