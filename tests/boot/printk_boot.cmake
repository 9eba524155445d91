# Boot tests of the kernel log and consoles (included from tests/boot/CMakeLists.txt).
foreach(case once quiet loglevel time)
  zavik_boot_test(NAME boot.printk.${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/printk_boot.py ${case} $<TARGET_FILE:zavik-emu>
            ${ZAVIK_KERNEL_ELF})
endforeach()
