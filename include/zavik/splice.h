// Splice: moving pages between pipes and files without a user buffer, and
// the file-to-file copy through the task's hidden pipe.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct file;
struct page;
struct pipe_info;
struct pipe_buf_operations;
struct task_struct;

inline constexpr unsigned SPLICE_F_MOVE = 1, SPLICE_F_NONBLOCK = 2, SPLICE_F_MORE = 4, SPLICE_F_GIFT = 8;

// Pages a producer hands to a pipe by reference.
struct partial_page {
  unsigned int offset;
  unsigned int len;
  unsigned long priv;
};
struct splice_pipe_desc {
  page **pages;
  partial_page *partial;
  int nr_pages;              // still to be inserted
  unsigned int nr_pages_max; // capacity of the two arrays
  const pipe_buf_operations *ops;
  void (*spd_release)(splice_pipe_desc *spd, unsigned int index);
};

// Inserts the descriptor's pages while slots are free (pipe locked): the
// bytes inserted, -EAGAIN for none, -EPIPE (and SIGPIPE) without readers;
// pages left over go to spd_release.
ssize_t splice_to_pipe(pipe_info *pipe, splice_pipe_desc *spd);
// The output's sendpage for each step (sockets).
ssize_t generic_splice_sendpage(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags);
// Reads into the pipe through the file's read_iter; the bytes or an error
// (-EAGAIN when the pipe had no room).
ssize_t generic_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned flags);
// Writes the pipe's buffers with one vectored write per round.
ssize_t iter_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags);
// Consumes the pipe's data without writing it anywhere (/dev/null).
ssize_t splice_write_null(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags);
// sendfile and copy_file_range: in at *ppos to out at *opos; the bytes
// moved (*ppos advanced), or the first error when none moved.
long do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len, unsigned int flags);
// At exit: the task's hidden pipe goes.
void free_splice_pipe(task_struct *tsk);

}  // namespace zavik
