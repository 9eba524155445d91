// The bpf system call as a kernel thread makes it (its "user" pointers are
// kernel memory): a device map losing a device that is unregistered, program
// descriptors made by hand, the generic helpers, and the instruction counts
// of a hash lookup through the call, of a trie lookup among 1000 prefixes
// and of the load of a 1000-instruction program, and the board's time of
// the slowest chain of diamonds the verifier walks (the "bench" target).
#include <net/dev_core.h>
#include <zavik/bpf.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/fdtable.h>
#include <zavik/filter.h>
#include <zavik/fs.h>
#include <zavik/namei.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>

#include "user_program.h"

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_umount(char __user *name, int flags);

namespace {

u64 ptr(const void *p) { return static_cast<u64>(reinterpret_cast<uintptr_t>(p)); }

long map_create(u32 type, u32 key_size, u32 value_size, u32 max_entries, u32 flags = 0) {
  bpf_attr a;
  memset(&a, 0, sizeof(a));
  a.create.map_type = type;
  a.create.key_size = key_size;
  a.create.value_size = value_size;
  a.create.max_entries = max_entries;
  a.create.map_flags = flags;
  return sys_bpf(0, &a, sizeof(a));
}

long elem(int cmd, long fd, const void *key, void *value, u64 flags = 0) {
  bpf_attr a;
  memset(&a, 0, sizeof(a));
  a.elem.map_fd = static_cast<u32>(fd);
  a.elem.key = ptr(key);
  a.elem.value = ptr(value);
  a.elem.flags = flags;
  return sys_bpf(cmd, &a, sizeof(a));
}

int st_xmit(skbuff *skb, net_device *) {
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops st_ops = {.ndo_start_xmit = st_xmit};
void st_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &st_ops;
}

}  // namespace

// A device that goes leaves every slot of every device map that held it.
ZAVIK_SELFTEST(bpf_devmap_unregister, selftest_stage::late) {
  SELFTEST_CHECK(uaccess_kernel());
  net_device *dev = alloc_netdev(0, "stbpf%d", NET_NAME_ENUM, st_setup);
  SELFTEST_CHECK(dev != nullptr);
  rtnl_lock();
  int err = register_netdevice(dev);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  long fd = map_create(BPF_MAP_TYPE_DEVMAP, 4, 4, 4);
  long other = map_create(BPF_MAP_TYPE_DEVMAP, 4, 4, 1);
  SELFTEST_CHECK(fd >= 0 && other >= 0);
  u32 ifindex = static_cast<u32>(dev->ifindex), lo = 1, got = 0;
  u32 k0 = 0, k2 = 2, k3 = 3;
  SELFTEST_CHECK_EQ(elem(2, fd, &k2, &ifindex), 0);
  SELFTEST_CHECK_EQ(elem(2, fd, &k3, &ifindex), 0);
  SELFTEST_CHECK_EQ(elem(2, fd, &k0, &lo), 0);
  SELFTEST_CHECK_EQ(elem(2, other, &k0, &ifindex), 0);
  SELFTEST_CHECK_EQ(elem(1, fd, &k2, &got), 0);
  SELFTEST_CHECK_EQ(got, ifindex);

  rtnl_lock();
  unregister_netdevice(dev);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(elem(1, fd, &k2, &got), -ENOENT);
  SELFTEST_CHECK_EQ(elem(1, fd, &k3, &got), -ENOENT);
  SELFTEST_CHECK_EQ(elem(1, other, &k0, &got), -ENOENT);
  SELFTEST_CHECK_EQ(elem(1, fd, &k0, &got), 0);
  SELFTEST_CHECK_EQ(got, 1u);
  free_netdev(dev);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(other)), 0);
  return 0;
}

namespace {

// A program made by hand, of any type: two instructions returning 0.
bpf_prog *hand_made_prog(u32 type) {
  bpf_prog *p = bpf_prog_alloc(bpf_prog_size(2), 0);
  if (!p)
    return nullptr;
  p->len = 2;
  p->type = type;
  p->insnsi[0] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0);
  p->insnsi[1] = bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
  p->bpf_func = bpf_interpreters[0];
  atomic_set(&p->aux->refcnt, 1);
  return p;
}

long info_by_fd(long fd, void *info, u32 len, u32 *len_out) {
  bpf_attr a;
  memset(&a, 0, sizeof(a));
  a.info.bpf_fd = static_cast<u32>(fd);
  a.info.info_len = len;
  a.info.info = ptr(info);
  long r = sys_bpf(15, &a, sizeof(a));
  *len_out = a.info.info_len;
  return r;
}

}  // namespace

// Program descriptors: the information record and a program array that
// binds to the first program's type.
ZAVIK_SELFTEST(bpf_prog_objects, selftest_stage::late) {
  bpf_prog *filter = hand_made_prog(1), *classifier = hand_made_prog(3);
  SELFTEST_CHECK(filter && classifier);
  long ffd = bpf_prog_new_fd(filter), cfd = bpf_prog_new_fd(classifier);
  SELFTEST_CHECK(ffd >= 0 && cfd >= 0);

  // 48 bytes with zeros behind the 40 of the record: 40 written back.
  alignas(8) u8 info[48];
  memset(info, 0, sizeof(info));
  alignas(8) bpf_insn xlated[2];
  memset(xlated, 0xff, sizeof(xlated));
  u32 len = 0;
  *reinterpret_cast<u32 *>(info + 20) = sizeof(xlated);
  *reinterpret_cast<u64 *>(info + 32) = ptr(xlated);
  SELFTEST_CHECK_EQ(info_by_fd(ffd, info, 48, &len), 0);
  SELFTEST_CHECK_EQ(len, 40u);
  SELFTEST_CHECK_EQ(*reinterpret_cast<u32 *>(info), 1u);
  SELFTEST_CHECK_EQ(*reinterpret_cast<u32 *>(info + 20), 16u);
  SELFTEST_CHECK(!memcmp(xlated, filter->insnsi, sizeof(xlated)));
  info[44] = 1;
  SELFTEST_CHECK_EQ(info_by_fd(ffd, info, 48, &len), -E2BIG);

  long pa = map_create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 2);
  SELFTEST_CHECK(pa >= 0);
  u32 k0 = 0, k1 = 1, fdv = static_cast<u32>(cfd), got = 99;
  SELFTEST_CHECK_EQ(elem(2, pa, &k0, &fdv), 0);
  fdv = static_cast<u32>(ffd);
  SELFTEST_CHECK_EQ(elem(2, pa, &k1, &fdv), -EINVAL);  // bound to classifiers now
  SELFTEST_CHECK_EQ(elem(2, pa, &k0, &fdv, 1), -EINVAL);
  SELFTEST_CHECK_EQ(elem(1, pa, &k0, &got), 0);
  SELFTEST_CHECK_EQ(got, classifier->aux->id);
  SELFTEST_CHECK_EQ(elem(1, pa, &k1, &got), -ENOENT);
  SELFTEST_CHECK_EQ(atomic_read(&classifier->aux->refcnt), 2);
  // A pin is a user reference: closing the descriptor keeps the array full;
  // the last user reference, the pin's, empties it and lets its programs go.
  (void)sys_mkdir("/bpft", 0700);
  SELFTEST_CHECK_EQ(sys_mount(const_cast<char *>("bpf"), const_cast<char *>("/bpft"), const_cast<char *>("bpf"), 0,
                              nullptr),
                    0);
  bpf_attr a;
  memset(&a, 0, sizeof(a));
  a.obj.pathname = ptr("/bpft/pa");
  a.obj.bpf_fd = static_cast<u32>(pa);
  SELFTEST_CHECK_EQ(sys_bpf(6, &a, sizeof(a)), 0);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(pa)), 0);
  flush_delayed_fput();  // a kernel thread's last fput is deferred
  SELFTEST_CHECK_EQ(atomic_read(&classifier->aux->refcnt), 2);
  SELFTEST_CHECK_EQ(sys_unlink("/bpft/pa"), 0);
  rcu_barrier();  // the inode drops its reference a grace period after it goes
  SELFTEST_CHECK_EQ(atomic_read(&classifier->aux->refcnt), 1);
  SELFTEST_CHECK_EQ(sys_umount(const_cast<char *>("/bpft"), 0), 0);
  (void)sys_rmdir("/bpft");
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(ffd)), 0);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(cfd)), 0);
  return 0;
}

// The generic helpers as a program calls them: five 64-bit arguments, errors
// sign-extended to 64 bits.
ZAVIK_SELFTEST(bpf_helpers, selftest_stage::late) {
  long fd = map_create(BPF_MAP_TYPE_HASH, 4, 4, 2);
  SELFTEST_CHECK(fd >= 0);
  bpf_map *map;
  {
    fd_ref f(fdget(static_cast<unsigned>(fd)));
    map = __bpf_map_get(f.get());
  }
  SELFTEST_CHECK(!IS_ERR(map));
  u32 key = 1, value = 5;
  u64 m = ptr(map), k = ptr(&key), v = ptr(&value);
  rcu_read_lock();
  u64 bad = bpf_map_update_elem_proto.func(m, k, v, 3, 0);
  u64 ok = bpf_map_update_elem_proto.func(m, k, v, BPF_NOEXIST, 0);
  u64 again = bpf_map_update_elem_proto.func(m, k, v, BPF_NOEXIST, 0);
  u64 found = bpf_map_lookup_elem_proto.func(m, k, 0, 0, 0);
  u64 gone = bpf_map_delete_elem_proto.func(m, k, 0, 0, 0);
  u64 missing = bpf_map_lookup_elem_proto.func(m, k, 0, 0, 0);
  rcu_read_unlock();
  SELFTEST_CHECK_EQ(bad, static_cast<u64>(-22ll));
  SELFTEST_CHECK_EQ(ok, 0u);
  SELFTEST_CHECK_EQ(again, static_cast<u64>(-17ll));
  SELFTEST_CHECK(found != 0 && *reinterpret_cast<u32 *>(static_cast<uintptr_t>(found)) == 5);
  SELFTEST_CHECK_EQ(gone, 0u);
  SELFTEST_CHECK_EQ(missing, 0u);
  SELFTEST_CHECK_EQ(bpf_get_numa_node_id_proto.func(0, 0, 0, 0, 0), 0u);
  u64 ids = bpf_get_current_uid_gid_proto.func(0, 0, 0, 0, 0);
  SELFTEST_CHECK_EQ(ids, (static_cast<u64>(current_gid()) << 32) | current_uid());
  u64 t0 = bpf_ktime_get_ns_proto.func(0, 0, 0, 0, 0), t1 = bpf_ktime_get_ns_proto.func(0, 0, 0, 0, 0);
  SELFTEST_CHECK(t1 >= t0 && t0 > 0);
  SELFTEST_CHECK(bpf_tail_call_proto.func == nullptr && bpf_get_trace_printk_proto() == nullptr);
  SELFTEST_CHECK_EQ(bpf_event_output(map, 0, nullptr, 0, nullptr, 0, nullptr), static_cast<u64>(-524ll));
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  return 0;
}

ZAVIK_SELFTEST(bpf_bench, selftest_stage::late) {
  SELFTEST_CHECK(uaccess_kernel());
  long h = map_create(BPF_MAP_TYPE_HASH, 8, 8, 256);
  SELFTEST_CHECK(h >= 0);
  for (u64 k = 0; k < 256; k++) {
    u64 v = k * 3;
    SELFTEST_CHECK_EQ(elem(2, h, &k, &v), 0);
  }
  u32 best = ~0u;
  for (u64 round = 0; round < 16; round++) {
    u64 key = 10 + round * 13, value = 0;
    perf_start();
    long r = elem(1, h, &key, &value);
    u32 insns = perf_read();
    SELFTEST_CHECK(r == 0 && value == key * 3);
    if (insns < best)
      best = insns;
  }
  pr_info("bpf bench: hash map lookup of an 8-byte key from the call %u instructions (report)\n", best);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(h)), 0);

  long t = map_create(BPF_MAP_TYPE_LPM_TRIE, 8, 4, 1000, BPF_F_NO_PREALLOC);
  SELFTEST_CHECK(t >= 0);
  struct {
    u32 prefixlen;
    u8 data[4];
  } key;
  for (u32 i = 0; i < 1000; i++) {
    key.prefixlen = 24;
    key.data[0] = static_cast<u8>(10 + i / 256);
    key.data[1] = static_cast<u8>(i % 256);
    key.data[2] = static_cast<u8>((i * 37) & 0xff);
    key.data[3] = 0;
    SELFTEST_CHECK_EQ(elem(2, t, &key, &i), 0);
  }
  bpf_map *map;
  {
    fd_ref f(fdget(static_cast<unsigned>(t)));
    map = __bpf_map_get(f.get());
  }
  SELFTEST_CHECK(!IS_ERR(map));
  best = ~0u;
  for (u32 round = 0; round < 16; round++) {
    u32 i = round * 61;
    key.prefixlen = 32;
    key.data[0] = static_cast<u8>(10 + i / 256);
    key.data[1] = static_cast<u8>(i % 256);
    key.data[2] = static_cast<u8>((i * 37) & 0xff);
    key.data[3] = static_cast<u8>(round);
    rcu_read_lock();
    perf_start();
    auto *v = static_cast<u32 *>(map->ops->map_lookup_elem(map, &key));
    u32 insns = perf_read();
    rcu_read_unlock();
    SELFTEST_CHECK(v && *v == i);
    if (insns < best)
      best = insns;
  }
  pr_info("bpf bench: LPM trie lookup among 1000 prefixes %u instructions (report)\n", best);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(t)), 0);

  // A 1000-instruction socket filter with 64 branches: each compares a
  // copy of an unknown stack value and skips a move, then adds to R0; the
  // copy and the moved register are dead after the join, so the jump side
  // is pruned there.
  static bpf_insn prog[1000];
  u32 n = 0;
  prog[n++] = bpf_raw_insn(BPF_ST | BPF_MEM | BPF_DW, BPF_REG_10, 0, -8, 5);
  prog[n++] = bpf_raw_insn(BPF_LDX | BPF_MEM | BPF_DW, BPF_REG_2, BPF_REG_10, -8, 0);
  prog[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0);
  for (int b = 0; b < 64; b++) {
    prog[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_5, BPF_REG_2, 0, 0);
    prog[n++] = bpf_raw_insn(BPF_JMP | BPF_JGT | BPF_K, BPF_REG_5, 0, 1, b);
    prog[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_4, 0, 0, 1);
    for (int i = 0; i < 12; i++)
      prog[n++] = bpf_raw_insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 1);
  }
  while (n < 999)
    prog[n++] = bpf_raw_insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 1);
  prog[n++] = bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
  best = ~0u;
  for (int round = 0; round < 4; round++) {
    bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.load.prog_type = 1;
    a.load.insn_cnt = n;
    a.load.insns = reinterpret_cast<uintptr_t>(prog);
    a.load.text = reinterpret_cast<uintptr_t>("GPL");
    perf_start();
    long fd = sys_bpf(5, &a, sizeof(a));
    u32 insns = perf_read();
    SELFTEST_CHECK(fd >= 0);
    SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
    // The closed program gives its locked-memory charge back after the
    // kernel thread's deferred last fput and a grace period: the next round
    // waits for both rather than for the ticks between rounds.
    flush_delayed_fput();
    rcu_barrier();
    if (insns < best)
      best = insns;
  }
  pr_info("bpf bench: verification of a 1000-instruction program with 64 branches %u instructions (report)\n", best);
  return 0;
}

// Chains of diamonds, loaded as socket filters: R2 = the packet's length,
// R8 = 0, `spills` stack slots each holding a spilled frame pointer (every
// recorded state copies them), then per diamond "if r2 & bit goto +1" and,
// on the fall-through side, "r8 += bit" (every path reaches each join with
// an R8 of its own, so no state covers another) or, with `in_stack`, a
// spill of the context pointer into the diamond's own slot (the paths
// differ in their stacks alone); with `read_back` every slot is read after
// the chain, so each comparison looks at the whole stack.
struct chain_shape {
  int spills, diamonds;
  bool in_stack, read_back;
};

u32 diamond_chain(bpf_insn *p, const chain_shape &c) {
  u32 n = 0;
  p[n++] = bpf_raw_insn(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_2, BPF_REG_1, 0, 0);
  p[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_8, 0, 0, 0);
  for (int k = 1; k <= c.spills; k++)
    p[n++] = bpf_raw_insn(BPF_STX | BPF_MEM | BPF_DW, BPF_REG_10, BPF_REG_10, static_cast<s16>(-8 * k), 0);
  for (int i = 0; i < c.diamonds; i++) {
    s32 bit = 1 << (i % 31);
    p[n++] = bpf_raw_insn(BPF_JMP | BPF_JSET | BPF_K, BPF_REG_2, 0, 1, bit);
    if (c.in_stack)
      p[n++] = bpf_raw_insn(BPF_STX | BPF_MEM | BPF_DW, BPF_REG_10, BPF_REG_1, static_cast<s16>(-8 * (i % 64 + 1)), 0);
    else
      p[n++] = bpf_raw_insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_8, 0, 0, bit);
  }
  for (int k = 1; c.read_back && k <= c.spills; k++)
    p[n++] = bpf_raw_insn(BPF_LDX | BPF_MEM | BPF_DW, BPF_REG_3, BPF_REG_10, static_cast<s16>(-8 * k), 0);
  p[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_8, 0, 0);
  p[n++] = bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
  return n;
}

// Every chain is verified or refused within 3 s of the board's time; the
// slowest one's time is the figure.
ZAVIK_SELFTEST(bpf_chain_bench, selftest_stage::late) {
  static bpf_insn prog[BPF_MAXINSNS];
  const chain_shape shapes[] = {
      {0, 13, false, false},   {64, 12, false, false},  {0, 1000, false, false}, {8, 600, false, false},
      {64, 200, false, false}, {64, 250, false, true},  {64, 30, true, true},    {64, 100, true, true},
  };
  u64 slowest = 0;
  for (const chain_shape &c : shapes) {
    u32 n = diamond_chain(prog, c);
    bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.load.prog_type = 1;
    a.load.insn_cnt = n;
    a.load.insns = ptr(prog);
    a.load.text = ptr("GPL");
    ktime_t start = ktime_get();
    long fd = sys_bpf(5, &a, sizeof(a));
    u64 ms = static_cast<u64>(ktime_to_ms(ktime_get() - start));
    pr_info("bpf chain: %d spills, %d diamonds%s%s: %ld in %llu ms\n", c.spills, c.diamonds, c.in_stack ? ", in the stack" : "",
            c.read_back ? ", read back" : "", fd, ms);
    // Refused as too large (instructions or states) or too complex (pending branches).
    SELFTEST_CHECK(fd >= 0 || fd == -E2BIG || fd == -EFAULT);
    if (fd >= 0)
      SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
    flush_delayed_fput();
    rcu_barrier();
    if (ms > slowest)
      slowest = ms;
  }
  pr_info("bpf bench: verification of the slowest chain of diamonds %llu ms (budget 3000)\n", slowest);
  SELFTEST_CHECK(slowest < 3000);
  return 0;
}

}  // namespace zavik
