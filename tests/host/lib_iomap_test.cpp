// Register accessors, port and BAR mapping, and the managed mappings that a
// driver detach releases.
#include <gtest/gtest.h>

#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/io.h>
#include <zavik/pci.h>
#include <zavik/printk.h>

#include <host/io.h>
#include <host/printk.h>
#include <host/services.h>


#include <cstring>
#include <string>

using namespace zavik;

namespace {

// Runs the register accessors, port and BAR mappings and device-managed mappings against a
// simulated host, and checks returned cookies, stored bytes and the host's bookkeeping. The
// fixture notes how many mappings are live before a test and expects the same number afterwards,
// so a test has to undo what it maps. Tests that need a PCI device build a fake one whose
// destructor plays the driver detach. Failure paths are reached by arming the host to fail a
// chosen allocation or mapping just before the call under test.
unsigned long flip_b(unsigned long a) { return a ^ 3; }
unsigned long flip_w(unsigned long a) { return a ^ 2; }

// The live mapping count is compared with a starting value, not with zero, so mappings that exist
// before a test do not matter.
class Iomap : public ::testing::Test {
 protected:
  void SetUp() override {
    // Printk text and warning counts are global to the host. Tests compare exact text and exact
    // counts, so leftovers from an earlier test would break them.
    host::reset_printk();
    host::reset_warnings();
    maps_ = host::ioremap_live();
  }
  void TearDown() override {
    // The hooks are globals too. Left set, they would redirect the narrow accesses of whichever
    // test runs next.
    ath79_pci_swizzle_b = nullptr;
    ath79_pci_swizzle_w = nullptr;
    EXPECT_EQ(host::ioremap_live(), maps_) << "mapping left behind";
  }
  long maps_;
};

TEST_F(Iomap, AccessorsUseTheByteLaneHooksAndReadBarriers) {
  alignas(4) unsigned char regs[16];
  for (int i = 0; i < 16; i++)
    regs[i] = static_cast<unsigned char>(0x10 + i);
  ath79_pci_swizzle_b = flip_b;
  ath79_pci_swizzle_w = flip_w;

  int barriers = host::io_read_barriers;
  // The hook changes the address and not the data: 4 ^ 3 = 7, and regs[7] holds 0x10 + 7 = 0x17.
  EXPECT_EQ(ioread8(regs + 4), 0x17u);  // byte at 4 ^ 3
  u16 at2;
  memcpy(&at2, regs + 2, 2);
  EXPECT_EQ(ioread16(regs), at2);  // as stored, at 0 ^ 2
  EXPECT_EQ(ioread16be(regs), at2);
  u32 at8;
  memcpy(&at8, regs + 8, 4);
  EXPECT_EQ(ioread32(regs + 8), at8);  // no hook, no swap
  EXPECT_EQ(ioread32be(regs + 8), at8);
  // Five reads have run so far, two of them 16-bit and two 32-bit, and each adds exactly one
  // barrier.
  EXPECT_EQ(host::io_read_barriers, barriers + 5);

  // Writes go through the same hooks: offset 1 ^ 3 = 2 for the byte, and 12 ^ 2 = 14 for the
  // halfword below.
  iowrite8(0xaa, regs + 1);
  EXPECT_EQ(regs[2], 0xaa);
  iowrite16(0xbbcc, regs + 12);
  u16 at14;
  memcpy(&at14, regs + 14, 2);
  EXPECT_EQ(at14, 0xbbcc);
  iowrite32be(0x01020304, regs + 4);
  u32 at4;
  memcpy(&at4, regs + 4, 4);
  EXPECT_EQ(at4, 0x01020304u);
  EXPECT_EQ(host::io_read_barriers, barriers + 5);  // writes have none
}

// The repeated forms access one register address again and again while the memory side advances.
// They reverse the bytes of 16-bit and 32-bit values, which the single accessors in the test above
// do not.
TEST_F(Iomap, RepeatedAccessesSwapWideValues) {
  alignas(4) u32 reg32 = 0x11223344;
  u16 reg16 = 0x5566;
  u8 reg8 = 0x77;
  unsigned char out[12];
  int barriers = host::io_read_barriers;
  ioread32_rep(&reg32, out + 1, 2);  // unaligned memory is fine
  u32 v;
  memcpy(&v, out + 1, 4);
  EXPECT_EQ(v, 0x44332211u);
  ioread16_rep(&reg16, out, 3);
  u16 w;
  // Offset 4 is the third halfword, so this also shows that the memory pointer moved on by two
  // bytes per read.
  memcpy(&w, out + 4, 2);
  EXPECT_EQ(w, 0x6655);
  ioread8_rep(&reg8, out, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), std::string(4, '\x77'));
  // One barrier per element, not per call: 2 + 3 + 4 = 9.
  EXPECT_EQ(host::io_read_barriers, barriers + 9);

  const u32 words[2] = {0xa1a2a3a4, 0xb1b2b3b4};
  iowrite32_rep(&reg32, words, 2);
  // Both words go to the same register, so 0xb1b2b3b4 overwrites the first and is stored
  // byte-reversed.
  EXPECT_EQ(reg32, 0xb4b3b2b1u);  // the last one stays
  const u16 halves[1] = {0x1234};
  iowrite16_rep(&reg16, halves, 1);
  EXPECT_EQ(reg16, 0x3412);
  iowrite8_rep(&reg8, "xyz", 3);
  EXPECT_EQ(reg8, 'z');
}

// Counts are in units of the access width and values are copied without a swap. Three 32-bit units
// leave mem[3] at zero.
TEST_F(Iomap, BlockCopies) {
  u32 io[4] = {1, 2, 3, 4}, mem[4] = {};
  int barriers = host::io_read_barriers;
  __ioread32_copy(mem, io, 3);
  EXPECT_EQ(mem[2], 3u);
  EXPECT_EQ(mem[3], 0u);
  EXPECT_EQ(host::io_read_barriers, barriers + 3);
  // Two 64-bit units cover all four words of the array.
  __ioread64_copy(mem, io, 2);
  EXPECT_EQ(mem[3], 4u);
  const u32 src[4] = {9, 8, 7, 6};
  // One 64-bit unit replaces io[0] and io[1] only, so io[2] keeps its 3.
  __iowrite64_copy(io, src, 1);
  EXPECT_EQ(io[1], 8u);
  EXPECT_EQ(io[2], 3u);
  __iowrite32_copy(io, src, 4);
  EXPECT_EQ(io[3], 6u);
}

// Port numbers up to 0xffff map to the port base plus the number. The first one beyond gives null.
TEST_F(Iomap, PortMapping) {
  EXPECT_EQ(ioport_map(0x10000, 1), nullptr);
  EXPECT_EQ(reinterpret_cast<unsigned long>(ioport_map(0xffff, 1)), mips_io_port_base + 0xffff);
  EXPECT_EQ(reinterpret_cast<unsigned long>(ioport_map(0, 1)), mips_io_port_base);
}

// A PCI device with a memory BAR 0 (0x10000000, 4 KiB), an I/O BAR 1
// (ports 0x1000-0x10ff), an unset BAR 2 and a memory BAR 3.
struct FakePci {
  // The three records point at each other inside this object, so a copy would still refer to the
  // original's bus and controller. Use it in place.
  pci_controller ctrl{};
  pci_bus bus{};
  pci_dev pdev{};
  FakePci() {
    // A port BAR maps to this base plus its port number. It has to be non-zero, as the death test
    // for an unset base shows.
    ctrl.io_map_base = reinterpret_cast<unsigned long>(host::io_port_window) + 0x100;
    bus.sysdata = &ctrl;
    pdev.bus = &bus;
    host::device_init(&pdev.dev, "0000:00:00.0");
    // Resource ends are inclusive: 0x10000fff - 0x10000000 + 1 = 0x1000 bytes.
    pdev.resource[0] = {0x10000000, 0x10000fff, "bar0", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    pdev.resource[1] = {0x1000, 0x10ff, "bar1", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    pdev.resource[3] = {0x11000000, 0x110000ff, "bar3", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  }
  // A test's local device is destroyed before TearDown runs, so managed mappings are already gone
  // when the fixture counts the live ones.
  ~FakePci() { host::devres_release_all(&pdev.dev); }
};

TEST_F(Iomap, PciIomapRange) {
  FakePci f;
  EXPECT_EQ(pci_iomap_range(&f.pdev, 0, 0x1000, 0), nullptr);  // offset at the length
  // The requested maximum of 0x10000 is cut to what follows the offset: 0x1000 - 0x100 = 0xf00. A
  // maximum of 0, as used further down, means no limit.
  void __iomem *p = pci_iomap_range(&f.pdev, 0, 0x100, 0x10000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(host::last_ioremap_phys(), 0x10000100u);
  EXPECT_EQ(host::last_ioremap_size(), 0xf00u);  // the rest of the BAR
  EXPECT_EQ(host::last_ioremap_flags(), _CACHE_UNCACHED);
  pci_iounmap(&f.pdev, p);
  p = pci_iomap(&f.pdev, 0, 0x10);
  EXPECT_EQ(host::last_ioremap_size(), 0x10u);
  pci_iounmap(&f.pdev, p);

  void __iomem *io = pci_iomap(&f.pdev, 1, 0);
  EXPECT_EQ(reinterpret_cast<unsigned long>(io), f.ctrl.io_map_base + 0x1000);
  pci_iounmap(&f.pdev, io);  // port cookies are left alone
  EXPECT_EQ(host::iounmap_bad_calls(), 0);
  // Port space has no write-combining mapping, so the same BAR that mapped above is refused here.
  EXPECT_EQ(pci_iomap_wc(&f.pdev, 1, 0), nullptr);
  EXPECT_EQ(pci_iomap(&f.pdev, 2, 0), nullptr);  // unset
  p = pci_iomap_wc(&f.pdev, 3, 0);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(host::last_ioremap_flags(), _CACHE_UNCACHED);
  pci_iounmap(&f.pdev, p);
  f.pdev.resource[3].flags = IORESOURCE_IRQ;  // neither kind
  EXPECT_EQ(pci_iomap(&f.pdev, 3, 0), nullptr);
}

// The fake bus has no parent, which makes it a root bus. The death statement runs in a child
// process, so the abort does not end the test program.
TEST(IomapDeathTest, UnsetPortBaseOfARootBus) {
  FakePci f;
  f.ctrl.io_map_base = 0;
  EXPECT_DEATH(pci_iomap(&f.pdev, 1, 0), "To avoid data corruption io_map_base MUST be set with multiple PCI domains.");
}

TEST_F(Iomap, DevmIoremapIsReleasedWithTheDriver) {
  device dev;
  host::device_init(&dev, "serial0");
  void __iomem *a = devm_ioremap(&dev, 0x18020000, 0x100);
  void __iomem *b = devm_ioremap_nocache(&dev, 0x18040000, 0x100);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(host::ioremap_live(), maps_ + 2);
  // Drops both the mapping and its device resource, so only b is left for the detach to release.
  devm_iounmap(&dev, a);
  EXPECT_EQ(host::devres_count(&dev), 1u);
  EXPECT_EQ(host::warnings.count, 0);
  host::devres_release_all(&dev);
  EXPECT_EQ(host::ioremap_live(), maps_);

  // Failures leave neither a mapping nor a device resource.
  host::devres_fail_nth(1);
  // The two failures hit different steps, first the device resource and then the mapping itself.
  // The count below covers both.
  EXPECT_EQ(devm_ioremap(&dev, 0x18020000, 0x100), nullptr);
  host::ioremap_fail_nth(1);
  EXPECT_EQ(devm_ioremap_wc(&dev, 0x18020000, 0x100), nullptr);
  EXPECT_EQ(host::devres_count(&dev), 0u);

  // Unmapping a cookie that has no device resource warns.
  void __iomem *c = ioremap(0x18050000, 4);
  // The warning does not stop the unmapping: TearDown would otherwise find this mapping still
  // live.
  devm_iounmap(&dev, c);
  EXPECT_EQ(host::warnings.count, 1);
}

TEST_F(Iomap, DevmIoportMap) {
  device dev;
  host::device_init(&dev, "port");
  EXPECT_EQ(devm_ioport_map(&dev, 0x10000, 1), nullptr);
  EXPECT_EQ(host::devres_count(&dev), 0u);
  void __iomem *p = devm_ioport_map(&dev, 0x60, 4);
  EXPECT_EQ(reinterpret_cast<unsigned long>(p), mips_io_port_base + 0x60);
  EXPECT_EQ(host::devres_count(&dev), 1u);
  devm_ioport_unmap(&dev, p);
  EXPECT_EQ(host::devres_count(&dev), 0u);
  // The first unmap removed the record, so a second one for the same cookie finds nothing and
  // warns.
  devm_ioport_unmap(&dev, p);
  EXPECT_EQ(host::warnings.count, 1);
}

// A managed resource mapping checks the resource, requests its region and then maps it. Each stage
// has its own error code and message, and a later failure undoes the earlier stages.
TEST_F(Iomap, DevmIoremapResource) {
  device dev;
  host::device_init(&dev, "ath79-wdt");
  resource io = {0x100, 0x1ff, "ports", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  void __iomem *p = devm_ioremap_resource(&dev, &io);
  ASSERT_TRUE(IS_ERR(p));
  EXPECT_EQ(PTR_ERR(p), -EINVAL);
  EXPECT_STREQ(host::printk_messages.text, KERN_ERR "ath79-wdt: invalid resource\n");
  EXPECT_EQ(PTR_ERR(devm_ioremap_resource(&dev, nullptr)), -EINVAL);

  resource mem = {0x18060008, 0x1806000f, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  p = devm_ioremap_resource(&dev, &mem);
  ASSERT_FALSE(IS_ERR_OR_NULL(p));
  ASSERT_NE(iomem_resource.child, nullptr);
  EXPECT_STREQ(iomem_resource.child->name, "ath79-wdt");  // the device names an unnamed region
  EXPECT_EQ(host::last_ioremap_size(), 8u);

  // The same region for a second device is busy.
  device other;
  host::device_init(&other, "other");
  host::reset_printk();
  EXPECT_EQ(PTR_ERR(devm_ioremap_resource(&other, &mem)), -EBUSY);
  // Finding the prefix at position 0 is a starts-with test, which leaves the printed form of the
  // resource unchecked.
  EXPECT_EQ(std::string(host::printk_messages.text).rfind(KERN_ERR "other: can't request region for resource ", 0), 0u);

  // A failed mapping gives the region back.
  host::devres_release_all(&dev);
  EXPECT_EQ(iomem_resource.child, nullptr);
  host::reset_printk();
  host::ioremap_fail_nth(1);
  // The region is free again here, so the call gets past the request and fails in the mapping
  // step.
  EXPECT_EQ(PTR_ERR(devm_ioremap_resource(&other, &mem)), -ENOMEM);
  EXPECT_EQ(std::string(host::printk_messages.text).rfind(KERN_ERR "other: ioremap failed for resource ", 0), 0u);
  EXPECT_EQ(iomem_resource.child, nullptr);
  EXPECT_EQ(host::devres_count(&other), 0u);
}

TEST_F(Iomap, PcimIomapOncePerBar) {
  FakePci f;
  // Slots are updated in place, so this one pointer is enough to watch later maps and unmaps.
  void __iomem *const *table = pcim_iomap_table(&f.pdev);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(pcim_iomap_table(&f.pdev), table);  // found again
  for (int i = 0; i < PCIM_IOMAP_MAX; i++)
    EXPECT_EQ(table[i], nullptr);

  void __iomem *p = pcim_iomap(&f.pdev, 0, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(table[0], p);
  // An occupied slot refuses a second mapping of its BAR. Unmapping clears the slot and allows it
  // again.
  EXPECT_EQ(pcim_iomap(&f.pdev, 0, 0), nullptr);
  pcim_iounmap(&f.pdev, p);
  EXPECT_EQ(table[0], nullptr);
  EXPECT_NE(pcim_iomap(&f.pdev, 0, 0), nullptr);
  EXPECT_NE(pcim_iomap(&f.pdev, 3, 0), nullptr);
  EXPECT_EQ(host::ioremap_live(), maps_ + 2);

  void __iomem *stray = ioremap(0x12000000, 4);
  pcim_iounmap(&f.pdev, stray);  // unmapped, but no slot held it
  EXPECT_EQ(host::warnings.count, 1);
  // The detach of ~FakePci unmaps the table's entries.
}

TEST_F(Iomap, PcimIomapTableWithoutMemory) {
  FakePci f;
  // The failure is armed anew before each call. No call manages to create the table, so the next
  // one has to allocate it again.
  host::devres_fail_nth(1);
  EXPECT_EQ(pcim_iomap_table(&f.pdev), nullptr);
  host::devres_fail_nth(1);
  EXPECT_EQ(pcim_iomap(&f.pdev, 0, 0), nullptr);
  host::devres_fail_nth(1);
  EXPECT_EQ(pcim_iomap_regions(&f.pdev, 1, "drv"), -ENOMEM);
  // Unmapping still unmaps, and no slot can hold the cookie: a warning, not a crash.
  void __iomem *stray = ioremap(0x12000000, 4);
  host::devres_fail_nth(1);
  pcim_iounmap(&f.pdev, stray);
  EXPECT_EQ(host::warnings.count, 1);
}

TEST(IomapDeathTest, PcimIomapOfTheRomBar) {
  FakePci f;
  EXPECT_DEATH(pcim_iomap(&f.pdev, PCI_ROM_RESOURCE, 0), "kernel BUG");
}

// Several BARs are requested and mapped as one step: either all in the mask succeed, or every
// region and mapping already taken is given back.
TEST_F(Iomap, PcimIomapRegionsUndoesOnFailure) {
  FakePci f;
  void __iomem *const *table = pcim_iomap_table(&f.pdev);
  // BAR 0 is fine, BAR 2 has no length.
  EXPECT_EQ(pcim_iomap_regions(&f.pdev, (1 << 0) | (1 << 2), "drv"), -EINVAL);
  EXPECT_EQ(table[0], nullptr);
  EXPECT_FALSE(f.pdev.resource[0].flags & IORESOURCE_BUSY);
  EXPECT_EQ(host::ioremap_live(), maps_);

  // BAR 3's region is taken.
  f.pdev.resource[3].flags |= IORESOURCE_BUSY;
  // BARs 0 and 1 come before the busy BAR 3, so both have to be undone, the port BAR included.
  EXPECT_EQ(pcim_iomap_regions(&f.pdev, (1 << 0) | (1 << 1) | (1 << 3), "drv"), -EBUSY);
  EXPECT_FALSE(f.pdev.resource[0].flags & IORESOURCE_BUSY);
  EXPECT_FALSE(f.pdev.resource[1].flags & IORESOURCE_BUSY);
  EXPECT_EQ(table[1], nullptr);
  // The flag was set by hand, so no release clears it. Left set, the next call would fail with
  // -EBUSY before it reached the mapping.
  f.pdev.resource[3].flags &= ~IORESOURCE_BUSY;

  // Mapping BAR 3 fails: its region is released too.
  host::ioremap_fail_nth(2);
  // The first mapping is BAR 0 and the second, armed to fail, is BAR 3.
  EXPECT_EQ(pcim_iomap_regions(&f.pdev, (1 << 0) | (1 << 3), "drv"), -ENOMEM);
  EXPECT_FALSE(f.pdev.resource[3].flags & IORESOURCE_BUSY);
  EXPECT_FALSE(f.pdev.resource[0].flags & IORESOURCE_BUSY);
  EXPECT_EQ(host::ioremap_live(), maps_);

  ASSERT_EQ(pcim_iomap_regions(&f.pdev, (1 << 0) | (1 << 1), "drv"), 0);
  EXPECT_NE(table[0], nullptr);
  EXPECT_NE(table[1], nullptr);
  EXPECT_TRUE(f.pdev.resource[1].flags & IORESOURCE_BUSY);
  pcim_iounmap_regions(&f.pdev, (1 << 0) | (1 << 1));
  EXPECT_EQ(table[0], nullptr);
  EXPECT_FALSE(f.pdev.resource[0].flags & IORESOURCE_BUSY);
  EXPECT_EQ(host::ioremap_live(), maps_);
}

// Requests the regions of all BARs but maps only those in the mask.
TEST_F(Iomap, PcimIomapRegionsRequestAll) {
  FakePci f;
  ASSERT_EQ(pcim_iomap_regions_request_all(&f.pdev, 1 << 3, "drv"), 0);
  EXPECT_TRUE(f.pdev.resource[0].flags & IORESOURCE_BUSY);  // requested, not mapped
  EXPECT_EQ(pcim_iomap_table(&f.pdev)[0], nullptr);
  EXPECT_NE(pcim_iomap_table(&f.pdev)[3], nullptr);
  pcim_iounmap_regions(&f.pdev, 1 << 3);
  // The unmap above released only BAR 3's region. The remaining mask, 0x3f without bit 3 = 0x37,
  // frees the others, which the second request below needs to find free.
  pci_release_selected_regions(&f.pdev, 0x3f & ~(1 << 3));

  // When mapping fails, the other regions are given back.
  host::ioremap_fail_nth(1);
  EXPECT_EQ(pcim_iomap_regions_request_all(&f.pdev, 1 << 3, "drv"), -ENOMEM);
  EXPECT_FALSE(f.pdev.resource[0].flags & IORESOURCE_BUSY);
  EXPECT_FALSE(f.pdev.resource[1].flags & IORESOURCE_BUSY);
}

}  // namespace
