// The datagram receive path on the board: the instructions to take a queued
// 64-byte datagram, copy it out and free it, and per byte of copying a
// 1500-byte packet in three page fragments to an iterator.
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/uio.h>

namespace zavik {

namespace {

// The retired-instruction counter (performance counter 0, every mode).
__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}
void retired_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
}

constexpr int ROUNDS = 8;
// A family number no real family uses, for a socket without a file.
constexpr int BENCH_FAMILY = 45;
proto bench_proto;

}  // namespace

ZAVIK_SELFTEST(datagram_bench, selftest_stage::late) {
  strcpy(bench_proto.name, "DGRAMBENCH");
  bench_proto.obj_size = sizeof(struct sock);
  struct sock *sk = sk_alloc(&init_net, BENCH_FAMILY, GFP_KERNEL, &bench_proto, 1);
  SELFTEST_CHECK(sk);
  sock_init_data(nullptr, sk);
  sk->type = 2;

  u8 out[1500];
  kvec v;
  iov_iter it;
  // Best of the rounds: receive, copy out and free a queued 64-byte datagram.
  u32 recv_best = ~0u;
  for (int i = 0; i < ROUNDS + 1; i++) {
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    SELFTEST_CHECK(skb);
    memset(skb_put(skb, 64), 0x40 + i, 64);
    skb_queue_tail(&sk->receive_queue, skb);
    v = {out, 64};
    iov_iter_kvec(&it, READ | ITER_KVEC, &v, 1, 64);
    retired_start();
    u32 t0 = retired();
    int err = 0;
    skbuff *got = skb_recv_datagram(sk, 0, 1, &err);
    int copied = got ? skb_copy_datagram_iter(got, 0, &it, 64) : -1;
    skb_free_datagram(sk, got);
    u32 t = retired() - t0;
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
    skb->len += 480;
    skb->data_len += 480;
  }
  u32 copy_best = ~0u;
  for (int i = 0; i < ROUNDS; i++) {
    memset(out, 0, sizeof(out));
    v = {out, sizeof(out)};
    iov_iter_kvec(&it, READ | ITER_KVEC, &v, 1, sizeof(out));
    retired_start();
    u32 t0 = retired();
    int ret = skb_copy_datagram_iter(skb, 0, &it, 1500);
    u32 t = retired() - t0;
    SELFTEST_CHECK(ret == 0 && out[59] == 0x5a && out[60] == 0xa5 && out[1499] == 0xa7);
    if (t < copy_best)
      copy_best = t;
  }
  kfree_skb(skb);
  sock_put(sk);

  pr_info("datagram bench: receive and copy out a queued 64-byte datagram %u instructions (report)\n", recv_best);
  pr_info("datagram bench: skb_copy_datagram_iter of 1500 bytes in three fragments %u.%02u instructions per byte "
          "(report)\n",
          copy_best / 1500, copy_best % 1500 * 100 / 1500);
  return 0;
}

}  // namespace zavik
