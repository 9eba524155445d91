// Interrupt domains: one controller's hardware numbers mapped to line
// numbers, both ways. The line's data records its domain and hardware number;
// the domain keeps a linear reverse map for small numbers and a radix tree
// beyond it. There is no device tree here: firmware descriptions reach the
// mapping calls only from loadable modules, and a message that would name a
// firmware node prints "<no-node>".
#pragma once

#include <zavik/irq.h>
#include <zavik/list.h>
#include <zavik/radix-tree.h>

namespace zavik {

struct device_node;
struct fwnode_operations;

struct fwnode_handle {
  const fwnode_operations *ops;
};

inline constexpr int IRQ_DOMAIN_FLAG_NAME_ALLOCATED = 0x40;

enum irq_domain_bus_token : int {
  DOMAIN_BUS_ANY = 0,
  DOMAIN_BUS_WIRED = 1,
  DOMAIN_BUS_PCI_MSI = 2,
  DOMAIN_BUS_PLATFORM_MSI = 3,
  DOMAIN_BUS_NEXUS = 4,
};

inline constexpr int IRQ_DOMAIN_IRQ_SPEC_PARAMS = 16;

// A firmware description of one interrupt.
struct irq_fwspec {
  fwnode_handle *fwnode;
  int param_count;
  u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

// The device-tree form of the same (only loadable modules pass one).
struct of_phandle_args {
  device_node *np;
  int args_count;
  u32 args[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

struct irq_domain_ops {
  int (*match)(irq_domain *d, device_node *node, irq_domain_bus_token bus_token) = nullptr;
  int (*select)(irq_domain *d, irq_fwspec *fwspec, irq_domain_bus_token bus_token) = nullptr;
  int (*map)(irq_domain *d, unsigned int virq, unsigned long hw) = nullptr;
  void (*unmap)(irq_domain *d, unsigned int virq) = nullptr;
  int (*xlate)(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
               unsigned long *out_hwirq, unsigned int *out_type) = nullptr;
};

extern const irq_domain_ops irq_domain_simple_ops;
extern const irq_domain_ops irq_generic_chip_ops;

struct irq_domain {
  list_head link;  // in irq_domain_list, newest first
  const char *name;
  const irq_domain_ops *ops;
  void *host_data;
  unsigned int flags;
  unsigned int mapcount;
  fwnode_handle *fwnode;
  irq_domain_bus_token bus_token;
  irq_domain_chip_generic *gc;
  unsigned long hwirq_max;
  unsigned int revmap_direct_max_irq;
  unsigned int revmap_size;
  radix_tree_root revmap_tree;
  unsigned int linear_revmap[];  // revmap_size entries; 0 = unmapped
};

// Firmware nodes made for interrupt chips.
enum : int {
  IRQCHIP_FWNODE_REAL = 0,
  IRQCHIP_FWNODE_NAMED = 1,
  IRQCHIP_FWNODE_NAMED_ID = 2,
};
extern const fwnode_operations irqchip_fwnode_ops;
inline bool is_fwnode_irqchip(const fwnode_handle *fwnode) { return fwnode && fwnode->ops == &irqchip_fwnode_ops; }

fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, void *data);
void irq_domain_free_fwnode(fwnode_handle *fwnode);

// Domains.
irq_domain *__irq_domain_add(fwnode_handle *fwnode, int size, unsigned long hwirq_max, int direct_max,
                             const irq_domain_ops *ops, void *host_data);
irq_domain *irq_domain_add_simple(device_node *of_node, unsigned int size, unsigned int first_irq,
                                  const irq_domain_ops *ops, void *host_data);
irq_domain *irq_domain_add_legacy(device_node *of_node, unsigned int size, unsigned int first_irq,
                                  unsigned long first_hwirq, const irq_domain_ops *ops, void *host_data);
inline irq_domain *irq_domain_add_linear(device_node *, unsigned int size, const irq_domain_ops *ops,
                                         void *host_data) {
  return __irq_domain_add(nullptr, static_cast<int>(size), size, 0, ops, host_data);
}
inline irq_domain *irq_domain_add_tree(device_node *, const irq_domain_ops *ops, void *host_data) {
  return __irq_domain_add(nullptr, 0, ~0ul, 0, ops, host_data);
}
void irq_domain_remove(irq_domain *domain);
void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token);
void irq_set_default_host(irq_domain *domain);
irq_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, irq_domain_bus_token bus_token);
bool irq_domain_check_msi_remap();

// Mappings: a line number, or 0 on failure.
int irq_domain_associate(irq_domain *domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
unsigned int irq_create_mapping(irq_domain *domain, unsigned long hwirq);
unsigned int irq_create_direct_mapping(irq_domain *domain);
int irq_create_strict_mappings(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
int irq_domain_alloc_descs(int virq, unsigned int nr_irqs, unsigned long hwirq, int node,
                           const cpumask *affinity);
// Lock-free; callable from interrupt context.
unsigned int irq_find_mapping(irq_domain *domain, unsigned long hwirq);
// The linear map's entry (0: unmapped) of a number below the domain's size.
inline unsigned int irq_linear_revmap(const irq_domain *domain, unsigned long hwirq) {
  return domain->linear_revmap[hwirq];
}
void irq_dispose_mapping(unsigned int virq);
irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq);
unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec);
unsigned int irq_create_of_mapping(of_phandle_args *irq_data);
void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, const irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data,
                         const char *handler_name);

// Translators for the xlate slot: 0 or -EINVAL.
int irq_domain_xlate_onecell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type);

inline int irq_alloc_domain_generic_chips(irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                          irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                          u32 gcflags) {
  return __irq_alloc_domain_generic_chips(d, irqs_per_chip, num_ct, name, handler, clr, set, gcflags);
}

}  // namespace zavik
