// The trigger registry, the binding of one trigger per LED (with default
// triggers bound when either side arrives), the "trigger" sysfs file and the
// event helpers that trigger sources call from any context.
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <asm/page.h>

#include "leds.h"

namespace zavik {

// Keeps the registered triggers on one list and binds LEDs to them. Binding and unbinding go
// through led_trigger_set, whose callers hold the LED's trigger_lock for writing; a path that also
// needs the registry lock takes that one first. A bound LED sits on its trigger's led_cdevs list,
// which the event and blink helpers walk with interrupts off to pass brightness or delays on.
// Registration and unregistration change the registry, release it, and only then scan the LED list
// for LEDs to bind or unbind.
DECLARE_RWSEM(triggers_list_lock);

namespace {

LIST_HEAD(trigger_list);

// Registry read-locked.
led_trigger *find_trigger_locked(const char *name, bool streq) {
  led_trigger *trig;
  list_for_each_entry(trig, &trigger_list, next_trig) {
    // The sysfs file passes true, so "netdev\n" as written by echo matches "netdev"; names from
    // kernel code must match exactly.
    if (streq ? sysfs_streq(name, trig->name) : !strcmp(name, trig->name))
      return trig;
  }
  return nullptr;
}

}  // namespace

ssize_t led_trigger_store(device *dev, device_attribute *, const char *buf, size_t count) {
  led_classdev *led = dev_to_led(dev);
  ssize_t ret = static_cast<ssize_t>(count);

  mutex_lock(&led->led_access);
  if (led->flags & LED_SYSFS_DISABLE) {
    ret = -EBUSY;
  } else if (sysfs_streq(buf, "none")) {
    // led_trigger_remove takes trigger_lock itself, so this branch must not hold it.
    led_trigger_remove(led);
  } else {
    // Stays read-locked until the LED is bound, so the trigger found cannot leave the registry
    // between lookup and use.
    down_read(&triggers_list_lock);
    led_trigger *trig = find_trigger_locked(buf, true);
    if (trig) {
      down_write(&led->trigger_lock);
      led_trigger_set(led, trig);
      up_write(&led->trigger_lock);
    } else {
      ret = -EINVAL;
    }
    up_read(&triggers_list_lock);
  }
  mutex_unlock(&led->led_access);
  return ret;
}

ssize_t led_trigger_show(device *dev, device_attribute *, char *buf) {
  led_classdev *led = dev_to_led(dev);
  int len = 0;

  down_read(&triggers_list_lock);
  down_read(&led->trigger_lock);
  len += scnprintf(buf + len, PAGE_SIZE - len, led->trigger ? "none " : "[none] ");
  led_trigger *trig;
  // With "default-on" and "netdev" registered and the LED bound to "netdev", the file reads "none
  // default-on [netdev] ". scnprintf returns what it really stored, so len stays below PAGE_SIZE
  // and a long list is cut short.
  list_for_each_entry(trig, &trigger_list, next_trig) {
    len += scnprintf(buf + len, PAGE_SIZE - len, led->trigger == trig ? "[%s] " : "%s ", trig->name);
  }
  up_read(&led->trigger_lock);
  up_read(&triggers_list_lock);
  len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
  return len;
}

void led_trigger_set(led_classdev *led, led_trigger *trig) {
  char event_text[64];
  // "TRIGGER=" and the terminator take 9 of the 64 bytes, so a name longer than 55 characters is
  // cut in the event.
  snprintf(event_text, sizeof(event_text), "TRIGGER=%s", trig ? trig->name : "none");
  char *envp[] = {event_text, nullptr};

  // The LED leaves the event list first so that trigger events no longer reach it during teardown.
  // Pending brightness work and software blinking stop before deactivate runs, and the LED is
  // switched off at the end.
  if (led->trigger) {
    {
      irq_save_guard guard;  // event helpers walk the list from interrupts
      list_del(&led->trig_list);
    }
    (void)cancel_work_sync(&led->set_brightness_work);
    led_stop_software_blink(led);
    if (led->trigger->deactivate)
      led->trigger->deactivate(led);
    led->trigger = nullptr;
    led_set_brightness(led, LED_OFF);
  }
  if (trig) {
    {
      irq_save_guard guard;
      list_add_tail(&led->trig_list, &trig->led_cdevs);
    }
    led->trigger = trig;
    if (trig->activate)
      (void)trig->activate(led);
  }
  if (kobject_uevent_env(&led->dev->kobj, KOBJ_CHANGE, envp))
    dev_err(led->dev, "%s: Error sending uevent\n", "led_trigger_set");
}

void led_trigger_remove(led_classdev *led) {
  down_write(&led->trigger_lock);
  led_trigger_set(led, nullptr);
  up_write(&led->trigger_lock);
}

void led_trigger_set_default(led_classdev *led) {
  if (!led->default_trigger)
    return;
  down_read(&triggers_list_lock);
  down_write(&led->trigger_lock);
  // Without a match the LED is left as it is; led_trigger_register binds it if the named trigger
  // arrives later.
  if (led_trigger *trig = find_trigger_locked(led->default_trigger, false))
    led_trigger_set(led, trig);
  up_write(&led->trigger_lock);
  up_read(&triggers_list_lock);
}

void led_trigger_rename_static(const char *name, led_trigger *trig) {
  // The name is stored in place: renaming it onto itself would copy over the source.
  BUG_ON(name == trig->name);
  down_write(&triggers_list_lock);
  // Overwrites the storage behind trig->name, which must be writable and have room for the new
  // name and its terminator. The write lock keeps led_trigger_show from printing a half-copied
  // name.
  strcpy(const_cast<char *>(trig->name), name);
  up_write(&triggers_list_lock);
}

int led_trigger_register(led_trigger *trig) {
  // Must come before the trigger is listed, since a bind can add to led_cdevs as soon as a lookup
  // finds it.
  INIT_LIST_HEAD(&trig->led_cdevs);

  down_write(&triggers_list_lock);
  if (find_trigger_locked(trig->name, false)) {
    up_write(&triggers_list_lock);
    return -EEXIST;
  }
  list_add_tail(&trig->next_trig, &trigger_list);
  up_write(&triggers_list_lock);

  // LEDs registered before their default trigger get it now.
  down_read(&leds_list_lock);
  led_classdev *led;
  list_for_each_entry(led, &leds_list, node) {
    down_write(&led->trigger_lock);
    // An LED that already has a trigger keeps it, even if this one is its default.
    if (!led->trigger && led->default_trigger && !strcmp(led->default_trigger, trig->name))
      led_trigger_set(led, trig);
    up_write(&led->trigger_lock);
  }
  up_read(&leds_list_lock);
  return 0;
}

void led_trigger_unregister(led_trigger *trig) {
  down_write(&triggers_list_lock);
  bool registered = false;
  led_trigger *t;
  // Compares addresses, not names: a trigger refused with -EEXIST is not taken for the registered
  // one of the same name.
  list_for_each_entry(t, &trigger_list, next_trig) registered |= t == trig;
  if (registered)
    list_del_init(&trig->next_trig);
  up_write(&triggers_list_lock);
  if (!registered)
    return;

  // The sysfs file and led_trigger_set_default can no longer find the trigger, so they add no new
  // bindings behind this scan.
  down_read(&leds_list_lock);
  led_classdev *led;
  list_for_each_entry(led, &leds_list, node) {
    down_write(&led->trigger_lock);
    if (led->trigger == trig)
      led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
  }
  up_read(&leds_list_lock);
}

namespace {

void devm_led_trigger_release(device *, void *res) { led_trigger_unregister(*static_cast<led_trigger **>(res)); }

}  // namespace

int devm_led_trigger_register(device *dev, led_trigger *trig) {
  // Allocated before registering, so running out of memory leaves no registration to undo.
  auto **dr = static_cast<led_trigger **>(devres_alloc(devm_led_trigger_release, sizeof(led_trigger *), GFP_KERNEL));
  if (!dr)
    return -ENOMEM;
  *dr = trig;
  int rc = led_trigger_register(trig);
  if (rc)
    devres_free(dr);
  else
    devres_add(dev, dr);
  return rc;
}

void led_trigger_event(led_trigger *trig, unsigned brightness) {
  // Sources may pass null here, which is what led_trigger_register_simple stores when it fails.
  if (!trig)
    return;
  irq_save_guard guard;
  led_classdev *led;
  list_for_each_entry(led, &trig->led_cdevs, trig_list) led_set_brightness(led, brightness);
}

namespace {

void led_trigger_blink_setup(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off, bool oneshot,
                             int invert) {
  if (!trig)
    return;
  irq_save_guard guard;
  led_classdev *led;
  list_for_each_entry(led, &trig->led_cdevs, trig_list) {
    if (oneshot)
      led_blink_set_oneshot(led, delay_on, delay_off, invert);
    else
      led_blink_set(led, delay_on, delay_off);
  }
}

}  // namespace

void led_trigger_blink(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off) {
  led_trigger_blink_setup(trig, delay_on, delay_off, false, 0);
}

void led_trigger_blink_oneshot(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off, int invert) {
  led_trigger_blink_setup(trig, delay_on, delay_off, true, invert);
}

void led_trigger_register_simple(const char *name, led_trigger **tp) {
  auto *trig = static_cast<led_trigger *>(kzalloc(sizeof(led_trigger), GFP_KERNEL));
  if (trig) {
    // Only the pointer is kept, so the name must outlive the trigger. The zeroed record has no
    // activate or deactivate callback.
    trig->name = name;
    int err = led_trigger_register(trig);
    if (err < 0) {
      kfree(trig);
      trig = nullptr;
      pr_warn("LED trigger %s failed to register (%d)\n", name, err);
    }
  } else {
    pr_warn("LED trigger %s failed to register (no memory)\n", name);
  }
  *tp = trig;
}

void led_trigger_unregister_simple(led_trigger *trig) {
  if (trig)
    led_trigger_unregister(trig);
  kfree(trig);
}

}  // namespace zavik
