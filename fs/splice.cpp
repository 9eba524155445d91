// Splice: the buffer tables through which pages reach a pipe by reference,
// and splice(2) and tee(2) between pipes and files.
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
#include <zavik/uaccess.h>
#include <zavik/uio.h>

namespace zavik {

namespace {

constexpr unsigned SPLICE_F_MOVE = 1, SPLICE_F_NONBLOCK = 2, SPLICE_F_MORE = 4, SPLICE_F_GIFT = 8;
[[maybe_unused]] constexpr unsigned SPLICE_F_ALL = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT;

// A page-cache page is valid once up to date; a truncated one has no data.
int page_cache_pipe_buf_confirm(pipe_info *, pipe_buffer *buf) {
  page *p = buf->page;
  if (PageUptodate(p))
    return 0;
  lock_page(p);
  int err = 0;
  if (!p->mapping)
    err = -ENODATA;
  else if (!PageUptodate(p))
    err = -EIO;
  unlock_page(p);
  return err;
}

void page_cache_pipe_buf_release(pipe_info *, pipe_buffer *buf) {
  put_page(buf->page);
  buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// Taking a page out of the page cache is not done here: the page stays
// shared and the steal is refused.
int page_cache_pipe_buf_steal(pipe_info *, pipe_buffer *) { return 1; }

int user_page_pipe_buf_steal(pipe_info *pipe, pipe_buffer *buf) {
  if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
    return 1;
  buf->flags |= PIPE_BUF_FLAG_LRU;
  return generic_pipe_buf_steal(pipe, buf);
}

[[maybe_unused]] const pipe_buf_operations user_page_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = user_page_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

}  // namespace

const pipe_buf_operations page_cache_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = page_cache_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations default_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations nosteal_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_nosteal,
    .get = generic_pipe_buf_get,
};

}  // namespace zavik
