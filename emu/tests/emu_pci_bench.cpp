// Benchmark: host time of one PCI configuration read through the AR71xx
// controller window, as the driver makes it (address, command, the two
// error registers, the data), from a function on bus 0.
#include <chrono>
#include <cstdio>

#include "machine.h"
#include "pci/host.h"

using namespace zemu;

int main() {
  BufferSerial line;
  Machine m(*find_board("generic-ar7161"), &line);
  PciSetup s;
  std::string err;
  s.devices.emplace_back();
  if (!parse_pci_device("17=168c:0029,pm,pcie", s.devices.back(), err) || !m.pci().configure(s, err)) {
    std::printf("emu bench: PCI set-up failed: %s\n", err.c_str());
    return 1;
  }
  constexpr u32 kWin = 0x17010000;
  constexpr unsigned kReads = 2000000;
  u32 sum = 0, v = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (unsigned n = 0; n < kReads; ++n) {
    m.bus.write(kWin + 0x0c, 4, (1u << 17) | ((n & 15) << 2));
    m.bus.write(kWin + 0x10, 4, 0xa);
    m.bus.read(kWin + 0x1c, 4, v);
    sum |= v;
    m.bus.read(kWin + 0x24, 4, v);
    sum |= v;
    m.bus.read(kWin + 0x18, 4, v);
    sum += v;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  m.bus.write(kWin + 0x0c, 4, 1u << 17);
  m.bus.write(kWin + 0x10, 4, 0xa);
  m.bus.read(kWin + 0x18, 4, v);
  if (v != 0x0029168c) {
    std::printf("emu bench: PCI configuration read: read 0x%08x (sum %u)\n", v, sum);
    return 1;
  }
  std::printf("emu bench: PCI configuration read through the AR71xx window %.0f ns/access (report)\n", ns / kReads);
  return 0;
}
