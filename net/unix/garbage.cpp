// Local sockets: descriptors in flight and their collector. A socket whose
// file is referenced only from queued messages of sockets that are
// themselves referenced only that way can never be read again; the
// collector finds such groups and frees the messages that hold them.
//
// The lists and counters change only in sections that do not sleep, which on
// this uniprocessor, non-preemptible kernel is what excludes other tasks.
#include <net/af_unix.h>
#include <zavik/cred.h>
#include <zavik/fs.h>
#include <zavik/sched.h>
#include <zavik/wait.h>

namespace zavik {

unsigned int unix_tot_inflight;

namespace {

LIST_HEAD(gc_inflight_list);   // sockets in flight, in the order they first went
LIST_HEAD(gc_candidates);      // sockets under collection
bool gc_in_progress;
DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);

// Past this many socket references in flight, senders collect first.
constexpr unsigned int UNIX_INFLIGHT_TRIGGER_GC = 16000;

void dec_inflight(unix_sock *u) { atomic_dec(&u->inflight_count); }
void inc_inflight(unix_sock *u) { atomic_inc(&u->inflight_count); }
// A candidate given back a reference is visited again by the walk.
void inc_inflight_move_tail(unix_sock *u) {
  atomic_inc(&u->inflight_count);
  if (test_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_marks))
    list_move_tail(&u->inflight_link, &gc_candidates);
}

// Applies func to every candidate whose file sits in x's queue; with a hit
// list, the buffers carrying them move there.
void scan_inflight(struct sock *x, void (*func)(unix_sock *), skbuff_queue *hitlist) {
  skbuff_queue *q = &x->receive_queue;
  for (skbuff *skb = q->next, *next; skb != reinterpret_cast<skbuff *>(q); skb = next) {
    next = skb->next;
    scm_fp_list *fpl = UNIXCB(skb).passed_files;
    if (!fpl)
      continue;
    bool hit = false;
    for (int i = 0; i < fpl->count; i++) {
      struct sock *sk = unix_get_socket(fpl->fp[i]);
      if (sk && test_bit(UNIX_GC_CANDIDATE, &unix_sk(sk)->gc_marks)) {
        hit = true;
        func(unix_sk(sk));
      }
    }
    if (hit && hitlist) {
      __skb_unlink(skb, q);
      __skb_queue_tail(hitlist, skb);
    }
  }
}

// A listener's queue holds connection requests: the messages passed on
// those connections sit in the embryos' queues. Embryos are never in flight,
// so their links are free to borrow.
void scan_children(struct sock *x, void (*func)(unix_sock *), skbuff_queue *hitlist) {
  if (x->state != TCP_LISTEN) {
    scan_inflight(x, func, hitlist);
    return;
  }
  LIST_HEAD(embryos);
  skbuff_queue *q = &x->receive_queue;
  for (skbuff *skb = q->next; skb != reinterpret_cast<skbuff *>(q); skb = skb->next) {
    unix_sock *u = unix_sk(skb->sk);
    WARN_ON(!list_empty(&u->inflight_link));
    list_add_tail(&u->inflight_link, &embryos);
  }
  while (!list_empty(&embryos)) {
    unix_sock *u = list_first_entry(&embryos, unix_sock, inflight_link);
    scan_inflight(&u->sk, func, hitlist);
    list_del_init(&u->inflight_link);
  }
}

}  // namespace

struct sock *unix_get_socket(file *filp) {
  if (filp->f_op != &socket_file_ops || (filp->f_mode & FMODE_PATH))
    return nullptr;
  socket *sock = SOCKET_I(file_inode(filp));
  struct sock *s = sock->sk;
  if (s && sock->ops && sock->ops->family == AF_UNIX)
    return s;
  return nullptr;
}

void unix_inflight(user_struct *user, file *fp) {
  if (struct sock *s = unix_get_socket(fp)) {
    unix_sock *u = unix_sk(s);
    if (atomic_inc_return(&u->inflight_count) == 1) {
      WARN_ON(!list_empty(&u->inflight_link));
      list_add_tail(&u->inflight_link, &gc_inflight_list);
    }
    unix_tot_inflight++;
  }
  user->unix_inflight++;
}

void unix_notinflight(user_struct *user, file *fp) {
  if (struct sock *s = unix_get_socket(fp)) {
    unix_sock *u = unix_sk(s);
    WARN_ON(!atomic_read(&u->inflight_count));
    if (atomic_dec_and_test(&u->inflight_count))
      list_del_init(&u->inflight_link);
    unix_tot_inflight--;
  }
  user->unix_inflight--;
}

void unix_gc() {
  // A release while the hit list is freed lands here again.
  if (gc_in_progress)
    return;
  gc_in_progress = true;

  // Candidates: every reference to the socket's file is inside a queue.
  unix_sock *u, *next;
  list_for_each_entry_safe(u, next, &gc_inflight_list, inflight_link) {
    long total_refs = atomic_read(&u->sk.socket->file->f_count);
    long inflight_refs = atomic_read(&u->inflight_count);
    WARN_ON(inflight_refs < 1 || total_refs < inflight_refs);
    if (total_refs == inflight_refs) {
      list_move_tail(&u->inflight_link, &gc_candidates);
      __set_bit(UNIX_GC_CANDIDATE, &u->gc_marks);
      __set_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_marks);
    }
  }

  // Take away the references candidates hold to each other: what is left
  // comes from queues someone can still read.
  list_for_each_entry(u, &gc_candidates, inflight_link)
    scan_children(&u->sk, dec_inflight, nullptr);

  // Whatever is still referenced is reachable, and so is everything it
  // references; those move behind the cursor to be visited again.
  LIST_HEAD(not_cycle_list);
  list_head cursor;
  list_add(&cursor, &gc_candidates);
  while (cursor.next != &gc_candidates) {
    u = list_entry(cursor.next, unix_sock, inflight_link);
    list_move(&cursor, &u->inflight_link);
    if (atomic_read(&u->inflight_count) > 0) {
      list_move_tail(&u->inflight_link, &not_cycle_list);
      __clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_marks);
      scan_children(&u->sk, inc_inflight_move_tail, nullptr);
    }
  }
  list_del(&cursor);

  // The rest is garbage: restore the counts and take the buffers that hold
  // garbage sockets off their queues.
  skbuff_queue hitlist;
  skb_queue_head_init(&hitlist);
  list_for_each_entry(u, &gc_candidates, inflight_link)
    scan_children(&u->sk, inc_inflight, &hitlist);

  while (!list_empty(&not_cycle_list)) {
    u = list_first_entry(&not_cycle_list, unix_sock, inflight_link);
    __clear_bit(UNIX_GC_CANDIDATE, &u->gc_marks);
    list_move_tail(&u->inflight_link, &gc_inflight_list);
  }

  // Freeing the buffers takes their files out of flight and drops them, so
  // the garbage sockets are released like any closed socket.
  while (skbuff *skb = __skb_dequeue(&hitlist))
    kfree_skb(skb);
  WARN_ON(!list_empty(&gc_candidates));

  gc_in_progress = false;
  wake_up_all(&unix_gc_wait);
}

void wait_for_unix_gc() {
  if (unix_tot_inflight > UNIX_INFLIGHT_TRIGGER_GC && !gc_in_progress)
    unix_gc();
  wait_event(unix_gc_wait, !gc_in_progress);
}

}  // namespace zavik
