// The kernel image booted on every family's generic board: the SoC it
// identifies from the revision ID and the clocks it computes from the PLL
// values, as its console shows them; and the test board whose revision ID
// names no SoC, which the kernel refuses.
#include <cstdio>
#include <regex>

#include "emu_test_util.h"

namespace zemu::test {
namespace {

struct Boot {
  BufferSerial line;
  Machine m;
  RunResult result;
  explicit Boot(const char* board) : m(*find_board(board), &line) {
    BootConfig cfg;
    cfg.kernel = ZAVIK_KERNEL_ELF;
    EXPECT_TRUE(m.boot(cfg));
    m.hang_seconds = 0.5;
    // The lines looked for come within the first 20 million instructions;
    // the image then goes on to its shell and never stops by itself.
    m.max_insns = 100000000;
    result = m.run();
  }
  bool ram_has(const std::string& text) {
    const char* ram = reinterpret_cast<const char*>(m.bus.ram());
    return std::string_view(ram, m.bus.ram_size()).find(text) != std::string_view::npos;
  }
};

// "CPU:560.000MHz, ..." as the kernel writes the rates of the emulator's
// clock model, so the kernel's clock code is checked against that model.
std::string kernel_clocks_line(const SocClocks& c) {
  auto mhz = [](u64 hz) {
    char b[32];
    std::snprintf(b, sizeof b, "%llu.%03lluMHz", (unsigned long long)(hz / 1000000),
                  (unsigned long long)(hz / 1000 % 1000));
    return std::string(b);
  };
  return "CPU:" + mhz(c.cpu) + ", DDR:" + mhz(c.ddr) + ", AHB:" + mhz(c.ahb) + ", Ref:" + mhz(c.ref);
}

TEST(SocBoot, EachGenericBoardShowsItsSocAndClocks) {
  struct Case {
    const char* board;
    const char* soc;
  } cases[] = {
      {"generic-ar7161", "Atheros AR7161 rev 2"},
      {"generic-ar7241", "Atheros AR7241 rev 1"},
      {"generic-ar9132", "Atheros AR9132 rev 2"},
      {"generic-ar9331", "Atheros AR9331 rev 1"},
      {"generic-ar9344", "Atheros AR9344 rev 4"},
      {"generic-qca9533", "Qualcomm Atheros QCA9533 ver 2 rev 0"},
      {"generic-qca9558", "Qualcomm Atheros QCA9558 ver 1 rev 0"},
      {"generic-tp9343", "Qualcomm Atheros TP9343 rev 0"},
      {"generic-qca9563", "Qualcomm Atheros QCA956X ver 1 rev 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    Boot b(c.board);
    // The console lines carry a time stamp in front.
    EXPECT_TRUE(std::regex_search(b.line.out, std::regex(std::string("\\] SoC: ") + c.soc + "\r\n"))) << b.line.out;
    std::string clocks = kernel_clocks_line(board_clocks(*find_board(c.board)));
    EXPECT_NE(b.line.out.find("] Clocks: " + clocks + "\r\n"), std::string::npos) << b.line.out;
  }
}

TEST(SocBoot, AnUnknownRevisionIdPanicsTheKernel) {
  Boot b("test-unknown-soc");
  // The early console knows no UART for an unknown SoC and stays silent; the
  // panic message is in the kernel's log buffer.
  EXPECT_EQ(b.line.out, "");
  EXPECT_TRUE(b.ram_has("ath79: unknown SoC, id:0x00001ff0"));
  // No restart hook is set yet: the restart after the panic fails and the
  // kernel stops for good.
  EXPECT_TRUE(b.ram_has("Reboot failed -- System halted"));
  EXPECT_EQ(b.result, RunResult::Halted);
}

}  // namespace
}  // namespace zemu::test
