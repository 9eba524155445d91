// Inner state of the kernel log shared by the ring (printk.cpp), the safe
// paths (printk_safe.cpp) and the consoles (console.cpp): the record layout,
// the ring indices, the log lock and the rendering helpers.
#pragma once

#include <zavik/irqflags.h>
#include <zavik/printk.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

// One record of the ring: this 16-byte header, the text, the dictionary and
// zero padding up to the next multiple of 8. Native byte order.
struct printk_log {
  u64 ts_nsec;     // scheduler clock when the record (or its first fragment) was made
  u16 len;         // whole record; 0 marks the wrap point
  u16 text_len;    // text bytes, no NUL, trailing newline removed
  u16 dict_len;    // NUL-separated key=value entries
  u8 facility;     // 0 kernel, 1 user
  u8 flags_level;  // record flags in the high 5 bits, level in the low 3

  unsigned level() const { return flags_level & 7; }
  unsigned flags() const { return flags_level >> 3; }
};
static_assert(sizeof(printk_log) == 16);
static_assert(__builtin_offsetof(printk_log, len) == 8 && __builtin_offsetof(printk_log, facility) == 14);

// Record flags.
inline constexpr u8 record_flag_newline = 2;       // the line was complete
inline constexpr u8 record_flag_prefix = 4;        // the text started with a level marker
inline constexpr u8 record_flag_continuation = 8;  // a continuation fragment

inline constexpr u32 LOG_ALIGN = 8;
inline constexpr u32 LOG_BUF_LEN_DEFAULT = 131072;
inline constexpr u32 PREFIX_MAX = 32;
inline constexpr u32 LOG_LINE_MAX = 1024 - PREFIX_MAX;  // 992: the longest stored line
inline constexpr u32 CONSOLE_LINE_MAX = LOG_LINE_MAX + PREFIX_MAX;
inline constexpr u32 CONSOLE_EXT_LOG_MAX = 8192;

// The ring and its indices (sequence numbers are 64-bit, indices byte offsets).
extern char *log_buf;
extern u32 log_buf_len;
extern u64 ring_first_seq;
extern u32 ring_first_idx;
extern u64 ring_next_seq;
extern u32 ring_next_idx;
extern u64 ring_clear_seq;
extern u32 ring_clear_idx;
extern u64 syslog_read_seq;
extern u32 syslog_read_idx;
extern u32 syslog_read_partial;
extern u64 console_next_seq;
extern u32 console_next_idx;

// Readers of the log sleep here (woken from interrupt work).
extern wait_queue_head log_wait;

// The continuation buffer: one line being assembled from fragments.
struct cont_line {
  char buf[LOG_LINE_MAX];
  size_t len;
  const void *owner;  // the task that wrote the first fragment
  u64 ts_nsec;
  u8 level;
  u8 facility;
  u8 flags;
};
extern cont_line cont;

// Console state (console.cpp).
struct console;
struct semaphore;

// Extended consoles registered; while there are any, lines are not
// assembled from fragments.
extern int nr_ext_console_drivers;
extern semaphore console_sem;
extern int console_lock_held;
extern int consoles_suspended;
extern int console_holder_may_sleep;  // the holder may sleep between records
extern console *replay_console;       // during a replay, the only console written
extern bool preferred_found;
extern bool keep_bootcon;
extern u64 last_seen_next_seq;
extern int console_set_on_cmdline;

// The "console=" options: name, line and the options after the first comma.
inline constexpr int MAX_CMDLINECONSOLES = 8;
struct console_cmdline {
  char name[16];
  int index;
  char *options;
};
extern console_cmdline console_option_table[MAX_CMDLINECONSOLES];
// The entry named last; -1 while none was named.
extern int chosen_console_entry;

// Printing context: bit 31 non-maskable context, bit 30 non-maskable context
// with direct logging allowed, bits 0-29 the safe-section depth.
inline constexpr u32 PRINTK_SAFE_CONTEXT_MASK = 0x3fffffff;
inline constexpr u32 PRINTK_NMI_DIRECT_CONTEXT_MASK = 0x40000000;
inline constexpr u32 PRINTK_NMI_CONTEXT_MASK = 0x80000000;
extern u32 printk_context;

// A safe section for the lifetime of the guard.
class printk_safe_guard {
 public:
  [[nodiscard]] printk_safe_guard() { __printk_safe_enter(); }
  ~printk_safe_guard() { __printk_safe_exit(); }
  printk_safe_guard(const printk_safe_guard &) = delete;
  printk_safe_guard &operator=(const printk_safe_guard &) = delete;
};

// The log lock: interrupts masked plus a safe section, so an interrupt cannot
// store a record in the middle of another and a nested printk goes to the
// safe buffer.
class logbuf_lock_guard {
 public:
  [[nodiscard]] logbuf_lock_guard() = default;
  logbuf_lock_guard(const logbuf_lock_guard &) = delete;
  logbuf_lock_guard &operator=(const logbuf_lock_guard &) = delete;

 private:
  irq_save_guard irq_;
  printk_safe_guard safe_;
};

// The record at idx; a wrap marker there stands for the record at index 0.
inline printk_log *log_from_idx(u32 idx) {
  auto *msg = reinterpret_cast<printk_log *>(log_buf + idx);
  if (!msg->len)
    return reinterpret_cast<printk_log *>(log_buf);
  return msg;
}

// The index of the record after the one at idx.
inline u32 log_next(u32 idx) {
  auto *msg = reinterpret_cast<printk_log *>(log_buf + idx);
  if (!msg->len)
    return reinterpret_cast<printk_log *>(log_buf)->len;
  return idx + msg->len;
}

inline char *log_text(const printk_log *msg) {
  return reinterpret_cast<char *>(const_cast<printk_log *>(msg)) + sizeof(printk_log);
}
inline char *log_dict(const printk_log *msg) { return log_text(msg) + msg->text_len; }

// Call with the log lock held.
int log_make_free_space(u32 msg_size);
int log_store(int facility, int level, u8 flags, u64 ts_nsec, const char *dict, u16 dict_len,
              const char *text, u16 text_len);
__printf(5, 0) int vprintk_store(int facility, int level, const char *dict, size_t dictlen,
                                 const char *fmt, va_list args);
bool cont_add(int facility, int level, u8 flags, const char *text, size_t len);
void cont_flush();

// Renders a record as lines of prefix + text + newline into buf (size bytes);
// with buf NULL returns the length the rendering needs.
size_t msg_print_text(const printk_log *msg, bool syslog, char *buf, size_t size);
size_t print_prefix(const printk_log *msg, bool syslog, char *buf);
// The /dev/kmsg form used by extended consoles: header and escaped body.
size_t msg_print_ext_header(char *buf, size_t size, const printk_log *msg, u64 seq);
size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len,
                          const char *text, size_t text_len);

// Appends to the side buffers (printk_safe.cpp).
__printf(1, 0) int vprintk_safe(const char *fmt, va_list args);
__printf(1, 0) int vprintk_nmi(const char *fmt, va_list args);

}  // namespace zavik
