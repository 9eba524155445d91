// Host tests' cross assembler: MIPS source text (big-endian, no reordering,
// $at free) assembled by llvm-mc-14 for a chosen processor into words.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zavik::host {

// Runs the source through the assembler and objcopy in a fresh temporary directory and returns the
// .text words. An empty result means a failed step or no code.
inline std::vector<uint32_t> assemble_mips(const std::string &src, const std::string &cpu = "mips32r2") {
  char dir[] = "/tmp/zavik-asm-XXXXXX";
  if (!mkdtemp(dir))
    return {};
  std::string d = dir;
  {
    // The inner block closes the stream, so the source is flushed to disk before the assembler
    // opens it.
    std::ofstream f(d + "/a.s");
    f << "\t.set noreorder\n\t.set noat\n\t.text\n" << src << "\n";
  }
  std::string attrs = cpu == "mips32r2" ? " -mattr=+msa,+mt,+dsp" : "";
  std::string cmd = "llvm-mc-14 -triple=mips -mcpu=" + cpu + attrs + " -filetype=obj " + d + "/a.s -o " + d +
                    "/a.o && llvm-objcopy-14 -O binary -j .text " + d + "/a.o " + d + "/a.bin";
  std::vector<uint32_t> words;
  if (system(cmd.c_str()) == 0) {
    std::ifstream b(d + "/a.bin", std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    // Joins bytes most significant first, whatever the host's byte order: 24 02 00 01 gives
    // 0x24020001. A tail shorter than four bytes is dropped.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
      words.push_back(uint32_t(bytes[i]) << 24 | uint32_t(bytes[i + 1]) << 16 | uint32_t(bytes[i + 2]) << 8 |
                      bytes[i + 3]);
  }
  std::string rm = "rm -rf " + d;
  // A failed cleanup also discards the words, so callers see it as a failure.
  if (system(rm.c_str()) != 0)
    words.clear();
  return words;
}

}  // namespace zavik::host
