# Boot tests of the default image's real user space (included from
# tests/boot/CMakeLists.txt): busybox's shell at the console prompt, and the
# instructions to that prompt (the "bench" target).
zavik_boot_test(NAME boot.userland.shell
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py shell $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF})
zavik_boot_test(NAME boot.userland.session
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py session $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF})
set_tests_properties(boot.userland.session PROPERTIES TIMEOUT 600)
# ps as root beside a process that dropped root to uid 1000 without executing
# anew (usr/tests/setid_inspect.cpp's "hold", in an image laid over the
# default one), and the system's name through /proc/sys/kernel, sysctl, uname
# and hostname.
zavik_boot_test(NAME boot.userland.identity
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py identity $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF} ${CMAKE_BINARY_DIR}/usr/initramfs-setid.lzma)
set_tests_properties(boot.userland.identity PROPERTIES TIMEOUT 600)
add_custom_target(userland-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py bench $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF}
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench userland-bench)

# busybox's own test suite on the board, against the list of failures
# outside the kernel (tests/userland-suite-failures.txt); about 7,000 million
# instructions. The "userland-suite" target runs it alone and is part of the
# bench target for its instruction count.
zavik_boot_test(NAME boot.userland.suite
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_suite.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF} ${CMAKE_BINARY_DIR}/usr/initramfs-suite.lzma ${ZAVIK_SRC}/tests/userland-suite-failures.txt)
set_tests_properties(boot.userland.suite PROPERTIES TIMEOUT 900)
add_custom_target(userland-suite
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_suite.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF} ${CMAKE_BINARY_DIR}/usr/initramfs-suite.lzma ${ZAVIK_SRC}/tests/userland-suite-failures.txt
  DEPENDS zavik-emu kernel usr-suite-image
  USES_TERMINAL)
add_dependencies(bench userland-suite)
