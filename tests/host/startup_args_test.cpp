// The option passes over the kernel command line with the real boot option
// table and parameter table: what becomes the init program's arguments and
// environment, what the table's handlers take, the early pass, and board
// selection from the machine table.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <asm/mach-ath79/machtypes.h>
#include <asm/mips_machine.h>
#include <host/printk.h>
#include <zavik/init.h>
#include <zavik/mount_root.h>
#include <zavik/pci.h>
#include <zavik/printk.h>

#include "../../init/internal.h"

namespace zavik {

// A board setup routine that exists in this test program: the table's weak
// reference resolves to it.
int qvfena_setup_calls;
void qvfena_setup() { qvfena_setup_calls++; }

namespace {

std::vector<std::string> strings(const char *const *v) {
  std::vector<std::string> out;
  for (; *v; v++)
    out.emplace_back(*v);
  return out;
}

using strs = std::vector<std::string>;

class BootArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto &a : init_argv)
      a = nullptr;
    for (auto &e : init_envp)
      e = nullptr;
    init_argv[0] = "init";
    init_envp[0] = "HOME=/";
    init_envp[1] = "TERM=zavik";
    init_args_overflow = {nullptr, nullptr};
    init_program = rdinit_program = nullptr;
    mips_machtype = 0;
    initcall_debug = false;
    console_loglevel = 7;
    host::reset_printk();
  }

  // The "Booting kernel" pass (and the one behind "--") over a copy of line.
  // Each call gets its own buffer: the collected words point into it.
  void boot(const std::string &line) {
    ASSERT_LT(line.size(), COMMAND_LINE_SIZE);
    lines.emplace_back(new char[COMMAND_LINE_SIZE]);
    strcpy(lines.back().get(), line.c_str());
    parse_boot_args(lines.back().get());
  }

  std::string printed() const { return host::printk_messages.text; }

  std::vector<std::unique_ptr<char[]>> lines;
};

TEST_F(BootArgsTest, PlainWordsAndDashesGoToArgvNameValueToEnvp) {
  boot("a b=c d.e=f -- x y=z");
  EXPECT_EQ(strings(init_argv), (strs{"init", "a", "x", "y=z"}));
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/", "TERM=zavik", "b=c"}));
}

TEST_F(BootArgsTest, EnvironmentWordReplacesTheSameName) {
  boot("HOME=/root TERM=vt100 HOMEDIR=/x");
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/root", "TERM=vt100", "HOMEDIR=/x"}));
}

TEST_F(BootArgsTest, QuotedValueIsJoinedAgain) {
  boot("MSG=\"two words\" MSG=\"again\"");
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/", "TERM=zavik", "MSG=again"}));
}

TEST_F(BootArgsTest, ModuleParametersOfModulesNotBuiltInAreDropped) {
  boot("usbcore.autosuspend=1 snd.debug plain");
  EXPECT_EQ(strings(init_argv), (strs{"init", "plain"}));
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/", "TERM=zavik"}));
}

TEST_F(BootArgsTest, KernelParametersAreAppliedNotPassedOn) {
  boot("initcall_debug panic=5 x");
  EXPECT_TRUE(initcall_debug);
  EXPECT_EQ(strings(init_argv), (strs{"init", "x"}));
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/", "TERM=zavik"}));
}

TEST_F(BootArgsTest, ThirtyTwoArgumentsFitTheThirtyThirdOverflows) {
  std::string line;
  for (int i = 1; i <= 32; i++)
    line += "w" + std::to_string(i) + " ";
  boot(line);
  EXPECT_EQ(init_args_overflow.kind, nullptr);
  EXPECT_STREQ(init_argv[32], "w32");
  check_init_args_overflow();  // no overflow: returns

  SetUp();
  boot(line + "w33 w34 later=1");
  EXPECT_STREQ(init_args_overflow.kind, "init");
  EXPECT_STREQ(init_args_overflow.option, "w33");
  // After the overflow nothing more is collected.
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/", "TERM=zavik"}));
  EXPECT_DEATH(check_init_args_overflow(), "Too many boot init vars at `w33'");
}

TEST_F(BootArgsTest, EnvironmentOverflow) {
  std::string line;
  for (int i = 1; i <= 31; i++)
    line += "V" + std::to_string(i) + "=1 ";
  boot(line);
  EXPECT_EQ(init_args_overflow.kind, nullptr);
  EXPECT_STREQ(init_envp[32], "V31=1");
  boot("V32=1");
  EXPECT_STREQ(init_args_overflow.kind, "env");
  EXPECT_DEATH(check_init_args_overflow(), "Too many boot env vars at `V32=1'");
}

TEST_F(BootArgsTest, OverflowBehindDashes) {
  std::string line = "--";
  for (int i = 1; i <= 33; i++)
    line += " a" + std::to_string(i);
  boot(line);
  EXPECT_STREQ(init_args_overflow.kind, "init");
  EXPECT_STREQ(init_args_overflow.option, "a33");
  EXPECT_EQ(init_argv[33], nullptr);
}

TEST_F(BootArgsTest, InitClearsEarlierArgumentsAndKeepsLaterOnes) {
  boot("a b init=/bin/sh c");
  EXPECT_STREQ(init_program, "/bin/sh");
  EXPECT_EQ(strings(init_argv), (strs{"init", "c"}));

  SetUp();
  boot("x rdinit=/sbin/start y");
  EXPECT_STREQ(rdinit_program, "/sbin/start");
  EXPECT_EQ(strings(init_argv), (strs{"init", "y"}));
}

TEST_F(BootArgsTest, EarlyOptionsAreDoneOnlyForTheirExactName) {
  boot("debug quiet=1 loglevel=3 quietly mem=32M memmapx");
  // Exact names (or name=) were the early pass's; the others are plain words.
  EXPECT_EQ(strings(init_argv), (strs{"init", "quietly", "memmapx"}));
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/", "TERM=zavik"}));
}

TEST_F(BootArgsTest, PciOptionsAreTakenByTheirHandlers) {
  boot("pcie_port_pm=off pci=noari");
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/", "TERM=zavik"}));
  EXPECT_EQ(strings(init_argv), (strs{"init"}));
  EXPECT_EQ(pcie_port_pm_off, 1);
  EXPECT_EQ(printed(), "");
  char early[] = "pci=noari";  // "pci=" is applied by the early pass
  parse_early_options(early);
  EXPECT_TRUE(pci_ari_disabled);

  // Words that only start with an option ("ro", "pci") are not taken for it.
  host::reset_printk();
  boot("rotate=1 pcix");
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/", "TERM=zavik", "rotate=1"}));
  EXPECT_EQ(strings(init_argv), (strs{"init", "pcix"}));
  EXPECT_EQ(printed(), "");
}

TEST_F(BootArgsTest, RootOptions) {
  boot("root=/dev/mmcblk0p2 rootwait=1 rootdelay=0x10 rootfstype=squashfs,ext2 rootflags=a=b rw "
       "load_ramdisk=7 noinitrd");
  EXPECT_STREQ(root_name_text, "/dev/mmcblk0p2");
  EXPECT_EQ(root_wait_flag, 0);  // takes no value: the word is left over
  EXPECT_EQ(root_delay_secs, 16);
  EXPECT_STREQ(root_fs_list, "squashfs,ext2");
  EXPECT_STREQ(root_mount_options, "a=b");
  EXPECT_EQ(root_mount_flags, 0x8000);
  EXPECT_EQ(load_ramdisk_value, 3);
  EXPECT_EQ(initrd_mount_enabled, 0);
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/", "TERM=zavik", "rootwait=1"}));

  boot("rootwait ro root=" + std::string(70, 'x'));
  EXPECT_EQ(root_wait_flag, 1);
  EXPECT_EQ(root_mount_flags, 0x8001);
  EXPECT_EQ(strlen(root_name_text), 63u);
  EXPECT_EQ(strings(init_argv), (strs{"init"}));
}

TEST_F(BootArgsTest, TableHandlersOfStartUp) {
  reset_devices = 0;
  lpj_preset = 0;
  boot("reset_devices lpj=0x1000");
  EXPECT_EQ(reset_devices, 1u);
  EXPECT_EQ(lpj_preset, 4096ul);
  EXPECT_EQ(strings(init_argv), (strs{"init"}));
}

// ---- Early pass ----------------------------------------------------------------

TEST_F(BootArgsTest, EarlyPassSetsTheConsoleLevel) {
  char line[] = "debug loglevel=3 other=1";
  parse_early_options(line);
  EXPECT_EQ(console_loglevel, 3);

  char quiet[] = "quiet";
  parse_early_options(quiet);
  EXPECT_EQ(console_loglevel, CONSOLE_LOGLEVEL_QUIET);

  char debug[] = "debug";
  parse_early_options(debug);
  EXPECT_EQ(console_loglevel, CONSOLE_LOGLEVEL_DEBUG);
}

TEST_F(BootArgsTest, MalformedEarlyOption) {
  char line[] = "loglevel=high loglevel";
  parse_early_options(line);
  EXPECT_EQ(console_loglevel, 7);
  const std::string out = printed();
  size_t first = out.find("Malformed early option 'loglevel'");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("Malformed early option 'loglevel'", first + 1), std::string::npos);
}

// Levels that do not fit an int are malformed too, not wrapped; those that fit
// are taken, with the trailing text the option has always allowed.
TEST_F(BootArgsTest, LoglevelOutOfRange) {
  struct {
    const char *line;
    int level;
  } cases[] = {
      {"loglevel=2147483648", 7},  {"loglevel=-2147483649", 7}, {"loglevel=99999999999999999999", 7},
      {"loglevel=2147483647", 2147483647}, {"loglevel=-1", -1}, {"loglevel=4x", 4}, {"loglevel=0x3", 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    console_loglevel = 7;
    char line[64];
    strcpy(line, c.line);
    parse_early_options(line);
    EXPECT_EQ(console_loglevel, c.level);
  }
}

// ---- The boot option table -----------------------------------------------------

TEST(BootSetupTable, NinetyEntriesTwentyTwoEarlyInTableOrder) {
  ASSERT_EQ(boot_setup_count, 90u);
  const char *first[] = {"initcall_blacklist=", "rdinit=", "init=", "loglevel", "quiet", "debug"};
  for (size_t i = 0; i < ARRAY_SIZE(first); i++)
    EXPECT_STREQ(boot_setup_table[i].str, first[i]);
  EXPECT_STREQ(boot_setup_table[89].str, "uhash_entries=");

  std::vector<std::string> early;
  for (size_t i = 0; i < boot_setup_count; i++) {
    EXPECT_NE(boot_setup_table[i].setup_func, nullptr) << boot_setup_table[i].str;
    if (boot_setup_table[i].early)
      early.emplace_back(boot_setup_table[i].str);
  }
  EXPECT_EQ(early, (strs{"loglevel", "quiet", "debug", "ieee754", "memmap", "mem", "rd_size", "rd_start",
                         "cca", "oops", "mitigations", "keep_bootcon", "ignore_loglevel", "log_buf_len",
                         "threadirqs", "skew_tick", "movablecore", "kernelcore", "bootmem_debug", "memblock",
                         "pci", "earlycon"}));
}

// ---- Board selection -------------------------------------------------------------

TEST_F(BootArgsTest, MatchedBoardIsSelectedAndReachesTheEnvironment) {
  boot("board=qvlyn-c");
  EXPECT_EQ(mips_machtype, ATH79_MACH_QVLYN_C);
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/", "TERM=zavik", "board=qvlyn-c"}));

  // The last match wins; machtype= is the same handler.
  boot("machtype=qvoru-b board=Generic");
  EXPECT_EQ(mips_machtype, ATH79_MACH_GENERIC);
}

TEST_F(BootArgsTest, UnknownBoardListsTheTableAndIsConsumed) {
  mips_machtype = ATH79_MACH_QVPIM;
  boot("board=QVLYN-C");
  EXPECT_EQ(mips_machtype, ATH79_MACH_QVPIM);
  EXPECT_EQ(strings(init_envp), (strs{"HOME=/", "TERM=zavik"}));

  const std::string out = printed();
  EXPECT_EQ(out.rfind(KERN_ERR "MIPS: no machine found for id 'QVLYN-C', supported machines:\n", 0), 0u);
  EXPECT_EQ(host::printk_messages.count, 2 + 37);
  char line[64];
  snprintf(line, sizeof(line), KERN_ERR "%-24s %s\n", "id", "name");
  EXPECT_NE(out.find(line), std::string::npos);
  snprintf(line, sizeof(line), KERN_ERR "%-24s %s\n", "Generic", "Generic AR71XX/AR724X/AR913X based board");
  EXPECT_NE(out.find(line), std::string::npos);
  // Records without a display name print the formatter's null text.
  snprintf(line, sizeof(line), KERN_ERR "%-24s %s\n", "qvfen-a", "(null)");
  EXPECT_NE(out.find(line), std::string::npos);
}

TEST_F(BootArgsTest, EmptyBoardIdMatchesNothing) {
  char empty[] = "";
  EXPECT_EQ(mips_machtype_setup(empty), 1);
}

TEST(MachineTable, TypesInTableOrder) {
  const u32 order[] = {0,   181, 183, 184, 182, 193, 192, 191, 190, 189, 188, 187, 186,
                       185, 199, 198, 196, 195, 194, 201, 205, 204, 202, 214, 210, 208,
                       213, 212, 209, 197, 207, 206, 200, 203, 211, 216, 215};
  ASSERT_EQ(mips_machines_count, ARRAY_SIZE(order));
  int named = 0;
  for (size_t i = 0; i < mips_machines_count; i++) {
    EXPECT_EQ(mips_machines[i].mach_type, order[i]);
    ASSERT_NE(mips_machines[i].mach_id, nullptr);
    for (size_t j = 0; j < i; j++)
      EXPECT_STRNE(mips_machines[i].mach_id, mips_machines[j].mach_id);
    named += mips_machines[i].mach_name != nullptr;
  }
  // The generic record and 17 board records carry a display name.
  EXPECT_EQ(named, 18);
  // The two last records share one setup routine.
  EXPECT_EQ(mips_machines[35].mach_setup, mips_machines[36].mach_setup);
}

TEST_F(BootArgsTest, MachineSetupNamesTheBoardAndRunsItsRoutine) {
  char generic[] = "Generic";
  mips_machtype_setup(generic);
  mips_machine_setup();
  EXPECT_STREQ(mips_get_machine_name(), "Generic AR71XX/AR724X/AR913X based board");
  EXPECT_NE(printed().find(KERN_INFO "MIPS: machine is Generic AR71XX/AR724X/AR913X based board\n"),
            std::string::npos);

  // No display name: the machine name stays; the setup routine runs.
  char fen[] = "qvfen-a";
  mips_machtype_setup(fen);
  qvfena_setup_calls = 0;
  mips_machine_setup();
  EXPECT_EQ(qvfena_setup_calls, 1);
  EXPECT_STREQ(mips_get_machine_name(), "Generic AR71XX/AR724X/AR913X based board");

  // A type without a record does nothing.
  mips_machtype = 4242;
  host::reset_printk();
  mips_machine_setup();
  EXPECT_EQ(host::printk_messages.count, 0);
}

TEST(MachineName, CutToSixtyThreeCharacters) {
  std::string longname(100, 'x');
  mips_set_machine_name(longname.c_str());
  EXPECT_EQ(strlen(mips_get_machine_name()), 63u);
  mips_set_machine_name(nullptr);
  EXPECT_EQ(strlen(mips_get_machine_name()), 63u);
}

}  // namespace
}  // namespace zavik
