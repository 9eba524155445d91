// Self-tests of attribute containers and transport classes on the real
// device model: a class device named like each matching device, with the
// container's file in sysfs; a container that cannot go while it has class
// devices; an observing container; and a transport class's steps in order.
#include <zavik/attribute_container.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/kernfs.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

// Has nothing to free: the devices it serves, dev_a and dev_b, are static objects.
void plain_release(device *) {}

// Two devices on no bus; the containers accept the first only.
device dev_a, dev_b;
// Resets both devices to an empty state and initializes them again on each call, so that every
// test here can reuse the same two objects once unregister_pair has taken them down.
int register_pair() {
  device *pair[] = {&dev_a, &dev_b};
  for (device *d : pair) {
    *d = device{};
    device_initialize(d);
    d->release = plain_release;
  }
  // Each ?: passes on the first nonzero result, so a later step runs only while all before it
  // returned 0. Both names are set before either device is added.
  int err = dev_set_name(&dev_a, "st-ac-a") ?: dev_set_name(&dev_b, "st-ac-b");
  return err ?: device_add(&dev_a) ?: device_add(&dev_b);
}
void unregister_pair() {
  device_unregister(&dev_a);
  device_unregister(&dev_b);
}
int match_a(attribute_container *, device *dev) { return dev == &dev_a; }

ssize_t colour_show(device *, device_attribute *, char *buf) { return sprintf(buf, "blue\n"); }
device_attribute dev_attr_colour = {{"colour", 0444}, colour_show, nullptr};
// The null entry ends the list.
device_attribute *colour_attrs[] = {&dev_attr_colour, nullptr};

ZAVIK_SELFTEST(attribute_container_class_devices, selftest_stage::late) {
  static class_ cls = {.name = "st_ac"};
  SELFTEST_CHECK_EQ(class_register(&cls), 0);
  SELFTEST_CHECK_EQ(register_pair(), 0);
  static attribute_container cont = {.cls = &cls, .attrs = colour_attrs, .match = match_a};
  SELFTEST_CHECK_EQ(attribute_container_register(&cont), 0);
  // Both devices are offered to the container, and match_a decides: dev_a gets a class device,
  // while the lookup for dev_b below finds none.
  attribute_container_add_device(&dev_a, nullptr);
  attribute_container_add_device(&dev_b, nullptr);
  device *cd = attribute_container_find_class_device(&cont, &dev_a);
  SELFTEST_CHECK(cd != nullptr);
  SELFTEST_CHECK(!strcmp(dev_name(cd), "st-ac-a"));
  SELFTEST_CHECK(cd->parent == &dev_a);
  SELFTEST_CHECK(attribute_container_classdev_to_container(cd) == &cont);
  SELFTEST_CHECK(sysfs_has("class/st_ac/st-ac-a"));
  SELFTEST_CHECK(sysfs_has("devices/st-ac-a/st_ac/st-ac-a/colour"));
  SELFTEST_CHECK(attribute_container_find_class_device(&cont, &dev_b) == nullptr);
  // The class device of dev_a still exists here, so the container must refuse to go. After
  // attribute_container_remove_device the same call returns 0.
  SELFTEST_CHECK_EQ(attribute_container_unregister(&cont), -EBUSY);
  attribute_container_remove_device(&dev_a, nullptr);
  SELFTEST_CHECK(attribute_container_find_class_device(&cont, &dev_a) == nullptr);
  SELFTEST_CHECK(!sysfs_has("class/st_ac/st-ac-a"));
  SELFTEST_CHECK_EQ(attribute_container_unregister(&cont), 0);
  unregister_pair();
  class_unregister(&cls);
  return 0;
}

int observed;
device *observed_classdev;
// Keeps the number of calls and the last class device passed in, for the observer test to check
// after its triggers.
int observe(attribute_container *, device *, device *classdev) {
  observed++;
  observed_classdev = classdev;
  return 0;
}

ZAVIK_SELFTEST(attribute_container_observer, selftest_stage::late) {
  static class_ cls = {.name = "st_ac_obs"};
  SELFTEST_CHECK_EQ(class_register(&cls), 0);
  SELFTEST_CHECK_EQ(register_pair(), 0);
  // With this flag, adding dev_a creates no class device. That is why the container can be
  // unregistered at the end without a remove call first.
  static attribute_container cont = {
      .cls = &cls, .match = match_a, .flags = ATTRIBUTE_CONTAINER_NO_CLASSDEVS};
  SELFTEST_CHECK_EQ(attribute_container_register(&cont), 0);
  attribute_container_add_device(&dev_a, nullptr);
  SELFTEST_CHECK(attribute_container_find_class_device(&cont, &dev_a) == nullptr);
  // A non-null start value, so that the null check below proves observe was called with a null
  // class device and did not just find the variable's initial value.
  observed_classdev = &dev_b;
  attribute_container_device_trigger(&dev_a, observe);
  // match_a rejects dev_b, so the count stays at 1.
  attribute_container_device_trigger(&dev_b, observe);
  SELFTEST_CHECK_EQ(observed, 1);
  SELFTEST_CHECK(observed_classdev == nullptr);
  SELFTEST_CHECK_EQ(attribute_container_unregister(&cont), 0);
  unregister_pair();
  class_unregister(&cls);
  return 0;
}

char steps[16];
// Appends one letter to the log and drops it when the log is full. The last of the 16 bytes stays
// zero as the terminator: a letter is stored at index 14 at most. No terminator is written, so the
// bytes after the text must already be zero.
void step(char c) {
  size_t n = strlen(steps);
  if (n + 1 < sizeof(steps))
    steps[n] = c;
}
// step returns void; the comma expression logs the letter and then yields 0 for success.
int t_setup(transport_container *, device *, device *) { return step('s'), 0; }
int t_configure(transport_container *, device *, device *) { return step('c'), 0; }
int t_remove(transport_container *, device *, device *) { return step('r'), 0; }

ssize_t packets_show(device *, device_attribute *, char *buf) { return sprintf(buf, "0\n"); }
device_attribute dev_attr_packets = {{"packets", 0444}, packets_show, nullptr};
attribute *stat_attrs[] = {&dev_attr_packets.attr, nullptr};
const attribute_group stat_group = {"statistics", nullptr, nullptr, stat_attrs, nullptr};

ZAVIK_SELFTEST(transport_class_steps, selftest_stage::late) {
  static transport_class tc = {{.name = "st_transport"}, t_setup, t_configure, t_remove};
  static transport_container tcont = {{.cls = &tc.cls, .attrs = colour_attrs, .match = match_a}, &stat_group};
  SELFTEST_CHECK_EQ(transport_class_register(&tc), 0);
  SELFTEST_CHECK_EQ(transport_container_register(&tcont), 0);
  SELFTEST_CHECK_EQ(register_pair(), 0);
  transport_setup_device(&dev_a);
  SELFTEST_CHECK(!sysfs_has("class/st_transport/st-ac-a"));  // set up, not yet added
  transport_add_device(&dev_a);
  SELFTEST_CHECK(sysfs_has("devices/st-ac-a/st_transport/st-ac-a/colour"));
  SELFTEST_CHECK(sysfs_has("devices/st-ac-a/st_transport/st-ac-a/statistics/packets"));
  transport_configure_device(&dev_a);
  transport_configure_device(&dev_b);  // not matched: no step
  transport_remove_device(&dev_a);
  SELFTEST_CHECK(!sysfs_has("class/st_transport/st-ac-a"));
  transport_destroy_device(&dev_a);
  // One letter each from setup, configure and remove of dev_a, in that order. The add and destroy
  // calls log nothing, and neither does the configure call for dev_b.
  SELFTEST_CHECK(!strcmp(steps, "scr"));
  // This container has to go before the second half, which drives dev_a again: its setup and
  // remove steps would otherwise add their letters to the log.
  SELFTEST_CHECK_EQ(transport_container_unregister(&tcont), 0);

  // An anonymous class observes only: its steps run without class devices.
  static anon_transport_class atc = {{{.name = "st_anon"}, nullptr, t_configure, nullptr}, {.match = match_a}};
  SELFTEST_CHECK_EQ(transport_class_register(&atc.tclass), 0);
  SELFTEST_CHECK_EQ(anon_transport_class_register(&atc), 0);
  // Clears the whole array, since step finds the end of the text with strlen and relies on zeros
  // after it.
  memset(steps, 0, sizeof(steps));
  transport_setup_device(&dev_a);
  transport_add_device(&dev_a);
  transport_configure_device(&dev_a);
  transport_remove_device(&dev_a);
  transport_destroy_device(&dev_a);
  // Only the configure callback is set in this class, so the full sequence of five calls leaves a
  // single letter.
  SELFTEST_CHECK(!strcmp(steps, "c"));
  anon_transport_class_unregister(&atc);
  transport_class_unregister(&atc.tclass);
  unregister_pair();
  transport_class_unregister(&tc);
  return 0;
}

}  // namespace

}  // namespace zavik
