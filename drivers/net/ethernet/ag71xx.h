// The SoC Ethernet MAC driver's shared records: the per-device state, the
// descriptor rings, the register map and the calls between its parts (device
// and rings, frame path, MDIO and link, ethtool).
#pragma once

#include <asm/mach-ath79/ag71xx_platform.h>
#include <net/dev_core.h>
#include <zavik/io.h>
#include <zavik/irq.h>
#include <zavik/netdevice.h>
#include <zavik/phy.h>
#include <zavik/timer.h>
#include <zavik/workqueue.h>

#include "ag71xx_calc.h"

namespace zavik {

struct platform_device;
struct skbuff;

inline constexpr char AG71XX_DRV_NAME[] = "ag71xx";
inline constexpr char AG71XX_DRV_VERSION[] = "0.5.35";

inline constexpr int AG71XX_NAPI_WEIGHT = 32;
inline constexpr int AG71XX_OOM_REFILL = 11;    // ticks before a failed refill is retried
inline constexpr u32 AG71XX_TX_RING_SIZE_DEFAULT = 128;
inline constexpr u32 AG71XX_RX_RING_SIZE_DEFAULT = 256;
inline constexpr u32 AG71XX_TX_RING_SPLIT = 512;
inline constexpr u32 AG71XX_TX_RING_DS_PER_PKT = 4;
inline constexpr u32 AG71XX_TX_RING_SIZE_MAX = 128;
inline constexpr u32 AG71XX_RX_RING_SIZE_MAX = 256;
inline constexpr u32 AG71XX_RX_PKT_OFFSET = 64;  // the hardware's gap before a received frame
inline constexpr u32 AG71XX_SHINFO = 192;        // room behind a receive buffer for the packet's shared block
inline constexpr u32 ETH_SWITCH_HEADER_LEN = 2;
inline constexpr u32 AG71XX_FRAME_OVERHEAD = ETH_SWITCH_HEADER_LEN + 14 + 4 + 4;  // header, VLAN tag, FCS

// Message classes of msg_enable.
inline constexpr u32 AG71XX_MSG_LINK = 0x04;
inline constexpr u32 AG71XX_MSG_RX_ERR = 0x40;
inline constexpr u32 AG71XX_MSG_TX_ERR = 0x80;

// Board option bits in ag71xx_platform_data::board_flags.
inline constexpr u8 AG71XX_BOARD_SWITCH_HEADER = 0x08;
inline constexpr u8 AG71XX_BOARD_FLOW_CONTROL = 0x04;
inline constexpr u8 AG71XX_BOARD_SGMII_FIXUP = 0x02;
inline constexpr u8 AG71XX_BOARD_CSUM_ENGINE_OFF = 0x01;

// Registers, byte offsets in the MAC's block.
enum : u32 {
  AG71XX_REG_MAC_CFG1 = 0x000,
  AG71XX_REG_MAC_CFG2 = 0x004,
  AG71XX_REG_MAC_MFL = 0x010,
  AG71XX_REG_MII_CFG = 0x020,
  AG71XX_REG_MII_CMD = 0x024,
  AG71XX_REG_MII_ADDR = 0x028,
  AG71XX_REG_MII_CTRL = 0x02c,
  AG71XX_REG_MII_STATUS = 0x030,
  AG71XX_REG_MII_IND = 0x034,
  AG71XX_REG_MAC_IFCTL = 0x038,
  AG71XX_REG_MAC_ADDR1 = 0x040,
  AG71XX_REG_MAC_ADDR2 = 0x044,
  AG71XX_REG_FIFO_CFG0 = 0x048,
  AG71XX_REG_FIFO_CFG1 = 0x04c,
  AG71XX_REG_FIFO_CFG2 = 0x050,
  AG71XX_REG_FIFO_CFG3 = 0x054,
  AG71XX_REG_FIFO_CFG4 = 0x058,
  AG71XX_REG_FIFO_CFG5 = 0x05c,
  AG71XX_REG_TX_CTRL = 0x180,
  AG71XX_REG_TX_DESC = 0x184,
  AG71XX_REG_TX_STATUS = 0x188,
  AG71XX_REG_RX_CTRL = 0x18c,
  AG71XX_REG_RX_DESC = 0x190,
  AG71XX_REG_RX_STATUS = 0x194,
  AG71XX_REG_INT_ENABLE = 0x198,
  AG71XX_REG_INT_STATUS = 0x19c,
  AG71XX_REG_FIFO_DEPTH = 0x1a8,
  AG71XX_REG_RX_SM = 0x1b0,
  AG71XX_REG_TX_SM = 0x1b4,
};

inline constexpr u32 MAC_CFG1_TXE = 1u << 0, MAC_CFG1_STX = 1u << 1, MAC_CFG1_RXE = 1u << 2,
                     MAC_CFG1_SRX = 1u << 3, MAC_CFG1_TFC = 1u << 4, MAC_CFG1_RFC = 1u << 5,
                     MAC_CFG1_SR = 1u << 31;
inline constexpr u32 MAC_CFG2_FDX = 1u << 0, MAC_CFG2_PAD_CRC_EN = 1u << 2, MAC_CFG2_LEN_CHECK = 1u << 4,
                     MAC_CFG2_IF_10_100 = 1u << 8, MAC_CFG2_IF_1000 = 1u << 9;
inline constexpr u32 MAC_IFCTL_SPEED = 1u << 16;
inline constexpr u32 FIFO_CFG5_BM = 1u << 19;
inline constexpr u32 TX_STATUS_PS = 1u << 0, TX_STATUS_UR = 1u << 1, TX_STATUS_BE = 1u << 3;
inline constexpr u32 RX_STATUS_PR = 1u << 0, RX_STATUS_OF = 1u << 2, RX_STATUS_BE = 1u << 3;
inline constexpr u32 AG71XX_INT_TX_PS = 1u << 0, AG71XX_INT_TX_UR = 1u << 1, AG71XX_INT_TX_BE = 1u << 3,
                     AG71XX_INT_RX_PR = 1u << 4, AG71XX_INT_RX_OF = 1u << 6, AG71XX_INT_RX_BE = 1u << 7;
inline constexpr u32 AG71XX_INT_POLL = AG71XX_INT_TX_PS | AG71XX_INT_RX_PR | AG71XX_INT_RX_OF;  // 0x51
inline constexpr u32 AG71XX_INT_INIT = AG71XX_INT_POLL | AG71XX_INT_TX_BE | AG71XX_INT_RX_BE;   // 0xd9

// A DMA descriptor (hardware format, 16 bytes, one per 32-byte line).
inline constexpr u32 DESC_EMPTY = 1u << 31;
inline constexpr u32 DESC_MORE = 1u << 24;
inline constexpr u32 AG71XX_DESC_SIZE = 32;
struct ag71xx_desc {
  u32 data;
  u32 ctrl;
  u32 next;
  u32 pad;
};
static_assert(sizeof(ag71xx_desc) == 16, "a descriptor is 16 bytes");

struct ag71xx_buf {
  union {
    skbuff *skb;  // transmit: the frame whose last descriptor this is
    void *rx_buf;  // receive: the page fragment
  };
  union {
    u32 len;       // transmit: the frame's length
    u32 dma_addr;  // receive: where the buffer's DMA part is mapped
  };
};

struct alignas(32) ag71xx_ring {
  ag71xx_buf *buf;
  u8 *descs_cpu;
  u32 descs_dma;
  u16 desc_split;
  u16 order;
  u32 curr;  // head: descriptors produced
  u32 dirty;  // tail: descriptors consumed
  u32 mask;   // 2^order - 1, set with the ring's memory by the ring set-up
};

struct ag71xx {
  ag71xx_ring rx_ring;
  ag71xx_ring tx_ring;
  u32 max_frame_len;
  u32 desc_pktlen_mask;
  u32 rx_buf_size;
  u32 rx_offset;  // where a received frame starts in its buffer, fixed at probe
  bool ar724x;    // an AR724x-class MAC (the board data's flag, fixed at probe)
  void (*ddr_flush)();  // the board data's DDR flush hook, fixed at probe
  net_device *dev;
  platform_device *pdev;
  napi_struct napi;
  u32 msg_enable;
  void __iomem *mac_base;
  ag71xx_desc *stop_desc;
  u32 stop_desc_dma;
  mii_bus *mii_bus;
  phy_device *phy_dev;
  void *phy_priv;
  unsigned link;
  unsigned speed;
  int duplex;
  delayed_work restart_work;
  delayed_work link_work;
  timer_list oom_timer;
  // Set at open: the longest frame the transmit maps in place (0 when the
  // device maps through another table than the processor's), whether the
  // receive buffers (rx_buf_size) map in place, the descriptors in flight
  // that stop the transmit queue (ring size - ring_min) and those under
  // which the reclaim wakes it (three quarters of the ring), and the
  // board's switch-header option.
  u32 tx_map_in_place_max;
  u32 tx_stop_in_flight;
  u32 tx_wake_in_flight;
  bool rx_map_in_place;
  bool board_switch_header;
  // Also set at open: whether taking a receive buffer back from the device
  // calls its mapping table, and the longest frame a receive buffer holds
  // behind the receive offset.
  bool rx_unmap;
  u32 rx_max_len;
};

inline ag71xx_platform_data *ag71xx_get_pdata(ag71xx *ag);
inline u8 ag71xx_board_flags(ag71xx *ag);

// Orders descriptor stores before what follows (the register write that
// starts the engine, or the next descriptor's hand-over).
inline void ag71xx_wmb() { __asm__ __volatile__("sync" ::: "memory"); }

inline ag71xx_desc *ag71xx_ring_desc(ag71xx_ring *ring, u32 idx) {
  return reinterpret_cast<ag71xx_desc *>(ring->descs_cpu + idx * AG71XX_DESC_SIZE);
}
inline u32 ag71xx_ring_size(const ag71xx_ring *ring) { return 1u << ring->order; }
// The slot mask of a ring that is set up (the frame path's).
inline u32 ag71xx_ring_mask(const ag71xx_ring *ring) { return ring->mask; }

// Register access: every write is read back so it has reached the device.
inline volatile u32 *ag71xx_reg(ag71xx *ag, u32 reg) {
  return reinterpret_cast<volatile u32 *>(static_cast<u8 __iomem *>(ag->mac_base) + reg);
}
inline u32 ag71xx_rr(ag71xx *ag, u32 reg) { return *ag71xx_reg(ag, reg); }
inline void ag71xx_wr(ag71xx *ag, u32 reg, u32 value) {
  *ag71xx_reg(ag, reg) = value;
  (void)*ag71xx_reg(ag, reg);
}
inline void ag71xx_sb(ag71xx *ag, u32 reg, u32 mask) { ag71xx_wr(ag, reg, ag71xx_rr(ag, reg) | mask); }
inline void ag71xx_cb(ag71xx *ag, u32 reg, u32 mask) { ag71xx_wr(ag, reg, ag71xx_rr(ag, reg) & ~mask); }
inline void ag71xx_int_enable(ag71xx *ag, u32 ints) { ag71xx_sb(ag, AG71XX_REG_INT_ENABLE, ints); }
inline void ag71xx_int_disable(ag71xx *ag, u32 ints) { ag71xx_cb(ag, AG71XX_REG_INT_ENABLE, ints); }

// Device and rings.
void ag71xx_hw_stop(ag71xx *ag);
void ag71xx_hw_setup(ag71xx *ag);
void ag71xx_dma_reset(ag71xx *ag);
void ag71xx_hw_set_macaddr(ag71xx *ag, const unsigned char *mac);
int ag71xx_rings_init(ag71xx *ag);
void ag71xx_rings_cleanup(ag71xx *ag);
int ag71xx_open(net_device *dev);
int ag71xx_stop(net_device *dev);
int ag71xx_change_mtu(net_device *dev, int new_mtu);
u32 ag71xx_msg_enable(int level);
// Where a received frame starts in its buffer: 2 bytes more on an AR724x
// class MAC without the switch header, so that the IP header is aligned. The
// board data does not change once the device is probed, so the probe stores
// it in rx_offset for the receive path.
inline u32 ag71xx_compute_rx_offset(const ag71xx_platform_data *pdata) {
  if ((pdata->flags & AG71XX_FLAG_AR724X) && !(pdata->board_flags & AG71XX_BOARD_SWITCH_HEADER))
    return AG71XX_RX_PKT_OFFSET + 2;
  return AG71XX_RX_PKT_OFFSET;
}
inline u32 ag71xx_rx_offset(const ag71xx *ag) { return ag->rx_offset; }

// Frame path.
int ag71xx_hard_start_xmit(skbuff *skb, net_device *dev);
int ag71xx_tx_packets(ag71xx *ag, bool flush);
irqreturn_t ag71xx_interrupt(int irq, void *dev_id);
int ag71xx_poll(napi_struct *napi, int limit);
bool ag71xx_fill_rx_buf(ag71xx *ag, ag71xx_buf *buf, u32 offset, void *(*alloc)(unsigned int size));
void ag71xx_tx_timeout(net_device *dev);
void ag71xx_restart_work_func(work_struct *work);
void ag71xx_oom_timer_handler(unsigned long data);
int ag71xx_remove_ar8216_header(ag71xx *ag, skbuff *skb, int len);

// MDIO, PHY attachment and link.
struct ag71xx_mdio;
int ag71xx_mdio_mii_read(ag71xx_mdio *am, int addr, int regnum);
int ag71xx_mdio_mii_write(ag71xx_mdio *am, int addr, int regnum, u16 val);
int ag71xx_mdio_driver_init();
void ag71xx_mdio_driver_exit();
int ag71xx_phy_connect(ag71xx *ag);
void ag71xx_phy_disconnect(ag71xx *ag);
int ag71xx_phy_start(ag71xx *ag);
void ag71xx_phy_stop(ag71xx *ag);
void ag71xx_link_adjust(ag71xx *ag);
void __ag71xx_link_adjust(ag71xx *ag, bool update);

// The built-in switch: its own PHY access (the bus passes through it when
// the board says the bus leads to that switch), its attachment to the MAC,
// its start, stop and release.
struct mii_bus;
int ar7240sw_phy_read(mii_bus *bus, int addr, int reg);
int ar7240sw_phy_write(mii_bus *bus, int addr, int reg, u16 val);
int ag71xx_ar7240_init(ag71xx *ag);
void ag71xx_ar7240_cleanup(ag71xx *ag);
int ag71xx_ar7240_start(ag71xx *ag);
void ag71xx_ar7240_stop(ag71xx *ag);

extern const ethtool_ops ag71xx_ethtool_ops;

}  // namespace zavik

#include <zavik/platform_device.h>

namespace zavik {

inline ag71xx_platform_data *ag71xx_get_pdata(ag71xx *ag) {
  return static_cast<ag71xx_platform_data *>(dev_get_platdata(&ag->pdev->dev));
}
inline u8 ag71xx_board_flags(ag71xx *ag) { return ag71xx_get_pdata(ag)->board_flags; }

}  // namespace zavik
