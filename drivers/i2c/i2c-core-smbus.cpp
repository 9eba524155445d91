// SMBus transactions: the client helpers, the native path with its
// arbitration retries, and the emulation over one or two plain messages
// with the packet error code (CRC-8, polynomial 0x07) added and checked.
#include <zavik/i2c/i2c.h>

#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Carries out SMBus transactions for client drivers. The helpers at the end pack their arguments
// into an i2c_smbus_data and go through i2c_smbus_xfer, which tries the adapter's own smbus_xfer
// under the bus lock and falls back to emulation when that is missing or answers -EOPNOTSUPP.
// Emulation builds one or two messages in stack buffers, sends them with i2c_transfer and unpacks
// the reply into the caller's data. When error checking applies, the code is appended to a lone
// write or checked at the end of a read.
constexpr u16 POLY = 0x1070u << 3;

// Takes the input byte in the high half and leaves the remainder there after eight shifts. The
// polynomial is aligned with bit 15, so 0x0100 shifts up to 0x8000, becomes 0x0380 after the XOR
// and 0x0700 after the last shift, giving 0x07.
u8 crc8(u16 data) {
  for (int i = 0; i < 8; i++) {
    if (data & 0x8000)
      data = static_cast<u16>(data ^ POLY);
    data = static_cast<u16>(data << 1);
  }
  return static_cast<u8>(data >> 8);
}

// The address sits in the upper seven bits and the direction in bit 0: 0x50 gives 0xa0 for a write
// and 0xa1 for a read.
u8 i2c_8bit_addr_from_msg(const i2c_msg *msg) {
  return static_cast<u8>((msg->addr << 1) | (msg->flags & I2C_M_RD ? 1 : 0));
}

// The code over the address byte and the message's bytes.
u8 i2c_smbus_msg_pec(u8 pec, const i2c_msg *msg) {
  u8 addr = i2c_8bit_addr_from_msg(msg);
  pec = i2c_smbus_pec(pec, &addr, 1);
  return i2c_smbus_pec(pec, msg->buf, msg->len);
}

void i2c_smbus_add_pec(i2c_msg *msg) {
  // The code is computed before len grows, so it does not cover itself. The buffer needs a spare
  // byte at buf[len].
  msg->buf[msg->len] = i2c_smbus_msg_pec(0, msg);
  msg->len++;
}

// The last byte of a received message is its code; a mismatch is -EBADMSG.
int i2c_smbus_check_pec(u8 cpec, const i2c_msg *msg) {
  // The caller has already taken the code out of len, so buf[len] is the received code and the
  // computation below stops before it.
  const u8 rpec = msg->buf[msg->len];
  cpec = i2c_smbus_msg_pec(cpec, msg);
  if (rpec != cpec) {
    pr_debug("i2c-core: Bad PEC 0x%02x vs. 0x%02x\n", rpec, cpec);
    return -EBADMSG;
  }
  return 0;
}

s32 i2c_smbus_xfer_emulated(i2c_adapter *adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                            int size, i2c_smbus_data *data) {
  // Room for the command, a count, a full block and the error code; msgbuf1 needs the same without
  // the command.
  u8 msgbuf0[I2C_SMBUS_BLOCK_MAX + 3];
  u8 msgbuf1[I2C_SMBUS_BLOCK_MAX + 2];
  // A read normally writes the command, then reads into msgbuf1; the cases below change num where
  // that does not hold.
  int num = read_write == I2C_SMBUS_READ ? 2 : 1;
  i2c_msg msg[2] = {{addr, flags, 1, msgbuf0}, {addr, static_cast<u16>(flags | I2C_M_RD), 0, msgbuf1}};
  bool partial_pec = false;

  msgbuf0[0] = command;
  switch (size) {
    case I2C_SMBUS_QUICK:
      // No data byte at all: the direction bit in the address byte is the whole payload.
      msg[0].len = 0;
      msg[0].flags = static_cast<u16>(flags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0));
      num = 1;
      break;
    case I2C_SMBUS_BYTE:
      // A read has no command phase and lands in msgbuf0. A write sends the command byte as its
      // data, which the default length of 1 covers.
      if (read_write == I2C_SMBUS_READ) {
        msg[0].flags = I2C_M_RD | flags;
        num = 1;
      }
      break;
    case I2C_SMBUS_BYTE_DATA:
      if (read_write == I2C_SMBUS_READ) {
        msg[1].len = 1;
      } else {
        msg[0].len = 2;
        msgbuf0[1] = data->byte;
      }
      break;
    case I2C_SMBUS_WORD_DATA:
      if (read_write == I2C_SMBUS_READ) {
        msg[1].len = 2;
      } else {
        msg[0].len = 3;
        // Low byte first: 0x1234 goes out as 0x34, 0x12.
        msgbuf0[1] = static_cast<u8>(data->word & 0xff);
        msgbuf0[2] = static_cast<u8>(data->word >> 8);
      }
      break;
    case I2C_SMBUS_PROC_CALL:
      num = 2;
      // A process call returns a word whatever direction the caller passed, so the unpacking at
      // the end must run.
      read_write = I2C_SMBUS_READ;
      msg[0].len = 3;
      msg[1].len = 2;
      msgbuf0[1] = static_cast<u8>(data->word & 0xff);
      msgbuf0[2] = static_cast<u8>(data->word >> 8);
      break;
    case I2C_SMBUS_BLOCK_DATA:
      if (read_write == I2C_SMBUS_READ) {
        msg[1].flags |= I2C_M_RECV_LEN;
        msg[1].len = 1;  // the adapter adds the count it reads
      } else {
        // The command and the count add two: a count of 4 makes 6 bytes, and 33 makes 35, which is
        // over the limit.
        msg[0].len = static_cast<u16>(data->block[0] + 2);
        if (msg[0].len > I2C_SMBUS_BLOCK_MAX + 2) {
          dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
          return -EINVAL;
        }
        for (int i = 1; i < msg[0].len; i++)
          msgbuf0[i] = data->block[i - 1];
      }
      break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
      num = 2;
      read_write = I2C_SMBUS_READ;
      if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
        dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
        return -EINVAL;
      }
      msg[0].len = static_cast<u16>(data->block[0] + 2);
      // Starting at block[0] puts the count on the wire ahead of the data.
      for (int i = 1; i < msg[0].len; i++)
        msgbuf0[i] = data->block[i - 1];
      msg[1].flags |= I2C_M_RECV_LEN;
      msg[1].len = 1;
      break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
      if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
        dev_err(&adapter->dev, "Invalid block %s size %d\n", read_write == I2C_SMBUS_READ ? "read" : "write",
                data->block[0]);
        return -EINVAL;
      }
      if (read_write == I2C_SMBUS_READ) {
        // The count does not travel on the wire here; the caller's block[0] fixes how much to
        // read.
        msg[1].len = data->block[0];
      } else {
        msg[0].len = static_cast<u16>(data->block[0] + 1);
        for (int i = 1; i <= data->block[0]; i++)
          msgbuf0[i] = data->block[i];
      }
      break;
    default:
      dev_err(&adapter->dev, "Unsupported transaction %d\n", size);
      return -EOPNOTSUPP;
  }

  const bool pec = (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
  if (pec) {
    // The first message is a write: its code is sent or carried on.
    if (!(msg[0].flags & I2C_M_RD)) {
      // A lone write ends with its code. With a read to follow nothing is appended, and the
      // write's code seeds the check of the reply instead.
      if (num == 1)
        i2c_smbus_add_pec(&msg[0]);
      else
        partial_pec = true;
    }
    // The last message is a read: one byte more for the code.
    if (msg[num - 1].flags & I2C_M_RD)
      msg[num - 1].len++;
  }

  int status = i2c_transfer(adapter, msg, num);
  if (status < 0)
    return status;

  if (pec && (msg[num - 1].flags & I2C_M_RD)) {
    // Takes the code back out of len. After a block read of 4 bytes len goes from 6 to 5, the
    // count plus the data, and buf[5] is the code.
    msg[num - 1].len--;
    status = i2c_smbus_check_pec(partial_pec ? i2c_smbus_msg_pec(0, &msg[0]) : 0, &msg[num - 1]);
    if (status < 0)
      return status;
  }

  if (read_write == I2C_SMBUS_READ) {
    switch (size) {
      case I2C_SMBUS_BYTE:
        data->byte = msgbuf0[0];
        break;
      case I2C_SMBUS_BYTE_DATA:
        data->byte = msgbuf1[0];
        break;
      case I2C_SMBUS_WORD_DATA:
      case I2C_SMBUS_PROC_CALL:
        data->word = static_cast<u16>(msgbuf1[0] | (msgbuf1[1] << 8));
        break;
      case I2C_SMBUS_I2C_BLOCK_DATA:
        // block[0] still holds the requested length and is left as it was.
        for (int i = 0; i < data->block[0]; i++)
          data->block[i + 1] = msgbuf1[i];
        break;
      case I2C_SMBUS_BLOCK_DATA:
      case I2C_SMBUS_BLOCK_PROC_CALL:
        // The extra one copies the count itself into block[0].
        for (int i = 0; i < msgbuf1[0] + 1; i++)
          data->block[i] = msgbuf1[i];
        break;
    }
  }
  return 0;
}

}  // namespace

u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count) {
  // Passing an earlier result as crc continues the code over several buffers. An empty buffer
  // leaves crc unchanged.
  for (size_t i = 0; i < count; i++)
    crc = crc8(static_cast<u16>((crc ^ p[i]) << 8));
  return crc;
}

s32 i2c_smbus_xfer(i2c_adapter *adapter, u16 addr, unsigned short flags, char read_write, u8 command, int protocol,
                   i2c_smbus_data *data) {
  // Other client flags are dropped so that they do not reach the message flags.
  flags &= I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB;

  if (adapter->algo->smbus_xfer) {
    i2c_lock_bus(adapter, I2C_LOCK_SEGMENT);
    const unsigned long orig_jiffies = jiffies;
    s32 res = 0;
    // With retries at 3 there are up to four calls. Only -EAGAIN repeats, and the timeout is
    // tested between attempts, so it does not cut one short.
    for (int tries = 0; tries <= adapter->retries; tries++) {
      res = adapter->algo->smbus_xfer(adapter, addr, flags, read_write, command, protocol, data);
      if (res != -EAGAIN)
        break;
      if (time_after(jiffies, orig_jiffies + static_cast<unsigned long>(adapter->timeout)))
        break;
    }
    i2c_unlock_bus(adapter, I2C_LOCK_SEGMENT);
    if (res != -EOPNOTSUPP || !adapter->algo->master_xfer)
      return res;
  }
  return i2c_smbus_xfer_emulated(adapter, addr, flags, read_write, command, protocol, data);
}

s32 i2c_smbus_read_byte(const i2c_client *client) {
  i2c_smbus_data data;
  int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data);
  return status < 0 ? status : data.byte;
}

// The value travels as the command byte, so there is no data to pass.
s32 i2c_smbus_write_byte(const i2c_client *client, u8 value) {
  return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE,
                        nullptr);
}

s32 i2c_smbus_read_byte_data(const i2c_client *client, u8 command) {
  i2c_smbus_data data;
  int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                              I2C_SMBUS_BYTE_DATA, &data);
  return status < 0 ? status : data.byte;
}

s32 i2c_smbus_write_byte_data(const i2c_client *client, u8 command, u8 value) {
  i2c_smbus_data data;
  data.byte = value;
  return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                        I2C_SMBUS_BYTE_DATA, &data);
}

s32 i2c_smbus_read_word_data(const i2c_client *client, u8 command) {
  i2c_smbus_data data;
  int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                              I2C_SMBUS_WORD_DATA, &data);
  return status < 0 ? status : data.word;
}

s32 i2c_smbus_write_word_data(const i2c_client *client, u8 command, u16 value) {
  i2c_smbus_data data;
  data.word = value;
  return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                        I2C_SMBUS_WORD_DATA, &data);
}

s32 i2c_smbus_read_block_data(const i2c_client *client, u8 command, u8 *values) {
  i2c_smbus_data data;
  int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                              I2C_SMBUS_BLOCK_DATA, &data);
  if (status)
    return status;
  memcpy(values, &data.block[1], data.block[0]);
  return data.block[0];
}

s32 i2c_smbus_write_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values) {
  i2c_smbus_data data;
  // Longer requests are cut to the block limit without an error.
  if (length > I2C_SMBUS_BLOCK_MAX)
    length = I2C_SMBUS_BLOCK_MAX;
  data.block[0] = length;
  memcpy(&data.block[1], values, length);
  return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                        I2C_SMBUS_BLOCK_DATA, &data);
}

s32 i2c_smbus_read_i2c_block_data(const i2c_client *client, u8 command, u8 length, u8 *values) {
  i2c_smbus_data data;
  if (length > I2C_SMBUS_BLOCK_MAX)
    length = I2C_SMBUS_BLOCK_MAX;
  // The length is an input even for a read: it tells the transfer how many bytes to fetch.
  data.block[0] = length;
  int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                              I2C_SMBUS_I2C_BLOCK_DATA, &data);
  if (status < 0)
    return status;
  memcpy(values, &data.block[1], data.block[0]);
  return data.block[0];
}

s32 i2c_smbus_write_i2c_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values) {
  i2c_smbus_data data;
  if (length > I2C_SMBUS_BLOCK_MAX)
    length = I2C_SMBUS_BLOCK_MAX;
  data.block[0] = length;
  memcpy(data.block + 1, values, length);
  return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                        I2C_SMBUS_I2C_BLOCK_DATA, &data);
}

// Uses a block read where the adapter offers it, else word reads with a byte read for the rest, or
// byte reads alone. Length 5 at command 0x10 becomes words at 0x10 and 0x12 and a byte at 0x14. An
// error midway returns at once, with the earlier bytes already in values.
s32 i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client *client, u8 command, u8 length, u8 *values) {
  u8 i = 0;
  if (length > I2C_SMBUS_BLOCK_MAX)
    length = I2C_SMBUS_BLOCK_MAX;
  if (i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_I2C_BLOCK))
    return i2c_smbus_read_i2c_block_data(client, command, length, values);
  if (!i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_BYTE_DATA))
    return -EOPNOTSUPP;

  if (i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_WORD_DATA)) {
    while (i + 2 <= length) {
      s32 status = i2c_smbus_read_word_data(client, static_cast<u8>(command + i));
      if (status < 0)
        return status;
      // The low byte of a word belongs to the lower command.
      values[i] = static_cast<u8>(status & 0xff);
      values[i + 1] = static_cast<u8>(status >> 8);
      i = static_cast<u8>(i + 2);
    }
  }
  while (i < length) {
    s32 status = i2c_smbus_read_byte_data(client, static_cast<u8>(command + i));
    if (status < 0)
      return status;
    values[i] = static_cast<u8>(status);
    i++;
  }
  return i;
}

}  // namespace zavik
