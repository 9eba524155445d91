# The o32 system-call numbers for the test user space and the self-tests,
# generated from the kernel's table so that no number is typed out twice; and
# the error and ioctl numbers of the test user space (kernel_abi.h, which zu.h
# includes), from the kernel's definitions. Written at configure time; an edit
# of any file they come from configures again.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZAVIK_SYSCALL_TABLE ${CMAKE_SOURCE_DIR}/arch/mips/kernel/scall32-o32.S)
set(ZAVIK_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated/include)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/gen-syscall-numbers ${ZAVIK_SYSCALL_TABLE}
          ${ZAVIK_GENERATED_INCLUDE}/syscall_numbers.h
  RESULT_VARIABLE zavik_syscall_numbers_result)
if(zavik_syscall_numbers_result)
  message(FATAL_ERROR "scripts/gen-syscall-numbers failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${ZAVIK_SYSCALL_TABLE} ${CMAKE_SOURCE_DIR}/scripts/gen-syscall-numbers)

execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/gen-kernel-abi ${CMAKE_SOURCE_DIR}
          ${ZAVIK_GENERATED_INCLUDE}/kernel_abi.h
  RESULT_VARIABLE zavik_kernel_abi_result)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/gen-kernel-abi --sources
  OUTPUT_VARIABLE zavik_kernel_abi_sources OUTPUT_STRIP_TRAILING_WHITESPACE)
if(zavik_kernel_abi_result)
  message(FATAL_ERROR "scripts/gen-kernel-abi failed")
endif()
string(REPLACE "\n" ";" zavik_kernel_abi_sources "${zavik_kernel_abi_sources}")
list(TRANSFORM zavik_kernel_abi_sources PREPEND ${CMAKE_SOURCE_DIR}/)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${zavik_kernel_abi_sources} ${CMAKE_SOURCE_DIR}/scripts/gen-kernel-abi)
