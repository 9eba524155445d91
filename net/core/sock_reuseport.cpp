// SO_REUSEPORT groups. Membership changes are serialised by one lock with
// bottom halves disabled; selection reads the group under RCU, and a new
// member's slot is written before the count grows.
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <zavik/bottom_half.h>
#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/kernel.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>
#include <zavik/string.h>

namespace zavik {

namespace {

DEFINE_SPINLOCK(reuseport_lock);

// Serialises membership changes against each other and the receive path.
class reuseport_guard {
 public:
  [[nodiscard]] reuseport_guard() { spin_lock(&reuseport_lock); }
  ~reuseport_guard() { spin_unlock(&reuseport_lock); }
  reuseport_guard(const reuseport_guard &) = delete;
  reuseport_guard &operator=(const reuseport_guard &) = delete;

 private:
  bh_guard bh_;
};

// An array left behind by growth: its program went to the new one.
void reuseport_free_array_rcu(rcu_head *head) { kfree(container_of(head, sock_reuseport, rcu)); }

sock_reuseport *__reuseport_alloc(unsigned int max_socks) {
  size_t size = sizeof(sock_reuseport) + sizeof(sock *) * max_socks;
  auto *reuse = static_cast<sock_reuseport *>(kzalloc(size, GFP_ATOMIC));
  if (!reuse)
    return nullptr;
  reuse->max_socks = static_cast<u16>(max_socks);
  return reuse;
}

// A full group's members and program in an array of twice the capacity;
// the old array goes after a grace period, the program stays shared.
sock_reuseport *reuseport_grow(sock_reuseport *reuse) {
  u32 more_socks_size = static_cast<u32>(reuse->max_socks) * 2;
  if (more_socks_size > 0xffff)
    return nullptr;
  sock_reuseport *more_reuse = __reuseport_alloc(more_socks_size);
  if (!more_reuse)
    return nullptr;
  more_reuse->num_socks = reuse->num_socks;
  more_reuse->prog = reuse->prog;
  memcpy(more_reuse->socks, reuse->socks, reuse->num_socks * sizeof(sock *));
  for (unsigned int i = 0; i < reuse->num_socks; ++i)
    rcu_assign_pointer(reuse->socks[i]->reuseport_cb, more_reuse);
  call_rcu(&reuse->rcu, reuseport_free_array_rcu);
  return more_reuse;
}

void reuseport_free_rcu(rcu_head *head) {
  sock_reuseport *reuse = container_of(head, sock_reuseport, rcu);
  if (reuse->prog)
    bpf_prog_destroy(reuse->prog);
  kfree(reuse);
}

// The program's choice for a packet whose transport payload starts hdr_len
// bytes into the data; none when it names no member or the packet cannot
// be prepared.
sock *run_bpf(sock_reuseport *reuse, u16 socks, bpf_prog *prog, skbuff *skb, int hdr_len) {
  skbuff *nskb = nullptr;
  if (skb_shared(skb)) {
    nskb = skb_clone(skb, GFP_ATOMIC);
    if (!nskb)
      return nullptr;
    skb = nskb;
  }
  if (!pskb_pull(skb, static_cast<unsigned int>(hdr_len))) {
    kfree_skb(nskb);
    return nullptr;
  }
  unsigned int index = bpf_prog_run_save_cb(prog, skb);
  __skb_push(skb, static_cast<unsigned int>(hdr_len));
  consume_skb(nskb);
  if (index >= socks)
    return nullptr;
  return reuse->socks[index];
}

}  // namespace

int reuseport_alloc(sock *sk) {
  reuseport_guard guard;
  // A socket that already has a group (a reattach) keeps it.
  if (rcu_dereference_protected(sk->reuseport_cb, 1))
    return 0;
  sock_reuseport *reuse = __reuseport_alloc(REUSEPORT_INIT_SOCKS);
  if (!reuse)
    return -ENOMEM;
  reuse->socks[0] = sk;
  reuse->num_socks = 1;
  rcu_assign_pointer(sk->reuseport_cb, reuse);
  return 0;
}

int reuseport_add_sock(sock *sk, sock *sk2) {
  if (!rcu_access_pointer(sk2->reuseport_cb)) {
    int err = reuseport_alloc(sk2);
    if (err)
      return err;
  }
  reuseport_guard guard;
  sock_reuseport *reuse = rcu_dereference_protected(sk2->reuseport_cb, 1);
  sock_reuseport *old_reuse = rcu_dereference_protected(sk->reuseport_cb, 1);
  if (old_reuse && old_reuse->num_socks != 1)
    return -EBUSY;
  if (reuse->num_socks == reuse->max_socks) {
    reuse = reuseport_grow(reuse);
    if (!reuse)
      return -ENOMEM;
  }
  reuse->socks[reuse->num_socks] = sk;
  // The slot is written before the count that covers it.
  barrier();
  reuse->num_socks++;
  rcu_assign_pointer(sk->reuseport_cb, reuse);
  if (old_reuse)
    call_rcu(&old_reuse->rcu, reuseport_free_rcu);
  return 0;
}

void reuseport_detach_sock(sock *sk) {
  reuseport_guard guard;
  sock_reuseport *reuse = rcu_dereference_protected(sk->reuseport_cb, 1);
  if (!reuse)
    return;
  rcu_assign_pointer(sk->reuseport_cb, nullptr);
  for (unsigned int i = 0; i < reuse->num_socks; i++) {
    if (reuse->socks[i] == sk) {
      reuse->socks[i] = reuse->socks[reuse->num_socks - 1];
      reuse->num_socks--;
      if (reuse->num_socks == 0)
        call_rcu(&reuse->rcu, reuseport_free_rcu);
      break;
    }
  }
}

sock *reuseport_select_sock(sock *sk, u32 hash, skbuff *skb, int hdr_len) {
  sock *sk2 = nullptr;
  rcu_read_guard rcu;
  sock_reuseport *reuse = rcu_dereference(sk->reuseport_cb);
  if (reuse) {
    bpf_prog *prog = rcu_dereference(reuse->prog);
    u16 socks = reuse->num_socks;
    barrier();
    if (socks) {
      if (prog && skb)
        sk2 = run_bpf(reuse, socks, prog, skb, hdr_len);
      else
        sk2 = reuse->socks[(static_cast<u64>(hash) * socks) >> 32];
    }
  }
  return sk2;
}

bpf_prog *reuseport_attach_prog(sock *sk, bpf_prog *prog) {
  reuseport_guard guard;
  sock_reuseport *reuse = rcu_dereference_protected(sk->reuseport_cb, 1);
  bpf_prog *old_prog = rcu_dereference_protected(reuse->prog, 1);
  rcu_assign_pointer(reuse->prog, prog);
  return old_prog;
}

}  // namespace zavik
