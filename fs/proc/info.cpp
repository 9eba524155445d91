// The system information files at the top of /proc: the kernel command
// line, processors, device majors, interrupts, load, memory, processor
// times and event counts, uptime, version and softirq counts.
#include <zavik/cdev.h>
#include <zavik/genhd.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/mman.h>
#include <zavik/pid.h>
#include <zavik/proc_fs.h>
#include <zavik/sched.h>
#include <zavik/sched/cputime.h>
#include <zavik/sched/loadavg.h>
#include <zavik/sched/task.h>
#include <zavik/seq_file.h>
#include <zavik/swap.h>
#include <zavik/sys.h>
#include <zavik/timekeeping.h>
#include <zavik/vmstat.h>
#include <asm/proc.h>

#include "internal.h"

namespace zavik {

extern const char *const zavik_banner;

namespace {

constexpr unsigned long FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;

int cmdline_proc_show(seq_file *m, void *) {
  seq_printf(m, "%s\n", saved_cmdline ? saved_cmdline : "");
  return 0;
}

// Integer part and hundredths of an 11-bit fixed-point load.
constexpr unsigned long load_int(unsigned long x) { return x >> FSHIFT; }
constexpr unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }
// A load of exactly 1.5 (with the rounding offset) shows as 1.50.
static_assert(load_int(3 * FIXED_1 / 2 + FIXED_1 / 200) == 1 && load_frac(3 * FIXED_1 / 2 + FIXED_1 / 200) == 50);

int loadavg_proc_show(seq_file *m, void *) {
  unsigned long avnrun[3];
  get_avenrun(avnrun, FIXED_1 / 200, 0);
  seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", load_int(avnrun[0]), load_frac(avnrun[0]),
             load_int(avnrun[1]), load_frac(avnrun[1]), load_int(avnrun[2]), load_frac(avnrun[2]),
             static_cast<long>(nr_running()), nr_threads, init_pid_ns.last_pid);
  return 0;
}

// One line: the label (padded in its text), the value in kB in 8 columns.
void show_val_kb(seq_file *m, const char *s, unsigned long num) {
  seq_printf(m, "%s%8lu kB\n", s, num << 2);
}

int meminfo_proc_show(seq_file *m, void *) {
  sysinfo i;
  si_meminfo(&i);
  long available = static_cast<long>(si_mem_available());
  long pages[5];
  pages[0] = global_node_page_state(NR_INACTIVE_ANON);
  pages[1] = global_node_page_state(NR_ACTIVE_ANON);
  pages[2] = global_node_page_state(NR_INACTIVE_FILE);
  pages[3] = global_node_page_state(NR_ACTIVE_FILE);
  pages[4] = global_node_page_state(NR_UNEVICTABLE);
  long swapcache = static_cast<long>(total_swapcache_pages()), buffers = nr_blockdev_pages();
  long cached = global_node_page_state(NR_FILE_PAGES) - swapcache - buffers;
  if (cached < 0)
    cached = 0;
  show_val_kb(m, "MemTotal:       ", i.totalram);
  show_val_kb(m, "MemFree:        ", i.freeram);
  show_val_kb(m, "MemAvailable:   ", static_cast<unsigned long>(available));
  show_val_kb(m, "Buffers:        ", static_cast<unsigned long>(buffers));
  show_val_kb(m, "Cached:         ", static_cast<unsigned long>(cached));
  show_val_kb(m, "SwapCached:     ", static_cast<unsigned long>(swapcache));
  show_val_kb(m, "Active:         ", static_cast<unsigned long>(pages[1] + pages[3]));
  show_val_kb(m, "Inactive:       ", static_cast<unsigned long>(pages[0] + pages[2]));
  show_val_kb(m, "Active(anon):   ", static_cast<unsigned long>(pages[1]));
  show_val_kb(m, "Inactive(anon): ", static_cast<unsigned long>(pages[0]));
  show_val_kb(m, "Active(file):   ", static_cast<unsigned long>(pages[3]));
  show_val_kb(m, "Inactive(file): ", static_cast<unsigned long>(pages[2]));
  show_val_kb(m, "Unevictable:    ", static_cast<unsigned long>(pages[4]));
  show_val_kb(m, "Mlocked:        ", static_cast<unsigned long>(global_zone_page_state(NR_MLOCK)));
  show_val_kb(m, "SwapTotal:      ", static_cast<unsigned long>(total_swap_pages));
  show_val_kb(m, "SwapFree:       ", static_cast<unsigned long>(get_nr_swap_pages()));
  show_val_kb(m, "Dirty:          ", static_cast<unsigned long>(global_node_page_state(NR_FILE_DIRTY)));
  show_val_kb(m, "Writeback:      ", static_cast<unsigned long>(global_node_page_state(NR_WRITEBACK)));
  show_val_kb(m, "AnonPages:      ", static_cast<unsigned long>(global_node_page_state(NR_ANON_MAPPED)));
  show_val_kb(m, "Mapped:         ", static_cast<unsigned long>(global_node_page_state(NR_FILE_MAPPED)));
  show_val_kb(m, "Shmem:          ", static_cast<unsigned long>(global_node_page_state(NR_SHMEM)));
  long sreclaim = global_node_page_state(NR_SLAB_RECLAIMABLE);
  long sunreclaim = global_node_page_state(NR_SLAB_UNRECLAIMABLE);
  show_val_kb(m, "Slab:           ", static_cast<unsigned long>(sreclaim + sunreclaim));
  show_val_kb(m, "SReclaimable:   ", static_cast<unsigned long>(sreclaim));
  show_val_kb(m, "SUnreclaim:     ", static_cast<unsigned long>(sunreclaim));
  seq_printf(m, "KernelStack:    %8lu kB\n", static_cast<unsigned long>(global_zone_page_state(NR_KERNEL_STACK_KB)));
  show_val_kb(m, "PageTables:     ", static_cast<unsigned long>(global_zone_page_state(NR_PAGETABLE)));
  show_val_kb(m, "NFS_Unstable:   ", static_cast<unsigned long>(global_node_page_state(NR_UNSTABLE_NFS)));
  show_val_kb(m, "Bounce:         ", static_cast<unsigned long>(global_zone_page_state(NR_BOUNCE)));
  show_val_kb(m, "WritebackTmp:   ", static_cast<unsigned long>(global_node_page_state(NR_WRITEBACK_TEMP)));
  show_val_kb(m, "CommitLimit:    ", vm_commit_limit());
  show_val_kb(m, "Committed_AS:   ", vm_memory_committed());
  seq_printf(m, "VmallocTotal:   %8lu kB\n", 1048372ul);
  show_val_kb(m, "VmallocUsed:    ", 0ul);
  show_val_kb(m, "VmallocChunk:   ", 0ul);
  return 0;
}

int uptime_proc_show(seq_file *m, void *) {
  u64 up = ktime_get_boot_ns();
  u64 idle = kernel_cpustat[CPUTIME_IDLE];
  u32 up_rem, idle_rem;
  u64 up_sec = div_u64_rem(up, 1000000000u, &up_rem);
  u64 idle_sec = div_u64_rem(idle, 1000000000u, &idle_rem);
  seq_printf(m, "%lu.%02lu %lu.%02lu\n", static_cast<unsigned long>(up_sec), static_cast<unsigned long>(up_rem / 10000000),
             static_cast<unsigned long>(idle_sec), static_cast<unsigned long>(idle_rem / 10000000));
  return 0;
}

int version_proc_show(seq_file *m, void *) {
  seq_puts(m, zavik_banner);
  return 0;
}

int show_softirqs(seq_file *p, void *) {
  seq_puts(p, "                    ");
  seq_printf(p, "CPU%-8d", 0);
  seq_putc(p, '\n');
  for (unsigned int i = 0; i < NR_SOFTIRQS; i++) {
    seq_printf(p, "%12s:", softirq_to_name[i]);
    seq_printf(p, " %10u", kstat.softirqs[i]);
    seq_putc(p, '\n');
  }
  return 0;
}

int show_stat(seq_file *p, void *) {
  u64 t[NR_STATS];
  for (int i = 0; i < NR_STATS; i++)
    t[i] = nsec_to_clock_t(kernel_cpustat[i]);
  constexpr int order[] = {CPUTIME_USER,  CPUTIME_NICE,  CPUTIME_SYSTEM, CPUTIME_IDLE,  CPUTIME_IOWAIT,
                           CPUTIME_IRQ,   CPUTIME_SOFTIRQ, CPUTIME_STEAL, CPUTIME_GUEST, CPUTIME_GUEST_NICE};
  seq_puts(p, "cpu ");
  for (int i : order)
    seq_put_decimal_ull(p, " ", t[i]);
  seq_putc(p, '\n');
  seq_printf(p, "cpu%d", 0);
  for (int i : order)
    seq_put_decimal_ull(p, " ", t[i]);
  seq_putc(p, '\n');
  seq_put_decimal_ull(p, "intr ", kstat.irqs_sum);
  for (unsigned int irq = 0; irq < nr_irqs; irq++)
    seq_put_decimal_ull(p, " ", kstat_irqs_usr(irq));
  timespec64 boottime;
  getboottime64(&boottime);
  seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
             nr_context_switches(), static_cast<unsigned long long>(boottime.tv_sec), total_forks, nr_running(),
             nr_iowait());
  unsigned long sum_softirq = 0;
  for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
    sum_softirq += kstat.softirqs[i];
  seq_put_decimal_ull(p, "softirq ", sum_softirq);
  for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
    seq_put_decimal_ull(p, " ", kstat.softirqs[i]);
  seq_putc(p, '\n');
  return 0;
}

int stat_open(inode *, file *file) {
  size_t size = 1024 + 128 + 2 * nr_irqs;
  return single_open_size(file, show_stat, nullptr, size);
}

// devices: character majors at positions 0-511, block majors at 512-1023.
void *devinfo_start(seq_file *, loff_t *pos) { return *pos < 1024 ? pos : nullptr; }
// The position itself is the record: the reader may pass a copy of the
// one start was given, so the advanced one is returned.
void *devinfo_next(seq_file *, void *, loff_t *pos) {
  (*pos)++;
  return *pos < 1024 ? pos : nullptr;
}
void devinfo_stop(seq_file *, void *) {}
int devinfo_show(seq_file *f, void *v) {
  loff_t i = *static_cast<loff_t *>(v);
  if (i < 512) {
    if (i == 0)
      seq_puts(f, "Character devices:\n");
    chrdev_show(f, i);
  } else {
    if (i == 512)
      seq_puts(f, "\nBlock devices:\n");
    blkdev_show(f, i - 512);
  }
  return 0;
}

const seq_operations devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devinfo_show,
};

// interrupts: one position per interrupt, then the summary.
void *int_seq_start(seq_file *, loff_t *pos) {
  return *pos <= static_cast<loff_t>(nr_irqs) ? pos : nullptr;
}
void *int_seq_next(seq_file *f, void *, loff_t *pos) {
  (*pos)++;
  return int_seq_start(f, pos);
}
void int_seq_stop(seq_file *, void *) {}

const seq_operations int_seq_ops = {
    .start = int_seq_start,
    .stop = int_seq_stop,
    .next = int_seq_next,
    .show = show_interrupts,
};

const seq_operations cpuinfo_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_cpuinfo,
};

template <int (*show)(seq_file *, void *)>
int single_proc_open(inode *, file *file) {
  return single_open(file, show, nullptr);
}

template <const seq_operations *ops>
int seq_proc_open(inode *, file *file) {
  return seq_open(file, ops);
}

template <int (*open)(inode *, file *), int (*release)(inode *, file *)>
constexpr file_operations seq_fops() {
  file_operations f;
  f.llseek = seq_lseek;
  f.read = seq_read;
  f.open = open;
  f.release = release;
  return f;
}

constexpr file_operations cmdline_proc_fops = seq_fops<single_proc_open<cmdline_proc_show>, single_release>();
constexpr file_operations cpuinfo_fops = seq_fops<seq_proc_open<&cpuinfo_op>, seq_release>();
constexpr file_operations devinfo_fops = seq_fops<seq_proc_open<&devinfo_ops>, seq_release>();
constexpr file_operations interrupts_fops = seq_fops<seq_proc_open<&int_seq_ops>, seq_release>();
constexpr file_operations loadavg_proc_fops = seq_fops<single_proc_open<loadavg_proc_show>, single_release>();
constexpr file_operations meminfo_proc_fops = seq_fops<single_proc_open<meminfo_proc_show>, single_release>();
constexpr file_operations stat_fops = seq_fops<stat_open, single_release>();
constexpr file_operations uptime_proc_fops = seq_fops<single_proc_open<uptime_proc_show>, single_release>();
constexpr file_operations version_proc_fops = seq_fops<single_proc_open<version_proc_show>, single_release>();
constexpr file_operations softirqs_fops = seq_fops<single_proc_open<show_softirqs>, single_release>();

int __init proc_info_init() {
  static const struct {
    const char *name;
    const file_operations *fops;
  } files[] = {
      {"cmdline", &cmdline_proc_fops}, {"cpuinfo", &cpuinfo_fops},     {"devices", &devinfo_fops},
      {"interrupts", &interrupts_fops}, {"loadavg", &loadavg_proc_fops}, {"meminfo", &meminfo_proc_fops},
      {"stat", &stat_fops},             {"uptime", &uptime_proc_fops},   {"version", &version_proc_fops},
      {"softirqs", &softirqs_fops},
  };
  for (const auto &f : files)
    (void)proc_create(f.name, 0, nullptr, f.fops);
  return 0;
}
fs_initcall(proc_info_init);

}  // namespace

}  // namespace zavik
