// The I2C bus: adapters (bus drivers), clients (chips at one address),
// client drivers, message transfers and the SMBus transactions built on them.
#pragma once

#include <zavik/completion.h>
#include <zavik/device.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/rtmutex.h>
#include <zavik/rwsem.h>
#include <zavik/types.h>

namespace zavik {

struct i2c_adapter;
struct i2c_client;
struct i2c_driver;
struct irq_domain;
struct property_entry;
struct resource;
struct module;

inline constexpr int I2C_NAME_SIZE = 20;

// One segment of a transfer.
struct i2c_msg {
  u16 addr;
  u16 flags;
  u16 len;
  u8 *buf;
};
inline constexpr u16 I2C_M_RD = 0x0001;
inline constexpr u16 I2C_M_TEN = 0x0010;
inline constexpr u16 I2C_M_RECV_LEN = 0x0400;  // the first received byte is a count to add
inline constexpr u16 I2C_M_NO_RD_ACK = 0x0800;
inline constexpr u16 I2C_M_IGNORE_NAK = 0x1000;
inline constexpr u16 I2C_M_REV_DIR_ADDR = 0x2000;
inline constexpr u16 I2C_M_NOSTART = 0x4000;
inline constexpr u16 I2C_M_STOP = 0x8000;

// Capability bits.
inline constexpr u32 I2C_FUNC_I2C = 0x00000001;
inline constexpr u32 I2C_FUNC_10BIT_ADDR = 0x00000002;
inline constexpr u32 I2C_FUNC_SMBUS_PEC = 0x00000008;
inline constexpr u32 I2C_FUNC_SMBUS_QUICK = 0x00010000;
inline constexpr u32 I2C_FUNC_SMBUS_READ_BYTE = 0x00020000;
inline constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE = 0x00040000;
inline constexpr u32 I2C_FUNC_SMBUS_READ_BYTE_DATA = 0x00080000;
inline constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE_DATA = 0x00100000;
inline constexpr u32 I2C_FUNC_SMBUS_READ_WORD_DATA = 0x00200000;
inline constexpr u32 I2C_FUNC_SMBUS_READ_I2C_BLOCK = 0x04000000;
inline constexpr u32 I2C_FUNC_SMBUS_HOST_NOTIFY = 0x10000000;
inline constexpr u32 I2C_FUNC_SMBUS_BYTE = I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE;

// SMBus transactions.
inline constexpr u8 I2C_SMBUS_WRITE = 0;
inline constexpr u8 I2C_SMBUS_READ = 1;
inline constexpr int I2C_SMBUS_QUICK = 0;
inline constexpr int I2C_SMBUS_BYTE = 1;
inline constexpr int I2C_SMBUS_BYTE_DATA = 2;
inline constexpr int I2C_SMBUS_WORD_DATA = 3;
inline constexpr int I2C_SMBUS_PROC_CALL = 4;
inline constexpr int I2C_SMBUS_BLOCK_DATA = 5;
inline constexpr int I2C_SMBUS_I2C_BLOCK_BROKEN = 6;
inline constexpr int I2C_SMBUS_BLOCK_PROC_CALL = 7;
inline constexpr int I2C_SMBUS_I2C_BLOCK_DATA = 8;
inline constexpr int I2C_SMBUS_BLOCK_MAX = 32;

union i2c_smbus_data {
  u8 byte;
  u16 word;
  u8 block[I2C_SMBUS_BLOCK_MAX + 2];  // length, data, room for the PEC byte
};

struct i2c_algorithm {
  // Messages done or a negative error; -EAGAIN: arbitration lost.
  int (*master_xfer)(i2c_adapter *adap, i2c_msg *msgs, int num);
  int (*smbus_xfer)(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command, int size,
                    i2c_smbus_data *data);
  u32 (*functionality)(i2c_adapter *adap);
};

inline constexpr unsigned I2C_LOCK_ROOT_ADAPTER = 1;
inline constexpr unsigned I2C_LOCK_SEGMENT = 2;
struct i2c_lock_operations {
  void (*lock_bus)(i2c_adapter *adap, unsigned int flags);
  int (*trylock_bus)(i2c_adapter *adap, unsigned int flags);
  void (*unlock_bus)(i2c_adapter *adap, unsigned int flags);
};

inline constexpr u32 I2C_AQ_COMB = 0x01;
inline constexpr u32 I2C_AQ_COMB_WRITE_FIRST = 0x02;
inline constexpr u32 I2C_AQ_COMB_READ_SECOND = 0x04;
inline constexpr u32 I2C_AQ_COMB_SAME_ADDR = 0x08;
inline constexpr u32 I2C_AQ_NO_CLK_STRETCH = 0x10;
struct i2c_adapter_quirks {
  u64 flags;
  int max_num_msgs;
  u16 max_write_len;
  u16 max_read_len;
  u16 max_comb_1st_msg_len;
  u16 max_comb_2nd_msg_len;
};

struct i2c_bus_recovery_info {
  int (*recover_bus)(i2c_adapter *adap);
  int (*get_scl)(i2c_adapter *adap);
  void (*set_scl)(i2c_adapter *adap, int val);
  int (*get_sda)(i2c_adapter *adap);
  void (*prepare_recovery)(i2c_adapter *adap);
  void (*unprepare_recovery)(i2c_adapter *adap);
  int scl_gpio;
  int sda_gpio;
};
int i2c_recover_bus(i2c_adapter *adap);
int i2c_generic_scl_recovery(i2c_adapter *adap);
int i2c_generic_gpio_recovery(i2c_adapter *adap);

// Adapter classes (detection).
inline constexpr u32 I2C_CLASS_HWMON = 0x01;
inline constexpr u32 I2C_CLASS_SPD = 0x80;
inline constexpr u32 I2C_CLASS_DEPRECATED = 0x100;

struct i2c_adapter {
  module *owner;
  u32 class_;
  const i2c_algorithm *algo;
  void *algo_data;
  const i2c_lock_operations *lock_ops;
  rt_mutex bus_lock;
  rt_mutex mux_lock;
  int timeout;  // ticks
  int retries;
  device dev;
  int nr;
  char name[48];
  completion dev_released;
  mutex userspace_clients_lock;
  list_head userspace_clients;
  i2c_bus_recovery_info *bus_recovery_info;
  const i2c_adapter_quirks *quirks;
  irq_domain *host_notify_domain;
};
inline i2c_adapter *to_i2c_adapter(device *d) { return container_of(d, i2c_adapter, dev); }
inline void *i2c_get_adapdata(const i2c_adapter *adap) { return dev_get_drvdata(&adap->dev); }
inline void i2c_set_adapdata(i2c_adapter *adap, void *data) { dev_set_drvdata(&adap->dev, data); }
inline int i2c_adapter_id(const i2c_adapter *adap) { return adap->nr; }

// Client flags.
inline constexpr u16 I2C_CLIENT_PEC = 0x04;
inline constexpr u16 I2C_CLIENT_TEN = 0x10;
inline constexpr u16 I2C_CLIENT_SLAVE = 0x20;
inline constexpr u16 I2C_CLIENT_HOST_NOTIFY = 0x40;
inline constexpr u16 I2C_CLIENT_WAKE = 0x80;
inline constexpr u16 I2C_CLIENT_SCCB = 0x9000;
inline constexpr u16 I2C_ADDR_OFFSET_TEN_BIT = 0xa000;
inline constexpr u16 I2C_ADDR_OFFSET_SLAVE = 0x1000;
inline constexpr unsigned short I2C_CLIENT_END = 0xfffe;

struct i2c_client {
  unsigned short flags;
  unsigned short addr;
  char name[I2C_NAME_SIZE];
  i2c_adapter *adapter;
  device dev;
  int irq;
  list_head detected;
};
inline i2c_client *to_i2c_client(device *d) { return container_of(d, i2c_client, dev); }
inline void *i2c_get_clientdata(const i2c_client *c) { return dev_get_drvdata(&c->dev); }
inline void i2c_set_clientdata(i2c_client *c, void *data) { dev_set_drvdata(&c->dev, data); }

struct i2c_device_id {
  char name[I2C_NAME_SIZE];
  unsigned long driver_data;
};

struct i2c_board_info {
  char type[I2C_NAME_SIZE];
  unsigned short flags;
  unsigned short addr;
  void *platform_data;
  void *archdata;
  void *of_node;
  void *fwnode;
  const property_entry *properties;
  const resource *resources;
  unsigned int num_resources;
  int irq;
};

struct i2c_driver {
  unsigned int class_;
  int (*attach_adapter)(i2c_adapter *adap);
  int (*probe)(i2c_client *client, const i2c_device_id *id);
  int (*remove)(i2c_client *client);
  int (*probe_new)(i2c_client *client);
  void (*shutdown)(i2c_client *client);
  void (*alert)(i2c_client *client, unsigned int data);
  int (*command)(i2c_client *client, unsigned int cmd, void *arg);
  device_driver driver;
  const i2c_device_id *id_table;
  int (*detect)(i2c_client *client, i2c_board_info *info);
  const unsigned short *address_list;
  list_head clients;
  bool disable_i2c_core_irq_mapping;
};
inline i2c_driver *to_i2c_driver(device_driver *d) { return container_of(d, i2c_driver, driver); }

extern bus_type i2c_bus_type;
extern const device_type i2c_adapter_type;
extern const device_type i2c_client_type;
extern int __i2c_first_dynamic_bus_num;
extern rw_semaphore __i2c_board_lock;
extern list_head __i2c_board_list;

struct i2c_devinfo {
  list_head list;
  int busnum;
  i2c_board_info board_info;
};
// Adds static board entries for bus `busnum`; they are created when that
// adapter registers. 0 or -ENOMEM.
int i2c_register_board_info(int busnum, const i2c_board_info *info, unsigned len);

[[nodiscard]] int i2c_add_adapter(i2c_adapter *adap);
[[nodiscard]] int i2c_add_numbered_adapter(i2c_adapter *adap);
void i2c_del_adapter(i2c_adapter *adap);
[[nodiscard]] int i2c_register_driver(module *owner, i2c_driver *driver);
inline int i2c_add_driver(i2c_driver *driver) { return i2c_register_driver(nullptr, driver); }
void i2c_del_driver(i2c_driver *driver);

i2c_client *i2c_new_device(i2c_adapter *adap, const i2c_board_info *info);
i2c_client *i2c_new_dummy(i2c_adapter *adap, u16 address);
i2c_client *i2c_new_secondary_device(i2c_client *client, const char *name, u16 default_addr);
i2c_client *i2c_new_probed_device(i2c_adapter *adap, i2c_board_info *info, const unsigned short *addr_list,
                                  int (*probe)(i2c_adapter *adap, unsigned short addr));
void i2c_unregister_device(i2c_client *client);
i2c_client *i2c_use_client(i2c_client *client);
void i2c_release_client(i2c_client *client);
i2c_client *i2c_verify_client(device *dev);
i2c_adapter *i2c_verify_adapter(device *dev);
i2c_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(i2c_adapter *adap);
int i2c_for_each_dev(void *data, int (*fn)(device *dev, void *data));
void i2c_clients_command(i2c_adapter *adap, unsigned int cmd, void *arg);
const i2c_device_id *i2c_match_id(const i2c_device_id *id, const i2c_client *client);
int i2c_probe_func_quick_read(i2c_adapter *adap, unsigned short addr);
int i2c_handle_smbus_host_notify(i2c_adapter *adap, unsigned short addr);
inline unsigned i2c_adapter_depth(i2c_adapter *) { return 0; }

struct i2c_timings {
  u32 bus_freq_hz;
  u32 scl_rise_ns;
  u32 scl_fall_ns;
  u32 scl_int_delay_ns;
  u32 sda_fall_ns;
};
void i2c_parse_fw_timings(device *dev, i2c_timings *t, bool use_defaults);
int i2c_transfer_trace_reg();
void i2c_transfer_trace_unreg();

// Bus locking through the adapter's lock operations.
inline void i2c_lock_bus(i2c_adapter *adap, unsigned flags) { adap->lock_ops->lock_bus(adap, flags); }
inline int i2c_trylock_bus(i2c_adapter *adap, unsigned flags) { return adap->lock_ops->trylock_bus(adap, flags); }
inline void i2c_unlock_bus(i2c_adapter *adap, unsigned flags) { adap->lock_ops->unlock_bus(adap, flags); }

u32 i2c_get_functionality(i2c_adapter *adap);
inline bool i2c_check_functionality(i2c_adapter *adap, u32 func) { return (func & i2c_get_functionality(adap)) == func; }

// Transfers: messages done or a negative error.
int i2c_transfer(i2c_adapter *adap, i2c_msg *msgs, int num);
int __i2c_transfer(i2c_adapter *adap, i2c_msg *msgs, int num);
int i2c_master_send(const i2c_client *client, const char *buf, int count);
int i2c_master_recv(const i2c_client *client, char *buf, int count);

// SMBus.
u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count);
s32 i2c_smbus_xfer(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command, int protocol,
                   i2c_smbus_data *data);
s32 i2c_smbus_read_byte(const i2c_client *client);
s32 i2c_smbus_write_byte(const i2c_client *client, u8 value);
s32 i2c_smbus_read_byte_data(const i2c_client *client, u8 command);
s32 i2c_smbus_write_byte_data(const i2c_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const i2c_client *client, u8 command);
s32 i2c_smbus_write_word_data(const i2c_client *client, u8 command, u16 value);
s32 i2c_smbus_read_block_data(const i2c_client *client, u8 command, u8 *values);
s32 i2c_smbus_write_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data(const i2c_client *client, u8 command, u8 length, u8 *values);
s32 i2c_smbus_write_i2c_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client *client, u8 command, u8 length, u8 *values);

// Core start: the bus and the "dummy" driver.
int i2c_init();

}  // namespace zavik
