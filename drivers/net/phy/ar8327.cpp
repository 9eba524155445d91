// The AR8327 and AR8337 seven-port gigabit switches: their register layout
// for ports, VLAN table, address table and mirroring, the pad set-up from
// board data, switch LEDs, EEE, PHY fix-ups by revision, IGMP snooping and
// a default VLAN priority per port. Detection, registration and the shared
// VLAN and MIB logic are the AR8216-family core's.
#include <zavik/ar8327_platform.h>
#include <zavik/delay.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/ethtool.h>
#include <zavik/kernel.h>
#include <zavik/leds.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>

#include "ar8216.h"

namespace zavik {

namespace {

// Supplies two chip tables that share their callbacks and differ only in name. ar8327_hw_init
// allocates the private ar8327_data, programs pads, LEDs and SGMII from board data, and saves the
// status words that ar8327_init_port needs for ports 0 and 6. VLAN, priority and EEE settings are
// first stored and reach the registers through later callbacks, while the IGMP handlers write
// registers at once under reg_mutex. The address and VLAN tables are worked by commands that share
// a busy bit, so each waits for the one before it. LED changes are written from a work item.
enum : u32 {
  AR8327_REG_PAD0_MODE = 0x004,
  AR8327_REG_PAD5_MODE = 0x008,
  AR8327_REG_PAD6_MODE = 0x00c,
  AR8327_REG_POWER_ON_STRAP = 0x010,
  AR8327_REG_MODULE_EN = 0x030,
  AR8327_REG_MIB_FUNC = 0x034,
  AR8327_REG_LED_CTRL0 = 0x050,
  AR8327_REG_MAX_FRAME_SIZE = 0x078,
  AR8327_REG_PAD_SGMII_CTRL = 0x0e0,
  AR8327_REG_EEE_CTRL = 0x100,
  AR8327_REG_FRAME_ACK_CTRL0 = 0x210,
  AR8327_REG_FRAME_ACK_CTRL1 = 0x214,
  AR8327_REG_ATU_DATA0 = 0x600,
  AR8327_REG_ATU_DATA1 = 0x604,
  AR8327_REG_ATU_DATA2 = 0x608,
  AR8327_REG_ATU_FUNC = 0x60c,
  AR8327_REG_VTU_FUNC0 = 0x610,
  AR8327_REG_VTU_FUNC1 = 0x614,
  AR8327_REG_ARL_CTRL = 0x618,
  AR8327_REG_FWD_CTRL0 = 0x620,
  AR8327_REG_FWD_CTRL1 = 0x624,
};

constexpr u32 AR8327_PAD_MAC2MAC_MII_RXCLK_SEL = 1u << 0, AR8327_PAD_MAC2MAC_MII_TXCLK_SEL = 1u << 1,
              AR8327_PAD_MAC2MAC_MII_EN = 1u << 2, AR8327_PAD_MAC2MAC_GMII_RXCLK_SEL = 1u << 4,
              AR8327_PAD_MAC2MAC_GMII_TXCLK_SEL = 1u << 5, AR8327_PAD_MAC2MAC_GMII_EN = 1u << 6,
              AR8327_PAD_SGMII_EN = 1u << 7, AR8327_PAD_MAC2PHY_MII_RXCLK_SEL = 1u << 8,
              AR8327_PAD_MAC2PHY_MII_TXCLK_SEL = 1u << 9, AR8327_PAD_MAC2PHY_MII_EN = 1u << 10,
              AR8327_PAD_MAC2PHY_GMII_PIPE_RXCLK_SEL = 1u << 11, AR8327_PAD_MAC2PHY_GMII_RXCLK_SEL = 1u << 12,
              AR8327_PAD_MAC2PHY_GMII_TXCLK_SEL = 1u << 13, AR8327_PAD_MAC2PHY_GMII_EN = 1u << 14,
              AR8327_PAD_PHY_GMII_EN = 1u << 16, AR8327_PAD_PHY_RGMII_EN = 1u << 17,
              AR8327_PAD_PHY_MII_EN = 1u << 18, AR8327_PAD_SGMII_DELAY_EN = 1u << 19,
              AR8327_PAD_RGMII_RXCLK_DELAY_SEL_S = 20, AR8327_PAD_RGMII_TXCLK_DELAY_SEL_S = 22,
              AR8327_PAD_RGMII_RXCLK_DELAY_EN = 1u << 24, AR8327_PAD_RGMII_TXCLK_DELAY_EN = 1u << 25,
              AR8327_PAD_RGMII_EN = 1u << 26, AR8337_PAD_MAC06_EXCHANGE_EN = 1u << 31;
constexpr u32 AR8327_POWER_ON_STRAP_SERDES_AEN = 1u << 7, AR8327_POWER_ON_STRAP_LED_OPEN_EN = 1u << 24,
              AR8327_POWER_ON_STRAP_POWER_ON_SEL = 1u << 31;
constexpr u32 AR8327_MODULE_EN_MIB = 1u << 0;
constexpr u32 AR8327_SGMII_CTRL_EN_PLL = 1u << 1, AR8327_SGMII_CTRL_EN_RX = 1u << 2,
              AR8327_SGMII_CTRL_EN_TX = 1u << 3;
constexpr u32 AR8327_PORT_STATUS_TXFLOW_AUTO = 1u << 10, AR8327_PORT_STATUS_RXFLOW_AUTO = 1u << 11;
constexpr u32 AR8327_ATU_FUNC_OP_FLUSH = 1, AR8327_ATU_FUNC_OP_FLUSH_PORT = 5, AR8327_ATU_FUNC_OP_GET_NEXT = 6,
              AR8327_ATU_FUNC_PORT_NUM_S = 8, AR8327_ATU_FUNC_BUSY = 1u << 31;
// The egress modes are two-bit codes, one per port from bit 4 up. Port 6 ends at bit 17, which
// keeps them clear of IVL and VALID at bits 19 and 20.
constexpr u32 AR8327_VTU_FUNC0_EG_MODE_S = 4, AR8327_VTU_FUNC0_EG_MODE_KEEP = 0,
              AR8327_VTU_FUNC0_EG_MODE_UNTAG = 1, AR8327_VTU_FUNC0_EG_MODE_TAG = 2,
              AR8327_VTU_FUNC0_EG_MODE_NOT = 3, AR8327_VTU_FUNC0_IVL = 1u << 19, AR8327_VTU_FUNC0_VALID = 1u << 20;
constexpr u32 AR8327_VTU_FUNC1_OP_FLUSH = 1, AR8327_VTU_FUNC1_OP_LOAD = 2, AR8327_VTU_FUNC1_VID_S = 16,
              AR8327_VTU_FUNC1_BUSY = 1u << 31;
constexpr u32 AR8327_FWD_CTRL0_CPU_PORT_EN = 1u << 10, AR8327_FWD_CTRL0_MIRROR_PORT_S = 4,
              AR8327_FWD_CTRL0_MIRROR_PORT = 0xfu << 4;
// Each field has one bit per port: port 2 has its multicast flood bit at 8 + 2 = 10 and its IGMP
// bit at 24 + 2 = 26.
constexpr u32 AR8327_FWD_CTRL1_UC_FLOOD_S = 0, AR8327_FWD_CTRL1_MC_FLOOD_S = 8, AR8327_FWD_CTRL1_BC_FLOOD_S = 16,
              AR8327_FWD_CTRL1_IGMP_S = 24;
constexpr u32 AR8327_PORT_LOOKUP_IN_MODE_S = 8, AR8327_PORT_LOOKUP_STATE_S = 16,
              AR8327_PORT_LOOKUP_LEARN = 1u << 20, AR8327_PORT_LOOKUP_ING_MIRROR_EN = 1u << 25;
constexpr u32 AR8327_PORT_HOL_CTRL1_EG_MIRROR_EN = 1u << 16;
// The register has two halves of the same shape, a 12-bit VLAN ID with a 3-bit priority above it,
// one for the S-tag and one for the C-tag.
constexpr u32 AR8327_PORT_VLAN0_DEF_SVID_S = 0, AR8327_PORT_VLAN0_DEF_SPRI_S = 13, AR8327_PORT_VLAN0_DEF_CVID_S = 16,
              AR8327_PORT_VLAN0_DEF_CPRI_S = 29;
constexpr u32 AR8327_PORT_VLAN1_PORT_VLAN_PROP = 1u << 6, AR8327_PORT_VLAN1_OUT_MODE_S = 12,
              AR8327_PORT_VLAN1_OUT_MODE_UNTOUCH = 3, AR8327_PORT_VLAN1_VLAN_PRI_PROP = 1u << 4;
// The MLD, JOIN and LEAVE bits are given for the lowest port of a register and repeat every eight
// bits. Ports 4 to 6 reach no further than bit 18 of the second register, so bit 24 is free for
// IGMPv3.
constexpr u32 AR8327_FRAME_ACK_CTRL_IGMP_MLD = 1u << 0, AR8327_FRAME_ACK_CTRL_IGMP_JOIN = 1u << 1,
              AR8327_FRAME_ACK_CTRL_IGMP_LEAVE = 1u << 2, AR8327_FRAME_ACK_CTRL1_IGMP_V3_EN = 1u << 24;
constexpr u32 AR8327_FRAME_ACK_CTRL_IGMP =
    AR8327_FRAME_ACK_CTRL_IGMP_MLD | AR8327_FRAME_ACK_CTRL_IGMP_JOIN | AR8327_FRAME_ACK_CTRL_IGMP_LEAVE;
constexpr u32 AR8216_PORT_STATE_FORWARD = 4, AR8216_IN_SECURE = 3;

constexpr int AR8327_NUM_PORTS = 7, AR8327_NUM_LEDS = 15, AR8327_MAX_VLANS = 4096;

inline u32 ar8327_reg_port_status(int p) { return 0x07c + 4u * static_cast<u32>(p); }
inline u32 ar8327_reg_port_header(int p) { return 0x09c + 4u * static_cast<u32>(p); }
// The VLAN0 and VLAN1 registers of a port lie side by side, hence the step of 8: port 2 has them
// at 0x430 and 0x434.
inline u32 ar8327_reg_port_vlan0(int p) { return 0x420 + 8u * static_cast<u32>(p); }
inline u32 ar8327_reg_port_vlan1(int p) { return 0x424 + 8u * static_cast<u32>(p); }
inline u32 ar8327_reg_port_lookup(int p) { return 0x660 + 12u * static_cast<u32>(p); }
inline u32 ar8327_reg_port_hol_ctrl1(int p) { return 0x974 + 8u * static_cast<u32>(p); }

// These values are written unchanged into the two-bit LED field by ar8327_set_led_pattern, so
// their numbers are fixed by the hardware.
enum ar8327_led_pattern : u8 {
  AR8327_LED_PATTERN_OFF = 0,
  AR8327_LED_PATTERN_BLINK,
  AR8327_LED_PATTERN_ON,
  AR8327_LED_PATTERN_RULE,
};

// One LED as the LED class sees it, plus the work that writes its register. The class callbacks
// only record a pattern and queue led_work, so several quick changes can end in one write of the
// last pattern.
struct ar8327_led {
  led_classdev cdev;
  ar8xxx_priv *sw_priv;
  unsigned int led_num;
  bool active_low;
  u8 mode;  // 0 hardware, 1 software
  mutex mutex_lock;  // guards pattern against the work
  work_struct led_work;
  bool enable_hw_mode;
  ar8327_led_pattern pattern;
  // A private copy of the board's name, cut to 31 characters. cdev.name points here, so it must
  // live as long as the LED is registered.
  char name[32];
};

struct ar8327_data {
  // Register values for the two CPU-side ports, worked out once from board data and written again
  // whenever ar8327_init_port runs for them.
  u32 port0_status;
  u32 port6_status;
  ar8327_led **leds;
  // Counts the LEDs that registered, which can be fewer than the board lists; entries of leds
  // beyond it are null.
  unsigned int num_leds;
  // Indexed by PHY, not by port: port 1 uses entry 0 and port 5 entry 4.
  bool eee[AR8XXX_NUM_PHYS];
};

ar8327_data *data_of(ar8xxx_priv *priv) { return static_cast<ar8327_data *>(priv->chip_data); }

// ---- Board data --------------------------------------------------------------------------

u32 ar8327_get_pad_cfg(const ar8327_pad_setup *cfg) {
  u32 t;
  // A pad the board leaves out is programmed as 0, the same as AR8327_PAD_NC.
  if (!cfg)
    return 0;
  t = 0;
  switch (cfg->mode) {
    case AR8327_PAD_NC:
      break;
    case AR8327_PAD_MAC2MAC_MII:
      t = AR8327_PAD_MAC2MAC_MII_EN;
      if (cfg->rx_clock_select)
        t |= AR8327_PAD_MAC2MAC_MII_RXCLK_SEL;
      if (cfg->tx_clock_select)
        t |= AR8327_PAD_MAC2MAC_MII_TXCLK_SEL;
      break;
    case AR8327_PAD_MAC2MAC_GMII:
      t = AR8327_PAD_MAC2MAC_GMII_EN;
      if (cfg->rx_clock_select)
        t |= AR8327_PAD_MAC2MAC_GMII_RXCLK_SEL;
      if (cfg->tx_clock_select)
        t |= AR8327_PAD_MAC2MAC_GMII_TXCLK_SEL;
      break;
    case AR8327_PAD_MAC_SGMII:
      t = AR8327_PAD_SGMII_EN;
      // The delay choices are two bits wide. The mask keeps a larger number out of the
      // neighbouring field: 5 would count as 1.
      t |= static_cast<u32>(cfg->tx_delay & 3) << AR8327_PAD_RGMII_TXCLK_DELAY_SEL_S;
      t |= static_cast<u32>(cfg->rx_delay & 3) << AR8327_PAD_RGMII_RXCLK_DELAY_SEL_S;
      if (cfg->rx_delay_enable)
        t |= AR8327_PAD_RGMII_RXCLK_DELAY_EN;
      if (cfg->tx_delay_enable)
        t |= AR8327_PAD_RGMII_TXCLK_DELAY_EN;
      if (cfg->sgmii_delay_enable)
        t |= AR8327_PAD_SGMII_DELAY_EN;
      break;
    case AR8327_PAD_MAC2PHY_MII:
      t = AR8327_PAD_MAC2PHY_MII_EN;
      if (cfg->rx_clock_select)
        t |= AR8327_PAD_MAC2PHY_MII_RXCLK_SEL;
      if (cfg->tx_clock_select)
        t |= AR8327_PAD_MAC2PHY_MII_TXCLK_SEL;
      break;
    case AR8327_PAD_MAC2PHY_GMII:
      t = AR8327_PAD_MAC2PHY_GMII_EN;
      if (cfg->pipe_rx_clock_select)
        t |= AR8327_PAD_MAC2PHY_GMII_PIPE_RXCLK_SEL;
      if (cfg->rx_clock_select)
        t |= AR8327_PAD_MAC2PHY_GMII_RXCLK_SEL;
      if (cfg->tx_clock_select)
        t |= AR8327_PAD_MAC2PHY_GMII_TXCLK_SEL;
      break;
    case AR8327_PAD_MAC_RGMII:
      t = AR8327_PAD_RGMII_EN;
      t |= static_cast<u32>(cfg->tx_delay & 3) << AR8327_PAD_RGMII_TXCLK_DELAY_SEL_S;
      t |= static_cast<u32>(cfg->rx_delay & 3) << AR8327_PAD_RGMII_RXCLK_DELAY_SEL_S;
      if (cfg->rx_delay_enable)
        t |= AR8327_PAD_RGMII_RXCLK_DELAY_EN;
      if (cfg->tx_delay_enable)
        t |= AR8327_PAD_RGMII_TXCLK_DELAY_EN;
      break;
    case AR8327_PAD_PHY_GMII:
      t = AR8327_PAD_PHY_GMII_EN;
      break;
    case AR8327_PAD_PHY_RGMII:
      t = AR8327_PAD_PHY_RGMII_EN;
      break;
    case AR8327_PAD_PHY_MII:
      t = AR8327_PAD_PHY_MII_EN;
      break;
    default:
      break;
  }
  return t;
}

// Turns the board's port settings into a status register value. An unforced port gets LINK_AUTO
// alone and its other settings are ignored. Forced gigabit with full duplex and both pauses gives
// 0x0c | 0x40 | 0x20 | 0x10 | 2 = 0x7e.
u32 ar8327_get_port_init_status(const ar8327_port_setup *cfg) {
  if (!cfg->forced)
    return AR8216_PORT_STATUS_LINK_AUTO;
  u32 t = AR8216_PORT_STATUS_TXMAC | AR8216_PORT_STATUS_RXMAC;
  if (cfg->duplex)
    t |= AR8216_PORT_STATUS_DUPLEX;
  if (cfg->rx_pause)
    t |= AR8216_PORT_STATUS_RXFLOW;
  if (cfg->tx_pause)
    t |= AR8216_PORT_STATUS_TXFLOW;
  switch (cfg->speed) {
    // 10 Mbit/s is speed code 0, so there is nothing to add.
    case AR8327_SPEED_10: break;
    case AR8327_SPEED_100: t |= 1; break;
    case AR8327_SPEED_1000: t |= 2; break;
    default: break;
  }
  return t;
}

// ---- LEDs --------------------------------------------------------------------------------

void ar8327_led_slot(unsigned led_num, u32 *reg, u32 *shift) {
  // Slots 0-2 use bit 14 and slots 12-14 bit 30 of control registers 0-2, while slots 3-11 share
  // register 3 from bit 8 up: slot 5 gives register 3, shift 12. Slots must be below 15, which
  // ar8327_led_create checks.
  if (led_num <= 2) {
    *reg = led_num;
    *shift = 14;
  } else if (led_num <= 11) {
    *reg = 3;
    *shift = 8 + 2 * (led_num - 3);
  } else {
    *reg = led_num - 12;
    *shift = 30;
  }
}

void ar8327_set_led_pattern(ar8xxx_priv *priv, unsigned led_num, ar8327_led_pattern pattern) {
  u32 reg, shift;
  ar8327_led_slot(led_num, &reg, &shift);
  // reg is an index and the registers are four bytes apart. Slot 5 comes out at 0x050 + 12 =
  // 0x05c, where only bits 12 and 13 change.
  ar8xxx_rmw(priv, static_cast<int>(AR8327_REG_LED_CTRL0 + 4 * reg), 3u << shift, static_cast<u32>(pattern) << shift);
}

void ar8327_led_work_func(work_struct *work) {
  ar8327_led *aled = container_of(work, ar8327_led, led_work);
  // The pattern is copied out and the lock dropped before the bus write, so setting a new pattern
  // need not wait for the bus. A change made after the copy queues the work again and is not lost.
  mutex_lock(&aled->mutex_lock);
  ar8327_led_pattern pattern = aled->pattern;
  mutex_unlock(&aled->mutex_lock);
  ar8327_set_led_pattern(aled->sw_priv, aled->led_num, pattern);
}

void ar8327_led_schedule_change(ar8327_led *aled, ar8327_led_pattern pattern) {
  mutex_lock(&aled->mutex_lock);
  // An unchanged pattern queues nothing. This works only while the stored pattern matches the
  // register, which ar8327_leds_init sets up at the start.
  bool changed = aled->pattern != pattern;
  aled->pattern = pattern;
  mutex_unlock(&aled->mutex_lock);
  if (changed)
    (void)schedule_work(&aled->led_work);
}

ar8327_led *led_cdev_to_ar8327_led(led_classdev *cdev) { return container_of(cdev, ar8327_led, cdev); }

void ar8327_led_set_brightness(led_classdev *cdev, unsigned brightness) {
  ar8327_led *aled = led_cdev_to_ar8327_led(cdev);
  // An active-low LED turns the meaning round: brightness 0 selects the ON pattern and any other
  // brightness OFF.
  unsigned active = aled->active_low ? (brightness == LED_OFF ? 1u : 0u) : brightness;
  mutex_lock(&aled->mutex_lock);
  // Setting a brightness takes the LED out of hardware mode, so enable_hw_mode then reads 0 in
  // sysfs.
  aled->enable_hw_mode = false;
  mutex_unlock(&aled->mutex_lock);
  ar8327_led_schedule_change(aled, active ? AR8327_LED_PATTERN_ON : AR8327_LED_PATTERN_OFF);
}

int ar8327_led_blink_set(led_classdev *cdev, unsigned long *delay_on, unsigned long *delay_off) {
  ar8327_led *aled = led_cdev_to_ar8327_led(cdev);
  // Two zero delays are the LED class's way of leaving the rate to the driver; the values written
  // back tell it what was chosen.
  if (*delay_on == 0 && *delay_off == 0) {
    *delay_on = 125;
    *delay_off = 125;
  }
  // The BLINK pattern is offered at one rate only: 125/125 passes, while 250/250 returns -EINVAL
  // and leaves the LED as it was.
  if (*delay_on != 125 || *delay_off != 125)
    return -EINVAL;
  mutex_lock(&aled->mutex_lock);
  aled->enable_hw_mode = false;
  mutex_unlock(&aled->mutex_lock);
  ar8327_led_schedule_change(aled, AR8327_LED_PATTERN_BLINK);
  return 0;
}

// Relies on the LED class keeping its led_classdev as the driver data of the device it creates.
ar8327_led *led_of_dev(device *dev) { return led_cdev_to_ar8327_led(static_cast<led_classdev *>(dev_get_drvdata(dev))); }

ssize_t ar8327_led_enable_hw_mode_show(device *dev, device_attribute *, char *buf) {
  ar8327_led *aled = led_of_dev(dev);
  return snprintf(buf, 8, "%d\n", aled->enable_hw_mode ? 1 : 0);
}

// Takes a decimal number from 0 to 255, with or without a newline, and any nonzero value means on.
// Switching hardware mode on selects the RULE pattern; switching it off leaves the LED dark until
// a brightness or blink is set.
ssize_t ar8327_led_enable_hw_mode_store(device *dev, device_attribute *, const char *buf, size_t size) {
  ar8327_led *aled = led_of_dev(dev);
  char tmp[16];
  // At most 15 bytes are copied, which leaves room for the terminating zero that kstrtou8 needs.
  size_t n = size < sizeof(tmp) - 1 ? size : sizeof(tmp) - 1;
  memcpy(tmp, buf, n);
  tmp[n] = 0;
  // n is tested first because an empty write has no last byte to look at; it goes on as an empty
  // string and is refused as a number.
  if (n && tmp[n - 1] == '\n')
    tmp[n - 1] = 0;
  u8 value;
  if (kstrtou8(tmp, 10, &value) < 0)
    return -EINVAL;
  mutex_lock(&aled->mutex_lock);
  aled->enable_hw_mode = value != 0;
  ar8327_led_pattern pattern = aled->enable_hw_mode ? AR8327_LED_PATTERN_RULE : AR8327_LED_PATTERN_OFF;
  // The lock has to be released here because ar8327_led_schedule_change takes it again, and a
  // mutex cannot be taken twice by the same thread.
  mutex_unlock(&aled->mutex_lock);
  ar8327_led_schedule_change(aled, pattern);
  // Returning the full size tells sysfs that the whole write was consumed, so the writer does not
  // send the rest again.
  return static_cast<ssize_t>(size);
}

const device_attribute dev_attr_enable_hw_mode = {
    {"enable_hw_mode", 0644}, ar8327_led_enable_hw_mode_show, ar8327_led_enable_hw_mode_store};

int ar8327_led_register(ar8327_led *aled) {
  int ret = led_classdev_register(nullptr, &aled->cdev);
  if (ret < 0)
    return ret;
  // Only LEDs the board puts in hardware mode get the sysfs switch. ar8327_led_destroy tests the
  // same field, so mode must not change after registration.
  if (aled->mode == 0) {
    ret = device_create_file(aled->cdev.dev, &dev_attr_enable_hw_mode);
    if (ret) {
      led_classdev_unregister(&aled->cdev);
      return ret;
    }
  }
  return 0;
}

// The order matters: the sysfs file and the class device go first so that they can no longer queue
// led_work, then the work is cancelled, and only then is the memory it uses freed.
void ar8327_led_destroy(ar8327_led *aled) {
  if (aled->mode == 0)
    device_remove_file(aled->cdev.dev, &dev_attr_enable_hw_mode);
  led_classdev_unregister(&aled->cdev);
  (void)cancel_work_sync(&aled->led_work);
  kfree(aled);
}

// Builds one LED from a board entry. It has no return value: an entry without a name, a slot of 15
// or more, a failed allocation or a failed registration just leaves that LED out, and the set-up
// goes on with the next.
void ar8327_led_create(ar8xxx_priv *priv, const ar8327_led_desc *led_info) {
  ar8327_data *data = data_of(priv);
  if (!led_info->name || led_info->slot >= AR8327_NUM_LEDS)
    return;
  auto *aled = static_cast<ar8327_led *>(kzalloc(sizeof(ar8327_led), GFP_KERNEL));
  if (!aled)
    return;
  aled->sw_priv = priv;
  aled->led_num = led_info->slot;
  aled->active_low = led_info->active_low;
  aled->mode = led_info->mode;
  if (aled->mode == 0)
    aled->enable_hw_mode = true;
  (void)strscpy(aled->name, led_info->name, sizeof(aled->name));
  aled->cdev.name = aled->name;
  aled->cdev.brightness_set = ar8327_led_set_brightness;
  aled->cdev.blink_set = ar8327_led_blink_set;
  aled->cdev.default_trigger = led_info->default_trigger;
  // The lock and the work must be ready before registration, because the LED class may call
  // brightness_set as soon as the LED exists, for instance from its default trigger.
  mutex_init(&aled->mutex_lock);
  INIT_WORK(&aled->led_work, ar8327_led_work_func);
  if (ar8327_led_register(aled)) {
    kfree(aled);
    return;
  }
  // Registered LEDs are packed from index 0, and the array was allocated with one slot for each
  // board entry, so skipped entries leave their gaps at the end.
  data->leds[data->num_leds++] = aled;
}

// Writes the starting patterns directly rather than through ar8327_led_schedule_change. A new LED
// already stores OFF, so that method would see no change and leave the register as the board's
// control words set it.
void ar8327_leds_init(ar8xxx_priv *priv) {
  ar8327_data *data = data_of(priv);
  for (unsigned i = 0; i < data->num_leds; i++) {
    ar8327_led *aled = data->leds[i];
    aled->pattern = aled->enable_hw_mode ? AR8327_LED_PATTERN_RULE : AR8327_LED_PATTERN_OFF;
    ar8327_set_led_pattern(priv, aled->led_num, aled->pattern);
  }
}

// ---- Hardware set-up --------------------------------------------------------------------

int ar8327_hw_config_pdata(ar8xxx_priv *priv, const ar8327_platform_data *pdata) {
  // Without board data nothing can be programmed, and the error makes ar8327_hw_init fail.
  if (!pdata)
    return -EINVAL;
  ar8327_data *data = data_of(priv);
  priv->get_port_link = pdata->get_port_link;
  data->port0_status = ar8327_get_port_init_status(&pdata->port0);
  data->port6_status = ar8327_get_port_init_status(&pdata->port6);

  u32 t = ar8327_get_pad_cfg(pdata->pad0);
  // The AR8337 gets the MAC0/MAC6 exchange unless a pad0 entry asks otherwise, so a board with no
  // pad0 at all still has the bit set. Testing pad0 first also keeps a null pointer from being
  // followed.
  if (chip_is_ar8337(priv) && !(pdata->pad0 && pdata->pad0->no_mac06_swap))
    t |= AR8337_PAD_MAC06_EXCHANGE_EN;
  ar8xxx_write(priv, AR8327_REG_PAD0_MODE, t);
  ar8xxx_write(priv, AR8327_REG_PAD5_MODE, ar8327_get_pad_cfg(pdata->pad5));
  ar8xxx_write(priv, AR8327_REG_PAD6_MODE, ar8327_get_pad_cfg(pdata->pad6));

  u32 pos = ar8xxx_read(priv, AR8327_REG_POWER_ON_STRAP);
  // The LED and SGMII parts both edit new_pos, and the register is written once after them. pos
  // keeps the value as read, so the LED part can tell whether it changed anything.
  u32 new_pos = pos;
  if (const ar8327_led_setup *led_cfg = pdata->led_setup) {
    ar8xxx_write(priv, AR8327_REG_LED_CTRL0, led_cfg->led_control0);
    ar8xxx_write(priv, AR8327_REG_LED_CTRL0 + 4, led_cfg->led_control1);
    ar8xxx_write(priv, AR8327_REG_LED_CTRL0 + 8, led_cfg->led_control2);
    ar8xxx_write(priv, AR8327_REG_LED_CTRL0 + 12, led_cfg->led_control3);
    if (led_cfg->open_drain)
      new_pos |= AR8327_POWER_ON_STRAP_LED_OPEN_EN;
    else
      new_pos &= ~AR8327_POWER_ON_STRAP_LED_OPEN_EN;
    // POWER_ON_SEL is added only when the open-drain bit really changed; if the strap was already
    // as wanted, this part leaves the word as it was read.
    if (new_pos != pos)
      new_pos |= AR8327_POWER_ON_STRAP_POWER_ON_SEL;
  }
  if (const ar8327_sgmii_setup *sgmii = pdata->sgmii) {
    t = sgmii->sgmii_control;
    const u32 en = AR8327_SGMII_CTRL_EN_PLL | AR8327_SGMII_CTRL_EN_RX | AR8327_SGMII_CTRL_EN_TX;
    // The chip revision overrides the board here. On revision 1 a control word of 0 becomes 0x0e,
    // with PLL, receiver and transmitter on; on other revisions those three bits are cleared
    // whatever the board asked for.
    if (priv->chip_rev == 1)
      t |= en;
    else
      t &= ~en;
    ar8xxx_write(priv, AR8327_REG_PAD_SGMII_CTRL, t);
    if (sgmii->serdes_autoneg)
      new_pos &= ~AR8327_POWER_ON_STRAP_SERDES_AEN;
    else
      new_pos |= AR8327_POWER_ON_STRAP_SERDES_AEN;
  }
  ar8xxx_write(priv, AR8327_REG_POWER_ON_STRAP, new_pos);

  if (pdata->led_list && pdata->led_count) {
    data->leds = static_cast<ar8327_led **>(kcalloc(pdata->led_count, sizeof(void *), GFP_KERNEL));
    if (!data->leds)
      return -ENOMEM;
    for (unsigned i = 0; i < pdata->led_count; i++)
      ar8327_led_create(priv, &pdata->led_list[i]);
    ar8327_leds_init(priv);
  }
  return 0;
}

int ar8327_hw_init(ar8xxx_priv *priv) {
  // The allocation comes before the board data is read because ar8327_hw_config_pdata stores the
  // port status words in it. The zeroed memory starts with no LEDs and EEE off.
  if (!priv->chip_data) {
    priv->chip_data = kzalloc(sizeof(ar8327_data), GFP_KERNEL);
    if (!priv->chip_data)
      return -ENOMEM;
  }
  device *dev = &priv->phy->mdio.dev;
  // Only platform data is understood here, so a device described by a device tree or other
  // firmware node is refused.
  if (dev->of_node || dev->fwnode)
    return -EINVAL;
  int ret = ar8327_hw_config_pdata(priv, static_cast<const ar8327_platform_data *>(dev_get_platdata(dev)));
  if (ret)
    return ret;
  ar8xxx_phy_init(priv);
  return 0;
}

// Takes down the LEDs that ar8327_hw_config_pdata set up. A null chip_data means set-up never got
// as far as allocating it. The pointer and count are reset so that a second call finds nothing to
// destroy; chip_data itself stays allocated.
void ar8327_cleanup(ar8xxx_priv *priv) {
  ar8327_data *data = data_of(priv);
  if (!data)
    return;
  for (unsigned i = 0; i < data->num_leds; i++)
    ar8327_led_destroy(data->leds[i]);
  kfree(data->leds);
  data->leds = nullptr;
  data->num_leds = 0;
}

// Writes the debug and MMD settings that a chip revision needs to one PHY. The choice rests on the
// revision alone, not on AR8327 or AR8337, and revisions other than 1, 2 and 4 get nothing.
void ar8327_phy_fixup(ar8xxx_priv *priv, int phy) {
  switch (priv->chip_rev) {
    case 1:
      ar8xxx_phy_dbg_write(priv, phy, 0x0, 0x02ea);
      ar8xxx_phy_dbg_write(priv, phy, 0x3d, 0x68a0);
      break;
    case 2:
      // MMD 7 register 0x3c is the standard EEE advertisement, so writing 0 stops a revision 2 PHY
      // from offering any EEE mode. Its other settings are those of revision 4, hence the
      // fall-through.
      ar8xxx_phy_mmd_write(priv, phy, 0x7, 0x3c, 0x0);
      [[fallthrough]];
    case 4:
      ar8xxx_phy_mmd_write(priv, phy, 0x3, 0x800d, 0x803f);
      ar8xxx_phy_dbg_write(priv, phy, 0x3d, 0x6860);
      ar8xxx_phy_dbg_write(priv, phy, 0x5, 0x2c46);
      ar8xxx_phy_dbg_write(priv, phy, 0x3c, 0x6000);
      break;
    default:
      break;
  }
}

void ar8327_init_globals(ar8xxx_priv *priv) {
  ar8327_data *data = data_of(priv);
  // Mirror port 0xf names no port, since ports stop at 6, so mirroring starts off.
  ar8xxx_write(priv, AR8327_REG_FWD_CTRL0,
               AR8327_FWD_CTRL0_CPU_PORT_EN | (0xfu << AR8327_FWD_CTRL0_MIRROR_PORT_S));
  // The value is 0x007f7f7f: unknown unicast, multicast and broadcast flood to all seven ports.
  // The IGMP bits from 24 up are zero, so snooping is off on every port afterwards.
  ar8xxx_write(priv, AR8327_REG_FWD_CTRL1,
               (0x7fu << AR8327_FWD_CTRL1_UC_FLOOD_S) | (0x7fu << AR8327_FWD_CTRL1_MC_FLOOD_S) |
                   (0x7fu << AR8327_FWD_CTRL1_BC_FLOOD_S));
  // Only the 14-bit size field is replaced; 9028 is well under its limit of 16383.
  ar8xxx_rmw(priv, AR8327_REG_MAX_FRAME_SIZE, 0x3fff, 9028);
  ar8xxx_reg_set(priv, AR8327_REG_MODULE_EN, AR8327_MODULE_EN_MIB);
  // These flags lie in chip_data, outside the part of ar8xxx_priv that a reset clears, so they
  // have to be cleared here.
  for (bool &e : data->eee)
    e = false;
}

// Gives a port its starting state, before any VLAN set-up. The lookup register is written with
// learning on but no member bits; ar8327_setup_port adds the members later.
void ar8327_init_port(ar8xxx_priv *priv, int port) {
  ar8327_data *data = data_of(priv);
  const u32 status_reg = ar8327_reg_port_status(port);
  if (port == 0) {
    ar8xxx_write(priv, static_cast<int>(status_reg), data->port0_status);
  } else if (port == 6) {
    ar8xxx_write(priv, static_cast<int>(status_reg), data->port6_status);
  } else {
    // Clears the whole status register, both MAC bits included, and waits before setting the port
    // up again. The wait sleeps, so this cannot run in atomic context, and ports 1 to 5 in turn
    // take at least half a second.
    ar8xxx_write(priv, static_cast<int>(status_reg), 0);
    msleep(100);
    ar8xxx_write(priv, static_cast<int>(status_reg), AR8216_PORT_STATUS_LINK_AUTO | (1u << 12));
  }
  ar8xxx_write(priv, static_cast<int>(ar8327_reg_port_header(port)), 0);
  ar8xxx_write(priv, static_cast<int>(ar8327_reg_port_vlan0(port)), 0);
  ar8xxx_write(priv, static_cast<int>(ar8327_reg_port_vlan1(port)),
               AR8327_PORT_VLAN1_OUT_MODE_UNTOUCH << AR8327_PORT_VLAN1_OUT_MODE_S);
  ar8xxx_write(priv, static_cast<int>(ar8327_reg_port_lookup(port)),
               AR8327_PORT_LOOKUP_LEARN | (AR8216_PORT_STATE_FORWARD << AR8327_PORT_LOOKUP_STATE_S));
}

u32 ar8327_read_port_status(ar8xxx_priv *priv, int port) {
  u32 t = ar8xxx_read(priv, static_cast<int>(ar8327_reg_port_status(port)));
  // Negotiated pause states stand in for the forced ones.
  if ((t & AR8216_PORT_STATUS_LINK_UP) && (t & AR8216_PORT_STATUS_LINK_AUTO)) {
    // Both pause bits are cleared first so that the negotiated result replaces the forced setting
    // instead of adding to it: with only TXFLOW_AUTO set, only TXFLOW is reported.
    t &= ~(AR8216_PORT_STATUS_TXFLOW | AR8216_PORT_STATUS_RXFLOW);
    if (t & AR8327_PORT_STATUS_TXFLOW_AUTO)
      t |= AR8216_PORT_STATUS_TXFLOW;
    if (t & AR8327_PORT_STATUS_RXFLOW_AUTO)
      t |= AR8216_PORT_STATUS_RXFLOW;
  }
  return t;
}

// Translates the EEE modes read from a port's PHY into ethtool's ADVERTISED mask. Ports 1 to 5 map
// to PHYs 0 to 4, and any other port reports 0.
u32 ar8327_read_port_eee_status(ar8xxx_priv *priv, int port) {
  if (port <= 0 || port >= AR8327_NUM_PORTS - 1)
    return 0;
  u16 t = ar8xxx_phy_mmd_read(priv, port - 1, 0x7, 0x8000);
  // The tested bits follow the standard MMD layout for EEE and the results are ethtool link-mode
  // bits. A PHY value of 0x0006, for 100 and 1000 Mbit/s copper, gives 0x08 | 0x20 = 0x28.
  u32 adv = 0;
  if (t & (1u << 1))
    adv |= 0x8;
  if (t & (1u << 2))
    adv |= 0x20;
  if (t & (1u << 3))
    adv |= 0x1000;
  if (t & (1u << 4))
    adv |= 0x20000;
  if (t & (1u << 5))
    adv |= 0x40000;
  if (t & (1u << 6))
    adv |= 0x80000;
  return adv;
}

// Starts a flush of the whole address table once any earlier command is done. It does not wait for
// the end, so 0 means started, and the next table command waits on the same busy bit. After a
// time-out nothing is written and the error is returned.
int ar8327_atu_flush(ar8xxx_priv *priv) {
  int ret = ar8216_wait_bit(priv, AR8327_REG_ATU_FUNC, AR8327_ATU_FUNC_BUSY, 0);
  if (!ret)
    ar8xxx_write(priv, AR8327_REG_ATU_FUNC, AR8327_ATU_FUNC_OP_FLUSH | AR8327_ATU_FUNC_BUSY);
  return ret;
}

// Works like ar8327_atu_flush but limits the flush to one port, whose number goes in from bit 8:
// port 3 gives 0x80000305.
int ar8327_atu_flush_port(ar8xxx_priv *priv, int port) {
  int ret = ar8216_wait_bit(priv, AR8327_REG_ATU_FUNC, AR8327_ATU_FUNC_BUSY, 0);
  if (!ret)
    ar8xxx_write(priv, AR8327_REG_ATU_FUNC,
                 (static_cast<u32>(port) << AR8327_ATU_FUNC_PORT_NUM_S) | AR8327_ATU_FUNC_OP_FLUSH_PORT |
                     AR8327_ATU_FUNC_BUSY);
  return ret;
}

// The entry data in FUNC0 must be written before FUNC1, whose busy bit starts the command. When
// the table stays busy, neither register is written and the caller gets no result to test.
void ar8327_vtu_op(ar8xxx_priv *priv, u32 op, u32 val) {
  if (ar8216_wait_bit(priv, AR8327_REG_VTU_FUNC1, AR8327_VTU_FUNC1_BUSY, 0))
    return;
  // The low three bits are the operation; the mask drops the VLAN ID that a load carries from bit
  // 16. A flush has no entry data, so its val goes unused.
  if ((op & 7) == AR8327_VTU_FUNC1_OP_LOAD)
    ar8xxx_write(priv, AR8327_REG_VTU_FUNC0, val);
  ar8xxx_write(priv, AR8327_REG_VTU_FUNC1, op | AR8327_VTU_FUNC1_BUSY);
}

void ar8327_vtu_flush(ar8xxx_priv *priv) { ar8327_vtu_op(priv, AR8327_VTU_FUNC1_OP_FLUSH, 0); }

// Loads the entry for one VLAN ID with an egress mode for each port. With VLAN mode off, members
// pass frames as they came. With it on, a member leaves untagged only in the VLAN its pvid points
// to, and only if its vlan_tagged bit is clear.
void ar8327_vtu_load_vlan(ar8xxx_priv *priv, u32 vid, u32 port_mask) {
  u32 val = AR8327_VTU_FUNC0_VALID | AR8327_VTU_FUNC0_IVL;
  for (int i = 0; i < AR8327_NUM_PORTS; i++) {
    u32 mode;
    if (!(port_mask & (1u << i)))
      mode = AR8327_VTU_FUNC0_EG_MODE_NOT;
    else if (!priv->vlan)
      mode = AR8327_VTU_FUNC0_EG_MODE_KEEP;
    else if ((priv->vlan_tagged & (1u << i)) || priv->vlan_id[priv->pvid[i]] != vid)
      mode = AR8327_VTU_FUNC0_EG_MODE_TAG;
    else
      mode = AR8327_VTU_FUNC0_EG_MODE_UNTAG;
    // With ports 0 and 1 as untagged members and the other five outside, the modes make 0x50 |
    // 0x3ff00, and with VALID and IVL the word is 0x1bff50.
    val |= mode << (AR8327_VTU_FUNC0_EG_MODE_S + 2 * i);
  }
  ar8327_vtu_op(priv, AR8327_VTU_FUNC1_OP_LOAD | (vid << AR8327_VTU_FUNC1_VID_S), val);
}

void ar8327_setup_port(ar8xxx_priv *priv, int port, u32 members) {
  // pvid[] holds a table index, so the ID has to come from vlan_id. An ID of 100 fills both halves
  // of the register: 0x00640064.
  u32 pvid = priv->vlan_id[priv->pvid[port]];
  u32 prio = priv->port_vlan_prio[port];
  u32 t = (pvid << AR8327_PORT_VLAN0_DEF_SVID_S) | (pvid << AR8327_PORT_VLAN0_DEF_CVID_S);
  // Priority 5 adds 0xa000 to each half, which turns an ID of 100 into 0xa064a064. Priority 0 adds
  // nothing here and leaves VLAN_PRI_PROP off below.
  if (priv->vlan && prio)
    t |= (prio << AR8327_PORT_VLAN0_DEF_SPRI_S) | (prio << AR8327_PORT_VLAN0_DEF_CPRI_S);
  ar8xxx_write(priv, static_cast<int>(ar8327_reg_port_vlan0(port)), t);

  t = AR8327_PORT_VLAN1_PORT_VLAN_PROP;
  if (priv->vlan && prio)
    t |= AR8327_PORT_VLAN1_VLAN_PRI_PROP;
  // UNTOUCH is set only while VLAN mode is off, to match the KEEP mode that ar8327_vtu_load_vlan
  // then gives member ports.
  if (!priv->vlan)
    t |= AR8327_PORT_VLAN1_OUT_MODE_UNTOUCH << AR8327_PORT_VLAN1_OUT_MODE_S;
  ar8xxx_write(priv, static_cast<int>(ar8327_reg_port_vlan1(port)), t);

  // The register is rewritten whole, which also clears ING_MIRROR_EN. Mirroring therefore has to
  // be set again after this method, not before it.
  t = members | AR8327_PORT_LOOKUP_LEARN | (AR8216_PORT_STATE_FORWARD << AR8327_PORT_LOOKUP_STATE_S);
  if (priv->vlan)
    t |= AR8216_IN_SECURE << AR8327_PORT_LOOKUP_IN_MODE_S;
  ar8xxx_write(priv, static_cast<int>(ar8327_reg_port_lookup(port)), t);
}

// The walk runs with the bus lock held, so it reads through the unlocked
// accessors.
void ar8327_get_arl_entry(ar8xxx_priv *priv, arl_entry *a, u32 *status, ar8xxx_arl_op op) {
  mii_bus *bus = priv->mii_bus;
  u16 r2, page, r1_data0, r1_data1, r1_data2, r1_func;
  // The four calls overwrite r2 and page each time, which works only because the ATU registers
  // share both. One address and one page selection then serve the whole walk.
  ar8xxx_mii_split(AR8327_REG_ATU_DATA0, &r1_data0, &r2, &page);
  ar8xxx_mii_split(AR8327_REG_ATU_DATA1, &r1_data1, &r2, &page);
  ar8xxx_mii_split(AR8327_REG_ATU_DATA2, &r1_data2, &r2, &page);
  ar8xxx_mii_split(AR8327_REG_ATU_FUNC, &r1_func, &r2, &page);
  const int phy = 0x10 | r2;

  // This step selects the page and zeroes the data registers before the first GET_NEXT. The later
  // steps do not select the page again, so the bus lock must stay held until the walk ends.
  // Neither *a nor *status is written here.
  if (op == AR8XXX_ARL_INITIALIZE) {
    (void)bus->write(bus, 0x18, 0, page);
    udelay(5);
    int timeout = 20;
    // At most twenty reads, 10 us or more apart. The counter reaches 0 only when the twentieth
    // read is still busy, so a table that is ready on the last read does not count as a time-out.
    while ((ar8xxx_mii_read32(priv, phy, r1_func) & AR8327_ATU_FUNC_BUSY) && --timeout) {
      udelay(10);
      cond_resched();
    }
    if (!timeout)
      pr_err("ar8327: timeout waiting for atu to become ready\n");
    ar8xxx_mii_write32(priv, phy, r1_data0, 0);
    ar8xxx_mii_write32(priv, phy, r1_data1, 0);
    ar8xxx_mii_write32(priv, phy, r1_data2, 0);
    return;
  }

  ar8xxx_mii_write32(priv, phy, r1_func, AR8327_ATU_FUNC_OP_GET_NEXT | AR8327_ATU_FUNC_BUSY);
  int timeout = 20;
  while ((ar8xxx_mii_read32(priv, phy, r1_func) & AR8327_ATU_FUNC_BUSY) && --timeout) {
    udelay(10);
    cond_resched();
  }
  // A table that stays busy ends the walk with status 0, the same signal as its normal end, so
  // stale data registers are not taken for an entry.
  if (!timeout) {
    pr_err("ar8327: timeout waiting for atu to become ready\n");
    *status = 0;
    return;
  }
  u32 data0 = ar8xxx_mii_read32(priv, phy, r1_data0);
  u32 data1 = ar8xxx_mii_read32(priv, phy, r1_data1);
  u32 data2 = ar8xxx_mii_read32(priv, phy, r1_data2);
  *status = data2 & 0xf;
  if (!*status)
    return;
  // The address comes last byte first: 00:11:22:33:44:55 arrives as data0 0x22334455 with 0x0011
  // in the low half of data1, so mac[0] is 0x55 and mac[5] is 0x00. Bits 16-22 of data1 are the
  // port bitmap.
  a->port_map = static_cast<u16>((data1 >> 16) & 0x7f);
  a->mac[0] = static_cast<u8>(data0);
  a->mac[1] = static_cast<u8>(data0 >> 8);
  a->mac[2] = static_cast<u8>(data0 >> 16);
  a->mac[3] = static_cast<u8>(data0 >> 24);
  a->mac[4] = static_cast<u8>(data1);
  a->mac[5] = static_cast<u8>(data1 >> 8);
}

// Rebuilds mirroring from nothing. All ports are switched off first so that a former source port
// keeps no mirror bits, and if the two stored ports do not form a valid pair, mirroring stays off.
void ar8327_set_mirror_regs(ar8xxx_priv *priv) {
  ar8xxx_rmw(priv, AR8327_REG_FWD_CTRL0, AR8327_FWD_CTRL0_MIRROR_PORT, 0xfu << AR8327_FWD_CTRL0_MIRROR_PORT_S);
  for (int port = 0; port < AR8327_NUM_PORTS; port++) {
    ar8xxx_reg_clear(priv, static_cast<int>(ar8327_reg_port_lookup(port)), AR8327_PORT_LOOKUP_ING_MIRROR_EN);
    ar8xxx_reg_clear(priv, static_cast<int>(ar8327_reg_port_hol_ctrl1(port)), AR8327_PORT_HOL_CTRL1_EG_MIRROR_EN);
  }
  if (priv->source_port >= AR8327_NUM_PORTS || priv->monitor_port >= AR8327_NUM_PORTS ||
      priv->source_port == priv->monitor_port)
    return;
  ar8xxx_rmw(priv, AR8327_REG_FWD_CTRL0, AR8327_FWD_CTRL0_MIRROR_PORT,
             static_cast<u32>(priv->monitor_port) << AR8327_FWD_CTRL0_MIRROR_PORT_S);
  // Received and sent frames are mirrored by separate bits in two registers of the source port, so
  // either can be on without the other.
  if (priv->mirror_rx)
    ar8xxx_reg_set(priv, static_cast<int>(ar8327_reg_port_lookup(priv->source_port)),
                   AR8327_PORT_LOOKUP_ING_MIRROR_EN);
  if (priv->mirror_tx)
    ar8xxx_reg_set(priv, static_cast<int>(ar8327_reg_port_hol_ctrl1(priv->source_port)),
                   AR8327_PORT_HOL_CTRL1_EG_MIRROR_EN);
}

// Adds the EEE settings once the shared step has succeeded. Register and flag are opposites, since
// a set bit 4 + 2 * i turns EEE off for PHY i: with only eee[1] on, bit 6 is cleared and bits 4,
// 8, 10 and 12 are set.
int ar8327_sw_hw_apply(switch_dev *dev) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  int ret = ar8xxx_sw_hw_apply(dev);
  if (ret)
    return ret;
  ar8327_data *data = data_of(priv);
  for (int i = 0; i < AR8XXX_NUM_PHYS; i++) {
    if (data->eee[i])
      ar8xxx_reg_clear(priv, AR8327_REG_EEE_CTRL, 1u << (4 + 2 * i));
    else
      ar8xxx_reg_set(priv, AR8327_REG_EEE_CTRL, 1u << (4 + 2 * i));
  }
  return 0;
}

// ---- Attributes --------------------------------------------------------------------------

int ar8327_sw_get_ports(switch_dev *dev, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  // port_vlan is a VLAN table index here; the per-port attribute handlers further down use the
  // same field for a port number.
  if (val->port_vlan >= dev->vlans)
    return -EINVAL;
  u8 ports = priv->vlan_table[val->port_vlan];
  val->len = 0;
  for (unsigned i = 0; i < dev->ports; i++) {
    if (!(ports & (1u << i)))
      continue;
    // Only members are listed, so len ends as their number, and value.ports needs room for up to
    // dev->ports entries.
    switch_port *p = &val->value.ports[val->len++];
    p->id = i;
    // Follows the rule that ar8327_vtu_load_vlan programs in VLAN mode: a port is untagged only in
    // its PVID's VLAN and only with a clear vlan_tagged bit.
    bool tagged = (priv->vlan_tagged & (1u << i)) || priv->pvid[i] != val->port_vlan;
    p->flags = tagged ? (1u << SWITCH_PORT_FLAG_TAGGED) : 0;
  }
  return 0;
}

// Replaces the member list of one VLAN. Listing a port untagged also makes this its PVID, so a
// port is untagged in one VLAN at a time: port 2 untagged in VLAN 1 and later in VLAN 2 ends up
// tagged in VLAN 1.
int ar8327_sw_set_ports(switch_dev *dev, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= dev->vlans)
    return -EINVAL;
  u8 *vt = &priv->vlan_table[val->port_vlan];
  *vt = 0;
  for (u32 i = 0; i < val->len; i++) {
    switch_port *p = &val->value.ports[i];
    if (p->id >= dev->ports)
      return -EINVAL;
    if (p->flags & (1u << SWITCH_PORT_FLAG_TAGGED)) {
      // In any other VLAN the port is tagged already, because its PVID points elsewhere. The
      // shared vlan_tagged bit is needed only to tag it in its PVID's own VLAN.
      if (priv->pvid[p->id] == val->port_vlan)
        priv->vlan_tagged |= static_cast<u8>(1u << p->id);
    } else {
      priv->vlan_tagged &= static_cast<u8>(~(1u << p->id));
      priv->pvid[p->id] = static_cast<u16>(val->port_vlan);
    }
    *vt |= static_cast<u8>(1u << p->id);
  }
  return 0;
}

// The CPU-side ports 0 and 6 have no PHY and take no priority of their own.
int ar8327_check_phy_port(switch_dev *dev, u32 port) {
  if (port >= dev->ports)
    return -EINVAL;
  if (port == 0 || port == 6)
    return -EOPNOTSUPP;
  return 0;
}

int ar8327_sw_set_eee(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  int ret = ar8327_check_phy_port(dev, val->port_vlan);
  if (ret)
    return ret;
  // Only stores the choice; ar8327_sw_hw_apply writes it to the chip. The check above keeps the
  // index within 0 to 4, as port 0 would fall before the array and port 6 after it.
  data_of(priv)->eee[val->port_vlan - 1] = val->value.i != 0;
  return 0;
}

int ar8327_sw_get_eee(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  int ret = ar8327_check_phy_port(dev, val->port_vlan);
  if (ret)
    return ret;
  val->value.i = data_of(priv)->eee[val->port_vlan - 1];
  return 0;
}

int ar8327_sw_set_port_vlan_prio(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  int ret = ar8327_check_phy_port(dev, val->port_vlan);
  if (ret)
    return ret;
  // An 802.1Q priority has three bits. In ar8327_setup_port a value of 8 would run out of its
  // field: 8 << 13 is bit 16, the lowest bit of the default C-tag ID.
  if (val->value.i > 7)
    return -EINVAL;
  // Reaches the chip when ar8327_setup_port next runs for the port, and has an effect there only
  // in VLAN mode.
  priv->port_vlan_prio[val->port_vlan] = static_cast<u8>(val->value.i);
  return 0;
}

int ar8327_sw_get_port_vlan_prio(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  int ret = ar8327_check_phy_port(dev, val->port_vlan);
  if (ret)
    return ret;
  val->value.i = priv->port_vlan_prio[val->port_vlan];
  return 0;
}

u32 ar8327_frame_ack_reg(int port) { return port < 4 ? AR8327_REG_FRAME_ACK_CTRL0 : AR8327_REG_FRAME_ACK_CTRL1; }
// Each port has one byte in its register. Port 5 is in FRAME_ACK_CTRL1 at shift 8, so its three
// IGMP bits are 0x700.
u32 ar8327_frame_ack_shift(int port) { return 8u * static_cast<u32>(port % 4); }

// Moves a port between multicast flooding and IGMP forwarding; one read-modify-write clears one
// bit and sets the other, so they change together. Enabling port 2 clears bit 10 and sets bit 26,
// then sets 0x70000 in FRAME_ACK_CTRL0. Callers hold reg_mutex because two registers have to
// agree.
void ar8327_set_igmp_snooping(ar8xxx_priv *priv, int port, bool enable) {
  const u32 reg = ar8327_frame_ack_reg(port), shift = ar8327_frame_ack_shift(port);
  if (enable) {
    ar8xxx_rmw(priv, AR8327_REG_FWD_CTRL1, 1u << (AR8327_FWD_CTRL1_MC_FLOOD_S + port),
               1u << (AR8327_FWD_CTRL1_IGMP_S + port));
    ar8xxx_reg_set(priv, static_cast<int>(reg), AR8327_FRAME_ACK_CTRL_IGMP << shift);
  } else {
    ar8xxx_rmw(priv, AR8327_REG_FWD_CTRL1, 1u << (AR8327_FWD_CTRL1_IGMP_S + port),
               1u << (AR8327_FWD_CTRL1_MC_FLOOD_S + port));
    ar8xxx_reg_clear(priv, static_cast<int>(reg), AR8327_FRAME_ACK_CTRL_IGMP << shift);
  }
}

// Reads the state back from the chip, as no copy is stored. The port counts as on only with its
// forwarding bit and all three IGMP bits set; comparing with bits, rather than testing for
// nonzero, rules out a partial setting.
bool ar8327_get_igmp_snooping(ar8xxx_priv *priv, int port) {
  const u32 fwd = ar8xxx_read(priv, AR8327_REG_FWD_CTRL1);
  const u32 ack = ar8xxx_read(priv, static_cast<int>(ar8327_frame_ack_reg(port)));
  const u32 bits = AR8327_FRAME_ACK_CTRL_IGMP << ar8327_frame_ack_shift(port);
  return (fwd & (1u << (AR8327_FWD_CTRL1_IGMP_S + port))) && (ack & bits) == bits;
}

int ar8327_sw_set_port_igmp_snooping(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= dev->ports)
    return -EINVAL;
  mutex_guard guard(&priv->reg_mutex);
  ar8327_set_igmp_snooping(priv, static_cast<int>(val->port_vlan), val->value.i != 0);
  return 0;
}

int ar8327_sw_get_port_igmp_snooping(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= dev->ports)
    return -EINVAL;
  mutex_guard guard(&priv->reg_mutex);
  val->value.i = ar8327_get_igmp_snooping(priv, static_cast<int>(val->port_vlan));
  return 0;
}

// Gives every port the same value through the per-port setter. That setter takes reg_mutex itself,
// so the mutex must not be held here. The port number in val->port_vlan is overwritten on the way.
int ar8327_sw_set_igmp_snooping(switch_dev *dev, const switch_attr *attr, switch_val *val) {
  for (u32 port = 0; port < dev->ports; port++) {
    val->port_vlan = port;
    int ret = ar8327_sw_set_port_igmp_snooping(dev, attr, val);
    if (ret)
      return ret;
  }
  return 0;
}

// Reports on only if every port has snooping on. The loop stops at the first port that is off,
// whose 0 is left in val as the answer; otherwise the last port's 1 remains.
int ar8327_sw_get_igmp_snooping(switch_dev *dev, const switch_attr *attr, switch_val *val) {
  for (u32 port = 0; port < dev->ports; port++) {
    val->port_vlan = port;
    int ret = ar8327_sw_get_port_igmp_snooping(dev, attr, val);
    if (ret || !val->value.i)
      return ret;
  }
  return 0;
}

// A single bit for the whole chip. Its register also holds the IGMP bits of ports 4 to 6, so it is
// changed by read-modify-write and not by a plain write.
int ar8327_sw_set_igmp_v3(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  mutex_guard guard(&priv->reg_mutex);
  if (val->value.i)
    ar8xxx_reg_set(priv, AR8327_REG_FRAME_ACK_CTRL1, AR8327_FRAME_ACK_CTRL1_IGMP_V3_EN);
  else
    ar8xxx_reg_clear(priv, AR8327_REG_FRAME_ACK_CTRL1, AR8327_FRAME_ACK_CTRL1_IGMP_V3_EN);
  return 0;
}

int ar8327_sw_get_igmp_v3(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  mutex_guard guard(&priv->reg_mutex);
  val->value.i = (ar8xxx_read(priv, AR8327_REG_FRAME_ACK_CTRL1) & AR8327_FRAME_ACK_CTRL1_IGMP_V3_EN) != 0;
  return 0;
}

// The macro argument gives the mirror port attributes a maximum of 6, the highest port number.
const switch_attr ar8327_sw_attr_globals[] = {
    AR8XXX_GLOBAL_ATTRS(AR8327_NUM_PORTS - 1)
    {0, SWITCH_TYPE_INT, "arl_age_time", "ARL age time (secs)", ar8xxx_sw_set_arl_age_time,
     ar8xxx_sw_get_arl_age_time, 0, 0, 0},
    AR8XXX_ARL_ATTRS
    {0, SWITCH_TYPE_INT, "igmp_snooping", "Enable IGMP Snooping", ar8327_sw_set_igmp_snooping,
     ar8327_sw_get_igmp_snooping, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "igmp_v3", "Enable IGMPv3 support", ar8327_sw_set_igmp_v3, ar8327_sw_get_igmp_v3, 0, 0, 1},
};

// The last number of a row is its highest value: 1 for on/off settings, and 7 for vlan_prio, the
// same limit its setter checks.
const switch_attr ar8327_sw_attr_port[] = {
    AR8XXX_PORT_MIB_ATTRS
    {0, SWITCH_TYPE_INT, "enable_eee", "Enable EEE PHY sleep mode", ar8327_sw_set_eee, ar8327_sw_get_eee, 0, 0, 1},
    {0, SWITCH_TYPE_NOVAL, "flush_arl_table", "Flush port's ARL table entries", ar8xxx_sw_set_flush_port_arl_table,
     nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "igmp_snooping", "Enable port's IGMP Snooping", ar8327_sw_set_port_igmp_snooping,
     ar8327_sw_get_port_igmp_snooping, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "vlan_prio", "Port VLAN default priority (VLAN PCP) (0-7)", ar8327_sw_set_port_vlan_prio,
     ar8327_sw_get_port_vlan_prio, 0, 0, 7},
};

// The limit is 4094 because 802.1Q reserves ID 4095.
const switch_attr ar8327_sw_attr_vlan[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID (0-4094)", ar8xxx_sw_set_vid, ar8xxx_sw_get_vid, 0, 0, 4094},
};

// apply_config is the local ar8327_sw_hw_apply rather than the shared method it calls; with the
// shared one, stored EEE choices would not reach the chip.
const switch_dev_ops ar8327_sw_ops = {
    .attr_global = {ARRAY_SIZE(ar8327_sw_attr_globals), ar8327_sw_attr_globals},
    .attr_port = {ARRAY_SIZE(ar8327_sw_attr_port), ar8327_sw_attr_port},
    .attr_vlan = {ARRAY_SIZE(ar8327_sw_attr_vlan), ar8327_sw_attr_vlan},
    .get_vlan_ports = ar8327_sw_get_ports,
    .set_vlan_ports = ar8327_sw_set_ports,
    .get_port_pvid = ar8xxx_sw_get_pvid,
    .set_port_pvid = ar8xxx_sw_set_pvid,
    .apply_config = ar8327_sw_hw_apply,
    .reset_switch = ar8xxx_sw_reset_switch,
    .get_port_link = ar8xxx_sw_get_port_link,
    .set_port_link = nullptr,
    .get_port_stats = ar8xxx_sw_get_port_stats,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

}  // namespace

// The common values are split over two macros because designated initializers must follow member
// order, and name, the one value that differs, lies between the two groups.
#define AR8327_COMMON_CHIP                                                                                          \
  .caps = AR8XXX_CAP_GIGE | AR8XXX_CAP_MIB_COUNTERS, .config_at_probe = true, .mii_lo_first = true,                \
  .reg_port_stats_start = 0x1000, .reg_port_stats_length = 0x100, .reg_arl_ctrl = AR8327_REG_ARL_CTRL,             \
  .hw_init = ar8327_hw_init, .cleanup = ar8327_cleanup

#define AR8327_COMMON_OPS                                                                                           \
  .vlans = AR8327_MAX_VLANS, .ports = AR8327_NUM_PORTS, .swops = &ar8327_sw_ops,                                    \
  .init_globals = ar8327_init_globals, .init_port = ar8327_init_port, .setup_port = ar8327_setup_port,             \
  .read_port_status = ar8327_read_port_status, .read_port_eee_status = ar8327_read_port_eee_status,                \
  .atu_flush = ar8327_atu_flush, .atu_flush_port = ar8327_atu_flush_port, .vtu_flush = ar8327_vtu_flush,           \
  .vtu_load_vlan = ar8327_vtu_load_vlan, .phy_fixup = ar8327_phy_fixup, .set_mirror_regs = ar8327_set_mirror_regs, \
  .get_arl_entry = ar8327_get_arl_entry, .sw_hw_apply = ar8327_sw_hw_apply, .phy_rgmii_set = nullptr,             \
  .phy_read = nullptr, .phy_write = nullptr, .mib_decs = ar8236_mibs, .num_mibs = ARRAY_SIZE(ar8236_mibs),         \
  .mib_func = AR8327_REG_MIB_FUNC, .mib_rxb_id = 15, .mib_txb_id = 31

// Constants at namespace scope are normally private to their source file. The extern declarations
// in ar8216.h give these two external linkage, and they also have to stay outside the unnamed
// namespace above.
const ar8xxx_chip ar8327_chip = {AR8327_COMMON_CHIP, .name = "Atheros AR8327", AR8327_COMMON_OPS};
const ar8xxx_chip ar8337_chip = {AR8327_COMMON_CHIP, .name = "Atheros AR8337", AR8327_COMMON_OPS};

#undef AR8327_COMMON_CHIP
#undef AR8327_COMMON_OPS

}  // namespace zavik
