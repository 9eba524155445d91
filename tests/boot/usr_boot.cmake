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

# Modules from user mode, with the kernel's messages on the way and
# /proc/kallsyms against the image's symbol listing.
add_test(NAME boot.usr.modules
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/modules_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF})
# A module blacklist on the command line: listed names only, whole words.
add_test(NAME boot.usr.modules_blacklist
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          --append "module_blacklist=zmod_a_x,zmod_b modules" --expect "^modules: the blacklist refused zmod_b$"
          modules)
