// The SoC's PCI host controller drivers, "ar71xx-pci" (the AR71xx PCI
// controller, whose configuration cycles go through a small register window)
// and "ar724x-pci" (a PCIe root complex with memory-mapped configuration
// space): their per-controller records and configuration access entries.
#pragma once

#include <asm/pci.h>
#include <zavik/ioport.h>
#include <zavik/pci.h>
#include <zavik/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace zavik {

struct irq_data;
struct irq_desc;
struct platform_device;

// ---- AR71xx ------------------------------------------------------------------

// The first of the five interrupt numbers the controller demultiplexes: slots
// 0-2 INTA at 40-42, 43 unused, the controller core at 44.
inline constexpr int AR71XX_PCI_IRQ_BASE = 40;
inline constexpr int AR71XX_PCI_IRQ_COUNT = 5;

struct ar71xx_pci_controller {
  void __iomem *cfg_base;  // the register window
  int irq;                 // parent interrupt
  int irq_base;
  pci_controller pci_ctrl;  // what the MIPS glue registers
  resource io_res;
  resource mem_res;
};

// The pci_ops entries; the controller is the bus's sysdata (pci_ctrl). Call
// under the configuration lock: the cycle registers are shared.
int ar71xx_pci_read_config(pci_bus *bus, unsigned int devfn, int where, int size, u32 *value);
int ar71xx_pci_write_config(pci_bus *bus, unsigned int devfn, int where, int size, u32 value);
extern pci_ops ar71xx_pci_ops;

void ar71xx_pci_irq_handler(irq_desc *desc);
void ar71xx_pci_irq_mask(irq_data *data);
void ar71xx_pci_irq_unmask(irq_data *data);
int ar71xx_pci_probe(platform_device *pdev);
// Registers the platform driver "ar71xx-pci" (postcore level).
int ar71xx_pci_init();

// ---- AR724x ------------------------------------------------------------------

// The interrupt of the root complex with platform id n (-1 counts as 0) is
// AR724X_PCI_IRQ_BASE + n.
inline constexpr int AR724X_PCI_IRQ_BASE = 40;

struct ar724x_pci_controller {
  void __iomem *devcfg_base;  // configuration space of the device on the link
  void __iomem *ctrl_base;    // control and interrupt registers
  void __iomem *crp_base;     // the root complex's own configuration header
  int irq;                    // parent interrupt
  int irq_base;
  bool link_up;               // sampled once at probe
  // AR7240: the BAR0 value last written, returned in place of the device's.
  bool bar0_is_cached;
  u32 bar0_value;
  zavik::pci_controller pci_controller;  // what the MIPS glue registers
  resource io_res;
  resource mem_res;
};

int ar724x_pci_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *value);
int ar724x_pci_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 value);
extern pci_ops ar724x_pci_ops;

// Takes the root complex out of reset and trains the link, waiting at most
// 100 ms for it; whether it came up is read afterwards.
void ar724x_pci_hw_init(ar724x_pci_controller *apc);
void ar724x_pci_irq_handler(irq_desc *desc);
void ar724x_pci_irq_mask(irq_data *data);
void ar724x_pci_irq_unmask(irq_data *data);
int ar724x_pci_probe(platform_device *pdev);
// Registers the platform driver "ar724x-pci" (postcore level).
int ar724x_pci_init();

}  // namespace zavik
