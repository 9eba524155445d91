// Sockets on the board: a kernel thread calls the socket system calls on a
// test family (creation flags, families, listen's clamp, a short address
// buffer, the address-length rule, positioned reads, the multiplexer), and
// the instruction figures of the classic filter "udp port 53" on a UDP frame,
// of a socket() and close() pair and of the datagram receive path.
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/mm_types.h>
#include <zavik/filter.h>
#include <zavik/net.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/uio.h>

namespace zavik {

// Runs the socket system calls against a small protocol family whose operations only record or
// return fixed values, so the results checked come from the generic socket layer. The family is
// registered by whichever test needs it first and stays registered for the later ones. The two
// benches count retired instructions with a processor performance counter, restarted before each
// round, and report the lowest round without holding it to a budget.
ZAVIK_ASM_LINKAGE long sys_pread64(unsigned int fd, char __user *buf, size_t count, unsigned long, unsigned long high,
                                   unsigned long low);

namespace {

// Forced inline so that no call is counted in the measured stretch. Callers subtract two readings.
__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}
// Selects the event first, then zeroes the counter. Each ehb makes the coprocessor write take
// effect before the instructions that follow, so the next reading starts from the new setting.
void retired_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
}

constexpr int TEST_FAMILY = 30;

// The sock has to stay the first member, because test_listen casts the sock pointer to this type.
// The room for backlog comes from obj_size, set in register_test_family.
struct test_sock {
  struct sock sk;
  int backlog;
};

// A socket may have no sock if creation failed. Otherwise the sock is detached from the socket
// before the reference from sk_alloc is dropped.
int test_release(socket *s) {
  if (struct sock *sk = s->sk) {
    sock_orphan(sk);
    sock_put(sk);
  }
  return 0;
}
// Accepts every address, so a refusal seen by the test comes from the system call itself.
int test_bind(socket *, sockaddr *, int) { return 0; }
// Reports 16 bytes whatever the caller's buffer holds, which lets the test see how the system call
// shortens the copy.
int test_getname(socket *, sockaddr *addr, int *len, int) {
  memset(addr, 0x5a, 16);
  *len = 16;
  return 0;
}
int test_listen(socket *s, int backlog) {
  reinterpret_cast<test_sock *>(s->sk)->backlog = backlog;
  return 0;
}

const proto_ops test_ops = {
    .family = TEST_FAMILY,
    .owner = nullptr,
    .release = test_release,
    .bind = test_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = test_getname,
    .poll = sock_no_poll,
    .ioctl = sock_no_ioctl,
    .listen = test_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = sock_no_sendmsg,
    .recvmsg = sock_no_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = nullptr,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
};

proto test_proto;

// The type and protocol are not examined, so only the generic layer can refuse them.
int test_create(net *n, socket *s, int, int kern) {
  struct sock *sk = sk_alloc(n, TEST_FAMILY, GFP_KERNEL, &test_proto, kern);
  if (!sk)
    return -ENOMEM;
  s->ops = &test_ops;
  sock_init_data(s, sk);
  return 0;
}

const net_proto_family test_family = {TEST_FAMILY, test_create, nullptr};

bool registered;
bool register_test_family() {
  if (registered)
    return true;
  strcpy(test_proto.name, "SELFTEST");
  test_proto.obj_size = sizeof(test_sock);
  // The name and object size must be set before this call, since the cache for the socks is made
  // from them.
  if (proto_register(&test_proto, 1))
    return false;
  if (sock_register(&test_family)) {
    // Undone so that a later call can start again from the beginning.
    proto_unregister(&test_proto);
    return false;
  }
  registered = true;
  return true;
}

}  // namespace

ZAVIK_SELFTEST(socket_calls, selftest_stage::late) {
  SELFTEST_CHECK(register_test_family());
  // Type 2 together with the close-on-exec flag, 0x80000. The call below swaps in 0x40000, which
  // is not an accepted flag.
  long fd = sys_socket(TEST_FAMILY, 0x80002, 0);
  SELFTEST_CHECK(fd >= 0);
  SELFTEST_CHECK(get_close_on_exec(static_cast<unsigned int>(fd)));
  SELFTEST_CHECK_EQ(sys_socket(TEST_FAMILY, 0x40002, 0), -EINVAL);
  SELFTEST_CHECK_EQ(sys_socket(44, 2, 0), -EAFNOSUPPORT);
  // A backlog of -1 is not refused but treated as larger than the limit, so the family must
  // receive sysctl_somaxconn.
  SELFTEST_CHECK_EQ(sys_listen(static_cast<int>(fd), -1), 0);
  int fdi = static_cast<int>(fd);
  int err;
  socket *s = sockfd_lookup(fdi, &err);
  SELFTEST_CHECK(s);
  SELFTEST_CHECK_EQ(reinterpret_cast<test_sock *>(s->sk)->backlog, init_net.sysctl_somaxconn);
  // Gives back the file reference taken by the lookup; while it is held, closing the descriptor
  // would not release the socket.
  fput(s->file);
  unsigned char name[8] = {};
  // The length goes in as the buffer size and comes back as the full address size. Four bytes are
  // copied, so name[3] is written and name[4] stays 0, yet len becomes 16.
  int len = 4;
  SELFTEST_CHECK_EQ(sys_getsockname(fdi, reinterpret_cast<sockaddr *>(name), &len), 0);
  SELFTEST_CHECK_EQ(len, 16);
  SELFTEST_CHECK(name[3] == 0x5a && name[4] == 0);
  char addr[130] = {};
  // One byte more than the 128 of the largest socket address.
  SELFTEST_CHECK_EQ(sys_bind(fdi, reinterpret_cast<sockaddr *>(addr), 129), -EINVAL);
  SELFTEST_CHECK_EQ(sys_bind(fdi, reinterpret_cast<sockaddr *>(addr), 16), 0);
  char buf[4];
  SELFTEST_CHECK_EQ(sys_pread64(static_cast<unsigned int>(fd), buf, sizeof(buf), 0, 0, 0), -ESPIPE);
  unsigned long args[6] = {TEST_FAMILY, 2, 0};
  // Call number 21 is past the last one known, while 1 is socket() and takes its three arguments
  // from the array.
  SELFTEST_CHECK_EQ(sys_socketcall(21, args), -EINVAL);
  long fd2 = sys_socketcall(1, args);
  SELFTEST_CHECK(fd2 >= 0 && !get_close_on_exec(static_cast<unsigned int>(fd2)));
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned int>(fd2)), 0);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned int>(fd)), 0);
  return 0;
}

ZAVIK_SELFTEST(socket_bench, selftest_stage::late) {
  SELFTEST_CHECK(register_test_family());
  // "udp port 53" as tcpdump compiles it for Ethernet.
  sock_filter udp53[] = {
      {0x28, 0, 0, 0x0000000c}, {0x15, 0, 6, 0x000086dd}, {0x30, 0, 0, 0x00000014}, {0x15, 0, 15, 0x00000011},
      {0x28, 0, 0, 0x00000036}, {0x15, 12, 0, 0x00000035}, {0x28, 0, 0, 0x00000038}, {0x15, 10, 11, 0x00000035},
      {0x15, 0, 10, 0x00000800}, {0x30, 0, 0, 0x00000017}, {0x15, 0, 8, 0x00000011}, {0x28, 0, 0, 0x00000014},
      {0x45, 6, 0, 0x00001fff}, {0xb1, 0, 0, 0x0000000e}, {0x48, 0, 0, 0x0000000e}, {0x15, 2, 0, 0x00000035},
      {0x48, 0, 0, 0x00000010}, {0x15, 0, 1, 0x00000035}, {0x6, 0, 0, 0x00040000}, {0x6, 0, 0, 0x00000000},
  };
  sock_fprog_kern fprog = {20, udp53};
  bpf_prog *prog = nullptr;
  SELFTEST_CHECK_EQ(bpf_prog_create(&prog, &fprog), 0);
  // An Ethernet, IPv4 and UDP frame to port 53.
  static const unsigned char frame[] = {
      0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00, 0x45, 0x00, 0x00, 0x21, 0x00, 0x01, 0x00,
      0x00, 0x40, 0x11, 0x66, 0xc9, 0x0a, 0, 0, 0x01, 0x0a, 0, 0, 0x02, 0x9c, 0x40, 0x00, 0x35, 0x00, 0x0d,
      0xff, 0x73, 'q', 'u', 'e', 'r', 'y'};
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  SELFTEST_CHECK(skb);
  skb_put_data(skb, frame, sizeof(frame));
  // Starting from the largest value, the first round always replaces it. The minimum leaves out
  // rounds in which an interrupt added instructions.
  unsigned int best = ~0u, verdict = 0;
  for (int i = 0; i < 8; i++) {
    retired_start();
    u32 t0 = retired();
    // Thirteen of the 20 filter instructions run on this frame. The type at byte 12 is 0x0800, so
    // the IPv6 test jumps to the IPv4 part; byte 23 is 0x11 for UDP, and the fragment offset at
    // byte 20 is 0. The header length gives X = 20, so the source port is read at 34 (40000, no
    // match) and the destination port at 36 (53), which leads to the return of 0x40000.
    verdict = bpf_prog_run(prog, skb);
    u32 t = retired() - t0;
    if (t < best)
      best = t;
  }
  SELFTEST_CHECK_EQ(verdict, 0x40000u);
  kfree_skb(skb);
  bpf_prog_destroy(prog);
  unsigned int pair = ~0u;
  for (int i = 0; i < 8; i++) {
    retired_start();
    u32 t0 = retired();
    long fd = sys_socket(TEST_FAMILY, 2, 0);
    long closed = sys_close(static_cast<unsigned int>(fd));
    u32 t = retired() - t0;
    // Checked only after the second reading, to keep the tests out of the count.
    SELFTEST_CHECK(fd >= 0 && closed == 0);
    if (t < pair)
      pair = t;
  }
  pr_info("sockets bench: classic filter \"udp port 53\" on a UDP frame %u instructions (report)\n", best);
  pr_info("sockets bench: socket() and close() %u instructions (report)\n", pair);
  return 0;
}

// The datagram receive path: the instructions to take a queued 64-byte
// datagram, copy it out and free it, and per byte of copying a 1500-byte
// packet in three page fragments to an iterator.
constexpr int DATAGRAM_ROUNDS = 8;

ZAVIK_SELFTEST(datagram_bench, selftest_stage::late) {
  // A socket of the test family without a file.
  SELFTEST_CHECK(register_test_family());
  struct sock *sk = sk_alloc(&init_net, TEST_FAMILY, GFP_KERNEL, &test_proto, 1);
  SELFTEST_CHECK(sk);
  sock_init_data(nullptr, sk);
  // There is no socket to supply a type, so it is set by hand.
  sk->type = SOCK_DGRAM;

  u8 out[1500];
  kvec v;
  iov_iter it;
  // Best of the rounds: receive, copy out and free a queued 64-byte datagram.
  u32 recv_best = ~0u;
  // Nine rounds run and eight count. The fill byte changes with i, so data left in the buffer by
  // an earlier round cannot pass the check.
  for (int i = 0; i < DATAGRAM_ROUNDS + 1; i++) {
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    SELFTEST_CHECK(skb);
    memset(skb_put(skb, 64), 0x40 + i, 64);
    skb_queue_tail(&sk->receive_queue, skb);
    v = {out, 64};
    // The copy advances the iterator, so it is set up afresh each round.
    iov_iter_kvec(&it, READ | ITER_KVEC, &v, 1, 64);
    retired_start();
    u32 t0 = retired();
    int err = 0;
    skbuff *got = skb_recv_datagram(sk, 0, 1, &err);
    int copied = got ? skb_copy_datagram_iter(got, 0, &it, 64) : -1;
    skb_free_datagram(sk, got);
    u32 t = retired() - t0;
    // The buffer has been freed by now; only the pointer values are compared.
    SELFTEST_CHECK(got == skb && copied == 0 && out[63] == 0x40 + i);
    if (i && t < recv_best)  // the first round warms the caches
      recv_best = t;
  }

  // 1500 bytes: 60 linear and three page fragments, as the checksum figure.
  skbuff *skb = alloc_skb(60, GFP_KERNEL);
  SELFTEST_CHECK(skb);
  memset(skb_put(skb, 60), 0x5a, 60);
  for (int i = 0; i < 3; i++) {
    page *pg = alloc_page(GFP_KERNEL);
    SELFTEST_CHECK(pg);
    memset(page_address(pg), 0xa5 + i, PAGE_SIZE);
    skb_fill_page_desc(skb, i, pg, 8, 480);
    // Attaching a page does not change the lengths. Three times 480 takes len from 60 to 1500 and
    // data_len to 1440.
    skb->len += 480;
    skb->data_len += 480;
  }
  u32 copy_best = ~0u;
  for (int i = 0; i < DATAGRAM_ROUNDS; i++) {
    memset(out, 0, sizeof(out));
    v = {out, sizeof(out)};
    iov_iter_kvec(&it, READ | ITER_KVEC, &v, 1, sizeof(out));
    retired_start();
    u32 t0 = retired();
    int ret = skb_copy_datagram_iter(skb, 0, &it, 1500);
    u32 t = retired() - t0;
    // Looks at both sides of the step from linear data to the first fragment, and at the last
    // byte, which comes from the third page (0xa5 + 2).
    SELFTEST_CHECK(ret == 0 && out[59] == 0x5a && out[60] == 0xa5 && out[1499] == 0xa7);
    if (t < copy_best)
      copy_best = t;
  }
  // The three pages belong to the buffer and are released with it.
  kfree_skb(skb);
  sock_put(sk);

  pr_info("datagram bench: receive and copy out a queued 64-byte datagram %u instructions (report)\n", recv_best);
  // Two decimals by integer arithmetic, cut off and not rounded: 2000 instructions would give 1,
  // then 500 * 100 / 1500 = 33, printed as 1.33.
  pr_info("datagram bench: skb_copy_datagram_iter of 1500 bytes in three fragments %u.%02u instructions per byte "
          "(report)\n",
          copy_best / 1500, copy_best % 1500 * 100 / 1500);
  return 0;
}

}  // namespace zavik
