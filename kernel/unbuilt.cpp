// Stand-ins for services whose subsystems are not built yet.
//
// Each is a weak definition: the real one, when its subsystem lands, replaces it
// at link time (and this entry should then be deleted). Where a single-threaded
// early boot can call a service, the stand-in does exactly what the real service
// does in that state (an empty wait queue, no symbol table). On a path a user
// program or a SysRq key can reach, a stand-in fails that call (unbuilt_call)
// with a rate-limited line naming the service; no stand-in stops the system.
#include <zavik/irqflags.h>
#include <zavik/kallsyms.h>
#include <zavik/kernel.h>
#include <zavik/panic.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched_clock.h>
#include <zavik/mm_types.h>
#include <zavik/mount.h>
#include <zavik/dumpable.h>
#include <zavik/err.h>
#include <zavik/swapops.h>
#include <zavik/wait.h>
#include <zavik/jiffies.h>
#include <zavik/string.h>
#include <zavik/cpuhotplug.h>
#include <zavik/module.h>
#include <zavik/syscore_ops.h>
#include <zavik/sysctl.h>
#include <zavik/task_work.h>
#include <zavik/completion.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/timer.h>
#include <zavik/bug.h>
#include <zavik/tty.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <net/sch_generic.h>
#include <net/request_sock.h>
#include <net/tcp.h>
#include <zavik/hrtimer.h>
#include <zavik/time.h>
#include <net/dev_core.h>
#include <net/ip.h>
#include <net/mroute.h>
#include <net/sch_fq_codel.h>
#include <zavik/timer.h>
#include <zavik/kobject.h>
#include <zavik/skbuff.h>
#include <zavik/module.h>
#include <zavik/restart_block.h>
#include <zavik/timekeeper_internal.h>
#include <zavik/uaccess.h>
#include <asm/cacheflush.h>
#include <asm/cp0.h>
#include <asm/mipsregs.h>
#include <zavik/dma-mapping.h>
#include <zavik/mm_struct.h>
#include <zavik/siginfo.h>
#include <zavik/vmalloc.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <zavik/errno.h>
#include <zavik/kmod.h>
#include <asm/traps.h>
#include <zavik/stat.h>
#include <zavik/syscalls.h>
#include <zavik/sys.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/mount_root.h>
#include <zavik/extable.h>
#include <zavik/sched/signal.h>
#include "signal_internal.h"
#include <zavik/slab.h>
#include <zavik/pagemap.h>
#include <zavik/writeback.h>
#include <zavik/random.h>
#include <zavik/oom.h>
#include <zavik/ratelimit.h>
#include <zavik/swap.h>
#include <zavik/fdtable.h>
#include <net/inet_sock.h>
#include "../drivers/pci/pci.h"

namespace zavik {

struct rq;
struct sock;
struct net;
struct mm_struct;
struct filename;

namespace {

// A service that a user program or a SysRq key reaches: that call alone
// fails, or does only what the real service does without the missing part,
// and says so now and then.
noinline void unbuilt_call(const char *service) {
  pr_warn_ratelimited("zavik: %s needs a subsystem that is not built yet; the call fails.\n", service);
}

}  // namespace

// Tasks and scheduling.
// The banners of register and stack dumps.
__weak void dump_stack_print_info(const char *log_lvl) {
  printk("%sCPU: %d PID: %d Comm: %.20s %s\n", log_lvl, 0, task_pid_nr(current), current->comm, print_tainted());
}
__weak void show_regs_print_info(const char *log_lvl) { dump_stack_print_info(log_lvl); }

// The settings of new address spaces.
__weak unsigned int task_personality(task_struct *) { return 0; }
__weak int legacy_va_layout;

// The settings of the base sysctl table whose subsystems are not built yet:
// each variable starts at its initial value and each handler is the generic
// one its owner's wraps.
#define ZAVIK_UNBUILT_HANDLER(name, generic) \
  __weak int name(sysctl_table *t, int w, void __user *b, size_t *l, loff_t *p) { return generic(t, w, b, l, p); }
ZAVIK_UNBUILT_HANDLER(overcommit_ratio_handler, proc_dointvec)
ZAVIK_UNBUILT_HANDLER(overcommit_kbytes_handler, proc_doulongvec_minmax)
ZAVIK_UNBUILT_HANDLER(lowmem_reserve_ratio_sysctl_handler, proc_dointvec)
ZAVIK_UNBUILT_HANDLER(min_free_kbytes_sysctl_handler, proc_dointvec_minmax)
ZAVIK_UNBUILT_HANDLER(watermark_scale_factor_sysctl_handler, proc_dointvec_minmax)
#undef ZAVIK_UNBUILT_HANDLER
// The Ctrl-Alt-Del process.
__weak int real_root_dev;
__weak int fs_overflowuid = 65534, fs_overflowgid = 65534;
__weak int sysctl_unprivileged_bpf_disabled;

// The services SysRq keys run whose subsystems are not built yet.
__weak void sysrq_timer_list_show() { unbuilt_call("sysrq_timer_list_show"); }




// Packet buffers call these in routes, connection tracking and sockets.
// Nothing attaches a route or a tracking entry to a buffer yet, so only a bad
// device sum reaches them.
__weak void nf_conntrack_destroy(void *) {}
__weak void netdev_rx_csum_fault(net_device *) { pr_err("zavik: hw csum failure\n"); }

// Network devices call these in generic XDP and tunnel metadata, neither
// of which exists yet: each
// acts as if nothing were registered there.
__weak void bpf_prog_put(bpf_prog *) {}
__weak void generic_xdp_dec() {}
__weak bool skb_tunnel_info_unclone(skbuff *) { return false; }

// The socket layer reaches these in the bpf system call and the socket hash
// tables, neither of which exists yet: no descriptor is a BPF program and no
// socket is hashed.
__weak bpf_prog *bpf_prog_get_type(u32 ufd, u32) {
  file *f = fget(ufd);
  if (!f)
    return ERR_PTR<bpf_prog>(-EBADF);
  fput(f);
  return ERR_PTR<bpf_prog>(-EINVAL);
}
__weak bool sk_hashed(const sock *) { return false; }

// The net.core settings of the BPF compiler, whose owner is not built: the
// compiler is off and its image ceiling is a quarter of the vmalloc area.
__weak int bpf_jit_enable;
__weak long bpf_jit_limit = 268386304;

// PCI services the core calls during enumeration whose Parts (capabilities,
// power states, fixups, VPD, sysfs and /proc files, payload tuning, device
// enabling) are not built. The capability walks and the interrupt swizzle
// are what the real services do; the rest act as they do with nothing
// registered or configured.
__weak u8 pci_find_capability(pci_dev *dev, int cap) {
  u16 status;
  if (pci_read_config_word(dev, PCI_STATUS, &status) || !(status & PCI_STATUS_CAP_LIST))
    return 0;
  u8 pos;
  pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos);
  for (int ttl = 48; ttl-- && pos >= 0x40;) {
    pos &= ~3;
    u16 ent;
    pci_read_config_word(dev, pos, &ent);
    u8 id = ent & 0xff;
    if (id == 0xff)
      break;
    if (id == cap)
      return pos;
    pos = static_cast<u8>(ent >> 8);
  }
  return 0;
}
__weak int pci_find_next_ext_capability(pci_dev *dev, int start, int cap) {
  if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
    return 0;
  int pos = start ? start : PCI_CFG_SPACE_SIZE;
  u32 header;
  if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL || header == 0)
    return 0;
  for (int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8; ttl-- > 0;) {
    if ((header & 0xffff) == static_cast<u32>(cap) && pos != start)
      return pos;
    pos = (header >> 20) & 0xffc;
    if (pos < PCI_CFG_SPACE_SIZE)
      break;
    if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
      break;
  }
  return 0;
}
__weak int pci_find_ext_capability(pci_dev *dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }
__weak u8 pci_swizzle_interrupt_pin(const pci_dev *dev, u8 pin) {
  unsigned slot = (dev->bus->self && dev->bus->self->ari_enabled) ? 0 : PCI_SLOT(dev->devfn);
  return static_cast<u8>(((pin - 1 + slot) % 4) + 1);
}
__weak u8 pci_common_swizzle(pci_dev *dev, u8 *pinp) {
  u8 pin = *pinp;
  while (!pci_is_root_bus(dev->bus)) {
    pin = pci_swizzle_interrupt_pin(dev, pin);
    dev = dev->bus->self;
  }
  *pinp = pin;
  return static_cast<u8>(PCI_SLOT(dev->devfn));
}
__weak void pci_configure_device_pcie(pci_dev *) {}
__weak void pcie_bus_configure_settings(pci_bus *) {}
__weak void pci_allocate_cap_save_buffers(pci_dev *) {}
__weak void pci_free_cap_save_buffers(pci_dev *) {}
__weak void pci_pm_init(pci_dev *) {}
__weak void pci_pme_active(pci_dev *, bool) {}
__weak void pci_configure_ari(pci_dev *) {}
__weak void pci_enable_acs(pci_dev *) {}
__weak void pci_bridge_d3_update(pci_dev *) {}
// Nothing enables a device yet, so a bridge has nothing to re-enable; bus
// mastering of a bridge after a rescan needs the enabling code.
__weak int pci_reenable_device(pci_dev *dev) {
  if (dev->enable_cnt <= 0)
    return 0;
  unbuilt_call("pci_reenable_device");
  return -ENODEV;
}
__weak void pci_set_master(pci_dev *) { unbuilt_call("pci_set_master"); }
__weak resource *pci_find_parent_resource(const pci_dev *, resource *) {
  unbuilt_call("pci_find_parent_resource");
  return nullptr;
}
// Enabling, saved state and resets, which the fixups, the sysfs control
// files and the device-specific reset methods call: no device has a reset
// method, and enabling is not available.
__weak int pci_enable_device(pci_dev *) {
  unbuilt_call("pci_enable_device");
  return -ENODEV;
}
__weak int pci_enable_device_mem(pci_dev *) {
  unbuilt_call("pci_enable_device_mem");
  return -ENODEV;
}
__weak void pci_disable_device(pci_dev *) { unbuilt_call("pci_disable_device"); }
__weak int pci_save_state(pci_dev *) {
  unbuilt_call("pci_save_state");
  return -ENODEV;
}
__weak void pci_restore_state(pci_dev *) { unbuilt_call("pci_restore_state"); }
__weak int pcie_flr(pci_dev *) {
  unbuilt_call("pcie_flr");
  return -ENOTTY;
}
__weak pci_dev *pci_find_pcie_root_port(pci_dev *) { return nullptr; }
__weak u16 *pci_add_pcie_save_buffer(pci_dev *, unsigned) { return nullptr; }
__weak int pci_probe_reset_function(pci_dev *) { return -ENOTTY; }
__weak int pci_reset_function(pci_dev *) { return -ENOTTY; }

}  // namespace zavik
