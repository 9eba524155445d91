# The user programs of usr/tests, run by the test image's /init (the runner),
# each in its own child; every one must pass. The GPIO programs drive pin 3
# and read it back on pin 5, which the emulator wires together.
file(GLOB ZAVIK_USR_TEST_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/usr/tests/*.cpp)
set(ZAVIK_USR_TESTS)
foreach(src ${ZAVIK_USR_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  list(APPEND ZAVIK_USR_TESTS ${name})
endforeach()
# The "board_" programs need a board's flash image and the "fuzz_" ones a
# seed and a boot of their own: they run only when named.
# The whole set passed 4 G instructions once the IPv6 and BPF programs joined.
list(FILTER ZAVIK_USR_TESTS EXCLUDE REGEX "^(board|fuzz)_")
zavik_boot_test(NAME boot.usr.runner
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --max-insns 8000000000 --emu-option=--gpio-loop=3:5 ${ZAVIK_USR_TESTS})

# The registers after system calls, the thread-pointer read, fork and exec,
# beside a root process with its own, on a 24Kc board as well (the runner's
# boot covers the default board).
zavik_boot_test(NAME boot.usr.regs_24k
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --board generic-qca9533 --append "regs_exec regs_return" regs_exec regs_return)

# Each process's DSP accumulators and control across switches, fork, exec,
# signal frames and tracing, and the SIGFPE of a pending FCSR exception set by
# a tracer: on a 74Kc board (the extension present), on a 24Kc board and on
# a 74Kc booted with "nodsp" (absent: DSP instructions end in SIGILL).
foreach(case "present;generic-qca9558;" "absent;generic-ar7161;" "nodsp;generic-ar9344;nodsp ")
  list(GET case 0 name)
  list(GET case 1 board)
  list(GET case 2 opt)
  set(state present)
  if(NOT name STREQUAL "present")
    set(state absent)
  endif()
  zavik_boot_test(NAME boot.usr.dsp_context_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
            --board ${board} --append "${opt}dsp_context" --expect "^dsp_context: extension ${state}, ok$"
            dsp_context)
endforeach()

# The SysRq timer report: its head, the clock bases with the scheduler
# tick's timer queued, the processor base's fields and the tick device.
zavik_boot_test(NAME boot.usr.sysrq_timer_list
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --append sysrq_keys --expect "^Timer List Version: v0\\.8$" --expect "^HRTIMER_MAX_CLOCK_BASES: 4$"
          --expect "^now at [0-9]+ nsecs$" --expect "^ clock 0:$" --expect "^  \\.get_time:   [^ ]*ktime_get[^ ]*$"
          --expect "^ #0: <[0-9a-f]{8}>, [^ ]*tick_sched_timer[^ ]*, S:01$"
          --expect "^ # expires at [0-9]+-[0-9]+ nsecs \\[in -?[0-9]+ to -?[0-9]+ nsecs\\]$"
          --expect "^  \\.hres_active    : 1$" --expect "^jiffies: [0-9]+$"
          --expect "^Tick Device: mode:     1$" --expect "^Clock Event Device: MIPS$"
          --expect "^ event_handler:  [^ ]*hrtimer_interrupt[^ ]*$" sysrq_keys)

# The vdso on a part whose user-mode counter does not advance: the kernel
# says so and turns the counter mode off, every time read falls back to the
# system call, and signal handlers still return through the trampolines.
zavik_boot_test(NAME boot.usr.vdso_counter_mode0
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --emu-option=--rdhwr-count=frozen --append "vdso_mode=0 vdso_signal vdso_time"
          --expect "^Not using R4K clocksource in VDSO due to broken RDHWR$"
          --expect "^vdso_time: counter mode 0," vdso_signal vdso_time)

# A core file read by host tools: LLVM's readelf lists its notes and
# gdb-multiarch backtraces it to the faulting function.
zavik_boot_test(NAME boot.usr.core_tools
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/core_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          ${CMAKE_BINARY_DIR}/usr/bin/test-core_export llvm-readelf-14 gdb-multiarch)

# Instructions of a core dump of 1 MiB of written memory (the "bench" target).
add_custom_target(coredump-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} core_dump coredump
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench coredump-bench)

# The vdso's time reads against the system call (the "bench" target).
add_custom_target(vdso-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} vdso_time vdso
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench vdso-bench)

# Instructions to open, read and close /proc/PID/stat and status (the
# "bench" target).
add_custom_target(procfs-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} proc_pid procfs
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench procfs-bench)

# Instructions of an uncontended semop and of a 64-byte message sent and
# received (the "bench" target).
add_custom_target(sysv-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} sysv_ipc sysv
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench sysv-bench)

# Modules from user mode, with the kernel's messages on the way and
# /proc/kallsyms against the image's symbol listing.
zavik_boot_test(NAME boot.usr.modules
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/modules_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF})
# A module blacklist on the command line: listed names only, whole words.
zavik_boot_test(NAME boot.usr.modules_blacklist
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --append "module_blacklist=zmod_a_x,zmod_b modules" --expect "^modules: the blacklist refused zmod_b$"
          modules)

# The scheduling classes' timing from user mode (sched_policy with
# sched_timing=1): throttling, round-robin turns and a deadline task's
# periods, about three seconds of virtual time spinning.
zavik_boot_test(NAME boot.usr.sched_timing
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --max-insns 8000000000 --append "sched_timing=1 sched_policy" --expect "sched: RT throttling activated"
          sched_policy)

# The watchdog resets the board after a close without 'V' (the first boot),
# reports that as its boot status, and stops on a 'V' (the second boot); a
# timeout beyond the 40 MHz clock's 107 s is cut down at probe.
zavik_boot_test(NAME boot.usr.watchdog_reset
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --emu-option=--on-reset=restart --append "ath79_wdt.timeout=200 watchdog=reset watchdog"
          --expect "^ath79-wdt ath79-wdt: timeout value must be 0 < timeout < 107, using 107$"
          --expect "^ath79_wdt: device closed unexpectedly, watchdog timer will not stop!$" watchdog)
# With nowayout a 'V' does not stop it: the board is reset all the same.
zavik_boot_test(NAME boot.usr.watchdog_nowayout
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --emu-option=--on-reset=restart --append "ath79_wdt.nowayout=1 watchdog=nowayout watchdog" watchdog)
# Instructions of a 4 KiB read of /dev/urandom and of a 16-byte getrandom
# (the "bench" target).
add_custom_target(random-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} random_dev random
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench random-bench)

# Instructions of a GETLINK request for lo and its reply (the "bench" target).
add_custom_target(netlink-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} netlink netlink
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench netlink-bench)

# Queueing disciplines through routing netlink on the qvlyn-g board's eth0
# (usr/tests/board_tc.cpp), with the test image's classful "twoband"; then,
# on its 10 Mbit/s cable (a far end without a back end), what a full
# one-packet queue tells UDP senders.
zavik_boot_test(NAME boot.usr.tc
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --board qvlyn --append "board=qvlyn-g board_tc" --emu-option=--nic --emu-option=eth1=partner=10half
          board_tc)

# Classic socket filters replaced 30,400 times by an unprivileged process on
# the qvlyn-g board, the compiler off and on by turns
# (usr/tests/board_filter_idle.cpp): after 5 s of idle every replaced filter
# and program is freed; only the vmalloc allocator's lazily freed ranges may
# still hold memory, within a bound.
zavik_boot_test(NAME boot.usr.filter_idle
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --board qvlyn --append "board=qvlyn-g board_filter_idle" board_filter_idle)

# Packet rings made and closed in every shape giving their memory back, then
# rings larger than RAM, on a 32 MiB and a 64 MiB board
# (usr/tests/board_ring_oom.cpp): the requesting process gets ENOMEM or is
# the one killed, a bystander lives on and the board stays up.
zavik_boot_test(NAME boot.usr.ring_oom_qvpim
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --board qvpim --append board_ring_oom board_ring_oom)
zavik_boot_test(NAME boot.usr.ring_oom
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --append board_ring_oom board_ring_oom)

# Robust futexes of a process the out-of-memory killer ends, its list head
# in .bss, .data or a private page at 0x100000, or held by its second thread
# (usr/tests/board_robust_oom.cpp): each waiter gets its futex marked
# FUTEX_OWNER_DIED although the reaper takes the victim's private memory.
zavik_boot_test(NAME boot.usr.robust_oom
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --append board_robust_oom board_robust_oom)

# Lockers of a robust priority-inheritance mutex killed with SIGKILL at
# points that step through their lock and unlock (usr/tests/board_robust_kill.cpp):
# no dead locker's id stays in the word, and every lock succeeds. Before
# that, the hand-over of a dead holder's futex to the waiter in the kernel,
# between processes and between threads of one process (a private futex,
# the holder thread leaving by exit).
zavik_boot_test(NAME boot.usr.robust_kill
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --append board_robust_kill board_robust_kill)

# The C library's process-shared robust mutexes, plain and PI, at their
# holder's death (usr/tests/libc/board_robust_libc.c): ended by the
# out-of-memory killer, each waiter gets EOWNERDEAD; killed with SIGKILL
# while a waiter sleeps and a real-time locker runs first, the two hold the
# PI one one after the other and one of them gets EOWNERDEAD, also when the
# holder's first lock of it waited in the kernel; a later locker of a
# mutex whose holder died that way gets EOWNERDEAD too; and a seeded mix of
# lockers of the three kinds of mutex, the robust ones' killed.
zavik_boot_test(NAME boot.usr.robust_libc
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --append board_robust_libc board_robust_libc)

# The C library's assembly routines called from a program's ordinary code
# (usr/tests/libc/board_libc_asm.c): setjmp and longjmp, sigsetjmp and
# siglongjmp with and without the mask, pipe() and pipe2() that succeed and
# fail (EMFILE, and ENFILE for uid 65534), clone(), threads cancelled in and
# on their way into a blocking call, detached threads ending, dlsym().
zavik_boot_test(NAME boot.usr.libc_asm
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --append board_libc_asm board_libc_asm)

# Instructions of a stat of a lower file through an overlay and of a merged
# listing of 100 lower and 100 upper names (the "bench" target).
add_custom_target(overlay-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} overlay_tmpfs overlay
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench overlay-bench)

# The system-call fuzz (usr/tests/fuzz_syscalls.cpp), one boot per seed: a
# few seeds that run clean here; "make fuzz" runs a seed range.
foreach(seed 1 2 3 4)
  zavik_boot_test(NAME boot.fuzz.seed${seed}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
            --max-insns 40000000000 --append "fuzz_syscalls fuzz_seed=${seed} fuzz_calls=1500" fuzz_syscalls)
endforeach()
add_custom_target(fuzz
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
  DEPENDS zavik-emu kernel
  USES_TERMINAL)

# Map memory on a 64 MiB board (usr/tests/board_bpf_map_memory.cpp): user
# 65534, its locked-memory limit raised by root, fills the memory with
# maps of four types; each failure is ENOMEM, root's bystander lives, no
# out-of-memory kill is reported, and the memory comes back on closing.
zavik_boot_test(NAME boot.usr.bpf_map_memory
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --append board_bpf_map_memory --expect "^board_bpf_map_memory: ok$" board_bpf_map_memory)

# The verifier's memory and time on a 64 MiB board
# (usr/tests/board_bpf_verifier_limits.cpp): chains of diamonds, one with
# 64 spilled frame pointers, verified as root and as user 65534 within 3 s
# of the board's time while free memory falls by no more than a sixteenth
# of the memory and a bystander lives on; another user's load made
# meanwhile, and a loader killed in the middle of a long walk.
zavik_boot_test(NAME boot.usr.bpf_verifier_limits
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --append board_bpf_verifier_limits board_bpf_verifier_limits)
