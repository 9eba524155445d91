"""The boot tests that provoke a kernel fault report on purpose, and which.

Each entry: the test's name (a ctest name, or a prefix of names ending in
'*'), the patterns its consoles' fault lines may match (searched in the line
without its time stamp; a call trace under an allowed report is allowed with
it, and a stack dump of its own with the message just above it), and why the
test provokes them. fault_check.py fails any boot test whose console shows a
fault line its entry does not allow. Keep patterns as narrow as the report:
the file and line of a WARNING, the text of a BUG."""

EXPECTED = [
    # Memory management.
    ("boot.selftest.mm", [r"^BUG: Bad page state in process swapper  pfn:[0-9a-f]{5}$"],
     "page_alloc_bad_pages frees pages with a nonzero count and a bad mapping on purpose"),
    ("boot.selftest.vmalloc", [r"^WARNING: CPU: 0 PID: \d+ at mm/vmalloc\.c:15(24|30) "],
     "vfree of a bad address and of a nonexistent area, each refused with its warning"),
    ("boot.selftest.slab", [r"^WARNING: CPU: 0 PID: \d+ at mm/slab_common\.c:981 "],
     "kmalloc_slab asked for a size above the largest cache warns once and returns nothing"),
    ("boot.selftest.arch_mm*", [r"^WARNING: CPU: 0 PID: \d+ at arch/mips/mm/ioremap:86 "],
     "ioremap of RAM the page allocator owns is refused with one warning"),
    ("boot.selftest.reclaim", [r"^swapper: page allocation failure: order:10, mode:"],
     "compact_memory_order3 shows the failure report (with its stack) of an order-10 request"),
    ("boot.selftest.reclaim_oom", [r" invoked oom-killer: "],
     "the out-of-memory killer's report (with its stack) before it kills the test's hog"),
    ("boot.reclaim.oom_no_victim",
     [r" invoked oom-killer: ", r"^Kernel panic - not syncing: Out of memory and no killable processes\.\.\.$"],
     "out of memory with no process to kill: the report, then the panic the test waits for"),
    ("boot.usr.ring_oom*", [r" invoked oom-killer: "],
     "a packet ring larger than RAM: the killer's report (with its stack) before it kills the requester"),
    ("boot.usr.robust_oom", [r" invoked oom-killer: "],
     "a holder of robust futexes eats memory: the killer's report (with its stack) before it kills it"),
    ("boot.usr.robust_libc", [r" invoked oom-killer: "],
     "a holder of the C library's robust mutexes eats memory: the killer's report (with its stack)"),
    ("boot.selftest.bdev", [r"^getblk\(\): invalid block size \d+ requested$"],
     "__getblk with block sizes the device cannot take: each refused with the error and a stack dump"),
    # Interrupts, scheduling, traps.
    ("boot.selftest.irq", [r"^WARNING: CPU: 0 PID: 0 at kernel/irq/manage:560 ",
                           r"^WARNING: CPU: 0 PID: 0 at kernel/irq/irqdomain:523 "],
     "irq_unbalanced_enable enables a line once too often; irq_misc_domain maps a hardware "
     "number past the domain's size"),
    ("boot.selftest.irq_spurious", [r"^irq 11: nobody cared "],
     "irq_nobody_cared leaves a line unhandled until the spurious check disables it"),
    ("boot.selftest.sched", [r"^BUG: scheduling while atomic: atomic-sleeper/\d+/0x00000001$"],
     "sched_atomic sleeps with preemption disabled to see the report"),
    ("boot.selftest.signal_oops", [r"^Kernel bug detected\[#1\]:$"],
     "kernel_bug_oops runs BUG() in a kernel thread and checks the system goes on"),
    ("boot.selftest.warn", [r"^WARNING: CPU: 0 PID: 0 at .*tests/kernel/panic_selftest\.cpp:\d+ "],
     "warn_taints prints warnings and checks the cut-here block and the taint bit"),
    ("boot.selftest.dump_banner", [r"^dump_stack_banner: a stack dump from a work item$"],
     "dump_stack_banner dumps the stack from a work item to see the banner lines"),
    ("boot.selftest.skb_csum_fault", [r"^lo: hw csum failure$"],
     "skb_rx_csum_fault hands the checksum check a device sum that software finds wrong"),
    ("boot.printk.quiet", [r"^Kernel panic - not syncing: Requested init /proc failed \(error -13\)\.$"],
     "a directory as the init program ends start-up in a panic, the emergency message that "
     "console levels never filter"),
    ("boot.printk.loglevel", [r"^Kernel panic - not syncing: Requested init /proc failed \(error -13\)\.$"],
     "as boot.printk.quiet, with loglevel=4"),
    ("boot.panic.stackprot", [r"^Kernel panic - not syncing: stack-protector: Kernel stack is corrupted in: "],
     "stack_overrun writes past an array of its frame so that the stack protector stops the system"),
    ("boot.panic.*", [r"^Kernel panic - not syncing: selftest panic$"],
     "a forced panic, to see the board restart or stay halted"),
    ("boot.selftest.crashlog", [r"^Kernel panic - not syncing: crashlog self-test$"],
     "the first boot panics so that the second reads its crash log"),
    ("boot.usr.vlan", [r"^WARNING: CPU: 0 PID: \d+ at .*fs/proc/generic\.cpp:\d+ "],
     "a VLAN device named meminfo: its proc file is refused as a duplicate with the proc "
     "layer's warning, and the device with ENOBUFS"),
    # Drivers and the device model refusing misuse.
    ("boot.selftest.async", [r"^WARNING: CPU: 0 PID: \d+ at .*kernel/cpu\.cpp:\d+ "],
     "cpuhp_states takes every dynamic hotplug state; the one more is refused with its warning"),
    ("boot.selftest.memremap_qos", [r"^WARNING: CPU: 0 PID: \d+ at .*kernel/memremap\.cpp:\d+ "],
     "memremap_modes maps a range mixing RAM and I/O, and RAM uncached: both refused with warnings"),
    ("boot.selftest.misc", [r"^WARNING: CPU: 0 PID: \d+ at .*fs/sysfs/dir\.cpp:\d+ ",
                            r"^WARNING: CPU: 0 PID: \d+ at .*drivers/char/misc\.cpp:\d+ "],
     "a misc device registered under a taken name (sysfs duplicate) and one deregistered "
     "without a registration, both refused"),
    ("boot.selftest.soc_devices", [r"^WARNING: CPU: 0 PID: \d+ at .*fs/sysfs/dir\.cpp:\d+ "],
     "a second LED registration under the same name is refused with the sysfs duplicate warning"),
    ("boot.selftest.tty", [r"^WARNING: CPU: 0 PID: \d+ at .*drivers/tty/tty_port\.cpp:\d+ "],
     "a port registered at an index past the driver's count is refused"),
    ("boot.selftest.spi", [r"^WARNING: CPU: 0 PID: \d+ at .*drivers/spi/spi\.cpp:\d+ "],
     "a second controller on a taken bus number is refused (EBUSY) with its warning"),
    ("boot.eth.frames", [r"^WARNING: CPU: 0 PID: \d+ at net/sched/sch_generic:\d+ .*dev_watchdog"],
     "the MAC model withholds a transmit completion so that the queue's watchdog times out"),
    ("boot.selftest.bpf_xdp", [r"^WARNING: CPU: 0 PID: \d+ at .*net/core/filter_redirect\.cpp:\d+ .*bpf_warn_invalid_xdp_action"],
     "bpf_generic_xdp runs a program answering verdict 7 on a received frame: the one warning "
     "about an illegal XDP verdict"),
    ("boot.xdp.peer", [r"^WARNING: CPU: 0 PID: \d+ at .*net/core/filter_redirect\.cpp:\d+ .*bpf_warn_invalid_xdp_action"],
     "the board attaches a program answering verdict 7 to eth0 and the host pings it: the one "
     "warning about an illegal XDP verdict"),
    # Flash.
    ("boot.usr.ubifs_recovery", [r"^ubi\d+ error: ubi_io_read: error -77 \(ECC error\) while reading ",
                                 r"^UBIFS warning \(.*\): \w+: switched to read-only mode, error -\d+$",
                                 r"^UBIFS warning \(.*\): power_cut_emulated: =+ Power cut emulated =+$"],
     "pages whose program a power cut interrupted read back with ECC errors until the recovery "
     "mount rewrites their LEB; UBIFS's own emulated cut reports itself, and its next write "
     "fails and turns the volume read-only; each of these is reported with a stack dump"),
    # Modules.
    ("boot.usr.modules", [r"^WARNING: CPU: 0 PID: \d+ at zmod_warn:1 .*\[zmod_warn\]$",
                          r"^do_init_module: 'zmod_ret1'->init suspiciously returned 1, "],
     "the zmod_warn module warns from its init (to show the module list in the report); "
     "zmod_ret1's init returns 1, reported with a stack dump"),
    ("boot.usr.runner", [r"^WARNING: CPU: 0 PID: \d+ at zmod_warn:1 .*\[zmod_warn\]$",
                         r"^do_init_module: 'zmod_ret1'->init suspiciously returned 1, "],
     "the runner runs the module loader's test program, which loads zmod_warn and zmod_ret1"),
]


def allowed(name):
    """The patterns the named test's fault lines may match."""
    out = []
    for test, patterns, _why in EXPECTED:
        if test == name or (test.endswith("*") and name.startswith(test[:-1])):
            out.extend(patterns)
    return out
