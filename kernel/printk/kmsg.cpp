// Readers of the log ring: the /dev/kmsg file operations (one record per
// read, in the structured form, with a position per open file; writes inject
// lines), the syslog call with its shared read position and console-level
// actions, and the dump clients that the panic, oops and reboot paths hand
// the newest records to.
#include "internal.h"

#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/kmsg_dump.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/poll.h>
#include <zavik/ratelimit.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/syslog.h>
#include <zavik/uaccess.h>

namespace zavik {

// Nonzero makes syslog_action_restricted() answer true for every action, so reading the whole log
// or asking its size also needs a capability.
int dmesg_restrict = 1;

namespace {

// Open flags and seek origins of this processor's interface.
constexpr u32 OPEN_ACCMODE = 0x3;
constexpr u32 OPEN_WRONLY = 0x1;
constexpr u32 OPEN_NONBLOCK = 0x80;
constexpr int SEEK_ORIGIN_SET = 0, SEEK_ORIGIN_END = 2, SEEK_ORIGIN_DATA = 3;

// The rendering area of syslog reads: one stored line with its prefix.
constexpr size_t SYSLOG_TEXT_MAX = LOG_LINE_MAX + PREFIX_MAX;

// The log lock taken and released in the middle of a function.
struct log_lock_state {
  unsigned long flags;
  // The saved flags live in the object, so each lock() needs its unlock() before the next lock();
  // otherwise the caller's interrupt state would be overwritten.
  void lock() {
    local_irq_save(flags);
    __printk_safe_enter();
  }
  void unlock() {
    __printk_safe_exit();
    local_irq_restore(flags);
  }
};

// True sends check_syslog_permissions() on to look for a capability. Unknown action numbers count
// as restricted too, so a system call without capabilities gets -EPERM for them, not -EINVAL.
bool syslog_action_restricted(int type) {
  if (dmesg_restrict)
    return true;
  // Reading the whole log and asking its size stay open unless restricted.
  return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

bool syslog_admin_warned;

}  // namespace

// Returns 0 or -EPERM. do_syslog() asks for each request; devkmsg_open() asks once per open for
// reading, as SYSLOG_ACTION_READ_ALL, so access to /dev/kmsg follows dmesg_restrict as well.
int check_syslog_permissions(int type, int source) {
  // /proc/kmsg checks its readers once, when it is opened.
  if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
    return 0;
  if (!syslog_action_restricted(type))
    return 0;
  if (capable(CAP_SYSLOG))
    return 0;
  // CAP_SYS_ADMIN is accepted in place of CAP_SYSLOG. Testing CAP_SYSLOG first keeps the warning
  // away from tasks that hold both.
  if (capable(CAP_SYS_ADMIN)) {
    if (!syslog_admin_warned) {
      syslog_admin_warned = true;
      char comm[TASK_COMM_LEN];
      pr_warn("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
              __get_task_comm(comm, sizeof(comm), current), task_pid_nr(current));
    }
    return 0;
  }
  return -EPERM;
}

// ---- The /dev/kmsg write mode ---------------------------------------------------

int devkmsg_sysctl_set_loglvl(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  char old_str[DEVKMSG_STR_MAX_SIZE];
  unsigned int old = 0;
  if (write) {
    // A mode locked by control_devkmsg() refuses writes before the word is touched; reads still
    // show it.
    if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
      return -EINVAL;
    // proc_dostring() overwrites the word and __control_devkmsg() the mode, so both are saved here
    // and put back together if the input is rejected.
    old = devkmsg_log;
    strncpy(old_str, devkmsg_log_str, DEVKMSG_STR_MAX_SIZE);
  }
  int err = proc_dostring(table, write, buffer, lenp, ppos);
  if (err)
    return err;
  if (write) {
    // __control_devkmsg() matches a prefix and returns its length, so the length test is what
    // rejects trailing text. "on" plus a newline gives err 2 and *lenp 3 and passes; "only" plus a
    // newline also gives 2, but *lenp is 5, so mode and word are restored.
    err = __control_devkmsg(devkmsg_log_str);
    // The word and exactly one byte more (normally a newline), nothing else.
    if (err < 0 || static_cast<size_t>(err) + 1 != *lenp) {
      devkmsg_log = old;
      strncpy(devkmsg_log_str, old_str, DEVKMSG_STR_MAX_SIZE);
      return -EINVAL;
    }
  }
  return 0;
}

// ---- /dev/kmsg --------------------------------------------------------------------

namespace {

constexpr size_t KMSG_READER_BUF = CONSOLE_EXT_LOG_MAX;

// State of one open file. The mutex serializes readers sharing that file, because buf stays in use
// after the log lock is released.
struct kmsg_reader {
  // The next record to return. idx, its byte offset in the ring, has meaning only while seq is not
  // below ring_first_seq; after that the bytes may belong to other records.
  u64 seq;
  u32 idx;
  ratelimit_state rs;
  mutex lock;
  char buf[KMSG_READER_BUF];
};

// Starts the file at the oldest record in the ring, not at the clear position. With the mode off,
// opening fails for readers and writers alike.
int devkmsg_open(inode *, file *file) {
  if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
    return -EPERM;
  // A writer alone needs no permission; readers need that of reading the log.
  if ((file->f_flags & OPEN_ACCMODE) != OPEN_WRONLY) {
    int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
    if (err)
      return err;
  }
  auto *user = static_cast<kmsg_reader *>(kmalloc(sizeof(kmsg_reader), GFP_KERNEL));
  if (!user)
    return -ENOMEM;
  ratelimit_state_init(&user->rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
  // Leaves the report of suppressed lines to devkmsg_release() instead of printing it during
  // writes.
  user->rs.flags |= RATELIMIT_MSG_ON_RELEASE;
  mutex_init(&user->lock);
  {
    // Both halves of the position are read under one lock; if a record were dropped between the
    // two reads, idx would belong to a different record than seq.
    logbuf_lock_guard guard;
    user->seq = ring_first_seq;
    user->idx = ring_first_idx;
  }
  file->private_data = user;
  return 0;
}

int devkmsg_release(inode *, file *file) {
  auto *user = static_cast<kmsg_reader *>(file->private_data);
  if (!user)
    return 0;
  if (user->rs.missed) {
    char comm[TASK_COMM_LEN];
    pr_warn("%s: %d output lines suppressed due to ratelimiting\n", __get_task_comm(comm, sizeof(comm), current),
            user->rs.missed);
  }
  kfree(user);
  file->private_data = nullptr;
  return 0;
}

// Renders one record into user->buf under the log lock and copies it out after the release, since
// copy_to_user() may fault and sleep.
ssize_t devkmsg_read(file *file, char __user *buf, size_t count, loff_t *) {
  auto *user = static_cast<kmsg_reader *>(file->private_data);
  if (!user)
    return -EBADF;
  ssize_t ret = mutex_lock_interruptible(&user->lock);
  if (ret)
    return ret;

  log_lock_state log;
  log.lock();
  // Equality means that nothing is left to read. The test is repeated under the lock after each
  // wake-up, because the wait condition is evaluated without it.
  while (user->seq == ring_next_seq) {
    if (file->f_flags & OPEN_NONBLOCK) {
      log.unlock();
      ret = -EAGAIN;
      goto out;
    }
    log.unlock();
    ret = wait_event_interruptible(log_wait, user->seq != ring_next_seq);
    if (ret)
      goto out;
    log.lock();
  }

  // This check must precede log_from_idx(), as a stale idx may point into the middle of a newer
  // record. Example: a reader at 40 with ring_first_seq 100 gets -EPIPE and is moved to 100, where
  // its next read goes on.
  if (user->seq < ring_first_seq) {
    // Records were overwritten: say so once, then go on with the oldest.
    user->idx = ring_first_idx;
    user->seq = ring_first_seq;
    log.unlock();
    ret = -EPIPE;
    goto out;
  }

  {
    const printk_log *msg = log_from_idx(user->idx);
    size_t len = msg_print_ext_header(user->buf, sizeof(user->buf), msg, user->seq);
    len += msg_print_ext_body(user->buf + len, sizeof(user->buf) - len, log_dict(msg), msg->dict_len,
                              log_text(msg), msg->text_len);
    // The position moves on before the copy, so a call that ends in -EINVAL for a short buffer, or
    // in -EFAULT, has still consumed the record.
    user->idx = log_next(user->idx);
    user->seq++;
    log.unlock();

    if (len > count)
      ret = -EINVAL;
    else if (copy_to_user(buf, user->buf, len))
      ret = -EFAULT;
    else
      ret = static_cast<ssize_t>(len);
  }
out:
  mutex_unlock(&user->lock);
  return ret;
}

// Turns one write into one printk_emit() call. Lines dropped because the mode is off or the limit
// is reached still report count bytes, so the writer sees no error and has no reason to retry.
ssize_t devkmsg_write(file *file, const char __user *buf, size_t count, loff_t *) {
  auto *user = static_cast<kmsg_reader *>(file->private_data);
  if (!user || count > LOG_LINE_MAX)
    return -EINVAL;
  if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
    return static_cast<ssize_t>(count);
  // Not "on": each open file may inject a burst of lines per interval.
  if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON)) {
    char comm[TASK_COMM_LEN];
    if (!___ratelimit(&user->rs, __get_task_comm(comm, sizeof(comm), current)))
      return static_cast<ssize_t>(count);
  }

  // The extra byte holds the terminator that simple_strtoul() and "%s" need.
  char *text = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
  if (!text)
    return -ENOMEM;
  if (copy_from_user(text, buf, count)) {
    kfree(text);
    return -EFAULT;
  }
  text[count] = '\0';

  // A "<N>" prefix sets the level (low 3 bits) and facility (bits 3-10);
  // the kernel's facility 0 is not available to user space.
  int level = default_message_loglevel;
  int facility = 1;
  char *line = text;
  if (line[0] == '<' && line[1] >= '0' && line[1] <= '9') {
    char *endp = nullptr;
    // For "<30>up", u is 30: the level is 30 & 7 = 6, the facility 30 >> 3 = 3, and the text
    // becomes "up". "<6>up" sets level 6 and leaves the facility at 1. Without a closing '>' the
    // whole text is logged with the defaults.
    unsigned long u = simple_strtoul(line + 1, &endp, 10);
    if (endp && *endp == '>') {
      level = static_cast<int>(u & 7);
      if ((u >> 3) & 0xff)
        facility = static_cast<int>((u >> 3) & 0xff);
      line = endp + 1;
    }
  }
  // Going through "%s" keeps percent signs in user text from being taken as conversions. The
  // nonzero facility keeps vprintk_store() from looking for level markers in it.
  printk_emit(facility, level, nullptr, 0, "%s", line);
  kfree(text);
  return static_cast<ssize_t>(count);
}

unsigned int devkmsg_poll(file *file, poll_table_struct *wait) {
  auto *user = static_cast<kmsg_reader *>(file->private_data);
  if (!user)
    return POLLERR | POLLNVAL;
  // Registering on the queue comes before the test, so that a record stored between the two still
  // wakes the poller.
  poll_wait(file, &log_wait, wait);
  logbuf_lock_guard guard;
  unsigned int ret = 0;
  // An overtaken reader counts as readable, with error bits added, because its next read returns
  // -EPIPE instead of blocking.
  if (user->seq < ring_next_seq) {
    ret = POLLIN | POLLRDNORM;
    if (user->seq < ring_first_seq)
      ret |= POLLERR | POLLPRI;
  }
  return ret;
}

// Jumps to one of three ring positions and returns 0, not a byte position. Offsets other than 0
// are refused, since the file is addressed by records.
loff_t devkmsg_llseek(file *file, loff_t offset, int whence) {
  auto *user = static_cast<kmsg_reader *>(file->private_data);
  if (!user)
    return -EBADF;
  if (offset)
    return -ESPIPE;
  logbuf_lock_guard guard;
  switch (whence) {
    case SEEK_ORIGIN_SET:
      user->idx = ring_first_idx;
      user->seq = ring_first_seq;
      return 0;
    case SEEK_ORIGIN_DATA:
      // The first record syslog's "clear" left.
      user->idx = ring_clear_idx;
      user->seq = ring_clear_seq;
      return 0;
    case SEEK_ORIGIN_END:
      user->idx = ring_next_idx;
      user->seq = ring_next_seq;
      return 0;
    default:
      return -EINVAL;
  }
}

}  // namespace

const file_operations kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .write = devkmsg_write,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};

// ---- syslog ------------------------------------------------------------------------

namespace {

// Copies rendered text from the shared read position and consumes it. Returns the bytes copied, 0
// if nothing was left, or an error if the first copy failed; a later fault returns the bytes
// delivered before it.
int syslog_print(char __user *buf, int size) {
  char *text = static_cast<char *>(kmalloc(SYSLOG_TEXT_MAX, GFP_KERNEL));
  if (!text)
    return -ENOMEM;
  int len = 0;
  log_lock_state log;
  while (size > 0) {
    log.lock();
    if (syslog_read_seq < ring_first_seq) {
      // Overwritten records are skipped silently.
      syslog_read_seq = ring_first_seq;
      syslog_read_idx = ring_first_idx;
      syslog_read_partial = 0;
    }
    if (syslog_read_seq == ring_next_seq) {
      log.unlock();
      break;
    }
    // Kept because syslog_read_partial is reset or advanced below, while the copy still needs the
    // offset at which this piece starts.
    size_t skip = syslog_read_partial;
    const printk_log *msg = log_from_idx(syslog_read_idx);
    size_t n = msg_print_text(msg, true, text, SYSLOG_TEXT_MAX);
    // Example: records of 60 and 50 bytes and a size of 80. The first is copied; the second does
    // not fit in the remaining 20, so the call returns 60. A next call with size 20 returns 20
    // bytes of the second and sets syslog_read_partial to 20, and the call after that goes on from
    // there.
    if (n - syslog_read_partial <= static_cast<size_t>(size)) {
      // The rest of the record fits.
      syslog_read_idx = log_next(syslog_read_idx);
      syslog_read_seq++;
      n -= syslog_read_partial;
      syslog_read_partial = 0;
    } else if (!len) {
      // Part of it, at the start of this call.
      n = static_cast<size_t>(size);
      syslog_read_partial += static_cast<u32>(n);
    } else {
      n = 0;
    }
    log.unlock();

    if (!n)
      break;
    if (copy_to_user(buf, text + skip, n)) {
      if (!len)
        len = -EFAULT;
      break;
    }
    len += static_cast<int>(n);
    size -= static_cast<int>(n);
    buf += n;
  }
  kfree(text);
  return len;
}

// Returns the newest whole records after the clear position that fit in size, oldest first. The
// shared read position is neither used nor moved.
int syslog_print_all(char __user *buf, int size, bool clear) {
  char *text = static_cast<char *>(kmalloc(SYSLOG_TEXT_MAX, GFP_KERNEL));
  if (!text)
    return -ENOMEM;
  log_lock_state log;
  log.lock();

  // Measure from the clear position, then drop the oldest until it fits.
  size_t total = 0;
  u64 seq = ring_clear_seq;
  u32 idx = ring_clear_idx;
  while (seq < ring_next_seq) {
    total += msg_print_text(log_from_idx(idx), true, nullptr, 0);
    idx = log_next(idx);
    seq++;
  }
  seq = ring_clear_seq;
  idx = ring_clear_idx;
  // Example: measures of 100, 80 and 60 bytes with size 150. Dropping the first brings the total
  // from 240 to 140, so copying starts at the second.
  while (total > static_cast<size_t>(size) && seq < ring_next_seq) {
    total -= msg_print_text(log_from_idx(idx), true, nullptr, 0);
    idx = log_next(idx);
    seq++;
  }

  // Fixes the end of the copy, so that records stored while the lock is released cannot prolong
  // the loop.
  const u64 next_seq = ring_next_seq;
  int len = 0;
  while (len >= 0 && seq < next_seq) {
    size_t textlen = msg_print_text(log_from_idx(idx), true, text, SYSLOG_TEXT_MAX);
    idx = log_next(idx);
    seq++;
    // A rendered record is never longer than its measure: what was
    // measured to fit still fits.
    if (textlen > static_cast<size_t>(size - len))
      break;
    // The copy may sleep, so the lock is dropped. Records can be overwritten meanwhile, which is
    // why seq is compared with ring_first_seq again after relocking.
    log.unlock();
    if (copy_to_user(buf + len, text, textlen))
      len = -EFAULT;
    else
      len += static_cast<int>(textlen);
    log.lock();
    if (seq < ring_first_seq) {
      seq = ring_first_seq;
      idx = ring_first_idx;
    }
  }

  if (clear) {
    // Clearing moves a marker and leaves the records in the ring, where /dev/kmsg still returns
    // them.
    ring_clear_seq = ring_next_seq;
    ring_clear_idx = ring_next_idx;
  }
  log.unlock();
  kfree(text);
  return len;
}

}  // namespace

// source separates /proc/kmsg from the system call. It affects the permission check and the unit
// of SYSLOG_ACTION_SIZE_UNREAD.
int do_syslog(int type, char __user *buf, int len, int source) {
  int error = check_syslog_permissions(type, source);
  if (error)
    return error;

  switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
      return 0;
    case SYSLOG_ACTION_READ:
      if (!buf || len < 0)
        return -EINVAL;
      if (!len)
        return 0;
      if (!access_ok(buf, static_cast<unsigned long>(len)))
        return -EFAULT;
      // Another reader may consume the text between this wait and the lock in syslog_print(); the
      // call then returns 0.
      error = static_cast<int>(wait_event_interruptible(log_wait, syslog_read_seq != ring_next_seq));
      if (error)
        return error;
      return syslog_print(buf, len);
    case SYSLOG_ACTION_READ_CLEAR:
    case SYSLOG_ACTION_READ_ALL:
      if (!buf || len < 0)
        return -EINVAL;
      if (!len)
        return 0;
      if (!access_ok(buf, static_cast<unsigned long>(len)))
        return -EFAULT;
      return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR: {
      logbuf_lock_guard guard;
      ring_clear_seq = ring_next_seq;
      ring_clear_idx = ring_next_idx;
      return 0;
    }
    case SYSLOG_ACTION_CONSOLE_OFF:
      // Saves the level on the first of several OFF requests only; a second save would store the
      // lowered level, and ON could not bring the earlier one back.
      if (saved_console_loglevel == LOGLEVEL_DEFAULT)
        saved_console_loglevel = console_loglevel;
      console_loglevel = minimum_console_loglevel;
      return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
      if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
        console_loglevel = saved_console_loglevel;
        saved_console_loglevel = LOGLEVEL_DEFAULT;
      }
      return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
      if (len < 1 || len > 8)
        return -EINVAL;
      // len carries the level here. After the range check it is raised to the minimum if needed,
      // and the saved level is discarded so that a later ON does not undo this choice.
      if (len < minimum_console_loglevel)
        len = minimum_console_loglevel;
      console_loglevel = len;
      saved_console_loglevel = LOGLEVEL_DEFAULT;
      return 0;
    case SYSLOG_ACTION_SIZE_UNREAD: {
      logbuf_lock_guard guard;
      if (syslog_read_seq < ring_first_seq) {
        syslog_read_seq = ring_first_seq;
        syslog_read_idx = ring_first_idx;
        syslog_read_partial = 0;
      }
      // This source gets a number of records; the system call gets bytes of rendered text.
      if (source == SYSLOG_FROM_PROC)
        return static_cast<int>(ring_next_seq - syslog_read_seq);
      size_t total = 0;
      u64 seq = syslog_read_seq;
      u32 idx = syslog_read_idx;
      while (seq < ring_next_seq) {
        total += msg_print_text(log_from_idx(idx), true, nullptr, 0);
        idx = log_next(idx);
        seq++;
      }
      // The first record may be partly read: 200 bytes measured with 20 already returned gives
      // 180.
      return static_cast<int>(total - syslog_read_partial);
    }
    case SYSLOG_ACTION_SIZE_BUFFER:
      return static_cast<int>(log_buf_len);
    default:
      return -EINVAL;
  }
}

ZAVIK_ASM_LINKAGE long sys_syslog(int type, char __user *buf, int len) {
  return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}

// ---- Dump clients ----------------------------------------------------------------

namespace {

// Clients in order of registration, changed with interrupts masked and walked by kmsg_dump() in an
// RCU read section.
LIST_HEAD(dump_list);

}  // namespace

// The client is linked in, not copied, so it must stay in existence while registered. A second
// registration gets -EBUSY, as linking it twice would corrupt the list.
int kmsg_dump_register(kmsg_dump_client *client) {
  if (!client->dump)
    return -EINVAL;
  irq_save_guard guard;
  if (client->registered)
    return -EBUSY;
  client->registered = 1;
  list_add_tail(&client->list, &dump_list);
  return 0;
}

// Returns -EINVAL for a client that is not registered. The masked scope closes before
// synchronize_rcu(), which sleeps.
int kmsg_dump_unregister(kmsg_dump_client *client) {
  int err = -EINVAL;
  {
    irq_save_guard guard;
    if (client->registered) {
      client->registered = 0;
      list_del(&client->list);
      err = 0;
    }
  }
  // A dump in progress has finished with the client after a grace period.
  synchronize_rcu();
  return err;
}

// Reasons are compared by number: those above KMSG_DUMP_OOPS need always_kmsg_dump, and a nonzero
// reason_limit sets a client's own cutoff.
void kmsg_dump(kmsg_dump_reason reason) {
  if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
    return;
  rcu_read_lock();
  kmsg_dump_client *client;
  list_for_each_entry(client, &dump_list, list) {
    if (client->reason_limit && reason > client->reason_limit)
      continue;
    // Opens the window in which the line and buffer getters return records; once it is cleared
    // they report nothing.
    client->active = 1;
    {
      // The lock is released before the callback runs, because kmsg_dump_get_line() and
      // kmsg_dump_get_buffer() take it themselves.
      logbuf_lock_guard guard;
      client->cur_seq = ring_clear_seq;
      client->cur_idx = ring_clear_idx;
      client->next_seq = ring_next_seq;
      client->next_idx = ring_next_idx;
    }
    client->dump(client, reason);
    client->active = 0;
  }
  rcu_read_unlock();
}

// Walks forward from cur_seq to the live end of the ring, not to client->next_seq, so records
// stored during the dump are returned too. The caller must keep the ring from changing. At the end
// it returns false and a length of 0.
bool kmsg_dump_get_line_nolock(kmsg_dump_client *client, bool syslog, char *line, size_t size, size_t *len) {
  size_t l = 0;
  bool ret = false;
  if (client->active) {
    if (client->cur_seq < ring_first_seq) {
      client->cur_seq = ring_first_seq;
      client->cur_idx = ring_first_idx;
    }
    if (client->cur_seq < ring_next_seq) {
      // If size is too small for the record, l is shorter or 0, yet the record is consumed and the
      // result is true.
      l = msg_print_text(log_from_idx(client->cur_idx), syslog, line, size);
      client->cur_idx = log_next(client->cur_idx);
      client->cur_seq++;
      ret = true;
    }
  }
  if (len)
    *len = l;
  return ret;
}

bool kmsg_dump_get_line(kmsg_dump_client *client, bool syslog, char *line, size_t size, size_t *len) {
  logbuf_lock_guard guard;
  return kmsg_dump_get_line_nolock(client, syslog, line, size, len);
}

// Fills buf with the newest records below next_seq, in chronological order, then lowers next_seq
// to the start of that block. Repeated calls thus walk the log backwards, block by block.
bool kmsg_dump_get_buffer(kmsg_dump_client *client, bool syslog, char *buf, size_t size, size_t *len) {
  size_t l = 0;
  bool ret = false;
  if (!client->active)
    goto out;
  {
    logbuf_lock_guard guard;
    if (client->cur_seq < ring_first_seq) {
      client->cur_seq = ring_first_seq;
      client->cur_idx = ring_first_idx;
    }
    if (client->cur_seq >= client->next_seq)
      goto out;

    // The whole range, measured with prefixes.
    u64 seq = client->cur_seq;
    u32 idx = client->cur_idx;
    while (seq < client->next_seq) {
      // The prefix is counted even when syslog is false; the text written is then shorter than its
      // measure and still fits.
      l += msg_print_text(log_from_idx(idx), true, nullptr, 0);
      idx = log_next(idx);
      seq++;
    }
    // Drop the oldest until the rest fits.
    seq = client->cur_seq;
    idx = client->cur_idx;
    // Example: measures of 300, 400 and 500 with size 1000. Dropping the first leaves 900, so this
    // call returns the second and third, and the next call returns the first. An exact fit also
    // drops a record, since msg_print_text() needs a byte to spare.
    while (l >= size && seq < client->next_seq) {
      l -= msg_print_text(log_from_idx(idx), true, nullptr, 0);
      idx = log_next(idx);
      seq++;
    }
    // The next call returns the block before this one.
    const u64 next_seq = seq;
    const u32 next_idx = idx;

    l = 0;
    while (seq < client->next_seq) {
      l += msg_print_text(log_from_idx(idx), syslog, buf + l, size - l);
      idx = log_next(idx);
      seq++;
    }
    client->next_seq = next_seq;
    client->next_idx = next_idx;
    ret = true;
  }
out:
  if (len)
    *len = l;
  return ret;
}

// Restores the range that kmsg_dump() sets up, with the present end of the ring, so that a
// callback can go through the log again. The caller provides the locking.
void kmsg_dump_rewind_nolock(kmsg_dump_client *client) {
  client->cur_seq = ring_clear_seq;
  client->cur_idx = ring_clear_idx;
  client->next_seq = ring_next_seq;
  client->next_idx = ring_next_idx;
}

void kmsg_dump_rewind(kmsg_dump_client *client) {
  logbuf_lock_guard guard;
  kmsg_dump_rewind_nolock(client);
}

}  // namespace zavik
