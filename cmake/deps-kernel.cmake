# The compression libraries of the kernel, built freestanding with the target
# flags (see cmake/deps.cmake) and linked into zavik.elf, where --gc-sections
# keeps only what kernel code calls.
if(NOT ZAVIK_DEPS_DIR)
  message(FATAL_ERROR "ZAVIK_DEPS_DIR is not set; the host build passes it to the kernel build")
endif()
include(${ZAVIK_SRC}/cmake/deps.cmake)
zavik_add_dep_libraries()

set(ZAVIK_DEP_LIBS zavik_dep_zlib zavik_dep_xz zavik_dep_lzmasdk zavik_dep_minilzo)
target_link_libraries(zavik.elf PRIVATE ${ZAVIK_DEP_LIBS})

# The entry points kernel code will call. Until it does, the image drops them,
# so a second link of the kernel's objects keeps them and proves that each
# library resolves against the kernel alone (its memory routines, no C library
# or compiler runtime): any unresolved symbol fails the build.
set(ZAVIK_DEP_ENTRY_POINTS
  # zlib
  deflateInit2_ deflate deflateReset deflateEnd deflateBound
  inflateInit2_ inflate inflateReset inflateEnd
  # liblzma
  lzma_stream_decoder lzma_alone_decoder lzma_raw_decoder lzma_code lzma_end
  # LZMA SDK
  LzmaEncProps_Init LzmaEnc_Create LzmaEnc_SetProps LzmaEnc_WriteProperties
  LzmaEnc_MemEncode LzmaEnc_Destroy LzmaDecode
  LzmaDec_Allocate LzmaDec_Init LzmaDec_DecodeToBuf LzmaDec_Free
  # minilzo
  __lzo_init_v2 lzo1x_1_compress lzo1x_decompress_safe)
set(keep)
foreach(sym ${ZAVIK_DEP_ENTRY_POINTS})
  list(APPEND keep -u ${sym})
endforeach()
set(check ${CMAKE_BINARY_DIR}/zavik-deps-check.elf)
add_custom_command(OUTPUT ${check}
  COMMAND ${CMAKE_LINKER} -T ${ZAVIK_LDS} --gc-sections --no-undefined ${keep}
          -o ${check} $<TARGET_OBJECTS:zavik.elf> $<TARGET_OBJECTS:zavik_initramfs_default>
          --start-group $<TARGET_FILE:zavik_dep_zlib> $<TARGET_FILE:zavik_dep_xz>
          $<TARGET_FILE:zavik_dep_lzmasdk> $<TARGET_FILE:zavik_dep_minilzo> --end-group
  DEPENDS ${ZAVIK_LDS} $<TARGET_OBJECTS:zavik.elf> $<TARGET_OBJECTS:zavik_initramfs_default> ${ZAVIK_DEP_LIBS}
  COMMENT "Linking the kernel with every dependency entry point (zavik-deps-check.elf)"
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(zavik-deps-check ALL DEPENDS ${check})
