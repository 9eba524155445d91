// The physical memory map: merging regions, the "mem" and "memmap" early
// options, the initrd options, the availability check and the printed map.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <asm/bootinfo.h>
#include <host/printk.h>
#include <zavik/errno.h>
#include <zavik/printk.h>

namespace zavik {
namespace {

constexpr phys_addr_t MiB = 1024 * 1024;

class MemMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&phys_mem_map, 0, sizeof(phys_mem_map));
    user_mem_map = false;
    initrd_region = {};
    host::reset_printk();
  }
  // Early options get their value in a writable buffer, as parse_args passes it.
  int opt(int (*handler)(char *), const char *value) {
    strcpy(buf, value);
    return handler(buf);
  }
  void expect_entry(int i, phys_addr_t addr, phys_addr_t size, long type) {
    SCOPED_TRACE(i);
    ASSERT_LT(i, phys_mem_map.nr_map);
    EXPECT_EQ(phys_mem_map.map[i].addr, addr);
    EXPECT_EQ(phys_mem_map.map[i].size, size);
    EXPECT_EQ(phys_mem_map.map[i].type, type);
  }
  std::string printed() const { return host::printk_messages.text; }
  char buf[256];
};

TEST_F(MemMapTest, TouchingRegionsOfOneTypeMerge) {
  add_memory_region(0, 16 * MiB, BOOT_MEM_RAM);
  add_memory_region(16 * MiB, 16 * MiB, BOOT_MEM_RAM);  // touches
  add_memory_region(8 * MiB, 4 * MiB, BOOT_MEM_RAM);    // inside
  ASSERT_EQ(phys_mem_map.nr_map, 1);
  expect_entry(0, 0, 32 * MiB, BOOT_MEM_RAM);

  // Another type never merges; a gap makes a new entry.
  add_memory_region(16 * MiB, 4096, BOOT_MEM_RESERVED);
  add_memory_region(64 * MiB, MiB, BOOT_MEM_RAM);
  ASSERT_EQ(phys_mem_map.nr_map, 3);
  expect_entry(1, 16 * MiB, 4096, BOOT_MEM_RESERVED);
  expect_entry(2, 64 * MiB, MiB, BOOT_MEM_RAM);
}

TEST_F(MemMapTest, InvalidRegionsAndAFullMap) {
  // Ending exactly at the top of the address space keeps the last byte out.
  add_memory_region(0xfff00000, 0x00100000, BOOT_MEM_RESERVED);
  expect_entry(0, 0xfff00000, 0x000fffff, BOOT_MEM_RESERVED);

  add_memory_region(0xfff00000, 0x00200000, BOOT_MEM_RAM);
  EXPECT_EQ(phys_mem_map.nr_map, 1);
  EXPECT_NE(printed().find(KERN_WARNING "Trying to add an invalid memory region, skipped\n"), std::string::npos);

  for (int i = 1; i < BOOT_MEM_MAP_MAX; i++)
    add_memory_region(i * 2 * MiB, MiB, BOOT_MEM_RAM);
  EXPECT_EQ(phys_mem_map.nr_map, BOOT_MEM_MAP_MAX);
  host::reset_printk();
  add_memory_region(200 * MiB, MiB, BOOT_MEM_RAM);
  EXPECT_EQ(phys_mem_map.nr_map, BOOT_MEM_MAP_MAX);
  EXPECT_EQ(printed(), KERN_ERR "Ooops! Too many entries in the memory map!\n");
}

TEST_F(MemMapTest, EmptyRegionAtZeroDoesNotWrap) {
  // "mem=0": an empty region, not one that covers the whole address space.
  EXPECT_EQ(opt(early_parse_mem, "0"), 0);
  expect_entry(0, 0, 0, BOOT_MEM_RAM);
}

TEST_F(MemMapTest, MemReplacesTheDetectedMapOnce) {
  add_memory_region(0, 64 * MiB, BOOT_MEM_RAM);
  EXPECT_EQ(opt(early_parse_mem, "32M"), 0);
  EXPECT_TRUE(user_mem_map);
  EXPECT_EQ(opt(early_parse_mem, "16M@32M"), 0);
  ASSERT_EQ(phys_mem_map.nr_map, 1);
  expect_entry(0, 0, 48 * MiB, BOOT_MEM_RAM);

  EXPECT_EQ(early_parse_mem(nullptr), -EINVAL);
}

TEST_F(MemMapTest, Memmap) {
  EXPECT_EQ(opt(early_parse_memmap, "4K$0x1000"), 0);
  expect_entry(0, 0x1000, 0x1000, BOOT_MEM_RESERVED);
  EXPECT_TRUE(user_mem_map);

  user_mem_map = false;
  EXPECT_EQ(opt(early_parse_memmap, "8M@16M"), 0);
  expect_entry(1, 16 * MiB, 8 * MiB, BOOT_MEM_RAM);

  EXPECT_EQ(opt(early_parse_memmap, "exactmap"), 0);
  EXPECT_EQ(printed(), KERN_ERR "\"memmap=exactmap\" invalid on MIPS\n");
  EXPECT_EQ(phys_mem_map.nr_map, 2);
}

TEST_F(MemMapTest, MemmapErrors) {
  const struct {
    const char *value;
    const char *message;
  } cases[] = {
      {"nodigits", ""},
      {"1M#2M", KERN_ERR "\"memmap=nn#ss\" (force ACPI data) invalid on MIPS\n"},
      {"1M%2M", KERN_ERR "\"memmap\" invalid format!\n"},
      {"1M", KERN_ERR "\"memmap\" invalid format!\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    host::reset_printk();
    EXPECT_EQ(opt(early_parse_memmap, c.value), -EINVAL);
    EXPECT_EQ(printed(), c.message);
  }
  EXPECT_EQ(phys_mem_map.nr_map, 0);
  EXPECT_FALSE(user_mem_map);
  EXPECT_EQ(early_parse_memmap(nullptr), -EINVAL);

  // Text after the start address: refused, but the region stays added.
  EXPECT_EQ(opt(early_parse_memmap, "1M@2Mjunk"), -EINVAL);
  expect_entry(0, 2 * MiB, MiB, BOOT_MEM_RAM);
  EXPECT_FALSE(user_mem_map);
}

TEST_F(MemMapTest, InitrdOptionsInEitherOrder) {
  EXPECT_EQ(opt(rd_size_early, "2M"), 0);
  EXPECT_EQ(opt(rd_start_early, "0x81000000"), 0);
  EXPECT_EQ(initrd_region.start, 0x81000000ul);
  EXPECT_EQ(initrd_region.end, 0x81000000ul + 2 * MiB);

  initrd_region = {};
  opt(rd_start_early, "0x80800000");
  opt(rd_size_early, "4K");
  EXPECT_EQ(initrd_region.end, 0x80801000ul);
}

TEST_F(MemMapTest, AddPartOnlyWhereNothingIsMapped) {
  add_memory_region(0, 64 * MiB, BOOT_MEM_RAM);
  arch_mem_addpart(0x60000, 0x200000, BOOT_MEM_RAM);  // inside the RAM region
  arch_mem_addpart(80 * MiB, 80 * MiB, BOOT_MEM_RAM);  // empty
  EXPECT_EQ(phys_mem_map.nr_map, 1);
  arch_mem_addpart(96 * MiB, 97 * MiB, BOOT_MEM_INIT_RAM);
  expect_entry(1, 96 * MiB, MiB, BOOT_MEM_INIT_RAM);
}

TEST_F(MemMapTest, RegionAvailableInsideRamAndOutsideReserved) {
  add_memory_region(0, 64 * MiB, BOOT_MEM_RAM);
  add_memory_region(32 * MiB, MiB, BOOT_MEM_RESERVED);
  EXPECT_EQ(memory_region_available(MiB, 4096), 1);
  EXPECT_EQ(memory_region_available(63 * MiB, 2 * MiB), 0);       // leaves RAM
  EXPECT_EQ(memory_region_available(32 * MiB - 4096, 8192), 0);   // overlaps reserved
  EXPECT_EQ(memory_region_available(33 * MiB, 4096), 1);          // just behind it
  EXPECT_EQ(memory_region_available(80 * MiB, 4096), 0);          // no RAM at all
}

TEST_F(MemMapTest, PrintedMap) {
  add_memory_region(0, 64 * MiB, BOOT_MEM_RAM);
  add_memory_region(0x1000, 0x1000, BOOT_MEM_RESERVED);
  add_memory_region(0x1f000000, 0x10000, BOOT_MEM_ROM_DATA);
  add_memory_region(0x100000, 0x2000, BOOT_MEM_INIT_RAM);
  add_memory_region(0x200000, 0x1000, 7);
  print_memory_map();
  EXPECT_EQ(printed(),
            KERN_INFO " memory: 04000000 @ 00000000 (usable)\n"
            KERN_INFO " memory: 00001000 @ 00001000 (reserved)\n"
            KERN_INFO " memory: 00010000 @ 1f000000 (ROM data)\n"
            KERN_INFO " memory: 00002000 @ 00100000 (usable after init)\n"
            KERN_INFO " memory: 00001000 @ 00200000 type 7\n");
}

}  // namespace
}  // namespace zavik
