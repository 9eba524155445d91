// Benchmark: host time of one 1514-byte frame from MAC 0's transmit ring to
// MAC 1's receive ring, the two cable ports joined back to back, with the
// driver's part (filling, reclaiming and refilling descriptors) done here.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "machine.h"
#include "serial.h"
#include "soc/eth.h"

using namespace zemu;

namespace {

// Hands each frame straight to the peer port inside the sender's call, ignoring send time and
// speed, so the cable adds no event of its own.
struct Cross : NetBackend {
  CablePort* to;
  explicit Cross(CablePort* t) : to(t) {}
  void send(const Frame& f, u64, unsigned) override { to->receive(f); }
};

}  // namespace

int main() {
  BufferSerial line;
  Machine m(*find_board("generic-ar9344"), &line);
  NetBoard& nb = m.net();
  nb.port("eth0")->attach(std::make_unique<Cross>(nb.port("eth1")));
  constexpr u32 kTx = 0x100000, kRx = 0x101000, kTxBuf = 0x200000, kRxBuf = 0x300000;
  auto wr = [&](unsigned mac, u32 off, u32 v) { m.bus.write(kEthBase[mac] + off, 4, v); };
  auto rd = [&](unsigned mac, u32 off) {
    u32 v = 0;
    m.bus.read(kEthBase[mac] + off, 4, v);
    return v;
  };
  for (unsigned mac = 0; mac < 2; ++mac) {
    // Both MACs need the enables and the 1000 Mbit/s mode, and a length limit that leaves room for
    // the 1518 bytes with FCS; otherwise the frame is dropped.
    wr(mac, EthMac::kCfg1, 0x0f);
    wr(mac, EthMac::kCfg2, 0x215);
    wr(mac, EthMac::kMfl, 1524);
  }
  u8* ram = m.bus.ram();
  // Each ring has two descriptors 32 bytes apart, holding buffer, control and next; slot 1 links
  // back to slot 0. Transmit slots start empty, so the engine stops after each frame.
  for (u32 i = 0; i < 2; ++i) {
    store_be32(ram + kTx + 32 * i + 4, EthMac::kDescEmpty);
    store_be32(ram + kTx + 32 * i + 8, kTx + 32 * ((i + 1) % 2));
    store_be32(ram + kRx + 32 * i, kRxBuf + 0x800 * i);
    store_be32(ram + kRx + 32 * i + 4, EthMac::kDescEmpty);
    store_be32(ram + kRx + 32 * i + 8, kRx + 32 * ((i + 1) % 2));
  }
  wr(0, EthMac::kTxDesc, kTx);
  wr(1, EthMac::kRxDesc, kRx);
  wr(1, EthMac::kRxCtrl, 1);
  for (u32 i = 0; i < 1514; ++i)
    ram[kTxBuf + i] = u8(i);
  constexpr unsigned kFrames = 200000;
  unsigned ok = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (unsigned n = 0; n < kFrames; ++n) {
    u32 slot = n % 2;
    store_be32(ram + kTx + 32 * slot, kTxBuf);
    // A control word without the empty bit hands the slot to the MAC, so the buffer address goes
    // in first.
    store_be32(ram + kTx + 32 * slot + 4, 1514);
    wr(0, EthMac::kTxCtrl, 1);
    // Runs until no event is pending, jumping the guest clock to each event's time and never
    // backwards.
    while (m.events.next_time() != ~0ull) {
      m.cpu.cycles = std::max(m.cpu.cycles, m.events.next_time());
      m.events.run_due(m.cpu.cycles);
    }
    u32 ctrl = load_be32(ram + kRx + 32 * slot + 4);
    // 1518 is 1514 plus the 4-byte FCS; the last byte is 1513 mod 256 = 233.
    ok += ctrl == 1518 && ram[kRxBuf + 0x800 * slot + 1513] == u8(1513);
    // Unless refilled, the two-slot ring would overflow on the third frame and stop receiving.
    store_be32(ram + kRx + 32 * slot + 4, EthMac::kDescEmpty);
    // Writing 1 takes one frame off the count, which must be zero at the end.
    wr(1, EthMac::kRxStatus, 1);
    wr(0, EthMac::kTxStatus, 1);
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  if (ok != kFrames || rd(1, EthMac::kRxStatus) != 0) {
    std::printf("emu bench: MAC ring round trip: %u of %u frames arrived intact\n", ok, kFrames);
    return 1;
  }
  std::printf("emu bench: MAC ring round trip 1514 bytes %.0f ns/frame (report)\n", ns / kFrames);
  return 0;
}
