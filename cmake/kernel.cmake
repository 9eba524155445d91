# The kernel image: freestanding C++20 for the target, linked by our own script.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

set(ZAVIK_SRC ${CMAKE_SOURCE_DIR})
set(ZAVIK_KERNEL_DIRS init arch kernel mm fs ipc security crypto block lib drivers net)
set(ZAVIK_KERNEL_SOURCES)
foreach(dir ${ZAVIK_KERNEL_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${ZAVIK_SRC}/${dir}/*.cpp ${ZAVIK_SRC}/${dir}/*.c ${ZAVIK_SRC}/${dir}/*.S)
  list(APPEND ZAVIK_KERNEL_SOURCES ${found})
endforeach()

set(ZAVIK_LDS ${ZAVIK_SRC}/arch/mips/kernel/zavik.lds)
include(${ZAVIK_SRC}/cmake/vdso.cmake)

# The built-in initial file system differs between the two images: the shipped
# one carries the default user space, the test image the test runner's. Each
# gets its own wrapper of the image's assembly source, so that each object
# depends on its own image alone (.incbin is not in the assembler's dependency
# list) and the shipped image links without the test one (make run).
set(ZAVIK_INITRAMFS_DATA ${ZAVIK_SRC}/init/initramfs_data.S)
list(REMOVE_ITEM ZAVIK_KERNEL_SOURCES ${ZAVIK_INITRAMFS_DATA})
function(zavik_initramfs_object target image)
  set(wrapper ${CMAKE_BINARY_DIR}/${target}.S)
  file(CONFIGURE OUTPUT ${wrapper} CONTENT "#include \"${ZAVIK_INITRAMFS_DATA}\"\n" @ONLY)
  add_library(${target} OBJECT ${wrapper})
  if(image)
    target_compile_definitions(${target} PRIVATE "ZAVIK_INITRAMFS_IMAGE=\"${image}\"")
    set_source_files_properties(${wrapper} PROPERTIES OBJECT_DEPENDS ${image})
  endif()
endfunction()
zavik_initramfs_object(zavik_initramfs_default "${ZAVIK_INITRAMFS_DEFAULT}")
zavik_initramfs_object(zavik_initramfs_test "${ZAVIK_INITRAMFS_TEST}")

# Compile settings shared by the kernel's objects and the self-tests.
function(zavik_kernel_compile_settings target)
  target_include_directories(${target} PRIVATE ${ZAVIK_SRC}/include ${ZAVIK_SRC}/arch/mips/include)
  target_compile_definitions(${target} PRIVATE ZAVIK_TARGET=1)
  # Warnings are errors for the kernel's own code (dependencies are built apart).
  # No frame pointer: nothing walks fp chains, and its set-up in every function
  # was most of the call overhead. Debug information in DWARF 4: the debugger
  # of the set-up reads no line table from this compiler's default version
  # for this target. The stack protector guards frames holding character
  # arrays: an overrun of one is caught at the function's return instead of
  # running on.
  target_compile_options(${target} PRIVATE
    -Os -g -gdwarf-4 -fomit-frame-pointer -ffunction-sections -fdata-sections -fno-common -fstack-protector
    -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
endfunction()

add_executable(zavik.elf ${ZAVIK_KERNEL_SOURCES})
zavik_kernel_compile_settings(zavik.elf)
target_link_libraries(zavik.elf PRIVATE zavik_initramfs_default)
add_dependencies(zavik.elf zavik_vdso)
set_target_properties(zavik.elf PROPERTIES LINK_DEPENDS "${ZAVIK_LDS};${ZAVIK_SRC}/scripts/kallsyms-link")

# ld.lld directly: no C runtime, no start files, no libraries of the host.
# scripts/kallsyms-link links three times to build the symbol table in.
set(ZAVIK_KALLSYMS_LINK ${ZAVIK_SRC}/scripts/kallsyms-link --cc ${CMAKE_C_COMPILER} --nm llvm-nm-14 --)
string(REPLACE ";" " " zavik_kallsyms_link_cmd "${ZAVIK_KALLSYMS_LINK}")
set(CMAKE_CXX_LINK_EXECUTABLE
    "${zavik_kallsyms_link_cmd} ${CMAKE_LINKER} <LINK_FLAGS> -o <TARGET> <OBJECTS> <LINK_LIBRARIES>")
target_link_options(zavik.elf PRIVATE
  -T ${ZAVIK_LDS} --gc-sections --no-undefined --build-id=sha1 -Map=${CMAKE_BINARY_DIR}/zavik.map)

include(${ZAVIK_SRC}/cmake/deps-kernel.cmake OPTIONAL)

add_custom_command(TARGET zavik.elf POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:zavik.elf> ${CMAKE_BINARY_DIR}/zavik.bin
  BYPRODUCTS ${CMAKE_BINARY_DIR}/zavik.bin
  COMMENT "Raw image zavik.bin")

# The version banner names who built the image and where. Only characters that
# are safe inside a C string literal are kept.
execute_process(COMMAND id -un OUTPUT_VARIABLE zavik_build_user OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
cmake_host_system_information(RESULT zavik_build_host QUERY HOSTNAME)
foreach(v zavik_build_user zavik_build_host)
  string(REGEX REPLACE "[^A-Za-z0-9._-]" "" ${v} "${${v}}")
  if(${v} STREQUAL "")
    set(${v} "unknown")
  endif()
endforeach()
set_source_files_properties(${ZAVIK_SRC}/init/version.cpp PROPERTIES COMPILE_DEFINITIONS
  "ZAVIK_COMPILE_BY=\"${zavik_build_user}\";ZAVIK_COMPILE_HOST=\"${zavik_build_host}\"")

# The test image: the kernel's sources compiled a second time with every
# local variable the compiler cannot see written first filled with a pattern
# (on this target all one bits: -1, and a pointer whose use faults), plus the
# self-tests of tests/kernel/ compiled the same way and the test runner's
# initial file system, linked beside the shipped image with the same script
# and libraries. A field nobody set then reads as a value no test passes on,
# not as whatever the stack held. The self-tests' runner replaces start-up's
# empty stage hooks there.
#
# The benchmark image is the shipped image's objects with the self-tests
# compiled like them, so make bench counts the instructions of what ships
# (docs/testing.md, "Benchmarks"). The shipped image does not zero its locals
# (clang-14's =zero): that put four budgets over (the signal round trip, the
# ramfs open-read-close, the bio read, the flow hash; docs/build.md).
#
# ZAVIK_PATTERN_TEST_IMAGE off (the sanitizer tree) compiles the kernel once:
# the test image is then linked from the shipped objects and is the
# benchmark image too.
option(ZAVIK_PATTERN_TEST_IMAGE "Compile the test image's kernel objects with pattern-initialised locals" ON)
file(GLOB ZAVIK_SELFTEST_SOURCES CONFIGURE_DEPENDS
     ${ZAVIK_SRC}/tests/kernel/*.cpp ${ZAVIK_SRC}/tests/kernel/*.S)
include(${ZAVIK_SRC}/cmake/syscall-numbers.cmake)
function(zavik_selftest_objects target)
  add_library(${target} OBJECT ${ZAVIK_SELFTEST_SOURCES})
  zavik_kernel_compile_settings(${target})
  target_include_directories(${target} PRIVATE ${ZAVIK_GENERATED_INCLUDE})
endfunction()

# Links NAME.elf and NAME.bin from the objects of the kernel target KERNEL and
# of the self-tests' target SELFTESTS.
function(zavik_selftest_image name kernel selftests what)
  set(elf ${CMAKE_BINARY_DIR}/${name}.elf)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${ZAVIK_KALLSYMS_LINK} ${CMAKE_LINKER} -T ${ZAVIK_LDS} --gc-sections --no-undefined --build-id=sha1
            -Map=${CMAKE_BINARY_DIR}/${name}.map -o ${elf}
            $<TARGET_OBJECTS:${kernel}> $<TARGET_OBJECTS:zavik_initramfs_test>
            $<TARGET_OBJECTS:${selftests}> --start-group $<TARGET_FILE:zavik_dep_zlib> $<TARGET_FILE:zavik_dep_xz>
            $<TARGET_FILE:zavik_dep_lzmasdk> $<TARGET_FILE:zavik_dep_minilzo> --end-group
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${CMAKE_BINARY_DIR}/${name}.bin
    DEPENDS ${ZAVIK_LDS} ${ZAVIK_SRC}/scripts/kallsyms-link $<TARGET_OBJECTS:${kernel}>
            $<TARGET_OBJECTS:zavik_initramfs_test> $<TARGET_OBJECTS:${selftests}> ${ZAVIK_DEP_LIBS}
    BYPRODUCTS ${CMAKE_BINARY_DIR}/${name}.bin
    COMMENT "Linking the ${what} (${name}.elf, ${name}.bin)"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${elf})
endfunction()

if(ZAVIK_PATTERN_TEST_IMAGE)
  # What zavik.elf's objects are compiled with (sources, settings, the
  # libraries' headers and definitions, the vdso they carry), and the pattern.
  add_library(zavik_kernel_pattern OBJECT ${ZAVIK_KERNEL_SOURCES})
  zavik_kernel_compile_settings(zavik_kernel_pattern)
  target_link_libraries(zavik_kernel_pattern PRIVATE ${ZAVIK_DEP_LIBS})
  add_dependencies(zavik_kernel_pattern zavik_vdso)
  zavik_selftest_objects(zavik_selftests)
  target_compile_options(zavik_kernel_pattern PRIVATE -ftrivial-auto-var-init=pattern)
  target_compile_options(zavik_selftests PRIVATE -ftrivial-auto-var-init=pattern)
  zavik_selftest_image(zavik-test zavik_kernel_pattern zavik_selftests "test image")
  zavik_selftest_objects(zavik_selftests_bench)
  zavik_selftest_image(zavik-bench zavik.elf zavik_selftests_bench "benchmark image")
else()
  zavik_selftest_objects(zavik_selftests)
  zavik_selftest_image(zavik-test zavik.elf zavik_selftests "test image")
endif()
