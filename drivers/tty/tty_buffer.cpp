// Flip buffers: a bounded queue of received bytes per port, filled by the
// driver from interrupt context and drained into the line discipline by a
// work item. The producer owns the tail, the consumer the head; they meet
// through commit and next, published in that order.
#include <zavik/bug.h>
#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/tty.h>
#include <zavik/tty_flip.h>
#include <zavik/workqueue.h>

namespace zavik {

namespace {

// Collects received characters in a chain of buffers per port and hands them to the port's client
// from a work item. Insert calls write at the tail and raise used; the consumer sees those bytes
// after tty_schedule_flip, or the chaining of a new buffer, copies used to commit. flush_to_ldisc
// works under buf->lock between read and commit at the head, and releases a drained buffer once it
// has a successor. Allocation charges mem_used and release credits it. tty_buffer_init must run
// first: it makes head and tail point at an embedded sentinel of size 0.
constexpr int MIN_TTYB_SIZE = 256;
constexpr int TTYB_ALIGN_MASK = 255;
// One insertion step stays within half a page: (4096 / 2 - 24) rounded down to 256.
constexpr int TTY_BUFFER_PAGE = ((4096 - static_cast<int>(sizeof(tty_buffer))) / 2) & ~0xff;
// Characters and flags of one step fit a page together: 1792 + 1792 = 3584 bytes, which leaves
// room for the header within 4096.
static_assert(TTY_BUFFER_PAGE == 1792);

// Compiler barrier: one processor without preemption, so ordering the stores
// is enough for the consumer work item to see commit before next.
inline void publish() { barrier(); }

// A recycled buffer still carries offsets and flags from its last use, so they are all set again.
// Size 0 marks the sentinel, which must never reach kfree because it is part of the port.
void tty_buffer_reset(tty_buffer *p, size_t size) {
  p->used = 0;
  p->size = static_cast<int>(size);
  p->next = nullptr;
  p->commit = 0;
  p->read = 0;
  p->flags = 0;
}

tty_buffer *tty_buffer_alloc(tty_port *port, size_t size) {
  tty_bufhead *buf = &port->buf;
  tty_buffer *p;

  // Rounds up to a multiple of 256: 1 becomes 256 and 300 becomes 512. A request that ends up at
  // 256 can therefore take any free-list entry without checking its size.
  size = (size + TTYB_ALIGN_MASK) & ~static_cast<size_t>(TTYB_ALIGN_MASK);
  if (size <= MIN_TTYB_SIZE) {
    llist_node *free = llist_del_first(&buf->free);
    if (free) {
      p = container_of(free, tty_buffer, free);
      goto found;
    }
  }
  // Over the limit only the free list may serve, so a flood cannot exhaust memory.
  if (atomic_read(&buf->mem_used) > buf->mem_limit)
    return nullptr;
  // Two bytes are allocated per unit of size. A TTYB_NORMAL buffer fills both halves with
  // characters; any other keeps the second half for flags. GFP_ATOMIC because the caller may be in
  // interrupt context and cannot sleep.
  p = static_cast<tty_buffer *>(kmalloc(sizeof(tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN));
  if (!p)
    return nullptr;
found:
  tty_buffer_reset(p, size);
  // The charge is size, not the doubled allocation: a 256 buffer counts as 256. tty_buffer_free
  // subtracts the same b->size, so the two balance.
  atomic_add(static_cast<int>(size), &buf->mem_used);
  return p;
}

// Small buffers go to the free list for reuse, larger ones back to the allocator, and the sentinel
// to neither. The caller must have saved b->next beforehand.
void tty_buffer_free(tty_port *port, tty_buffer *b) {
  tty_bufhead *buf = &port->buf;
  WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
  if (b->size > MIN_TTYB_SIZE)
    kfree(b);
  else if (b->size > 0)
    llist_add(&b->free, &buf->free);
}

// Returns how many characters fit at the tail, which may be fewer than asked, or 0. Callers must
// read buf->tail after this call, since it may have moved to a new buffer.
int __tty_buffer_request_room(tty_port *port, size_t size, int flags) {
  tty_bufhead *buf = &port->buf;
  tty_buffer *b = buf->tail;
  tty_buffer *n;
  int left, change;

  // With size 256 and used 200, a TTYB_NORMAL buffer has 312 left and one with flags has 56.
  if (b->flags & TTYB_NORMAL)
    left = 2 * b->size - b->used;
  else
    left = b->size - b->used;

  // A switch from normal to flagged data forces a new buffer, because the flag half may already
  // hold characters. The other direction needs none: the buffer simply records TTY_NORMAL flags.
  change = (b->flags & TTYB_NORMAL) && (~flags & TTYB_NORMAL);
  if (change || left < static_cast<int>(size)) {
    n = tty_buffer_alloc(port, size);
    if (n) {
      n->flags = flags;
      buf->tail = n;
      // The consumer reads commit before it follows next.
      b->commit = b->used;
      publish();
      b->next = n;
    } else if (change) {
      size = 0;
    } else {
      size = left;
    }
  }
  return static_cast<int>(size);
}

}  // namespace

void tty_buffer_lock_exclusive(tty_port *port) {
  tty_bufhead *buf = &port->buf;
  atomic_inc(&buf->priority);
  mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(tty_port *port) {
  tty_bufhead *buf = &port->buf;
  // flush_to_ldisc leaves early while priority is raised and does not requeue itself, so bytes
  // still pending at the head need a new run.
  int restart = buf->head->commit != buf->head->read;
  atomic_dec(&buf->priority);
  mutex_unlock(&buf->lock);
  if (restart)
    queue_work(system_unbound_wq, &buf->work);
}

int tty_buffer_space_avail(tty_port *port) {
  int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
  return space > 0 ? space : 0;
}

// Takes no lock, so neither an insert call nor the work item may be running on this port. Unread
// bytes are lost.
void tty_buffer_free_all(tty_port *port) {
  tty_bufhead *buf = &port->buf;
  tty_buffer *p, *next;
  llist_node *llist;

  while ((p = buf->head) != nullptr) {
    buf->head = p->next;
    if (p->size > 0)
      kfree(p);
  }
  llist = llist_del_all(&buf->free);
  while (llist) {
    next = container_of(llist, tty_buffer, free);
    llist = llist_next(llist);
    kfree(next);
  }
  tty_buffer_reset(&buf->sentinel, 0);
  buf->head = &buf->sentinel;
  buf->tail = &buf->sentinel;
  atomic_set(&buf->mem_used, 0);
}

void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld) {
  tty_port *port = tty->port;
  tty_bufhead *buf = &port->buf;
  tty_buffer *next;

  atomic_inc(&buf->priority);
  mutex_lock(&buf->lock);
  while ((next = buf->head->next) != nullptr) {
    tty_buffer_free(port, buf->head);
    buf->head = next;
  }
  // The last buffer stays, since it is the producer's tail. Only committed bytes are discarded;
  // those between commit and used go out with the next push.
  buf->head->read = buf->head->commit;
  if (ld && ld->ops->flush_buffer)
    ld->ops->flush_buffer(tty);
  atomic_dec(&buf->priority);
  mutex_unlock(&buf->lock);
}

int tty_buffer_request_room(tty_port *port, size_t size) { return __tty_buffer_request_room(port, size, 0); }

int tty_insert_flip_string_fixed_flag(tty_port *port, const unsigned char *chars, char flag, size_t size) {
  int copied = 0;
  do {
    // 4000 characters go in as steps of 1792, 1792 and 416.
    int goal = static_cast<int>(min<size_t>(size - copied, TTY_BUFFER_PAGE));
    int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
    int space = __tty_buffer_request_room(port, goal, flags);
    tty_buffer *tb = port->buf.tail;
    if (unlikely(space == 0))
      break;
    memcpy(char_buf_ptr(tb, tb->used), chars, space);
    // Tests the buffer, not the request: normal characters may land in a buffer that keeps flags,
    // and their flags must then be written too.
    if (~tb->flags & TTYB_NORMAL)
      memset(flag_buf_ptr(tb, tb->used), flag, space);
    tb->used += space;
    copied += space;
    chars += space;
  } while (unlikely(static_cast<size_t>(copied) < size));
  return copied;
}

int tty_insert_flip_string_flags(tty_port *port, const unsigned char *chars, const char *flags, size_t size) {
  int copied = 0;
  do {
    int goal = static_cast<int>(min<size_t>(size - copied, TTY_BUFFER_PAGE));
    int space = tty_buffer_request_room(port, goal);
    tty_buffer *tb = port->buf.tail;
    if (unlikely(space == 0))
      break;
    memcpy(char_buf_ptr(tb, tb->used), chars, space);
    memcpy(flag_buf_ptr(tb, tb->used), flags, space);
    tb->used += space;
    copied += space;
    chars += space;
    flags += space;
  } while (unlikely(static_cast<size_t>(copied) < size));
  return copied;
}

int __tty_insert_flip_char(tty_port *port, unsigned char ch, char flag) {
  int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
  if (!__tty_buffer_request_room(port, 1, flags))
    return 0;
  tty_buffer *tb = port->buf.tail;
  if (~tb->flags & TTYB_NORMAL)
    *flag_buf_ptr(tb, tb->used) = flag;
  *char_buf_ptr(tb, tb->used++) = ch;
  return 1;
}

void tty_schedule_flip(tty_port *port) {
  tty_bufhead *buf = &port->buf;
  buf->tail->commit = buf->tail->used;
  publish();
  queue_work(system_unbound_wq, &buf->work);
}

void tty_flip_buffer_push(tty_port *port) { tty_schedule_flip(port); }

// The returned space already counts as used, so the caller must fill all of it before pushing.
// When 0 is returned, *chars is left unset.
int tty_prepare_flip_string(tty_port *port, unsigned char **chars, size_t size) {
  int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);
  if (likely(space)) {
    tty_buffer *tb = port->buf.tail;
    *chars = char_buf_ptr(tb, tb->used);
    if (~tb->flags & TTYB_NORMAL)
      memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, space);
    tb->used += space;
  }
  return space;
}

int tty_ldisc_receive_buf(tty_ldisc *ld, const unsigned char *p, char *f, int count) {
  if (ld->ops->receive_buf2) {
    count = ld->ops->receive_buf2(ld->tty, p, f, count);
  } else {
    // receive_buf reports nothing back, so the count is cut to receive_room first: 100 bytes with
    // room for 40 pass on 40.
    count = min<int>(count, static_cast<int>(ld->tty->receive_room));
    if (count && ld->ops->receive_buf)
      ld->ops->receive_buf(ld->tty, p, f, count);
  }
  return count;
}

namespace {

int receive_buf(tty_port *port, tty_buffer *head, int count) {
  unsigned char *p = char_buf_ptr(head, head->read);
  const unsigned char *f = nullptr;
  if (~head->flags & TTYB_NORMAL)
    f = reinterpret_cast<unsigned char *>(flag_buf_ptr(head, head->read));
  int n = port->client_ops->receive_buf(port, p, f, count);
  if (n > 0)
    memset(p, 0, n);
  return n;
}

// The work item: hands committed bytes to the discipline until it takes none.
void flush_to_ldisc(work_struct *work) {
  tty_port *port = container_of(work, tty_port, buf.work);
  tty_bufhead *buf = &port->buf;

  mutex_lock(&buf->lock);
  while (1) {
    tty_buffer *head = buf->head;
    tty_buffer *next;
    int count;

    // A flush or an exclusive holder is waiting: give way.
    if (atomic_read(&buf->priority))
      break;
    next = head->next;
    // commit is read before next is followed, as the producer published them.
    barrier();
    count = head->commit - head->read;
    if (!count) {
      if (next == nullptr)
        break;
      // A non-null next means the producer has moved on and the commit just read is final, so the
      // empty head can go.
      buf->head = next;
      tty_buffer_free(port, head);
      continue;
    }
    count = receive_buf(port, head, count);
    // Nothing was taken, so read stays put and the same bytes are offered again when the work is
    // next queued.
    if (!count)
      break;
    head->read += count;
  }
  mutex_unlock(&buf->lock);
}

}  // namespace

void tty_buffer_init(tty_port *port) {
  tty_bufhead *buf = &port->buf;
  mutex_init(&buf->lock);
  tty_buffer_reset(&buf->sentinel, 0);
  buf->head = &buf->sentinel;
  buf->tail = &buf->sentinel;
  init_llist_head(&buf->free);
  atomic_set(&buf->mem_used, 0);
  atomic_set(&buf->priority, 0);
  INIT_WORK(&buf->work, flush_to_ldisc);
  buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

int tty_buffer_set_limit(tty_port *port, int limit) {
  if (limit < MIN_TTYB_SIZE)
    return -EINVAL;
  port->buf.mem_limit = limit;
  return 0;
}

void tty_buffer_restart_work(tty_port *port) { queue_work(system_unbound_wq, &port->buf.work); }

bool tty_buffer_cancel_work(tty_port *port) { return cancel_work_sync(&port->buf.work); }

void tty_buffer_flush_work(tty_port *port) { flush_work(&port->buf.work); }

}  // namespace zavik
