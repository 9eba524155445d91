// What the I2C core's files share among themselves.
#pragma once

#include <zavik/i2c/i2c.h>

namespace zavik {

// The host-notify domain of an adapter whose capabilities offer it: 0 or -ENOMEM.
int i2c_setup_host_notify_irq_domain(i2c_adapter *adap);
void i2c_host_notify_irq_teardown(i2c_adapter *adap);
// The host-notify interrupt of a client (created on first use), or a negative error.
int i2c_smbus_host_notify_to_irq(const i2c_client *client);

}  // namespace zavik
