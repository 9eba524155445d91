// The processor's PCI glue: host controller drivers hand their controllers
// to register_pci_controller, which claims the controller's windows and
// queues it; pcibios_init then scans each one (enumerate, size bridge
// windows, assign addresses, tune payloads, announce the devices). Also the
// architecture hooks the core calls and the default cache line size.
#include <asm/cpu-info.h>
#include <asm/mach-ath79/pci.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/mutex.h>
#include <zavik/pci.h>
#include <zavik/pci_ids.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

LIST_HEAD(controllers);
bool pci_initialized;
DEFINE_MUTEX(pci_scan_mutex);

// Carried from one controller to the next.
int next_busno;
bool need_domain_info;

void pcibios_scanbus(pci_controller *hose) {
  pci_host_bridge *bridge = pci_alloc_host_bridge(0);
  if (!bridge)
    return;

  if (pci_has_flag(PCI_PROBE_ONLY) && hose->get_busno)
    next_busno = hose->get_busno();

  LIST_HEAD(resources);
  pci_add_resource_offset(&resources, hose->mem_resource, hose->mem_offset);
  pci_add_resource_offset(&resources, hose->io_resource, hose->io_offset);
  // The controllers give no bus-number window: the core uses [bus n-ff].
  pci_add_resource(&resources, hose->busn_resource);
  list_splice_init(&resources, &bridge->windows);
  bridge->dev.parent = nullptr;
  bridge->sysdata = hose;
  bridge->busnr = next_busno;
  bridge->ops = hose->pci_ops;
  bridge->swizzle_irq = pci_common_swizzle;
  bridge->map_irq = pcibios_map_irq;
  if (pci_scan_root_bus_bridge(bridge)) {
    pci_free_host_bridge(bridge);
    return;
  }

  pci_bus *bus = bridge->bus;
  hose->bus = bus;
  need_domain_info = need_domain_info || pci_domain_nr(bus);
  hose->need_domain_info = need_domain_info;

  // Numbers of one controller stay below 224 and leave room for bridges.
  next_busno = static_cast<int>(bus->busn_res.end) + 1;
  if (next_busno > 224) {
    next_busno = 0;
    need_domain_info = true;
  }

  if (pci_has_flag(PCI_PROBE_ONLY)) {
    pci_bus_claim_resources(bus);
  } else {
    pci_bus_size_bridges(bus);
    pci_bus_assign_resources(bus);
    pci_bus *child;
    list_for_each_entry(child, &bus->children, node) pcie_bus_configure_settings(child);
  }
  pci_bus_add_devices(bus);
}

}  // namespace

void register_pci_controller(pci_controller *hose) {
  resource *parent = hose->mem_resource->parent;
  if (!parent)
    parent = &iomem_resource;
  if (request_resource(parent, hose->mem_resource) < 0)
    goto out;

  parent = hose->io_resource->parent;
  if (!parent)
    parent = &ioport_resource;
  if (request_resource(parent, hose->io_resource) < 0) {
    release_resource(hose->mem_resource);
    goto out;
  }

  INIT_LIST_HEAD(&hose->list);
  list_add_tail(&hose->list, &controllers);

  // Port accesses would go to address 0 plus the port number.
  if (!hose->io_map_base)
    pr_warn("registering PCI controller with io_map_base unset\n");

  // A controller that comes after start-up is scanned at once.
  if (pci_initialized) {
    mutex_lock(&pci_scan_mutex);
    pcibios_scanbus(hose);
    mutex_unlock(&pci_scan_mutex);
  }
  return;

out:
  pr_warn("Skipping PCI bus scan due to resource conflict\n");
}

__init int pcibios_init() {
  pci_controller *hose;
  list_for_each_entry(hose, &controllers, list) pcibios_scanbus(hose);
  pci_initialized = true;
  return 0;
}
subsys_initcall(pcibios_init);

resource_size_t pcibios_align_resource(void *data, const resource *res, resource_size_t, resource_size_t) {
  auto *dev = static_cast<pci_dev *>(data);
  auto *hose = static_cast<pci_controller *>(dev->sysdata);
  resource_size_t start = res->start;
  if (res->flags & IORESOURCE_IO) {
    if (start < PCIBIOS_MIN_IO + hose->io_resource->start)
      start = PCIBIOS_MIN_IO + hose->io_resource->start;
    // Ports 0x100-0x3ff of every 1 KiB block alias ISA addresses: skip them.
    if (start & 0x300)
      start = (start + 0x3ff) & ~0x3ffu;
  } else if (res->flags & IORESOURCE_MEM) {
    if (start < PCIBIOS_MIN_MEM + hose->mem_resource->start)
      start = PCIBIOS_MIN_MEM + hose->mem_resource->start;
  }
  return start;
}

int pcibios_enable_device(pci_dev *dev, int mask) {
  u16 cmd, old_cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  old_cmd = cmd;
  for (int idx = 0; idx < PCI_NUM_RESOURCES; idx++) {
    if (!(mask & (1 << idx)))
      continue;
    resource *r = &dev->resource[idx];
    if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
      continue;
    if (idx == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
      continue;
    if (!r->start && r->end) {
      pr_err("PCI: Device %s not available because of resource collisions\n", pci_name(dev));
      return -EINVAL;
    }
    if (r->flags & IORESOURCE_IO)
      cmd |= PCI_COMMAND_IO;
    if (r->flags & IORESOURCE_MEM)
      cmd |= PCI_COMMAND_MEMORY;
  }
  if (cmd != old_cmd) {
    printk("PCI: Enabling device %s (%04x -> %04x)\n", pci_name(dev), old_cmd, cmd);
    pci_write_config_word(dev, PCI_COMMAND, cmd);
  }
  return pcibios_plat_dev_init(dev);
}

void pcibios_fixup_bus(pci_bus *bus) {
  pci_dev *dev = bus->self;
  if (pci_has_flag(PCI_PROBE_ONLY) && dev && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI)
    pci_read_bridge_bases(bus);
}

void pci_resource_to_user(const pci_dev *, int, const resource *rsrc, resource_size_t *start, resource_size_t *end) {
  *start = rsrc->start;
  *end = rsrc->end;
}

__init int pcibios_set_cache_line_size() {
  unsigned lsize = current_cpu_data.scache.linesz;
  if (!lsize)
    lsize = current_cpu_data.dcache.linesz;
  if (!lsize)
    lsize = 32;
  pci_dfl_cache_line_size = static_cast<u8>(lsize >> 2);
  return 0;
}
arch_initcall(pcibios_set_cache_line_size);

}  // namespace zavik
