// The kernel log: one ring of variable-length records in RAM, filled by
// printk and its variants, with level-marker parsing, continuation lines,
// the text rendering of records, deferred console work and the boot-time
// resize of the ring.
#include "internal.h"

#include <zavik/delay.h>
#include <zavik/atomic.h>
#include <zavik/bootmem.h>
#include <zavik/delay.h>
#include <zavik/console.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irq_work.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/sched_clock.h>
#include <zavik/string.h>

namespace zavik {

int console_printk[4] = {7, 4, 1, 7};
// do_syslog() keeps the console level here between its OFF and ON actions, and compares it with
// LOGLEVEL_DEFAULT to tell whether one is saved.
int saved_console_loglevel = -1;

bool printk_time = true;
bool ignore_loglevel;
bool always_kmsg_dump;
int printk_delay_msec;

console *early_console;

namespace {
// Holds messages until setup_log_buf() switches to a larger ring. The alignment lets records be
// addressed in place as printk_log structures.
alignas(LOG_ALIGN) char static_log_buf[LOG_BUF_LEN_DEFAULT];
}  // namespace

char *log_buf = static_log_buf;
u32 log_buf_len = LOG_BUF_LEN_DEFAULT;

// A ring position is a pair: a sequence number that counts records and keeps growing, and that
// record's byte offset. Records from ring_first_seq up to but not including ring_next_seq exist;
// equal numbers mean an empty ring. A reader whose number is below ring_first_seq has been
// overtaken and must not use its offset.
u64 ring_first_seq;
u32 ring_first_idx;
u64 ring_next_seq;
u32 ring_next_idx;
u64 ring_clear_seq;
u32 ring_clear_idx;
u64 syslog_read_seq;
u32 syslog_read_idx;
// Bytes of the record at syslog_read_seq that earlier reads returned, counted in rendered text
// including prefixes.
u32 syslog_read_partial;
u64 console_next_seq;
u32 console_next_idx;

wait_queue_head log_wait = {LIST_HEAD_INIT(log_wait.head)};

// The one line being assembled from fragments; a len of 0 means there is none.
cont_line cont;

namespace {

constexpr char trunc_msg[] = "<truncated>";
constexpr u32 TRUNC_MSG_LEN = sizeof(trunc_msg) - 1;
// The largest record the 16-bit length field can describe, 8-byte aligned.
constexpr u32 RECORD_MAX = 0xfff8;

// Header + text + dictionary, rounded up to the record alignment.
u32 msg_used_size(u32 text_len, u32 dict_len, u32 *pad_len) {
  // Example with 8-byte alignment: a size of 53 gets (-53) & 7 = 3 bytes of padding and becomes
  // 56.
  u32 size = sizeof(printk_log) + text_len + dict_len;
  *pad_len = (-size) & (LOG_ALIGN - 1);
  return size + *pad_len;
}

// Whether msg_size bytes plus a following wrap header fit in one piece.
bool logbuf_has_space(u32 msg_size, bool empty) {
  // A record cannot be split, so when the used part does not wrap, the larger of the two free ends
  // counts. In 4096 bytes with next at 3000 and first at 1200 these are 1096 and 1200, so free is
  // 1200. Equal offsets can mean an empty or a full ring, which is why the caller passes empty.
  u32 free;
  if (ring_next_idx > ring_first_idx || empty)
    free = max(log_buf_len - ring_next_idx, ring_first_idx);
  else
    free = ring_first_idx - ring_next_idx;
  return free >= msg_size + sizeof(printk_log);
}

// A message that does not fit keeps a quarter of the ring at most (and never
// more than a record can describe), marked with trunc_msg; no dictionary.
u32 truncate_msg(u16 *text_len, u16 *trunc_msg_len, u16 *dict_len, u32 *pad_len) {
  u32 max_text_len = log_buf_len / 4;
  // Leaves room for the header and the marker, so that the padded size still fits the record's
  // 16-bit length.
  max_text_len = min(max_text_len, RECORD_MAX - static_cast<u32>(sizeof(printk_log)) - TRUNC_MSG_LEN);
  if (*text_len > max_text_len)
    *text_len = static_cast<u16>(max_text_len);
  *trunc_msg_len = TRUNC_MSG_LEN;
  *dict_len = 0;
  return msg_used_size(*text_len + *trunc_msg_len, 0, pad_len);
}

}  // namespace

int log_make_free_space(u32 msg_size) {
  while (ring_first_seq < ring_next_seq && !logbuf_has_space(msg_size, false)) {
    // Drop the oldest record.
    ring_first_idx = log_next(ring_first_idx);
    ring_first_seq++;
  }
  if (ring_clear_seq < ring_first_seq) {
    ring_clear_seq = ring_first_seq;
    ring_clear_idx = ring_first_idx;
  }
  if (logbuf_has_space(msg_size, ring_first_seq == ring_next_seq))
    return 0;
  return -ENOMEM;
}

// Must run under the log lock. Returns the length of the stored text, or 0 if even the truncated
// form found no room. A ts_nsec of 0 asks for the present time.
int log_store(int facility, int level, u8 flags, u64 ts_nsec, const char *dict, u16 dict_len,
              const char *text, u16 text_len) {
  u32 pad_len;
  u16 trunc_msg_len = 0;
  u32 size = msg_used_size(text_len, dict_len, &pad_len);

  if (size > RECORD_MAX || log_make_free_space(size)) {
    size = truncate_msg(&text_len, &trunc_msg_len, &dict_len, &pad_len);
    if (log_make_free_space(size))
      return 0;
  }

  // The zeroed header has length 0, which no stored record has, so it can mark the jump. It fits
  // because this same test left a header's room behind the preceding record.
  if (ring_next_idx + size + sizeof(printk_log) > log_buf_len) {
    // No room for this record and a following header: wrap to the start.
    memset(log_buf + ring_next_idx, 0, sizeof(printk_log));
    ring_next_idx = 0;
  }

  auto *msg = reinterpret_cast<printk_log *>(log_buf + ring_next_idx);
  memcpy(log_text(msg), text, text_len);
  // text_len must be final, marker included, before log_dict() is used, since the dictionary
  // follows the text.
  msg->text_len = text_len;
  if (trunc_msg_len) {
    memcpy(log_text(msg) + text_len, trunc_msg, trunc_msg_len);
    msg->text_len += trunc_msg_len;
  }
  memcpy(log_dict(msg), dict, dict_len);
  msg->dict_len = dict_len;
  msg->facility = static_cast<u8>(facility);
  // Flags take the upper five bits and the level the lower three: flags 2 and level 6 give 22.
  msg->flags_level = static_cast<u8>(((flags & 0x1f) << 3) | (level & 7));
  msg->ts_nsec = ts_nsec ? ts_nsec : sched_clock();
  memset(log_dict(msg) + dict_len, 0, pad_len);
  msg->len = static_cast<u16>(size);

  ring_next_idx += msg->len;
  ring_next_seq++;
  return msg->text_len;
}

// Stores the buffered fragments as one record, stamped with the time of the first. An empty buffer
// is left alone, so callers need not test.
void cont_flush() {
  if (cont.len == 0)
    return;
  log_store(cont.facility, cont.level, cont.flags, cont.ts_nsec, nullptr, 0, cont.buf,
            static_cast<u16>(cont.len));
  cont.len = 0;
}

// True means the fragment was taken; false means the buffer is now empty and the caller must store
// the text itself.
bool cont_add(int facility, int level, u8 flags, const char *text, size_t len) {
  // Extended consoles show fragments as they come; a full buffer is flushed
  // and the fragment stored on its own.
  if (nr_ext_console_drivers || cont.len + len > sizeof(cont.buf)) {
    cont_flush();
    return false;
  }

  // The first fragment fixes facility, level, owner and time for the whole line. Of the flags of
  // later fragments, only the newline is kept.
  if (!cont.len) {
    cont.facility = static_cast<u8>(facility);
    cont.level = static_cast<u8>(level);
    cont.owner = get_current();
    cont.ts_nsec = sched_clock();
    cont.flags = flags;
  }

  memcpy(cont.buf + cont.len, text, len);
  cont.len += len;

  if (flags & record_flag_newline) {
    cont.flags |= record_flag_newline;
    cont_flush();
  }
  // Flush early so a long line is not delayed until it overflows.
  if (cont.len > (sizeof(cont.buf) * 80) / 100)
    cont_flush();
  return true;
}

namespace {

// Chooses between the line buffer and the ring. A continuation from the task that owns the
// buffered line joins it; any other text has that line stored first, which keeps the order. For
// example, "a" without a newline and then a continuation "b" with one, from the same task, become
// the single record "ab" if no extended console is registered.
size_t log_output(int facility, int level, u8 lflags, const char *dict, size_t dictlen, char *text,
                  size_t text_len) {
  if (cont.len) {
    if (cont.owner == get_current() && (lflags & record_flag_continuation)) {
      if (cont_add(facility, level, lflags, text, text_len))
        return text_len;
    }
    cont_flush();
  }

  // An empty continuation only ended the buffered line.
  if (!text_len && (lflags & record_flag_continuation))
    return 0;

  if (!(lflags & record_flag_newline)) {
    if (cont_add(facility, level, lflags, text, text_len))
      return text_len;
  }

  return log_store(facility, level, lflags, 0, dict, static_cast<u16>(min<size_t>(dictlen, 0xffff)),
                   text, static_cast<u16>(text_len));
}

}  // namespace

int vprintk_store(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
                  va_list args) {
  // One static buffer serves all callers, so the log lock must be held from formatting until the
  // text is stored; vprintk_emit() takes it.
  static char textbuf[LOG_LINE_MAX];
  char *text = textbuf;
  u8 lflags = 0;

  size_t text_len = vscnprintf(text, sizeof(textbuf), fmt, args);

  // Only the final newline becomes a flag. Newlines inside the text stay, and msg_print_text()
  // splits the record there.
  if (text_len && text[text_len - 1] == '\n') {
    text_len--;
    lflags |= record_flag_newline;
  }

  // Only kernel messages carry level markers; user text is taken as it is.
  if (facility == 0) {
    int kern_level;
    // Each marker is two bytes, and several may follow one another. The first digit wins, because
    // level then no longer equals LOGLEVEL_DEFAULT; a level given by the caller wins over all
    // markers.
    while (text_len >= 2 && (kern_level = printk_get_level(text)) != 0) {
      switch (kern_level) {
        case '0' ... '7':
          if (level == LOGLEVEL_DEFAULT)
            level = kern_level - '0';
          lflags |= record_flag_prefix;
          break;
        case 'd':
          lflags |= record_flag_prefix;
          break;
        case 'c':
          lflags |= record_flag_continuation;
          break;
      }
      text_len -= 2;
      text += 2;
    }
  }

  if (level == LOGLEVEL_DEFAULT)
    level = default_message_loglevel;

  // The line buffer has no place for a dictionary; the newline flag keeps log_output() from
  // starting a buffered line with this text.
  if (dict)
    lflags |= record_flag_prefix | record_flag_newline;

  return static_cast<int>(log_output(facility, level, lflags, dict, dictlen, text, text_len));
}

namespace {

// Busy-waits printk_delay_msec milliseconds before each message.
void printk_delay() {
  for (int m = printk_delay_msec; m > 0; m--)
    mdelay(1);
}

}  // namespace

// LOGLEVEL_SCHED is a request, not a level: the record is stored with the default handling and the
// console is left alone. vprintk_deferred() uses it and then queues the output.
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
                 va_list args) {
  bool in_sched = false;
  if (level == LOGLEVEL_SCHED) {
    level = LOGLEVEL_DEFAULT;
    in_sched = true;
  }

  if (printk_delay_msec)
    printk_delay();

  int printed_len;
  {
    logbuf_lock_guard lock;
    printed_len = vprintk_store(facility, level, dict, dictlen, fmt, args);
  }

  // Print now unless the caller asked for later. When the console lock is
  // held elsewhere, its holder prints this record before it lets go.
  if (!in_sched && console_trylock())
    console_unlock();

  return printed_len;
}

int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
  va_end(args);
  return r;
}

int vprintk_default(const char *fmt, va_list args) {
  return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

int vprintk(const char *fmt, va_list args) { return vprintk_func(fmt, args); }

int printk(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_func(fmt, args);
  va_end(args);
  return r;
}

// For callers such as the scheduler, where taking the console lock could deadlock: the record is
// stored now and printed later from the irq_work.
int vprintk_deferred(const char *fmt, va_list args) {
  int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
  defer_console_output();
  return r;
}

int printk_deferred(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_deferred(fmt, args);
  va_end(args);
  return r;
}

// Goes past the ring and the console lock, straight to early_console. Text beyond 511 characters
// is cut.
void early_printk(const char *fmt, ...) {
  if (!early_console || !early_console->write)
    return;
  char buf[512];
  va_list args;
  va_start(args, fmt);
  int n = vscnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  // Console drivers expect to be called with interrupts masked.
  irq_save_guard irq;
  early_console->write(early_console, buf, n);
}

// ---- Rendering ---------------------------------------------------------------

namespace {

// do_div() leaves the seconds in ts and returns the remainder, so 12345678901 ns prints as "[
// 12.345678] ". When measuring, six zeros stand in for the microseconds, which have that width for
// any value.
size_t print_time(u64 ts, char *buf) {
  if (!printk_time)
    return 0;
  u32 rem_nsec = do_div(ts, 1000000000);
  if (!buf)
    return snprintf(nullptr, 0, "[%5lu.000000] ", static_cast<unsigned long>(ts));
  return sprintf(buf, "[%5lu.%06lu] ", static_cast<unsigned long>(ts),
                 static_cast<unsigned long>(rem_nsec / 1000));
}

}  // namespace

// A null buf returns the length that would be written. Facility 1 and level 4 make (1 << 3) | 4 =
// 12, written "<12>": 3 for the brackets and the first digit, plus 1 for the second.
size_t print_prefix(const printk_log *msg, bool syslog, char *buf) {
  size_t len = 0;
  unsigned prefix = (msg->facility << 3) | msg->level();

  if (syslog) {
    if (buf) {
      len += sprintf(buf, "<%u>", prefix);
    } else {
      len += 3;
      if (prefix > 999)
        len += 3;
      else if (prefix > 99)
        len += 2;
      else if (prefix > 9)
        len++;
    }
  }

  len += print_time(msg->ts_nsec, buf ? buf + len : nullptr);
  return len;
}

// A null buf measures. syslog_print_all() and kmsg_dump_get_buffer() pick records by that measure
// before writing them, so a change to one branch must be matched in the other. Example: "ab" and
// "cd" separated by a newline, with a 15-byte prefix, take 2 * (15 + 2 + 1) = 36 bytes.
size_t msg_print_text(const printk_log *msg, bool syslog, char *buf, size_t size) {
  const char *text = log_text(msg);
  size_t text_size = msg->text_len;
  size_t len = 0;

  // Every line of a record has the same prefix: make it once.
  char prefix[PREFIX_MAX];
  size_t prefix_len = print_prefix(msg, syslog, buf ? prefix : nullptr);

  do {
    const char *next = static_cast<const char *>(memchr(text, '\n', text_size));
    size_t text_len;
    if (next) {
      text_len = next - text;
      next++;
      text_size -= next - text;
    } else {
      text_len = text_size;
    }

    if (buf) {
      // Stop before a line that does not fit whole.
      if (prefix_len + text_len + 1 >= size - len)
        break;
      memcpy(buf + len, prefix, prefix_len);
      len += prefix_len;
      memcpy(buf + len, text, text_len);
      len += text_len;
      buf[len++] = '\n';
    } else {
      // Measuring only.
      len += prefix_len + text_len + 1;
    }
    text = next;
  } while (text);

  return len;
}

// Example: facility 1, level 4, sequence 50 and 2500000 ns give "12,50,2500,-;".
size_t msg_print_ext_header(char *buf, size_t size, const printk_log *msg, u64 seq) {
  u64 ts_usec = msg->ts_nsec;
  do_div(ts_usec, 1000);
  return scnprintf(buf, size, "%u,%llu,%llu,%c;", (msg->facility << 3) | msg->level(),
                   static_cast<unsigned long long>(seq), static_cast<unsigned long long>(ts_usec),
                   (msg->flags() & record_flag_continuation) ? 'c' : '-');
}

namespace {

// Drops the character once the buffer is full, so long output is cut at the end.
void ext_append(char *&p, const char *e, char c) {
  if (p < e)
    *p++ = c;
}

// Bytes outside the printable range, and backslashes, as \xNN.
void ext_put(char *&p, const char *e, unsigned char c) {
  // A tab becomes \x09 and a backslash \x5c. Escaping the backslash keeps real escapes distinct
  // from text that looks like one, and an escaped newline cannot end the line early.
  if (c < ' ' || c >= 127 || c == '\\')
    p += scnprintf(p, e - p, "\\x%02x", c);
  else
    ext_append(p, e, static_cast<char>(c));
}

}  // namespace

size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len,
                          const char *text, size_t text_len) {
  char *p = buf;
  const char *e = buf + size;

  for (size_t i = 0; i < text_len; i++)
    ext_put(p, e, static_cast<unsigned char>(text[i]));
  ext_append(p, e, '\n');

  // Entries are separated by NUL bytes, and each becomes a line indented by one space: "A=1", NUL,
  // "B=2" gives the lines " A=1" and " B=2".
  if (dict_len) {
    bool line = true;
    for (size_t i = 0; i < dict_len; i++) {
      unsigned char c = static_cast<unsigned char>(dict[i]);
      if (line) {
        ext_append(p, e, ' ');
        line = false;
      }
      if (c == '\0') {
        ext_append(p, e, '\n');
        line = true;
        continue;
      }
      ext_put(p, e, c);
    }
    ext_append(p, e, '\n');
  }

  return p - buf;
}

// ---- Deferred work and readers ----------------------------------------------

namespace {

constexpr int PRINTK_PENDING_WAKEUP = 0x01;
constexpr int PRINTK_PENDING_OUTPUT = 0x02;

atomic_t printk_pending = ATOMIC_INIT(0);

void wake_up_klogd_work_func(irq_work *) {
  // Fetches and clears the bits in one atomic step, so a request made from here on is kept for the
  // next run.
  int pending = atomic_xchg(&printk_pending, 0);

  if (pending & PRINTK_PENDING_OUTPUT) {
    if (console_trylock())
      console_unlock();
  }

  if (pending & PRINTK_PENDING_WAKEUP)
    __wake_up(&log_wait, TASK_INTERRUPTIBLE, 0, nullptr);
}

irq_work wake_up_klogd_work = IRQ_WORK_INIT_LAZY(wake_up_klogd_work_func);

}  // namespace

// The wake-up goes through irq_work because printk may run with scheduler locks held, where waking
// a task directly could deadlock. With no waiter, nothing is queued.
void wake_up_klogd() {
  if (waitqueue_active(&log_wait)) {
    atomic_or(PRINTK_PENDING_WAKEUP, &printk_pending);
    irq_work_queue(&wake_up_klogd_work);
  }
}

void defer_console_output() {
  // The bit is set before the work is queued; otherwise the handler could run and find nothing to
  // do.
  atomic_or(PRINTK_PENDING_OUTPUT, &printk_pending);
  irq_work_queue(&wake_up_klogd_work);
}

// ---- Rate limits ---------------------------------------------------------------

// Its interval and burst are the sysctls printk_ratelimit and printk_ratelimit_burst.
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

// Zero in *caller_jiffies means not used yet, and passes. With HZ at 100, 25 ms round up to 3
// ticks, so the next call passes from the fourth tick on. The unsigned subtraction stays right
// when jiffies wraps.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs) {
  unsigned long elapsed = jiffies - *caller_jiffies;
  // The interval in ticks, rounded up.
  if (*caller_jiffies && elapsed <= DIV_ROUND_UP(interval_msecs, 1000 / HZ))
    return false;
  *caller_jiffies = jiffies;
  return true;
}

// ---- The ring's address, size and boot-time resize ------------------------------

char *log_buf_addr_get() { return log_buf; }
u32 log_buf_len_get() { return log_buf_len; }

namespace {

constexpr u64 LOG_BUF_LEN_MAX = 1ull << 31;
// The size asked for at boot, kept until setup_log_buf() has switched rings; 0 means no request.
u32 new_log_buf_len;

// Example: for 100000, __builtin_clz(99999) is 15, so the result is 1 << 17 = 131072. 0 and 1 are
// handled apart because __builtin_clz(0) is undefined. n must not exceed 2^31, which the cap in
// log_buf_len_setup() ensures.
u32 roundup_pow_of_two_u32(u32 n) { return n <= 1 ? 1 : 1u << (32 - __builtin_clz(n - 1)); }

}  // namespace

// Notes the request without allocating; a size no larger than the present ring is ignored.
// memparse() accepts suffixes, so "1M" asks for 1048576 bytes.
int log_buf_len_setup(char *str) {
  if (!str)
    return -EINVAL;

  u64 size = memparse(str, &str);
  if (size > LOG_BUF_LEN_MAX) {
    size = LOG_BUF_LEN_MAX;
    pr_err("log_buf over 2G is not supported.\n");
  }

  u32 len = static_cast<u32>(size);
  if (len)
    len = roundup_pow_of_two_u32(len);
  if (len > log_buf_len)
    new_log_buf_len = len;
  return 0;
}

// Once the ring has been switched, further calls return at once. After a failed allocation the
// request is kept, so a later call tries again.
void setup_log_buf(int early) {
  if (log_buf != static_log_buf || !new_log_buf_len)
    return;

  char *new_log_buf;
  if (early)
    new_log_buf = static_cast<char *>(__alloc_bootmem(new_log_buf_len, LOG_ALIGN, 0));
  else
    new_log_buf = static_cast<char *>(__alloc_bootmem_nopanic(new_log_buf_len, LOG_ALIGN, 0));

  if (unlikely(!new_log_buf)) {
    pr_err("log_buf_len: %lu bytes not available\n", static_cast<unsigned long>(new_log_buf_len));
    return;
  }

  u32 free;
  {
    logbuf_lock_guard lock;
    // Pointer, length and contents change under one hold of the log lock; a message stored between
    // the steps could otherwise be lost in the copy.
    log_buf_len = new_log_buf_len;
    log_buf = new_log_buf;
    new_log_buf_len = 0;
    free = LOG_BUF_LEN_DEFAULT - ring_next_idx;
    // Indices stay valid: the old ring becomes the start of the new one.
    memcpy(log_buf, static_log_buf, LOG_BUF_LEN_DEFAULT);
  }

  // Printed after the guard's scope, as pr_info() takes the log lock itself. free was computed
  // inside it, before these messages used any space.
  pr_info("log_buf_len: %u bytes\n", log_buf_len);
  pr_info("early log buf free: %u(%u%%)\n", free, (free * 100) / LOG_BUF_LEN_DEFAULT);
}

int ignore_loglevel_setup(char *) {
  ignore_loglevel = true;
  return 0;
}

// ---- Stack dump banners ----------------------------------------------------------

char dump_stack_arch_desc_str[128];

void dump_stack_set_arch_desc(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
  va_end(args);
}

}  // namespace zavik
