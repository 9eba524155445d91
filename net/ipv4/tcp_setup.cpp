// TCP's start-up: hash sizing (with thash_entries=), memory limits, the
// per-namespace control socket and defaults, and the tcp_* settings.
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/sysctl_net.h>
#include <net/tcp.h>
#include <net/tcp_fastopen.h>
#include <net/tcp_cong.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/net.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/sysctl.h>

namespace zavik {

// At boot, sizes the TCP hash tables and memory limits from the amount of memory, then brings up
// the namespace support, Reno and the settings. tcp_init must fill the established table before it
// calls tcp_v4_init, because tcp_sk_init derives namespace limits from that table's size. Each
// namespace gets its own control socket and defaults, which tcp_sk_exit releases.
// tcp_sysctl_register ties the setting names to a namespace's fields, with a private copy of the
// table for namespaces other than init_net, while the global settings are registered once.
extern unsigned long nr_kernel_pages;

int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_fastopen = 1;
int sysctl_tcp_fastopen_blackhole_timeout = 3600;
// Settings without an initialiser start at zero, as static storage does.
int sysctl_tcp_abort_on_overflow;
int sysctl_tcp_stdurg;
int sysctl_tcp_rfc1337;
int sysctl_tcp_recovery = 1;
// The ceiling tcp_update_reordering applies to a connection's reordering estimate.
int sysctl_tcp_max_reordering = 300;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_frto = 2;
int sysctl_tcp_min_rtt_wlen = 300;
int sysctl_tcp_low_latency;
int sysctl_tcp_nometrics_save;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_limit_output_bytes = 262144;
int sysctl_tcp_thin_linear_timeouts;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_min_tso_segs = 2;
int sysctl_tcp_pacing_ss_ratio = 200;
int sysctl_tcp_pacing_ca_ratio = 120;
int sysctl_tcp_autocorking = 1;

namespace {

// Also stored in tcp_hashinfo, through which other code reaches it.
kmem_cache *bind_bucket_cache;

// Releases the sock through its socket; a null sock or one without a socket is passed over.
void inet_ctl_sock_destroy(struct sock *sk) {
  if (sk && sk->socket)
    sock_release(sk->socket);
}

// Declared ahead because the operations table below names them before their definitions.
int tcp_sk_init_net(net *n);
void tcp_sk_exit_net(net *n);
// Runs for a batch of ending namespaces, so one purge of TIME-WAIT sockets serves them all and the
// list is not needed.
void tcp_sk_exit_batch(list_head *) { inet_twsk_purge(&tcp_hashinfo, AF_INET); }

// With no id and a size of 0, no private storage is requested per namespace; the state lives in
// netns_ipv4.
pernet_operations tcp_sk_ops = {
    .list = {},
    .init = tcp_sk_init_net,
    .exit = tcp_sk_exit_net,
    .exit_batch = tcp_sk_exit_batch,
    .id = nullptr,
    .size = 0,
};

int tcp_sk_init_net(net *n) { return tcp_sk_init(n); }
void tcp_sk_exit_net(net *n) { tcp_sk_exit(n); }

}  // namespace

// Gives a namespace its control socket and default settings. A failure to create the socket is
// returned before any field is written.
int tcp_sk_init(net *n) {
  struct sock *sk;
  int res = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_TCP, n);
  if (res)
    return res;
  sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
  // Resets and ACKs sent for request and TIME-WAIT sockets carry DF.
  inet_sk(sk)->pmtudisc = IP_PMTUDISC_DO;
  netns_ipv4 &v4 = n->ipv4;
  v4.tcp_sk = sk;
  v4.sysctl_tcp_ecn = 2;
  v4.sysctl_tcp_ecn_fallback = 1;
  v4.sysctl_tcp_base_mss = 1024;
  v4.sysctl_tcp_min_snd_mss = TCP_MIN_SND_MSS;
  v4.sysctl_tcp_probe_threshold = 8;
  v4.sysctl_tcp_probe_interval = 600;
  // Times are kept in jiffies, and the table's jiffies handler shows them in seconds: this one
  // reads as 7200, two hours.
  v4.sysctl_tcp_keepalive_time = 7200 * HZ;
  v4.sysctl_tcp_keepalive_probes = 9;
  v4.sysctl_tcp_keepalive_intvl = 75 * HZ;
  v4.sysctl_tcp_syn_retries = 6;
  v4.sysctl_tcp_synack_retries = 5;
  v4.sysctl_tcp_syncookies = 1;
  v4.sysctl_tcp_reordering = 3;
  v4.sysctl_tcp_retries1 = 3;
  v4.sysctl_tcp_retries2 = 15;
  v4.sysctl_tcp_orphan_retries = 0;
  v4.sysctl_tcp_fin_timeout = 60 * HZ;
  // The largest unsigned value, in effect no limit. It does not fit an int, which is why its table
  // entry has an unsigned handler.
  v4.sysctl_tcp_notsent_lowat = ~0u;
  v4.sysctl_tcp_tw_reuse = 0;
  // Needs the established table to be set up. 4096 entries give 2048 TIME-WAIT buckets and, as
  // 4096 / 256 is only 16, the minimum backlog of 128; 65536 entries give a backlog of 256.
  u32 entries = tcp_hashinfo.ehash_mask + 1;
  v4.sysctl_tcp_max_tw_buckets = static_cast<int>((entries + 1) / 2);
  v4.sysctl_max_syn_backlog = entries / 256 > 128 ? static_cast<int>(entries / 256) : 128;
  v4.sysctl_tcp_sack = 1;
  v4.sysctl_tcp_window_scaling = 1;
  n->sysctl_tcp_timestamps = 1;
  return 0;
}

// Undoes tcp_sk_init and tcp_sysctl_register. The settings go first because their entries point
// into this namespace. The null tests cover a namespace that was set up only in part, and clearing
// the pointers makes a second call harmless.
void tcp_sk_exit(net *n) {
  if (n->ipv4.tcp_hdr) {
    unregister_net_sysctl_table(n->ipv4.tcp_hdr);
    n->ipv4.tcp_hdr = nullptr;
  }
  if (n->ipv4.tcp_sk) {
    inet_ctl_sock_destroy(n->ipv4.tcp_sk);
    n->ipv4.tcp_sk = nullptr;
  }
}

// Registration also runs the init function for namespaces that already exist. Without a control
// socket TCP cannot answer for sockets it does not have, so failure is fatal.
void tcp_v4_init() {
  if (register_pernet_subsys(&tcp_sk_ops))
    panic("Failed to create the TCP control socket.\n");
}

void __init tcp_init() {
  tcp_sockets_allocated = 0;
  tcp_orphan_count = 0;
  inet_hashinfo_init(&tcp_hashinfo);
  // SLAB_PANIC makes a failure fatal inside the call, so the result is used unchecked.
  bind_bucket_cache = kmem_cache_create("tcp_bind_bucket", 44, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  tcp_hashinfo.bind_bucket_cachep = bind_bucket_cache;

  // One entry per 128 KiB of kernel memory (in whole MiB), rounded to a
  // power of two; the allocator's one-page minimum would double a small
  // board's table, so the count is given.
  unsigned long want = thash_entries;
  // Zero means that no size was given on the command line.
  if (!want) {
    // With 4 KiB pages, the count is rounded up to 256 pages, one MiB, and divided by 32: 10000
    // pages become 10240 and then 320 entries.
    want = ((nr_kernel_pages + 255) & ~255ul) >> (17 - PAGE_SHIFT);
    if (!want)
      want = 1;
  }
  unsigned int shift = 0, mask = 0;
  // The ceiling of 512 * 1024 entries is passed only for a computed size, not for one given with
  // thash_entries.
  tcp_hashinfo.ehash = static_cast<nulls_head *>(
      alloc_large_system_hash("TCP established", sizeof(nulls_head), want, 17, 0, &shift, &mask, 0,
                              thash_entries ? 0 : 512 * 1024));
  tcp_hashinfo.ehash_mask = mask;
  // Each empty chain ends in a marker holding its own bucket number, by which a lockless reader
  // notices that it was carried into another chain. mask is the last valid index, hence the
  // inclusive bound.
  for (u32 i = 0; i <= mask; i++)
    init_nulls_head(&tcp_hashinfo.ehash[i], i);
  if (inet_ehash_locks_alloc(&tcp_hashinfo))
    panic("TCP: failed to alloc ehash_locks");

  // A separate mask, because the established table's mask is still needed below for the orphan
  // limit.
  unsigned int bmask = 0;
  tcp_hashinfo.bhash = static_cast<hlist_head *>(
      alloc_large_system_hash("TCP bind", sizeof(hlist_head), mask + 1, 17, 0, &shift, &bmask, 0, 64 * 1024));
  // Stored as a count, unlike ehash_mask, so the loop's bound is exclusive.
  tcp_hashinfo.bhash_size = bmask + 1;
  for (u32 i = 0; i < tcp_hashinfo.bhash_size; i++)
    INIT_HLIST_HEAD(&tcp_hashinfo.bhash[i]);

  u32 entries = mask + 1;
  sysctl_tcp_max_orphans = static_cast<int>(entries / 2);

  // In pages. 65536 free pages give a limit of 4096 and the three thresholds 3072, 4096 and 6144;
  // the floor of 128 pages gives 96, 128 and 192.
  unsigned long free_pages = nr_free_buffer_pages();
  unsigned long limit = free_pages / 16 > 128 ? free_pages / 16 : 128;
  sysctl_tcp_mem[0] = static_cast<long>(limit / 4 * 3);
  sysctl_tcp_mem[1] = static_cast<long>(limit);
  sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;

  // In bytes: 32 per free page, 1/128 of the memory with 4 KiB pages. 65536 pages give 2 MiB for
  // both directions; from 131072 pages on, the send side stays at its cap of 4 MiB while the
  // receive side can grow to 6 MiB.
  unsigned long share = free_pages * 32;
  unsigned long w = share < 4ul * 1024 * 1024 ? share : 4ul * 1024 * 1024;
  unsigned long r = share < 6ul * 1024 * 1024 ? share : 6ul * 1024 * 1024;
  sysctl_tcp_wmem[0] = 4096;
  sysctl_tcp_wmem[1] = 16384;
  // The floor keeps the maximum at or above the default in the slot before it, and the cap above
  // ensures that the value fits an int. The receive side works alike, its floor being the default
  // itself.
  sysctl_tcp_wmem[2] = static_cast<int>(w > 65536 ? w : 65536);
  sysctl_tcp_rmem[0] = 4096;
  sysctl_tcp_rmem[1] = 87380;
  sysctl_tcp_rmem[2] = static_cast<int>(r > 87380 ? r : 87380);

  pr_info("TCP: Hash tables configured (established %u bind %u)\n", entries, tcp_hashinfo.bhash_size);
  tcp_v4_init();
  tcp_register_congestion_control(&tcp_reno);
  // Not fatal: TCP then runs on the defaults, without these settings to change them.
  if (tcp_sysctl_register(&init_net))
    pr_err("TCP: the tcp_* settings could not be registered\n");
  tcp_later_init();
}

// ---- The settings ------------------------------------------------------------------------

namespace {

// The bounds are variables because a table entry holds pointers to its limits, not values.
int zero, one = 1, four = 4, thirty_one = 31, minus_thirty_one = -31;
int tcp_syn_retries_min = 1, tcp_syn_retries_max = 127, tcp_retr1_max = 255;
int tcp_min_snd_mss_min = TCP_MIN_SND_MSS, tcp_min_snd_mss_max = 65535;
int gso_max_segs = 65535, thousand = 1000, tcp_min_rtt_wlen_max = 86400;

// An int setting without limits of its own; handler decides how the text is converted, for example
// from seconds to jiffies.
#define INT(name, var, handler) {name, var, sizeof(int), 0644, nullptr, handler, nullptr, nullptr, nullptr}
// The same with a range: a write outside lo to hi is refused, and a null limit leaves that side
// open.
#define BOUNDED(name, var, lo, hi) {name, var, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, lo, hi}

// The namespace's settings; data pointers are filled per namespace, in this order.
sysctl_table tcp_net_table[] = {
    INT("tcp_ecn", nullptr, proc_dointvec),
    INT("tcp_ecn_fallback", nullptr, proc_dointvec),
    INT("tcp_fwmark_accept", nullptr, proc_dointvec),
    INT("tcp_mtu_probing", nullptr, proc_dointvec),
    INT("tcp_base_mss", nullptr, proc_dointvec),
    BOUNDED("tcp_min_snd_mss", nullptr, &tcp_min_snd_mss_min, &tcp_min_snd_mss_max),
    INT("tcp_probe_threshold", nullptr, proc_dointvec),
    INT("tcp_probe_interval", nullptr, proc_dointvec),
    INT("tcp_keepalive_time", nullptr, proc_dointvec_jiffies),
    INT("tcp_keepalive_probes", nullptr, proc_dointvec),
    INT("tcp_keepalive_intvl", nullptr, proc_dointvec_jiffies),
    BOUNDED("tcp_syn_retries", nullptr, &tcp_syn_retries_min, &tcp_syn_retries_max),
    INT("tcp_synack_retries", nullptr, proc_dointvec),
    INT("tcp_syncookies", nullptr, proc_dointvec),
    INT("tcp_reordering", nullptr, proc_dointvec),
    BOUNDED("tcp_retries1", nullptr, nullptr, &tcp_retr1_max),
    INT("tcp_retries2", nullptr, proc_dointvec),
    INT("tcp_orphan_retries", nullptr, proc_dointvec),
    INT("tcp_fin_timeout", nullptr, proc_dointvec_jiffies),
    {"tcp_notsent_lowat", nullptr, sizeof(unsigned int), 0644, nullptr, proc_douintvec, nullptr, nullptr, nullptr},
    INT("tcp_tw_reuse", nullptr, proc_dointvec),
    INT("tcp_max_tw_buckets", nullptr, proc_dointvec),
    INT("tcp_max_syn_backlog", nullptr, proc_dointvec),
    INT("tcp_sack", nullptr, proc_dointvec),
    INT("tcp_window_scaling", nullptr, proc_dointvec),
    INT("tcp_timestamps", nullptr, proc_dointvec),
    {},
};

// One set of values for the whole system, so the data pointers are fixed here. Where a setting is
// an array, such as tcp_wmem, the lower limit applies to each of its numbers. The empty entry ends
// the table.
sysctl_table tcp_global_table[] = {
    INT("tcp_retrans_collapse", &sysctl_tcp_retrans_collapse, proc_dointvec),
    INT("tcp_max_orphans", &sysctl_tcp_max_orphans, proc_dointvec),
    INT("tcp_fastopen", &sysctl_tcp_fastopen, proc_dointvec),
    {"tcp_fastopen_blackhole_timeout_sec", &sysctl_tcp_fastopen_blackhole_timeout, sizeof(int), 0644, nullptr,
     proc_tfo_blackhole_detect_timeout, nullptr, &zero, nullptr},
    INT("tcp_abort_on_overflow", &sysctl_tcp_abort_on_overflow, proc_dointvec),
    INT("tcp_stdurg", &sysctl_tcp_stdurg, proc_dointvec),
    INT("tcp_rfc1337", &sysctl_tcp_rfc1337, proc_dointvec),
    INT("tcp_fack", &sysctl_tcp_fack, proc_dointvec),
    INT("tcp_recovery", &sysctl_tcp_recovery, proc_dointvec),
    INT("tcp_max_reordering", &sysctl_tcp_max_reordering, proc_dointvec),
    INT("tcp_dsack", &sysctl_tcp_dsack, proc_dointvec),
    {"tcp_mem", sysctl_tcp_mem, sizeof(sysctl_tcp_mem), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr,
     nullptr},
    {"tcp_wmem", sysctl_tcp_wmem, sizeof(sysctl_tcp_wmem), 0644, nullptr, proc_dointvec_minmax, nullptr, &one,
     nullptr},
    {"tcp_rmem", sysctl_tcp_rmem, sizeof(sysctl_tcp_rmem), 0644, nullptr, proc_dointvec_minmax, nullptr, &one,
     nullptr},
    INT("tcp_app_win", &sysctl_tcp_app_win, proc_dointvec),
    BOUNDED("tcp_adv_win_scale", &sysctl_tcp_adv_win_scale, &minus_thirty_one, &thirty_one),
    INT("tcp_frto", &sysctl_tcp_frto, proc_dointvec),
    BOUNDED("tcp_min_rtt_wlen", &sysctl_tcp_min_rtt_wlen, &zero, &tcp_min_rtt_wlen_max),
    INT("tcp_low_latency", &sysctl_tcp_low_latency, proc_dointvec),
    INT("tcp_no_metrics_save", &sysctl_tcp_nometrics_save, proc_dointvec),
    INT("tcp_moderate_rcvbuf", &sysctl_tcp_moderate_rcvbuf, proc_dointvec),
    INT("tcp_tso_win_divisor", &sysctl_tcp_tso_win_divisor, proc_dointvec),
    INT("tcp_workaround_signed_windows", &sysctl_tcp_workaround_signed_windows, proc_dointvec),
    INT("tcp_limit_output_bytes", &sysctl_tcp_limit_output_bytes, proc_dointvec),
    INT("tcp_challenge_ack_limit", &sysctl_tcp_challenge_ack_limit, proc_dointvec),
    INT("tcp_slow_start_after_idle", &sysctl_tcp_slow_start_after_idle, proc_dointvec),
    INT("tcp_thin_linear_timeouts", &sysctl_tcp_thin_linear_timeouts, proc_dointvec),
    BOUNDED("tcp_early_retrans", &sysctl_tcp_early_retrans, &zero, &four),
    BOUNDED("tcp_min_tso_segs", &sysctl_tcp_min_tso_segs, &one, &gso_max_segs),
    BOUNDED("tcp_pacing_ss_ratio", &sysctl_tcp_pacing_ss_ratio, &zero, &thousand),
    BOUNDED("tcp_pacing_ca_ratio", &sysctl_tcp_pacing_ca_ratio, &zero, &thousand),
    BOUNDED("tcp_autocorking", &sysctl_tcp_autocorking, &zero, &one),
    INT("tcp_invalid_ratelimit", &sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies),
    {},
};

#undef INT
#undef BOUNDED

// Null until the first registration, which keeps the global table from being registered twice.
ctl_table_header *tcp_global_hdr;

}  // namespace

// Publishes a namespace's settings under net/ipv4. Returns -ENOMEM when the table cannot be copied
// or registered, and leaves no copy behind in that case.
int tcp_sysctl_register(net *n) {
  netns_ipv4 &v4 = n->ipv4;
  // Matched to tcp_net_table by position, so a new setting must go into both lists at the same
  // place. Two swapped entries would compile and make one name change another's value.
  void *data[] = {&v4.sysctl_tcp_ecn,
                  &v4.sysctl_tcp_ecn_fallback,
                  &v4.sysctl_tcp_fwmark_accept,
                  &v4.sysctl_tcp_mtu_probing,
                  &v4.sysctl_tcp_base_mss,
                  &v4.sysctl_tcp_min_snd_mss,
                  &v4.sysctl_tcp_probe_threshold,
                  &v4.sysctl_tcp_probe_interval,
                  &v4.sysctl_tcp_keepalive_time,
                  &v4.sysctl_tcp_keepalive_probes,
                  &v4.sysctl_tcp_keepalive_intvl,
                  &v4.sysctl_tcp_syn_retries,
                  &v4.sysctl_tcp_synack_retries,
                  &v4.sysctl_tcp_syncookies,
                  &v4.sysctl_tcp_reordering,
                  &v4.sysctl_tcp_retries1,
                  &v4.sysctl_tcp_retries2,
                  &v4.sysctl_tcp_orphan_retries,
                  &v4.sysctl_tcp_fin_timeout,
                  &v4.sysctl_tcp_notsent_lowat,
                  &v4.sysctl_tcp_tw_reuse,
                  &v4.sysctl_tcp_max_tw_buckets,
                  &v4.sysctl_max_syn_backlog,
                  &v4.sysctl_tcp_sack,
                  &v4.sysctl_tcp_window_scaling,
                  &n->sysctl_tcp_timestamps};
  // The one subtracted is the empty entry that ends the table. Only the number is checked here,
  // not the order.
  static_assert(ARRAY_SIZE(data) == ARRAY_SIZE(tcp_net_table) - 1, "one data pointer per namespace setting");
  sysctl_table *t = tcp_net_table;
  // init_net uses the static table itself. Others need a copy, because writing their pointers into
  // the shared one would redirect the settings of init_net.
  if (n != &init_net) {
    t = static_cast<sysctl_table *>(kmemdup(tcp_net_table, sizeof(tcp_net_table), GFP_KERNEL));
    if (!t)
      return -ENOMEM;
  }
  for (size_t i = 0; i < ARRAY_SIZE(data); i++)
    t[i].data = data[i];
  // The header is kept in the namespace, where tcp_sk_exit looks for it.
  v4.tcp_hdr = register_net_sysctl(n, "net/ipv4", t);
  if (!v4.tcp_hdr) {
    // Only a copy came from the heap; the static table must not be passed to kfree.
    if (t != tcp_net_table)
      kfree(t);
    return -ENOMEM;
  }
  if (n == &init_net && !tcp_global_hdr)
    tcp_global_hdr = register_net_sysctl(n, "net/ipv4", tcp_global_table);
  return 0;
}

}  // namespace zavik
