# Kernel sources outside lib/ that the host test library also builds, because
# their host halves (tests/host/include) let them run unchanged.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/arch/mips/lib/bitops.cpp)
# The clock framework.
file(GLOB ZAVIK_CLK_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/drivers/clk/*.cpp)
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_CLK_SOURCES})
# Start-up: option passes, machine table, boot loader interface, memory map and the SoC layer.
list(APPEND ZAVIK_HOST_SOURCES
     ${ZAVIK_SRC}/init/boot_args.cpp
     ${ZAVIK_SRC}/init/boot_setup.cpp
     ${ZAVIK_SRC}/init/initramfs_options.cpp
     ${ZAVIK_SRC}/init/do_mounts_options.cpp
     ${ZAVIK_SRC}/init/initcall.cpp
     ${ZAVIK_SRC}/init/calibrate.cpp
     ${ZAVIK_SRC}/arch/mips/fw/cmdline.cpp
     ${ZAVIK_SRC}/arch/mips/kernel/mem_map.cpp
     ${ZAVIK_SRC}/arch/mips/kernel/mips_machine.cpp
     ${ZAVIK_SRC}/arch/mips/kernel/early_printk.cpp
     ${ZAVIK_SRC}/arch/mips/kernel/time.cpp
     ${ZAVIK_SRC}/arch/mips/ath79/common.cpp
     ${ZAVIK_SRC}/arch/mips/ath79/clock.cpp
     ${ZAVIK_SRC}/arch/mips/ath79/dev-common.cpp
     ${ZAVIK_SRC}/arch/mips/ath79/dev-eth-mac.cpp
     ${ZAVIK_SRC}/arch/mips/ath79/early_printk.cpp
     ${ZAVIK_SRC}/arch/mips/ath79/machines.cpp
     ${ZAVIK_SRC}/arch/mips/ath79/pci.cpp
     ${ZAVIK_SRC}/arch/mips/ath79/prom.cpp
     ${ZAVIK_SRC}/mm/boot_options.cpp
     ${ZAVIK_SRC}/fs/boot_options.cpp
     ${ZAVIK_SRC}/block/boot_options.cpp
     ${ZAVIK_SRC}/drivers/pci/pci-options.cpp
     ${ZAVIK_SRC}/arch/mips/pci/pcibios-setup.cpp)
# The UDP table size option.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/ipv4/udp_options.cpp)
# Kernel services: the log and consoles, kernel parameters and notifier chains.
list(APPEND ZAVIK_HOST_SOURCES
     ${ZAVIK_SRC}/kernel/printk/printk.cpp
     ${ZAVIK_SRC}/kernel/printk/printk_safe.cpp
     ${ZAVIK_SRC}/kernel/printk/console.cpp
     ${ZAVIK_SRC}/kernel/printk/kmsg.cpp
     ${ZAVIK_SRC}/kernel/printk/kmsg_options.cpp
     ${ZAVIK_SRC}/kernel/params.cpp
     ${ZAVIK_SRC}/kernel/notifier.cpp
     ${ZAVIK_SRC}/kernel/extable.cpp
     ${ZAVIK_SRC}/kernel/cpu.cpp
     ${ZAVIK_SRC}/kernel/panic_options.cpp
     ${ZAVIK_SRC}/kernel/sysctl_handlers.cpp
     ${ZAVIK_SRC}/kernel/reboot_options.cpp
     ${ZAVIK_SRC}/kernel/capability_options.cpp)
# Processor identification, watch registers, scratchpad probe and the
# exception set-up options, over the host coprocessor-0 model.
list(APPEND ZAVIK_HOST_SOURCES
     ${ZAVIK_SRC}/arch/mips/kernel/cpu-probe.cpp
     ${ZAVIK_SRC}/arch/mips/kernel/watch.cpp
     ${ZAVIK_SRC}/arch/mips/kernel/spram.cpp
     ${ZAVIK_SRC}/arch/mips/kernel/trap_options.cpp
     ${ZAVIK_SRC}/arch/mips/kernel/stacktrace_options.cpp)
# Signals: the boot option, the siginfo layouts and the branch and unaligned
# emulation over fake frames.
list(APPEND ZAVIK_HOST_SOURCES
     ${ZAVIK_SRC}/kernel/signal_options.cpp
     ${ZAVIK_SRC}/kernel/siginfo.cpp)
# The real-time-clock calendar helpers.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/drivers/rtc/lib.cpp)
# Memory management: the slab allocator's command-line options.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/mm/slab_options.cpp)
# The processor-information files.
list(APPEND ZAVIK_HOST_SOURCES
     ${ZAVIK_SRC}/arch/mips/kernel/proc.cpp
     ${ZAVIK_SRC}/arch/mips/kernel/segment.cpp
     ${ZAVIK_SRC}/arch/mips/kernel/cacheinfo.cpp)
# Interrupts: the boot options and the settings they change.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/kernel/irq/options.cpp)
# The micro-assembler and the code generators built on it (TLB handlers,
# page clear and copy), which run on the host over plain word buffers.
list(APPEND ZAVIK_HOST_SOURCES
     ${ZAVIK_SRC}/arch/mips/mm/uasm.cpp
     ${ZAVIK_SRC}/arch/mips/mm/tlbex.cpp
     ${ZAVIK_SRC}/arch/mips/mm/page.cpp
     ${ZAVIK_SRC}/arch/mips/mm/tlb_options.cpp
     ${ZAVIK_SRC}/arch/mips/mm/c-r4k.cpp)
# Memory services: list LRUs and shrinkers, which the cache tests build on.
list(APPEND ZAVIK_HOST_SOURCES
     ${ZAVIK_SRC}/mm/list_lru.cpp
     ${ZAVIK_SRC}/mm/shrinker.cpp)
# Packet buffers and the rest of the network core.
file(GLOB ZAVIK_NET_CORE_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/net/core/*.cpp ${ZAVIK_SRC}/net/ethernet/*.cpp)
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_NET_CORE_SOURCES})
# The VLAN half the receive core calls: steering, VID filter references, GRO.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/8021q/vlan_core.cpp)
file(GLOB ZAVIK_NET_SCHED_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/net/sched/*.cpp)
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_NET_SCHED_SOURCES})
file(GLOB ZAVIK_NET_FILTER_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/net/netfilter/*.cpp)
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_NET_FILTER_SOURCES})
# The core's start-up and the logger registry live in /proc/net and
# /proc/sys/net, which the host library does not build.
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/netfilter/nf_log.cpp
     ${ZAVIK_SRC}/net/netfilter/netfilter_init.cpp)
# The queue verdict, the route and checksum helpers and the option ranges
# need IPv4 routing and sockets: the emulator's self-tests run them.
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/netfilter/nf_queue.cpp
     ${ZAVIK_SRC}/net/netfilter/utils.cpp ${ZAVIK_SRC}/net/netfilter/nf_sockopt.cpp)
# The 802.2 layer with its SNAP, 802.2-client and spanning-tree dispatch.
file(GLOB ZAVIK_NET_LLC_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/net/llc/*.cpp)
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_NET_LLC_SOURCES})
# The processor's module support: trampolines and relocation handlers.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/arch/mips/kernel/module.cpp)
# The socket layer's generic socket, memory accounting, options, control
# messages, passed files and socket filters need the file layer: the socket
# tests (tests/CMakeLists.txt) build them with it. BPF programs, their
# interpreter and tags stand alone.
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/core/sock.cpp ${ZAVIK_SRC}/net/core/sock_mem.cpp
     ${ZAVIK_SRC}/net/core/sock_opt.cpp ${ZAVIK_SRC}/net/core/sock_msg.cpp ${ZAVIK_SRC}/net/core/scm.cpp
     ${ZAVIK_SRC}/net/core/filter.cpp)
# So do the datagram and stream receive paths, zerocopy descriptors, the
# request queue and the walkers that splice or send on a socket.
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/core/datagram.cpp ${ZAVIK_SRC}/net/core/stream.cpp
     ${ZAVIK_SRC}/net/core/request_sock.cpp ${ZAVIK_SRC}/net/core/skbuff_zcopy.cpp ${ZAVIK_SRC}/net/core/skbuff_sock.cpp)
# Generic XDP and the packet programs' redirect, tunnel and socket helpers
# run in the kernel only; the host halves stand in for them.
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/core/dev_xdp.cpp ${ZAVIK_SRC}/net/core/filter_redirect.cpp
     ${ZAVIK_SRC}/net/core/filter_tunnel.cpp)
# The bad receive checksum report dumps the stack: the host tests count the
# calls with stand-ins of their own.
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/core/rx_csum_fault.cpp)
# Route netlink, link watch and destination entries need the netlink sockets,
# which the host library does not build.
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/core/rtnetlink.cpp ${ZAVIK_SRC}/net/core/rtnetlink_link.cpp
     ${ZAVIK_SRC}/net/core/net_namespace_netlink.cpp
     ${ZAVIK_SRC}/net/core/dst.cpp ${ZAVIK_SRC}/net/core/link_watch.cpp)
# The neighbour layer's messages, sysctls and /proc files need route netlink
# and /proc.
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/core/neighbour_netlink.cpp)
# So do the forwarding-database, bridge-link and statistics messages.
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/core/rtnetlink_fdb.cpp)
# Reuse-port groups live with the sockets and their programs.
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/core/sock_reuseport.cpp)
file(GLOB ZAVIK_BPF_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/kernel/bpf/*.cpp)
# The system call, maps of maps, the device map, the file system and the
# helpers need descriptors, files, devices and the clock: the map tests
# (tests/CMakeLists.txt) build the map types alone.
list(REMOVE_ITEM ZAVIK_BPF_SOURCES ${ZAVIK_SRC}/kernel/bpf/syscall.cpp ${ZAVIK_SRC}/kernel/bpf/inode.cpp
     ${ZAVIK_SRC}/kernel/bpf/map_in_map.cpp ${ZAVIK_SRC}/kernel/bpf/devmap.cpp ${ZAVIK_SRC}/kernel/bpf/helpers.cpp)
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_BPF_SOURCES})
# The UBI boot parameter, which the built-in parameter table names.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/drivers/mtd/ubi/param.cpp)
# IPv4 device state and addresses, and the IPv4 neighbour table.
file(GLOB ZAVIK_NET_IPV4_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/net/ipv4/devinet*.cpp)
# IPv4 routing: the FIB and the route generations.
file(GLOB ZAVIK_NET_IPV4_ROUTE_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/net/ipv4/fib_*.cpp ${ZAVIK_SRC}/net/ipv4/route.cpp
     ${ZAVIK_SRC}/net/ipv4/route_errors.cpp
     ${ZAVIK_SRC}/net/ipv4/route_fnhe.cpp ${ZAVIK_SRC}/net/ipv4/inetpeer.cpp)
list(APPEND ZAVIK_NET_IPV4_SOURCES ${ZAVIK_NET_IPV4_ROUTE_SOURCES})
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_NET_IPV4_SOURCES})
# The traffic-control requests of route netlink need its sockets too.
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/sched/sch_netlink.cpp)
list(REMOVE_ITEM ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/sched/cls_netlink.cpp ${ZAVIK_SRC}/net/sched/act_netlink.cpp)
# IPv4 reassembly and its queue engine.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/ipv4/inet_fragment.cpp ${ZAVIK_SRC}/net/ipv4/ip_fragment.cpp)
# TCP's boot option, which the built-in option table names.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/ipv4/tcp_boot.cpp)
# GRE receive aggregation and the tunnel helpers.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/ipv4/gre_offload.cpp ${ZAVIK_SRC}/net/ipv4/ip_tunnel_core.cpp)
# The IPv6 core tables and helpers, which stand apart from the family.
list(APPEND ZAVIK_HOST_SOURCES ${ZAVIK_SRC}/net/ipv6/addrconf_core.cpp ${ZAVIK_SRC}/net/ipv6/protocol.cpp)
