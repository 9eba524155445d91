// The boot-time hardware parameters of network devices: the table the
// "netdev=" and "ether=" options fill, and its lookup at registration. Apart
// from the rest of the device core, as the boot option table refers to it.
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/string.h>

namespace zavik {

netdev_boot_setup dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

int netdev_boot_setup_check(net_device *dev) {
  for (netdev_boot_setup &s : dev_boot_setup) {
    if (s.name[0] != '\0' && s.name[0] != ' ' && !strcmp(dev->name, s.name)) {
      dev->irq = s.irq;
      dev->base_addr = s.base_addr;
      dev->mem_start = s.mem_start;
      dev->mem_end = s.mem_end;
      return 1;
    }
  }
  return 0;
}

// "netdev=" and "ether=": up to four numbers (interrupt, base address,
// memory start and end) and the device's name, kept in the first free entry
// of the table; a full table keeps its entries.
int netdev_boot_setup_parse(char *str) {
  int ints[5];
  str = get_options(str, ARRAY_SIZE(ints), ints);
  if (!str || !*str)
    return 0;
  for (netdev_boot_setup &s : dev_boot_setup) {
    if (s.name[0] != '\0' && s.name[0] != ' ')
      continue;
    memset(&s, 0, sizeof(s));
    if (ints[0] > 0)
      s.irq = static_cast<unsigned char>(ints[1]);
    if (ints[0] > 1)
      s.base_addr = static_cast<unsigned short>(ints[2]);
    if (ints[0] > 2)
      s.mem_start = static_cast<unsigned long>(ints[3]);
    if (ints[0] > 3)
      s.mem_end = static_cast<unsigned long>(ints[4]);
    (void)strscpy(s.name, str, IFNAMSIZ);
    break;
  }
  return 1;
}

}  // namespace zavik
