// The syslog call's actions, its permission check and the /dev/kmsg write
// mode and file operations.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct file_operations;
struct sysctl_table;

inline constexpr int SYSLOG_ACTION_CLOSE = 0;
inline constexpr int SYSLOG_ACTION_OPEN = 1;
inline constexpr int SYSLOG_ACTION_READ = 2;
inline constexpr int SYSLOG_ACTION_READ_ALL = 3;
inline constexpr int SYSLOG_ACTION_READ_CLEAR = 4;
inline constexpr int SYSLOG_ACTION_CLEAR = 5;
inline constexpr int SYSLOG_ACTION_CONSOLE_OFF = 6;
inline constexpr int SYSLOG_ACTION_CONSOLE_ON = 7;
inline constexpr int SYSLOG_ACTION_CONSOLE_LEVEL = 8;
inline constexpr int SYSLOG_ACTION_SIZE_UNREAD = 9;
inline constexpr int SYSLOG_ACTION_SIZE_BUFFER = 10;

// Who asks: the system call (or a /dev/kmsg reader) or /proc/kmsg.
inline constexpr int SYSLOG_FROM_READER = 0;
inline constexpr int SYSLOG_FROM_PROC = 1;

// 0 or -EPERM; "dmesg_restrict" (default 1) restricts every action.
extern int dmesg_restrict;
int check_syslog_permissions(int type, int source);
// The actions above; the permission check's error comes first.
int do_syslog(int type, char __user *buf, int len, int source);
ZAVIK_ASM_LINKAGE long sys_syslog(int type, char __user *buf, int len);

// The /dev/kmsg write mode: "ratelimit" (no bit), "on" or "off", and the
// lock bit of a mode chosen on the command line.
inline constexpr unsigned int DEVKMSG_LOG_MASK_ON = 1u << 0;
inline constexpr unsigned int DEVKMSG_LOG_MASK_OFF = 1u << 1;
inline constexpr unsigned int DEVKMSG_LOG_MASK_LOCK = 1u << 2;
inline constexpr unsigned int DEVKMSG_LOG_MASK_DEFAULT = 0;
inline constexpr int DEVKMSG_STR_MAX_SIZE = 10;
extern unsigned int devkmsg_log;
extern char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE];
// Sets the mode from a word ("on", "off", "ratelimit" as prefixes): the
// word's length, or -EINVAL.
int __control_devkmsg(const char *str);
// "printk.devkmsg=".
int control_devkmsg(char *str);
// The "printk_devkmsg" sysctl.
int devkmsg_sysctl_set_loglvl(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// The character device's operations (the memory-device driver registers them).
extern const file_operations kmsg_fops;

}  // namespace zavik
