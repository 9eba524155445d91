// make bench: host time of one NAND page read (2048 + 64 bytes) through the
// ar934x-nfc model, from the command word to the data in guest RAM.
#include <chrono>
#include <cstdio>
#include <string>

#include "flash/nand_board.h"
#include "machine.h"
#include "soc/layout.h"

using namespace zemu;

int main() {
  BufferSerial line;
  Machine m(*find_board("qvfen-c"), &line);
  std::string err;
  if (!m.attach_nand(NandSetup{}, err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const u32 base = Ar934xNfc::kAr934xBase;
  auto wr = [&](u32 off, u32 v) { m.bus.write(base + off, 4, v); };
  auto read_page = [&](u32 page) {
    wr(0x10, 0);
    wr(0x1c, page << 16);
    wr(0x24, 0);
    wr(0x64, 0x100000);
    wr(0x68, 2112);
    wr(0x84, 2112);
    wr(0x04, 0x80B54);
    wr(0x6c, 0xCC);
    wr(0x0c, 0x10);
    wr(0x00, 0x30006A);
    // The guest would wait for the interrupt: virtual time moves to the end.
    m.cpu.cycles = std::max(m.cpu.cycles, m.events.next_time());
    m.events.run_due(m.cpu.cycles);
  };
  for (u32 p = 0; p < 64; ++p)
    read_page(p);
  const int n = 20000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    read_page(u32(i % 4096));
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  u32 status = 0;
  m.bus.read(base + 0x10, 4, status);
  if (!(status & 0x10)) {
    std::fprintf(stderr, "emu nand bench: the reads did not complete\n");
    return 1;
  }
  std::printf("emu bench: NAND page read through the ar934x-nfc model %.0f ns/page (report)\n", ns / n);
  return 0;
}
