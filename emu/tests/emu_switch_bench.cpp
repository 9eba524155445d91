// Benchmark: host time per 64-byte frame through a switch chip, from one
// port's cable to another's (learned destination, VLAN table on).
#include <chrono>
#include <cstdio>

#include "machine.h"
#include "net/switch.h"
#include "soc/eth.h"

using namespace zemu;

namespace {

// Counts only frames of exactly 60 bytes, so one that leaves with a 4-byte VLAN tag is not counted
// as arrived.
struct Counter : NetBackend {
  unsigned frames = 0;
  // 60 bytes: 64 with the FCS.
  void send(const Frame& f, u64, unsigned) override { frames += f.size() == 60; }
};

}  // namespace

int main() {
  BufferSerial line;
  Machine m(*find_board("generic-ar7161"), &line);
  NetBoard& nb = m.net();
  Switch* sw = nb.add_switch(0, 0, *find_switch_model("ar8316"));
  if (!sw)
    return 1;
  MdioBus& bus = nb.mdio(0);
  // Page first, then the high half, then the low half, which commits the write. Register 0x208
  // gives page 1, address 0x10, and halves 5 and 4.
  auto wr = [&](u32 r, u32 v) {
    bus.write(0x18, 0, u16(r >> 9));
    unsigned a = 0x10 | ((r >> 6) & 7), lo = (r >> 1) & 0x1e;
    bus.write(a, lo | 1, u16(v >> 16));
    bus.write(a, lo, u16(v));
  };
  // VLAN 1 holds every port; each port classifies by it.
  wr(0x044, 0x3f | 0x800);
  wr(0x040, 1 << 16 | 2 | 8);
  // Each port may send to all but itself: for port 1 the mask is 0x3d.
  for (unsigned p = 0; p < 6; ++p)
    wr(0x108 + 0x100 * p, 3u << 30 | (0x3f & ~(1u << p)) << 16 | 1);
  auto counter = std::make_unique<Counter>();
  // The move below empties counter, so this pointer is kept to read the count.
  Counter* c = counter.get();
  nb.port("sw0p2")->attach(std::move(counter));
  for (const char* other : {"sw0p3", "sw0p4", "sw0p5"})
    nb.port(other)->attach(std::make_unique<Counter>());
  // Runs each due event with the clock at its time, never moving it back; without link the ports
  // would pass nothing.
  u64 end = m.cpu.cycles + nb.to_cycles(5000000);  // the PHYs negotiate
  while (m.events.next_time() <= end) {
    m.cpu.cycles = std::max(m.cpu.cycles, m.events.next_time());
    m.events.run_due(m.cpu.cycles);
  }
  m.cpu.cycles = end;
  // The frame back teaches the switch where b is, so f goes to port 2 alone instead of flooding.
  // It enters on port 2 and does not add to that port's count.
  Frame back(60, 0), f(60, 0);
  const u8 a[6] = {2, 0, 0, 0, 0, 1}, b[6] = {2, 0, 0, 0, 0, 2};
  std::copy(a, a + 6, back.begin() + 6), std::copy(b, b + 6, back.begin());
  std::copy(b, b + 6, f.begin()), std::copy(a, a + 6, f.begin() + 6);
  CablePort* in = nb.port("sw0p1");
  nb.port("sw0p2")->receive(back);  // station 2 learned on port 2
  constexpr unsigned kFrames = 1000000;
  auto t0 = std::chrono::steady_clock::now();
  for (unsigned n = 0; n < kFrames; ++n) {
    f[14] = u8(n >> 8), f[15] = u8(n);
    in->receive(f);
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  // A lost or an extra frame voids the timing.
  if (c->frames != kFrames) {
    std::printf("emu bench: switch forward: %u of %u frames arrived\n", c->frames, kFrames);
    return 1;
  }
  std::printf("emu bench: switch forward 64 bytes %.0f ns/frame (report)\n", ns / kFrames);
  return 0;
}
