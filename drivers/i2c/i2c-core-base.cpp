// The I2C core: the "i2c" bus, adapter numbering and registration, clients
// from board lists, "new_device" and detection, binding by id table, message
// transfers under the bus lock with quirk checks and arbitration retries,
// generic bus recovery, the host-notify interrupt domain and the "dummy" driver.
#include <zavik/i2c/i2c.h>

#include "i2c-core.h"

#include <asm/page.h>
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/idr.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/ioport.h>
#include <zavik/irq.h>
#include <zavik/irqdesc.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/jump_label.h>
#include <zavik/kernel.h>
#include <zavik/module.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/property.h>
#include <zavik/ratelimit.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// Adapters and clients share one bus type and are told apart by their device type, so code walking
// the bus checks which it was given. A new adapter takes a number, becomes a device, gets the
// clients listed for that number and is then offered to the drivers for detection; a new driver is
// offered to the adapters already there. Clients are created by i2c_new_device, and those from
// detection or sysfs also go on lists used to remove them. i2c_transfer takes the bus lock around
// the quirk checks and retries.
int __i2c_first_dynamic_bus_num = 0;
// Held for writing while entries are appended and for reading while a new adapter scans the list.
DECLARE_RWSEM(__i2c_board_lock);
LIST_HEAD(__i2c_board_list);

namespace {

// Guards the number table and is held across the walks over the bus's drivers and devices, so
// arrivals and removals do not interleave. It is not recursive: a callback run from such a walk, a
// detect method for instance, must not call i2c_get_adapter or i2c_for_each_dev.
DEFINE_MUTEX(core_lock);
// Maps a bus number to its adapter. The entry is made before the adapter is registered and dropped
// after its device is gone, so a number is not reused in between.
DEFINE_IDR(i2c_adapter_idr);
bool is_registered;
int i2c_trace_users;

constexpr unsigned long IRQ_RESOURCE_TRIGGER_BITS = 0xff;

// Encoded address: what names the device and what the busy test compares.
unsigned short i2c_encode_flags_to_addr(const i2c_client *client) {
  unsigned short addr = client->addr;
  // The offsets keep apart clients whose plain numbers are equal: a seven-bit 0x50 and a ten-bit
  // 0x050 encode differently and can both exist on one adapter.
  if (client->flags & I2C_CLIENT_TEN)
    addr |= I2C_ADDR_OFFSET_TEN_BIT;
  if (client->flags & I2C_CLIENT_SLAVE)
    addr |= I2C_ADDR_OFFSET_SLAVE;
  return addr;
}

// Seven-bit addresses may run from 0x01 to 0x7f, so the general call address 0x00 is refused while
// a reserved one such as 0x78 still passes. Ten-bit ones run from 0 to 0x3ff.
int i2c_check_addr_validity(unsigned addr, unsigned short flags) {
  if (flags & I2C_CLIENT_TEN) {
    if (addr > 0x3ff)
      return -EINVAL;
  } else if (addr == 0x00 || addr > 0x7f) {
    return -EINVAL;
  }
  return 0;
}

// Addresses a detection or probing list may name.
int i2c_check_7bit_addr_validity_strict(unsigned short addr) {
  return addr < 0x08 || addr > 0x77 ? -EINVAL : 0;
}

// A non-zero return marks a clash and also ends the device_for_each_child walk. A device that is
// not a client counts as no clash.
int __i2c_check_addr_busy(device *dev, void *addrp) {
  i2c_client *client = i2c_verify_client(dev);
  const int addr = *static_cast<int *>(addrp);
  if (client && i2c_encode_flags_to_addr(client) == addr)
    return -EBUSY;
  return 0;
}

// An adapter found among the children is a bus behind a mux, so the walk descends into it: a
// client there can answer on the parent's segment too. The first clash at any depth is passed back
// up.
int i2c_check_mux_children(device *dev, void *addrp) {
  int result;
  if (dev->type == &i2c_adapter_type)
    result = device_for_each_child(dev, addrp, i2c_check_mux_children);
  else
    result = __i2c_check_addr_busy(dev, addrp);
  return result;
}

// The address must be in encoded form. A plain seven-bit address carries no offset and can be
// passed as it is, as the detection code does.
int i2c_check_addr_busy(i2c_adapter *adapter, int addr) {
  return device_for_each_child(&adapter->dev, &addr, i2c_check_mux_children);
}

// ---- Bus locking --------------------------------------------------------------

void i2c_adapter_lock_bus(i2c_adapter *adap, unsigned) { rt_mutex_lock(&adap->bus_lock); }
int i2c_adapter_trylock_bus(i2c_adapter *adap, unsigned) { return rt_mutex_trylock(&adap->bus_lock); }
void i2c_adapter_unlock_bus(i2c_adapter *adap, unsigned) { rt_mutex_unlock(&adap->bus_lock); }

// Used for adapters that bring no lock_ops of their own. The flags are ignored, so a request for
// one segment and a request for the whole tree take the same mutex.
const i2c_lock_operations i2c_adapter_lock_ops = {
    .lock_bus = i2c_adapter_lock_bus,
    .trylock_bus = i2c_adapter_trylock_bus,
    .unlock_bus = i2c_adapter_unlock_bus,
};

// ---- Bus glue -------------------------------------------------------------------

int i2c_device_match(device *dev, device_driver *drv) {
  // Adapters sit on this bus as well; returning 0 for them keeps client drivers from binding to an
  // adapter.
  i2c_client *client = i2c_verify_client(dev);
  if (!client)
    return 0;
  return i2c_match_id(to_i2c_driver(drv)->id_table, client) != nullptr;
}

int i2c_device_uevent(device *dev, kobj_uevent_env *env) {
  // The string must have the form that module aliases use: a client named dummy reports
  // MODALIAS=i2c:dummy.
  return add_uevent_var(env, "MODALIAS=%s%s", "i2c:", to_i2c_client(dev)->name);
}

int i2c_device_probe(device *dev) {
  i2c_client *client = i2c_verify_client(dev);
  if (!client)
    return 0;
  i2c_driver *driver = to_i2c_driver(dev->driver);

  // An interrupt set when the client was created is kept. Otherwise a Host Notify client gets one
  // mapped here, and a failed mapping becomes 0, so the driver is still probed and sees a client
  // without interrupt.
  if (!client->irq && !driver->disable_i2c_core_irq_mapping) {
    int irq = 0;
    if (client->flags & I2C_CLIENT_HOST_NOTIFY) {
      irq = i2c_smbus_host_notify_to_irq(client);
      if (irq < 0)
        irq = 0;
    }
    client->irq = irq;
  }
  if (!driver->id_table)
    return -ENODEV;
  // Wakeup is enabled ahead of the driver's probe, so the probe can already rely on it; a failing
  // probe has it switched off again below.
  if (client->flags & I2C_CLIENT_WAKE)
    device_init_wakeup(&client->dev, true);

  int status;
  // probe_new wins when a driver has both methods. The older probe also gets the table entry that
  // matched the client's name.
  if (driver->probe_new)
    status = driver->probe_new(client);
  else if (driver->probe)
    status = driver->probe(client, i2c_match_id(driver->id_table, client));
  else
    status = -EINVAL;
  if (status)
    device_init_wakeup(&client->dev, false);
  return status;
}

int i2c_device_remove(device *dev) {
  i2c_client *client = i2c_verify_client(dev);
  if (!client || !dev->driver)
    return 0;
  i2c_driver *driver = to_i2c_driver(dev->driver);
  int status = 0;
  if (driver->remove)
    status = driver->remove(client);
  // Done whatever the driver's remove returned, so a wakeup setting does not outlive the binding.
  device_init_wakeup(&client->dev, false);
  return status;
}

void i2c_device_shutdown(device *dev) {
  i2c_client *client = i2c_verify_client(dev);
  if (!client || !dev->driver)
    return;
  i2c_driver *driver = to_i2c_driver(dev->driver);
  if (driver->shutdown)
    driver->shutdown(client);
}

// Runs when the last reference is dropped. Once device_initialize has been called, a client must
// therefore be given up with put_device and not with kfree.
void i2c_client_dev_release(device *dev) { kfree(to_i2c_client(dev)); }
// An adapter's memory belongs to the driver that registered it, so nothing is freed here. The
// completion tells i2c_del_adapter that no reference is left.
void i2c_adapter_dev_release(device *dev) { complete(&to_i2c_adapter(dev)->dev_released); }

// ---- Sysfs files ----------------------------------------------------------------

ssize_t show_name(device *dev, device_attribute *, char *buf) {
  // The one name attribute is listed for both device types, so the type decides which structure
  // surrounds the device.
  const char *name = dev->type == &i2c_client_type ? to_i2c_client(dev)->name : to_i2c_adapter(dev)->name;
  return snprintf(buf, PAGE_SIZE, "%s\n", name);
}

ssize_t show_modalias(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%s%s\n", "i2c:", to_i2c_client(dev)->name);
}

// "%hi%c" of the address text: the number, then at most a newline.
int parse_address(i2c_adapter *adap, const char *what, const char *s, unsigned short *addr) {
  short value;
  char end;
  // Decimal, octal and hex are all accepted. "0x50" gives 1 conversion, "0x50" with a newline
  // gives 2 and passes, and "0x50 1" gives 2 with a blank in end and is refused.
  int res = sscanf(s, "%hi%c", &value, &end);
  if (res < 1) {
    dev_err(&adap->dev, "%s: Can't parse I2C address\n", what);
    return -EINVAL;
  }
  if (res > 1 && end != '\n') {
    dev_err(&adap->dev, "%s: Extra parameters\n", what);
    return -EINVAL;
  }
  *addr = static_cast<unsigned short>(value);
  return 0;
}

ssize_t i2c_sysfs_new_device(device *dev, device_attribute *, const char *buf, size_t count) {
  i2c_adapter *adap = to_i2c_adapter(dev);
  i2c_board_info info{};
  const char *blank = strchr(buf, ' ');
  if (!blank) {
    dev_err(dev, "%s: Missing parameters\n", "new_device");
    return -EINVAL;
  }
  // At least one byte must remain for the terminator, which the zeroed info supplies. For "dummy
  // 0x50" the blank is at offset 5, so five bytes are copied and parsing goes on at offset 6.
  if (blank - buf > I2C_NAME_SIZE - 1) {
    dev_err(dev, "%s: Invalid device name\n", "new_device");
    return -EINVAL;
  }
  memcpy(info.type, buf, static_cast<size_t>(blank - buf));

  unsigned short addr;
  if (parse_address(adap, "new_device", blank + 1, &addr))
    return -EINVAL;
  // The text holds the encoded address. The whole ten-bit offset has to be present, not just some
  // of its bits, before it is stripped and turned into a flag; the slave offset is then handled on
  // what remains.
  if ((addr & I2C_ADDR_OFFSET_TEN_BIT) == I2C_ADDR_OFFSET_TEN_BIT) {
    addr &= static_cast<unsigned short>(~I2C_ADDR_OFFSET_TEN_BIT);
    info.flags |= I2C_CLIENT_TEN;
  }
  if (addr & I2C_ADDR_OFFSET_SLAVE) {
    addr &= static_cast<unsigned short>(~I2C_ADDR_OFFSET_SLAVE);
    info.flags |= I2C_CLIENT_SLAVE;
  }
  info.addr = addr;

  i2c_client *client = i2c_new_device(adap, &info);
  if (!client)
    return -EINVAL;

  // Only clients on this list can be removed through delete_device, which keeps that file away
  // from clients that came from board lists or drivers.
  mutex_lock(&adap->userspace_clients_lock);
  list_add_tail(&client->detected, &adap->userspace_clients);
  mutex_unlock(&adap->userspace_clients_lock);
  _dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
  return static_cast<ssize_t>(count);
}

ssize_t i2c_sysfs_delete_device(device *dev, device_attribute *, const char *buf, size_t count) {
  i2c_adapter *adap = to_i2c_adapter(dev);
  unsigned short addr;
  if (parse_address(adap, "delete_device", buf, &addr))
    return -EINVAL;

  ssize_t res = -ENOENT;
  mutex_lock(&adap->userspace_clients_lock);
  i2c_client *client, *next;
  list_for_each_entry_safe(client, next, &adap->userspace_clients, detected) {
    // The address written must be the encoded one, so a ten-bit client is not found by its bare
    // number.
    if (i2c_encode_flags_to_addr(client) == addr) {
      _dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name, client->addr);
      // Unlinking comes first because unregistering may drop the last reference and free the
      // client together with its list node.
      list_del(&client->detected);
      i2c_unregister_device(client);
      res = static_cast<ssize_t>(count);
      break;
    }
  }
  mutex_unlock(&adap->userspace_clients_lock);
  if (res < 0)
    dev_err(dev, "%s: Can't find device in list\n", "delete_device");
  return res;
}

device_attribute dev_attr_name = {{"name", 0444}, show_name, nullptr};
device_attribute dev_attr_modalias = {{"modalias", 0444}, show_modalias, nullptr};
device_attribute dev_attr_new_device = {{"new_device", 0200}, nullptr, i2c_sysfs_new_device};
device_attribute dev_attr_delete_device = {{"delete_device", 0200}, nullptr, i2c_sysfs_delete_device};

attribute *i2c_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
const attribute_group i2c_dev_group = {nullptr, nullptr, nullptr, i2c_dev_attrs, nullptr};
const attribute_group *i2c_dev_groups[] = {&i2c_dev_group, nullptr};

attribute *i2c_adapter_attrs[] = {&dev_attr_name.attr, &dev_attr_new_device.attr, &dev_attr_delete_device.attr,
                                  nullptr};
const attribute_group i2c_adapter_group = {nullptr, nullptr, nullptr, i2c_adapter_attrs, nullptr};
const attribute_group *i2c_adapter_groups[] = {&i2c_adapter_group, nullptr};

}  // namespace

bus_type i2c_bus_type = {
    .name = "i2c",
    .match = i2c_device_match,
    .probe = i2c_device_probe,
    .remove = i2c_device_remove,
    .shutdown = i2c_device_shutdown,
};

const device_type i2c_client_type = {
    .name = nullptr,
    .groups = i2c_dev_groups,
    .uevent = i2c_device_uevent,
    .devnode = nullptr,
    .release = i2c_client_dev_release,
    .pm = nullptr,
};

const device_type i2c_adapter_type = {
    .name = nullptr,
    .groups = i2c_adapter_groups,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = i2c_adapter_dev_release,
    .pm = nullptr,
};

// The type pointer is what proves that the device is embedded in an i2c_client. Converting an
// adapter's device with to_i2c_client would yield a pointer to the wrong structure.
i2c_client *i2c_verify_client(device *dev) {
  return dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}

i2c_adapter *i2c_verify_adapter(device *dev) {
  return dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}

const i2c_device_id *i2c_match_id(const i2c_device_id *id, const i2c_client *client) {
  if (!id || !client)
    return nullptr;
  // The table must end with an entry whose name is empty; without it the loop would run past the
  // end. Names are compared in full, and the first match wins.
  for (; id->name[0]; id++)
    if (!strcmp(client->name, id->name))
      return id;
  return nullptr;
}

int i2c_register_board_info(int busnum, const i2c_board_info *info, unsigned len) {
  down_write(&__i2c_board_lock);
  // Keeps dynamic numbers clear of the listed ones: an entry for bus 2 raises the first dynamic
  // number to 3. A smaller busnum leaves it alone.
  if (busnum >= __i2c_first_dynamic_bus_num)
    __i2c_first_dynamic_bus_num = busnum + 1;
  int status = 0;
  for (unsigned i = 0; i < len; i++, info++) {
    auto *devinfo = static_cast<i2c_devinfo *>(kzalloc(sizeof(i2c_devinfo), GFP_KERNEL));
    if (!devinfo) {
      status = -ENOMEM;
      // Entries queued before the failure stay on the list and still take effect.
      break;
    }
    devinfo->busnum = busnum;
    // Only the structure itself is copied. Whatever its pointers refer to, such as platform_data,
    // properties and resources, has to stay valid for as long as adapters may be registered.
    devinfo->board_info = *info;
    list_add_tail(&devinfo->list, &__i2c_board_list);
  }
  up_write(&__i2c_board_lock);
  return status;
}

// ---- Clients ---------------------------------------------------------------------

i2c_client *i2c_new_device(i2c_adapter *adap, const i2c_board_info *info) {
  auto *client = static_cast<i2c_client *>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
  if (!client)
    return nullptr;
  client->adapter = adap;
  client->dev.platform_data = info->platform_data;
  client->flags = info->flags;
  client->addr = info->addr;
  client->irq = info->irq;
  INIT_LIST_HEAD(&client->detected);
  // An explicit interrupt number has priority. Otherwise the first IRQ resource decides and later
  // ones are not looked at; if that one has no descriptor, the client is left without an
  // interrupt.
  if (!client->irq) {
    for (unsigned i = 0; i < info->num_resources; i++) {
      const resource *r = &info->resources[i];
      if (!(r->flags & IORESOURCE_IRQ))
        continue;
      if (irq_to_desc(static_cast<unsigned>(r->start))) {
        client->irq = static_cast<int>(r->start);
        if (r->flags & IRQ_RESOURCE_TRIGGER_BITS)
          (void)irq_set_irq_type(static_cast<unsigned>(r->start), r->flags & IRQ_RESOURCE_TRIGGER_BITS);
      }
      break;
    }
  }
  (void)strscpy(client->name, info->type, sizeof(client->name));

  // This check and the next come before device_initialize, while the client is still plain memory,
  // which is why their failure paths use kfree.
  if (i2c_check_addr_validity(client->addr, client->flags)) {
    dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", client->flags & I2C_CLIENT_TEN ? 10 : 7,
            client->addr);
    kfree(client);
    return nullptr;
  }

  // The encoded address also becomes the device name, so a second client at the same address on
  // this adapter would clash there too.
  int status = i2c_check_addr_busy(adap, i2c_encode_flags_to_addr(client));
  if (status) {
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
    kfree(client);
    return nullptr;
  }

  client->dev.parent = &adap->dev;
  client->dev.bus = &i2c_bus_type;
  client->dev.type = &i2c_client_type;
  client->dev.fwnode = static_cast<fwnode_handle *>(info->fwnode);
  // From here the reference count owns the client, and the failure paths below use put_device. The
  // name set next joins bus number and encoded address: address 0x50 on bus 1 becomes 1-0050.
  device_initialize(&client->dev);
  (void)dev_set_name(&client->dev, "%d-%04x", i2c_adapter_id(adap), i2c_encode_flags_to_addr(client));

  if (info->properties) {
    status = device_add_properties(&client->dev, info->properties);
    if (status) {
      dev_err(&adap->dev, "Failed to add properties to client %s: %d\n", client->name, status);
      dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr,
              status);
      put_device(&client->dev);
      return nullptr;
    }
  }

  // Adding the device can bind a driver and run its probe before this call returns, so the
  // address, interrupt, name and properties must all be in place by now.
  status = device_add(&client->dev);
  if (status) {
    if (info->properties)
      device_remove_properties(&client->dev);
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
    put_device(&client->dev);
    return nullptr;
  }
  return client;
}

// NULL is accepted, so callers can pass on the result of a failed creation without a test. The
// client may be freed by this call and must not be used afterwards.
void i2c_unregister_device(i2c_client *client) {
  if (!client)
    return;
  device_unregister(&client->dev);
}

namespace {

// Succeeds without doing anything: a dummy client only holds an address, so that the busy check
// refuses others there, and gives its owner something to transfer with.
int dummy_probe(i2c_client *, const i2c_device_id *) { return 0; }
int dummy_remove(i2c_client *) { return 0; }
const i2c_device_id dummy_id[] = {{"dummy", 0}, {"", 0}};

i2c_driver dummy_driver = {
    .probe = dummy_probe,
    .remove = dummy_remove,
    .driver = {.name = "dummy"},
    .id_table = dummy_id,
};

}  // namespace

i2c_client *i2c_new_dummy(i2c_adapter *adap, u16 address) {
  i2c_board_info info{};
  (void)strscpy(info.type, "dummy", sizeof(info.type));
  info.addr = address;
  return i2c_new_device(adap, &info);
}

// The name argument is unused, and the new client is placed at default_addr on the same adapter.
// The caller owns it and has to unregister it.
i2c_client *i2c_new_secondary_device(i2c_client *client, const char *, u16 default_addr) {
  return i2c_new_dummy(client->adapter, default_addr);
}

// Takes a reference that i2c_release_client must drop. The client's memory stays until then, even
// if the device is unregistered meanwhile.
i2c_client *i2c_use_client(i2c_client *client) {
  if (client && get_device(&client->dev))
    return client;
  return nullptr;
}

void i2c_release_client(i2c_client *client) {
  if (client)
    put_device(&client->dev);
}

// ---- Detection --------------------------------------------------------------------

namespace {

int i2c_default_probe(i2c_adapter *adap, unsigned short addr) {
  int err;
  // Addresses 0x30 to 0x37 and 0x50 to 0x5f, where EEPROMs are usual, are probed by reading a
  // byte, since a quick write can upset such chips. For example 0x53 & ~0x0f is 0x50, so 0x53 is
  // read. The read is also the fallback for adapters without quick support.
  if ((addr & ~0x07) == 0x30 || (addr & ~0x0f) == 0x50 || !i2c_check_functionality(adap, I2C_FUNC_SMBUS_QUICK)) {
    if (i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE)) {
      i2c_smbus_data dummy;
      err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &dummy);
    } else {
      dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n", addr);
      err = -EOPNOTSUPP;
    }
  } else {
    err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
  }
  // Turns the error code into the probe convention, where non-zero means that a device answered;
  // an address with no usable method thus counts as empty.
  return err >= 0;
}

// Returns 0 whenever the caller should go on to the next address, including for an empty or busy
// one. A negative value ends the driver's whole address list.
int i2c_detect_address(i2c_client *temp_client, i2c_driver *driver) {
  i2c_adapter *adapter = temp_client->adapter;
  const unsigned short addr = temp_client->addr;

  if (i2c_check_7bit_addr_validity_strict(addr)) {
    dev_warn(&adapter->dev, "Invalid probe address 0x%02x\n", addr);
    return -EINVAL;
  }
  if (i2c_check_addr_busy(adapter, addr))
    return 0;
  if (!i2c_default_probe(adapter, addr))
    return 0;

  i2c_board_info info{};
  info.addr = addr;
  // The detect method identifies the chip and fills in info.type. -ENODEV means it is not one of
  // the driver's chips, which is an ordinary outcome and not an error.
  int err = driver->detect(temp_client, &info);
  if (err)
    return err == -ENODEV ? 0 : err;

  if (info.type[0] == '\0') {
    dev_err(&adapter->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name, addr);
    return 0;
  }
  if (adapter->class_ & I2C_CLASS_DEPRECATED)
    dev_warn(&adapter->dev,
             "This adapter will soon drop class based instantiation of devices. Please make sure client 0x%02x "
             "gets instantiated by other means. Check 'Documentation/i2c/instantiating-devices' for details.\n",
             info.addr);
  i2c_client *client = i2c_new_device(adapter, &info);
  // The detected link serves this list or the adapter's userspace list, so a client can be on only
  // one of them. Being listed here is what lets the client go when the driver or the adapter goes.
  if (client)
    list_add_tail(&client->detected, &driver->clients);
  else
    dev_err(&adapter->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
  return 0;
}

int i2c_detect(i2c_adapter *adapter, i2c_driver *driver) {
  const unsigned short *address_list = driver->address_list;
  if (!driver->detect || !address_list)
    return 0;
  // An adapter whose class is exactly the deprecated mark is passed over silently. If other class
  // bits are set as well, detection goes on and warns for each device found.
  if (adapter->class_ == I2C_CLASS_DEPRECATED)
    return 0;
  if (!(adapter->class_ & driver->class_))
    return 0;

  auto *temp_client = static_cast<i2c_client *>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
  if (!temp_client)
    return -ENOMEM;
  // This client is never registered. It only lends the detect method an adapter and an address to
  // transfer with, and is reused for each address in the list.
  temp_client->adapter = adapter;

  int err = 0;
  for (int i = 0; address_list[i] != I2C_CLIENT_END; i++) {
    temp_client->addr = address_list[i];
    err = i2c_detect_address(temp_client, driver);
    if (err)
      break;
  }
  kfree(temp_client);
  return err;
}

// Detection results are dropped and 0 is returned, because a non-zero value would stop the bus
// walk and keep the remaining drivers or adapters from being tried.
int i2c_do_add_adapter(i2c_driver *driver, i2c_adapter *adap) {
  (void)i2c_detect(adap, driver);
  if (driver->attach_adapter) {
    dev_warn(&adap->dev, "%s: attach_adapter method is deprecated\n", driver->driver.name);
    dev_warn(&adap->dev, "Please use another way to instantiate your i2c_client\n");
    (void)driver->attach_adapter(adap);
  }
  return 0;
}

int __process_new_adapter(device_driver *d, void *data) {
  return i2c_do_add_adapter(to_i2c_driver(d), static_cast<i2c_adapter *>(data));
}

int __process_new_driver(device *dev, void *data) {
  if (dev->type != &i2c_adapter_type)
    return 0;
  return i2c_do_add_adapter(static_cast<i2c_driver *>(data), to_i2c_adapter(dev));
}

// The driver's list spans all adapters, hence the comparison. The safe walk is needed because
// unregistering may free the entry that was just visited.
void i2c_do_del_adapter(i2c_driver *driver, i2c_adapter *adapter) {
  i2c_client *client, *next;
  list_for_each_entry_safe(client, next, &driver->clients, detected) {
    if (client->adapter == adapter) {
      list_del(&client->detected);
      i2c_unregister_device(client);
    }
  }
}

int __process_removed_adapter(device_driver *d, void *data) {
  i2c_do_del_adapter(to_i2c_driver(d), static_cast<i2c_adapter *>(data));
  return 0;
}

int __process_removed_driver(device *dev, void *data) {
  if (dev->type == &i2c_adapter_type)
    i2c_do_del_adapter(static_cast<i2c_driver *>(data), to_i2c_adapter(dev));
  return 0;
}

}  // namespace

i2c_client *i2c_new_probed_device(i2c_adapter *adap, i2c_board_info *info, const unsigned short *addr_list,
                                  int (*probe)(i2c_adapter *adap, unsigned short addr)) {
  // A caller's probe must return non-zero when a device answers, as the default one does.
  if (!probe)
    probe = i2c_default_probe;
  int i;
  for (i = 0; addr_list[i] != I2C_CLIENT_END; i++) {
    if (i2c_check_7bit_addr_validity_strict(addr_list[i]) < 0) {
      dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr_list[i]);
      continue;
    }
    if (i2c_check_addr_busy(adap, addr_list[i]))
      continue;
    if (probe(adap, addr_list[i]))
      break;
  }
  // The loop stops either at a hit or at the end marker, so the entry at i tells which it was. On
  // a hit the caller's info is overwritten with the address found.
  if (addr_list[i] == I2C_CLIENT_END)
    return nullptr;
  info->addr = addr_list[i];
  return i2c_new_device(adap, info);
}

// An alternative for i2c_new_probed_device when a quick read is preferred to the quick write of
// the default probe.
int i2c_probe_func_quick_read(i2c_adapter *adap, unsigned short addr) {
  return i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, nullptr) >= 0;
}

// ---- Bus recovery ---------------------------------------------------------------------

namespace {

int get_scl_gpio_value(i2c_adapter *adap) { return gpio_get_value(static_cast<unsigned>(adap->bus_recovery_info->scl_gpio)); }
void set_scl_gpio_value(i2c_adapter *adap, int val) {
  gpio_set_value(static_cast<unsigned>(adap->bus_recovery_info->scl_gpio), val);
}
int get_sda_gpio_value(i2c_adapter *adap) { return gpio_get_value(static_cast<unsigned>(adap->bus_recovery_info->sda_gpio)); }

int i2c_get_gpios_for_recovery(i2c_adapter *adap) {
  i2c_bus_recovery_info *bri = adap->bus_recovery_info;
  device *dev = &adap->dev;
  // Open drain is needed so that a slave can still hold the clock low and the recovery loop can
  // see it by reading the pin back.
  int ret = gpio_request_one(static_cast<unsigned>(bri->scl_gpio), GPIO_REQ_OPEN_DRAIN | GPIOF_OUT_INIT_HIGH,
                             "i2c-scl");
  if (ret) {
    dev_warn(dev, "Can't get SCL gpio: %d\n", bri->scl_gpio);
    return ret;
  }
  if (bri->get_sda) {
    // The data line is optional. Clearing get_sda makes the recovery loop run without polling it,
    // and also tells the release function that this pin was not obtained.
    if (gpio_request_one(static_cast<unsigned>(bri->sda_gpio), GPIOF_IN, "i2c-sda")) {
      dev_warn(dev, "Can't get SDA gpio: %d. Not using SDA polling\n", bri->sda_gpio);
      bri->get_sda = nullptr;
    }
  }
  return ret;
}

void i2c_put_gpios_for_recovery(i2c_adapter *adap) {
  i2c_bus_recovery_info *bri = adap->bus_recovery_info;
  if (bri->get_sda)
    gpio_free(static_cast<unsigned>(bri->sda_gpio));
  gpio_free(static_cast<unsigned>(bri->scl_gpio));
}

// Half a clock period in nanoseconds: 5000 low plus 5000 high is 10 microseconds, or about 100
// kHz.
constexpr unsigned RECOVERY_NDELAY = 5000;
// Nine clocks cover the eight data bits and the acknowledge bit of a byte that a slave may have
// been stopped in.
constexpr int RECOVERY_CLK_CNT = 9;

int i2c_generic_recovery(i2c_adapter *adap) {
  i2c_bus_recovery_info *bri = adap->bus_recovery_info;
  int i = 0, val = 1, ret = 0;
  if (bri->prepare_recovery)
    bri->prepare_recovery(adap);

  bri->set_scl(adap, val);
  ndelay(RECOVERY_NDELAY);
  // Each pass is half a clock, so 18 passes give nine low-high pulses. Starting with val at 1, the
  // passes alternate between checking the lines before a falling edge and only raising the clock
  // again.
  while (i++ < RECOVERY_CLK_CNT * 2) {
    if (val) {
      // Tested only while the clock is high. A high data line means the slave has let go, so the
      // loop ends early, possibly before the first pulse; without get_sda all nine pulses are
      // sent.
      if (bri->get_sda && bri->get_sda(adap))
        break;
      // The clock was released but reads low, so something else is holding it and further pulses
      // cannot reach the slave.
      if (!bri->get_scl(adap)) {
        dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
        ret = -EBUSY;
        break;
      }
    }
    val = !val;
    bri->set_scl(adap, val);
    ndelay(RECOVERY_NDELAY);
  }

  if (bri->unprepare_recovery)
    bri->unprepare_recovery(adap);
  return ret;
}

void i2c_init_recovery(i2c_adapter *adap) {
  i2c_bus_recovery_info *bri = adap->bus_recovery_info;
  const char *err_str;
  if (!bri)
    return;
  if (!bri->recover_bus) {
    err_str = "no recover_bus() found";
    goto err;
  }
  // For GPIO recovery the accessors are filled in here, so the adapter driver only supplies pin
  // numbers. The SCL variant must bring its own pair, and any other recover_bus method is accepted
  // without checks.
  if (bri->recover_bus == i2c_generic_gpio_recovery) {
    if (!gpio_is_valid(bri->scl_gpio)) {
      err_str = "invalid SCL gpio";
      goto err;
    }
    if (gpio_is_valid(bri->sda_gpio))
      bri->get_sda = get_sda_gpio_value;
    else
      bri->get_sda = nullptr;
    bri->get_scl = get_scl_gpio_value;
    bri->set_scl = set_scl_gpio_value;
  } else if (bri->recover_bus == i2c_generic_scl_recovery) {
    if (!bri->set_scl || !bri->get_scl) {
      err_str = "no {get|set}_scl() found";
      goto err;
    }
  }
  return;
err:
  dev_err(&adap->dev, "Not using recovery: %s\n", err_str);
  // Dropping the whole record makes i2c_recover_bus answer -EOPNOTSUPP, so half-configured
  // recovery is never attempted. Registration of the adapter still goes ahead.
  adap->bus_recovery_info = nullptr;
}

}  // namespace

int i2c_generic_scl_recovery(i2c_adapter *adap) { return i2c_generic_recovery(adap); }

// The pins are held only for the length of one recovery, so a failed request ends it before the
// bus is touched.
int i2c_generic_gpio_recovery(i2c_adapter *adap) {
  int ret = i2c_get_gpios_for_recovery(adap);
  if (ret)
    return ret;
  ret = i2c_generic_recovery(adap);
  i2c_put_gpios_for_recovery(adap);
  return ret;
}

int i2c_recover_bus(i2c_adapter *adap) {
  if (!adap->bus_recovery_info)
    return -EOPNOTSUPP;
  return adap->bus_recovery_info->recover_bus(adap);
}

// ---- Adapters ---------------------------------------------------------------------------

namespace {

void i2c_scan_static_board_info(i2c_adapter *adapter) {
  down_read(&__i2c_board_lock);
  i2c_devinfo *devinfo;
  list_for_each_entry(devinfo, &__i2c_board_list, list) {
    // A client that cannot be created is logged and the scan carries on, so one bad entry does not
    // cost the others.
    if (devinfo->busnum == adapter->nr && !i2c_new_device(adapter, &devinfo->board_info))
      dev_err(&adapter->dev, "Can't create device at 0x%02x\n", devinfo->board_info.addr);
  }
  up_read(&__i2c_board_lock);
}

int i2c_register_adapter(i2c_adapter *adap) {
  int res;
  // Without the registered bus type there is nothing to attach the device to. Both callers have
  // already reserved adap->nr, which is why even this early failure leaves through out_list.
  if (WARN_ON(!is_registered)) {
    res = -EAGAIN;
    goto out_list;
  }
  if (WARN(!adap->name[0], "i2c adapter has no name")) {
    res = -EINVAL;
    goto out_list;
  }
  if (!adap->algo) {
    pr_err("i2c-core: adapter '%s': no algo supplied!\n", adap->name);
    res = -EINVAL;
    goto out_list;
  }
  if (!adap->lock_ops)
    adap->lock_ops = &i2c_adapter_lock_ops;
  rt_mutex_init(&adap->bus_lock);
  rt_mutex_init(&adap->mux_lock);
  mutex_init(&adap->userspace_clients_lock);
  INIT_LIST_HEAD(&adap->userspace_clients);
  init_completion(&adap->dev_released);  // a failed registration releases the device too
  if (adap->timeout == 0)
    adap->timeout = HZ;

  // Comes before the device is registered and clients appear, because a client's probe may ask for
  // a Host Notify interrupt straight away.
  res = i2c_setup_host_notify_irq_domain(adap);
  if (res) {
    pr_err("i2c-core: adapter '%s': can't create Host Notify IRQs (%d)\n", adap->name, res);
    goto out_list;
  }

  (void)dev_set_name(&adap->dev, "i2c-%d", adap->nr);
  adap->dev.bus = &i2c_bus_type;
  adap->dev.type = &i2c_adapter_type;
  res = device_register(&adap->dev);
  if (res) {
    pr_err("i2c-core: adapter '%s': can't register device (%d)\n", adap->name, res);
    put_device(&adap->dev);
    if (adap->host_notify_domain)
      i2c_host_notify_irq_teardown(adap);
    goto out_list;
  }

  // Recovery is checked before any client is created below, so a probe that runs into a stuck bus
  // finds the record either usable or gone.
  i2c_init_recovery(adap);

  // Listed buses all have numbers below the first dynamic one, so an adapter at or above it has no
  // entries and the scan is skipped.
  if (adap->nr < __i2c_first_dynamic_bus_num)
    i2c_scan_static_board_info(adap);

  mutex_lock(&core_lock);
  (void)bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_new_adapter);
  mutex_unlock(&core_lock);
  return 0;

out_list:
  mutex_lock(&core_lock);
  idr_remove(&i2c_adapter_idr, adap->nr);
  mutex_unlock(&core_lock);
  return res;
}

int __i2c_add_numbered_adapter(i2c_adapter *adap) {
  mutex_lock(&core_lock);
  // The end of the range is exclusive, so number 3 asks for 3 up to but not including 4: that very
  // number or nothing. A taken number comes back as -ENOSPC and is reported as -EBUSY.
  int id = idr_alloc(&i2c_adapter_idr, adap, adap->nr, adap->nr + 1, GFP_KERNEL);
  mutex_unlock(&core_lock);
  if (WARN(id < 0, "couldn't get idr"))
    return id == -ENOSPC ? -EBUSY : id;
  return i2c_register_adapter(adap);
}

}  // namespace

int i2c_add_adapter(i2c_adapter *adap) {
  mutex_lock(&core_lock);
  // An end of 0 means no upper limit; the lowest free number from the first dynamic one upwards is
  // taken.
  int id = idr_alloc(&i2c_adapter_idr, adap, __i2c_first_dynamic_bus_num, 0, GFP_KERNEL);
  mutex_unlock(&core_lock);
  if (WARN(id < 0, "couldn't get idr"))
    return id;
  adap->nr = id;
  return i2c_register_adapter(adap);
}

int i2c_add_numbered_adapter(i2c_adapter *adap) {
  // -1 is the caller's way of asking for any number, which is then written back to adap->nr.
  if (adap->nr == -1)
    return i2c_add_adapter(adap);
  return __i2c_add_numbered_adapter(adap);
}

namespace {

int __unregister_client(device *dev, void *) {
  i2c_client *client = i2c_verify_client(dev);
  // Dummies are left for the second pass. They often belong to the driver of a real client, which
  // unregisters them in its own remove method; taking them first would leave that driver with
  // stale pointers.
  if (client && strcmp(client->name, "dummy"))
    i2c_unregister_device(client);
  return 0;
}

int __unregister_dummy(device *dev, void *) {
  i2c_client *client = i2c_verify_client(dev);
  i2c_unregister_device(client);
  return 0;
}

}  // namespace

void i2c_del_adapter(i2c_adapter *adap) {
  mutex_lock(&core_lock);
  auto *found = static_cast<i2c_adapter *>(idr_find(&i2c_adapter_idr, adap->nr));
  mutex_unlock(&core_lock);
  // Covers an adapter that was never registered, failed to register or was already deleted: its
  // number is free or belongs to another, and nothing may be torn down.
  if (found != adap) {
    return;
  }

  // Detected clients go first, through the drivers' lists, then those made through sysfs, then the
  // remaining children. A client freed by the child walk while still linked would leave a dangling
  // entry in one of those lists.
  mutex_lock(&core_lock);
  (void)bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_removed_adapter);
  mutex_unlock(&core_lock);

  mutex_lock(&adap->userspace_clients_lock);
  i2c_client *client, *next;
  list_for_each_entry_safe(client, next, &adap->userspace_clients, detected) {
    list_del(&client->detected);
    i2c_unregister_device(client);
  }
  mutex_unlock(&adap->userspace_clients_lock);

  (void)device_for_each_child(&adap->dev, nullptr, __unregister_client);
  (void)device_for_each_child(&adap->dev, nullptr, __unregister_dummy);

  if (adap->host_notify_domain)
    i2c_host_notify_irq_teardown(adap);

  // Armed again just before use, then waited on until the last reference is dropped. The caller
  // may free the adapter once this function returns, so anyone still holding it from
  // i2c_get_adapter keeps this call blocked.
  init_completion(&adap->dev_released);
  device_unregister(&adap->dev);
  wait_for_completion(&adap->dev_released);

  mutex_lock(&core_lock);
  idr_remove(&i2c_adapter_idr, adap->nr);
  mutex_unlock(&core_lock);
  // The record may be registered again.
  memset(&adap->dev, 0, sizeof(adap->dev));
}

i2c_adapter *i2c_get_adapter(int nr) {
  mutex_lock(&core_lock);
  auto *adapter = static_cast<i2c_adapter *>(idr_find(&i2c_adapter_idr, nr));
  // The module reference keeps the adapter's code loaded and the device reference keeps the
  // adapter registered in memory. Both are taken under core_lock, so the adapter cannot leave the
  // table in between, and i2c_put_adapter gives both back.
  if (adapter && !try_module_get(adapter->owner))
    adapter = nullptr;
  if (adapter)
    get_device(&adapter->dev);
  mutex_unlock(&core_lock);
  return adapter;
}

void i2c_put_adapter(i2c_adapter *adap) {
  if (!adap)
    return;
  put_device(&adap->dev);
  module_put(adap->owner);
}

// The callback sees adapters as well as clients and has to tell them apart. It runs with core_lock
// held, and a non-zero return ends the walk.
int i2c_for_each_dev(void *data, int (*fn)(device *dev, void *data)) {
  mutex_lock(&core_lock);
  int res = bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
  mutex_unlock(&core_lock);
  return res;
}

// ---- Drivers ------------------------------------------------------------------------------

int i2c_register_driver(module *owner, i2c_driver *driver) {
  if (WARN_ON(!is_registered))
    return -EAGAIN;
  driver->driver.owner = owner;
  driver->driver.bus = &i2c_bus_type;
  INIT_LIST_HEAD(&driver->clients);
  // Registering binds the driver to clients that already exist. The walk that follows lets
  // detection create new ones, and these bind at once because the driver is by then known to the
  // bus.
  int res = driver_register(&driver->driver);
  if (res)
    return res;
  (void)i2c_for_each_dev(driver, __process_new_driver);
  return 0;
}

// Detected clients are unregistered while the driver is still bound to them, so its remove method
// runs. Clients from other sources are merely unbound by driver_unregister and stay on the bus.
void i2c_del_driver(i2c_driver *driver) {
  (void)i2c_for_each_dev(driver, __process_removed_driver);
  driver_unregister(&driver->driver);
}

namespace {

struct i2c_cmd_arg {
  unsigned cmd;
  void *arg;
};

// Unbound clients and drivers without a command method are skipped. The method's result is ignored
// and 0 returned, so the command reaches the remaining clients too.
int i2c_cmd(device *dev, void *data) {
  i2c_client *client = i2c_verify_client(dev);
  if (!client || !client->dev.driver)
    return 0;
  i2c_driver *driver = to_i2c_driver(client->dev.driver);
  auto *arg = static_cast<i2c_cmd_arg *>(data);
  if (driver->command)
    (void)driver->command(client, arg->cmd, arg->arg);
  return 0;
}

}  // namespace

void i2c_clients_command(i2c_adapter *adap, unsigned int cmd, void *arg) {
  i2c_cmd_arg cmd_arg = {cmd, arg};
  (void)device_for_each_child(&adap->dev, &cmd_arg, i2c_cmd);
}

// ---- Transfers -------------------------------------------------------------------------------

u32 i2c_get_functionality(i2c_adapter *adap) { return adap->algo->functionality(adap); }

namespace {

int i2c_quirk_error(i2c_adapter *adap, const i2c_msg *msg, const char *err_msg) {
  // The limit is shared by all adapters, so a client that keeps sending refused messages cannot
  // flood the log. The error is returned whether or not a line was printed.
  static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
  if (__ratelimit(&rs))
    dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", err_msg, msg->addr, msg->len,
                      msg->flags & I2C_M_RD ? "read" : "write");
  return -EOPNOTSUPP;
}

// A limit of 0 means that there is none.
bool i2c_quirk_exceeded(u16 len, u16 max_len) { return max_len && len > max_len; }

int i2c_check_for_quirks(i2c_adapter *adap, const i2c_msg *msgs, int num) {
  const i2c_adapter_quirks *q = adap->quirks;
  int max_num = q->max_num_msgs;
  bool do_len_check = true;

  // A combining adapter takes at most two messages, whatever max_num_msgs says. A pair is held to
  // its own rules and length limits, and the general length check is then skipped; a single
  // message falls through to it, and three are refused as too many.
  if (q->flags & I2C_AQ_COMB) {
    max_num = 2;
    if (num == 2) {
      if (q->flags & I2C_AQ_COMB_WRITE_FIRST && msgs[0].flags & I2C_M_RD)
        return i2c_quirk_error(adap, &msgs[0], "1st comb msg must be write");
      if (q->flags & I2C_AQ_COMB_READ_SECOND && !(msgs[1].flags & I2C_M_RD))
        return i2c_quirk_error(adap, &msgs[1], "2nd comb msg must be read");
      if (q->flags & I2C_AQ_COMB_SAME_ADDR && msgs[0].addr != msgs[1].addr)
        return i2c_quirk_error(adap, &msgs[0], "comb msg only to same addr");
      if (i2c_quirk_exceeded(msgs[0].len, q->max_comb_1st_msg_len))
        return i2c_quirk_error(adap, &msgs[0], "msg too long");
      if (i2c_quirk_exceeded(msgs[1].len, q->max_comb_2nd_msg_len))
        return i2c_quirk_error(adap, &msgs[1], "msg too long");
      do_len_check = false;
    }
  }
  if (i2c_quirk_exceeded(static_cast<u16>(num), static_cast<u16>(max_num)))
    return i2c_quirk_error(adap, &msgs[0], "too many messages");

  for (int i = 0; i < num; i++) {
    const u16 len = msgs[i].len;
    if (msgs[i].flags & I2C_M_RD) {
      if (do_len_check && i2c_quirk_exceeded(len, q->max_read_len))
        return i2c_quirk_error(adap, &msgs[i], "msg too long");
    } else {
      if (do_len_check && i2c_quirk_exceeded(len, q->max_write_len))
        return i2c_quirk_error(adap, &msgs[i], "msg too long");
    }
  }
  return 0;
}

}  // namespace

// The caller must already hold the bus lock. This form is for sequences of several transfers that
// nothing else may interrupt; i2c_transfer takes the lock itself.
int __i2c_transfer(i2c_adapter *adap, i2c_msg *msgs, int num) {
  if (adap->quirks && i2c_check_for_quirks(adap, msgs, num))
    return -EOPNOTSUPP;

  const unsigned long orig_jiffies = jiffies;
  int ret = 0;
  // Only -EAGAIN, meaning lost arbitration, is tried again. With retries at 3 there are up to four
  // attempts, and none starts once the timeout, counted from the first attempt, has passed.
  for (int tries = 0; tries <= adap->retries; tries++) {
    ret = adap->algo->master_xfer(adap, msgs, num);
    if (ret != -EAGAIN)
      break;
    if (time_after(jiffies, orig_jiffies + static_cast<unsigned long>(adap->timeout)))
      break;
  }
  return ret;
}

int i2c_transfer(i2c_adapter *adap, i2c_msg *msgs, int num) {
  if (!adap->algo->master_xfer) {
    return -EOPNOTSUPP;
  }
  // Sleeping on the mutex is not allowed with interrupts off or preemption disabled, so the lock
  // is only tried. -EAGAIN then means that the bus was busy and nothing was sent.
  if (irqs_disabled() || preempt_count()) {
    if (!i2c_trylock_bus(adap, I2C_LOCK_SEGMENT))
      return -EAGAIN;
  } else {
    i2c_lock_bus(adap, I2C_LOCK_SEGMENT);
  }
  int ret = __i2c_transfer(adap, msgs, num);
  i2c_unlock_bus(adap, I2C_LOCK_SEGMENT);
  return ret;
}

int i2c_master_send(const i2c_client *client, const char *buf, int count) {
  i2c_msg msg = {client->addr, static_cast<u16>(client->flags & I2C_M_TEN), static_cast<u16>(count),
                 reinterpret_cast<u8 *>(const_cast<char *>(buf))};
  int ret = i2c_transfer(client->adapter, &msg, 1);
  // The transfer returns the number of messages completed, so 1 means that the whole buffer went
  // out and is translated into the byte count. Negative errors pass through.
  return ret == 1 ? count : ret;
}

int i2c_master_recv(const i2c_client *client, char *buf, int count) {
  // The read flag gives the direction; of the client's flags only the ten-bit one is carried over,
  // because the others do not describe a message.
  i2c_msg msg = {client->addr, static_cast<u16>((client->flags & I2C_M_TEN) | I2C_M_RD), static_cast<u16>(count),
                 reinterpret_cast<u8 *>(buf)};
  int ret = i2c_transfer(client->adapter, &msg, 1);
  return ret == 1 ? count : ret;
}

// ---- Firmware timings ------------------------------------------------------------------------------

void i2c_parse_fw_timings(device *dev, i2c_timings *t, bool use_defaults) {
  memset(t, 0, sizeof(*t));
  // A missing property leaves the field at the 0 set above, unless defaults are wanted and this
  // property has one.
  auto read = [&](const char *name, u32 *val, bool has_default, u32 def) {
    if (device_property_read_u32_array(dev, name, val, 1) && use_defaults && has_default)
      *val = def;
  };
  // The order matters, as later defaults depend on values read earlier. With no properties and
  // defaults on, the frequency is 100000, so the rise time becomes 1000 ns and the fall time 300;
  // at 400000 both are 300, and above that both are 120.
  read("clock-frequency", &t->bus_freq_hz, true, 100000);
  read("i2c-scl-rising-time-ns", &t->scl_rise_ns, true,
       t->bus_freq_hz <= 100000 ? 1000 : t->bus_freq_hz <= 400000 ? 300 : 120);
  read("i2c-scl-falling-time-ns", &t->scl_fall_ns, true, t->bus_freq_hz <= 400000 ? 300 : 120);
  read("i2c-scl-internal-delay-ns", &t->scl_int_delay_ns, false, 0);
  // The default is the SCL fall time just settled, whether it came from firmware or from the line
  // above.
  read("i2c-sda-falling-time-ns", &t->sda_fall_ns, true, t->scl_fall_ns);
}

int i2c_transfer_trace_reg() {
  WARN(!static_key_initialized, "%s used before call to jump_label_init", "i2c_transfer_trace_reg");
  // A plain count of trace users, so each registration needs one matching call of the unregister
  // function.
  i2c_trace_users++;
  return 0;
}

void i2c_transfer_trace_unreg() {
  WARN(!static_key_initialized, "%s used before call to jump_label_init", "i2c_transfer_trace_unreg");
  i2c_trace_users--;
}

// ---- Start -------------------------------------------------------------------------------------------

int __init i2c_init() {
  int retval = bus_register(&i2c_bus_type);
  if (retval)
    return retval;
  // Has to be set before the dummy driver is added, since i2c_register_driver refuses drivers
  // while it is false. If that step fails, both the flag and the bus are taken back.
  is_registered = true;
  retval = i2c_add_driver(&dummy_driver);
  if (retval) {
    is_registered = false;
    bus_unregister(&i2c_bus_type);
  }
  return retval;
}
postcore_initcall(i2c_init);

}  // namespace zavik
