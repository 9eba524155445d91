# JFFS2 on flash devices in memory, over images made by the host's
# mkfs.jffs2 and sumtool and passed in an external initial file system
# (/jffs2): the tree with and without summaries on NOR-like and NAND-like
# devices compared with its manifest, the mount's refusals and messages, the
# end-of-filesystem marker, damaged nodes and summaries, and the mount
# benchmark.
set(ZAVIK_JFFS2_INITRD ${CMAKE_CURRENT_BINARY_DIR}/initrd-jffs2.lzma)
add_custom_command(OUTPUT ${ZAVIK_JFFS2_INITRD}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_CURRENT_BINARY_DIR}/initrd-jffs2
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_jffs2_images.py
          ${CMAKE_CURRENT_BINARY_DIR}/initrd-jffs2/jffs2
  COMMAND ${ZAVIK_SRC}/tools/zavik-mkinitramfs ${CMAKE_CURRENT_BINARY_DIR}/initrd-jffs2 ${ZAVIK_JFFS2_INITRD}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_jffs2_images.py ${ZAVIK_SRC}/tools/zavik-mkinitramfs
          ${ZAVIK_SRC}/tests/fixtures/jffs2-page-cross/jf-fix-cross.img
          ${ZAVIK_SRC}/tests/fixtures/jffs2-page-cross/jf-fix-cross2.img
          ${ZAVIK_SRC}/tests/fixtures/jffs2-page-cross/jf-fix-big.img
          ${ZAVIK_SRC}/tests/fixtures/jffs2-page-cross/jf-fix-big2.img)
add_custom_target(boot-jffs2-images ALL DEPENDS ${ZAVIK_JFFS2_INITRD})
zavik_selftest(jffs2 jffs2_tree jffs2_refusals jffs2_end_marker jffs2_damage jffs2_write jffs2_write_past_end jffs2_reserve jffs2_ino_top jffs2_ino_raised jffs2_padding jffs2_node_crcs jffs2_power_cut jffs2_summary_write jffs2_read_hidden jffs2_read_top_page
  --emu-arg=--initrd --emu-arg=${ZAVIK_JFFS2_INITRD} --max-insns 20000000000
  --reject "Summary too big|Not enough space for summary"
  --expect "^jffs2: version 2\\.2 \\(NAND\\) \\(SUMMARY\\) \\(LZMA\\) \\(RTIME\\) \\(CMODE_PRIORITY\\)$"
  --expect "^jffs2: warning: \\([0-9]+\\) jffs2_scan_eraseblock: Magic bitmask is backwards at offset 0x00000000\\. Wrong endian filesystem\\?$"
  --expect "^jffs2: Error: unknown compressor \"zlib\"$"
  --expect "^jffs2: Too large reserve pool specified, max is 512 KB$"
  --expect "^jffs2: Error: unrecognized mount option 'nosuch' or missing value$"
  --expect "^jffs2: Flash size not aligned to erasesize, reducing to 256KiB$"
  --expect "^jffs2: Too few erase blocks \\(4\\)$"
  --expect "^jffs2_scan_eraseblock\\(\\): End of filesystem marker found at 0x0$"
  --expect "^jffs2_build_filesystem\\(\\): unlocking the mtd device\\.\\.\\. done\\.$"
  --expect "^jffs2_build_filesystem\\(\\): erasing all blocks after the end marker\\.\\.\\. done\\.$"
  --expect "^jffs2 power cut: e64 survived a cut in each of [0-9]+ operations$"
  --expect "^jffs2 power cut: e128n survived a cut in each of [0-9]+ operations$"
  --expect "^jffs2: warning: \\([0-9]+\\) jffs2_sum_scan_sumnode: Summary entry 1 at 0x[0-9a-f]+ overlaps its neighbours, scanning the block$")
# Collection and extended attributes: the block choice, fill-delete-refill
# rounds, nodes crossing a page or larger than one moved by such rounds
# (files with nodes above a page keeping their names, sizes and bytes), the
# collector thread and its signals, directory walks while
# deletion entries are collected, attribute nodes and rules,
# the attribute cache, removals after replaces (with power cuts), and power
# cuts across replaces and refills.
zavik_selftest(jffs2_gc jffs2_gc_choice jffs2_gc_refill jffs2_gc_page_cross jffs2_gc_big_nodes jffs2_remove_when_full jffs2_gc_thread jffs2_walk jffs2_xattr jffs2_xattr_cache jffs2_xattr_top jffs2_xattr_removed jffs2_gc_power_cut
  --emu-arg=--initrd --emu-arg=${ZAVIK_JFFS2_INITRD} --max-insns 40000000000
  --reject "read_cache_page\\(\\) returned error"
  --expect "^jffs2: Checked all inodes but still 0x4 bytes of unchecked space\\?$"
  --expect "^jffs2 gc power cut: e64 survived [0-9]+ cuts spread over [0-9]+ operations$"
  --expect "^jffs2 gc power cut: e128n survived [0-9]+ cuts spread over [0-9]+ operations$"
  --expect "^jffs2 xattr removal: e64 survived a cut in each of [0-9]+ operations$"
  --expect "^jffs2 xattr removal: e128n survived a cut in each of [0-9]+ operations$")
zavik_selftest(jffs2_bench jffs2_bench jffs2_gc_bench --emu-arg=--initrd --emu-arg=${ZAVIK_JFFS2_INITRD} --max-insns 20000000000
  --expect "^jffs2 bench: collection pass moving one 4 KiB data node [0-9]+ instructions$"
  --expect "^jffs2 bench: mount of a 4 MiB image [0-9]+ instructions per erase block \\(full scan\\)$"
  --expect "^jffs2 bench: mount of a 4 MiB image [0-9]+ instructions per erase block \\(with summary\\)$")
add_custom_target(jffs2-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/selftest_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} jffs2_bench,jffs2_gc_bench jffs2 --initrd ${ZAVIK_JFFS2_INITRD}
  DEPENDS zavik-emu kernel boot-jffs2-images
  USES_TERMINAL)
add_dependencies(bench jffs2-bench)
