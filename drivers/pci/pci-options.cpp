// The PCI core's boot options: "pci=" with its comma-separated tokens and
// "pcie_port_pm=", and the settings they change.
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/string.h>
#include "pci.h"

namespace zavik {

// Parses boot options into plain globals, which start at the defaults set here and stay there
// unless a token changes them. pci_setup cuts its string into tokens in place, offers each
// non-empty one to pcibios_setup, and looks up whatever comes back in pci_options. The first
// matching entry's handler receives the text after the matched part and stores a flag, size or bus
// mode. pcie_port_pm_setup is separate and compares its whole argument.
int pci_flags;
pcie_bus_config_types pcie_bus_config = PCIE_BUS_DEFAULT;
unsigned long pci_cardbus_io_size = 256;
unsigned long pci_cardbus_mem_size = 64 * 1024 * 1024;
unsigned long pci_hotplug_io_size = 256;
unsigned long pci_hotplug_mem_size = 2 * 1024 * 1024;
unsigned long pci_hotplug_bus_size = 1;
int pcie_port_pm_off, pcie_port_pm_force;
bool pci_ari_disabled;
char pci_resource_alignment_param[4096];

namespace {

// What "realloc=" asks for; nothing in this system consults it.
enum pci_realloc_type { undefined = -1, user_disabled, user_enabled, auto_disabled, auto_enabled };
pci_realloc_type pci_realloc_enable = undefined;

// memparse takes size suffixes, so "64M" gives 67108864; text after the number is ignored.
unsigned long parse_size(const char *s) { return static_cast<unsigned long>(memparse(s, nullptr)); }

// Gives a token a table entry without any effect, which keeps pci_setup from reporting it as
// unknown.
void accept(const char *) {}
void set_noari(const char *) { pci_ari_disabled = true; }
void set_cbiosize(const char *v) { pci_cardbus_io_size = parse_size(v); }
void set_cbmemsize(const char *v) { pci_cardbus_mem_size = parse_size(v); }
void set_resource_alignment(const char *v) {
  strlcpy(pci_resource_alignment_param, v, sizeof(pci_resource_alignment_param));
}
void set_hpiosize(const char *v) { pci_hotplug_io_size = parse_size(v); }
void set_hpmemsize(const char *v) { pci_hotplug_mem_size = parse_size(v); }
void set_hpbussize(const char *v) {
  pci_hotplug_bus_size = simple_strtoul(v, nullptr, 0);
  // Bus numbers are eight bits wide, so "0x100" (256) falls back to 1 while "0xff" is kept.
  if (pci_hotplug_bus_size > 0xff)
    pci_hotplug_bus_size = 1;
}
void set_realloc(const char *v) { pci_realloc_get_opt(const_cast<char *>(v)); }
void set_tune_off(const char *) { pcie_bus_config = PCIE_BUS_TUNE_OFF; }
void set_bus_safe(const char *) { pcie_bus_config = PCIE_BUS_SAFE; }
void set_bus_perf(const char *) { pcie_bus_config = PCIE_BUS_PERF; }
void set_bus_peer2peer(const char *) { pcie_bus_config = PCIE_BUS_PEER2PEER; }
void set_scan_all(const char *) { pci_add_flags(PCI_SCAN_ALL_PCIE_DEVS); }

// Tokens in matching order; a prefix token hands the rest of the token on.
struct pci_option {
  const char *text;
  // True compares the whole token; false accepts a token that merely begins with text.
  bool exact;
  void (*set)(const char *value);
};
// The first match wins, so "realloc=" must precede "realloc", whose prefix test would also accept
// "realloc=on" and drop the value.
constexpr pci_option pci_options[] = {
    {"nomsi", true, accept},  // no MSI support
    {"noaer", true, accept},  // no error reporting support
    {"realloc=", false, set_realloc},
    {"realloc", false, accept},
    {"nodomains", true, accept},
    {"noari", false, set_noari},
    {"cbiosize=", false, set_cbiosize},
    {"cbmemsize=", false, set_cbmemsize},
    {"resource_alignment=", false, set_resource_alignment},
    {"ecrc=", false, accept},
    {"hpiosize=", false, set_hpiosize},
    {"hpmemsize=", false, set_hpmemsize},
    {"hpbussize=", false, set_hpbussize},
    {"pcie_bus_tune_off", false, set_tune_off},
    {"pcie_bus_safe", false, set_bus_safe},
    {"pcie_bus_perf", false, set_bus_perf},
    {"pcie_bus_peer2peer", false, set_bus_peer2peer},
    {"pcie_scan_all", false, set_scan_all},
};

}  // namespace

// A value beginning with neither "off" nor "on" leaves the setting as it was.
void pci_realloc_get_opt(char *str) {
  if (!strncmp(str, "off", 3))
    pci_realloc_enable = user_disabled;
  else if (!strncmp(str, "on", 2))
    pci_realloc_enable = user_enabled;
}

int pci_setup(char *str) {
  while (str) {
    char *k = strchr(str, ',');
    if (k)
      *k++ = 0;
    // pcibios_setup may use up the token by returning null or an empty string; the table then
    // never sees it.
    if (*str && (str = pcibios_setup(str)) && *str) {
      const pci_option *found = nullptr;
      for (const pci_option &o : pci_options) {
        size_t len = strlen(o.text);
        if (o.exact ? !strcmp(str, o.text) : !strncmp(str, o.text, len)) {
          found = &o;
          break;
        }
      }
      if (found)
        found->set(str + strlen(found->text));
      else
        pr_err("PCI: Unknown option `%s'\n", str);
    }
    // k was taken before str could be replaced above, so the walk continues even after a null
    // return; without a further comma it is null and ends the loop.
    str = k;
  }
  return 0;
}

// Other values set neither flag, and the return value is the same.
int pcie_port_pm_setup(char *str) {
  if (!strcmp(str, "off"))
    pcie_port_pm_off = 1;
  else if (!strcmp(str, "force"))
    pcie_port_pm_force = 1;
  return 1;
}

}  // namespace zavik
