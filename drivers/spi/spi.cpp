// The SPI core: the "spi" bus and "spi_master" class, controller and device
// registration under bus numbers and board information, mode checks, the
// statistics files, the message path with its queue and pump, and the
// message resources with transfer splitting.
#include <zavik/spi/spi.h>

#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/dma-mapping.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/idr.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/kthread.h>
#include <zavik/math64.h>
#include <zavik/printk.h>
#include <zavik/property.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

// Board records, registered controllers and the bus-number map.
DEFINE_MUTEX(board_lock);
// board_lock covers this list, the controller list and the number map. Records stay listed after
// they were matched, so a controller registered later still finds its devices.
LIST_HEAD(board_list);
LIST_HEAD(spi_controller_list);
DEFINE_IDR(spi_master_idr);
// Makes the chip-select check and the device addition one step.
DEFINE_MUTEX(spi_add_lock);

// The bounce buffer of short spi_write_then_read exchanges.
u8 *spi_shared_buf;
DEFINE_MUTEX(spi_shared_buf_lock);

struct spi_board_entry {
  list_head list;
  spi_board_info board_info;
};

// ---- Statistics files ---------------------------------------------------------

spi_statistics *dev_stats(device *dev) { return &to_spi_device(dev)->statistics; }
spi_statistics *ctlr_stats(device *dev) { return &container_of(dev, spi_controller, dev)->statistics; }

ssize_t show_ulong(const unsigned long *field, char *buf) {
  unsigned long v;
  {
    irq_save_guard guard;
    v = *field;
  }
  return snprintf(buf, PAGE_SIZE, "%lu", v);
}
ssize_t show_ull(const unsigned long long *field, char *buf) {
  unsigned long long v;
  {
    irq_save_guard guard;
    // On a 32-bit machine a 64-bit counter is read in two halves; masking keeps a local interrupt
    // from changing it between them.
    v = *field;
  }
  return snprintf(buf, PAGE_SIZE, "%llu", v);
}

// Makes one read-only file from a counter: a show function and its attribute. The getter finds the
// statistics block from the device, so the same text serves devices and controllers. With device
// and messages as arguments it defines spi_device_messages_show and dev_attr_spi_device_messages,
// and the file is called messages.
#define SPI_STAT_SHOW(owner, getter, name, field, fn)                                       \
  ssize_t spi_##owner##_##name##_show(device *dev, device_attribute *, char *buf) {        \
    return fn(&getter(dev)->field, buf);                                                     \
  }                                                                                          \
  device_attribute dev_attr_spi_##owner##_##name = {{#name, 0444}, spi_##owner##_##name##_show, nullptr};

// The histogram files pass an array index and a label in place of a field name. The label has to
// match the range that spi_statistics_histo_bucket puts in that index: bucket 5 takes lengths 32
// to 63.
#define SPI_STAT_HISTO(owner, getter, index, text)                                               \
  ssize_t spi_##owner##_transfer_bytes_histo##index##_show(device *dev, device_attribute *, char *buf) { \
    return show_ulong(&getter(dev)->transfer_bytes_histo[index], buf);                           \
  }                                                                                              \
  device_attribute dev_attr_spi_##owner##_transfer_bytes_histo##index = {                        \
      {"transfer_bytes_histo_" text, 0444}, spi_##owner##_transfer_bytes_histo##index##_show, nullptr};

// A counter appears twice below, once to define its file and once in the attribute array; a file
// left out of the array does not show up. The null pointer ends the array, and the group name puts
// the files in a directory called statistics.
#define SPI_STAT_ALL(owner, getter)                                                      \
  SPI_STAT_SHOW(owner, getter, messages, messages, show_ulong)                           \
  SPI_STAT_SHOW(owner, getter, transfers, transfers, show_ulong)                         \
  SPI_STAT_SHOW(owner, getter, errors, errors, show_ulong)                               \
  SPI_STAT_SHOW(owner, getter, timedout, timedout, show_ulong)                           \
  SPI_STAT_SHOW(owner, getter, spi_sync, spi_sync, show_ulong)                           \
  SPI_STAT_SHOW(owner, getter, spi_sync_immediate, spi_sync_immediate, show_ulong)       \
  SPI_STAT_SHOW(owner, getter, spi_async, spi_async, show_ulong)                         \
  SPI_STAT_SHOW(owner, getter, bytes, bytes, show_ull)                                   \
  SPI_STAT_SHOW(owner, getter, bytes_rx, bytes_rx, show_ull)                             \
  SPI_STAT_SHOW(owner, getter, bytes_tx, bytes_tx, show_ull)                             \
  SPI_STAT_HISTO(owner, getter, 0, "0-1")                                                \
  SPI_STAT_HISTO(owner, getter, 1, "2-3")                                                \
  SPI_STAT_HISTO(owner, getter, 2, "4-7")                                                \
  SPI_STAT_HISTO(owner, getter, 3, "8-15")                                               \
  SPI_STAT_HISTO(owner, getter, 4, "16-31")                                              \
  SPI_STAT_HISTO(owner, getter, 5, "32-63")                                              \
  SPI_STAT_HISTO(owner, getter, 6, "64-127")                                             \
  SPI_STAT_HISTO(owner, getter, 7, "128-255")                                            \
  SPI_STAT_HISTO(owner, getter, 8, "256-511")                                            \
  SPI_STAT_HISTO(owner, getter, 9, "512-1023")                                           \
  SPI_STAT_HISTO(owner, getter, 10, "1024-2047")                                         \
  SPI_STAT_HISTO(owner, getter, 11, "2048-4095")                                         \
  SPI_STAT_HISTO(owner, getter, 12, "4096-8191")                                         \
  SPI_STAT_HISTO(owner, getter, 13, "8192-16383")                                        \
  SPI_STAT_HISTO(owner, getter, 14, "16384-32767")                                       \
  SPI_STAT_HISTO(owner, getter, 15, "32768-65535")                                       \
  SPI_STAT_HISTO(owner, getter, 16, "65536+")                                            \
  SPI_STAT_SHOW(owner, getter, transfers_split_maxsize, transfers_split_maxsize, show_ulong) \
  attribute *spi_##owner##_statistics_attrs[] = {                                        \
      &dev_attr_spi_##owner##_messages.attr,                                             \
      &dev_attr_spi_##owner##_transfers.attr,                                            \
      &dev_attr_spi_##owner##_errors.attr,                                               \
      &dev_attr_spi_##owner##_timedout.attr,                                             \
      &dev_attr_spi_##owner##_spi_sync.attr,                                             \
      &dev_attr_spi_##owner##_spi_sync_immediate.attr,                                   \
      &dev_attr_spi_##owner##_spi_async.attr,                                            \
      &dev_attr_spi_##owner##_bytes.attr,                                                \
      &dev_attr_spi_##owner##_bytes_rx.attr,                                             \
      &dev_attr_spi_##owner##_bytes_tx.attr,                                             \
      &dev_attr_spi_##owner##_transfer_bytes_histo0.attr,                                \
      &dev_attr_spi_##owner##_transfer_bytes_histo1.attr,                                \
      &dev_attr_spi_##owner##_transfer_bytes_histo2.attr,                                \
      &dev_attr_spi_##owner##_transfer_bytes_histo3.attr,                                \
      &dev_attr_spi_##owner##_transfer_bytes_histo4.attr,                                \
      &dev_attr_spi_##owner##_transfer_bytes_histo5.attr,                                \
      &dev_attr_spi_##owner##_transfer_bytes_histo6.attr,                                \
      &dev_attr_spi_##owner##_transfer_bytes_histo7.attr,                                \
      &dev_attr_spi_##owner##_transfer_bytes_histo8.attr,                                \
      &dev_attr_spi_##owner##_transfer_bytes_histo9.attr,                                \
      &dev_attr_spi_##owner##_transfer_bytes_histo10.attr,                               \
      &dev_attr_spi_##owner##_transfer_bytes_histo11.attr,                               \
      &dev_attr_spi_##owner##_transfer_bytes_histo12.attr,                               \
      &dev_attr_spi_##owner##_transfer_bytes_histo13.attr,                               \
      &dev_attr_spi_##owner##_transfer_bytes_histo14.attr,                               \
      &dev_attr_spi_##owner##_transfer_bytes_histo15.attr,                               \
      &dev_attr_spi_##owner##_transfer_bytes_histo16.attr,                               \
      &dev_attr_spi_##owner##_transfers_split_maxsize.attr,                              \
      nullptr,                                                                           \
  };                                                                                     \
  const attribute_group spi_##owner##_statistics_group = {"statistics", nullptr, nullptr, \
                                                          spi_##owner##_statistics_attrs, nullptr};

SPI_STAT_ALL(device, dev_stats)
SPI_STAT_ALL(controller, ctlr_stats)

ssize_t modalias_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
attribute *spi_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};
const attribute_group spi_dev_group = {nullptr, nullptr, nullptr, spi_dev_attrs, nullptr};
const attribute_group *spi_dev_groups[] = {&spi_dev_group, &spi_device_statistics_group, nullptr};
const attribute_group *spi_master_groups[] = {&spi_controller_statistics_group, nullptr};

// ---- Bus glue -------------------------------------------------------------------

const spi_device_id *spi_match_id(const spi_device_id *id, const spi_device *sdev) {
  // The table carries no length: an entry with an empty name ends it, and without one the loop
  // would run past the end.
  for (; id->name[0]; id++)
    if (!strcmp(sdev->modalias, id->name))
      return id;
  return nullptr;
}

int spi_match_device(device *dev, device_driver *drv) {
  const spi_device *spi = to_spi_device(dev);
  const spi_driver *sdrv = to_spi_driver(drv);
  // A driver with a table is matched by the table alone, and its own name is not tried. Without a
  // table the modalias has to equal the driver name.
  if (sdrv->id_table)
    return !!spi_match_id(sdrv->id_table, spi);
  return strcmp(spi->modalias, drv->name) == 0;
}

int spi_uevent(device *dev, kobj_uevent_env *env) {
  return add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias);
}

// These three turn the generic device calls into SPI ones. They call the hook without testing it,
// which holds because __spi_register_driver installs an adapter just when the driver has that
// hook.
int spi_drv_probe(device *dev) { return to_spi_driver(dev->driver)->probe(to_spi_device(dev)); }
int spi_drv_remove(device *dev) { return to_spi_driver(dev->driver)->remove(to_spi_device(dev)); }
void spi_drv_shutdown(device *dev) { to_spi_driver(dev->driver)->shutdown(to_spi_device(dev)); }

void spi_controller_release(device *dev) { kfree(container_of(dev, spi_controller, dev)); }

void spidev_release(device *dev) {
  spi_device *spi = to_spi_device(dev);
  // This runs when the last reference goes, also for a device that was not added or failed its
  // set-up, so a controller's cleanup must cope with missing state. The controller is put after
  // cleanup, since that put may free it.
  if (spi->controller->cleanup)
    spi->controller->cleanup(spi);
  spi_controller_put(spi->controller);
  kfree(spi);
}

}  // namespace

bus_type spi_bus_type = {
    .name = "spi",
    .dev_groups = spi_dev_groups,
    .match = spi_match_device,
    .uevent = spi_uevent,
};

class_ spi_master_class = {
    .name = "spi_master",
    .owner = nullptr,
    .dev_groups = spi_master_groups,
    .dev_release = spi_controller_release,
};

int __spi_register_driver(module *owner, spi_driver *sdrv) {
  sdrv->driver.owner = owner;
  sdrv->driver.bus = &spi_bus_type;
  if (sdrv->probe)
    sdrv->driver.probe = spi_drv_probe;
  if (sdrv->remove)
    sdrv->driver.remove = spi_drv_remove;
  if (sdrv->shutdown)
    sdrv->driver.shutdown = spi_drv_shutdown;
  return driver_register(&sdrv->driver);
}

const spi_device_id *spi_get_device_id(const spi_device *sdev) {
  if (!sdev->dev.driver)
    return nullptr;
  const spi_driver *sdrv = to_spi_driver(sdev->dev.driver);
  return sdrv->id_table ? spi_match_id(sdrv->id_table, sdev) : nullptr;
}

// ---- Statistics ------------------------------------------------------------------

void spi_statistics_inc_both(spi_statistics *a, spi_statistics *b, unsigned long spi_statistics::*field) {
  irq_save_guard guard;
  if (a)
    a->*field += 1;
  if (b)
    b->*field += 1;
}

int spi_statistics_histo_bucket(unsigned len) {
  // The bucket is the position of the highest set bit: 100 has 25 leading zeros, so 31 - 25 = 6,
  // the range 64 to 127. Zero is set apart because __builtin_clz is undefined for it. Lengths
  // beyond the last range land in the final bucket.
  int l2 = len ? 31 - __builtin_clz(len) : 0;
  return l2 < SPI_STATISTICS_HISTO_SIZE - 1 ? l2 : SPI_STATISTICS_HISTO_SIZE - 1;
}

void spi_statistics_add_transfer_stats(spi_statistics *stats, spi_transfer *xfer, spi_controller *ctlr) {
  irq_save_guard guard;
  stats->transfers++;
  stats->transfer_bytes_histo[spi_statistics_histo_bucket(xfer->len)]++;
  stats->bytes += xfer->len;
  // The dummy buffers are put in by spi_map_msg for controllers that need a buffer in a direction
  // the caller left out. Their bytes are nothing the caller sent or received, so they are not
  // counted per direction.
  if (xfer->tx_buf && xfer->tx_buf != ctlr->dummy_tx)
    stats->bytes_tx += xfer->len;
  if (xfer->rx_buf && xfer->rx_buf != ctlr->dummy_rx)
    stats->bytes_rx += xfer->len;
}

// ---- Devices ----------------------------------------------------------------------

spi_device *spi_alloc_device(spi_controller *ctlr) {
  // The device holds a reference to its controller until spidev_release. If the allocation fails
  // there is no device to release, so the reference is put by hand.
  if (!spi_controller_get(ctlr))
    return nullptr;
  auto *spi = static_cast<spi_device *>(kzalloc(sizeof(spi_device), GFP_KERNEL));
  if (!spi) {
    spi_controller_put(ctlr);
    return nullptr;
  }
  spi->controller = ctlr;
  spi->master = ctlr;
  spi->dev.parent = &ctlr->dev;
  spi->dev.bus = &spi_bus_type;
  spi->dev.release = spidev_release;
  // A negative number is no GPIO, so spi_set_cs goes to the controller's set_cs, while the zero
  // from the allocation would name a real line. spi_add_device replaces it when the controller has
  // a table of select GPIOs.
  spi->cs_gpio = -ENOENT;
  device_initialize(&spi->dev);
  return spi;
}

namespace {

void spi_dev_set_name(spi_device *spi) {
  (void)dev_set_name(&spi->dev, "%s.%u", dev_name(&spi->controller->dev), spi->chip_select);
}

int spi_dev_check(device *dev, void *data) {
  spi_device *spi = to_spi_device(dev);
  auto *new_spi = static_cast<spi_device *>(data);
  if (spi->controller == new_spi->controller && spi->chip_select == new_spi->chip_select)
    return -EBUSY;
  return 0;
}

}  // namespace

int spi_add_device(spi_device *spi) {
  spi_controller *ctlr = spi->controller;
  device *dev = ctlr->dev.parent;

  if (spi->chip_select >= ctlr->num_chipselect) {
    dev_err(dev, "cs%d >= max %d\n", spi->chip_select, ctlr->num_chipselect);
    return -EINVAL;
  }
  spi_dev_set_name(spi);

  mutex_lock(&spi_add_lock);
  // This has to come before spi_setup, which drives the select line: a second device on the same
  // select would otherwise disturb the first one, perhaps in the middle of a message.
  int status = bus_for_each_dev(&spi_bus_type, nullptr, spi, spi_dev_check);
  if (status) {
    dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
    goto done;
  }
  if (ctlr->cs_gpios)
    spi->cs_gpio = ctlr->cs_gpios[spi->chip_select];

  // Set-up comes before device_add because adding can bind a driver at once, and its probe may
  // already start transfers.
  status = spi_setup(spi);
  if (status < 0) {
    dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
    goto done;
  }
  status = device_add(&spi->dev);
  if (status < 0)
    dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);

done:
  mutex_unlock(&spi_add_lock);
  return status;
}

spi_device *spi_new_device(spi_controller *ctlr, const spi_board_info *chip) {
  spi_device *proxy = spi_alloc_device(ctlr);
  if (!proxy)
    return nullptr;

  // The board's name may fill its array without a terminator: cut it to 31.
  const size_t alias_len = strnlen(chip->modalias, sizeof(chip->modalias));
  WARN_ON(alias_len >= sizeof(proxy->modalias));

  proxy->chip_select = static_cast<u8>(chip->chip_select);
  proxy->max_speed_hz = chip->max_speed_hz;
  proxy->mode = chip->mode;
  proxy->irq = chip->irq;
  const size_t copy_len = alias_len < sizeof(proxy->modalias) ? alias_len : sizeof(proxy->modalias) - 1;
  memcpy(proxy->modalias, chip->modalias, copy_len);
  proxy->modalias[copy_len] = '\0';
  // The pointer is passed on as it is, so the board's data must live as long as the device. The
  // same holds for controller_data below.
  proxy->dev.platform_data = const_cast<void *>(chip->platform_data);
  proxy->controller_data = chip->controller_data;
  proxy->controller_state = nullptr;

  if (chip->properties) {
    int status = device_add_properties(&proxy->dev, chip->properties);
    if (status) {
      dev_err(&ctlr->dev, "failed to add properties to '%s': %d\n", chip->modalias, status);
      put_device(&proxy->dev);
      return nullptr;
    }
  }

  if (spi_add_device(proxy) < 0) {
    if (chip->properties)
      device_remove_properties(&proxy->dev);
    put_device(&proxy->dev);
    return nullptr;
  }
  return proxy;
}

void spi_unregister_device(spi_device *spi) {
  if (!spi)
    return;
  device_unregister(&spi->dev);
}

namespace {

// Called with the board lock held.
void spi_match_controller_to_boardinfo(spi_controller *ctlr, const spi_board_info *bi) {
  // The board's number is cut to the 16 signed bits the controller stores, so both sides compare
  // alike. A device that cannot be created is logged, and the caller's walk goes on.
  if (ctlr->bus_num != static_cast<s16>(bi->bus_num))
    return;
  if (!spi_new_device(ctlr, bi))
    dev_err(ctlr->dev.parent, "can't create new device for %s\n", bi->modalias);
}

}  // namespace

int spi_register_board_info(const spi_board_info *info, unsigned n) {
  if (!n)
    return 0;
  // One block holds the n entries, so a single entry cannot be freed alone. Each record is copied
  // and its property list duplicated, but platform_data and controller_data stay pointers to the
  // caller's data.
  auto *bi = static_cast<spi_board_entry *>(kcalloc(n, sizeof(spi_board_entry), GFP_KERNEL));
  if (!bi)
    return -ENOMEM;

  for (unsigned i = 0; i < n; i++, bi++, info++) {
    bi->board_info = *info;
    if (info->properties) {
      bi->board_info.properties = property_entries_dup(info->properties);
      if (IS_ERR(bi->board_info.properties))
        return PTR_ERR<int>(bi->board_info.properties);
    }
    // Adding the record and walking the controllers happen under one hold of the lock, and
    // spi_register_controller does the mirror image. A record and a controller that arrive
    // together therefore meet exactly once, whichever side gets the lock first.
    mutex_lock(&board_lock);
    list_add_tail(&bi->list, &board_list);
    spi_controller *ctlr;
    list_for_each_entry(ctlr, &spi_controller_list, list) spi_match_controller_to_boardinfo(ctlr, &bi->board_info);
    mutex_unlock(&board_lock);
  }
  return 0;
}

// ---- Chip select and set-up --------------------------------------------------------

void spi_set_cs(spi_device *spi, bool enable) {
  // enable comes in as a wish, true for selected. After this step !enable is the level of the
  // wire: selecting an ordinary device gives low, selecting an SPI_CS_HIGH device gives high. The
  // controller's set_cs receives that level, not the wish.
  if (spi->mode & SPI_CS_HIGH)
    enable = !enable;
  if (gpio_is_valid(spi->cs_gpio)) {
    gpio_set_value_cansleep(static_cast<unsigned>(spi->cs_gpio), !enable);
    if ((spi->controller->flags & SPI_MASTER_GPIO_SS) && spi->controller->set_cs)
      spi->controller->set_cs(spi, !enable);
  } else if (spi->controller->set_cs) {
    spi->controller->set_cs(spi, !enable);
  }
}

int spi_setup(spi_device *spi) {
  if (((spi->mode & SPI_TX_DUAL) && (spi->mode & SPI_TX_QUAD)) ||
      ((spi->mode & SPI_RX_DUAL) && (spi->mode & SPI_RX_QUAD))) {
    dev_err(&spi->dev, "setup: can not select dual and quad at the same time\n");
    return -EINVAL;
  }
  if ((spi->mode & SPI_3WIRE) && (spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD)))
    return -EINVAL;

  // An unsupported dual or quad mode is dropped with a warning, since the device can still be used
  // with fewer lines. Other unsupported bits, such as the clock polarity, would change the meaning
  // of the signals, so they are refused.
  unsigned bad_bits = spi->mode & ~spi->controller->mode_bits;
  unsigned ugly_bits = bad_bits & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD);
  if (ugly_bits) {
    dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", ugly_bits);
    spi->mode = static_cast<u16>(spi->mode & ~ugly_bits);
    bad_bits &= ~ugly_bits;
  }
  if (bad_bits) {
    dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad_bits);
    return -EINVAL;
  }

  if (!spi->bits_per_word)
    spi->bits_per_word = 8;
  u32 mask = spi->controller->bits_per_word_mask;
  if (mask && (spi->bits_per_word > 32 || !(mask & SPI_BPW_MASK(spi->bits_per_word))))
    return -EINVAL;

  if (!spi->max_speed_hz)
    spi->max_speed_hz = spi->controller->max_speed_hz;

  int status = 0;
  if (spi->controller->setup)
    status = spi->controller->setup(spi);
  // Leaves the select inactive in the device's own polarity, which is known once its mode is
  // checked. This also happens when the controller's setup failed, so set_cs must cope with a
  // device that is not fully set up.
  spi_set_cs(spi, false);
  return status;
}

// ---- Controllers ---------------------------------------------------------------

spi_controller *__spi_alloc_controller(device *dev, unsigned int size, bool slave) {
  if (!dev)
    return nullptr;
  // The driver's own data, size bytes of it, follows the controller in the same zeroed block and
  // is reached through the devdata pointer. It is freed with the controller, so a driver must not
  // use it after the final put.
  auto *ctlr = static_cast<spi_controller *>(kzalloc(size + sizeof(spi_controller), GFP_KERNEL));
  if (!ctlr)
    return nullptr;
  device_initialize(&ctlr->dev);
  ctlr->bus_num = -1;
  ctlr->num_chipselect = 1;
  ctlr->slave = slave;
  ctlr->dev.cls = &spi_master_class;
  ctlr->dev.parent = dev;
  spi_controller_set_devdata(ctlr, &ctlr[1]);
  return ctlr;
}

namespace {

void devm_spi_release_controller(device *, void *res) { spi_controller_put(*static_cast<spi_controller **>(res)); }

int devm_spi_match_controller(device *, void *res, void *ctlr) { return *static_cast<spi_controller **>(res) == ctlr; }

void devm_spi_unregister(device *, void *res) { spi_unregister_controller(*static_cast<spi_controller **>(res)); }

int spi_init_queue(spi_controller *ctlr);
int spi_start_queue(spi_controller *ctlr);
int spi_stop_queue(spi_controller *ctlr);
int spi_destroy_queue(spi_controller *ctlr);
int spi_queued_transfer(spi_device *spi, spi_message *msg);
int spi_transfer_one_message(spi_controller *ctlr, spi_message *msg);

int spi_controller_initialize_queue(spi_controller *ctlr) {
  ctlr->transfer = spi_queued_transfer;
  if (!ctlr->transfer_one_message)
    ctlr->transfer_one_message = spi_transfer_one_message;

  int ret = spi_init_queue(ctlr);
  if (ret) {
    dev_err(&ctlr->dev, "problem initializing queue\n");
    return ret;
  }
  ctlr->queued = true;
  ret = spi_start_queue(ctlr);
  if (ret) {
    dev_err(&ctlr->dev, "problem starting queue\n");
    spi_destroy_queue(ctlr);
    ctlr->queued = false;
    return ret;
  }
  return 0;
}

int __unregister(device *dev, void *) {
  spi_unregister_device(to_spi_device(dev));
  return 0;
}

int __spi_controller_match(device *dev, const void *data) {
  return container_of(dev, spi_controller, dev)->bus_num == *static_cast<const u16 *>(data);
}

}  // namespace

spi_controller *__devm_spi_alloc_controller(device *dev, unsigned int size, bool slave) {
  auto *ptr = static_cast<spi_controller **>(
      devres_alloc(devm_spi_release_controller, sizeof(spi_controller *), GFP_KERNEL));
  if (!ptr)
    return nullptr;
  spi_controller *ctlr = __spi_alloc_controller(dev, size, slave);
  if (!ctlr) {
    devres_free(ptr);
    return nullptr;
  }
  *ptr = ctlr;
  devres_add(dev, ptr);
  return ctlr;
}

int spi_register_controller(spi_controller *ctlr) {
  device *dev = ctlr->dev.parent;
  if (!dev)
    return -ENODEV;
  if (ctlr->num_chipselect == 0)
    return -EINVAL;

  int id;
  if (ctlr->bus_num >= 0) {
    mutex_lock(&board_lock);
    // The range holds a single number, so the call yields the requested one or fails. A number
    // already in use comes back as -ENOSPC and is reported as -EBUSY.
    id = idr_alloc(&spi_master_idr, ctlr, ctlr->bus_num, ctlr->bus_num + 1, GFP_KERNEL);
    mutex_unlock(&board_lock);
    if (WARN(id < 0, "couldn't get idr"))
      return id == -ENOSPC ? -EBUSY : id;
  } else {
    mutex_lock(&board_lock);
    id = idr_alloc(&spi_master_idr, ctlr, 0, 0, GFP_KERNEL);
    mutex_unlock(&board_lock);
    if (WARN(id < 0, "couldn't get idr"))
      return id;
  }
  ctlr->bus_num = static_cast<s16>(id);

  INIT_LIST_HEAD(&ctlr->queue);
  mutex_init(&ctlr->io_mutex);
  mutex_init(&ctlr->bus_lock_mutex);
  ctlr->bus_lock_flag = false;
  init_completion(&ctlr->xfer_completion);
  if (!ctlr->max_dma_len)
    ctlr->max_dma_len = 0x7fffffff;

  int status = dev_set_name(&ctlr->dev, "spi%u", static_cast<unsigned>(ctlr->bus_num));
  if (!status)
    status = device_add(&ctlr->dev);
  if (status < 0)
    goto free_bus_id;

  // A driver that brings its own transfer also runs its own queue, as qvlyn-spi does; the pump and
  // its thread are then not created.
  if (ctlr->transfer) {
    _dev_info(dev, "controller is unqueued, this is deprecated\n");
  } else {
    status = spi_controller_initialize_queue(ctlr);
    if (status) {
      device_del(&ctlr->dev);
      goto free_bus_id;
    }
  }

  // From here devices may be created, and a driver bound to one can start messages in its probe,
  // so the queue has to be running before.
  mutex_lock(&board_lock);
  list_add_tail(&ctlr->list, &spi_controller_list);
  {
    spi_board_entry *bi;
    list_for_each_entry(bi, &board_list, list) spi_match_controller_to_boardinfo(ctlr, &bi->board_info);
  }
  mutex_unlock(&board_lock);
  return 0;

free_bus_id:
  mutex_lock(&board_lock);
  idr_remove(&spi_master_idr, ctlr->bus_num);
  mutex_unlock(&board_lock);
  return status;
}

int devm_spi_register_controller(device *dev, spi_controller *ctlr) {
  auto *ptr = static_cast<spi_controller **>(devres_alloc(devm_spi_unregister, sizeof(spi_controller *), GFP_KERNEL));
  if (!ptr)
    return -ENOMEM;
  int ret = spi_register_controller(ctlr);
  if (!ret) {
    *ptr = ctlr;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return ret;
}

void spi_unregister_controller(spi_controller *ctlr) {
  // Read now, because put_device below may free the controller. For the same reason the last test
  // compares pointer values and does not look inside the controller.
  int id = ctlr->bus_num;
  (void)device_for_each_child(&ctlr->dev, nullptr, __unregister);

  mutex_lock(&board_lock);
  spi_controller *found = static_cast<spi_controller *>(idr_find(&spi_master_idr, id));
  mutex_unlock(&board_lock);

  // The child devices are unregistered before this, as their drivers may still send messages while
  // being removed and need a working queue for it.
  if (ctlr->queued && spi_destroy_queue(ctlr))
    dev_err(&ctlr->dev, "queue remove failed\n");

  mutex_lock(&board_lock);
  list_del(&ctlr->list);
  mutex_unlock(&board_lock);

  // A managed controller keeps its reference until its record is released.
  bool managed = devres_find(ctlr->dev.parent, devm_spi_release_controller, devm_spi_match_controller, ctlr);
  device_del(&ctlr->dev);
  if (!managed)
    put_device(&ctlr->dev);

  mutex_lock(&board_lock);
  if (found == ctlr)
    idr_remove(&spi_master_idr, id);
  mutex_unlock(&board_lock);
}

// Waits for the queue to drain and then closes it to new messages; -EBUSY means that it did not
// drain in time. A controller without the core's queue gets 0 and has to quiet itself.
int spi_controller_suspend(spi_controller *ctlr) {
  if (!ctlr->queued)
    return 0;
  int ret = spi_stop_queue(ctlr);
  if (ret)
    dev_err(&ctlr->dev, "queue stop failed\n");
  return ret;
}

int spi_controller_resume(spi_controller *ctlr) {
  if (!ctlr->queued)
    return 0;
  int ret = spi_start_queue(ctlr);
  if (ret)
    dev_err(&ctlr->dev, "queue restart failed\n");
  return ret;
}

spi_controller *spi_busnum_to_master(u16 bus_num) {
  device *dev = class_find_device(&spi_master_class, nullptr, &bus_num, __spi_controller_match);
  return dev ? container_of(dev, spi_controller, dev) : nullptr;
}

// ---- Message resources and splitting ------------------------------------------------

namespace {

// The header of one resource; the caller's data follows it.
struct alignas(8) spi_res {
  list_head entry;
  spi_res_release_t release;
};

// Callers see just the data, which starts right behind the header; stepping back by one header
// finds it again. The 8-byte alignment makes the header's size a multiple of 8, so the data is
// aligned as well.
spi_res *res_of(void *data) { return static_cast<spi_res *>(data) - 1; }
void *res_data(spi_res *sres) { return sres + 1; }

}  // namespace

void *spi_res_alloc(spi_device *, spi_res_release_t release, size_t size, gfp_t gfp) {
  auto *sres = static_cast<spi_res *>(kzalloc(sizeof(spi_res) + size, gfp));
  if (!sres)
    return nullptr;
  INIT_LIST_HEAD(&sres->entry);
  sres->release = release;
  return res_data(sres);
}

void spi_res_free(void *res) {
  if (!res)
    return;
  spi_res *sres = res_of(res);
  WARN_ON(!list_empty(&sres->entry));
  kfree(sres);
}

void spi_res_add(spi_message *message, void *res) {
  spi_res *sres = res_of(res);
  WARN_ON(!list_empty(&sres->entry));
  list_add_tail(&sres->entry, &message->resources);
}

void spi_res_release(spi_controller *ctlr, spi_message *message) {
  while (!list_empty(&message->resources)) {
    // Newest first. If transfers were replaced twice, the second change may refer to copies made
    // by the first, so it has to be undone before those are freed.
    spi_res *res = list_last_entry(&message->resources, spi_res, entry);
    if (res->release)
      res->release(ctlr, message, res_data(res));
    list_del(&res->entry);
    kfree(res);
  }
}

namespace {

void __spi_replace_transfers_release(spi_controller *ctlr, spi_message *msg, void *res) {
  auto *rxfer = static_cast<spi_replaced_transfers *>(res);
  if (rxfer->release)
    rxfer->release(ctlr, msg, res);
  // The originals go back in front of the copies, then the copies are unlinked. Their memory is
  // part of this resource, which spi_res_release frees next, so none of them may stay on the list.
  list_splice(&rxfer->replaced_transfers, rxfer->replaced_after);
  for (size_t i = 0; i < rxfer->inserted; i++)
    list_del(&rxfer->inserted_transfers[i].transfer_list);
}

}  // namespace

// Takes remove transfers, starting at xfer_first, off the message and puts insert copies of the
// first one in their place. The change is recorded as a resource of the message, so finishing the
// message brings the caller's list back. remove must be at least 1, as the copies come from the
// first transfer taken. They keep its full buffers and length, which the caller then adjusts.
spi_replaced_transfers *spi_replace_transfers(spi_message *msg, spi_transfer *xfer_first, size_t remove,
                                              size_t insert, spi_res_release_t release, size_t extradatasize,
                                              gfp_t gfp) {
  auto *rxfer = static_cast<spi_replaced_transfers *>(
      spi_res_alloc(msg->spi, __spi_replace_transfers_release,
                    sizeof(spi_replaced_transfers) + insert * sizeof(spi_transfer) + extradatasize, gfp));
  if (!rxfer)
    return static_cast<spi_replaced_transfers *>(ERR_PTR(-ENOMEM));

  rxfer->release = release;
  if (extradatasize)
    rxfer->extradata = &rxfer->inserted_transfers[insert];

  INIT_LIST_HEAD(&rxfer->replaced_transfers);
  // The entry before the first one taken, possibly the list head itself. It stays on the list and
  // marks the place for the copies and for the later restore.
  rxfer->replaced_after = xfer_first->transfer_list.prev;

  for (size_t i = 0; i < remove; i++) {
    if (rxfer->replaced_after->next == &msg->transfers) {
      dev_err(&msg->spi->dev, "requested to remove more spi_transfers than are available\n");
      list_splice(&rxfer->replaced_transfers, rxfer->replaced_after);
      spi_res_free(rxfer);
      return static_cast<spi_replaced_transfers *>(ERR_PTR(-EINVAL));
    }
    list_move_tail(rxfer->replaced_after->next, &rxfer->replaced_transfers);
  }

  spi_transfer *first = list_first_entry(&rxfer->replaced_transfers, spi_transfer, transfer_list);
  for (size_t i = 0; i < insert; i++) {
    // Filled from last to first, since list_add puts each copy right behind replaced_after: for
    // three, copies 2, 1 and 0 are added and the list reads 0, 1, 2.
    spi_transfer *xfer = &rxfer->inserted_transfers[insert - 1 - i];
    *xfer = *first;
    list_add(&xfer->transfer_list, rxfer->replaced_after);
    // The pass with i at 0 makes the last copy, which alone keeps the delay and the chip-select
    // change. On the others they would interrupt what was one transfer.
    if (i) {
      xfer->cs_change = 0;
      xfer->delay_usecs = 0;
    }
  }
  rxfer->inserted = insert;
  spi_res_add(msg, rxfer);
  return rxfer;
}

namespace {

int __spi_split_transfer_maxsize(spi_controller *ctlr, spi_message *msg, spi_transfer **xferp, size_t maxsize,
                                 gfp_t gfp) {
  static bool warned;
  spi_transfer *xfer = *xferp;
  if (!warned) {
    warned = true;
    dev_warn(&msg->spi->dev, "spi_transfer of length %i exceed max length of %zu - needed to split transfers\n",
             xfer->len, maxsize);
  }

  // maxsize must not be zero. 10 bytes with a limit of 4 make 3 pieces of 4, 4 and 2 bytes at
  // offsets 0, 4 and 8.
  size_t count = DIV_ROUND_UP(xfer->len, maxsize);
  spi_replaced_transfers *srt = spi_replace_transfers(msg, xfer, 1, count, nullptr, 0, gfp);
  if (IS_ERR(srt))
    return PTR_ERR<int>(srt);
  xfer = srt->inserted_transfers;

  xfer[0].len = static_cast<unsigned>((maxsize < xfer[0].len ? maxsize : xfer[0].len));
  // Each copy still has the original's start and length, so the offset is added to its pointers
  // and taken off its length. Null buffers and unset DMA addresses stay as they are.
  for (size_t i = 1, offset = maxsize; i < srt->inserted; offset += maxsize, i++) {
    if (xfer[i].rx_buf)
      xfer[i].rx_buf = static_cast<u8 *>(xfer[i].rx_buf) + offset;
    if (xfer[i].rx_dma)
      xfer[i].rx_dma += static_cast<u32>(offset);
    if (xfer[i].tx_buf)
      xfer[i].tx_buf = static_cast<const u8 *>(xfer[i].tx_buf) + offset;
    if (xfer[i].tx_dma)
      xfer[i].tx_dma += static_cast<u32>(offset);
    xfer[i].len = static_cast<unsigned>((maxsize < xfer[i].len - offset ? maxsize : xfer[i].len - offset));
  }

  *xferp = &xfer[count - 1];
  spi_statistics_inc_both(&ctlr->statistics, &msg->spi->statistics, &spi_statistics::transfers_split_maxsize);
  return 0;
}

}  // namespace

int spi_split_transfers_maxsize(spi_controller *ctlr, spi_message *msg, size_t maxsize, gfp_t gfp) {
  spi_transfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    if (xfer->len > maxsize) {
      // The call moves the loop's cursor to the last piece, so the walk goes on with the transfer
      // behind the pieces. The original it pointed to has left the list.
      int ret = __spi_split_transfer_maxsize(ctlr, msg, &xfer, maxsize, gfp);
      if (ret)
        return ret;
    }
  }
  return 0;
}

// ---- DMA mapping of transfer buffers -------------------------------------------

// The device declares no maximum segment of its own.
constexpr size_t SPI_DMA_MAX_SEG = 65536;

int spi_map_buf(spi_controller *ctlr, device *dev, sg_table *sgt, void *buf, size_t len, dma_data_direction dir) {
  // Vmalloc memory is contiguous just within a page, so each page gets an entry of its own. Linear
  // memory is cut by the segment limits, and other addresses are refused.
  const bool vmalloced = is_vmalloc_addr(buf);
  size_t max_seg = SPI_DMA_MAX_SEG;
  size_t desc_len;
  unsigned sgs;
  if (vmalloced) {
    desc_len = min(max_seg, static_cast<size_t>(PAGE_SIZE));
    // The offset into the first page counts too. With 4096-byte pages, 1000 bytes at offset 3840
    // give 4840, rounded up to 2 entries: 256 bytes, then 744.
    sgs = static_cast<unsigned>(DIV_ROUND_UP(len + offset_in_page(buf), desc_len));
  } else if (virt_addr_valid(buf)) {
    // A controller that sets no DMA limit is held to the segment limit.
    desc_len = ctlr->max_dma_len ? min(max_seg, ctlr->max_dma_len) : max_seg;
    sgs = static_cast<unsigned>(DIV_ROUND_UP(len, desc_len));
  } else {
    return -EINVAL;
  }
  int ret = sg_alloc_table(sgt, sgs, GFP_KERNEL);
  if (ret)
    return ret;
  u8 *p = static_cast<u8 *>(buf);
  scatterlist *sg = sgt->sgl;
  for (unsigned i = 0; i < sgs; i++) {
    size_t n;
    if (vmalloced) {
      n = min(len, desc_len - static_cast<size_t>(offset_in_page(p)));
      page *vm_page = vmalloc_to_page(p);
      if (!vm_page) {
        sg_free_table(sgt);
        return -ENOMEM;
      }
      sg_set_page(sg, vm_page, static_cast<unsigned>(n), static_cast<unsigned>(offset_in_page(p)));
    } else {
      n = min(len, desc_len);
      sg_set_buf(sg, p, static_cast<unsigned>(n));
    }
    p += n;
    len -= n;
    sg = sg_next(sg);
  }
  // map_sg may merge entries and return fewer than it was given. nents takes the new number, while
  // orig_nents keeps the old one, which unmapping needs. Zero means failure.
  ret = get_dma_ops(dev)->map_sg(dev, sgt->sgl, static_cast<int>(sgt->nents), dir, 0);
  if (!ret)
    ret = -ENOMEM;
  if (ret < 0) {
    sg_free_table(sgt);
    return ret;
  }
  sgt->nents = static_cast<unsigned>(ret);
  return 0;
}

void spi_unmap_buf(spi_controller *, device *dev, sg_table *sgt, dma_data_direction dir) {
  // Zero marks a table that was not filled, as for a direction without a buffer, so spi_unmap_msg
  // can call this for both directions.
  if (!sgt->orig_nents)
    return;
  const dma_map_ops *ops = get_dma_ops(dev);
  if (ops->unmap_sg)
    ops->unmap_sg(dev, sgt->sgl, static_cast<int>(sgt->orig_nents), dir, 0);
  sg_free_table(sgt);
}

// ---- The queue and its pump -------------------------------------------------------

namespace {

// Makes a controller that must always transmit or receive see buffers on
// every transfer.
int spi_map_msg(spi_controller *ctlr, spi_message *msg) {
  if (ctlr->flags & (SPI_MASTER_MUST_RX | SPI_MASTER_MUST_TX)) {
    size_t max_tx = 0, max_rx = 0;
    spi_transfer *xfer;
    // One dummy per direction serves the whole message, so it must fit the longest transfer that
    // lacks a buffer. It is kept between messages and grown on demand: with 64 bytes in place, a
    // 100-byte transfer enlarges it and a 20-byte one does not.
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
      if ((ctlr->flags & SPI_MASTER_MUST_TX) && !xfer->tx_buf)
        max_tx = xfer->len > max_tx ? xfer->len : max_tx;
      if ((ctlr->flags & SPI_MASTER_MUST_RX) && !xfer->rx_buf)
        max_rx = xfer->len > max_rx ? xfer->len : max_rx;
    }
    if (max_tx > ctlr->dummy_tx_len) {
      void *tmp = krealloc(ctlr->dummy_tx, max_tx, GFP_KERNEL | GFP_DMA);
      if (!tmp)
        return -ENOMEM;
      ctlr->dummy_tx = tmp;
      ctlr->dummy_tx_len = max_tx;
    }
    // krealloc does not clear the bytes it adds, and these bytes go out on the wire, where zeros
    // are wanted.
    if (max_tx)
      memset(ctlr->dummy_tx, 0, max_tx);
    if (max_rx > ctlr->dummy_rx_len) {
      void *tmp = krealloc(ctlr->dummy_rx, max_rx, GFP_KERNEL | GFP_DMA);
      if (!tmp)
        return -ENOMEM;
      ctlr->dummy_rx = tmp;
      ctlr->dummy_rx_len = max_rx;
    }
    if (max_tx || max_rx) {
      list_for_each_entry(xfer, &msg->transfers, transfer_list) {
        if (!xfer->len)
          continue;
        if (!xfer->tx_buf)
          xfer->tx_buf = ctlr->dummy_tx;
        if (!xfer->rx_buf)
          xfer->rx_buf = ctlr->dummy_rx;
      }
    }
  }
  if (!ctlr->can_dma)
    return 0;
  // Without a DMA engine no controller has channels of its own: its parent
  // maps for both directions.
  device *tx_dev = ctlr->dev.parent, *rx_dev = ctlr->dev.parent;
  spi_transfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    if (!ctlr->can_dma(ctlr, msg->spi, xfer))
      continue;
    if (xfer->tx_buf) {
      int ret = spi_map_buf(ctlr, tx_dev, &xfer->tx_sg, const_cast<void *>(xfer->tx_buf), xfer->len, DMA_TO_DEVICE);
      if (ret)
        return ret;
    }
    if (xfer->rx_buf) {
      int ret = spi_map_buf(ctlr, rx_dev, &xfer->rx_sg, xfer->rx_buf, xfer->len, DMA_FROM_DEVICE);
      if (ret) {
        spi_unmap_buf(ctlr, tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
        return ret;
      }
    }
  }
  ctlr->cur_msg_mapped = true;
  return 0;
}

void spi_unmap_msg(spi_controller *ctlr, spi_message *msg) {
  spi_transfer *xfer;
  if (ctlr->cur_msg_mapped && ctlr->can_dma) {
    device *tx_dev = ctlr->dev.parent, *rx_dev = ctlr->dev.parent;
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
      // Asked again rather than remembered, so can_dma must give the same answer here as it gave
      // in spi_map_msg for this transfer.
      if (!ctlr->can_dma(ctlr, msg->spi, xfer))
        continue;
      spi_unmap_buf(ctlr, rx_dev, &xfer->rx_sg, DMA_FROM_DEVICE);
      spi_unmap_buf(ctlr, tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
    }
    ctlr->cur_msg_mapped = false;
  }
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    // Takes the dummies out again, so the caller finds its transfers as submitted. A reused
    // message would otherwise carry a pointer to a buffer that the tear-down may have freed.
    if (xfer->tx_buf == ctlr->dummy_tx)
      xfer->tx_buf = nullptr;
    if (xfer->rx_buf == ctlr->dummy_rx)
      xfer->rx_buf = nullptr;
  }
}

// Runs at most one message, or tears an idle controller down. It is entered from the worker thread
// and, through __spi_sync, from a submitter's own context; cur_msg, busy and idling, tested and
// set with interrupts masked, keep the two apart. The next message is left to
// spi_finalize_current_message, which queues the worker again.
void __spi_pump_messages(spi_controller *ctlr, bool in_kthread) {
  bool was_busy = false;
  int ret;
  {
    irq_save_guard guard;
    if (ctlr->cur_msg)
      return;
    // The worker is tearing the hardware down with interrupts enabled. Queuing the work again
    // makes sure that a message which came in meanwhile is looked at afterwards.
    if (ctlr->idling) {
      kthread_queue_work(&ctlr->kworker, &ctlr->pump_messages);
      return;
    }
    if (list_empty(&ctlr->queue) || !ctlr->running) {
      if (!ctlr->busy)
        return;
      // Only the worker tears the hardware down.
      if (!in_kthread) {
        kthread_queue_work(&ctlr->kworker, &ctlr->pump_messages);
        return;
      }
      // idling holds other contexts off during the tear-down, which runs outside the guard because
      // the controller's hook may sleep.
      ctlr->busy = false;
      ctlr->idling = true;
    } else {
      ctlr->cur_msg = list_first_entry(&ctlr->queue, spi_message, queue);
      list_del_init(&ctlr->cur_msg->queue);
      // Read before busy is set: the hardware is prepared on the step from idle to busy, not
      // between messages that follow each other.
      was_busy = ctlr->busy;
      ctlr->busy = true;
      // Leaving the block runs the guard's destructor, so interrupts are restored before the
      // mutex, which may sleep, is taken.
      goto run;
    }
  }
  // Tear-down with interrupts enabled.
  kfree(ctlr->dummy_rx);
  ctlr->dummy_rx = nullptr;
  ctlr->dummy_rx_len = 0;
  kfree(ctlr->dummy_tx);
  ctlr->dummy_tx = nullptr;
  ctlr->dummy_tx_len = 0;
  if (ctlr->unprepare_transfer_hardware && ctlr->unprepare_transfer_hardware(ctlr))
    dev_err(&ctlr->dev, "failed to unprepare transfer hardware\n");
  {
    irq_save_guard guard;
    ctlr->idling = false;
  }
  return;

run:
  // Keeps messages apart from spi_flash_read, which uses the hardware under the same mutex.
  mutex_lock(&ctlr->io_mutex);
  if (!was_busy && ctlr->prepare_transfer_hardware) {
    ret = ctlr->prepare_transfer_hardware(ctlr);
    if (ret) {
      dev_err(&ctlr->dev, "failed to prepare transfer hardware\n");
      // The message cannot run: end it with the error rather than leave it
      // current, which would stall the queue and its submitter for good.
      ctlr->cur_msg->status = ret;
      spi_finalize_current_message(ctlr);
      mutex_unlock(&ctlr->io_mutex);
      return;
    }
  }

  if (ctlr->prepare_message) {
    // Runs before the mapping, so when a controller splits transfers here, the pieces are mapped
    // and not the originals.
    ret = ctlr->prepare_message(ctlr, ctlr->cur_msg);
    if (ret) {
      dev_err(&ctlr->dev, "failed to prepare message: %d\n", ret);
      ctlr->cur_msg->status = ret;
      spi_finalize_current_message(ctlr);
      goto out;
    }
    ctlr->cur_msg_prepared = true;
  }

  ret = spi_map_msg(ctlr, ctlr->cur_msg);
  if (ret) {
    ctlr->cur_msg->status = ret;
    spi_finalize_current_message(ctlr);
    goto out;
  }

  // The message may be completed and freed by its owner during this call, so it is not touched
  // again below.
  ret = ctlr->transfer_one_message(ctlr, ctlr->cur_msg);
  if (ret)
    dev_err(&ctlr->dev, "failed to transfer one message from queue\n");

out:
  mutex_unlock(&ctlr->io_mutex);
  if (!ret)
    cond_resched();
}

void spi_pump_messages(kthread_work *work) {
  spi_controller *ctlr = container_of(work, spi_controller, pump_messages);
  __spi_pump_messages(ctlr, true);
}

int spi_init_queue(spi_controller *ctlr) {
  ctlr->running = false;
  ctlr->busy = false;

  kthread_init_worker(&ctlr->kworker);
  ctlr->kworker_task = kthread_create(kthread_worker_fn, &ctlr->kworker, "%s", dev_name(&ctlr->dev));
  if (IS_ERR(ctlr->kworker_task)) {
    dev_err(&ctlr->dev, "failed to create message pump task\n");
    return PTR_ERR<int>(ctlr->kworker_task);
  }
  wake_up_process(ctlr->kworker_task);
  kthread_init_work(&ctlr->pump_messages, spi_pump_messages);

  if (ctlr->rt) {
    _dev_info(&ctlr->dev, "will run message pump with realtime priority\n");
    sched_param param = {99};
    (void)sched_setscheduler_nocheck(ctlr->kworker_task, SCHED_FIFO, &param);
  }
  return 0;
}

int spi_start_queue(spi_controller *ctlr) {
  {
    irq_save_guard guard;
    if (ctlr->running || ctlr->busy)
      return -EBUSY;
    ctlr->running = true;
    ctlr->cur_msg = nullptr;
  }
  kthread_queue_work(&ctlr->kworker, &ctlr->pump_messages);
  return 0;
}

int spi_stop_queue(spi_controller *ctlr) {
  // 500 rounds of at least 10 ms give the queue about 5 seconds to drain. busy is cleared by the
  // worker in its tear-down, so the thread has to be alive while this waits.
  unsigned limit = 500;
  int ret = 0;
  for (;;) {
    {
      irq_save_guard guard;
      if ((list_empty(&ctlr->queue) && !ctlr->busy) || !limit--)
        break;
    }
    usleep_range(10000, 11000);
  }
  // Looked at again with interrupts masked, as a message may have come in since the last check.
  // running is cleared in the same hold, and from then on __spi_queued_transfer answers
  // -ESHUTDOWN.
  irq_save_guard guard;
  if (!list_empty(&ctlr->queue) || ctlr->busy)
    ret = -EBUSY;
  else
    ctlr->running = false;
  if (ret)
    dev_warn(&ctlr->dev, "could not stop message queue\n");
  return ret;
}

int spi_destroy_queue(spi_controller *ctlr) {
  int ret = spi_stop_queue(ctlr);
  // A queue that did not drain keeps its thread, which still has work to do. Otherwise no new work
  // can come, and the thread is flushed and stopped.
  if (ret) {
    dev_err(&ctlr->dev, "problem destroying queue\n");
    return ret;
  }
  kthread_flush_worker(&ctlr->kworker);
  kthread_stop(ctlr->kworker_task);
  return 0;
}

int __spi_queued_transfer(spi_device *spi, spi_message *msg, bool need_pump) {
  spi_controller *ctlr = spi->controller;
  // The test of running and the insertion are one step under the guard, so a message cannot slip
  // in after spi_stop_queue has closed the queue.
  irq_save_guard guard;
  if (!ctlr->running)
    return -ESHUTDOWN;
  msg->actual_length = 0;
  msg->status = -EINPROGRESS;
  list_add_tail(&msg->queue, &ctlr->queue);
  // A busy controller needs no push, since the end of the current message queues the worker.
  // __spi_sync passes false because it runs the pump itself.
  if (!ctlr->busy && need_pump)
    kthread_queue_work(&ctlr->kworker, &ctlr->pump_messages);
  return 0;
}

int spi_queued_transfer(spi_device *spi, spi_message *msg) { return __spi_queued_transfer(spi, msg, true); }

// Waits after a transfer: spinning for short pauses, sleeping for longer ones.
void spi_transfer_delay(unsigned us) {
  if (us <= 10)
    udelay(us);
  else
    usleep_range(us, us + DIV_ROUND_UP(us, 10));
}

// The default way to run a message: select the device, hand its transfers to transfer_one in
// order, and finish. The ways out all meet at the label below, so the message is finalized once,
// whatever failed. A controller with its own transfer_one_message has to see to the finalizing
// itself.
int spi_transfer_one_message(spi_controller *ctlr, spi_message *msg) {
  bool keep_cs = false;
  int ret = 0;
  spi_statistics *statm = &ctlr->statistics;
  spi_statistics *stats = &msg->spi->statistics;

  spi_set_cs(msg->spi, true);
  spi_statistics_inc_both(statm, stats, &spi_statistics::messages);

  spi_transfer *xfer;
  list_for_each_entry(xfer, &msg->transfers, transfer_list) {
    spi_statistics_add_transfer_stats(statm, xfer, ctlr);
    spi_statistics_add_transfer_stats(stats, xfer, ctlr);

    if (xfer->tx_buf || xfer->rx_buf) {
      // A controller that finishes inside transfer_one, like the bit-bang layer, may signal
      // completion though nobody waits. Re-arming clears such a leftover, which would end the wait
      // for this transfer too early.
      reinit_completion(&ctlr->xfer_completion);
      ret = ctlr->transfer_one(ctlr, msg->spi, xfer);
      if (ret < 0) {
        spi_statistics_inc_both(statm, stats, &spi_statistics::errors);
        dev_err(&msg->spi->dev, "SPI transfer failed: %d\n", ret);
        goto out;
      }
      // Negative is a failure, 0 is finished, and positive means that the transfer still runs and
      // will be ended by spi_finalize_current_transfer.
      if (ret > 0) {
        ret = 0;
        // The limit is twice the time on the wire plus 200 ms: 4096 bytes at 1 MHz take 32 ms,
        // rounded down, which gives 264. The value is capped because msecs_to_jiffies is given 32
        // bits, and an unset speed counts as 1 Hz to avoid dividing by zero.
        u64 ms = div_u64(8ull * 1000 * xfer->len, xfer->speed_hz ? xfer->speed_hz : 1);
        ms += ms + 200;
        if (ms > 0xffffffffull)
          ms = 0xffffffffull;
        ms = wait_for_completion_timeout(&ctlr->xfer_completion, msecs_to_jiffies(static_cast<unsigned>(ms)));
        if (ms == 0) {
          spi_statistics_inc_both(statm, stats, &spi_statistics::timedout);
          dev_err(&msg->spi->dev, "SPI transfer timed out\n");
          msg->status = -ETIMEDOUT;
        }
      }
    } else if (xfer->len) {
      dev_err(&msg->spi->dev, "Bufferless transfer has length %u\n", xfer->len);
    }

    if (msg->status != -EINPROGRESS)
      goto out;

    if (xfer->delay_usecs)
      spi_transfer_delay(xfer->delay_usecs);

    // cs_change has two meanings. Between transfers it asks for a deselect of about 10 us; on the
    // last transfer it asks to leave the device selected after the message.
    if (xfer->cs_change) {
      if (list_is_last(&xfer->transfer_list, &msg->transfers)) {
        keep_cs = true;
      } else {
        spi_set_cs(msg->spi, false);
        udelay(10);
        spi_set_cs(msg->spi, true);
      }
    }
    // Added after the transfer went through, so after an error actual_length tells how many bytes
    // were moved before the one that failed.
    msg->actual_length += xfer->len;
  }

out:
  if (ret != 0 || !keep_cs)
    spi_set_cs(msg->spi, false);
  if (msg->status == -EINPROGRESS)
    msg->status = ret;
  // Called while the message is still current and its buffers are still mapped, so the controller
  // can stop a transfer that timed out.
  if (msg->status && ctlr->handle_err)
    ctlr->handle_err(ctlr, msg);
  spi_finalize_current_message(ctlr);
  return ret;
}

}  // namespace

spi_message *spi_get_next_queued_message(spi_controller *ctlr) {
  irq_save_guard guard;
  return list_first_entry_or_null(&ctlr->queue, spi_message, queue);
}

void spi_finalize_current_transfer(spi_controller *ctlr) { complete(&ctlr->xfer_completion); }

void spi_finalize_current_message(spi_controller *ctlr) {
  spi_message *mesg;
  {
    irq_save_guard guard;
    mesg = ctlr->cur_msg;
  }
  // The mapping is undone first, while the split pieces it belongs to still exist. Releasing the
  // resources then frees those pieces and restores the caller's transfers; the controller's own
  // preparation is undone after that.
  spi_unmap_msg(ctlr, mesg);
  spi_res_release(ctlr, mesg);

  if (ctlr->cur_msg_prepared && ctlr->unprepare_message) {
    int ret = ctlr->unprepare_message(ctlr, mesg);
    if (ret)
      dev_err(&ctlr->dev, "failed to unprepare message: %d\n", ret);
  }
  {
    // cur_msg is cleared before the callback runs, so the callback can submit again. Queuing the
    // worker here keeps the queue moving and leads to the tear-down once the queue is empty.
    irq_save_guard guard;
    ctlr->cur_msg = nullptr;
    ctlr->cur_msg_prepared = false;
    kthread_queue_work(&ctlr->kworker, &ctlr->pump_messages);
  }
  mesg->state = nullptr;
  // The last use of the message: the callback gives it back to its owner, who may free it. For
  // __spi_sync it wakes the waiter, whose stack may hold the message.
  if (mesg->complete)
    mesg->complete(mesg->context);
}

// ---- Submission ------------------------------------------------------------------

namespace {

// Checks a message and fills in what its transfers left open from the device and the controller.
// The defaults are written into the caller's transfers, also when a later transfer is refused.
int __spi_validate(spi_device *spi, spi_message *message) {
  spi_controller *ctlr = spi->controller;
  if (list_empty(&message->transfers))
    return -EINVAL;

  spi_transfer *xfer;
  if ((ctlr->flags & SPI_MASTER_HALF_DUPLEX) || (spi->mode & SPI_3WIRE)) {
    unsigned flags = ctlr->flags;
    list_for_each_entry(xfer, &message->transfers, transfer_list) {
      if (xfer->rx_buf && xfer->tx_buf)
        return -EINVAL;
      if ((flags & SPI_MASTER_NO_TX) && xfer->tx_buf)
        return -EINVAL;
      if ((flags & SPI_MASTER_NO_RX) && xfer->rx_buf)
        return -EINVAL;
    }
  }

  message->frame_length = 0;
  list_for_each_entry(xfer, &message->transfers, transfer_list) {
    message->frame_length += xfer->len;
    if (!xfer->bits_per_word)
      xfer->bits_per_word = spi->bits_per_word;
    // The speed comes from the transfer, else the device, else the controller, and is capped at
    // the controller's maximum. It stays 0 if none of them gives one; the time-out calculation
    // allows for that.
    if (!xfer->speed_hz)
      xfer->speed_hz = spi->max_speed_hz;
    if (!xfer->speed_hz)
      xfer->speed_hz = ctlr->max_speed_hz;
    if (ctlr->max_speed_hz && xfer->speed_hz > ctlr->max_speed_hz)
      xfer->speed_hz = ctlr->max_speed_hz;

    if (ctlr->bits_per_word_mask) {
      if (xfer->bits_per_word > 32 || !(ctlr->bits_per_word_mask & SPI_BPW_MASK(xfer->bits_per_word)))
        return -EINVAL;
    }
    // Words take 1, 2 or 4 bytes in memory: 12 bits use 2, so a length of 5 is refused while 6
    // makes three words.
    unsigned w_size = xfer->bits_per_word <= 8 ? 1 : xfer->bits_per_word <= 16 ? 2 : 4;
    if (xfer->len % w_size)
      return -EINVAL;

    if (xfer->speed_hz && ctlr->min_speed_hz && xfer->speed_hz < ctlr->min_speed_hz)
      return -EINVAL;

    if (xfer->tx_buf && !xfer->tx_nbits)
      xfer->tx_nbits = SPI_NBITS_SINGLE;
    if (xfer->rx_buf && !xfer->rx_nbits)
      xfer->rx_nbits = SPI_NBITS_SINGLE;
    if (xfer->tx_buf) {
      if (xfer->tx_nbits != SPI_NBITS_SINGLE && xfer->tx_nbits != SPI_NBITS_DUAL && xfer->tx_nbits != SPI_NBITS_QUAD)
        return -EINVAL;
      if (xfer->tx_nbits == SPI_NBITS_DUAL && !(spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD)))
        return -EINVAL;
      if (xfer->tx_nbits == SPI_NBITS_QUAD && !(spi->mode & SPI_TX_QUAD))
        return -EINVAL;
    }
    if (xfer->rx_buf) {
      if (xfer->rx_nbits != SPI_NBITS_SINGLE && xfer->rx_nbits != SPI_NBITS_DUAL && xfer->rx_nbits != SPI_NBITS_QUAD)
        return -EINVAL;
      if (xfer->rx_nbits == SPI_NBITS_DUAL && !(spi->mode & (SPI_RX_DUAL | SPI_RX_QUAD)))
        return -EINVAL;
      if (xfer->rx_nbits == SPI_NBITS_QUAD && !(spi->mode & SPI_RX_QUAD))
        return -EINVAL;
    }
  }
  message->status = -EINPROGRESS;
  return 0;
}

int __spi_async(spi_device *spi, spi_message *message) {
  spi_controller *ctlr = spi->controller;
  message->spi = spi;
  spi_statistics_inc_both(&ctlr->statistics, &spi->statistics, &spi_statistics::spi_async);
  return ctlr->transfer(spi, message);
}

void spi_complete(void *arg) { complete(static_cast<completion *>(arg)); }

// Submits the message and sleeps until it has ended, so it must not be called where sleeping is
// forbidden. The completion lives on this stack; after a successful submission the function
// therefore has to wait for the callback, however long that takes.
int __spi_sync(spi_device *spi, spi_message *message) {
  spi_controller *ctlr = spi->controller;
  int status = __spi_validate(spi, message);
  if (status != 0)
    return status;

  DECLARE_COMPLETION(done);
  message->complete = spi_complete;
  message->context = &done;
  message->spi = spi;
  spi_statistics_inc_both(&ctlr->statistics, &spi->statistics, &spi_statistics::spi_sync);

  if (ctlr->transfer == spi_queued_transfer) {
    // The message is queued without waking the worker, and the pump runs right here, which saves a
    // thread switch. If another message is current or ahead in the queue, the worker carries on
    // and this caller waits.
    status = __spi_queued_transfer(spi, message, false);
  } else {
    status = spi_async_locked(spi, message);
  }

  if (status == 0) {
    if (ctlr->transfer == spi_queued_transfer) {
      spi_statistics_inc_both(&ctlr->statistics, &spi->statistics, &spi_statistics::spi_sync_immediate);
      __spi_pump_messages(ctlr, false);
    }
    wait_for_completion(&done);
    status = message->status;
  }
  message->context = nullptr;
  return status;
}

}  // namespace

int spi_async(spi_device *spi, spi_message *message) {
  spi_controller *ctlr = spi->controller;
  int ret = __spi_validate(spi, message);
  if (ret != 0)
    return ret;
  irq_save_guard guard;
  // While somebody holds the bus through spi_bus_lock, others are turned away at once, since this
  // function does not wait. The holder uses spi_async_locked, which skips the test.
  if (ctlr->bus_lock_flag)
    return -EBUSY;
  return __spi_async(spi, message);
}

int spi_async_locked(spi_device *spi, spi_message *message) {
  int ret = __spi_validate(spi, message);
  if (ret != 0)
    return ret;
  irq_save_guard guard;
  return __spi_async(spi, message);
}

int spi_sync(spi_device *spi, spi_message *message) {
  mutex_lock(&spi->controller->bus_lock_mutex);
  int ret = __spi_sync(spi, message);
  mutex_unlock(&spi->controller->bus_lock_mutex);
  return ret;
}

// For the holder of spi_bus_lock: spi_sync would wait for a mutex that the caller itself holds.
int spi_sync_locked(spi_device *spi, spi_message *message) { return __spi_sync(spi, message); }

int spi_bus_lock(spi_controller *ctlr) {
  // Waits for a running spi_sync and then stays held until spi_bus_unlock, so other spi_sync
  // callers block. The flag turns spi_async callers away in the meantime.
  mutex_lock(&ctlr->bus_lock_mutex);
  irq_save_guard guard;
  ctlr->bus_lock_flag = true;
  return 0;
}

int spi_bus_unlock(spi_controller *ctlr) {
  // Cleared while the mutex is still held; in the other order it could wipe the flag of the next
  // holder.
  ctlr->bus_lock_flag = false;
  mutex_unlock(&ctlr->bus_lock_mutex);
  return 0;
}

int spi_write_then_read(spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx) {
  u8 *local_buf;
  const unsigned long long total = static_cast<unsigned long long>(n_tx) + n_rx;
  // For short exchanges the try-lock decides: if the shared buffer is taken, a private one is
  // allocated instead of waiting. The size is tested first, so a long exchange does not take the
  // lock.
  if (total > SPI_BUFSIZ || !mutex_trylock(&spi_shared_buf_lock)) {
    // A sum that does not fit the address space cannot be a buffer.
    if (total > static_cast<size_t>(-1))
      return -ENOMEM;
    size_t size = total > SPI_BUFSIZ ? static_cast<size_t>(total) : SPI_BUFSIZ;
    local_buf = static_cast<u8 *>(kmalloc(size, GFP_KERNEL | GFP_DMA));
    if (!local_buf)
      return -ENOMEM;
  } else {
    local_buf = spi_shared_buf;
  }

  spi_message message;
  spi_transfer x[2] = {};
  spi_message_init(&message);
  if (n_tx) {
    x[0].len = n_tx;
    spi_message_add_tail(&x[0], &message);
  }
  if (n_rx) {
    x[1].len = n_rx;
    spi_message_add_tail(&x[1], &message);
  }
  // The caller's buffers may be unfit for DMA, for instance on the stack, so the data passes
  // through this one: the bytes to send first, the received ones behind them. With 1 byte out and
  // 3 in, reading starts at offset 1.
  memcpy(local_buf, txbuf, n_tx);
  x[0].tx_buf = local_buf;
  x[1].rx_buf = local_buf + n_tx;

  int status = spi_sync(spi, &message);
  if (status == 0)
    memcpy(rxbuf, x[1].rx_buf, n_rx);

  // The pointer tells which kind of buffer was taken, and so whether to unlock or to free.
  if (x[0].tx_buf == spi_shared_buf)
    mutex_unlock(&spi_shared_buf_lock);
  else
    kfree(local_buf);
  return status;
}

int spi_flash_read(spi_device *spi, spi_flash_read_message *msg) {
  spi_controller *ctlr = spi->controller;
  if ((msg->opcode_nbits == SPI_NBITS_DUAL || msg->addr_nbits == SPI_NBITS_DUAL) &&
      !(spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD)))
    return -EINVAL;
  if ((msg->opcode_nbits == SPI_NBITS_QUAD || msg->addr_nbits == SPI_NBITS_QUAD) && !(spi->mode & SPI_TX_QUAD))
    return -EINVAL;
  if (msg->data_nbits == SPI_NBITS_DUAL && !(spi->mode & (SPI_RX_DUAL | SPI_RX_QUAD)))
    return -EINVAL;
  if (msg->data_nbits == SPI_NBITS_QUAD && !(spi->mode & SPI_RX_QUAD))
    return -EINVAL;

  if (!ctlr->spi_flash_read)
    return -EOPNOTSUPP;
  // The same order as in spi_sync, whose pump takes io_mutex with bus_lock_mutex held. The first
  // keeps out a bus holder and spi_sync callers, the second a message that the worker is running.
  mutex_lock(&ctlr->bus_lock_mutex);
  mutex_lock(&ctlr->io_mutex);
  // No controller here reads flash by DMA, so the buffer is never mapped.
  int ret = ctlr->spi_flash_read(spi, msg);
  mutex_unlock(&ctlr->io_mutex);
  mutex_unlock(&ctlr->bus_lock_mutex);
  return ret;
}

// ---- Start-up ---------------------------------------------------------------------

int __init spi_init() {
  // Allocated before the bus exists, since a bound driver may call spi_write_then_read at once.
  // The labels below free it if the bus or the class cannot be registered.
  spi_shared_buf = static_cast<u8 *>(kmalloc(SPI_BUFSIZ, GFP_KERNEL));
  if (!spi_shared_buf)
    return -ENOMEM;
  int status = bus_register(&spi_bus_type);
  if (status < 0)
    goto err0;
  status = class_register(&spi_master_class);
  if (status < 0)
    goto err1;
  return 0;

err1:
  bus_unregister(&spi_bus_type);
err0:
  kfree(spi_shared_buf);
  spi_shared_buf = nullptr;
  return status;
}
postcore_initcall(spi_init);

}  // namespace zavik
