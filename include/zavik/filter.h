// Socket filters: the classic instruction format, its checker and its
// conversion into eBPF, attaching, detaching and reading back a socket's
// filter, and the filter run on receive (net/core/filter.cpp).
#pragma once

#include <zavik/atomic.h>
#include <zavik/bpf.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>

namespace zavik {

struct sock;
struct skbuff;

// One classic instruction, 8 bytes.
struct sock_filter {
  u16 code;
  u8 jt;
  u8 jf;
  u32 k;
};
static_assert(sizeof(sock_filter) == 8, "a classic instruction is 8 bytes");

// The program descriptor of the attach options: the count and a pointer to
// the instructions, 8 bytes on this 32-bit system.
struct sock_fprog {
  u16 len;
  sock_filter __user *filter;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(sock_fprog) == 8, "the program descriptor is 8 bytes");
#endif

// A classic program in kernel memory (also the saved copy of a filter).
struct sock_fprog_kern {
  u16 len;
  sock_filter *filter;
};

inline sock_filter *bpf_prog_classic(bpf_prog *fp) { return reinterpret_cast<sock_filter *>(fp->insnsi); }

inline constexpr unsigned int BPF_MAXINSNS = 4096;
inline constexpr int BPF_MEMWORDS = 16;
inline constexpr u8 BPF_A = 0x10;  // RET's source: the accumulator
inline constexpr u8 BPF_TAX = 0x00, BPF_TXA = 0x80;

// Ancillary loads: absolute loads at SKF_AD_OFF + n read packet metadata.
inline constexpr u32 SKF_AD_OFF = 0xFFFFF000;
enum : u32 {
  SKF_AD_PROTOCOL = 0,
  SKF_AD_PKTTYPE = 4,
  SKF_AD_IFINDEX = 8,
  SKF_AD_NLATTR = 12,
  SKF_AD_NLATTR_NEST = 16,
  SKF_AD_MARK = 20,
  SKF_AD_QUEUE = 24,
  SKF_AD_HATYPE = 28,
  SKF_AD_RXHASH = 32,
  SKF_AD_CPU = 36,
  SKF_AD_ALU_XOR_X = 40,
  SKF_AD_VLAN_TAG = 44,
  SKF_AD_VLAN_TAG_PRESENT = 48,
  SKF_AD_PAY_OFFSET = 52,
  SKF_AD_RANDOM = 56,
  SKF_AD_VLAN_TPID = 60,
  SKF_AD_MAX = 64,
};

// A socket's attached filter, shared by a listener and its clones.
struct sk_filter {
  atomic_t refcnt;
  rcu_head rcu;
  bpf_prog *prog;
};

// The per-program-type operation record the verifier and the types share.
struct helper_proto;
struct ctx_access_info;
struct bpf_verifier_ops {
  const helper_proto *(*get_func_proto)(int func_id);
  bool (*is_valid_access)(int off, int size, int type, ctx_access_info *info);
  int (*gen_prologue)(bpf_insn *insn, bool direct_write, const bpf_prog *prog);
  u32 (*convert_ctx_access)(int type, const bpf_insn *src, bpf_insn *dst, bpf_prog *prog, u32 *target_size);
  int (*test_run)(bpf_prog *prog, const void *kattr, void *uattr);
};

// Checks a classic program (0 or -EINVAL).
[[nodiscard]] int bpf_check_classic(const sock_filter *filter, unsigned int flen);
// Converts a classic program: with new_prog NULL only *new_len is computed.
[[nodiscard]] int bpf_convert_filter(sock_filter *prog, int len, bpf_prog *new_prog, int *new_len);
// From kernel memory, without a saved copy.
[[nodiscard]] int bpf_prog_create(bpf_prog **pfp, const sock_fprog_kern *fprog);
using bpf_aux_classic_check_t = int (*)(sock_filter *filter, unsigned int flen);
// From user memory; save keeps a copy of the classic program for read-back.
[[nodiscard]] int bpf_prog_create_from_user(bpf_prog **pfp, const sock_fprog *fprog,
                                            bpf_aux_classic_check_t trans, bool save_orig);
void bpf_prog_destroy(bpf_prog *fp);
// The processor's classic compiler: it marks the program jited when it made
// an image (the default makes none).
void bpf_jit_compile(bpf_prog *fp);

int sk_attach_filter(const sock_fprog *fprog, struct sock *sk);
int sk_attach_bpf(u32 ufd, struct sock *sk);
int sk_reuseport_attach_filter(const sock_fprog *fprog, struct sock *sk);
int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk);
int sk_detach_filter(struct sock *sk);
int sk_get_filter(struct sock *sk, sock_filter __user *filter, unsigned int len);
// Runs prog on skb; the 20 bytes of the control block the program may use
// (its `cb` words) are zeroed for it and restored after.
unsigned int bpf_prog_run_save_cb(const bpf_prog *prog, skbuff *skb);
// Runs the filter on receive: 0 keeps the (possibly trimmed) packet, a
// negative error drops it.
int sk_filter_trim_cap(struct sock *sk, skbuff *skb, unsigned int cap);
inline int sk_filter_run(struct sock *sk, skbuff *skb) { return sk_filter_trim_cap(sk, skb, 1); }
bool sk_filter_charge(struct sock *sk, sk_filter *fp);
void sk_filter_uncharge(struct sock *sk, sk_filter *fp);

// The helpers converted programs call.
u64 __skb_get_nlattr(u64 ctx, u64 a, u64 x, u64, u64);
u64 __skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64);
u64 __skb_get_pay_offset(u64 ctx, u64, u64, u64, u64);
u64 __get_raw_cpu_id(u64, u64, u64, u64, u64);
u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64);

}  // namespace zavik
