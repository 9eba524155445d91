// What the page-cache files of mm/ share: small helpers over the task and
// the I/O cursor.
#pragma once

#include <zavik/mm.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/signal.h>
#include <zavik/uio.h>

namespace zavik {

// A SIGKILL is queued for the current task.
inline bool fatal_signal_pending_current() { return fatal_signal_pending(current); }

// Shortens the cursor to at most count bytes.
inline void iov_iter_truncate(iov_iter *i, u64 count) {
  if (i->count > count)
    i->count = static_cast<size_t>(count);
}

// The current task's file-size limit; RLIM_INFINITY when unlimited.
inline unsigned long fsize_limit() {
  signal_struct *sig = current->signal;
  return sig ? sig->rlim[RLIMIT_FSIZE].rlim_cur : RLIM_INFINITY;
}

}  // namespace zavik
