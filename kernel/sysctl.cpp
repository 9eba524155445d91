// The base sysctl tree (kernel, vm, fs, debug, dev): every entry binds a
// variable of its owning subsystem to a name, mode, size, handler and bounds;
// sysctl_init registers the tree once. Also the obsolete sysctl(2) call with
// numeric names, which only warns and refuses.
#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mman.h>
#include <zavik/mmzone.h>
#include <zavik/moduleparam.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/sysctl.h>
#include <zavik/syslog.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

#include <asm/fault.h>

namespace zavik {

// Variables and handlers of the owning subsystems.
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sysctl_sched_rr_timeslice;
// proc_handler is a function type, so lines like this one declare functions and define no
// variables.
proc_handler sched_rt_handler, sched_rr_handler;
extern int core_uses_pid;
extern char core_pattern[];
extern unsigned int core_pipe_limit;
extern int print_fatal_signals;
extern int C_A_D;
extern char modprobe_path[];
extern char uevent_helper[];
extern int __sysrq_enabled;
proc_handler sysrq_sysctl_handler, proc_do_cad_pid;
extern int max_threads;
proc_handler sysctl_max_threads;
extern int random_read_wakeup_bits, random_write_wakeup_bits, random_min_urandom_seed;
// Sixteen raw bytes, the same length that the boot_id entry gives.
extern unsigned char sysctl_bootid[16];
proc_handler proc_do_entropy, proc_do_uuid;
extern u32 usermodehelper_bset[2], usermodehelper_inheritable[2];
proc_handler proc_cap_handler;
extern int overflowuid, overflowgid;
// The bounds of pid_max are variables too, so the range its entry accepts is whatever pid_max_min
// and pid_max_max hold at the time.
extern int pid_max, pid_max_min, pid_max_max;
// Two entries of kern_table point into this structure, one at the interval and one at the burst.
extern ratelimit_state printk_ratelimit_state;
extern int ngroups_max, cap_last_cap;
extern int randomize_va_space;
extern int max_lock_depth;
extern char poweroff_cmd[];
extern int sysctl_unprivileged_bpf_disabled;

extern int sysctl_panic_on_oom, sysctl_oom_kill_allocating_task, sysctl_oom_dump_tasks;
proc_handler overcommit_ratio_handler, overcommit_kbytes_handler;
extern int page_cluster;
extern int dirty_background_ratio, vm_dirty_ratio;
extern unsigned long dirty_background_bytes, vm_dirty_bytes;
extern unsigned int dirty_writeback_interval, dirty_expire_interval, dirtytime_expire_interval;
proc_handler dirty_background_ratio_handler, dirty_background_bytes_handler, dirty_ratio_handler,
    dirty_bytes_handler, dirty_writeback_centisecs_handler, dirtytime_interval_handler, pdflush_proc_obsolete;
extern int vm_swappiness;
proc_handler lowmem_reserve_ratio_sysctl_handler;
extern int sysctl_drop_caches, sysctl_compact_memory, sysctl_extfrag_threshold,
    sysctl_compact_unevictable_allowed;
proc_handler drop_caches_sysctl_handler, sysctl_compaction_handler, sysctl_extfrag_handler;
proc_handler min_free_kbytes_sysctl_handler, watermark_scale_factor_sysctl_handler,
    percpu_pagelist_fraction_sysctl_handler;
extern int percpu_pagelist_fraction;
extern int sysctl_max_map_count, laptop_mode, block_dump, sysctl_vfs_cache_pressure;
extern unsigned long dac_mmap_min_addr;
proc_handler mmap_min_addr_handler;
extern int mmap_rnd_bits;

// Seven longs of 4 bytes make the 28 of inode-state; inode-nr shows the first two of the same
// array, 8 bytes.
extern long inodes_stat[7];
// file-nr shows all three values and is read-only; file-max points at the third, which makes that
// one writable.
extern unsigned long files_stat[3];
extern long dentry_stat[6];
proc_handler proc_nr_inodes, proc_nr_files, proc_nr_dentry;
// do_prlimit compares new RLIMIT_NOFILE hard limits with this variable, so writing nr_open moves
// the highest value that can be asked for.
extern unsigned int sysctl_nr_open;
extern int leases_enable, lease_break_time;
extern int inotify_max_queued_events;
// Signed, unlike most counters shown by an unsigned long handler; the upper bound long_max in
// epoll_table keeps a written value from turning negative.
extern long max_user_watches;
extern int sysctl_protected_symlinks, sysctl_protected_hardlinks, sysctl_protected_fifos, sysctl_protected_regular;
extern int suid_dumpable;
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard, pipe_user_pages_soft;
proc_handler pipe_proc_fn;
extern unsigned int sysctl_mount_max;

// Settings of the table with no other home: the old root-device number
// (stored only), the ids that file systems with 16-bit ids show for ids
// they cannot hold, and the bottom-up address-space layout that the
// processor layer's layout choice reads.
int real_root_dev;
// Both defaults fit in 16 bits, and the entries in fs_table hold later values to 0 through 65535.
int fs_overflowuid = 65534, fs_overflowgid = 65534;
int legacy_va_layout;

namespace {

// Bounds.
int neg_one = -1;
// Bounds are handed over by address, so they need static storage, and their type has to suit the
// handler: int for the int handlers, unsigned long for the unsigned long ones. Several entries
// share one variable, so changing a value here moves the limits of all of them.
int zero;
int one = 1;
int two = 2;
int four = 4;
int one_hundred = 100;
int one_thousand = 1000;
int ten_thousand = 10000;
// Shared by two unrelated entries, as the lowest read_wakeup_threshold and the lowest
// mmap_rnd_bits.
int eight = 8;
int fifteen = 15;
int one_k = 1024;
int four_k = 4096;
// The largest 16-bit id, used for the overflow ids in both kern_table and fs_table.
int max_uid = 65535;
// An unsigned int, like pipe_max_size, for which it is the lower bound.
unsigned int pipe_min_size = 4096;
// A separate zero is needed because a handler for unsigned long reads a whole long at the address
// of the bound, which may be wider than an int.
unsigned long zero_ul;
unsigned long one_ul = 1;
// The largest signed 32-bit value, 2147483647, as an unsigned long; it caps both file-max and the
// epoll watches.
unsigned long long_max = 0x7fffffff;
// Two times 4096, so dirty_bytes accepts 8192 and refuses 8191.
unsigned long dirty_bytes_min = 2 * 4096;
int sysctl_nr_open_min = 32;
int sysctl_nr_open_max = 1073741792;

int random_poolsize = 4096;

// Leaves extra1 and extra2 null, as designated initializers zero whatever they do not name. An
// entry made this way with a minmax handler therefore has no limits of its own. The size is in
// bytes and must match the variable, since the handler goes by it.
#define ENTRY(name, var, size, m, handler) \
  {.procname = name, .data = var, .maxlen = size, .mode = m, .proc_handler = handler}
// lo and hi are addresses of bounds, and both ends are allowed values. A null on one side leaves
// that side open.
#define BOUNDED(name, var, size, m, handler, lo, hi) \
  {.procname = name, .data = var, .maxlen = size, .mode = m, .proc_handler = handler, .extra1 = lo, .extra2 = hi}
// A directory has no data and no handler, just a child table; mode 0555 lets everyone list it and
// nobody write to it.
#define DIR(name, table) {.procname = name, .mode = 0555, .child = table}

// entropy_avail and uuid have null data because their handlers produce the value on each read.
// boot_id uses the same handler as uuid but with a buffer, so it stays the same from one read to
// the next. The empty last element ends the table, here and in the tables below; without it the
// registration would run past the array.
sysctl_table random_table[] = {
    ENTRY("poolsize", &random_poolsize, 4, 0444, proc_dointvec),
    ENTRY("entropy_avail", nullptr, 4, 0444, proc_do_entropy),
    BOUNDED("read_wakeup_threshold", &random_read_wakeup_bits, 4, 0644, proc_dointvec_minmax, &eight, &one_k),
    BOUNDED("write_wakeup_threshold", &random_write_wakeup_bits, 4, 0644, proc_dointvec_minmax, &zero, &four_k),
    ENTRY("urandom_min_reseed_secs", &random_min_urandom_seed, 4, 0644, proc_dointvec),
    ENTRY("boot_id", sysctl_bootid, 16, 0444, proc_do_uuid),
    ENTRY("uuid", nullptr, 16, 0444, proc_do_uuid),
    {},
};

// Each set is two 32-bit words, hence 8 bytes, and mode 0600 keeps reading as well as writing to
// the owner.
sysctl_table usermodehelper_table[] = {
    ENTRY("bset", usermodehelper_bset, 8, 0600, proc_cap_handler),
    ENTRY("inheritable", usermodehelper_inheritable, 8, 0600, proc_cap_handler),
    {},
};

// modules_disabled and unprivileged_bpf_disabled have 1 as both bounds, so 1 is the one value that
// can be written and neither can be switched back here. Lengths of string entries are the sizes of
// their buffers, such as 128 for core_pattern, and must not exceed them. printk covers four ints
// in 16 bytes. printk_ratelimit is read and written in seconds but stored in jiffies by its
// handler.
sysctl_table kern_table[] = {
    ENTRY("sched_child_runs_first", &sysctl_sched_child_runs_first, 4, 0644, proc_dointvec),
    ENTRY("sched_rt_period_us", &sysctl_sched_rt_period, 4, 0644, sched_rt_handler),
    ENTRY("sched_rt_runtime_us", &sysctl_sched_rt_runtime, 4, 0644, sched_rt_handler),
    ENTRY("sched_rr_timeslice_ms", &sysctl_sched_rr_timeslice, 4, 0644, sched_rr_handler),
    ENTRY("panic", &panic_timeout, 4, 0644, proc_dointvec),
    ENTRY("core_uses_pid", &core_uses_pid, 4, 0644, proc_dointvec),
    ENTRY("core_pattern", core_pattern, 128, 0644, proc_dostring_coredump),
    ENTRY("core_pipe_limit", &core_pipe_limit, 4, 0644, proc_dointvec),
    ENTRY("tainted", nullptr, 4, 0644, proc_taint),
    BOUNDED("sysctl_writes_strict", &sysctl_writes_strict, 4, 0644, proc_dointvec_minmax, &neg_one, &one),
    ENTRY("real-root-dev", &real_root_dev, 4, 0644, proc_dointvec),
    ENTRY("print-fatal-signals", &print_fatal_signals, 4, 0644, proc_dointvec),
    ENTRY("ctrl-alt-del", &C_A_D, 4, 0644, proc_dointvec),
    ENTRY("modprobe", modprobe_path, 256, 0644, proc_dostring),
    BOUNDED("modules_disabled", &modules_disabled, 4, 0644, proc_dointvec_minmax, &one, &one),
    ENTRY("hotplug", uevent_helper, 256, 0644, proc_dostring),
    ENTRY("sysrq", &__sysrq_enabled, 4, 0644, sysrq_sysctl_handler),
    ENTRY("cad_pid", nullptr, 4, 0600, proc_do_cad_pid),
    ENTRY("threads-max", &max_threads, 4, 0644, sysctl_max_threads),
    DIR("random", random_table),
    DIR("usermodehelper", usermodehelper_table),
    BOUNDED("overflowuid", &overflowuid, 4, 0644, proc_dointvec_minmax, &zero, &max_uid),
    BOUNDED("overflowgid", &overflowgid, 4, 0644, proc_dointvec_minmax, &zero, &max_uid),
    BOUNDED("pid_max", &pid_max, 4, 0644, proc_dointvec_minmax, &pid_max_min, &pid_max_max),
    ENTRY("panic_on_oops", &panic_on_oops, 4, 0644, proc_dointvec),
    ENTRY("printk", console_printk, 16, 0644, proc_dointvec),
    ENTRY("printk_ratelimit", &printk_ratelimit_state.interval, 4, 0644, proc_dointvec_jiffies),
    ENTRY("printk_ratelimit_burst", &printk_ratelimit_state.burst, 4, 0644, proc_dointvec),
    BOUNDED("printk_delay", &printk_delay_msec, 4, 0644, proc_dointvec_minmax, &zero, &ten_thousand),
    ENTRY("printk_devkmsg", devkmsg_log_str, 10, 0644, devkmsg_sysctl_set_loglvl),
    BOUNDED("dmesg_restrict", &dmesg_restrict, 4, 0644, proc_dointvec_minmax_sysadmin, &zero, &one),
    BOUNDED("kptr_restrict", &kptr_restrict, 4, 0644, proc_dointvec_minmax_sysadmin, &zero, &two),
    ENTRY("ngroups_max", &ngroups_max, 4, 0444, proc_dointvec),
    ENTRY("cap_last_cap", &cap_last_cap, 4, 0444, proc_dointvec),
    ENTRY("randomize_va_space", &randomize_va_space, 4, 0644, proc_dointvec),
    ENTRY("max_lock_depth", &max_lock_depth, 4, 0644, proc_dointvec),
    ENTRY("poweroff_cmd", poweroff_cmd, 256, 0644, proc_dostring),
    BOUNDED("panic_on_warn", &panic_on_warn, 4, 0644, proc_dointvec_minmax, &zero, &one),
    BOUNDED("unprivileged_bpf_disabled", &sysctl_unprivileged_bpf_disabled, 4, 0644, proc_dointvec_minmax, &one,
            &one),
    {},
};

// A lower bound of zero with a null upper one refuses negative numbers and leaves the top open.
// drop_caches and compact_memory have mode 0200: they are written to start an action and are not
// meant to be read. The two dirty ratios are percentages from 0 to 100, while their byte
// counterparts take unsigned long bounds. Entries whose change needs further work name a handler
// of their own in place of a generic one.
sysctl_table vm_table[] = {
    BOUNDED("overcommit_memory", &sysctl_overcommit_memory, 4, 0644, proc_dointvec_minmax, &zero, &two),
    BOUNDED("panic_on_oom", &sysctl_panic_on_oom, 4, 0644, proc_dointvec_minmax, &zero, &two),
    ENTRY("oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, 4, 0644, proc_dointvec),
    ENTRY("oom_dump_tasks", &sysctl_oom_dump_tasks, 4, 0644, proc_dointvec),
    ENTRY("overcommit_ratio", &sysctl_overcommit_ratio, 4, 0644, overcommit_ratio_handler),
    ENTRY("overcommit_kbytes", &sysctl_overcommit_kbytes, 4, 0644, overcommit_kbytes_handler),
    BOUNDED("page-cluster", &page_cluster, 4, 0644, proc_dointvec_minmax, &zero, nullptr),
    BOUNDED("dirty_background_ratio", &dirty_background_ratio, 4, 0644, dirty_background_ratio_handler, &zero,
            &one_hundred),
    BOUNDED("dirty_background_bytes", &dirty_background_bytes, 4, 0644, dirty_background_bytes_handler, &one_ul,
            nullptr),
    BOUNDED("dirty_ratio", &vm_dirty_ratio, 4, 0644, dirty_ratio_handler, &zero, &one_hundred),
    BOUNDED("dirty_bytes", &vm_dirty_bytes, 4, 0644, dirty_bytes_handler, &dirty_bytes_min, nullptr),
    ENTRY("dirty_writeback_centisecs", &dirty_writeback_interval, 4, 0644, dirty_writeback_centisecs_handler),
    BOUNDED("dirty_expire_centisecs", &dirty_expire_interval, 4, 0644, proc_dointvec_minmax, &zero, nullptr),
    BOUNDED("dirtytime_expire_seconds", &dirtytime_expire_interval, 4, 0644, dirtytime_interval_handler, &zero,
            nullptr),
    ENTRY("nr_pdflush_threads", nullptr, 0, 0444, pdflush_proc_obsolete),
    BOUNDED("swappiness", &vm_swappiness, 4, 0644, proc_dointvec_minmax, &zero, &one_hundred),
    ENTRY("lowmem_reserve_ratio", &sysctl_lowmem_reserve_ratio, 4, 0644, lowmem_reserve_ratio_sysctl_handler),
    BOUNDED("drop_caches", &sysctl_drop_caches, 4, 0200, drop_caches_sysctl_handler, &one, &four),
    ENTRY("compact_memory", &sysctl_compact_memory, 4, 0200, sysctl_compaction_handler),
    BOUNDED("extfrag_threshold", &sysctl_extfrag_threshold, 4, 0644, sysctl_extfrag_handler, &zero, &one_thousand),
    ENTRY("compact_unevictable_allowed", &sysctl_compact_unevictable_allowed, 4, 0644, proc_dointvec),
    BOUNDED("min_free_kbytes", &min_free_kbytes, 4, 0644, min_free_kbytes_sysctl_handler, &zero, nullptr),
    BOUNDED("watermark_scale_factor", &watermark_scale_factor, 4, 0644, watermark_scale_factor_sysctl_handler, &one,
            &one_thousand),
    BOUNDED("percpu_pagelist_fraction", &percpu_pagelist_fraction, 4, 0644, percpu_pagelist_fraction_sysctl_handler,
            &zero, nullptr),
    BOUNDED("max_map_count", &sysctl_max_map_count, 4, 0644, proc_dointvec_minmax, &zero, nullptr),
    ENTRY("laptop_mode", &laptop_mode, 4, 0644, proc_dointvec_jiffies),
    ENTRY("block_dump", &block_dump, 4, 0644, proc_dointvec),
    ENTRY("vfs_cache_pressure", &sysctl_vfs_cache_pressure, 4, 0644, proc_dointvec),
    ENTRY("legacy_va_layout", &legacy_va_layout, 4, 0644, proc_dointvec),
    ENTRY("mmap_min_addr", &dac_mmap_min_addr, 4, 0644, mmap_min_addr_handler),
    ENTRY("user_reserve_kbytes", &sysctl_user_reserve_kbytes, 4, 0644, proc_doulongvec_minmax),
    ENTRY("admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, 4, 0644, proc_doulongvec_minmax),
    BOUNDED("mmap_rnd_bits", &mmap_rnd_bits, 4, 0600, proc_dointvec_minmax, &eight, &fifteen),
    {},
};

// The first two entries point into the limit array of init_user_ns, so writing them leaves the
// arrays of other user namespaces alone; the queue length is a plain global.
sysctl_table inotify_table[] = {
    // The initial user namespace's own inotify limits.
    BOUNDED("max_user_instances", &init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES], 4, 0644, proc_dointvec_minmax,
            &zero, nullptr),
    BOUNDED("max_user_watches", &init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES], 4, 0644, proc_dointvec_minmax,
            &zero, nullptr),
    BOUNDED("max_queued_events", &inotify_max_queued_events, 4, 0644, proc_dointvec_minmax, &zero, nullptr),
    {},
};

// Has the same entry name as one in inotify_table but a different variable; the separate
// directories keep the two apart.
sysctl_table epoll_table[] = {
    BOUNDED("max_user_watches", &max_user_watches, 4, 0644, proc_doulongvec_minmax, &zero_ul, &long_max),
    {},
};

// inode-nr and inode-state share one array and one handler and differ in length alone. The
// protected_ entries have mode 0600, so other users cannot read them either. pipe-max-size has a
// floor of 4096 and no ceiling in the table; anything stricter is up to its handler.
sysctl_table fs_table[] = {
    ENTRY("inode-nr", inodes_stat, 8, 0444, proc_nr_inodes),
    ENTRY("inode-state", inodes_stat, 28, 0444, proc_nr_inodes),
    ENTRY("file-nr", files_stat, 12, 0444, proc_nr_files),
    BOUNDED("file-max", &files_stat[2], 4, 0644, proc_doulongvec_minmax, &zero_ul, &long_max),
    BOUNDED("nr_open", &sysctl_nr_open, 4, 0644, proc_dointvec_minmax, &sysctl_nr_open_min, &sysctl_nr_open_max),
    ENTRY("dentry-state", dentry_stat, 24, 0444, proc_nr_dentry),
    BOUNDED("overflowuid", &fs_overflowuid, 4, 0644, proc_dointvec_minmax, &zero, &max_uid),
    BOUNDED("overflowgid", &fs_overflowgid, 4, 0644, proc_dointvec_minmax, &zero, &max_uid),
    ENTRY("leases-enable", &leases_enable, 4, 0644, proc_dointvec),
    ENTRY("lease-break-time", &lease_break_time, 4, 0644, proc_dointvec),
    DIR("inotify", inotify_table),
    DIR("epoll", epoll_table),
    BOUNDED("protected_symlinks", &sysctl_protected_symlinks, 4, 0600, proc_dointvec_minmax, &zero, &one),
    BOUNDED("protected_hardlinks", &sysctl_protected_hardlinks, 4, 0600, proc_dointvec_minmax, &zero, &one),
    BOUNDED("protected_fifos", &sysctl_protected_fifos, 4, 0600, proc_dointvec_minmax, &zero, &two),
    BOUNDED("protected_regular", &sysctl_protected_regular, 4, 0600, proc_dointvec_minmax, &zero, &two),
    BOUNDED("suid_dumpable", &suid_dumpable, 4, 0644, proc_dointvec_minmax_coredump, &zero, &two),
    BOUNDED("pipe-max-size", &pipe_max_size, 4, 0644, pipe_proc_fn, &pipe_min_size, nullptr),
    ENTRY("pipe-user-pages-hard", &pipe_user_pages_hard, 4, 0644, proc_doulongvec_minmax),
    ENTRY("pipe-user-pages-soft", &pipe_user_pages_soft, 4, 0644, proc_doulongvec_minmax),
    BOUNDED("mount-max", &sysctl_mount_max, 4, 0644, proc_dointvec_minmax, &one, nullptr),
    {},
};

sysctl_table debug_table[] = {
    ENTRY("exception-trace", &show_unhandled_signals, 4, 0644, proc_dointvec),
    {},
};

// Holds nothing but the end marker, yet the base table still names it, so the dev directory
// exists.
sysctl_table dev_table[] = {
    {},
};

}  // namespace

// The root that sysctl_init registers. It sits outside the unnamed namespace, so other source
// files can refer to it, and it has to stay in memory because the registered tree goes on using
// it.
sysctl_table sysctl_base_table[] = {
    DIR("kernel", kern_table), DIR("vm", vm_table), DIR("fs", fs_table),
    DIR("debug", debug_table), DIR("dev", dev_table), {},
};

#undef ENTRY
#undef BOUNDED
#undef DIR

// A failed registration is logged and not passed on: the result is 0 either way.
int sysctl_init() {
  ctl_table_header *hdr = register_sysctl_table(sysctl_base_table);
  if (!hdr)
    pr_err("sysctl: cannot register the base table\n");
  return 0;
}

// ---- The obsolete system call ---------------------------------------------------------

namespace {

// The argument record of sysctl(2): 40 bytes.
struct sysctl_args {
  int __user *name;
  // Counts ints, not bytes: a name of 2 takes 8 bytes to copy.
  int nlen;
  void __user *oldval;
  size_t __user *oldlenp;
  void __user *newval;
  size_t newlen;
  // Brings the record to its fixed size: with 4-byte pointers and longs, six members take 24 bytes
  // and these four take 16, which makes 40.
  unsigned long unused[4];
};

// Bounds both the stack array in sys_sysctl and the loops over a name, so 40 bytes is the most
// that is copied in.
constexpr int CTL_MAXNAME = 10;

// Each distinct name is reported once (a 256-bit filter on its hash).
void deprecated_sysctl_warning(const int *name, int nlen) {
  // One bit for each possible value of the shortened hash: eight words where a long has 32 bits,
  // four where it has 64.
  static unsigned long warned[256 / (8 * sizeof(unsigned long))];
  // The length is tested first, so the two elements are read only when the caller has filled them
  // in.
  if (nlen == 2 && name[0] == 1 && name[1] == 4)  // the kernel version query is used everywhere
    return;
  // Xor comes before the multiplication for each element, so the order of the numbers counts and
  // 1.4 hashes differently from 4.1 before the cut to eight bits. An empty name skips the loop and
  // keeps the starting value.
  u32 hash = 0x811c9dc5u;
  for (int i = 0; i < nlen; i++)
    hash = (hash ^ static_cast<u32>(name[i])) * 0x01000193u;
  // The eight bits kept give 0 to 255, which always falls inside the filter. Names that agree in
  // these bits share one report.
  hash &= 0xff;
  constexpr unsigned bits = 8 * sizeof(unsigned long);
  // The quotient picks the word and the remainder the bit: with 32-bit longs, a hash of 69 is bit
  // 5 of word 2.
  if (warned[hash / bits] & (1ul << (hash % bits)))
    return;
  warned[hash / bits] |= 1ul << (hash % bits);
  if (printk_ratelimit()) {
    printk(KERN_INFO "warning: process `%s' used the deprecated sysctl system call with ", current->comm);
    // Continues the line begun by printk, one number and a dot each, so the name 1, 2 comes out as
    // 1.2. and then the newline.
    for (int i = 0; i < nlen; i++)
      pr_cont("%d.", name[i]);
    pr_cont("\n");
  }
}

}  // namespace

// The size is enforced where pointers have 4 bytes; with wider pointers the second condition holds
// and the assertion passes.
static_assert(sizeof(sysctl_args) == 40 || sizeof(void *) != 4, "sysctl(2) argument record is 40 bytes");

// Reads its arguments as a working call would, so bad pointers and bad lengths get their usual
// errors, then reports the name and refuses. newval and newlen are not used, and no setting is
// read or changed.
ZAVIK_ASM_LINKAGE long sys_sysctl(sysctl_args __user *args) {
  sysctl_args tmp;
  if (copy_from_user(&tmp, args, sizeof(tmp)))
    return -EFAULT;
  size_t oldlen = 0;
  // A buffer for the old value makes no sense without a place for its length, so this is refused
  // before any length is read.
  if (tmp.oldval && !tmp.oldlenp)
    return -EFAULT;
  if (tmp.oldlenp && copy_from_user(&oldlen, tmp.oldlenp, sizeof(oldlen)))
    return -EFAULT;
  // Has to come before the copy below: it keeps the name within the array and rules out a negative
  // length, which would turn into a huge size in the cast.
  if (tmp.nlen < 0 || tmp.nlen > CTL_MAXNAME)
    return -ENOTDIR;
  int name[CTL_MAXNAME];
  // An empty name skips the copy and leaves the array unset; that does no harm because the warning
  // reads no more than nlen elements.
  if (tmp.nlen && copy_from_user(name, tmp.name, static_cast<unsigned long>(tmp.nlen) * sizeof(int)))
    return -EFAULT;
  deprecated_sysctl_warning(name, tmp.nlen);
  // Writes back the length that was read, unchanged, so a caller that cannot have it written gets
  // -EFAULT instead of the final refusal.
  if (tmp.oldlenp && copy_to_user(tmp.oldlenp, &oldlen, sizeof(oldlen)))
    return -EFAULT;
  // Reached by every request that is well formed, including the version query that is left out of
  // the warning.
  return -ENOSYS;
}

}  // namespace zavik
