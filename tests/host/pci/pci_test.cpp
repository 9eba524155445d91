// The PCI core over the real device model on a fake host controller: a
// table of functions, each with its own configuration space whose writable
// bits are those of real BARs, bridge windows and bus-number registers, and
// which answers on the bus number its bridges currently route to it.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include <asm/pci.h>
#include <host/printk.h>
#include <zavik/dumpable.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/ioport.h>
#include <zavik/jiffies.h>
#include <zavik/panic.h>
#include <zavik/pci.h>
#include <zavik/radix-tree.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include "../../../drivers/pci/pci.h"

namespace zavik {

// What the other stand-ins of kernel/unbuilt.cpp reach; no PCI path does.
char core_pattern[] = "core";
int suid_dumpable;
unsigned long get_taint() { return 0; }
const char *print_tainted() { return "Not tainted"; }
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned>(j * 10); }
unsigned long __msecs_to_jiffies(unsigned int m) { return m / 10; }
file *fget(unsigned int) { return nullptr; }

// Virtual time of the retry wait: every sleep advances it.
int fake_now_ms;
void msleep(unsigned int msecs) { fake_now_ms += static_cast<int>(msecs); }

namespace {

struct FakeFn {
  int parent = -1;  // index of the bridge it sits behind; -1: the root bus
  unsigned devfn = 0;
  u8 cfg[4096] = {};
  u32 wmask[1024] = {};       // writable bits of each dword
  bool mirror = false;        // the space past 256 bytes repeats the first 256
  int retry_until_ms = 0;     // answers vendor 0x0001 until then
  int vendor_reads = 0;
};

std::vector<FakeFn> fns;
int fake_calls;

void put32(FakeFn &f, int off, u32 v) {
  for (int i = 0; i < 4; i++)
    f.cfg[off + i] = static_cast<u8>(v >> (8 * i));
}
u32 get32(const FakeFn &f, int off) {
  return f.cfg[off] | f.cfg[off + 1] << 8 | f.cfg[off + 2] << 16 | static_cast<u32>(f.cfg[off + 3]) << 24;
}
u16 get16(const FakeFn &f, int off) { return static_cast<u16>(f.cfg[off] | f.cfg[off + 1] << 8); }

// The bus number a function answers on: the root bus, or the secondary bus
// its bridge currently forwards to; -1 while unreachable.
int bus_of(const FakeFn &f) {
  if (f.parent < 0)
    return 0;
  const FakeFn &br = fns[f.parent];
  if (bus_of(br) < 0)
    return -1;
  int sec = br.cfg[PCI_SECONDARY_BUS];
  return sec ? sec : -1;
}

FakeFn *find_fn(int busnr, unsigned devfn) {
  for (FakeFn &f : fns) {
    if (f.devfn == devfn && bus_of(f) == busnr)
      return &f;
  }
  return nullptr;
}

int fake_read(pci_bus *bus, unsigned devfn, int where, int size, u32 *val) {
  fake_calls++;
  FakeFn *f = find_fn(bus->number, devfn);
  if (!f) {
    *val = ~0u;
    return PCIBIOS_DEVICE_NOT_FOUND;
  }
  if (where == PCI_VENDOR_ID)
    f->vendor_reads++;
  if (where < 4 && fake_now_ms < f->retry_until_ms) {
    *val = (get16(*f, 2) << 16 | 0x0001) >> (8 * where);
    return PCIBIOS_SUCCESSFUL;
  }
  int off = f->mirror ? (where & 0xff) : where;
  u32 v = 0;
  for (int i = 0; i < size; i++)
    v |= static_cast<u32>(f->cfg[off + i]) << (8 * i);
  *val = v;
  return PCIBIOS_SUCCESSFUL;
}

int fake_write(pci_bus *bus, unsigned devfn, int where, int size, u32 val) {
  fake_calls++;
  FakeFn *f = find_fn(bus->number, devfn);
  if (!f)
    return PCIBIOS_DEVICE_NOT_FOUND;
  for (int i = 0; i < size; i++) {
    int b = where + i;
    u8 m = static_cast<u8>(f->wmask[b / 4] >> (8 * (b & 3)));
    f->cfg[b] = static_cast<u8>((f->cfg[b] & ~m) | (static_cast<u8>(val >> (8 * i)) & m));
  }
  return PCIBIOS_SUCCESSFUL;
}

pci_ops fake_ops = {nullptr, nullptr, nullptr, fake_read, fake_write};

// A function with a header of the given type and class.
int add_fn(unsigned devfn, u32 id, u32 class_, u8 hdr, int parent = -1) {
  fns.emplace_back();
  FakeFn &f = fns.back();
  f.devfn = devfn;
  f.parent = parent;
  put32(f, PCI_VENDOR_ID, id);
  put32(f, PCI_CLASS_REVISION, class_ << 8 | 0x01);
  f.cfg[PCI_HEADER_TYPE] = hdr;
  f.wmask[PCI_COMMAND / 4] = 0x00000407;
  f.wmask[PCI_INTERRUPT_LINE / 4] = 0x000000ff;
  return static_cast<int>(fns.size() - 1);
}

// A BAR of a power-of-two size: its address bits above the size are writable.
void set_bar(int fn, int bar, u64 size, u32 type_bits, u32 value = 0) {
  FakeFn &f = fns[fn];
  int reg = PCI_BASE_ADDRESS_0 + 4 * bar;
  u64 mask = ~(size - 1);
  u32 low_type = (type_bits & PCI_BASE_ADDRESS_SPACE_IO) ? 0x3 : 0xf;
  f.wmask[reg / 4] = static_cast<u32>(mask) & ~low_type;
  put32(f, reg, (value & ~low_type) | type_bits);
  if ((type_bits & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64)
    f.wmask[reg / 4 + 1] = static_cast<u32>(mask >> 32);
}

// A PCI-to-PCI bridge with the bus numbers firmware left in it.
int add_bridge(unsigned devfn, u8 pri, u8 sec, u8 sub, int parent = -1, bool pref = true) {
  int fn = add_fn(devfn, 0x00011234, 0x060400, PCI_HEADER_TYPE_BRIDGE, parent);
  FakeFn &f = fns[fn];
  put32(f, PCI_PRIMARY_BUS, pri | sec << 8 | sub << 16);
  f.wmask[PCI_PRIMARY_BUS / 4] = 0xffffffff;
  f.wmask[PCI_IO_BASE / 4] = 0x0000f0f0;
  f.wmask[PCI_MEMORY_BASE / 4] = 0xfff0fff0;
  f.wmask[PCI_PREF_MEMORY_BASE / 4] = pref ? 0xfff0fff0 : 0;
  f.wmask[PCI_BRIDGE_CONTROL / 4] = 0xffff00ff;
  return fn;
}

// A PCI Express capability at 0x40.
void add_pcie_cap(int fn, int type, u16 extra_flags = 0, u32 sltcap = 0) {
  FakeFn &f = fns[fn];
  f.cfg[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
  f.cfg[PCI_CAPABILITY_LIST] = 0x40;
  f.cfg[0x40] = PCI_CAP_ID_EXP;
  f.cfg[0x41] = 0;
  u16 flags = static_cast<u16>(type << 4 | 2 | extra_flags);
  f.cfg[0x42] = flags & 0xff;
  f.cfg[0x43] = flags >> 8;
  put32(f, 0x40 + PCI_EXP_SLTCAP, sltcap);
}

void reset_world() {
  fns.clear();
  fake_now_ms = 0;
  fake_calls = 0;
}

std::string log_text() { return host::printk_messages.text; }
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
    n++;
  return n;
}

class PciCore : public ::testing::Test {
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
    reset_world();
    ctrl.mem_resource = &ctrl_mem;
    ctrl.io_resource = &ctrl_io;
  }
  // Root buses a case left registered would make the next case's scan of
  // bus 0 fail when the cases run in one program.
  void TearDown() override {
    while (pci_bus *b = pci_find_next_bus(nullptr)) {
      pci_stop_root_bus(b);
      pci_remove_root_bus(b);
    }
  }

  // Scans a root bus over the fake controller with the given windows.
  pci_bus *scan(std::vector<std::pair<resource *, resource_size_t>> windows = {}) {
    pci_host_bridge *bridge = pci_alloc_host_bridge(0);
    EXPECT_NE(bridge, nullptr);
    for (auto &w : windows)
      pci_add_resource_offset(&bridge->windows, w.first, w.second);
    bridge->sysdata = &ctrl;
    bridge->ops = &fake_ops;
    bridge->busnr = 0;
    bridge->swizzle_irq = pci_common_swizzle;
    bridge->map_irq = [](const pci_dev *, u8 slot, u8 pin) { return slot == 0 && pin == 1 ? 40 : -1; };
    EXPECT_EQ(pci_scan_root_bus_bridge(bridge), 0);
    host_bridge = bridge;
    return bridge->bus;
  }

  pci_dev *dev_at(pci_bus *bus, unsigned devfn) {
    pci_dev *d = pci_get_slot(bus, devfn);
    pci_dev_put(d);
    return d;
  }

  // The controller record the buses point at; its windows start at 0, so
  // the alignment hook moves nothing.
  resource ctrl_mem = {0, 0xffffffff, "mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  resource ctrl_io = {0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  pci_controller ctrl{};
  pci_host_bridge *host_bridge = nullptr;
};

// ---- Configuration access ---------------------------------------------------------

TEST_F(PciCore, MisalignedAccessIsRefusedUntouched) {
  add_fn(0, 0x12345678, 0x020000, 0);
  pci_bus *bus = scan();
  int before = fake_calls;
  u16 w = 0xbeef;
  u32 d = 0xdeadbeef;
  EXPECT_EQ(pci_bus_read_config_word(bus, 0, 3, &w), PCIBIOS_BAD_REGISTER_NUMBER);
  EXPECT_EQ(pci_bus_read_config_dword(bus, 0, 2, &d), PCIBIOS_BAD_REGISTER_NUMBER);
  EXPECT_EQ(pci_bus_write_config_word(bus, 0, 5, 1), PCIBIOS_BAD_REGISTER_NUMBER);
  EXPECT_EQ(w, 0xbeef);
  EXPECT_EQ(d, 0xdeadbeefu);
  EXPECT_EQ(fake_calls, before);  // the controller never saw them
  u8 b;
  EXPECT_EQ(pci_bus_read_config_byte(bus, 0, 3, &b), 0);
  EXPECT_EQ(b, 0x12);
  // The user path: -EINVAL, and a device its controller cannot reach reads
  // all ones with -ENODEV.
  pci_dev *dev = dev_at(bus, 0);
  EXPECT_EQ(pci_user_read_config_word(dev, 1, &w), -EINVAL);
  fns.clear();
  EXPECT_EQ(pci_user_read_config_dword(dev, 0, &d), -ENODEV);
  EXPECT_EQ(d, 0xffffffffu);
}

TEST_F(PciCore, ResultCodesToErrorNumbers) {
  const struct {
    int code, err;
  } cases[] = {{0, 0}, {-5, -5}, {0x81, -2}, {0x82, -34}, {0x83, -25}, {0x84, -34}, {0x85, -34},
               {0x86, -19}, {0x87, -14}, {0x88, -5}, {0x89, -28}, {0x8a, -34}, {0x1000, -34}};
  for (auto &c : cases)
    EXPECT_EQ(pcibios_err_to_errno(c.code), c.err) << std::hex << c.code;
}

u32 mapped_space[64];
void __iomem *map_fake(pci_bus *, unsigned int devfn, int where) {
  return devfn == 0 ? reinterpret_cast<u8 *>(mapped_space) + where : nullptr;
}

TEST_F(PciCore, GenericSubWordWriteKeepsTheWordAndIsRateLimited) {
  pci_ops mapped = {nullptr, nullptr, map_fake, pci_generic_config_read32, pci_generic_config_write32};
  pci_bus bus{};
  bus.ops = &mapped;
  bus.sysdata = &ctrl;
  bus.dev.init_name = "0000:00";
  jiffies = 1000;
  mapped_space[1] = 0x12345678;
  ASSERT_EQ(pci_generic_config_write32(&bus, 0, 0x06, 1, 0xab), 0);
  EXPECT_EQ(mapped_space[1], 0x12ab5678u);
  u32 v;
  ASSERT_EQ(pci_generic_config_read32(&bus, 0, 0x06, 1, &v), 0);
  EXPECT_EQ(v, 0xabu);
  EXPECT_EQ(pci_generic_config_read32(&bus, 8, 0, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
  EXPECT_EQ(v, 0xffffffffu);
  EXPECT_NE(log_text().find("1-byte config write to 0000:00:00.0 offset 0x6 may corrupt adjacent RW1C bits"),
            std::string::npos);
  for (int i = 0; i < 11; i++)
    (void)pci_generic_config_write32(&bus, 0, 0x04, 2, 0x1111);
  EXPECT_EQ(mapped_space[1], 0x12ab1111u);
  // Ten reports within the five seconds: the eleventh and later are dropped.
  EXPECT_EQ(count(log_text(), "may corrupt adjacent RW1C bits"), 10u);
}

TEST_F(PciCore, PcieCapabilityRegistersByPortType) {
  const struct {
    int type;
    u16 flags;
    int pos;
    u16 want;
  } cases[] = {
      {PCI_EXP_TYPE_ROOT_PORT, 0, PCI_EXP_SLTSTA, 0x40},     // no slot: always occupied
      {PCI_EXP_TYPE_ENDPOINT, 0, PCI_EXP_SLTSTA, 0},         // no slot registers
      {PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_FLAGS_SLOT, PCI_EXP_SLTSTA, 0x1234},
      {PCI_EXP_TYPE_ENDPOINT, 0, PCI_EXP_DEVSTA, 0x1234},
      {PCI_EXP_TYPE_RC_END, 0, PCI_EXP_LNKSTA, 0},           // no link
      {PCI_EXP_TYPE_RC_EC, 0, PCI_EXP_RTCTL, 0x1234},
  };
  for (auto &c : cases) {
    reset_world();
    int fn = add_fn(0, 0x12345678, 0x060400, 0);
    add_pcie_cap(fn, c.type, c.flags);
    for (int off = 0x42 + 2; off < 0x40 + 0x34; off += 2) {
      fns[fn].cfg[off] = 0x34;
      fns[fn].cfg[off + 1] = 0x12;
    }
    fns[fn].cfg[0x42] = static_cast<u8>(c.type << 4 | 1 | (c.flags & 0xff));  // version 1
    fns[fn].cfg[0x43] = static_cast<u8>(c.flags >> 8);
    pci_bus bus{};
    bus.ops = &fake_ops;
    pci_dev dev{};
    dev.bus = &bus;
    dev.pcie_cap = 0x40;
    dev.pcie_flags_reg = get16(fns[fn], 0x42);
    u16 v = 0xffff;
    EXPECT_EQ(pcie_capability_read_word(&dev, c.pos, &v), 0);
    EXPECT_EQ(v, c.want) << c.type << " " << c.pos;
    u32 d = 0xffffffff;
    EXPECT_EQ(pcie_capability_read_dword(&dev, PCI_EXP_DEVCAP2, &d), 0);  // version 1: none
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(pcie_capability_read_word(&dev, 3, &v), -EINVAL);
  }
}

TEST_F(PciCore, BlockedUserAccess) {
  pci_dev dev{};
  pci_cfg_access_lock(&dev);
  EXPECT_TRUE(dev.block_cfg_access);
  EXPECT_FALSE(pci_cfg_access_trylock(&dev));
  pci_cfg_access_unlock(&dev);
  EXPECT_FALSE(dev.block_cfg_access);
  EXPECT_TRUE(pci_cfg_access_trylock(&dev));
  pci_cfg_access_unlock(&dev);
}

// ---- Discovery ----------------------------------------------------------------------

TEST_F(PciCore, RetryingDeviceIsWaitedFor) {
  int fn = add_fn(0, 0x0030168c, 0x028000, 0);
  fns[fn].retry_until_ms = 3000;
  pci_bus *bus = scan();
  ASSERT_NE(dev_at(bus, 0), nullptr);
  std::string log = log_text();
  EXPECT_NE(log.find("pci 0000:00:00.0: not ready after 1023ms; waiting"), std::string::npos);
  EXPECT_NE(log.find("pci 0000:00:00.0: not ready after 2047ms; waiting"), std::string::npos);
  EXPECT_NE(log.find("pci 0000:00:00.0: ready after 4095ms"), std::string::npos);
  EXPECT_EQ(count(log, "not ready after"), 2u);
  EXPECT_EQ(fake_now_ms, 4095);

  // One that never gets ready is given up after the 65.5 s of sleeps.
  reset_world();
  host::reset_printk();
  u32 id;
  fn = add_fn(0, 0x0030168c, 0x028000, 0);
  fns[fn].retry_until_ms = 1 << 30;
  EXPECT_FALSE(pci_bus_read_dev_vendor_id(bus, 0, &id, 60000));
  EXPECT_NE(log_text().find("not ready after 65535ms; giving up"), std::string::npos);
}

TEST_F(PciCore, BarSizing) {
  // Two windows map one CPU range to two bus ranges: a BAR in the second
  // translates to a CPU address that maps back through the first.
  resource w1 = {0x40000000, 0x4fffffff, "w1", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  resource w2 = {0x40000000, 0x4fffffff, "w2", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  int fn = add_fn(0, 0x0030168c, 0x028000, 0);
  set_bar(fn, 0, 0x1000, 0);                                  // 32-bit memory, 4 KiB
  set_bar(fn, 2, 8ull << 30, PCI_BASE_ADDRESS_MEM_TYPE_64);   // 64-bit, 8 GiB
  set_bar(fn, 4, 0x1000, 0, 0x28000000);                      // in w2's bus range
  set_bar(fn, 5, 0x100, PCI_BASE_ADDRESS_SPACE_IO);           // 256 ports
  pci_bus *bus = scan({{&w1, 0x30000000}, {&w2, 0x20000000}});
  pci_dev *dev = dev_at(bus, 0);
  ASSERT_NE(dev, nullptr);
  const struct {
    int bar;
    unsigned long flags;
    resource_size_t start, end;
  } want[] = {
      {0, IORESOURCE_MEM | IORESOURCE_SIZEALIGN, 0, 0xfff},
      {1, 0, 0, 0},  // unimplemented
      {2, IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_SIZEALIGN | IORESOURCE_UNSET | IORESOURCE_DISABLED | 0x4, 0,
       0},
      {4, IORESOURCE_MEM | IORESOURCE_SIZEALIGN | IORESOURCE_UNSET, 0, 0xfff},
      {5, IORESOURCE_IO | IORESOURCE_SIZEALIGN | 0x1, 0, 0xff},
  };
  for (auto &w : want) {
    const resource &r = dev->resource[w.bar];
    EXPECT_EQ(r.flags, w.flags) << w.bar;
    EXPECT_EQ(r.start, w.start) << w.bar;
    EXPECT_EQ(r.end, w.end) << w.bar;
  }
  std::string log = log_text();
  EXPECT_NE(log.find("reg 0x18: can't handle BAR larger than 4GB (size 0x1ffffffff)"), std::string::npos);
  EXPECT_NE(log.find("reg 0x20: initial BAR value 0x28000000 invalid"), std::string::npos);
  // Every BAR got its original value back.
  EXPECT_EQ(get32(fns[fn], 0x20), 0x28000000u);
  EXPECT_EQ(get32(fns[fn], 0x10), 0u);
}

TEST_F(PciCore, HeaderAndClassMismatchKeepsTheDeviceWithoutClass) {
  add_fn(0, 0x00011234, 0x060400, PCI_HEADER_TYPE_NORMAL);
  add_fn(8, 0x00021234, 0x020000, 0x7f);  // unknown header type: dropped
  pci_bus *bus = scan();
  pci_dev *dev = dev_at(bus, 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->class_, 0u);
  EXPECT_EQ(dev_at(bus, 8), nullptr);
  std::string log = log_text();
  EXPECT_NE(log.find("pci 0000:00:00.0: ignoring class 0x060400 (doesn't match header type 00)"), std::string::npos);
  EXPECT_NE(log.find("pci 0000:00:01.0: unknown header type 7f, ignoring device"), std::string::npos);
}

TEST_F(PciCore, ExtendedSpaceThatMirrorsIsNotExtended) {
  int a = add_fn(0, 0x00011234, 0x020000, 0);
  add_pcie_cap(a, PCI_EXP_TYPE_ENDPOINT);
  fns[a].mirror = true;
  int b = add_fn(8, 0x00021234, 0x020000, 0);
  add_pcie_cap(b, PCI_EXP_TYPE_ENDPOINT);
  put32(fns[b], 0x100, 0x00010001);  // an extended capability header
  int c = add_fn(16, 0x00031234, 0x020000, 0);  // conventional PCI
  pci_bus *bus = scan();
  EXPECT_EQ(dev_at(bus, 0)->cfg_size, 256);
  EXPECT_EQ(dev_at(bus, 8)->cfg_size, 4096);
  EXPECT_EQ(dev_at(bus, 16)->cfg_size, 256);
  (void)c;
}

TEST_F(PciCore, BusBelowARootPortIsProbedAtDeviceZeroOnly) {
  int rp = add_bridge(0, 0, 0, 0);
  add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT);
  int d0 = add_fn(0, 0x0030168c, 0x028000, 0, rp);
  int d1 = add_fn(8, 0x0031168c, 0x028000, 0, rp);
  pci_bus *bus = scan();
  pci_dev *port = dev_at(bus, 0);
  ASSERT_NE(port, nullptr);
  ASSERT_NE(port->subordinate, nullptr);
  EXPECT_TRUE(port->has_secondary_link);
  EXPECT_EQ(port->subordinate->number, 1);
  EXPECT_NE(dev_at(port->subordinate, 0), nullptr);
  EXPECT_EQ(dev_at(port->subordinate, 8), nullptr);
  EXPECT_GT(fns[d0].vendor_reads, 0);
  EXPECT_EQ(fns[d1].vendor_reads, 0);  // never asked

  // The walk visits a bridge before what is behind it.
  std::vector<std::string> seen;
  pci_walk_bus(bus, [](pci_dev *d, void *data) {
    static_cast<std::vector<std::string> *>(data)->push_back(pci_name(d));
    return 0;
  }, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"0000:00:00.0", "0000:01:00.0"}));
}

TEST_F(PciCore, BridgesAreRenumbered) {
  const struct {
    u8 pri, sec, sub;
    bool invalid;
  } cases[] = {{0, 1, 1, false}, {0, 2, 1, true}, {3, 4, 5, true}};
  for (auto &c : cases) {
    reset_world();
    host::reset_printk();
    int br = add_bridge(8, c.pri, c.sec, c.sub);
    add_fn(0, 0x0030168c, 0x028000, 0, br);
    pci_bus *bus = scan();
    std::string log = log_text();
    EXPECT_NE(log.find("pci_bus 0000:00: No busn resource found for root bus, will use [bus 00-ff]"), std::string::npos)
        << log;
    char msg[96];
    snprintf(msg, sizeof(msg), "bridge configuration invalid ([bus %02x-%02x]), reconfiguring", c.sec, c.sub);
    EXPECT_EQ(log.find(msg) != std::string::npos, c.invalid) << msg;
    EXPECT_EQ(get32(fns[br], PCI_PRIMARY_BUS) & 0xffffff, 0x010100u);
    EXPECT_EQ(bus->busn_res.end, 1u);  // shrunk to the last bus used
    pci_dev *bridge = dev_at(bus, 8);
    ASSERT_NE(bridge->subordinate, nullptr);
    EXPECT_NE(dev_at(bridge->subordinate, 0), nullptr);
    pci_stop_root_bus(bus);
    pci_remove_root_bus(bus);
  }
}

TEST_F(PciCore, HotPlugBridgeReservesBusNumbers) {
  int rp = add_bridge(0, 0, 0, 0);
  add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_FLAGS_SLOT, PCI_EXP_SLTCAP_HPC);
  pci_hotplug_bus_size = 8;
  pci_bus *bus = scan();
  pci_dev *port = dev_at(bus, 0);
  EXPECT_TRUE(port->is_hotplug_bridge);
  EXPECT_EQ(port->subordinate->busn_res.end, 8u);
  EXPECT_EQ(fns[rp].cfg[PCI_SUBORDINATE_BUS], 8);
}

// ---- Window sizing and assignment --------------------------------------------------------

TEST_F(PciCore, WindowsSizedForWhatIsBehindThem) {
  resource mem = {0x10000000, 0x13ffffff, "mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  resource io = {0x0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  int br = add_bridge(0, 0, 0, 0);
  int ep = add_fn(0, 0x0030168c, 0x028000, 0, br);
  set_bar(ep, 0, 1 << 20, 0);
  set_bar(ep, 1, 1 << 20, 0);
  set_bar(ep, 2, 4 << 20, 0);
  set_bar(ep, 3, 0x100, PCI_BASE_ADDRESS_SPACE_IO);
  set_bar(ep, 4, 0x800, PCI_BASE_ADDRESS_SPACE_IO);
  pci_bus *bus = scan({{&mem, 0}, {&io, 0}});
  pci_bus_size_bridges(bus);
  pci_dev *bridge = dev_at(bus, 0);
  const resource &io_win = bridge->resource[PCI_BRIDGE_RESOURCES];
  const resource &mem_win = bridge->resource[PCI_BRIDGE_RESOURCES + 1];
  // 1, 1 and 4 MiB: 6 MiB aligned to 2 MiB (the alignment is held in start).
  EXPECT_EQ(resource_size(&mem_win), 6u << 20);
  EXPECT_EQ(mem_win.start, 2u << 20);
  EXPECT_TRUE(mem_win.flags & IORESOURCE_STARTALIGN);
  EXPECT_EQ(resource_size(&io_win), 0x1000u);
  EXPECT_EQ(bridge->resource[PCI_BRIDGE_RESOURCES + 2].flags, 0u);  // nothing prefetchable: disabled

  pci_bus_assign_resources(bus);
  pci_dev *dev = dev_at(bridge->subordinate, 0);
  EXPECT_EQ(mem_win.parent, &mem);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(dev->resource[i].parent, &mem_win) << i;
    EXPECT_EQ(get32(fns[ep], PCI_BASE_ADDRESS_0 + 4 * i), dev->resource[i].start) << i;
  }
  EXPECT_EQ(dev->resource[2].start % (4 << 20), 0u);  // largest first, on its alignment
  // The bridge forwards its window.
  u32 memreg = get32(fns[br], PCI_MEMORY_BASE);
  EXPECT_EQ((memreg & 0xfff0) << 16, mem_win.start);
  EXPECT_EQ((memreg & 0xfff00000) | 0xfffff, mem_win.end);
  // Assigning the bus again leaves an enabled bridge's windows as they are;
  // assigning for that bridge itself programs them.
  bridge->enable_cnt = 1;
  put32(fns[br], PCI_MEMORY_BASE, 0);
  pci_bus_assign_resources(bus);
  EXPECT_EQ(get32(fns[br], PCI_MEMORY_BASE), 0u);
  pci_assign_unassigned_bridge_resources(bridge);
  EXPECT_EQ(get32(fns[br], PCI_MEMORY_BASE), memreg);
  bridge->enable_cnt = 0;
  // The windows live on this stack: the bus goes before they do.
  pci_stop_root_bus(bus);
  pci_remove_root_bus(bus);
}

// What assignment leaves in the bridges' registers. Bridge A has a card with
// a prefetchable 1 MiB BAR, a 4 KiB memory BAR and an 8 KiB I/O range behind
// it; bridge B a card with one 4 KiB memory BAR. Every register pair must
// decode to its window exactly, and B's unused prefetchable window must read
// closed (base above limit).
TEST_F(PciCore, BridgeRegistersHoldTheAssignedWindows) {
  resource mem = {0x10000000, 0x13ffffff, "mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  resource io = {0x0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  int a = add_bridge(0, 0, 0, 0);
  int card_a = add_fn(0, 0x0030168c, 0x028000, 0, a);
  set_bar(card_a, 0, 1 << 20, PCI_BASE_ADDRESS_MEM_PREFETCH);
  set_bar(card_a, 1, 0x1000, 0);
  set_bar(card_a, 2, 0x2000, PCI_BASE_ADDRESS_SPACE_IO);
  int b = add_bridge(8, 0, 0, 0);
  set_bar(add_fn(0, 0x0031168c, 0x028000, 0, b), 0, 0x1000, 0);
  pci_bus *bus = scan({{&mem, 0}, {&io, 0}});
  pci_bus_size_bridges(bus);
  pci_bus_assign_resources(bus);

  struct range {
    u64 base, limit;
  };
  auto io_regs = [](int fn) {
    u16 l = get16(fns[fn], PCI_IO_BASE);
    u64 upper = get32(fns[fn], PCI_IO_BASE_UPPER16);
    return range{(upper & 0xffff) << 16 | (l & 0xf0u) << 8, (upper >> 16) << 16 | (l >> 8 & 0xf0u) << 8 | 0xfff};
  };
  auto mem_regs = [](int fn, int reg) {
    u32 l = get32(fns[fn], reg);
    return range{(l & 0xfff0u) << 16, (l & 0xfff00000u) | 0xfffff};
  };
  auto holds = [](range r, const resource &w) { return r.base == w.start && r.limit == w.end; };

  pci_dev *da = dev_at(bus, 0), *db = dev_at(bus, 8);
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  const resource *wa = &da->resource[PCI_BRIDGE_RESOURCES], *wb = &db->resource[PCI_BRIDGE_RESOURCES];
  pci_dev *ca = dev_at(da->subordinate, 0);
  ASSERT_NE(ca, nullptr);

  // The prefetchable BAR is placed in A's prefetchable window.
  EXPECT_TRUE(ca->resource[0].flags & IORESOURCE_PREFETCH);
  EXPECT_EQ(ca->resource[0].parent, &wa[2]);
  EXPECT_EQ(ca->resource[1].parent, &wa[1]);
  EXPECT_EQ(ca->resource[2].parent, &wa[0]);
  EXPECT_EQ(resource_size(&wa[0]), 0x2000u);
  EXPECT_TRUE(holds(io_regs(a), wa[0])) << std::hex << get16(fns[a], PCI_IO_BASE);
  EXPECT_TRUE(holds(mem_regs(a, PCI_MEMORY_BASE), wa[1])) << std::hex << get32(fns[a], PCI_MEMORY_BASE);
  EXPECT_TRUE(holds(mem_regs(a, PCI_PREF_MEMORY_BASE), wa[2])) << std::hex << get32(fns[a], PCI_PREF_MEMORY_BASE);

  // B: a 4 KiB BAR still takes a whole 1 MiB window of its own.
  EXPECT_EQ(resource_size(&wb[1]), 1u << 20);
  EXPECT_EQ(wb[1].start % (1 << 20), 0u);
  EXPECT_TRUE(holds(mem_regs(b, PCI_MEMORY_BASE), wb[1])) << std::hex << get32(fns[b], PCI_MEMORY_BASE);
  EXPECT_TRUE(wb[1].end < wa[1].start || wa[1].end < wb[1].start);
  EXPECT_EQ(wb[2].flags, 0u);
  range closed = mem_regs(b, PCI_PREF_MEMORY_BASE);
  EXPECT_GT(closed.base, closed.limit) << std::hex << get32(fns[b], PCI_PREF_MEMORY_BASE);
  range no_io = io_regs(b);
  EXPECT_GT(no_io.base, no_io.limit) << std::hex << get16(fns[b], PCI_IO_BASE);
  pci_stop_root_bus(bus);
  pci_remove_root_bus(bus);
}

TEST_F(PciCore, EmptyHotPlugBridgeGetsReservations) {
  const struct {
    bool pref;
    resource_size_t mem, prefmem;
  } cases[] = {{true, 2 << 20, 2 << 20}, {false, 4 << 20, 0}};
  for (auto &c : cases) {
    reset_world();
    int rp = add_bridge(0, 0, 0, 0, -1, c.pref);
    add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_FLAGS_SLOT, PCI_EXP_SLTCAP_HPC);
    pci_bus *bus = scan();
    pci_bus_size_bridges(bus);
    pci_dev *port = dev_at(bus, 0);
    const resource *w = &port->resource[PCI_BRIDGE_RESOURCES];
    EXPECT_EQ(resource_size(&w[0]), 0x1000u);  // 256 ports rounded to the I/O window alignment
    EXPECT_EQ(resource_size(&w[1]), c.mem);
    if (c.prefmem)
      EXPECT_EQ(resource_size(&w[2]), c.prefmem);
    else
      EXPECT_EQ(w[2].flags, 0u);
    pci_stop_root_bus(bus);
    pci_remove_root_bus(bus);
  }
}

// Root bus: hot-plug root port X with a 2 MiB BAR behind it, and plain
// bridge Y with (optionally) a 1 MiB BAR and hot-plug port Z, which has a
// 4 MiB BAR behind it; no bridge has a prefetchable window. With the 1 MiB
// BAR, Y's window wants an add alignment (4 MiB) above its own (2 MiB) and
// moves ahead of X in the list: X's extra size is still added once.
TEST_F(PciCore, ExtraSizesAddedOnceWhenAWindowMovesAhead) {
  const struct {
    bool small_bar;
    resource_size_t x, y;
  } cases[] = {
      {false, 6 << 20, 8 << 20},  // X: 2 MiB + twice the 2 MiB reserve; Y: 4 MiB + Z's 4 MiB reserve
      {true, 6 << 20, 12 << 20},  // Y: 1 + 4 MiB, aligned to 2 MiB, + 4 MiB, aligned to 4 MiB
  };
  pci_hotplug_mem_size = 2 << 20;
  for (auto &c : cases) {
    reset_world();
    host::reset_printk();
    resource mem = {0x10000000, 0x13ffffff, "mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource io = {0x0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    int x = add_bridge(0, 0, 0, 0, -1, false);
    add_pcie_cap(x, PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_FLAGS_SLOT, PCI_EXP_SLTCAP_HPC);
    set_bar(add_fn(0, 0x0030168c, 0x028000, 0, x), 0, 2 << 20, 0);
    int y = add_bridge(8, 0, 0, 0, -1, false);
    if (c.small_bar)
      set_bar(add_fn(0, 0x0031168c, 0x028000, 0, y), 0, 1 << 20, 0);
    int z = add_bridge(8, 0, 0, 0, y, false);
    add_pcie_cap(z, PCI_EXP_TYPE_DOWNSTREAM, PCI_EXP_FLAGS_SLOT, PCI_EXP_SLTCAP_HPC);
    set_bar(add_fn(0, 0x0032168c, 0x028000, 0, z), 0, 4 << 20, 0);
    pci_bus *bus = scan({{&mem, 0}, {&io, 0}});

    pci_assign_unassigned_bus_resources(bus);
    pci_dev *xd = dev_at(bus, 0), *yd = dev_at(bus, 8);
    const resource &xw = xd->resource[PCI_BRIDGE_RESOURCES + 1];
    const resource &yw = yd->resource[PCI_BRIDGE_RESOURCES + 1];
    EXPECT_EQ(resource_size(&xw), c.x) << c.small_bar;
    EXPECT_EQ(resource_size(&yw), c.y) << c.small_bar;
    EXPECT_EQ(xw.parent, &mem);
    EXPECT_EQ(yw.parent, &mem);
    // Every BAR landed in its bridge's window.
    EXPECT_EQ(dev_at(xd->subordinate, 0)->resource[0].parent, &xw);
    pci_dev *zd = dev_at(yd->subordinate, 8);
    ASSERT_NE(zd, nullptr);
    EXPECT_EQ(dev_at(zd->subordinate, 0)->resource[0].parent, &zd->resource[PCI_BRIDGE_RESOURCES + 1]);
    if (c.small_bar) {
      EXPECT_EQ(dev_at(yd->subordinate, 0)->resource[0].parent, &yw);
    }
    pci_stop_root_bus(bus);
    pci_remove_root_bus(bus);
  }
}

// Claiming what firmware left (the probe-only start-up): address 0 is an
// address like any other, claimed where a window holds it.
TEST_F(PciCore, ProbeOnlyClaimsBarsAtAddressZero) {
  resource mem = {0x10000000, 0x13ffffff, "mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  resource io = {0x0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  int ep = add_fn(0, 0x0030168c, 0x028000, 0);
  set_bar(ep, 0, 0x100, PCI_BASE_ADDRESS_SPACE_IO, 0);  // port 0: inside the I/O window
  set_bar(ep, 1, 0x10000, 0, 0x10000000);
  set_bar(ep, 2, 0x1000, 0, 0);  // memory 0: no window holds it
  pci_bus *bus = scan({{&mem, 0}, {&io, 0}});
  pci_dev *dev = dev_at(bus, 0);
  ASSERT_EQ(dev->resource[0].start, 0u);

  pci_bus_claim_resources(bus);
  EXPECT_EQ(dev->resource[0].parent, &io);
  EXPECT_EQ(dev->resource[1].parent, &mem);
  EXPECT_EQ(dev->resource[2].parent, nullptr);
  EXPECT_TRUE(dev->resource[2].flags & IORESOURCE_UNSET);
  EXPECT_NE(log_text().find("can't claim BAR 2 [mem 0x00000000-0x00000fff]: no compatible bridge window"),
            std::string::npos)
      << log_text();
  pci_stop_root_bus(bus);
  pci_remove_root_bus(bus);
}

TEST_F(PciCore, WindowKindsTriedInOrder) {
  resource plain = {0x10000000, 0x10ffffff, "plain", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  resource pref32 = {0x20000000, 0x20ffffff, "pref32", IORESOURCE_MEM | IORESOURCE_PREFETCH, 0, nullptr, nullptr,
                     nullptr};
  resource pref64 = {0x30000000, 0x30ffffff, "pref64", IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64, 0,
                     nullptr, nullptr, nullptr};
  constexpr unsigned long M = IORESOURCE_MEM, P = IORESOURCE_PREFETCH, W = IORESOURCE_MEM_64;
  const struct {
    unsigned long flags;
    resource *second;
    int result;
    resource *want;
  } cases[] = {
      {M | P | W | IORESOURCE_SIZEALIGN, &pref32, 0, &pref32},  // 64-bit prefetchable in a 32-bit one
      {M | P | IORESOURCE_SIZEALIGN, &pref64, 0, &plain},       // 32-bit prefetchable: not the 64-bit one
      {M | IORESOURCE_SIZEALIGN, &pref32, 0, &plain},
      {M, &pref32, -EINVAL, nullptr},                            // no alignment
  };
  for (auto &c : cases) {
    reset_world();
    host::reset_printk();
    int ep = add_fn(0, 0x0030168c, 0x028000, 0);
    set_bar(ep, 0, 0x1000, 0);
    pci_bus *bus = scan({{&plain, 0}, {c.second, 0}});
    pci_dev *dev = dev_at(bus, 0);
    dev->resource[0] = {0, 0xfff, "bar0", c.flags, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(pci_assign_resource(dev, 0), c.result);
    EXPECT_EQ(dev->resource[0].parent, c.want);
    if (c.want)
      EXPECT_EQ(get32(fns[ep], PCI_BASE_ADDRESS_0) & ~0xfu, c.want->start);
    else
      EXPECT_NE(log_text().find("BAR 0: can't assign [mem size 0x00001000] (bogus alignment)"), std::string::npos);

    // A ROM is written only when it is to be enabled.
    dev->rom_base_reg = PCI_ROM_ADDRESS;
    fns[ep].wmask[PCI_ROM_ADDRESS / 4] = 0xfffff801;
    dev->resource[6] = {0x10000000, 0x1000ffff, "rom", M | IORESOURCE_READONLY, 0, nullptr, nullptr, nullptr};
    pci_update_resource(dev, PCI_ROM_RESOURCE);
    EXPECT_EQ(get32(fns[ep], PCI_ROM_ADDRESS), 0u);
    dev->resource[6].flags |= IORESOURCE_ROM_ENABLE;
    pci_update_resource(dev, PCI_ROM_RESOURCE);
    EXPECT_EQ(get32(fns[ep], PCI_ROM_ADDRESS), 0x10000001u);
    if (dev->resource[0].parent)
      release_resource(&dev->resource[0]);
    pci_stop_root_bus(bus);
    pci_remove_root_bus(bus);
  }
}

// A window whose bus addresses sit 0x30000000 below its CPU addresses (CPU
// 0x40000000-0x40ffffff is bus 0x10000000-0x10ffffff): a BAR firmware left
// at a bus address is read as the CPU address behind it and claimed in the
// window; a BAR assigned there is written with the bus address of what it
// got; and an address on the wrong side of the translation is refused.
TEST_F(PciCore, TranslatedWindowBothWays) {
  constexpr resource_size_t offset = 0x30000000;
  resource mem = {0x40000000, 0x40ffffff, "mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  int ep = add_fn(0, 0x0030168c, 0x028000, 0);
  set_bar(ep, 0, 0x1000, 0, 0x10002000);  // left by firmware, a bus address
  set_bar(ep, 1, 0x1000, 0, 0x40003000);  // the CPU address written as it stands
  set_bar(ep, 2, 0x10000, 0);
  pci_bus *bus = scan({{&mem, offset}});
  pci_dev *dev = dev_at(bus, 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_NE(log_text().find("root bus resource [mem 0x40000000-0x40ffffff] (bus address [0x10000000-0x10ffffff])"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(dev->resource[0].start, 0x40002000u);
  EXPECT_EQ(dev->resource[0].end, 0x40002fffu);
  EXPECT_FALSE(dev->resource[0].flags & IORESOURCE_UNSET);
  // No window's bus range holds 0x40003000; taken as a CPU address it would
  // be bus 0x10003000.
  EXPECT_TRUE(dev->resource[1].flags & IORESOURCE_UNSET);
  EXPECT_NE(log_text().find("reg 0x14: initial BAR value 0x40003000 invalid"), std::string::npos);

  pci_bus_claim_resources(bus);
  EXPECT_EQ(dev->resource[0].parent, &mem);
  EXPECT_EQ(dev->resource[1].parent, nullptr);
  EXPECT_EQ(get32(fns[ep], PCI_BASE_ADDRESS_0), 0x10002000u);

  ASSERT_EQ(pci_assign_resource(dev, 2), 0);
  const resource &got = dev->resource[2];
  EXPECT_EQ(got.parent, &mem);
  EXPECT_GE(got.start, mem.start);
  EXPECT_LE(got.end, mem.end);
  EXPECT_EQ(got.start % 0x10000, 0u);
  EXPECT_EQ(get32(fns[ep], PCI_BASE_ADDRESS_2), got.start - offset) << std::hex << got.start;
  release_resource(&dev->resource[0]);
  release_resource(&dev->resource[2]);
  pci_stop_root_bus(bus);
  pci_remove_root_bus(bus);
}

// ---- The MIPS glue ----------------------------------------------------------------------

TEST_F(PciCore, ControllerWindowsClaimedOrSkipped) {
  resource taken = {0x10000000, 0x100fffff, "taken", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  ASSERT_EQ(request_resource(&iomem_resource, &taken), 0);
  // The controller list keeps the controller and its windows: they outlive the case.
  static resource mem = {0x10000000, 0x13ffffff, "mem_base", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  static resource io = {0, 0, "io_base", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
  static pci_controller hose{};
  hose.pci_ops = &fake_ops;
  hose.mem_resource = &mem;
  hose.io_resource = &io;
  register_pci_controller(&hose);
  EXPECT_NE(log_text().find("Skipping PCI bus scan due to resource conflict"), std::string::npos);
  EXPECT_EQ(mem.parent, nullptr);
  EXPECT_EQ(io.parent, nullptr);
  release_resource(&taken);

  // Without the conflict it is queued and scanned at start-up; the BAR lands
  // in the memory window.
  host::reset_printk();
  int ep = add_fn(0, 0x0030168c, 0x028000, 0);
  set_bar(ep, 0, 0x10000, 0);
  register_pci_controller(&hose);
  EXPECT_EQ(mem.parent, &iomem_resource);
  EXPECT_NE(log_text().find("registering PCI controller with io_map_base unset"), std::string::npos);
  EXPECT_EQ(hose.bus, nullptr);
  ASSERT_EQ(pcibios_init(), 0);
  ASSERT_NE(hose.bus, nullptr);
  EXPECT_NE(log_text().find("PCI host bridge to bus 0000:00"), std::string::npos);
  pci_dev *dev = dev_at(hose.bus, 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->resource[0].parent, &mem);
  EXPECT_EQ(get32(fns[ep], PCI_BASE_ADDRESS_0), 0x10000000u);
  EXPECT_TRUE(dev->is_added);
}

TEST_F(PciCore, PciOptionTokens) {
  const struct {
    const char *value;
    pcie_bus_config_types config;
    unsigned long hpbussize;
    bool noari;
    const char *message;
  } cases[] = {
      {"pcie_bus_safe,hpbussize=0x300", PCIE_BUS_SAFE, 1, false, nullptr},  // above 255: 1
      {"pcie_bus_safex", PCIE_BUS_SAFE, 1, false, nullptr},                 // a prefix token
      {"nomsix", PCIE_BUS_DEFAULT, 1, false, "PCI: Unknown option `nomsix'"},  // an exact one
      {",,noari,hpbussize=8", PCIE_BUS_DEFAULT, 8, true, nullptr},
      {"pcie_bus_perf,nomsi,noaer", PCIE_BUS_PERF, 1, false, nullptr},
  };
  for (auto &c : cases) {
    host::reset_printk();
    pcie_bus_config = PCIE_BUS_DEFAULT;
    pci_hotplug_bus_size = 1;
    pci_ari_disabled = false;
    char buf[64];
    strcpy(buf, c.value);
    EXPECT_EQ(pci_setup(buf), 0);
    EXPECT_EQ(pcie_bus_config, c.config) << c.value;
    EXPECT_EQ(pci_hotplug_bus_size, c.hpbussize) << c.value;
    EXPECT_EQ(pci_ari_disabled, c.noari) << c.value;
    if (c.message)
      EXPECT_NE(log_text().find(c.message), std::string::npos) << c.value;
    else
      EXPECT_EQ(log_text(), "") << c.value;
  }
  char mem[] = "hpmemsize=4M,cbiosize=0x400";
  pci_setup(mem);
  EXPECT_EQ(pci_hotplug_mem_size, 4ul << 20);
  EXPECT_EQ(pci_cardbus_io_size, 0x400ul);
}

TEST_F(PciCore, ArchitectureHooks) {
  int ep = add_fn(0, 0x0030168c, 0x028000, 0);
  fns[ep].cfg[PCI_INTERRUPT_PIN] = 7;  // out of range: taken as INTA
  fns[ep].cfg[PCI_CACHE_LINE_SIZE] = 8;
  int other = add_fn(8, 0x0031168c, 0x028000, 0);
  fns[other].cfg[PCI_INTERRUPT_PIN] = 1;
  fns[other].cfg[PCI_INTERRUPT_LINE] = 0x55;
  fns[other].cfg[PCI_CACHE_LINE_SIZE] = 16;
  pci_bus *bus = scan();
  pci_dev *dev = dev_at(bus, 0), *dev2 = dev_at(bus, 8);

  // I/O starts avoid the ISA alias ports of each 1 KiB block.
  const struct {
    unsigned long flags;
    resource_size_t start, want;
  } aligns[] = {{IORESOURCE_IO, 0x1100, 0x1400}, {IORESOURCE_IO, 0x1040, 0x1040}, {IORESOURCE_MEM, 0x1100, 0x1100}};
  for (auto &a : aligns) {
    resource r = {a.start, a.start + 0xff, "r", a.flags, 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(pcibios_align_resource(dev, &r, 0x100, 0x100), a.want) << std::hex << a.start;
  }

  // A resource with a size but no address refuses enabling, touching nothing.
  dev->resource[1] = {0, 0xfff, "bar1", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
  EXPECT_EQ(pcibios_enable_device(dev, 0x3), -EINVAL);
  EXPECT_EQ(get16(fns[ep], PCI_COMMAND), 0);
  EXPECT_NE(log_text().find("PCI: Device 0000:00:00.0 not available because of resource collisions"),
            std::string::npos);
  dev->resource[1].start = 0x10000000;
  dev->resource[1].end = 0x10000fff;
  EXPECT_EQ(pcibios_enable_device(dev, 0x2), 0);
  EXPECT_EQ(get16(fns[ep], PCI_COMMAND), PCI_COMMAND_MEMORY);
  EXPECT_NE(log_text().find("PCI: Enabling device 0000:00:00.0 (0000 -> 0002)"), std::string::npos);

  // Interrupts from the host bridge's map; no entry leaves 0, written too.
  pci_assign_irq(dev);
  pci_assign_irq(dev2);
  EXPECT_EQ(dev->irq, 40u);
  EXPECT_EQ(fns[ep].cfg[PCI_INTERRUPT_LINE], 40);
  EXPECT_EQ(dev2->irq, 0u);
  EXPECT_EQ(fns[other].cfg[PCI_INTERRUPT_LINE], 0);

  // Cache line sizes that differ fall back to the default.
  host::reset_printk();
  ASSERT_EQ(pci_apply_final_quirks(), 0);
  EXPECT_EQ(pci_cache_line_size, pci_dfl_cache_line_size);
  EXPECT_NE(log_text().find("PCI: CLS mismatch (32 != 64), using 32 bytes"), std::string::npos);
  EXPECT_TRUE(pci_final_fixups_enabled);

  // A class look-up compares the whole 24-bit class.
  EXPECT_EQ(pci_get_class(0x028000, nullptr), dev);
  pci_dev_put(dev);
  EXPECT_EQ(pci_get_class(0x028001, nullptr), nullptr);
}

// ---- Driver binding ---------------------------------------------------------------------

int probe_result;
int probes, removes;
int fake_probe(pci_dev *, const pci_device_id *) {
  probes++;
  return probe_result;
}
void fake_remove(pci_dev *) { removes++; }
const pci_device_id fake_ids[] = {{0x168c, 0x0030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 7}, {}};

ssize_t store(pci_driver *drv, int attr, const char *text) {
  auto *a = container_of(pci_drv_groups[0]->attrs[attr], driver_attribute, attr);
  return a->store(&drv->driver, text, strlen(text));
}

TEST_F(PciCore, DriverBindingAndDynamicIds) {
  int ep = add_fn(0, 0x0030168c, 0x028000, 0);
  fns[ep].cfg[PCI_INTERRUPT_PIN] = 1;
  add_fn(8, 0x0031168c, 0x028000, 0);
  pci_bus *bus = scan();
  pci_bus_add_devices(bus);
  pci_driver drv = {};
  drv.name = "fakewifi";
  drv.id_table = fake_ids;
  drv.probe = fake_probe;
  drv.remove = fake_remove;
  probe_result = 1;  // counts as bound, with a warning
  ASSERT_EQ(pci_register_driver(&drv), 0);
  pci_dev *dev = dev_at(bus, 0), *other = dev_at(bus, 8);
  EXPECT_EQ(dev->driver, &drv);
  EXPECT_EQ(other->driver, nullptr);
  EXPECT_NE(log_text().find("Driver probe function unexpectedly returned 1"), std::string::npos);
  EXPECT_EQ(dev->irq, 40u);  // from the host bridge's map, written to the Interrupt Line
  EXPECT_EQ(fns[ep].cfg[PCI_INTERRUPT_LINE], 40);

  const struct {
    int attr;  // 0 new_id, 1 remove_id
    const char *text;
    ssize_t result;  // 0: the byte count
  } writes[] = {
      {0, "168c 0030", -EEXIST},                // the static table covers it
      {0, "168c", -EINVAL},                     // too few fields
      {0, "168c 0030 ffffffff ffffffff 0 0 5", -EINVAL},  // driver_data not in the table
      {0, "168c 0031 ffffffff ffffffff 0 0 7", 0},        // binds the second function
      {1, "168c 0031", 0},
      {1, "168c 0031", -ENODEV},
  };
  probe_result = 0;
  for (auto &w : writes) {
    ssize_t want = w.result ? w.result : static_cast<ssize_t>(strlen(w.text));
    EXPECT_EQ(store(&drv, w.attr, w.text), want) << w.text;
  }
  EXPECT_EQ(other->driver, &drv);

  // A failing probe leaves the device unbound; an override binds anything.
  pci_unregister_driver(&drv);
  EXPECT_EQ(removes, 2);
  EXPECT_EQ(dev->driver, nullptr);
  probe_result = -EIO;
  ASSERT_EQ(pci_register_driver(&drv), 0);
  EXPECT_EQ(dev->driver, nullptr);
  EXPECT_EQ(dev->dev.driver, nullptr);
  pci_unregister_driver(&drv);
  probe_result = 0;
  drv.id_table = nullptr;
  other->driver_override = kstrdup("fakewifi", GFP_KERNEL);
  ASSERT_EQ(pci_register_driver(&drv), 0);
  EXPECT_EQ(other->driver, &drv);
  EXPECT_EQ(dev->driver, nullptr);
  pci_unregister_driver(&drv);
}

}  // namespace

}  // namespace zavik
