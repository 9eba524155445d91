// The cost per segment of TCP's software segmentation (a 16-segment packet
// cut and summed in software) and of its receive merging (16 in-order
// segments whose checksums are verified and merged into one packet), each
// also checked for the segments it gives.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gso.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/checksum.h>
#include <zavik/err.h>
#include <zavik/ip.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

#include <zavik/fs.h>
#include <zavik/namei.h>

#include "user_program.h"

namespace zavik {

namespace {

// Builds TCP frames in memory and passes them straight to the TCP offload handlers, so no device
// or socket takes part. One test hands over a single large packet and walks the list of segments
// that comes back; the other feeds in consecutive segments one by one and checks the packet they
// grow into. Both set by hand the per-packet state the handlers read, count instructions around
// the handler calls alone with bottom halves off, and report the cheapest round divided by SEGS.
constexpr unsigned int ETH = 14, IP = 20, TH = 20, MSS = 1448, SEGS = 16;
constexpr u32 SRC = 0x0a4f0001, DST = 0x0a4f0002, SEQ = 0x01000000;

// Stores v big-endian in two halves: 0x0a4f0001 becomes the bytes 0a 4f 00 01.
void put32(u32 v, u8 *p) {
  put_be16(static_cast<u16>(v >> 16), p);
  put_be16(static_cast<u16>(v), p + 2);
}

// Ethernet, IPv4 and TCP headers in front of payload bytes; data at the mac header.
skbuff *bench_frame(unsigned int payload, u32 seq, u8 flags) {
  skbuff *skb = alloc_skb(66 + ETH + IP + TH + payload, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 66);  // the IP header 4-byte aligned, as drivers leave it
  u8 *h = static_cast<u8 *>(skb_put(skb, ETH + IP + TH + payload));
  memset(h, 0, ETH + IP + TH);
  // The pattern follows the sequence number, so segments with consecutive seq carry one continuous
  // byte stream.
  for (unsigned int i = 0; i < payload; i++)
    h[ETH + IP + TH + i] = static_cast<u8>(seq + i);
  skb_reset_mac_header(skb);
  skb->network_header = static_cast<u16>(skb->mac_header + ETH);
  skb->transport_header = static_cast<u16>(skb->network_header + IP);
  skb->mac_len = ETH;
  skb->protocol = htons(0x0800);
  put_be16(0x0800, h + 12);
  u8 *iph = h + ETH;
  iph[0] = 0x45;
  // The total length is a 16-bit field: the largest frame here gives 20 + 20 + 16 * 1448 = 23208,
  // which fits.
  put_be16(static_cast<u16>(IP + TH + payload), iph + 2);
  put_be16(0x4000, iph + 6);
  iph[8] = 64;
  iph[9] = IPPROTO_TCP;
  put32(SRC, iph + 12);
  put32(DST, iph + 16);
  u8 *th = iph + IP;
  put_be16(40000, th);
  put_be16(5000, th + 2);
  put32(seq, th + 4);
  put32(0x20000000, th + 8);
  th[12] = 0x50;
  th[13] = flags;
  put_be16(8192, th + 14);
  u32 pseudo = csum_tcpudp_nofold(SRC, DST, TH + payload, IPPROTO_TCP, 0);
  // Summed last, over the finished header and payload, while the check field still holds the zero
  // from the memset.
  put_be16(csum_fold(csum_partial(th, static_cast<int>(TH + payload), pseudo)), th + 16);
  return skb;
}

void free_segments(skbuff *segs) {
  while (segs) {
    // The link is read before the free, and cleared so that each segment is released on its own.
    skbuff *next = segs->next;
    segs->next = nullptr;
    kfree_skb(segs);
    segs = next;
  }
}

}  // namespace

ZAVIK_SELFTEST(tcp_gso_bench, selftest_stage::late) {
  u32 best = ~0u;
  for (int round = 0; round < 8; round++) {
    skbuff *skb = bench_frame(SEGS * MSS, SEQ, TCPHDR_ACK | TCPHDR_PSH);
    SELFTEST_CHECK(skb != nullptr);
    // Segmentation starts at the TCP header, so data moves past the Ethernet and IP headers, which
    // stay in the headroom.
    __skb_pull(skb, ETH + IP);
    SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
    skb_shinfo(skb)->gso_size = MSS;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    local_bh_disable();
    perf_start();
    // With a feature mask of 0 no offload is on offer, so the checksums have to be completed in
    // software.
    skbuff *segs = tcp4_gso_segment(skb, 0);
    u32 insns = perf_read();
    local_bh_enable();
    SELFTEST_CHECK(!IS_ERR_OR_NULL(segs));
    unsigned int n = 0;
    for (skbuff *s = segs; s; s = s->next, n++) {
      const u8 *th = skb_transport_header(s);
      // A segment's data may start at its outer headers; taking off the bytes before the TCP
      // header leaves 20 + 1448 = 1468.
      unsigned int len = s->len - static_cast<unsigned int>(th - s->data);
      SELFTEST_CHECK_EQ(len, TH + MSS);
      u32 pseudo = csum_tcpudp_nofold(SRC, DST, len, IPPROTO_TCP, 0);
      // Summing a segment together with its own check field folds to 0 when the checksum is right.
      SELFTEST_CHECK_EQ(csum_fold(csum_partial(th, static_cast<int>(len), pseudo)), 0);
    }
    SELFTEST_CHECK_EQ(n, SEGS);
    free_segments(segs);
    kfree_skb(skb);
    if (insns < best)
      best = insns;
  }
  pr_info("tcp bench: software GSO %u instructions per segment\n", best / SEGS);
  return 0;
}

ZAVIK_SELFTEST(tcp_gro_bench, selftest_stage::late) {
  u32 best = ~0u;
  for (int round = 0; round < 4; round++) {
    skbuff *segs[SEGS];
    for (unsigned int i = 0; i < SEGS; i++) {
      skbuff *skb = bench_frame(MSS, SEQ + i * MSS, TCPHDR_ACK);
      SELFTEST_CHECK(skb != nullptr);
      __skb_pull(skb, ETH);
      skb_reset_network_header(skb);
      skb_set_transport_header(skb, IP);
      memset(NAPI_GRO_CB(skb), 0, sizeof(napi_gro_cb));
      // The merge code's read position starts behind the IP header, at the TCP header.
      NAPI_GRO_CB(skb)->data_offset = IP;
      NAPI_GRO_CB(skb)->count = 1;
      segs[i] = skb;
    }
    skbuff *list = nullptr;
    u32 insns = 0;
    local_bh_disable();
    for (unsigned int i = 0; i < SEGS; i++) {
      perf_start();
      skbuff **pp = tcp4_gro_receive(&list, segs[i]);
      // Counted per call and added up, so the list handling and the checks between calls stay out
      // of the figure.
      insns += perf_read();
      SELFTEST_CHECK(pp == nullptr);
      // The first segment finds an empty list, so the test makes it the held packet that later
      // ones are matched against and appended to.
      if (i == 0) {
        SELFTEST_CHECK_EQ(NAPI_GRO_CB(segs[0])->flush, 0);
        list = segs[0];
        NAPI_GRO_CB(list)->last = list;
        NAPI_GRO_CB(list)->same_flow = 1;
        skb_shinfo(list)->gso_size = MSS;
      } else {
        SELFTEST_CHECK(NAPI_GRO_CB(segs[i])->same_flow);
      }
    }
    local_bh_enable();
    SELFTEST_CHECK_EQ(NAPI_GRO_CB(list)->count, SEGS);
    // The merged packet keeps one set of headers: 20 + 20 + 23168 = 23208 bytes.
    SELFTEST_CHECK_EQ(list->len, IP + TH + SEGS * MSS);
    kfree_skb(list);
    if (insns < best)
      best = insns;
  }
  pr_info("tcp bench: GRO %u instructions per segment\n", best / SEGS);
  return 0;
}

}  // namespace zavik
