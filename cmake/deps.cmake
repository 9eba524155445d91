# The compression libraries, compiled from the Debian sources in place: zlib
# and liblzma from the source packages scripts/setup unpacks under
# ZAVIK_DEPS_DIR, the LZMA SDK from lzma-dev, minilzo from liblzo2-dev.
# Included by the kernel build and by the host build, so the host tests run the
# very code and configuration the kernel links.
#
# zavik_add_dep_libraries() defines zavik_dep_zlib, zavik_dep_xz (the .xz and
# .lzma decoders of liblzma), zavik_dep_lzmasdk (encoder, decoder and match
# finder) and zavik_dep_minilzo. They take all memory through the caller's
# allocator callbacks; on the target they see only the compiler's freestanding
# headers and the shim in include/deps-shim/, which is private to them. Their users see
# one include directory that holds nothing but the libraries' public headers.

set(ZAVIK_DEP_ZLIB_DIR ${ZAVIK_DEPS_DIR}/zlib)
set(ZAVIK_DEP_XZ_DIR ${ZAVIK_DEPS_DIR}/xz-utils/src)
set(ZAVIK_DEP_LZMASDK_DIR /usr/include/lzma)
set(ZAVIK_DEP_MINILZO_DIR /usr/share/lzo/minilzo)
set(ZAVIK_DEP_SHIM_DIR ${ZAVIK_SRC}/include/deps-shim)

foreach(probe ${ZAVIK_DEP_ZLIB_DIR}/zlib.h ${ZAVIK_DEP_XZ_DIR}/liblzma/api/lzma.h
              ${ZAVIK_DEP_LZMASDK_DIR}/LzmaEnc.c ${ZAVIK_DEP_MINILZO_DIR}/minilzo.c)
  if(NOT EXISTS ${probe})
    message(FATAL_ERROR "dependency source ${probe} is missing; run scripts/setup on this build directory")
  endif()
endforeach()

function(zavik_add_dep_libraries)
  # The public headers, linked (not copied) into one directory of the build.
  set(api ${CMAKE_BINARY_DIR}/deps-include)
  file(MAKE_DIRECTORY ${api})
  foreach(header ${ZAVIK_DEP_ZLIB_DIR}/zlib.h ${ZAVIK_DEP_ZLIB_DIR}/zconf.h
                 ${ZAVIK_DEP_XZ_DIR}/liblzma/api/lzma.h ${ZAVIK_DEP_XZ_DIR}/liblzma/api/lzma
                 ${ZAVIK_DEP_LZMASDK_DIR}/Types.h ${ZAVIK_DEP_LZMASDK_DIR}/LzmaEnc.h
                 ${ZAVIK_DEP_LZMASDK_DIR}/LzmaDec.h
                 ${ZAVIK_DEP_MINILZO_DIR}/minilzo.h ${ZAVIK_DEP_MINILZO_DIR}/lzoconf.h
                 ${ZAVIK_DEP_MINILZO_DIR}/lzodefs.h)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${api}/${name} SYMBOLIC)
  endforeach()

  # Dependency code is not ours to fix: no warnings, and none become errors.
  set(flags -Os -g -ffunction-sections -fdata-sections -fno-common -w)
  # minilzo reads unaligned words on purpose where the host allows it; the
  # sanitizer build must not count that against us.
  list(APPEND flags -fno-sanitize=alignment)
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
    # Keep the host's C library headers out, whatever the target's search path.
    list(APPEND flags -nostdlibinc)
  endif()

  set(libs zlib xz lzmasdk minilzo)
  foreach(lib ${libs})
    add_library(zavik_dep_${lib} STATIC)
    set_target_properties(zavik_dep_${lib} PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
    target_compile_options(zavik_dep_${lib} PRIVATE ${flags})
    target_compile_definitions(zavik_dep_${lib} PRIVATE NDEBUG)
    target_include_directories(zavik_dep_${lib} BEFORE PRIVATE ${ZAVIK_DEP_SHIM_DIR})
    target_include_directories(zavik_dep_${lib} INTERFACE ${api})
  endforeach()

  # zlib without its default allocator and file functions (Z_SOLO changes the
  # API, so users see it too); the block copies go to the kernel's routines.
  set(z ${ZAVIK_DEP_ZLIB_DIR})
  target_sources(zavik_dep_zlib PRIVATE
    ${z}/adler32.c ${z}/crc32.c ${z}/deflate.c ${z}/inffast.c ${z}/inflate.c
    ${z}/inftrees.c ${z}/trees.c ${z}/zutil.c)
  target_compile_definitions(zavik_dep_zlib PUBLIC Z_SOLO PRIVATE HAVE_MEMCPY)
  target_compile_options(zavik_dep_zlib PRIVATE -include ${ZAVIK_DEP_SHIM_DIR}/string.h)
  target_include_directories(zavik_dep_zlib PRIVATE ${z})

  # liblzma's decoders of .xz streams (LZMA2, CRC32/CRC64 checks) and of
  # .lzma ("alone") streams; no encoder, no filters besides LZMA1/LZMA2.
  set(x ${ZAVIK_DEP_XZ_DIR}/liblzma)
  target_sources(zavik_dep_xz PRIVATE
    ${x}/common/common.c ${x}/common/block_util.c ${x}/common/filter_common.c
    ${x}/common/filter_decoder.c ${x}/common/filter_flags_decoder.c
    ${x}/common/stream_flags_common.c ${x}/common/stream_flags_decoder.c
    ${x}/common/vli_decoder.c ${x}/common/vli_size.c ${x}/common/index_hash.c
    ${x}/common/stream_decoder.c ${x}/common/block_decoder.c
    ${x}/common/block_header_decoder.c ${x}/common/alone_decoder.c
    ${x}/check/check.c ${x}/check/crc32_fast.c ${x}/check/crc32_table.c
    ${x}/check/crc64_fast.c ${x}/check/crc64_table.c
    ${x}/lz/lz_decoder.c ${x}/lzma/lzma_decoder.c ${x}/lzma/lzma2_decoder.c)
  target_compile_definitions(zavik_dep_xz PRIVATE
    HAVE_STDINT_H HAVE_STDBOOL_H HAVE__BOOL
    HAVE___BUILTIN_BSWAPXX HAVE___BUILTIN_ASSUME_ALIGNED
    HAVE_DECODERS HAVE_DECODER_LZMA1 HAVE_DECODER_LZMA2
    HAVE_CHECK_CRC32 HAVE_CHECK_CRC64
    TUKLIB_SYMBOL_PREFIX=lzma_)
  if(CMAKE_C_BYTE_ORDER STREQUAL "BIG_ENDIAN")
    target_compile_definitions(zavik_dep_xz PRIVATE WORDS_BIGENDIAN)
  elseif(NOT CMAKE_C_BYTE_ORDER STREQUAL "LITTLE_ENDIAN")
    message(FATAL_ERROR "byte order of the C compiler unknown")
  endif()
  target_include_directories(zavik_dep_xz PRIVATE
    ${x}/api ${x}/common ${x}/check ${x}/lz ${x}/rangecoder ${x}/lzma ${x}/delta ${x}/simple
    ${ZAVIK_DEP_XZ_DIR}/common)

  # The LZMA SDK, single-threaded.
  set(s ${ZAVIK_DEP_LZMASDK_DIR})
  target_sources(zavik_dep_lzmasdk PRIVATE ${s}/LzmaEnc.c ${s}/LzmaDec.c ${s}/LzFind.c)
  target_compile_definitions(zavik_dep_lzmasdk PRIVATE _7ZIP_ST)
  target_include_directories(zavik_dep_lzmasdk PRIVATE ${s})

  # minilzo for a system without an OS or a C library, but with the kernel's
  # memory routines in place of its own byte loops.
  target_sources(zavik_dep_minilzo PRIVATE ${ZAVIK_DEP_MINILZO_DIR}/minilzo.c)
  target_compile_definitions(zavik_dep_minilzo PUBLIC LZO_OS_FREESTANDING=1 LZO_LIBC_FREESTANDING=1)
  target_include_directories(zavik_dep_minilzo PRIVATE ${ZAVIK_DEP_MINILZO_DIR})
endfunction()
