// USB controllers of the SoCs: reset sequences and the platform devices with
// the records the (loadable) host and dual-role drivers read.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct platform_device;

// Record of the generic OHCI platform driver; nothing is set.
struct usb_ohci_pdata {
  u32 flags;
};

// Record of the generic EHCI platform driver.
struct usb_ehci_pdata {
  int caps_offset;
  u16 flags;
  // Called by the driver after a controller reset.
  int (*reset_notifier)(platform_device *pdev);
};

// Record of the dual-role controller driver.
struct ci_hdrc_platform_data {
  const char *name;
  unsigned long capoffset;
  u32 flags;
  int dr_mode;
  int id_gpio;
  int vbus_gpio;
  int itc_setting;
};

void ath79_register_usb();
platform_device *ath79_usb_register(const char *name, int id, unsigned long base, unsigned long size, int irq,
                                    const void *data, size_t data_size);
int ar934x_usb_reset_notifier(platform_device *pdev);
int qca955x_usb_reset_notifier(platform_device *pdev);

}  // namespace zavik
