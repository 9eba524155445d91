# Instructions per kmalloc(128) + kfree on the slab allocator's fast paths,
# on the emulated processor (the "bench" target). Included from
# tests/mips/CMakeLists.txt once the user-mode harness exists; tests/mips/include
# comes first for its user-mode interrupt masking.
set(ZAVIK_SLAB_BENCH_FLAGS --target=mips-unknown-elf -march=mips32r2 -EB -mabi=32 -msoft-float
    -mno-abicalls -fno-pic -G0 -ffreestanding -nostdlib -Os -ffunction-sections -fdata-sections
    -DZAVIK_TARGET=1 -I${ZAVIK_SRC}/tests/mips/include -I${ZAVIK_SRC}/include
    -I${ZAVIK_SRC}/arch/mips/include)
set(ZAVIK_SLAB_BENCH_SOURCES
    ${ZAVIK_SRC}/emu/tests/guest/user/rt.S ${ZAVIK_SRC}/arch/mips/lib/memcpy.S ${ZAVIK_SRC}/arch/mips/lib/memset.S
    ${ZAVIK_SRC}/tests/mips/slab_bench.cpp ${ZAVIK_SRC}/mm/slub.cpp ${ZAVIK_SRC}/mm/slab_common.cpp
    ${ZAVIK_SRC}/mm/slab_options.cpp ${ZAVIK_SRC}/mm/slub_sysfs.cpp ${ZAVIK_SRC}/mm/percpu.cpp
    ${ZAVIK_SRC}/mm/util.cpp ${ZAVIK_SRC}/lib/string.cpp ${ZAVIK_SRC}/lib/bitmap.cpp
    ${ZAVIK_SRC}/lib/find_bit.cpp ${ZAVIK_SRC}/lib/hweight.cpp)
set(ZAVIK_SLAB_BENCH_DIR ${CMAKE_CURRENT_BINARY_DIR}/slab_bench)
file(MAKE_DIRECTORY ${ZAVIK_SLAB_BENCH_DIR})

set(slab_bench_elfs)
foreach(iter 100 1100)
  set(name slab_${iter})
  set(objs)
  foreach(src ${ZAVIK_SLAB_BENCH_SOURCES})
    get_filename_component(base ${src} NAME)
    set(obj ${ZAVIK_SLAB_BENCH_DIR}/${name}-${base}.o)
    set(lang_flags)
    if(src MATCHES "\\.cpp$")
      set(lang_flags -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND clang-14 ${ZAVIK_SLAB_BENCH_FLAGS} ${lang_flags} -DITER=${iter} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "mips ${name}: ${base}")
    list(APPEND objs ${obj})
  endforeach()
  add_custom_command(OUTPUT ${ZAVIK_SLAB_BENCH_DIR}/${name}.elf
    COMMAND ld.lld-14 -T ${ZAVIK_SRC}/tests/mips/user.lds --gc-sections -o ${ZAVIK_SLAB_BENCH_DIR}/${name}.elf
            ${objs}
    DEPENDS ${objs} ${ZAVIK_SRC}/tests/mips/user.lds)
  list(APPEND slab_bench_elfs ${ZAVIK_SLAB_BENCH_DIR}/${name}.elf)
endforeach()

add_custom_target(slab-bench
  COMMAND ${Python3_EXECUTABLE} ${ZAVIK_SRC}/tests/mips/slab_bench.py $<TARGET_FILE:zavik-emu-user>
          ${ZAVIK_SLAB_BENCH_DIR}/slab_100.elf ${ZAVIK_SLAB_BENCH_DIR}/slab_1100.elf 1000 120
  DEPENDS zavik-emu-user ${slab_bench_elfs}
  USES_TERMINAL)
add_dependencies(bench slab-bench)
