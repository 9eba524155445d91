// The SPI bus: controllers (bus masters) under a bus number, one device per
// chip select made from board information, device drivers bound by name,
// messages of transfers with the controller's queue and pump, and the
// per-controller and per-device statistics.
#pragma once

#include <zavik/completion.h>
#include <zavik/device.h>
#include <zavik/kthread.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/scatterlist.h>
#include <zavik/types.h>

namespace zavik {

struct property_entry;
struct spi_controller;
struct spi_device;
struct spi_message;
struct spi_transfer;
struct spi_flash_read_message;
struct dma_chan;

// One entry of a driver's id table; a table ends with an empty name.
struct spi_device_id {
  char name[32];
  unsigned long driver_data;
};

extern bus_type spi_bus_type;
extern class_ spi_master_class;

// Counters of one controller or one device; changed and read with
// interrupts masked.
inline constexpr int SPI_STATISTICS_HISTO_SIZE = 17;
struct spi_statistics {
  unsigned long messages;
  unsigned long transfers;
  unsigned long errors;
  unsigned long timedout;
  unsigned long spi_sync;
  unsigned long spi_sync_immediate;
  unsigned long spi_async;
  unsigned long long bytes;
  unsigned long long bytes_rx;
  unsigned long long bytes_tx;
  unsigned long transfer_bytes_histo[SPI_STATISTICS_HISTO_SIZE];
  unsigned long transfers_split_maxsize;
};

// Adds one to a counter of both records (either may be NULL).
void spi_statistics_inc_both(spi_statistics *a, spi_statistics *b, unsigned long spi_statistics::*field);
void spi_statistics_add_transfer_stats(spi_statistics *stats, spi_transfer *xfer, spi_controller *ctlr);
// The histogram bucket of a transfer length: 0 for 0 and 1, i for 2^i..2^(i+1)-1, 16 from 65536.
int spi_statistics_histo_bucket(unsigned len);

// Device mode bits.
inline constexpr u16 SPI_CPHA = 0x01;
inline constexpr u16 SPI_CPOL = 0x02;
inline constexpr u16 SPI_MODE_0 = 0;
inline constexpr u16 SPI_MODE_1 = SPI_CPHA;
inline constexpr u16 SPI_MODE_2 = SPI_CPOL;
inline constexpr u16 SPI_MODE_3 = SPI_CPOL | SPI_CPHA;
inline constexpr u16 SPI_CS_HIGH = 0x04;
inline constexpr u16 SPI_LSB_FIRST = 0x08;
inline constexpr u16 SPI_3WIRE = 0x10;
inline constexpr u16 SPI_LOOP = 0x20;
inline constexpr u16 SPI_NO_CS = 0x40;
inline constexpr u16 SPI_READY = 0x80;
inline constexpr u16 SPI_TX_DUAL = 0x100;
inline constexpr u16 SPI_TX_QUAD = 0x200;
inline constexpr u16 SPI_RX_DUAL = 0x400;
inline constexpr u16 SPI_RX_QUAD = 0x800;

// Controller constraint flags.
inline constexpr u16 SPI_MASTER_HALF_DUPLEX = 0x01;
inline constexpr u16 SPI_MASTER_NO_RX = 0x02;
inline constexpr u16 SPI_MASTER_NO_TX = 0x04;
inline constexpr u16 SPI_MASTER_MUST_RX = 0x08;
inline constexpr u16 SPI_MASTER_MUST_TX = 0x10;
inline constexpr u16 SPI_MASTER_GPIO_SS = 0x20;

inline constexpr u32 SPI_BPW_MASK(unsigned bits) { return 1u << (bits - 1); }

struct spi_device {
  device dev;
  spi_controller *controller;
  spi_controller *master;  // the same controller, under its older name
  u32 max_speed_hz;
  u8 chip_select;
  u8 bits_per_word;
  u16 mode;
  int irq;
  void *controller_state;
  void *controller_data;
  char modalias[32];
  int cs_gpio;  // -ENOENT: none
  spi_statistics statistics;
};

inline spi_device *to_spi_device(device *dev) { return dev ? container_of(dev, spi_device, dev) : nullptr; }
inline spi_device *spi_dev_get(spi_device *spi) {
  return spi && get_device(&spi->dev) ? spi : nullptr;
}
inline void spi_dev_put(spi_device *spi) {
  if (spi)
    put_device(&spi->dev);
}
inline void spi_set_drvdata(spi_device *spi, void *data) { dev_set_drvdata(&spi->dev, data); }
inline void *spi_get_drvdata(spi_device *spi) { return dev_get_drvdata(&spi->dev); }

struct spi_driver {
  const spi_device_id *id_table;
  int (*probe)(spi_device *spi);
  int (*remove)(spi_device *spi);
  void (*shutdown)(spi_device *spi);
  device_driver driver;
};

inline spi_driver *to_spi_driver(device_driver *drv) { return drv ? container_of(drv, spi_driver, driver) : nullptr; }
[[nodiscard]] int __spi_register_driver(module *owner, spi_driver *sdrv);
inline int spi_register_driver(spi_driver *sdrv) { return __spi_register_driver(nullptr, sdrv); }
inline void spi_unregister_driver(spi_driver *sdrv) { driver_unregister(&sdrv->driver); }
const spi_device_id *spi_get_device_id(const spi_device *sdev);

struct spi_controller {
  device dev;
  list_head list;
  s16 bus_num;
  u16 num_chipselect;
  u16 mode_bits;
  u32 bits_per_word_mask;
  u32 min_speed_hz;
  u32 max_speed_hz;
  u16 flags;
  bool slave;

  mutex io_mutex;
  mutex bus_lock_mutex;
  bool bus_lock_flag;

  int (*setup)(spi_device *spi);
  int (*transfer)(spi_device *spi, spi_message *mesg);
  void (*cleanup)(spi_device *spi);
  bool (*can_dma)(spi_controller *ctlr, spi_device *spi, spi_transfer *xfer);

  bool queued;
  kthread_worker kworker;
  task_struct *kworker_task;
  kthread_work pump_messages;
  list_head queue;
  spi_message *cur_msg;
  bool idling;
  bool busy;
  bool running;
  bool rt;
  bool cur_msg_prepared;
  bool cur_msg_mapped;
  completion xfer_completion;
  size_t max_dma_len;

  int (*prepare_transfer_hardware)(spi_controller *ctlr);
  int (*transfer_one_message)(spi_controller *ctlr, spi_message *mesg);
  int (*unprepare_transfer_hardware)(spi_controller *ctlr);
  int (*prepare_message)(spi_controller *ctlr, spi_message *message);
  int (*unprepare_message)(spi_controller *ctlr, spi_message *message);
  int (*slave_abort)(spi_controller *ctlr);
  int (*spi_flash_read)(spi_device *spi, spi_flash_read_message *msg);
  bool (*spi_flash_can_dma)(spi_device *spi, spi_flash_read_message *msg);
  bool (*flash_read_supported)(spi_device *spi);
  void (*set_cs)(spi_device *spi, bool enable);
  int (*transfer_one)(spi_controller *ctlr, spi_device *spi, spi_transfer *transfer);
  void (*handle_err)(spi_controller *ctlr, spi_message *message);

  int *cs_gpios;
  spi_statistics statistics;
  dma_chan *dma_tx;
  dma_chan *dma_rx;
  void *dummy_rx;
  void *dummy_tx;
  // Sizes of the two scratch buffers, so they grow only when needed.
  size_t dummy_rx_len;
  size_t dummy_tx_len;
};

using spi_master = spi_controller;

inline void spi_controller_set_devdata(spi_controller *ctlr, void *data) { dev_set_drvdata(&ctlr->dev, data); }
inline void *spi_controller_get_devdata(spi_controller *ctlr) { return dev_get_drvdata(&ctlr->dev); }
inline void *spi_master_get_devdata(spi_controller *ctlr) { return dev_get_drvdata(&ctlr->dev); }
inline spi_controller *spi_controller_get(spi_controller *ctlr) {
  return ctlr && get_device(&ctlr->dev) ? ctlr : nullptr;
}
inline void spi_controller_put(spi_controller *ctlr) {
  if (ctlr)
    put_device(&ctlr->dev);
}
inline spi_controller *spi_master_get(spi_controller *ctlr) { return spi_controller_get(ctlr); }
inline void spi_master_put(spi_controller *ctlr) { spi_controller_put(ctlr); }

// Controllers. The allocation carries `size` bytes of driver state behind
// the record; the caller holds one reference.
spi_controller *__spi_alloc_controller(device *host, unsigned int size, bool slave);
inline spi_controller *spi_alloc_master(device *host, unsigned int size) {
  return __spi_alloc_controller(host, size, false);
}
spi_controller *__devm_spi_alloc_controller(device *host, unsigned int size, bool slave);
[[nodiscard]] int spi_register_controller(spi_controller *ctlr);
[[nodiscard]] int devm_spi_register_controller(device *dev, spi_controller *ctlr);
void spi_unregister_controller(spi_controller *ctlr);
inline int spi_register_master(spi_controller *ctlr) { return spi_register_controller(ctlr); }
inline void spi_unregister_master(spi_controller *ctlr) { spi_unregister_controller(ctlr); }
int spi_controller_suspend(spi_controller *ctlr);
int spi_controller_resume(spi_controller *ctlr);
// The controller of that bus number with a reference the caller drops, or NULL.
spi_controller *spi_busnum_to_master(u16 bus_num);

// Queue hooks for controller drivers.
spi_message *spi_get_next_queued_message(spi_controller *ctlr);
void spi_finalize_current_message(spi_controller *ctlr);
void spi_finalize_current_transfer(spi_controller *ctlr);

// One segment of a message.
struct spi_transfer {
  const void *tx_buf;
  void *rx_buf;
  unsigned len;
  u32 tx_dma;
  u32 rx_dma;
  sg_table tx_sg;
  sg_table rx_sg;
  unsigned cs_change : 1;
  unsigned tx_nbits : 3;
  unsigned rx_nbits : 3;
  u8 bits_per_word;
  u16 delay_usecs;
  u32 speed_hz;
  list_head transfer_list;
};

inline constexpr unsigned SPI_NBITS_SINGLE = 1;
inline constexpr unsigned SPI_NBITS_DUAL = 2;
inline constexpr unsigned SPI_NBITS_QUAD = 4;

// One transaction on one device; the caller owns it until it completes.
struct spi_message {
  list_head transfers;
  spi_device *spi;
  void (*complete)(void *context);
  void *context;
  unsigned frame_length;
  unsigned actual_length;
  int status;
  list_head queue;
  void *state;
  list_head resources;
};

inline void spi_message_init_no_memset(spi_message *m) {
  INIT_LIST_HEAD(&m->transfers);
  INIT_LIST_HEAD(&m->resources);
}
inline void spi_message_init(spi_message *m) {
  *m = spi_message{};
  spi_message_init_no_memset(m);
}
inline void spi_message_add_tail(spi_transfer *t, spi_message *m) { list_add_tail(&t->transfer_list, &m->transfers); }
inline void spi_transfer_del(spi_transfer *t) { list_del(&t->transfer_list); }
// Builds m from an array of transfers.
inline void spi_message_init_with_transfers(spi_message *m, spi_transfer *xfers, unsigned num_xfers) {
  spi_message_init(m);
  for (unsigned i = 0; i < num_xfers; ++i)
    spi_message_add_tail(&xfers[i], m);
}

// Message resources, released newest first when the message ends.
using spi_res_release_t = void (*)(spi_controller *ctlr, spi_message *msg, void *res);
void *spi_res_alloc(spi_device *spi, spi_res_release_t release, size_t size, gfp_t gfp);
void spi_res_add(spi_message *message, void *res);
void spi_res_free(void *res);
void spi_res_release(spi_controller *ctlr, spi_message *message);

// The record of one replacement of a run of transfers.
struct spi_replaced_transfers {
  spi_res_release_t release;
  void *extradata;
  list_head replaced_transfers;
  list_head *replaced_after;
  size_t inserted;
  spi_transfer inserted_transfers[];
};
spi_replaced_transfers *spi_replace_transfers(spi_message *msg, spi_transfer *xfer_first, size_t remove,
                                              size_t insert, spi_res_release_t release, size_t extradatasize,
                                              gfp_t gfp);
enum dma_data_direction : int;
// Maps one transfer buffer for the device into sgt, in pieces the device
// and the controller can take; spi_unmap_buf undoes it (nothing when unmapped).
[[nodiscard]] int spi_map_buf(spi_controller *ctlr, device *dev, sg_table *sgt, void *buf, size_t len,
                              dma_data_direction dir);
void spi_unmap_buf(spi_controller *ctlr, device *dev, sg_table *sgt, dma_data_direction dir);
[[nodiscard]] int spi_split_transfers_maxsize(spi_controller *ctlr, spi_message *msg, size_t maxsize, gfp_t gfp);

// Devices.
[[nodiscard]] int spi_setup(spi_device *spi);
[[nodiscard]] int spi_async(spi_device *spi, spi_message *message);
[[nodiscard]] int spi_async_locked(spi_device *spi, spi_message *message);
[[nodiscard]] int spi_sync(spi_device *spi, spi_message *message);
[[nodiscard]] int spi_sync_locked(spi_device *spi, spi_message *message);
int spi_bus_lock(spi_controller *ctlr);
int spi_bus_unlock(spi_controller *ctlr);

// A message of the given transfers, sent synchronously.
inline int spi_sync_transfer(spi_device *spi, spi_transfer *xfers, unsigned num_xfers) {
  spi_message msg;
  spi_message_init_with_transfers(&msg, xfers, num_xfers);
  return spi_sync(spi, &msg);
}
inline int spi_write(spi_device *spi, const void *buf, size_t len) {
  spi_transfer t{};
  t.tx_buf = buf;
  t.len = static_cast<unsigned>(len);
  return spi_sync_transfer(spi, &t, 1);
}
inline int spi_read(spi_device *spi, void *buf, size_t len) {
  spi_transfer t{};
  t.rx_buf = buf;
  t.len = static_cast<unsigned>(len);
  return spi_sync_transfer(spi, &t, 1);
}

// Sends n_tx bytes, then clocks in n_rx, in one message; 0 or a negative error.
inline constexpr unsigned SPI_BUFSIZ = 32;
[[nodiscard]] int spi_write_then_read(spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx);

// A direct flash read through the controller's window.
struct spi_flash_read_message {
  void *buf;
  u64 from;
  size_t len;
  size_t retlen;
  u8 read_opcode;
  u8 addr_width;
  u8 dummy_bytes;
  u8 opcode_nbits;
  u8 addr_nbits;
  u8 data_nbits;
  sg_table rx_sg;
  bool cur_msg_mapped;
};
[[nodiscard]] int spi_flash_read(spi_device *spi, spi_flash_read_message *msg);
inline bool spi_flash_read_supported(spi_device *spi) {
  return spi->controller->spi_flash_read &&
         (!spi->controller->flash_read_supported || spi->controller->flash_read_supported(spi));
}

// Static description of one device, given by board code.
struct spi_board_info {
  char modalias[32];
  const void *platform_data;
  const property_entry *properties;
  void *controller_data;
  int irq;
  u32 max_speed_hz;
  u16 bus_num;
  u16 chip_select;
  u16 mode;
};

[[nodiscard]] int spi_register_board_info(const spi_board_info *info, unsigned n);

spi_device *spi_alloc_device(spi_controller *ctlr);
[[nodiscard]] int spi_add_device(spi_device *spi);
spi_device *spi_new_device(spi_controller *ctlr, const spi_board_info *chip);
void spi_unregister_device(spi_device *spi);

// Sets up the core (a postcore initcall): bounce buffer, bus type, class.
int spi_init();

// Drives a device's chip select (logical enable; the mode's CS_HIGH bit and
// the line's sense are applied here).
void spi_set_cs(spi_device *spi, bool enable);

}  // namespace zavik
