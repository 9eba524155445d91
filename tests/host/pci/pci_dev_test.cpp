// The PCI device services over the real core on a fake host controller:
// capability walks, transfer sizes and swizzles, enabling and regions,
// power states and saved state, virtual channels, resets and ACS, and the
// payload policies. Each function has its own configuration space with
// the writable bits the test gives it; every access is counted and every
// write logged, so a test can check what reached the hardware and when.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <utility>
#include <vector>
#include <asm/pci.h>
#include <host/printk.h>
#include <host/services.h>
#include <host/startup.h>
#include <zavik/dumpable.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/ioport.h>
#include <zavik/jiffies.h>
#include <zavik/pci.h>
#include <zavik/radix-tree.h>
#include <zavik/slab.h>
#include "../../../drivers/pci/pci.h"
#include "pci_services.h"

namespace zavik {

// What the other stand-ins of kernel/unbuilt.cpp reach; no PCI path does.
char core_pattern[] = "core";
int suid_dumpable;
unsigned long get_taint() { return 0; }
const char *print_tainted() { return "Not tainted"; }
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned>(j * 10); }
unsigned long __msecs_to_jiffies(unsigned int m) { return m / 10; }
file *fget(unsigned int) { return nullptr; }

// Sleeps are recorded and advance virtual time.
std::vector<unsigned> sleeps;
long now_ms;
void msleep(unsigned int msecs) {
  sleeps.push_back(msecs);
  now_ms += msecs;
}

namespace {

struct Fn {
  int parent = -1;  // the bridge it sits behind; -1: the root bus
  unsigned devfn = 0;
  u8 cfg[4096] = {};
  u32 wmask[1024] = {};  // writable bits of each dword
  bool dead = false;     // answers all ones
  bool die_on_flr = false;
  int reads[4096] = {};  // reads starting at each offset
};

std::vector<Fn> fns;
struct Write {
  int fn, where, size;
  u32 val;
};
std::vector<Write> writes;

void put32(Fn &f, int off, u32 v) {
  for (int i = 0; i < 4; i++)
    f.cfg[off + i] = static_cast<u8>(v >> (8 * i));
}
void put16(Fn &f, int off, u16 v) {
  f.cfg[off] = v & 0xff;
  f.cfg[off + 1] = v >> 8;
}
u32 get32(const Fn &f, int off) {
  return f.cfg[off] | f.cfg[off + 1] << 8 | f.cfg[off + 2] << 16 | static_cast<u32>(f.cfg[off + 3]) << 24;
}
u16 get16(const Fn &f, int off) { return static_cast<u16>(f.cfg[off] | f.cfg[off + 1] << 8); }

int bus_of(const Fn &f) {
  if (f.parent < 0)
    return 0;
  const Fn &br = fns[f.parent];
  if (bus_of(br) < 0)
    return -1;
  int sec = br.cfg[PCI_SECONDARY_BUS];
  return sec ? sec : -1;
}

Fn *find_fn(int busnr, unsigned devfn) {
  for (Fn &f : fns)
    if (f.devfn == devfn && bus_of(f) == busnr)
      return &f;
  return nullptr;
}

int fake_read(pci_bus *bus, unsigned devfn, int where, int size, u32 *val) {
  Fn *f = find_fn(bus->number, devfn);
  if (!f) {
    *val = ~0u;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  f->reads[where]++;
  if (f->dead) {
    *val = size == 4 ? ~0u : (1u << (8 * size)) - 1;
    return PCIBIOS_SUCCESSFUL;
  }
  u32 v = 0;
  for (int i = 0; i < size; i++)
    v |= static_cast<u32>(f->cfg[where + i]) << (8 * i);
  *val = v;
  return PCIBIOS_SUCCESSFUL;
}

int fake_write(pci_bus *bus, unsigned devfn, int where, int size, u32 val) {
  Fn *f = find_fn(bus->number, devfn);
  if (!f)
    return PCIBIOS_DEVICE_NOT_FOUND;
  writes.push_back({static_cast<int>(f - fns.data()), where, size, val});
  for (int i = 0; i < size; i++) {
    int b = where + i;
    u8 m = static_cast<u8>(f->wmask[b / 4] >> (8 * (b & 3)));
    f->cfg[b] = static_cast<u8>((f->cfg[b] & ~m) | (static_cast<u8>(val >> (8 * i)) & m));
  }
  // A function-level reset that leaves the function silent.
  if (f->die_on_flr && where == 0x40 + PCI_EXP_DEVCTL && (val & PCI_EXP_DEVCTL_BCR_FLR))
    f->dead = true;
  return PCIBIOS_SUCCESSFUL;
}

pci_ops fake_ops = {nullptr, nullptr, nullptr, fake_read, fake_write};

int add_fn(unsigned devfn, u32 id = 0x002a168c, u32 class_ = 0x028000, u8 hdr = 0, int parent = -1) {
  fns.emplace_back();
  Fn &f = fns.back();
  f.devfn = devfn;
  f.parent = parent;
  put32(f, PCI_VENDOR_ID, id);
  put32(f, PCI_CLASS_REVISION, class_ << 8 | 0x01);
  f.cfg[PCI_HEADER_TYPE] = hdr;
  f.wmask[PCI_COMMAND / 4] = 0x00000417;
  f.wmask[PCI_CACHE_LINE_SIZE / 4] = 0x0000ffff;
  f.wmask[PCI_INTERRUPT_LINE / 4] = 0x000000ff;
  return static_cast<int>(fns.size() - 1);
}

int add_bridge(unsigned devfn, int parent = -1) {
  int fn = add_fn(devfn, 0x00011234, 0x060400, PCI_HEADER_TYPE_BRIDGE, parent);
  Fn &f = fns[fn];
  f.wmask[PCI_PRIMARY_BUS / 4] = 0xffffffff;
  f.wmask[PCI_BRIDGE_CONTROL / 4] = 0xffff00ff;
  return fn;
}

// Appends a standard capability at off, linked from the previous one.
void add_cap(int fn, int off, u8 id) {
  Fn &f = fns[fn];
  f.cfg[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
  int link = PCI_CAPABILITY_LIST;
  while (f.cfg[link])
    link = f.cfg[link] + 1;
  f.cfg[link] = static_cast<u8>(off);
  f.cfg[off] = id;
  f.cfg[off + 1] = 0;
}

// A PCI Express capability at 0x40 with its supported payload field.
void add_pcie(int fn, int type, u32 devcap = 0, u16 devctl = 0) {
  add_cap(fn, 0x40, PCI_CAP_ID_EXP);
  Fn &f = fns[fn];
  put16(f, 0x40 + PCI_EXP_FLAGS, static_cast<u16>(type << 4 | 2));
  put32(f, 0x40 + PCI_EXP_DEVCAP, devcap);
  put16(f, 0x40 + PCI_EXP_DEVCTL, devctl);
  f.wmask[(0x40 + PCI_EXP_DEVCTL) / 4] = 0x0000ffff;
  f.wmask[(0x40 + PCI_EXP_DEVCTL2) / 4] = 0x0000ffff;
}

// A power-management capability at 0x60 (pmc: version and support bits).
void add_pm(int fn, u16 pmc, bool state_writable = true) {
  add_cap(fn, 0x60, PCI_CAP_ID_PM);
  Fn &f = fns[fn];
  put16(f, 0x60 + PCI_PM_PMC, pmc);
  // PME status (write 1 to clear) is left to the test to set.
  f.wmask[(0x60 + PCI_PM_CTRL) / 4] = state_writable ? 0x00007f03 : 0x00007f00;
}

// An extended capability header at off.
void put_ext(int fn, int off, u16 id, int next) { put32(fns[fn], off, id | 1u << 16 | static_cast<u32>(next) << 20); }

void set_bar(int fn, int bar, u32 size) {
  Fn &f = fns[fn];
  int reg = PCI_BASE_ADDRESS_0 + 4 * bar;
  f.wmask[reg / 4] = ~(size - 1) & ~0xfu;
}

std::string log_text() { return host::printk_messages.text; }
bool logged(const std::string &what) { return log_text().find(what) != std::string::npos; }

class PciDev : public ::testing::Test {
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
    writes.clear();
    sleeps.clear();
    now_ms = 0;
    pcie_bus_config = PCIE_BUS_DEFAULT;
    ctrl.mem_resource = &ctrl_mem;
    ctrl.io_resource = &ctrl_io;
  }
  void TearDown() override {
    if (host_bridge) {
      pci_stop_root_bus(host_bridge->bus);
      pci_remove_root_bus(host_bridge->bus);
    }
    pcie_bus_config = PCIE_BUS_DEFAULT;
  }

  pci_bus *scan(bool no_ext_tags = false) {
    pci_host_bridge *bridge = pci_alloc_host_bridge(0);
    EXPECT_NE(bridge, nullptr);
    bridge->sysdata = &ctrl;
    bridge->ops = &fake_ops;
    bridge->busnr = 0;
    bridge->swizzle_irq = pci_common_swizzle;
    bridge->no_ext_tags = no_ext_tags;
    bridge->map_irq = [](const pci_dev *, u8, u8) { return -1; };
    EXPECT_EQ(pci_scan_root_bus_bridge(bridge), 0);
    host_bridge = bridge;
    return bridge->bus;
  }

  // The function of fns[fn] as the core found it.
  pci_dev *dev_of(int fn) {
    pci_dev *d;
    int busnr = bus_of(fns[fn]);
    pci_bus *bus = pci_find_bus(0, busnr);
    EXPECT_NE(bus, nullptr);
    d = bus ? pci_get_slot(bus, fns[fn].devfn) : nullptr;
    pci_dev_put(d);
    return d;
  }

  resource ctrl_mem = {0, 0xffffffff, "mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  resource ctrl_io = {0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  pci_controller ctrl{};
  pci_host_bridge *host_bridge = nullptr;
};

// ---- Capability lists ------------------------------------------------------------

TEST_F(PciDev, StandardWalkEndsOnLoopsLowPointersAndAbsentDevices) {
  int fn = add_fn(0);
  add_cap(fn, 0x50, PCI_CAP_ID_MSI);
  pci_dev *dev = (scan(), dev_of(fn));
  Fn &f = fns[fn];
  const struct {
    u8 first;      // the pointer at 0x34
    u8 at50_next;  // next pointer of the entry at 0x50
    u8 at50_id;
    int want;  // offset found for PCI Express
    const char *why;
  } cases[] = {
      {0x50, 0x50, PCI_CAP_ID_MSI, 0, "a list that loops on itself ends"},
      {0x51, 0x00, PCI_CAP_ID_EXP, 0x50, "the low two bits of a pointer are ignored"},
      {0x3c, 0x00, PCI_CAP_ID_EXP, 0, "a pointer below 0x40 ends the list"},
      {0x50, 0x00, 0xff, 0, "identifier 0xff ends the list"},
  };
  for (auto &c : cases) {
    f.cfg[PCI_CAPABILITY_LIST] = c.first;
    f.cfg[0x50] = c.at50_id;
    f.cfg[0x51] = c.at50_next;
    f.reads[0x50] = 0;
    EXPECT_EQ(pci_find_capability(dev, PCI_CAP_ID_EXP), c.want) << c.why;
  }
  // The loop was followed for exactly its budget of 48 entries.
  f.cfg[PCI_CAPABILITY_LIST] = 0x50;
  f.cfg[0x50] = PCI_CAP_ID_MSI;
  f.cfg[0x51] = 0x50;
  f.reads[0x50] = 0;
  EXPECT_EQ(pci_find_capability(dev, PCI_CAP_ID_EXP), 0);
  EXPECT_EQ(f.reads[0x50], 48);
  // Without the status bit there is no list at all.
  f.cfg[PCI_STATUS] &= ~PCI_STATUS_CAP_LIST;
  f.cfg[0x51] = 0;
  EXPECT_EQ(pci_find_capability(dev, PCI_CAP_ID_MSI), 0);
}

TEST_F(PciDev, ExtendedWalkEndsAfter480HeadersAndSkipsItsStart) {
  int fn = add_fn(0);
  add_pcie(fn, PCI_EXP_TYPE_ENDPOINT);
  put_ext(fn, 0x100, PCI_EXT_CAP_ID_VNDR, 0x140);
  put_ext(fn, 0x140, PCI_EXT_CAP_ID_ACS, 0);
  pci_dev *dev = (scan(), dev_of(fn));
  ASSERT_EQ(dev->cfg_size, 4096);
  EXPECT_EQ(pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS), 0x140);
  EXPECT_EQ(pci_find_next_ext_capability(dev, 0x140, PCI_EXT_CAP_ID_ACS), 0);  // the start is skipped
  // The second header points back at the first: 480 headers, then 0.
  put_ext(fn, 0x140, PCI_EXT_CAP_ID_VNDR, 0x100);
  fns[fn].reads[0x100] = fns[fn].reads[0x140] = 0;
  EXPECT_EQ(pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI), 0);
  EXPECT_EQ(fns[fn].reads[0x100] + fns[fn].reads[0x140], 1 + 480);
  // A 256-byte space has none, whatever 0x100 reads.
  put_ext(fn, 0x140, PCI_EXT_CAP_ID_ACS, 0);
  dev->cfg_size = 256;
  EXPECT_EQ(pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS), 0);
}

TEST_F(PciDev, HyperTransportTypesMaskedByKind) {
  int fn = add_fn(0);
  add_cap(fn, 0x50, PCI_CAP_ID_HT);
  add_cap(fn, 0x58, PCI_CAP_ID_HT);
  fns[fn].cfg[0x53] = 0x20 | 0x1f;  // host interface: the low bits are not part of the type
  fns[fn].cfg[0x5b] = 0xa8;         // a five-bit type
  pci_dev *dev = (scan(), dev_of(fn));
  EXPECT_EQ(pci_find_ht_capability(dev, HT_CAPTYPE_HOST), 0x50);
  EXPECT_EQ(pci_find_ht_capability(dev, 0xa8), 0x58);
  EXPECT_EQ(pci_find_next_ht_capability(dev, 0x50, HT_CAPTYPE_HOST), 0);
  EXPECT_EQ(pci_find_ht_capability(dev, 0xa0), 0);
}

// ---- Transfer sizes, link survey, ARI, swizzles ------------------------------------

TEST_F(PciDev, ReadRequestPayloadAndReadByteCountSizes) {
  int fn = add_fn(0);
  add_pcie(fn, PCI_EXP_TYPE_ENDPOINT, /*devcap mpss*/ 0);
  add_cap(fn, 0x80, PCI_CAP_ID_PCIX);
  put32(fns[fn], 0x80 + PCI_X_STATUS, 2u << 21);  // designed for 2048 bytes
  fns[fn].wmask[0x80 / 4] = 0xffff0000;
  pci_dev *dev = (scan(), dev_of(fn));
  const struct {
    int (*set)(pci_dev *, int);
    int size, want;
  } cases[] = {
      {pcie_set_readrq, 3000, -EINVAL}, {pcie_set_readrq, 8192, -EINVAL}, {pcie_set_readrq, 64, -EINVAL},
      {pcie_set_readrq, 512, 0},        {pcie_set_mps, 256, -EINVAL},     {pcie_set_mps, 128, 0},
      {pcix_set_mmrbc, 4096, -E2BIG},   {pcix_set_mmrbc, 256, -EINVAL},   {pcix_set_mmrbc, 1024, 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.set(dev, c.size), c.want) << c.size;
  EXPECT_EQ((get16(fns[fn], 0x40 + PCI_EXP_DEVCTL) >> 12) & 7, 2);  // 512 = field 2
  EXPECT_EQ(pcie_get_readrq(dev), 512);
  EXPECT_EQ(pcix_get_mmrbc(dev), 1024);
  EXPECT_EQ(pcix_get_max_mmrbc(dev), 2048);
  // A bus that may not raise the count refuses; lowering still works.
  dev->bus->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
  EXPECT_EQ(pcix_set_mmrbc(dev, 2048), -EIO);
  EXPECT_EQ(pcix_set_mmrbc(dev, 512), 0);
  dev->bus->bus_flags = 0;
  // The performance policy holds a read request to the payload size.
  pcie_bus_config = PCIE_BUS_PERF;
  EXPECT_EQ(pcie_set_readrq(dev, 4096), 0);
  EXPECT_EQ(pcie_get_readrq(dev), 128);
}

TEST_F(PciDev, SwizzleLinkSurveyAndAri) {
  int rp = add_bridge(0);
  add_pcie(rp, PCI_EXP_TYPE_ROOT_PORT);
  put32(fns[rp], 0x40 + PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_ARI);
  put16(fns[rp], 0x40 + PCI_EXP_LNKSTA, 0x0041);  // 2.5 GT/s x4
  int ep = add_fn(0, 0x002a168c, 0x028000, 0, rp);
  add_pcie(ep, PCI_EXP_TYPE_ENDPOINT);
  put16(fns[ep], 0x40 + PCI_EXP_LNKSTA, 0x0012);  // 5 GT/s x1
  put_ext(ep, 0x100, PCI_EXT_CAP_ID_ARI, 0);
  int plain = add_fn(PCI_DEVFN(1, 0), 0x12345678, 0x020000);
  scan();
  pci_dev *dev = dev_of(ep), *port = dev_of(rp);
  // ARI: the port forwards it, so every function below counts as slot 0.
  EXPECT_TRUE(port->ari_enabled);
  EXPECT_EQ(get16(fns[rp], 0x40 + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_ARI, PCI_EXP_DEVCTL2_ARI);
  EXPECT_EQ(pci_swizzle_interrupt_pin(dev, 4), 4);
  // Pin 4 (INTD) in slot 1 is INTA at the bridge.
  EXPECT_EQ(pci_swizzle_interrupt_pin(dev_of(plain), 4), 1);
  pci_bus_speed speed;
  int width;
  ASSERT_EQ(pcie_get_minimum_link(dev, &speed, &width), 0);
  EXPECT_EQ(speed, PCIE_SPEED_2_5GT);
  EXPECT_EQ(width, 1);
  EXPECT_EQ(pci_find_pcie_root_port(dev), port);
  EXPECT_EQ(pci_find_pcie_root_port(dev_of(plain)), nullptr);
  pci_dev *top = nullptr;
  dev->pin = 2;
  EXPECT_EQ(pci_get_interrupt_pin(dev, &top), 2);
  EXPECT_EQ(top, port);
  dev->pin = 0;
  EXPECT_EQ(pci_get_interrupt_pin(dev, &top), -1);
}

// ---- Enabling and regions ------------------------------------------------------------

TEST_F(PciDev, UnbalancedDisableHoldsTheCountAtZero) {
  int fn = add_fn(0);
  pci_dev *dev = (scan(), dev_of(fn));
  ASSERT_EQ(pci_enable_device(dev), 0);
  ASSERT_EQ(pci_enable_device(dev), 0);
  pci_set_master(dev);
  pci_disable_device(dev);
  EXPECT_TRUE(pci_is_enabled(dev));
  EXPECT_TRUE(get16(fns[fn], PCI_COMMAND) & PCI_COMMAND_MASTER);
  pci_disable_device(dev);
  EXPECT_FALSE(get16(fns[fn], PCI_COMMAND) & PCI_COMMAND_MASTER);
  host::reset_warnings();
  pci_disable_device(dev);  // one too many
  EXPECT_EQ(host::warnings.count, 1u);
  EXPECT_NE(strstr(host::warnings.message, "disabling already-disabled device"), nullptr);
  EXPECT_EQ(dev->enable_cnt, 0);
  // The next pair still turns bus mastering off at its disable.
  ASSERT_EQ(pci_enable_device(dev), 0);
  pci_set_master(dev);
  pci_disable_device(dev);
  EXPECT_FALSE(get16(fns[fn], PCI_COMMAND) & PCI_COMMAND_MASTER);
  EXPECT_FALSE(dev->is_busmaster);
}

TEST_F(PciDev, RequestRegionsUndoesWhatItTookOnAConflict) {
  int fn = add_fn(0);
  pci_dev *dev = (scan(), dev_of(fn));
  for (int bar = 0; bar < 3; bar++) {
    resource &r = dev->resource[bar];
    r.start = 0x50000000 + bar * 0x1000;
    r.end = r.start + 0xfff;
    r.flags = IORESOURCE_MEM;
  }
  resource *taken = request_mem_region(0x50002000, 0x1000, "other");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(pci_request_regions(dev, "drv"), -EBUSY);
  EXPECT_TRUE(logged("BAR 2: can't reserve"));
  // BARs 0 and 1 went back: someone else can take them now.
  resource *r0 = request_mem_region(0x50000000, 0x2000, "probe");
  EXPECT_NE(r0, nullptr);
  if (r0)
    release_mem_region(0x50000000, 0x2000);
  release_mem_region(0x50002000, 0x1000);
  // A BAR of length 0 is granted without touching the trees.
  dev->resource[3] = {};
  EXPECT_EQ(pci_request_region(dev, 3, "drv"), 0);
  ASSERT_EQ(pci_request_regions(dev, "drv"), 0);
  EXPECT_EQ(request_mem_region(0x50001000, 0x10, "probe"), nullptr);
  pci_release_regions(dev);
}

TEST_F(PciDev, MasterLatencyMwiAndIntx) {
  int fn = add_fn(0);
  fns[fn].cfg[PCI_INTERRUPT_PIN] = 1;
  pci_dev *dev = (scan(), dev_of(fn));
  const struct {
    u8 before, after;
  } lat[] = {{8, 64}, {200, 200}, {255, 255}, {16, 16}};
  for (auto &c : lat) {
    fns[fn].cfg[PCI_LATENCY_TIMER] = c.before;
    pci_set_master(dev);
    EXPECT_EQ(fns[fn].cfg[PCI_LATENCY_TIMER], c.after) << int(c.before);
  }
  // A register of 16 already serves a wanted size of 8.
  u8 saved = pci_cache_line_size;
  pci_cache_line_size = 8;
  fns[fn].cfg[PCI_CACHE_LINE_SIZE] = 16;
  EXPECT_EQ(pci_set_mwi(dev), 0);
  EXPECT_EQ(fns[fn].cfg[PCI_CACHE_LINE_SIZE], 16);
  EXPECT_TRUE(get16(fns[fn], PCI_COMMAND) & PCI_COMMAND_INVALIDATE);
  pci_clear_mwi(dev);
  EXPECT_FALSE(get16(fns[fn], PCI_COMMAND) & PCI_COMMAND_INVALIDATE);
  pci_cache_line_size = saved;
  // Masking wants a pending interrupt: none is, so nothing is written.
  size_t n = writes.size();
  EXPECT_FALSE(pci_check_and_mask_intx(dev));
  EXPECT_EQ(writes.size(), n);
  fns[fn].cfg[PCI_STATUS] |= PCI_STATUS_INTERRUPT;
  EXPECT_TRUE(pci_check_and_mask_intx(dev));
  EXPECT_TRUE(get16(fns[fn], PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE);
  EXPECT_FALSE(pci_check_and_unmask_intx(dev));
  // Enabling clears INTx-disable of a function with an interrupt pin.
  ASSERT_EQ(pci_enable_device(dev), 0);
  EXPECT_FALSE(get16(fns[fn], PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE);
  pci_disable_device(dev);
}

TEST_F(PciDev, ManagedDeviceUndoneAtRelease) {
  int fn = add_fn(0);
  pci_dev *dev = (scan(), dev_of(fn));
  ASSERT_EQ(pcim_enable_device(dev), 0);
  EXPECT_TRUE(pci_is_managed(dev));
  pci_intx(dev, 0);
  EXPECT_TRUE(get16(fns[fn], PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE);
  devres_release_all(&dev->dev);
  EXPECT_FALSE(get16(fns[fn], PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE);
  EXPECT_FALSE(pci_is_enabled(dev));
  // A pinned device stays enabled.
  dev->is_managed = false;
  ASSERT_EQ(pcim_enable_device(dev), 0);
  pcim_pin_device(dev);
  devres_release_all(&dev->dev);
  EXPECT_TRUE(pci_is_enabled(dev));
}

// ---- Power states and saved state -----------------------------------------------------

TEST_F(PciDev, PowerTransitionsWithTheirDelays) {
  int fn = add_fn(0);
  add_pm(fn, 3 | PCI_PM_CAP_D1 | PCI_PM_CAP_D2);
  set_bar(fn, 0, 0x1000);
  pci_dev *dev = (scan(), dev_of(fn));
  ASSERT_EQ(dev->pm_cap, 0x60);
  ASSERT_EQ(dev->d3_delay, 10u);
  dev->resource[0] = {0x40000000, 0x40000fff, "bar", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  dev->current_state = PCI_D0;
  ASSERT_EQ(pci_set_power_state(dev, PCI_D3hot), 0);
  EXPECT_EQ(dev->current_state, PCI_D3hot);
  // D2 from D3hot: only D0 leads out of D3hot.
  EXPECT_EQ(pci_set_power_state(dev, PCI_D2), -EINVAL);
  EXPECT_TRUE(logged("invalid power transition (from state 3 to 2)"));
  // Back to D0: 10 ms, and the BARs lost without no-soft-reset come back.
  put32(fns[fn], PCI_BASE_ADDRESS_0, 0);
  sleeps.clear();
  ASSERT_EQ(pci_set_power_state(dev, -3), 0);  // below D0 means D0
  EXPECT_EQ(dev->current_state, PCI_D0);
  EXPECT_EQ(sleeps, std::vector<unsigned>{10});
  EXPECT_EQ(get32(fns[fn], PCI_BASE_ADDRESS_0), 0x40000000u);
  // D2 and back busy-wait 200 us each instead of sleeping.
  sleeps.clear();
  host::udelay_us = 0;
  ASSERT_EQ(pci_set_power_state(dev, PCI_D2), 0);
  ASSERT_EQ(pci_set_power_state(dev, PCI_D0), 0);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(host::udelay_us, 400u);
  // A fixup's delay of 0 means no sleep; above D3cold means D3cold (D3hot here).
  dev->d3_delay = 0;
  sleeps.clear();
  ASSERT_EQ(pci_set_power_state(dev, 7), 0);
  EXPECT_EQ(dev->current_state, PCI_D3hot);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(PciDev, RefusedD3hotIsReportedNotFailed) {
  int fn = add_fn(0);
  add_pm(fn, 3, /*state_writable=*/false);
  pci_dev *dev = (scan(), dev_of(fn));
  dev->current_state = PCI_D0;
  EXPECT_EQ(pci_set_power_state(dev, PCI_D3hot), 0);
  EXPECT_TRUE(logged("Refused to change power state, currently in D0"));
  EXPECT_EQ(dev->current_state, PCI_D0);
  // D1 is not supported by this function.
  EXPECT_EQ(pci_set_power_state(dev, PCI_D1), -EIO);
}

TEST_F(PciDev, RestoreWritesBarsBeforeCommandAndOnlyOnce) {
  int fn = add_fn(0);
  set_bar(fn, 0, 0x1000);
  set_bar(fn, 1, 0x1000);
  fns[fn].wmask[PCI_INTERRUPT_LINE / 4] = 0x000000ff;
  pci_dev *dev = (scan(), dev_of(fn));
  put32(fns[fn], PCI_BASE_ADDRESS_0, 0x40000000);
  put32(fns[fn], PCI_BASE_ADDRESS_1, 0x40001000);
  put16(fns[fn], PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
  fns[fn].cfg[PCI_INTERRUPT_LINE] = 9;
  ASSERT_EQ(pci_save_state(dev), 0);
  // What a reset leaves.
  put32(fns[fn], PCI_BASE_ADDRESS_0, 0);
  put32(fns[fn], PCI_BASE_ADDRESS_1, 0);
  put16(fns[fn], PCI_COMMAND, 0);
  fns[fn].cfg[PCI_INTERRUPT_LINE] = 0;
  writes.clear();
  pci_restore_state(dev);
  std::vector<int> order;
  for (auto &w : writes)
    order.push_back(w.where);
  EXPECT_EQ(order, (std::vector<int>{PCI_INTERRUPT_LINE, PCI_BASE_ADDRESS_1, PCI_BASE_ADDRESS_0, PCI_COMMAND}));
  EXPECT_EQ(get32(fns[fn], PCI_BASE_ADDRESS_0), 0x40000000u);
  EXPECT_EQ(get16(fns[fn], PCI_COMMAND), PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
  writes.clear();
  pci_restore_state(dev);
  EXPECT_TRUE(writes.empty());
}

TEST_F(PciDev, BarThatWillNotTakeItsValueIsRetriedTenTimes) {
  int fn = add_fn(0);
  pci_dev *dev = (scan(), dev_of(fn));
  put32(fns[fn], PCI_BASE_ADDRESS_0, 0);
  ASSERT_EQ(pci_save_state(dev), 0);
  dev->saved_config_space[4] = 0x40000000;  // the BAR never takes it (read-only)
  writes.clear();
  host::udelay_us = host::mdelay_ms = 0;
  pci_restore_state(dev);
  int bar_writes = 0;
  for (auto &w : writes)
    bar_writes += w.where == PCI_BASE_ADDRESS_0;
  EXPECT_EQ(bar_writes, 11);
  EXPECT_EQ(host::udelay_us + host::mdelay_ms * 1000, 10u * 1000);  // 1 ms apart
}

TEST_F(PciDev, SavedStateCopiesAndRefusals) {
  int fn = add_fn(0);
  add_pcie(fn, PCI_EXP_TYPE_ENDPOINT, 0, 0x2810);
  pci_dev *dev = (scan(), dev_of(fn));
  ASSERT_NE(pci_find_saved_cap(dev, PCI_CAP_ID_EXP), nullptr);
  EXPECT_EQ(pci_store_saved_state(dev), nullptr);  // nothing saved yet
  ASSERT_EQ(pci_save_state(dev), 0);
  pci_saved_state *copy = pci_store_saved_state(dev);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->cap[0].cap_nr, PCI_CAP_ID_EXP);
  EXPECT_EQ(copy->cap[0].size, 14u);
  put16(fns[fn], 0x40 + PCI_EXP_DEVCTL, 0);
  pci_restore_state(dev);
  EXPECT_EQ(get16(fns[fn], 0x40 + PCI_EXP_DEVCTL), 0x2810);
  put16(fns[fn], 0x40 + PCI_EXP_DEVCTL, 0);
  ASSERT_EQ(pci_load_and_free_saved_state(dev, &copy), 0);
  EXPECT_EQ(copy, nullptr);
  EXPECT_TRUE(dev->state_saved);
  pci_restore_state(dev);
  EXPECT_EQ(get16(fns[fn], 0x40 + PCI_EXP_DEVCTL), 0x2810);
  // A record for a capability this device keeps no buffer for.
  ASSERT_EQ(pci_save_state(dev), 0);
  copy = pci_store_saved_state(dev);
  ASSERT_NE(copy, nullptr);
  copy->cap[0].cap_nr = PCI_CAP_ID_PCIX;
  EXPECT_EQ(pci_load_saved_state(dev, copy), -EINVAL);
  EXPECT_FALSE(dev->state_saved);
  kfree(copy);
}

TEST_F(PciDev, PmeOnTwoDevicesSchedulesOnePoll) {
  int a = add_fn(0), b = add_fn(PCI_DEVFN(1, 0));
  add_pm(a, 3 | 0x8000 | 0x4000);  // PME# from D3hot and D3cold
  add_pm(b, 3 | 0x4000);
  scan();
  pci_dev *da = dev_of(a), *db = dev_of(b);
  ASSERT_EQ(da->pme_support, 0x18);
  size_t before = host::work_queued();
  pci_pme_active(da, true);
  pci_pme_active(db, true);
  EXPECT_EQ(host::work_queued(), before + 1);
  EXPECT_EQ(host_pci::last_delay, 100u);
  EXPECT_TRUE(get16(fns[a], 0x60 + PCI_PM_CTRL) & PCI_PM_CTRL_PME_ENABLE);
  // A set PME status disarms the device against a flood of events.
  fns[a].cfg[0x60 + PCI_PM_CTRL + 1] |= 0x80;
  EXPECT_TRUE(pci_check_pme_status(da));
  EXPECT_FALSE(get16(fns[a], 0x60 + PCI_PM_CTRL) & PCI_PM_CTRL_PME_ENABLE);
  EXPECT_FALSE(pci_check_pme_status(db));
  pci_pme_active(da, false);
  pci_pme_active(db, false);
  host::run_work();  // the poll finds its list empty and stops
  EXPECT_EQ(host::work_queued(), before);
  // Wake-up target: the deepest state that can still signal PME#.
  device_set_wakeup_enable(&db->dev, true);
  db->current_state = PCI_D0;
  EXPECT_EQ(pci_prepare_to_sleep(db), 0);
  EXPECT_EQ(db->current_state, PCI_D3hot);
  EXPECT_TRUE(db->wakeup_prepared);
  EXPECT_EQ(pci_back_from_sleep(db), 0);
  EXPECT_FALSE(db->wakeup_prepared);
  host::run_work();
}

// ---- Virtual channels --------------------------------------------------------------

TEST_F(PciDev, VcBufferSizes) {
  const struct {
    u32 cap1, cap2;
    int want;
    const char *why;
  } cases[] = {
      {1, 0, 12, "one extra VC, no tables: control + two resource controls"},
      {1 | 1 << 4, 0x04 | 4u << 24, 4 + 64 + 8, "two low-priority VCs with 64 phases: 64 bytes of table"},
      {1 | 1 << 4, 0x04, 12, "a table offset of 0 means no table"},
  };
  for (auto &c : cases) {
    fns.clear();
    int fn = add_fn(0);
    add_pcie(fn, PCI_EXP_TYPE_ENDPOINT);
    put_ext(fn, 0x100, PCI_EXT_CAP_ID_VC, 0);
    put32(fns[fn], 0x100 + PCI_VC_PORT_CAP1, c.cap1);
    put32(fns[fn], 0x100 + PCI_VC_PORT_CAP2, c.cap2);
    pci_bus bus{};
    bus.ops = &fake_ops;
    pci_dev dev{};
    dev.bus = &bus;
    dev.cfg_size = 4096;
    EXPECT_EQ(pci_vc_do_save_buffer(&dev, 0x100, nullptr, false), c.want) << c.why;
  }
}

TEST_F(PciDev, VcRestoredAndSizeMismatchRefused) {
  int fn = add_fn(0);
  add_pcie(fn, PCI_EXP_TYPE_ENDPOINT);
  put_ext(fn, 0x100, PCI_EXT_CAP_ID_VC, 0);
  put32(fns[fn], 0x100 + PCI_VC_PORT_CAP1, 1);
  fns[fn].wmask[(0x100 + PCI_VC_PORT_CTRL) / 4] = 0x0000ffff;
  fns[fn].wmask[(0x100 + 20) / 4] = 0xffffffff;
  fns[fn].wmask[(0x100 + 32) / 4] = 0xffffffff;
  pci_dev *dev = (scan(), dev_of(fn));
  pci_cap_saved_state *st = pci_find_saved_ext_cap(dev, PCI_EXT_CAP_ID_VC);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->cap.size, 12u);
  put32(fns[fn], 0x100 + 32, 0x81000000);  // VC1 enabled, id 1
  ASSERT_EQ(pci_save_state(dev), 0);
  // The enable bit survives a reset in hardware; the rest comes back.
  put32(fns[fn], 0x100 + 32, 0x80000000);
  pci_restore_state(dev);
  EXPECT_EQ(get32(fns[fn], 0x100 + 32), 0x81000000u);
  // The capability grew a VC since the buffer was sized: nothing restored.
  ASSERT_EQ(pci_save_state(dev), 0);
  put32(fns[fn], 0x100 + PCI_VC_PORT_CAP1, 2);
  put32(fns[fn], 0x100 + 32, 0);
  pci_restore_state(dev);
  EXPECT_TRUE(logged("VC save buffer size does not match @0x100"));
  EXPECT_EQ(get32(fns[fn], 0x100 + 32), 0u);
}

// ---- Resets and ACS ----------------------------------------------------------------

TEST_F(PciDev, ResetMethodsByWhatTheDeviceOffers) {
  // Behind a bridge: one function alone, and a bus with two functions.
  int br = add_bridge(0);
  int alone = add_fn(0, 0x002a168c, 0x028000, 0, br);
  int br2 = add_bridge(PCI_DEVFN(1, 0));
  int f0 = add_fn(0, 0x002a168c, 0x028000, 0x80, br2);
  int f1 = add_fn(1, 0x002a168c, 0x028000, 0x80, br2);
  scan();
  EXPECT_EQ(pci_probe_reset_function(dev_of(f0)), -ENOTTY);
  EXPECT_EQ(pci_reset_function(dev_of(f1)), -ENOTTY);
  // The sole function gets the secondary bus reset: 2 ms pulse, 1000 ms wait.
  pci_dev *dev = dev_of(alone);
  put16(fns[alone], PCI_COMMAND, PCI_COMMAND_MEMORY);
  EXPECT_EQ(pci_probe_reset_function(dev), 0);
  writes.clear();
  sleeps.clear();
  ASSERT_EQ(pci_reset_function(dev), 0);
  EXPECT_EQ(sleeps, (std::vector<unsigned>{2, 1000}));
  std::vector<u32> ctl;
  for (auto &w : writes)
    if (w.fn == br && w.where == PCI_BRIDGE_CONTROL)
      ctl.push_back(w.val & PCI_BRIDGE_CTL_BUS_RESET);
  EXPECT_EQ(ctl, (std::vector<u32>{PCI_BRIDGE_CTL_BUS_RESET, 0}));
  EXPECT_EQ(get16(fns[alone], PCI_COMMAND), PCI_COMMAND_MEMORY);  // restored
  // A quirk's no-bus-reset flag takes that method away.
  dev->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET;
  EXPECT_EQ(pci_probe_reset_function(dev), -ENOTTY);
  EXPECT_EQ(pci_probe_reset_bus(dev->bus), -ENOTTY);
  dev->dev_flags &= ~PCI_DEV_FLAGS_NO_BUS_RESET;
  sleeps.clear();
  EXPECT_EQ(pci_reset_bus(dev->bus), 0);
  EXPECT_EQ(sleeps, (std::vector<unsigned>{2, 1000}));
  // A bus reset quiets every function of the bus first and restores each.
  for (int fn : {f0, f1})
    put16(fns[fn], PCI_COMMAND, PCI_COMMAND_MEMORY);
  writes.clear();
  ASSERT_EQ(pci_reset_bus(dev_of(f0)->bus), 0);
  for (int fn : {f0, f1}) {
    std::vector<u32> cmd;
    for (auto &w : writes)
      if (w.fn == fn && w.where == PCI_COMMAND)
        cmd.push_back(w.val);
    EXPECT_EQ(cmd, (std::vector<u32>{PCI_COMMAND_INTX_DISABLE, PCI_COMMAND_MEMORY})) << fn;
  }
}

TEST_F(PciDev, QuirkedCardGetsNoBusReset) {
  // 168c:0030 does not come back from a secondary bus reset: its fixup
  // takes that method away, and nothing else applies to it here.
  int br = add_bridge(0);
  int card = add_fn(0, 0x0030168c, 0x028000, 0, br);
  scan();
  pci_dev *dev = dev_of(card);
  EXPECT_TRUE(dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET);
  writes.clear();
  EXPECT_EQ(pci_reset_function(dev), -ENOTTY);
  EXPECT_EQ(pci_reset_bus(dev->bus), -ENOTTY);
  for (auto &w : writes)
    EXPECT_FALSE(w.where == PCI_BRIDGE_CONTROL && (w.val & PCI_BRIDGE_CTL_BUS_RESET));
}

TEST_F(PciDev, NoFlrFlagFallsThroughToPowerManagementReset) {
  int fn = add_fn(0);
  add_pcie(fn, PCI_EXP_TYPE_ENDPOINT, PCI_EXP_DEVCAP_FLR);
  add_pm(fn, 3);
  pci_dev *dev = (scan(), dev_of(fn));
  dev->dev_flags |= PCI_DEV_FLAGS_NO_FLR_RESET;
  dev->current_state = PCI_D0;
  writes.clear();
  sleeps.clear();
  ASSERT_EQ(__pci_reset_function_locked(dev), 0);
  std::vector<u32> pm;
  for (auto &w : writes) {
    EXPECT_FALSE(w.where == 0x40 + PCI_EXP_DEVCTL && (w.val & PCI_EXP_DEVCTL_BCR_FLR));
    if (w.where == 0x60 + PCI_PM_CTRL)
      pm.push_back(w.val & 3);
  }
  EXPECT_EQ(pm, (std::vector<u32>{PCI_D3hot, PCI_D0}));
  EXPECT_EQ(sleeps, (std::vector<unsigned>{10, 10}));
  // The D3hot trip needs the device in D0.
  dev->current_state = PCI_D3hot;
  EXPECT_EQ(__pci_reset_function_locked(dev), -EINVAL);
}

TEST_F(PciDev, SilentFunctionAfterFlrIsWaitedForThenGivenUp) {
  int fn = add_fn(0);
  add_pcie(fn, PCI_EXP_TYPE_ENDPOINT, PCI_EXP_DEVCAP_FLR);
  fns[fn].die_on_flr = true;
  pci_dev *dev = (scan(), dev_of(fn));
  sleeps.clear();
  pcie_flr(dev);
  std::vector<unsigned> want{100};
  for (unsigned d = 1; d <= 32768; d *= 2)
    want.push_back(d);
  EXPECT_EQ(sleeps, want);
  EXPECT_FALSE(logged("not ready 611ms after FLR"));
  EXPECT_TRUE(logged("not ready 1123ms after FLR; waiting"));
  EXPECT_TRUE(logged("not ready 65635ms after FLR; giving up"));
}

TEST_F(PciDev, PendingTransactionsWaitedFor700ms) {
  int fn = add_fn(0);
  add_pcie(fn, PCI_EXP_TYPE_ENDPOINT, PCI_EXP_DEVCAP_FLR);
  put16(fns[fn], 0x40 + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);  // never drains
  pci_dev *dev = (scan(), dev_of(fn));
  sleeps.clear();
  EXPECT_EQ(pci_wait_for_pending_transaction(dev), 0);
  EXPECT_EQ(sleeps, (std::vector<unsigned>{100, 200, 400}));
  pcie_flr(dev);
  EXPECT_TRUE(logged("timed out waiting for pending transaction; performing function level reset anyway"));
}

TEST_F(PciDev, AcsByPortType) {
  int rp = add_bridge(0);
  add_pcie(rp, PCI_EXP_TYPE_ROOT_PORT);
  int ep = add_fn(0, 0x002a168c, 0x028000, 0, rp);
  add_pcie(ep, PCI_EXP_TYPE_ENDPOINT);
  scan();
  pci_dev *port = dev_of(rp), *dev = dev_of(ep);
  EXPECT_TRUE(pci_acs_enabled(dev, PCI_ACS_RR | PCI_ACS_CR));   // single function
  EXPECT_FALSE(pci_acs_enabled(port, PCI_ACS_RR | PCI_ACS_CR));  // no capability
  EXPECT_FALSE(pci_acs_path_enabled(dev, nullptr, PCI_ACS_RR));
  EXPECT_TRUE(pci_acs_path_enabled(dev, dev, PCI_ACS_RR));
  // With the capability the port's control register decides; enabling sets
  // what the capability offers of SV, RR, CR and UF.
  put_ext(rp, 0x100, PCI_EXT_CAP_ID_ACS, 0);
  put16(fns[rp], 0x100 + PCI_ACS_CAP, PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_TB);
  fns[rp].wmask[(0x100 + PCI_ACS_CAP) / 4] = 0xffff0000;
  port->cfg_size = 4096;
  EXPECT_FALSE(pci_acs_enabled(port, PCI_ACS_RR | PCI_ACS_CR));
  pci_request_acs();
  pci_enable_acs(port);
  pci_acs_enable = false;
  EXPECT_EQ(get16(fns[rp], 0x100 + PCI_ACS_CTRL), PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR);
  EXPECT_TRUE(pci_acs_enabled(port, PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF));  // UF not offered
  EXPECT_FALSE(pci_acs_enabled(port, PCI_ACS_EC));  // egress control is always asked
  EXPECT_TRUE(pci_acs_path_enabled(dev, nullptr, PCI_ACS_RR));
}

// ---- Payload policies ----------------------------------------------------------------

struct PayloadCase {
  pcie_bus_config_types policy;
  u32 port_mpss, dev_mpss;
  u16 port_mps, dev_mps;  // DEVCTL payload fields before
  int want_port, want_dev;
  const char *message;
};

TEST_F(PciDev, PayloadPolicies) {
  const PayloadCase cases[] = {
      {PCIE_BUS_DEFAULT, 1, 1, 1, 0, 256, 256, "Max Payload Size set to 256 (was 128, max 256)"},
      {PCIE_BUS_DEFAULT, 1, 0, 1, 0, 256, 128, "can't set Max Payload Size to 256"},
      {PCIE_BUS_TUNE_OFF, 1, 1, 1, 0, 256, 128, "Max Payload Size 128, but upstream 0000:00:00.0 set to 256"},
      {PCIE_BUS_SAFE, 2, 0, 2, 0, 128, 128, "Max Payload Size set to  128/ 128 (was  128)"},
      {PCIE_BUS_PERF, 1, 2, 1, 0, 256, 256, "Max Payload Size set to  256/ 512 (was  128), Max Read Rq  256"},
      {PCIE_BUS_PEER2PEER, 2, 2, 2, 2, 128, 128, "Max Payload Size set to  128/ 512 (was  512)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    TearDown();
    host_bridge = nullptr;
    SetUp();
    pcie_bus_config = c.policy;
    int rp = add_bridge(0);
    add_pcie(rp, PCI_EXP_TYPE_ROOT_PORT, c.port_mpss, static_cast<u16>(c.port_mps << 5));
    int ep = add_fn(0, 0x002a168c, 0x028000, 0, rp);
    add_pcie(ep, PCI_EXP_TYPE_ENDPOINT, c.dev_mpss, static_cast<u16>(c.dev_mps << 5 | 2 << 12));
    pci_bus *root = scan();
    pci_bus *child;
    list_for_each_entry(child, &root->children, node) pcie_bus_configure_settings(child);
    EXPECT_EQ(pcie_get_mps(dev_of(rp)), c.want_port);
    EXPECT_EQ(pcie_get_mps(dev_of(ep)), c.want_dev);
    EXPECT_TRUE(logged(c.message)) << log_text();
  }
}

TEST_F(PciDev, ExtendedTagsAndRelaxedOrdering) {
  int rp = add_bridge(0);
  add_pcie(rp, PCI_EXP_TYPE_ROOT_PORT);
  int on = add_fn(0, 0x002a168c, 0x028000, 0, rp);
  add_pcie(on, PCI_EXP_TYPE_ENDPOINT, PCI_EXP_DEVCAP_EXT_TAG, PCI_EXP_DEVCTL_EXT_TAG | PCI_EXP_DEVCTL_RELAX_EN);
  int off = add_fn(PCI_DEVFN(1, 0), 0x002a168c, 0x028000, 0, rp);
  add_pcie(off, PCI_EXP_TYPE_ENDPOINT, PCI_EXP_DEVCAP_EXT_TAG);
  scan(/*no_ext_tags=*/true);
  // Only the device that had the bit set was told so.
  EXPECT_EQ(std::string(log_text()).find("disabling Extended Tags"), log_text().rfind("disabling Extended Tags"));
  EXPECT_TRUE(logged("0000:01:00.0: disabling Extended Tags"));
  EXPECT_FALSE(get16(fns[on], 0x40 + PCI_EXP_DEVCTL) & PCI_EXP_DEVCTL_EXT_TAG);
  EXPECT_FALSE(logged("enabling Extended Tags"));
  // Relaxed Ordering stays unless the root port cannot take it.
  pci_dev *dev = dev_of(on);
  EXPECT_EQ(pcie_relaxed_ordering_enabled(dev), 1);
  dev_of(rp)->dev_flags |= PCI_DEV_FLAGS_NO_RELAXED_ORDERING;
  pci_host_bridge *hb = pci_find_host_bridge(dev->bus);
  hb->no_ext_tags = false;
  pci_configure_device_pcie(dev);
  EXPECT_EQ(pcie_relaxed_ordering_enabled(dev), 0);
  EXPECT_TRUE(logged("Disable Relaxed Ordering because the Root Port didn't support it"));
  EXPECT_TRUE(logged("enabling Extended Tags"));
}

// The configuration file moves an unaligned range in the widest aligned
// accesses, byte 0 of each first, and is clipped at the readable size.
TEST_F(PciDev, ConfigFileAccessesByWidthAndClip) {
  int fn = add_fn(0);
  for (int d = 0x40 / 4; d < 0x50 / 4; d++)
    fns[fn].wmask[d] = ~0u;
  pci_dev *dev = (scan(), dev_of(fn));
  u8 out[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  writes.clear();
  ASSERT_EQ(pci_config_access(dev, out, 0x41, sizeof out, 256, true), 10);
  const int expected[][2] = {{0x41, 1}, {0x42, 2}, {0x44, 4}, {0x48, 2}, {0x4a, 1}};
  ASSERT_EQ(writes.size(), std::size(expected));
  for (size_t i = 0; i < writes.size(); i++) {
    EXPECT_EQ(writes[i].where, expected[i][0]) << i;
    EXPECT_EQ(writes[i].size, expected[i][1]) << i;
  }
  EXPECT_EQ(memcmp(&fns[fn].cfg[0x41], out, sizeof out), 0);
  EXPECT_EQ(get32(fns[fn], 0x44), 0x07060504u);

  u8 in[10] = {};
  ASSERT_EQ(pci_config_access(dev, in, 0x41, sizeof in, 256, false), 10);
  EXPECT_EQ(memcmp(in, out, sizeof in), 0);
  for (const auto &e : expected)
    EXPECT_EQ(fns[fn].reads[e[0]], 1) << e[0];

  // At, past and far past the end of what the opener may see.
  u8 tail[16];
  EXPECT_EQ(pci_config_access(dev, tail, 60, sizeof tail, 64, false), 4);
  EXPECT_EQ(pci_config_access(dev, tail, 64, sizeof tail, 64, false), 0);
  EXPECT_EQ(pci_config_access(dev, tail, 1 << 20, sizeof tail, 64, false), 0);
  EXPECT_EQ(pci_config_access(dev, tail, -1, sizeof tail, 64, false), 0);
}

}  // namespace
}  // namespace zavik
