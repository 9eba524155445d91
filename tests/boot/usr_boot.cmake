# The user programs of usr/tests, run by the test image's /init (the runner),
# each in its own child; every one must pass.
file(GLOB ZAVIK_USR_TEST_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/usr/tests/*.cpp)
set(ZAVIK_USR_TESTS)
foreach(src ${ZAVIK_USR_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  list(APPEND ZAVIK_USR_TESTS ${name})
endforeach()
add_test(NAME boot.usr.runner
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          ${ZAVIK_USR_TESTS})

# The vdso on a part whose user-mode counter does not advance: the kernel
# says so and turns the counter mode off, every time read falls back to the
# system call, and signal handlers still return through the trampolines.
add_test(NAME boot.usr.vdso_counter_mode0
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --emu-option=--rdhwr-count=frozen --append "vdso_mode=0 vdso_signal vdso_time"
          --expect "^Not using R4K clocksource in VDSO due to broken RDHWR$"
          --expect "^vdso_time: counter mode 0," vdso_signal vdso_time)

# The vdso's time reads against the system call (the "bench" target).
add_custom_target(vdso-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_TEST_ELF} vdso_time vdso
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench vdso-bench)

# Instructions to open, read and close /proc/PID/stat and status (the
# "bench" target).
add_custom_target(procfs-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_TEST_ELF} proc_pid procfs
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench procfs-bench)

# The scheduling classes' timing from user mode (sched_policy with
# sched_timing=1): throttling, round-robin turns and a deadline task's
# periods, about three seconds of virtual time spinning.
add_test(NAME boot.usr.sched_timing
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --max-insns 8000000000 --append "sched_timing=1 sched_policy" --expect "sched: RT throttling activated"
          sched_policy)
