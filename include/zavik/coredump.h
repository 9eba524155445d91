// Core dumps: the parameters of one dump and the positioned writes the
// executable format's core writer makes with them.
#pragma once

#include <zavik/atomic.h>
#include <zavik/completion.h>
#include <zavik/types.h>

namespace zavik {

struct file;
struct task_struct;

// The dump rendezvous: each other user of the space links itself after the
// dumper in its exit path and sleeps until the dump is over, which clears
// its task pointer.
struct core_thread {
  task_struct *task;
  core_thread *next;
};
struct core_state {
  atomic_t nr_threads;  // users still to arrive
  core_thread dumper;
  completion startup;   // the last one has arrived
};
struct pt_regs;
struct siginfo;

struct coredump_params {
  const ::zavik::siginfo *siginfo;
  pt_regs *regs;
  ::zavik::file *file;
  unsigned long limit;     // the core-size limit in bytes
  unsigned long mm_flags;  // the space's flag word as read at the start
  loff_t written;          // bytes written
  loff_t pos;              // written and skipped bytes
};

// Each returns 1, or 0 when the limit would be passed, a signal is pending
// or a write failed.
int dump_emit(coredump_params *cprm, const void *addr, int nr);
int dump_skip(coredump_params *cprm, size_t nr);
int dump_align(coredump_params *cprm, int align);
// Extends a seekable file to the current position.
void dump_truncate(coredump_params *cprm);
// The ELF format's core writer: true when a dump was written (even partly).
int elf_core_dump(coredump_params *cprm);
// A task killed by a signal whose default action dumps core.
void do_coredump(const siginfo *info);

}  // namespace zavik
