# The vdso: a shared object of its own, compiled position independent apart
# from the kernel's objects, linked by our own script, checked by genvdso
# (exports, versions, no relocations, one page) and carried in the kernel by
# arch/mips/kernel/vdso_image.S. genvdso also writes the header of the
# trampoline offsets that arch/mips/kernel/vdso.cpp reads.
set(ZAVIK_VDSO_SRC ${ZAVIK_SRC}/arch/mips/vdso)
set(ZAVIK_VDSO_OUT ${CMAKE_BINARY_DIR}/vdso)
list(FILTER ZAVIK_KERNEL_SOURCES EXCLUDE REGEX "/arch/mips/vdso/")

set(zavik_vdso_flags --target=mips-unknown-elf -march=mips32r2 -EB -mabi=32 -msoft-float -mabicalls -fPIC -G0
    -O2 -fomit-frame-pointer -ffreestanding -nostdlib -nostdlibinc -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables -Wall -Wextra -Werror
    -I${ZAVIK_SRC}/include -I${ZAVIK_SRC}/arch/mips/include)
set(zavik_vdso_objs)
foreach(src vgettimeofday.cpp sigreturn.S note.S)
  set(obj ${ZAVIK_VDSO_OUT}/${src}.o)
  set(lang_flags)
  set(compiler ${CMAKE_C_COMPILER})
  if(src MATCHES "\\.cpp$")
    set(lang_flags -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)
    set(compiler ${CMAKE_CXX_COMPILER})
  endif()
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAVIK_VDSO_OUT}
    COMMAND ${compiler} ${zavik_vdso_flags} ${lang_flags} -MD -MF ${obj}.d -c ${ZAVIK_VDSO_SRC}/${src} -o ${obj}
    DEPENDS ${ZAVIK_VDSO_SRC}/${src} DEPFILE ${obj}.d
    COMMENT "vdso: ${src}")
  list(APPEND zavik_vdso_objs ${obj})
endforeach()

string(REGEX REPLACE "^.*ld\\.lld" "" zavik_llvm_suffix "${CMAKE_LINKER}")
set(ZAVIK_VDSO_LINKED ${ZAVIK_VDSO_OUT}/vdso.so.dbg)
set(ZAVIK_VDSO_IMAGE ${ZAVIK_VDSO_OUT}/vdso.so)
set(ZAVIK_VDSO_OFFSETS ${ZAVIK_VDSO_OUT}/vdso-offsets.h)
add_custom_command(OUTPUT ${ZAVIK_VDSO_LINKED}
  COMMAND ${CMAKE_LINKER} -shared -soname zavik-vdso.so.1 --version-script ${ZAVIK_VDSO_SRC}/vdso.ver
          -T ${ZAVIK_VDSO_SRC}/vdso.lds --build-id=sha1 -z defs --hash-style=sysv -z max-page-size=4096
          -z noexecstack -o ${ZAVIK_VDSO_LINKED} ${zavik_vdso_objs}
  DEPENDS ${zavik_vdso_objs} ${ZAVIK_VDSO_SRC}/vdso.ver ${ZAVIK_VDSO_SRC}/vdso.lds
  COMMENT "vdso: linking")
add_custom_command(OUTPUT ${ZAVIK_VDSO_IMAGE} ${ZAVIK_VDSO_OFFSETS}
  COMMAND ${ZAVIK_VDSO_SRC}/genvdso "${zavik_llvm_suffix}" ${ZAVIK_VDSO_LINKED} ${ZAVIK_VDSO_IMAGE}
          ${ZAVIK_VDSO_OFFSETS}
  DEPENDS ${ZAVIK_VDSO_LINKED} ${ZAVIK_VDSO_SRC}/genvdso
  COMMENT "vdso: checking the image and its trampoline offsets")
add_custom_target(zavik_vdso DEPENDS ${ZAVIK_VDSO_IMAGE} ${ZAVIK_VDSO_OFFSETS})

# .incbin and the generated header are not in the compiler's dependency list.
set_source_files_properties(${ZAVIK_SRC}/arch/mips/kernel/vdso_image.S PROPERTIES
  COMPILE_DEFINITIONS "ZAVIK_VDSO_IMAGE=\"${ZAVIK_VDSO_IMAGE}\"" OBJECT_DEPENDS ${ZAVIK_VDSO_IMAGE})
set_source_files_properties(${ZAVIK_SRC}/arch/mips/kernel/vdso.cpp PROPERTIES
  INCLUDE_DIRECTORIES ${ZAVIK_VDSO_OUT} OBJECT_DEPENDS ${ZAVIK_VDSO_OFFSETS})
