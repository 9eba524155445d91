# Boot tests of the default image's real user space (included from
# tests/boot/CMakeLists.txt): busybox's shell at the console prompt, and the
# instructions to that prompt (the "bench" target).
add_test(NAME boot.userland.shell
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py shell $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF})
add_custom_target(userland-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py bench $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF}
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench userland-bench)
