// Interrupt domains: the mapping between a controller's hardware numbers and
// line numbers. All descriptors exist from boot; associating a line links it
// to its domain and makes it requestable, disposing of a mapping returns the
// number to the allocator.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "internals.h"
#include <zavik/irqdomain.h>

namespace zavik {

namespace {

constexpr const char *kDomain = "kernel/irq/irqdomain";

LIST_HEAD(irq_domain_list);
// Guards the domain list and the association fields of a line. Where both mutexes are held, this
// one is taken first and revmap_trees_mutex inside it.
DEFINE_MUTEX(irq_domain_mutex);
DEFINE_MUTEX(revmap_trees_mutex);
// Stands in when a caller passes a NULL domain or a firmware description names no node.
irq_domain *irq_default_domain;
atomic_t unknown_domains;

// The handle is embedded, so container_of leads from the fwnode a caller holds back to this
// record. That is valid only for nodes made by __irq_domain_alloc_fwnode, hence the
// is_fwnode_irqchip test before each use. The record owns name.
struct irqchip_fwid {
  fwnode_handle fwnode;
  unsigned int type;
  char *name;
  void *data;
};

// No name is known for other kinds of node, so their domains end up with a numbered "unknown"
// name.
const char *fwnode_name_of(fwnode_handle *) { return nullptr; }

// The processor-line and MISC domains are made at boot, before the slab
// allocator exists: they come from this arena, with their names in it, and
// are never freed.
alignas(8) char early_domains[2 * (sizeof(irq_domain) + 32 * sizeof(unsigned int) + 16)];
// Bytes handed out so far; it only grows, since arena domains are not given back.
size_t early_domains_used;
constexpr size_t EARLY_NAME_LEN = 16;

// Tells arena memory from slab memory, because kfree must not be given an arena address.
bool is_early(const void *p) { return p >= early_domains && p < early_domains + sizeof(early_domains); }

// A zeroed domain with size linear entries, and room for a name when early.
irq_domain *domain_alloc(int size, char **early_name) {
  size_t bytes = sizeof(irq_domain) + sizeof(unsigned int) * static_cast<size_t>(size);
  *early_name = nullptr;
  if (slab_is_available())
    return static_cast<irq_domain *>(kzalloc(bytes, GFP_KERNEL));
  // Rounds up to 8 so that the next domain in the arena stays aligned: 100 bytes plus 16 for the
  // name make 116, rounded to 120.
  size_t need = (bytes + EARLY_NAME_LEN + 7) & ~size_t{7};
  if (early_domains_used + need > sizeof(early_domains))
    return nullptr;
  // The arena is static storage and each part is used once, so the domain starts zeroed just as
  // kzalloc would give it.
  auto *domain = reinterpret_cast<irq_domain *>(early_domains + early_domains_used);
  early_domains_used += need;
  *early_name = reinterpret_cast<char *>(domain) + bytes;
  return domain;
}

void domain_free(irq_domain *domain) {
  if (!is_early(domain))
    kfree(domain);
}

// A zero in the linear table reads as unmapped, so clearing the slot is enough there; higher
// numbers leave the tree.
void irq_domain_clear_mapping(irq_domain *domain, unsigned long hwirq) {
  if (hwirq < domain->revmap_size) {
    domain->linear_revmap[hwirq] = 0;
  } else {
    mutex_guard guard(&revmap_trees_mutex);
    radix_tree_delete(&domain->revmap_tree, static_cast<u32>(hwirq));
  }
}

// 0, or the radix tree's error when it has no room for the entry.
int irq_domain_set_mapping(irq_domain *domain, unsigned long hwirq, irq_data *irq_data) {
  // The table holds the line number and the tree holds the irq_data pointer; irq_find_mapping
  // reads each in its own form. Only the tree can fail, as the table was allocated with the
  // domain.
  if (hwirq < domain->revmap_size) {
    domain->linear_revmap[hwirq] = irq_data->irq;
    return 0;
  }
  mutex_guard guard(&revmap_trees_mutex);
  return radix_tree_insert(&domain->revmap_tree, static_cast<u32>(hwirq), irq_data);
}

// Takes the line out of use before the controller forgets it: new requests are barred, the chip
// and handler are removed, running handlers are waited for, and only then does unmap run. Changing
// this order could let a handler run on a line that is already unmapped.
void irq_domain_disassociate(irq_domain *domain, unsigned int irq) {
  irq_data *irq_data = irq_get_irq_data(irq);
  if (WARN_AT(kDomain, 491, !irq_data || irq_data->domain != domain,
              "virq%i doesn't exist; cannot disassociate\n", irq))
    return;
  // Kept because the field is zeroed below, before the reverse entry is cleared by this number.
  unsigned long hwirq = irq_data->hwirq;
  irq_set_status_flags(irq, IRQ_NOREQUEST);
  irq_set_chip_and_handler(irq, nullptr, nullptr);
  synchronize_irq(irq);
  if (domain->ops->unmap)
    domain->ops->unmap(domain, irq);
  {
    mutex_guard guard(&irq_domain_mutex);
    irq_data->domain = nullptr;
    irq_data->hwirq = 0;
    domain->mapcount--;
  }
  irq_domain_clear_mapping(domain, hwirq);
}

}  // namespace

// Interrupt-chip firmware nodes are recognised by this empty operation table.
struct fwnode_operations {
  int unused;
};
// What identifies a node is the address of this table, which __irq_domain_alloc_fwnode stores; its
// content carries nothing.
const fwnode_operations irqchip_fwnode_ops = {0};

// Returns the handle inside a new record, to be released with irq_domain_free_fwnode. The type
// picks the name: "abc" with id 3 gives "abc" when named, "abc-3" when named with an id, and
// otherwise a name made from the data pointer.
fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, void *data) {
  auto *fwid = static_cast<irqchip_fwid *>(kzalloc(sizeof(irqchip_fwid), GFP_KERNEL));
  char *n;
  switch (type) {
    case IRQCHIP_FWNODE_NAMED:
      n = kasprintf(GFP_KERNEL, "%s", name);
      break;
    case IRQCHIP_FWNODE_NAMED_ID:
      n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
      break;
    default:
      n = kasprintf(GFP_KERNEL, "irqchip@%p", data);
      break;
  }
  // Both allocations are tested together: kfree ignores NULL, so one branch covers either failure.
  if (!fwid || !n) {
    kfree(fwid);
    kfree(n);
    return nullptr;
  }
  fwid->type = type;
  fwid->name = n;
  fwid->data = data;
  fwid->fwnode.ops = &irqchip_fwnode_ops;
  return &fwid->fwnode;
}

// A domain made from a node of the default type uses the node's name string directly, so that
// domain has to go first.
void irq_domain_free_fwnode(fwnode_handle *fwnode) {
  if (WARN_ON_AT(kDomain, 106, !is_fwnode_irqchip(fwnode)))
    return;
  irqchip_fwid *fwid = container_of(fwnode, irqchip_fwid, fwnode);
  kfree(fwid->name);
  kfree(fwid);
}

// size is the length of the linear table, hwirq_max the first hardware number refused, and
// direct_max the bound below which a line number may equal its hardware number. Returns NULL, with
// nothing on the list, when memory runs out.
irq_domain *__irq_domain_add(fwnode_handle *fwnode, int size, unsigned long hwirq_max, int direct_max,
                             const irq_domain_ops *ops, void *host_data) {
  char *early_name;
  irq_domain *domain = domain_alloc(size, &early_name);
  if (WARN_ON_AT(kDomain, 141, !domain))
    return nullptr;
  if (is_fwnode_irqchip(fwnode)) {
    irqchip_fwid *fwid = container_of(fwnode, irqchip_fwid, fwnode);
    switch (fwid->type) {
      case IRQCHIP_FWNODE_NAMED:
      case IRQCHIP_FWNODE_NAMED_ID: {
        // A copy, so the domain's name does not depend on the node's lifetime. The flag below
        // records that irq_domain_remove has to free it.
        char *name = kasprintf(GFP_KERNEL, "%s", fwid->name);
        if (!name) {
          domain_free(domain);
          return nullptr;
        }
        domain->name = name;
        domain->flags |= IRQ_DOMAIN_FLAG_NAME_ALLOCATED;
        domain->fwnode = fwnode;
        break;
      }
      default:
        // The name is borrowed from the node here, so the allocated flag stays clear.
        domain->fwnode = fwnode;
        domain->name = fwid->name;
        break;
    }
  } else if (fwnode) {
    domain->name = fwnode_name_of(fwnode);
  }
  if (!domain->name) {
    if (fwnode)
      printk(KERN_ERR "irq: Invalid fwnode type for irqdomain\n");
    int id = atomic_inc_return(&unknown_domains);
    // An arena domain has its name in the same block. It gets no allocated flag, because kfree
    // could not take that address.
    if (early_name) {
      snprintf(early_name, EARLY_NAME_LEN, "unknown-%d", id);
      domain->name = early_name;
    } else {
      char *name = kasprintf(GFP_KERNEL, "unknown-%d", id);
      if (!name) {
        domain_free(domain);
        return nullptr;
      }
      domain->name = name;
      domain->flags |= IRQ_DOMAIN_FLAG_NAME_ALLOCATED;
    }
  }
  INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
  domain->ops = ops;
  domain->host_data = host_data;
  domain->hwirq_max = hwirq_max;
  domain->revmap_size = static_cast<unsigned int>(size);
  domain->revmap_direct_max_irq = static_cast<unsigned int>(direct_max);
  mutex_guard guard(&irq_domain_mutex);
  // The domain joins the list only once it is filled in, since a search may call its operations at
  // once. It goes to the front, so later domains are tried first.
  list_add(&domain->link, &irq_domain_list);
  return domain;
}

// Mappings have to be disposed of beforehand: nothing here walks them, and a line still associated
// would keep a pointer to the removed domain.
void irq_domain_remove(irq_domain *domain) {
  {
    mutex_guard guard(&irq_domain_mutex);
    WARN_ON_AT(kDomain, 245, !radix_tree_empty(&domain->revmap_tree));
    list_del(&domain->link);
    if (irq_default_domain == domain)
      irq_default_domain = nullptr;
  }
  // Names in the arena or borrowed from a node carry no flag and are left alone.
  if (domain->flags & IRQ_DOMAIN_FLAG_NAME_ALLOCATED)
    kfree(domain->name);
  domain_free(domain);
}

// The token becomes part of the name, and each change appends to the current one: "abc" becomes
// "abc-2", then "abc-2-3". If the new name cannot be allocated, the token still changes and the
// old name stays.
void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token) {
  if (domain->bus_token == bus_token)
    return;
  mutex_guard guard(&irq_domain_mutex);
  domain->bus_token = bus_token;
  char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, static_cast<int>(bus_token));
  if (!name)
    return;
  // The old name is freed only now because the new one was formatted from it.
  if (domain->flags & IRQ_DOMAIN_FLAG_NAME_ALLOCATED)
    kfree(domain->name);
  else
    domain->flags |= IRQ_DOMAIN_FLAG_NAME_ALLOCATED;
  domain->name = name;
}

irq_domain *irq_domain_add_simple(device_node *, unsigned int size, unsigned int first_irq,
                                  const irq_domain_ops *ops, void *host_data) {
  irq_domain *domain = __irq_domain_add(nullptr, static_cast<int>(size), size, 0, ops, host_data);
  if (!domain)
    return nullptr;
  // Every descriptor exists already: only the association is made.
  if (first_irq > 0)
    irq_domain_associate_many(domain, first_irq, 0, static_cast<int>(size));
  return domain;
}

// The table is indexed by the hardware number itself, so it also spans the numbers below
// first_hwirq. With first_hwirq 16 and size 8 it has 24 entries, of which 16 to 23 are associated.
irq_domain *irq_domain_add_legacy(device_node *, unsigned int size, unsigned int first_irq,
                                  unsigned long first_hwirq, const irq_domain_ops *ops, void *host_data) {
  irq_domain *domain = __irq_domain_add(nullptr, static_cast<int>(first_hwirq + size), first_hwirq + size, 0,
                                        ops, host_data);
  if (domain)
    irq_domain_associate_many(domain, first_irq, first_hwirq, static_cast<int>(size));
  return domain;
}

// The first domain that accepts wins. A select operation decides when the description has
// parameters, then a match operation, and otherwise the node must be the same and the bus token
// equal or DOMAIN_BUS_ANY.
irq_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, irq_domain_bus_token bus_token) {
  fwnode_handle *fwnode = fwspec->fwnode;
  mutex_guard guard(&irq_domain_mutex);
  irq_domain *h;
  list_for_each_entry(h, &irq_domain_list, link) {
    int rc;
    if (h->ops->select && fwspec->param_count)
      rc = h->ops->select(h, fwspec, bus_token);
    else if (h->ops->match)
      rc = h->ops->match(h, nullptr, bus_token);
    else
      rc = fwnode != nullptr && h->fwnode == fwnode &&
           (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
    if (rc)
      return h;
  }
  return nullptr;
}

bool irq_domain_check_msi_remap() {
  mutex_guard guard(&irq_domain_mutex);
  return true;
}

void irq_set_default_host(irq_domain *domain) { irq_default_domain = domain; }

// Links a line that has no domain yet to one hardware number. With hwirq_max 32, number 31 is
// accepted and 32 refused. On an error the line is left without a domain and its request flag is
// not changed.
int irq_domain_associate(irq_domain *domain, unsigned int virq, unsigned long hwirq) {
  irq_data *irq_data = irq_get_irq_data(virq);
  if (WARN_AT(kDomain, 523, hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n",
              static_cast<unsigned int>(hwirq), domain->name))
    return -EINVAL;
  if (WARN_AT(kDomain, 525, !irq_data, "error: virq%i is not allocated", virq))
    return -EINVAL;
  if (WARN_AT(kDomain, 527, irq_data->domain, "error: virq%i is already associated", virq))
    return -EINVAL;
  {
    mutex_guard guard(&irq_domain_mutex);
    // Both fields are set before map runs, so the callback already finds the line linked to its
    // domain.
    irq_data->hwirq = hwirq;
    irq_data->domain = domain;
    if (domain->ops->map) {
      // Runs with irq_domain_mutex held, so a map callback must not add, remove or search for
      // domains, which take the same mutex.
      int ret = domain->ops->map(domain, virq, hwirq);
      if (ret != 0) {
        // A controller may refuse a number silently with -EPERM.
        if (ret != -EPERM)
          printk(KERN_INFO "irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq,
                 virq, ret);
        irq_data->domain = nullptr;
        irq_data->hwirq = 0;
        return ret;
      }
    }
    // A mapping whose reverse entry cannot be stored would never be found
    // by the dispatch: refuse it and undo the controller's set-up.
    int ret = irq_domain_set_mapping(domain, hwirq, irq_data);
    if (ret) {
      if (domain->ops->unmap)
        domain->ops->unmap(domain, virq);
      irq_data->domain = nullptr;
      irq_data->hwirq = 0;
      return ret;
    }
    domain->mapcount++;
  }
  // Comes last, so that the line can be requested only when both directions of the mapping exist.
  irq_clear_status_flags(virq, IRQ_NOREQUEST);
  return 0;
}

// A refused number does not stop the rest, and no result is passed back; irq_find_mapping tells
// whether one particular number was mapped.
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count) {
  for (int i = 0; i < count; i++)
    (void)irq_domain_associate(domain, irq_base + static_cast<unsigned int>(i), hwirq_base + static_cast<unsigned long>(i));
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node, const cpumask *affinity) {
  if (virq >= 0)
    return __irq_alloc_descs(virq, static_cast<unsigned int>(virq), cnt, node, nullptr, affinity);
  unsigned int hint = static_cast<unsigned int>(hwirq % nr_irqs);
  if (hint == 0)
    hint++;
  virq = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
  // The search only goes upward from the hint, so a second one from 1 picks up free numbers below
  // it. With a hint of 1 that range has already been covered.
  if (virq <= 0 && hint > 1)
    virq = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
  return virq;
}

unsigned int irq_create_direct_mapping(irq_domain *domain) {
  if (!domain)
    domain = irq_default_domain;
  int virq = irq_alloc_descs(-1, 1, 1, 0);
  if (virq <= 0)
    return 0;
  // The allocator gave the lowest free number, so if this one is over the bound, no smaller one is
  // free either.
  if (static_cast<unsigned int>(virq) >= domain->revmap_direct_max_irq) {
    printk(KERN_ERR "irq: ERROR: no free irqs available below %i maximum\n",
           static_cast<int>(domain->revmap_direct_max_irq));
    irq_free_desc(static_cast<unsigned int>(virq));
    return 0;
  }
  if (irq_domain_associate(domain, static_cast<unsigned int>(virq), static_cast<unsigned long>(virq))) {
    irq_free_desc(static_cast<unsigned int>(virq));
    return 0;
  }
  return static_cast<unsigned int>(virq);
}

// Calling it again for a number already mapped returns the same line. Every failure returns 0.
unsigned int irq_create_mapping(irq_domain *domain, unsigned long hwirq) {
  if (!domain)
    domain = irq_default_domain;
  if (!domain) {
    WARN_AT(kDomain, 645, true, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
    return 0;
  }
  unsigned int virq = irq_find_mapping(domain, hwirq);
  if (virq)
    return virq;
  int v = irq_domain_alloc_descs(-1, 1, hwirq, 0, nullptr);
  if (v <= 0)
    return 0;
  // The number was reserved just above, so it is given back when the association fails.
  if (irq_domain_associate(domain, static_cast<unsigned int>(v), hwirq)) {
    irq_free_desc(static_cast<unsigned int>(v));
    return 0;
  }
  return static_cast<unsigned int>(v);
}

// Needs the whole range from irq_base to be free; if one line in it is taken, the allocator's
// error is returned and nothing is associated.
int irq_create_strict_mappings(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count) {
  int ret = irq_alloc_descs(static_cast<int>(irq_base), irq_base, static_cast<unsigned int>(count), 0);
  if (ret < 0)
    return ret;
  irq_domain_associate_many(domain, irq_base, hwirq_base, count);
  return 0;
}

// Takes no mutex, as __handle_domain_irq calls it while handling an interrupt.
unsigned int irq_find_mapping(irq_domain *domain, unsigned long hwirq) {
  if (!domain)
    domain = irq_default_domain;
  if (!domain)
    return 0;
  // In the direct range the hardware number is itself the line number, but only if that line
  // belongs to this domain and carries the same number. Otherwise the search goes on to the table
  // and the tree.
  if (hwirq < domain->revmap_direct_max_irq) {
    irq_data *data = irq_domain_get_irq_data(domain, static_cast<unsigned int>(hwirq));
    if (data && data->hwirq == hwirq)
      return static_cast<unsigned int>(hwirq);
  }
  if (hwirq < domain->revmap_size)
    return domain->linear_revmap[hwirq];
  auto *data = static_cast<irq_data *>(radix_tree_lookup(&domain->revmap_tree, static_cast<u32>(hwirq)));
  return data ? data->irq : 0;
}

void irq_dispose_mapping(unsigned int virq) {
  irq_data *irq_data = irq_get_irq_data(virq);
  if (!virq || !irq_data)
    return;
  irq_domain *domain = irq_data->domain;
  if (WARN_ON_AT(kDomain, 856, domain == nullptr))
    return;
  // Needs the domain and hardware number still in the line's data, so the line number is released
  // only afterwards.
  irq_domain_disassociate(domain, virq);
  irq_free_desc(virq);
}

// Filters by owner: a line associated with another domain gives NULL, just as a missing line does.
irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq) {
  irq_data *irq_data = irq_get_irq_data(virq);
  return irq_data && irq_data->domain == domain ? irq_data : nullptr;
}

unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec) {
  irq_domain *domain;
  if (fwspec->fwnode) {
    // A domain marked as wired is preferred; the second search accepts any bus token for the same
    // node.
    domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
    if (!domain)
      domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
  } else {
    domain = irq_default_domain;
  }
  if (!domain) {
    printk(KERN_WARNING "irq: no irq domain found for %s !\n", "<no-node>");
    return 0;
  }
  unsigned long hwirq;
  unsigned int type = IRQ_TYPE_NONE;
  if (domain->ops->xlate) {
    if (domain->ops->xlate(domain, nullptr, fwspec->param, static_cast<unsigned int>(fwspec->param_count), &hwirq,
                           &type))
      return 0;
  } else {
    hwirq = fwspec->param[0];
  }
  // The type is merged into the state flags below, so bits outside the trigger mask must be
  // dropped or they would change unrelated state.
  if (WARN_ON_AT(kDomain, 772, type & ~IRQ_TYPE_SENSE_MASK))
    type &= IRQ_TYPE_SENSE_MASK;

  unsigned int virq = irq_find_mapping(domain, hwirq);
  if (virq) {
    irq_data *d = irq_get_irq_data(virq);
    if (type == IRQ_TYPE_NONE || type == irqd_get_trigger_type(d))
      return virq;
    // A line without a trigger type takes the one described.
    if (irqd_get_trigger_type(d) == IRQ_TYPE_NONE) {
      // A plain OR is enough because the trigger bits are known to be zero here.
      d->common->state_flags |= type | IRQD_DEFAULT_TRIGGER_SET;
      return virq;
    }
    // The line already has a different trigger, and its present users rely on it, so the second
    // description is refused.
    printk(KERN_WARNING "irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, "<no-node>");
    return 0;
  }
  virq = irq_create_mapping(domain, hwirq);
  if (!virq)
    return virq;
  irq_data *d = irq_get_irq_data(virq);
  // The old trigger bits are cleared first: desc_set_defaults does not remove them, so a reused
  // line number may still carry its former type.
  d->common->state_flags = (d->common->state_flags & ~IRQD_TRIGGER_MASK) | type | IRQD_DEFAULT_TRIGGER_SET;
  return virq;
}

// No node is passed on, so the translation goes to the default domain.
unsigned int irq_create_of_mapping(of_phandle_args *irq_data) {
  irq_fwspec fwspec = {};
  fwspec.fwnode = nullptr;
  fwspec.param_count = irq_data->args_count;
  for (int i = 0; i < irq_data->args_count && i < IRQ_DOMAIN_IRQ_SPEC_PARAMS; i++)
    fwspec.param[i] = irq_data->args[i];
  return irq_create_fwspec_mapping(&fwspec);
}

// The domain and hardware number are ignored, as irq_domain_associate records both.
void irq_domain_set_info(irq_domain *, unsigned int virq, unsigned long, const irq_chip *chip, void *chip_data,
                         irq_flow_handler_t handler, void *handler_data, const char *handler_name) {
  irq_set_chip_and_handler_name(virq, chip, handler, handler_name);
  irq_set_chip_data(virq, chip_data);
  irq_set_handler_data(virq, handler_data);
}

int irq_domain_xlate_onecell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type) {
  if (WARN_ON_AT(kDomain, 1030, intsize < 1))
    return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = IRQ_TYPE_NONE;
  return 0;
}

// Cells {5, t} give hardware number 5 and the trigger bits of t; other bits in the second cell are
// dropped without a warning.
int irq_domain_xlate_twocell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type) {
  if (WARN_ON_AT(kDomain, 1049, intsize < 2))
    return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
  return 0;
}

// Accepts either form: with a single cell the trigger type is left as none, and a line that
// already has one keeps it.
int irq_domain_xlate_onetwocell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type) {
  if (WARN_ON_AT(kDomain, 1073, intsize < 1))
    return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
  return 0;
}

// With no map or unmap operation, associating a line only records the numbers, and a search finds
// the domain by its node and bus token.
const irq_domain_ops irq_domain_simple_ops = {
    .xlate = irq_domain_xlate_onetwocell,
};

}  // namespace zavik
