// Kernel messages: printk and its variants, the level markers, the console
// level settings, the safe paths for messages printed from inside the log
// code, and the hex dump printers that write through printk.
#pragma once

#include <stdarg.h>

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

// A level marker is the byte 0x01 followed by a digit (or 'c' to continue the
// previous line, 'd' for the default level) at the start of the message.
#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT KERN_SOH "c"

inline constexpr int LOGLEVEL_SCHED = -2;    // store only; consoles print later
inline constexpr int LOGLEVEL_DEFAULT = -1;  // the default message level
inline constexpr int LOGLEVEL_EMERG = 0;
inline constexpr int LOGLEVEL_ALERT = 1;
inline constexpr int LOGLEVEL_CRIT = 2;
inline constexpr int LOGLEVEL_ERR = 3;
inline constexpr int LOGLEVEL_WARNING = 4;
inline constexpr int LOGLEVEL_NOTICE = 5;
inline constexpr int LOGLEVEL_INFO = 6;
inline constexpr int LOGLEVEL_DEBUG = 7;

// The marker character ('0'-'7', 'c' or 'd') when buffer starts with a level
// marker, 0 otherwise.
inline int printk_get_level(const char *buffer) {
  if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
    switch (buffer[1]) {
      case '0' ... '7':
      case 'c':
      case 'd':
        return buffer[1];
    }
  }
  return 0;
}

inline const char *printk_skip_level(const char *buffer) {
  return printk_get_level(buffer) ? buffer + 2 : buffer;
}

// Console level settings (the sysctl "printk"): console level (records with a
// lower level reach the consoles), default message level, minimum and default
// console level.
extern int console_printk[4];
#define console_loglevel (::zavik::console_printk[0])
#define default_message_loglevel (::zavik::console_printk[1])
#define minimum_console_loglevel (::zavik::console_printk[2])
#define default_console_loglevel (::zavik::console_printk[3])
// The console level saved by syslog's "console off"; -1 when none is saved.
extern int saved_console_loglevel;

inline constexpr int CONSOLE_LOGLEVEL_SILENT = 0;
inline constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;  // "debug"
inline constexpr int CONSOLE_LOGLEVEL_QUIET = 4;   // "quiet"
inline constexpr int CONSOLE_LOGLEVEL_MOTORMOUTH = 15;

// Everything reaches the consoles from now on, unless they were silenced.
inline void console_verbose() {
  if (console_loglevel)
    console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

// Settings (module parameters of "printk" and sysctls).
extern bool printk_time;             // printk.time: time stamp in front of each line
extern bool ignore_loglevel;         // printk.ignore_loglevel: print every level
extern bool always_kmsg_dump;        // printk.always_kmsg_dump
extern bool console_suspend_enabled; // printk.console_suspend
extern int printk_delay_msec;        // sysctl "printk_delay", 0..10000

// Formats and logs a message; returns the number of text bytes stored (0 when
// nothing was stored). Any context.
__printf(1, 2) int printk(const char *fmt, ...);
__printf(1, 0) int vprintk(const char *fmt, va_list args);
// Routes a message by the printing context (normal, safe section or
// non-maskable context).
__printf(1, 0) int vprintk_func(const char *fmt, va_list args);
__printf(1, 0) int vprintk_default(const char *fmt, va_list args);
// The main entry: facility, level (-1 default, -2 deferred), optional
// dictionary of NUL-separated key=value entries.
__printf(5, 0) int vprintk_emit(int facility, int level, const char *dict, size_t dictlen,
                                const char *fmt, va_list args);
__printf(5, 6) int printk_emit(int facility, int level, const char *dict, size_t dictlen,
                               const char *fmt, ...);
// As printk, but the consoles print it later from interrupt work, so callers
// that hold scheduler or timekeeping locks may use it.
__printf(1, 2) int printk_deferred(const char *fmt, ...);
__printf(1, 0) int vprintk_deferred(const char *fmt, va_list args);

// Straight to the early console's write operation, when one is set.
__printf(1, 2) void early_printk(const char *fmt, ...);

char *log_buf_addr_get();
u32 log_buf_len_get();

// Moves the log into the larger ring that "log_buf_len" asked for (once, at
// start-up). early: allocation failure is fatal.
void setup_log_buf(int early);

// Shared rate limit of printk_ratelimit (5 s, burst 10); 1 to allow.
int __printk_ratelimit(const char *func);
#define printk_ratelimit() ::zavik::__printk_ratelimit(__func__)
// True (and *caller_jiffies updated) when *caller_jiffies is 0 or more than
// interval_msec has passed since it.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msec);

// Wakes the log readers from interrupt work; deferred console output likewise.
void wake_up_klogd();
void defer_console_output();

// Safe paths. Inside a safe section (the log lock, console drivers) and in
// non-maskable context printk appends to a side buffer, replayed later.
void printk_safe_init();
void printk_safe_flush();
void printk_safe_flush_on_panic();
void printk_nmi_enter();
void printk_nmi_exit();
void printk_nmi_direct_enter();
void printk_nmi_direct_exit();
void __printk_safe_enter();
void __printk_safe_exit();

// Architecture description shown by stack dumps (at most 127 characters).
__printf(1, 2) void dump_stack_set_arch_desc(const char *fmt, ...);
// Prints the current call trace.
void dump_stack();
// The banner lines of a stack dump and of a register dump, at log_lvl.
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
extern char dump_stack_arch_desc_str[128];

// Early boot options: 0 when the value was good (-EINVAL for "log_buf_len"
// without one).
int log_buf_len_setup(char *str);      // "log_buf_len"
int ignore_loglevel_setup(char *str);  // "ignore_loglevel"

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_emerg(fmt, ...) ::zavik::printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) ::zavik::printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) ::zavik::printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) ::zavik::printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) ::zavik::printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) ::zavik::printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) ::zavik::printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_debug(fmt, ...) ::zavik::printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) ::zavik::printk(KERN_CONT fmt, ##__VA_ARGS__)
#define printk_deferred_once(fmt, ...)              \
  ({                                                \
    static bool __print_once;                       \
    if (unlikely(!__print_once)) {                  \
      __print_once = true;                          \
      ::zavik::printk_deferred(fmt, ##__VA_ARGS__); \
    }                                               \
  })

// A nested format printed by %pV: the format and a pointer to its arguments.
struct va_format {
  const char *fmt;
  va_list *va;
};

// Hex dumps (lib/hexdump.cpp).
enum { DUMP_PREFIX_NONE = 0, DUMP_PREFIX_ADDRESS = 1, DUMP_PREFIX_OFFSET = 2 };

// Formats one line of at most rowsize (16 or 32) bytes of buf into linebuf:
// groups of groupsize (1, 2, 4 or 8) bytes in hex, then, with ascii, the
// printable characters. Returns the line length, or the length the line would
// need when linebuflen is too small.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii);
// Prints buf as hex dump lines through printk, each prefixed by level,
// prefix_str and, per prefix_type, the row's address or offset.
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii);
// print_hex_dump at debug level, 16 bytes a row, single-byte groups, with ASCII.
void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);

}  // namespace zavik
