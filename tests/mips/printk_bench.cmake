# Instructions per printk of a 40-character message on the emulated processor,
# with the console attached and with it filtered out (the "bench" target).
# Included from tests/mips/CMakeLists.txt once the user-mode harness exists.
# tests/mips/include comes first: its asm/irqflags.h replaces the coprocessor-0
# interrupt masking, which user mode may not use.
set(ZAVIK_PRINTK_BENCH_FLAGS --target=mips-unknown-elf -march=mips32r2 -EB -mabi=32 -msoft-float
    -mno-abicalls -fno-pic -G0 -ffreestanding -nostdlib -Os -ffunction-sections -fdata-sections
    -DZAVIK_TARGET=1 -I${ZAVIK_SRC}/tests/mips/include -I${ZAVIK_SRC}/include
    -I${ZAVIK_SRC}/arch/mips/include)
set(ZAVIK_PRINTK_BENCH_SOURCES
    ${ZAVIK_SRC}/emu/tests/guest/user/rt.S ${ZAVIK_SRC}/tests/mips/user_shims.S
    ${ZAVIK_SRC}/arch/mips/lib/memcpy.S ${ZAVIK_SRC}/arch/mips/lib/memset.S
    ${ZAVIK_SRC}/tests/mips/printk_bench.cpp ${ZAVIK_SRC}/kernel/printk/printk.cpp
    ${ZAVIK_SRC}/kernel/printk/printk_safe.cpp ${ZAVIK_SRC}/kernel/printk/console.cpp
    ${ZAVIK_SRC}/lib/vsprintf.cpp ${ZAVIK_SRC}/lib/string.cpp ${ZAVIK_SRC}/lib/ctype.cpp
    ${ZAVIK_SRC}/lib/div64.cpp ${ZAVIK_SRC}/lib/ratelimit.cpp ${ZAVIK_SRC}/lib/cmdline.cpp
    ${ZAVIK_SRC}/lib/find_bit.cpp ${ZAVIK_SRC}/lib/hexdump.cpp ${ZAVIK_SRC}/lib/string_helpers.cpp
    ${ZAVIK_SRC}/lib/uuid.cpp)
set(ZAVIK_PRINTK_BENCH_DIR ${CMAKE_CURRENT_BINARY_DIR}/printk_bench)
file(MAKE_DIRECTORY ${ZAVIK_PRINTK_BENCH_DIR})

set(printk_bench_elfs)
foreach(filtered 0 1)
  foreach(iter 100 1100)
    set(name printk_${filtered}_${iter})
    set(objs)
    foreach(src ${ZAVIK_PRINTK_BENCH_SOURCES})
      get_filename_component(base ${src} NAME)
      set(obj ${ZAVIK_PRINTK_BENCH_DIR}/${name}-${base}.o)
      set(lang_flags)
      if(src MATCHES "\\.cpp$")
        set(lang_flags -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)
      endif()
      add_custom_command(OUTPUT ${obj}
        COMMAND clang-14 ${ZAVIK_PRINTK_BENCH_FLAGS} ${lang_flags} -DITER=${iter} -DFILTERED=${filtered}
                -c ${src} -o ${obj}
        DEPENDS ${src}
        IMPLICIT_DEPENDS CXX ${src}
        COMMENT "mips ${name}: ${base}")
      list(APPEND objs ${obj})
    endforeach()
    add_custom_command(OUTPUT ${ZAVIK_PRINTK_BENCH_DIR}/${name}.elf
      COMMAND ld.lld-14 -T ${ZAVIK_SRC}/tests/mips/user.lds --gc-sections -o ${ZAVIK_PRINTK_BENCH_DIR}/${name}.elf
              ${objs}
      DEPENDS ${objs} ${ZAVIK_SRC}/tests/mips/user.lds)
    list(APPEND printk_bench_elfs ${ZAVIK_PRINTK_BENCH_DIR}/${name}.elf)
  endforeach()
endforeach()

add_custom_target(printk-bench
  COMMAND ${Python3_EXECUTABLE} ${ZAVIK_SRC}/tests/mips/printk_bench.py $<TARGET_FILE:zavik-emu-user>
          "console attached=${ZAVIK_PRINTK_BENCH_DIR}/printk_0_100.elf,${ZAVIK_PRINTK_BENCH_DIR}/printk_0_1100.elf,1000"
          "console filtered out=${ZAVIK_PRINTK_BENCH_DIR}/printk_1_100.elf,${ZAVIK_PRINTK_BENCH_DIR}/printk_1_1100.elf,1000"
  DEPENDS zavik-emu-user ${printk_bench_elfs}
  USES_TERMINAL)
add_dependencies(bench printk-bench)
