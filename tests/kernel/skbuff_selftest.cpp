// Packet buffers on the board: the caches made at start-up, a fast-clone
// round trip and a paged checksum under the real allocators, and the
// instruction figures of allocation, cloning and summing.
#include <net/net_namespace.h>
#include <zavik/mm_types.h>
#include <zavik/socket.h>
#include <zavik/sched.h>
#include <net/ip.h>
#include <zavik/net.h>
#include <net/sock.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>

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

constexpr int ROUNDS = 64;

}  // namespace

// A device's complete receive sum that software finds wrong is reported
// with the device's name (and a stack dump); the packet still verifies.
ZAVIK_SELFTEST(skb_rx_csum_fault, selftest_stage::late) {
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  SELFTEST_CHECK(skb);
  u8 *data = static_cast<u8 *>(skb_put(skb, 4));
  data[0] = data[1] = 0xff;  // a ones' complement sum of 0xffff: correct
  data[2] = data[3] = 0x00;
  skb->dev = init_net.loopback_dev;
  skb->ip_summed = CHECKSUM_COMPLETE;
  // The caller's quick check against the device's sum failed; the sum kept
  // is the pseudo-header's (0 here), and software finds the data right.
  skb->csum = 0;
  SELFTEST_CHECK_EQ(__skb_checksum_complete(skb), 0);
  skb->dev = nullptr;
  kfree_skb(skb);
  return 0;
}

namespace {
int copy_from_buffer(void *from, char *to, int offset, int len, int, skbuff *) {
  memcpy(to, static_cast<const char *>(from) + offset, static_cast<size_t>(len));
  return 0;
}
int refuse_copy(void *, char *, int, int, int, skbuff *) { return -1; }
}  // namespace

// A sender's bytes copied into fragments of the task's page: socket that may
// sleep share the task's page, others keep their own; a full fragment table
// and a failing copy are refused.
ZAVIK_SELFTEST(skb_task_frag, selftest_stage::late) {
  socket *sock = nullptr;
  SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
  struct sock *sk = sock->sk;
  SELFTEST_CHECK(sk_page_frag(sk) == &current->task_frag);
  gfp_t saved = sk->allocation;
  sk->allocation = GFP_ATOMIC;
  SELFTEST_CHECK(sk_page_frag(sk) == &sk->frag);
  sk->allocation = saved;

  static char data[10000];
  for (unsigned i = 0; i < sizeof(data); i++)
    data[i] = static_cast<char>(i * 7 + 3);
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  SELFTEST_CHECK(skb);
  int wmem = atomic_read(&sk->wmem_alloc);
  SELFTEST_CHECK_EQ(skb_append_datato_frags(sk, skb, copy_from_buffer, data, sizeof(data)), 0);
  SELFTEST_CHECK_EQ(skb->len, sizeof(data));
  SELFTEST_CHECK_EQ(skb->data_len, sizeof(data));
  SELFTEST_CHECK_EQ(atomic_read(&sk->wmem_alloc) - wmem, static_cast<int>(sizeof(data)));
  SELFTEST_CHECK(current->task_frag.pg != nullptr);
  static char back[10000];
  SELFTEST_CHECK_EQ(skb_copy_bits(skb, 0, back, sizeof(back)), 0);
  SELFTEST_CHECK(!memcmp(back, data, sizeof(data)));
  SELFTEST_CHECK_EQ(skb_append_datato_frags(sk, skb, refuse_copy, data, 10), -EFAULT);
  while (skb_shinfo(skb)->nr_frags < MAX_SKB_FRAGS)
    SELFTEST_CHECK_EQ(skb_append_datato_frags(sk, skb, copy_from_buffer, data, 1), 0);
  SELFTEST_CHECK_EQ(skb_append_datato_frags(sk, skb, copy_from_buffer, data, 1), -EMSGSIZE);
  atomic_sub(static_cast<int>(skb->data_len), &sk->wmem_alloc);
  kfree_skb(skb);
  sock_release(sock);
  return 0;
}

ZAVIK_SELFTEST(skb_bench, selftest_stage::late) {
  // 100 bytes: 128 + 192 = 320 asked of kmalloc, the rest of its class is tail room.
  skbuff *skb = alloc_skb(100, GFP_KERNEL);
  SELFTEST_CHECK(skb && skb_end_offset(skb) == ksize(skb->head) - 192 && skb->truesize == skb_end_offset(skb) + 384);
  kfree_skb(skb);

  // Warm both caches, then time the pairs.
  kfree_skb(alloc_skb(128, GFP_KERNEL));
  // The best pair: a timer tick landing in one round does not count.
  retired_start();
  u32 start;
  u32 alloc_free = ~0u;
  for (int i = 0; i < ROUNDS; i++) {
    start = retired();
    kfree_skb(alloc_skb(128, GFP_KERNEL));
    u32 insns = retired() - start;
    if (insns < alloc_free)
      alloc_free = insns;
  }

  skbuff *orig = alloc_skb_fclone(128, GFP_KERNEL);
  SELFTEST_CHECK(orig);
  start = retired();
  for (int i = 0; i < ROUNDS; i++)
    kfree_skb(skb_clone(orig, GFP_ATOMIC));
  u32 clone_free = (retired() - start) / ROUNDS;
  kfree_skb(orig);

  // 1500 bytes: 60 linear and three page fragments.
  skb = alloc_skb(60, GFP_KERNEL);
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
  start = retired();
  u32 sum = skb_checksum(skb, 0, 1500, 0);
  u32 csum_insns = retired() - start;
  // Fold: 60 * 0x5a5a words and 240 words of each fragment's byte pair.
  u32 expect = 30u * 0x5a5a + 240u * 0xa5a5 + 240u * 0xa6a6 + 240u * 0xa7a7;
  auto fold16 = [](u32 v) {
    while (v >> 16)
      v = (v & 0xffff) + (v >> 16);
    return v;
  };
  SELFTEST_CHECK(fold16(sum) == fold16(expect));
  kfree_skb(skb);

  pr_info("skb bench: alloc+free of a 128-byte buffer %u instructions (budget 450)\n", alloc_free);
  pr_info("skb bench: clone+free of a fast-clone buffer %u instructions\n", clone_free);
  pr_info("skb bench: skb_checksum of 1500 bytes in three fragments %u.%02u instructions per byte\n",
          csum_insns / 1500, csum_insns % 1500 * 100 / 1500);
  SELFTEST_CHECK(alloc_free < 450);
  return 0;
}

}  // namespace zavik
