// The Ethernet MACs, MDIO and PHYs, driven through the bus as a driver would:
// transmit chains, receive overflow and restart, the MAC's speed mode, the
// PHY's latched link and negotiation, reset; and the user-mode network's ARP
// and DHCP answers, its forwards both ways and what stays closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>
#ifdef __SANITIZE_ADDRESS__
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's runtime
#endif

#include <algorithm>
#include <cstring>
#include <functional>

#include "emu_frames.h"
#include "emu_test_util.h"
#include "net/switch.h"
#include "soc/eth.h"
#include "soc/gpio.h"
#include "soc/reset.h"

namespace zemu::test {
namespace {

constexpr u32 kRing = 0x100000, kBufs = 0x200000;

struct NetBoardFixture {
  BufferSerial line;
  Machine m;
  u32 base;
  std::vector<Frame> sent;
  explicit NetBoardFixture(const char* board = "generic-ar9344", unsigned mac = 0)
      : m(*find_board(board), &line), base(kEthBase[mac]) {
    m.hang_seconds = 0;
    m.net().port("eth" + std::to_string(mac))->attach(std::make_unique<Catcher>(&sent));
  }
  u32 rd(u32 off) {
    u32 v = 0;
    EXPECT_TRUE(m.bus.read(base + off, 4, v));
    return v;
  }
  void wr(u32 off, u32 v) { EXPECT_TRUE(m.bus.write(base + off, 4, v)); }
  // Runs the events up to ns from now, each at its own time.
  void advance_ns(u64 ns) { run_events_for(m, ns); }
  u8* ram(u32 pa) { return m.bus.ram_ptr(pa); }
  void desc(u32 i, u32 data, u32 ctrl, u32 next) {
    u8* p = ram(kRing + 32 * i);
    store_be32(p, data);
    store_be32(p + 4, ctrl);
    store_be32(p + 8, next);
  }
  u32 ctrl(u32 ring, u32 i) { return load_be32(ram(ring + 32 * i + 4)); }
  // The driver's set-up for a 1000 Mbit/s full-duplex link.
  void up(u32 cfg2_mode = 2u << 8) {
    wr(EthMac::kCfg1, 0x0f | 0x05);
    wr(EthMac::kCfg2, cfg2_mode | 0x15);
    wr(EthMac::kMfl, 1524);
  }
  void rx_ring(u32 ring, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      u8* p = ram(ring + 32 * i);
      store_be32(p, kBufs + 0x800 * i);
      store_be32(p + 4, EthMac::kDescEmpty);
      store_be32(p + 8, ring + 32 * ((i + 1) % n));
    }
    wr(EthMac::kRxDesc, ring);
    wr(EthMac::kRxCtrl, 1);
  }
  Frame frame(size_t len, u8 tag) {
    Frame f(len);
    for (size_t i = 0; i < len; ++i)
      f[i] = u8(i * 7 + tag);
    std::memset(f.data(), 0xff, 6);
    return f;
  }
};

TEST(EmuNet, ChainedDescriptorsLeaveAsOneFrameWithOneCountEach) {
  NetBoardFixture b;
  b.up();
  Frame f = b.frame(1030, 1);
  std::memcpy(b.ram(kBufs), f.data(), f.size());
  // 512 + 512 + 6 bytes, MORE on the first two; a free descriptor behind them.
  b.desc(0, kBufs, 512 | EthMac::kDescMore, kRing + 32);
  b.desc(1, kBufs + 512, 512 | EthMac::kDescMore, kRing + 64);
  b.desc(2, kBufs + 1024, 6, kRing + 96);
  b.desc(3, 0, EthMac::kDescEmpty, kRing);
  b.wr(EthMac::kTxDesc, kRing);
  b.wr(EthMac::kIntEnable, 0x01);
  b.wr(EthMac::kTxCtrl, 1);
  b.advance_ns(100000);
  ASSERT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(b.sent[0], f);
  EXPECT_EQ((b.rd(EthMac::kTxStatus) >> 16) & 0xff, 3u);
  for (u32 i = 0; i < 3; ++i)
    EXPECT_TRUE(b.ctrl(kRing, i) & EthMac::kDescEmpty) << i;
  EXPECT_EQ(b.rd(EthMac::kTxDesc), kRing + 96);  // stopped at the first free descriptor
  EXPECT_EQ(b.rd(EthMac::kTxCtrl), 0u);
  EXPECT_TRUE(b.m.cpu.hw_lines & (1u << (8 + kEthIrq[0])));
  b.wr(EthMac::kIntEnable, 0x10);  // the line is INT_STATUS & INT_ENABLE
  EXPECT_FALSE(b.m.cpu.hw_lines & (1u << (8 + kEthIrq[0])));
  b.wr(EthMac::kIntEnable, 0x01);
  EXPECT_TRUE(b.m.cpu.hw_lines & (1u << (8 + kEthIrq[0])));
  // Each 1 written takes one count; the line drops with the last.
  for (int i = 0; i < 3; ++i)
    b.wr(EthMac::kTxStatus, 1);
  EXPECT_EQ(b.rd(EthMac::kTxStatus), 0u);
  EXPECT_EQ(b.rd(EthMac::kIntStatus) & 1, 0u);
  EXPECT_FALSE(b.m.cpu.hw_lines & (1u << (8 + kEthIrq[0])));

  // The state machines look stuck (receive state 3, 6) only while frozen,
  // and a frozen engine moves nothing.
  EXPECT_NE(b.rd(EthMac::kRxSm) & 0x77, 0x63u);
  EXPECT_NE(b.rd(EthMac::kRxSm) | b.rd(EthMac::kTxSm), 0u);
  b.m.net().mac(0).freeze(true);
  EXPECT_EQ(b.rd(EthMac::kRxSm) & 0x77, 0x63u);
  b.desc(3, kBufs, 60, kRing);
  b.wr(EthMac::kTxCtrl, 1);
  b.advance_ns(100000);
  EXPECT_EQ(b.sent.size(), 1u);
  b.m.net().mac(0).freeze(false);
  b.advance_ns(100000);
  EXPECT_EQ(b.sent.size(), 2u);
}

TEST(EmuNet, FullReceiveRingOverflowsAndResumesAfterRxCtrl) {
  NetBoardFixture b;
  b.up();
  b.rx_ring(kRing, 2);
  CablePort* port = b.m.net().port("eth0");
  for (u8 i = 0; i < 3; ++i)
    port->receive(b.frame(100, i));
  // Two stored with the FCS counted in the length (14 bits on this SoC); the
  // third meets a descriptor the software still owns.
  EXPECT_EQ(b.ctrl(kRing, 0), 104u);
  EXPECT_EQ(b.ctrl(kRing, 1), 104u);
  EXPECT_EQ(std::memcmp(b.ram(kBufs + 0x800), b.frame(100, 1).data(), 100), 0);
  u32 st = b.rd(EthMac::kRxStatus);
  EXPECT_EQ((st >> 16) & 0xff, 2u);
  EXPECT_TRUE(st & 0x4);  // overflow
  EXPECT_TRUE(b.rd(EthMac::kIntStatus) & 0x40);
  EXPECT_EQ(b.rd(EthMac::kRxCtrl), 0u);
  // Stopped: nothing is taken even once a descriptor is free again.
  store_be32(b.ram(kRing + 4), EthMac::kDescEmpty);
  port->receive(b.frame(90, 9));
  EXPECT_EQ(b.ctrl(kRing, 0), EthMac::kDescEmpty);
  b.wr(EthMac::kRxStatus, 0x4);
  EXPECT_FALSE(b.rd(EthMac::kRxStatus) & 0x4);
  b.wr(EthMac::kRxCtrl, 1);
  port->receive(b.frame(90, 9));
  EXPECT_EQ(b.ctrl(kRing, 0), 94u);
  EXPECT_EQ(std::memcmp(b.ram(kBufs), b.frame(90, 9).data(), 90), 0);
}

TEST(EmuNet, FramesPassOnlyWithTheEnablesModeAndLength) {
  struct Case {
    const char* what;
    u32 cfg1, cfg2_mode, mfl;
    size_t len;
    bool passes;
  };
  const Case cases[] = {
      {"1000 mode on a 1000 link", 0x05, 2u << 8, 1524, 1514, true},
      {"100 mode on a 1000 link", 0x05, 1u << 8, 1524, 1514, false},
      {"enables off", 0x00, 2u << 8, 1524, 100, false},
      {"longer than MAC_MFL", 0x05, 2u << 8, 1000, 1000, false},
  };
  for (const Case& c : cases) {
    NetBoardFixture b;
    b.wr(EthMac::kCfg1, c.cfg1);
    b.wr(EthMac::kCfg2, c.cfg2_mode | 0x15);
    b.wr(EthMac::kMfl, c.mfl);
    b.rx_ring(kRing + 0x1000, 4);
    Frame f = b.frame(c.len, 3);
    std::memcpy(b.ram(kBufs + 0x10000), f.data(), f.size());
    b.desc(0, kBufs + 0x10000, u32(c.len), kRing + 32);
    b.desc(1, 0, EthMac::kDescEmpty, kRing);
    b.wr(EthMac::kTxDesc, kRing);
    b.wr(EthMac::kTxCtrl, 1);
    b.advance_ns(100000);
    b.m.net().port("eth0")->receive(f);
    EXPECT_EQ(b.sent.size(), c.passes ? 1u : 0u) << c.what;
    EXPECT_EQ(b.ctrl(kRing + 0x1000, 0) == EthMac::kDescEmpty, !c.passes) << c.what;
    // The descriptor is consumed either way.
    EXPECT_TRUE(b.ctrl(kRing, 0) & EthMac::kDescEmpty) << c.what;
  }
}

// MDIO through the controller: busy for a frame's time, then the value.
struct Mdio {
  NetBoardFixture& b;
  u16 read(unsigned addr, unsigned reg) {
    b.wr(EthMac::kMiiCmd, 0);
    b.wr(EthMac::kMiiAddr, addr << 8 | reg);
    b.wr(EthMac::kMiiCmd, 1);
    EXPECT_NE(b.rd(EthMac::kMiiInd), 0u);
    b.advance_ns(100000);
    EXPECT_EQ(b.rd(EthMac::kMiiInd), 0u);
    b.wr(EthMac::kMiiCmd, 0);
    return u16(b.rd(EthMac::kMiiStatus));
  }
  void write(unsigned addr, unsigned reg, u16 v) {
    b.wr(EthMac::kMiiAddr, addr << 8 | reg);
    b.wr(EthMac::kMiiCtrl, v);
    b.advance_ns(100000);
  }
};

TEST(EmuNet, PhyLinkIsLatchedLowAndAnEmptyAddressReadsOnes) {
  NetBoardFixture b("qvlyn");
  Mdio mdio{b};
  EXPECT_EQ(mdio.read(7, 2), 0xffff);
  EXPECT_EQ(mdio.read(0, 2), 0x004d);
  EXPECT_EQ(mdio.read(0, 3), 0xd072);
  b.advance_ns(Phy::kAnegNs + 1000);
  mdio.read(0, 1);
  EXPECT_TRUE(mdio.read(0, 1) & 0x0004);
  CablePort* port = b.m.net().port("eth0");
  // The cable is pulled at 2 ms and back at 3 ms: the first read after the
  // drop shows it even though the link is up again by then, the next does not.
  port->schedule_link({{b.m.net().to_ns(b.m.now()) + 10000, false}, {b.m.net().to_ns(b.m.now()) + 20000, true}});
  b.advance_ns(20000 + Phy::kAnegNs + 1000);
  EXPECT_TRUE(port->link_up());
  EXPECT_EQ(mdio.read(0, 1) & 0x0004, 0u);
  EXPECT_TRUE(mdio.read(0, 1) & 0x0004);
  // Restart clears itself at once, reset once the chip has reset.
  mdio.write(0, 0, 0x8000 | 0x0200);
  EXPECT_EQ(mdio.read(0, 0) & 0x8200, 0x8000u);
  EXPECT_FALSE(port->link_up());
  b.advance_ns(Phy::kResetNs);
  EXPECT_EQ(mdio.read(0, 0) & 0x8200, 0u);
}

// The PHYs of the board profiles carry the cables their Ethernet records
// name, until a PHY or switch an option puts at that address takes the
// address and the cable.
TEST(EmuNet, BoardPhysCarryTheirCablesUntilAnOptionTakesTheirPlace) {
  const struct {
    const char* board;
    unsigned addr;
    const char* port;
  } cases[] = {{"qvlyn", 0, "eth0"}, {"qvlyn", 4, "eth1"}, {"qvlyn-f", 0, "eth0"},
               {"qvlyn-f", 4, "eth1"}, {"qvtama", 0, "eth0"}, {"qvkesa", 4, "eth0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " address " + std::to_string(c.addr));
    for (const char* replaced_by : {"ar8031", "ar8216"}) {
      BufferSerial line;
      Machine m(*find_board(c.board), &line);
      NetBoard& nb = m.net();
      CablePort* port = nb.port(c.port);
      ASSERT_TRUE(port->phy());
      EXPECT_EQ(nb.mdio(0).dev[c.addr], port->phy());
      EXPECT_EQ(nb.mdio(0).read(c.addr, 3), 0xd072);  // the AR8035's model
      if (const SwitchModel* sw = find_switch_model(replaced_by)) {
        // A switch takes the bus from address 0 and MDIO 0's cable, eth0.
        ASSERT_TRUE(nb.add_switch(0, 0, *sw));
        EXPECT_EQ(nb.switch_of(0)->cable(nb.switch_of(0)->cpu_port()), nb.port("eth0"));
        if (std::string(c.port) == "eth0") {
          EXPECT_FALSE(nb.port("eth0")->phy());
        }
      } else {
        ASSERT_TRUE(nb.add_phy(0, c.addr, *find_phy_chip(replaced_by)));
        ASSERT_TRUE(port->phy());
        EXPECT_EQ(nb.mdio(0).dev[c.addr], port->phy());
        EXPECT_EQ(nb.mdio(0).read(c.addr, 3), 0xd074);  // the AR8031's model
      }
    }
  }
}

// The board's straps and wiring of one PHY, and a far end that never
// finishes negotiating.
TEST(EmuNet, PhySettingsStrapsResetAndAStalledPartner) {
  NetBoardFixture b("qvlyn");
  const PhyChip& ar8031 = *find_phy_chip("ar8031");
  PhySettings s;
  ASSERT_TRUE(parse_phy_settings("sgmii-down,reset-stuck,reset=3", s));
  EXPECT_TRUE(s.sgmii && !s.sgmii_link && s.reset_stuck && s.reset_pin == 3);
  EXPECT_FALSE(parse_phy_settings("sgmii,reset=x", s));

  // Strapped to SGMII: chip configuration mode 1; specific status bit 9 shows the SGMII side.
  for (bool link : {true, false}) {
    PhySettings st;
    st.sgmii = true;
    st.sgmii_link = link;
    Phy phy(b.m, ar8031, st);
    b.advance_ns(Phy::kAnegNs + 1000);
    EXPECT_EQ(phy.mdio_read(31) & 0xf, 1u);
    EXPECT_EQ(phy.mdio_read(17) & 0x0200, link ? 0x0200u : 0u);
  }

  // A reset bit that never clears.
  PhySettings stuck;
  stuck.reset_stuck = true;
  Phy phy(b.m, ar8031, stuck);
  phy.mdio_write(0, 0x8000);
  b.advance_ns(100 * Phy::kResetNs);
  EXPECT_EQ(phy.mdio_read(0) & 0x8000, 0x8000u);

  // The reset input: held low, nothing answers; released, the chip powers on.
  Phy held(b.m, ar8031);
  held.mdio_write(4, 0x0061);
  held.set_reset_input(false);
  EXPECT_EQ(held.mdio_read(2), 0xffffu);
  EXPECT_FALSE(held.link_up());
  held.set_reset_input(true);
  EXPECT_EQ(held.mdio_read(2), 0x004du);
  EXPECT_EQ(held.mdio_read(4), 0x01e1u);
  b.advance_ns(Phy::kAnegNs + 1000);
  EXPECT_TRUE(held.link_up());

  // A stalled far end: its link pulses show, negotiation never completes.
  Phy stall(b.m, ar8031);
  LinkPeer peer;
  peer.completes = false;
  stall.set_peer(peer);
  b.advance_ns(10 * Phy::kAnegNs);
  stall.mdio_read(1);
  u16 bmsr = stall.mdio_read(1);
  EXPECT_EQ(bmsr & 0x0004, 0x0004u);
  EXPECT_EQ(bmsr & 0x0020, 0u);
  EXPECT_EQ(stall.mdio_read(5), 0u);
}

TEST(EmuNet, NegotiationTakesTheBestModeBothEndsHave) {
  struct Case {
    const char* partner;
    unsigned speed;
    bool full;
    u16 lpa_bits;
  };
  const Case cases[] = {{"100full", 100, true, 0x0100}, {"1000full,100full", 1000, true, 0x0100},
                        {"10half", 10, false, 0x0020}};
  for (const Case& c : cases) {
    NetBoardFixture b("qvlyn");
    Mdio mdio{b};
    u32 modes;
    ASSERT_TRUE(parse_link_modes(c.partner, modes));
    CablePort* port = b.m.net().port("eth0");
    port->set_partner(modes);
    b.advance_ns(Phy::kAnegNs + 1000);
    EXPECT_TRUE(port->link_up()) << c.partner;
    EXPECT_EQ(port->speed(), c.speed) << c.partner;
    EXPECT_EQ(port->full_duplex(), c.full) << c.partner;
    EXPECT_EQ(mdio.read(0, 5) & 0x01e0, c.lpa_bits) << c.partner;
    EXPECT_TRUE(mdio.read(0, 1) & 0x0020) << c.partner;
  }
  // Clause-45 registers through 13/14 keep what was written.
  NetBoardFixture b("qvlyn");
  Mdio mdio{b};
  mdio.write(0, 13, 7);
  mdio.write(0, 14, 0x3c);
  mdio.write(0, 13, 0x4007);
  mdio.write(0, 14, 0x1234);
  mdio.write(0, 13, 3);
  mdio.write(0, 14, 0x805d);
  mdio.write(0, 13, 0x4003);
  EXPECT_EQ(mdio.read(0, 14), 0u);
  mdio.write(0, 13, 7);
  mdio.write(0, 14, 0x3c);
  mdio.write(0, 13, 0x4007);
  EXPECT_EQ(mdio.read(0, 14), 0x1234);
}

TEST(EmuNet, SoftResetAndResetBitsRestorePowerOn) {
  NetBoardFixture b("generic-ar7161");
  EXPECT_EQ(b.m.net().mac(0).length_mask(), 0xfffu);  // 12 length bits on this SoC
  b.up();
  b.wr(EthMac::kMiiCfg, 0x7);
  b.wr(EthMac::kCfg1, 0x80000000);
  EXPECT_EQ(b.rd(EthMac::kMfl), 0x600u);
  EXPECT_EQ(b.rd(EthMac::kMiiCfg), 0x7u);  // the MDIO side stays
  b.up();
  b.rx_ring(kRing, 2);
  ASSERT_TRUE(b.m.bus.write(0x18060000 + 0x24, 4, kEthResetBits[0]));
  b.wr(EthMac::kMfl, 99);  // ignored while held
  ASSERT_TRUE(b.m.bus.write(0x18060000 + 0x24, 4, 0));
  EXPECT_EQ(b.rd(EthMac::kMfl), 0x600u);
  EXPECT_EQ(b.rd(EthMac::kRxCtrl), 0u);
  EXPECT_EQ(b.rd(EthMac::kMiiCfg), 0u);
  EXPECT_EQ(b.rd(EthMac::kCfg1), 0x80000000u);
}

// The software side of a bit-banged MDIO bus, through the GPIO registers of
// an AR71xx (an output-enable bit set means output): clock on pin 12, data
// on pin 11.
struct BitbangMaster {
  NetBoardFixture& b;
  static constexpr u32 kGpio = 0x18040000, kMdc = 1u << 12, kMdio = 1u << 11;
  u32 oe = kMdc;
  void gw(u32 off, u32 v) { ASSERT_TRUE(b.m.bus.write(kGpio + off, 4, v)); }
  void dir(bool out) { gw(0x00, oe = out ? (oe | kMdio) : (oe & ~kMdio)); }
  void data(bool v) { gw(v ? 0x0c : 0x10, kMdio); }
  void mdc(bool v) { gw(v ? 0x0c : 0x10, kMdc); }
  void send_bit(bool v) {
    data(v);
    mdc(true);
    mdc(false);
  }
  bool get_bit() {
    mdc(true);
    mdc(false);
    u32 in = 0;
    EXPECT_TRUE(b.m.bus.read(kGpio + 0x04, 4, in));
    return in & kMdio;
  }
  void send(u32 v, int bits) {
    for (int i = bits - 1; i >= 0; --i)
      send_bit((v >> i) & 1);
  }
  void cmd(unsigned op, unsigned phy, unsigned reg) {
    dir(true);
    send(~0u, 32);
    send_bit(0);
    send_bit(!(op & 0x8000));  // 1 for clause 22, 0 for clause 45
    send(op & 3, 2);
    send(phy, 5);
    send(reg, 5);
  }
  u16 finish_read() {
    dir(false);
    get_bit();  // turnaround, ignored
    u16 v = 0;
    for (int i = 0; i < 16; ++i)
      v = u16(v << 1 | get_bit());
    get_bit();
    return v;
  }
  void finish_write(u16 v) {
    send_bit(1);
    send_bit(0);
    send(v, 16);
    dir(false);
    get_bit();
  }
  u16 read(unsigned phy, unsigned reg) {
    cmd(2, phy, reg);
    return finish_read();
  }
  void write(unsigned phy, unsigned reg, u16 v) {
    cmd(1, phy, reg);
    finish_write(v);
  }
  void c45_addr(unsigned phy, unsigned mmd, u16 reg) {
    cmd(0x8000, phy, mmd);
    finish_write(reg);
  }
};

TEST(EmuNet, BitBangedBusOnGpioPins) {
  NetBoardFixture b("generic-ar7161");
  ASSERT_TRUE(b.m.net().add_gpio_bus(12, 11));
  ASSERT_TRUE(b.m.net().add_phy(NetBoard::kGpioBus, 0, *find_phy_chip("ar8031")));
  EXPECT_TRUE(b.m.net().port("eth1")->phy());  // the bus's PHY carries eth1's cable
  BitbangMaster bb{b};
  EXPECT_EQ(bb.read(0, 2), 0x004d);
  EXPECT_EQ(bb.read(0, 3), 0xd074);
  EXPECT_EQ(bb.read(5, 2), 0xffff);  // nobody there: the pulled-up line
  bb.write(0, 4, 0x0de1);
  EXPECT_EQ(bb.read(0, 4), 0x0de1);
  // Clause 45: an address frame, then a write and a read frame of MMD 7.
  bb.c45_addr(0, 7, 0x3c);
  bb.cmd(0x8001, 0, 7);
  bb.finish_write(0xbeef);
  bb.c45_addr(0, 7, 0x3c);
  bb.cmd(0x8003, 0, 7);
  EXPECT_EQ(bb.finish_read(), 0xbeef);
  // The same register through registers 13 and 14.
  bb.write(0, 13, 7);
  bb.write(0, 14, 0x3c);
  bb.write(0, 13, 0x4007);
  EXPECT_EQ(bb.read(0, 14), 0xbeef);
}

TEST(EmuNet, SfpLossOfSignalIsGpio21) {
  NetBoardFixture b("qvfen-c");
  CablePort* sfp = b.m.net().port("sfp");
  ASSERT_TRUE(sfp);
  EXPECT_FALSE(b.m.gpio().level(21));
  sfp->schedule_link({{1000, false}, {5000, true}});
  b.advance_ns(2000);
  EXPECT_TRUE(b.m.gpio().level(21));
  b.advance_ns(5000);
  EXPECT_FALSE(b.m.gpio().level(21));
}

TEST(EmuNet, MacBaseComesFromTheFlashHardConfiguration) {
  std::vector<u8> image(0x20000, 0xff);
  const u8 hard[] = {'d', 'r', 'a', 'H', 0, 8, 0, 5, 'q', 'v', 0, 0, 0, 0, 0, 0,  // board name record
                     0, 8, 0, 4, 0x02, 0x11, 0x22, 0x33, 0x44, 0x01, 0, 0,      // MAC record
                     0, 0, 0, 0};
  EXPECT_EQ(flash_mac_base(image), "");
  std::copy(std::begin(hard), std::end(hard), image.begin() + 0xb000);
  EXPECT_EQ(flash_mac_base(image), "02:11:22:33:44:01");
  image[0xb000 + 16 + 3] = 9;  // no MAC record
  EXPECT_EQ(flash_mac_base(image), "");
}

// ------------------------------------------------------------ user-mode network

// A UDP port on 127.0.0.1 that is free now.
int free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST(EmuNet, UserNetworkAnswersArpAndDhcpAndForwardsFromLoopback) {
  int port = free_udp_port();
  auto user = make_backend("user:fwd=udp:" + std::to_string(port) + ":7777");
  ASSERT_TRUE(user);
  std::vector<Frame> got;
  user->deliver = [&](Frame f, u64) { got.push_back(std::move(f)); };
  const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const u8 me[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  user->send(guest_arp_request(me), 0, 1000);
  // DHCP discover from 0.0.0.0:68 to 255.255.255.255:67.
  std::vector<u8> bootp(240, 0);
  bootp[0] = 1, bootp[1] = 1, bootp[2] = 6;
  bootp[4] = 0x12, bootp[5] = 0x34, bootp[6] = 0x56, bootp[7] = 0x78;
  std::memcpy(&bootp[28], me, 6);
  bootp[236] = 99, bootp[237] = 130, bootp[238] = 83, bootp[239] = 99;
  bootp.insert(bootp.end(), {53, 1, 1, 255});
  std::vector<u8> udp = {0, 68, 0, 67, u8((bootp.size() + 8) >> 8), u8(bootp.size() + 8), 0, 0};
  udp.insert(udp.end(), bootp.begin(), bootp.end());
  std::vector<u8> ip = {0x45, 0, u8((udp.size() + 20) >> 8), u8(udp.size() + 20), 0, 0, 0, 0, 64, 17, 0, 0,
                        0, 0, 0, 0, 255, 255, 255, 255};
  u32 sum = 0;
  for (size_t i = 0; i < 20; i += 2)
    sum += u32(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = u8(~sum >> 8), ip[11] = u8(~sum);
  ip.insert(ip.end(), udp.begin(), udp.end());
  user->send(eth_frame(bcast, me, 0x0800, ip), 0, 1000);
  for (int i = 0; i < 50 && got.size() < 2; ++i) {
    user->poll(0);
    usleep(2000);
  }
  bool arp_reply = false, offer = false, way_out = false;
  const u8 kOffer[3] = {53, 1, 2};  // DHCP message type: offer
  for (const Frame& f : got) {
    ASSERT_GE(f.size(), 42u);
    if (f[12] == 0x08 && f[13] == 0x06 && f[21] == 2)  // ARP reply from 10.0.2.2, to us
      arp_reply = f[28] == 10 && f[29] == 0 && f[30] == 2 && f[31] == 2 && std::memcmp(f.data(), me, 6) == 0;
    if (f[12] == 0x08 && f[13] == 0x00 && f[23] == 17 && f.size() > 42 + 240) {
      const u8* bp = f.data() + 42;
      offer = bp[0] == 2 && bp[16] == 10 && bp[17] == 0 && bp[18] == 2 && bp[19] == 15 &&
              std::search(f.begin() + 42 + 240, f.end(), kOffer, kOffer + 3) != f.end();
      // The subnet is closed: the offer names no router (3) and no name server (6).
      for (size_t i = 42 + 240; i + 1 < f.size() && f[i] != 255; i += f[i] ? 2 + f[i + 1] : 1)
        way_out = way_out || f[i] == 3 || f[i] == 6;
    }
  }
  EXPECT_TRUE(arp_reply);
  EXPECT_TRUE(offer);
  EXPECT_FALSE(way_out);

  // A datagram to the forward on 127.0.0.1 reaches the guest's port 7777.
  got.clear();
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(u16(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(s, "ping", 4, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to), 4);
  close(s);
  bool forwarded = false;
  for (int i = 0; i < 100 && !forwarded; ++i) {
    user->poll(0);
    for (const Frame& f : got)
      forwarded = forwarded || (f.size() >= 46 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 17 && f[30] == 10 &&
                                f[33] == 15 && f[36] == 0x1e && f[37] == 0x61 && std::memcmp(&f[42], "ping", 4) == 0);
    usleep(2000);
  }
  EXPECT_TRUE(forwarded);
}

// A loopback socket of the host (UDP or TCP), non-blocking, on a free port.
struct HostSocket {
  int fd = -1;
  u16 port = 0;
  explicit HostSocket(int type) {
    fd = socket(AF_INET, type | SOCK_NONBLOCK, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 4), 0);
    }
  }
  ~HostSocket() { close(fd); }
  // What has come (a datagram, or "accepted" for a connection), "" if nothing.
  std::string take() {
    char buf[64];
    long n = recv(fd, buf, sizeof buf, 0);
    if (n >= 0)
      return std::string(buf, size_t(n));
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) {
      close(c);
      return "accepted";
    }
    return "";
  }
};

// A UDP forward's answer reaches the host's client, and the guest reaches
// nothing else on the host: not another host port from the forward's port,
// not the client from another port, through another subnet address or at
// 127.0.0.1, and no connection to a listening host port, even from the
// forward's port; nor does the library answer pings of 127.0.0.1 or beyond
// the subnet, or datagrams to port 67 there.
TEST(EmuNet, UserNetworkForwardCarriesTheAnswerAndNothingElse) {
  HostSocket client(SOCK_DGRAM), other(SOCK_DGRAM), listener(SOCK_STREAM);
  int port = free_udp_port();
  auto user = make_backend("user:fwd=udp:" + std::to_string(port) + ":7777,fwd=tcp:" + std::to_string(port) + ":24");
  ASSERT_TRUE(user);
  std::vector<Frame> got;
  user->deliver = [&](Frame f, u64) { got.push_back(std::move(f)); };
  // The guest's ARP request, from which the library learns its address.
  const u8 me[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  user->send(guest_arp_request(me), 0, 1000);
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(u16(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(client.fd, "ping", 4, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to), 4);
  const Frame* in = nullptr;
  for (int i = 0; i < 500 && !in; ++i) {
    user->poll(0);
    for (const Frame& f : got)
      if (f.size() >= 46 && f[23] == 17 && load_be16(&f[36]) == 7777 && std::memcmp(&f[42], "ping", 4) == 0)
        in = &f;
    if (!in)
      usleep(2000);
  }
  ASSERT_TRUE(in) << "the datagram did not reach the guest";
  // The client shows as 10.0.2.2 at its own port.
  EXPECT_EQ(load_be32(&(*in)[26]), 0x0a000202u);
  EXPECT_EQ(load_be16(&(*in)[34]), client.port);
  EXPECT_EQ(std::memcmp(&(*in)[0], me, 6), 0);
  u8 lib_mac[6];
  std::memcpy(lib_mac, &(*in)[6], 6);
  constexpr u32 kGuest = 0x0a00020f, kHost = 0x0a000202;

  // What must not pass, sent before the answer, which then shows it was
  // handled: the library handles each frame as it is given.
  struct {
    const char* what;
    Frame f;
    HostSocket* target;
  } closed[] = {
      {"from the forward's port to a host port that never sent to it",
       guest_ip4(lib_mac, me, 17, kGuest, kHost, udp_header(7777, other.port, "no1")), &other},
      {"to the client from a port that is no forward's",
       guest_ip4(lib_mac, me, 17, kGuest, kHost, udp_header(7778, client.port, "no2")), &client},
      {"to the client through another subnet address",
       guest_ip4(lib_mac, me, 17, kGuest, 0x0a000205, udp_header(7777, client.port, "no3")), &client},
      {"to the client from another guest address",
       guest_ip4(lib_mac, me, 17, 0x0a000210, kHost, udp_header(7777, client.port, "no4")), &client},
      {"a connection to a listening host port from the TCP forward's port",
       guest_ip4(lib_mac, me, 6, kGuest, kHost, tcp_syn(24, listener.port)), &listener},
      {"a connection to it through another subnet address",
       guest_ip4(lib_mac, me, 6, kGuest, 0x0a000206, tcp_syn(40000, listener.port)), &listener},
      {"from the forward's port to the client's port, aimed at 127.0.0.1",
       guest_ip4(lib_mac, me, 17, kGuest, 0x7f000001, udp_header(7777, client.port, "no5")), &client},
  };
  got.clear();
  for (auto& c : closed)
    user->send(c.f, 0, 1000);
  // Frames the library would answer itself (an echo reply, or an error when
  // it cannot reach the address), had they passed.
  const std::vector<u8> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'n', 'o'};
  const Frame unanswered[] = {
      guest_ip4(lib_mac, me, 1, kGuest, 0x7f000001, echo),
      guest_ip4(lib_mac, me, 1, kGuest, 0xc6336401, echo),
      guest_ip4(lib_mac, me, 17, kGuest, 0x7f000001, udp_header(68, 67, "no6")),
      guest_ip4(lib_mac, me, 17, kGuest, 0xc6336401, udp_header(68, 67, "no7")),
      guest_ip4(lib_mac, me, 17, kGuest, 0xc6336401, udp_header(7777, client.port, "no8")),
  };
  for (const Frame& f : unanswered)
    user->send(f, 0, 1000);
  user->send(guest_ip4(lib_mac, me, 17, kGuest, kHost, udp_header(7777, client.port, "pong")), 0, 1000);

  std::string answer;
  for (int i = 0; i < 500 && answer.empty(); ++i) {
    user->poll(0);
    struct pollfd p = {client.fd, POLLIN, 0};
    if (::poll(&p, 1, 2) > 0) {
      struct sockaddr_in from {};
      socklen_t len = sizeof from;
      char buf[64];
      long n = recvfrom(client.fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &len);
      if (n > 0) {
        answer.assign(buf, size_t(n));
        EXPECT_EQ(ntohs(from.sin_port), port) << "the answer comes from the forward's port";
      }
    }
  }
  EXPECT_EQ(answer, "pong") << "the guest's answer did not reach the host's client";
  // A connection would complete through the loopback after the answer.
  struct pollfd p = {listener.fd, POLLIN, 0};
  (void)::poll(&p, 1, 50);
  for (auto& c : closed)
    EXPECT_EQ(c.target->take(), "") << c.what;
  for (const Frame& f : got)
    EXPECT_FALSE(f.size() >= 34 && f[12] == 0x08 && f[13] == 0x00)
        << "the library answered the guest (protocol " << int(f[23]) << ")";
}

// A user-mode network with the guest's address learnt from its ARP request,
// and the library's MAC address from the reply.
struct UserNet {
  std::unique_ptr<NetBackend> be;
  std::vector<Frame> got;
  const u8 me[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  u8 lib[6] = {};
  explicit UserNet(const std::string& spec) : be(make_backend(spec)) {
    if (!be)
      return;
    be->deliver = [this](Frame f, u64) { got.push_back(std::move(f)); };
    be->send(guest_arp_request(me), 0, 1000);
    for (const Frame& f : got)
      if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06)
        std::memcpy(lib, &f[6], 6);
  }
  // Polls until `done` holds, at most `rounds` times.
  bool wait_until(const std::function<bool()>& done, int rounds = 500) {
    for (int i = 0; i < rounds; ++i) {
      be->poll(0);
      if (done())
        return true;
      (void)::poll(nullptr, 0, 2);
    }
    return false;
  }
  // Polls until a frame for which `match` holds has come.
  const Frame* wait_for(const std::function<bool(const Frame&)>& match) {
    const Frame* hit = nullptr;
    wait_until([&] {
      for (const Frame& f : got)
        if (match(f))
          return (hit = &f) != nullptr;
      return false;
    });
    return hit;
  }
  // The guest's echo request to 10.0.2.2, `len` bytes of ICMP, seeded.
  Frame echo_request(u16 seq, size_t len) const {
    std::vector<u8> icmp(len);
    icmp[0] = 8, icmp[4] = 0x5a, icmp[5] = 0x5a;
    store_be16(&icmp[6], seq);
    for (size_t i = 8; i < len; ++i)
      icmp[i] = u8(1 + (i * 131 + seq) % 251);
    return guest_ip4(lib, me, 1, 0x0a00020f, 0x0a000202, icmp);
  }
  // The reply's ICMP bytes, joined from its fragments; empty until whole.
  std::vector<u8> echo_reply(u16 seq) const {
    std::vector<u8> icmp;
    size_t total = 0, have = 0;
    u16 id = 0;
    bool first = false;
    for (const Frame& f : got)
      if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && (load_be16(&f[20]) & 0x1fff) == 0 &&
          f[34] == 0 && load_be16(&f[40]) == seq) {
        id = load_be16(&f[18]), first = true;
      }
    if (!first)
      return {};
    for (const Frame& f : got)
      if (f.size() >= 34 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && load_be16(&f[18]) == id) {
        size_t off = size_t(load_be16(&f[20]) & 0x1fff) * 8, len = load_be16(&f[16]) - 20u;
        if (!(load_be16(&f[20]) & 0x2000))
          total = off + len;
        icmp.resize(std::max(icmp.size(), off + len));
        std::copy(f.begin() + 34, f.begin() + 34 + long(len), icmp.begin() + long(off));
        have += len;
      }
    return total && have == total ? icmp : std::vector<u8>{};
  }
};

// The library's joining walks a list it never filled when a datagram's last
// fragment comes first. Each case ends with pings the library answers, the
// reordered one whole.
TEST(EmuNet, UserNetworkTakesFragmentsOutOfOrderAndAlone) {
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    bool answered;  // the frames are the ping of seq 1
  };
  UserNet probe("user");
  ASSERT_TRUE(probe.be);
  Frame big = probe.echo_request(1, 2016);
  auto lone = [&](u32 dst) {
    Frame whole = guest_ip4(probe.lib, probe.me, 17, 0x0a00020f, dst, std::vector<u8>(16, 0x11));
    return ip4_fragment(whole, 8, 16, false, 0x6001);
  };
  const Case cases[] = {
      {"a lone last fragment beyond the subnet", {lone(0xc6336401)}, false},
      {"a lone last fragment to 10.0.2.2", {lone(0x0a000202)}, false},
      {"the ping's last fragment first", {ip4_fragment(big, 1480, 2016, false, 0x7001),
                                          ip4_fragment(big, 0, 1480, true, 0x7001)}, true},
      {"the ping's fragments in order", {ip4_fragment(big, 0, 1480, true, 0x7002),
                                         ip4_fragment(big, 1480, 2016, false, 0x7002)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserNet net("user");
    ASSERT_TRUE(net.be);
    ASSERT_EQ(std::memcmp(net.lib, probe.lib, 6), 0);
    for (const Frame& f : c.frames)
      net.be->send(f, 0, 1000);
    net.be->send(net.echo_request(2, 64), 0, 1000);
    EXPECT_TRUE(net.wait_until([&] { return !net.echo_reply(2).empty(); })) << "the library stopped answering";
    if (c.answered) {
      std::vector<u8> reply = net.echo_reply(1);
      ASSERT_EQ(reply.size(), 2016u);
      EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), big.begin() + 34 + 4));
    }
  }
}

// Heap bytes in use, the library's among them.
size_t heap_in_use() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// The library keeps a lone fragment 30 s and walks every queue it keeps for
// each new one; the gate keeps a few, so the flood costs a bounded heap and
// the pings after it are answered.
TEST(EmuNet, UserNetworkBoundsAFloodOfLoneFragments) {
  UserNet net("user");
  ASSERT_TRUE(net.be);
  Frame whole = guest_ip4(net.lib, net.me, 17, 0x0a00020f, 0x0a000202, std::vector<u8>(64 + 1480, 0x22));
  size_t before = heap_in_use();
  constexpr unsigned kFloods = 60000;
  for (unsigned i = 0; i < kFloods; ++i) {
    Frame f = ip4_fragment(whole, 64, 64 + 1480, true, u16(i));
    net.be->send(f, u64(i) * 12000, 1000);  // 1514 bytes each at 1 Gbit/s
  }
  size_t grown = heap_in_use() - std::min(before, heap_in_use());
  EXPECT_LT(grown, 2u << 20) << "the flood's fragments are kept";
  net.be->send(net.echo_request(3, 64), u64(kFloods) * 12000, 1000);
  EXPECT_TRUE(net.wait_until([&] { return !net.echo_reply(3).empty(); }));
}

// A segment whose urgent pointer lies past its data makes the library send
// its buffer to the host client again and again: the client gets only the
// four bytes the guest sent.
TEST(EmuNet, UserNetworkTcpForwardCarriesUrgentDataOnce) {
  int port = free_udp_port();
  UserNet net("user:fwd=tcp:" + std::to_string(port) + ":24");
  ASSERT_TRUE(net.be);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(client, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);  // urgent bytes come inline too
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(u16(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(client, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
  auto tcp_to_guest = [](u8 flags) {
    return [flags](const Frame& f) { return f.size() >= 54 && f[23] == 6 && load_be16(&f[36]) == 24 && f[47] == flags; };
  };
  const Frame* syn = net.wait_for(tcp_to_guest(0x02));
  ASSERT_TRUE(syn) << "the forward's connection did not reach the guest";
  u16 cport = load_be16(&(*syn)[34]);
  u32 theirs = load_be32(&(*syn)[38]) + 1;
  constexpr u32 kOurs = 5000;
  net.be->send(guest_ip4(net.lib, net.me, 6, 0x0a00020f, 0x0a000202, tcp_segment(24, cport, kOurs, theirs, 0x12)), 0,
               1000);
  ASSERT_TRUE(net.wait_for(tcp_to_guest(0x10))) << "the handshake did not complete";
  net.got.clear();
  net.be->send(guest_ip4(net.lib, net.me, 6, 0x0a00020f, 0x0a000202,
                         tcp_segment(24, cport, kOurs + 1, theirs, 0x10 | 0x20 | 0x08, "abcd", 1500)),
               0, 1000);
  std::string in;
  auto take = [&] {
    char buf[4096];
    long n;
    while (in.size() < 1000000 && (n = recv(client, buf, sizeof buf, 0)) > 0)
      in.append(buf, size_t(n));
    return in.size() >= 4;
  };
  ASSERT_TRUE(net.wait_until(take)) << "the data did not reach the client";
  // The library's acknowledgement of all four bytes, then as many polls again.
  EXPECT_TRUE(net.wait_for([&](const Frame& f) { return f.size() >= 54 && f[23] == 6 && load_be32(&f[42]) == kOurs + 5; }));
  for (int i = 0; i < 100 && in.size() <= 4; ++i) {
    net.be->poll(0);
    take();
  }
  close(client);
  EXPECT_EQ(in.substr(0, 64), "abcd") << in.size() << " bytes came";
}

// The library sends a host client's urgent byte with URG set and follows it
// with a bare ACK carrying URG and pointer 0, which the guest would take as
// pointing at the next ordinary byte: the segments reach the guest without
// urgent data, every byte inline and in order.
TEST(EmuNet, UserNetworkTcpForwardBringsUrgentDataInline) {
  int port = free_udp_port();
  UserNet net("user:fwd=tcp:" + std::to_string(port) + ":24");
  ASSERT_TRUE(net.be);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(u16(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(client, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
  auto to_guest = [](const Frame& f) { return f.size() >= 54 && f[23] == 6 && load_be16(&f[36]) == 24; };
  const Frame* syn = net.wait_for([&](const Frame& f) { return to_guest(f) && f[47] == 0x02; });
  ASSERT_TRUE(syn) << "the forward's connection did not reach the guest";
  u16 cport = load_be16(&(*syn)[34]);
  const u32 first = load_be32(&(*syn)[38]) + 1;
  constexpr u32 kOurs = 5000;
  auto segment = [&](u32 ack, u8 flags) {
    net.be->send(guest_ip4(net.lib, net.me, 6, 0x0a00020f, 0x0a000202, tcp_segment(24, cport, kOurs, ack, flags)), 0,
                 1000);
  };
  segment(first, 0x12);
  ASSERT_TRUE(net.wait_for([&](const Frame& f) { return to_guest(f) && f[47] == 0x10; })) << "no handshake";
  // The stream as the guest gets it, acknowledged as it comes.
  std::string stream;
  auto take = [&] {
    for (const Frame& f : net.got) {
      if (!to_guest(f) || load_be16(&f[34]) != cport)
        continue;
      size_t len = load_be16(&f[16]) - 20u - (f[46] >> 4) * 4u, at = load_be32(&f[38]) - first;
      const u8* data = &f[14 + 20 + (f[46] >> 4) * 4];
      if (at <= stream.size() && at + len > stream.size())
        stream.append(reinterpret_cast<const char*>(data) + (stream.size() - at), at + len - stream.size());
    }
    segment(first + u32(stream.size()), 0x10);
    return stream.size() >= 4;
  };
  ASSERT_EQ(send(client, "U", 1, MSG_OOB), 1);
  ASSERT_TRUE(net.wait_until([&] { return take(), !stream.empty(); })) << "the urgent byte did not come";
  ASSERT_EQ(send(client, "abc", 3, 0), 3);
  EXPECT_TRUE(net.wait_until(take)) << "the stream stopped at " << stream.size() << " bytes";
  close(client);
  EXPECT_EQ(stream, "Uabc");
  for (const Frame& f : net.got)
    if (to_guest(f) && load_be16(&f[34]) == cport) {
      EXPECT_EQ(f[47] & 0x20, 0) << "a segment to the guest with URG, flags " << int(f[47]);
      EXPECT_EQ(load_be16(&f[52]), 0) << "a segment to the guest with an urgent pointer";
    }
}

}  // namespace
}  // namespace zemu::test
