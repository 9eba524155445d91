// The pipe records the I/O vector iterator fills when a read is spliced into
// a pipe: a ring of buffers (a power of two of them), curbuf the first used
// slot and nrbufs the used count. Each buffer is released through its
// operation table.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct page;
struct pipe_info;
struct pipe_buffer;

// FIXME: only the operation this library calls; the pipe code adds the rest.
struct pipe_buf_operations {
  // Gives the buffer's page up (frees it or drops the reference).
  void (*release)(pipe_info *pipe, pipe_buffer *buf);
};

struct pipe_buffer {
  struct page *page;
  unsigned int offset;
  unsigned int len;
  const pipe_buf_operations *ops;
  unsigned int flags;
  unsigned long priv;
};

// FIXME: only the fields this library uses; the pipe code's record replaces this.
struct pipe_info {
  unsigned int nrbufs;   // used slots
  unsigned int curbuf;   // first used slot
  unsigned int buffers;  // slots, a power of two
  pipe_buffer *bufs;
};

// Pages the pipe made itself (release frees the page), and pages of the
// page cache (release drops the reference).
extern const pipe_buf_operations default_pipe_buf_ops;
extern const pipe_buf_operations page_cache_pipe_buf_ops;

// Releases the buffer through its table and clears its operations.
inline void pipe_buf_release(pipe_info *pipe, pipe_buffer *buf) {
  const pipe_buf_operations *ops = buf->ops;
  buf->ops = nullptr;
  ops->release(pipe, buf);
}

}  // namespace zavik
