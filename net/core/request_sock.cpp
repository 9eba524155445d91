// The listener's request queue: its initialisation, and taking a Fast Open
// request off its listener when the child connection ends.
#include <net/request_sock.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/jiffies.h>
#include <zavik/slab.h>

namespace zavik {

void reqsk_free(request_sock *req) {
  // Only the last reference frees: anything else means a double put.
  WARN_ON_ONCE(atomic_read(&req->rsk_refcnt) != 0);
  // The owner's charge first: the destructor may leave the record's fields
  // unreadable.
  if (req->rsk_user) {
    atomic_dec(&req->rsk_user->listen_children);
    free_uid(req->rsk_user);
  }
  req->rsk_ops->destructor(req);
  if (req->rsk_listener)
    sock_put(req->rsk_listener);
  kfree(req->saved_syn);
  kmem_cache_free(req->rsk_ops->slab, req);
}

void reqsk_put(request_sock *req) {
  if (atomic_dec_and_test(&req->rsk_refcnt))
    reqsk_free(req);
}

void reqsk_queue_alloc(request_sock_queue *queue) {
  // The queue's locks are bottom-half masks on one processor: nothing to set up.
  queue->fastopenq.rst_head = nullptr;
  queue->fastopenq.rst_tail = nullptr;
  queue->fastopenq.qlen = 0;
  queue->accept_head = nullptr;
}

void reqsk_fastopen_remove(sock *sk, request_sock *req, bool reset) {
  sock *lsk = req->rsk_listener;
  fastopen_queue *fastopenq = &inet_csk_reqsk_queue(lsk)->fastopenq;
  *tcp_fastopen_rsk_slot(sk) = nullptr;
  {
    bh_guard guard;  // the receive path reads the Fast Open queue
    fastopenq->qlen--;
    req->tfo_listener = false;
    // Not accepted yet: the accept path still owns the request.
    if (req->sk)
      return;
  }
  if (!reset || lsk->state != TCP_LISTEN) {
    reqsk_put(req);
    return;
  }
  // A reset while listening: the request keeps counting against the Fast
  // Open limit for a while, so that a flood of reset connections cannot
  // refill the queue at once.
  bh_guard guard;
  req->rsk_timer.expires = static_cast<u32>(jiffies + TCP_FASTOPEN_RST_HOLD);
  req->dl_next = nullptr;
  if (fastopenq->rst_head)
    fastopenq->rst_tail->dl_next = req;
  else
    fastopenq->rst_head = req;
  fastopenq->rst_tail = req;
  fastopenq->qlen++;
}

}  // namespace zavik
