# Boot tests of the memory set-up (included from tests/boot/CMakeLists.txt).

# Memory set-up: the zone and "Memory:" lines against the board's RAM; the
# Movable zone from "kernelcore=" and "movablecore="; bad frames, the
# memory-block region limit (and its debug lines) on the booted board.
set(ZAVIK_MM_BOOT ${CMAKE_CURRENT_LIST_DIR}/mm_boot.py)
foreach(case zones movable small_board)
  zavik_boot_test(NAME boot.mm.${case}
    COMMAND ${Python3_EXECUTABLE} ${ZAVIK_MM_BOOT} ${case} $<TARGET_FILE:zavik-emu> ${ZAVIK_KERNEL_ELF})
endforeach()
zavik_selftest(mm page_alloc_bad_pages page_free_block_type memblock_regions page_alloc_pagelist_fraction
  page_alloc_watermark_sysctls overcommit_limit_sysctls
  --append memblock=debug
  --expect "^BUG: Bad page state in process swapper  pfn:[0-9a-f]{5}$"
  --expect "^page dumped because: nonzero _count$"
  --expect "^memblock_reserve: \\[0xa0000000-0xa0000fff\\] ")

# Benchmarks: the memory the kernel keeps on a 32 MiB board, and a single
# frame's allocation and free through the per-CPU list.
add_custom_target(mm-bench
  COMMAND ${Python3_EXECUTABLE} ${ZAVIK_MM_BOOT} bench $<TARGET_FILE:zavik-emu> ${ZAVIK_KERNEL_ELF}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/selftest_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} page_alloc_bench mm
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/selftest_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} uaddr_fault_bench mm
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/selftest_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} reclaim_evict_own_mapping reclaim
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/selftest_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} compact_memory_order3 reclaim
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench mm-bench)

# Kernel virtual areas on a 32 MiB board: a 1 MiB vmalloc block mapped in
# every page with a faulting guard page behind it; bad vfrees refused;
# temporary mappings in 4 MiB blocks; copies from and to the range; the
# areas listed in /proc/vmallocinfo; an exhausted range (with the purge
# notifiers) and exhausted memory failing cleanly.
zavik_selftest(vmalloc vmalloc_guard_page vmalloc_map_ram_blocks vmalloc_vread_vwrite vmalloc_proc_info
  vmalloc_range_exhausted vmalloc_search_cache vmalloc_pages_exhausted --board generic-ar9331
  --expect "^WARNING: CPU: 0 PID: [0-9]+ at mm/vmalloc.c:1524"
  --expect "^Trying to vfree\\(\\) bad address \\([0-9a-f]+\\)$"
  --expect "^WARNING: CPU: 0 PID: [0-9]+ at mm/vmalloc.c:1530"
  --expect "^Trying to vfree\\(\\) nonexistent vm area \\([0-9a-f]+\\)$"
  --expect "^swapper: vmalloc: allocation failure: 0 bytes, mode:"
  --expect "^vmap allocation for size 8192 failed: use vmalloc=<size> to increase size$"
  --expect ": vmalloc: allocation failure, allocated [0-9]+ of [0-9]+ bytes, mode:")

# The memory counters' /proc file, the drain of every per-CPU list through
# the memory work queue and the fragmentation files, after start-up.
zavik_selftest(vmstat vmstat_proc_file vmstat_drain_all_pages vmstat_extfrag_files --reject "^WARNING:")

# Fault-tolerant probes: unmapped kernel addresses and user pages that are not
# present give -EFAULT without an oops; the string copies' rules; the thread
# data of kernel threads read through the probe.
zavik_selftest(maccess maccess_kernel_probes maccess_user_probes maccess_kthread_data
  --reject "Unable to handle kernel paging request" --reject "^Workqueue: ")

# User address spaces: user code touching anonymous memory (the zero page,
# then private pages), copy-on-write after dup_mm, brk, stack growth to the
# guard gap, munmap splitting an area and a special mapping's bus error;
# mappings of ramfs files (private copies, shared writes, truncation, fork);
# a shared anonymous area shared across a fork;
# the SIGSEGV reports of the accesses past the break and within the gap.
zavik_selftest(uaddr uaddr_anon uaddr_cow uaddr_brk uaddr_stack uaddr_special uaddr_fault_around_file
  uaddr_file_private uaddr_file_shared uaddr_shared_anon
  --expect "^do_page_fault\\(\\): sending SIGSEGV to .* for invalid write access to 10003000$"
  --expect "^do_page_fault\\(\\): sending SIGSEGV to .* for invalid write access to 7fe00ffc$")
# The dump filter new spaces get from "coredump_filter=".
zavik_selftest(uaddr_dump_filter uaddr_coredump_filter --append coredump_filter=0x3f3)

# The OOM killer on a 32 MiB board with user programs that fill memory: a
# protected bigger process is passed over, the other is killed and reaped by
# the reaper, a second request before the reap kills nothing, and a program
# that runs out in a page fault is killed; in a boot of its own, with only a
# protected process the system halts.
zavik_selftest(reclaim_oom oom_kill_victim oom_fault_kill --board generic-ar9331
  --expect "^Killed process [0-9]+ \\(mm_pressure\\) total-vm:[0-9]+kB, anon-rss:[0-9]+kB, file-rss:[0-9]+kB, shmem-rss:0kB$"
  --expect "^oom_reaper: reaped process [0-9]+ \\(mm_pressure\\), now anon-rss:0kB, file-rss:[0-9]+kB, shmem-rss:0kB$"
  --expect "^\\[ pid \\]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name$"
  --expect "^Out of memory: Kill process [0-9]+ \\(mm_pressure\\) score [0-9]+ or sacrifice child$"
  --reject "^BUG: Bad page" --reject "^WARNING:")
# Reclaim and compaction on the 64 MiB board, so that the test image's RAM
# file system (unmovable page cache) leaves the program's heap room to span
# more than one 4 MiB block of movable pages: eviction of a mapping's own
# pages (clean ones freed with shadows, a dirty one left to the flushers by
# direct reclaim and written by the reclaim thread's pass); an order-3 block
# made by compact_memory out of a heap fragmented page by page, with the
# failure report before it and no report for a __GFP_NOWARN failure.
zavik_selftest(reclaim reclaim_evict_own_mapping compact_memory_order3 --board generic-ar9344
  --expect "^swapper: page allocation failure: order:10, mode:0x0\\(\\), nodemask=\\(null\\)$"
  --reject "page allocation failure: order:3" --reject "^BUG: Bad page" --reject "^WARNING:")
zavik_boot_test(NAME boot.reclaim.oom_no_victim
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/oom_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF})

# Access to another space's pages: forced writes into read-only private and
# shared file mappings, remote copies running into an unmapped page, core-dump
# pages, populating past an area that cannot be faulted, locked pages on and off
# the unevictable list, and a follower waiting for a page being moved.
zavik_selftest(gup gup_forced_write gup_remote_boundary gup_dump_page gup_populate gup_fixup_fault gup_use_mm gup_mlock_pages gup_mlock_lists gup_follow_migration madvise_lazy_free --reject "^WARNING:")
