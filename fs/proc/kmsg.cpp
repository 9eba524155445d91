// /proc/kmsg: the kernel log's reader for a logging daemon. Every operation
// is the log's own action, asked for as "from /proc".
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/poll.h>
#include <zavik/proc_fs.h>
#include <zavik/syslog.h>
#include <zavik/wait.h>

namespace zavik {

// Hands open, read, poll and release to do_syslog and keeps no state of its own; pollers queue on
// log_wait, and the log's unread size decides both what poll reports and whether a non-blocking
// read goes on.
extern wait_queue_head log_wait;

namespace {

int kmsg_open(inode *, file *) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

int kmsg_release(inode *, file *) {
  (void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
  return 0;
}

ssize_t kmsg_read(file *file, char __user *buf, size_t count, loff_t *) {
  // The read action sleeps while the log is empty, so a non-blocking reader asks for the unread
  // size first: 0 gives -EAGAIN, another answer goes on to the read.
  if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
    return -EAGAIN;
  return do_syslog(SYSLOG_ACTION_READ, buf, static_cast<int>(count), SYSLOG_FROM_PROC);
}

unsigned kmsg_poll(file *file, poll_table_struct *wait) {
  // Queued before the size is asked, so text arriving in between still wakes the poller.
  poll_wait(file, &log_wait, wait);
  if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
    return POLLIN | POLLRDNORM;
  return 0;
}

const file_operations proc_kmsg_operations = {
    .llseek = generic_file_llseek,
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};

}  // namespace

int proc_kmsg_init() {
  proc_create("kmsg", S_IRUSR, nullptr, &proc_kmsg_operations);
  return 0;
}
fs_initcall(proc_kmsg_init);

}  // namespace zavik
