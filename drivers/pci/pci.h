// What the PCI core's files share among themselves: device message helpers,
// the internal entry points of one file used by another, and the hooks of
// the services that live outside the core.
#pragma once

#include <zavik/pci.h>
#include <zavik/pci_ids.h>
#include <zavik/printk.h>

namespace zavik {

// Device messages: "pci 0000:00:00.0: ..." (the bus name is the prefix
// until a driver binds).
#define pci_printk(level, pdev, fmt, ...) ::zavik::dev_printk(level, &(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_err(pdev, fmt, ...) pci_printk(KERN_ERR, pdev, fmt, ##__VA_ARGS__)
#define pci_warn(pdev, fmt, ...) pci_printk(KERN_WARNING, pdev, fmt, ##__VA_ARGS__)
#define pci_info(pdev, fmt, ...) pci_printk(KERN_INFO, pdev, fmt, ##__VA_ARGS__)
#define pci_dbg(pdev, fmt, ...) pci_printk(KERN_DEBUG, pdev, fmt, ##__VA_ARGS__)

inline int pci_dev_class(const pci_dev *dev) { return static_cast<int>(dev->class_ >> 8); }

// Global rescan/remove serialisation (pci_lock_rescan_remove).
extern mutex pci_rescan_remove_lock;
// /proc and sysfs readiness (set by their start-up routines).
extern int pci_proc_initialized, sysfs_initialized;
// Final fixups run once the fs-level pass has enabled them.
extern bool pci_final_fixups_enabled;

// Start-up routines (pci.cpp).
int pcibus_class_init();
int pci_driver_init();
int pci_apply_final_quirks();

// probe.cpp
int pci_cfg_space_size(pci_dev *dev);
void pci_release_dev(device *dev);
extern const device_type pci_dev_type;
int pci_bus_insert_busn_res(pci_bus *b, int bus, int busmax);
pci_bus *pci_find_bus_in(pci_bus *bus, int busnr);
extern const u8 pcie_link_speed[16];  // pci_bus_speed by link-speed code

// setup-bus.cpp
void pci_setup_bridge_io(pci_dev *bridge);
void pci_setup_bridge_mmio(pci_dev *bridge);
void pci_setup_bridge_mmio_pref(pci_dev *bridge);

// bus.cpp / search.cpp
pci_dev *pci_get_slot_locked(pci_bus *bus, unsigned int devfn);
const pci_device_id *pci_match_one_device(const pci_device_id *id, const pci_dev *dev);

// pci-driver.cpp: the bound driver's device-model glue.
extern const attribute_group *pci_drv_groups[];

// Services of the rest of PCI (capabilities, power, fixups, VPD, sysfs,
// /proc, payload tuning), called at fixed points of enumeration.
enum pci_fixup_pass {
  pci_fixup_early,
  pci_fixup_header,
  pci_fixup_final,
  pci_fixup_enable,
  pci_fixup_resume,
  pci_fixup_suspend,
  pci_fixup_resume_early,
  pci_fixup_suspend_late,
};
void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev);
void pci_configure_device_pcie(pci_dev *dev);  // payload, extended tags, relaxed ordering
void pci_reassigndev_resource_alignment(pci_dev *dev);
void pci_ea_init(pci_dev *dev);
void pci_allocate_cap_save_buffers(pci_dev *dev);
void pci_free_cap_save_buffers(pci_dev *dev);
void pci_pm_init(pci_dev *dev);
void pci_pme_active(pci_dev *dev, bool enable);
int pci_vpd_init(pci_dev *dev);
void pci_vpd_release(pci_dev *dev);
void pci_configure_ari(pci_dev *dev);
void pci_enable_acs(pci_dev *dev);
void pci_bridge_d3_update(pci_dev *dev);          // a device was added or changed
void pci_bridge_d3_device_removed(pci_dev *dev);  // a device is leaving its bus
void pci_dev_d3_sleep(pci_dev *dev);              // the D3hot settling delay
int pci_create_sysfs_dev_files(pci_dev *dev);
void pci_remove_sysfs_dev_files(pci_dev *dev);
int pci_proc_attach_device(pci_dev *dev);
int pci_proc_detach_device(pci_dev *dev);
int pci_proc_detach_bus(pci_bus *bus);
void pci_set_bus_of_slot(pci_dev *dev);  // physical slot of a new function
extern const attribute_group *pci_dev_groups[];
extern const attribute_group *pci_bus_groups[];
extern const attribute_group *pcibus_groups[];

// The resource-alignment parameter and the bus file (ea.cpp); the fixup
// table's groups (quirks.cpp).
ssize_t pci_resource_alignment_show(char *buf);
ssize_t pci_resource_alignment_store(const char *buf, size_t count);
resource_size_t pci_specified_resource_alignment(pci_dev *dev, bool *resize);
extern const pci_fixup pci_fixups_early[], pci_fixups_header[], pci_fixups_final[];
extern const size_t pci_fixups_early_count, pci_fixups_header_count, pci_fixups_final_count;
// Services of enabling, saved state and resets that the fixups and the sysfs
// control files call.
int pci_enable_device(pci_dev *dev);
int pci_enable_device_mem(pci_dev *dev);
void pci_disable_device(pci_dev *dev);
int pci_save_state(pci_dev *dev);
void pci_restore_state(pci_dev *dev);
int pcie_flr(pci_dev *dev);
pci_dev *pci_find_pcie_root_port(pci_dev *dev);
int pci_reset_function(pci_dev *dev);
int pci_probe_reset_function(pci_dev *dev);
// Adds a zeroed PCI Express save buffer of size bytes at the head of the
// device's saved-capability list, unless one exists; its data or NULL.
u16 *pci_add_pcie_save_buffer(pci_dev *dev, unsigned size);
// vpd.cpp: where the device's "vpd" file is kept; NULL without VPD.
bin_attribute **pci_vpd_attr_slot(pci_dev *dev);
// pci-sysfs.cpp: the configuration bytes an opener may read, and access in
// the widest aligned steps in configuration-space byte order.
unsigned pci_config_readable_size(pci_dev *dev, bool privileged);
ssize_t pci_config_access(pci_dev *dev, u8 *buf, loff_t off, size_t count, unsigned size, bool write);

// Copies count bytes of a mapped ROM from off on, in their PCI order.
void pci_rom_copy(void *dst, const void __iomem *rom, size_t off, size_t count);

// /proc/bus/pci and sysfs start-up (proc.cpp, pci-sysfs.cpp), the slot set (slot.cpp).
int pci_proc_init();
int pci_sysfs_init();
int pci_slot_init();

}  // namespace zavik
