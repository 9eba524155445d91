// The hand-assembled test image: UART output, a TLB refill, a system call, a
// timer interrupt and power-off, identical on every run.
#include <algorithm>

#include "emu_test_util.h"
#include "machine.h"

namespace zemu::test {
namespace {

// Boots the test image on a whole emulated board, then either runs it to power-off and compares
// its output, or stops after boot and inspects what the loader prepared. The loader passes the
// argument count in r4, a table of string pointers in r5 and a zero-terminated environment table
// in r6. These are guest virtual addresses, so the tests mask them to physical ones before looking
// in RAM.
struct Outcome {
  std::string out;
  u64 retired;
  RunResult result;
};

Outcome run_image() {
  BufferSerial line;
  Machine m(*find_board("generic-ar9344"), &line);
  // Only this function runs the guest; the other tests stop after boot and do without the device.
  EXPECT_TRUE(m.add_device("power", PowerLatch::kBase, 0x1000, std::make_unique<PowerLatch>(m)));
  BootConfig cfg;
  cfg.kernel = ZEMU_TEST_IMAGE;
  EXPECT_TRUE(m.boot(cfg));
  m.hang_seconds = 1;
  RunResult r = m.run();
  return {line.out, m.cpu.retired, r};
}

TEST(TestImage, PrintsTakesExceptionsAndPowersOffIdenticallyTwice) {
  Outcome a = run_image();
  EXPECT_EQ(a.result, RunResult::PowerOff);
  EXPECT_EQ(a.out,
            "test image: boot\n"
            "tlb refill ok, refills: 00000001\n"
            "syscall exception\n"
            "back from syscall\n"
            "timer interrupt\n"
            "power off\n");
  Outcome b = run_image();
  EXPECT_EQ(b.out, a.out);
  // The instruction count is stricter than the output: it also shows timing differences that print
  // nothing.
  EXPECT_EQ(b.retired, a.retired);
  EXPECT_GT(a.retired, 1000u);
}

TEST(TestImage, BootLoaderHandsOverArgumentsAndEnvironment) {
  BufferSerial line;
  Machine m(*find_board("generic-ar9344"), &line);
  BootConfig cfg;
  cfg.kernel = ZEMU_TEST_IMAGE;
  // The two spaces are deliberate input: an empty word between them would make the count 5.
  cfg.append = "board=X  loglevel=8";
  ASSERT_TRUE(m.boot(cfg));
  EXPECT_EQ(m.cpu.pc, 0x80060400u);
  EXPECT_EQ(m.cpu.status & (st::IE | st::EXL | st::ERL), 0u);
  ASSERT_EQ(m.cpu.r[4], 4u);  // program name + console + two words
  std::vector<std::string> argv;
  for (u32 i = 0; i < m.cpu.r[4]; ++i) {
    u32 p = load_be32(m.bus.ram_ptr((m.cpu.r[5] & 0x1FFFFFFF) + 4 * i));
    argv.emplace_back(reinterpret_cast<const char*>(m.bus.ram_ptr(p & 0x1FFFFFFF)));
  }
  EXPECT_EQ(argv[1], "console=ttyS0,115200");
  EXPECT_EQ(argv[2], "board=X");
  EXPECT_EQ(argv[3], "loglevel=8");
  EXPECT_EQ(load_be32(m.bus.ram_ptr(m.cpu.r[6] & 0x1FFFFFFF)), 0u) << "empty environment";
}

// A board whose own loader passes no console option gets none from the
// emulator either: the kernel adds it for that board, once.
TEST(TestImage, BoardsWhoseLoaderNamesNoConsoleGetNone) {
  for (const char* name : {"qvsil", "qvfen-c", "qvkesa", "qvtama", "qvpim"}) {
    BufferSerial line;
    Machine m(*find_board(name), &line);
    BootConfig cfg;
    cfg.kernel = ZEMU_TEST_IMAGE;
    ASSERT_TRUE(m.boot(cfg)) << name;
    std::vector<std::string> argv;
    for (u32 i = 0; i < m.cpu.r[4]; ++i) {
      u32 p = load_be32(m.bus.ram_ptr((m.cpu.r[5] & 0x1FFFFFFF) + 4 * i));
      argv.emplace_back(reinterpret_cast<const char*>(m.bus.ram_ptr(p & 0x1FFFFFFF)));
    }
    bool console = std::find(argv.begin(), argv.end(), "console=ttyS0,115200") != argv.end();
    // For qvpim the option must be present, so dropping it for every board would fail too.
    EXPECT_EQ(console, std::string(name) == "qvpim") << name;
    EXPECT_EQ(argv.back(), std::string("Board=") + find_board(name)->board_id) << name;
  }
}

TEST(TestImage, InitrdIsPassedThroughTheEnvironment) {
  BufferSerial line;
  Machine m(*find_board("generic-ar9344"), &line);
  BootConfig cfg;
  cfg.kernel = ZEMU_TEST_IMAGE;
  cfg.initrd = ZEMU_TEST_IMAGE;  // any file will do
  // With no console and nothing appended, only the program name remains, hence a count of 1.
  cfg.default_console = false;
  ASSERT_TRUE(m.boot(cfg));
  EXPECT_EQ(m.cpu.r[4], 1u);
  std::vector<std::string> env;
  for (u32 a = m.cpu.r[6] & 0x1FFFFFFF;; a += 4) {
    u32 p = load_be32(m.bus.ram_ptr(a));
    if (!p)
      break;
    env.emplace_back(reinterpret_cast<const char*>(m.bus.ram_ptr(p & 0x1FFFFFFF)));
  }
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].rfind("initrd_start=0x8", 0), 0u);
  // 13 is the length of "initrd_start="; strtoul accepts the 0x that follows.
  u32 start = u32(std::strtoul(env[0].c_str() + 13, nullptr, 16)) & 0x1FFFFFFF;
  EXPECT_EQ(start & 0xFFF, 0u);
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x
  // escape.
  EXPECT_EQ(std::memcmp(m.bus.ram_ptr(start), "\x7f" "ELF", 4), 0);
  EXPECT_EQ(env[1].rfind("initrd_size=", 0), 0u);
}

}  // namespace
}  // namespace zemu::test
