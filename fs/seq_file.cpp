// Sequential files: seq_read walks the provider's iterator into a buffer that
// doubles whenever one record does not fit, and remembers the record index and
// the byte position so that reads continue where they stopped.
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/string_helpers.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// Turns a provider's records into a byte stream that can be read in pieces of any size and
// repositioned. seq_open hangs a seq_file on file->private_data, and reads, seeks and releases
// fetch it from there. A read first hands out what the buffer still holds, then drives start,
// show, next and stop, while show appends text through the seq_ helpers. Lack of room is signalled
// by count being equal to size, and such a record is dropped and rendered again. index and from
// describe the place that read_pos stands for, so they must change together.
inline constexpr size_t SEQ_FIRST_SIZE = 4096;

// A buffer filled exactly counts as overflowed too, so no separate flag is needed: a record of
// 4096 bytes in a 4096-byte buffer is rendered again at 8192.
void seq_set_overflow(seq_file *m) { m->count = m->size; }

// The memory may come from vmalloc, so these buffers are released with kvfree and not kfree.
void *seq_buf_alloc(size_t size) { return kvmalloc_node(size, GFP_KERNEL, NUMA_NO_NODE); }

// Re-walks the records from the start up to byte offset; -EAGAIN asks the
// caller to retry after the buffer grew.
int traverse(seq_file *m, loff_t offset) {
  loff_t pos = 0;
  int error = 0;
  m->version = 0;
  m->index = 0;
  m->count = m->from = 0;
  if (!offset)
    return 0;
  if (!m->buf) {
    m->buf = static_cast<char *>(seq_buf_alloc(m->size = SEQ_FIRST_SIZE));
    if (!m->buf)
      return -ENOMEM;
  }
  void *p = m->op->start(m, &m->index);
  // Running out of records leaves error at 0, so an offset past the end succeeds and the next read
  // simply finds nothing.
  while (p) {
    error = PTR_ERR_OR_ZERO(p);
    if (error)
      break;
    error = m->op->show(m, p);
    if (error < 0)
      break;
    // A positive result means skip this record. Its text is cleared before the overflow test, so a
    // skipped record does not make the buffer grow.
    if (unlikely(error)) {
      error = 0;
      m->count = 0;
    }
    if (seq_has_overflowed(m)) {
      m->op->stop(m, p);
      kvfree(m->buf);
      m->count = 0;
      // The size is doubled even if the allocation fails. That does no harm, as a null buf makes
      // the next user start again at SEQ_FIRST_SIZE.
      m->buf = static_cast<char *>(seq_buf_alloc(m->size <<= 1));
      return m->buf ? -EAGAIN : -ENOMEM;
    }
    // The offset falls inside this record. With records of 100 bytes and offset 250, pos is 200
    // here, so from becomes 50, count becomes 50 and index stays at 2 until the rest is delivered.
    if (pos + static_cast<loff_t>(m->count) > offset) {
      m->from = offset - pos;
      m->count -= m->from;
      break;
    }
    pos += m->count;
    m->count = 0;
    // Stepping comes before the test for an exact hit, so index already names the following
    // record: offset 200 with 100-byte records ends with index 2 and count 0.
    p = m->op->next(m, p, &m->index);
    if (pos == offset)
      break;
  }
  // p can be null or an error pointer here, so a provider's stop has to accept both.
  m->op->stop(m, p);
  return error;
}

// Position 0 is the one record, and the token is a non-null value to pass to show. A later
// position ends the walk.
void *single_start(seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

// The position moves on although nothing follows, so that a later start does not show the record
// again.
void *single_next(seq_file *, void *, loff_t *pos) {
  ++*pos;
  return nullptr;
}

void single_stop(seq_file *, void *) {}

}  // namespace

// The operations table is kept by pointer and must outlive the open file. No buffer is allocated
// yet: kzalloc leaves buf null and read_pos 0, and the first read or seek that needs a buffer
// allocates it.
int seq_open(file *file, const seq_operations *op) {
  WARN_ON(file->private_data);
  auto *p = static_cast<seq_file *>(kzalloc(sizeof(seq_file), GFP_KERNEL));
  if (!p)
    return -ENOMEM;
  file->private_data = p;
  mutex_init(&p->lock);
  p->op = op;
  p->file = file;
  file->f_version = 0;
  // Positional reads are fine; nothing writes a sequential file.
  file->f_mode &= ~FMODE_PWRITE;
  return 0;
}

ssize_t seq_read(file *file, char __user *buf, size_t size, loff_t *ppos) {
  auto *m = static_cast<seq_file *>(file->private_data);
  size_t copied = 0;
  size_t n;
  void *p;
  int err = 0;

  // Readers sharing one open file share the buffer and the position, so the lock is held for the
  // whole call, including the provider's callbacks.
  mutex_guard guard(&m->lock);
  // Every exit below goes through done, which stores version back in the file.
  m->version = file->f_version;

  // A read at offset 0 (pread included) starts over and shows current data.
  if (*ppos == 0) {
    m->index = 0;
    m->version = 0;
    m->count = 0;
  }

  // The caller's position is not where the last read stopped, as after a pread, so the place is
  // found again by rendering from the first record. Each -EAGAIN has doubled the buffer, so the
  // loop ends once the record fits or memory runs out.
  if (unlikely(*ppos != m->read_pos)) {
    while ((err = traverse(m, *ppos)) == -EAGAIN) {
    }
    if (err) {
      // The walk may have stopped anywhere, so the state goes back to that of position 0 rather
      // than keep an index that matches no byte position.
      m->read_pos = 0;
      m->version = 0;
      m->index = 0;
      m->count = 0;
      goto done;
    }
    m->read_pos = *ppos;
  }

  if (!m->buf) {
    m->buf = static_cast<char *>(seq_buf_alloc(m->size = SEQ_FIRST_SIZE));
    if (!m->buf) {
      err = -ENOMEM;
      goto done;
    }
  }

  if (m->count) {
    n = min(m->count, size);
    if (copy_to_user(buf, m->buf + m->from, n)) {
      err = -EFAULT;
      goto done;
    }
    m->count -= n;
    m->from += n;
    size -= n;
    buf += n;
    copied += n;
    // The leftover belonged to the record at index, which only now counts as delivered.
    if (!m->count) {
      m->from = 0;
      m->index++;
    }
    if (!size)
      goto done;
  }

  {
    // pos runs ahead as a copy; index moves only when records are delivered or passed over.
    loff_t pos = m->index;
    p = m->op->start(m, &pos);
    while (true) {
      err = PTR_ERR_OR_ZERO(p);
      if (!p || err)
        break;
      err = m->op->show(m, p);
      if (err < 0)
        break;
      if (unlikely(err))
        m->count = 0;
      // A skipped or empty record is stepped over at once. Returning no bytes for it would look
      // like the end of the file to the reader.
      if (unlikely(!m->count)) {
        p = m->op->next(m, p, &pos);
        m->index = pos;
        continue;
      }
      if (m->count < m->size)
        goto fill;
      // The first record alone filled the buffer. None of it was delivered, so the walk is closed,
      // the buffer doubled and the same index started again.
      m->op->stop(m, p);
      kvfree(m->buf);
      m->count = 0;
      m->buf = static_cast<char *>(seq_buf_alloc(m->size <<= 1));
      if (!m->buf) {
        err = -ENOMEM;
        goto done;
      }
      m->version = 0;
      pos = m->index;
      p = m->op->start(m, &pos);
    }
    // Reached at the end of the records or on an error. Clearing count discards text that a
    // failing show left behind, which the next read would otherwise hand out.
    m->op->stop(m, p);
    m->count = 0;
    goto done;

  fill:
    // Packs more whole records while the user's space lasts. With size 1000 and records of 300
    // bytes, the loop stops at count 1200; 1000 bytes go out, from becomes 1000 and 200 bytes
    // stay, with pos on the fourth record.
    while (m->count < size) {
      size_t offs = m->count;
      // Kept apart from pos, so that pos stays on the last accepted record if the next one fails.
      loff_t next = pos;
      p = m->op->next(m, p, &next);
      if (!p || IS_ERR(p)) {
        err = PTR_ERR_OR_ZERO(p);
        break;
      }
      err = m->op->show(m, p);
      // Cuts the text back to the end of the previous record. An overflow or error ends the batch,
      // and a later read meets that record first, where it can enlarge the buffer or report the
      // error. A skip just carries on.
      if (seq_has_overflowed(m) || err) {
        m->count = offs;
        if (likely(err <= 0))
          break;
      }
      pos = next;
    }
    m->op->stop(m, p);
    n = min(m->count, size);
    if (copy_to_user(buf, m->buf, n)) {
      err = -EFAULT;
      goto done;
    }
    copied += n;
    m->count -= n;
    // A remainder can only belong to the last record, because the loop continues only while count
    // is below size. With no remainder, the next read starts one record further.
    if (m->count)
      m->from = n;
    else
      pos++;
    m->index = pos;
  }

done:
  // An error is returned only if no byte was copied; otherwise the caller gets the short count.
  if (!copied) {
    copied = err;
  } else {
    *ppos += copied;
    m->read_pos += copied;
  }
  file->f_version = m->version;
  return copied;
}

// Seeks by rendering records up to the offset, unless it equals read_pos, where the buffer is
// still right. Negative results and other whence values give -EINVAL and leave the position alone;
// a failed walk resets it to 0.
loff_t seq_lseek(file *file, loff_t offset, int whence) {
  auto *m = static_cast<seq_file *>(file->private_data);
  loff_t retval = -EINVAL;

  mutex_guard guard(&m->lock);
  m->version = file->f_version;
  switch (whence) {
    case SEEK_CUR:
      offset += file->f_pos;
      [[fallthrough]];
    case SEEK_SET:
      if (offset < 0)
        break;
      retval = offset;
      if (offset != m->read_pos) {
        while ((retval = traverse(m, offset)) == -EAGAIN) {
        }
        if (retval) {
          file->f_pos = 0;
          m->read_pos = 0;
          m->version = 0;
          m->index = 0;
          m->count = 0;
        } else {
          m->read_pos = offset;
          retval = file->f_pos = offset;
        }
      } else {
        file->f_pos = offset;
      }
  }
  file->f_version = m->version;
  return retval;
}

int seq_release(inode *, file *file) {
  auto *m = static_cast<seq_file *>(file->private_data);
  kvfree(m->buf);
  kfree(m);
  return 0;
}

// string_escape_mem returns the length the whole text needs, even beyond size, so the comparison
// detects truncation. A full buffer passes size 0, which no result is below, and so stays marked
// as overflowed.
void seq_escape(seq_file *m, const char *s, const char *esc) {
  char *buf;
  size_t size = 0;
  if (m->count < m->size) {
    buf = m->buf + m->count;
    size = m->size - m->count;
  } else {
    buf = nullptr;
  }
  int ret = string_escape_mem(s, strlen(s), buf, size, ESCAPE_OCTAL, esc);
  if (static_cast<size_t>(ret) < size)
    m->count += ret;
  else
    seq_set_overflow(m);
}

void seq_vprintf(seq_file *m, const char *f, va_list args) {
  if (m->count < m->size) {
    int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
    // len leaves out the terminating zero, which must fit as well. At count 4090 of 4096, 5
    // characters are accepted and 6 mark the overflow.
    if (m->count + len < m->size) {
      m->count += len;
      return;
    }
  }
  seq_set_overflow(m);
}

void seq_printf(seq_file *m, const char *f, ...) {
  va_list args;
  va_start(args, f);
  seq_vprintf(m, f, args);
  va_end(args);
}

// Copies forward within one buffer, with s in front of p. A listed character grows to four bytes,
// a space becoming \040, so the gap shrinks by three each time. Writing may only cover input
// already read; when the gap is too small the result is null. On success it is the end of the
// text, with no terminator written.
char *mangle_path(char *s, const char *p, const char *esc) {
  while (s <= p) {
    char c = *p++;
    if (!c)
      return s;
    if (!strchr(esc, c)) {
      *s++ = c;
    } else if (s + 4 > p) {
      break;
    } else {
      *s++ = '\\';
      *s++ = static_cast<char>('0' + ((c & 0300) >> 6));
      *s++ = static_cast<char>('0' + ((c & 070) >> 3));
      *s++ = static_cast<char>('0' + (c & 07));
    }
  }
  return nullptr;
}

namespace {

// The free space behind the text, for helpers that write in place.
size_t seq_get_buf(seq_file *m, char **bufp) {
  BUG_ON(m->count > m->size);
  *bufp = m->count < m->size ? m->buf + m->count : nullptr;
  return m->size - m->count;
}

// Keeps num bytes written in place; a negative num marks the overflow.
void seq_commit(seq_file *m, int num) {
  if (num < 0) {
    m->count = m->size;
  } else {
    BUG_ON(m->count + static_cast<size_t>(num) > m->size);
    m->count += static_cast<size_t>(num);
  }
}

// The name is written at the end of the free space, then moved to its front
// with the listed characters escaped.
int seq_put_name(char *buf, char *p, const char *esc) {
  char *end = mangle_path(buf, p, esc);
  return end ? static_cast<int>(end - buf) : -1;
}

}  // namespace

// Returns the length written or -1. A failing d_path and a gap too small for the escapes both
// leave -1, which seq_commit turns into an overflow so that the record is tried again with more
// room.
int seq_path(seq_file *m, const path *p, const char *esc) {
  char *buf;
  size_t size = seq_get_buf(m, &buf);
  int res = -1;
  if (size) {
    char *name = d_path(p, buf, static_cast<int>(size));
    if (!IS_ERR(name))
      res = seq_put_name(buf, name, esc);
  }
  seq_commit(m, res);
  return res;
}

int seq_file_path(seq_file *m, file *f, const char *esc) { return seq_path(m, &f->f_path, esc); }

int seq_path_root(seq_file *m, const path *p, const path *root, const char *esc) {
  char *buf;
  size_t size = seq_get_buf(m, &buf);
  int res = -ENAMETOOLONG;
  if (size) {
    char *name = __d_path(p, root, buf, static_cast<int>(size));
    // Not reachable from the root: the caller drops the whole record.
    if (!name)
      return SEQ_SKIP;
    res = IS_ERR(name) ? PTR_ERR<int>(name) : seq_put_name(buf, name, esc);
    // seq_put_name reports a lack of room as -1; renaming it makes the return below treat it as an
    // overflow and not as an error.
    if (res == -1)
      res = -ENAMETOOLONG;
  }
  seq_commit(m, res);
  // Too long is retried with a bigger buffer; other errors end the read.
  return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

int seq_dentry(seq_file *m, dentry *d, const char *esc) {
  char *buf;
  size_t size = seq_get_buf(m, &buf);
  int res = -1;
  if (size) {
    char *name = dentry_path(d, buf, static_cast<int>(size));
    if (!IS_ERR(name))
      res = seq_put_name(buf, name, esc);
  }
  seq_commit(m, res);
  return res;
}

// The table is allocated for each open because it carries the caller's show. Such a file needs
// single_release, as seq_release does not free the table.
int single_open(file *file, int (*show)(seq_file *, void *), void *data) {
  auto *op = static_cast<seq_operations *>(kmalloc(sizeof(seq_operations), GFP_KERNEL));
  if (!op)
    return -ENOMEM;
  *op = seq_operations{.start = single_start, .stop = single_stop, .next = single_next, .show = show};
  int res = seq_open(file, op);
  if (!res)
    static_cast<seq_file *>(file->private_data)->private_data = data;
  else
    kfree(op);
  return res;
}

// The buffer is obtained before the open, so a failure there leaves nothing to undo. Text shorter
// than size is then rendered without any doubling.
int single_open_size(file *file, int (*show)(seq_file *, void *), void *data, size_t size) {
  char *buf = static_cast<char *>(seq_buf_alloc(size));
  if (!buf)
    return -ENOMEM;
  int ret = single_open(file, show, data);
  if (ret) {
    kvfree(buf);
    return ret;
  }
  auto *m = static_cast<seq_file *>(file->private_data);
  m->buf = buf;
  m->size = size;
  return 0;
}

int single_release(inode *inode, file *file) {
  // Read first, because seq_release frees the seq_file that holds the pointer.
  const seq_operations *op = static_cast<seq_file *>(file->private_data)->op;
  int res = seq_release(inode, file);
  kfree(op);
  return res;
}

// private_data goes to kfree, so it must be a kmalloc-family block such as the one
// __seq_open_private attaches.
int seq_release_private(inode *inode, file *file) {
  auto *m = static_cast<seq_file *>(file->private_data);
  kfree(m->private_data);
  m->private_data = nullptr;
  return seq_release(inode, file);
}

void *__seq_open_private(file *f, const seq_operations *ops, int psize) {
  void *priv = kzalloc(psize, GFP_KERNEL);
  if (!priv)
    return nullptr;
  if (seq_open(f, ops)) {
    kfree(priv);
    return nullptr;
  }
  static_cast<seq_file *>(f->private_data)->private_data = priv;
  return priv;
}

int seq_open_private(file *filp, const seq_operations *ops, int psize) {
  // Both ways to get null are failed allocations, so -ENOMEM fits either.
  return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

void seq_putc(seq_file *m, char c) {
  // Nothing needs marking: count at size already is the overflow mark.
  if (m->count >= m->size)
    return;
  m->buf[m->count++] = c;
}

void seq_puts(seq_file *m, const char *s) {
  size_t len = strlen(s);
  if (m->count + len >= m->size) {
    seq_set_overflow(m);
    return;
  }
  memcpy(m->buf + m->count, s, len);
  m->count += len;
}

namespace {

// Appends the delimiter and the digits of num; needs extra bytes of room
// beyond the count before anything is written.
void seq_put_decimal(seq_file *m, const char *delimiter, unsigned long long num, bool negative) {
  // Covers a one-character delimiter, the sign and one digit, and still leaves count below size.
  // With 4096 bytes and count 4093, a non-negative number passes and a negative one does not.
  size_t extra = negative ? 3 : 2;
  if (m->count + extra >= m->size)
    goto overflow;
  if (delimiter && delimiter[0]) {
    if (delimiter[1] == 0) {
      seq_putc(m, delimiter[0]);
    } else {
      size_t len = strlen(delimiter);
      if (m->count + len >= m->size)
        goto overflow;
      memcpy(m->buf + m->count, delimiter, len);
      m->count += len;
    }
  }
  // The delimiter may have been long, so the room for sign and digit is checked again, now without
  // the delimiter's byte.
  if (m->count + extra - 1 >= m->size)
    goto overflow;
  if (negative)
    m->buf[m->count++] = '-';
  if (num < 10) {
    m->buf[m->count++] = static_cast<char>(num + '0');
    return;
  }
  {
    int len = num_to_str(m->buf + m->count, m->size - m->count, num);
    if (!len)
      goto overflow;
    m->count += len;
  }
  return;
overflow:
  seq_set_overflow(m);
}

}  // namespace

void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num) {
  seq_put_decimal(m, delimiter, num, false);
}

void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num) {
  bool negative = num < 0;
  // Negating as unsigned also works for the smallest value, whose magnitude does not fit in a long
  // long; -5 gives 5.
  unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(num) : num;
  seq_put_decimal(m, delimiter, magnitude, negative);
}

int seq_write(seq_file *seq, const void *data, size_t len) {
  if (seq->count + len < seq->size) {
    memcpy(seq->buf + seq->count, data, len);
    seq->count += len;
    return 0;
  }
  seq_set_overflow(seq);
  return -1;
}

void seq_pad(seq_file *m, char c) {
  // The difference is unsigned and wraps when the text is already past pad_until, so the test
  // below compares the two positions first.
  size_t size = m->pad_until - m->count;
  if (m->pad_until > m->count && size < m->size - m->count)
    seq_printf(m, "%*s", static_cast<int>(size), "");
  if (c)
    seq_putc(m, c);
}

void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii) {
  const u8 *ptr = static_cast<const u8 *>(buf);
  if (rowsize != 16 && rowsize != 32)
    rowsize = 16;
  // 40 bytes in rows of 16 give rows of 16, 16 and 8. An overflow ends the loop early, since the
  // record will be rendered again anyway.
  for (size_t i = 0; i < len && !seq_has_overflowed(m); i += rowsize) {
    size_t remaining = len - i;
    size_t linelen = min(remaining, static_cast<size_t>(rowsize));
    if (prefix_type == 1)
      seq_printf(m, "%s%p: ", prefix_str, ptr + i);
    else if (prefix_type == 2)
      seq_printf(m, "%s%.8x: ", prefix_str, static_cast<unsigned>(i));
    else
      seq_printf(m, "%s", prefix_str);
    if (m->count >= m->size) {
      seq_set_overflow(m);
      return;
    }
    size_t size = m->size - m->count;
    int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, m->buf + m->count, size, ascii);
    // ret below size leaves at least one byte, which the newline takes. If that was the last byte,
    // the buffer is full and counts as overflowed.
    if (ret >= 0 && static_cast<size_t>(ret) < size) {
      m->count += ret;
      seq_putc(m, '\n');
    } else {
      seq_set_overflow(m);
    }
  }
}

// Counts from the head on each call, so a start costs time in proportion to pos. The caller must
// keep the list stable until the walk stops.
list_head *seq_list_start(list_head *head, loff_t pos) {
  list_head *lh;
  list_for_each(lh, head) {
    if (pos-- == 0)
      return lh;
  }
  return nullptr;
}

// Position 0 is the head itself, which lets show print a title line; the entries follow from
// position 1.
list_head *seq_list_start_head(list_head *head, loff_t pos) {
  if (!pos)
    return head;
  return seq_list_start(head, pos - 1);
}

// Also works with v as the head: it yields the first entry, or null if the list is empty. The
// position advances even at the end.
list_head *seq_list_next(void *v, list_head *head, loff_t *ppos) {
  list_head *lh = static_cast<list_head *>(v)->next;
  ++*ppos;
  return lh == head ? nullptr : lh;
}

hlist_node *seq_hlist_start(hlist_head *head, loff_t pos) {
  hlist_node *node;
  hlist_for_each(node, head) {
    if (pos-- == 0)
      return node;
  }
  return nullptr;
}

hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos) {
  // An hlist head is not a node, so the token stands for the title line and seq_hlist_next maps it
  // to the first entry.
  if (!pos)
    return static_cast<hlist_node *>(SEQ_START_TOKEN);
  return seq_hlist_start(head, pos - 1);
}

hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos) {
  ++*ppos;
  if (v == SEQ_START_TOKEN)
    return head->first;
  return static_cast<hlist_node *>(v)->next;
}

// Lock-free readers see each pointer whole; one processor and no kernel
// preemption make the plain walks above the RCU walks too.
hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos) { return seq_hlist_start(head, pos); }
hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos) { return seq_hlist_start_head(head, pos); }
hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos) { return seq_hlist_next(v, head, ppos); }

// One processor: the per-CPU lists are the one list of CPU 0.
hlist_node *seq_hlist_start_percpu(hlist_head *head, int *cpu, loff_t pos) {
  *cpu = 0;
  return seq_hlist_start(head, pos);
}

hlist_node *seq_hlist_next_percpu(void *v, hlist_head *, int *cpu, loff_t *pos) {
  *cpu = 0;
  ++*pos;
  // No token is expected here, because seq_hlist_start_percpu returns only real nodes or null.
  return static_cast<hlist_node *>(v)->next;
}

}  // namespace zavik
