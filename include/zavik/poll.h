// Poll tables: how a file's poll operation registers the caller on its wait
// queues, and the event bits it reports.
#pragma once

#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct file;
struct poll_table_struct;

using poll_queue_proc = void (*)(file *filp, wait_queue_head *wait_address, poll_table_struct *p);

struct poll_table_struct {
  poll_queue_proc _qproc;
  unsigned long _key;
};
using poll_table = poll_table_struct;

// Event bits (the processor's user interface).
inline constexpr unsigned POLLIN = 0x0001, POLLPRI = 0x0002, POLLOUT = 0x0004, POLLERR = 0x0008,
                          POLLHUP = 0x0010, POLLNVAL = 0x0020, POLLRDNORM = 0x0040, POLLRDBAND = 0x0080,
                          POLLWRNORM = POLLOUT, POLLWRBAND = 0x0100,
                          POLLMSG = 0x0400, POLLFREE = 0x4000;

// The reason codes of an I/O-readiness signal (kill_fasync's band).
inline constexpr int POLL_IN = 1, POLL_OUT = 2, POLL_MSG = 3, POLL_ERR = 4, POLL_PRI = 5, POLL_HUP = 6;

// poll's user record.
struct pollfd {
  int fd;
  short events;
  short revents;  // output
};
static_assert(sizeof(pollfd) == 8, "poll records are 8 bytes");

struct timespec64;
struct sigset_t;
// Timer slack for a wait until the absolute monotonic end: 0 for real-time
// tasks, else 0.1 % (0.5 % when niced) of what is left, at most 100 ms and
// at least the task's own slack.
u64 select_estimate_accuracy(timespec64 *end);
// A temporary blocked set for the call (16 bytes, SIGKILL and SIGSTOP
// dropped); the old one goes to saved_sigmask. -EINVAL, -EFAULT.
int set_user_sigmask(const sigset_t __user *usigmask, size_t sigsetsize, bool *installed);
// Interrupted: the old set comes back after the signal's handler; else now.
void restore_user_sigmask(bool installed, bool interrupted);

inline void poll_wait(file *filp, wait_queue_head *wait_address, poll_table *p) {
  if (p && p->_qproc && wait_address)
    p->_qproc(filp, wait_address, p);
}

}  // namespace zavik

#define wake_up_interruptible_poll(x, m) \
  ::zavik::__wake_up((x), ::zavik::TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(static_cast<unsigned long>(m)))
#define wake_up_interruptible_sync_poll(x, m)                     \
  ::zavik::__wake_up_sync_key((x), ::zavik::TASK_INTERRUPTIBLE, 1, \
                              reinterpret_cast<void *>(static_cast<unsigned long>(m)))
#define wake_up_poll(x, m) \
  ::zavik::__wake_up((x), ::zavik::TASK_NORMAL, 1, reinterpret_cast<void *>(static_cast<unsigned long>(m)))
