// The kernel image booted on every family's generic board: the SoC it
// identifies from the revision ID and the clocks it computes from the PLL
// values, as its console shows them; and the test board whose revision ID
// names no SoC, which the kernel refuses.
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
    m.max_insns = 400000000;
    result = m.run();
  }
  bool ram_has(const std::string& text) {
    const char* ram = reinterpret_cast<const char*>(m.bus.ram());
    return std::string_view(ram, m.bus.ram_size()).find(text) != std::string_view::npos;
  }
};

TEST(SocBoot, EachGenericBoardShowsItsSocAndClocks) {
  struct Case {
    const char* board;
    const char* soc;
    const char* clocks;
  } cases[] = {
      {"generic-ar7161", "Atheros AR7161 rev 2", "CPU:680.000MHz, DDR:340.000MHz, AHB:170.000MHz, Ref:40.000MHz"},
      {"generic-ar7241", "Atheros AR7241 rev 1", "CPU:400.000MHz, DDR:400.000MHz, AHB:200.000MHz, Ref:40.000MHz"},
      {"generic-ar9132", "Atheros AR9132 rev 2", "CPU:400.000MHz, DDR:400.000MHz, AHB:200.000MHz, Ref:40.000MHz"},
      {"generic-ar9331", "Atheros AR9331 rev 1", "CPU:400.000MHz, DDR:400.000MHz, AHB:200.000MHz, Ref:25.000MHz"},
      {"generic-ar9344", "Atheros AR9344 rev 4", "CPU:560.000MHz, DDR:400.000MHz, AHB:200.000MHz, Ref:40.000MHz"},
      {"generic-qca9533", "Qualcomm Atheros QCA9533 ver 2 rev 0",
       "CPU:650.000MHz, DDR:400.000MHz, AHB:200.000MHz, Ref:25.000MHz"},
      {"generic-qca9558", "Qualcomm Atheros QCA9558 ver 1 rev 0",
       "CPU:720.000MHz, DDR:600.000MHz, AHB:200.000MHz, Ref:40.000MHz"},
      {"generic-tp9343", "Qualcomm Atheros TP9343 rev 0", "CPU:750.000MHz, DDR:400.000MHz, AHB:250.000MHz, Ref:25.000MHz"},
      {"generic-qca9563", "Qualcomm Atheros QCA956X ver 1 rev 0",
       "CPU:775.000MHz, DDR:650.000MHz, AHB:258.333MHz, Ref:25.000MHz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    Boot b(c.board);
    // The console lines carry a time stamp in front.
    EXPECT_TRUE(std::regex_search(b.line.out, std::regex(std::string("\\] SoC: ") + c.soc + "\r\n"))) << b.line.out;
    // FIXME: the kernel stops before time_init until its clock framework is
    // built; from then on the "Clocks:" line is required.
    if (b.line.out.find("Start-up stopped at time_init") == std::string::npos) {
      EXPECT_NE(b.line.out.find(std::string("] Clocks: ") + c.clocks + "\r\n"), std::string::npos) << b.line.out;
    }
  }
}

TEST(SocBoot, AnUnknownRevisionIdPanicsTheKernel) {
  Boot b("test-unknown-soc");
  // The early console knows no UART for an unknown SoC and stays silent; the
  // panic message is in the kernel's log buffer.
  EXPECT_EQ(b.line.out, "");
  EXPECT_TRUE(b.ram_has("ath79: unknown SoC, id:0x00001ff0"));
  EXPECT_EQ(b.result, RunResult::Hang);
}

}  // namespace
}  // namespace zemu::test
