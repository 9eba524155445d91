// The "switch" generic netlink family and the per-switch port LED trigger.
#include <net/genetlink.h>
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/leds.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/switch.h>
#include <zavik/workqueue.h>

#include <asm/page.h>

#include "../../leds/leds.h"

namespace zavik {

// ---- Port LED trigger --------------------------------------------------------

struct switch_led_trigger {
  // Embedded by value, so trig_activate can get from led->trigger back to this structure with
  // container_of.
  led_trigger trig;
  switch_dev *swdev;
  // Armed when port_mask goes from zero to nonzero. After that each pass of led_work queues the
  // next one until the mask is zero again.
  delayed_work sw_led_work;
  mutex lock;          // the LED list and every record on it
  list_head leds;      // swconfig_trig_data records
  u32 port_mask;       // union of the LEDs' masks
  u32 port_link;       // ports with link at the last pass
  u8 link_speed[32];   // speed code of each linked port
  // Low 32 bits of the byte counters. A wrap does no harm, because led_work only asks whether a
  // sum has changed, not by how much.
  u32 port_tx[32], port_rx[32];
};

namespace {

constexpr unsigned long kLedInterval = 10;  // ticks between passes

// One record per LED attached to the trigger. trig_activate allocates it and hangs it on
// led->trigger_data, and trig_deactivate frees it.
struct swconfig_trig_data {
  list_head node;
  led_classdev *led;
  switch_led_trigger *sw_trig;
  u32 port_mask;
  // Counter sum at the last pass in which a port of this LED was active. Passes without an active
  // port leave it alone.
  u32 prev_traffic;
  // What set_led wrote last, which led_work compares with the wanted level. It starts as the LED's
  // own brightness at activation, so the first pass may find a value that is neither LED_OFF nor
  // LED_FULL.
  unsigned prev_brightness;
  u8 mode;
  // Bits as returned by speed_code. A linked port counts for this LED only if its speed's bit is
  // set here.
  u8 speed_mask;
};

// Gives each speed a bit of its own so that it can be tested against speed_mask: with a mask of
// 0x0c, 100 (4) and 1000 (8) match and 10 (2) does not. A speed outside the table yields 0, which
// matches no mask, so such a port leaves the LED dark even with link.
u8 speed_code(int speed) {
  switch (speed) {
    case 0:
      return 1;
    case 10:
      return 2;
    case 100:
      return 4;
    case 1000:
      return 8;
    default:
      return 0;
  }
}

// Brightness changes go through here so that prev_brightness stays in step with the LED. led_work
// would otherwise compare against a stale level and get the blink phase wrong.
void set_led(swconfig_trig_data *td, unsigned brightness) {
  led_set_brightness(td->led, brightness);
  td->prev_brightness = brightness;
}

// Caller holds the trigger's lock.
void update_port_mask(switch_led_trigger *t) {
  u32 mask = 0;
  swconfig_trig_data *td;
  list_for_each_entry(td, &t->leds, node) mask |= td->port_mask;
  bool was = t->port_mask != 0;
  t->port_mask = mask;
  // Only the step from zero to nonzero starts the work. With a nonzero mask before, led_work is
  // already requeueing itself. Stopping it is left to the callers, which must first drop the lock.
  if (mask && !was)
    (void)schedule_delayed_work(&t->sw_led_work, kLedInterval);
}

// One pass: read link, speed and counters of the watched ports once, then derive every LED's state
// from that snapshot, so LEDs sharing a port agree. The lock is held throughout, which keeps
// records from being unlinked and freed under the loop.
void led_work(work_struct *work) {
  switch_led_trigger *t = container_of(work, switch_led_trigger, sw_led_work.work);
  switch_dev *dev = t->swdev;
  mutex_lock(&t->lock);
  u32 mask = t->port_mask;
  u32 link = 0;
  for (int port = 0; port < 32; port++) {
    if (!(mask & (1u << port)))
      continue;
    switch_port_link pl = {};
    if (dev->ops->get_port_link(dev, port, &pl) == 0 && pl.link) {
      link |= 1u << port;
      t->link_speed[port] = speed_code(pl.speed);
    } else {
      t->link_speed[port] = 0;
    }
    if (dev->ops->get_port_stats) {
      // If the driver's call fails, the port keeps its old counters. The sum then stays the same
      // and the failure does not show up as traffic.
      switch_port_stats st = {};
      if (dev->ops->get_port_stats(dev, port, &st) == 0) {
        t->port_tx[port] = static_cast<u32>(st.tx_bytes);
        t->port_rx[port] = static_cast<u32>(st.rx_bytes);
      }
    }
  }
  t->port_link = link;

  swconfig_trig_data *td;
  list_for_each_entry(td, &t->leds, node) {
    // Ports that are in this LED's mask, have link and run at an accepted speed. Only these feed
    // the traffic sum.
    u32 active = 0;
    for (int port = 0; port < 32; port++)
      if ((td->port_mask & link & (1u << port)) && (t->link_speed[port] & td->speed_mask))
        active |= 1u << port;
    // The brightness test avoids writing LED_OFF again on each pass while the link is down.
    if (!active) {
      if (td->prev_brightness != LED_OFF)
        set_led(td, LED_OFF);
      continue;
    }
    // Unsigned sum that may wrap. With neither TX nor RX in the mode it stays 0, so an LED in pure
    // link mode does not blink.
    u32 traffic = 0;
    for (int port = 0; port < 32; port++) {
      if (!(active & (1u << port)))
        continue;
      if (td->mode & SWCONFIG_LED_MODE_TX)
        traffic += t->port_tx[port];
      if (td->mode & SWCONFIG_LED_MODE_RX)
        traffic += t->port_rx[port];
    }
    // The resting level is on in link mode and off otherwise. Blinking means leaving this level
    // for one pass.
    unsigned steady = (td->mode & SWCONFIG_LED_MODE_LINK) ? LED_FULL : LED_OFF;
    // Returning to the resting level comes before looking at traffic, so steady traffic alternates
    // the LED. In link mode with growing counters, pass 1 goes from full to off, pass 2 finds off
    // and restores full, pass 3 goes off again. Once the counters stop, the LED is back at rest
    // after at most one more pass.
    if (td->prev_brightness != steady)
      set_led(td, steady);
    else if (traffic != td->prev_traffic)
      set_led(td, steady == LED_FULL ? LED_OFF : LED_FULL);
    td->prev_traffic = traffic;
  }
  // Sampled under the lock but acted on after it. If the mask is cleared in between, the
  // cancel_delayed_work_sync of whoever cleared it waits for this pass and also stops the requeue.
  bool again = t->port_mask != 0;
  mutex_unlock(&t->lock);
  if (again)
    (void)schedule_delayed_work(&t->sw_led_work, kLedInterval);
}

// Relies on trigger_data being set for as long as the sysfs files exist. trig_activate and
// trig_deactivate order their steps to keep that so.
swconfig_trig_data *trig_data_of(device *dev) {
  return static_cast<swconfig_trig_data *>(dev_to_led(dev)->trigger_data);
}

ssize_t port_mask_show(device *dev, device_attribute *, char *buf) {
  swconfig_trig_data *td = trig_data_of(dev);
  mutex_lock(&td->sw_trig->lock);
  int len = scnprintf(buf, PAGE_SIZE, "%#x\n", td->port_mask);
  mutex_unlock(&td->sw_trig->lock);
  return len + 1;
}

ssize_t port_mask_store(device *dev, device_attribute *, const char *buf, size_t size) {
  swconfig_trig_data *td = trig_data_of(dev);
  unsigned long v;
  int err = kstrtoul(buf, 0, &v);
  if (err)
    return err;
  // unsigned long can be 64 bits wide, so a larger value has to be refused here before the cast to
  // u32 would silently cut it.
  if (v > 0xffffffffu)
    return -EINVAL;
  switch_led_trigger *t = td->sw_trig;
  mutex_lock(&t->lock);
  if (td->port_mask != v) {
    td->port_mask = static_cast<u32>(v);
    // Switched off here because the worker may not run again: if this was the last nonzero mask,
    // the work is stopped below.
    if (!v)
      set_led(td, LED_OFF);
    update_port_mask(t);
  }
  // The decision is taken under the lock, but the cancel must follow the unlock: it waits for a
  // running led_work, which itself takes this lock, and would deadlock.
  bool stop = !t->port_mask;
  mutex_unlock(&t->lock);
  if (stop)
    (void)cancel_delayed_work_sync(&t->sw_led_work);
  return static_cast<ssize_t>(size);
}

ssize_t speed_mask_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%#x\n", trig_data_of(dev)->speed_mask) + 1;
}

ssize_t speed_mask_store(device *dev, device_attribute *, const char *buf, size_t size) {
  swconfig_trig_data *td = trig_data_of(dev);
  u8 v;
  int err = kstrtou8(buf, 0, &v);
  if (err)
    return err;
  mutex_lock(&td->sw_trig->lock);
  // Keeps the four bits speed_code can produce. Higher bits are dropped without an error, so
  // writing 0x1f stores 0x0f.
  td->speed_mask = v & 0x0f;
  mutex_unlock(&td->sw_trig->lock);
  return static_cast<ssize_t>(size);
}

ssize_t mode_show(device *dev, device_attribute *, char *buf) {
  return swconfig_led_mode_format(trig_data_of(dev)->mode, buf, PAGE_SIZE) + 1;
}

ssize_t mode_store(device *dev, device_attribute *, const char *buf, size_t size) {
  swconfig_trig_data *td = trig_data_of(dev);
  u8 mode;
  int err = swconfig_led_mode_parse(buf, size, &mode);
  if (err)
    return err;
  mutex_lock(&td->sw_trig->lock);
  td->mode = mode;
  mutex_unlock(&td->sw_trig->lock);
  return static_cast<ssize_t>(size);
}

device_attribute dev_attr_port_mask = {{"port_mask", 0644}, port_mask_show, port_mask_store};
device_attribute dev_attr_speed_mask = {{"speed_mask", 0644}, speed_mask_show, speed_mask_store};
device_attribute dev_attr_mode = {{"mode", 0644}, mode_show, mode_store};
const device_attribute *const trig_attrs[] = {&dev_attr_port_mask, &dev_attr_speed_mask, &dev_attr_mode};

// Attaches an LED. Its port mask starts at zero from kzalloc, so it takes part in no polling until
// port_mask is written, while the mode and speed defaults accept everything speed_code knows.
int trig_activate(led_classdev *led) {
  switch_led_trigger *t = container_of(led->trigger, switch_led_trigger, trig);
  auto *td = static_cast<swconfig_trig_data *>(kzalloc(sizeof(swconfig_trig_data), GFP_KERNEL));
  if (!td)
    return -ENOMEM;
  td->led = led;
  td->sw_trig = t;
  td->mode = SWCONFIG_LED_MODE_LINK | SWCONFIG_LED_MODE_TX | SWCONFIG_LED_MODE_RX;
  td->speed_mask = 0x0f;
  td->prev_brightness = led->brightness;
  // Must precede the creation of the files, whose handlers can run at once and dereference this
  // pointer.
  led->trigger_data = td;
  for (size_t i = 0; i < ARRAY_SIZE(trig_attrs); i++) {
    int err = device_create_file(led->dev, trig_attrs[i]);
    if (err) {
      // Removes just the files already made: a failure at i = 2 removes 1 and then 0. The record
      // is not on the list yet, so it can be freed directly.
      while (i--)
        device_remove_file(led->dev, trig_attrs[i]);
      led->trigger_data = nullptr;
      kfree(td);
      return err;
    }
  }
  mutex_lock(&t->lock);
  list_add_tail(&td->node, &t->leds);
  mutex_unlock(&t->lock);
  led->activated = true;
  return 0;
}

// Undoes trig_activate. A null trigger_data means activation failed or the LED is already
// detached, and there is nothing to release.
void trig_deactivate(led_classdev *led) {
  auto *td = static_cast<swconfig_trig_data *>(led->trigger_data);
  if (!td)
    return;
  switch_led_trigger *t = td->sw_trig;
  mutex_lock(&t->lock);
  // From here on the worker can no longer reach the record. The union is recomputed without it,
  // and the work stops if no other LED watches a port.
  list_del(&td->node);
  update_port_mask(t);
  bool stop = !t->port_mask;
  mutex_unlock(&t->lock);
  if (stop)
    (void)cancel_delayed_work_sync(&t->sw_led_work);
  // Removing a sysfs file waits for handlers still running in it, so this comes before the record
  // is freed. It is done without the lock, as those handlers may be waiting for it.
  for (const device_attribute *a : trig_attrs)
    device_remove_file(led->dev, a);
  led->trigger_data = nullptr;
  led->activated = false;
  kfree(td);
}

}  // namespace

// Creates the trigger for one switch, named after its devname. The string is referenced by
// pointer, so it has to be filled in before this call and remain valid until
// swconfig_trig_cleanup.
int swconfig_trig_init(switch_dev *dev) {
  auto *t = static_cast<switch_led_trigger *>(kzalloc(sizeof(switch_led_trigger), GFP_KERNEL));
  if (!t)
    return -ENOMEM;
  t->swdev = dev;
  mutex_init(&t->lock);
  INIT_LIST_HEAD(&t->leds);
  INIT_DELAYED_WORK(&t->sw_led_work, led_work);
  t->trig.name = dev->devname;
  t->trig.activate = trig_activate;
  t->trig.deactivate = trig_deactivate;
  // Everything the activate callback uses, such as the lock and the list, is set up before this
  // point, because LEDs can attach as soon as the trigger is registered.
  int err = led_trigger_register(&t->trig);
  if (err) {
    kfree(t);
    return err;
  }
  // Set only on success, so swconfig_trig_cleanup can take a null pointer as nothing to undo.
  dev->led_trigger = t;
  return 0;
}

void swconfig_trig_cleanup(switch_dev *dev) {
  switch_led_trigger *t = dev->led_trigger;
  if (!t)
    return;
  (void)cancel_delayed_work_sync(&t->sw_led_work);
  // Detaches the LEDs still using the trigger, which runs trig_deactivate on them. That needs the
  // lock and the list in t, so t is freed last.
  led_trigger_unregister(&t->trig);
  dev->led_trigger = nullptr;
  kfree(t);
}

// ---- Netlink family -------------------------------------------------------------

namespace {

genl_family switch_fam;

constexpr nla_policy kNone = {}, kU32 = {NLA_U32, 0, nullptr}, kFlag = {NLA_FLAG, 0, nullptr};
// Indexed by attribute number; replies' attributes are not validated.
const nla_policy switch_policy[SWITCH_ATTR_MAX + 2] = {
    kNone, kU32 /* type */, kU32 /* id */, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
    kU32 /* attribute id */, kNone, kNone, kU32 /* port */, kU32 /* VLAN */, kU32 /* integer value */,
    {NLA_NUL_STRING, 0, nullptr}, {NLA_NESTED, 0, nullptr}, kNone /* link value: parse_link checks it */, kNone,
    kNone, kNone,
};
const nla_policy port_policy[SWITCH_PORT_FLAG_TAGGED + 1] = {kNone, kU32, kFlag};
const nla_policy link_policy[SWITCH_LINK_ATTR_MAX + 1] = {kNone, kNone, kFlag, kFlag, kNone, kNone, kU32, kNone, kNone};

// On success the device comes back with its sw_mutex held, and each caller has to unlock it on
// every path. A null return holds nothing.
switch_dev *dev_of_request(genl_info *info) {
  if (!info->attrs[SWITCH_ATTR_ID])
    return nullptr;
  return swconfig_get_dev_by_id(nla_get_u32(info->attrs[SWITCH_ATTR_ID]));
}

// Reply buffers of a list command: full ones go out as they fill.
struct list_state {
  skbuff *msg;
  genl_info *info;
};

// Sending consumes the buffer even when it fails, so the pointer is cleared in either case.
// put_attr_desc then allocates a new one, and list_attrs does not free it twice.
int send_list_part(list_state *st) {
  int err = genlmsg_unicast(st->msg, st->info->snd_portid);
  st->msg = nullptr;
  return err;
}

// Appends one attribute description as a complete message. If it does not fit, the partial message
// is cut off, the full buffer is sent and the second try starts with an empty one. On -EMSGSIZE
// the buffer stays in st for the caller to free.
int put_attr_desc(list_state *st, const switch_attr *attr, int id) {
  for (int tries = 0; tries < 2; tries++) {
    if (!st->msg) {
      st->msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
      if (!st->msg)
        return -ENOMEM;
    }
    void *hdr = genlmsg_put(st->msg, st->info->snd_portid, st->info->snd_seq, &switch_fam, NLM_F_MULTI,
                            SWITCH_CMD_NEW_ATTR);
    if (hdr && !nla_put_u32(st->msg, SWITCH_ATTR_OP_ID, static_cast<u32>(id)) &&
        !nla_put_u32(st->msg, SWITCH_ATTR_OP_TYPE, static_cast<u32>(attr->type)) &&
        !nla_put_string(st->msg, SWITCH_ATTR_OP_NAME, attr->name) &&
        (!attr->description || !nla_put_string(st->msg, SWITCH_ATTR_OP_DESCRIPTION, attr->description))) {
      genlmsg_end(st->msg, hdr);
      return 0;
    }
    genlmsg_cancel(st->msg, hdr);
    // A fresh buffer that still cannot hold it: the message is too big.
    if (st->msg->len == 0)
      break;
    int err = send_list_part(st);
    if (err)
      return err;
  }
  return -EMSGSIZE;
}

// Serves the global, port and VLAN lists alike, since the command number picks the tables. An
// error midway may follow parts that have already been sent.
int list_attrs(skbuff *, genl_info *info) {
  switch_dev *dev = dev_of_request(info);
  if (!dev)
    return -EINVAL;
  swconfig_tables t;
  if (!swconfig_attr_tables(dev, info->genlhdr->cmd, &t)) {
    mutex_unlock(&dev->sw_mutex);
    return -EINVAL;
  }
  list_state st = {nullptr, info};
  int err = 0;
  // The id sent is the table index, so a disabled entry leaves a gap instead of shifting the ids
  // after it. Built-in attributes are numbered from SWITCH_ATTR_DEFAULTS_OFFSET to keep the two
  // ranges apart.
  for (int i = 0; !err && i < t.list->n_attr; i++)
    if (!t.list->attr[i].disabled)
      err = put_attr_desc(&st, &t.list->attr[i], i);
  for (int i = 0; !err && i < t.n_builtin; i++)
    if (t.mask & (1ul << i))
      err = put_attr_desc(&st, &t.builtin[i], SWITCH_ATTR_DEFAULTS_OFFSET + i);
  mutex_unlock(&dev->sw_mutex);
  if (err) {
    kfree_skb(st.msg);
    return err;
  }
  return st.msg ? send_list_part(&st) : 0;
}

// The attribute of a get or set request and the value's index.
const switch_attr *attr_of_request(genl_info *info, switch_dev *dev, switch_val *val) {
  nlattr **tb = info->attrs;
  if (!tb[SWITCH_ATTR_OP_ID])
    return nullptr;
  u8 cmd = info->genlhdr->cmd;
  switch (cmd) {
    case SWITCH_CMD_GET_GLOBAL:
    case SWITCH_CMD_SET_GLOBAL:
      break;
    case SWITCH_CMD_GET_PORT:
    case SWITCH_CMD_SET_PORT:
      if (!tb[SWITCH_ATTR_OP_PORT])
        return nullptr;
      val->port_vlan = nla_get_u32(tb[SWITCH_ATTR_OP_PORT]);
      if (val->port_vlan >= dev->ports)
        return nullptr;
      break;
    case SWITCH_CMD_GET_VLAN:
    case SWITCH_CMD_SET_VLAN:
      if (!tb[SWITCH_ATTR_OP_VLAN])
        return nullptr;
      val->port_vlan = nla_get_u32(tb[SWITCH_ATTR_OP_VLAN]);
      if (val->port_vlan >= dev->vlans)
        return nullptr;
      break;
    default:
      // Reached only if switch_ops routes some other command to get_attr or set_attr.
      WARN_ON(1);
      return nullptr;
  }
  return swconfig_lookup_attr(dev, cmd, static_cast<int>(nla_get_u32(tb[SWITCH_ATTR_OP_ID])));
}

// Fills the zeroed dev->portbuf from the nested list. A missing attribute is accepted and gives an
// empty list with len 0.
int parse_ports(switch_dev *dev, const nlattr *head, switch_val *val) {
  val->len = 0;
  if (!head)
    return 0;
  const nlattr *nla;
  int rem;
  nla_for_each_attr(nla, static_cast<const nlattr *>(nla_data(head)), nla_len(head), rem) {
    // portbuf has room for dev->ports entries, so one more than that is refused before it is
    // written.
    if (val->len >= dev->ports)
      return -EINVAL;
    nlattr *tb[SWITCH_PORT_FLAG_TAGGED + 1];
    if (nla_parse(tb, SWITCH_PORT_FLAG_TAGGED, static_cast<const nlattr *>(nla_data(nla)), nla_len(nla), port_policy,
                  nullptr))
      return -EINVAL;
    if (!tb[SWITCH_PORT_ID])
      return -EINVAL;
    switch_port *p = &val->value.ports[val->len];
    p->id = nla_get_u32(tb[SWITCH_PORT_ID]);
    // Only ever sets the bit, which is why set_attr clears portbuf first. Otherwise a tag from an
    // earlier request would carry over.
    if (tb[SWITCH_PORT_FLAG_TAGGED])
      p->flags |= 1u << SWITCH_PORT_FLAG_TAGGED_BIT;
    val->len++;
  }
  return 0;
}

// The link value's attributes. The family's policy leaves the value
// unchecked, so a value too short to hold an attribute is refused here.
int parse_link(const nlattr *head, switch_port_link *link) {
  if (!head)
    return 0;
  if (nla_len(head) < NLA_HDRLEN)
    return -EINVAL;
  nlattr *tb[SWITCH_LINK_ATTR_MAX + 1];
  if (nla_parse(tb, SWITCH_LINK_ATTR_MAX, static_cast<const nlattr *>(nla_data(head)), nla_len(head), link_policy,
                nullptr))
    return -EINVAL;
  // A link without its speed cannot be programmed.
  if (!tb[SWITCH_LINK_SPEED])
    return -EINVAL;
  // Flags carry no payload: being present means true, being absent means false.
  link->duplex = tb[SWITCH_LINK_FLAG_DUPLEX] != nullptr;
  link->aneg = tb[SWITCH_LINK_FLAG_ANEG] != nullptr;
  link->speed = static_cast<int>(nla_get_u32(tb[SWITCH_LINK_SPEED]));
  return 0;
}

// Turns the request into a switch_val of the attribute's type and hands it to the driver's set.
// The mutex is held until the driver returns, because port lists and links are built in buffers
// shared by all requests to this device.
int set_attr(skbuff *, genl_info *info) {
  switch_dev *dev = dev_of_request(info);
  if (!dev)
    return -EINVAL;
  switch_val val = {};
  int err = -EINVAL;
  const switch_attr *attr = attr_of_request(info, dev, &val);
  if (!attr || !attr->set)
    goto out;
  val.attr = attr;
  switch (attr->type) {
    case SWITCH_TYPE_NOVAL:
      break;
    case SWITCH_TYPE_INT:
      if (!info->attrs[SWITCH_ATTR_OP_VALUE_INT])
        goto out;
      val.value.i = nla_get_u32(info->attrs[SWITCH_ATTR_OP_VALUE_INT]);
      break;
    case SWITCH_TYPE_STRING:
      if (!info->attrs[SWITCH_ATTR_OP_VALUE_STR])
        goto out;
      // Points into the request message, not to a copy, so it is valid only while this request is
      // being handled. The policy has already checked the terminating NUL.
      val.value.s = static_cast<const char *>(nla_data(info->attrs[SWITCH_ATTR_OP_VALUE_STR]));
      break;
    case SWITCH_TYPE_PORTS:
      if (dev->ports)
        memset(dev->portbuf, 0, sizeof(switch_port) * dev->ports);
      val.value.ports = dev->portbuf;
      err = parse_ports(dev, info->attrs[SWITCH_ATTR_OP_VALUE_PORTS], &val);
      if (err)
        goto out;
      break;
    case SWITCH_TYPE_LINK:
      dev->linkbuf = {};
      val.value.link = &dev->linkbuf;
      err = parse_link(info->attrs[SWITCH_ATTR_OP_VALUE_LINK], &dev->linkbuf);
      if (err)
        goto out;
      break;
    default:
      goto out;
  }
  err = attr->set(dev, attr, &val);
out:
  mutex_unlock(&dev->sw_mutex);
  return err;
}

// On failure the open nests are left as they are, since get_attr then throws the whole message
// away. put_link does the same.
int put_ports(skbuff *msg, const switch_val *val) {
  nlattr *list = nla_nest_start(msg, SWITCH_ATTR_OP_VALUE_PORTS);
  if (!list)
    return -EMSGSIZE;
  for (u32 i = 0; i < val->len; i++) {
    nlattr *p = nla_nest_start(msg, SWITCH_ATTR_PORT);
    if (!p || nla_put_u32(msg, SWITCH_PORT_ID, val->value.ports[i].id) ||
        ((val->value.ports[i].flags & (1u << SWITCH_PORT_FLAG_TAGGED_BIT)) &&
         nla_put(msg, SWITCH_PORT_FLAG_TAGGED, 0, nullptr)))
      return -EMSGSIZE;
    nla_nest_end(msg, p);
  }
  nla_nest_end(msg, list);
  return 0;
}

int put_link(skbuff *msg, const switch_port_link *link) {
  nlattr *p = nla_nest_start(msg, SWITCH_ATTR_OP_VALUE_LINK);
  if (!p)
    return -EMSGSIZE;
  // Adds an empty attribute for a true flag and nothing for a false one, returning 0 in the latter
  // case so the chain below goes on.
  auto flag = [msg](int type, bool on) { return on ? nla_put(msg, type, 0, nullptr) : 0; };
  if (flag(SWITCH_LINK_FLAG_LINK, link->link) || flag(SWITCH_LINK_FLAG_DUPLEX, link->duplex) ||
      flag(SWITCH_LINK_FLAG_ANEG, link->aneg) || flag(SWITCH_LINK_FLAG_TX_FLOW, link->tx_flow) ||
      flag(SWITCH_LINK_FLAG_RX_FLOW, link->rx_flow) ||
      nla_put_u32(msg, SWITCH_LINK_SPEED, static_cast<u32>(link->speed)) ||
      flag(SWITCH_LINK_FLAG_EEE_100BASET, link->eee & SWITCH_LINK_EEE_100) ||
      flag(SWITCH_LINK_FLAG_EEE_1000BASET, link->eee & SWITCH_LINK_EEE_1000))
    return -EMSGSIZE;
  nla_nest_end(msg, p);
  return 0;
}

// Has the driver fill a value, then encodes it by type. The mutex covers both steps, because port
// and link values normally sit in the device's shared buffers.
int get_attr(skbuff *, genl_info *info) {
  switch_dev *dev = dev_of_request(info);
  if (!dev)
    return -EINVAL;
  switch_val val = {};
  skbuff *msg = nullptr;
  void *hdr;
  int err = -EINVAL;
  const switch_attr *attr = attr_of_request(info, dev, &val);
  if (!attr || !attr->get)
    goto out;
  val.attr = attr;
  if (attr->type == SWITCH_TYPE_PORTS) {
    if (dev->ports)
      memset(dev->portbuf, 0, sizeof(switch_port) * dev->ports);
    val.value.ports = dev->portbuf;
  } else if (attr->type == SWITCH_TYPE_LINK) {
    dev->linkbuf = {};
    val.value.link = &dev->linkbuf;
  }
  err = attr->get(dev, attr, &val);
  if (err)
    goto out;
  // Preset for the two checks that follow. The switch after them sets err on each of its branches.
  err = -ENOMEM;
  msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  if (!msg)
    goto out;
  hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &switch_fam, 0, info->genlhdr->cmd);
  if (!hdr)
    goto out;
  switch (attr->type) {
    case SWITCH_TYPE_INT:
      err = nla_put_u32(msg, SWITCH_ATTR_OP_VALUE_INT, val.value.i) ? -ENOMEM : 0;
      break;
    case SWITCH_TYPE_STRING:
      err = (val.value.s && !nla_put_string(msg, SWITCH_ATTR_OP_VALUE_STR, val.value.s)) ? 0 : -ENOMEM;
      break;
    case SWITCH_TYPE_PORTS:
      err = val.value.ports ? (put_ports(msg, &val) ? -ENOMEM : 0) : -EINVAL;
      break;
    case SWITCH_TYPE_LINK:
      err = put_link(msg, val.value.link) ? -ENOMEM : 0;
      break;
    default:
      err = -EINVAL;
      break;
  }
  if (err)
    goto out;
  genlmsg_end(msg, hdr);
  // The reply now holds its own copy of the data, so the lock is dropped before sending. The send
  // takes over the buffer, hence the return that bypasses the cleanup.
  mutex_unlock(&dev->sw_mutex);
  return genlmsg_unicast(msg, info->snd_portid);
out:
  // msg is still null if the failure came before the allocation, which kfree_skb accepts.
  kfree_skb(msg);
  mutex_unlock(&dev->sw_mutex);
  return err;
}

int put_portmap(skbuff *msg, const switch_dev *dev) {
  nlattr *m = nla_nest_start(msg, SWITCH_ATTR_PORTMAP);
  if (!m)
    return -EMSGSIZE;
  for (unsigned int i = 0; i < dev->ports; i++) {
    // A port without a segment name still gets an empty nest, so the position in the list remains
    // the port number.
    nlattr *p = nla_nest_start(msg, SWITCH_ATTR_PORTS);
    if (!p)
      return -EMSGSIZE;
    if (dev->portmap[i].s && (nla_put_string(msg, SWITCH_PORTMAP_SEGMENT, dev->portmap[i].s) ||
                              nla_put_u32(msg, SWITCH_PORTMAP_VIRT, dev->portmap[i].virt)))
      return -EMSGSIZE;
    nla_nest_end(msg, p);
  }
  nla_nest_end(msg, m);
  return 0;
}

struct dump_state {
  skbuff *skb;
  netlink_callback *cb;
};

// Writes one switch as one message. If it does not fit, the partial message is removed and 1 ends
// the walk, with args[0] still naming this switch.
int dump_one(switch_dev *dev, int idx, void *arg) {
  auto *st = static_cast<dump_state *>(arg);
  skbuff *msg = st->skb;
  void *hdr = genlmsg_put(msg, NETLINK_CB(st->cb->skb).portid, st->cb->nlh->nlmsg_seq, &switch_fam, NLM_F_MULTI,
                          SWITCH_CMD_NEW_ATTR);
  if (!hdr || nla_put_u32(msg, SWITCH_ATTR_ID, dev->id) || nla_put_string(msg, SWITCH_ATTR_DEV_NAME, dev->devname) ||
      nla_put_string(msg, SWITCH_ATTR_ALIAS, dev->alias) || nla_put_string(msg, SWITCH_ATTR_NAME, dev->name ? dev->name : "") ||
      nla_put_u32(msg, SWITCH_ATTR_VLANS, dev->vlans) || nla_put_u32(msg, SWITCH_ATTR_PORTS, dev->ports) ||
      nla_put_u32(msg, SWITCH_ATTR_CPU_PORT, dev->cpu_port) || put_portmap(msg, dev)) {
    genlmsg_cancel(msg, hdr);
    return 1;
  }
  genlmsg_end(msg, hdr);
  // Advanced only after a complete message. If switches 0 and 1 fit and 2 does not, args[0] is 2
  // and the next call resumes there.
  st->cb->args[0] = idx + 1;
  return 0;
}

int dump_switches(skbuff *skb, netlink_callback *cb) {
  dump_state st = {skb, cb};
  (void)swconfig_for_each_dev(static_cast<int>(cb->args[0]), dump_one, &st);
  // A nonzero length makes netlink call again with a new buffer. The call that finds no switch
  // left adds nothing and returns 0, which ends the dump.
  return static_cast<int>(skb->len);
}

// Changing settings takes GENL_ADMIN_PERM, while listing and reading do not. The three scopes
// share their handlers, which tell them apart by the command number.
const genl_ops switch_ops[] = {
    {switch_policy, nullptr, nullptr, dump_switches, nullptr, SWITCH_CMD_GET_SWITCH, 0, 0},
    {switch_policy, list_attrs, nullptr, nullptr, nullptr, SWITCH_CMD_LIST_GLOBAL, 0, 0},
    {switch_policy, get_attr, nullptr, nullptr, nullptr, SWITCH_CMD_GET_GLOBAL, 0, 0},
    {switch_policy, set_attr, nullptr, nullptr, nullptr, SWITCH_CMD_SET_GLOBAL, 0, GENL_ADMIN_PERM},
    {switch_policy, list_attrs, nullptr, nullptr, nullptr, SWITCH_CMD_LIST_PORT, 0, 0},
    {switch_policy, get_attr, nullptr, nullptr, nullptr, SWITCH_CMD_GET_PORT, 0, 0},
    {switch_policy, set_attr, nullptr, nullptr, nullptr, SWITCH_CMD_SET_PORT, 0, GENL_ADMIN_PERM},
    {switch_policy, list_attrs, nullptr, nullptr, nullptr, SWITCH_CMD_LIST_VLAN, 0, 0},
    {switch_policy, get_attr, nullptr, nullptr, nullptr, SWITCH_CMD_GET_VLAN, 0, 0},
    {switch_policy, set_attr, nullptr, nullptr, nullptr, SWITCH_CMD_SET_VLAN, 0, GENL_ADMIN_PERM},
};

int swconfig_init() {
  (void)strscpy(switch_fam.name, "switch", sizeof(switch_fam.name));
  switch_fam.version = 1;
  switch_fam.hdrsize = 0;
  // Must stay one below the number of entries in switch_policy, as the policy is indexed up to and
  // including this value.
  switch_fam.maxattr = SWITCH_ATTR_MAX + 1;
  switch_fam.netnsok = false;
  switch_fam.ops = switch_ops;
  switch_fam.n_ops = ARRAY_SIZE(switch_ops);
  return genl_register_family(&switch_fam);
}

}  // namespace

device_initcall(swconfig_init);

}  // namespace zavik
