// The SoC's watchdog ("ath79-wdt"): a down-counter clocked by the "wdt"
// clock that resets the chip when it runs out, offered to user space as the
// misc device "watchdog" (10:130). Writing pings it; a 'V' before close stops
// it unless nowayout is set.
#include <zavik/bitops.h>
#include <zavik/clk.h>
#include <zavik/delay.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/io.h>
#include <zavik/ioport.h>
#include <zavik/miscdevice.h>
#include <zavik/moduleparam.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>
#include <zavik/types.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

constexpr u32 WDOG_REG_CTRL = 0x00;
constexpr u32 WDOG_REG_TIMER = 0x04;

constexpr u32 WDOG_CTRL_LAST_RESET = 1u << 31;  // the last reset came from the watchdog
constexpr u32 WDOG_CTRL_ACTION_NONE = 0;
constexpr u32 WDOG_CTRL_ACTION_FCR = 3;  // full-chip reset at expiry

constexpr int WATCHDOG_MINOR = 130;

// Options of the identity record.
constexpr u32 WDIOF_CARDRESET = 0x0020;
constexpr u32 WDIOF_SETTIMEOUT = 0x0080;
constexpr u32 WDIOF_MAGICCLOSE = 0x0100;
constexpr u32 WDIOF_KEEPALIVEPING = 0x8000;

// Requests, in this processor's encoding of the ioctl numbers.
constexpr unsigned WDIOC_GETSUPPORT = 0x40285700;
constexpr unsigned WDIOC_GETSTATUS = 0x40045701;
constexpr unsigned WDIOC_GETBOOTSTATUS = 0x40045702;
constexpr unsigned WDIOC_KEEPALIVE = 0x40045705;
constexpr unsigned WDIOC_SETTIMEOUT = 0xc0045706;
constexpr unsigned WDIOC_GETTIMEOUT = 0x40045707;

// What the get-support request copies out.
struct watchdog_info {
  u32 options;
  u32 firmware_version;
  u8 identity[32];  // NUL-padded
};
static_assert(sizeof(watchdog_info) == 40, "the user-visible identity record is 40 bytes");

constexpr watchdog_info ath79_wdt_info = {WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE | WDIOF_CARDRESET,
                                          0,
                                          {'A', 'T', 'H', '7', '9', ' ', 'w', 'a', 't', 'c', 'h', 'd', 'o', 'g'}};

// Flag bits.
constexpr unsigned WDT_FLAGS_BUSY = 0;
constexpr unsigned WDT_FLAGS_EXPECT_CLOSE = 1;

void __iomem *wdt_base;
clk *wdt_clk;
unsigned long wdt_freq;
int boot_status;
int max_timeout;
unsigned long wdt_flags;

inline void ath79_wdt_wr(u32 reg, u32 val) {
  *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(wdt_base) + reg) = val;
  // Read back so that the write has reached the block.
  (void)*reinterpret_cast<volatile u32 *>(static_cast<u8 *>(wdt_base) + reg);
}

inline u32 ath79_wdt_rr(u32 reg) { return *reinterpret_cast<volatile u32 *>(static_cast<u8 *>(wdt_base) + reg); }

void ath79_wdt_keepalive() {
  ath79_wdt_wr(WDOG_REG_TIMER, static_cast<u32>(wdt_freq * static_cast<unsigned long>(ath79_wdt_timeout)));
}

void ath79_wdt_enable() {
  ath79_wdt_keepalive();
  // The counter must hold its value before the action arms it.
  udelay(2);
  ath79_wdt_wr(WDOG_REG_CTRL, WDOG_CTRL_ACTION_FCR);
}

void ath79_wdt_disable() { ath79_wdt_wr(WDOG_REG_CTRL, WDOG_CTRL_ACTION_NONE); }

int ath79_wdt_set_timeout(int val) {
  if (val < 1 || val > max_timeout)
    return -EINVAL;
  ath79_wdt_timeout = val;
  ath79_wdt_keepalive();
  return 0;
}

int ath79_wdt_open(inode *inode, file *filp) {
  if (test_and_set_bit(WDT_FLAGS_BUSY, &wdt_flags))
    return -EBUSY;
  clear_bit(WDT_FLAGS_EXPECT_CLOSE, &wdt_flags);
  ath79_wdt_enable();
  return nonseekable_open(inode, filp);
}

int ath79_wdt_release(inode *, file *) {
  if (test_bit(WDT_FLAGS_EXPECT_CLOSE, &wdt_flags)) {
    ath79_wdt_disable();
  } else {
    pr_crit("ath79_wdt: device closed unexpectedly, watchdog timer will not stop!\n");
    ath79_wdt_keepalive();
  }
  clear_bit(WDT_FLAGS_BUSY, &wdt_flags);
  clear_bit(WDT_FLAGS_EXPECT_CLOSE, &wdt_flags);
  return 0;
}

ssize_t ath79_wdt_write(file *, const char __user *data, size_t len, loff_t *) {
  if (len) {
    if (!ath79_wdt_nowayout) {
      clear_bit(WDT_FLAGS_EXPECT_CLOSE, &wdt_flags);
      for (size_t i = 0; i < len; i++) {
        char c;
        if (copy_from_user(&c, data + i, 1))
          return -EFAULT;
        if (c == 'V')
          set_bit(WDT_FLAGS_EXPECT_CLOSE, &wdt_flags);
      }
    }
    ath79_wdt_keepalive();
  }
  return static_cast<ssize_t>(len);
}

long put_int(unsigned long arg, int value) {
  return copy_to_user(reinterpret_cast<void __user *>(arg), &value, sizeof(value)) ? -EFAULT : 0;
}

long ath79_wdt_ioctl(file *, unsigned cmd, unsigned long arg) {
  switch (cmd) {
    case WDIOC_GETSUPPORT:
      return copy_to_user(reinterpret_cast<void __user *>(arg), &ath79_wdt_info, sizeof(ath79_wdt_info)) ? -EFAULT
                                                                                                          : 0;
    case WDIOC_GETSTATUS:
      return put_int(arg, 0);
    case WDIOC_GETBOOTSTATUS:
      return put_int(arg, boot_status);
    case WDIOC_KEEPALIVE:
      ath79_wdt_keepalive();
      return 0;
    case WDIOC_SETTIMEOUT: {
      int t;
      if (copy_from_user(&t, reinterpret_cast<const void __user *>(arg), sizeof(t)))
        return -EFAULT;
      if (t < 1)
        return -EINVAL;
      if (t > max_timeout)
        t = max_timeout;
      (void)ath79_wdt_set_timeout(t);
      return put_int(arg, ath79_wdt_timeout);
    }
    case WDIOC_GETTIMEOUT:
      return put_int(arg, ath79_wdt_timeout);
    default:
      return -ENOTTY;
  }
}

const file_operations ath79_wdt_fops = {
    .llseek = no_llseek,
    .write = ath79_wdt_write,
    .unlocked_ioctl = ath79_wdt_ioctl,
    .open = ath79_wdt_open,
    .release = ath79_wdt_release,
};

miscdevice ath79_wdt_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .fops = &ath79_wdt_fops,
    .list = {},
    .parent = nullptr,
    .this_device = nullptr,
    .groups = nullptr,
    .nodename = nullptr,
    .mode = 0,
};

int ath79_wdt_probe(platform_device *pdev) {
  if (wdt_base)
    return -EBUSY;

  resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  void __iomem *base = devm_ioremap_resource(&pdev->dev, res);
  if (IS_ERR(base))
    return PTR_ERR<int>(base);

  clk *c = devm_clk_get(&pdev->dev, "wdt");
  if (IS_ERR(c))
    return PTR_ERR<int>(c);
  int err = clk_prepare(c);
  if (err)
    return err;
  err = clk_enable(c);
  if (err) {
    clk_unprepare(c);
    return err;
  }

  unsigned long freq = clk_get_rate(c);
  if (!freq) {
    err = -EINVAL;
    goto err_clk_disable;
  }
  wdt_base = base;
  wdt_clk = c;
  wdt_freq = freq;

  max_timeout = static_cast<int>(0xffffffffu / static_cast<u32>(freq));
  if (ath79_wdt_timeout < 1 || ath79_wdt_timeout > max_timeout) {
    ath79_wdt_timeout = max_timeout;
    _dev_info(&pdev->dev, "timeout value must be 0 < timeout < %d, using %d\n", max_timeout, ath79_wdt_timeout);
  }

  boot_status = (ath79_wdt_rr(WDOG_REG_CTRL) & WDOG_CTRL_LAST_RESET) ? static_cast<int>(WDIOF_CARDRESET) : 0;

  err = misc_register(&ath79_wdt_miscdev);
  if (err) {
    dev_err(&pdev->dev, "unable to register misc device, err=%d\n", err);
    wdt_base = nullptr;
    goto err_clk_disable;
  }
  return 0;

err_clk_disable:
  clk_disable(c);
  clk_unprepare(c);
  return err;
}

int ath79_wdt_remove(platform_device *) {
  misc_deregister(&ath79_wdt_miscdev);
  clk_disable(wdt_clk);
  clk_unprepare(wdt_clk);
  wdt_base = nullptr;
  return 0;
}

void ath97_wdt_shutdown(platform_device *) { ath79_wdt_disable(); }

platform_driver ath79_wdt_driver = {
    .probe = ath79_wdt_probe,
    .remove = ath79_wdt_remove,
    .shutdown = ath97_wdt_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "ath79-wdt"},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init ath79_wdt_driver_init() { return platform_driver_register(&ath79_wdt_driver); }
device_initcall(ath79_wdt_driver_init);

}  // namespace

}  // namespace zavik
