// I2C by software on two lines: start, repeated start and stop conditions,
// 7- and 10-bit addressing with retries, bytes with acknowledge handling,
// clock stretching with a time limit, and the line test at registration.
#include <zavik/i2c/algo-bit.h>

#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/moduleparam.h>
#include <zavik/printk.h>
#include <zavik/sched.h>

namespace zavik {

namespace {

void setsda(i2c_algo_bit_data *adap, int val) { adap->setsda(adap->data, val); }
void setscl(i2c_algo_bit_data *adap, int val) { adap->setscl(adap->data, val); }
int getsda(i2c_algo_bit_data *adap) { return adap->getsda(adap->data); }
int getscl(i2c_algo_bit_data *adap) { return adap->getscl(adap->data); }

void sdalo(i2c_algo_bit_data *adap) {
  setsda(adap, 0);
  udelay(static_cast<unsigned long>((adap->udelay + 1) / 2));
}

void sdahi(i2c_algo_bit_data *adap) {
  setsda(adap, 1);
  udelay(static_cast<unsigned long>((adap->udelay + 1) / 2));
}

void scllo(i2c_algo_bit_data *adap) {
  setscl(adap, 0);
  udelay(static_cast<unsigned long>(adap->udelay / 2));
}

// Releases the clock and waits while a device holds it low (stretching).
int sclhi(i2c_algo_bit_data *adap) {
  setscl(adap, 1);
  if (adap->getscl) {
    const unsigned long start = jiffies;
    while (!getscl(adap)) {
      if (time_after(jiffies, start + static_cast<unsigned long>(adap->timeout))) {
        if (getscl(adap))
          break;
        return -ETIMEDOUT;
      }
    }
  }
  udelay(static_cast<unsigned long>(adap->udelay));
  return 0;
}

void i2c_start(i2c_algo_bit_data *adap) {
  setsda(adap, 0);
  udelay(static_cast<unsigned long>(adap->udelay));
  scllo(adap);
}

void i2c_repstart(i2c_algo_bit_data *adap) {
  sdahi(adap);
  (void)sclhi(adap);
  setsda(adap, 0);
  udelay(static_cast<unsigned long>(adap->udelay));
  scllo(adap);
}

void i2c_stop(i2c_algo_bit_data *adap) {
  sdalo(adap);
  (void)sclhi(adap);
  setsda(adap, 1);
  udelay(static_cast<unsigned long>(adap->udelay));
}

// 1: acknowledged, 0: not acknowledged, negative: clock timeout.
int i2c_outb(i2c_adapter *i2c_adap, unsigned char c) {
  auto *adap = static_cast<i2c_algo_bit_data *>(i2c_adap->algo_data);
  for (int i = 7; i >= 0; i--) {
    setsda(adap, (c >> i) & 1);
    udelay(static_cast<unsigned long>((adap->udelay + 1) / 2));
    if (sclhi(adap) < 0)
      return -ETIMEDOUT;
    scllo(adap);
  }
  sdahi(adap);
  if (sclhi(adap) < 0)
    return -ETIMEDOUT;
  const int ack = !getsda(adap);
  scllo(adap);
  return ack;
}

int i2c_inb(i2c_adapter *i2c_adap) {
  auto *adap = static_cast<i2c_algo_bit_data *>(i2c_adap->algo_data);
  unsigned char indata = 0;
  sdahi(adap);
  for (int i = 0; i < 8; i++) {
    if (sclhi(adap) < 0)
      return -ETIMEDOUT;
    indata = static_cast<unsigned char>(indata << 1);
    if (getsda(adap))
      indata |= 0x01;
    setscl(adap, 0);
    udelay(static_cast<unsigned long>(i == 7 ? adap->udelay / 2 : adap->udelay));
  }
  return indata;
}

// The line test: each line must follow what is set on it, alone.
int test_bus(i2c_adapter *i2c_adap) {
  auto *adap = static_cast<i2c_algo_bit_data *>(i2c_adap->algo_data);
  const char *name = i2c_adap->name;
  int scl, sda, ret;

  if (adap->pre_xfer) {
    ret = adap->pre_xfer(i2c_adap);
    if (ret < 0)
      return -ENODEV;
  }
  if (!adap->getscl)
    pr_warn("%s: Testing SDA only, SCL is not readable\n", name);

  sda = getsda(adap);
  scl = !adap->getscl ? 1 : getscl(adap);
  if (!scl || !sda) {
    pr_warn("%s: bus seems to be busy (scl=%d, sda=%d)\n", name, scl, sda);
    goto bailout;
  }

  sdalo(adap);
  sda = getsda(adap);
  scl = !adap->getscl ? 1 : getscl(adap);
  if (sda) {
    pr_warn("%s: SDA stuck high!\n", name);
    goto bailout;
  }
  if (!scl) {
    pr_warn("%s: SCL unexpected low while pulling SDA low!\n", name);
    goto bailout;
  }

  sdahi(adap);
  sda = getsda(adap);
  scl = !adap->getscl ? 1 : getscl(adap);
  if (!sda) {
    pr_warn("%s: SDA stuck low!\n", name);
    goto bailout;
  }
  if (!scl) {
    pr_warn("%s: SCL unexpected low while pulling SDA high!\n", name);
    goto bailout;
  }

  scllo(adap);
  sda = getsda(adap);
  scl = !adap->getscl ? 0 : getscl(adap);
  if (scl) {
    pr_warn("%s: SCL stuck high!\n", name);
    goto bailout;
  }
  if (!sda) {
    pr_warn("%s: SDA unexpected low while pulling SCL low!\n", name);
    goto bailout;
  }

  (void)sclhi(adap);
  sda = getsda(adap);
  scl = !adap->getscl ? 1 : getscl(adap);
  if (!scl) {
    pr_warn("%s: SCL stuck low!\n", name);
    goto bailout;
  }
  if (!sda) {
    pr_warn("%s: SDA unexpected low while pulling SCL high!\n", name);
    goto bailout;
  }

  if (adap->post_xfer)
    adap->post_xfer(i2c_adap);
  pr_info("%s: Test OK\n", name);
  return 0;
bailout:
  sdahi(adap);
  (void)sclhi(adap);
  if (adap->post_xfer)
    adap->post_xfer(i2c_adap);
  return -ENODEV;
}

// Sends the address byte, retrying after a not-acknowledge with a stop and a start.
int try_address(i2c_adapter *i2c_adap, unsigned char addr, int retries) {
  auto *adap = static_cast<i2c_algo_bit_data *>(i2c_adap->algo_data);
  int ret = 0;
  for (int i = 0; i <= retries; i++) {
    ret = i2c_outb(i2c_adap, addr);
    if (ret == 1 || i == retries)
      break;
    i2c_stop(adap);
    udelay(static_cast<unsigned long>(adap->udelay));
    yield();
    i2c_start(adap);
  }
  return ret;
}

int sendbytes(i2c_adapter *i2c_adap, i2c_msg *msg) {
  const unsigned char *temp = msg->buf;
  int count = msg->len;
  const unsigned short nak_ok = msg->flags & I2C_M_IGNORE_NAK;
  int wrcount = 0;
  while (count > 0) {
    int retval = i2c_outb(i2c_adap, *temp);
    if (retval > 0 || (nak_ok && retval == 0)) {
      count--;
      temp++;
      wrcount++;
    } else if (retval == 0) {
      dev_err(&i2c_adap->dev, "sendbytes: NAK bailout.\n");
      return -EIO;
    } else {
      dev_err(&i2c_adap->dev, "sendbytes: error %d\n", retval);
      return retval;
    }
  }
  return wrcount;
}

int acknak(i2c_adapter *i2c_adap, int is_ack) {
  auto *adap = static_cast<i2c_algo_bit_data *>(i2c_adap->algo_data);
  if (is_ack)
    setsda(adap, 0);
  udelay(static_cast<unsigned long>((adap->udelay + 1) / 2));
  if (sclhi(adap) < 0) {
    dev_err(&i2c_adap->dev, "readbytes: ack/nak timeout\n");
    return -ETIMEDOUT;
  }
  scllo(adap);
  return 0;
}

int readbytes(i2c_adapter *i2c_adap, i2c_msg *msg) {
  int rdcount = 0;
  unsigned char *temp = msg->buf;
  int count = msg->len;
  const unsigned short flags = msg->flags;

  while (count > 0) {
    int inval = i2c_inb(i2c_adap);
    if (inval < 0)
      break;
    *temp = static_cast<unsigned char>(inval);
    rdcount++;

    // The first byte of a block read is its count.
    if (rdcount == 1 && (flags & I2C_M_RECV_LEN)) {
      if (inval <= 0 || inval > I2C_SMBUS_BLOCK_MAX) {
        if (!(flags & I2C_M_NO_RD_ACK))
          (void)acknak(i2c_adap, 0);
        dev_err(&i2c_adap->dev, "readbytes: invalid block length (%d)\n", inval);
        return -EPROTO;
      }
      count += inval;
      msg->len = static_cast<u16>(msg->len + inval);
    }
    temp++;
    count--;

    if (!(flags & I2C_M_NO_RD_ACK)) {
      int ret = acknak(i2c_adap, count);
      if (ret)
        return ret;
    }
  }
  return rdcount;
}

int bit_do_address(i2c_adapter *i2c_adap, i2c_msg *msg) {
  auto *adap = static_cast<i2c_algo_bit_data *>(i2c_adap->algo_data);
  const unsigned short flags = msg->flags;
  const unsigned short nak_ok = msg->flags & I2C_M_IGNORE_NAK;
  const int retries = nak_ok ? 0 : i2c_adap->retries;

  if (flags & I2C_M_TEN) {
    unsigned char addr = static_cast<unsigned char>(0xf0 | ((msg->addr >> 7) & 0x06));
    int ret = try_address(i2c_adap, addr, retries);
    if (ret != 1 && !nak_ok) {
      dev_err(&i2c_adap->dev, "died at extended address code\n");
      return -ENXIO;
    }
    ret = i2c_outb(i2c_adap, static_cast<unsigned char>(msg->addr & 0xff));
    if (ret != 1 && !nak_ok) {
      dev_err(&i2c_adap->dev, "died at 2nd address code\n");
      return -ENXIO;
    }
    if (flags & I2C_M_RD) {
      i2c_repstart(adap);
      addr |= 0x01;
      ret = try_address(i2c_adap, addr, retries);
      if (ret != 1 && !nak_ok) {
        dev_err(&i2c_adap->dev, "died at repeated address code\n");
        return -EIO;
      }
    }
  } else {
    unsigned char addr = static_cast<unsigned char>((msg->addr << 1) | (flags & I2C_M_RD ? 1 : 0));
    if (flags & I2C_M_REV_DIR_ADDR)
      addr ^= 1;
    int ret = try_address(i2c_adap, addr, retries);
    if (ret != 1 && !nak_ok)
      return -ENXIO;
  }
  return 0;
}

int bit_xfer(i2c_adapter *i2c_adap, i2c_msg msgs[], int num) {
  auto *adap = static_cast<i2c_algo_bit_data *>(i2c_adap->algo_data);
  int i, ret;

  if (adap->pre_xfer) {
    ret = adap->pre_xfer(i2c_adap);
    if (ret < 0)
      return ret;
  }

  i2c_start(adap);
  for (i = 0; i < num; i++) {
    i2c_msg *pmsg = &msgs[i];
    const unsigned short nak_ok = pmsg->flags & I2C_M_IGNORE_NAK;
    if (!(pmsg->flags & I2C_M_NOSTART)) {
      if (i) {
        if (msgs[i - 1].flags & I2C_M_STOP) {
          i2c_stop(adap);
          i2c_start(adap);
        } else {
          i2c_repstart(adap);
        }
      }
      ret = bit_do_address(i2c_adap, pmsg);
      if (ret != 0 && !nak_ok)
        goto bailout;
    }
    if (pmsg->flags & I2C_M_RD) {
      ret = readbytes(i2c_adap, pmsg);
      if (ret < pmsg->len) {
        if (ret >= 0)
          ret = -EIO;
        goto bailout;
      }
    } else {
      ret = sendbytes(i2c_adap, pmsg);
      if (ret < pmsg->len) {
        if (ret >= 0)
          ret = -EIO;
        goto bailout;
      }
    }
  }
  ret = i;

bailout:
  i2c_stop(adap);
  if (adap->post_xfer)
    adap->post_xfer(i2c_adap);
  return ret;
}

u32 bit_func(i2c_adapter *) { return 0x0fff801f; }

const i2c_adapter_quirks i2c_bit_quirk_no_clk_stretch = {.flags = I2C_AQ_NO_CLK_STRETCH};

int __i2c_bit_add_bus(i2c_adapter *adap, int (*add_adapter)(i2c_adapter *)) {
  auto *bit_adap = static_cast<i2c_algo_bit_data *>(adap->algo_data);
  if (i2c_algo_bit_test) {
    int ret = test_bus(adap);
    if (i2c_algo_bit_test >= 2 && ret < 0)
      return -ENODEV;
  }

  adap->algo = &i2c_bit_algo;
  adap->retries = 3;
  if (!bit_adap->getscl)
    adap->quirks = &i2c_bit_quirk_no_clk_stretch;

  int ret = add_adapter(adap);
  if (ret < 0)
    return ret;

  if (!bit_adap->getscl) {
    dev_warn(&adap->dev, "Not I2C compliant: can't read SCL\n");
    dev_warn(&adap->dev, "Bus may be unreliable\n");
  }
  return 0;
}

}  // namespace

const i2c_algorithm i2c_bit_algo = {
    .master_xfer = bit_xfer,
    .smbus_xfer = nullptr,
    .functionality = bit_func,
};

int i2c_bit_add_bus(i2c_adapter *adap) { return __i2c_bit_add_bus(adap, i2c_add_adapter); }
int i2c_bit_add_numbered_bus(i2c_adapter *adap) { return __i2c_bit_add_bus(adap, i2c_add_numbered_adapter); }

}  // namespace zavik
