// The command line from the boot loader's side: the loader's argument vector
// and both environment forms laid out at kernel-segment addresses as a loader
// would, the image's command-line area, and what prom_init adds to the line.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <asm/bootinfo.h>
#include <asm/fw/fw.h>
#include <asm/mach-ath79/ath79.h>

namespace zavik {
namespace {

// A loader memory window at kernel-segment address BASE.
constexpr u32 BASE = 0x81f00000;

class LoaderMemory {
 public:
  LoaderMemory() { host::fw_mem_map(BASE, mem_, sizeof(mem_)); }
  ~LoaderMemory() { host::fw_mem_unmap_all(); }

  u32 string(const char *s) {
    u32 addr = BASE + used_;
    memcpy(mem_ + used_, s, strlen(s) + 1);
    used_ = (used_ + strlen(s) + 4) & ~3u;
    return addr;
  }
  // A vector of string addresses; NULL entries stay 0.
  u32 vector(const std::vector<const char *> &items, bool terminate = true) {
    std::vector<u32> words;
    for (const char *s : items)
      words.push_back(s ? string(s) : 0);
    if (terminate)
      words.push_back(0);
    u32 addr = BASE + used_;
    memcpy(mem_ + used_, words.data(), words.size() * 4);
    used_ += words.size() * 4;
    return addr;
  }

 private:
  alignas(4) char mem_[16384] = {};
  u32 used_ = 0;
};

class PromTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(__image_cmdline, 0, IMAGE_CMDLINE_SIZE);
    memset(fw_boot_args, 0, sizeof(fw_boot_args));
    initrd_region = {};
  }
  void loader(std::vector<const char *> argv, std::vector<const char *> envp) {
    fw_boot_args[0] = static_cast<u32>(argv.size());
    fw_boot_args[1] = mem.vector(argv);
    fw_boot_args[2] = envp.empty() ? 0 : mem.vector(envp);
  }
  std::string cmdline() { return fw_getcmdline(); }
  LoaderMemory mem;
};

TEST_F(PromTest, ArgumentsOneToCountMinusOneJoinedByBlanks) {
  loader({"kernel", "console=ttyS0,115200", "Board=qvlyn-a"}, {});
  prom_init();
  EXPECT_EQ(cmdline(), "console=ttyS0,115200 board=qvlyn-a");
}

TEST_F(PromTest, OnlyTheFirstBoardOptionIsLowered) {
  loader({"kernel", "Board=a", "Board=b"}, {});
  prom_init();
  EXPECT_EQ(cmdline(), "board=a Board=b");
}

TEST_F(PromTest, RegistersOutsideTheKernelSegmentMeanNoArguments) {
  loader({"kernel", "a"}, {"ethaddr=00:11:22:33:44:55"});
  fw_boot_args[0] |= 0x80000000;  // count word in kernel space
  prom_init();
  EXPECT_EQ(cmdline(), " ethaddr=00:11:22:33:44:55");

  loader({"kernel", "a"}, {"ethaddr=00:11:22:33:44:55"});
  fw_boot_args[1] = 0x00100000;  // vector outside kernel space
  fw_boot_args[2] = 0x00100000;  // environment too
  prom_init();
  EXPECT_EQ(cmdline(), "");
}

TEST_F(PromTest, EnvironmentNameValueForm) {
  loader({"kernel", "a"}, {"bootdelay=1", "ethaddr=00:11:22:33:44:55", "board=qvpim-a", "boardx=1"});
  prom_init();
  EXPECT_EQ(cmdline(), "a ethaddr=00:11:22:33:44:55 board=qvpim-a");
  EXPECT_STREQ(fw_getenv("bootdelay"), "1");
  EXPECT_EQ(fw_getenv("boot"), nullptr);  // a prefix needs the '=' right behind it
  EXPECT_EQ(fw_getenv("missing"), nullptr);
}

TEST_F(PromTest, EnvironmentPairForm) {
  loader({"kernel"}, {"memsize", "64", "boardname", "first", "board", "second"});
  prom_init();
  // In the pair form a name matches the first string that starts with it.
  EXPECT_STREQ(fw_getenv("board"), "first");
  EXPECT_EQ(cmdline(), " board=first");
  EXPECT_EQ(fw_getenvl("memsize"), 64ul);
}

TEST_F(PromTest, PairFormWithoutTheLastValueEndsThere) {
  loader({"kernel"}, {"a", "1", "b"});
  fw_init_cmdline();
  EXPECT_EQ(fw_getenv("b"), nullptr);
  EXPECT_EQ(fw_getenv("zzz"), nullptr);
}

TEST_F(PromTest, BoardNameAliases) {
  const struct {
    const char *env;
    const char *option;
  } cases[] = {{"board=RouterStation", " board=UBNT-RS"},
               {"board=Ubiquiti AR71xx-based board", " board=UBNT-RS"},
               {"board=RouterStation PRO", " board=UBNT-RSPRO"},
               {"board=RouterStation2", " board=RouterStation2"}};
  for (const auto &c : cases) {
    loader({"kernel"}, {c.env});
    prom_init();
    EXPECT_EQ(cmdline(), c.option);
  }
}

TEST_F(PromTest, NumericEnvironmentValues) {
  loader({"kernel"}, {"initrd_start=0x01000000", "initrd_size=0x100000", "bad=12x"});
  prom_init();
  EXPECT_EQ(initrd_region.start, 0x81000000ul);
  EXPECT_EQ(initrd_region.end, 0x81100000ul);
  EXPECT_EQ(fw_getenvl("bad"), 0ul);
  EXPECT_EQ(fw_getenvl("missing"), 0ul);

  // A kseg1 address is taken to its kseg0 alias.
  loader({"kernel"}, {"initrd_start=0xa0800000"});
  prom_init();
  EXPECT_EQ(initrd_region.start, 0x80800000ul);

  initrd_region.start = 0x1234;
  loader({"kernel"}, {"initrd_start=0"});
  prom_init();
  EXPECT_EQ(initrd_region.start, 0ul);
}

TEST_F(PromTest, ImageAreaWithDashReplacesTheLoaderArguments) {
  strcpy(__image_cmdline, "-console=ttyS1 foo");
  loader({"kernel", "ignored", "Board=qvlyn-a"}, {"ethaddr=02:00:00:00:00:01"});
  prom_init();
  EXPECT_EQ(cmdline(), "console=ttyS1 foo ethaddr=02:00:00:00:00:01");
}

TEST_F(PromTest, PlainImageAreaTextAfterABlank) {
  strcpy(__image_cmdline, "root=/dev/ram");
  loader({"kernel", "ignored"}, {"board=qvtam-a"});
  prom_init();
  EXPECT_EQ(cmdline(), " root=/dev/ram board=qvtam-a console=ttyS0,115200");
}

TEST_F(PromTest, EmptyAreaOrLoneDashUsesTheLoader) {
  strcpy(__image_cmdline, "-");
  loader({"kernel", "x"}, {});
  prom_init();
  EXPECT_EQ(cmdline(), "x");
}

TEST_F(PromTest, FullImageAreaIsReadNoFurther) {
  memset(__image_cmdline, 'a', IMAGE_CMDLINE_SIZE);
  loader({"kernel"}, {});
  prom_init();
  EXPECT_EQ(cmdline(), " " + std::string(IMAGE_CMDLINE_SIZE, 'a'));
}

TEST_F(PromTest, ConsoleOptionForBoardsWhoseLoaderPassesNone) {
  loader({"kernel", "Board=qvfen-c"}, {});
  prom_init();
  EXPECT_EQ(cmdline(), "board=qvfen-c console=ttyS0,115200");

  loader({"kernel", "Board=qvlyn-a"}, {});
  prom_init();
  EXPECT_EQ(cmdline(), "board=qvlyn-a");
}

TEST_F(PromTest, LongLinesAreCut) {
  std::string arg(3000, 'x');
  loader({"kernel", arg.c_str(), arg.c_str()}, {"ethaddr=00:11:22:33:44:55"});
  prom_init();
  EXPECT_EQ(cmdline().size(), COMMAND_LINE_SIZE - 1);
}

TEST_F(PromTest, AppendFormatsNameAndValue) {
  loader({"kernel", "a"}, {});
  prom_init();
  ath79_prom_append_cmdline("x", "y z");
  EXPECT_EQ(cmdline(), "a x=y z");
}

}  // namespace
}  // namespace zavik
