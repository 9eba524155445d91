// Packet programs on the board: programs loaded with the bpf call from a
// kernel thread read the context fields that live in bit-fields and
// packed words of this big-endian system's records, the classifier's
// prologue makes a cloned packet private before a direct write, and a
// classifier fixes an IPv4 header checksum with the values it read from
// the packet and keeps a complete sum right while it moves room.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/filter_helpers.h>
#include <net/sock.h>
#include <zavik/bpf.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

u64 ptr(const void *p) { return static_cast<u64>(reinterpret_cast<uintptr_t>(p)); }

bpf_insn ldx(u8 size, u8 dst, u8 src, s16 off) { return bpf_raw_insn(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }
bpf_insn stx(u8 size, u8 dst, u8 src, s16 off) { return bpf_raw_insn(BPF_STX | BPF_MEM | size, dst, src, off, 0); }
bpf_insn st(u8 size, u8 dst, s16 off, s32 imm) { return bpf_raw_insn(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }
bpf_insn mov_k(u8 dst, s32 imm) { return bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
bpf_insn mov_x(u8 dst, u8 src) { return bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
bpf_insn add_k(u8 dst, s32 imm) { return bpf_raw_insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
bpf_insn lsh_k(u8 dst, s32 imm) { return bpf_raw_insn(BPF_ALU64 | BPF_LSH | BPF_K, dst, 0, 0, imm); }
bpf_insn or_x(u8 dst, u8 src) { return bpf_raw_insn(BPF_ALU64 | BPF_OR | BPF_X, dst, src, 0, 0); }
bpf_insn jgt_x(u8 dst, u8 src, s16 off) { return bpf_raw_insn(BPF_JMP | BPF_JGT | BPF_X, dst, src, off, 0); }
bpf_insn call(s32 id) { return bpf_raw_insn(BPF_JMP | BPF_CALL, 0, 0, 0, id); }
bpf_insn exit_insn() { return bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

// Loads a program through the call and takes a reference on it; NULL
// when the load fails.
bpf_prog *load(u32 type, const bpf_insn *insns, u32 len) {
  bpf_attr a;
  memset(&a, 0, sizeof(a));
  a.load.prog_type = type;
  a.load.insn_cnt = len;
  a.load.insns = ptr(insns);
  a.load.text = ptr("GPL");
  long fd = sys_bpf(5, &a, sizeof(a));
  if (fd < 0) {
    pr_err("bpf_packet: load of a type %u program: %ld\n", type, fd);
    return nullptr;
  }
  bpf_prog *prog = bpf_prog_get(static_cast<u32>(fd));
  (void)sys_close(static_cast<unsigned>(fd));
  return IS_ERR(prog) ? nullptr : prog;
}

skbuff *frame(unsigned int len) {
  skbuff *skb = alloc_skb(64 + len + 64, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  memset(skb_put(skb, len), 0, len);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, 14);
  return skb;
}

}  // namespace

ZAVIK_SELFTEST(bpf_packet_contexts, selftest_stage::late) {
  SELFTEST_CHECK(uaccess_kernel());
  // pkt_type << 24 | vlan_present << 16 | vlan_tci, from a socket filter.
  const bpf_insn fields[] = {ldx(BPF_W, 0, 1, 4),  lsh_k(0, 24), ldx(BPF_W, 2, 1, 20), lsh_k(2, 16), or_x(0, 2),
                             ldx(BPF_W, 2, 1, 24), or_x(0, 2),   exit_insn()};
  bpf_prog *filter = load(BPF_PROG_TYPE_SOCKET_FILTER, fields, sizeof(fields) / sizeof(fields[0]));
  SELFTEST_CHECK(filter);
  skbuff *skb = frame(60);
  SELFTEST_CHECK(skb);
  skb->pkt_type = PACKET_OTHERHOST;
  skb->ip_summed = CHECKSUM_PARTIAL;  // the bits beside the packet type
  skb->vlan_tci = 0x1000 | 0x0123;
  SELFTEST_CHECK_EQ(bpf_prog_run(filter, skb), 0x03010123u);
  skb->pkt_type = PACKET_HOST;
  skb->vlan_tci = 0;
  SELFTEST_CHECK_EQ(bpf_prog_run(filter, skb), 0u);
  bpf_prog_put(filter);

  // type << 8 | protocol of a cgroup socket program.
  const bpf_insn sock_fields[] = {ldx(BPF_W, 0, 1, 8), lsh_k(0, 8), ldx(BPF_W, 2, 1, 12), or_x(0, 2), exit_insn()};
  bpf_prog *cg = load(BPF_PROG_TYPE_CGROUP_SOCK, sock_fields, sizeof(sock_fields) / sizeof(sock_fields[0]));
  SELFTEST_CHECK(cg);
  auto *sk = static_cast<sock *>(kzalloc(sizeof(sock), GFP_KERNEL));
  SELFTEST_CHECK(sk);
  sk->type = 2;
  sk->protocol = 17;
  sk->userlocks = 0xf;
  SELFTEST_CHECK_EQ(bpf_prog_run(cg, sk), 0x211u);
  kfree(sk);
  bpf_prog_put(cg);

  // A direct write unshares a cloned packet first.
  const bpf_insn writer[] = {ldx(BPF_W, 2, 1, 76), ldx(BPF_W, 3, 1, 80), mov_x(4, 2),      add_k(4, 1),
                             jgt_x(4, 3, 1),       st(BPF_B, 2, 0, 0xee), mov_k(0, 0), exit_insn()};
  bpf_prog *cls = load(BPF_PROG_TYPE_SCHED_CLS, writer, sizeof(writer) / sizeof(writer[0]));
  SELFTEST_CHECK(cls);
  skbuff *clone = skb_clone(skb, GFP_KERNEL);
  SELFTEST_CHECK(clone);
  bpf_compute_data_end(skb);
  SELFTEST_CHECK_EQ(bpf_prog_run(cls, skb), 0u);
  SELFTEST_CHECK(!skb_cloned(skb));
  SELFTEST_CHECK_EQ(skb->data[0], 0xee);
  SELFTEST_CHECK_EQ(clone->data[0], 0);
  kfree_skb(clone);
  kfree_skb(skb);
  bpf_prog_put(cls);
  return 0;
}

// A classifier rewrites the IPv4 identification and fixes the header
// checksum with bpf_l3_csum_replace(skb, 24, old, 0xbeef, 2).
ZAVIK_SELFTEST(bpf_packet_csum, selftest_stage::late) {
  SELFTEST_CHECK(uaccess_kernel());
  // A frame shorter than its IPv4 header returns 1.
  const bpf_insn insns[] = {
      mov_x(6, 1),       ldx(BPF_W, 2, 1, 76), ldx(BPF_W, 3, 1, 80), mov_x(4, 2),  add_k(4, 34), jgt_x(4, 3, 9),
      ldx(BPF_H, 3, 2, 18), mov_k(5, 0xbeef),  stx(BPF_H, 2, 5, 18),  mov_x(1, 6),  mov_k(2, 24), mov_k(4, 0xbeef),
      mov_k(5, 2),       call(10),             exit_insn(),           mov_k(0, 1),  exit_insn(),
  };
  bpf_prog *cls = load(BPF_PROG_TYPE_SCHED_CLS, insns, sizeof(insns) / sizeof(insns[0]));
  SELFTEST_CHECK(cls);
  skbuff *skb = frame(34);
  SELFTEST_CHECK(skb);
  const u8 hdr[20] = {0x45, 0, 0, 20, 0x12, 0x34, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  u8 *ip = skb->data + 14;
  memcpy(ip, hdr, sizeof(hdr));
  put_be16(csum_fold(csum_partial(ip, 20, 0)), ip + 10);
  bpf_compute_data_end(skb);
  SELFTEST_CHECK_EQ(bpf_prog_run(cls, skb), 0u);
  SELFTEST_CHECK_EQ(get_be16(ip + 4), 0xbeef);
  SELFTEST_CHECK_EQ(csum_fold(csum_partial(ip, 20, 0)), 0);
  kfree_skb(skb);
  bpf_prog_put(cls);
  return 0;
}

// A classifier takes room of every length out behind the IPv4 header of a
// packet with a complete sum, and puts it back: the sum still covers the
// packet, odd lengths included.
ZAVIK_SELFTEST(bpf_packet_adjust_room_csum, selftest_stage::late) {
  SELFTEST_CHECK(uaccess_kernel());
  constexpr unsigned int len = 14 + 20 + 27;
  // bpf_skb_adjust_room(skb, mark, 0, 0)
  const bpf_insn insns[] = {ldx(BPF_W, 2, 1, 8), mov_k(3, 0), mov_k(4, 0), call(50), exit_insn()};
  bpf_prog *cls = load(BPF_PROG_TYPE_SCHED_CLS, insns, sizeof(insns) / sizeof(insns[0]));
  SELFTEST_CHECK(cls);
  for (s32 n = -8; n <= 8; n++) {
    if (!n)
      continue;
    skbuff *skb = frame(len);
    SELFTEST_CHECK(skb);
    for (unsigned int i = 0; i < len; i++)
      skb->data[i] = static_cast<u8>(i * 37 + 11);
    skb->protocol = htons(ETH_P_IP);
    skb->mac_len = 14;
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(skb->data, static_cast<int>(len), 0);
    skb->mark = static_cast<u32>(n);
    bpf_compute_data_end(skb);
    u32 ret = bpf_prog_run(cls, skb);
    if (ret || skb->len != len + static_cast<unsigned int>(n) || skb->ip_summed != CHECKSUM_COMPLETE ||
        csum_fold(skb->csum) % 0xffff != csum_fold(csum_partial(skb->data, static_cast<int>(skb->len), 0)) % 0xffff) {
      pr_err("bpf_packet: room of %d: result %u, length %u, sum %x over data summing to %x\n", n, ret, skb->len,
             csum_fold(skb->csum), csum_fold(csum_partial(skb->data, static_cast<int>(skb->len), 0)));
      SELFTEST_CHECK(false);
    }
    kfree_skb(skb);
  }
  bpf_prog_put(cls);
  return 0;
}

}  // namespace zavik
