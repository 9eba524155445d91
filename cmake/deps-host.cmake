# Host builds of the kernel's compression libraries: the same sources with the
# same configuration (cmake/deps.cmake), so host tests run the code the kernel
# links. The host library carries them, so portable kernel code that calls them
# links in host tests as it does in the kernel.
include(${ZAVIK_SRC}/cmake/deps.cmake)
zavik_add_dep_libraries()
target_link_libraries(zavik_host PUBLIC
  zavik_dep_zlib zavik_dep_xz zavik_dep_lzmasdk zavik_dep_minilzo)

