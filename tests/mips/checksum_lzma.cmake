# The checksum routines (arch/mips/lib/csum_partial.S) and the LZMA decoder on
# the emulated processor: a user-mode test of every length and alignment, a
# kernel-mode test of the copy fault fix-ups, a user-mode test of the decoder
# built for the target, and the decoder's instructions-per-byte benchmark.
# Included from this directory's CMakeLists.txt, after zavik_mips_program.

set(C ${CMAKE_CURRENT_SOURCE_DIR})
set(ZAVIK_CSUM ${ZAVIK_SRC}/arch/mips/lib/csum_partial.S)

zavik_mips_program(lib_csum_test user.lds "" ${ZAVIK_USER_START} ${C}/user_shims.S ${C}/lib_csum_test.cpp ${ZAVIK_CSUM})
add_test(NAME lib.mips_csum
  COMMAND $<TARGET_FILE:zavik-emu-user> --max-insns 200000000 ${ZAVIK_MIPS_DIR}/lib_csum_test.elf)
set_tests_properties(lib.mips_csum PROPERTIES TIMEOUT 120)

zavik_mips_program(csum_fault_test image.lds "" ${C}/fault_head.S ${C}/user_shims.S ${C}/csum_fault_test.cpp ${ZAVIK_CSUM})
add_test(NAME lib.mips_csum_faults
  COMMAND $<TARGET_FILE:zavik-emu> --kernel ${ZAVIK_MIPS_DIR}/csum_fault_test.elf --max-insns 100000000
          --hang-seconds 0)
set_tests_properties(lib.mips_csum_faults PROPERTIES TIMEOUT 120
  PASS_REGULAR_EXPRESSION "csum fault test: all passed" FAIL_REGULAR_EXPRESSION "FAIL")

# lzma_mips_program(NAME DEPENDS SOURCES...): a user-mode program with the
# decoder; its sources may include the generated headers in ZAVIK_MIPS_DIR,
# which DEPENDS lists.
function(lzma_mips_program name depends)
  set(objs)
  foreach(src ${ARGN} ${ZAVIK_SRC}/lib/decompress_unlzma.cpp ${ZAVIK_SRC}/arch/mips/lib/unlzma_fast.S
          ${ZAVIK_SRC}/lib/crc32.cpp
          ${ZAVIK_MIPS_LIB})
    get_filename_component(base ${src} NAME)
    set(obj ${ZAVIK_MIPS_DIR}/${name}-${base}.o)
    set(lang_flags)
    if(src MATCHES "\\.cpp$")
      set(lang_flags ${ZAVIK_MIPS_CXXFLAGS})
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND clang-14 ${ZAVIK_MIPS_FLAGS} ${lang_flags} -I${ZAVIK_MIPS_DIR} -c ${src} -o ${obj}
      DEPENDS ${src} ${depends}
      COMMENT "mips ${name}: ${base}")
    list(APPEND objs ${obj})
  endforeach()
  add_custom_command(OUTPUT ${ZAVIK_MIPS_DIR}/${name}.elf
    COMMAND ld.lld-14 -T ${C}/user.lds --gc-sections -o ${ZAVIK_MIPS_DIR}/${name}.elf ${objs}
    DEPENDS ${objs} ${C}/user.lds)
endfunction()

# Streams made by the host's xz at build time.
set(fixtures ${ZAVIK_MIPS_DIR}/unlzma_fixtures.S ${ZAVIK_MIPS_DIR}/unlzma_fixtures.h)
add_custom_command(OUTPUT ${fixtures}
  COMMAND ${Python3_EXECUTABLE} ${C}/lzma_fixtures.py test ${ZAVIK_MIPS_DIR}
  DEPENDS ${C}/lzma_fixtures.py
  COMMENT "LZMA test streams")
lzma_mips_program(lib_unlzma_test "${fixtures};${C}/lzma_heap.h"
  ${ZAVIK_USER_START} ${C}/user_shims.S ${C}/lib_unlzma_test.cpp ${ZAVIK_MIPS_DIR}/unlzma_fixtures.S)
add_custom_target(zavik-mips-lib_unlzma_test ALL DEPENDS ${ZAVIK_MIPS_DIR}/lib_unlzma_test.elf)
add_test(NAME lib.mips_unlzma
  COMMAND $<TARGET_FILE:zavik-emu-user> --max-insns 2000000000 ${ZAVIK_MIPS_DIR}/lib_unlzma_test.elf)
set_tests_properties(lib.mips_unlzma PROPERTIES TIMEOUT 300)

# The benchmark archive: 4 MiB of generated files from fixed seeds (its
# figure moves with the decoder only), compressed like the built-in image.
set(bench_stream ${ZAVIK_MIPS_DIR}/unlzma_bench.S ${ZAVIK_MIPS_DIR}/unlzma_bench.h)
add_custom_command(OUTPUT ${bench_stream}
  COMMAND ${Python3_EXECUTABLE} ${C}/lzma_fixtures.py bench ${ZAVIK_MIPS_DIR}
  DEPENDS ${C}/lzma_fixtures.py
  COMMENT "LZMA benchmark archive")
lzma_mips_program(unlzma_bench "${bench_stream};${C}/lzma_heap.h"
  ${ZAVIK_USER_START} ${C}/user_shims.S ${C}/unlzma_bench.cpp ${ZAVIK_MIPS_DIR}/unlzma_bench.S)

# Its peer: the dependency's decoder as the kernel build compiled it, run in
# the same harness on the same stream.
set(sdk_lib ${ZAVIK_KERNEL_DIR}/libzavik_dep_lzmasdk.a)
set(sdk_objs)
foreach(src ${ZAVIK_USER_START} ${C}/user_shims.S ${C}/lzmasdk_bench.cpp ${ZAVIK_MIPS_DIR}/unlzma_bench.S
            ${ZAVIK_MIPS_LIB})
  get_filename_component(base ${src} NAME)
  set(obj ${ZAVIK_MIPS_DIR}/lzmasdk_bench-${base}.o)
  set(lang_flags)
  if(src MATCHES "\\.cpp$")
    set(lang_flags ${ZAVIK_MIPS_CXXFLAGS})
  endif()
  add_custom_command(OUTPUT ${obj}
    COMMAND clang-14 ${ZAVIK_MIPS_FLAGS} ${lang_flags} -I${ZAVIK_MIPS_DIR} -I${ZAVIK_KERNEL_DIR}/deps-include
            -c ${src} -o ${obj}
    DEPENDS ${src} ${bench_stream} ${C}/lzma_heap.h kernel
    COMMENT "mips lzmasdk_bench: ${base}")
  list(APPEND sdk_objs ${obj})
endforeach()
add_custom_command(OUTPUT ${ZAVIK_MIPS_DIR}/lzmasdk_bench.elf
  COMMAND ld.lld-14 -T ${C}/user.lds --gc-sections -o ${ZAVIK_MIPS_DIR}/lzmasdk_bench.elf ${sdk_objs} ${sdk_lib}
  DEPENDS ${sdk_objs} ${C}/user.lds kernel)

add_custom_target(lib-unlzma-bench
  COMMAND ${Python3_EXECUTABLE} ${C}/unlzma_bench.py $<TARGET_FILE:zavik-emu-user>
          ${ZAVIK_MIPS_DIR}/unlzma_bench.elf ${ZAVIK_MIPS_DIR}/unlzma_bench.lzma ${ZAVIK_MIPS_DIR}/lzmasdk_bench.elf
  DEPENDS zavik-emu-user ${ZAVIK_MIPS_DIR}/unlzma_bench.elf ${ZAVIK_MIPS_DIR}/lzmasdk_bench.elf
  USES_TERMINAL)
add_dependencies(bench lib-unlzma-bench)
