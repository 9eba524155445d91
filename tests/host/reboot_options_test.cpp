// The "reboot=" option: modes by first letter and the processor number.
#include <gtest/gtest.h>

#include <string>

#include <host/printk.h>
#include <zavik/reboot.h>

namespace zavik {
// Runs reboot= values through the parser one at a time, resetting the mode, the processor number
// and the captured log before each, then checks all three. Each value must return 1, and the
// processor stays 0 even where the log refuses a number.
extern int reboot_cpu;
namespace {

TEST(RebootOption, ModesAndProcessor) {
  struct {
    const char *value;
    int mode;
    bool cpu_error;
  } cases[] = {
      {"w", REBOOT_WARM, false}, {"c", REBOOT_COLD, false},   {"h", REBOOT_HARD, false},
      {"g", REBOOT_GPIO, false}, {"soft", REBOOT_SOFT, false}, {"s0", REBOOT_COLD, false},
      {"smp0", REBOOT_COLD, false}, {"w,s2", REBOOT_WARM, true}, {"b,k,x", REBOOT_COLD, false},
  };
  for (const auto &c : cases) {
    char buf[32];
    strcpy(buf, c.value);
    // Cold is preset, so "b,k,x" expects the mode to be left as it was.
    reboot_mode = REBOOT_COLD;
    reboot_cpu = 0;
    host::reset_printk();
    EXPECT_EQ(reboot_setup(buf), 1) << c.value;
    EXPECT_EQ(reboot_mode, c.mode) << c.value;
    EXPECT_EQ(reboot_cpu, 0) << c.value;
    std::string log(host::printk_messages.text, host::printk_messages.len);
    EXPECT_EQ(log.find("reboot: Ignoring the CPU number in reboot= option. CPU 2 exceeds possible cpu number 1") !=
                  std::string::npos,
              c.cpu_error)
        << c.value << ": " << log;
  }
}

}  // namespace
}  // namespace zavik
