// Clocks switched with driver binding: without run-time power management a
// bus's devices have their named clocks forced on when a driver binds and
// off when it goes.
#include <zavik/clk.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/notifier.h>
#include <zavik/pm_clock.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

// Reacts to bus notifications by switching clocks: the registration function installs a callback
// that picks the enable or disable routine from the action and applies it to the listed connection
// ids, or once with a null id when the list is absent or empty. A clock that cannot be looked up
// is skipped without an error.
void enable_clock(device *dev, const char *con_id) {
  clk *c = clk_get(dev, con_id);
  if (IS_ERR(c))
    return;
  if (!clk_prepare(c) && clk_enable(c))
    clk_unprepare(c);
  clk_put(c);
  _dev_info(dev, "Runtime PM disabled, clock forced on.\n");
}

void disable_clock(device *dev, const char *con_id) {
  clk *c = clk_get(dev, con_id);
  if (IS_ERR(c))
    return;
  clk_disable(c);
  clk_unprepare(c);
  clk_put(c);
  _dev_info(dev, "Runtime PM disabled, clock forced off.\n");
}

int pm_clk_notify(notifier_block *nb, unsigned long action, void *data) {
  auto *clknb = container_of(nb, pm_clk_notifier_block, nb);
  auto *dev = static_cast<device *>(data);
  void (*apply)(device *, const char *);
  switch (action) {
    case BUS_NOTIFY_BIND_DRIVER:
      apply = enable_clock;
      break;
    // A bind that fails is announced as not bound rather than unbound, so both actions must undo
    // the enable done at BIND_DRIVER.
    case BUS_NOTIFY_DRIVER_NOT_BOUND:
    case BUS_NOTIFY_UNBOUND_DRIVER:
      apply = disable_clock;
      break;
    default:
      return 0;
  }
  if (clknb->con_ids && clknb->con_ids[0])
    for (const char *const *con_id = clknb->con_ids; *con_id; con_id++)
      apply(dev, *con_id);
  else
    apply(dev, nullptr);
  return 0;
}

}  // namespace

// The block is linked into the bus's notifier chain, not copied, so it must stay valid as long as
// the chain can call it.
void pm_clk_add_notifier(bus_type *bus, pm_clk_notifier_block *clknb) {
  if (!bus || !clknb)
    return;
  clknb->nb.notifier_call = pm_clk_notify;
  bus_register_notifier(bus, &clknb->nb);
}

}  // namespace zavik
