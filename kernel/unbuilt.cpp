// Stand-ins for services whose subsystems are not built yet.
//
// Each is a weak definition: the real one, when its subsystem lands, replaces it
// at link time (and this entry should then be deleted). Where a single-threaded
// early boot can call a service, the stand-in does exactly what the real service
// does in that state (an empty wait queue, no symbol table); no stand-in stops
// the system.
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
#include <zavik/bpf_verifier.h>
#include <net/filter_helpers.h>
#include <zavik/tty.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <net/sch_generic.h>
#include <net/request_sock.h>
#include <net/tcp.h>
#include <net/ipv6_sockopt.h>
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
#include <net/ip6_route.h>
#include <net/ip6_route_config.h>
#include <net/addrconf.h>
#include <net/mld.h>
#include <net/inet6_sock.h>
#include <net/ipv6_modules.h>
#include <net/ipv6_exthdrs.h>
#include <net/ip6_offload.h>
#include <net/ip6_route.h>
#include <net/udplite.h>
#include <net/ip6_datagram.h>
#include "../net/bridge/br_private.h"

namespace zavik {

struct rq;
struct sock;
struct net;
struct mm_struct;
struct filename;

// Packet buffers call this when they drop a connection-tracking entry;
// nothing attaches one to a buffer yet.
__weak void nf_conntrack_destroy(void *) {}

// The net.core image ceiling of the eBPF compiler, which is not built: a
// quarter of the vmalloc area.
__weak long bpf_jit_limit = 268386304;

// Traffic control runs no packet program (there is no BPF classifier or
// action), so no packet is at its ingress hook.
__weak bool skb_at_tc_ingress(const skbuff *) { return false; }

}  // namespace zavik
