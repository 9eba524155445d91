// The bpf call's test run: a loaded program runs a given number of times on a
// packet user space supplies, and the call reports its result, the packet as
// the program left it and the mean time of one run.
#include <net/net_namespace.h>
#include <net/xdp.h>
#include <zavik/bpf.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/math64.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/nsproxy.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>
#include <asm/page.h>

namespace zavik {

namespace {

// In front of the packet: the usual receive headroom plus 2 bytes that align
// the network header; behind it, room for the shared record.
constexpr unsigned int SKB_RUN_HEADROOM = 64 + 2, XDP_RUN_HEADROOM = 256 + 2;

void __user *user_ptr(u64 v) { return reinterpret_cast<void __user *>(static_cast<uintptr_t>(v)); }

u32 bpf_test_run(const bpf_prog *prog, void *ctx, u32 repeat, u32 *duration) {
  u32 ret = 0;
  u64 spent = 0;
  if (!repeat)
    repeat = 1;
  u64 start = ktime_get_ns();
  for (u32 i = 0; i < repeat; i++) {
    {
      rcu_read_guard guard;
      ret = bpf_prog_run(prog, ctx);
    }
    if (need_resched()) {
      if (signal_pending(current))
        break;
      spent += ktime_get_ns() - start;
      cond_resched();
      start = ktime_get_ns();
    }
  }
  spent += ktime_get_ns() - start;
  spent = div_u64(spent, repeat);
  *duration = spent > 0xffffffffULL ? 0xffffffffu : static_cast<u32>(spent);
  return ret;
}

int bpf_test_finish(const bpf_attr *kattr, bpf_attr __user *uattr, const void *data, u32 size, u32 retval,
                    u32 duration) {
  void __user *data_out = user_ptr(kattr->test.data_out);
  if (data_out && copy_to_user(data_out, data, size))
    return -EFAULT;
  if (copy_to_user(&uattr->test.data_size_out, &size, sizeof(size)) ||
      copy_to_user(&uattr->test.retval, &retval, sizeof(retval)) ||
      copy_to_user(&uattr->test.duration, &duration, sizeof(duration)))
    return -EFAULT;
  return 0;
}

u8 *bpf_test_init(const bpf_attr *kattr, u32 size, u32 headroom, u32 tailroom) {
  if (size < ETH_HLEN || size > PAGE_SIZE - headroom - tailroom)
    return ERR_PTR<u8>(-EINVAL);
  auto *data = static_cast<u8 *>(kzalloc(size + headroom + tailroom, GFP_USER));
  if (!data)
    return ERR_PTR<u8>(-ENOMEM);
  if (copy_from_user(data + headroom, user_ptr(kattr->test.data_in), size)) {
    kfree(data);
    return ERR_PTR<u8>(-EFAULT);
  }
  return data;
}

}  // namespace

int bpf_prog_test_run_skb(bpf_prog *prog, const void *attr, void *uattr_arg) {
  const auto *kattr = static_cast<const bpf_attr *>(attr);
  auto *uattr = static_cast<bpf_attr __user *>(uattr_arg);
  bool is_l2 = false, is_direct_pkt_access = false;
  switch (prog->type) {
  case 3:  // classifier
  case 4:  // action
    is_l2 = true;
    [[fallthrough]];
  case 10:  // light-weight tunnel input, output and transmit
  case 11:
  case 12:
    is_direct_pkt_access = true;
    break;
  default:
    break;
  }
  u32 size = kattr->test.data_size_in;
  u8 *data = bpf_test_init(kattr, size, SKB_RUN_HEADROOM, SKB_SHINFO_SIZE);
  if (IS_ERR(data))
    return PTR_ERR<int>(data);
  skbuff *skb = build_skb(data, 0);
  if (!skb) {
    kfree(data);
    return -ENOMEM;
  }
  skb_reserve(skb, SKB_RUN_HEADROOM);
  __skb_put(skb, size);
  skb->protocol = eth_type_trans(skb, current->nsproxy->net_ns->loopback_dev);
  skb_reset_network_header(skb);
  if (is_l2)
    __skb_push(skb, ETH_HLEN);
  if (is_direct_pkt_access)
    bpf_compute_data_end(skb);
  u32 duration;
  u32 retval = bpf_test_run(prog, skb, kattr->test.repeat, &duration);
  if (!is_l2)
    __skb_push(skb, ETH_HLEN);
  size = skb->len;
  // The program may not leave the buffer paged; only its linear part is there to copy.
  if (WARN_ON_ONCE(skb_is_nonlinear(skb)))
    size = skb_headlen(skb);
  int ret = bpf_test_finish(kattr, uattr, skb->data, size, retval, duration);
  kfree_skb(skb);
  return ret;
}

int bpf_prog_test_run_xdp(bpf_prog *prog, const void *attr, void *uattr_arg) {
  const auto *kattr = static_cast<const bpf_attr *>(attr);
  auto *uattr = static_cast<bpf_attr __user *>(uattr_arg);
  u32 size = kattr->test.data_size_in;
  u8 *data = bpf_test_init(kattr, size, XDP_RUN_HEADROOM, 0);
  if (IS_ERR(data))
    return PTR_ERR<int>(data);
  xdp_buff xdp;
  xdp.data_hard_start = data;
  xdp.data = data + XDP_RUN_HEADROOM;
  xdp.data_end = data + XDP_RUN_HEADROOM + size;
  u32 duration;
  u32 retval = bpf_test_run(prog, &xdp, kattr->test.repeat, &duration);
  if (xdp.data != data + XDP_RUN_HEADROOM)
    size = static_cast<u32>(static_cast<u8 *>(xdp.data_end) - static_cast<u8 *>(xdp.data));
  int ret = bpf_test_finish(kattr, uattr, xdp.data, size, retval, duration);
  kfree(data);
  return ret;
}

}  // namespace zavik
