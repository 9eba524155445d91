// Generic XDP in the receive core over the real sources: a program attached
// to a device that has already received traffic (so the core knows it as
// a device needing none of its rarer steps) sees the next frame, and
// detaching it lets frames through again.
#include <gtest/gtest.h>
#include <net/dev_core.h>
#include <net/xdp.h>
#include <string.h>
#include <zavik/bpf_verifier.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>

#include <vector>

namespace zavik {
namespace filter_test {
extern bool privileged;
}  // namespace filter_test

int generic_xdp_install(net_device *dev, void *request);

// Attaching by descriptor, redirects and the warning about an unknown
// action are not reached here.
bpf_prog *bpf_prog_get_type(u32, u32) { return ERR_PTR<bpf_prog>(-EBADF); }
int xdp_do_generic_redirect(net_device *, skbuff *, bpf_prog *) { return -EOPNOTSUPP; }
void bpf_warn_invalid_xdp_action(u32) { ADD_FAILURE() << "an unknown action"; }

namespace {

int delivered;
int count_ip(skbuff *skb, net_device *, packet_type *, net_device *) {
  delivered++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

int drop_xmit(skbuff *skb, net_device *) {
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops plain_ops = {.ndo_start_xmit = drop_xmit};

// A program of the XDP type returning action, through the verifier.
bpf_prog *xdp_returning(u32 action) {
  const bpf_insn insns[] = {bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, static_cast<s32>(action)),
                            bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)};
  bpf_prog *p = bpf_prog_alloc(bpf_prog_size(2), 0);
  p->len = 2;
  memcpy(p->insnsi, insns, sizeof(insns));
  p->type = BPF_PROG_TYPE_XDP;
  p->aux->ops = bpf_prog_type_ops(BPF_PROG_TYPE_XDP);
  bpf_attr attr;
  memset(&attr, 0, sizeof(attr));
  EXPECT_EQ(bpf_check(&p, &attr), 0);
  int err = 0;
  p = bpf_prog_select_runtime(p, &err);
  EXPECT_EQ(err, 0);
  return p;
}

class GenericXdp : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    skb_init();
    ASSERT_EQ(net_dev_core_init(), 0);
  }
  void SetUp() override {
    filter_test::privileged = true;
    delivered = 0;
    ::strcpy(dev.name, "xdp0");
    dev.ifindex = 40;
    INIT_LIST_HEAD(&dev.ptype_all);
    INIT_LIST_HEAD(&dev.ptype_specific);
    INIT_LIST_HEAD(&dev.napi_list);
    INIT_LIST_HEAD(&dev.adj_list.upper);
    INIT_LIST_HEAD(&dev.adj_list.lower);
    dev.flags = IFF_UP | IFF_BROADCAST;
    set_bit(__LINK_STATE_START, &dev.state);
    dev.netdev_ops = &plain_ops;
    dev.type = ARPHRD_ETHER;
    dev.hard_header_len = ETH_HLEN;
    dev.addr_len = ETH_ALEN;
    dev.dev_addr = addr;
    ::memset(dev.broadcast, 0xff, ETH_ALEN);
    dev.pcpu_refcnt = &refs;
    dev.mtu = 1500;
    dev_add_pack(&handler);
  }
  void TearDown() override {
    dev_remove_pack(&handler);
    for (bpf_prog *p : progs)
      __bpf_prog_free(p);
  }
  // Hands a broadcast IPv4 frame to the receive core as the driver would.
  void receive() {
    skbuff *skb = alloc_skb(128, GFP_ATOMIC);
    skb_reserve(skb, 32);
    u8 *h = static_cast<u8 *>(skb_put(skb, ETH_HLEN + 46));
    ::memset(h, 0, ETH_HLEN + 46);
    ::memset(h, 0xff, ETH_ALEN);
    const u8 src[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x77};
    ::memcpy(h + ETH_ALEN, src, ETH_ALEN);
    h[12] = 0x08;
    h[ETH_HLEN] = 0x45;
    skb->protocol = eth_type_trans(skb, &dev);
    (void)netif_receive_skb(skb);
  }
  int attach(bpf_prog *prog) {
    netdev_xdp xdp{};
    xdp.command = XDP_SETUP_PROG;
    xdp.prog = prog;
    return generic_xdp_install(&dev, &xdp);
  }

  unsigned char addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x40};
  int refs = 1;
  net_device dev{};
  packet_type handler = {.type = htons(ETH_P_IP), .func = count_ip};
  std::vector<bpf_prog *> progs;
};

TEST_F(GenericXdp, AProgramAttachedAfterTrafficSeesTheNextFrame) {
  receive();
  receive();
  ASSERT_EQ(delivered, 2);
  bpf_prog *drop = xdp_returning(XDP_DROP), *pass = xdp_returning(XDP_PASS);
  progs = {drop, pass};
  ASSERT_EQ(attach(drop), 0);
  receive();
  EXPECT_EQ(delivered, 2) << "the frame passed the dropping program";
  // Replaced by one that passes, then detached: frames come through.
  ASSERT_EQ(attach(pass), 0);
  receive();
  EXPECT_EQ(delivered, 3);
  ASSERT_EQ(attach(drop), 0);
  receive();
  EXPECT_EQ(delivered, 3);
  ASSERT_EQ(attach(nullptr), 0);
  receive();
  receive();
  EXPECT_EQ(delivered, 5);
  EXPECT_EQ(dev.xdp_prog, nullptr);
}

}  // namespace
}  // namespace zavik
