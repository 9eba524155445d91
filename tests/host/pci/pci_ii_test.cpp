// Fixups, VPD, the resource-alignment parameter and the board's calibration
// loader over the real sources, on functions with a fake configuration
// space whose VPD capability moves data like a card's: a read request flips
// the flag after loading the data register, a write request clears it after
// storing it (or, when stuck, the flag never moves).
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include <asm/mach-ath79/qv-pci.h>
#include <asm/pci.h>
#include <host/printk.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/jiffies.h>
#include <zavik/pci.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
#include <zavik/timer.h>
#include "../../../drivers/pci/pci.h"

namespace zavik {

// What the other stand-ins of kernel/unbuilt.cpp reach; no PCI path does.
char core_pattern[] = "core";
int suid_dumpable;
unsigned long get_taint() { return 0; }
const char *print_tainted() { return "Not tainted"; }
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned>(j * 10); }
unsigned long __msecs_to_jiffies(unsigned int m) { return (m + 9) / 10; }
file *fget(unsigned int) { return nullptr; }
void msleep(unsigned int msecs) { jiffies = jiffies + (msecs + 9) / 10; }

// A task record with thread flags, for the VPD wait's signal check.
namespace {
alignas(16) char task_block[sizeof(task_struct)];
alignas(16) char thread_block[sizeof(thread_info)];
}  // namespace
task_struct *get_current() {
  auto *t = reinterpret_cast<task_struct *>(task_block);
  t->stack = thread_block;
  return t;
}

namespace {

constexpr int VPD_CAP = 0x50;

struct Fn {
  unsigned devfn = 0;
  u8 cfg[256] = {};
  std::vector<u8> vpd;  // empty: no VPD capability
  bool vpd_stuck = false;
  int vpd_requests = 0;
};
std::vector<Fn> fns;

Fn *find(pci_bus *bus, unsigned devfn) {
  if (bus->number != 0)
    return nullptr;
  for (Fn &f : fns) {
    if (f.devfn == devfn)
      return &f;
  }
  return nullptr;
}

int fake_read(pci_bus *bus, unsigned devfn, int where, int size, u32 *val) {
  Fn *f = find(bus, devfn);
  if (!f) {
    *val = ~0u;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  // A conventional function: nothing answers past its 256 bytes.
  if (where + size > static_cast<int>(sizeof(f->cfg))) {
    *val = ~0u;
    return PCIBIOS_SUCCESSFUL;
  }
  u32 v = 0;
  for (int i = 0; i < size; i++)
    v |= static_cast<u32>(f->cfg[where + i]) << (8 * i);
  *val = v;
  return PCIBIOS_SUCCESSFUL;
}

u8 vpd_byte(const Fn &f, unsigned a) { return a < f.vpd.size() ? f.vpd[a] : 0xff; }

int fake_write(pci_bus *bus, unsigned devfn, int where, int size, u32 val) {
  Fn *f = find(bus, devfn);
  if (!f)
    return PCIBIOS_DEVICE_NOT_FOUND;
  if (where + size > static_cast<int>(sizeof(f->cfg)))
    return PCIBIOS_SUCCESSFUL;
  for (int i = 0; i < size; i++)
    f->cfg[where + i] = static_cast<u8>(val >> (8 * i));
  if (!f->vpd.empty() && where == VPD_CAP + 2 && size == 2) {
    f->vpd_requests++;
    unsigned addr = val & 0x7fff;
    if (f->vpd_stuck)
      return PCIBIOS_SUCCESSFUL;
    if (val & 0x8000) {  // write: store, then clear the flag
      for (unsigned i = 0; i < 4; i++) {
        if (addr + i < f->vpd.size())
          f->vpd[addr + i] = f->cfg[VPD_CAP + 4 + i];
      }
      f->cfg[VPD_CAP + 3] &= 0x7f;
    } else {  // read: load, then set the flag
      for (unsigned i = 0; i < 4; i++)
        f->cfg[VPD_CAP + 4 + i] = vpd_byte(*f, addr + i);
      f->cfg[VPD_CAP + 3] |= 0x80;
    }
  }
  return PCIBIOS_SUCCESSFUL;
}

pci_ops fake_ops = {nullptr, nullptr, nullptr, fake_read, fake_write};

Fn &add_fn(unsigned devfn, u16 vendor, u16 device, u32 class_ = 0x028000) {
  fns.emplace_back();
  Fn &f = fns.back();
  f.devfn = devfn;
  f.cfg[0] = vendor & 0xff, f.cfg[1] = vendor >> 8, f.cfg[2] = device & 0xff, f.cfg[3] = device >> 8;
  f.cfg[PCI_CLASS_REVISION] = 1;
  f.cfg[PCI_CLASS_PROG] = class_ & 0xff, f.cfg[PCI_CLASS_DEVICE] = (class_ >> 8) & 0xff;
  f.cfg[PCI_CLASS_DEVICE + 1] = (class_ >> 16) & 0xff;
  return f;
}

void give_vpd(Fn &f, std::vector<u8> data) {
  f.cfg[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
  f.cfg[PCI_CAPABILITY_LIST] = VPD_CAP;
  f.cfg[VPD_CAP] = PCI_CAP_ID_VPD;
  f.vpd = std::move(data);
}

// An identifier string of n bytes followed by the end tag.
std::vector<u8> id_string_vpd(unsigned n) {
  std::vector<u8> v = {0x82, static_cast<u8>(n), static_cast<u8>(n >> 8)};
  for (unsigned i = 0; i < n; i++)
    v.push_back(static_cast<u8>('A' + i % 26));
  v.push_back(0x78);
  while (v.size() % 4)
    v.push_back(0);
  return v;
}

std::string log_text() { return host::printk_messages.text; }

class PciII : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool inited;
    if (!inited) {
      radix_tree_init();
      driver_init();
      ASSERT_EQ(pcibus_class_init(), 0);
      ASSERT_EQ(pci_driver_init(), 0);
    }
    inited = true;
  }
  void SetUp() override {
    host::reset_printk();
    fns.clear();
    jiffies = 1000;
    pci_resource_alignment_param[0] = '\0';
    ctrl.mem_resource = &ctrl_mem;
    ctrl.io_resource = &ctrl_io;
  }
  void TearDown() override {
    if (bus) {
      pci_stop_root_bus(bus);
      pci_remove_root_bus(bus);
    }
  }

  pci_bus *scan() {
    pci_host_bridge *bridge = pci_alloc_host_bridge(0);
    EXPECT_NE(bridge, nullptr);
    bridge->sysdata = &ctrl;
    bridge->ops = &fake_ops;
    bridge->busnr = 0;
    bridge->swizzle_irq = pci_common_swizzle;
    bridge->map_irq = [](const pci_dev *, u8, u8) { return -1; };
    EXPECT_EQ(pci_scan_root_bus_bridge(bridge), 0);
    bus = bridge->bus;
    return bus;
  }
  pci_dev *dev_at(unsigned devfn) {
    pci_dev *d = pci_get_slot(bus, devfn);
    pci_dev_put(d);
    return d;
  }

  resource ctrl_mem = {0, 0xffffffff, "mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  resource ctrl_io = {0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  pci_controller ctrl{};
  pci_bus *bus = nullptr;
};

// ---- VPD -------------------------------------------------------------------------

TEST_F(PciII, VpdLengthFromTagsAndRangeRules) {
  give_vpd(add_fn(0, 0x168c, 0x0030), id_string_vpd(0x20));
  scan();
  pci_dev *dev = dev_at(0);
  ASSERT_NE(dev->vpd, nullptr);
  u8 buf[0x100];
  memset(buf, 0xee, sizeof(buf));
  // The first access walks the tags: 3 + 0x20 + the 1-byte end item.
  EXPECT_EQ(pci_read_vpd(dev, 0, sizeof(buf), buf), 0x24);
  EXPECT_EQ(memcmp(buf, fns[0].vpd.data(), 0x24), 0);
  EXPECT_EQ(buf[0x24], 0xee);

  const struct {
    loff_t pos;
    size_t count;
    ssize_t result;
  } reads[] = {{2, 5, 5}, {0x24, 4, 0}, {0x22, 8, 2}, {-1, 4, -EINVAL}};
  for (auto &c : reads) {
    memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(pci_read_vpd(dev, c.pos, c.count, buf), c.result) << c.pos;
    if (c.result > 0) {
      EXPECT_EQ(memcmp(buf, fns[0].vpd.data() + c.pos, static_cast<size_t>(c.result)), 0) << c.pos;
    }
  }

  // Writes: whole aligned dwords inside the data only, refused before any
  // register is touched.
  int before = fns[0].vpd_requests;
  const u8 word[4] = {1, 2, 3, 4};
  EXPECT_EQ(pci_write_vpd(dev, 0, 3, word), -EINVAL);
  EXPECT_EQ(pci_write_vpd(dev, 2, 4, word), -EINVAL);
  EXPECT_EQ(pci_write_vpd(dev, 0x24, 4, word), -EINVAL);
  EXPECT_EQ(fns[0].vpd_requests, before);
  EXPECT_EQ(pci_write_vpd(dev, 4, 4, word), 4);
  EXPECT_EQ(memcmp(fns[0].vpd.data() + 4, word, 4), 0);

  // A fixed size replaces the walked one; 0 and more than 32 KiB are refused.
  EXPECT_EQ(pci_set_vpd_size(dev, 0), -EIO);
  EXPECT_EQ(pci_set_vpd_size(dev, 0x8001), -EIO);
  EXPECT_EQ(pci_set_vpd_size(dev, 8), 0);
  EXPECT_EQ(pci_read_vpd(dev, 0, sizeof(buf), buf), 8);
}

TEST_F(PciII, VpdCorruptTagsOrNoCapability) {
  give_vpd(add_fn(0, 0x168c, 0x0030), {0x82, 0x04, 0x00, 'a', 'b', 'c', 'd', 0x20, 0, 0, 0, 0});
  add_fn(8, 0x168c, 0x0030);
  scan();
  u8 buf[16];
  EXPECT_EQ(pci_read_vpd(dev_at(0), 0, sizeof(buf), buf), -EIO);
  EXPECT_NE(log_text().find("invalid short VPD tag 04 at offset 8"), std::string::npos);
  EXPECT_EQ(pci_read_vpd(dev_at(8), 0, sizeof(buf), buf), -ENODEV);
}

TEST_F(PciII, VpdStuckFlagTimesOut) {
  Fn &f = add_fn(0, 0x168c, 0x0030);
  give_vpd(f, id_string_vpd(0x20));
  f.vpd_stuck = true;
  scan();
  pci_dev *dev = dev_at(0);
  unsigned long start = jiffies;
  u8 buf[4];
  // The length walk's first read times out: its error, not a length of 0.
  EXPECT_EQ(pci_read_vpd(dev, 0, sizeof(buf), buf), -ETIMEDOUT);
  EXPECT_NE(log_text().find("VPD access failed.  This is likely a firmware bug on this device.  Contact the card "
                            "vendor for a firmware update"),
            std::string::npos);
  EXPECT_GE(jiffies - start, 13u);  // 125 ms
  // Still busy: the next access waits again; once the card answers, the
  // walk is made and the data read.
  EXPECT_EQ(pci_read_vpd(dev, 0, sizeof(buf), buf), -ETIMEDOUT);
  fns[0].vpd_stuck = false;
  fns[0].cfg[VPD_CAP + 3] |= 0x80;  // the pending read request completes
  int requests = fns[0].vpd_requests;
  EXPECT_EQ(pci_read_vpd(dev, 0, sizeof(buf), buf), 4);
  EXPECT_GT(fns[0].vpd_requests, requests);
  EXPECT_EQ(memcmp(buf, fns[0].vpd.data(), 4), 0);
}

TEST_F(PciII, VpdTagHelpers) {
  std::vector<u8> v = id_string_vpd(5);
  EXPECT_EQ(pci_vpd_find_tag(v.data(), 0, static_cast<unsigned>(v.size()), PCI_VPD_LRDT_ID_STRING), 0);
  EXPECT_EQ(pci_vpd_find_tag(v.data(), 0, static_cast<unsigned>(v.size()), PCI_VPD_LRDT_RO_DATA), -ENOENT);
  const u8 ro[] = {'P', 'N', 2, 'x', 'y', 'S', 'N', 1, 'z'};
  EXPECT_EQ(pci_vpd_find_info_keyword(ro, 0, sizeof(ro), "SN"), 5);
  EXPECT_EQ(pci_vpd_find_info_keyword(ro, 0, sizeof(ro), "EC"), -ENOENT);
}

// ---- Fixups ----------------------------------------------------------------------

TEST_F(PciII, FixupRowsByVendorDeviceAndClass) {
  EXPECT_EQ(pci_fixups_early_count + pci_fixups_header_count + pci_fixups_final_count, 145u);
  add_fn(0, 0x168c, 0x0030);
  add_fn(8, 0x168c, 0x0031);
  add_fn(16, 0x1234, 0x5678, 0x060000);  // a host bridge by class only
  add_fn(24, 0x1797, 0x6864, 0x000000);  // class 0 with a matching id
  scan();
  EXPECT_TRUE(dev_at(0)->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET);
  EXPECT_FALSE(dev_at(8)->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET);
  EXPECT_TRUE(dev_at(16)->mmio_always_on);
  EXPECT_FALSE(dev_at(0)->mmio_always_on);
  EXPECT_EQ(dev_at(24)->class_, 0x048001u);
  EXPECT_NE(log_text().find("TW686x PCI class overridden (0x000000 -> 0x048001)"), std::string::npos);
}

// ---- Resource alignment ------------------------------------------------------------

TEST_F(PciII, ResourceAlignmentParameter) {
  add_fn(0, 0x168c, 0x0030);
  add_fn(PCI_DEVFN(1, 0), 0x10ec, 0x8169);
  scan();
  pci_dev *ath = dev_at(0), *rtl = dev_at(PCI_DEVFN(1, 0));
  const struct {
    const char *param;
    resource_size_t ath_align, rtl_align;
    const char *message;
  } cases[] = {
      {"pci:168c:0", 4096, 0, nullptr},
      {"12@0:1:0.0", 0, 0, nullptr},  // bus 1: neither
      {"12@0:01.0", 0, 4096, nullptr},
      {"16@0000:00:00.0;pci:10ec:8169", 65536, 4096, nullptr},
      {"foo", 0, 0, "PCI: Can't parse resource_alignment parameter: foo"},
      {"foo,pci:168c:0", 0, 0, "PCI: Can't parse resource_alignment parameter: foo,pci:168c:0"},
      {"pci:zz", 0, 0, "PCI: Can't parse resource_alignment parameter: pci:zz"},
  };
  for (auto &c : cases) {
    host::reset_printk();
    ASSERT_EQ(pci_resource_alignment_store(c.param, strlen(c.param)), static_cast<ssize_t>(strlen(c.param)));
    bool resize;
    EXPECT_EQ(pci_specified_resource_alignment(ath, &resize), c.ath_align) << c.param;
    EXPECT_EQ(pci_specified_resource_alignment(rtl, &resize), c.rtl_align) << c.param;
    if (c.message) {
      EXPECT_NE(log_text().find(c.message), std::string::npos) << c.param;
    }
  }
  // The bus file shows what was stored.
  char shown[4096];
  ASSERT_EQ(pci_resource_alignment_store("pci:168c:0", 10), 10);
  EXPECT_EQ(pci_resource_alignment_show(shown), 10);
  EXPECT_STREQ(shown, "pci:168c:0");
}

TEST_F(PciII, AlignmentResizesSmallMemoryBarsOnly) {
  add_fn(0, 0x168c, 0x0030);
  scan();
  pci_dev *dev = dev_at(0);
  dev->resource[0] = {0x10000000, 0x100000ff, "bar0", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  dev->resource[1] = {0x10004000, 0x10007fff, "bar1", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  dev->resource[2] = {0x1000, 0x10ff, "bar2", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  fns[0].cfg[PCI_COMMAND] = PCI_COMMAND_MEMORY | PCI_COMMAND_IO;
  strcpy(pci_resource_alignment_param, "pci:168c:0");
  pci_reassigndev_resource_alignment(dev);
  EXPECT_EQ(dev->resource[0].start, 0u);
  EXPECT_EQ(dev->resource[0].end, 0xfffu);
  EXPECT_TRUE(dev->resource[0].flags & IORESOURCE_UNSET);
  EXPECT_EQ(dev->resource[1].start, 0x10004000u);  // 16 KiB: already aligned enough
  EXPECT_EQ(dev->resource[2].start, 0x1000u);
  EXPECT_EQ(fns[0].cfg[PCI_COMMAND], PCI_COMMAND_IO);
}

// ---- The board's calibration loader ------------------------------------------------

void record_reg(u16 reg, u32 val, void *arg) {
  static_cast<std::vector<std::pair<u16, u32>> *>(arg)->push_back({reg, val});
}

TEST_F(PciII, CalibrationRegisterListEndsAtItsTerminatorOrItsData) {
  // 2048 words of data and, behind them, what a walk without bound would
  // also take: one more register, then the terminator.
  std::vector<u16> data(2048 + 4, 0x0004);
  data[0] = 0xa55a;
  data[2048 + 0] = 0x0010;
  data[2048 + 1] = 0x1111;
  data[2048 + 2] = 0x2222;
  data[2048 + 3] = 0xffff;
  std::vector<std::pair<u16, u32>> regs;
  EXPECT_EQ(ath9k_cal_for_each_reg(data.data(), record_reg, &regs), 681u);  // (2048 - 3) / 3 whole triples
  ASSERT_EQ(regs.size(), 681u);
  for (auto &r : regs)
    EXPECT_NE(r.first, 0x0010);

  regs.clear();
  data[3] = 0x6000, data[4] = 0x5678, data[5] = 0x1234, data[6] = 0xffff;
  EXPECT_EQ(ath9k_cal_for_each_reg(data.data(), record_reg, &regs), 1u);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].first, 0x6000);
  EXPECT_EQ(regs[0].second, 0x12345678u);
  data[3] = 0xffff;
  EXPECT_EQ(ath9k_cal_for_each_reg(data.data(), record_reg, &regs), 0u);
}

// ---- DMA aliases ---------------------------------------------------------------------

TEST_F(PciII, DmaAliasesVisitedInOrder) {
  add_fn(0, 0x1234, 0x0001);
  add_fn(8, 0x1234, 0x0002);
  scan();
  pci_dev *a = dev_at(0), *b = dev_at(8);
  pci_add_dma_alias(a, 0xff);
  pci_add_dma_alias(a, 0x00);
  EXPECT_NE(log_text().find("Enabling fixed DMA alias to 1f.7"), std::string::npos);
  std::vector<u16> seen;
  EXPECT_EQ(pci_for_each_dma_alias(a, [](pci_dev *, u16 alias, void *d) {
    static_cast<std::vector<u16> *>(d)->push_back(alias);
    return 0;
  }, &seen), 0);
  EXPECT_EQ(seen, (std::vector<u16>{0x0000, 0x0000, 0x00ff}));
  EXPECT_FALSE(pci_devs_are_dma_aliases(a, b));
  pci_add_dma_alias(b, 0x00);
  EXPECT_TRUE(pci_devs_are_dma_aliases(a, b));
}

// ---- Slots ---------------------------------------------------------------------------

TEST_F(PciII, SlotNamesMadeUniqueAndNumbersShared) {
  static bool slots_ready;
  if (!slots_ready) {
    ASSERT_EQ(pci_slot_init(), 0);
    slots_ready = true;
  }
  add_fn(PCI_DEVFN(3, 0), 0x168c, 0x0030);
  scan();
  std::vector<pci_slot *> made;
  for (int nr = 1; nr <= 11; nr++) {
    pci_slot *slot = pci_create_slot(bus, nr, "1", nullptr);
    ASSERT_FALSE(IS_ERR(slot)) << nr;
    made.push_back(slot);
  }
  EXPECT_STREQ(pci_slot_name(made[0]), "1");
  EXPECT_STREQ(pci_slot_name(made[1]), "1-1");
  EXPECT_STREQ(pci_slot_name(made[10]), "1-10");
  // The same number again, without a hot-plug object: the slot itself, one
  // more reference; the function in slot 3 points at slot 3.
  EXPECT_EQ(pci_create_slot(bus, 3, "other", nullptr), made[2]);
  pci_destroy_slot(made[2]);
  EXPECT_EQ(dev_at(PCI_DEVFN(3, 0))->slot, made[2]);
  for (pci_slot *slot : made)
    pci_destroy_slot(slot);
  EXPECT_EQ(dev_at(PCI_DEVFN(3, 0))->slot, nullptr);
  EXPECT_TRUE(list_empty(&bus->slots));
}

}  // namespace
}  // namespace zavik
