// The SoC's two PCI host controller drivers over fake register windows: the
// AR71xx cycle sequence, its error bits and interrupt demultiplexing, and the
// AR724x configuration access with the AR7240 BAR0 cache, the reset and link
// training, and the probe's handling of its platform resources. The test
// plays the hardware behind the windows (host/pci_ctrl.h) and the SoC
// registers (the host register file of asm/mach-ath79/ath79_io.h).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <asm/irq_cpu.h>
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/ath79_io.h>
#include <asm/mach-ath79/pci-ctrl.h>
#include <host/io.h>
#include <host/pci_ctrl.h>
#include <host/printk.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/interrupt.h>
#include <zavik/irq.h>
#include <zavik/irqdesc.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>

#include "../irq/irq_host.h"

using namespace zavik;

// ---- Stand-ins for the services the probes use ---------------------------------

namespace {

// Points into controller structures that devm_kzalloc handed out, so an entry is valid until
// TearDown frees the allocations. bus() and apc() read entry 0, so a test that probes more than
// once clears this list before looking at the newer controller.
std::vector<pci_controller *> registered;
std::vector<platform_driver *> drivers;
// Freed in TearDown rather than at the end of a probe, so the controllers of several probes in one
// test stay alive together.
std::vector<void *> allocations;
// The test's clock: it advances by what the drivers pass to mdelay and by nothing else. The AR724x
// model compares it with the time training began to decide whether the link is up.
unsigned long delay_ms;

// Windows the test maps, by physical address; devm_ioremap_resource hands
// them out.
struct window {
  phys_addr_t phys;
  void *addr;
};
// Searched from the front, so the first entry with a matching start address wins. A memory
// resource that no test mapped gets -ENOMEM.
std::vector<window> windows;
// The following devm_ioremap_resource of this address fails with -EBUSY.
constexpr phys_addr_t kNone = ~phys_addr_t{0};
phys_addr_t busy_phys = kNone;

}  // namespace

namespace zavik {

void register_pci_controller(pci_controller *hose) { registered.push_back(hose); }

void mdelay(unsigned long ms) { delay_ms += ms; }

// Memory is zeroed, which a probe may rely on, but it is not tied to the device argument. The
// fixture owns it through the allocations list.
void *devm_kzalloc(device *, size_t size, gfp_t) {
  void *p = calloc(1, size);
  allocations.push_back(p);
  return p;
}

// A null resource is accepted and gives -EINVAL, so a probe can pass the result of a failed name
// lookup straight in. That test comes before the busy one, which reads res->start.
void __iomem *devm_ioremap_resource(device *, resource *res) {
  if (!res || resource_type(res) != IORESOURCE_MEM)
    return ERR_PTR<void>(-EINVAL);
  if (res->start == busy_phys)
    return ERR_PTR<void>(-EBUSY);
  for (const window &w : windows)
    if (w.phys == res->start)
      return w.addr;
  return ERR_PTR<void>(-ENOMEM);
}

// Entries without a name, such as the interrupt lines in the tables below, are skipped before
// strcmp could be given a null pointer. The type must match as well as the name.
resource *platform_get_resource_byname(platform_device *pdev, unsigned int type, const char *name) {
  for (u32 i = 0; i < pdev->num_resources; i++) {
    resource *r = &pdev->resource_[i];
    if (resource_type(r) == type && r->name && !strcmp(r->name, name))
      return r;
  }
  return nullptr;
}

// num counts interrupt resources only: the && keeps num-- from running for entries of other types.
// With a memory window at index 0 and the interrupt at index 1, num 0 returns the entry at index
// 1.
int platform_get_irq(platform_device *pdev, unsigned int num) {
  for (u32 i = 0; i < pdev->num_resources; i++) {
    resource *r = &pdev->resource_[i];
    if (resource_type(r) == IORESOURCE_IRQ && num-- == 0)
      return static_cast<int>(r->start);
  }
  return -ENXIO;
}

// Only records the driver. No device is matched and no probe runs from here; the tests call the
// probe functions themselves.
int __platform_driver_register(platform_driver *drv, module *) {
  drivers.push_back(drv);
  return 0;
}

// Formats the message first and then puts the device name in front, which is why a test can look
// for "ar724x-pci: PCIe link is down". Text beyond 255 characters is cut off by vsnprintf.
int dev_warn(const device *dev, const char *fmt, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  return printk(KERN_WARNING "%s: %s", dev_name(dev), msg);
}

}  // namespace zavik

namespace {

bool printed(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }

// Where each access of the log went: "r OFF" / "w OFF=VALUE" with OFF the
// offset in the window starting at base (accesses elsewhere are left out).
std::vector<std::string> accesses(const void *base, size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < host::pci_ctrl_log_size(); i++) {
    host::pci_ctrl_access a = host::pci_ctrl_log_at(i);
    // The signed difference lets an access below the window show up as negative. It must be tested
    // before the cast to size_t, which would turn it into a huge offset.
    auto off = reinterpret_cast<const volatile u8 *>(a.addr) - static_cast<const volatile u8 *>(base);
    if (off < 0 || static_cast<size_t>(off) >= size)
      continue;
    char buf[48];
    if (a.write)
      snprintf(buf, sizeof(buf), "w %02lx=%08x", static_cast<long>(off), a.value);
    else
      snprintf(buf, sizeof(buf), "r %02lx", static_cast<long>(off));
    out.push_back(buf);
  }
  return out;
}

// Interrupt numbers in the order their handlers ran. SetUp empties it, so within one test the
// expected vectors grow from step to step.
std::vector<int> dispatched;
irqreturn_t record_irq(int irq, void *) {
  dispatched.push_back(irq);
  return IRQ_HANDLED;
}

class PciHost : public ::testing::Test {
 protected:
  // The fakes and the interrupt descriptors are global and outlive a test, so everything a
  // previous test may have changed is put back here. The derived fixtures call this first and then
  // choose the SoC and install their model, since the resets would otherwise undo that.
  void SetUp() override {
    host::soc_reset();
    host::pci_ctrl_reset();
    host::reset_printk();
    irq_host::reset();
    registered.clear();
    drivers.clear();
    windows.clear();
    dispatched.clear();
    busy_phys = kNone;
    delay_ms = 0;
    irq_err_count = 0;
    early_irq_init();
    // TearDown stops at an action without a name and leaves it in place, so such leftovers from an
    // earlier test are dropped here.
    for (unsigned int i = 0; i < NR_IRQS; i++)
      irq_to_desc(i)->action = nullptr;
    // The parent lines, as the processor's controller leaves them.
    for (unsigned int parent : {2, 50})
      irq_set_chip(parent, &dummy_irq_chip);
  }
  // The order matters. Handlers are freed while the controllers and the register model still
  // exist, because releasing a line can call into the driver's chip. Then the hooks are dropped,
  // and last the controllers' memory goes. The derived fixtures delete their model only after this
  // has returned.
  void TearDown() override {
    EXPECT_FALSE(printed("WARNING")) << host::printk_messages.text;
    for (unsigned int i = 0; i < NR_IRQS; i++)
      while (irq_to_desc(i)->action && irq_to_desc(i)->action->name)
        free_irq(i, irq_to_desc(i)->action->dev_id);
    host::pci_ctrl_reset();
    for (void *p : allocations)
      free(p);
    allocations.clear();
  }
  void map(phys_addr_t phys, void *addr) { windows.push_back({phys, addr}); }
  // There is one platform device per fixture, cleared and filled again on each call. It keeps the
  // pointer to the resource table and does not copy it, so the table must live as long as the
  // device is used.
  platform_device *device(const char *name, int id, resource *res, u32 n) {
    pdev_ = {};
    pdev_.name = name;
    pdev_.id = id;
    pdev_.resource_ = res;
    pdev_.num_resources = n;
    host::device_init(&pdev_.dev, name);
    return &pdev_;
  }
  platform_device pdev_;
};

// ---- AR71xx -------------------------------------------------------------------

constexpr u32 CFG_AD = 0x0c, CFG_CBE = 0x10, CFG_WRDATA = 0x14, CFG_RDDATA = 0x18, PCI_ERR = 0x1c,
              AHB_ERR = 0x24;
constexpr u32 kPciIntStatus = AR71XX_RESET_BASE + 0x18, kPciIntEnable = AR71XX_RESET_BASE + 0x1c;

// The controller's side of its window: a command starts a cycle to the
// device the address register selects; no device answers with a master
// abort in the PCI error register. The error registers clear the bits
// written to them.
struct ar71xx_model {
  u32 regs[0x40];                   // the window
  // 256 entries cover buses 0 to 7 with 32 slots each: slot 17 on bus 0 is entry 17, slot 3 on bus
  // 1 is entry 35. The second index is the register offset divided by 4.
  u32 space[256][64];               // configuration words by bus << 5 | slot (function 0 only)
  bool present[256];
  // One-shot: the next command takes it and sets it back to false, so the cycle after that runs
  // without the error.
  bool ahb_error_next = false;      // the next cycle also raises an AHB error
  int cycles = 0;

  static ar71xx_model *of(void *ctx) { return static_cast<ar71xx_model *>(ctx); }
  u32 off(const volatile void *addr) const {
    return static_cast<u32>(reinterpret_cast<const volatile u8 *>(addr) - reinterpret_cast<const u8 *>(regs));
  }
  // The device and register word of the address register, or -1.
  int target(u32 *word) const {
    // Bit 0 tells the two address forms apart. With it set, bus and slot are plain numbers:
    // 0x00011901 gives bus 1, slot 3, entry 35, and the function in bits 8 to 10 is ignored. With
    // it clear, the slot is a single raised address line: 0x00020010 has only bit 17 set, so it
    // selects slot 17 and register word 4.
    u32 ad = regs[CFG_AD / 4];
    *word = (ad & 0xfc) / 4;
    if (ad & 1)
      return static_cast<int>(((ad >> 16) & 0xff) << 5 | ((ad >> 11) & 0x1f));
    u32 lines = ad >> 11;  // address lines 11-31 select slots 11-31 on bus 0
    // No raised line selects nobody, and two raised lines would select two devices at once. Both
    // count as no target, so the cycle ends in a master abort.
    if (!lines || (lines & (lines - 1)))
      return -1;
    return 11 + __builtin_ctz(lines);
  }
  // The return value is what the register will hold. The hook has to see the old contents, because
  // the error registers compute their new value from them.
  static u32 on_write(volatile void *addr, u32 value, void *ctx) {
    ar71xx_model *m = of(ctx);
    u32 reg = m->off(addr);
    // Writing 0x3 over 0x3 leaves 0, while writing 0 clears nothing. A driver that wants a clean
    // register must therefore write back the bits it found set.
    if (reg == PCI_ERR || reg == AHB_ERR)
      return m->regs[reg / 4] & ~value;
    // The command write is what runs the cycle, so the address register must already hold its
    // value. Command 0xa fetches the word into the read data register at once; another command,
    // such as the write 0xb, only checks that a device answers and waits for its data.
    if (reg == CFG_CBE) {
      m->cycles++;
      u32 word;
      int dev = m->target(&word);
      if (dev < 0 || !m->present[dev])
        m->regs[PCI_ERR / 4] |= 0x2;
      else if ((value & 0xf) == 0xa)
        m->regs[CFG_RDDATA / 4] = m->space[dev][word];
      if (m->ahb_error_next) {
        m->regs[AHB_ERR / 4] |= 1;
        m->ahb_error_next = false;
      }
    }
    // The data write reuses the byte enables of the last command. They sit in bits 4 to 7 and are
    // active low: 0xdb gives 0xd there, which inverts to 0x2, so the mask is 0x0000ff00 and only
    // byte 1 of the word changes.
    if (reg == CFG_WRDATA) {
      u32 word;
      int dev = m->target(&word);
      u32 be = ~(m->regs[CFG_CBE / 4] >> 4) & 0xf, mask = 0;
      for (int i = 0; i < 4; i++)
        if (be & (1u << i))
          mask |= 0xffu << (8 * i);
      if (dev >= 0 && m->present[dev])
        m->space[dev][word] = (m->space[dev][word] & ~mask) | (value & mask);
    }
    return value;
  }
};

class Ar71xx : public PciHost {
 protected:
  void SetUp() override {
    PciHost::SetUp();
    ath79_soc = ATH79_SOC_AR7161;
    ath79_ddr_ctrl_init();
    // The parentheses matter: they zero the registers, the configuration words and the presence
    // flags, which have no initializers of their own. No slot is occupied until a test calls
    // plug().
    model_ = new ar71xx_model();
    host::pci_ctrl_set_hooks(nullptr, ar71xx_model::on_write, model_);
    map(0x17010000, model_->regs);
  }
  void TearDown() override {
    PciHost::TearDown();
    delete model_;
  }
  // The table is copied into the fixture because the registered windows point back at its entries
  // as their parents. A local array would leave those pointers dangling after the return. Entry 3
  // must stay the memory window, since a test compares against &res_[3].
  int probe() {
    resource res[] = {
        {0x17010000, 0x170100ff, "cfg_base", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
        {2, 2, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
        {0, 0, "io_base", IORESOURCE_IO, 0, nullptr, nullptr, nullptr},
        {0x10000000, 0x16ffffff, "mem_base", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
    };
    memcpy(res_, res, sizeof(res));
    return ar71xx_pci_probe(device("ar71xx-pci", -1, res_, 4));
  }
  // The bus of the registered controller.
  pci_bus *bus(int number) {
    bus_ = {};
    bus_.number = static_cast<unsigned char>(number);
    bus_.sysdata = registered.at(0);
    return &bus_;
  }
  // word is the byte offset of a configuration register, not an index; 0x0c lands in element 3. On
  // bus 0 only slots 11 to 31 can be reached, as lower ones have no address line in the model.
  void plug(int busnr, int slot, u32 word, u32 value) {
    model_->present[busnr << 5 | slot] = true;
    model_->space[busnr << 5 | slot][word / 4] = value;
  }
  ar71xx_model *model_;
  resource res_[4];
  pci_bus bus_;
};

TEST_F(Ar71xx, ProbeResetsTheControllerAndRegistersItsWindows) {
  ASSERT_EQ(probe(), 0);
  ASSERT_EQ(registered.size(), 1u);
  auto *apc = container_of(registered[0], ar71xx_pci_controller, pci_ctrl);
  EXPECT_EQ(registered[0]->pci_ops, &ar71xx_pci_ops);
  EXPECT_STREQ(registered[0]->mem_resource->name, "PCI memory space");
  EXPECT_EQ(registered[0]->mem_resource->start, 0x10000000u);
  EXPECT_EQ(registered[0]->mem_resource->end, 0x16ffffffu);
  EXPECT_EQ(registered[0]->mem_resource->parent, &res_[3]);
  EXPECT_STREQ(registered[0]->io_resource->name, "PCI IO space");
  EXPECT_EQ(registered[0]->io_resource->flags & IORESOURCE_TYPE_BITS, IORESOURCE_IO);
  EXPECT_EQ(registered[0]->io_map_base, 0u);
  EXPECT_EQ(apc->irq, 2);
  EXPECT_EQ(apc->irq_base, 40);

  // Both resets pulsed, then the DDR windows programmed, 300 ms in all.
  u32 reset = AR71XX_RESET_BASE + AR71XX_RESET_REG_RESET_MODULE;
  ASSERT_GE(host::soc_write_count(reset), 2u);
  // The two low bits are looked at alone, so other bits of the shared reset register do not affect
  // the result. Reading the write log, not the final value, is what shows that the pulse happened:
  // afterwards the register reads as released either way.
  EXPECT_EQ(host::soc_write_value(reset, 0) & 3, 3u);
  EXPECT_EQ(host::soc_write_value(reset, 1) & 3, 0u);
  EXPECT_EQ(host::soc_get(AR71XX_DDR_CTRL_BASE + AR71XX_DDR_REG_PCI_WIN0 + 7 * 4), AR71XX_PCI_WIN7_VALUE);
  EXPECT_EQ(delay_ms, 300u);
  // The controller's own Command register, through the local window.
  EXPECT_EQ(model_->regs[0], 0x00010004u);
  EXPECT_EQ(model_->regs[1], 0x356u);
  EXPECT_STREQ(irq_get_chip(40)->name, "AR71XX PCI");
  EXPECT_STREQ(irq_get_chip(44)->name, "AR71XX PCI");
  EXPECT_EQ(host::soc_get(kPciIntEnable), 0u);
}

TEST_F(Ar71xx, ProbeClearsErrorsLeftFromReset) {
  // Set before the probe, as though reset had left errors behind. Since the model clears only the
  // bits written as ones, zeros afterwards show that the probe wrote the set bits back. Stale bits
  // would make the first configuration cycle look failed.
  model_->regs[PCI_ERR / 4] = 0x3;
  model_->regs[AHB_ERR / 4] = 0x1;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(model_->regs[PCI_ERR / 4], 0u);
  EXPECT_EQ(model_->regs[AHB_ERR / 4], 0u);
}

TEST_F(Ar71xx, ProbeWithoutAWindowFailsBeforeTouchingTheHardware) {
  struct {
    const char *drop;
    int err;
  } cases[] = {{"io_base", -EINVAL}, {"mem_base", -EINVAL}, {"cfg_base", -EINVAL}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.drop);
    // Empties the register log so that the size check below counts this probe's accesses alone.
    host::soc_reset();
    registered.clear();
    resource res[] = {
        {0x17010000, 0x170100ff, "cfg_base", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
        {2, 2, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
        {0, 0, "io_base", IORESOURCE_IO, 0, nullptr, nullptr, nullptr},
        {0x10000000, 0x16ffffff, "mem_base", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
    };
    // Renaming keeps the number of resources and the interrupt entry as they were, so the missing
    // window is the only difference from a good table.
    for (auto &r : res)
      if (r.name && !strcmp(r.name, c.drop))
        r.name = "other";
    EXPECT_EQ(ar71xx_pci_probe(device("ar71xx-pci", -1, res, 4)), c.err);
    EXPECT_EQ(host::soc_log_size(), 0u);
    EXPECT_TRUE(registered.empty());
  }
  busy_phys = 0x17010000;
  EXPECT_EQ(probe(), -EBUSY) << "the mapping's own error";
  // This table lacks the interrupt and also the io_base and mem_base windows. The probe answers
  // -EINVAL here, not the -ENXIO that platform_get_irq above gives for a missing line.
  resource no_irq[] = {
      {0x17010000, 0x170100ff, "cfg_base", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
  };
  busy_phys = kNone;
  EXPECT_EQ(ar71xx_pci_probe(device("ar71xx-pci", -1, no_irq, 1)), -EINVAL);
}

TEST_F(Ar71xx, EmptySlotReadsAllOnesOfTheWidthAndLeavesNoError) {
  ASSERT_EQ(probe(), 0);
  struct {
    int where, size;
    u32 expect;
  } cases[] = {{0x00, 4, 0xffffffff}, {0x02, 2, 0xffff}, {0x0e, 1, 0xff}};
  for (auto &c : cases) {
    // The preset value shows that a failed read still stores a result. It must be all ones in the
    // width asked for, so a 2-byte read gives 0xffff with the upper half zero.
    u32 v = 0x1234;
    EXPECT_EQ(ar71xx_pci_read_config(bus(0), PCI_DEVFN(18, 0), c.where, c.size, &v), PCIBIOS_DEVICE_NOT_FOUND);
    EXPECT_EQ(v, c.expect);
    EXPECT_EQ(model_->regs[PCI_ERR / 4], 0u) << "cleared for the next cycle";
  }
  EXPECT_EQ(ar71xx_pci_write_config(bus(0), PCI_DEVFN(18, 0), 0x04, 2, 0x6), PCIBIOS_DEVICE_NOT_FOUND);
}

TEST_F(Ar71xx, ReadsShiftTheAnsweringLaneDown) {
  ASSERT_EQ(probe(), 0);
  plug(0, 17, 0x00, 0x0029168c);
  plug(0, 17, 0x0c, 0x00800010);
  plug(1, 3, 0x00, 0xabcd1234);
  // The command's low nibble is 0xa for a read and its high nibble holds the active-low byte
  // enables. For one byte at 0x0e, lane 2 is wanted: 0xf without bit 2 is 0xb, so the command is
  // 0xba, and 0x00800010 shifted down by 16 gives 0x80. A dword enables all four lanes, hence
  // 0x0a.
  struct {
    int busnr, slot, fn, where, size;
    u32 address, command, value;
  } cases[] = {
      {0, 17, 0, 0x00, 4, (1u << 17) | 0x00, 0x0a, 0x0029168c},
      {0, 17, 0, 0x0e, 1, (1u << 17) | 0x0c, 0xba, 0x80},
      {0, 17, 0, 0x0f, 1, (1u << 17) | 0x0c, 0x7a, 0x00},
      {0, 17, 0, 0x0d, 1, (1u << 17) | 0x0c, 0xda, 0x00},
      {0, 17, 0, 0x02, 2, (1u << 17) | 0x00, 0x3a, 0x0029},
      {1, 3, 1, 0x02, 2, 0x00011901, 0x3a, 0xabcd},
      {1, 3, 0, 0x00, 2, 0x00011801, 0xca, 0x1234},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.address);
    if (c.fn)
      plug(c.busnr, c.slot, 0, 0xabcd1234);  // the model answers function 0's words for any function
    u32 v = 0;
    EXPECT_EQ(ar71xx_pci_read_config(bus(c.busnr), PCI_DEVFN(c.slot, c.fn), c.where, c.size, &v),
              PCIBIOS_SUCCESSFUL);
    EXPECT_EQ(model_->regs[CFG_AD / 4], c.address);
    EXPECT_EQ(model_->regs[CFG_CBE / 4], c.command);
    EXPECT_EQ(v, c.value);
  }
}

TEST_F(Ar71xx, ADwordReadIsFiveRegisterAccessesInOrder) {
  ASSERT_EQ(probe(), 0);
  plug(0, 17, 0x10, 0xfffe0000);
  // Drops the accesses made by the probe from the log. The reset takes the hooks with it, so they
  // have to be installed again before the next cycle or no device would answer.
  host::pci_ctrl_reset();
  host::pci_ctrl_set_hooks(nullptr, ar71xx_model::on_write, model_);
  u32 v;
  ASSERT_EQ(ar71xx_pci_read_config(bus(0), PCI_DEVFN(17, 0), 0x10, 4, &v), PCIBIOS_SUCCESSFUL);
  // The address has to be in place before the command starts the cycle, and both error registers
  // are read before the data, since the data register holds nothing useful after a failed cycle.
  EXPECT_EQ(accesses(model_->regs, sizeof(model_->regs)),
            (std::vector<std::string>{"w 0c=00020010", "w 10=0000000a", "r 1c", "r 24", "r 18"}));
  EXPECT_EQ(v, 0xfffe0000u);
}

TEST_F(Ar71xx, WritesPlaceTheValueInItsLaneAfterTheCheck) {
  ASSERT_EQ(probe(), 0);
  plug(0, 17, 0x0c, 0x00000000);
  host::pci_ctrl_reset();
  host::pci_ctrl_set_hooks(nullptr, ar71xx_model::on_write, model_);
  // One byte at 0x0d belongs in lane 1: the value is shifted to 0x5a00 and the command is 0xdb,
  // bit 1 of the high nibble being low. The 2-byte write at 0x0e that follows uses 0x3b and leaves
  // the 0x5a00 in the lower half untouched.
  ASSERT_EQ(ar71xx_pci_write_config(bus(0), PCI_DEVFN(17, 0), 0x0d, 1, 0x5a), PCIBIOS_SUCCESSFUL);
  EXPECT_EQ(accesses(model_->regs, sizeof(model_->regs)),
            (std::vector<std::string>{"w 0c=0002000c", "w 10=000000db", "r 1c", "r 24", "w 14=00005a00"}));
  EXPECT_EQ(model_->space[17][3], 0x00005a00u);
  ASSERT_EQ(ar71xx_pci_write_config(bus(0), PCI_DEVFN(17, 0), 0x0e, 2, 0xbeef), PCIBIOS_SUCCESSFUL);
  EXPECT_EQ(model_->regs[CFG_CBE / 4], 0x3bu);
  EXPECT_EQ(model_->space[17][3], 0xbeef5a00u);

  // A cycle that fails writes no data.
  host::pci_ctrl_reset();
  host::pci_ctrl_set_hooks(nullptr, ar71xx_model::on_write, model_);
  // Slot 19 is empty, so the command ends in a master abort. The driver must notice this before it
  // writes the data register at 0x14.
  EXPECT_EQ(ar71xx_pci_write_config(bus(0), PCI_DEVFN(19, 0), 0x04, 4, 0x6), PCIBIOS_DEVICE_NOT_FOUND);
  for (const std::string &a : accesses(model_->regs, sizeof(model_->regs)))
    EXPECT_NE(a.substr(0, 4), "w 14");
}

TEST_F(Ar71xx, AnAhbErrorAloneFailsTheCycleAndIsCleared) {
  ASSERT_EQ(probe(), 0);
  plug(0, 17, 0x00, 0x0029168c);
  // The device is present and the model delivers its word, so only the AHB error register reports
  // a problem. A driver that checked just the PCI error register would return 0x0029168c here.
  model_->ahb_error_next = true;
  u32 v = 0;
  EXPECT_EQ(ar71xx_pci_read_config(bus(0), PCI_DEVFN(17, 0), 0, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
  EXPECT_EQ(v, 0xffffffffu);
  EXPECT_EQ(model_->regs[AHB_ERR / 4], 0u);
  EXPECT_EQ(ar71xx_pci_read_config(bus(0), PCI_DEVFN(17, 0), 0, 4, &v), PCIBIOS_SUCCESSFUL);
  EXPECT_EQ(v, 0x0029168cu) << "the next cycle starts clean";
}

TEST_F(Ar71xx, OneSlotInterruptPerCallLowestFirst) {
  ASSERT_EQ(probe(), 0);
  // Only its address is used, as the identity that request_irq and free_irq pair up; the handler
  // ignores the argument.
  int dev;
  for (int irq : {40, 41, 42, 44})
    ASSERT_EQ(request_irq(static_cast<unsigned>(irq), record_irq, 0, "slot", &dev), 0);
  // Interrupt 40 is bit 0, so 40, 41, 42 and 44 give 1 + 2 + 4 + 16 = 0x17. Bit 3 stays clear
  // because nothing was requested for it.
  EXPECT_EQ(host::soc_get(kPciIntEnable), 0x17u) << "request unmasked each line";

  // Two slots assert together, yet one call serves only the lower one. Slot 42 gets its turn at
  // the next call, when the test leaves just its bit standing, as hardware would once the first
  // device had been served.
  host::soc_set(kPciIntStatus, (1u << 0) | (1u << 2));
  (void)generic_handle_irq(2);
  EXPECT_EQ(dispatched, std::vector<int>({40}));
  host::soc_set(kPciIntStatus, 1u << 2);
  (void)generic_handle_irq(2);
  EXPECT_EQ(dispatched, std::vector<int>({40, 42}));
  host::soc_set(kPciIntStatus, 1u << 4);
  (void)generic_handle_irq(2);
  EXPECT_EQ(dispatched, std::vector<int>({40, 42, 44}));
  EXPECT_EQ(host::soc_get(kPciIntEnable), 0x17u) << "the level flow masked and unmasked again";

  // A bit without a source is spurious.
  host::soc_set(kPciIntStatus, 1u << 3);
  (void)generic_handle_irq(2);
  EXPECT_EQ(dispatched.size(), 3u);
  EXPECT_EQ(irq_err_count, 1u);

  // A disabled slot that still asserts is masked by the flow, its handler not run.
  disable_irq(41);
  host::soc_set(kPciIntStatus, 1u << 1);
  (void)generic_handle_irq(2);
  EXPECT_EQ(dispatched.size(), 3u);
  // 0x17 without bit 1 is 0x15: only the disabled slot lost its enable bit, and the others still
  // deliver.
  EXPECT_EQ(host::soc_get(kPciIntEnable), 0x15u);
  enable_irq(41);
}

// ---- AR724x -------------------------------------------------------------------

constexpr u32 APP = 0x00, RESET = 0x18, INT_STATUS = 0x4c, INT_MASK = 0x50;
constexpr u32 kReset = AR71XX_RESET_BASE + AR724X_RESET_REG_RESET_MODULE;
constexpr u32 kReset2 = AR71XX_RESET_BASE + QCA955X_RESET_REG_RESET2;

// The root complex's windows and the device on its link: BAR0 answers all
// ones with the mask of a 64 KiB BAR, and the link comes up link_ms after
// training was enabled. Other registers keep what is written.
struct ar724x_model {
  u32 ctrl[0x40];
  u32 cfg[0x400];
  u32 crp[0x400];
  int link_ms = 20;         // -1: the link never comes up
  // All ones means training has not been started. A test that wants a second start-up in the same
  // model has to put this value back.
  unsigned long trained_at = ~0ul;

  static ar724x_model *of(void *ctx) { return static_cast<ar724x_model *>(ctx); }
  static bool in(const volatile void *addr, const u32 *base, size_t n) {
    auto *p = reinterpret_cast<const volatile u32 *>(addr);
    return p >= base && p < base + n;
  }
  static u32 on_read(const volatile void *addr, u32 stored, void *ctx) {
    ar724x_model *m = of(ctx);
    // Bit 0 is worked out from the clock on each read, whatever was stored there. With training
    // started at 0 and link_ms 20, a read at 10 ms shows the link down and one at 20 ms shows it
    // up. The negative link_ms is tested first, so it does not enter the sum.
    if (addr == &m->ctrl[RESET / 4]) {
      bool up = m->link_ms >= 0 && m->trained_at != ~0ul && delay_ms >= m->trained_at + m->link_ms;
      return (stored & ~1u) | (up ? 1u : 0u);
    }
    return stored;
  }
  static u32 on_write(volatile void *addr, u32 value, void *ctx) {
    ar724x_model *m = of(ctx);
    // Only the first enabling write sets the start time, so later writes to the same register do
    // not restart the wait.
    if (addr == &m->ctrl[APP / 4] && (value & 1) && m->trained_at == ~0ul)
      m->trained_at = delay_ms;
    // Only an all-ones write is answered with the size mask. Any other value, 0x0000ffff included,
    // is kept as written, which the BAR0 test depends on.
    if (addr == &m->cfg[0x10 / 4] && value == 0xffffffff)
      return 0xffff0000u;
    return value;
  }
};

class Ar724x : public PciHost {
 protected:
  void SetUp() override {
    PciHost::SetUp();
    ath79_soc = ATH79_SOC_AR7241;
    m_ = new ar724x_model();
    host::pci_ctrl_set_hooks(ar724x_model::on_read, ar724x_model::on_write, m_);
    map(0x14000000, m_->cfg);
    map(0x180f0000, m_->ctrl);
    map(0x180c0000, m_->crp);
  }
  void TearDown() override {
    PciHost::TearDown();
    delete m_;
  }
  void fill(int id) {
    resource res[] = {
        {0x14000000, 0x14000fff, "cfg_base", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
        {0x180f0000, 0x180f00ff, "ctrl_base", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
        {static_cast<resource_size_t>(id == 1 ? 50 : 2), static_cast<resource_size_t>(id == 1 ? 50 : 2), nullptr,
         IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
        {0x10000000, 0x13ffffff, "mem_base", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
        {0, 0, "io_base", IORESOURCE_IO, 0, nullptr, nullptr, nullptr},
        {0x180c0000, 0x180c0fff, "crp_base", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
    };
    memcpy(res_, res, sizeof(res));
  }
  int probe(int id = -1) {
    fill(id);
    return ar724x_pci_probe(device("ar724x-pci", id, res_, 6));
  }
  ar724x_pci_controller *apc() { return container_of(registered.at(0), ar724x_pci_controller, pci_controller); }
  pci_bus *bus() {
    bus_ = {};
    bus_.sysdata = registered.at(0);
    return &bus_;
  }
  // A root complex the boot loader left trained.
  int probe_up(int id = -1) {
    // The stored bit alone is not enough, because the model computes it on reads. With link_ms and
    // trained_at both 0 the link counts as up from the start. trained_at must be set by hand,
    // since the probe does not start training on a link it finds up.
    m_->ctrl[RESET / 4] = 1;
    m_->link_ms = 0;
    m_->trained_at = 0;
    return probe(id);
  }
  ar724x_model *m_;
  resource res_[6];
  pci_bus bus_;
};

TEST_F(Ar724x, ARootComplexOutOfResetIsNotRetrained) {
  ASSERT_EQ(probe_up(), 0);
  EXPECT_EQ(host::soc_write_count(kReset), 0u);
  EXPECT_EQ(host::soc_write_count(AR71XX_PLL_BASE + 0x10), 0u);
  // The model's training bit is still clear, which together with the absent reset and PLL writes
  // and the zero delay shows that the running link was left alone.
  EXPECT_EQ(m_->ctrl[APP / 4], 0u);
  EXPECT_EQ(delay_ms, 0u);
  EXPECT_TRUE(apc()->link_up);
  EXPECT_FALSE(printed("PCIe link is down"));
  EXPECT_EQ(m_->crp[1], 0x356u) << "the root complex's Command register";
  EXPECT_EQ(apc()->irq_base, 40);
  EXPECT_EQ(apc()->irq, 2);
  EXPECT_STREQ(irq_get_chip(40)->name, "AR724X PCI ");
  EXPECT_EQ(registered[0]->pci_ops, &ar724x_pci_ops);
  EXPECT_EQ(registered[0]->mem_resource->start, 0x10000000u);
  EXPECT_EQ(registered[0]->mem_resource->end, 0x13ffffffu);
  EXPECT_STREQ(registered[0]->io_resource->name, "PCI IO space");
  EXPECT_EQ(registered[0]->io_resource->parent, &res_[4]);
}

TEST_F(Ar724x, AResetRootComplexIsBroughtUpAndWaitsForItsLink) {
  // Bit 3 belongs to something else and must survive, as must the 0x5 in the PLL register below.
  // Both registers therefore have to be changed bit by bit, not overwritten.
  host::soc_set(kReset, (1u << 6) | (1u << 7) | (1u << 3));
  host::soc_set(AR71XX_PLL_BASE + 0x10, (1u << 25) | (1u << 16) | 0x5);
  m_->link_ms = 20;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(host::soc_get(kReset), 1u << 3) << "only the PCIe resets released";
  EXPECT_EQ(host::soc_get(AR71XX_PLL_BASE + 0x10), 0x5u) << "PLL out of reset and bypass";
  EXPECT_EQ(m_->ctrl[APP / 4] & 1, 1u) << "link training started";
  EXPECT_EQ(delay_ms, 20u) << "stopped as soon as the link was up";
  EXPECT_TRUE(apc()->link_up);
  EXPECT_FALSE(printed("PCIe link is down"));
}

TEST_F(Ar724x, ALinkThatNeverTrainsIsGivenUpAfter100msAndRegisteredDown) {
  host::soc_set(kReset, 1u << 6);
  m_->link_ms = -1;
  ASSERT_EQ(probe(), 0);
  EXPECT_EQ(delay_ms, 100u);
  EXPECT_FALSE(apc()->link_up);
  EXPECT_TRUE(printed("ar724x-pci: PCIe link is down\n"));
  EXPECT_EQ(m_->crp[1], 0u) << "the root complex's header is left alone";
  ASSERT_EQ(registered.size(), 1u) << "the bus is registered all the same";
  // A value no register holds, to show that a read over a dead link returns before storing
  // anything. The AR71xx driver differs here: its failed reads store all ones.
  u32 v = 0x77;
  EXPECT_EQ(ar724x_pci_read(bus(), 0, 0, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
  EXPECT_EQ(v, 0x77u);
  EXPECT_EQ(ar724x_pci_write(bus(), 0, 4, 2, 6), PCIBIOS_DEVICE_NOT_FOUND);
}

TEST_F(Ar724x, Qca9558ReleasesBothRootComplexesWithWaits) {
  ath79_soc = ATH79_SOC_QCA9558;
  host::soc_set(kReset2, (1u << 6) | (1u << 7));
  host::soc_set(AR71XX_PLL_BASE + 0x0c, (1u << 25) | (1u << 16));
  m_->link_ms = 5;
  ASSERT_EQ(probe(0), 0);
  EXPECT_EQ(host::soc_get(kReset2), 0u);
  EXPECT_EQ(host::soc_get(AR71XX_PLL_BASE + 0x0c), 1u << 25) << "only the bypass bit is cleared here";
  // 40 ms go into the release steps before training begins. The link is up 5 ms later, at 45, but
  // it is polled every 10 ms, so the clock stands at 50 when the driver sees it.
  EXPECT_EQ(delay_ms, 40u + 10u);
  EXPECT_EQ(apc()->irq_base, 40);

  // The second root complex, found out of reset with its link trained.
  registered.clear();
  delay_ms = 0;
  ASSERT_EQ(probe_up(1), 0);
  EXPECT_EQ(delay_ms, 0u);
  // The interrupt number follows the device id: ids -1 and 0 both give 40, and id 1 gives 41, so
  // the two root complexes do not share one.
  EXPECT_EQ(apc()->irq_base, 41);
  EXPECT_EQ(apc()->irq, 50);

  // From power-on the first root complex's start-up released it too but
  // trained only its own link: the second starts training without another
  // reset.
  registered.clear();
  delay_ms = 0;
  // Counts of the writes so far to both reset registers. Comparing them after the probe shows that
  // it added none.
  size_t resets = host::soc_write_count(kReset) + host::soc_write_count(kReset2);
  // All probes of this fixture share one control window, so clearing it makes the second root
  // complex look untrained. With link_ms 15 the polls at 0 and 10 ms find the link down and the
  // one at 20 finds it up.
  memset(m_->ctrl, 0, sizeof(m_->ctrl));
  m_->trained_at = ~0ul;
  m_->link_ms = 15;
  ASSERT_EQ(probe(1), 0);
  EXPECT_EQ(m_->ctrl[APP / 4] & 1, 1u) << "link training started";
  EXPECT_EQ(delay_ms, 20u);
  EXPECT_TRUE(apc()->link_up);
  EXPECT_FALSE(printed("PCIe link is down"));
  EXPECT_EQ(host::soc_write_count(kReset) + host::soc_write_count(kReset2), resets);
}

TEST_F(Ar724x, ProbeReturnsTheMappingErrorOrEinvalForAMissingResource) {
  fill(-1);
  busy_phys = 0x14000000;
  EXPECT_EQ(ar724x_pci_probe(device("ar724x-pci", -1, res_, 6)), -EBUSY);
  busy_phys = kNone;
  for (const char *drop : {"io_base", "mem_base", "crp_base"}) {
    SCOPED_TRACE(drop);
    host::soc_reset();
    // Restores the names that the previous round changed, so each round has exactly one entry
    // missing.
    fill(-1);
    for (auto &r : res_)
      if (r.name && !strcmp(r.name, drop))
        r.name = "other";
    EXPECT_EQ(ar724x_pci_probe(device("ar724x-pci", -1, res_, 6)), -EINVAL);
    EXPECT_EQ(host::soc_log_size(), 0u) << "no hardware touched";
  }
  EXPECT_TRUE(registered.empty());
}

TEST_F(Ar724x, ConfigurationReadsPickTheirLanes) {
  ASSERT_EQ(probe_up(), 0);
  m_->cfg[0] = 0x0029168c;
  m_->cfg[3] = 0x00a51008;
  // Bytes are numbered from the low end: offset 0x0e is byte 2 of word 3, so 0x00a51008 shifted
  // down by 16 and cut to 8 bits gives 0xa5.
  struct {
    int where, size;
    u32 value;
  } cases[] = {{0x00, 4, 0x0029168c}, {0x02, 2, 0x0029}, {0x00, 2, 0x168c}, {0x0e, 1, 0xa5},
               {0x0f, 1, 0x00},       {0x0c, 1, 0x08},   {0x0d, 1, 0x10}};
  for (auto &c : cases) {
    u32 v = 0;
    EXPECT_EQ(ar724x_pci_read(bus(), 0, c.where, c.size, &v), PCIBIOS_SUCCESSFUL) << c.where;
    EXPECT_EQ(v, c.value) << c.where << "/" << c.size;
  }
  // Only slot 0, function 0 exists on this link; another slot or function is refused, and so is a
  // width of 3. The preset value shows that none of these paths stores a result.
  u32 v = 0x77;
  EXPECT_EQ(ar724x_pci_read(bus(), PCI_DEVFN(1, 0), 0, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
  EXPECT_EQ(ar724x_pci_read(bus(), PCI_DEVFN(0, 1), 0, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
  EXPECT_EQ(ar724x_pci_read(bus(), 0, 0, 3, &v), PCIBIOS_BAD_REGISTER_NUMBER);
  EXPECT_EQ(v, 0x77u) << "untouched by every failure";
}

TEST_F(Ar724x, SubWordWritesMergeIntoTheWordAndAreReadBack) {
  ASSERT_EQ(probe_up(), 0);
  // The driver writes whole words, so the bytes that were not addressed must be read and put back.
  // 0xffff at offset 6 replaces the upper half, giving 0xffff0006, and then 0x01 at offset 5
  // replaces byte 1, giving 0xffff0106.
  m_->cfg[1] = 0x02100006;
  ASSERT_EQ(ar724x_pci_write(bus(), 0, 0x06, 2, 0xffff), PCIBIOS_SUCCESSFUL);
  EXPECT_EQ(m_->cfg[1], 0xffff0006u);
  ASSERT_EQ(ar724x_pci_write(bus(), 0, 0x05, 1, 0x01), PCIBIOS_SUCCESSFUL);
  EXPECT_EQ(m_->cfg[1], 0xffff0106u);
  // The hooks are not installed again after this reset, because the model gives offset 0x3c no
  // special behaviour and plain memory is enough.
  host::pci_ctrl_reset();
  ASSERT_EQ(ar724x_pci_write(bus(), 0, 0x3c, 1, 0x28), PCIBIOS_SUCCESSFUL);
  EXPECT_EQ(accesses(m_->cfg, sizeof(m_->cfg)), (std::vector<std::string>{"r 3c", "w 3c=00000028", "r 3c"}));
  host::pci_ctrl_reset();
  EXPECT_EQ(ar724x_pci_write(bus(), 0, 0x3c, 3, 0x28), PCIBIOS_BAD_REGISTER_NUMBER);
  // The width is checked only after the word has been read, so one read appears in the log, but
  // the refused write stops there.
  EXPECT_EQ(accesses(m_->cfg, sizeof(m_->cfg)), (std::vector<std::string>{"r 3c"})) << "nothing written";
  EXPECT_EQ(ar724x_pci_write(bus(), PCI_DEVFN(2, 0), 0x3c, 1, 0x28), PCIBIOS_DEVICE_NOT_FOUND);
}

TEST_F(Ar724x, Ar7240RemembersBar0WhileTheDeviceKeepsFfff) {
  struct {
    ath79_soc_type soc;
    u32 device_after_address, read_after_address;
  } cases[] = {
      {ATH79_SOC_AR7240, 0x0000ffff, 0x10000000},
      {ATH79_SOC_AR7241, 0x10000000, 0x10000000},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.soc);
    // Each round probes a new controller, and bus() takes the first one registered. Without this
    // the second round would still talk to the AR7240 controller.
    registered.clear();
    ath79_soc = c.soc;
    ASSERT_EQ(probe_up(), 0);
    u32 v;
    ASSERT_EQ(ar724x_pci_write(bus(), 0, 0x10, 4, 0xffffffff), PCIBIOS_SUCCESSFUL);
    ASSERT_EQ(ar724x_pci_read(bus(), 0, 0x10, 4, &v), PCIBIOS_SUCCESSFUL);
    EXPECT_EQ(v, 0xffff0000u) << "sizing sees the device's mask";
    // On the AR7240 the device receives 0x0000ffff instead of the address, and the following read
    // gets 0x10000000 from the driver's memory, not from the device. On the AR7241 the address
    // goes to the device and is read back from there.
    ASSERT_EQ(ar724x_pci_write(bus(), 0, 0x10, 4, 0x10000000), PCIBIOS_SUCCESSFUL);
    EXPECT_EQ(m_->cfg[4], c.device_after_address);
    ASSERT_EQ(ar724x_pci_read(bus(), 0, 0x10, 4, &v), PCIBIOS_SUCCESSFUL);
    EXPECT_EQ(v, c.read_after_address);
    // Sizing again drops the remembered value.
    ASSERT_EQ(ar724x_pci_write(bus(), 0, 0x10, 4, 0xffffffff), PCIBIOS_SUCCESSFUL);
    // If the remembered address were still used, this read would give 0x10000000 on the AR7240 and
    // the size of the BAR could not be found.
    ASSERT_EQ(ar724x_pci_read(bus(), 0, 0x10, 4, &v), PCIBIOS_SUCCESSFUL);
    EXPECT_EQ(v, 0xffff0000u);
  }
}

TEST_F(Ar724x, TheLegacyInterruptIsMaskedAndAcknowledgedOnItsOwnNumber) {
  ASSERT_EQ(probe_up(), 0);
  int dev;
  ASSERT_EQ(request_irq(40, record_irq, 0, "wlan", &dev), 0);
  // The mask register works as an enable here: a set bit 14 lets the interrupt through, and a
  // masked line reads 0.
  EXPECT_EQ(m_->ctrl[INT_MASK / 4], 1u << 14);

  m_->ctrl[INT_STATUS / 4] = 1u << 14;
  (void)generic_handle_irq(2);
  EXPECT_EQ(dispatched, std::vector<int>({40}));
  EXPECT_EQ(m_->ctrl[INT_MASK / 4], 1u << 14) << "unmasked after the handler";

  host::pci_ctrl_reset();
  host::pci_ctrl_set_hooks(ar724x_model::on_read, ar724x_model::on_write, m_);
  // A copy of the real data with only the number changed. The callbacks compare that number with
  // the controller's own and must return before any register access, not even a read.
  irq_data other = *irq_get_irq_data(40);
  other.irq = 41;
  ar724x_pci_irq_mask(&other);
  ar724x_pci_irq_unmask(&other);
  EXPECT_EQ(host::pci_ctrl_log_size(), 0u) << "another number is not ours";

  // Cleared first so that the bit found after masking can only come from the mask callback. The
  // model keeps what is written, so the bit then stands as pending and serves the spurious case
  // that follows.
  m_->ctrl[INT_STATUS / 4] = 0;
  ar724x_pci_irq_mask(irq_get_irq_data(40));
  EXPECT_EQ(m_->ctrl[INT_MASK / 4], 0u);
  EXPECT_EQ(m_->ctrl[INT_STATUS / 4], 1u << 14) << "masking writes the status bit";
  (void)generic_handle_irq(2);
  EXPECT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(irq_err_count, 1u) << "pending but masked is spurious";
  ar724x_pci_irq_unmask(irq_get_irq_data(40));
}

TEST(PciHostDrivers, RegisterTheirPlatformDriversWithoutBindFiles) {
  // This test has no fixture to clear the list, and the order of the two init calls decides which
  // entry belongs to which driver.
  drivers.clear();
  ASSERT_EQ(ar71xx_pci_init(), 0);
  ASSERT_EQ(ar724x_pci_init(), 0);
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_STREQ(drivers[0]->driver.name, "ar71xx-pci");
  EXPECT_STREQ(drivers[1]->driver.name, "ar724x-pci");
  for (platform_driver *d : drivers) {
    EXPECT_EQ(d->remove, nullptr);
    EXPECT_TRUE(d->driver.suppress_bind_attrs) << "an unbind would free a registered controller";
  }
}

}  // namespace
