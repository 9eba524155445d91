// Self-test of the serial line's wake-up state: the line's device can wake
// the system; once it should, suspend leaves the port running (its interrupt
// is the wake-up source) and resume finds nothing to restart.
#include <zavik/device.h>
#include <zavik/kdev_t.h>
#include <zavik/selftest.h>
#include <zavik/serial_8250.h>

namespace zavik {

namespace {

ZAVIK_SELFTEST(serial_wakeup, selftest_stage::late) {
  uart_port *port = &serial8250_get_port(0)->port;
  device *line = device_find_child(port->dev, nullptr,
                                   [](device *dev, void *) { return dev->devt == MKDEV(4, 64) ? 1 : 0; });
  SELFTEST_CHECK(line != nullptr);
  SELFTEST_CHECK(device_can_wakeup(line));
  SELFTEST_CHECK(!device_may_wakeup(line));
  SELFTEST_CHECK_EQ(device_wakeup_enable(line), 0);
  SELFTEST_CHECK(device_may_wakeup(line));
  SELFTEST_CHECK_EQ(uart_suspend_port(&serial8250_reg, port), 0);
  SELFTEST_CHECK_EQ(port->suspended, 0);
  SELFTEST_CHECK_EQ(uart_resume_port(&serial8250_reg, port), 0);
  SELFTEST_CHECK_EQ(port->irq_wake, 0);
  SELFTEST_CHECK_EQ(device_wakeup_disable(line), 0);
  put_device(line);
  return 0;
}

}  // namespace

}  // namespace zavik
