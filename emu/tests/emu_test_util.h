// Helpers of the emulator's host tests: assembling guest code with the cross
// assembler, and a small kernel-mode processor fixture.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "bus.h"
#include "cpu.h"
#include "machine.h"
#include "net/port.h"
#include "soc/eth.h"

namespace zemu::test {

// Assembles MIPS32r2 big-endian source text (labels allowed) into words.
inline std::vector<u32> assemble(const std::string& src) {
  char dir[] = "/tmp/zemu-asm-XXXXXX";
  if (!mkdtemp(dir))
    return {};
  std::string d = dir;
  {
    std::ofstream f(d + "/a.s");
    f << "\t.set noreorder\n\t.set noat\n\t.text\n" << src << "\n";
  }
  std::string cmd = std::string(ZEMU_LLVM_MC) + " -triple=mips -mcpu=mips32r2 -filetype=obj " + d + "/a.s -o " + d +
                    "/a.o && llvm-objcopy-14 -O binary -j .text " + d + "/a.o " + d + "/a.bin";
  std::vector<u32> words;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream b(d + "/a.bin", std::ios::binary);
    std::vector<u8> bytes((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
      words.push_back(load_be32(&bytes[i]));
  }
  if (std::system(("rm -rf " + d).c_str()) != 0)
    ADD_FAILURE() << "cannot remove " << d;
  return words;
}

// A power latch for tests at physical 0x1d000000: any write powers the board off.
class PowerLatch : public MmioDevice {
 public:
  static constexpr u32 kBase = 0x1D000000;
  explicit PowerLatch(Machine& m) : m_(m) {}
  u32 mmio_read(u32, unsigned) override { return 0; }
  void mmio_write(u32, unsigned, u32) override { m_.power_off(); }

 private:
  Machine& m_;
};

// A processor with 1 MiB of RAM, in kernel mode with the vectors at EBase
// 0x80000000 (BEV clear); code goes to 0x80010000.
struct CpuFixture : ::testing::Test {
  static constexpr u32 kCode = 0x80010000;
  Bus bus{1u << 20};
  Cpu cpu{kCpu74Kc, bus};
  void SetUp() override {
    cpu.status = st::CU0;
    cpu.update_mode();
  }
  void load(u32 va, const std::vector<u32>& words) {
    u32 pa = va & 0x1FFFFFFFu;
    for (size_t i = 0; i < words.size(); ++i)
      store_be32(bus.ram_ptr(pa + u32(4 * i)), words[i]);
    cpu.ram_written(pa, words.size() * 4);
  }
  void load_code(const std::string& src) {
    auto w = assemble(src);
    ASSERT_FALSE(w.empty()) << "assembly failed: " << src;
    load(kCode, w);
    cpu.pc = kCode;
  }
  // Runs until pc reaches `at` (or the step budget ends).
  void run_to(u32 at, int budget = 10000) {
    while (budget-- > 0 && cpu.pc != at)
      cpu.step();
  }
  u32 word(u32 va) { return load_be32(bus.ram_ptr(va & 0x1FFFFFFFu)); }
};

// One board with the test power latch; no hang detection (the tests' guest
// loops make no visible progress on purpose).
struct TestBoard {
  BufferSerial line;
  Machine m;
  explicit TestBoard(const std::string& name, unsigned speed = 1) : m(*find_board(name), &line, speed) {
    EXPECT_TRUE(m.add_device("power", PowerLatch::kBase, 0x1000, std::make_unique<PowerLatch>(m)));
    m.hang_seconds = 0;
  }
  u32 rd(u32 pa) {
    u32 v = 0xDEADBEEF;
    EXPECT_TRUE(m.bus.read(pa, 4, v)) << std::hex << pa;
    return v;
  }
  void wr(u32 pa, u32 v) { EXPECT_TRUE(m.bus.write(pa, 4, v)) << std::hex << pa; }
  bool ip(unsigned n) const { return m.cpu.hw_lines & (1u << (8 + n)); }
  void advance(u64 cycles) {
    m.cpu.cycles += cycles;
    m.events.run_due(m.cpu.cycles);
  }
  // Runs kernel-mode code at 0x80010000 (interrupts off) for at most
  // max_insns instructions; the code powers off with `sw zero, 0(t9)` after
  // `li t9, 0xbd000000`.
  RunResult run_code(const std::string& src, u64 max_insns = 10000000) {
    auto w = assemble(src);
    EXPECT_FALSE(w.empty()) << "assembly failed";
    for (size_t i = 0; i < w.size(); ++i)
      store_be32(m.bus.ram_ptr(0x10000 + u32(4 * i)), w[i]);
    m.cpu.ram_written(0x10000, u32(w.size() * 4));
    m.cpu.pc = 0x80010000;
    m.cpu.status = st::CU0;
    m.cpu.update_mode();
    m.max_insns = m.cpu.retired + max_insns;
    return m.run();
  }
};

// A back end that keeps what the port sends.
struct Catcher : NetBackend {
  std::vector<Frame>* out;
  explicit Catcher(std::vector<Frame>* o) : out(o) {}
  void send(const Frame& f, u64, unsigned) override { out->push_back(f); }
};

// Runs the machine's events for ns of virtual time from now, each at its own time.
inline void run_events_for(Machine& m, u64 ns) {
  u64 end = m.cpu.cycles + m.net().to_cycles(ns);
  while (m.events.next_time() <= end) {
    m.cpu.cycles = std::max(m.cpu.cycles, m.events.next_time());
    m.events.run_due(m.cpu.cycles);
  }
  m.cpu.cycles = end;
}

}  // namespace zemu::test
