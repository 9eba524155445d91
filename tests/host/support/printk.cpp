// Host capture of kernel messages for tests: a reader of the real log that
// waits on the log wait queue like any reader and, each time printk wakes
// the readers, copies the new records into host::printk_messages. A record
// that began with a level marker is shown with it again, so a test sees
// what was printed and at which level.
#include <host/printk.h>
#include <zavik/irqflags.h>
#include <zavik/list.h>
#include <zavik/string.h>
#include <zavik/wait.h>

#include "../../../kernel/printk/internal.h"

namespace zavik {

host::printk_log host::printk_messages;

namespace {

u64 capture_seq;
u32 capture_idx;

void capture_append(const char *s, size_t n) {
  host::printk_log &log = host::printk_messages;
  size_t room = sizeof(log.text) - 1 - log.len;
  if (n > room)
    n = room;
  memcpy(log.text + log.len, s, n);
  log.len += n;
  log.text[log.len] = 0;
}

void capture_sync() {
  irq_save_guard irq;
  if (capture_seq < ring_first_seq) {
    capture_seq = ring_first_seq;
    capture_idx = ring_first_idx;
  }
  while (capture_seq < ring_next_seq) {
    const printk_log *msg = log_from_idx(capture_idx);
    if (msg->flags() & record_flag_prefix) {
      char marker[2] = {KERN_SOH_ASCII, static_cast<char>('0' + msg->level())};
      capture_append(marker, 2);
    }
    capture_append(log_text(msg), msg->text_len);
    if (msg->flags() & record_flag_newline)
      capture_append("\n", 1);
    host::printk_messages.count++;
    capture_idx = log_next(capture_idx);
    capture_seq++;
  }
}

int capture_wake(wait_queue_entry *, unsigned, int, void *) {
  capture_sync();
  return 0;
}

wait_queue_entry capture_entry = {0, nullptr, capture_wake, LIST_HEAD_INIT(capture_entry.entry)};

// Host test code may use a constructor: the reader is in place before any
// test prints.
struct capture_registration {
  capture_registration() { list_add_tail(&capture_entry.entry, &log_wait.head); }
} registration;

}  // namespace

void host::reset_printk() {
  irq_save_guard irq;
  printk_messages.count = 0;
  printk_messages.len = 0;
  printk_messages.text[0] = 0;
  capture_seq = ring_next_seq;
  capture_idx = ring_next_idx;
}

}  // namespace zavik
