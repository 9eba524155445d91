// Splice: the buffer tables through which pages reach a pipe by reference,
// filling and draining pipes from files, splice(2), tee(2) and vmsplice(2),
// and the file-to-file copy through the task's hidden pipe.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/highmem.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/pipe_fs_i.h>
#include <zavik/poll.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/splice.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>

namespace zavik {

namespace {

// The three system calls refuse a request carrying any bit outside this mask, so a new flag has to
// be added here before user space can pass it.
constexpr unsigned SPLICE_F_ALL = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT;
// Bits for the last argument of sendpage; pipe_to_sendpage may set both at once.
constexpr int MSG_MORE = 0x8000, MSG_SENDPAGE_NOTLAST = 0x20000;

// A page-cache page is valid once up to date; a truncated one has no data.
int page_cache_pipe_buf_confirm(pipe_info *, pipe_buffer *buf) {
  page *p = buf->page;
  if (PageUptodate(p))
    return 0;
  // The page lock is held during the read that fills a page, so waiting for it lets an unfinished
  // read settle before the tests. The mapping is looked at first because a truncated page gives
  // -ENODATA, which the drain loops turn into an end of data, while -EIO reaches the caller as a
  // failure.
  lock_page(p);
  int err = 0;
  if (!p->mapping)
    err = -ENODATA;
  else if (!PageUptodate(p))
    err = -EIO;
  unlock_page(p);
  return err;
}

// Drops the buffer's own page reference. The user page table shares this function, which is why it
// also clears the flag set by user_page_pipe_buf_steal.
void page_cache_pipe_buf_release(pipe_info *, pipe_buffer *buf) {
  put_page(buf->page);
  buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// Taking a page out of the page cache is not done here: the page stays
// shared and the steal is refused.
int page_cache_pipe_buf_steal(pipe_info *, pipe_buffer *) { return 1; }

// A nonzero result means refused. The gift flag is permission, not a promise: the generic steal
// still decides. splice_pipe_to_pipe and link_pipe clear the flag on shared copies, so those stop
// at the first test.
int user_page_pipe_buf_steal(pipe_info *pipe, pipe_buffer *buf) {
  if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
    return 1;
  buf->flags |= PIPE_BUF_FLAG_LRU;
  return generic_pipe_buf_steal(pipe, buf);
}

// For user pages mapped by reference (see iter_to_pipe).
const pipe_buf_operations user_page_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = user_page_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

}  // namespace

// For pages that still belong to a file's cache. Confirm may have to wait for the page to be read
// in, and nothing may be merged into the page, since that would change the cached file data.
const pipe_buf_operations page_cache_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = page_cache_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Used by default_file_splice_read, whose pages are freshly allocated for the pipe; with no other
// owner at that point, the generic steal can apply.
const pipe_buf_operations default_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Differs from the default table in its steal alone, for pages that may be read through the pipe
// but must not change hands.
const pipe_buf_operations nosteal_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_nosteal,
    .get = generic_pipe_buf_get,
};


namespace {

// ---- Draining a pipe ---------------------------------------------------------

struct splice_desc {
  size_t total_len;  // bytes still wanted
  unsigned int len;  // the current buffer's step
  unsigned int flags;
  // The actor decides which member is live: pipe_to_user reads iter, the file actors read file.
  // Nothing records the choice, so whoever fills the descriptor must match it to the actor.
  union {
    file *file;
    iov_iter *iter;
  } u;
  // In a drain this is the output position, advanced by each step; in splice_direct_to_actor it is
  // the input position.
  loff_t pos;
  // Output position of a direct copy, set in do_splice_direct and read by direct_splice_actor.
  loff_t *opos;
  // Once this is nonzero, a drain returns it in place of a later error and no longer sleeps for
  // more data unless a writer is waiting.
  size_t num_spliced;
  // Set when a slot is freed and acted on later, so that a run of released buffers costs one
  // wakeup instead of one each.
  bool need_wakeup;
};

using splice_actor = int (*)(pipe_info *, pipe_buffer *, splice_desc *);
using splice_direct_actor = int (*)(pipe_info *, splice_desc *);

void wakeup_pipe_readers(pipe_info *pipe) {
  wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
  kill_fasync(&pipe->fasync_readers, SIGPOLL, POLL_IN);
}

void wakeup_pipe_writers(pipe_info *pipe) {
  wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT);
  kill_fasync(&pipe->fasync_writers, SIGPOLL, POLL_OUT);
}

// 1 with a buffer available, 0 at the end, or an error.
int splice_from_pipe_next(pipe_info *pipe, splice_desc *sd) {
  // Tested even when buffers are ready, so a long drain from a pipe that never runs empty can
  // still be interrupted.
  if (signal_pending(current))
    return -ERESTARTSYS;
  while (!pipe->nrbufs) {
    if (!pipe->writers)
      return 0;
    // With something already moved and no writer blocked, a short count is better than sleeping. A
    // blocked writer means more data is on its way, so the loop goes on and waits for it.
    if (!pipe->waiting_writers && sd->num_spliced)
      return 0;
    if (sd->flags & SPLICE_F_NONBLOCK)
      return -EAGAIN;
    if (signal_pending(current))
      return -ERESTARTSYS;
    // Writers must hear about the freed slots before this side sleeps; otherwise they would wait
    // for space while it waits for data.
    if (sd->need_wakeup) {
      wakeup_pipe_writers(pipe);
      sd->need_wakeup = false;
    }
    pipe_wait(pipe);
  }
  return 1;
}

// Returns 1 when the pipe ran empty with bytes still wanted, which sends __splice_from_pipe back
// to wait for more. Zero or an error ends the drain. The pipe must be locked, as the ring is
// changed here.
int splice_from_pipe_feed(pipe_info *pipe, splice_desc *sd, splice_actor actor) {
  while (pipe->nrbufs) {
    pipe_buffer *buf = pipe->bufs + pipe->curbuf;
    sd->len = buf->len;
    if (sd->len > sd->total_len)
      sd->len = static_cast<unsigned>(sd->total_len);
    int ret = pipe_buf_confirm(pipe, buf);
    if (unlikely(ret)) {
      if (ret == -ENODATA)  // truncated page: the data ends here
        ret = 0;
      return ret;
    }
    ret = actor(pipe, buf, sd);
    // An actor may take less than offered. The rest stays in the same buffer and is offered again
    // on the next turn, so the actor is called until it returns zero or less, or the request is
    // met.
    if (ret <= 0)
      return ret;
    buf->offset += static_cast<unsigned>(ret);
    buf->len -= static_cast<unsigned>(ret);
    sd->num_spliced += static_cast<size_t>(ret);
    sd->len -= static_cast<unsigned>(ret);
    sd->pos += ret;
    sd->total_len -= static_cast<size_t>(ret);
    if (!buf->len) {
      pipe_buf_release(pipe, buf);
      // The mask wraps the index and relies on the ring size being a power of two: with 16
      // buffers, slot 15 is followed by 16 & 15 = 0.
      pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
      pipe->nrbufs--;
      // A pipe without files, such as the task's hidden one, has no writers to wake.
      if (pipe->files)
        sd->need_wakeup = true;
    }
    if (!sd->total_len)
      return 0;
  }
  return 1;
}

// Runs with the pipe locked. Bytes already moved win over an error: if 4096 bytes went out and the
// next step failed, the caller gets 4096.
ssize_t __splice_from_pipe(pipe_info *pipe, splice_desc *sd, splice_actor actor) {
  int ret;
  sd->num_spliced = 0;
  sd->need_wakeup = false;
  do {
    cond_resched();
    ret = splice_from_pipe_next(pipe, sd);
    if (ret > 0)
      ret = splice_from_pipe_feed(pipe, sd, actor);
  } while (ret > 0);
  if (sd->need_wakeup)
    wakeup_pipe_writers(pipe);
  return sd->num_spliced ? static_cast<ssize_t>(sd->num_spliced) : ret;
}

// Reads *ppos as the start but never advances it; a caller that needs the new position, such as
// default_file_splice_write, adds the result itself.
ssize_t splice_from_pipe(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags, splice_actor actor) {
  splice_desc sd = {};
  sd.total_len = len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file = out;
  pipe_lock(pipe);
  ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
  pipe_unlock(pipe);
  return ret;
}

int pipe_to_user(pipe_info *, pipe_buffer *buf, splice_desc *sd) {
  size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, sd->u.iter);
  // A partial copy counts as a fault, so the buffer is not advanced, though some of its bytes may
  // already have reached user memory.
  return n == sd->len ? static_cast<int>(n) : -EFAULT;
}

int write_pipe_buf(pipe_info *, pipe_buffer *buf, splice_desc *sd) {
  // The write advances a copy, because splice_from_pipe_feed adds the result to sd->pos itself;
  // passing sd->pos directly would count the bytes twice.
  loff_t tmp = sd->pos;
  char *data = static_cast<char *>(kmap(buf->page));
  ssize_t ret = __kernel_write(sd->u.file, data + buf->offset, sd->len, &tmp);
  kunmap(buf->page);
  return static_cast<int>(ret);
}

// Claims the whole step without touching the page, so the feed loop simply releases the buffers.
int pipe_to_null(pipe_info *, pipe_buffer *, splice_desc *sd) { return static_cast<int>(sd->len); }

// Hands the step to the output's sendpage (sockets): "more" with
// SPLICE_F_MORE, and "not last" while more of this request follows.
int pipe_to_sendpage(pipe_info *pipe, pipe_buffer *buf, splice_desc *sd) {
  file *f = sd->u.file;
  if (!f->f_op->sendpage)
    return -EINVAL;
  int more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE : 0;
  // The request reaching past this buffer is not enough: another buffer must already be in the
  // pipe, or the output could hold data back for a piece that does not come.
  if (sd->len < sd->total_len && pipe->nrbufs > 1)
    more |= MSG_SENDPAGE_NOTLAST;
  loff_t pos = sd->pos;
  return static_cast<int>(f->f_op->sendpage(f, buf->page, static_cast<int>(buf->offset), sd->len, &pos, more));
}

ssize_t default_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags) {
  ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
  if (ret > 0)
    *ppos += ret;
  return ret;
}

// ---- Filling a pipe ----------------------------------------------------------

// Files without a splice_read: their read path fills pages the pipe owns.
ssize_t default_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned) {
  if (pipe->nrbufs == pipe->buffers)
    return -EAGAIN;
  // Keeps the file's offset within the page. With 4096-byte pages, position 5000 and length 10000,
  // the offset is 904 and the reads ask for 3192, 4096 and 2712 bytes.
  unsigned offset = static_cast<unsigned>(*ppos & ~PAGE_MASK);
  ssize_t total = 0;
  while (len && pipe->nrbufs < pipe->buffers) {
    page *p = alloc_page(GFP_USER);
    if (!p) {
      if (!total)
        total = -ENOMEM;
      break;
    }
    size_t chunk = PAGE_SIZE - offset;
    if (chunk > len)
      chunk = len;
    // The read works on a copy, so *ppos moves only after the data has a slot in the pipe.
    loff_t pos = *ppos;
    ssize_t n = kernel_read(in, static_cast<char *>(page_address(p)) + offset, chunk, &pos);
    // End of file or an error. The unused page is freed, and the result is reported only if no
    // earlier page went in.
    if (n <= 0) {
      __free_page(p);
      if (!total)
        total = n;
      break;
    }
    // The first free slot lies just after the filled ones: with curbuf 14, nrbufs 3 and 16 buffers
    // it is 17 & 15 = 1.
    pipe_buffer *buf = pipe->bufs + ((pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1));
    *buf = {p, offset, static_cast<unsigned>(n), &default_pipe_buf_ops, 0, 0};
    pipe->nrbufs++;
    *ppos = pos;
    total += n;
    len -= static_cast<size_t>(n);
    offset = 0;
    // A short read means the file has no more to give for now; reading on could block or leave a
    // gap in the pages.
    if (static_cast<size_t>(n) < chunk)
      break;
  }
  return total;
}

// Shared by splice(2) and the direct copy. The mode and range checks sit here so that both paths
// pass them, and the length is capped before a file's own method sees it.
long do_splice_to(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned flags) {
  if (unlikely(!(in->f_mode & FMODE_READ)))
    return -EBADF;
  int ret = rw_verify_area(READ, in, ppos, len);
  if (unlikely(ret < 0))
    return ret;
  if (unlikely(len > MAX_RW_COUNT))
    len = MAX_RW_COUNT;
  if (in->f_op->splice_read)
    return in->f_op->splice_read(in, ppos, pipe, len, flags);
  return default_file_splice_read(in, ppos, pipe, len, flags);
}

// Makes no checks of its own: do_splice and do_splice_direct verify the write mode, O_APPEND and
// the range before coming here.
long do_splice_from(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags) {
  if (out->f_op->splice_write)
    return out->f_op->splice_write(pipe, out, ppos, len, flags);
  return default_file_splice_write(pipe, out, ppos, len, flags);
}

// Space in an output pipe (its lock held): 0, -EPIPE (and SIGPIPE), -EAGAIN, -ERESTARTSYS.
int wait_for_space(pipe_info *pipe, unsigned flags) {
  for (;;) {
    if (unlikely(!pipe->readers)) {
      send_sig(SIGPIPE, current, 0);
      return -EPIPE;
    }
    if (pipe->nrbufs != pipe->buffers)
      return 0;
    if (flags & SPLICE_F_NONBLOCK)
      return -EAGAIN;
    if (signal_pending(current))
      return -ERESTARTSYS;
    // The count is what tells splice_from_pipe_next and ipipe_prep that a writer is blocked, so
    // they wait for its data. The loop then repeats all tests, because the readers may have gone
    // during the sleep.
    pipe->waiting_writers++;
    pipe_wait(pipe);
    pipe->waiting_writers--;
  }
}

// Takes over the caller's page reference whatever the outcome: it passes to the ring on success
// and is released on failure. The caller must not drop it again. The pipe must be locked.
int add_to_pipe(pipe_info *pipe, pipe_buffer *buf) {
  int ret;
  if (unlikely(!pipe->readers)) {
    send_sig(SIGPIPE, current, 0);
    ret = -EPIPE;
  } else if (pipe->nrbufs == pipe->buffers) {
    ret = -EAGAIN;
  } else {
    pipe->bufs[(pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1)] = *buf;
    pipe->nrbufs++;
    return static_cast<int>(buf->len);
  }
  pipe_buf_release(pipe, buf);
  return ret;
}

// ---- Pipe to pipe --------------------------------------------------------------

int ipipe_prep(pipe_info *pipe, unsigned flags) {
  // A quick look without the lock. It is only a hint, which is enough because the callers test the
  // ring again under both locks.
  if (pipe->nrbufs)
    return 0;
  int ret = 0;
  pipe_lock(pipe);
  while (!pipe->nrbufs) {
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    // An empty pipe without writers is an end of data, not an error; ret stays 0 and the caller
    // finds the empty ring itself.
    if (!pipe->writers)
      break;
    // A blocked writer outweighs SPLICE_F_NONBLOCK here, as its data is about to arrive.
    if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
      ret = -EAGAIN;
      break;
    }
    pipe_wait(pipe);
  }
  pipe_unlock(pipe);
  return ret;
}

int opipe_prep(pipe_info *pipe, unsigned flags) {
  // The same unlocked hint as in ipipe_prep: the slot seen here may be taken before the caller
  // locks the pipe.
  if (pipe->nrbufs < pipe->buffers)
    return 0;
  int ret = 0;
  pipe_lock(pipe);
  while (pipe->nrbufs >= pipe->buffers) {
    if (!pipe->readers) {
      send_sig(SIGPIPE, current, 0);
      ret = -EPIPE;
      break;
    }
    if (flags & SPLICE_F_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    pipe->waiting_writers++;
    pipe_wait(pipe);
    pipe->waiting_writers--;
  }
  pipe_unlock(pipe);
  return ret;
}

long splice_pipe_to_pipe(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned flags) {
  long ret = 0;
  bool input_wakeup = false;
retry:
  ret = ipipe_prep(ipipe, flags);
  if (ret)
    return ret;
  ret = opipe_prep(opipe, flags);
  if (ret)
    return ret;
  // Taking both locks through one helper gives them a fixed order, so two splices in opposite
  // directions cannot deadlock. The pipes must differ, which do_splice and sys_tee check.
  pipe_double_lock(ipipe, opipe);
  do {
    if (!opipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret)
        ret = -EPIPE;
      break;
    }
    if (!ipipe->nrbufs && !ipipe->writers)
      break;
    if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
      // Bytes already moved are returned rather than waiting for more. The retry is thus reached
      // only with ret at 0, and the reset at the top loses nothing.
      if (ret)
        break;
      if (flags & SPLICE_F_NONBLOCK) {
        ret = -EAGAIN;
        break;
      }
      // Both waits happen unlocked; start over.
      pipe_unlock(ipipe);
      pipe_unlock(opipe);
      goto retry;
    }
    pipe_buffer *ibuf = ipipe->bufs + ipipe->curbuf;
    unsigned nbuf = (opipe->curbuf + opipe->nrbufs) & (opipe->buffers - 1);
    pipe_buffer *obuf = opipe->bufs + nbuf;
    if (len >= ibuf->len) {
      // The whole buffer moves as it is.
      *obuf = *ibuf;
      // The page reference now belongs to obuf. Clearing ops marks the old slot as empty, so the
      // page is not released a second time through it.
      ibuf->ops = nullptr;
      opipe->nrbufs++;
      ipipe->curbuf = (ipipe->curbuf + 1) & (ipipe->buffers - 1);
      ipipe->nrbufs--;
      input_wakeup = true;
    } else {
      // Both pipes will hold this page, so a second reference is taken before the copy; without it
      // the first release could free the page under the other pipe.
      if (!pipe_buf_get(ipipe, ibuf)) {
        if (!ret)
          ret = -EFAULT;
        break;
      }
      *obuf = *ibuf;
      // The page is now shared: never stolen through this copy, never merged into.
      obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
      pipe_buf_mark_unmergeable(obuf);
      obuf->len = static_cast<unsigned>(len);
      opipe->nrbufs++;
      // The input keeps the tail. Taking 1000 bytes from a 4096-byte buffer at offset 0 leaves
      // offset 1000 and length 3096, while the output gets offset 0 and length 1000.
      ibuf->offset += obuf->len;
      ibuf->len -= obuf->len;
    }
    ret += obuf->len;
    len -= obuf->len;
  } while (len);
  pipe_unlock(ipipe);
  pipe_unlock(opipe);
  if (ret > 0)
    wakeup_pipe_readers(opipe);
  if (input_wakeup)
    wakeup_pipe_writers(ipipe);
  return ret;
}

// Duplicates buffers without consuming them: i walks the input ring while its curbuf and nrbufs
// stay as they are, so a later read still sees the same data. It never sleeps for data or space;
// sys_tee does that through the prep functions first.
long link_pipe(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned flags) {
  long ret = 0;
  pipe_double_lock(ipipe, opipe);
  for (unsigned i = 0;; i++) {
    if (!opipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret)
        ret = -EPIPE;
      break;
    }
    if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers)
      break;
    pipe_buffer *ibuf = ipipe->bufs + ((ipipe->curbuf + i) & (ipipe->buffers - 1));
    if (!pipe_buf_get(ipipe, ibuf)) {
      if (!ret)
        ret = -EFAULT;
      break;
    }
    pipe_buffer *obuf = opipe->bufs + ((opipe->curbuf + opipe->nrbufs) & (opipe->buffers - 1));
    *obuf = *ibuf;
    obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
    pipe_buf_mark_unmergeable(obuf);
    // The last copy is cut to what is still wanted; the input buffer keeps its full length.
    if (obuf->len > len)
      obuf->len = static_cast<unsigned>(len);
    opipe->nrbufs++;
    ret += obuf->len;
    len -= obuf->len;
    if (!len)
      break;
  }
  // Nothing was copied, but a blocked writer shows that data is coming, so a nonblocking caller is
  // told to try again instead of seeing 0, which reads as the end.
  if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
    ret = -EAGAIN;
  pipe_unlock(ipipe);
  pipe_unlock(opipe);
  if (ret > 0)
    wakeup_pipe_readers(opipe);
  return ret;
}

// ---- The system calls ----------------------------------------------------------

long do_splice(file *in, loff_t __user *off_in, file *out, loff_t __user *off_out, size_t len, unsigned flags) {
  // Which of the two ends is a pipe picks one of three paths. With no pipe at either end the call
  // falls through to -EINVAL.
  pipe_info *ipipe = get_pipe_info(in);
  pipe_info *opipe = get_pipe_info(out);
  loff_t offset;
  long ret;
  if (ipipe && opipe) {
    if (off_in || off_out)
      return -ESPIPE;
    if (!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE))
      return -EBADF;
    if (ipipe == opipe)
      return -EINVAL;
    return splice_pipe_to_pipe(ipipe, opipe, len, flags);
  }
  if (ipipe) {
    if (off_in)
      return -ESPIPE;
    if (off_out) {
      if (!(out->f_mode & FMODE_PWRITE))
        return -EINVAL;
      if (copy_from_user(&offset, off_out, sizeof(loff_t)))
        return -EFAULT;
    } else {
      offset = out->f_pos;
    }
    if (unlikely(!(out->f_mode & FMODE_WRITE)))
      return -EBADF;
    if (unlikely(out->f_flags & O_APPEND))
      return -EINVAL;
    // Checked against the local offset, which by now holds either the caller's value or the file
    // position.
    ret = rw_verify_area(WRITE, out, &offset, len);
    if (unlikely(ret < 0))
      return ret;
    // A write to a regular file must be bracketed by these two calls so that it cannot run while
    // the filesystem is frozen. The flag is kept so that start and end stay paired.
    bool regular = S_ISREG(file_inode(out)->i_mode);
    if (regular)
      sb_start_write(file_inode(out)->i_sb);
    ret = do_splice_from(ipipe, out, &offset, len, flags);
    if (regular)
      sb_end_write(file_inode(out)->i_sb);
    // An explicit offset leaves the file position alone and goes back to the caller. If that copy
    // fails, -EFAULT replaces the count although the data has already moved.
    if (!off_out)
      out->f_pos = offset;
    else if (copy_to_user(off_out, &offset, sizeof(loff_t)))
      ret = -EFAULT;
    return ret;
  }
  if (opipe) {
    if (off_out)
      return -ESPIPE;
    if (off_in) {
      if (!(in->f_mode & FMODE_PREAD))
        return -EINVAL;
      if (copy_from_user(&offset, off_in, sizeof(loff_t)))
        return -EFAULT;
    } else {
      offset = in->f_pos;
    }
    // The lock stays held from the wait until the pipe is filled, so the space found by
    // wait_for_space cannot be taken by another writer.
    pipe_lock(opipe);
    ret = wait_for_space(opipe, flags);
    if (!ret)
      ret = do_splice_to(in, &offset, opipe, len, flags);
    pipe_unlock(opipe);
    if (ret > 0)
      wakeup_pipe_readers(opipe);
    if (!off_in)
      in->f_pos = offset;
    else if (copy_to_user(off_in, &offset, sizeof(loff_t)))
      ret = -EFAULT;
    return ret;
  }
  return -EINVAL;
}

// Puts the iterator's user pages into the pipe by reference, a buffer per
// page: the pipe shows what the pages hold when it is read, and only pages
// given with SPLICE_F_GIFT may be stolen. Returns the bytes inserted, or
// the first error when none went in.
ssize_t iter_to_pipe(iov_iter *from, pipe_info *pipe, unsigned flags) {
  // Bounds the array on the stack; longer ranges are pinned in several rounds of the outer loop.
  constexpr unsigned PAGES_PER_PIN = 16;
  pipe_buffer buf = {nullptr, 0, 0, &user_page_pipe_buf_ops, (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0u, 0};
  ssize_t total = 0;
  int ret = 0;
  bool failed = false;
  while (iov_iter_count(from) && !failed) {
    page *pages[PAGES_PER_PIN];
    size_t start;
    // The result counts bytes, not pages, and start is the offset in the first page alone. Each
    // page comes back with a reference that must end up in the pipe or be dropped.
    ssize_t copied = iov_iter_get_pages(from, pages, ~0ul, PAGES_PER_PIN, &start);
    if (copied <= 0) {
      ret = static_cast<int>(copied);
      break;
    }
    for (unsigned n = 0; copied; n++, start = 0) {
      // Splits the pinned bytes at page borders. With 4096-byte pages, start 4000 and 5000 bytes,
      // the pieces are 96, 4096 and 808.
      size_t size = min(static_cast<size_t>(copied), static_cast<size_t>(PAGE_SIZE - start));
      if (!failed) {
        buf.page = pages[n];
        buf.offset = static_cast<unsigned>(start);
        buf.len = static_cast<unsigned>(size);
        ret = add_to_pipe(pipe, &buf);  // a refused buffer is released there
        if (unlikely(ret < 0)) {
          failed = true;
        } else {
          // The iterator moves only past bytes the pipe accepted, so it stays in step with total
          // when a page is refused.
          iov_iter_advance(from, static_cast<size_t>(ret));
          total += ret;
        }
      } else {
        put_page(pages[n]);  // pinned after the pipe refused one
      }
      copied -= static_cast<ssize_t>(size);
    }
  }
  return total ? total : ret;
}

long vmsplice_to_user(file *f, iov_iter *iter, unsigned flags) {
  pipe_info *pipe = get_pipe_info(f);
  if (!pipe)
    return -EBADF;
  splice_desc sd = {};
  sd.total_len = iov_iter_count(iter);
  sd.flags = flags;
  sd.u.iter = iter;
  long ret = 0;
  // With no bytes wanted the drain must not start, since it could sleep on an empty pipe.
  if (sd.total_len) {
    pipe_lock(pipe);
    ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
    pipe_unlock(pipe);
  }
  return ret;
}

long vmsplice_to_pipe(file *f, iov_iter *iter, unsigned flags) {
  pipe_info *pipe = get_pipe_info(f);
  if (!pipe)
    return -EBADF;
  pipe_lock(pipe);
  long ret = wait_for_space(pipe, flags);
  if (!ret)
    ret = iter_to_pipe(iter, pipe, flags);
  pipe_unlock(pipe);
  // Readers are woken after the unlock, so they do not wake just to wait for the lock.
  if (ret > 0)
    wakeup_pipe_readers(pipe);
  return ret;
}

// The direct copy's actor: the output file's splice write at *opos.
int direct_splice_actor(pipe_info *pipe, splice_desc *sd) {
  // Passes sd->opos, not sd->pos, because sd->pos tracks the input file here.
  file *f = sd->u.file;
  return static_cast<int>(do_splice_from(pipe, f, sd->opos, sd->total_len, sd->flags));
}

// Alternates between filling the hidden pipe from the input and having the actor empty it. Each
// round must leave the pipe empty, and any shortfall ends the copy, so sd->pos can be set to
// exactly what was written.
ssize_t splice_direct_to_actor(file *in, splice_desc *sd, splice_direct_actor actor) {
  umode_t i_mode = file_inode(in)->i_mode;
  if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode)))
    return -EINVAL;
  // The pipe is created on first use and kept with the task for later copies until
  // free_splice_pipe. Its reader count is set to 1 because splice_to_pipe and the other fillers
  // would otherwise report a broken pipe.
  pipe_info *pipe = current->splice_pipe;
  if (unlikely(!pipe)) {
    pipe = alloc_pipe_info();
    if (!pipe)
      return -ENOMEM;
    // Never locked: it has no files, and only this task uses it.
    pipe->readers = 1;
    current->splice_pipe = pipe;
  }
  long ret = 0, bytes = 0;
  size_t len = sd->total_len;
  unsigned flags = sd->flags;
  // The pipe is private and empty: never wait on it.
  sd->flags &= ~SPLICE_F_NONBLOCK;
  // Remembers whether the caller asked for SPLICE_F_MORE, since the loop changes that flag itself
  // and must restore it for the last piece.
  unsigned more = sd->flags & SPLICE_F_MORE;
  while (len) {
    // The read advances a local position; sd->pos follows once the actor has written the data.
    loff_t pos = sd->pos, prev_pos = pos;
    ret = do_splice_to(in, &pos, pipe, len, flags);
    if (unlikely(ret <= 0))
      goto out_release;
    size_t read_len = static_cast<size_t>(ret);
    sd->total_len = read_len;
    // More follows unless this is the caller's last piece.
    if (read_len < len)
      sd->flags |= SPLICE_F_MORE;
    else if (!more)
      sd->flags &= ~SPLICE_F_MORE;
    ret = actor(pipe, sd);
    if (unlikely(ret <= 0)) {
      sd->pos = prev_pos;
      goto out_release;
    }
    bytes += ret;
    len -= static_cast<size_t>(ret);
    sd->pos = pos;
    // The input position counts written bytes, not read ones. After reading 65536 bytes at
    // position 0 and writing 10000, it becomes 10000, and the 55536 left in the pipe are dropped.
    if (static_cast<size_t>(ret) < read_len) {
      sd->pos = prev_pos + ret;
      goto out_release;
    }
  }
done:
  pipe->nrbufs = pipe->curbuf = 0;
  file_accessed(in);
  return bytes;
out_release:
  // What the actor left behind is dropped; the ring starts empty next time.
  for (unsigned i = 0; i < pipe->buffers; i++) {
    pipe_buffer *buf = pipe->bufs + i;
    // Every slot is visited, not just the filled range; ops being set tells which ones still hold
    // a page.
    if (buf->ops)
      pipe_buf_release(pipe, buf);
  }
  // An error or an end of file is reported only when nothing was copied.
  if (!bytes)
    bytes = ret;
  goto done;
}

}  // namespace

// Reads through the file's ordinary read_iter, with an iterator that places the data in the pipe's
// buffers. The position is written back only on success.
ssize_t generic_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned) {
  iov_iter to;
  iov_iter_pipe(&to, ITER_PIPE | READ, pipe, len);
  // Remembers the slot where the iterator began, so a failed read can be rolled back to it.
  size_t idx = static_cast<size_t>(to.idx);
  file_io_control kiocb = {};
  kiocb.ki_filp = in;
  kiocb.ki_pos = *ppos;
  kiocb.ki_flags = (in->f_flags & O_APPEND) ? IOCB_APPEND : 0;
  ssize_t ret = in->f_op->read_iter(&kiocb, &to);
  if (ret > 0) {
    *ppos = kiocb.ki_pos;
    file_accessed(in);
  } else if (ret < 0) {
    // Drop whatever the iterator had already put into the pipe.
    to.idx = static_cast<int>(idx);
    // Rewinding to the first slot and advancing by zero makes the iterator discard the buffers
    // after that point.
    to.iov_offset = 0;
    iov_iter_advance(&to, 0);
    // Callers expect -EAGAIN when nothing fits into the pipe; no user address is involved that
    // could have faulted.
    if (ret == -EFAULT)
      ret = -EAGAIN;
  }
  return ret;
}

// Gathers all ready buffers into one vector and writes them in a single call, instead of one write
// per buffer as default_file_splice_write does. Buffers leave the ring only after the write, by
// the count it returned.
ssize_t iter_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags) {
  splice_desc sd = {};
  sd.total_len = len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file = out;
  unsigned nbufs = pipe->buffers;
  auto *array = static_cast<bio_vec *>(kcalloc(nbufs, sizeof(bio_vec), GFP_KERNEL));
  if (unlikely(!array))
    return -ENOMEM;
  ssize_t ret = 0;
  pipe_lock(pipe);
  while (sd.total_len) {
    ret = splice_from_pipe_next(pipe, &sd);
    if (ret <= 0)
      break;
    // The pipe may have been resized during the wait, and the vector must have room for one entry
    // per buffer. On failure array is null, which the kfree at the end accepts.
    if (unlikely(nbufs < pipe->buffers)) {
      kfree(array);
      nbufs = pipe->buffers;
      array = static_cast<bio_vec *>(kcalloc(nbufs, sizeof(bio_vec), GFP_KERNEL));
      if (!array) {
        ret = -ENOMEM;
        break;
      }
    }
    // Counts down while gathering; sd.total_len changes only after the write, so the difference is
    // the size of this batch.
    size_t left = sd.total_len;
    unsigned n = 0;
    for (unsigned idx = pipe->curbuf; left && n < pipe->nrbufs; n++, idx = (idx + 1) & (pipe->buffers - 1)) {
      pipe_buffer *buf = pipe->bufs + idx;
      size_t this_len = buf->len < left ? buf->len : left;
      // Each page must be confirmed before its data goes to the file. A truncated page ends the
      // call as an end of data, like in splice_from_pipe_feed.
      ret = pipe_buf_confirm(pipe, buf);
      if (unlikely(ret)) {
        if (ret == -ENODATA)
          ret = 0;
        goto done;
      }
      array[n].bv_page = buf->page;
      array[n].bv_len = static_cast<unsigned>(this_len);
      array[n].bv_offset = buf->offset;
      left -= this_len;
    }
    {
      iov_iter from;
      iov_iter_bvec(&from, ITER_BVEC | WRITE, array, n, sd.total_len - left);
      ret = vfs_iter_write(out, &from, &sd.pos, 0);
    }
    if (ret <= 0)
      break;
    sd.num_spliced += static_cast<size_t>(ret);
    sd.total_len -= static_cast<size_t>(ret);
    *ppos = sd.pos;
    // Fully written buffers go; a partly written one is trimmed.
    for (size_t written = static_cast<size_t>(ret); written;) {
      pipe_buffer *buf = pipe->bufs + pipe->curbuf;
      // With two 4096-byte buffers and 5000 bytes written, the first is released and the second is
      // left with offset 904 and length 3192.
      if (written >= buf->len) {
        written -= buf->len;
        buf->len = 0;
        pipe_buf_release(pipe, buf);
        pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
        pipe->nrbufs--;
        if (pipe->files)
          sd.need_wakeup = true;
      } else {
        buf->offset += static_cast<unsigned>(written);
        buf->len -= static_cast<unsigned>(written);
        written = 0;
      }
    }
  }
done:
  kfree(array);
  if (sd.need_wakeup)
    wakeup_pipe_writers(pipe);
  pipe_unlock(pipe);
  // As in __splice_from_pipe, progress hides a later error.
  if (sd.num_spliced)
    ret = static_cast<ssize_t>(sd.num_spliced);
  return ret;
}

// Moves prepared pages into free slots without waiting for space. The caller must hold the pipe
// lock or own the pipe, and wakes the readers itself. spd->nr_pages is left at the number of pages
// not taken.
ssize_t splice_to_pipe(pipe_info *pipe, splice_pipe_desc *spd) {
  unsigned int spd_pages = spd->nr_pages;
  ssize_t ret = 0;
  int page_nr = 0;
  if (!spd_pages)
    return 0;
  if (unlikely(!pipe->readers)) {
    send_sig(SIGPIPE, current, 0);
    ret = -EPIPE;
    goto out;
  }
  while (pipe->nrbufs < pipe->buffers) {
    pipe_buffer *buf = pipe->bufs + ((pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1));
    buf->page = spd->pages[page_nr];
    buf->offset = spd->partial[page_nr].offset;
    buf->len = spd->partial[page_nr].len;
    buf->priv = spd->partial[page_nr].priv;
    buf->ops = spd->ops;
    buf->flags = 0;
    pipe->nrbufs++;
    page_nr++;
    ret += buf->len;
    if (!--spd->nr_pages)
      break;
  }
  if (!ret)
    ret = -EAGAIN;
out:
  // Pages that found no slot go back to their producer.
  while (page_nr < static_cast<int>(spd_pages))
    spd->spd_release(spd, static_cast<unsigned>(page_nr++));
  return ret;
}

ssize_t generic_splice_sendpage(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags) {
  return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

ssize_t splice_write_null(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags) {
  return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

// Copies file to file in the kernel. The input's checks follow in do_splice_to, once per round.
// *opos is advanced by the output's splice write and *ppos here, only when bytes were moved.
long do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len, unsigned int flags) {
  if (unlikely(!(out->f_mode & FMODE_WRITE)))
    return -EBADF;
  if (unlikely(out->f_flags & O_APPEND))
    return -EINVAL;
  long ret = rw_verify_area(WRITE, out, opos, len);
  if (unlikely(ret < 0))
    return ret;
  splice_desc sd = {};
  sd.total_len = len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file = out;
  sd.opos = opos;
  ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
  if (ret > 0)
    *ppos = sd.pos;
  return ret;
}

// Clearing the pointer makes a second call harmless and lets a later direct copy allocate a new
// pipe.
void free_splice_pipe(task_struct *tsk) {
  if (tsk->splice_pipe) {
    free_pipe_info(tsk->splice_pipe);
    tsk->splice_pipe = nullptr;
  }
}

ZAVIK_ASM_LINKAGE long sys_splice(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                                  unsigned int flags) {
  if (unlikely(!len))
    return 0;
  if (unlikely(flags & ~SPLICE_F_ALL))
    return -EINVAL;
  fd_ref in(fdget(static_cast<unsigned>(fd_in)));
  if (!in || !(in->f_mode & FMODE_READ))
    return -EBADF;
  fd_ref out(fdget(static_cast<unsigned>(fd_out)));
  if (!out || !(out->f_mode & FMODE_WRITE))
    return -EBADF;
  return do_splice(in.get(), off_in, out.get(), off_out, len, flags);
}

ZAVIK_ASM_LINKAGE long sys_tee(int fdin, int fdout, size_t len, unsigned int flags) {
  if (unlikely(flags & ~SPLICE_F_ALL))
    return -EINVAL;
  if (unlikely(!len))
    return 0;
  fd_ref in(fdget(static_cast<unsigned>(fdin)));
  if (!in || !(in->f_mode & FMODE_READ))
    return -EBADF;
  fd_ref out(fdget(static_cast<unsigned>(fdout)));
  if (!out || !(out->f_mode & FMODE_WRITE))
    return -EBADF;
  // Both ends must be pipes, and two different ones: link_pipe locks both and would otherwise feed
  // a pipe from itself.
  pipe_info *ipipe = get_pipe_info(in.get()), *opipe = get_pipe_info(out.get());
  if (!ipipe || !opipe || ipipe == opipe)
    return -EINVAL;
  // Waits for data first and then for space, each with one pipe locked, so nobody sleeps holding
  // both locks.
  long error = ipipe_prep(ipipe, flags);
  if (!error)
    error = opipe_prep(opipe, flags);
  if (!error)
    error = link_pipe(ipipe, opipe, len, flags);
  return error;
}

ZAVIK_ASM_LINKAGE long sys_vmsplice(int fd_nr, const iovec __user *uiov, unsigned long nr_segs, unsigned int flags) {
  if (unlikely(flags & ~SPLICE_F_ALL))
    return -EINVAL;
  if (unlikely(nr_segs > UIO_MAXIOV))
    return -EINVAL;
  if (!nr_segs)
    return 0;
  fd_ref f(fdget(static_cast<unsigned>(fd_nr)));
  if (!f)
    return -EBADF;
  // The descriptor's mode sets the direction: a writable end takes user pages into the pipe, a
  // readable end copies data out. Write wins if both are set.
  int type = (f->f_mode & FMODE_WRITE) ? WRITE : (f->f_mode & FMODE_READ) ? READ : -1;
  if (type < 0)
    return -EBADF;
  // Up to 8 segments fit on the stack; import_iovec allocates a larger array when needed and
  // points iov to it.
  iovec iovstack[8], *iov = iovstack;
  iov_iter iter;
  long error = import_iovec(type, uiov, nr_segs, 8, &iov, &iter);
  if (error < 0)
    return error;
  if (!iov_iter_count(&iter))
    error = 0;
  else if (type == WRITE)
    error = vmsplice_to_pipe(f.get(), &iter, flags);
  else
    error = vmsplice_to_user(f.get(), &iter, flags);
  // Only an array that was allocated is freed, never the one on the stack.
  if (iov != iovstack)
    kfree(iov);
  return error;
}

}  // namespace zavik
