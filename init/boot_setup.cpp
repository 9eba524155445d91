// The boot option table: every option the kernel command line knows that is
// not a kernel parameter, with its handler and whether the early pass applies
// it. Words are matched by prefix in this order, so the order is part of the
// meaning (a word may be seen by several entries).
//
// Entries whose subsystem is not part of the build yet carry
// boot_option_unbuilt; each is marked with the subsystem that owns its handler.
#include <asm/bootinfo.h>
#include <asm/mips_machine.h>
#include <zavik/console.h>
#include <zavik/init.h>
#include <zavik/printk.h>

#include "internal.h"

namespace zavik {

namespace {

constexpr int EARLY = 1;

// FIXME: handlers that are not built yet; each comment names the owner.
#define UNBUILT boot_option_unbuilt

}  // namespace

__initconst constexpr boot_setup_entry boot_setup_table[] = {
    // FIXME: initcall_blacklist records its names in boot memory: needs the boot-memory allocator.
    {"initcall_blacklist=", UNBUILT, 0},
    {"rdinit=", rdinit_setup, 0},
    {"init=", init_setup, 0},
    {"loglevel", loglevel, EARLY},
    {"quiet", quiet_kernel, EARLY},
    {"debug", debug_kernel, EARLY},
    {"reset_devices", set_reset_devices, 0},
    {"rootdelay=", UNBUILT, 0},     // FIXME: root mounting (root_delay_setup)
    {"rootfstype=", UNBUILT, 0},    // FIXME: root mounting (fs_names_setup)
    {"rootflags=", UNBUILT, 0},     // FIXME: root mounting (root_data_setup)
    {"rootwait", UNBUILT, 0},       // FIXME: root mounting (rootwait_setup)
    {"root=", UNBUILT, 0},          // FIXME: root mounting (root_dev_setup)
    {"rw", UNBUILT, 0},             // FIXME: root mounting (readwrite)
    {"ro", UNBUILT, 0},             // FIXME: root mounting (readonly)
    {"load_ramdisk=", UNBUILT, 0},  // FIXME: root mounting (load_ramdisk)
    {"noinitrd", UNBUILT, 0},       // FIXME: root mounting (no_initrd)
    {"retain_initrd", UNBUILT, 0},  // FIXME: initial image unpacker (retain_initrd_param)
    {"lpj=", lpj_setup, 0},
    {"board=", mips_machtype_setup, 0},
    {"kmac=", UNBUILT, 0},          // FIXME: Ethernet registration (MAC address)
    {"ethaddr=", UNBUILT, 0},       // FIXME: Ethernet registration (MAC address)
    {"noftlb", UNBUILT, 0},         // FIXME: processor identification
    {"nohtw", UNBUILT, 0},          // FIXME: processor identification
    {"nodsp", UNBUILT, 0},          // FIXME: processor identification
    {"nofpu", UNBUILT, 0},          // FIXME: processor identification
    {"ieee754", UNBUILT, EARLY},    // FIXME: processor identification
    {"nowait", UNBUILT, 0},         // FIXME: exception vectors and idle
    {"memmap", early_parse_memmap, EARLY},
    {"mem", early_parse_mem, EARLY},
    {"rd_size", rd_size_early, EARLY},
    {"rd_start", rd_start_early, EARLY},
    {"rdhwr_noopt", UNBUILT, 0},       // FIXME: exception vectors and idle
    {"noulri", UNBUILT, 0},            // FIXME: exception vectors and idle
    {"nol2par", UNBUILT, 0},           // FIXME: exception vectors and idle
    {"nol1par", UNBUILT, 0},           // FIXME: exception vectors and idle
    {"raw_show_trace", UNBUILT, 0},    // FIXME: oops reports and stack traces
    {"machtype=", mips_machtype_setup, 0},
    {"noxpa", UNBUILT, 0},             // FIXME: TLB and page-table set-up
    {"cca", UNBUILT, EARLY},           // FIXME: TLB and page-table set-up
    {"ntlb=", UNBUILT, 0},             // FIXME: TLB and page-table set-up
    {"coredump_filter=", UNBUILT, 0},  // FIXME: process creation
    {"oops", UNBUILT, EARLY},          // FIXME: panic and oops handling
    {"mitigations", UNBUILT, EARLY},   // FIXME: processor hotplug states
    {"iomem=", UNBUILT, 0},            // FIXME: resource tree
    {"reserve=", UNBUILT, 0},          // FIXME: resource tree
    {"no_file_caps", UNBUILT, 0},      // FIXME: capability rules
    {"print-fatal-signals=", UNBUILT, 0},  // FIXME: signal delivery
    {"reboot=", UNBUILT, 0},               // FIXME: reboot and power-off
    {"keep_bootcon", keep_bootcon_setup, EARLY},
    {"no_console_suspend", console_suspend_disable, 0},
    {"console=", console_setup, 0},
    {"ignore_loglevel", ignore_loglevel_setup, EARLY},
    {"log_buf_len", log_buf_len_setup, EARLY},
    {"printk.devkmsg=", UNBUILT, 0},    // FIXME: log readers (/dev/kmsg)
    {"threadirqs", UNBUILT, EARLY},     // FIXME: threaded interrupt handlers
    {"irqpoll", UNBUILT, 0},            // FIXME: spurious interrupt detection
    {"irqfixup", UNBUILT, 0},           // FIXME: spurious interrupt detection
    {"noirqdebug", UNBUILT, 0},         // FIXME: spurious interrupt detection
    {"highres=", UNBUILT, 0},           // FIXME: high-resolution timers
    {"ntp_tick_adj=", UNBUILT, 0},      // FIXME: NTP
    {"clock=", UNBUILT, 0},             // FIXME: clock sources
    {"clocksource=", UNBUILT, 0},       // FIXME: clock sources
    {"skew_tick", UNBUILT, EARLY},      // FIXME: clock events and ticks
    {"movablecore", UNBUILT, EARLY},    // FIXME: zone set-up
    {"kernelcore", UNBUILT, EARLY},     // FIXME: zone set-up
    {"slab_nomerge", UNBUILT, 0},       // FIXME: slab caches
    {"slub_nomerge", UNBUILT, 0},       // FIXME: slab caches
    {"norandmaps", UNBUILT, 0},         // FIXME: process memory areas
    {"stack_guard_gap=", UNBUILT, 0},   // FIXME: process memory areas
    {"bootmem_debug", UNBUILT, EARLY},  // FIXME: boot-time bitmap allocator
    {"memblock", UNBUILT, EARLY},       // FIXME: memory blocks
    {"slub_min_objects=", UNBUILT, 0},  // FIXME: slab allocator
    {"slub_max_order=", UNBUILT, 0},    // FIXME: slab allocator
    {"slub_min_order=", UNBUILT, 0},    // FIXME: slab allocator
    {"dhash_entries=", UNBUILT, 0},     // FIXME: dentry cache
    {"ihash_entries=", UNBUILT, 0},     // FIXME: inode cache
    {"mphash_entries=", UNBUILT, 0},    // FIXME: mount records
    {"mhash_entries=", UNBUILT, 0},     // FIXME: mount records
    {"elevator=", UNBUILT, 0},          // FIXME: elevator framework
    {"gpt", UNBUILT, 0},                // FIXME: GPT partition tables
    {"pci", UNBUILT, EARLY},            // FIXME: PCI start-up
    {"pcie_port_pm=", UNBUILT, 0},      // FIXME: PCI power states
    {"clk_ignore_unused", UNBUILT, 0},  // FIXME: clock framework
    {"sysrq_always_enabled", UNBUILT, 0},  // FIXME: SysRq
    {"earlycon", UNBUILT, EARLY},          // FIXME: serial console helpers
    {"netdev=", UNBUILT, 0},               // FIXME: network devices
    {"ether=", UNBUILT, 0},                // FIXME: network devices
    {"thash_entries=", UNBUILT, 0},        // FIXME: TCP
    {"tcpmhash_entries=", UNBUILT, 0},     // FIXME: TCP metrics
    {"uhash_entries=", UNBUILT, 0},        // FIXME: UDP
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
