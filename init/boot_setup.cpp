// The boot option table: every option the kernel command line knows that is
// not a kernel parameter, with its handler and whether the early pass applies
// it. Words are matched by prefix in this order, so the order is part of the
// meaning (a word may be seen by several entries).
//
// Entries whose subsystem is not part of the build yet carry
// boot_option_unbuilt; each is marked with the subsystem that owns its handler.
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/mach-ath79/dev-eth.h>
#include <asm/mips_machine.h>
#include <asm/tlbflush.h>
#include <zavik/netdevice.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <zavik/bootmem.h>
#include <zavik/capability.h>
#include <zavik/clk-provider.h>
#include <zavik/clocksource.h>
#include <zavik/console.h>
#include <zavik/reboot.h>
#include <zavik/cpuhotplug.h>
#include <zavik/dcache.h>
#include <zavik/fs.h>
#include <zavik/hrtimer.h>
#include <zavik/init.h>
#include <zavik/initrd.h>
#include <zavik/interrupt.h>
#include <zavik/ioport.h>
#include <zavik/memblock.h>
#include <zavik/mmzone.h>
#include <zavik/mount.h>
#include <zavik/mount_root.h>
#include <zavik/panic.h>
#include <zavik/pci.h>
#include <zavik/printk.h>
#include <zavik/syslog.h>
#include <zavik/timex.h>
#include <zavik/sched/signal.h>
#include <zavik/earlycon.h>
#include <zavik/elevator.h>
#include <zavik/genhd.h>
#include <zavik/slab.h>
#include <zavik/sysrq.h>
#include <zavik/tick.h>

#include "internal.h"

namespace zavik {

namespace {

// Handlers that are not built yet; the comment of each names its handler.
#define UNBUILT boot_option_unbuilt

}  // namespace

__initconst constexpr boot_setup_entry boot_setup_table[] = {
    {.str = "initcall_blacklist=", .setup_func = initcall_blacklist},
    {.str = "rdinit=", .setup_func = rdinit_setup},
    {.str = "init=", .setup_func = init_setup},
    {.str = "loglevel", .setup_func = loglevel, .early = 1},
    {.str = "quiet", .setup_func = quiet_kernel, .early = 1},
    {.str = "debug", .setup_func = debug_kernel, .early = 1},
    {.str = "reset_devices", .setup_func = set_reset_devices},
    {.str = "rootdelay=", .setup_func = root_delay_setup},
    {.str = "rootfstype=", .setup_func = fs_names_setup},
    {.str = "rootflags=", .setup_func = root_data_setup},
    {.str = "rootwait", .setup_func = rootwait_setup},
    {.str = "root=", .setup_func = root_dev_setup},
    {.str = "rw", .setup_func = readwrite},
    {.str = "ro", .setup_func = readonly},
    {.str = "load_ramdisk=", .setup_func = load_ramdisk},
    {.str = "noinitrd", .setup_func = no_initrd},
    {.str = "retain_initrd", .setup_func = retain_initrd_param},
    {.str = "lpj=", .setup_func = lpj_setup},
    {.str = "board=", .setup_func = mips_machtype_setup},
    {.str = "kmac=", .setup_func = ath79_kmac_setup},
    {.str = "ethaddr=", .setup_func = ath79_ethaddr_setup},
    {.str = "noftlb", .setup_func = ftlb_disable},
    {.str = "nohtw", .setup_func = htw_disable},
    {.str = "nodsp", .setup_func = dsp_disable},
    {.str = "nofpu", .setup_func = fpu_disable},
    {.str = "ieee754", .setup_func = ieee754_setup, .early = 1},
    {.str = "nowait", .setup_func = wait_disable},
    {.str = "memmap", .setup_func = early_parse_memmap, .early = 1},
    {.str = "mem", .setup_func = early_parse_mem, .early = 1},
    {.str = "rd_size", .setup_func = rd_size_early, .early = 1},
    {.str = "rd_start", .setup_func = rd_start_early, .early = 1},
    {.str = "rdhwr_noopt", .setup_func = set_rdhwr_noopt},
    {.str = "noulri", .setup_func = ulri_disable},
    {.str = "nol2par", .setup_func = nol2parity},
    {.str = "nol1par", .setup_func = nol1parity},
    {.str = "raw_show_trace", .setup_func = set_raw_show_trace},
    {.str = "machtype=", .setup_func = mips_machtype_setup},
    {.str = "noxpa", .setup_func = xpa_disable},
    {.str = "cca", .setup_func = cca_setup, .early = 1},
    {.str = "ntlb=", .setup_func = set_ntlb},
    {.str = "coredump_filter=", .setup_func = coredump_filter_setup},
    {.str = "oops", .setup_func = oops_setup, .early = 1},
    {.str = "mitigations", .setup_func = mitigations_parse_cmdline, .early = 1},
    {.str = "iomem=", .setup_func = strict_iomem},
    {.str = "reserve=", .setup_func = reserve_setup},
    {.str = "no_file_caps", .setup_func = file_caps_disable},
    {.str = "print-fatal-signals=", .setup_func = setup_print_fatal_signals},
    {.str = "reboot=", .setup_func = reboot_setup},
    {.str = "keep_bootcon", .setup_func = keep_bootcon_setup, .early = 1},
    {.str = "no_console_suspend", .setup_func = console_suspend_disable},
    {.str = "console=", .setup_func = console_setup},
    {.str = "ignore_loglevel", .setup_func = ignore_loglevel_setup, .early = 1},
    {.str = "log_buf_len", .setup_func = log_buf_len_setup, .early = 1},
    {.str = "printk.devkmsg=", .setup_func = control_devkmsg},
    {.str = "threadirqs", .setup_func = setup_forced_irqthreads, .early = 1},
    {.str = "irqpoll", .setup_func = irqpoll_setup},
    {.str = "irqfixup", .setup_func = irqfixup_setup},
    {.str = "noirqdebug", .setup_func = noirqdebug_setup},
    {.str = "highres=", .setup_func = setup_hrtimer_hres},
    {.str = "ntp_tick_adj=", .setup_func = ntp_tick_adj_setup},
    {.str = "clock=", .setup_func = boot_override_clock},
    {.str = "clocksource=", .setup_func = boot_override_clocksource},
    {.str = "skew_tick", .setup_func = skew_tick, .early = 1},
    {.str = "movablecore", .setup_func = cmdline_parse_movablecore, .early = 1},
    {.str = "kernelcore", .setup_func = cmdline_parse_kernelcore, .early = 1},
    {.str = "slab_nomerge", .setup_func = setup_slab_nomerge},
    {.str = "slub_nomerge", .setup_func = setup_slab_nomerge},
    {.str = "norandmaps", .setup_func = disable_randmaps},
    {.str = "stack_guard_gap=", .setup_func = cmdline_parse_stack_guard_gap},
    {.str = "bootmem_debug", .setup_func = bootmem_debug_setup, .early = 1},
    {.str = "memblock", .setup_func = early_memblock, .early = 1},
    {.str = "slub_min_objects=", .setup_func = setup_slub_min_objects},
    {.str = "slub_max_order=", .setup_func = setup_slub_max_order},
    {.str = "slub_min_order=", .setup_func = setup_slub_min_order},
    {.str = "dhash_entries=", .setup_func = set_dhash_entries},
    {.str = "ihash_entries=", .setup_func = set_ihash_entries},
    {.str = "mphash_entries=", .setup_func = set_mphash_entries},
    {.str = "mhash_entries=", .setup_func = set_mhash_entries},
    {.str = "elevator=", .setup_func = elevator_setup},
    {.str = "gpt", .setup_func = force_gpt_fn},
    {.str = "pci", .setup_func = pci_setup, .early = 1},
    {.str = "pcie_port_pm=", .setup_func = pcie_port_pm_setup},
    {.str = "clk_ignore_unused", .setup_func = clk_ignore_unused_setup},
    {.str = "sysrq_always_enabled", .setup_func = sysrq_always_enabled_setup},
    {.str = "earlycon", .setup_func = param_setup_earlycon, .early = 1},
    {.str = "netdev=", .setup_func = netdev_boot_setup_parse},
    {.str = "ether=", .setup_func = netdev_boot_setup_parse},
    {.str = "thash_entries=", .setup_func = set_thash_entries},
    {.str = "tcpmhash_entries=", .setup_func = set_tcpmhash_entries},
    {.str = "uhash_entries=", .setup_func = set_uhash_entries},
};

const size_t boot_setup_count = ARRAY_SIZE(boot_setup_table);

namespace {
constexpr size_t count_early() {
  size_t n = 0;
  for (const boot_setup_entry &e : boot_setup_table)
    n += e.early ? 1 : 0;
  return n;
}
}  // namespace

static_assert(ARRAY_SIZE(boot_setup_table) == 90);
static_assert(count_early() == 22);

}  // namespace zavik
