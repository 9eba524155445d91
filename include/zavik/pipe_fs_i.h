// Pipes: a ring of page buffers shared by a reading and a writing end, the
// same record for anonymous pipes and FIFOs, and the buffer operation tables
// that splice and the I/O vector iterator hand pages through.
#pragma once

#include <zavik/mutex.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct page;
struct file;
struct inode;
struct pipe_info;
struct pipe_buffer;
struct fasync_struct;
struct user_struct;

inline constexpr unsigned PIPE_DEF_BUFFERS = 16;
inline constexpr unsigned PIPE_MIN_DEF_BUFFERS = 1;
inline constexpr unsigned long PIPEFS_MAGIC = 0x50495045;

// Buffer flags.
inline constexpr unsigned PIPE_BUF_FLAG_LRU = 0x01;     // taken out of the page cache by a steal
inline constexpr unsigned PIPE_BUF_FLAG_ATOMIC = 0x02;  // mapped atomically
inline constexpr unsigned PIPE_BUF_FLAG_GIFT = 0x04;    // given by vmsplice; may be stolen
inline constexpr unsigned PIPE_BUF_FLAG_PACKET = 0x08;  // one message (O_DIRECT pipes)

struct pipe_buf_operations {
  // A later small write may append into this buffer's page.
  int can_merge = 0;
  // Makes sure the data is valid; 0 or an error (-ENODATA: the page was truncated).
  int (*confirm)(pipe_info *pipe, pipe_buffer *buf) = nullptr;
  // Gives the buffer's page up (frees it or drops the reference).
  void (*release)(pipe_info *pipe, pipe_buffer *buf) = nullptr;
  // 0: the caller owns the page, locked; 1: refused.
  int (*steal)(pipe_info *pipe, pipe_buffer *buf) = nullptr;
  // An extra reference on the page; false when its count is not positive.
  bool (*get)(pipe_info *pipe, pipe_buffer *buf) = nullptr;
};

struct pipe_buffer {
  struct page *page;
  unsigned int offset;
  unsigned int len;
  const pipe_buf_operations *ops;
  unsigned int flags;
  unsigned long priv;
};

// One pipe; its mutex guards every field.
struct pipe_info {
  unsigned int nrbufs;    // used slots
  unsigned int curbuf;    // first used slot
  unsigned int buffers;   // slots, a power of two
  pipe_buffer *bufs;
  ::zavik::mutex mutex;
  wait_queue_head wait;   // readers and writers sleep here
  unsigned int readers;
  unsigned int writers;
  unsigned int files;     // file objects and FIFO opens sharing the record
  unsigned int waiting_writers;
  unsigned int r_counter; // raised by each open for reading
  unsigned int w_counter; // raised by each open for writing
  struct page *tmp_page;  // spare page for the next write
  fasync_struct *fasync_readers;
  fasync_struct *fasync_writers;
  user_struct *user;      // charged with buffers pages
};

// Pages the pipe iterator made itself, and pages of the page cache.
extern const pipe_buf_operations default_pipe_buf_ops;
extern const pipe_buf_operations page_cache_pipe_buf_ops;
// Socket data: the pages may never be stolen.
extern const pipe_buf_operations nosteal_pipe_buf_ops;

// Releases the buffer through its table and clears its operations.
inline void pipe_buf_release(pipe_info *pipe, pipe_buffer *buf) {
  const pipe_buf_operations *ops = buf->ops;
  buf->ops = nullptr;
  ops->release(pipe, buf);
}
inline bool pipe_buf_get(pipe_info *pipe, pipe_buffer *buf) { return buf->ops->get(pipe, buf); }
inline int pipe_buf_confirm(pipe_info *pipe, pipe_buffer *buf) { return buf->ops->confirm(pipe, buf); }
inline int pipe_buf_steal(pipe_info *pipe, pipe_buffer *buf) { return buf->ops->steal(pipe, buf); }

// The mutex, only for pipes that have files (a task's hidden splice pipe has none).
void pipe_lock(pipe_info *pipe);
void pipe_unlock(pipe_info *pipe);
// Two different pipes, the lower address first.
void pipe_double_lock(pipe_info *p1, pipe_info *p2);
// Sleeps once on the pipe's queue with the mutex dropped; callers re-test.
void pipe_wait(pipe_info *pipe);

// A new pipe charged to the current user, or NULL.
pipe_info *alloc_pipe_info();
void free_pipe_info(pipe_info *pipe);

void generic_pipe_buf_release(pipe_info *pipe, pipe_buffer *buf);
int generic_pipe_buf_confirm(pipe_info *pipe, pipe_buffer *buf);
bool generic_pipe_buf_get(pipe_info *pipe, pipe_buffer *buf);
int generic_pipe_buf_steal(pipe_info *pipe, pipe_buffer *buf);
int generic_pipe_buf_nosteal(pipe_info *pipe, pipe_buffer *buf);
// Switches an anonymous buffer to the table that refuses merging.
void pipe_buf_mark_unmergeable(pipe_buffer *buf);

// The pipe of a pipe end or FIFO file, else NULL.
pipe_info *get_pipe_info(file *file);
// One pipe and its two files: files[0] reads, files[1] writes.
int create_pipe_files(file **files, int flags);
int do_pipe_flags(int *fd, int flags);
long pipe_fcntl(file *file, unsigned cmd, unsigned long arg);
extern const struct file_operations pipefifo_fops;

// Limits (fs.pipe-max-size and the per-user page limits).
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard, pipe_user_pages_soft;

}  // namespace zavik
