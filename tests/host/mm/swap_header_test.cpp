// The swap header checks on a header made by the system's mkswap, a
// byte-reversed copy and damaged copies.
#include <gtest/gtest.h>

#include <zavik/swapfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace zavik;

namespace {

u32 rev(u32 v) { return __builtin_bswap32(v); }

// Page 0 of a 64-page area made by mkswap.
bool made_header(swap_header *hdr) {
  char name[] = "/tmp/swaphdrXXXXXX";
  int fd = mkstemp(name);
  if (fd < 0)
    return false;
  bool ok = ftruncate(fd, 64 * 4096) == 0;
  std::string cmd = std::string("mkswap -q ") + name + " >/dev/null 2>&1";
  ok = ok && std::system(cmd.c_str()) == 0 && pread(fd, hdr, 4096, 0) == 4096;
  close(fd);
  unlink(name);
  return ok;
}

class SwapHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/mkswap", X_OK) && access("/sbin/mkswap", X_OK))
      GTEST_SKIP() << "no mkswap";
    ASSERT_TRUE(made_header(&hdr));
  }
  swap_header hdr{};
};

TEST_F(SwapHeader, MkswapAreaCoversItsPagesInEitherByteOrder) {
  swap_header copy = hdr;
  EXPECT_EQ(read_swap_header(&copy, 1ul << 20, 64, true), 64u);
  // Turned around as a processor of the other order would have written it.
  swap_header other = hdr;
  other.info.version = rev(hdr.info.version);
  other.info.last_page = rev(hdr.info.last_page);
  other.info.nr_badpages = rev(hdr.info.nr_badpages);
  EXPECT_EQ(read_swap_header(&other, 1ul << 20, 64, true), 64u);
  EXPECT_EQ(other.info.last_page, 63u);
  // Capped by the largest usable area, and refused when the file is shorter.
  copy = hdr;
  EXPECT_EQ(read_swap_header(&copy, 32, 64, true), 32u);
  copy = hdr;
  EXPECT_EQ(read_swap_header(&copy, 1ul << 20, 10, true), 0u);
}

TEST_F(SwapHeader, DamagedHeadersAreRefused) {
  struct {
    const char *what;
    void (*damage)(swap_header *);
    bool regular;
  } cases[] = {
      {"no signature", [](swap_header *h) { h->magic.magic[0] = 'X'; }, true},
      {"empty", [](swap_header *h) { h->info.last_page = 0; }, true},
      {"version 2", [](swap_header *h) { h->info.version = 2; }, true},
      {"bad pages in a file", [](swap_header *h) { h->info.nr_badpages = 1; h->info.badpages[0] = 5; }, true},
      {"too many bad pages", [](swap_header *h) { h->info.nr_badpages = 638; }, false},
      {"too many, reversed", [](swap_header *h) { h->info.version = rev(1); h->info.nr_badpages = rev(638); }, false},
  };
  for (auto &c : cases) {
    swap_header copy = hdr;
    c.damage(&copy);
    EXPECT_EQ(read_swap_header(&copy, 1ul << 20, 0, c.regular), 0u) << c.what;
  }
  // Bad pages are allowed on a device.
  swap_header dev = hdr;
  dev.info.nr_badpages = 1;
  dev.info.badpages[0] = 5;
  EXPECT_EQ(read_swap_header(&dev, 1ul << 20, 0, false), 64u);
}

}  // namespace
