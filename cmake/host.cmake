# Host build: the kernel sub-build, the emulator, the tools and the tests.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(ZAVIK_SRC ${CMAKE_SOURCE_DIR})
set(ZAVIK_DEPS_DIR ${CMAKE_BINARY_DIR}/deps)

include(ExternalProject)
include(CTest)

# The kernel is its own CMake build with the cross toolchain; it is rebuilt
# (a no-op when nothing changed) on every host build.
set(ZAVIK_KERNEL_DIR ${CMAKE_BINARY_DIR}/kernel)
set(ZAVIK_KERNEL_ELF ${ZAVIK_KERNEL_DIR}/zavik.elf)
set(ZAVIK_KERNEL_BIN ${ZAVIK_KERNEL_DIR}/zavik.bin)
# The test image: the same kernel sources with the self-tests of tests/kernel/,
# compiled with pattern-initialised locals (cmake/kernel.cmake). The benchmark
# image, which make bench boots, has the shipped image's objects with the same
# self-tests. The sanitizer tree turns the pattern off (Makefile): its boot
# tests watch the emulator, and one compile of the kernel gives it both images.
option(ZAVIK_PATTERN_TEST_IMAGE "Compile the test image's kernel objects with pattern-initialised locals" ON)
set(ZAVIK_TEST_ELF ${ZAVIK_KERNEL_DIR}/zavik-test.elf)
set(ZAVIK_TEST_BIN ${ZAVIK_KERNEL_DIR}/zavik-test.bin)
if(ZAVIK_PATTERN_TEST_IMAGE)
  set(ZAVIK_BENCH_ELF ${ZAVIK_KERNEL_DIR}/zavik-bench.elf)
  set(ZAVIK_BENCH_BIN ${ZAVIK_KERNEL_DIR}/zavik-bench.bin)
else()
  set(ZAVIK_BENCH_ELF ${ZAVIK_TEST_ELF})
  set(ZAVIK_BENCH_BIN ${ZAVIK_TEST_BIN})
endif()
set(zavik_kernel_images ${ZAVIK_KERNEL_ELF} ${ZAVIK_KERNEL_BIN} ${ZAVIK_TEST_ELF} ${ZAVIK_TEST_BIN}
    ${ZAVIK_BENCH_ELF} ${ZAVIK_BENCH_BIN})
list(REMOVE_DUPLICATES zavik_kernel_images)
ExternalProject_Add(kernel
  SOURCE_DIR ${ZAVIK_SRC}
  BINARY_DIR ${ZAVIK_KERNEL_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DZAVIK_KERNEL=ON
             -DCMAKE_TOOLCHAIN_FILE=${ZAVIK_SRC}/cmake/mips-elf-toolchain.cmake
             -DZAVIK_DEPS_DIR=${ZAVIK_DEPS_DIR}
             -DCMAKE_BUILD_TYPE=MinSizeRel
             -DZAVIK_INITRAMFS_DEFAULT=${CMAKE_BINARY_DIR}/usr/initramfs-default.lzma
             -DZAVIK_INITRAMFS_TEST=${CMAKE_BINARY_DIR}/usr/initramfs-test.lzma
             -DZAVIK_PATTERN_TEST_IMAGE=${ZAVIK_PATTERN_TEST_IMAGE}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${zavik_kernel_images}
  # kernel-configure: make run configures the sub-build and links the
  # shipped image alone (Makefile).
  STEP_TARGETS configure
  USES_TERMINAL_BUILD ON)

find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Portable kernel code built for the host, for unit tests. Host halves of the
# arch-facing headers live in tests/host/include and are found first.
file(GLOB ZAVIK_HOST_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/lib/*.cpp)
include(${ZAVIK_SRC}/cmake/host-sources.cmake OPTIONAL)
file(GLOB ZAVIK_HOST_SUPPORT CONFIGURE_DEPENDS ${ZAVIK_SRC}/tests/host/support/*.cpp)
add_library(zavik_host STATIC ${ZAVIK_HOST_SOURCES} ${ZAVIK_HOST_SUPPORT})
target_include_directories(zavik_host PUBLIC ${ZAVIK_SRC}/tests/host/include ${ZAVIK_SRC}/include)
target_compile_definitions(zavik_host PUBLIC ZAVIK_HOST=1)
target_compile_options(zavik_host PRIVATE -Wall -Wextra -Werror -fno-exceptions -fno-rtti)

include(${ZAVIK_SRC}/cmake/deps-host.cmake OPTIONAL)
include(${ZAVIK_SRC}/cmake/syscall-numbers.cmake)

# Test costs: the measured seconds of the slower tests (tests/test-costs.txt,
# written by scripts/test-costs), so that ctest -j starts the longest first
# even before it has timings of its own. Each directory that adds tests calls
# this at its end; a name the directory does not define is passed over.
function(zavik_apply_test_costs)
  file(STRINGS ${ZAVIK_SRC}/tests/test-costs.txt lines REGEX "^[0-9]")
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(line ${lines})
    if(line MATCHES "^([0-9.]+) +([^ ]+)$" AND CMAKE_MATCH_2 IN_LIST tests)
      set_tests_properties(${CMAKE_MATCH_2} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZAVIK_SRC}/tests/test-costs.txt)

# Benchmarks report deterministic instruction counts; each adds itself here.
add_custom_target(bench)

foreach(sub emu tools usr tests)
  if(EXISTS ${ZAVIK_SRC}/${sub}/CMakeLists.txt)
    add_subdirectory(${sub})
  endif()
endforeach()
# The kernel images carry the user space's initial file systems.
add_dependencies(kernel usr-images)

