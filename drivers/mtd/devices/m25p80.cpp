// SPI flash on an SPI bus: the "m25p80" driver lays each flash command out
// as an SPI message (or a window read when the controller offers one),
// scans the chip and registers it with the board's partitions.
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/partitions.h>
#include <zavik/mtd/spi-nor.h>
#include <zavik/slab.h>
#include <zavik/spi/spi.h>
#include <zavik/string.h>

namespace zavik {

namespace {

constexpr int MAX_CMD_SIZE = 6;

struct m25p {
  spi_device *spi;
  spi_nor nor;
  u8 command[MAX_CMD_SIZE];
};

m25p *nor_to_flash(spi_nor *nor) { return static_cast<m25p *>(nor->priv); }

int m25p80_read_reg(spi_nor *nor, u8 code, u8 *val, int len) {
  m25p *flash = nor_to_flash(nor);
  int ret = spi_write_then_read(flash->spi, &code, 1, val, static_cast<unsigned>(len));
  if (ret < 0)
    dev_err(&flash->spi->dev, "error %d reading %x\n", ret, code);
  return ret < 0 ? ret : 0;
}

void m25p_addr2cmd(spi_nor *nor, u64 addr, u8 *cmd) {
  u32 a = static_cast<u32>(addr);
  for (int i = 0; i < nor->addr_width; i++)
    cmd[i + 1] = static_cast<u8>(a >> (8 * (nor->addr_width - 1 - i)));
}

int m25p_cmdsz(spi_nor *nor) { return 1 + nor->addr_width; }

int m25p80_write_reg(spi_nor *nor, u8 opcode, u8 *buf, int len) {
  m25p *flash = nor_to_flash(nor);
  flash->command[0] = opcode;
  if (buf)
    memcpy(&flash->command[1], buf, static_cast<size_t>(len));
  return spi_write(flash->spi, flash->command, static_cast<size_t>(len) + 1);
}

// The command bytes at the opcode width, split when the address goes at another width.
int add_command(spi_transfer *t, spi_message *m, const u8 *cmd, unsigned cmd_sz, u32 proto) {
  unsigned inst = spi_nor_get_protocol_inst_nbits(proto), addr = spi_nor_get_protocol_addr_nbits(proto);
  int n = 0;
  t[n].tx_buf = cmd;
  t[n].tx_nbits = inst & 7;
  t[n].len = cmd_sz;
  if (addr != inst && cmd_sz > 1) {
    t[n].len = 1;
    spi_message_add_tail(&t[n++], m);
    t[n].tx_buf = cmd + 1;
    t[n].tx_nbits = addr & 7;
    t[n].len = cmd_sz - 1;
  }
  spi_message_add_tail(&t[n++], m);
  return n;
}

ssize_t m25p80_write(spi_nor *nor, s64 to, size_t len, const u8 *buf) {
  m25p *flash = nor_to_flash(nor);
  unsigned cmd_sz = static_cast<unsigned>(m25p_cmdsz(nor));
  if (nor->program_opcode == 0xad && nor->sst_write_second)
    cmd_sz = 1;
  flash->command[0] = nor->program_opcode;
  m25p_addr2cmd(nor, static_cast<u64>(to), flash->command);
  spi_transfer t[3] = {};
  spi_message m;
  spi_message_init(&m);
  int n = add_command(t, &m, flash->command, cmd_sz, nor->write_proto);
  t[n].tx_buf = buf;
  t[n].tx_nbits = spi_nor_get_protocol_data_nbits(nor->write_proto) & 7;
  t[n].len = static_cast<unsigned>(len);
  spi_message_add_tail(&t[n], &m);
  int ret = spi_sync(flash->spi, &m);
  if (ret)
    return ret;
  ssize_t done = static_cast<ssize_t>(m.actual_length) - static_cast<ssize_t>(cmd_sz);
  return done < 0 ? -EIO : done;
}

ssize_t m25p80_read(spi_nor *nor, s64 from, size_t len, u8 *buf) {
  m25p *flash = nor_to_flash(nor);
  spi_device *spi = flash->spi;
  unsigned addr_nbits = spi_nor_get_protocol_addr_nbits(nor->read_proto);
  unsigned dummy = nor->read_dummy * addr_nbits / 8;

  if (spi_flash_read_supported(spi)) {
    spi_flash_read_message msg = {};
    msg.buf = buf;
    msg.from = static_cast<u64>(from);
    msg.len = len;
    msg.read_opcode = nor->read_opcode;
    msg.addr_width = nor->addr_width;
    msg.dummy_bytes = static_cast<u8>(dummy);
    msg.opcode_nbits = static_cast<u8>(spi_nor_get_protocol_inst_nbits(nor->read_proto));
    msg.addr_nbits = static_cast<u8>(addr_nbits);
    msg.data_nbits = static_cast<u8>(spi_nor_get_protocol_data_nbits(nor->read_proto));
    int ret = spi_flash_read(spi, &msg);
    if (ret != -EOPNOTSUPP) {
      if (ret < 0)
        return ret;
      return static_cast<ssize_t>(msg.retlen);
    }
  }

  unsigned cmd_sz = static_cast<unsigned>(m25p_cmdsz(nor)) + dummy;
  if (cmd_sz > MAX_CMD_SIZE)
    return -EINVAL;
  flash->command[0] = nor->read_opcode;
  m25p_addr2cmd(nor, static_cast<u64>(from), flash->command);
  memset(flash->command + m25p_cmdsz(nor), 0xff, dummy);
  spi_transfer t[3] = {};
  spi_message m;
  spi_message_init(&m);
  int n = add_command(t, &m, flash->command, cmd_sz, nor->read_proto);
  t[n].rx_buf = buf;
  t[n].rx_nbits = spi_nor_get_protocol_data_nbits(nor->read_proto) & 7;
  t[n].len = static_cast<unsigned>(len);
  spi_message_add_tail(&t[n], &m);
  int ret = spi_sync(spi, &m);
  if (ret)
    return ret;
  ssize_t done = static_cast<ssize_t>(m.actual_length) - static_cast<ssize_t>(cmd_sz);
  return done < 0 ? -EIO : done;
}

int m25p_probe(spi_device *spi) {
  auto *data = static_cast<const flash_platform_data *>(spi->dev.platform_data);
  auto *flash = static_cast<m25p *>(devm_kzalloc(&spi->dev, sizeof(m25p), GFP_KERNEL));
  if (!flash)
    return -ENOMEM;
  spi_nor *nor = &flash->nor;
  nor->read = m25p80_read;
  nor->write = m25p80_write;
  nor->write_reg = m25p80_write_reg;
  nor->read_reg = m25p80_read_reg;
  nor->dev = &spi->dev;
  nor->mtd.dev.of_node = spi->dev.of_node;
  nor->priv = flash;
  spi_set_drvdata(spi, flash);
  flash->spi = spi;

  u32 hwcaps = SNOR_HWCAPS_READ | SNOR_HWCAPS_READ_FAST | SNOR_HWCAPS_PP;
  if (spi->mode & SPI_RX_QUAD) {
    hwcaps |= SNOR_HWCAPS_READ_1_1_4;
    if (spi->mode & SPI_TX_QUAD)
      hwcaps |= SNOR_HWCAPS_READ_1_4_4 | SNOR_HWCAPS_PP_1_1_4 | SNOR_HWCAPS_PP_1_4_4;
  } else if (spi->mode & SPI_RX_DUAL) {
    hwcaps |= SNOR_HWCAPS_READ_1_1_2;
    if (spi->mode & SPI_TX_DUAL)
      hwcaps |= SNOR_HWCAPS_READ_1_2_2;
  }
  if (data && data->name)
    nor->mtd.name = data->name;

  const char *flash_name;
  if (data && data->type)
    flash_name = data->type;
  else if (!strcmp(spi->modalias, "spi-nor"))
    flash_name = nullptr;
  else
    flash_name = spi->modalias;

  int ret = spi_nor_scan(nor, flash_name, hwcaps);
  if (ret)
    return ret;
  return mtd_device_parse_register(&nor->mtd, data ? data->part_probe_types : nullptr, nullptr,
                                   data ? data->parts : nullptr, data ? static_cast<int>(data->nr_parts) : 0);
}

int m25p_remove(spi_device *spi) {
  auto *flash = static_cast<m25p *>(spi_get_drvdata(spi));
  return mtd_device_unregister(&flash->nor.mtd);
}

const spi_device_id m25p_ids[] = {
    {"spi-nor", 0},
    {"s25sl064a", 0},   {"w25x16", 0},     {"m25p10", 0},      {"m25px64", 0},     {"at25df321a", 0},
    {"at25df641", 0},   {"at26df081a", 0}, {"mx25l4005a", 0},  {"mx25l1606e", 0},  {"mx25l6405d", 0},
    {"mx25l12805d", 0}, {"mx25l25635e", 0}, {"mx66l51235l", 0}, {"n25q064", 0},    {"n25q128a11", 0},
    {"n25q128a13", 0},  {"n25q512a", 0},   {"s25fl256s1", 0},  {"s25fl512s", 0},   {"s25sl12801", 0},
    {"s25fl008k", 0},   {"s25fl064k", 0},  {"sst25vf040b", 0}, {"sst25vf016b", 0}, {"sst25vf032b", 0},
    {"sst25wf040", 0},  {"m25p40", 0},     {"m25p80", 0},      {"m25p16", 0},      {"m25p32", 0},
    {"m25p64", 0},      {"m25p128", 0},    {"w25x80", 0},      {"w25x32", 0},      {"w25q32", 0},
    {"w25q32dw", 0},    {"w25q80bl", 0},   {"w25q128", 0},     {"w25q256", 0},     {"m25p05-nonjedec", 0},
    {"m25p10-nonjedec", 0}, {"m25p20-nonjedec", 0}, {"m25p40-nonjedec", 0}, {"m25p80-nonjedec", 0},
    {"m25p16-nonjedec", 0}, {"m25p32-nonjedec", 0}, {"m25p64-nonjedec", 0}, {"m25p128-nonjedec", 0},
    {"mr25h256", 0},    {"mr25h10", 0},    {"mr25h40", 0},
    {},
};

spi_driver m25p80_driver = {
    .id_table = m25p_ids,
    .probe = m25p_probe,
    .remove = m25p_remove,
    .driver = {.name = "m25p80"},
};

}  // namespace

__init int m25p80_driver_init() { return spi_register_driver(&m25p80_driver); }

#if defined(ZAVIK_TARGET)
// After the MTD start-up.
__define_initcall_ordered(m25p80_driver_init, 6, "423");
#endif

}  // namespace zavik
