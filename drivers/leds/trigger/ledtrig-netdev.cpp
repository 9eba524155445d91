// The "netdev" trigger: the LED shows a network device's link and blinks
// for its transmitted and received packets. Each bound LED has a record with
// the watched name, a counted reference to the device once it exists, the
// mode bits and a delayed work item that polls the device's statistics.
#include <zavik/atomic.h>
#include <zavik/bitops.h>
#include <zavik/bottom_half.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>

#include <asm/page.h>
#include <net/net_namespace.h>

#include "../leds.h"

namespace zavik {

namespace {

// Mode bits.
constexpr unsigned NETDEV_LED_LINK = 0;
constexpr unsigned NETDEV_LED_TX = 1;
constexpr unsigned NETDEV_LED_RX = 2;
// Unlike the other three bits, this one is not set through sysfs: it records whether the watched
// device has a carrier.
constexpr unsigned NETDEV_LED_MODE_LINKUP = 3;

constexpr unsigned NETDEV_LED_DEFAULT_INTERVAL = 50;  // ms
// Both limits are in milliseconds and are themselves accepted by interval_store.
constexpr unsigned NETDEV_LED_MIN_INTERVAL = 5, NETDEV_LED_MAX_INTERVAL = 10000;

// One record per bound LED, reached through led->trigger_data from the sysfs files and through
// container_of from the notifier and the work item. Code that changes the device, mode or interval
// first cancels the work, then calls set_baseline_state, which queues it again if it is needed.
struct led_netdev_data {
  spinlock_t lock;  // taken with bottom halves off
  delayed_work work;
  notifier_block notifier;
  led_classdev *led_cdev;
  net_device *net_dev;  // counted reference, or NULL
  // Kept while no such device exists, so that the notifier can recognise the device when it
  // registers or is renamed.
  char device_name[IFNAMSIZ];
  atomic_t interval;  // jiffies
  // Sum of the watched packet counters at the last poll that saw a change.
  unsigned last_activity;
  unsigned long mode;
};

led_netdev_data *trigger_data_of(device *dev) {
  return static_cast<led_netdev_data *>(dev_to_led(dev)->trigger_data);
}

void set_baseline_state(led_netdev_data *td) {
  led_classdev *led = td->led_cdev;
  // Remembers the lit level, because going dark loses it: after a call that finds 128, a later one
  // that finds 0 still has 128 in blink_brightness to return to. If no level was ever seen,
  // max_brightness is used.
  unsigned current_brightness = led->brightness;
  if (current_brightness)
    led->blink_brightness = current_brightness;
  if (!led->blink_brightness)
    led->blink_brightness = led->max_brightness;

  // Without a link the LED is dark and no poll is queued; the notifier calls this again when the
  // link returns.
  if (!test_bit(NETDEV_LED_MODE_LINKUP, &td->mode)) {
    led_set_brightness(led, LED_OFF);
    return;
  }
  // With the link bit clear the LED rests dark even when the link is up, and only activity lights
  // it.
  led_set_brightness(led, test_bit(NETDEV_LED_LINK, &td->mode) ? led->blink_brightness : LED_OFF);
  // Activity blinks start from the work item.
  if (test_bit(NETDEV_LED_TX, &td->mode) || test_bit(NETDEV_LED_RX, &td->mode))
    (void)schedule_delayed_work(&td->work, 0);
}

ssize_t device_name_show(device *dev, device_attribute *, char *buf) {
  led_netdev_data *td = trigger_data_of(dev);
  bh_guard bh;  // the record's lock
  return scnprintf(buf, PAGE_SIZE, "%s\n", td->device_name);
}

ssize_t device_name_store(device *dev, device_attribute *, const char *buf, size_t size) {
  led_netdev_data *td = trigger_data_of(dev);
  // Leaves room for the terminator. "eth0\n" has size 5: the terminator goes to index 5 and the
  // newline at index 4 is then cleared.
  if (size >= IFNAMSIZ)
    return -EINVAL;

  (void)cancel_delayed_work_sync(&td->work);
  // Comes after the cancel, which may sleep while waiting for the work and so cannot run with
  // bottom halves off.
  bh_guard bh;
  if (td->net_dev) {
    dev_put(td->net_dev);
    td->net_dev = nullptr;
  }
  memcpy(td->device_name, buf, size);
  td->device_name[size] = 0;
  if (size > 0 && td->device_name[size - 1] == '\n')
    td->device_name[size - 1] = 0;

  // The lookup returns a counted reference or null. Null is no error: the name stays, and the
  // notifier attaches the device when it appears. An empty name watches nothing.
  if (td->device_name[0])
    td->net_dev = dev_get_by_name(&init_net, td->device_name);

  clear_bit(NETDEV_LED_MODE_LINKUP, &td->mode);
  if (td->net_dev && netif_carrier_ok(td->net_dev))
    set_bit(NETDEV_LED_MODE_LINKUP, &td->mode);
  // A device that already counted packets therefore blinks at the first poll: a sum of 100 differs
  // from 0.
  td->last_activity = 0;
  set_baseline_state(td);
  return static_cast<ssize_t>(size);
}

ssize_t mode_show(device *dev, char *buf, unsigned bit) {
  return scnprintf(buf, PAGE_SIZE, "%u\n", test_bit(bit, &trigger_data_of(dev)->mode) ? 1u : 0u);
}

ssize_t mode_store(device *dev, const char *buf, size_t size, unsigned bit) {
  led_netdev_data *td = trigger_data_of(dev);
  unsigned long state;
  // Parsed before the work is cancelled, so a malformed value leaves polling undisturbed. Base 0
  // also accepts forms such as "0x1", and any nonzero number sets the bit.
  if (int ret = kstrtoul(buf, 0, &state))
    return ret;
  (void)cancel_delayed_work_sync(&td->work);
  if (state)
    set_bit(bit, &td->mode);
  else
    clear_bit(bit, &td->mode);
  set_baseline_state(td);
  return static_cast<ssize_t>(size);
}

ssize_t link_show(device *dev, device_attribute *, char *buf) { return mode_show(dev, buf, NETDEV_LED_LINK); }
ssize_t link_store(device *dev, device_attribute *, const char *buf, size_t size) {
  return mode_store(dev, buf, size, NETDEV_LED_LINK);
}
ssize_t tx_show(device *dev, device_attribute *, char *buf) { return mode_show(dev, buf, NETDEV_LED_TX); }
ssize_t tx_store(device *dev, device_attribute *, const char *buf, size_t size) {
  return mode_store(dev, buf, size, NETDEV_LED_TX);
}
ssize_t rx_show(device *dev, device_attribute *, char *buf) { return mode_show(dev, buf, NETDEV_LED_RX); }
ssize_t rx_store(device *dev, device_attribute *, const char *buf, size_t size) {
  return mode_store(dev, buf, size, NETDEV_LED_RX);
}

ssize_t interval_show(device *dev, device_attribute *, char *buf) {
  led_netdev_data *td = trigger_data_of(dev);
  // Converted back from whole jiffies, so the value can differ from the one written: with 10 ms
  // jiffies, 5 is stored as 1 and reads as 10.
  return scnprintf(buf, PAGE_SIZE, "%u\n", jiffies_to_msecs(static_cast<unsigned long>(atomic_read(&td->interval))));
}

ssize_t interval_store(device *dev, device_attribute *, const char *buf, size_t size) {
  led_netdev_data *td = trigger_data_of(dev);
  unsigned long value;
  if (int ret = kstrtoul(buf, 0, &value))
    return ret;
  // Values outside the range are ignored.
  if (value >= NETDEV_LED_MIN_INTERVAL && value <= NETDEV_LED_MAX_INTERVAL) {
    (void)cancel_delayed_work_sync(&td->work);
    // The old poll is already cancelled, so the new interval applies from the next run, which
    // set_baseline_state queues.
    atomic_set(&td->interval, static_cast<int>(msecs_to_jiffies(static_cast<unsigned>(value))));
    set_baseline_state(td);
  }
  return static_cast<ssize_t>(size);
}

device_attribute dev_attr_device_name = {{"device_name", 0644}, device_name_show, device_name_store};
device_attribute dev_attr_link = {{"link", 0644}, link_show, link_store};
device_attribute dev_attr_tx = {{"tx", 0644}, tx_show, tx_store};
device_attribute dev_attr_rx = {{"rx", 0644}, rx_show, rx_store};
device_attribute dev_attr_interval = {{"interval", 0644}, interval_show, interval_store};
// Activation creates the files in this order and remove_files removes the first count of them, so
// a partial creation can be undone.
const device_attribute *const netdev_trig_attrs[] = {&dev_attr_device_name, &dev_attr_link, &dev_attr_tx,
                                                     &dev_attr_rx, &dev_attr_interval};

int netdev_trig_notify(notifier_block *nb, unsigned long evt, void *dv) {
  net_device *dev = netdev_notifier_info_to_dev(dv);
  led_netdev_data *td = container_of(nb, led_netdev_data, notifier);

  if (evt != NETDEV_UP && evt != NETDEV_DOWN && evt != NETDEV_CHANGE && evt != NETDEV_REGISTER &&
      evt != NETDEV_UNREGISTER && evt != NETDEV_CHANGENAME)
    return NOTIFY_DONE;
  // An attached device is matched by address. The name matters only for registration and renaming,
  // when the device may not be attached yet.
  if (!(dev == td->net_dev ||
        ((evt == NETDEV_REGISTER || evt == NETDEV_CHANGENAME) && !strcmp(dev->name, td->device_name))))
    return NOTIFY_DONE;

  (void)cancel_delayed_work_sync(&td->work);
  bh_guard bh;
  // Cleared for every handled event and set again only where a carrier is seen, so NETDEV_DOWN
  // needs no case of its own.
  clear_bit(NETDEV_LED_MODE_LINKUP, &td->mode);
  switch (evt) {
    case NETDEV_REGISTER:
    case NETDEV_CHANGENAME:
      if (td->net_dev)
        dev_put(td->net_dev);
      // Keeps the pointer valid until unregistration, a new device name or deactivation drops the
      // reference.
      dev_hold(dev);
      td->net_dev = dev;
      break;
    case NETDEV_UNREGISTER:
      // The reference must go now, since unregistering a network device waits for its references.
      // The name stays, so a device that registers under it later is attached again.
      if (td->net_dev)
        dev_put(td->net_dev);
      td->net_dev = nullptr;
      break;
    case NETDEV_UP:
    case NETDEV_CHANGE:
      // NETDEV_CHANGE also reports a lost carrier, in which case the bit stays clear.
      if (netif_carrier_ok(dev))
        set_bit(NETDEV_LED_MODE_LINKUP, &td->mode);
      break;
    default:
      break;
  }
  set_baseline_state(td);
  return NOTIFY_DONE;
}

void netdev_trig_work(work_struct *work) {
  led_netdev_data *td = container_of(work, led_netdev_data, work.work);

  // This return and the one for no watched direction do not queue the work again; polling resumes
  // through set_baseline_state.
  if (!td->net_dev) {
    led_set_brightness(td->led_cdev, LED_OFF);
    return;
  }
  bool tx = test_bit(NETDEV_LED_TX, &td->mode), rx = test_bit(NETDEV_LED_RX, &td->mode);
  if (!tx && !rx)
    return;

  rtnl_link_stats64 temp;
  const rtnl_link_stats64 *stats = dev_get_stats(td->net_dev, &temp);
  // With tx 10 and rx 20 the sum is 30, or 10 if only tx is watched. The narrowing does no harm,
  // as the sum is only compared for being different.
  unsigned new_activity = (tx ? static_cast<unsigned>(stats->tx_packets) : 0) +
                          (rx ? static_cast<unsigned>(stats->rx_packets) : 0);
  unsigned long interval = static_cast<unsigned long>(atomic_read(&td->interval));

  if (td->last_activity != new_activity) {
    led_stop_software_blink(td->led_cdev);
    // At 50 ms the blink is 50 on and 50 off, which fills the 100 ms until the next poll at twice
    // the interval.
    unsigned long on = jiffies_to_msecs(interval), off = on;
    // Inverted in link mode, where the LED rests lit: activity then shows as a short dark gap,
    // after which it is lit again.
    led_blink_set_oneshot(td->led_cdev, &on, &off, test_bit(NETDEV_LED_LINK, &td->mode));
    td->last_activity = new_activity;
  }
  (void)schedule_delayed_work(&td->work, interval * 2);
}

void remove_files(led_classdev *led, size_t count) {
  for (size_t i = 0; i < count; i++)
    device_remove_file(led->dev, netdev_trig_attrs[i]);
}

int netdev_trig_activate(led_classdev *led) {
  auto *td = static_cast<led_netdev_data *>(kzalloc(sizeof(led_netdev_data), GFP_KERNEL));
  if (!td)
    return -ENOMEM;
  spin_lock_init(&td->lock);
  td->notifier.notifier_call = netdev_trig_notify;
  td->notifier.priority = 10;
  INIT_DELAYED_WORK(&td->work, netdev_trig_work);
  td->led_cdev = led;
  atomic_set(&td->interval, static_cast<int>(msecs_to_jiffies(NETDEV_LED_DEFAULT_INTERVAL)));
  // Must precede the file creation, since the show and store functions read the record through
  // this pointer.
  led->trigger_data = td;

  size_t made = 0;
  int rc = 0;
  for (; made < ARRAY_SIZE(netdev_trig_attrs); made++) {
    rc = device_create_file(led->dev, netdev_trig_attrs[made]);
    if (rc)
      break;
  }
  if (!rc)
    rc = register_netdevice_notifier(&td->notifier);
  if (rc) {
    // made counts only the files that exist: if the third creation fails it is 2, and if the
    // notifier fails it covers them all.
    remove_files(led, made);
    led->trigger_data = nullptr;
    kfree(td);
    return rc;
  }
  // led_trigger_set keeps the trigger bound even if this function fails, so deactivation relies on
  // this flag to tell whether there is anything to tear down.
  led->activated = true;
  return 0;
}

// The notifier and the files go first because both can queue the work again. Only then does
// cancelling it leave nothing that uses the record, so the device reference can be dropped and the
// memory freed.
void netdev_trig_deactivate(led_classdev *led) {
  auto *td = static_cast<led_netdev_data *>(led->trigger_data);
  if (!led->activated || !td)
    return;
  (void)unregister_netdevice_notifier(&td->notifier);
  remove_files(led, ARRAY_SIZE(netdev_trig_attrs));
  (void)cancel_delayed_work_sync(&td->work);
  if (td->net_dev)
    dev_put(td->net_dev);
  led->trigger_data = nullptr;
  led->activated = false;
  kfree(td);
}

led_trigger netdev_led_trigger = {"netdev", netdev_trig_activate, netdev_trig_deactivate, {}, {}};

int __init netdev_trig_init() { return led_trigger_register(&netdev_led_trigger); }
device_initcall(netdev_trig_init);

}  // namespace

}  // namespace zavik
