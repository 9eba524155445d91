// The test image's guard on TCP request records: a record released while it
// is still in the established hash or its SYN-ACK timer is armed gives a
// warning with the releasing path, and every released record is filled with
// 0x6b, so that a later use of it (a lookup walking into it, its timer, a
// child compared with it) reads values no live record has and shows.
#include <net/inet_hashtables.h>
#include <net/request_sock.h>
#include <net/tcp.h>
#include <zavik/bug.h>
#include <zavik/init.h>
#include <zavik/string.h>

namespace zavik {

namespace {

void (*release_request)(request_sock *req);

void poisoning_destructor(request_sock *req) {
  WARN(!nulls_unhashed(&req->node), "request %p released while hashed\n", req);
  WARN(timer_pending(&req->rsk_timer), "request %p released with its timer armed\n", req);
  release_request(req);
  // What the release reads after the destructor stays: the listener, the
  // saved SYN and the operations.
  sock *listener = req->rsk_listener;
  u32 *saved_syn = req->saved_syn;
  const request_sock_ops *ops = req->rsk_ops;
  memset(req, 0x6b, ops->obj_size);
  req->rsk_listener = listener;
  req->saved_syn = saved_syn;
  req->rsk_ops = ops;
}

int reqsk_poison_init() {
  release_request = tcp_request_sock_ops.destructor;
  tcp_request_sock_ops.destructor = poisoning_destructor;
  return 0;
}

}  // namespace

late_initcall(reqsk_poison_init);

}  // namespace zavik
