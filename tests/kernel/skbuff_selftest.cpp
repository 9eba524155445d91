// Packet buffers on the board: the caches made at start-up, a fast-clone
// round trip and a paged checksum under the real allocators, and the
// instruction figures of allocation, cloning and summing.
#include <net/net_namespace.h>
#include <zavik/mm_types.h>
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
