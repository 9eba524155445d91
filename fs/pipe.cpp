// Pipes and FIFOs: the ring of page buffers, its read, write, poll and
// control operations, FIFO opens with their partner waits, the internal pipe
// file system and pipe(2)/pipe2(2).
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/highmem.h>
#include <zavik/init.h>
#include <zavik/mem_share.h>
#include <zavik/mm_types.h>
#include <zavik/mount.h>
#include <zavik/pagemap.h>
#include <zavik/pipe_fs_i.h>
#include <zavik/poll.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>

namespace zavik {

// Moves bytes between tasks through a ring of page buffers: the nrbufs occupied slots start at
// curbuf, and the ring length, buffers, is a power of two so that indices wrap with a mask.
// pipe_write appends at the end and pipe_read consumes from the start, both under the pipe mutex,
// which pipe_wait drops while they sleep. The count in files says how many open files share a
// record; whoever drops the last share frees it. create_pipe_files builds both ends of an
// anonymous pipe, while FIFO openers attach in fifo_open. Ring slots are charged to the creating
// user.
unsigned int pipe_max_size = 1048576;
// Limits the pages that one user's pipes may have in total; 0, the starting value here, switches a
// limit off.
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;  // scaled to RAM at start-up

namespace {

constexpr unsigned PIPE_MIN_SIZE = PAGE_SIZE;
constexpr unsigned FIONREAD = 0x467F;
constexpr unsigned F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032;

vfsmount *pipe_mnt;

void __pipe_lock(pipe_info *pipe) { mutex_lock(&pipe->mutex); }
void __pipe_unlock(pipe_info *pipe) { mutex_unlock(&pipe->mutex); }

// ---- Per-user page accounting ----------------------------------------------

unsigned long account_pipe_buffers(user_struct *user, unsigned long old, unsigned long now) {
  // The difference is added as a signed number, so shrinking works too: 16 to 1 adds -15. Returns
  // the user's new total, which callers compare with the limits.
  return static_cast<unsigned long>(atomic_add_return(static_cast<int>(now - old), &user->pipe_bufs));
}

bool too_many_pipe_buffers_soft(unsigned long user_bufs) {
  unsigned long soft = pipe_user_pages_soft;
  return soft && user_bufs > soft;
}

bool too_many_pipe_buffers_hard(unsigned long user_bufs) {
  unsigned long hard = pipe_user_pages_hard;
  return hard && user_bufs > hard;
}

bool is_unprivileged_user() { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

// ---- Buffer operations -------------------------------------------------------

void anon_pipe_buf_release(pipe_info *pipe, pipe_buffer *buf) {
  page *p = buf->page;
  // The only reference: keep it as the spare page for the next write.
  if (page_count(p) == 1 && !pipe->tmp_page)
    pipe->tmp_page = p;
  else
    put_page(p);
}

int anon_pipe_buf_steal(pipe_info *, pipe_buffer *buf) {
  page *p = buf->page;
  // Another holder of the page rules out handing it over. With a single reference the lock is
  // taken by setting the flag directly, with no wait.
  if (page_count(p) != 1)
    return 1;
  set_page_flag(p, PG_locked);
  return 0;
}

const pipe_buf_operations anon_pipe_buf_ops = {
    .can_merge = 1,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = anon_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Differs from the table above only in can_merge. pipe_buf_mark_unmergeable swaps it in, and
// pipe_write then leaves the free tail of the buffer alone.
const pipe_buf_operations anon_pipe_buf_nomerge_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = anon_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations packet_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = anon_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

bool is_packetized(const file *filp) { return (filp->f_flags & O_DIRECT) != 0; }

// Readers and writers sleep on one queue; the poll mask says which event occurred, and the fasync
// list chooses who gets SIGPOLL.
void wake_readers(pipe_info *pipe) {
  wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
  kill_fasync(&pipe->fasync_readers, SIGPOLL, POLL_IN);
}

void wake_writers(pipe_info *pipe) {
  wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT);
  kill_fasync(&pipe->fasync_writers, SIGPOLL, POLL_OUT);
}

// ---- Read and write ----------------------------------------------------------

ssize_t pipe_read(file_io_control *iocb, iov_iter *to) {
  // Returns the bytes read, 0 at end of file (empty ring, no writers) or an error. An error after
  // some bytes were read is hidden behind their count.
  size_t total_len = iov_iter_count(to);
  file *filp = iocb->ki_filp;
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  if (unlikely(total_len == 0))
    return 0;
  bool do_wakeup = false;
  ssize_t ret = 0;
  __pipe_lock(pipe);
  for (;;) {
    unsigned bufs = pipe->nrbufs;
    if (bufs) {
      unsigned curbuf = pipe->curbuf;
      pipe_buffer *buf = pipe->bufs + curbuf;
      size_t chars = buf->len;
      if (chars > total_len)
        chars = total_len;
      int error = pipe_buf_confirm(pipe, buf);
      if (error) {
        if (!ret)
          ret = error;
        break;
      }
      size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
      // The buffer is not advanced on a fault, so its bytes are still there for the next read,
      // including those copied before the fault.
      if (unlikely(written < chars)) {
        if (!ret)
          ret = -EFAULT;
        break;
      }
      ret += static_cast<ssize_t>(chars);
      buf->offset += static_cast<unsigned>(chars);
      buf->len -= static_cast<unsigned>(chars);
      // One message per read: the rest of a packet is discarded.
      if (buf->flags & PIPE_BUF_FLAG_PACKET) {
        // Makes the subtraction below reach 0 and end the read. Reading 40 bytes of a 100-byte
        // packet leaves len at 60, which is then set to 0 so that the slot is freed.
        total_len = chars;
        buf->len = 0;
      }
      if (!buf->len) {
        pipe_buf_release(pipe, buf);
        curbuf = (curbuf + 1) & (pipe->buffers - 1);
        pipe->curbuf = curbuf;
        pipe->nrbufs = --bufs;
        do_wakeup = true;
      }
      total_len -= chars;
      if (!total_len)
        break;
      if (bufs)
        continue;
    }
    if (!pipe->writers)
      break;
    // A writer asleep for room will fill the ring: wait for its data even
    // with partial data or O_NONBLOCK.
    if (!pipe->waiting_writers) {
      if (ret)
        break;
      if (filp->f_flags & O_NONBLOCK) {
        ret = -EAGAIN;
        break;
      }
    }
    if (signal_pending(current)) {
      if (!ret)
        ret = -ERESTARTSYS;
      break;
    }
    // Writers must hear of the freed slots before this reader sleeps; otherwise both sides could
    // wait for each other.
    if (do_wakeup) {
      wake_writers(pipe);
      do_wakeup = false;
    }
    pipe_wait(pipe);
  }
  __pipe_unlock(pipe);
  if (do_wakeup)
    wake_writers(pipe);
  if (ret > 0)
    file_accessed(filp);
  return ret;
}

ssize_t pipe_write(file_io_control *iocb, iov_iter *from) {
  file *filp = iocb->ki_filp;
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  size_t total_len = iov_iter_count(from);
  if (unlikely(total_len == 0))
    return 0;
  ssize_t ret = 0;
  bool do_wakeup = false;
  __pipe_lock(pipe);
  if (!pipe->readers) {
    send_sig(SIGPIPE, current, 0);
    ret = -EPIPE;
    goto out;
  }
  {
    // Merge a small write into the newest buffer when it fits.
    size_t chars = total_len & (PAGE_SIZE - 1);
    // chars is the part beyond whole pages. With 4096-byte pages a write of 10000 has chars 1808:
    // if the newest buffer holds 1000 bytes from offset 0, the data then ends at 2808 and fits,
    // and the other 8192 bytes fill two fresh pages.
    if (pipe->nrbufs && chars != 0) {
      // The newest slot: with 16 slots, curbuf 14 and nrbufs 4 it is (14 + 4 - 1) & 15 = 1.
      unsigned lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1);
      pipe_buffer *buf = pipe->bufs + lastbuf;
      unsigned offset = buf->offset + buf->len;
      if (buf->ops->can_merge && offset + chars <= PAGE_SIZE) {
        ret = pipe_buf_confirm(pipe, buf);
        if (ret)
          goto out;
        ret = static_cast<ssize_t>(copy_page_from_iter(buf->page, offset, chars, from));
        if (unlikely(static_cast<size_t>(ret) < chars)) {
          ret = -EFAULT;
          goto out;
        }
        do_wakeup = ret > 0;
        buf->len += static_cast<unsigned>(ret);
        if (!iov_iter_count(from))
          goto out;
      }
    }
  }
  for (;;) {
    // Checked on each round, since the last reader may have gone while this writer slept.
    if (!pipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret)
        ret = -EPIPE;
      break;
    }
    unsigned bufs = pipe->nrbufs;
    if (bufs < pipe->buffers) {
      unsigned newbuf = (pipe->curbuf + bufs) & (pipe->buffers - 1);
      pipe_buffer *buf = pipe->bufs + newbuf;
      page *p = pipe->tmp_page;
      if (!p) {
        p = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
        if (unlikely(!p)) {
          ret = ret ? ret : -ENOMEM;
          break;
        }
        // Parked here first, so a page that is not queued after a fault is reused by the next
        // write or freed with the pipe.
        pipe->tmp_page = p;
      }
      // The copy may fault half way; the readers are woken all the same.
      do_wakeup = true;
      size_t copied = copy_page_from_iter(p, 0, PAGE_SIZE, from);
      // A short copy is a fault only when input is left over; otherwise it is simply the last
      // piece.
      if (unlikely(copied < PAGE_SIZE && iov_iter_count(from))) {
        if (!ret)
          ret = -EFAULT;
        break;
      }
      ret += static_cast<ssize_t>(copied);
      buf->page = p;
      buf->ops = &anon_pipe_buf_ops;
      buf->offset = 0;
      buf->len = static_cast<unsigned>(copied);
      buf->flags = 0;
      // Packet mode is looked up per buffer, so a changed O_DIRECT flag takes effect with the next
      // page. A write of more than a page becomes several packets.
      if (is_packetized(filp)) {
        buf->ops = &packet_pipe_buf_ops;
        buf->flags = PIPE_BUF_FLAG_PACKET;
      }
      pipe->nrbufs = ++bufs;
      // The ring owns the page now; left in tmp_page it would be filled again by the next round.
      pipe->tmp_page = nullptr;
      if (!iov_iter_count(from))
        break;
    }
    if (bufs < pipe->buffers)
      continue;
    if (filp->f_flags & O_NONBLOCK) {
      if (!ret)
        ret = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      if (!ret)
        ret = -ERESTARTSYS;
      break;
    }
    // A reader may be asleep on what was an empty ring; it has to be woken before this writer
    // waits for it to make room.
    if (do_wakeup) {
      wake_readers(pipe);
      do_wakeup = false;
    }
    pipe->waiting_writers++;
    pipe_wait(pipe);
    pipe->waiting_writers--;
  }
out:
  __pipe_unlock(pipe);
  if (do_wakeup)
    wake_readers(pipe);
  // Times change only when data went in, and are skipped rather than waited for while the file
  // system is being frozen.
  if (ret > 0 && sb_start_write_trylock(file_inode(filp)->i_sb)) {
    int err = file_update_time(filp);
    if (err)
      ret = err;
    sb_end_write(file_inode(filp)->i_sb);
  }
  return ret;
}

long pipe_ioctl(file *filp, unsigned cmd, unsigned long arg) {
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  switch (cmd) {
    case FIONREAD: {
      __pipe_lock(pipe);
      int count = 0;
      unsigned buf = pipe->curbuf;
      for (unsigned nrbufs = pipe->nrbufs; nrbufs; nrbufs--) {
        count += static_cast<int>(pipe->bufs[buf].len);
        buf = (buf + 1) & (pipe->buffers - 1);
      }
      // The copy to user space may fault and sleep, so the mutex is released first.
      __pipe_unlock(pipe);
      return copy_to_user(reinterpret_cast<int __user *>(arg), &count, sizeof(count)) ? -EFAULT : 0;
    }
    default:
      return -ENOIOCTLCMD;
  }
}

unsigned pipe_poll(file *filp, poll_table *wait) {
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  // Registered before the state is read, so a change right after the test still wakes the poller.
  // The mutex is not taken: the mask is a snapshot.
  poll_wait(filp, &pipe->wait, wait);
  unsigned nrbufs = pipe->nrbufs;
  unsigned mask = 0;
  if (filp->f_mode & FMODE_READ) {
    mask = nrbufs > 0 ? POLLIN | POLLRDNORM : 0;
    // A FIFO opened for reading with O_NONBLOCK while it had no writer has f_version equal to
    // w_counter and sees no hang-up; the next writer's open moves the counter on.
    if (!pipe->writers && filp->f_version != pipe->w_counter)
      mask |= POLLHUP;
  }
  if (filp->f_mode & FMODE_WRITE) {
    mask |= nrbufs < pipe->buffers ? POLLOUT | POLLWRNORM : 0;
    // Only a FIFO opened read-write sees both halves at once.
    if (!pipe->readers)
      mask |= POLLERR;
  }
  return mask;
}

// Drops one share of the record; the last one detaches and frees it.
void put_pipe_info(inode *inode, pipe_info *pipe) {
  bool kill = false;
  if (!--pipe->files) {
    inode->i_pipe = nullptr;
    kill = true;
  }
  if (kill)
    free_pipe_info(pipe);
}

int pipe_release(inode *inode, file *filp) {
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  __pipe_lock(pipe);
  if (filp->f_mode & FMODE_READ)
    pipe->readers--;
  if (filp->f_mode & FMODE_WRITE)
    pipe->writers--;
  // The remaining side must learn of the change: a reader may now see end of file, a writer EPIPE.
  // With both counts at 0 there is nobody to wake.
  if (pipe->readers || pipe->writers) {
    wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLOUT | POLLRDNORM | POLLERR | POLLHUP);
    kill_fasync(&pipe->fasync_readers, SIGPOLL, POLL_IN);
    kill_fasync(&pipe->fasync_writers, SIGPOLL, POLL_OUT);
  }
  __pipe_unlock(pipe);
  // Comes after the unlock, since it may free the record and the mutex in it.
  put_pipe_info(inode, pipe);
  return 0;
}

int pipe_fasync(int fd, file *filp, int on) {
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  int retval = 0;
  __pipe_lock(pipe);
  if (filp->f_mode & FMODE_READ)
    retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
  if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
    retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
    // Registration is all or nothing: when the writer list fails, the entry just made on the
    // reader list is removed again.
    if (retval < 0 && (filp->f_mode & FMODE_READ))
      fasync_helper(-1, filp, 0, &pipe->fasync_readers);
  }
  __pipe_unlock(pipe);
  return retval;
}

// ---- FIFO open ---------------------------------------------------------------

// Waits until the partner counter moves on; -ERESTARTSYS when a signal came first.
int wait_for_partner(pipe_info *pipe, unsigned int *cnt) {
  // A counter of opens is watched, not the number of present partners: one that opens and closes
  // again before this task runs still ends the wait.
  unsigned cur = *cnt;
  while (cur == *cnt) {
    pipe_wait(pipe);
    if (signal_pending(current))
      break;
  }
  return cur == *cnt ? -ERESTARTSYS : 0;
}

void wake_up_partner(pipe_info *pipe) { wake_up_interruptible(&pipe->wait); }

int fifo_open(inode *inode, file *filp) {
  bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
  int ret;
  filp->f_version = 0;
  pipe_info *pipe = inode->i_pipe;
  if (pipe) {
    pipe->files++;
  } else {
    pipe = alloc_pipe_info();
    if (!pipe)
      return -ENOMEM;
    pipe->files = 1;
    // Allocation may sleep: another opener can have attached one meanwhile.
    if (unlikely(inode->i_pipe)) {
      inode->i_pipe->files++;
      free_pipe_info(pipe);
      pipe = inode->i_pipe;
    } else {
      inode->i_pipe = pipe;
    }
  }
  filp->private_data = pipe;
  __pipe_lock(pipe);
  // A pipe end is not seekable.
  filp->f_mode &= FMODE_READ | FMODE_WRITE;
  switch (filp->f_mode) {
    case FMODE_READ:
      pipe->r_counter++;
      if (pipe->readers++ == 0)
        wake_up_partner(pipe);
      if (!is_pipe && !pipe->writers) {
        if (filp->f_flags & O_NONBLOCK) {
          // No hang-up reported until a writer has come and gone.
          filp->f_version = pipe->w_counter;
        } else if (wait_for_partner(pipe, &pipe->w_counter)) {
          ret = -ERESTARTSYS;
          if (!--pipe->readers)
            wake_up_partner(pipe);
          goto err;
        }
      }
      break;
    case FMODE_WRITE:
      // A non-blocking writer without a reader is refused before the counts change, so there is
      // nothing to undo but its share of the record.
      ret = -ENXIO;
      if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
        goto err;
      pipe->w_counter++;
      if (!pipe->writers++)
        wake_up_partner(pipe);
      if (!is_pipe && !pipe->readers) {
        if (wait_for_partner(pipe, &pipe->r_counter)) {
          ret = -ERESTARTSYS;
          if (!--pipe->writers)
            wake_up_partner(pipe);
          goto err;
        }
      }
      break;
    // Opened read-write, the file is its own partner and does not wait.
    case FMODE_READ | FMODE_WRITE:
      pipe->readers++;
      pipe->writers++;
      pipe->r_counter++;
      pipe->w_counter++;
      if (pipe->readers == 1 || pipe->writers == 1)
        wake_up_partner(pipe);
      break;
    default:
      ret = -EINVAL;
      goto err;
  }
  __pipe_unlock(pipe);
  return 0;
err:
  __pipe_unlock(pipe);
  put_pipe_info(inode, pipe);
  return ret;
}

// ---- Resizing ----------------------------------------------------------------

// Size in bytes rounded up to a power-of-two number of pages; 0 on overflow.
unsigned int round_pipe_size(unsigned long size) {
  // 2^31 is the largest power of two that the unsigned result can hold.
  if (size > (1u << 31))
    return 0;
  if (size < PIPE_MIN_SIZE)
    size = PIPE_MIN_SIZE;
  unsigned long nr_pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  // More than one bit set means not a power of two. With 4096-byte pages, 20000 bytes need 5
  // pages; p goes 1, 2, 4, 8 and the result is 32768.
  if (nr_pages & (nr_pages - 1)) {
    unsigned long p = 1;
    while (p < nr_pages)
      p <<= 1;
    nr_pages = p;
  }
  return static_cast<unsigned>(nr_pages << PAGE_SHIFT);
}

// Runs under the mutex taken by pipe_fcntl, as it replaces the ring. Returns the new size in
// bytes, or an error with the ring and the charge as before.
long pipe_set_size(pipe_info *pipe, unsigned long arg) {
  unsigned size = round_pipe_size(arg);
  if (!size)
    return -EINVAL;
  unsigned long nr_pages = size >> PAGE_SHIFT;
  // The limits bind growth only: a pipe may shrink even while it is over them.
  if (nr_pages > pipe->buffers && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
    return -EPERM;
  // Charged before the test, so that concurrent requests by one user count each other's pages;
  // every failure below takes the charge back.
  unsigned long user_bufs = account_pipe_buffers(pipe->user, pipe->buffers, nr_pages);
  long ret;
  if (nr_pages > pipe->buffers &&
      (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) && is_unprivileged_user()) {
    ret = -EPERM;
    goto out_revert;
  }
  if (nr_pages < pipe->nrbufs) {
    ret = -EBUSY;
    goto out_revert;
  }
  {
    auto *bufs = static_cast<pipe_buffer *>(
        kcalloc(nr_pages, sizeof(pipe_buffer), GFP_KERNEL_ACCOUNT | __GFP_NOWARN));
    if (unlikely(!bufs)) {
      ret = -ENOMEM;
      goto out_revert;
    }
    // The occupied run moves to the start, oldest first.
    for (unsigned k = 0; k < pipe->nrbufs; k++)
      bufs[k] = pipe->bufs[(pipe->curbuf + k) & (pipe->buffers - 1)];
    // The copy above starts at slot 0. Slots past nrbufs stay zeroed, and their null ops make
    // free_pipe_info pass them over.
    pipe->curbuf = 0;
    kfree(pipe->bufs);
    pipe->bufs = bufs;
    pipe->buffers = static_cast<unsigned>(nr_pages);
    return static_cast<long>(nr_pages * PAGE_SIZE);
  }
out_revert:
  account_pipe_buffers(pipe->user, nr_pages, pipe->buffers);
  return ret;
}

// ---- The pipe file system ----------------------------------------------------

char *pipefs_dname(dentry *d, char *buffer, int buflen) {
  return dynamic_dname(d, buffer, buflen, "pipe:[%lu]", d->d_inode->i_ino);
}

const dentry_operations pipefs_dentry_operations = {.d_dname = pipefs_dname};

const super_operations pipefs_ops = {
    .destroy_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};

dentry *pipefs_mount(file_system_type *fs_type, int, const char *, void *) {
  return mount_pseudo(fs_type, "pipe:", &pipefs_ops, &pipefs_dentry_operations, PIPEFS_MAGIC);
}

file_system_type pipe_fs_type = {
    .name = "pipefs",
    .mount = pipefs_mount,
    .kill_sb = kill_anon_super,
};

inode *get_pipe_inode() {
  inode *ino = new_inode_pseudo(pipe_mnt->mnt_sb);
  if (!ino)
    return nullptr;
  ino->i_ino = get_next_ino();
  pipe_info *pipe = alloc_pipe_info();
  if (!pipe) {
    iput(ino);
    return nullptr;
  }
  ino->i_pipe = pipe;
  // One share for each file that create_pipe_files makes; neither goes through fifo_open, so the
  // counts are set here.
  pipe->files = 2;
  pipe->readers = pipe->writers = 1;
  ino->i_fop = &pipefifo_fops;
  // Marked dirty from the start: writeback never picks it up.
  ino->i_state = ISTATE_DIRTY;
  ino->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
  ino->i_uid = current_fsuid();
  ino->i_gid = current_fsgid();
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  return ino;
}

int __do_pipe_flags(int *fd, file **files, int flags) {
  if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT))
    return -EINVAL;
  int error = create_pipe_files(files, flags);
  if (error)
    return error;
  // Numbers are only reserved here. The callers install the files as their last step, so that a
  // failure before it can still be undone.
  error = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (error < 0)
    goto err_read_pipe;
  fd[0] = error;
  error = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (error < 0)
    goto err_fdr;
  fd[1] = error;
  return 0;
err_fdr:
  put_unused_fd(static_cast<unsigned>(fd[0]));
err_read_pipe:
  fput(files[0]);
  fput(files[1]);
  return error;
}

int init_pipe_fs() {
  pipe_user_pages_soft = mem_share::pipe_user_pages_soft(totalram_pages);
  int err = register_filesystem(&pipe_fs_type);
  if (!err) {
    pipe_mnt = kern_mount_data(&pipe_fs_type, nullptr);
    if (IS_ERR(pipe_mnt)) {
      err = PTR_ERR<int>(pipe_mnt);
      unregister_filesystem(&pipe_fs_type);
    }
  }
  return err;
}
fs_initcall(init_pipe_fs);

}  // namespace

// ---- Shared operations -------------------------------------------------------

void pipe_lock(pipe_info *pipe) {
  // A record whose files is 0 has its mutex left alone. Lock and unlock must find files in the
  // same state, zero or not, or they would not balance.
  if (pipe->files)
    __pipe_lock(pipe);
}

void pipe_unlock(pipe_info *pipe) {
  if (pipe->files)
    __pipe_unlock(pipe);
}

void pipe_double_lock(pipe_info *p1, pipe_info *p2) {
  BUG_ON(p1 == p2);
  // Tasks that lock the same two pipes in opposite argument order still take the lower address
  // first, so neither holds the mutex the other wants.
  if (p1 < p2) {
    pipe_lock(p1);
    pipe_lock(p2);
  } else {
    pipe_lock(p2);
    pipe_lock(p1);
  }
}

// Called with the pipe locked and returns with it locked again. A signal ends the sleep too, and
// others may have run meanwhile, so callers recheck their condition.
void pipe_wait(pipe_info *pipe) {
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  // Queued before the mutex goes, so a wake-up between the two is not lost.
  prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
  pipe_unlock(pipe);
  schedule();
  finish_wait(&pipe->wait, &wait);
  pipe_lock(pipe);
}

void generic_pipe_buf_release(pipe_info *, pipe_buffer *buf) { put_page(buf->page); }
int generic_pipe_buf_confirm(pipe_info *, pipe_buffer *) { return 0; }

bool generic_pipe_buf_get(pipe_info *, pipe_buffer *buf) {
  if (WARN_ON_ONCE(page_count(buf->page) <= 0))
    return false;
  get_page(buf->page);
  return true;
}

int generic_pipe_buf_steal(pipe_info *, pipe_buffer *buf) {
  page *p = buf->page;
  if (page_count(p) != 1)
    return 1;
  lock_page(p);
  return 0;
}

int generic_pipe_buf_nosteal(pipe_info *, pipe_buffer *) { return 1; }

void pipe_buf_mark_unmergeable(pipe_buffer *buf) {
  if (buf->ops == &anon_pipe_buf_ops)
    buf->ops = &anon_pipe_buf_nomerge_ops;
}

pipe_info *alloc_pipe_info() {
  unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
  user_struct *user = get_uid(current_user());
  auto *pipe = static_cast<pipe_info *>(kzalloc(sizeof(pipe_info), GFP_KERNEL_ACCOUNT));
  if (!pipe)
    goto out_free_uid;
  // pipe_proc_fn stores only powers of two in pipe_max_size, so the shift yields a valid ring
  // length.
  if (pipe_max_size < PIPE_DEF_BUFFERS * PAGE_SIZE && !capable(CAP_SYS_RESOURCE))
    pipe_bufs = pipe_max_size >> PAGE_SHIFT;
  {
    unsigned long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
    // Above the soft limit the pipe is still made, but with a single slot: if 16 pages were
    // charged, 15 are given back, and the hard limit is tested against the reduced total.
    if (too_many_pipe_buffers_soft(user_bufs) && is_unprivileged_user()) {
      user_bufs = account_pipe_buffers(user, pipe_bufs, 1);
      pipe_bufs = 1;
    }
    if (too_many_pipe_buffers_hard(user_bufs) && is_unprivileged_user())
      goto out_revert_acct;
  }
  pipe->bufs = static_cast<pipe_buffer *>(kcalloc(pipe_bufs, sizeof(pipe_buffer), GFP_KERNEL_ACCOUNT));
  if (pipe->bufs) {
    init_waitqueue_head(&pipe->wait);
    mutex_init(&pipe->mutex);
    // Starting at 1 keeps w_counter apart from the f_version of 0 that fifo_open sets, so
    // pipe_poll can report a hang-up.
    pipe->r_counter = pipe->w_counter = 1;
    pipe->buffers = static_cast<unsigned>(pipe_bufs);
    pipe->user = user;
    return pipe;
  }
out_revert_acct:
  // pipe_bufs is still what was charged last, be it the full count or 1.
  account_pipe_buffers(user, pipe_bufs, 0);
  kfree(pipe);
out_free_uid:
  free_uid(user);
  return nullptr;
}

void free_pipe_info(pipe_info *pipe) {
  // The charge is dropped first, because it needs the user that free_uid may free.
  account_pipe_buffers(pipe->user, pipe->buffers, 0);
  free_uid(pipe->user);
  for (unsigned i = 0; i < pipe->buffers; i++) {
    pipe_buffer *buf = pipe->bufs + i;
    if (buf->ops)
      pipe_buf_release(pipe, buf);
  }
  // Comes after the loop, because anon_pipe_buf_release may park a page here.
  if (pipe->tmp_page)
    __free_page(pipe->tmp_page);
  kfree(pipe->bufs);
  kfree(pipe);
}

const file_operations pipefifo_fops = {
    .llseek = no_llseek,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
};

pipe_info *get_pipe_info(file *filp) {
  return filp->f_op == &pipefifo_fops ? static_cast<pipe_info *>(filp->private_data) : nullptr;
}

int create_pipe_files(file **res, int flags) {
  inode *ino = get_pipe_inode();
  if (!ino)
    return -ENFILE;
  pipe_info *pipe = ino->i_pipe;
  static const hashlen_name empty = {0, reinterpret_cast<const unsigned char *>("")};
  path p;
  p.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &empty);
  if (!p.dentry) {
    ino->i_pipe = nullptr;
    free_pipe_info(pipe);
    iput(ino);
    return -ENOMEM;
  }
  p.mnt = mntget(pipe_mnt);
  d_instantiate(p.dentry, ino);
  file *f = alloc_file(&p, FMODE_WRITE, &pipefifo_fops);
  if (IS_ERR(f)) {
    ino->i_pipe = nullptr;
    free_pipe_info(pipe);
    // Drops the dentry and with it the inode, so no iput is needed as in the branch above.
    path_put(&p);
    return PTR_ERR<int>(f);
  }
  // O_DIRECT goes to the write end alone: pipe_write forms the packets and marks each buffer for
  // pipe_read.
  f->f_flags = O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT));
  f->private_data = pipe;
  path_get(&p);  // the read end's own references
  file *r = alloc_file(&p, FMODE_READ, &pipefifo_fops);
  if (IS_ERR(r)) {
    path_put(&p);
    // The write end alone shares the record now: its release frees it.
    pipe->files = 1;
    pipe->readers = 0;
    fput(f);
    return PTR_ERR<int>(r);
  }
  r->f_flags = O_RDONLY | (flags & O_NONBLOCK);
  r->private_data = pipe;
  res[0] = r;
  res[1] = f;
  return 0;
}

int do_pipe_flags(int *fd, int flags) {
  file *files[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (!error) {
    fd_install(static_cast<unsigned>(fd[0]), files[0]);
    fd_install(static_cast<unsigned>(fd[1]), files[1]);
  }
  return error;
}

ZAVIK_ASM_LINKAGE long sys_pipe2(int __user *fildes, int flags) {
  file *files[2];
  int fd[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (!error) {
    // Copied out before the files are installed: once installed, another thread could use the
    // descriptors, and they could not simply be taken back.
    if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
      fput(files[0]);
      fput(files[1]);
      put_unused_fd(static_cast<unsigned>(fd[0]));
      put_unused_fd(static_cast<unsigned>(fd[1]));
      error = -EFAULT;
    } else {
      fd_install(static_cast<unsigned>(fd[0]), files[0]);
      fd_install(static_cast<unsigned>(fd[1]), files[1]);
    }
  }
  return error;
}

long pipe_fcntl(file *filp, unsigned cmd, unsigned long arg) {
  pipe_info *pipe = get_pipe_info(filp);
  if (!pipe)
    return -EBADF;
  long ret;
  // Held across the resize, so no reader or writer sees the ring half replaced.
  __pipe_lock(pipe);
  switch (cmd) {
    case F_SETPIPE_SZ:
      ret = pipe_set_size(pipe, arg);
      break;
    case F_GETPIPE_SZ:
      ret = static_cast<long>(pipe->buffers * PAGE_SIZE);
      break;
    default:
      ret = -EINVAL;
      break;
  }
  __pipe_unlock(pipe);
  return ret;
}

// fs.pipe-max-size: the written value is rounded up to a power-of-two
// number of pages; one whose rounding overflows is refused and the old kept.
int pipe_proc_fn(sysctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  unsigned int rounded_pipe_max_size;
  // The handler works on a copy of the table that points at val, so pipe_max_size changes only
  // after the value was rounded and accepted.
  sysctl_table t = *table;
  unsigned int val = pipe_max_size;
  t.data = &val;
  int ret = proc_douintvec_minmax(&t, write, buf, lenp, ppos);
  if (ret < 0 || !write)
    return ret;
  rounded_pipe_max_size = round_pipe_size(val);
  if (rounded_pipe_max_size == 0)
    return -EINVAL;
  pipe_max_size = rounded_pipe_max_size;
  return ret;
}

}  // namespace zavik
