// Safe paths of printk: the printing-context word, and the two side buffers
// that catch messages printed where the log cannot be taken (inside the log
// code itself, or in non-maskable context). Interrupt work replays them into
// the log later, line by line.
#include "internal.h"

#include <zavik/atomic.h>
#include <zavik/irq_work.h>
#include <zavik/kernel.h>
#include <zavik/list.h>
#include <zavik/string.h>

namespace zavik {

u32 printk_context;

namespace {

constexpr size_t SAFE_LOG_BUF_LEN = 8192;
constexpr size_t SAFE_LOG_TEXT_LEN = 8172;

struct safe_log_buffer {
  atomic_t len;  // bytes used; grown by compare-and-exchange
  atomic_t message_lost;
  irq_work work;  // replays the buffer into the log
  unsigned char buffer[SAFE_LOG_TEXT_LEN];
};
static_assert(sizeof(void *) != 4 || sizeof(safe_log_buffer) == SAFE_LOG_BUF_LEN);

safe_log_buffer nmi_print_seq;
safe_log_buffer safe_print_seq;
bool safe_flush_ready;

void queue_flush_work(safe_log_buffer *s) {
  if (safe_flush_ready)
    irq_work_queue(&s->work);
}

// Appends to the side buffer; the text stays unformatted by the log until
// the flush replays it.
int printk_safe_log_store(safe_log_buffer *s, const char *fmt, va_list args) {
  for (;;) {
    int len = atomic_read(&s->len);

    // The trailing NUL is not counted in len.
    if (len >= static_cast<int>(sizeof(s->buffer)) - 1) {
      atomic_inc(&s->message_lost);
      queue_flush_work(s);
      return 0;
    }

    va_list ap;
    va_copy(ap, args);
    int add = vscnprintf(reinterpret_cast<char *>(s->buffer) + len, sizeof(s->buffer) - len, fmt, ap);
    va_end(ap);
    if (!add)
      return 0;

    // A flush emptied the buffer meanwhile: write again at the new end.
    if (atomic_cmpxchg(&s->len, len, len + add) != len)
      continue;

    queue_flush_work(s);
    return add;
  }
}

void printk_safe_flush_line(const char *text, int len) { printk_deferred("%.*s", len, text); }

// Prints the buffer line by line: a newline ends a line, and so does a level
// marker that is not at a line's start. Returns the bytes handled.
int printk_safe_flush_buffer(const char *start, size_t len) {
  const char *c = start;
  const char *end = start + len;
  bool header = true;

  while (c < end) {
    if (*c == '\n') {
      printk_safe_flush_line(start, static_cast<int>(c - start + 1));
      start = ++c;
      header = true;
      continue;
    }

    if (c + 1 < end && printk_get_level(c)) {
      if (header) {
        c = printk_skip_level(c);
        continue;
      }
      printk_safe_flush_line(start, static_cast<int>(c - start));
      start = c++;
      header = true;
      continue;
    }

    header = false;
    c++;
  }

  // A final partial line, unless it is only a marker.
  if (start < end && !header) {
    static const char newline[] = KERN_CONT "\n";
    printk_safe_flush_line(start, static_cast<int>(end - start));
    printk_safe_flush_line(newline, static_cast<int>(strlen(newline)));
  }

  return static_cast<int>(len);
}

void report_message_lost(safe_log_buffer *s) {
  int lost = atomic_xchg(&s->message_lost, 0);
  if (lost)
    printk_deferred("Lost %d message(s)!\n", lost);
}

void __printk_safe_flush(irq_work *work) {
  safe_log_buffer *s = container_of(work, safe_log_buffer, work);
  irq_save_guard irq;

  size_t i = 0;
  for (;;) {
    size_t len = atomic_read(&s->len);

    if (len > sizeof(s->buffer) || (i && i >= len)) {
      static const char msg[] = "printk_safe_flush: internal error\n";
      printk_safe_flush_line(msg, sizeof(msg) - 1);
      len = 0;
    }
    if (!len)
      break;  // already flushed

    i += printk_safe_flush_buffer(reinterpret_cast<const char *>(s->buffer) + i, len - i);

    // Empty the buffer only if nothing was added while it was printed;
    // otherwise print the new part too.
    if (atomic_cmpxchg(&s->len, static_cast<int>(len), 0) == static_cast<int>(len))
      break;
  }

  report_message_lost(s);
}

}  // namespace

int vprintk_nmi(const char *fmt, va_list args) { return printk_safe_log_store(&nmi_print_seq, fmt, args); }

int vprintk_safe(const char *fmt, va_list args) {
  return printk_safe_log_store(&safe_print_seq, fmt, args);
}

int vprintk_func(const char *fmt, va_list args) {
  u32 ctx = printk_context;

  // Non-maskable context that may log directly: store now, print later.
  if (ctx & PRINTK_NMI_DIRECT_CONTEXT_MASK) {
    int len;
    {
      logbuf_lock_guard lock;
      len = vprintk_store(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
    }
    defer_console_output();
    return len;
  }

  if (ctx & PRINTK_NMI_CONTEXT_MASK)
    return vprintk_nmi(fmt, args);

  if (ctx & PRINTK_SAFE_CONTEXT_MASK)
    return vprintk_safe(fmt, args);

  return vprintk_default(fmt, args);
}

void printk_safe_flush() {
  __printk_safe_flush(&nmi_print_seq.work);
  __printk_safe_flush(&safe_print_seq.work);
}

void printk_safe_flush_on_panic() { printk_safe_flush(); }

void printk_safe_init() {
  init_irq_work(&nmi_print_seq.work, __printk_safe_flush);
  init_irq_work(&safe_print_seq.work, __printk_safe_flush);
  safe_flush_ready = true;
  // Whatever was caught before the work records existed.
  printk_safe_flush();
}

void __printk_safe_enter() { printk_context++; }
void __printk_safe_exit() { printk_context--; }

void printk_nmi_enter() { printk_context |= PRINTK_NMI_CONTEXT_MASK; }
void printk_nmi_exit() { printk_context &= ~PRINTK_NMI_CONTEXT_MASK; }

void printk_nmi_direct_enter() {
  if (printk_context & PRINTK_NMI_CONTEXT_MASK)
    printk_context |= PRINTK_NMI_DIRECT_CONTEXT_MASK;
}
void printk_nmi_direct_exit() { printk_context &= ~PRINTK_NMI_DIRECT_CONTEXT_MASK; }

}  // namespace zavik
