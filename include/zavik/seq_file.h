// Sequential files: an iterator over kernel records read as a seekable text
// file. A provider gives start/next/stop/show; show prints one record with the
// helpers below, and seq_read grows the buffer when a record does not fit.
#pragma once

#include <zavik/compiler.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/types.h>

#include <stdarg.h>

namespace zavik {

struct file;
struct inode;
struct seq_operations;

struct seq_file {
  char *buf;
  size_t size;
  size_t from;
  size_t count;  // count == size: the record overflowed
  size_t pad_until;
  loff_t index;
  loff_t read_pos;
  u64 version;
  mutex lock;
  const seq_operations *op;
  int poll_event;
  struct file *file;
  void *private_data;
};

struct seq_operations {
  void *(*start)(seq_file *m, loff_t *pos);
  void (*stop)(seq_file *m, void *v);
  void *(*next)(seq_file *m, void *v, loff_t *pos);
  int (*show)(seq_file *m, void *v);
};

inline constexpr int SEQ_SKIP = 1;
#define SEQ_START_TOKEN (reinterpret_cast<void *>(1))

// True once the record being shown no longer fits the buffer.
inline bool seq_has_overflowed(const seq_file *m) { return m->count == m->size; }

int seq_open(file *file, const seq_operations *op);
int single_open(file *file, int (*show)(seq_file *, void *), void *data);
int single_open_size(file *file, int (*show)(seq_file *, void *), void *data, size_t size);
void *__seq_open_private(file *file, const seq_operations *op, int psize);
int seq_open_private(file *file, const seq_operations *op, int psize);
int seq_release(inode *inode, file *file);
int single_release(inode *inode, file *file);
int seq_release_private(inode *inode, file *file);

ssize_t seq_read(file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(file *file, loff_t offset, int whence);

__printf(2, 0) void seq_vprintf(seq_file *m, const char *fmt, va_list args);
__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
void seq_puts(seq_file *m, const char *s);
void seq_putc(seq_file *m, char c);
int seq_write(seq_file *m, const void *data, size_t len);
void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num);
void seq_pad(seq_file *m, char c);
void seq_escape(seq_file *m, const char *s, const char *esc);
char *mangle_path(char *s, const char *p, const char *esc);
// Names with the listed characters escaped as backslash and three octal
// digits. seq_path, seq_file_path and seq_dentry give the length written or
// -1 (overflow: the record is retried with a bigger buffer); seq_path_root
// gives 0, SEQ_SKIP for a path outside root, or another error.
struct path;
struct dentry;
int seq_path(seq_file *m, const path *p, const char *esc);
int seq_file_path(seq_file *m, file *f, const char *esc);
int seq_dentry(seq_file *m, dentry *d, const char *esc);
int seq_path_root(seq_file *m, const path *p, const path *root, const char *esc);
void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii);

list_head *seq_list_start(list_head *head, loff_t pos);
list_head *seq_list_start_head(list_head *head, loff_t pos);
list_head *seq_list_next(void *v, list_head *head, loff_t *ppos);
hlist_node *seq_hlist_start(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos);
hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos);
hlist_node *seq_hlist_start_percpu(hlist_head *head, int *cpu, loff_t pos);
hlist_node *seq_hlist_next_percpu(void *v, hlist_head *head, int *cpu, loff_t *pos);

}  // namespace zavik
