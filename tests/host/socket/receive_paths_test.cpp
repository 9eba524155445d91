// The shared receive and send helpers of sockets on a fake family whose
// sockets the test builds directly: datagram taking, peeking, waiting, poll
// and the iterator copies; the stream waits and errors; the request queue's
// Fast Open part with a fake request type; zerocopy descriptors with their
// notices and locked-page charge; splicing and sending packet bytes.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <host/alloc.h>
#include <host/fs.h>
#include <host/page_alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <host/uaccess.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/highmem.h>
#include <zavik/jiffies.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/net.h>
#include <zavik/pipe_fs_i.h>
#include <zavik/poll.h>
#include <zavik/scatterlist.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/splice.h>
#include <zavik/sys.h>
#include <zavik/textsearch.h>
#include <zavik/uio.h>
#include <zavik/wait.h>

#include "socket_support.h"

namespace zavik {

// Signals sent to the caller, and the locked-memory limit, as the test sets them.
namespace {
// Filled by send_sig below, which delivers nothing and reports success. SetUp empties it, so a
// test finds just the signals its own calls raised.
std::vector<int> signals_sent;
// In bytes, and handed out by rlimit for RLIMIT_MEMLOCK alone. Other resources get a fixed large
// value, so a test that lowers this one changes nothing else.
unsigned long memlock_limit = 0x7fffffff;
}  // namespace
int send_sig(int sig, task_struct *, int) {
  signals_sent.push_back(sig);
  return 0;
}
unsigned long rlimit(unsigned int resource) { return resource == RLIMIT_MEMLOCK ? memlock_limit : 0x7fffffff; }

// A pipe that records what a splice hands it and keeps the page references.
namespace {
struct spliced_range {
  page *pg;
  unsigned int offset, len;
};
// Each entry carries a page reference that came with the splice. A test has to put_page every
// entry before it ends, or the page count in TearDown no longer matches.
std::vector<spliced_range> pipe_contents;
}  // namespace
const pipe_buf_operations nosteal_pipe_buf_ops = {};
// Takes everything it is offered and returns the byte total, so a pipe that fills up half-way is
// not played here.
ssize_t splice_to_pipe(pipe_info *, splice_pipe_desc *spd) {
  ssize_t n = 0;
  for (int i = 0; i < spd->nr_pages; i++) {
    pipe_contents.push_back({spd->pages[i], spd->partial[i].offset, spd->partial[i].len});
    n += spd->partial[i].len;
  }
  return n;
}

// The connection-socket layer's slots, kept beside the test's sockets.
namespace {
// One queue serves whichever socket is asked about, because inet_csk_reqsk_queue ignores its
// argument. Two listeners in one test would therefore share their counts.
request_sock_queue listener_queue;
// Likewise a single slot for all sockets: a test stores the request here before the call and looks
// here afterwards to see whether it was detached.
request_sock *child_fastopen_rsk;
}  // namespace
request_sock_queue *inet_csk_reqsk_queue(sock *) { return &listener_queue; }
request_sock **tcp_fastopen_rsk_slot(sock *) { return &child_fastopen_rsk; }

}  // namespace zavik

using namespace zavik;

namespace {

constexpr int FAKE_FAMILY = 30;

proto fake_proto;
// Run by release_sock: what the backlog would do while the caller waited.
void (*on_release)(struct sock *sk);
// The wait helpers give up the socket lock before they sleep, and release_sock ends up here.
// Through on_release a single-threaded test can thus change the socket at the very moment another
// thread could have done so.
void fake_release_cb(struct sock *sk) {
  if (on_release)
    on_release(sk);
}

// What the fake transport accepts per send call: bytes, or an error.
std::vector<int> send_script;
// Accepted bytes from both the message and the page path land here in call order, so comparing it
// with expected() checks order and content at once.
std::vector<u8> sent_bytes;
// Each call uses up one script entry. With {20, 10, 60, -EAGAIN} a 30-byte linear part goes out in
// two calls, 60 bytes of the next piece follow, and the fourth call fails with 90 bytes recorded.
// An empty script answers -EAGAIN.
int take_send(const u8 *data, size_t len) {
  if (send_script.empty())
    return -EAGAIN;
  int n = send_script.front();
  send_script.erase(send_script.begin());
  // A negative entry has already been removed from the script by now, so an error is reported for
  // one call and the next call goes on with the following entry.
  if (n < 0)
    return n;
  // Clamping lets a test write 1000 for "take whatever is offered" without knowing how the sender
  // cuts the packet into pieces.
  if (static_cast<size_t>(n) > len)
    n = static_cast<int>(len);
  sent_bytes.insert(sent_bytes.end(), data, data + n);
  return n;
}
int fake_sendmsg_locked(struct sock *, msghdr *msg, size_t len) {
  std::vector<u8> buf(len);
  // The copy is what advances. The caller's iterator stays put, even when take_send accepts fewer
  // bytes than were read into buf.
  iov_iter it = msg->msg_iter;
  copy_from_iter(buf.data(), len, &it);
  return take_send(buf.data(), len);
}
// The bytes are copied out during the call, so no page reference has to be taken for later.
int fake_sendpage_locked(struct sock *, page *pg, int offset, size_t size, int) {
  return take_send(static_cast<u8 *>(page_address(pg)) + offset, size);
}
proto_ops fake_ops = {.family = FAKE_FAMILY, .sendpage_locked = fake_sendpage_locked, .sendmsg_locked = fake_sendmsg_locked};

// A socket as a family's create would leave it, without a file.
struct test_socket {
  // The socket and its wait queue live inside this object and sk points back to them, so it must
  // outlive the sock's use of both. TearDown deletes it last.
  socket_alloc sa{};
  socket_waitq wq{};
  struct sock *sk = nullptr;
};

// The byte expected at packet position i: 5, 18, 31 and so on. As 13 is odd, the values repeat
// only after 256 positions, so data shifted by any smaller distance shows up as a mismatch.
u8 pattern(size_t i) { return static_cast<u8>(i * 13 + 5); }

// Sockets from make() are recorded and freed by TearDown, together with whatever is still on their
// queues. A buffer that a test took off a queue, or never queued, is the test's own to free, and
// the live counts compared at the end catch one that was forgotten.
class ReceivePaths : public ::testing::Test {
 protected:
  // Runs once, before any socket exists: sk_alloc is given fake_proto, so the name, the object
  // size and the release callback have to be in place first.
  static void SetUpTestSuite() {
    host::socket_test_identity();
    skb_init();
    ::strcpy(fake_proto.name, "FAKE");
    fake_proto.obj_size = sizeof(struct sock);
    fake_proto.release_cb = fake_release_cb;
  }
  void SetUp() override {
    // All capabilities are granted by default, so zerocopy sends are not charged against the
    // locked-memory limit unless a test takes CAP_IPC_LOCK away.
    host::fs_cred.caps = ~0ull;
    host::reset_printk();
    host::reset_warnings();
    signals_sent.clear();
    pipe_contents.clear();
    send_script.clear();
    sent_bytes.clear();
    on_release = nullptr;
    memlock_limit = 0x7fffffff;
    // These baselines are what TearDown compares with. Whatever a test allocates after this point
    // must be gone again by then.
    pages_before_ = host::pages_live();
    kmalloc_before_ = host::kmalloc_live();
  }
  // Queued packets and the socket's page fragment go first, while the sock is still alive, then
  // the sock itself, then the memory its pointers led to. The leak checks come last because they
  // are only meaningful once all of that is freed.
  void TearDown() override {
    for (test_socket *t : sockets_) {
      skb_queue_purge(&t->sk->receive_queue);
      skb_queue_purge(&t->sk->error_queue);
      skb_queue_purge(&t->sk->write_queue);
      if (t->sk->frag.pg) {
        put_page(t->sk->frag.pg);
        t->sk->frag.pg = nullptr;
      }
      // Cuts the sock loose from the socket and wait queue embedded in t before t is deleted.
      sock_orphan(t->sk);
      sock_put(t->sk);
      delete t;
    }
    // The flag belongs to the task and not to a socket.
    // BlockingReceiveEndsOnShutdownDisconnectionOrSignal leaves it set, and without this the next
    // test's waits would end early.
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    // A failed ASSERT leaves a test before its own reset, so the fault address is cleared here as
    // well.
    host::user_fault_from(nullptr);
    EXPECT_EQ(host::pages_live(), pages_before_) << "pages were not given back";
    EXPECT_EQ(host::kmalloc_live(), kmalloc_before_) << "objects were not given back";
  }

  // The wait queue and the type are filled in before sock_init_data, which ties the sock to this
  // socket. Tests later reach the same wait queue through sk->wq.
  struct sock *make(int type = SOCK_DGRAM) {
    auto *t = new test_socket;
    init_waitqueue_head(&t->wq.wait);
    t->sa.socket.wq = &t->wq;
    t->sa.socket.type = static_cast<short>(type);
    t->sa.socket.ops = &fake_ops;
    t->sk = sk_alloc(&init_net, FAKE_FAMILY, GFP_KERNEL, &fake_proto, 1);
    EXPECT_NE(t->sk, nullptr);
    sock_init_data(&t->sa.socket, t->sk);
    sockets_.push_back(t);
    return t->sk;
  }
  static socket *socket_of(struct sock *sk) { return sk->socket; }

  // A linear packet of len pattern bytes from packet byte from.
  static skbuff *linear(unsigned int len, unsigned int from = 0, unsigned int tailroom = 0) {
    // The start position lets one packet continue another: linear(40, 50) holds pattern bytes 50
    // to 89. Tail room beyond len matters only to tests that append to the linear area later.
    skbuff *skb = alloc_skb(len + tailroom, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    for (unsigned int i = 0; i < len; i++)
      *skb_put(skb, 1) = pattern(from + i);
    return skb;
  }
  // Appends a fragment of n pattern bytes on a new page at offset off.
  static page *add_frag(skbuff *skb, unsigned int n, unsigned int off = 200, int from = -1) {
    page *pg = alloc_page(GFP_KERNEL);
    EXPECT_NE(pg, nullptr);
    // By default the data continues the buffer itself: after linear(20), a fragment of 100 holds
    // packet bytes 20 to 119. A buffer inside a frag list does not know its place in the whole
    // packet, so its caller passes the position.
    size_t first = from < 0 ? skb->len : static_cast<size_t>(from);
    for (unsigned int i = 0; i < n; i++)
      static_cast<u8 *>(page_address(pg))[off + i] = pattern(first + i);
    // The packet takes over the page's first reference, so kfree_skb frees the page. A test that
    // wants the page to live longer must take another reference.
    skb_fill_page_desc(skb, skb_shinfo(skb)->nr_frags, pg, static_cast<int>(off), static_cast<int>(n));
    // Filling the slot leaves the packet's totals alone, so they are raised by hand. len counts
    // all bytes and data_len the ones outside the linear area; truesize is charged a full page
    // however small n is.
    skb->len += n;
    skb->data_len += n;
    skb->truesize += PAGE_SIZE;
    return pg;
  }
  // The member's bytes continue at the parent's current length. The parent is updated for these n
  // bytes only: when a test later adds a fragment to the member, it must raise the parent's len
  // and data_len itself.
  static skbuff *add_member(skbuff *skb, unsigned int n) {
    skbuff *m = linear(n, skb->len);
    skbuff **pp = &skb_shinfo(skb)->frag_list;
    // Walking the address of each next pointer makes an empty list and a long one the same case,
    // and keeps members in packet order.
    while (*pp)
      pp = &(*pp)->next;
    *pp = m;
    skb->len += n;
    skb->data_len += n;
    return m;
  }
  static std::vector<u8> expected(size_t from, size_t n) {
    std::vector<u8> b(n);
    for (size_t i = 0; i < n; i++)
      b[i] = pattern(from + i);
    return b;
  }
  static void queue(struct sock *sk, skbuff *skb) { skb_queue_tail(&sk->receive_queue, skb); }

  std::vector<test_socket *> sockets_;
  long pages_before_ = 0, kmalloc_before_ = 0;
};

// ---- Datagram receive --------------------------------------------------------------------

TEST_F(ReceivePaths, EmptyQueueGivesEagainAndAPendingErrorIsReportedOnce) {
  struct sock *sk = make();
  int err = 0;
  // The third argument asks for a call that does not block, so an empty queue returns at once with
  // -EAGAIN.
  EXPECT_EQ(skb_recv_datagram(sk, 0, 1, &err), nullptr);
  EXPECT_EQ(err, -EAGAIN);
  // Errors are stored as positive numbers and reported negated. Reporting clears the field, which
  // is why the second receive below gets the packet that waited behind the error.
  sk->err = ECONNREFUSED;
  queue(sk, linear(10));
  EXPECT_EQ(skb_recv_datagram(sk, 0, 1, &err), nullptr) << "the error comes before any packet";
  EXPECT_EQ(err, -ECONNREFUSED);
  EXPECT_EQ(sk->err, 0);
  skbuff *skb = skb_recv_datagram(sk, 0, 1, &err);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(skb->len, 10u);
  EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));
  skb_free_datagram(sk, skb);
}

// The offset counts through the queue: 100 skips the 60 bytes of the first datagram and leaves 40
// inside the second, which is what comes back in off.
TEST_F(ReceivePaths, PeekAtAnOffsetSkipsWholeDatagrams) {
  struct sock *sk = make();
  skbuff *first = linear(60), *second = linear(80);
  queue(sk, first);
  queue(sk, second);
  int peeked = 0, off = 100, err = 0;
  skbuff *last;
  skbuff *skb = __skb_try_recv_datagram(sk, MSG_PEEK, nullptr, &peeked, &off, &err, &last);
  EXPECT_EQ(skb, second);
  EXPECT_EQ(off, 40);
  EXPECT_EQ(peeked, 1);
  EXPECT_EQ(last, second) << "the tail seen";
  EXPECT_EQ(atomic_read(&second->users), 2) << "a peek takes its own reference";
  EXPECT_EQ(skb_queue_len(&sk->receive_queue), 2u);
  // Drops just the reference taken by the peek. The queue still holds its own, so second stays
  // valid and queued.
  kfree_skb(skb);
  // Exactly 60 + 80, the first offset with no byte behind it.
  off = 140;
  EXPECT_EQ(__skb_try_recv_datagram(sk, MSG_PEEK, nullptr, &peeked, &off, &err, &last), nullptr);
  EXPECT_EQ(err, -EAGAIN) << "an offset past every datagram finds none";
  // A plain receive ignores the offset and takes the head.
  off = 100;
  skb = __skb_try_recv_datagram(sk, 0, nullptr, &peeked, &off, &err, &last);
  EXPECT_EQ(skb, first);
  // The offset is written back as 0 because the datagram is handed over from its start.
  EXPECT_EQ(off, 0);
  kfree_skb(skb);
}

TEST_F(ReceivePaths, ZeroLengthDatagramWithAndWithoutAPeekOffset) {
  struct sock *sk = make();
  skbuff *empty = linear(0), *data = linear(10);
  // With two holders the buffer counts as shared, and a mark written into it would be seen by the
  // other holder too.
  skb_get(empty);  // another holder: the peek mark must go on a private copy
  queue(sk, empty);
  queue(sk, data);
  int peeked, err = 0;
  skbuff *last;
  for (int i = 0; i < 3; i++) {
    int off = -1;
    skbuff *skb = __skb_try_recv_datagram(sk, MSG_PEEK, nullptr, &peeked, &off, &err, &last);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, 0u) << "without an offset the empty datagram is peeked again and again";
    kfree_skb(skb);
  }
  // The queue now holds a clone and has given up its reference to the original, so the count of 1
  // checked next is the one taken by skb_get above.
  EXPECT_NE(skb_peek(&sk->receive_queue), empty) << "the shared one was replaced by a clone";
  EXPECT_EQ(atomic_read(&empty->users), 1);
  kfree_skb(empty);
  skbuff *skb = skb_recv_datagram(sk, 0, 1, &err);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(skb->len, 0u) << "and then received once";
  kfree_skb(skb);
  // With a peek offset of 0 the first peek returns it and later ones skip it.
  skb_queue_head(&sk->receive_queue, linear(0));
  // The first peek marks the empty datagram. Later peeks see the mark and move on to the 10-byte
  // one, since otherwise a reader at offset 0 would get the empty datagram for ever.
  for (unsigned int want : {0u, 10u, 10u}) {
    int off = 0;
    skb = __skb_try_recv_datagram(sk, MSG_PEEK, nullptr, &peeked, &off, &err, &last);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, want);
    kfree_skb(skb);
  }
  EXPECT_EQ(skb_queue_len(&sk->receive_queue), 2u) << "peeks take nothing";
}

// None of these calls asks for non-blocking mode, yet none may sleep for good: each condition is
// in place before the call and has to be noticed on the way into the wait.
TEST_F(ReceivePaths, BlockingReceiveEndsOnShutdownDisconnectionOrSignal) {
  struct sock *sk = make();
  int err = -1;
  sk->shutdown = RCV_SHUTDOWN;
  EXPECT_EQ(skb_recv_datagram(sk, 0, 0, &err), nullptr);
  EXPECT_EQ(err, 0) << "end of file is no error";
  struct sock *seq = make(SOCK_SEQPACKET);
  // A sequenced-packet socket needs a connection to receive, so a closed one fails with -ENOTCONN
  // where a plain datagram socket would go on waiting.
  seq->state = TCP_CLOSE;
  EXPECT_EQ(skb_recv_datagram(seq, 0, 0, &err), nullptr);
  EXPECT_EQ(err, -ENOTCONN);
  struct sock *dg = make();
  set_tsk_thread_flag(current, TIF_SIGPENDING);
  EXPECT_EQ(skb_recv_datagram(dg, 0, 0, &err), nullptr);
  EXPECT_EQ(err, -ERESTARTSYS) << "no timeout: the call restarts";
  // With a finite timeout the call must not be restarted, because a restart would begin the full
  // timeout again. Hence -EINTR here and -ERESTARTSYS above.
  dg->rcvtimeo = 500;
  EXPECT_EQ(skb_recv_datagram(dg, 0, 0, &err), nullptr);
  EXPECT_EQ(err, -EINTR);
  EXPECT_FALSE(waitqueue_active(&dg->wq->wait)) << "the waiter is gone";
}

// A receive context that delivers one packet to a socket when it is polled.
struct busy_ctx {
  // Must stay the first member: deliver_on_poll gets a pointer to it and casts that to the whole
  // structure.
  napi_struct napi;
  struct sock *sk;
  int polls;
};
int deliver_on_poll(napi_struct *napi, int) {
  auto *c = reinterpret_cast<busy_ctx *>(napi);
  // Only the first poll delivers, so exactly one receive can succeed, and the count shows
  // afterwards that the context really was polled.
  if (c->polls++ == 0)
    skb_queue_tail(&c->sk->receive_queue, alloc_skb(0, GFP_ATOMIC));
  return 0;
}

TEST_F(ReceivePaths, BusyPollingPollsTheSocketsContextBeforeGivingUp) {
  struct sock *sk = make();
  busy_ctx c = {};
  c.napi.poll = deliver_on_poll;
  c.sk = sk;
  napi_hash_add(&c.napi);
  // Identifiers given out are 2 or higher, so the row that uses 1 names no registered context.
  ASSERT_GE(c.napi.napi_id, 2u);
  int err = 0;
  struct {
    unsigned int ll_usec, napi_id;
    bool found;
  } const rows[] = {
      {0, c.napi.napi_id, false},  // busy polling off
      {50, 1, false},               // no receive context
      {50, c.napi.napi_id, true},
  };
  for (const auto &r : rows) {
    sk->ll_usec = r.ll_usec;
    sk->napi_id = r.napi_id;
    // The call is non-blocking, but busy polling still gets its turn before -EAGAIN. In the last
    // row the packet appears on the queue during that poll.
    skbuff *skb = skb_recv_datagram(sk, 0, 1, &err);
    EXPECT_EQ(skb != nullptr, r.found) << r.ll_usec << " " << r.napi_id;
    EXPECT_EQ(err, r.found ? 0 : -EAGAIN);
    if (skb)
      skb_free_datagram(sk, skb);
    err = 0;
  }
  EXPECT_GE(c.polls, 1);
  // The context lives on this function's stack and must be out of the hash before the function
  // returns.
  EXPECT_TRUE(napi_hash_del(&c.napi));
}

TEST_F(ReceivePaths, ReceiverWakeFunctionIgnoresWakeUpsForWriters) {
  struct sock *sk = make();
  // The wake function decides from the event mask passed as the key. If it declines, the entry
  // stays queued, so waitqueue_active tells whether the wake-up was accepted.
  DEFINE_WAIT_FUNC(wait, receiver_wake_function);
  prepare_to_wait_exclusive(&sk->wq->wait, &wait, TASK_INTERRUPTIBLE);
  wake_up_interruptible_poll(&sk->wq->wait, POLLOUT | POLLWRBAND);
  EXPECT_TRUE(waitqueue_active(&sk->wq->wait)) << "a writable event is not for a reader";
  wake_up_interruptible_poll(&sk->wq->wait, POLLERR);
  // Accepting the wake-up also takes the entry off the queue. finish_wait below then has just the
  // task state to restore.
  EXPECT_FALSE(waitqueue_active(&sk->wq->wait)) << "an error wakes the reader";
  finish_wait(&sk->wq->wait, &wait);
}

TEST_F(ReceivePaths, DatagramPollMasks) {
  struct {
    const char *why;
    int type;
    u8 state, shutdown;
    int err;
    bool queued, errqueue, select_err, full;
    // The bits can be read off by comparing rows. 0x104 is the writable part, gone when the send
    // buffer is half used; waiting data adds 0x41 (0x145), and a receive shutdown adds 0x2000 on
    // top of that (0x2145). Shutting down both sides, or a closed connection, adds 0x10.
    unsigned int mask;
  } const rows[] = {
      {"idle datagram socket", SOCK_DGRAM, TCP_CLOSE, 0, 0, false, false, false, false, 0x104},
      {"data waiting", SOCK_DGRAM, TCP_CLOSE, 0, 0, true, false, false, false, 0x145},
      {"pending error", SOCK_DGRAM, TCP_CLOSE, 0, 111, false, false, false, false, 0x10c},
      {"error queue, woken for it", SOCK_DGRAM, TCP_CLOSE, 0, 0, false, true, true, false, 0x10e},
      {"receive shut down", SOCK_DGRAM, TCP_CLOSE, RCV_SHUTDOWN, 0, false, false, false, false, 0x2145},
      {"both shut down", SOCK_DGRAM, TCP_CLOSE, RCV_SHUTDOWN | SEND_SHUTDOWN, 0, false, false, false, false, 0x2155},
      {"send buffer half used", SOCK_DGRAM, TCP_CLOSE, 0, 0, false, false, false, true, 0},
      {"closed connection", SOCK_SEQPACKET, TCP_CLOSE, 0, 0, false, false, false, false, 0x114},
      {"connecting", SOCK_SEQPACKET, TCP_SYN_SENT, 0, 0, true, false, false, false, 0x41},
      {"connected", SOCK_SEQPACKET, TCP_ESTABLISHED, 0, 0, false, false, false, false, 0x104},
  };
  for (const auto &r : rows) {
    struct sock *sk = make(r.type);
    sk->state = r.state;
    sk->shutdown = r.shutdown;
    sk->err = r.err;
    if (r.queued)
      queue(sk, linear(4));
    if (r.errqueue)
      skb_queue_tail(&sk->error_queue, linear(4));
    if (r.select_err)
      sock_set_flag(sk, SOCK_SELECT_ERR_QUEUE);
    // Exactly half of the send buffer is the first amount that counts as not writable, so this row
    // sits on the boundary.
    if (r.full)
      atomic_set(&sk->wmem_alloc, sk->sndbuf / 2);
    EXPECT_EQ(datagram_poll(nullptr, socket_of(sk), nullptr), r.mask) << r.why;
    atomic_set(&sk->wmem_alloc, 1);  // the socket's own share, so that it can be freed
  }
  // A full sender with asynchronous notification asks to be told of space.
  struct sock *sk = make();
  atomic_set(&sk->wmem_alloc, sk->sndbuf);
  datagram_poll(nullptr, socket_of(sk), nullptr);
  // Bit 0 asks for a notification once space returns. It is set only for a socket with
  // SOCK_FASYNC, so the same full buffer is polled before and after the flag goes on.
  EXPECT_FALSE(sk->wq->async_flags & 1);
  sock_set_flag(sk, SOCK_FASYNC);
  datagram_poll(nullptr, socket_of(sk), nullptr);
  EXPECT_TRUE(sk->wq->async_flags & 1);
  atomic_set(&sk->wmem_alloc, 1);
}

TEST_F(ReceivePaths, DropAfterAFailedCopyUnlinksOnlyWhatIsStillQueued) {
  struct sock *sk = make();
  skbuff *skb = linear(20);
  queue(sk, skb);
  int err = 0;
  skbuff *peek = skb_recv_datagram(sk, MSG_PEEK, 1, &err);
  ASSERT_EQ(peek, skb);
  // Two references end here, the queue's as the packet is unlinked and the peeker's own, so there
  // is nothing left for the test to free.
  EXPECT_EQ(skb_kill_datagram(sk, peek, MSG_PEEK), 0);
  EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));
  EXPECT_EQ(atomic_read(&sk->drops), 1);
  // Another reader took it between the peek and the drop.
  skb = linear(20);
  queue(sk, skb);
  peek = skb_recv_datagram(sk, MSG_PEEK, 1, &err);
  skbuff *taken = skb_recv_datagram(sk, 0, 1, &err);
  ASSERT_EQ(taken, peek);
  // The packet is no longer on the queue, so the drop reports -ENOENT and leaves the caller's
  // reference alone. peek and taken are the same buffer with one reference each, hence the two
  // frees below.
  EXPECT_EQ(__sk_queue_drop_skb(sk, &sk->receive_queue, peek, MSG_PEEK, nullptr), -ENOENT);
  EXPECT_EQ(atomic_read(&sk->drops), 2) << "the drop counts all the same";
  kfree_skb(peek);
  kfree_skb(taken);
}

TEST_F(ReceivePaths, FreeUnderTheSocketLockMovesThePeekOffsetBack) {
  struct sock *sk = make();
  sk->peek_off = 30;
  skbuff *skb = linear(20);
  // Charges the packet's truesize to the socket's receive memory. The charge is returned when the
  // last reference goes, not when the packet is read.
  skb_set_owner_r(skb, sk);
  EXPECT_EQ(sk_rmem_alloc_get(sk), static_cast<int>(skb->truesize));
  skb_get(skb);
  // Consuming 20 bytes moves the peek offset from 30 to 10. The second call would take it to -10
  // and stops at 0.
  __skb_free_datagram_locked(sk, skb, 20);
  EXPECT_EQ(sk->peek_off, 10) << "another holder: only the offset moves";
  EXPECT_NE(sk_rmem_alloc_get(sk), 0);
  __skb_free_datagram_locked(sk, skb, 20);
  EXPECT_EQ(sk->peek_off, 0) << "never below 0";
  EXPECT_EQ(sk_rmem_alloc_get(sk), 0) << "the last reference returns the charge";
}

// From the linear area into a larger user buffer: successive reads fill it
// in order, and a fault part-way undoes that call's copy.
TEST_F(ReceivePaths, CopyFromTheLinearAreaIntoALargerBuffer) {
  // Packet bytes 10 to 189 and then 190 to 289 fill the first 280 of 400 bytes, so 120 remain and
  // the next copy starts at 280.
  skbuff *skb = linear(300);
  page *user = alloc_page(GFP_KERNEL);
  u8 *ubuf = static_cast<u8 *>(page_address(user));
  iovec iov = {ubuf, 400};
  iov_iter it;
  iov_iter_init(&it, READ, &iov, 1, 400);
  ASSERT_EQ(skb_copy_datagram_iter(skb, 10, &it, 180), 0);
  ASSERT_EQ(skb_copy_datagram_iter(skb, 190, &it, 100), 0);
  EXPECT_EQ(std::vector<u8>(ubuf, ubuf + 280), expected(10, 280));
  EXPECT_EQ(iov_iter_count(&it), 120u);
  // The next copy can store 20 bytes, from 280 to 299, before it faults. The iterator must still
  // go back to 280, or a caller that retries would leave a gap.
  host::user_fault_from(ubuf + 300);
  EXPECT_EQ(skb_copy_datagram_iter(skb, 0, &it, 50), -EFAULT);
  EXPECT_EQ(iov_iter_count(&it), 120u) << "the iterator is back where it was";
  EXPECT_EQ(it.iov_offset, 280u);
  host::user_fault_from(nullptr);
  __free_page(user);
  kfree_skb(skb);
}

TEST_F(ReceivePaths, CopyToAnIteratorWalksAllThreePlaces) {
  skbuff *skb = linear(20);
  page *p1 = add_frag(skb, 100);
  page *p2 = add_frag(skb, 3000, 1000);
  add_member(skb, 50);
  skbuff *m = add_member(skb, 0);
  // The member was empty when it was added, so its 70 bytes are not in the parent's totals yet.
  // They begin at packet byte 3170, after 20 + 100 + 3000 + 50.
  add_frag(m, 70, 200, 3170);
  skb->len += 70;
  skb->data_len += 70;
  ASSERT_EQ(skb->len, 3240u);
  // Every start offset and length crossing a boundary.
  for (int off : {0, 19, 20, 119, 3120, 3169, 3170}) {
    // The layout changes at bytes 20, 120, 3120 and 3170. From 3120, for example, 51 bytes take
    // the whole first member and one byte of the second member's fragment.
    for (int len : {1, 51, 200}) {
      // The packet ends at 3240, so 200 bytes from 3120, 3169 or 3170 would not fit and are left
      // out.
      if (off + len > static_cast<int>(skb->len))
        continue;
      std::vector<u8> out(static_cast<size_t>(len));
      kvec v = {out.data(), out.size()};
      iov_iter it;
      iov_iter_kvec(&it, READ | ITER_KVEC, &v, 1, out.size());
      ASSERT_EQ(skb_copy_datagram_iter(skb, off, &it, len), 0) << off << "+" << len;
      EXPECT_EQ(out, expected(static_cast<size_t>(off), static_cast<size_t>(len))) << off << "+" << len;
      EXPECT_EQ(iov_iter_count(&it), 0u);
    }
  }
  // A reader's buffer that runs out first is a full read.
  std::vector<u8> small(10);
  kvec v = {small.data(), small.size()};
  iov_iter it;
  iov_iter_kvec(&it, READ | ITER_KVEC, &v, 1, small.size());
  // The request is for 100 bytes and the buffer has room for 10. That is no fault, so the call
  // returns 0, and the caller learns the copied amount from the iterator.
  EXPECT_EQ(skb_copy_datagram_iter(skb, 0, &it, 100), 0);
  EXPECT_EQ(small, expected(0, 10));
  // A fault in user memory undoes what this call copied.
  page *user = alloc_page(GFP_KERNEL);
  u8 *ubuf = static_cast<u8 *>(page_address(user));
  host::user_fault_from(ubuf + 150);
  iovec iov = {ubuf, 400};
  iov_iter uit;
  iov_iter_init(&uit, READ, &iov, 1, 400);
  // The fault comes after the linear part, the first fragment and 30 bytes of the second, so the
  // rewind has to cover three separate copies.
  EXPECT_EQ(skb_copy_datagram_iter(skb, 0, &uit, 400), -EFAULT);
  EXPECT_EQ(iov_iter_count(&uit), 400u) << "the iterator is back where it was";
  host::user_fault_from(nullptr);
  // And the other way: into the fragments and the member.
  std::vector<u8> in(300, 0xee);
  kvec w = {in.data(), in.size()};
  iov_iter_kvec(&it, WRITE | ITER_KVEC, &w, 1, in.size());
  // The 240 bytes overwrite the last 120 of the second fragment, the 50 of the first member and
  // the 70 in the second member's fragment, up to the very end of the packet.
  ASSERT_EQ(skb_copy_datagram_from_iter(skb, 3000, &it, 240), 0);
  std::vector<u8> back(240);
  ASSERT_EQ(skb_copy_bits(skb, 3000, back.data(), 240), 0);
  EXPECT_EQ(back, std::vector<u8>(240, 0xee));
  EXPECT_EQ(static_cast<u8 *>(page_address(p2))[1000 + 2880], 0xee) << "packet byte 3000, in the second fragment";
  EXPECT_EQ(static_cast<u8 *>(page_address(p2))[1000 + 2879], pattern(2999));
  EXPECT_EQ(static_cast<u8 *>(page_address(p1))[200 + 99], pattern(119)) << "bytes before the range stay";
  put_page(user);
  kfree_skb(skb);
}

// A UDP-like payload behind an 8-byte header whose sum the receiver checks.
skbuff *summed_packet(unsigned int payload, bool corrupt) {
  skbuff *skb = alloc_skb(8 + payload, GFP_KERNEL);
  u8 *h = skb_put(skb, 8);
  ::memset(h, 0, 8);
  for (unsigned int i = 0; i < payload; i++)
    *skb_put(skb, 1) = pattern(i);
  // Summed while the two checksum bytes are still zero, so that summing the finished packet again,
  // with the sum in place, gives the value of an intact one.
  u16 sum = csum_fold(csum_partial(skb->data, static_cast<int>(skb->len), 0));
  h[6] = static_cast<u8>(sum >> 8);  // sums are of big-endian words
  h[7] = static_cast<u8>(sum);
  // The damage is done after the sum was stored. Byte 10 is the third payload byte, behind the
  // 8-byte header.
  if (corrupt)
    skb->data[10] ^= 0x40;
  skb->csum = 0;
  // Says that nothing has verified the packet yet, which makes the receiver compute the sum
  // itself, starting from the csum of 0 set above.
  skb->ip_summed = CHECKSUM_NONE;
  return skb;
}

TEST_F(ReceivePaths, CopyAndChecksumRefusesABadSumAndLeavesTheIterator) {
  for (bool corrupt : {false, true}) {
    // One buffer is larger than the 200-byte payload and one smaller. In the smaller one the
    // copied bytes alone cannot prove the sum, yet damage must still be noticed.
    for (size_t room : {size_t{300}, size_t{100}}) {
      skbuff *skb = summed_packet(200, corrupt);
      std::vector<u8> out(room, 0);
      kvec v = {out.data(), out.size()};
      msghdr msg = {};
      iov_iter_kvec(&msg.msg_iter, READ | ITER_KVEC, &v, 1, out.size());
      int ret = skb_copy_and_csum_datagram_msg(skb, 8, &msg);
      EXPECT_EQ(ret, corrupt ? -EINVAL : 0) << "room " << room;
      size_t copied = room - iov_iter_count(&msg.msg_iter);
      // After a bad sum the iterator must be unmoved, so the caller can receive the next packet
      // into the same buffer. What the buffer's bytes look like in that case is not checked.
      EXPECT_EQ(copied, corrupt ? 0 : (room < 200 ? room : 200)) << "room " << room;
      if (!corrupt) {
        EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + static_cast<long>(copied)), expected(0, copied));
      }
      kfree_skb(skb);
    }
  }
  skbuff *skb = summed_packet(0, false);
  msghdr msg = {};
  EXPECT_EQ(skb_copy_and_csum_datagram_msg(skb, 8, &msg), 0) << "nothing behind the header";
  kfree_skb(skb);
}

// ---- Stream waits --------------------------------------------------------------------------

TEST_F(ReceivePaths, WaitConnectEndsOnStateErrorTimeOrSignal) {
  struct sock *sk = make(SOCK_STREAM);
  long timeo = 100;
  sk->state = TCP_CLOSE;
  // A closed socket with no pending error gives -EPIPE. With an error set, as in the next step,
  // the error itself is returned.
  EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EPIPE);
  sk->state = TCP_SYN_SENT;
  sk->err = ECONNREFUSED;
  EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -ECONNREFUSED);
  EXPECT_EQ(sk->err, 0) << "reported once";
  timeo = 0;
  EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EAGAIN);
  set_tsk_thread_flag(current, TIF_SIGPENDING);
  // An endless wait may be restarted after a signal and gives -ERESTARTSYS, while the finite one
  // below gives -EINTR.
  timeo = MAX_SCHEDULE_TIMEOUT_SOCK;
  EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -ERESTARTSYS);
  timeo = 100;
  EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EINTR);
  clear_tsk_thread_flag(current, TIF_SIGPENDING);
  // The handshake completes while the caller has given up the lock.
  on_release = [](struct sock *s) { s->state = TCP_ESTABLISHED; };
  // The wait drops this lock and takes it back. The hook above runs in between, so the state
  // change is seen when the caller wakes.
  lock_sock(sk);
  EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), 0);
  EXPECT_EQ(sk->write_pending, 0);
  EXPECT_TRUE(sock_owned_by_user(sk)) << "the lock is the caller's again";
  EXPECT_FALSE(waitqueue_active(&sk->wq->wait));
  release_sock(sk);
}

TEST_F(ReceivePaths, WaitMemoryOfAFullSender) {
  struct sock *sk = make(SOCK_STREAM);
  sk->state = TCP_ESTABLISHED;
  sk->sndbuf = 2500;
  // Queued bytes equal to the send buffer leave no space, so the calls below have to wait or fail.
  sk->wmem_queued = 2500;
  long timeo = 0;
  EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EAGAIN);
  EXPECT_TRUE(socket_of(sk)->flags & (1ul << SOCK_NOSPACE)) << "the writer asks to be woken";
  timeo = 100;
  sk->shutdown = SEND_SHUTDOWN;
  // A send shutdown and a pending error both come back as -EPIPE. sk_stream_error can later swap
  // the pending error in, which is why sk->err must survive here.
  EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EPIPE);
  sk->shutdown = 0;
  sk->err = ECONNRESET;
  EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EPIPE);
  EXPECT_EQ(sk->err, ECONNRESET) << "the error stays for the sender to report";
  sk->err = 0;
  set_tsk_thread_flag(current, TIF_SIGPENDING);
  EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EINTR);
  clear_tsk_thread_flag(current, TIF_SIGPENDING);
  // Space comes while the caller sleeps.
  on_release = [](struct sock *s) { s->wmem_queued = 0; };
  lock_sock(sk);
  EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
  EXPECT_EQ(sk->write_pending, 0);
  // Refused by the pool with the buffer free: a short random back-off,
  // after which the caller's time is what it was (nothing slept here).
  on_release = nullptr;
  timeo = 100;
  // The earlier hook emptied the send buffer, so there is space already on entry, and the caller
  // can only have come here because memory was refused.
  EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), 0);
  EXPECT_EQ(timeo, 100);
  release_sock(sk);
}

TEST_F(ReceivePaths, WaitCloseWithoutTimeReturnsAtOnce) {
  struct sock *sk = make(SOCK_STREAM);
  sk->state = TCP_FIN_WAIT1;
  // Called without the lock, which is allowed only because a zero timeout returns before the lock
  // would be given up.
  sk_stream_wait_close(sk, 0);
  EXPECT_FALSE(sock_owned_by_user(sk));
  on_release = [](struct sock *s) { s->state = TCP_CLOSE; };
  // The FIN_WAIT1 state keeps the call waiting until the hook closes the socket during the
  // release.
  lock_sock(sk);
  sk_stream_wait_close(sk, 100);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  release_sock(sk);
}

TEST_F(ReceivePaths, StreamErrorSignalsOnlyABrokenPipe) {
  struct sock *sk = make(SOCK_STREAM);
  // The signal needs three things together: -EPIPE, no MSG_NOSIGNAL and no pending error on the
  // socket. Each later call takes one of them away.
  EXPECT_EQ(sk_stream_error(sk, 0, -EPIPE), -EPIPE);
  EXPECT_EQ(signals_sent, std::vector<int>{SIGPIPE});
  signals_sent.clear();
  EXPECT_EQ(sk_stream_error(sk, MSG_NOSIGNAL, -EPIPE), -EPIPE);
  EXPECT_EQ(sk_stream_error(sk, 0, -ECONNRESET), -ECONNRESET);
  sk->err = ECONNRESET;
  EXPECT_EQ(sk_stream_error(sk, 0, -EPIPE), -ECONNRESET) << "the pending error explains the broken pipe";
  EXPECT_EQ(sk->err, 0);
  EXPECT_TRUE(signals_sent.empty());
}

namespace {
// Holds the event mask of the last wake-up. Tests set it to 0 first, so 0 afterwards means that
// nobody was woken.
unsigned long woken_key;
int record_wake(wait_queue_entry *, unsigned, int, void *key) {
  woken_key = reinterpret_cast<unsigned long>(key);
  return 0;
}
}  // namespace

TEST_F(ReceivePaths, WriteSpaceWakesWritersOnlyWhenTheSocketIsWritable) {
  struct sock *sk = make(SOCK_STREAM);
  DEFINE_WAIT_FUNC(wait, record_wake);
  add_wait_queue(&sk->wq->wait, &wait);
  set_bit(SOCK_NOSPACE, &socket_of(sk)->flags);
  sk->sndbuf = 2500;
  sk->wmem_queued = 2000;
  woken_key = 0;
  sk_stream_write_space(sk);
  EXPECT_EQ(woken_key, 0u) << "500 free is less than half of 2000 queued";
  EXPECT_TRUE(socket_of(sk)->flags & (1ul << SOCK_NOSPACE));
  // Leaves 900 bytes free against a half of 800 queued, enough to count as writable. The wake-up
  // also clears the no-space bit, so it is not repeated until a writer asks again.
  sk->wmem_queued = 1600;
  sk_stream_write_space(sk);
  EXPECT_EQ(woken_key, 0x104u);
  EXPECT_FALSE(socket_of(sk)->flags & (1ul << SOCK_NOSPACE));
  remove_wait_queue(&sk->wq->wait, &wait);
}

TEST_F(ReceivePaths, KillQueuesEmptiesThemAndWarnsOfWhatIsLeft) {
  struct sock *sk = make(SOCK_STREAM);
  queue(sk, linear(10));
  skb_queue_tail(&sk->error_queue, linear(10));
  sk_stream_kill_queues(sk);
  EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));
  EXPECT_TRUE(skb_queue_empty(&sk->error_queue));
  EXPECT_EQ(host::warnings.count, 0);
  // The write queue is not emptied by the call, merely warned about, as is the leftover byte
  // count: two warnings. The packet stays queued and is freed by TearDown.
  skb_queue_tail(&sk->write_queue, linear(10));
  sk->wmem_queued = 10;
  sk_stream_kill_queues(sk);
  EXPECT_EQ(host::warnings.count, 2);
  EXPECT_STREQ(host::warnings.file, "net/core/stream");
  sk->wmem_queued = 0;
}

// ---- The request queue ------------------------------------------------------------------------

int request_destructions;
void fake_req_destructor(request_sock *) { request_destructions++; }

TEST_F(ReceivePaths, ResetFastOpenRequestStaysCountedWhileTheListenerListens) {
  // Static, so the cache is created once and outlives the test. The requests allocated from it are
  // still freed one by one below.
  static kmem_cache *cache = kmem_cache_create("fake_request", sizeof(request_sock), 0, 0, nullptr);
  request_sock_ops ops = {};
  ops.slab = cache;
  ops.destructor = fake_req_destructor;
  struct sock *listener = make(SOCK_STREAM);
  struct sock *child = make(SOCK_STREAM);
  listener->state = TCP_LISTEN;
  // A value that is no valid pointer and is never followed. It shows that reqsk_queue_alloc really
  // resets the field.
  listener_queue.accept_head = reinterpret_cast<request_sock *>(1);
  reqsk_queue_alloc(&listener_queue);
  EXPECT_EQ(listener_queue.accept_head, nullptr);
  EXPECT_EQ(listener_queue.fastopenq.qlen, 0);
  auto new_request = [&] {
    auto *req = static_cast<request_sock *>(kmem_cache_alloc(cache, GFP_KERNEL));
    ::memset(req, 0, sizeof(*req));
    req->rsk_ops = &ops;
    req->rsk_listener = listener;
    // Each request owns a reference to its listener and drops it when it is freed. The last check
    // of the test relies on this pairing.
    sock_hold(listener);
    atomic_set(&req->rsk_refcnt, 1);
    req->tfo_listener = true;
    listener_queue.fastopenq.qlen++;
    child_fastopen_rsk = req;
    return req;
  };
  // Reset while listening: kept and counted for 60 s.
  request_destructions = 0;
  request_sock *req = new_request();
  // The third argument says that the connection was reset. The request leaves the child's slot but
  // stays in qlen, so a peer that sends resets cannot free places in the queue quickly.
  reqsk_fastopen_remove(child, req, true);
  EXPECT_EQ(child_fastopen_rsk, nullptr);
  EXPECT_FALSE(req->tfo_listener);
  EXPECT_EQ(listener_queue.fastopenq.qlen, 1);
  EXPECT_EQ(listener_queue.fastopenq.rst_head, req);
  EXPECT_EQ(listener_queue.fastopenq.rst_tail, req);
  // The 60 seconds are 6000 jiffies, 100 to the second.
  EXPECT_EQ(req->rsk_timer.expires, static_cast<u32>(jiffies + 6000));
  EXPECT_EQ(request_destructions, 0);
  // Not accepted yet: the request stays the accept path's.
  request_sock *pending = new_request();
  // A request that still has its child has not been accepted. It leaves the count, from 2 back to
  // 1, but is neither freed nor put on the reset list, because the accept path has yet to take it.
  pending->sk = child;
  reqsk_fastopen_remove(child, pending, true);
  EXPECT_EQ(listener_queue.fastopenq.qlen, 1);
  EXPECT_EQ(listener_queue.fastopenq.rst_tail, req);
  // The same reset once the listener closed: freed at once.
  listener->state = TCP_CLOSE;
  request_sock *late = new_request();
  // Without a listening socket there is no queue to protect, so the count falls back to 1 and the
  // destructor runs during the call.
  reqsk_fastopen_remove(child, late, true);
  EXPECT_EQ(request_destructions, 1);
  EXPECT_EQ(listener_queue.fastopenq.qlen, 1);
  EXPECT_EQ(listener_queue.fastopenq.rst_tail, req);
  reqsk_put(req);
  // The child belongs to the fixture, so the request lets go of it before its last reference is
  // dropped.
  pending->sk = nullptr;
  reqsk_put(pending);
  EXPECT_EQ(request_destructions, 3);
  EXPECT_EQ(atomic_read(&listener->refcnt), 1) << "every request dropped its listener";
}

// ---- Zerocopy ---------------------------------------------------------------------------------

const sock_extended_err &notice(skbuff *skb) { return SKB_EXT_ERR(skb)->ee; }

TEST_F(ReceivePaths, ConsecutiveSendsGiveOneNotice) {
  struct sock *sk = make(SOCK_STREAM);
  lock_sock(sk);
  ubuf_info *a = sock_zerocopy_realloc(sk, 1000, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->id, 0u);
  // An extension adds a send to the same descriptor and takes one more reference, hence the two
  // puts below. The notice is queued at the last of them and covers sends 0 to 1, from ee_info to
  // ee_data.
  EXPECT_EQ(sock_zerocopy_realloc(sk, 1000, a), a) << "the next send extends it";
  EXPECT_EQ(a->len, 2);
  EXPECT_EQ(a->bytelen, 2000u);
  sock_zerocopy_put(a);
  sock_zerocopy_put(a);
  ASSERT_EQ(skb_queue_len(&sk->error_queue), 1u);
  EXPECT_EQ(notice(skb_peek(&sk->error_queue)).ee_origin, SO_EE_ORIGIN_ZEROCOPY);
  EXPECT_EQ(notice(skb_peek(&sk->error_queue)).ee_info, 0u);
  EXPECT_EQ(notice(skb_peek(&sk->error_queue)).ee_data, 1u);
  // Two descriptors of consecutive sends completed in turn merge on the queue.
  ubuf_info *b = sock_zerocopy_alloc(sk, 10);
  ubuf_info *c = sock_zerocopy_alloc(sk, 10);
  ASSERT_TRUE(b && c);
  // b and c carry numbers 2 and 3. Each continues the queued notice, which grows from 0-1 to 0-2
  // and then to 0-3 without a second packet.
  sock_zerocopy_put(b);
  sock_zerocopy_put(c);
  ASSERT_EQ(skb_queue_len(&sk->error_queue), 1u) << "each continued the notice still queued";
  skbuff *last = skb_peek_tail(&sk->error_queue);
  EXPECT_EQ(notice(last).ee_info, 0u);
  EXPECT_EQ(notice(last).ee_data, 3u);
  EXPECT_EQ(notice(last).ee_code, 0) << "sent without a copy";
  // An aborted send gives its number back and reports nothing; a range that
  // does not continue the last notice gets its own.
  ubuf_info *d = sock_zerocopy_alloc(sk, 10);
  // d had number 4 and had moved the counter to 5. Giving it back leaves no hole in the numbers
  // that the sender sees.
  sock_zerocopy_put_abort(d);
  EXPECT_EQ(atomic_read(&sk->zckey), 4);
  EXPECT_EQ(skb_queue_len(&sk->error_queue), 1u);
  // Skips ahead by hand: 9 does not follow 3, so the ranges cannot be joined and a second notice
  // is queued.
  atomic_set(&sk->zckey, 9);
  sock_zerocopy_put(sock_zerocopy_alloc(sk, 10));
  ASSERT_EQ(skb_queue_len(&sk->error_queue), 2u);
  EXPECT_EQ(notice(skb_peek_tail(&sk->error_queue)).ee_info, 9u);
  release_sock(sk);
  EXPECT_EQ(atomic_read(&sk->refcnt), 1) << "every descriptor dropped its socket";
}

TEST_F(ReceivePaths, ExtensionStopsAtTheByteLimit) {
  struct sock *stream = make(SOCK_STREAM), *dgram = make(SOCK_DGRAM);
  for (struct sock *sk : {stream, dgram}) {
    lock_sock(sk);
    ubuf_info *a = sock_zerocopy_realloc(sk, 500 * 1024, nullptr);
    ASSERT_NE(a, nullptr);
    // 500 KiB fit in one descriptor, but 520 KiB would pass the limit. A stream can go on under a
    // new descriptor because its bytes have no message boundary; one datagram cannot be split that
    // way.
    ubuf_info *b = sock_zerocopy_realloc(sk, 20 * 1024, a);
    if (sk == stream) {
      EXPECT_NE(b, nullptr);
      EXPECT_NE(b, a) << "a stream socket starts a new descriptor";
      sock_zerocopy_put(b);
    } else {
      EXPECT_EQ(b, nullptr) << "a datagram socket cannot";
    }
    sock_zerocopy_put(a);
    release_sock(sk);
  }
  // Extension needs the socket's lock.
  ubuf_info *a = sock_zerocopy_alloc(stream, 10);
  // The lock is not held here, so the call refuses and warns. The number and length are updated in
  // place and would be corrupted by two senders at once.
  EXPECT_EQ(sock_zerocopy_realloc(stream, 10, a), nullptr);
  EXPECT_EQ(host::warnings.count, 1);
  sock_zerocopy_put(a);
}

TEST_F(ReceivePaths, LockedMemoryLimitUnlessTheCallerMayLock) {
  struct sock *sk = make(SOCK_STREAM);
  user_struct *user = current_user();
  int before = atomic_read(&user->locked_vm);
  memlock_limit = 2 * PAGE_SIZE;
  host::fs_cred.caps = ~0ull & ~(1ull << CAP_IPC_LOCK);
  EXPECT_EQ(sock_zerocopy_alloc(sk, PAGE_SIZE), nullptr) << "one page plus the two of the straddle is three";
  EXPECT_EQ(atomic_read(&user->locked_vm), before);
  memlock_limit = 10 * PAGE_SIZE;
  // Two pages of data plus two for a range that straddles page boundaries, so four are charged.
  ubuf_info *u = sock_zerocopy_alloc(sk, 2 * PAGE_SIZE);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(atomic_read(&user->locked_vm), before + 4);
  sock_zerocopy_put(u);
  EXPECT_EQ(atomic_read(&user->locked_vm), before) << "completion gives the pages back";
  memlock_limit = 0;
  host::fs_cred.caps = ~0ull;
  u = sock_zerocopy_alloc(sk, 100);
  EXPECT_NE(u, nullptr) << "CAP_IPC_LOCK is not charged";
  EXPECT_EQ(atomic_read(&user->locked_vm), before);
  sock_zerocopy_put(u);
}

TEST_F(ReceivePaths, ClonedForATapTheUserPagesAreCopiedAndTheSenderToldSo) {
  struct sock *sk = make(SOCK_STREAM);
  page *user = alloc_page(GFP_KERNEL), *user2 = alloc_page(GFP_KERNEL);
  u8 *ubuf = static_cast<u8 *>(page_address(user)), *ubuf2 = static_cast<u8 *>(page_address(user2));
  // The first piece starts at offset 100 and runs to the end of its page (100 + 3996 = 4096), the
  // second starts at the beginning of another page, and together they make 6000 pattern bytes.
  for (int i = 0; i < 3996; i++)
    ubuf[100 + i] = pattern(static_cast<size_t>(i));
  for (int i = 0; i < 2004; i++)
    ubuf2[i] = pattern(static_cast<size_t>(3996 + i));
  lock_sock(sk);
  ubuf_info *uarg = sock_zerocopy_realloc(sk, 6000, nullptr);
  skbuff *skb = alloc_skb(0, GFP_KERNEL);
  // Set for the duration of the send so that the pinned pages are charged to sk, and taken off
  // again afterwards. The test undoes the charge by hand through wmem_queued.
  skb->sk = sk;
  iovec iov[2] = {{ubuf + 100, 3996}, {ubuf2, 2004}};
  msghdr msg = {};
  iov_iter_init(&msg.msg_iter, WRITE, iov, 2, 6000);
  ASSERT_EQ(skb_zerocopy_iter_stream(sk, skb, &msg, 6000, uarg), 6000);
  skb->sk = nullptr;
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
  EXPECT_EQ(skb_shinfo(skb)->frags[0].page_p, user) << "the user's page itself";
  EXPECT_EQ(sk->wmem_queued, 2 * static_cast<int>(PAGE_SIZE));
  sk->wmem_queued = 0;
  // One reference is the sender's and one the packet's. The notice can be queued only after both
  // are gone.
  EXPECT_EQ(atomic_read(&uarg->refcnt), 2);
  skbuff *clone = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(skb_shinfo(clone)->frags[0].page_p, user) << "a socket's descriptor covers its clone";
  // The tap keeps its copy: the user pages are replaced in it.
  ASSERT_EQ(skb_copy_ubufs(clone, GFP_ATOMIC), 0);
  EXPECT_NE(skb_shinfo(clone)->frags[0].page_p, user);
  EXPECT_EQ(skb_shinfo(clone)->nr_frags, 2);
  // The copy is packed into fresh pages and does not keep the old cuts: 3996 + 2004 becomes a full
  // page of 4096 and 1904.
  EXPECT_EQ(skb_shinfo(clone)->frags[0].size, PAGE_SIZE);
  EXPECT_EQ(skb_shinfo(clone)->frags[1].size, 6000 - PAGE_SIZE);
  std::vector<u8> got(6000);
  ASSERT_EQ(skb_copy_bits(clone, 0, got.data(), 6000), 0);
  EXPECT_EQ(got, expected(0, 6000));
  EXPECT_EQ(skb_shinfo(skb)->frags[0].page_p, user) << "the original still sends the user's pages";
  kfree_skb(clone);
  kfree_skb(skb);
  // The last reference. By now a copy has been made for the clone, so the notice tells the sender
  // that the data was copied.
  sock_zerocopy_put(uarg);
  release_sock(sk);
  ASSERT_EQ(skb_queue_len(&sk->error_queue), 1u);
  EXPECT_EQ(notice(skb_peek(&sk->error_queue)).ee_code, SO_EE_CODE_ZEROCOPY_COPIED);
  EXPECT_EQ(page_ref_count(user), 1) << "the packets gave the user's pages back";
  put_page(user);
  put_page(user2);
}

TEST_F(ReceivePaths, PinningRefusesAFullPacketAndUndoesAFault) {
  struct sock *sk = make(SOCK_STREAM);
  page *user = alloc_page(GFP_KERNEL);
  u8 *ubuf = static_cast<u8 *>(page_address(user));
  skbuff *skb = linear(10);
  page *pg = add_frag(skb, 1);
  for (int i = 1; i < MAX_SKB_FRAGS; i++) {
    // Every slot names the same page and kfree_skb drops one reference per slot, so each slot
    // needs its own.
    get_page(pg);
    skb_fill_page_desc(skb, i, pg, 0, 1);
    skb->len++;
    skb->data_len++;
  }
  iovec iov = {ubuf, 100};
  iov_iter it;
  iov_iter_init(&it, WRITE, &iov, 1, 100);
  u32 len = skb->len, truesize = skb->truesize;
  // All fragment slots are taken, so nothing can be pinned. The lengths and the iterator must be
  // as before, because the caller may continue with a new packet.
  EXPECT_EQ(__zerocopy_sg_from_iter(sk, skb, &it, 100), -EMSGSIZE);
  EXPECT_EQ(skb->len, len);
  EXPECT_EQ(skb->truesize, truesize);
  EXPECT_EQ(iov_iter_count(&it), 100u);
  kfree_skb(skb);
  // A first page that faults: the iterator and the length come back.
  lock_sock(sk);
  ubuf_info *uarg = sock_zerocopy_realloc(sk, 100, nullptr);
  skb = linear(10);
  host::user_fault_from(ubuf);
  msghdr msg = {};
  iov_iter_init(&msg.msg_iter, WRITE, &iov, 1, 100);
  EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &msg, 100, uarg), -EFAULT);
  EXPECT_EQ(iov_iter_count(&msg.msg_iter), 100u);
  EXPECT_EQ(skb->len, 10u);
  EXPECT_EQ(skb_zcopy(skb), nullptr);
  host::user_fault_from(nullptr);
  kfree_skb(skb);
  // Nothing was sent under this descriptor, so it is aborted: its number is returned and no notice
  // is queued.
  sock_zerocopy_put_abort(uarg);
  release_sock(sk);
  put_page(user);
}

// ---- Splitting and merging buffers ---------------------------------------------------------

// The packet's bytes in order, whatever their layout.
std::vector<u8> bytes_of(const skbuff *skb) {
  std::vector<u8> b(skb->len);
  EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), static_cast<int>(skb->len)), 0);
  return b;
}

TEST_F(ReceivePaths, SplitAtTheLinearLengthOrInsideAFragment) {
  struct {
    u32 cut;
    unsigned int headlen, nr_frags, headlen1, nr_frags1;
    // 2 means that the cut went through this fragment and both packets now point into the same
    // page. Otherwise the reference stayed or moved along with the descriptor.
    int p1_refs;  // references on the first fragment's page afterwards
  } const rows[] = {
      {40, 40, 0, 60, 2, 1},    // inside the linear part: its tail is copied
      {100, 100, 0, 0, 2, 1},   // at the linear length: all fragments move
      {150, 100, 1, 0, 2, 2},   // inside the first fragment: both hold its page
      {200, 100, 1, 0, 1, 1},   // between fragments
  };
  for (const auto &r : rows) {
    skbuff *skb = linear(100);
    page *p1 = add_frag(skb, 100);
    add_frag(skb, 50, 300);
    // Room for 100 linear bytes, because a cut inside the linear part copies the rest of it, 60
    // bytes in the first row.
    skbuff *skb1 = alloc_skb(100, GFP_KERNEL);
    skb_split(skb, skb1, r.cut);
    EXPECT_EQ(skb->len, r.cut) << r.cut;
    EXPECT_EQ(skb_headlen(skb), r.headlen) << r.cut;
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, r.nr_frags) << r.cut;
    EXPECT_EQ(skb1->len, 250 - r.cut) << r.cut;
    EXPECT_EQ(skb_headlen(skb1), r.headlen1) << r.cut;
    EXPECT_EQ(skb_shinfo(skb1)->nr_frags, r.nr_frags1) << r.cut;
    EXPECT_EQ(page_ref_count(p1), r.p1_refs) << r.cut;
    EXPECT_EQ(bytes_of(skb), expected(0, r.cut)) << r.cut;
    EXPECT_EQ(bytes_of(skb1), expected(r.cut, 250 - r.cut)) << r.cut;
    kfree_skb(skb);
    kfree_skb(skb1);
  }
}

TEST_F(ReceivePaths, ShiftMergesIntoTheLastFragmentOrTakesNewSlots) {
  struct {
    int shiftlen;
    unsigned int tgt_frags, skb_frags;
  } const rows[] = {
      {20, 1, 2},  // part of the continuing fragment: the last one grows
      {50, 1, 1},  // the whole continuing fragment: merged, no new slot
      {80, 2, 1},  // and part of the next one in a new slot
      {110, 2, 0}, // everything
  };
  for (const auto &r : rows) {
    skbuff *tgt = linear(10);
    page *shared = add_frag(tgt, 100);  // packet bytes 10..109 at page offset 200
    skbuff *skb = alloc_skb(0, GFP_KERNEL);
    get_page(shared);
    // Same page, starting at 300 where the target's fragment (200 to 299) ends. This adjacency is
    // what allows merging without a new slot.
    skb_fill_page_desc(skb, 0, shared, 300, 50);  // continues tgt's fragment
    for (unsigned int i = 0; i < 50; i++)
      static_cast<u8 *>(page_address(shared))[300 + i] = pattern(110 + i);
    skb->len = skb->data_len = 50;
    add_frag(skb, 60, 200, 160);
    int shared_refs = page_ref_count(shared);
    EXPECT_EQ(skb_shift(tgt, skb, r.shiftlen), r.shiftlen) << r.shiftlen;
    EXPECT_EQ(skb_shinfo(tgt)->nr_frags, r.tgt_frags) << r.shiftlen;
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, r.skb_frags) << r.shiftlen;
    EXPECT_EQ(tgt->len, 110u + static_cast<unsigned int>(r.shiftlen));
    EXPECT_EQ(skb->len, 110u - static_cast<unsigned int>(r.shiftlen));
    // Below 50 the source still needs its descriptor for the rest of the fragment. From 50 on the
    // descriptor disappears, and its page reference with it, because the target's own reference
    // covers the longer range.
    EXPECT_EQ(page_ref_count(shared), r.shiftlen >= 50 ? shared_refs - 1 : shared_refs)
        << "a merged descriptor gives its reference back";
    EXPECT_EQ(bytes_of(tgt), expected(0, 110 + static_cast<size_t>(r.shiftlen))) << r.shiftlen;
    EXPECT_EQ(bytes_of(skb), expected(110 + static_cast<size_t>(r.shiftlen), 110 - static_cast<size_t>(r.shiftlen)));
    kfree_skb(tgt);
    kfree_skb(skb);
  }
  // A buffer with linear bytes is not shifted.
  skbuff *tgt = linear(10);
  add_frag(tgt, 10);
  skbuff *skb = linear(10);
  add_frag(skb, 10);
  EXPECT_EQ(skb_shift(tgt, skb, 5), 0);
  EXPECT_EQ(tgt->len, 20u);
  kfree_skb(tgt);
  kfree_skb(skb);
}

TEST_F(ReceivePaths, CoalesceCopiesIntoTailRoomAndRefusesAKmallocHead) {
  bool stolen = true;
  // Both results start with values the call must overwrite: true and -1 become false and 0.
  int delta = -1;
  skbuff *to = linear(50, 0, 100);
  skbuff *from = linear(40, 50);
  EXPECT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
  EXPECT_FALSE(stolen);
  EXPECT_EQ(delta, 0) << "a copy moves no charge";
  EXPECT_EQ(bytes_of(to), expected(0, 90));
  kfree_skb(from);
  // Too big for the tail room, and its linear area is no page fragment.
  from = linear(300, 90);
  unsigned int truesize = to->truesize;
  // What is left of the tail room is too small for 300 bytes, and memory from kmalloc cannot be
  // attached as a page fragment. A refusal must leave the target untouched.
  EXPECT_FALSE(skb_try_coalesce(to, from, &stolen, &delta));
  EXPECT_EQ(to->len, 90u);
  EXPECT_EQ(to->truesize, truesize);
  kfree_skb(from);
  // Wholly paged: the descriptors and their references move.
  from = alloc_skb(0, GFP_KERNEL);
  page *p = add_frag(from, 300, 200, 90);
  EXPECT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
  EXPECT_FALSE(stolen);
  // The source is left with no fragments, so freeing it releases no page. The count of 1 below
  // shows that the reference moved and was not doubled.
  EXPECT_EQ(skb_shinfo(from)->nr_frags, 0);
  EXPECT_EQ(page_ref_count(p), 1);
  EXPECT_EQ(bytes_of(to), expected(0, 390));
  // delta reports how much truesize grew, so a caller can charge its socket the same amount.
  EXPECT_EQ(to->truesize, truesize + static_cast<unsigned int>(delta));
  kfree_skb(from);
  kfree_skb(to);
}

TEST_F(ReceivePaths, ExtractCutsAPrivateCopyOfTheRange) {
  struct {
    int off, to_copy;
    int headlen;  // -1: trimmed, which may pull the rest into the private head
  } const rows[] = {
      {100, 140, 0},   // at the linear length: wholly paged
      {30, 210, 70},   // inside the linear part
      {120, 60, -1},   // inside a fragment
      {180, 60, -1},   // in the frag list
  };
  for (const auto &r : rows) {
    skbuff *skb = linear(100);
    add_frag(skb, 50);
    add_frag(skb, 50, 300);
    // The packet is 240 bytes: linear to 99, fragments to 149 and 199, the member to 239. The last
    // row thus begins in the final 20 bytes of the second fragment and takes in the whole member.
    add_member(skb, 40);
    skbuff *n = pskb_extract(skb, r.off, r.to_copy, GFP_KERNEL);
    ASSERT_NE(n, nullptr) << r.off;
    EXPECT_EQ(n->len, static_cast<unsigned int>(r.to_copy)) << r.off;
    if (r.headlen >= 0) {
      EXPECT_EQ(skb_headlen(n), static_cast<unsigned int>(r.headlen)) << r.off;
    }
    // The result must own its header, so that it can be changed without touching the packet it was
    // cut from.
    EXPECT_FALSE(skb_cloned(n));
    EXPECT_EQ(bytes_of(n), expected(static_cast<size_t>(r.off), static_cast<size_t>(r.to_copy))) << r.off;
    EXPECT_EQ(bytes_of(skb), expected(0, 240)) << "the original is unchanged";
    kfree_skb(n);
    kfree_skb(skb);
  }
}

TEST_F(ReceivePaths, ZerocopyCopiesTheHeaderAndSharesThePages) {
  skbuff *from = linear(100);
  page *p = add_frag(from, 200);
  EXPECT_EQ(skb_zerocopy_headlen(from), 100u) << "a kmalloc head is copied";
  skbuff *to = alloc_skb(100, GFP_KERNEL);
  // Copies the first 100 bytes and covers the other 150 with a descriptor cut from the 200-byte
  // fragment, which takes a second reference to the page.
  EXPECT_EQ(skb_zerocopy(to, from, 250, 100), 0);
  EXPECT_EQ(skb_headlen(to), 100u);
  EXPECT_EQ(skb_shinfo(to)->nr_frags, 1);
  EXPECT_EQ(page_ref_count(p), 2);
  EXPECT_EQ(bytes_of(to), expected(0, 250));
  kfree_skb(to);
  add_member(from, 10);
  EXPECT_EQ(skb_zerocopy_headlen(from), from->len) << "a frag list is copied whole";
  kfree_skb(from);
}

// ---- Walking packet data ---------------------------------------------------------------------

TEST_F(ReceivePaths, ScatterListEntriesAndTheirLimits) {
  scatterlist sg[8];
  sg_init_table(sg, 8);
  skbuff *skb = linear(64);
  EXPECT_EQ(skb_to_sgvec(skb, sg, 0, 64), 1);
  EXPECT_TRUE(sg_is_last(&sg[0]));
  EXPECT_EQ(sg[0].length, 64u);
  EXPECT_EQ(sg_virt(&sg[0]), skb->data);
  page *p = add_frag(skb, 100);
  add_member(skb, 30);
  sg_init_table(sg, 8);
  // The range of bytes 50 to 179 gives 14 linear bytes, the fragment's 100 and 16 of the member's
  // 30. This variant sets no end mark, so a caller can append entries of its own.
  EXPECT_EQ(skb_to_sgvec_nomark(skb, sg, 50, 130), 3);
  EXPECT_EQ(sg[0].length, 14u);
  EXPECT_EQ(sg_page(&sg[1]), p);
  EXPECT_EQ(sg[1].offset, 200u);
  EXPECT_EQ(sg[1].length, 100u);
  EXPECT_EQ(sg[2].length, 16u) << "the member, cut at the range's end";
  EXPECT_FALSE(sg_is_last(&sg[2]));
  kfree_skb(skb);
  // Three fragments do not fit a list of two.
  skb = alloc_skb(0, GFP_KERNEL);
  for (int i = 0; i < 3; i++)
    add_frag(skb, 10);
  sg_init_table(sg, 2);
  EXPECT_EQ(skb_to_sgvec(skb, sg, 0, 30), -EMSGSIZE);
  kfree_skb(skb);
}

TEST_F(ReceivePaths, ScatterListRefusesFragListsNestedTooDeep) {
  // At most 25 entries would be needed, so the list is never the limit: a refusal below comes from
  // the nesting depth.
  scatterlist sg[30];
  for (unsigned int depth : {23u, 24u}) {
    skbuff *root = linear(1);
    skbuff *cur = root;
    std::vector<skbuff *> chain{root};
    for (unsigned int i = 0; i < depth; i++) {
      skbuff *m = linear(1, 0);
      skb_shinfo(cur)->frag_list = m;
      chain.push_back(m);
      cur = m;
    }
    // Lengths from the innermost outwards.
    for (size_t i = chain.size() - 1; i-- > 0;) {
      // Every parent adds its member's finished total, which is why the innermost comes first.
      // With one byte per buffer the root ends at depth + 1 bytes.
      chain[i]->len += chain[i + 1]->len;
      chain[i]->data_len += chain[i + 1]->len;
    }
    sg_init_table(sg, 30);
    int ret = skb_to_sgvec(root, sg, 0, static_cast<int>(root->len));
    EXPECT_EQ(ret, depth < 24 ? static_cast<int>(depth) + 1 : -EMSGSIZE) << depth << " levels";
    kfree_skb(root);
  }
}

TEST_F(ReceivePaths, SequentialReadGivesBlocksInByteOrder) {
  skbuff *skb = linear(30);
  add_frag(skb, 40);
  skbuff *m = add_member(skb, 20);
  // The position is the parent's length after the member was added, 90. The totals are corrected
  // before the next member, which therefore starts at byte 115.
  add_frag(m, 25, 100, static_cast<int>(skb->len));
  skb->len += 25;
  skb->data_len += 25;
  add_member(skb, 10);
  ASSERT_EQ(skb->len, 125u);
  for (unsigned int from : {0u, 35u, 95u}) {
    skb_seq_state st;
    skb_prepare_seq_read(skb, from, skb->len, &st);
    std::vector<u8> got;
    std::vector<unsigned int> blocks;
    const u8 *data;
    unsigned int n;
    // The first argument counts bytes consumed since the start of the range, not packet positions,
    // so got.size() fits whatever from is. Reading on until 0 is returned also releases the last
    // mapping.
    while ((n = skb_seq_read(static_cast<unsigned int>(got.size()), &data, &st)) != 0) {
      blocks.push_back(n);
      got.insert(got.end(), data, data + n);
    }
    EXPECT_EQ(got, expected(from, 125 - from)) << "from " << from;
    if (from == 0) {
      EXPECT_EQ(blocks, (std::vector<unsigned int>{30, 40, 20, 25, 10}));
    }
    EXPECT_EQ(st.frag_data, nullptr) << "nothing left mapped";
  }
  kfree_skb(skb);
}

// A plain search over the blocks a packet hands out.
struct plain_search {
  // Must come first, because plain_find casts the configuration it receives back to this
  // structure.
  ts_config conf;
  std::vector<u8> pattern;
};
// Joins all blocks before searching, so a match across two blocks is found. The position counts
// from the first byte handed out, and all bits set means that there is no match.
unsigned int plain_find(ts_config *conf, ts_state *state) {
  auto *ps = reinterpret_cast<plain_search *>(conf);
  std::vector<u8> text;
  const u8 *data;
  unsigned int n;
  while ((n = conf->get_next_block(static_cast<unsigned int>(text.size()), &data, conf, state)) != 0)
    text.insert(text.end(), data, data + n);
  auto it = std::search(text.begin(), text.end(), ps->pattern.begin(), ps->pattern.end());
  return it == text.end() ? 0xffffffffu : static_cast<unsigned int>(it - text.begin());
}
ts_ops plain_ops = {.name = "plain", .find = plain_find};

TEST_F(ReceivePaths, FindTextReportsThePositionFromTheRangeStart) {
  skbuff *skb = linear(30);
  add_frag(skb, 40);
  plain_search ps = {};
  ps.conf.ops = &plain_ops;
  struct {
    std::vector<u8> pattern;
    unsigned int from, to, want;
  } const rows[] = {
      {expected(10, 4), 10, 70, 0},            // at the start of the range
      {expected(28, 5), 0, 70, 28},            // across the linear part's end
      {expected(28, 5), 20, 70, 8},
      {{0xfe, 0xfe, 0xfe}, 0, 70, 0xffffffffu},  // nowhere
      {expected(60, 5), 0, 50, 0xffffffffu},     // behind the range
  };
  for (const auto &r : rows) {
    ps.pattern = r.pattern;
    // Bytes 28 to 32 cross from the linear part into the fragment: position 28 from the packet's
    // start, but 8 when the range starts at 20. In the last row the search ends at 50 and never
    // sees byte 60.
    EXPECT_EQ(skb_find_text(skb, r.from, r.to, &ps.conf), r.want) << r.from << " " << r.want;
  }
  kfree_skb(skb);
}

// ---- Splice and send -------------------------------------------------------------------------

TEST_F(ReceivePaths, SpliceCopiesAKmallocHeadAndSharesTheFragments) {
  struct sock *sk = make(SOCK_STREAM);
  skbuff *skb = linear(40);
  page *p1 = add_frag(skb, 100);
  page *p2 = add_frag(skb, 50, 300);
  // 170 bytes from offset 10 are 30 linear bytes, the 100 of the first fragment and 40 of the
  // second's 50.
  EXPECT_EQ(skb_splice_bits(skb, sk, 10, nullptr, 170, 0), 170);
  ASSERT_EQ(pipe_contents.size(), 3u);
  // A socket that may sleep copies through its task's fragment.
  EXPECT_EQ(pipe_contents[0].pg, current->task_frag.pg) << "the kmalloc head went through the task's fragment";
  EXPECT_EQ(pipe_contents[0].len, 30u);
  EXPECT_EQ(::memcmp(static_cast<u8 *>(page_address(pipe_contents[0].pg)) + pipe_contents[0].offset,
                   expected(10, 30).data(), 30),
            0);
  EXPECT_EQ(pipe_contents[1].pg, p1);
  EXPECT_EQ(pipe_contents[1].offset, 200u);
  EXPECT_EQ(pipe_contents[1].len, 100u);
  EXPECT_EQ(pipe_contents[2].pg, p2);
  EXPECT_EQ(pipe_contents[2].len, 40u) << "cut at the requested length";
  EXPECT_EQ(page_ref_count(p1), 2) << "the pipe holds its own reference";
  for (const auto &r : pipe_contents)
    put_page(r.pg);
  // Starting past the packet splices nothing.
  pipe_contents.clear();
  // 190 is the packet's full length, the first offset with nothing behind it.
  EXPECT_EQ(skb_splice_bits(skb, sk, 190, nullptr, 10, 0), 0);
  EXPECT_TRUE(pipe_contents.empty());
  // One that may not sleep copies through its own.
  sk->allocation = GFP_ATOMIC;
  EXPECT_EQ(skb_splice_bits(skb, sk, 0, nullptr, 20, 0), 20);
  ASSERT_EQ(pipe_contents.size(), 1u);
  EXPECT_EQ(pipe_contents[0].pg, sk->frag.pg) << "the kmalloc head went through the socket's fragment";
  put_page(pipe_contents[0].pg);
  pipe_contents.clear();
  kfree_skb(skb);
  // The task's page goes when the task does.
  put_page(current->task_frag.pg);
  // TearDown releases the socket's fragment page but not the task's, so the test does it and
  // clears the pointer to keep the next user from finding a freed page.
  current->task_frag.pg = nullptr;
}

TEST_F(ReceivePaths, SendOnASocketReportsBytesOrTheFirstError) {
  struct sock *sk = make(SOCK_STREAM);
  skbuff *skb = linear(30);
  add_frag(skb, 100);
  add_member(skb, 40);
  send_script = {-EAGAIN};
  EXPECT_EQ(skb_send_sock_locked(sk, skb, 0, 170), -EAGAIN) << "nothing taken: its error";
  send_script = {0};
  // A transport that takes nothing without an error ends the send with 0, and the packet is not
  // offered again in a loop.
  EXPECT_EQ(skb_send_sock_locked(sk, skb, 0, 170), 0);
  send_script = {20, 10, 60, -EAGAIN};
  // An error after some progress is held back: the 90 bytes are reported, and the caller meets the
  // error on its next call.
  EXPECT_EQ(skb_send_sock_locked(sk, skb, 0, 170), 90) << "part taken: the bytes";
  EXPECT_EQ(sent_bytes, expected(0, 90));
  sent_bytes.clear();
  send_script = {1000, 1000, 1000, 1000};
  // From offset 25 the pieces are 5 linear bytes, 100 in the fragment and 40 in the member, so
  // three script entries are used and each is clamped to its piece.
  EXPECT_EQ(skb_send_sock(sk, skb, 25, 145), 145);
  EXPECT_EQ(sent_bytes, expected(25, 145)) << "linear, fragment, then the member";
  kfree_skb(skb);
}

}  // namespace
