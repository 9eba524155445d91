// The host-notify interrupt domain of an adapter: one interrupt per 7-bit
// address, raised when a device at that address notifies the host.
#include "i2c-core.h"

#include <zavik/errno.h>
#include <zavik/irq.h>
#include <zavik/irqdesc.h>
#include <zavik/irqdomain.h>

namespace zavik {

namespace {

// Gives each 7-bit I2C address an interrupt of its own, with the address as the hardware number in
// a linear domain held by the adapter. Setup creates the domain, a client's request maps its
// address, and an incoming notification looks the mapping up and runs its handler.
int i2c_host_notify_irq_map(irq_domain *, unsigned int virq, unsigned long) {
  irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
  return 0;
}

const irq_domain_ops i2c_host_notify_irq_ops = {
    .map = i2c_host_notify_irq_map,
};

// Valid hardware numbers run from 0x00 to 0x77.
constexpr unsigned I2C_ADDR_7BITS_COUNT = 0x78;

}  // namespace

int i2c_smbus_host_notify_to_irq(const i2c_client *client) {
  i2c_adapter *adap = client->adapter;
  if (!adap->host_notify_domain)
    return -ENXIO;
  if (client->flags & I2C_CLIENT_TEN)
    return -EINVAL;
  // Asking again for the same address returns the existing mapping.
  unsigned irq = irq_find_mapping(adap->host_notify_domain, client->addr);
  if (!irq)
    irq = irq_create_mapping(adap->host_notify_domain, client->addr);
  return irq > 0 ? static_cast<int>(irq) : -ENXIO;
}

int i2c_setup_host_notify_irq_domain(i2c_adapter *adap) {
  // Zero here leaves no domain, so success alone does not mean one exists.
  if (!i2c_check_functionality(adap, I2C_FUNC_SMBUS_HOST_NOTIFY))
    return 0;
  irq_domain *domain = irq_domain_add_linear(nullptr, I2C_ADDR_7BITS_COUNT, &i2c_host_notify_irq_ops, adap);
  if (!domain)
    return -ENOMEM;
  adap->host_notify_domain = domain;
  return 0;
}

void i2c_host_notify_irq_teardown(i2c_adapter *adap) {
  irq_domain *domain = adap->host_notify_domain;
  for (unsigned hwirq = 0; hwirq < I2C_ADDR_7BITS_COUNT; hwirq++) {
    // Mappings go first, while the domain can still be searched.
    unsigned virq = irq_find_mapping(domain, hwirq);
    if (virq)
      irq_dispose_mapping(virq);
  }
  irq_domain_remove(domain);
  adap->host_notify_domain = nullptr;
}

int i2c_handle_smbus_host_notify(i2c_adapter *adap, unsigned short addr) {
  if (!adap)
    return -EINVAL;
  // Lookup only: an address without a mapping gives -ENXIO.
  unsigned irq = adap->host_notify_domain ? irq_find_mapping(adap->host_notify_domain, addr) : 0;
  if (!irq)
    return -ENXIO;
  (void)generic_handle_irq(irq);
  return 0;
}

}  // namespace zavik
