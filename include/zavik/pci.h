// The PCI core's shared records (bus, function, host bridge, configuration
// access table, bus windows), the configuration accessors every PCI user goes
// through, enumeration and resource assignment entry points, and the PCI
// driver record with its identifier table.
#pragma once

#include <zavik/device.h>
#include <zavik/ioport.h>
#include <zavik/irq.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/pci_regs.h>
#include <zavik/rwsem.h>
#include <zavik/types.h>
#include <zavik/wait.h>

#define __iomem

namespace zavik {

struct module;
struct bin_attribute;
struct vm_area_struct;
struct proc_dir_entry;
struct pci_slot;
struct pci_vpd;

// Indices into pci_dev.resource.
inline constexpr int PCI_STD_RESOURCES = 0;
inline constexpr int PCI_STD_RESOURCE_END = 5;
inline constexpr int PCI_ROM_RESOURCE = 6;
inline constexpr int PCI_BRIDGE_RESOURCES = 7;
inline constexpr int PCI_BRIDGE_RESOURCE_NUM = 4;
inline constexpr int PCI_BRIDGE_RESOURCE_END = PCI_BRIDGE_RESOURCES + PCI_BRIDGE_RESOURCE_NUM - 1;
inline constexpr int PCI_NUM_RESOURCES = 11;
inline constexpr int DEVICE_COUNT_RESOURCE = PCI_NUM_RESOURCES;
// Windows of a bus kept in pci_bus.resource.
inline constexpr int PCI_BRIDGE_IO_WINDOW = 0, PCI_BRIDGE_MEM_WINDOW = 1, PCI_BRIDGE_PREF_MEM_WINDOW = 2;
inline constexpr int PCI_BUS_NUM_RESOURCES = 4;

// devfn: slot in bits 7..3, function in bits 2..0.
inline constexpr unsigned PCI_DEVFN(unsigned slot, unsigned func) { return ((slot & 0x1f) << 3) | (func & 0x07); }
inline constexpr unsigned PCI_SLOT(unsigned devfn) { return (devfn >> 3) & 0x1f; }
inline constexpr unsigned PCI_FUNC(unsigned devfn) { return devfn & 0x07; }

// Configuration access results of pci_ops and of the accessors that do not
// return an error number.
inline constexpr int PCIBIOS_SUCCESSFUL = 0x00;
inline constexpr int PCIBIOS_FUNC_NOT_SUPPORTED = 0x81;
inline constexpr int PCIBIOS_BAD_VENDOR_ID = 0x83;
inline constexpr int PCIBIOS_DEVICE_NOT_FOUND = 0x86;
inline constexpr int PCIBIOS_BAD_REGISTER_NUMBER = 0x87;
inline constexpr int PCIBIOS_SET_FAILED = 0x88;
inline constexpr int PCIBIOS_BUFFER_TOO_SMALL = 0x89;

// A result as a negative error number: 0 and negatives pass unchanged, an
// unknown positive code gives -ERANGE.
[[nodiscard]] int pcibios_err_to_errno(int err);

// pci_flags bits.
inline constexpr int PCI_PROBE_ONLY = 0x00004;
inline constexpr int PCI_SCAN_ALL_PCIE_DEVS = 0x00040;
extern int pci_flags;
inline bool pci_has_flag(int flag) { return (pci_flags & flag) != 0; }
inline void pci_add_flags(int flags) { pci_flags |= flags; }

// Power states (pci_dev.current_state) and channel states (error_state).
inline constexpr int PCI_D0 = 0, PCI_D1 = 1, PCI_D2 = 2, PCI_D3hot = 3, PCI_D3cold = 4, PCI_UNKNOWN = 5;
inline constexpr int pci_channel_io_normal = 1, pci_channel_io_frozen = 2, pci_channel_io_perm_failure = 3;

// Quirk flags of pci_dev.dev_flags.
inline constexpr u16 PCI_DEV_FLAGS_NO_D3 = 0x0002;                // never put into D3
inline constexpr u16 PCI_DEV_FLAGS_ACS_ENABLED_QUIRK = 0x0008;    // ACS enabled by a quirk
inline constexpr u16 PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS = 0x0020;     // DMA as (secondary bus, 0)
inline constexpr u16 PCI_DEV_FLAGS_NO_BUS_RESET = 0x0040;         // no secondary bus reset
inline constexpr u16 PCI_DEV_FLAGS_NO_PM_RESET = 0x0080;          // no D3hot-D0 reset
inline constexpr u16 PCI_DEV_FLAGS_VPD_REF_F0 = 0x0100;           // VPD is reached through function 0
inline constexpr u16 PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT = 0x0200;    // DMA aliases stop here
inline constexpr u16 PCI_DEV_FLAGS_NO_FLR_RESET = 0x0400;         // no function-level reset
inline constexpr u16 PCI_DEV_FLAGS_NO_RELAXED_ORDERING = 0x1000;  // cannot take Relaxed Ordering

// pci_bus.bus_flags bits.
inline constexpr u16 PCI_BUS_FLAGS_NO_MMRBC = 0x2;  // the PCI-X read byte count may not be raised

// Bus speed codes (pci_bus.max_bus_speed, cur_bus_speed).
enum pci_bus_speed : u8 {
  PCI_SPEED_33MHz = 0x00,
  PCI_SPEED_66MHz = 0x01,
  PCI_SPEED_66MHz_PCIX = 0x02,
  PCI_SPEED_100MHz_PCIX = 0x03,
  PCI_SPEED_133MHz_PCIX = 0x04,
  PCI_SPEED_66MHz_PCIX_ECC = 0x05,
  PCI_SPEED_100MHz_PCIX_ECC = 0x06,
  PCI_SPEED_133MHz_PCIX_ECC = 0x07,
  PCI_SPEED_66MHz_PCIX_266 = 0x09,
  PCI_SPEED_100MHz_PCIX_266 = 0x0a,
  PCI_SPEED_133MHz_PCIX_266 = 0x0b,
  AGP_UNKNOWN = 0x0c,
  AGP_1X = 0x0d,
  AGP_2X = 0x0e,
  AGP_4X = 0x0f,
  AGP_8X = 0x10,
  PCI_SPEED_66MHz_PCIX_533 = 0x11,
  PCI_SPEED_100MHz_PCIX_533 = 0x12,
  PCI_SPEED_133MHz_PCIX_533 = 0x13,
  PCIE_SPEED_2_5GT = 0x14,
  PCIE_SPEED_5_0GT = 0x15,
  PCIE_SPEED_8_0GT = 0x16,
  PCI_SPEED_UNKNOWN = 0xff,
};

// Payload and ordering policy chosen with "pci=pcie_bus_*".
enum pcie_bus_config_types {
  PCIE_BUS_TUNE_OFF = 0,
  PCIE_BUS_DEFAULT = 1,
  PCIE_BUS_SAFE = 2,
  PCIE_BUS_PERF = 3,
  PCIE_BUS_PEER2PEER = 4,
};
extern pcie_bus_config_types pcie_bus_config;

struct pci_bus;
struct pci_dev;
struct pci_driver;

// A host controller's configuration access table. read and write return a
// PCIBIOS_* result; read delivers size (1, 2 or 4) bytes right-aligned in
// *val. map_bus is used only by the pci_generic_config_* accessors.
struct pci_ops {
  int (*add_bus)(pci_bus *bus);
  void (*remove_bus)(pci_bus *bus);
  void __iomem *(*map_bus)(pci_bus *bus, unsigned int devfn, int where);
  int (*read)(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
  int (*write)(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

// A bus-address range.
struct pci_bus_region {
  u32 start;
  u32 end;
};

// An extra window of a bus beyond its four resource pointers.
inline constexpr unsigned PCI_SUBTRACTIVE_DECODE = 0x1;
struct pci_bus_resource {
  list_head list;
  resource *res;
  unsigned int flags;
};

struct pci_bus {
  list_head node;      // in the parent's children, or pci_root_buses
  pci_bus *parent;     // NULL for a root bus
  list_head children;  // child buses
  list_head devices;   // pci_dev, in discovery order
  pci_dev *self;       // the bridge leading here; NULL for a root bus
  list_head slots;
  struct resource *resource[PCI_BUS_NUM_RESOURCES];  // windows feeding this bus
  list_head resources;                        // pci_bus_resource beyond those four
  struct resource busn_res;                   // [secondary, subordinate]
  pci_ops *ops;
  void *msi;
  void *sysdata;  // the host controller (pci_controller), inherited
  proc_dir_entry *procdir;
  u8 number;
  u8 primary;
  u8 max_bus_speed;
  u8 cur_bus_speed;
  char name[48];
  u16 bridge_ctl;  // bridge control saved while scanning
  u16 bus_flags;   // inherited from the parent
  device *bridge;  // the device-model parent, with a reference
  device dev;      // class "pci_bus"
  bool is_added : 1;
};

inline constexpr u16 PCI_BUS_FLAGS_NO_MSI = 0x1;  // pci_bus.bus_flags

inline pci_bus *to_pci_bus(device *d) { return container_of(d, pci_bus, dev); }
inline bool pci_is_root_bus(const pci_bus *pbus) { return !pbus->parent; }

// Maximum segment size and boundary mask of a function's DMA.
struct pci_dma_parms {
  u32 max_segment_size;
  u32 segment_boundary_mask;
};

struct pci_dev {
  list_head bus_list;     // in bus->devices
  pci_bus *bus;           // holds a reference
  pci_bus *subordinate;   // the bus behind this bridge, or NULL
  void *sysdata;          // copied from the bus
  proc_dir_entry *proc_entry;
  pci_slot *slot;
  unsigned int devfn;
  u16 vendor;
  u16 device;
  u16 subsystem_vendor;
  u16 subsystem_device;
  unsigned int class_;  // base class << 16 | subclass << 8 | prog-if
  u8 revision;
  u8 hdr_type;  // PCI_HEADER_TYPE_*, without the multifunction bit
  u8 pcie_cap;  // 0: not PCI Express
  u8 msi_cap;
  u8 msix_cap;
  u8 pcie_mpss : 3;
  u8 rom_base_reg;
  u8 pin;  // 0 none, 1..4 INTA..INTD
  u16 pcie_flags_reg;
  pci_driver *driver;  // the bound driver
  u64 dma_mask;
  pci_dma_parms dma_parms;
  int current_state;  // PCI_D0.. PCI_UNKNOWN
  int error_state;    // pci_channel_io_*
  struct device dev;
  int cfg_size;  // 256 or 4096
  unsigned int irq;
  struct resource resource[DEVICE_COUNT_RESOURCE];
  bool match_driver : 1;
  bool transparent : 1;
  bool multifunction : 1;
  bool is_added : 1;
  bool is_probed : 1;  // a driver's probe is running
  bool block_cfg_access : 1;
  bool is_hotplug_bridge : 1;
  bool is_virtfn : 1;
  bool state_saved : 1;
  bool is_tunnel_controller : 1;
  bool non_compliant_bars : 1;
  bool has_secondary_link : 1;
  bool io_window_1k : 1;
  bool broken_intx_masking : 1;
  bool mmio_always_on : 1;
  bool ari_enabled : 1;
  u16 dev_flags;
  int enable_cnt;  // pci_enable_device nesting
  pci_vpd *vpd;
  // Power management and saved state (power.cpp).
  u8 pm_cap;             // power-management capability; 0: none
  u8 pme_support : 5;    // bit n: PME# from state n
  bool pme_poll : 1;     // the 1 s poll checks its PME status
  bool d1_support : 1;
  bool d2_support : 1;
  bool no_d1d2 : 1;      // set by fixups: D1 and D2 are not used
  bool no_d3cold : 1;
  bool bridge_d3 : 1;    // a bridge that may go to D3
  bool d3cold_allowed : 1;
  bool wakeup_prepared : 1;
  bool runtime_d3cold : 1;
  bool ignore_hotplug : 1;
  bool is_managed : 1;    // enabled through pcim_enable_device
  bool is_busmaster : 1;
  unsigned int d3_delay;      // ms after a D3hot transition
  unsigned int d3cold_delay;  // ms after a D3cold transition
  u32 saved_config_space[16];
  hlist_head saved_cap_space;  // pci_cap_saved_state, newest first
  unsigned long priv_flags;  // bit 0: disconnected
  char *driver_override;     // kmalloc'd; NULL: none
  unsigned long *dma_alias_mask;
  // Fixups, sysfs and /proc.
  bool no_msi : 1;
  bool broken_parity_status : 1;
  bool reset_fn : 1;          // a reset method exists ("reset" file)
  bool rom_attr_enabled : 1;  // "rom" readable
  bin_attribute *rom_attr;
  bin_attribute *res_attr[PCI_ROM_RESOURCE];
  void *rom;      // firmware copy of the expansion ROM, or NULL
  size_t romlen;
};

inline constexpr unsigned long PCI_DEV_DISCONNECTED = 0;  // bit of priv_flags

// A hot-plug controller's slot (none exists in this system; a hot-plug
// driver would provide it): its reset_slot (slot, probe) follows the reset
// methods' convention.
struct hotplug_slot;
struct hotplug_slot_ops {
  module *owner;
  int (*reset_slot)(hotplug_slot *slot, int probe);
};
struct hotplug_slot {
  const hotplug_slot_ops *ops;
  void *private_;
};

inline pci_dev *to_pci_dev(device *d) { return container_of(d, pci_dev, dev); }
inline const pci_dev *to_pci_dev(const device *d) { return container_of(d, pci_dev, dev); }
inline const char *pci_name(const pci_dev *pdev) { return dev_name(&pdev->dev); }
inline bool pci_dev_is_disconnected(const pci_dev *dev) { return (dev->priv_flags >> PCI_DEV_DISCONNECTED) & 1; }
inline bool pci_is_pcie(const pci_dev *dev) { return dev->pcie_cap != 0; }
inline int pci_pcie_type(const pci_dev *dev) { return (dev->pcie_flags_reg & PCI_EXP_FLAGS_TYPE) >> 4; }
inline bool pci_is_bridge(const pci_dev *dev) {
  return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
}
inline pci_dev *pci_upstream_bridge(pci_dev *dev) { return pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self; }
inline void *pci_get_drvdata(pci_dev *pdev) { return dev_get_drvdata(&pdev->dev); }
inline void pci_set_drvdata(pci_dev *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

inline resource_size_t pci_resource_start(const pci_dev *dev, int bar) { return dev->resource[bar].start; }
inline resource_size_t pci_resource_end(const pci_dev *dev, int bar) { return dev->resource[bar].end; }
inline unsigned long pci_resource_flags(const pci_dev *dev, int bar) { return dev->resource[bar].flags; }
// 0 for an unset BAR (start and end both 0).
inline resource_size_t pci_resource_len(const pci_dev *dev, int bar) {
  const struct resource &r = dev->resource[bar];
  return (r.start == 0 && r.end == 0) ? 0 : r.end - r.start + 1;
}

// A resource_entry of a host bridge's window list; offset = CPU - bus address.
struct pci_host_bridge {
  device dev;  // "pci%04x:%02x"
  pci_bus *bus;
  pci_ops *ops;
  void *sysdata;
  int busnr;
  list_head windows;  // resource_entry
  u8 (*swizzle_irq)(pci_dev *dev, u8 *pin);
  int (*map_irq)(const pci_dev *dev, u8 slot, u8 pin);
  void (*release_fn)(pci_host_bridge *bridge);
  void *release_data;
  void *msi;
  bool ignore_reset_delay : 1;
  bool no_ext_tags : 1;
  unsigned long private_[];  // the caller's private area
};

inline pci_host_bridge *to_pci_host_bridge(device *d) { return container_of(d, pci_host_bridge, dev); }
inline void *pci_host_bridge_priv(pci_host_bridge *bridge) { return bridge->private_; }

// One row of a driver's identifier table. PCI_ANY_ID matches anything; a
// table ends at the first row whose vendor, subvendor and class_mask are 0.
inline constexpr u32 PCI_ANY_ID = 0xffffffff;
struct pci_device_id {
  u32 vendor, device;
  u32 subvendor, subdevice;
  u32 class_, class_mask;
  unsigned long driver_data;
};

// An identifier added at run time through "new_id".
struct pci_dynid {
  list_head node;
  pci_device_id id;
};

// Error-recovery callbacks; only the reset ones are used.
struct pci_error_handlers {
  void (*reset_prepare)(pci_dev *dev);
  void (*reset_done)(pci_dev *dev);
};

struct pci_driver {
  list_head node;  // not used by the core
  const char *name;
  const pci_device_id *id_table;  // may be NULL
  int (*probe)(pci_dev *dev, const pci_device_id *id);
  void (*remove)(pci_dev *dev);
  int (*suspend)(pci_dev *dev, int state);  // never called
  int (*suspend_late)(pci_dev *dev, int state);
  int (*resume_early)(pci_dev *dev);
  int (*resume)(pci_dev *dev);
  void (*shutdown)(pci_dev *dev);
  int (*sriov_configure)(pci_dev *dev, int num_vfs);  // never called
  const pci_error_handlers *err_handler;
  const attribute_group **groups;
  device_driver driver;
  list_head dynids;
};

inline pci_driver *to_pci_driver(device_driver *drv) { return container_of(drv, pci_driver, driver); }

// Globals of the core.
extern list_head pci_root_buses;
extern rw_semaphore pci_bus_sem;
extern bus_type pci_bus_type;
extern class_ pcibus_class;
extern wait_queue_head pci_cfg_wait;
extern u8 pci_dfl_cache_line_size;  // in 32-bit words
extern u8 pci_cache_line_size;
extern unsigned long pci_cardbus_io_size, pci_cardbus_mem_size;
extern unsigned long pci_hotplug_io_size, pci_hotplug_mem_size;
extern unsigned long pci_hotplug_bus_size;
extern int pcie_port_pm_off, pcie_port_pm_force;  // "pcie_port_pm="
extern bool pci_ari_disabled;                     // "pci=noari"
extern char pci_resource_alignment_param[4096];   // "pci=resource_alignment="
extern resource_size_t PCIBIOS_MIN_IO, PCIBIOS_MIN_MEM;

// Bus-level accessors: PCIBIOS_BAD_REGISTER_NUMBER for a misaligned 16/32-bit
// where (nothing touched), else the controller's result. Interrupts are
// masked around each access.
int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val);

// Device-level accessors: a disconnected device reads all ones and gives
// PCIBIOS_DEVICE_NOT_FOUND without reaching the controller.
int pci_read_config_byte(const pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const pci_dev *dev, int where, u8 val);
int pci_write_config_word(const pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const pci_dev *dev, int where, u32 val);

// Accessors for controllers that map configuration space (map_bus).
int pci_generic_config_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
int pci_generic_config_read32(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write32(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);

// Installs ops on bus and returns the previous table.
pci_ops *pci_bus_set_ops(pci_bus *bus, pci_ops *ops);

// User-path accessors (sysfs, /proc): 0 or a negative error number; they
// sleep while the device's user access is blocked. Process context only.
int pci_user_read_config_byte(pci_dev *dev, int where, u8 *val);
int pci_user_read_config_word(pci_dev *dev, int where, u16 *val);
int pci_user_read_config_dword(pci_dev *dev, int where, u32 *val);
int pci_user_write_config_byte(pci_dev *dev, int where, u8 val);
int pci_user_write_config_word(pci_dev *dev, int where, u16 val);
int pci_user_write_config_dword(pci_dev *dev, int where, u32 val);

// Blocking of user configuration access around resets.
void pci_cfg_access_lock(pci_dev *dev);
[[nodiscard]] bool pci_cfg_access_trylock(pci_dev *dev);
void pci_cfg_access_unlock(pci_dev *dev);

// Registers of the PCI Express capability (pos within it): 0 or -EINVAL or a
// PCIBIOS_* result; unimplemented registers read 0 and ignore writes.
int pcie_capability_read_word(const pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(const pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(const pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(const pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word(const pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(const pci_dev *dev, int pos, u32 clear, u32 set);
inline int pcie_capability_set_word(const pci_dev *dev, int pos, u16 set) {
  return pcie_capability_clear_and_set_word(dev, pos, 0, set);
}
inline int pcie_capability_clear_word(const pci_dev *dev, int pos, u16 clear) {
  return pcie_capability_clear_and_set_word(dev, pos, clear, 0);
}
bool pcie_cap_has_lnkctl(const pci_dev *dev);

// Bus objects.
pci_bus *pci_bus_get(pci_bus *bus);
void pci_bus_put(pci_bus *bus);
void pci_bus_add_resource(pci_bus *bus, resource *res, unsigned int flags);
resource *pci_bus_resource_n(const pci_bus *bus, int n);
void pci_bus_remove_resources(pci_bus *bus);
// Visits every window of a bus: index 0 upward, a NULL among the first four skipped.
#define pci_bus_for_each_resource(bus, res, i)                                           \
  for (int i = 0; ((res) = ::zavik::pci_bus_resource_n(bus, i)) || i < ::zavik::PCI_BUS_NUM_RESOURCES; i++) \
    if (res)

void pci_lock_rescan_remove();
void pci_unlock_rescan_remove();

// Host bridges and window lists.
pci_host_bridge *pci_alloc_host_bridge(size_t priv);
pci_host_bridge *devm_pci_alloc_host_bridge(device *dev, size_t priv);
void pci_free_host_bridge(pci_host_bridge *bridge);
void pci_set_host_bridge_release(pci_host_bridge *bridge, void (*release_fn)(pci_host_bridge *), void *release_data);
pci_host_bridge *pci_find_host_bridge(pci_bus *bus);
device *pci_get_host_bridge_device(pci_dev *dev);
void pci_put_host_bridge_device(device *dev);
void pci_add_resource_offset(list_head *resources, resource *res, resource_size_t offset);
void pci_add_resource(list_head *resources, resource *res);
void pci_free_resource_list(list_head *resources);
[[nodiscard]] int devm_request_pci_bus_resources(device *dev, list_head *resources);
void pcibios_resource_to_bus(pci_bus *bus, pci_bus_region *region, const resource *res);
void pcibios_bus_to_resource(pci_bus *bus, resource *res, const pci_bus_region *region);

// Root buses, child buses and scanning.
pci_bus *pci_create_root_bus(device *parent, int busnr, pci_ops *ops, void *sysdata, list_head *resources);
[[nodiscard]] int pci_scan_root_bus_bridge(pci_host_bridge *bridge);
pci_bus *pci_scan_root_bus(device *parent, int busnr, pci_ops *ops, void *sysdata, list_head *resources);
pci_bus *pci_scan_bus(int busnr, pci_ops *ops, void *sysdata);
pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *dev, int busnr);
unsigned int pci_scan_child_bus(pci_bus *bus);
int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int max, int pass);
unsigned int pci_rescan_bus(pci_bus *bus);
unsigned int pci_rescan_bus_bridge_resize(pci_dev *bridge);
int pci_bus_insert_busn_res(pci_bus *b, int bus, int busmax);
int pci_bus_update_busn_res_end(pci_bus *b, int busmax);
void pci_bus_release_busn_res(pci_bus *b);
void pcie_update_link_speed(pci_bus *bus, u16 linksta);
void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *userdata);
bool no_pci_devices();

// Devices: discovery, set-up, announcement and removal.
int pci_scan_slot(pci_bus *bus, int devfn);
pci_dev *pci_scan_single_device(pci_bus *bus, int devfn);
bool pci_bus_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *l, int crs_timeout);
pci_dev *pci_alloc_dev(pci_bus *bus);
[[nodiscard]] int pci_setup_device(pci_dev *dev);
void pci_device_add(pci_dev *dev, pci_bus *bus);
int pci_cfg_space_size(pci_dev *dev);
int __pci_read_base(pci_dev *dev, int type, resource *res, unsigned int reg);
void pci_bus_add_device(pci_dev *dev);
void pci_bus_add_devices(const pci_bus *bus);
void pci_stop_and_remove_bus_device(pci_dev *dev);
void pci_stop_and_remove_bus_device_locked(pci_dev *dev);
void pci_stop_root_bus(pci_bus *bus);
void pci_remove_root_bus(pci_bus *bus);
void pci_remove_bus(pci_bus *bus);
// BAR kinds for __pci_read_base.
enum pci_bar_type { pci_bar_unknown, pci_bar_io, pci_bar_mem32, pci_bar_mem64 };

// Resources of one device.
[[nodiscard]] int pci_assign_resource(pci_dev *dev, int resno);
[[nodiscard]] int pci_reassign_resource(pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align);
void pci_update_resource(pci_dev *dev, int resno);
int pci_claim_resource(pci_dev *dev, int resno);
[[nodiscard]] int pci_bus_alloc_resource(pci_bus *bus, resource *res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data);
bool pci_bus_clip_resource(pci_dev *dev, int idx);
void pci_disable_bridge_window(pci_dev *dev);
void pci_read_bridge_bases(pci_bus *child);
void pci_bus_claim_resources(pci_bus *bus);
int pci_claim_bridge_resource(pci_dev *bridge, int i);
void pci_assign_irq(pci_dev *dev);
resource_size_t pci_resource_alignment(pci_dev *dev, resource *res);

// Bus-wide sizing and assignment.
void pci_bus_size_bridges(pci_bus *bus);
void __pci_bus_size_bridges(pci_bus *bus, list_head *realloc_head);
void pci_bus_assign_resources(const pci_bus *bus);
void __pci_bus_assign_resources(const pci_bus *bus, list_head *realloc_head, list_head *fail_head);
void pci_setup_bridge(pci_bus *bus);
void pci_setup_cardbus(pci_bus *bus);
void pci_assign_unassigned_bridge_resources(pci_dev *bridge);
void pci_assign_unassigned_bus_resources(pci_bus *bus);

// Drivers and look-ups.
[[nodiscard]] int __pci_register_driver(pci_driver *drv, module *owner, const char *mod_name);
inline int pci_register_driver(pci_driver *drv) { return __pci_register_driver(drv, nullptr, nullptr); }
void pci_unregister_driver(pci_driver *drv);
const pci_device_id *pci_match_id(const pci_device_id *ids, pci_dev *dev);
[[nodiscard]] int pci_add_dynid(pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
                                unsigned int subdevice, unsigned int class_, unsigned int class_mask,
                                unsigned long driver_data);
pci_driver *pci_dev_driver(const pci_dev *dev);
pci_dev *pci_dev_get(pci_dev *dev);
void pci_dev_put(pci_dev *dev);
pci_bus *pci_find_next_bus(const pci_bus *from);
pci_bus *pci_find_bus(int domain, int busnr);
pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn);
pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor, unsigned int ss_device,
                        pci_dev *from);
pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from);
pci_dev *pci_get_class(unsigned int class_, pci_dev *from);
pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
int pci_dev_present(const pci_device_id *ids);

// Architecture hooks (arch/mips/pci).
resource_size_t pcibios_align_resource(void *data, const resource *res, resource_size_t size, resource_size_t align);
[[nodiscard]] int pcibios_enable_device(pci_dev *dev, int mask);
void pcibios_fixup_bus(pci_bus *bus);
void pci_resource_to_user(const pci_dev *dev, int bar, const resource *rsrc, resource_size_t *start,
                          resource_size_t *end);
char *pcibios_setup(char *str);
int pci_setup(char *str);
int pcie_port_pm_setup(char *str);
void pci_realloc_get_opt(char *str);

// PCI II services the core calls (capabilities, power, fixups, VPD, sysfs,
// /proc): the capability walks return the offset or 0.
u8 pci_find_capability(pci_dev *dev, int cap);
int pci_find_ext_capability(pci_dev *dev, int cap);
int pci_find_next_ext_capability(pci_dev *dev, int pos, int cap);
u8 pci_common_swizzle(pci_dev *dev, u8 *pinp);
u8 pci_swizzle_interrupt_pin(const pci_dev *dev, u8 pin);
void pcie_bus_configure_settings(pci_bus *bus);  // payload sizes below a root bus child
void pci_set_master(pci_dev *dev);
[[nodiscard]] int pci_reenable_device(pci_dev *dev);
resource *pci_find_parent_resource(const pci_dev *dev, resource *res);
inline bool pci_is_enabled(const pci_dev *dev) { return dev->enable_cnt > 0; }
// A driver's BAR regions (0 or a negative error number).
[[nodiscard]] int pci_request_region(pci_dev *pdev, int bar, const char *res_name);
void pci_release_region(pci_dev *pdev, int bar);
[[nodiscard]] int pci_request_selected_regions(pci_dev *pdev, int bars, const char *res_name);
void pci_release_selected_regions(pci_dev *pdev, int bars);

// ---- Capabilities and link parameters (capability.cpp) ----
u8 pci_find_next_capability(pci_dev *dev, u8 pos, int cap);
int pci_bus_find_capability(pci_bus *bus, unsigned int devfn, int cap);
int pci_find_ht_capability(pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(pci_dev *dev, int pos, int ht_cap);
// Sizes in bytes, or a negative error number.
int pcie_get_readrq(pci_dev *dev);
[[nodiscard]] int pcie_set_readrq(pci_dev *dev, int rq);
int pcie_get_mps(pci_dev *dev);
[[nodiscard]] int pcie_set_mps(pci_dev *dev, int mps);
int pcix_get_max_mmrbc(pci_dev *dev);
int pcix_get_mmrbc(pci_dev *dev);
[[nodiscard]] int pcix_set_mmrbc(pci_dev *dev, int mmrbc);
// The slowest speed and narrowest width on the path to the root: 0 or the
// first failed read's result.
int pcie_get_minimum_link(pci_dev *dev, pci_bus_speed *speed, int *width);
pci_dev *pci_find_pcie_root_port(pci_dev *dev);
int pci_get_interrupt_pin(pci_dev *dev, pci_dev **bridge);
unsigned char pci_bus_max_busnr(pci_bus *bus);
bool pci_device_is_present(pci_dev *pdev);

// ---- Enabling, regions and the command register (enable.cpp) ----
[[nodiscard]] int pci_enable_device(pci_dev *dev);
[[nodiscard]] int pci_enable_device_io(pci_dev *dev);
[[nodiscard]] int pci_enable_device_mem(pci_dev *dev);
void pci_disable_device(pci_dev *dev);
void pci_disable_enabled_device(pci_dev *dev);
[[nodiscard]] int pcim_enable_device(pci_dev *pdev);
void pcim_pin_device(pci_dev *pdev);
inline bool pci_is_managed(const pci_dev *pdev) { return pdev->is_managed; }
[[nodiscard]] int pci_request_region_exclusive(pci_dev *pdev, int bar, const char *res_name);
[[nodiscard]] int pci_request_selected_regions_exclusive(pci_dev *pdev, int bars, const char *res_name);
[[nodiscard]] int pci_request_regions(pci_dev *pdev, const char *res_name);
[[nodiscard]] int pci_request_regions_exclusive(pci_dev *pdev, const char *res_name);
void pci_release_regions(pci_dev *pdev);
int pci_select_bars(pci_dev *dev, unsigned long flags);
resource *pci_find_resource(pci_dev *dev, resource *res);
void pci_clear_master(pci_dev *dev);
extern u8 pcibios_max_latency;
[[nodiscard]] int pci_set_cacheline_size(pci_dev *dev);
[[nodiscard]] int pci_set_mwi(pci_dev *dev);
int pci_try_set_mwi(pci_dev *dev);
void pci_clear_mwi(pci_dev *dev);
void pci_intx(pci_dev *pdev, int enable);
bool pci_check_and_mask_intx(pci_dev *dev);
bool pci_check_and_unmask_intx(pci_dev *dev);
inline constexpr unsigned PCI_VGA_STATE_CHANGE_BRIDGE = 0x1, PCI_VGA_STATE_CHANGE_DECODES = 0x2;
int pci_set_vga_state(pci_dev *dev, bool decode, unsigned int command_bits, u32 flags);
extern int (*pci_vga_arbiter_hook)(pci_dev *pdev, bool decode, unsigned int command_bits, u32 flags);
void __iomem *pci_ioremap_bar(pci_dev *pdev, int bar);
void __iomem *pci_ioremap_wc_bar(pci_dev *pdev, int bar);
void __iomem *devm_pci_remap_cfgspace(device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_pci_remap_cfg_resource(device *dev, resource *res);  // ERR_PTR on failure
[[nodiscard]] int pci_remap_iospace(const resource *res, phys_addr_t phys_addr);
[[nodiscard]] int devm_pci_remap_iospace(device *dev, const resource *res, phys_addr_t phys_addr);
void pci_unmap_iospace(resource *res);
void devm_pci_unmap_iospace(device *dev, resource *res);
__printf(6, 7) int pci_request_irq(pci_dev *dev, unsigned int nr, irq_handler_t handler, irq_handler_t thread_fn,
                                   void *dev_id, const char *fmt, ...);
void pci_free_irq(pci_dev *dev, unsigned int nr, void *dev_id);
void pci_ignore_hotplug(pci_dev *dev);
enum pci_lost_interrupt_reason { PCI_LOST_IRQ_NO_INFORMATION = 0, PCI_LOST_IRQ_DISABLE_MSI, PCI_LOST_IRQ_DISABLE_MSIX };
pci_lost_interrupt_reason pci_lost_interrupt(pci_dev *dev);
// Architecture defaults.
int pcibios_add_device(pci_dev *dev);
void pcibios_release_device(pci_dev *dev);
void pcibios_disable_device(pci_dev *dev);
void pcibios_penalize_isa_irq(int irq, int active);
int pcibios_set_pcie_reset_state(pci_dev *dev, int state);
int pci_set_pcie_reset_state(pci_dev *dev, int state);
void pci_fixup_cardbus(pci_bus *bus);
int pci_ext_cfg_avail();
int pci_register_io_range(phys_addr_t addr, resource_size_t size);
phys_addr_t pci_pio_to_address(unsigned long pio);
unsigned long pci_address_to_pio(phys_addr_t address);
int pci_get_new_domain_nr();

// ---- Power states, wake-up and saved state (power.cpp) ----
inline constexpr int PCI_POWER_ERROR = -1;
extern unsigned int pci_pm_d3_delay;  // ms; the D3 delay is the larger of this and d3_delay
int pci_set_power_state(pci_dev *dev, int state);
void pci_power_up(pci_dev *dev);
void pci_update_current_state(pci_dev *dev, int state);
// System power events of pci_choose_state.
inline constexpr int PM_EVENT_ON = 0x0, PM_EVENT_FREEZE = 0x1, PM_EVENT_SUSPEND = 0x2, PM_EVENT_HIBERNATE = 0x4,
                     PM_EVENT_PRETHAW = 0x8;
int pci_choose_state(pci_dev *dev, int event);
[[nodiscard]] int pci_prepare_to_sleep(pci_dev *dev);
[[nodiscard]] int pci_back_from_sleep(pci_dev *dev);
int pci_finish_runtime_suspend(pci_dev *dev);
bool pci_dev_run_wake(pci_dev *dev);
bool pci_dev_keep_suspended(pci_dev *dev);
void pci_dev_complete_resume(pci_dev *dev);
void pci_config_pm_runtime_get(pci_dev *dev);
void pci_config_pm_runtime_put(pci_dev *dev);
bool pci_bridge_d3_possible(pci_dev *bridge);
void pci_d3cold_enable(pci_dev *dev);
void pci_d3cold_disable(pci_dev *dev);
bool pci_pme_capable(pci_dev *dev, int state);
[[nodiscard]] int pci_enable_wake(pci_dev *dev, int state, bool enable);
int pci_wake_from_d3(pci_dev *dev, bool enable);
bool pci_check_pme_status(pci_dev *dev);
void pci_pme_wakeup_bus(pci_bus *bus);
void pci_pme_restore(pci_dev *dev);
// Firmware power methods: none is installed in this system.
struct pci_platform_pm_ops {
  bool (*is_manageable)(pci_dev *dev);
  int (*set_state)(pci_dev *dev, int state);
  int (*get_state)(pci_dev *dev);
  int (*choose_state)(pci_dev *dev);
  int (*set_wakeup)(pci_dev *dev, bool enable);
  bool (*need_resume)(pci_dev *dev);
};
int pci_set_platform_pm(const pci_platform_pm_ops *ops);

// One saved capability; its data part is also the record layout of
// pci_saved_state.
struct pci_cap_saved_data {
  u16 cap_nr;
  u8 cap_extended;
  u8 pad;
  u32 size;  // bytes of data
  u32 data[];
};
static_assert(sizeof(pci_cap_saved_data) == 8, "record header of pci_saved_state");
struct pci_cap_saved_state {
  hlist_node next;
  pci_cap_saved_data cap;
};
// A driver's opaque copy: 16 header dwords, the records, a record of size 0.
struct pci_saved_state {
  u32 config_space[16];
  pci_cap_saved_data cap[];
};
int pci_save_state(pci_dev *dev);
void pci_restore_state(pci_dev *dev);
pci_saved_state *pci_store_saved_state(pci_dev *dev);
[[nodiscard]] int pci_load_saved_state(pci_dev *dev, pci_saved_state *state);
[[nodiscard]] int pci_load_and_free_saved_state(pci_dev *dev, pci_saved_state **state);
[[nodiscard]] int pci_add_cap_save_buffer(pci_dev *dev, char cap, unsigned int size);
[[nodiscard]] int pci_add_ext_cap_save_buffer(pci_dev *dev, u16 cap, unsigned int size);
pci_cap_saved_state *pci_find_saved_cap(pci_dev *dev, char cap);
pci_cap_saved_state *pci_find_saved_ext_cap(pci_dev *dev, u16 cap);

// ---- Virtual channels (vc.cpp) ----
[[nodiscard]] int pci_save_vc_state(pci_dev *dev);
void pci_restore_vc_state(pci_dev *dev);
void pci_allocate_vc_save_buffers(pci_dev *dev);
int pci_vc_do_save_buffer(pci_dev *dev, int pos, pci_cap_saved_state *save_state, bool save);

// ---- Resets and ACS (reset.cpp) ----
// Methods return 0 (done, or would work when probing), -ENOTTY (does not
// apply) or another error (applies but failed).
[[nodiscard]] int pci_probe_reset_function(pci_dev *dev);
[[nodiscard]] int pci_reset_function(pci_dev *dev);
[[nodiscard]] int pci_reset_function_locked(pci_dev *dev);
[[nodiscard]] int pci_try_reset_function(pci_dev *dev);
[[nodiscard]] int __pci_reset_function(pci_dev *dev);
[[nodiscard]] int __pci_reset_function_locked(pci_dev *dev);
int pcie_flr(pci_dev *dev);  // 0: a function-level reset does not fail
int pci_wait_for_pending(pci_dev *dev, int pos, u16 mask);  // 1 when mask cleared
int pci_wait_for_pending_transaction(pci_dev *dev);
[[nodiscard]] int pci_probe_reset_slot(pci_slot *slot);
[[nodiscard]] int pci_reset_slot(pci_slot *slot);
[[nodiscard]] int pci_try_reset_slot(pci_slot *slot);
[[nodiscard]] int pci_probe_reset_bus(pci_bus *bus);
[[nodiscard]] int pci_reset_bus(pci_bus *bus);
[[nodiscard]] int pci_try_reset_bus(pci_bus *bus);
void pci_reset_secondary_bus(pci_dev *dev);
void pcibios_reset_secondary_bus(pci_dev *dev);
void pci_reset_bridge_secondary_bus(pci_dev *dev);
extern bool pci_acs_enable;
void pci_request_acs();
bool pci_acs_enabled(pci_dev *pdev, u16 acs_flags);
bool pci_acs_path_enabled(pci_dev *start, pci_dev *end, u16 acs_flags);

// ---- PCI Express payload, tags and ordering (payload.cpp) ----
int pci_configure_extended_tags(pci_dev *dev, void *ign);
int pcie_relaxed_ordering_enabled(pci_dev *dev);
// Fixups: a row of the build-time table. 0xffff vendor or device and class
// PCI_ANY_ID match anything; class is compared with the device's class
// shifted right by class_shift.
struct pci_fixup {
  u16 vendor;
  u16 device;
  u32 class_;
  unsigned int class_shift;
  void (*hook)(pci_dev *dev);
};
int pci_dev_specific_reset(pci_dev *dev, int probe);
int pci_dev_specific_acs_enabled(pci_dev *dev, u16 acs_flags);
int pci_dev_specific_enable_acs(pci_dev *dev);
void uhci_reset_hc(pci_dev *pdev, unsigned long base);
int uhci_check_and_reset_hc(pci_dev *pdev, unsigned long base);

// Vital product data: byte counts moved or a negative error number.
[[nodiscard]] ssize_t pci_read_vpd(pci_dev *dev, loff_t pos, size_t count, void *buf);
[[nodiscard]] ssize_t pci_write_vpd(pci_dev *dev, loff_t pos, size_t count, const void *buf);
int pci_set_vpd_size(pci_dev *dev, size_t len);
// Tags of VPD data in a buffer: the offset or -ENOENT.
inline constexpr u8 PCI_VPD_LRDT_ID_STRING = 0x82, PCI_VPD_LRDT_RO_DATA = 0x90, PCI_VPD_LRDT_RW_DATA = 0x91;
inline constexpr u8 PCI_VPD_STIN_END = 0x78;
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt);
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int rodata_len, const char *kw);

// Expansion ROM.
void __iomem *pci_map_rom(pci_dev *pdev, size_t *size);
void pci_unmap_rom(pci_dev *pdev, void __iomem *rom);
[[nodiscard]] int pci_enable_rom(pci_dev *pdev);
void pci_disable_rom(pci_dev *pdev);
size_t pci_get_rom_size(pci_dev *pdev, void __iomem *rom, size_t size);
void __iomem *pci_platform_rom(pci_dev *pdev, size_t *size);

// Mapping BARs into a process (sysfs and /proc).
enum pci_mmap_state { pci_mmap_io, pci_mmap_mem };
enum pci_mmap_api { PCI_MMAP_SYSFS, PCI_MMAP_PROCFS };
int pci_mmap_fits(pci_dev *pdev, int resno, vm_area_struct *vma, pci_mmap_api mmap_api);
[[nodiscard]] int pci_mmap_resource_range(pci_dev *pdev, int bar, vm_area_struct *vma, pci_mmap_state mmap_state,
                            int write_combine);
[[nodiscard]] int pci_mmap_page_range(pci_dev *pdev, int bar, vm_area_struct *vma, pci_mmap_state mmap_state,
                        int write_combine);

// Physical slots under /sys/bus/pci/slots.
struct hotplug_slot;
struct pci_slot {
  pci_bus *bus;
  list_head list;  // in bus->slots
  hotplug_slot *hotplug;
  unsigned char number;  // 0xff: a placeholder
  kobject kobj;
};
inline const char *pci_slot_name(const pci_slot *slot) { return kobject_name(&slot->kobj); }
pci_slot *pci_create_slot(pci_bus *parent, int slot_nr, const char *name, hotplug_slot *hotplug);
void pci_destroy_slot(pci_slot *slot);
void pci_dev_assign_slot(pci_dev *dev);
extern kset *pci_slots_kset;

// Alignment requested with "pci=resource_alignment=", EA and DMA aliases.
resource_size_t pcibios_default_alignment();
void pci_add_dma_alias(pci_dev *dev, u8 devfn);
bool pci_devs_are_dma_aliases(pci_dev *dev1, pci_dev *dev2);
int pci_for_each_dma_alias(pci_dev *pdev, int (*fn)(pci_dev *pdev, u16 alias, void *data), void *data);

}  // namespace zavik

#include <asm/pci.h>
