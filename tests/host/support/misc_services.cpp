// Host halves of the possible-processor mask, random numbers, the crash log's boot-memory hooks and
// sequence files. Random numbers are a fixed
// pseudo-random sequence so tests repeat.
#include <host/services.h>
#include <zavik/cpumask.h>
#include <zavik/crashlog.h>
#include <zavik/errno.h>
#include <zavik/kobject.h>
#include <zavik/proc_fs.h>
#include <zavik/random.h>
#include <zavik/seq_file.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace zavik {

namespace {
u32 rnd_state = 0x2545f491;

u32 next_random() {
  u32 x = rnd_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return rnd_state = x;
}
}  // namespace

// Processor 0, the one possible processor (the interrupt layer's own test
// defines it as the target does).
extern __weak const cpumask __cpu_possible_mask;
const cpumask __cpu_possible_mask = {{1}};

// No /sys/module on the host: built-in drivers find no module directory.
__weak kset *module_kset;

__weak u32 get_random_u32() { return next_random(); }  // the random driver's own test has the real one
u32 prandom_u32() { return next_random(); }

// The crash log's boot-memory hooks: the host keeps no crash log.
__weak void crashlog_init_memblock(phys_addr_t, phys_addr_t) {}
__weak void crashlog_init_bootmem(bootmem_data *) {}

// The stand-in keeps its text buffer in the record's private data.
namespace {
seq_file the_seq;

void seq_add(seq_file *m, const char *s, size_t len) {
  auto *b = static_cast<host::seq_buffer *>(m->private_data);
  size_t room = sizeof(b->buf) - 1 - b->count;
  if (len > room)
    len = room;
  memcpy(b->buf + b->count, s, len);
  b->count += len;
  b->buf[b->count] = 0;
}
}  // namespace

seq_file *host::seq_open(seq_buffer *b) {
  b->count = 0;
  b->buf[0] = 0;
  the_seq.private_data = b;
  return &the_seq;
}

__weak void seq_printf(seq_file *m, const char *fmt, ...) {
  char tmp[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(tmp, sizeof(tmp), fmt, ap);
  va_end(ap);
  if (n > 0)
    seq_add(m, tmp, static_cast<size_t>(n) < sizeof(tmp) ? n : sizeof(tmp) - 1);
}

__weak void seq_puts(seq_file *m, const char *s) { seq_add(m, s, strlen(s)); }
__weak void seq_putc(seq_file *m, char c) { seq_add(m, &c, 1); }

// Programs without /proc: a file registered there is never opened.
__weak int seq_open(file *, const seq_operations *) { return -ENODEV; }
__weak int seq_release(inode *, file *) { return 0; }
__weak proc_dir_entry *proc_create(const char *, umode_t, proc_dir_entry *, const file_operations *) {
  return nullptr;
}

}  // namespace zavik
