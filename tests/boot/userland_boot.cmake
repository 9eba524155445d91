# Boot tests of the default image's real user space (included from
# tests/boot/CMakeLists.txt): busybox's shell at the console prompt, and the
# instructions to that prompt (the "bench" target).
zavik_boot_test(NAME boot.userland.shell
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py shell $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF})
# vi editing a file through the console, and a subshell's failing pipe():
# both end in the C library's assembly (sigsetjmp, pipe).
zavik_boot_test(NAME boot.userland.editor
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py editor $<TARGET_FILE:zavik-emu>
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
# The modes of the shipped /dev's nodes, at start and on a later event, and
# uid 65534 opening them (setid_inspect's "open" in the image laid over).
zavik_boot_test(NAME boot.userland.devnodes
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py devnodes $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF} ${CMAKE_BINARY_DIR}/usr/initramfs-setid.lzma)
# uid 65534 pinning each kind of kernel memory in turn (board_usermem in the
# same laid-over image), refused within its shares: root's shell and udhcpc
# alive and answering after.
zavik_boot_test(NAME boot.userland.usermem
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py usermem $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF} ${CMAKE_BINARY_DIR}/usr/initramfs-setid.lzma)
set_tests_properties(boot.userland.usermem PROPERTIES TIMEOUT 1800)
# busybox's vconfig and ip making, changing and deleting VLAN devices on eth0.
zavik_boot_test(NAME boot.userland.vlan
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py vlan $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF})
# busybox's ip adding, showing and deleting IPv6 routes and listing the rules.
zavik_boot_test(NAME boot.userland.ipv6_route
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py ipv6route $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF})
# The LED log of make run's board: the LEDs behind the latch they share with
# the NAND bus, dark through the boot, then those set from the shell.
zavik_boot_test(NAME boot.userland.leds
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py leds $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF})
# busybox's httpd serving index pages, a named file, a redirect and missing
# pages to the board's wget and to the host's client through a forward.
zavik_boot_test(NAME boot.userland.httpd
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py httpd $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF})
add_custom_target(userland-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_boot.py bench $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF}
  DEPENDS zavik-emu kernel
  USES_TERMINAL)
add_dependencies(bench userland-bench)

# busybox's own test suite on the board, against the list of failures
# outside the kernel (tests/userland-suite-failures.txt); about 15,000 million
# instructions. The "userland-suite" target runs it alone and is part of the
# bench target for its instruction count. As tests it runs in four parts side
# by side, each booting once: three of chosen applets (the md5sum and
# sha256sum tests take six of its 45 seconds of board time each, gzip's and
# xargs' two or three) and one of every other applet, so each test of the
# suite runs once.
set(ZAVIK_SUITE_PART1 md5sum,sed,ls,date)
set(ZAVIK_SUITE_PART2 sha256sum,mv,tr)
set(ZAVIK_SUITE_PART3 xargs,echo,cut,gzip,tar)
set(ZAVIK_SUITE_ARGS $<TARGET_FILE:zavik-emu> ${ZAVIK_KERNEL_ELF} ${CMAKE_BINARY_DIR}/usr/initramfs-suite.lzma
    ${ZAVIK_SRC}/tests/userland-suite-failures.txt)
zavik_boot_test(NAME boot.userland.suite.part1
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_suite.py ${ZAVIK_SUITE_ARGS}
          --applets ${ZAVIK_SUITE_PART1})
zavik_boot_test(NAME boot.userland.suite.part2
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_suite.py ${ZAVIK_SUITE_ARGS}
          --applets ${ZAVIK_SUITE_PART2})
zavik_boot_test(NAME boot.userland.suite.part3
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_suite.py ${ZAVIK_SUITE_ARGS}
          --applets ${ZAVIK_SUITE_PART3})
zavik_boot_test(NAME boot.userland.suite.rest
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_suite.py ${ZAVIK_SUITE_ARGS}
          --skip ${ZAVIK_SUITE_PART1},${ZAVIK_SUITE_PART2},${ZAVIK_SUITE_PART3})
set_tests_properties(boot.userland.suite.part1 boot.userland.suite.part2 boot.userland.suite.part3
  boot.userland.suite.rest PROPERTIES TIMEOUT 900)
add_custom_target(userland-suite
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userland_suite.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_KERNEL_ELF} ${CMAKE_BINARY_DIR}/usr/initramfs-suite.lzma ${ZAVIK_SRC}/tests/userland-suite-failures.txt
  DEPENDS zavik-emu kernel usr-suite-image
  USES_TERMINAL)
add_dependencies(bench userland-suite)

# The examples of the top README, each run as written (readme_boot.py).
set(ZAVIK_README_EXAMPLES forward jffs2 jffs2-nand squashfs ubifs pci)
find_program(ZAVIK_GDB gdb-multiarch)
if(ZAVIK_GDB)
  list(APPEND ZAVIK_README_EXAMPLES gdb)
endif()
foreach(example ${ZAVIK_README_EXAMPLES})
  zavik_boot_test(NAME boot.readme.${example}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/readme_boot.py ${example} ${ZAVIK_SRC} ${CMAKE_BINARY_DIR})
  set_tests_properties(boot.readme.${example} PROPERTIES TIMEOUT 600)
endforeach()
