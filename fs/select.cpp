// select, pselect6, poll and ppoll: one wait set per call registers the
// caller on the queues of every file it asks about (first pass only), then
// sleeps until a wake-up, a signal or the time-out; the remaining time goes
// back to the caller, and an interrupted poll restarts with its deadline.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/hrtimer.h>
#include <zavik/mm_types.h>
#include <zavik/poll.h>
#include <zavik/restart_block.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/time.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>
#include <zavik/numa.h>
#include <zavik/sys.h>

namespace zavik {

namespace {

// Waits for readiness on a set of descriptors, through two interfaces that share one wait set and
// one sleep routine. Entry points turn a relative time-out into an absolute deadline; do_select or
// do_poll then polls the files, stops on a hit, signal, error or time-out, and otherwise sleeps
// and polls again. In the first pass the files' poll methods call back into __pollwait, which
// queues entries for pollwake; clearing _qproc ends registration. poll_freewait must follow the
// loop, because queued entries point into a wait set on the stack.
constexpr unsigned DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
// The poll bits that select reports as readable, writable and exceptional. POLLERR counts for the
// first two and POLLHUP for the first alone, so a hang-up makes a descriptor readable but not
// writable.
constexpr unsigned POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr unsigned POLLEX_SET = POLLPRI;
// Personality flag that makes poll_select_copy_remaining leave the caller's time-out as it was.
constexpr unsigned STICKY_TIMEOUTS = 0x4000000;
constexpr int N_INLINE_POLL_ENTRIES = 18;
constexpr long MAX_SLACK = 100 * NSEC_PER_MSEC;

// One registration on one wait queue. It owns a reference on filp until free_poll_entry, and key
// holds the events of interest so that pollwake can ignore others.
struct poll_table_entry {
  file *filp;
  unsigned long key;
  wait_queue_entry wait;
  wait_queue_head *wait_address;
};

// One page of further entries: a link, the fill pointer, then entries.
struct poll_table_page {
  // New pages are pushed at the front, so the pages reached through next are already full.
  poll_table_page *next;
  // The next free slot, one past the last used entry; poll_freewait walks back from here.
  poll_table_entry *entry;
  poll_table_entry entries[];
};
constexpr size_t POLL_TABLE_ENTRIES = (PAGE_SIZE - sizeof(poll_table_page)) / sizeof(poll_table_entry);

// Must stay in place while entries are queued, since the priv of each wait entry points to it. The
// inline entries are used up before a page is allocated.
struct poll_wait_set {
  poll_table pt;
  poll_table_page *table;
  task_struct *polling_task;
  // Set by pollwake, so that poll_schedule_timeout notices a wake-up that came while the files
  // were still being polled.
  int triggered;
  int error;
  int inline_index;
  poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

int pollwake(wait_queue_entry *wait, unsigned mode, int sync, void *key) {
  poll_table_entry *entry = container_of(wait, poll_table_entry, wait);
  auto k = reinterpret_cast<unsigned long>(key);
  // A zero key carries no event information and so always wakes. Otherwise an event outside the
  // registered key is dropped, which spares the sleeper a useless pass over its files.
  if (k && !(k & entry->key))
    return 0;
  auto *pwq = static_cast<poll_wait_set *>(wait->priv);
  // The flag first: the sleeper tests it after setting its state.
  pwq->triggered = 1;
  // The queued entry's priv is the wait set, but the default wake function expects a task there,
  // hence a temporary entry that names the sleeper.
  wait_queue_entry dummy;
  dummy.priv = pwq->polling_task;
  return default_wake_function(&dummy, mode, sync, key);
}

// Hands out inline slots first, then slots from the front page, adding a page when that one is
// full. Slots are not given back singly; poll_freewait releases them together.
poll_table_entry *poll_get_entry(poll_wait_set *p) {
  if (p->inline_index < N_INLINE_POLL_ENTRIES)
    return p->inline_entries + p->inline_index++;
  poll_table_page *table = p->table;
  if (!table || table->entry == table->entries + POLL_TABLE_ENTRIES) {
    auto *new_table = static_cast<poll_table_page *>(reinterpret_cast<void *>(__get_free_page(GFP_KERNEL)));
    if (!new_table) {
      // The poll method that asked for a slot gets no error back, so the failure is kept here for
      // the poll loop to find after its pass.
      p->error = -ENOMEM;
      return nullptr;
    }
    new_table->entry = new_table->entries;
    new_table->next = table;
    p->table = new_table;
    table = new_table;
  }
  return table->entry++;
}

void __pollwait(file *filp, wait_queue_head *wait_address, poll_table *p) {
  poll_wait_set *pwq = container_of(p, poll_wait_set, pt);
  poll_table_entry *entry = poll_get_entry(pwq);
  if (!entry)
    return;
  // The poll loop drops its own descriptor reference right after the poll call. This one keeps the
  // file in existence while the entry is queued, even if the descriptor is closed meanwhile.
  entry->filp = get_file(filp);
  entry->wait_address = wait_address;
  // The poll loop sets _key for each file just before calling its poll method.
  entry->key = p->_key;
  entry->wait.flags = 0;
  entry->wait.func = pollwake;
  entry->wait.priv = pwq;
  add_wait_queue(wait_address, &entry->wait);
}

void poll_initwait(poll_wait_set *pwq) {
  pwq->pt._qproc = __pollwait;
  pwq->pt._key = ~0ul;
  pwq->polling_task = current;
  pwq->triggered = 0;
  pwq->error = 0;
  pwq->table = nullptr;
  pwq->inline_index = 0;
}

// The entry leaves the queue before the file reference is dropped, because the queue may go away
// with the file.
void free_poll_entry(poll_table_entry *entry) {
  remove_wait_queue(entry->wait_address, &entry->wait);
  fput(entry->filp);
}

void poll_freewait(poll_wait_set *pwq) {
  for (int i = 0; i < pwq->inline_index; i++)
    free_poll_entry(pwq->inline_entries + i);
  poll_table_page *p = pwq->table;
  while (p) {
    poll_table_entry *entry = p->entry;
    // Testing at the end is correct because a page is allocated only when a slot is about to be
    // taken from it, so it holds at least one entry.
    do {
      entry--;
      free_poll_entry(entry);
    } while (entry > p->entries);
    poll_table_page *old = p;
    p = p->next;
    free_page(reinterpret_cast<unsigned long>(old));
  }
}

// 0 when the timer ran out, -EINTR when woken.
int poll_schedule_timeout(poll_wait_set *pwq, long state, ktime_t *expires, u64 slack) {
  int rc = -EINTR;
  // The state is set before triggered is tested. A wake-up before the test is seen in the flag,
  // and one after it makes the task runnable again, so neither is lost.
  set_current_state(state);
  if (!pwq->triggered)
    rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
  __set_current_state(TASK_RUNNING);
  // Cleared before the caller polls the files again: a wake-up during that pass sets it anew and
  // the next sleep is skipped.
  pwq->triggered = 0;
  return rc;
}

// Allows a timer slack of 0.1% of the remaining time, or 0.5% for a task with positive nice,
// capped at 100 ms. For 2.5 s at normal nice that is 500000 + 2000000 ns, or 2.5 ms.
long __estimate_accuracy(timespec64 *tv) {
  if (tv->tv_sec < 0)
    return 0;
  int divfactor = task_nice(current) > 0 ? 200 : 1000;
  // Long waits are cut off before the multiplication below, which could otherwise overflow. The
  // limit is 100 s with a divisor of 1000 and 20 s with 200.
  if (tv->tv_sec > MAX_SLACK / (NSEC_PER_SEC / divfactor))
    return MAX_SLACK;
  long slack = static_cast<long>(tv->tv_nsec / divfactor);
  slack += static_cast<long>(tv->tv_sec * (NSEC_PER_SEC / divfactor));
  if (slack > MAX_SLACK)
    return MAX_SLACK;
  return slack;
}


// {0, 0} means "do not wait".
int poll_select_set_timeout(timespec64 *to, s64 sec, long nsec) {
  timespec64 ts = {sec, nsec};
  if (!timespec64_valid(ts))
    return -EINVAL;
  if (!sec && !nsec) {
    to->tv_sec = to->tv_nsec = 0;
  } else {
    // The result is a point in time, so sleeping again after a wake-up does not lengthen the wait.
    // The safe addition saturates for huge time-outs.
    ktime_get_ts64(to);
    *to = timespec64_add_safe(*to, ts);
  }
  return 0;
}

enum poll_time_type { PT_TIMEVAL, PT_TIMESPEC };

// Writes the unused time back to the caller and passes ret through. -ERESTARTNOHAND survives only
// if the restarted call will find a correct time-out in user memory; otherwise it becomes -EINTR.
int poll_select_copy_remaining(timespec64 *end_time, void __user *p, poll_time_type pt_type, int ret) {
  if (!p)
    return ret;
  if (current->personality & STICKY_TIMEOUTS)
    goto sticky;
  if (!end_time->tv_sec && !end_time->tv_nsec)
    return ret;
  {
    timespec64 rts;
    ktime_get_ts64(&rts);
    rts = timespec64_sub(*end_time, rts);
    // A deadline already passed is reported as zero, not as a negative time.
    if (rts.tv_sec < 0)
      rts.tv_sec = rts.tv_nsec = 0;
    // User space takes two 32-bit words. With 1.25 s left they are {1, 250000} for a timeval and
    // {1, 250000000} for a timespec.
    s32 out[2] = {static_cast<s32>(rts.tv_sec),
                  static_cast<s32>(pt_type == PT_TIMEVAL ? rts.tv_nsec / NSEC_PER_USEC : rts.tv_nsec)};
    // A failed store falls through to sticky, since a restart would then wait for the whole
    // time-out again.
    if (!copy_to_user(p, out, sizeof(out)))
      return ret;
  }
sticky:
  // A stale time-out cannot be restarted.
  if (ret == -ERESTARTNOHAND)
    ret = -EINTR;
  return ret;
}

// ---- select ------------------------------------------------------------------

struct fd_set_bits {
  // Requests and results are kept apart because do_select reads the requests again on each pass.
  unsigned long *in, *out, *ex;
  unsigned long *res_in, *res_out, *res_ex;
};

constexpr size_t FDS_BITPERLONG = 8 * sizeof(long);
// Rounds up to whole longs: with 64-bit longs, 65 descriptors take 2 longs, or 16 bytes.
inline size_t FDS_LONGS(size_t nr) { return (nr + FDS_BITPERLONG - 1) / FDS_BITPERLONG; }
inline size_t FDS_BYTES(size_t nr) { return FDS_LONGS(nr) * sizeof(long); }

// Returns one more than the highest requested descriptor, 0 if none is requested, or -EBADF if a
// requested one is not open. With bits 3 and 5 set the result is 6, whatever larger n was passed.
int max_select_fd(unsigned long n, fd_set_bits *fds) {
  fdtable *fdt = files_fdtable(current->files);
  unsigned long *open_fds = fdt->open_fds;
  unsigned long max = n;
  if (max >= fdt->max_fds)
    max = fdt->max_fds;
  if (!max)
    return 0;
  // Every requested descriptor must be open; the highest one sets n.
  long found = -1;
  for (unsigned long i = 0; i < max; i++) {
    unsigned long w = i / FDS_BITPERLONG, bit = 1ul << (i % FDS_BITPERLONG);
    if ((fds->in[w] | fds->out[w] | fds->ex[w]) & bit) {
      if (!(open_fds[w] & bit))
        return -EBADF;
      found = static_cast<long>(i);
    }
  }
  return static_cast<int>(found + 1);
}

// Returns the number of result bits set, so a descriptor both readable and writable counts twice.
// 0 means a time-out or a signal, which core_sys_select tells apart.
int do_select(int n, fd_set_bits *fds, timespec64 *end_time) {
  ktime_t expire, *to = nullptr;
  poll_wait_set table;
  int retval = max_select_fd(static_cast<unsigned long>(n), fds);
  if (retval < 0)
    return retval;
  n = retval;
  poll_initwait(&table);
  poll_table *wait = &table.pt;
  int timed_out = 0;
  u64 slack = 0;
  if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
    // A zero time-out makes one pass and never sleeps, so nothing needs to be queued.
    wait->_qproc = nullptr;
    timed_out = 1;
  }
  if (end_time && !timed_out)
    slack = select_estimate_accuracy(end_time);
  retval = 0;
  for (;;) {
    unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
    unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
    for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
      unsigned long in = *inp++, out = *outp++, ex = *exp++;
      unsigned long all_bits = in | out | ex;
      unsigned long res_in = 0, res_out = 0, res_ex = 0;
      if (all_bits == 0) {
        // A word without requests is skipped whole; the outer loop's increments still advance the
        // result pointers.
        i += static_cast<int>(FDS_BITPERLONG);
        continue;
      }
      for (unsigned long bit = 1, j = 0; j < FDS_BITPERLONG; ++j, ++i, bit <<= 1) {
        if (i >= n)
          break;
        if (!(bit & all_bits))
          continue;
        // A file without a poll method counts as readable and writable at all times.
        unsigned mask = DEFAULT_POLLMASK;
        {
          fd_ref f(fdget(static_cast<unsigned>(i)));
          // The descriptor may have been closed since max_select_fd checked it; it is then passed
          // over without an error.
          if (!f)
            continue;
          if (f->f_op->poll) {
            wait->_key = POLLEX_SET;
            if (in & bit)
              wait->_key |= POLLIN_SET;
            if (out & bit)
              wait->_key |= POLLOUT_SET;
            mask = f->f_op->poll(f.get(), wait);
          }
        }
        if ((mask & POLLIN_SET) && (in & bit)) {
          res_in |= bit;
          retval++;
          // After one hit the call will not sleep, so the remaining files are polled without being
          // queued on.
          wait->_qproc = nullptr;
        }
        if ((mask & POLLOUT_SET) && (out & bit)) {
          res_out |= bit;
          retval++;
          wait->_qproc = nullptr;
        }
        if ((mask & POLLEX_SET) && (ex & bit)) {
          res_ex |= bit;
          retval++;
          wait->_qproc = nullptr;
        }
      }
      // Storing only nonzero words is enough because core_sys_select cleared the result maps
      // beforehand.
      if (res_in)
        *rinp = res_in;
      if (res_out)
        *routp = res_out;
      if (res_ex)
        *rexp = res_ex;
      cond_resched();
    }
    // Registrations from the first pass last until poll_freewait. Later passes only query, or each
    // would queue the same files again.
    wait->_qproc = nullptr;
    if (retval || timed_out || signal_pending(current))
      break;
    // A failed allocation left some queue without an entry. Sleeping could then miss its wake-up,
    // so the call fails unless this pass already found something.
    if (table.error) {
      retval = table.error;
      break;
    }
    // Seconds from 9223372036 on count as no limit.
    if (end_time && !to && end_time->tv_sec < 9223372036) {
      expire = timespec64_to_ktime(*end_time);
      to = &expire;
    }
    // A time-out does not leave the loop at once: one more pass picks up events that arrived just
    // before the deadline.
    if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
      timed_out = 1;
  }
  poll_freewait(&table);
  return retval;
}

// Copies the request maps in, runs do_select and copies the results over them. An error or an
// interruption leaves the caller's maps untouched.
int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp, timespec64 *end_time) {
  if (n < 0)
    return -EINVAL;
  unsigned max_fds = files_fdtable(current->files)->max_fds;
  if (static_cast<unsigned>(n) > max_fds)
    n = static_cast<int>(max_fds);
  // Six bitmaps: on the stack up to 320 descriptors.
  long stack_fds[256 / sizeof(long)];
  size_t size = FDS_BYTES(static_cast<size_t>(n));
  void *bits = stack_fds;
  int ret;
  // Each map may use 42 of the 256 bytes. 320 descriptors need 40 bytes and fit; 321 need 48 with
  // 64-bit longs, so all six maps are allocated together.
  if (size > sizeof(stack_fds) / 6) {
    bits = kvmalloc_node(6 * size, GFP_KERNEL | __GFP_NOWARN, NUMA_NO_NODE);
    if (!bits)
      return -ENOMEM;
  }
  fd_set_bits fds;
  auto *b = static_cast<unsigned long *>(bits);
  size_t words = size / sizeof(long);
  fds.in = b;
  fds.out = b + words;
  fds.ex = b + 2 * words;
  fds.res_in = b + 3 * words;
  fds.res_out = b + 4 * words;
  fds.res_ex = b + 5 * words;
  auto get_fd_set = [&](void __user *ufdset, unsigned long *fdset) -> int {
    if (ufdset)
      return copy_from_user(fdset, ufdset, size) ? -EFAULT : 0;
    memset(fdset, 0, size);
    return 0;
  };
  auto set_fd_set = [&](void __user *ufdset, unsigned long *fdset) -> int {
    if (ufdset)
      return copy_to_user(ufdset, fdset, size) ? -EFAULT : 0;
    return 0;
  };
  if ((ret = get_fd_set(inp, fds.in)) || (ret = get_fd_set(outp, fds.out)) || (ret = get_fd_set(exp, fds.ex)))
    goto out;
  // The three result maps lie next to each other in the second half of the buffer, so one call
  // clears them.
  memset(fds.res_in, 0, 3 * size);
  ret = do_select(n, &fds, end_time);
  if (ret < 0)
    goto out;
  // Zero from do_select with a signal pending is treated as an interruption, to be restarted if no
  // handler runs. Without a signal it is a time-out, and the cleared maps are written out.
  if (!ret) {
    ret = -ERESTARTNOHAND;
    if (!signal_pending(current))
      ret = 0;
    else
      goto out;
  }
  if (set_fd_set(inp, fds.res_in) || set_fd_set(outp, fds.res_out) || set_fd_set(exp, fds.res_ex))
    ret = -EFAULT;
out:
  if (bits != stack_fds)
    kvfree(bits);
  return ret;
}


// ---- poll --------------------------------------------------------------------

struct poll_list {
  // The chunks form a list in the caller's array order; an empty array is a single chunk with len
  // 0.
  poll_list *next;
  int len;
  pollfd entries[];
};
constexpr int POLLFD_PER_PAGE = static_cast<int>((PAGE_SIZE - sizeof(poll_list)) / sizeof(pollfd));
// With 64-bit longs the header takes 16 bytes and a record 8, which leaves room for 30 records in
// the stack chunk.
constexpr int N_STACK_PPS = static_cast<int>((256 - sizeof(poll_list)) / sizeof(pollfd));

// Fills revents and returns the same mask; nonzero means the record counts as ready. A negative fd
// is ignored with revents 0, while one that is not open yields POLLNVAL and so ends the wait.
unsigned do_pollfd(pollfd *pollfd, poll_table *pwait) {
  int fdn = pollfd->fd;
  unsigned mask = 0;
  if (fdn >= 0) {
    fd_ref f(fdget(static_cast<unsigned>(fdn)));
    mask = POLLNVAL;
    if (f) {
      // The events as a sign-extended 16-bit value.
      unsigned filter = static_cast<unsigned>(static_cast<int>(pollfd->events)) | POLLERR | POLLHUP;
      mask = DEFAULT_POLLMASK;
      if (f->f_op->poll) {
        // POLLERR and POLLHUP are part of the key even if not asked for, so those events wake the
        // sleeper too.
        pwait->_key = filter;
        mask = f->f_op->poll(f.get(), pwait);
      }
      mask &= filter;
    }
  }
  pollfd->revents = static_cast<short>(mask);
  return mask;
}

// Returns the number of records with events, 0 on time-out, or a negative error. Events found in a
// pass win over a pending signal, and a signal wins over a failed allocation.
int do_poll(poll_list *list, poll_wait_set *wait, timespec64 *end_time) {
  poll_table *pt = &wait->pt;
  ktime_t expire, *to = nullptr;
  int timed_out = 0, count = 0;
  u64 slack = 0;
  if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
    pt->_qproc = nullptr;
    timed_out = 1;
  }
  if (end_time && !timed_out)
    slack = select_estimate_accuracy(end_time);
  for (;;) {
    for (poll_list *walk = list; walk; walk = walk->next) {
      for (pollfd *pfd = walk->entries, *end = pfd + walk->len; pfd != end; pfd++) {
        if (do_pollfd(pfd, pt)) {
          count++;
          pt->_qproc = nullptr;
        }
      }
    }
    pt->_qproc = nullptr;
    if (!count) {
      count = wait->error;
      if (signal_pending(current))
        count = -EINTR;
    }
    // timed_out is tested after the pass, so the files are polled once more after the timer runs
    // out.
    if (count || timed_out)
      break;
    if (end_time && !to && end_time->tv_sec < 9223372036) {
      expire = timespec64_to_ktime(*end_time);
      to = &expire;
    }
    if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
      timed_out = 1;
  }
  return count;
}

// Copies the array into a list of chunks, polls them and writes back only the revents fields. An
// interruption comes back as -EINTR, which each caller turns into its own kind of restart.
int do_sys_poll(pollfd __user *ufds, unsigned int nfds, timespec64 *end_time) {
  if (nfds > rlimit(RLIMIT_NOFILE))
    return -EINVAL;
  // The first records in a chunk on the stack, the rest in pages.
  long stack_pps[256 / sizeof(long)];
  auto *const head = reinterpret_cast<poll_list *>(stack_pps);
  poll_list *walk = head;
  unsigned long todo = nfds;
  int err = -EFAULT;
  walk->next = nullptr;
  int len = static_cast<int>(todo < static_cast<unsigned long>(N_STACK_PPS) ? todo : N_STACK_PPS);
  for (;;) {
    walk->len = len;
    // With nfds 0 there is nothing to copy, and the call serves as a plain sleep until the
    // deadline or a signal.
    if (!len)
      break;
    if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(pollfd) * static_cast<size_t>(walk->len)))
      goto out_fds;
    todo -= static_cast<unsigned long>(walk->len);
    if (!todo)
      break;
    len = static_cast<int>(todo < static_cast<unsigned long>(POLLFD_PER_PAGE) ? todo : POLLFD_PER_PAGE);
    // The new chunk is linked before it is checked. On failure the link is null, so the list still
    // ends properly for the cleanup loop.
    walk = walk->next = static_cast<poll_list *>(kmalloc(sizeof(poll_list) + sizeof(pollfd) * len, GFP_KERNEL));
    if (!walk) {
      err = -ENOMEM;
      goto out_fds;
    }
    walk->next = nullptr;
  }
  {
    poll_wait_set table;
    poll_initwait(&table);
    int fdcount = do_poll(head, &table, end_time);
    poll_freewait(&table);
    for (walk = head; walk; walk = walk->next) {
      pollfd *fds = walk->entries;
      for (int j = 0; j < walk->len; j++, ufds++)
        if (copy_to_user(&ufds->revents, &fds[j].revents, sizeof(short)))
          goto out_fds;
    }
    err = fdcount;
  }
out_fds:
  // The head lives on the stack, so freeing starts with the chunk after it.
  walk = head->next;
  while (walk) {
    poll_list *pos = walk;
    walk = walk->next;
    kfree(pos);
  }
  return err;
}

// Resumes an interrupted poll from the saved arguments. The saved time is an absolute deadline, so
// repeated interruptions do not extend the wait, and the block can be reused unchanged.
long do_restart_poll(restart_block *restart_block) {
  auto *ufds = restart_block->poll.ufds;
  int nfds = restart_block->poll.nfds;
  timespec64 end_time, *to = nullptr;
  if (restart_block->poll.has_timeout) {
    end_time.tv_sec = restart_block->poll.tv_sec;
    end_time.tv_nsec = restart_block->poll.tv_nsec;
    to = &end_time;
  }
  int ret = do_sys_poll(ufds, static_cast<unsigned>(nfds), to);
  if (ret == -EINTR) {
    restart_block->fn = do_restart_poll;
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

// A {seconds, nanoseconds} pair of 32-bit words from user memory.
int get_timespec32(timespec64 *ts, const void __user *uts) {
  s32 v[2];
  if (copy_from_user(v, uts, sizeof(v)))
    return -EFAULT;
  ts->tv_sec = v[0];
  ts->tv_nsec = v[1];
  return 0;
}

}  // namespace

// Takes an absolute deadline and returns the slack in nanoseconds, never less than the task's own
// timer slack except for real-time tasks, which get 0.
u64 select_estimate_accuracy(timespec64 *tv) {
  if (current->prio < 100)  // real-time tasks wait precisely
    return 0;
  timespec64 now;
  ktime_get_ts64(&now);
  // From here now holds the time left. It is negative once the deadline has passed; the estimate
  // is then 0 and the task's timer slack applies.
  now = timespec64_sub(*tv, now);
  long ret = __estimate_accuracy(&now);
  if (static_cast<u64>(ret) < current->timer_slack_ns)
    return current->timer_slack_ns;
  return static_cast<u64>(ret);
}

// Installs a temporary signal mask (pselect6, ppoll, epoll_pwait); the old
// one is kept in saved_sigmask.
int set_user_sigmask(const sigset_t __user *usigmask, size_t sigsetsize, bool *installed) {
  *installed = false;
  // Without a mask the call succeeds with installed still false, which makes the later
  // restore_user_sigmask do nothing.
  if (!usigmask)
    return 0;
  if (sigsetsize != sizeof(sigset_t))
    return -EINVAL;
  sigset_t ksigmask;
  if (copy_from_user(&ksigmask, usigmask, sizeof(ksigmask)))
    return -EFAULT;
  // These two signals cannot be blocked, so they are silently dropped from the requested mask.
  sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
  // The old mask must be saved before set_current_blocked replaces it; restore_user_sigmask takes
  // it from here.
  current->saved_sigmask = current->blocked;
  set_current_blocked(&ksigmask);
  *installed = true;
  return 0;
}

// An interrupted call delivers its signal under the temporary mask and gets
// the old one back after the handler; otherwise the old one returns now.
void restore_user_sigmask(bool installed, bool interrupted) {
  if (!installed)
    return;
  if (interrupted) {
    // The flag leaves the temporary mask in force for now and postpones the restore to signal
    // delivery.
    set_thread_flag(TIF_RESTORE_SIGMASK);
    return;
  }
  set_current_blocked(&current->saved_sigmask);
}

// The time-out is a pair of 32-bit words, and a null tvp waits without limit. Microseconds of a
// million or more carry into the seconds: {1, 1500000} becomes 2 s and 500000000 ns.
ZAVIK_ASM_LINKAGE long sys_select(int n, void __user *inp, void __user *outp, void __user *exp,
                                  void __user *tvp) {
  timespec64 end_time, *to = nullptr;
  if (tvp) {
    s32 tv[2];
    if (copy_from_user(tv, tvp, sizeof(tv)))
      return -EFAULT;
    to = &end_time;
    // A negative or oversized microsecond count is invalid.
    if (tv[1] < 0 ||
        poll_select_set_timeout(to, tv[0] + tv[1] / static_cast<s32>(USEC_PER_SEC),
                                (tv[1] % static_cast<s32>(USEC_PER_SEC)) * static_cast<long>(NSEC_PER_USEC)))
      return -EINVAL;
  }
  int ret = core_sys_select(n, inp, outp, exp, to);
  // end_time is unset when tvp is null; the callee returns on a null pointer before reading it.
  return poll_select_copy_remaining(&end_time, tvp, PT_TIMEVAL, ret);
}

ZAVIK_ASM_LINKAGE long sys_pselect6(int n, void __user *inp, void __user *outp, void __user *exp,
                                    void __user *tsp, void __user *sig) {
  const sigset_t __user *up = nullptr;
  size_t sigsetsize = 0;
  if (sig) {
    // The sixth argument points to two 32-bit words, the address of the mask and its size, instead
    // of to the mask itself.
    u32 data[2];
    if (copy_from_user(data, sig, sizeof(data)))
      return -EFAULT;
    up = reinterpret_cast<const sigset_t __user *>(static_cast<unsigned long>(data[0]));
    sigsetsize = data[1];
  }
  timespec64 ts, end_time, *to = nullptr;
  if (tsp) {
    if (get_timespec32(&ts, tsp))
      return -EFAULT;
    // The time-out is converted before the signal mask is installed, so the error returns here
    // have no mask to restore.
    to = &end_time;
    if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
      return -EINVAL;
  }
  bool installed;
  int ret = set_user_sigmask(up, sigsetsize, &installed);
  if (ret)
    return ret;
  ret = core_sys_select(n, inp, outp, exp, to);
  ret = poll_select_copy_remaining(&end_time, tsp, PT_TIMESPEC, ret);
  restore_user_sigmask(installed, ret == -ERESTARTNOHAND);
  return ret;
}

ZAVIK_ASM_LINKAGE long sys_poll(void __user *ufds, unsigned int nfds, int timeout_msecs) {
  timespec64 end_time, *to = nullptr;
  // A negative time-out leaves to null and waits without limit. 2500 ms becomes 2 s and 500000000
  // ns, and 0 becomes the {0, 0} that means one pass without sleeping.
  if (timeout_msecs >= 0) {
    to = &end_time;
    poll_select_set_timeout(to, timeout_msecs / static_cast<int>(MSEC_PER_SEC),
                            NSEC_PER_MSEC * static_cast<long>(timeout_msecs % static_cast<int>(MSEC_PER_SEC)));
  }
  int ret = do_sys_poll(static_cast<pollfd __user *>(ufds), nfds, to);
  if (ret == -EINTR) {
    // The restarted call keeps the first call's deadline.
    restart_block *restart_block = current_restart_block();
    restart_block->fn = do_restart_poll;
    restart_block->poll.ufds = static_cast<pollfd __user *>(ufds);
    restart_block->poll.nfds = static_cast<int>(nfds);
    if (timeout_msecs >= 0) {
      restart_block->poll.tv_sec = end_time.tv_sec;
      restart_block->poll.tv_nsec = end_time.tv_nsec;
      restart_block->poll.has_timeout = 1;
    } else {
      // Set explicitly, because the restart block belongs to the task and may hold values from an
      // earlier call.
      restart_block->poll.has_timeout = 0;
    }
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

// Unlike sys_poll it keeps no restart block: an interrupted call is restarted with its original
// arguments and relies on the remaining time written back to tsp.
ZAVIK_ASM_LINKAGE long sys_ppoll(void __user *ufds, unsigned int nfds, void __user *tsp,
                                 const sigset_t __user *sigmask, size_t sigsetsize) {
  timespec64 ts, end_time, *to = nullptr;
  if (tsp) {
    if (get_timespec32(&ts, tsp))
      return -EFAULT;
    to = &end_time;
    if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
      return -EINVAL;
  }
  bool installed;
  int ret = set_user_sigmask(sigmask, sigsetsize, &installed);
  if (ret)
    return ret;
  ret = do_sys_poll(static_cast<pollfd __user *>(ufds), nfds, to);
  if (ret == -EINTR)
    ret = -ERESTARTNOHAND;
  // Must come before poll_select_copy_remaining, which may turn -ERESTARTNOHAND into -EINTR and so
  // hide that the call was interrupted.
  restore_user_sigmask(installed, ret == -ERESTARTNOHAND);
  ret = poll_select_copy_remaining(&end_time, tsp, PT_TIMESPEC, ret);
  return ret;
}

}  // namespace zavik
