// Packet programs over the real sources: the program types' helper sets,
// their context rules through the verifier, the rewritten context accesses
// and the prologue run by the interpreter on real packets, and the packet
// data helpers on real packets (packet_prog_support.cpp stands in for the
// helpers built elsewhere).
#include <gtest/gtest.h>
#include <host/alloc.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/filter_helpers.h>
#include <net/gso.h>
#include <net/sock.h>
#include <string.h>
#include <zavik/bpf_verifier.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>

#include <string>
#include <vector>

namespace zavik {
namespace filter_test {
// Process-wide switches. SetUp puts both back before each test, so a test that sets at_ingress
// needs no reset for the tests after it.
extern bool privileged;
extern bool at_ingress;
}  // namespace filter_test

namespace {

// ---- Instruction builders -------------------------------------------------------------

bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return bpf_raw_insn(code, dst, src, off, imm); }
// The program's result is what R0 holds here.
bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
// The 32-bit immediate is sign-extended to 64 bits: mov_k(2, 0x10002) loads the whole value, and a
// negative one would fill the upper half with ones.
bpf_insn mov_k(u8 dst, s32 imm) { return insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
bpf_insn mov_x(u8 dst, u8 src) { return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
bpf_insn add_k(u8 dst, s32 imm) { return insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
// Reads size bytes at src + off into dst. R1 holds the context when a program starts, so src 1 is
// a context read.
bpf_insn ldx(u8 size, u8 dst, u8 src, s16 off) { return insn(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }
// Here dst is the base address and src the value: stx(BPF_W, 1, 2, 8) writes R2 to context offset
// 8.
bpf_insn stx(u8 size, u8 dst, u8 src, s16 off) { return insn(BPF_STX | BPF_MEM | size, dst, src, off, 0); }
bpf_insn st(u8 size, u8 dst, s16 off, s32 imm) { return insn(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }
// Unsigned dst > src. The offset counts from the instruction after the jump, so a jump at index 4
// with offset 8 goes to index 13. An instruction added between a jump and its target needs a new
// offset.
bpf_insn jgt_x(u8 dst, u8 src, s16 off) { return insn(BPF_JMP | BPF_JGT | BPF_X, dst, src, off, 0); }
bpf_insn call(s32 id) { return insn(BPF_JMP | BPF_CALL, 0, 0, 0, id); }

// Takes 1, 2, 4 or 8; whatever is not 1, 2 or 4 ends up as the 8-byte code.
u8 size_code(int bytes) { return bytes == 1 ? BPF_B : bytes == 2 ? BPF_H : bytes == 4 ? BPF_W : BPF_DW; }

// Cuts one trailing newline first, as the search from the back would otherwise find that one and
// return an empty line. The newline is put back, so expected strings end in "\n", and an empty log
// gives just "\n".
std::string last_line(const char *log) {
  std::string s(log);
  if (!s.empty() && s.back() == '\n')
    s.pop_back();
  size_t nl = s.rfind('\n');
  return (nl == std::string::npos ? s : s.substr(nl + 1)) + "\n";
}

// ---- Fixture ------------------------------------------------------------------------------

// Loads programs through the verifier with the real operation records and
// runs them on the interpreter; every test ends with the kmalloc blocks it
// began with.
class PacketProg : public testing::Test {
 protected:
  // Runs once, before the first SetUp takes its block count, so what it allocates is not taken for
  // a leak of a test.
  static void SetUpTestSuite() { skb_init(); }
  void SetUp() override {
    filter_test::privileged = true;
    filter_test::at_ingress = false;
    // The baseline for TearDown; taken before the test allocates anything.
    live_ = host::kmalloc_live();
  }
  // Frees the programs and packets the fixture owns, then compares block counts. What a test
  // allocates by other means, such as a clone, a socket or a device, must be freed in the test or
  // the count is off.
  void TearDown() override {
    for (bpf_prog *p : progs_) {
      // Has to come before the program is freed, as the pointer is read through p->aux.
      kfree(p->aux->used_maps);
      __bpf_prog_free(p);
    }
    for (skbuff *skb : skbs_)
      kfree_skb(skb);
    EXPECT_EQ(host::kmalloc_live(), live_) << "kmalloc blocks leaked";
  }

  // prog is fit to run only when ret is 0: a refused program is returned as well, but no runtime
  // was selected for it.
  struct loaded {
    int ret;
    std::string line;  // the log's last line
    bpf_prog *prog;
  };

  // Builds an unverified program, passes it through bpf_check with a log, and selects the runtime
  // if it was accepted. It can be called several times in a test; the fixture frees every program,
  // accepted or refused.
  loaded load(u32 type, std::vector<bpf_insn> insns) {
    bpf_prog *p = bpf_prog_alloc(bpf_prog_size(static_cast<unsigned int>(insns.size())), 0);
    p->len = static_cast<u32>(insns.size());
    memcpy(p->insnsi, insns.data(), insns.size() * sizeof(bpf_insn));
    p->type = type;
    p->aux->ops = bpf_prog_type_ops(type);
    bpf_attr attr;
    memset(&attr, 0, sizeof(attr));
    // Cleared for each load, so that last_line cannot pick up text left by an earlier one.
    memset(log_, 0, sizeof(log_));
    attr.load.log_level = 1;
    attr.load.log_size = sizeof(log_);
    attr.load.log_buf = reinterpret_cast<uintptr_t>(log_);
    int ret = bpf_check(&p, &attr);
    // Recorded after the check, since bpf_check gets the address of p and can replace the program
    // when rewriting makes it longer. Recorded before the result is looked at, so that refused
    // programs are freed too.
    progs_.push_back(p);
    if (!ret) {
      int err;
      p = bpf_prog_select_runtime(p, &err);
      EXPECT_EQ(err, 0);
    }
    return {ret, last_line(log_), p};
  }

  // A program that must load.
  bpf_prog *must_load(u32 type, std::vector<bpf_insn> insns) {
    // Returns null after a failed expectation instead of ending the test; the caller has to check
    // the pointer before it runs the program.
    loaded l = load(type, insns);
    EXPECT_EQ(l.ret, 0) << l.line;
    return l.ret ? nullptr : l.prog;
  }

  // A packet of len bytes 0, 1, 2, ... with head room, as a device hands
  // it over: data at the link-layer header.
  skbuff *packet(unsigned int len, unsigned int headroom = 64) {
    // Besides the head room, 64 bytes are asked for behind the data, so small growth at the tail
    // has space.
    skbuff *skb = alloc_skb(headroom + len + 64, GFP_KERNEL);
    skb_reserve(skb, static_cast<int>(headroom));
    u8 *p = static_cast<u8 *>(skb_put(skb, len));
    for (unsigned int i = 0; i < len; i++)
      p[i] = static_cast<u8>(i);
    // The header offsets are set without a look at len: the network header is put at 14 and the
    // transport header is left unset. Tests that need a transport header set it themselves or use
    // udp4().
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb->transport_header = SKB_HEADER_UNSET;
    // The fixture owns the packet from here on and frees it in TearDown, so tests must not free
    // it.
    skbs_.push_back(skb);
    return skb;
  }

  // An Ethernet, IPv4 (20 bytes) and UDP packet with a payload.
  skbuff *udp4(unsigned int payload) {
    // Only the lengths, the protocol and the header offsets are those of a UDP packet. The bytes
    // stay the counting pattern, so byte 14 is 14 and not an IPv4 version and length; udp4(8) is
    // 50 bytes long.
    skbuff *skb = packet(14 + 20 + 8 + payload);
    skb->protocol = htons(ETH_P_IP);
    skb_set_transport_header(skb, 34);
    return skb;
  }

  char log_[1 << 16];
  std::vector<bpf_prog *> progs_;
  std::vector<skbuff *> skbs_;
  long live_ = 0;
};

// ---- Helper sets ----------------------------------------------------------------------------

TEST_F(PacketProg, HelperSetsOfTheProgramTypes) {
  // Each case asks one type's lookup for a helper number and compares the address of the record.
  // The same number can give different records: 23 is bpf_redirect_proto for a classifier and
  // bpf_xdp_redirect_proto for XDP. A null result means that the type does not offer the helper.
  struct {
    const char *what;
    const helper_proto *(*func_proto)(int);
    int id;
    const helper_proto *want;
  } const cases[] = {
      {"socket filter: load bytes", sk_filter_func_proto, 26, &bpf_skb_load_bytes_proto},
      {"socket filter: no store bytes", sk_filter_func_proto, 9, nullptr},
      {"socket filter: base processor record", sk_filter_func_proto, 8, &bpf_get_raw_smp_processor_id_proto},
      {"socket filter: map lookup", sk_filter_func_proto, 1, &bpf_map_lookup_elem_proto},
      {"socket filter: no redirect", sk_filter_func_proto, 23, nullptr},
      {"classifier: store bytes", tc_cls_act_func_proto, 9, &bpf_skb_store_bytes_proto},
      {"classifier: packet redirect", tc_cls_act_func_proto, 23, &bpf_redirect_proto},
      {"classifier: generic processor record", tc_cls_act_func_proto, 8, &bpf_get_smp_processor_id_proto},
      {"classifier: adjust room", tc_cls_act_func_proto, 50, &bpf_skb_adjust_room_proto},
      {"classifier: no head change", tc_cls_act_func_proto, 43, nullptr},
      {"classifier: no XDP head adjustment", tc_cls_act_func_proto, 44, nullptr},
      {"classifier: tunnel key set", tc_cls_act_func_proto, 21, &bpf_skb_set_tunnel_key_proto},
      {"classifier: the tunnel input set", tc_cls_act_func_proto, 17, &bpf_get_cgroup_classid_proto},
      {"XDP: XDP redirect", xdp_func_proto, 23, &bpf_xdp_redirect_proto},
      {"XDP: XDP output", xdp_func_proto, 25, &bpf_xdp_event_output_proto},
      {"XDP: head adjustment", xdp_func_proto, 44, &bpf_xdp_adjust_head_proto},
      {"XDP: no load bytes", xdp_func_proto, 26, nullptr},
      {"tunnel input: pull data", lwt_inout_func_proto, 39, &bpf_skb_pull_data_proto},
      {"tunnel input: no store bytes", lwt_inout_func_proto, 9, nullptr},
      {"tunnel transmit: store bytes", lwt_xmit_func_proto, 9, &bpf_skb_store_bytes_proto},
      {"tunnel transmit: head change", lwt_xmit_func_proto, 43, &bpf_skb_change_head_proto},
      {"tunnel transmit: the input set", lwt_xmit_func_proto, 28, &bpf_csum_diff_proto},
      {"tunnel transmit: no VLAN push", lwt_xmit_func_proto, 18, nullptr},
      {"tunnel transmit: tunnel option set", lwt_xmit_func_proto, 30, &bpf_skb_set_tunnel_opt_proto},
      {"tunnel transmit: the base set", lwt_xmit_func_proto, 1, &bpf_map_lookup_elem_proto},
      {"cgroup socket: uid and gid", sock_filter_func_proto, 15, &bpf_get_current_uid_gid_proto},
      {"cgroup socket: no load bytes", sock_filter_func_proto, 26, nullptr},
      {"socket operations: setsockopt", sock_ops_func_proto, 49, &bpf_setsockopt_proto},
      {"socket-map parser: socket redirect", sk_skb_func_proto, 52, &bpf_sk_redirect_map_proto},
      {"socket-map parser: no checksum fix", sk_skb_func_proto, 10, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.func_proto(c.id), c.want);
  }
  // The socket map's update has no routine; formatted output has no record.
  const helper_proto *map_update = sock_ops_func_proto(53);
  // Ends the test on null, as the next line reads through the pointer.
  ASSERT_NE(map_update, nullptr);
  EXPECT_EQ(map_update->func, nullptr);
  for (auto *fp : {sk_filter_func_proto, sock_filter_func_proto, xdp_func_proto, lwt_inout_func_proto,
                   lwt_xmit_func_proto, tc_cls_act_func_proto, sock_ops_func_proto, sk_skb_func_proto})
    EXPECT_EQ(fp(6), nullptr);
}

// The verifier drops the packet pointers a program holds after a call to a routine in the first
// list. A routine that can move the data but is missing there would leave programs with stale
// pointers; one listed without need would make valid programs fail to load. The question is asked
// by routine address, not by helper number.
TEST_F(PacketProg, HelpersThatMovePacketData) {
  for (const helper_proto *p : {&bpf_skb_store_bytes_proto, &bpf_l3_csum_replace_proto, &bpf_l4_csum_replace_proto,
                                &bpf_skb_pull_data_proto, &bpf_skb_change_tail_proto, &bpf_skb_change_head_proto,
                                &bpf_skb_adjust_room_proto, &bpf_skb_change_proto_proto, &bpf_skb_vlan_push_proto,
                                &bpf_skb_vlan_pop_proto, &bpf_clone_redirect_proto, &bpf_xdp_adjust_head_proto})
    EXPECT_TRUE(bpf_helper_changes_pkt_data(p->func));
  for (const helper_proto *p : {&bpf_skb_load_bytes_proto, &bpf_csum_diff_proto, &bpf_redirect_proto,
                                &bpf_skb_change_type_proto, &bpf_set_hash_proto, &bpf_csum_update_proto})
    EXPECT_FALSE(bpf_helper_changes_pkt_data(p->func));
}

TEST_F(PacketProg, TheVerifierRefusesHelpersATypeDoesNotOffer) {
  // R2 .. R5 = 0: scalar arguments.
  std::vector<bpf_insn> zero_args = {mov_k(2, 0), mov_k(3, 0), mov_k(4, 0), mov_k(5, 0)};
  // Only R2 to R5 are filled, so R1 still holds the context and is passed as the first argument.
  auto calling = [&](int id) {
    std::vector<bpf_insn> v = zero_args;
    v.push_back(call(id));
    v.push_back(mov_k(0, 0));
    v.push_back(exit_insn());
    return v;
  };
  loaded l = load(BPF_PROG_TYPE_SOCKET_FILTER, calling(41));
  EXPECT_EQ(l.ret, -EINVAL);
  EXPECT_EQ(l.line, "unknown func bpf_set_hash_invalid#41\n");
  l = load(BPF_PROG_TYPE_SCHED_CLS, calling(6));
  EXPECT_EQ(l.ret, -EINVAL);
  EXPECT_EQ(l.line, "unknown func bpf_trace_printk#6\n");

  // The call binds to the type's routine.
  auto bound_to = [](const bpf_prog *p) {
    // Returns the immediate of the first call, so it suits programs with a single one. After
    // loading, that field holds the value bpf_helper_imm gives for the bound routine in place of
    // the helper number.
    for (u32 i = 0; i < p->len; i++)
      if (p->insnsi[i].code == (BPF_JMP | BPF_CALL))
        return p->insnsi[i].imm;
    return 0;
  };
  // R1 and R2 are overwritten with an interface index of 1 and no flags. Both programs have the
  // same instructions; just the program type decides which routine the call is bound to.
  bpf_prog *xdp = must_load(BPF_PROG_TYPE_XDP, {mov_k(1, 1), mov_k(2, 0), call(23), exit_insn()});
  bpf_prog *tc = must_load(BPF_PROG_TYPE_SCHED_CLS, {mov_k(1, 1), mov_k(2, 0), call(23), exit_insn()});
  ASSERT_TRUE(xdp && tc);
  EXPECT_EQ(bound_to(xdp), bpf_helper_imm(bpf_xdp_redirect_proto.func));
  EXPECT_EQ(bound_to(tc), bpf_helper_imm(bpf_redirect_proto.func));
  // A null context will do, because the program overwrites R1 before anything reads it. The
  // helper's negative error comes back as an unsigned 32-bit value.
  EXPECT_EQ(bpf_prog_run(tc, nullptr), static_cast<unsigned int>(-EOPNOTSUPP));

  // The socket map's update passes the argument checks and fails binding.
  l = load(BPF_PROG_TYPE_SOCK_OPS, calling(53));
  EXPECT_EQ(l.ret, -EFAULT);
  EXPECT_EQ(l.line, "kernel subsystem misconfigured func bpf_sock_map_update#53\n");

  // A packet pointer goes to a helper marked for it and stays usable
  // after a helper that leaves the data in place: bpf_csum_diff(packet, 4,
  // packet, 4, 0), then a packet byte.
  EXPECT_EQ(load(BPF_PROG_TYPE_SCHED_CLS,
                 {ldx(BPF_W, 2, 1, 76), ldx(BPF_W, 3, 1, 80), mov_x(4, 2), add_k(4, 8), jgt_x(4, 3, 8), mov_x(6, 2),
                  mov_x(1, 2), mov_k(2, 4), mov_x(3, 6), mov_k(4, 4), mov_k(5, 0), call(28), ldx(BPF_B, 0, 6, 0),
                  mov_k(0, 0), exit_insn()})
                .ret,
            0);
  // Store bytes takes the context; the packet pointer kept in R6 is
  // unusable after it.
  std::vector<bpf_insn> after_store = {ldx(BPF_W, 2, 1, 76), ldx(BPF_W, 3, 1, 80), mov_x(4, 2), add_k(4, 8),
                                       jgt_x(4, 3, 9),       mov_x(6, 2),           st(BPF_W, 10, -8, 0),
                                       mov_k(2, 0),          mov_x(3, 10),          add_k(3, -8),
                                       mov_k(4, 4),          mov_k(5, 0),           call(9),
                                       ldx(BPF_B, 0, 6, 0),  mov_k(0, 0),           exit_insn()};
  // The jump at index 4 goes to index 14, past the store and the read, when fewer than 8 bytes are
  // there. On the other path R6 has passed the bounds check, yet the call at index 12 voids it and
  // the load at index 13 is refused. The source of the store is the 4 bytes at R10 - 8,
  // initialised at index 6.
  l = load(BPF_PROG_TYPE_SCHED_CLS, after_store);
  EXPECT_EQ(l.ret, -EACCES);
  EXPECT_EQ(l.line, "R6 invalid mem access 'inv'\n");
}

// ---- Context rules --------------------------------------------------------------------------

TEST_F(PacketProg, ContextAccessRulesOfEachType) {
  // Offsets are those of the context a program sees, not of the kernel's structure. A narrow read
  // has to take the low end of a field: mark fills bytes 8 to 11, so its low byte is at 11 and a
  // read at 8 is refused; protocol starts at 16 and its low half is at 18. The cb words fill bytes
  // 48 to 67, so 8 bytes at 56 end at 64 and fit, while 8 bytes at 64 would end at 72, beyond
  // them.
  struct {
    const char *what;
    u32 type;
    bool store;
    int off, size;
    bool ok;
  } const cases[] = {
      {"low byte of mark", BPF_PROG_TYPE_SOCKET_FILTER, false, 11, 1, true},
      {"high byte of mark", BPF_PROG_TYPE_SOCKET_FILTER, false, 8, 1, false},
      {"low half of protocol", BPF_PROG_TYPE_SCHED_CLS, false, 18, 2, true},
      {"half of cb at 48", BPF_PROG_TYPE_SOCKET_FILTER, false, 48, 2, true},
      {"8 bytes of cb at 56", BPF_PROG_TYPE_SOCKET_FILTER, false, 56, 8, true},
      {"8 bytes of cb at 64", BPF_PROG_TYPE_SOCKET_FILTER, false, 64, 8, false},
      {"store into cb", BPF_PROG_TYPE_SOCKET_FILTER, true, 52, 4, true},
      {"store into mark", BPF_PROG_TYPE_SOCKET_FILTER, true, 8, 4, false},
      {"data in a socket filter", BPF_PROG_TYPE_SOCKET_FILTER, false, 76, 4, false},
      {"tc_classid in a socket filter", BPF_PROG_TYPE_CGROUP_SKB, false, 72, 4, false},
      {"family in a socket filter", BPF_PROG_TYPE_SOCKET_FILTER, false, 88, 4, false},
      {"last byte of the context", BPF_PROG_TYPE_SOCKET_FILTER, false, 139, 1, false},
      {"beyond the context", BPF_PROG_TYPE_SCHED_CLS, false, 140, 4, false},
      {"8 bytes of mark", BPF_PROG_TYPE_SCHED_CLS, false, 8, 8, false},
      {"classifier stores mark", BPF_PROG_TYPE_SCHED_CLS, true, 8, 4, true},
      {"classifier stores tc_classid", BPF_PROG_TYPE_SCHED_ACT, true, 72, 4, true},
      {"classifier stores a narrow mark", BPF_PROG_TYPE_SCHED_CLS, true, 11, 1, false},
      {"classifier stores len", BPF_PROG_TYPE_SCHED_CLS, true, 0, 4, false},
      {"classifier reads a socket address", BPF_PROG_TYPE_SCHED_CLS, false, 92, 4, false},
      {"half of data", BPF_PROG_TYPE_SCHED_CLS, false, 78, 2, false},
      {"tunnel stores tc_index", BPF_PROG_TYPE_LWT_IN, true, 44, 4, false},
      {"tunnel reads tc_classid", BPF_PROG_TYPE_LWT_XMIT, false, 72, 4, false},
      {"socket-map parser stores mark", BPF_PROG_TYPE_SK_SKB, true, 8, 4, false},
      {"socket-map parser stores priority", BPF_PROG_TYPE_SK_SKB, true, 32, 4, true},
      {"socket-map parser reads the local port", BPF_PROG_TYPE_SK_SKB, false, 138, 2, true},
      {"socket-map parser reads a half of an address", BPF_PROG_TYPE_SK_SKB, false, 102, 2, false},
      {"XDP data", BPF_PROG_TYPE_XDP, false, 0, 4, true},
      {"XDP past the end", BPF_PROG_TYPE_XDP, false, 8, 4, false},
      {"XDP store", BPF_PROG_TYPE_XDP, true, 0, 4, false},
      {"XDP half", BPF_PROG_TYPE_XDP, false, 2, 2, false},
      {"cgroup socket stores mark", BPF_PROG_TYPE_CGROUP_SOCK, true, 16, 4, true},
      {"cgroup socket stores type", BPF_PROG_TYPE_CGROUP_SOCK, true, 8, 4, false},
      {"cgroup socket byte", BPF_PROG_TYPE_CGROUP_SOCK, false, 3, 1, false},
      {"socket operations store the last reply word", BPF_PROG_TYPE_SOCK_OPS, true, 16, 4, true},
      {"socket operations store family", BPF_PROG_TYPE_SOCK_OPS, true, 20, 4, false},
      {"socket operations read the local port", BPF_PROG_TYPE_SOCK_OPS, false, 68, 4, true},
      {"socket operations past the end", BPF_PROG_TYPE_SOCK_OPS, false, 72, 4, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    u8 sz = size_code(c.size);
    // R0 is set to 0 after the access, so the verdict depends on the access alone and not on what
    // a load left in R0, which for the XDP data field is a packet pointer.
    std::vector<bpf_insn> v;
    if (c.store)
      v = {mov_k(2, 0), stx(sz, 1, 2, static_cast<s16>(c.off)), mov_k(0, 0), exit_insn()};
    else
      v = {ldx(sz, 0, 1, static_cast<s16>(c.off)), mov_k(0, 0), exit_insn()};
    loaded l = load(c.type, v);
    if (c.ok) {
      EXPECT_EQ(l.ret, 0) << l.line;
    } else {
      EXPECT_EQ(l.ret, -EACCES);
      // The whole line is compared, with offset and size, so a program refused for another reason
      // does not pass for a context refusal.
      EXPECT_EQ(l.line, "invalid bpf_context access off=" + std::to_string(c.off) +
                            " size=" + std::to_string(c.size) + "\n");
    }
  }
}

// ---- Rewritten accesses on the interpreter ----------------------------------------------------

TEST_F(PacketProg, SocketFilterReadsPacketFields) {
  // Not owned by the fixture: freed at the end of this test.
  net_device *dev = static_cast<net_device *>(kzalloc(sizeof(net_device), GFP_KERNEL));
  dev->ifindex = 7;
  // Each setup writes the kernel's field and want is what the program reads through the context.
  // Some values are converted on the way: for vlan_tci the packet holds 0x1000 | 0x2abc = 0x3abc
  // and the program gets 0x2abc, as 0x1000 marks a tag as present and shows up as vlan_present = 1
  // instead. A napi_id below 2 reads as 0, and a packet without a device has ifindex 0.
  struct {
    const char *what;
    int off, size;
    void (*setup)(skbuff *, net_device *);
    u32 want;
  } const cases[] = {
      {"len", 0, 4, [](skbuff *, net_device *) {}, 60},
      {"pkt_type", 4, 4, [](skbuff *s, net_device *) { s->pkt_type = PACKET_OTHERHOST; }, 3},
      {"low byte of mark", 11, 1, [](skbuff *s, net_device *) { s->mark = 0x11223344; }, 0x44},
      {"low half of mark", 10, 2, [](skbuff *s, net_device *) { s->mark = 0x11223344; }, 0x3344},
      {"queue_mapping", 12, 4, [](skbuff *s, net_device *) { s->queue_mapping = 5; }, 5},
      {"protocol as stored", 16, 4, [](skbuff *s, net_device *) { s->protocol = 0x1234; }, 0x1234},
      {"vlan_present", 20, 4, [](skbuff *s, net_device *) { s->vlan_tci = 0x1000 | 42; }, 1},
      {"vlan_tci", 24, 4, [](skbuff *s, net_device *) { s->vlan_tci = 0x1000 | 0x2abc; }, 0x2abc},
      {"priority", 32, 4, [](skbuff *s, net_device *) { s->priority = 0x10001; }, 0x10001},
      {"ingress_ifindex", 36, 4, [](skbuff *s, net_device *) { s->skb_iif = 9; }, 9},
      {"ifindex without a device", 40, 4, [](skbuff *s, net_device *) { s->dev = nullptr; }, 0},
      {"ifindex", 40, 4, [](skbuff *s, net_device *d) { s->dev = d; }, 7},
      {"tc_index", 44, 4, [](skbuff *s, net_device *) { s->tc_index = 0x77; }, 0x77},
      {"hash", 68, 4, [](skbuff *s, net_device *) { s->hash = 0xdeadbeef; }, 0xdeadbeef},
      {"napi_id below 2", 84, 4, [](skbuff *s, net_device *) { s->napi_id = 1; }, 0},
      {"napi_id", 84, 4, [](skbuff *s, net_device *) { s->napi_id = 2; }, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bpf_prog *p = must_load(BPF_PROG_TYPE_SOCKET_FILTER,
                            {ldx(size_code(c.size), 0, 1, static_cast<s16>(c.off)), exit_insn()});
    // Goes on to the next case rather than ending the test, so that the device below is still
    // freed.
    if (!p)
      continue;
    skbuff *skb = packet(60);
    c.setup(skb, dev);
    EXPECT_EQ(bpf_prog_run(p, skb), c.want);
    // The packets live until TearDown but the device is freed below, so the pointer must not stay
    // in the packet.
    skb->dev = nullptr;
  }
  kfree(dev);
}

TEST_F(PacketProg, ControlBlockWordsLiveInTheProgramsArea) {
  // cb[1] = len; cb[4] low half = 0x55; return cb[1] + (cb[4] & 0xffff).
  bpf_prog *p = must_load(BPF_PROG_TYPE_SOCKET_FILTER,
                          {ldx(BPF_W, 2, 1, 0), stx(BPF_W, 1, 2, 52), mov_k(3, 0x55), stx(BPF_H, 1, 3, 66),
                           ldx(BPF_W, 0, 1, 52), ldx(BPF_H, 3, 1, 66), insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 3, 0, 0),
                           exit_insn()});
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->cb_access) << "the socket filter saves and clears the words around the run";
  skbuff *skb = packet(40);
  // A known pattern shows which bytes of the control block the program changed.
  memset(skb->cb, 0xa5, sizeof(skb->cb));
  // 40 + 0x55 = 125. The program is run directly here, and the words it wrote are still in the
  // packet afterwards for the checks below.
  EXPECT_EQ(bpf_prog_run(p, skb), 40u + 0x55);
  u32 word;
  // Context offset 52 is 4 bytes into the cb words, which start at 48, so it lands at data + 4. In
  // the same way the half-word at 66 lands at data + 18.
  memcpy(&word, qdisc_skb_cb_of(skb)->data + 4, 4);
  EXPECT_EQ(word, 40u);
  u16 half;
  memcpy(&half, qdisc_skb_cb_of(skb)->data + 18, 2);
  EXPECT_EQ(half, 0x55);
  EXPECT_EQ(qdisc_skb_cb_of(skb)->pkt_len, 0xa5a5a5a5u) << "the queueing length is not the programs'";
}

TEST_F(PacketProg, ClassifierWritesFieldsAndReadsPacketData) {
  // mark = 0x99; tc_classid = 0x10002 (16 bits kept); return the packet
  // byte at 13 when 14 bytes are there, else 0xff.
  bpf_prog *p = must_load(BPF_PROG_TYPE_SCHED_CLS,
                          {mov_k(2, 0x99), stx(BPF_W, 1, 2, 8), mov_k(2, 0x10002), stx(BPF_W, 1, 2, 72),
                           ldx(BPF_W, 2, 1, 76), ldx(BPF_W, 3, 1, 80), mov_k(0, 0xff), mov_x(4, 2), add_k(4, 14),
                           jgt_x(4, 3, 1), ldx(BPF_B, 0, 2, 13), exit_insn()});
  ASSERT_NE(p, nullptr);
  skbuff *skb = packet(20);
  // The program finds the end of the packet in a record inside skb->cb. Without this call it would
  // compare against whatever the control block held.
  bpf_compute_data_end(skb);
  // The end is at data + 20, so data + 14 is within it and the byte at 13 is read; its value is 13
  // by the packet's pattern.
  EXPECT_EQ(bpf_prog_run(p, skb), 13u);
  EXPECT_EQ(skb->mark, 0x99u);
  // 0x10002 cut to 16 bits is 2.
  EXPECT_EQ(qdisc_skb_cb_of(skb)->tc_classid, 2u);
  // A data end short of 14 bytes.
  reinterpret_cast<bpf_skb_data_end *>(skb->cb)->data_end = skb->data + 13;
  // data + 14 is now greater than the end, data + 13. The jump skips the load, and the 0xff put
  // into R0 beforehand is returned.
  EXPECT_EQ(bpf_prog_run(p, skb), 0xffu);
}

TEST_F(PacketProg, OtherContextsReadTheirRecords) {
  // One socket serves the cgroup socket, socket operations and socket-map parser programs below.
  // The test frees it itself, after the last use.
  auto *sk = static_cast<sock *>(kzalloc(sizeof(sock), GFP_KERNEL));
  sk->family = 10;
  sk->type = 2;
  sk->protocol = 17;
  sk->mark = 0x33;
  sk->dport = 0x1234;
  sk->num = 80;
  sk->daddr = 0x0a000001;
  sk->v6_rcv_saddr[12] = 0xfe;

  bpf_prog *type = must_load(BPF_PROG_TYPE_CGROUP_SOCK, {ldx(BPF_W, 0, 1, 8), exit_insn()});
  bpf_prog *proto = must_load(BPF_PROG_TYPE_CGROUP_SOCK, {ldx(BPF_W, 0, 1, 12), exit_insn()});
  bpf_prog *mark = must_load(BPF_PROG_TYPE_CGROUP_SOCK,
                             {mov_k(2, 0x44), stx(BPF_W, 1, 2, 16), ldx(BPF_W, 0, 1, 4), exit_insn()});
  ASSERT_TRUE(type && proto && mark);
  EXPECT_EQ(bpf_prog_run(type, sk), 2u);
  EXPECT_EQ(bpf_prog_run(proto, sk), 17u);
  // This program stores 0x44 into mark and then returns the family, so one run shows both a write
  // and a read.
  EXPECT_EQ(bpf_prog_run(mark, sk), 10u);
  EXPECT_EQ(sk->mark, 0x44u);

  // Only sk and op are set; the address and port fields the program reads come from the socket
  // that sk points to.
  bpf_sock_ops_kern ops = {};
  ops.sk = sk;
  ops.op = 4;
  // reply = op + 1; return remote_port + local_port + the last word of
  // local_ip6 + remote_ip4.
  bpf_prog *so = must_load(
      BPF_PROG_TYPE_SOCK_OPS,
      {ldx(BPF_W, 2, 1, 0), add_k(2, 1), stx(BPF_W, 1, 2, 4), ldx(BPF_W, 0, 1, 64), ldx(BPF_W, 3, 1, 68),
       insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 3, 0, 0), ldx(BPF_W, 3, 1, 60),
       insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 3, 0, 0), ldx(BPF_W, 3, 1, 24),
       insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 3, 0, 0), exit_insn()});
  ASSERT_NE(so, nullptr);
  u32 last_word;
  // Copied from the same four bytes the program loads, so the expected value needs no assumption
  // on byte order.
  memcpy(&last_word, sk->v6_rcv_saddr + 12, 4);
  // The program adds in 64 bits and its result is compared as 32 bits; the u32 sum on the right
  // wraps in the same way, so a carry out of the top does no harm.
  EXPECT_EQ(bpf_prog_run(so, &ops), 0x1234u + 80u + last_word + 0x0a000001u);
  // op was 4 and the program stored op + 1.
  EXPECT_EQ(ops.reply, 5u);

  // A socket-map parser reads the packet's socket; without one, 0.
  bpf_prog *fam = must_load(BPF_PROG_TYPE_SK_SKB, {ldx(BPF_B, 0, 1, 91), exit_insn()});
  ASSERT_NE(fam, nullptr);
  skbuff *skb = packet(20);
  // Context byte 91 is the low byte of the family word at 88. The rewritten access has to test the
  // packet's socket pointer before following it, which this run without a socket exercises.
  EXPECT_EQ(bpf_prog_run(fam, skb), 0u);
  skb->sk = sk;
  EXPECT_EQ(bpf_prog_run(fam, skb), 10u);
  // The socket is freed before TearDown frees the packet, so the packet must let go of it here.
  skb->sk = nullptr;

  u8 frame[32] = {};
  // The first two pointers are the start and end of the data; the program returns their
  // difference, 32.
  xdp_buff xdp = {frame, frame + 32, frame};
  bpf_prog *x = must_load(BPF_PROG_TYPE_XDP, {ldx(BPF_W, 2, 1, 0), ldx(BPF_W, 0, 1, 4),
                                               insn(BPF_ALU64 | BPF_SUB | BPF_X, 0, 2, 0, 0), exit_insn()});
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(bpf_prog_run(x, &xdp), 32u);
  kfree(sk);
}

TEST_F(PacketProg, PrologueMakesAClonedPacketPrivateBeforeADirectWrite) {
  // Writes 0xee to the first packet byte when there is one.
  std::vector<bpf_insn> writer = {ldx(BPF_W, 2, 1, 76), ldx(BPF_W, 3, 1, 80), mov_x(4, 2), add_k(4, 1),
                                  jgt_x(4, 3, 1),       st(BPF_B, 2, 0, 0xee), mov_k(0, 0), exit_insn()};
  bpf_prog *p = must_load(BPF_PROG_TYPE_SCHED_CLS, writer);
  ASSERT_NE(p, nullptr);
  // An exact count of what loading adds to the program. A change in the instructions emitted for
  // the prologue or for the rewritten context accesses has to be followed here.
  EXPECT_EQ(p->len, writer.size() + 10);
  // A reader gets no prologue.
  bpf_prog *r = must_load(BPF_PROG_TYPE_SCHED_CLS, {ldx(BPF_W, 0, 1, 0), exit_insn()});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->len, 2u);

  skbuff *skb = packet(20);
  // The clone shares the packet's data until one of them gets a copy. It is not in the fixture's
  // list, so the test frees it.
  skbuff *clone = skb_clone(skb, GFP_KERNEL);
  ASSERT_NE(clone, nullptr);
  bpf_compute_data_end(skb);
  // A return of 0 alone does not prove the write, as a packet without data also gives 0; the byte
  // checked below does.
  EXPECT_EQ(bpf_prog_run(p, skb), 0u);
  EXPECT_FALSE(skb_cloned(skb));
  EXPECT_EQ(skb->data[0], 0xee);
  EXPECT_EQ(clone->data[0], 0) << "the clone's data is untouched";
  kfree_skb(clone);

  // When the head cannot be made private the program drops the packet.
  skbuff *shared = packet(20);
  clone = skb_clone(shared, GFP_KERNEL);
  bpf_compute_data_end(shared);
  // Makes the next kmalloc fail. It is set after the clone is made, or skb_clone would use up the
  // failure and the copy of the head would succeed.
  host::kmalloc_fail_nth(1);
  // The body can only return 0, so the 2, the drop verdict, shows that the prologue left before
  // the body ran.
  EXPECT_EQ(bpf_prog_run(p, shared), 2u);
  // Turns the forced failure off again, so that later allocations are not hit.
  host::kmalloc_fail_nth(0);
  EXPECT_TRUE(skb_cloned(shared));
  EXPECT_EQ(clone->data[0], 0);
  kfree_skb(clone);
}

// ---- Packet data helpers ----------------------------------------------------------------------

u64 ptr(const void *p) { return reinterpret_cast<uintptr_t>(p); }
// Helpers take their arguments as u64 register values, so addresses are passed as integers.
u64 skbp(const skbuff *s) { return reinterpret_cast<uintptr_t>(s); }
// Helpers return u64; as a signed value an error compares equal to its negative code.
s64 ret(u64 v) { return static_cast<s64>(v); }

TEST_F(PacketProg, LoadAndStoreBytes) {
  skbuff *skb = packet(40);
  u8 buf[8];
  // Bytes 30 to 37 of 40, so the read ends inside the packet; the next one, 8 bytes at 36, would
  // end at 44.
  EXPECT_EQ(ret(bpf_skb_load_bytes(skbp(skb), 30, ptr(buf), 8, 0)), 0);
  EXPECT_EQ(buf[0], 30);
  EXPECT_EQ(buf[7], 37);
  memset(buf, 0x5a, sizeof(buf));
  EXPECT_EQ(ret(bpf_skb_load_bytes(skbp(skb), 36, ptr(buf), 8, 0)), -EFAULT);
  EXPECT_EQ(buf[0], 0) << "a failed load clears the buffer";
  EXPECT_EQ(ret(bpf_skb_load_bytes(skbp(skb), 0x10000, ptr(buf), 1, 0)), -EFAULT);

  const u8 data[4] = {0xaa, 0xbb, 0xcc, 0xdd};
  u8 before[40];
  // A copy to prove that none of the three refused stores below wrote part of its data.
  memcpy(before, skb->data, 40);
  EXPECT_EQ(ret(bpf_skb_store_bytes(skbp(skb), 0x10000, ptr(data), 4, 0)), -EFAULT);
  // The last argument holds flags, and 4 is not one the helper accepts.
  EXPECT_EQ(ret(bpf_skb_store_bytes(skbp(skb), 0, ptr(data), 4, 4)), -EINVAL);
  // 38 + 4 = 42, two bytes past the end. The two bytes that would fit must not be written either.
  EXPECT_EQ(ret(bpf_skb_store_bytes(skbp(skb), 38, ptr(data), 4, 0)), -EFAULT);
  EXPECT_EQ(memcmp(before, skb->data, 40), 0) << "failed stores leave the packet";

  // With the complete sum kept: it still matches the data after an odd
  // store; the hash flag clears the hash.
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = csum_partial(skb->data, 40, 0);
  skb->hash = 0x1234;
  skb->sw_hash = 1;
  // Three bytes at offset 5: the first one is the second half of a 16-bit word, so the change to
  // the sum has to be shifted by a byte. With an even offset a missing shift would go unnoticed.
  EXPECT_EQ(ret(bpf_skb_store_bytes(skbp(skb), 5, ptr(data), 3, BPF_F_RECOMPUTE_CSUM | BPF_F_INVALIDATE_HASH)), 0);
  EXPECT_EQ(skb->data[5], 0xaa);
  EXPECT_EQ(skb->data[7], 0xcc);
  // Compared folded, because two 32-bit sums can differ and still stand for the same 16-bit
  // checksum.
  EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data, 40, 0)));
  EXPECT_EQ(skb->hash, 0u);
  EXPECT_EQ(skb->sw_hash, 0u);
}


// A 20-byte IPv4 header with a correct checksum at bytes 10-11.
void ipv4_header(u8 *h) {
  const u8 hdr[20] = {0x45, 0, 0, 48, 0x12, 0x34, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  memcpy(h, hdr, 20);
  // The checksum field is still 0 while the header is summed. The words add up to 0xeb78, and the
  // complement 0x1487 is stored.
  put_be16(csum_fold(csum_partial(h, 20, 0)), h + 10);
}

TEST_F(PacketProg, NetworkChecksumFixups) {
  // For each case the field in the header is changed by hand, which breaks the checksum, and the
  // helper has to repair it from the old and new value alone. Changing the identification from
  // 0x1234 to 0xbeef turns the checksum from 0x1487 into 0x67cb.
  struct {
    const char *what;
    int field;  // byte offset in the header of the changed value
    int size;   // 2 or 4, or 0 for a difference from bpf_csum_diff
  } const cases[] = {{"16-bit identification", 4, 2}, {"32-bit source address", 12, 4}, {"difference", 16, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    skbuff *skb = packet(14 + 20);
    u8 *h = skb->data + 14;
    ipv4_header(h);
    u32 from = c.size == 2 ? get_be16(h + c.field) : get_be32(h + c.field);
    u32 to = c.size == 2 ? 0xbeef : 0xc0a80101;
    if (c.size == 2)
      put_be16(static_cast<u16>(to), h + c.field);
    else
      put_be32(to, h + c.field);
    if (c.size) {
      // 24 is the checksum field: 14 bytes of link-layer header plus 10. The low bits of the flags
      // give the size of the changed value, 2 or 4.
      EXPECT_EQ(ret(bpf_l3_csum_replace(skbp(skb), 24, from, to, static_cast<u64>(c.size))), 0);
    } else {
      // bpf_csum_diff sums bytes as they lie in the packet, so both values are put into network
      // order first.
      __be32 f = cpu_to_be32(from), t = cpu_to_be32(to);
      u64 diff = bpf_csum_diff(ptr(&f), 4, ptr(&t), 4, 0);
      EXPECT_EQ(ret(bpf_l3_csum_replace(skbp(skb), 24, 0, diff, 0)), 0);
      // With size 0 the difference is passed in the "to" argument and "from" must be 0; the same
      // call with from = 1 is refused.
      EXPECT_EQ(ret(bpf_l3_csum_replace(skbp(skb), 24, 1, diff, 0)), -EINVAL);
    }
    // A header summed together with its correct checksum folds to 0.
    EXPECT_EQ(csum_fold(csum_partial(h, 20, 0)), 0) << "the header verifies";
  }
  skbuff *skb = packet(40);
  EXPECT_EQ(ret(bpf_l3_csum_replace(skbp(skb), 25, 0, 0, 2)), -EFAULT);
  EXPECT_EQ(ret(bpf_l3_csum_replace(skbp(skb), 0x10000, 0, 0, 2)), -EFAULT);
  EXPECT_EQ(ret(bpf_l3_csum_replace(skbp(skb), 24, 0, 0, 3)), -EINVAL);
  // 0x10 is a flag of the transport fix-up, used in the next test, and is refused here.
  EXPECT_EQ(ret(bpf_l3_csum_replace(skbp(skb), 24, 0, 0, 0x10)), -EINVAL);
  // The packet is 40 bytes long, so a two-byte field at 40 starts right behind it.
  EXPECT_EQ(ret(bpf_l3_csum_replace(skbp(skb), 40, 0, 0, 2)), -EFAULT);
  // The transport fix-up's field has the same bounds: odd, unaddressable, past the end.
  for (u64 off : {25ull, 0x10000ull, 40ull})
    EXPECT_EQ(ret(bpf_l4_csum_replace(skbp(skb), off, 0, 0, 2)), -EFAULT) << off;
}

TEST_F(PacketProg, TransportChecksumKeepsAZeroUdpChecksum) {
  skbuff *skb = udp4(8);
  // The UDP checksum is 6 bytes into the header at 34, which is the offset 40 passed below.
  u8 *sum = skb->data + 34 + 6;
  put_be16(0, sum);
  // Flag 0x20 alone: no checksum present, nothing changes.
  EXPECT_EQ(ret(bpf_l4_csum_replace(skbp(skb), 40, 0x1234, 0x1234, 0x20 | 2)), 0);
  EXPECT_EQ(get_be16(sum), 0);
  // With 0x40 the fix-up runs; a result of 0 is stored as 0xffff.
  EXPECT_EQ(ret(bpf_l4_csum_replace(skbp(skb), 40, 0x1234, 0x1234, 0x60 | 2)), 0);
  EXPECT_EQ(get_be16(sum), 0xffff);
  // A present checksum follows a change of a pseudo-header address.
  put_be16(0x1111, sum);
  EXPECT_EQ(ret(bpf_l4_csum_replace(skbp(skb), 40, 0x0a000001, 0x0a000002, 0x10 | 4)), 0);
  // The address grows by 1, so the sum grows by 1 and its complement drops by 1, from 0x1111 to
  // 0x1110.
  EXPECT_EQ(get_be16(sum), csum_fold(csum_add(csum_add(~csum_unfold(0x1111), ~0x0a000001u), 0x0a000002u)));
  // Size and "from" are 0 here, which is allowed, so the unknown flag is the reason for the
  // refusal.
  EXPECT_EQ(ret(bpf_l4_csum_replace(skbp(skb), 40, 0, 0, 0x80)), -EINVAL);
  EXPECT_EQ(ret(bpf_l4_csum_replace(skbp(skb), 40, 1, 0, 0)), -EINVAL);
}

TEST_F(PacketProg, ChecksumDifferenceAndUpdate) {
  u32 words[2] = {0x12345678, 0x9abcdef0};
  u32 complement = ~words[0];
  // With only an old value given, the difference is the sum of its complement: adding that to a
  // checksum takes the value out.
  EXPECT_EQ(static_cast<u32>(bpf_csum_diff(ptr(words), 4, 0, 0, 0)), csum_partial(&complement, 4, 0));
  // With only a new value given, the result is its plain sum, started from the seed 7.
  EXPECT_EQ(static_cast<u32>(bpf_csum_diff(0, 0, ptr(words), 8, 7)), csum_partial(words, 8, 7));
  // Sizes must be multiples of 4.
  EXPECT_EQ(ret(bpf_csum_diff(ptr(words), 2, 0, 0, 0)), -EINVAL);
  // 129 words are 516 bytes. Both sizes count together against a limit of 512: 256 + 260 is
  // refused and 256 + 256 is still accepted.
  static u32 big[129];
  EXPECT_EQ(ret(bpf_csum_diff(ptr(big), 256, ptr(big), 260, 0)), -EINVAL);
  EXPECT_NE(ret(bpf_csum_diff(ptr(big), 256, ptr(big), 256, 0)), -EINVAL);

  skbuff *skb = packet(20);
  skb->ip_summed = CHECKSUM_NONE;
  // Only a packet with a complete sum has something to update.
  EXPECT_EQ(ret(bpf_csum_update(skbp(skb), 5, 0, 0, 0)), -ENOTSUPP);
  skb->ip_summed = CHECKSUM_COMPLETE;
  // 0xfffffffe + 3 overflows 32 bits and leaves 1; the carry is added back in, which gives 2. A
  // plain addition would give 1.
  skb->csum = 0xfffffffe;
  EXPECT_EQ(bpf_csum_update(skbp(skb), 3, 0, 0, 0), 2u);
  EXPECT_EQ(skb->csum, 2u);
}

TEST_F(PacketProg, PullDataMakesTheHeadPrivateAndRefreshesTheEnd) {
  skbuff *skb = packet(30);
  skbuff *clone = skb_clone(skb, GFP_KERNEL);
  ASSERT_NE(clone, nullptr);
  // A length of 0 asks for no further data, but the head is still unshared and the end record
  // written.
  EXPECT_EQ(ret(bpf_skb_pull_data(skbp(skb), 0, 0, 0, 0)), 0);
  EXPECT_FALSE(skb_cloned(skb));
  EXPECT_EQ(reinterpret_cast<bpf_skb_data_end *>(skb->cb)->data_end, skb->data + 30);
  // The packet has only 30 bytes, so the 31st cannot be pulled.
  EXPECT_EQ(ret(bpf_skb_pull_data(skbp(skb), 31, 0, 0, 0)), -ENOMEM);
  kfree_skb(clone);
}

TEST_F(PacketProg, ChangeTail) {
  skbuff *skb = udp4(10);
  // The packet is 52 bytes and its transport header is at 34, so 34 is the shortest length
  // allowed, as the successful call below shows.
  EXPECT_EQ(ret(bpf_skb_change_tail(skbp(skb), 33, 0, 0, 0)), -EINVAL) << "below the transport header";
  EXPECT_EQ(ret(bpf_skb_change_tail(skbp(skb), 40, 1, 0, 0)), -EINVAL);
  EXPECT_EQ(ret(bpf_skb_change_tail(skbp(skb), 0x10000, 0, 0, 0)), -EINVAL) << "longer than any frame";
  skb->ip_summed = CHECKSUM_COMPLETE;
  EXPECT_EQ(ret(bpf_skb_change_tail(skbp(skb), 34, 0, 0, 0)), 0);
  EXPECT_EQ(skb->len, 34u);
  // The complete sum also covered the bytes that were cut off, so it no longer fits the packet and
  // is dropped.
  EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
  EXPECT_EQ(ret(bpf_skb_change_tail(skbp(skb), 200, 0, 0, 0)), 0);
  EXPECT_EQ(skb->len, 200u);
  EXPECT_EQ(skb->data[33], 33);
  // Bytes 34 to 51 held packet data before the cut. They must come back as zeros, like the new
  // bytes behind them.
  for (int i = 34; i < 200; i++)
    ASSERT_EQ(skb->data[i], 0) << "byte " << i;
  // The record has to follow the new length, and also the data if growing moved it to another
  // buffer; a program bounds its reads by it.
  EXPECT_EQ(reinterpret_cast<bpf_skb_data_end *>(skb->cb)->data_end, skb->data + 200);
  skb->encapsulation = 1;
  EXPECT_EQ(ret(bpf_skb_change_tail(skbp(skb), 100, 0, 0, 0)), -ENOTSUPP);
}

TEST_F(PacketProg, ChangeHead) {
  // Only 4 bytes of head room, so the 14 asked for below cannot be had without a new buffer.
  skbuff *skb = packet(20, 4);
  skb->protocol = htons(ETH_P_IP);
  // Head-room expansion fails: the packet stays.
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(ret(bpf_skb_change_head(skbp(skb), 14, 0, 0, 0)), -ENOMEM);
  host::kmalloc_fail_nth(0);
  EXPECT_EQ(skb->len, 20u);
  EXPECT_EQ(skb->data[0], 0);
  EXPECT_EQ(skb->data[19], 19);
  unsigned char *old_head = skb->head;
  EXPECT_EQ(ret(bpf_skb_change_head(skbp(skb), 14, 0, 0, 0)), 0);
  EXPECT_NE(skb->head, old_head);
  // 10 bytes are missing, rounded up to 64; after 14 of them are used at least 50 remain.
  EXPECT_GE(skb_headroom(skb), 50u) << "the missing room is rounded up to 64";
  EXPECT_EQ(skb->len, 34u);
  for (int i = 0; i < 14; i++)
    ASSERT_EQ(skb->data[i], 0);
  // The old byte 1, moved back by 14.
  EXPECT_EQ(skb->data[15], 1);
  EXPECT_EQ(skb_mac_header(skb), skb->data);
  // It was 14 bytes from the start of the data, and 14 more were put in front. The link-layer
  // header, in contrast, is moved to the new start.
  EXPECT_EQ(skb_network_offset(skb), 28) << "the network header stays with its bytes";
  EXPECT_EQ(ret(bpf_skb_change_head(skbp(skb), 14, 1, 0, 0)), -EINVAL);
  // 34 + 0xfffffff0 wraps to 18 in 32 bits, so a length check on the wrapped sum would let this
  // through.
  EXPECT_EQ(ret(bpf_skb_change_head(skbp(skb), 0xfffffff0u, 0, 0, 0)), -EINVAL);
}

TEST_F(PacketProg, AdjustRoomBehindTheNetworkHeader) {
  skbuff *skb = udp4(12);
  u8 orig[54];
  memcpy(orig, skb->data, 54);
  // Opens 8 zeroed bytes at offset 34, behind the 20-byte IPv4 header; the packet grows from 54 to
  // 62 bytes.
  EXPECT_EQ(ret(bpf_skb_adjust_room(skbp(skb), 8, 0, 0, 0)), 0);
  EXPECT_EQ(skb->len, 62u);
  EXPECT_EQ(memcmp(skb->data, orig, 34), 0) << "link-layer and base header in front";
  for (int i = 34; i < 42; i++)
    ASSERT_EQ(skb->data[i], 0) << "byte " << i;
  EXPECT_EQ(memcmp(skb->data + 42, orig + 34, 20), 0);
  EXPECT_EQ(skb_network_offset(skb), 14);
  EXPECT_EQ(skb_transport_offset(skb), 42) << "the transport header stays with its bytes";
  EXPECT_EQ(skb_mac_header(skb), skb->data);
  // A negative length takes room out at the same place, so this undoes the push and the packet
  // must match the copy byte for byte.
  EXPECT_EQ(ret(bpf_skb_adjust_room(skbp(skb), static_cast<u64>(-8), 0, 0, 0)), 0);
  EXPECT_EQ(skb->len, 54u);
  EXPECT_EQ(memcmp(skb->data, orig, 54), 0);

  // The arguments after the length are the mode and then the flags: this call has an unknown flag,
  // the next one an unknown mode.
  EXPECT_EQ(ret(bpf_skb_adjust_room(skbp(skb), 8, 0, 1, 0)), -EINVAL);
  EXPECT_EQ(ret(bpf_skb_adjust_room(skbp(skb), 8, 1, 0, 0)), -ENOTSUPP);
  EXPECT_EQ(ret(bpf_skb_adjust_room(skbp(skb), 4096, 0, 0, 0)), -EFAULT);
  // The IPv4 header is 20 bytes: nothing of the base header may go.
  EXPECT_EQ(ret(bpf_skb_adjust_room(skbp(skb), static_cast<u64>(-4), 0, 0, 0)), -ENOTSUPP);
  skb->protocol = htons(ETH_P_ARP);
  EXPECT_EQ(ret(bpf_skb_adjust_room(skbp(skb), 8, 0, 0, 0)), -ENOTSUPP);

  // A frame too short for the IPv4 header it claims: nothing is moved.
  skbuff *runt = packet(14 + 10);
  runt->protocol = htons(ETH_P_IP);
  // 34 bytes are needed to reach the end of the IPv4 header and the frame has 24.
  EXPECT_EQ(ret(bpf_skb_adjust_room(skbp(runt), 8, 0, 0, 0)), -ENOMEM);
  EXPECT_EQ(runt->len, 24u);
  EXPECT_EQ(ret(bpf_skb_change_proto(skbp(runt), htons(ETH_P_IPV6), 0, 0, 0)), 0)
      << "the link-layer header alone moves";
}

// The same one's-complement value (0 and 0xffff both stand for zero).
bool same_sum(u32 a, u32 b) { return csum_fold(a) % 0xffff == csum_fold(b) % 0xffff; }

// Room of every length taken out and put back behind the IPv4 header of a
// packet whose complete sum covers it: the bytes behind the room move by
// that length, and an odd one moves each of them to the other half of its
// 16-bit word. At ingress the sum starts behind the link-layer header.
TEST_F(PacketProg, AdjustRoomKeepsACompleteSumForEveryLength) {
  for (bool ingress : {false, true}) {
    filter_test::at_ingress = ingress;
    // Where the complete sum starts. Both lambdas use it, so the packet is built and checked over
    // the same range.
    unsigned int from = ingress ? 14 : 0;
    // Gives a new packet of 61 bytes with a fresh sum on each call. The transport header is left
    // unset, and the 27 bytes behind the IPv4 header give enough to take out up to 8.
    auto summed = [&] {
      skbuff *skb = packet(14 + 20 + 27);
      skb->protocol = htons(ETH_P_IP);
      skb->mac_len = 14;
      skb->ip_summed = CHECKSUM_COMPLETE;
      skb->csum = csum_partial(skb->data + from, static_cast<int>(skb->len - from), 0);
      return skb;
    };
    auto sum_holds = [&](const skbuff *skb) {
      return same_sum(skb->csum, csum_partial(skb->data + from, static_cast<int>(skb->len - from), 0));
    };
    for (u32 n = 1; n <= 8; n++) {
      SCOPED_TRACE(testing::Message() << n << (ingress ? " bytes at ingress" : " bytes"));
      skbuff *skb = summed();
      u8 orig[61];
      memcpy(orig, skb->data, sizeof(orig));
      // Widened to 64 bits before the sign change: negating the u32 1 would give 4294967295, a
      // huge push instead of a pop of one byte.
      ASSERT_EQ(ret(bpf_skb_adjust_room(skbp(skb), static_cast<u64>(-static_cast<s64>(n)), 0, 0, 0)), 0);
      ASSERT_EQ(skb->len, 61 - n);
      EXPECT_EQ(memcmp(skb->data, orig, 34), 0);
      EXPECT_EQ(memcmp(skb->data + 34, orig + 34 + n, 27 - n), 0);
      EXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE);
      EXPECT_TRUE(sum_holds(skb)) << "after the pop";

      // The pop shortened the first packet, so the push gets its own. orig still describes it,
      // because packet() fills in the same bytes.
      skb = summed();
      ASSERT_EQ(ret(bpf_skb_adjust_room(skbp(skb), n, 0, 0, 0)), 0);
      ASSERT_EQ(skb->len, 61 + n);
      EXPECT_EQ(memcmp(skb->data + 34 + n, orig + 34, 27), 0);
      EXPECT_TRUE(sum_holds(skb)) << "after the push";
    }
  }
  // A partial checksum whose field the pop moves is dropped.
  filter_test::at_ingress = false;
  skbuff *skb = packet(14 + 20 + 27);
  skb->protocol = htons(ETH_P_IP);
  skb->ip_summed = CHECKSUM_PARTIAL;
  // Counted from the start of the buffer, not of the data, hence the head room. The checksum field
  // is at 34 + 6 = 40, behind the 3 bytes that are taken out.
  skb->csum_start = static_cast<u16>(skb_headroom(skb) + 34);
  skb->csum_offset = 6;
  ASSERT_EQ(ret(bpf_skb_adjust_room(skbp(skb), static_cast<u64>(-3), 0, 0, 0)), 0);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
}

TEST_F(PacketProg, ChangeProtoTranslatesHeaderRoom) {
  skbuff *skb = udp4(4);
  // An IPv6 header is 20 bytes longer than a plain IPv4 one, so each segment has to carry 20 bytes
  // less for frames of the same size: 980, and 1000 again after the way back.
  skb_shinfo(skb)->gso_size = 1000;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  skb->hash = 5;
  u8 orig[46];
  memcpy(orig, skb->data, 46);
  // Only makes room: 20 zero bytes between the link-layer header and the old IPv4 header, which
  // stays as it is and now begins at 34. Writing the new header is up to the program.
  EXPECT_EQ(ret(bpf_skb_change_proto(skbp(skb), htons(ETH_P_IPV6), 0, 0, 0)), 0);
  EXPECT_EQ(skb->protocol, htons(ETH_P_IPV6));
  EXPECT_EQ(skb->len, 66u);
  EXPECT_EQ(memcmp(skb->data, orig, 14), 0);
  for (int i = 14; i < 34; i++)
    ASSERT_EQ(skb->data[i], 0);
  EXPECT_EQ(memcmp(skb->data + 34, orig + 14, 32), 0);
  EXPECT_EQ(skb_shinfo(skb)->gso_size, 980);
  // The added flag marks the segmentation data as unverified, so that it is checked again before
  // use.
  EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_TCPV6 | SKB_GSO_DODGY);
  // The hash was for the old headers.
  EXPECT_EQ(skb->hash, 0u);
  // Takes the same 20 bytes out again, so the original bytes are back without a header being
  // rebuilt.
  EXPECT_EQ(ret(bpf_skb_change_proto(skbp(skb), htons(ETH_P_IP), 0, 0, 0)), 0);
  EXPECT_EQ(skb->len, 46u);
  EXPECT_EQ(memcmp(skb->data, orig, 46), 0);
  EXPECT_EQ(skb_shinfo(skb)->gso_size, 1000);
  // The packet is IPv4 already, and there is no translation from a protocol to itself.
  EXPECT_EQ(ret(bpf_skb_change_proto(skbp(skb), htons(ETH_P_IP), 0, 0, 0)), -ENOTSUPP);
  EXPECT_EQ(ret(bpf_skb_change_proto(skbp(skb), htons(ETH_P_IPV6), 1, 0, 0)), -EINVAL);
}

TEST_F(PacketProg, PacketTypeAndHash) {
  skbuff *skb = packet(20);
  skb->pkt_type = PACKET_HOST;
  EXPECT_EQ(ret(bpf_skb_change_type(skbp(skb), PACKET_OTHERHOST, 0, 0, 0)), 0);
  EXPECT_EQ(skb->pkt_type, PACKET_OTHERHOST);
  EXPECT_EQ(ret(bpf_skb_change_type(skbp(skb), PACKET_OUTGOING, 0, 0, 0)), -EINVAL);
  // Both ends of the change are checked: a packet cannot be made outgoing, and one that is
  // outgoing cannot be changed to another type.
  skb->pkt_type = PACKET_OUTGOING;
  EXPECT_EQ(ret(bpf_skb_change_type(skbp(skb), PACKET_HOST, 0, 0, 0)), -EINVAL);

  EXPECT_EQ(ret(bpf_set_hash(skbp(skb), 0xabcd, 0, 0, 0)), 0);
  EXPECT_EQ(skb->hash, 0xabcdu);
  // With both marks set the hash counts as computed, and the recalculation below returns it
  // instead of hashing the packet.
  EXPECT_TRUE(skb->sw_hash && skb->l4_hash);
  EXPECT_EQ(bpf_get_hash_recalc(skbp(skb), 0, 0, 0, 0), 0xabcdu) << "a software hash is kept";
  EXPECT_EQ(ret(bpf_set_hash_invalid(skbp(skb), 0, 0, 0, 0)), 0);
  EXPECT_EQ(skb->hash, 0u);
  EXPECT_FALSE(skb->sw_hash || skb->l4_hash);
}

TEST_F(PacketProg, VlanPushAndPopKeepTheSumAtIngress) {
  skbuff *skb = packet(40);
  skb->protocol = htons(ETH_P_IP);
  skb->mac_len = 14;
  // Without an earlier tag the new one is held beside the packet in vlan_proto and vlan_tci, with
  // 0x1000 marking it as present; the frame itself does not grow.
  EXPECT_EQ(ret(bpf_skb_vlan_push(skbp(skb), 0x1234, 100, 0, 0)), 0);
  EXPECT_EQ(skb->vlan_proto, htons(ETH_P_8021Q)) << "an unknown protocol is taken as 802.1Q";
  EXPECT_EQ(skb->vlan_tci, 0x1000 | 100);
  // A second push writes the first tag into the frame; at ingress the
  // complete sum covers what follows the link-layer header.
  filter_test::at_ingress = true;
  // Steps over the link-layer header so that the sum covers the 26 bytes behind it, then goes
  // back, as the helpers expect the data to start at that header.
  __skb_pull(skb, 14);
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = csum_partial(skb->data, static_cast<int>(skb->len), 0);
  __skb_push(skb, 14);
  EXPECT_EQ(ret(bpf_skb_vlan_push(skbp(skb), htons(ETH_P_8021AD), 200, 0, 0)), 0);
  EXPECT_EQ(skb->vlan_proto, htons(ETH_P_8021AD));
  // The 4 bytes of the first tag went into the frame at offset 12. They count as link-layer
  // header, so mac_len is 18 and the sum still covers 44 - 18 = 26 bytes.
  EXPECT_EQ(skb->len, 44u);
  EXPECT_EQ(get_be16(skb->data + 12), 0x8100);
  EXPECT_EQ(skb->mac_len, 18);
  EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data + 18, 26, 0)))
      << "the sum still covers the bytes behind the link-layer header";
  EXPECT_EQ(reinterpret_cast<bpf_skb_data_end *>(skb->cb)->data_end, skb->data + 44);
  // The pop drops the outer tag and takes the one in the frame out of band.
  EXPECT_EQ(ret(bpf_skb_vlan_pop(skbp(skb), 0, 0, 0, 0)), 0);
  // Tag 200 is gone and tag 100, taken out of the frame, is now the one held beside the packet;
  // the frame is back to 40 bytes.
  EXPECT_EQ(skb->vlan_tci, 0x1000 | 100);
  EXPECT_EQ(skb->len, 40u);
  EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data + 14, 26, 0)));
  // No tag is left in the frame, so this pop only clears the one held beside the packet.
  EXPECT_EQ(ret(bpf_skb_vlan_pop(skbp(skb), 0, 0, 0, 0)), 0);
  EXPECT_FALSE(skb_vlan_tag_present(skb));
}

}  // namespace
}  // namespace zavik
