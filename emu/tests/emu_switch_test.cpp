// The switch chips, driven through their MDIO registers as their drivers do:
// identification, the order of a register's halves, forwarding by port state
// and destination masks, the VLAN table and tagging, learning and the
// address-table walk, flooding, mirroring, MIB counters, the CPU-port header
// and the speed of the MAC's cable to that port, the IP17xx register pairs,
// the faults, and which board carries which switch.
#include <algorithm>
#include <cstring>

#include "emu_test_util.h"
#include "net/switch.h"
#include "soc/eth.h"
#include "soc/gpio.h"

namespace zemu::test {
namespace {

using Mac = std::array<u8, 6>;
constexpr Mac kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
Mac station(u8 n) { return {0x02, 0, 0, 0, 0, n}; }

// A numbered frame (sequence number at bytes 14-15 after the addresses and
// type, or after a VLAN tag when vid >= 0).
Frame frame(const Mac& dst, const Mac& src, unsigned seq, int vid = -1, size_t len = 60) {
  Frame f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  if (vid >= 0)
    f.insert(f.end(), {0x81, 0x00, u8(vid >> 8), u8(vid)});
  f.insert(f.end(), {0x88, 0xb5, u8(seq >> 8), u8(seq)});
  f.resize(std::max(f.size(), len), 0x5a);
  return f;
}
int vid_of(const Frame& f) { return f.size() >= 18 && f[12] == 0x81 && f[13] == 0 ? (f[14] << 8 | f[15]) & 0xfff : -1; }

// A board with one switch chip: its MDIO bus, every port's outgoing frames,
// and the frames its CPU port hands the MAC.
struct SwitchBoard {
  BufferSerial line;
  Machine m;
  Switch* sw;
  MdioBus* bus;
  bool low_first = false, builtin = false;
  std::map<unsigned, std::vector<Frame>> out;  // per port

  explicit SwitchBoard(const char* chip, const char* board = "generic-ar7161", unsigned mdio = 0)
      : m(*find_board(board), &line) {
    m.hang_seconds = 0;
    NetBoard& nb = m.net();
    if (std::string(chip).rfind("builtin", 0) == 0) {
      sw = nb.switch_of(1);
      builtin = true;
      mdio = std::string(board) == "qvpim" ? 0 : 1;
    } else {
      sw = nb.add_switch(mdio, mdio, *find_switch_model(chip));
    }
    EXPECT_TRUE(sw);
    bus = &nb.mdio(mdio);
    low_first = sw->model().family == SwitchModel::kAr8327;
    for (unsigned p = 0; p < sw->ports(); ++p) {
      CablePort* c = sw->cable(p);
      if (p == sw->cpu_port())
        c->on_receive = [this, p](const Frame& f) { out[p].push_back(f); };
      else
        c->attach(std::make_unique<Catcher>(&out[p]));
    }
    advance_ns(5000000);  // the port PHYs negotiate
  }
  void advance_ns(u64 ns) { run_events_for(m, ns); }
  // The 32-bit registers, as the drivers reach them.
  void page(u32 r) {
    if (builtin)
      bus->write(31, 16, u16(r >> 9));
    else
      bus->write(0x18, 0, u16(r >> 9));
  }
  unsigned addr(u32 r) const { return 0x10 | ((r >> 6) & 7); }
  unsigned lo(u32 r) const { return (r >> 1) & 0x1e; }
  u32 rd(u32 r) {
    page(r);
    u32 v = bus->read(addr(r), lo(r));
    return v | u32(bus->read(addr(r), lo(r) | 1)) << 16;
  }
  void wr(u32 r, u32 v) {
    page(r);
    if (low_first) {
      bus->write(addr(r), lo(r), u16(v));
      bus->write(addr(r), lo(r) | 1, u16(v >> 16));
    } else {
      bus->write(addr(r), lo(r) | 1, u16(v >> 16));
      bus->write(addr(r), lo(r), u16(v));
    }
  }
  // A frame arriving on port p from its cable, or from the MAC on the CPU port.
  void in(unsigned p, const Frame& f) {
    CablePort* c = sw->cable(p);
    if (p == sw->cpu_port())
      c->send(f);
    else
      c->receive(f);
  }
  size_t count(unsigned p) { return out[p].size(); }
  void clear() {
    for (auto& [p, v] : out)
      v.clear();
  }
};

// AR8216-family port registers.
u32 ctl(unsigned p) { return 0x104 + 0x100 * p; }
u32 vlan(unsigned p) { return 0x108 + 0x100 * p; }

TEST(EmuSwitch, IdentificationOfEveryChip) {
  struct Case {
    const char* chip;
    u32 control;  // the control register (AR8xxx)
    u16 phy_id2;  // PHY 0 register 3
  } cases[] = {
      {"ar8216", 0x0101, 0xd033}, {"ar8236", 0x0301, 0xd043}, {"ar8316", 0x1001, 0xd041},
      {"ar8327", 0x1204, 0xd034}, {"ar8337", 0x1302, 0xd036},
  };
  for (const Case& c : cases) {
    SwitchBoard b(c.chip);
    EXPECT_EQ(b.rd(0), c.control) << c.chip;
    EXPECT_EQ(b.bus->read(0, 2), 0x004d) << c.chip;
    EXPECT_EQ(b.bus->read(0, 3), c.phy_id2) << c.chip;
  }
  // The built-in switch: its page register is address 31 register 16, its
  // PHYs only behind register 0x098.
  for (auto [board, ver, id] : {std::tuple{"generic-ar9344", 2u, 0xd042u}, {"qvpim", 1u, 0xd041u}}) {
    SwitchBoard b("builtin", board);
    EXPECT_EQ((b.rd(0) >> 8) & 0xff, ver) << board;
    EXPECT_EQ(b.bus->read(0, 2), 0xffff) << board;
    b.wr(0x098, 0xc8000000 | 0 << 21 | 3 << 16);
    EXPECT_EQ(b.rd(0x098), 0x48030000 | id) << board;  // busy cleared, the data in the low half
    b.wr(0x098, 0xc8000000 | 5 << 21 | 2 << 16);
    EXPECT_EQ(b.rd(0x098) & 0xffff, 0xffffu) << board;  // no PHY 5
  }
  // IP17xx: ((reg3 >> 10) & 0x3f) | reg2 << 6 is 0x90c3, the model in reg3
  // bits 4-9; the IP178C has a PHY 5, the IP175D its mark at PHY 20 register 0.
  struct Ip {
    const char* chip;
    u16 model;
    u16 phy5_id, r20;
  } ips[] = {{"ip175a", 5, 0, 0x175c}, {"ip175c", 0x18, 0, 0x175c}, {"ip175d", 0x18, 0, 0x175d},
             {"ip178c", 0x18, 0x0243, 0x175c}};
  for (const Ip& c : ips) {
    SwitchBoard b(c.chip);
    u16 r2 = b.bus->read(0, 2), r3 = b.bus->read(0, 3);
    EXPECT_EQ(((r3 >> 10) & 0x3f) | u32(r2) << 6, 0x90c3u) << c.chip;
    EXPECT_EQ((r3 >> 4) & 0x3f, c.model) << c.chip;
    if (c.model == 0x18) {
      EXPECT_EQ(b.bus->read(5, 2), c.phy5_id) << c.chip;
      EXPECT_EQ(b.bus->read(20, 0), c.r20) << c.chip;
    }
    // A port PHY's register 18: 100 Mbit/s full duplex once linked.
    EXPECT_EQ(b.bus->read(1, 18) & 0x0c00, 0x0c00) << c.chip;
  }
}

TEST(EmuSwitch, AWriteCommitsOnItsSecondHalf) {
  // The AR8216 family is written high half first, the AR8327 family low half
  // first; the first half alone changes nothing.
  for (const char* chip : {"ar8316", "ar8327"}) {
    SwitchBoard b(chip);
    u32 r = 0x05c;  // the AR8316 ageing control
    if (b.low_first)
      r = 0x618;
    u32 before = b.rd(r);
    b.page(r);
    unsigned first = b.low_first ? b.lo(r) : b.lo(r) | 1, second = b.low_first ? b.lo(r) | 1 : b.lo(r);
    b.bus->write(b.addr(r), first, 0x1234);
    EXPECT_EQ(b.rd(r), before) << chip;
    b.page(r);
    b.bus->write(b.addr(r), first, 0x1234);
    b.bus->write(b.addr(r), second, 0x5678);
    EXPECT_EQ(b.rd(r), b.low_first ? 0x56781234u : 0x12345678u) << chip;
  }
}

TEST(EmuSwitch, PortStateAndDestinationMasksDecideWhereFramesGo) {
  SwitchBoard b("ar8316");
  // Port 1 may reach ports 2 and 3; port 3 blocks; port 4 is left as it is.
  b.wr(vlan(1), (b.rd(vlan(1)) & ~0x01ff0000u) | (0x0c << 16));
  b.wr(ctl(3), (b.rd(ctl(3)) & ~7u) | 1);
  for (unsigned i = 0; i < 100; ++i)
    b.in(1, frame(kBcast, station(1), i));
  EXPECT_EQ(b.count(2), 100u);
  EXPECT_EQ(b.count(3), 0u);
  EXPECT_EQ(b.count(4), 0u);
  EXPECT_EQ(b.count(0), 0u);
  for (unsigned i = 0; i < 100; ++i)
    EXPECT_EQ(b.out[2][i][15], u8(i));  // in order, unchanged
  // A blocking port takes nothing in either; a port whose cable is pulled neither.
  b.clear();
  b.in(3, frame(kBcast, station(3), 0));
  EXPECT_EQ(b.count(1) + b.count(2) + b.count(0), 0u);
  b.sw->phy(1)->set_peer({mode::kAll, false});  // port 2's cable
  b.in(1, frame(kBcast, station(1), 1));
  EXPECT_EQ(b.count(2), 0u);
  // The status register shows the PHY's link.
  EXPECT_EQ(b.rd(0x300) & 0x100, 0u);
  EXPECT_EQ(b.rd(0x200) & 0x143, 0x142u);  // port 1: link, full duplex, 1000
}

TEST(EmuSwitch, VlanTableTagsOnEgressAndStripsOnIngress) {
  SwitchBoard b("ar8316");
  // VLAN 10: ports 0, 1, 2. Port 1 untagged (pvid 10), port 2 and the CPU tagged.
  b.wr(0x044, 0x07 | 0x800);
  b.wr(0x040, 10 << 16 | 2 | 8);
  EXPECT_EQ(b.rd(0x040) & 8, 0u);
  for (unsigned p : {0u, 1u, 2u, 3u}) {
    b.wr(vlan(p), 3u << 30 | (0x3f & ~(1u << p)) << 16 | (p == 1 ? 10 : p == 3 ? 30 : 1));
    b.wr(ctl(p), 0x4004 | (p == 1 ? 1 : 2) << 8);
  }
  b.in(1, frame(kBcast, station(1), 7));
  ASSERT_EQ(b.count(2), 1u);
  EXPECT_EQ(vid_of(b.out[2][0]), 10);
  EXPECT_EQ(b.out[2][0].size(), 64u);
  ASSERT_EQ(b.count(0), 1u);
  EXPECT_EQ(b.count(3), 0u);  // not a member
  // Tagged from port 2: untagged on port 1, as it came on the CPU port.
  b.clear();
  Frame t = frame(kBcast, station(2), 8, 10, 100);
  b.in(2, t);
  ASSERT_EQ(b.count(1), 1u);
  EXPECT_EQ(b.out[1][0], frame(kBcast, station(2), 8, -1, 96));
  EXPECT_EQ(b.out[0].at(0), t);
  // A VLAN the table lacks, and a member's frame in a VLAN it is not in: dropped and counted.
  b.clear();
  b.in(2, frame(kBcast, station(2), 9, 20));
  b.in(3, frame(kBcast, station(3), 9));
  EXPECT_EQ(b.count(0) + b.count(1) + b.count(2) + b.count(3), 0u);
  b.wr(0x080, 1u << 30 | 3u << 24 | 1u << 17);
  EXPECT_EQ(b.rd(0x20000 + 0x200 + 0x50), 1u);  // port 2 Filtered
  EXPECT_EQ(b.rd(0x20000 + 0x300 + 0x50), 1u);
  // Flushing the table drops VLAN 10 as well.
  b.wr(0x040, 1 | 8);
  b.in(1, frame(kBcast, station(1), 10));
  EXPECT_EQ(b.count(2), 0u);
}

TEST(EmuSwitch, Ar8327VlanTableCarriesEachPortsEgressMode) {
  SwitchBoard b("ar8327");
  // VLAN 5: port 1 untagged, port 2 tagged, port 3 kept, others not members.
  u32 modes = 0;
  for (unsigned p = 0; p < 7; ++p)
    modes |= (p == 1 ? 1u : p == 2 ? 2u : p == 3 ? 0u : 3u) << (4 + 2 * p);
  b.wr(0x610, modes | 0x180000);
  b.wr(0x614, 1u << 31 | 5 << 16 | 2);
  EXPECT_EQ(b.rd(0x614) >> 31, 0u);
  for (unsigned p = 1; p <= 3; ++p) {
    b.wr(0x420 + 8 * p, 5u << 16 | 5);
    b.wr(0x424 + 8 * p, 0x40);  // the VLAN table's modes
    b.wr(0x660 + 12 * p, (0x7f & ~(1u << p)) | 0x140000 | 0x300);
  }
  b.in(1, frame(kBcast, station(1), 1));
  ASSERT_EQ(b.count(2), 1u);
  ASSERT_EQ(b.count(3), 1u);
  EXPECT_EQ(vid_of(b.out[2][0]), 5);
  EXPECT_EQ(vid_of(b.out[3][0]), -1);
  EXPECT_EQ(b.count(4) + b.count(0), 0u);
  // A port whose VLAN 1 register says "untouched" keeps the frame as it came.
  b.clear();
  b.wr(0x424 + 8 * 2, 0x3040);
  b.in(1, frame(kBcast, station(1), 2));
  EXPECT_EQ(vid_of(b.out[2].at(0)), -1);
}

TEST(EmuSwitch, LearningTheAddressTableWalkAndFlooding) {
  for (const char* chip : {"ar8316", "ar8327"}) {
    SCOPED_TRACE(chip);
    SwitchBoard b(chip);
    bool q = b.low_first;
    // Unknown unicast floods to the flood mask: leave port 3 out.
    if (q)
      b.wr(0x624, 0x007f7f7f & ~(1u << 3));
    else
      b.wr(0x02c, 0x003f003f & ~(1u << 3));
    b.in(1, frame(station(2), station(1), 0));
    EXPECT_EQ(b.count(2), 1u);
    EXPECT_EQ(b.count(3), 0u);
    EXPECT_EQ(b.count(4), 1u);
    b.in(3, frame(kBcast, station(3), 0));  // broadcast reaches every port
    EXPECT_EQ(b.count(1), 1u);
    EXPECT_EQ(b.count(4), 2u);
    // Port 2 answers: learned, the next frame to it goes to port 2 alone.
    b.in(2, frame(station(1), station(2), 1));
    EXPECT_EQ(b.count(1), 2u);  // to the learned station 1
    EXPECT_EQ(b.count(4), 2u);
    b.clear();
    for (unsigned i = 0; i < 100; ++i)
      b.in(1, frame(station(2), station(1), i));
    EXPECT_EQ(b.count(2), 100u);
    EXPECT_EQ(b.count(3) + b.count(4) + b.count(0), 0u);
    // The walk: initialise, then "get next" until the status reads 0.
    u32 fn = q ? 0x60c : 0x050, next = q ? 0x80000006 : 0x0e;
    if (q) {
      b.wr(0x600, 0), b.wr(0x604, 0), b.wr(0x608, 0);
    } else {
      b.wr(0x050, 6), b.wr(0x054, 0), b.wr(0x058, 0);
    }
    std::vector<std::pair<u64, u32>> seen;
    for (int i = 0; i < 10; ++i) {
      b.wr(fn, q ? next : (b.rd(fn) & ~0xfu) | next);  // the AR8216 keeps the last address
      u64 mac;
      u32 ports, status;
      if (q) {
        u32 d0 = b.rd(0x600), d1 = b.rd(0x604);
        status = b.rd(0x608) & 0xf;
        ports = (d1 >> 16) & 0x7f;
        mac = u64((d1 >> 8) & 0xff) << 40 | u64(d1 & 0xff) << 32 | d0;
      } else {
        u32 f0 = b.rd(0x050), f1 = b.rd(0x054), f2 = b.rd(0x058);
        status = (f2 >> 16) & 0xf;
        ports = f2 & 0x3f;
        mac = u64((f0 >> 16) & 0xff) << 40 | u64(f0 >> 24) << 32 | u64(f1 & 0xff) << 24 |
              u64((f1 >> 8) & 0xff) << 16 | u64((f1 >> 16) & 0xff) << 8 | (f1 >> 24);
      }
      if (!status)
        break;
      seen.push_back({mac, ports});
    }
    std::vector<std::pair<u64, u32>> want = {{0x020000000001, 1u << 1}, {0x020000000002, 1u << 2},
                                             {0x020000000003, 1u << 3}};
    EXPECT_EQ(seen, want);
    // Flushing port 2's entries: frames to station 2 flood again.
    b.wr(fn, q ? 0x80000005 | 2 << 8 : 0x0d | 2 << 8);
    b.clear();
    b.in(1, frame(station(2), station(1), 0));
    EXPECT_EQ(b.count(4), 1u);
  }
}

TEST(EmuSwitch, MirroringCopiesAPortsTrafficToTheMonitor) {
  for (const char* chip : {"ar8316", "ar8327"}) {
    SCOPED_TRACE(chip);
    SwitchBoard b(chip);
    bool q = b.low_first;
    // Port 1 may reach only port 2; its received frames mirror to port 4,
    // port 3's transmitted ones too.
    if (q) {
      b.wr(0x660 + 12, 0x140000 | 1u << 2 | 1u << 25);
      b.wr(0x660 + 24, 0x140000 | 1u << 3);
      b.wr(0x974 + 8 * 3, 1u << 16);
      b.wr(0x620, 0x400 | 4 << 4);
    } else {
      b.wr(vlan(1), 1u << 2 << 16);
      b.wr(vlan(2), 1u << 3 << 16);
      b.wr(ctl(1), 0x4004 | 1u << 17);
      b.wr(ctl(3), 0x4004 | 1u << 16);
      b.wr(0x078, 4 << 4);
    }
    b.in(1, frame(kBcast, station(1), 1));
    EXPECT_EQ(b.count(2), 1u);
    EXPECT_EQ(b.count(3), 0u);
    ASSERT_EQ(b.count(4), 1u);
    EXPECT_EQ(b.out[4][0], frame(kBcast, station(1), 1));
    b.in(2, frame(kBcast, station(2), 2));  // reaches port 3 alone, which mirrors what it sends
    EXPECT_EQ(b.count(3), 1u);
    ASSERT_EQ(b.count(4), 2u);
    EXPECT_EQ(b.out[4][1], frame(kBcast, station(2), 2));
    // No monitor port: no copies.
    b.clear();
    b.wr(q ? 0x620 : 0x078, 0xf0);
    b.in(1, frame(kBcast, station(1), 3));
    EXPECT_EQ(b.count(4), 0u);
  }
}

TEST(EmuSwitch, MibCountersCountFramesAndClearOnCapture) {
  struct Case {
    const char* chip;
    u32 base, stride, fn, rx_good, tx_byte, tx_broad;
  } cases[] = {
      {"ar8216", 0x19000, 0xa0, 0x080, 0x38, 0x7c, 0x50},
      {"ar8316", 0x20000, 0x100, 0x080, 0x3c, 0x84, 0x54},
      {"ar8327", 0x1000, 0x100, 0x034, 0x3c, 0x84, 0x54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    SwitchBoard b(c.chip);
    for (unsigned i = 0; i < 100; ++i)
      b.in(1, frame(kBcast, station(1), i, -1, 100));
    b.wr(c.fn, 1u << 30 | 3u << 24 | 1u << 17);  // capture
    EXPECT_EQ(b.rd(c.fn) & (1u << 17), 0u);
    u32 p1 = c.base + c.stride, p2 = c.base + 2 * c.stride;
    EXPECT_EQ(b.rd(p1 + c.rx_good), 100u * 104);
    EXPECT_EQ(b.rd(p1 + c.rx_good + 4), 0u);  // the high word
    EXPECT_EQ(b.rd(p1 + 0x00), 100u);          // RxBroad
    EXPECT_EQ(b.rd(p1 + 0x20), 100u);          // Rx128Byte: 104 bytes
    EXPECT_EQ(b.rd(p2 + c.tx_byte), 100u * 104);
    EXPECT_EQ(b.rd(p2 + c.tx_broad), 100u);
    EXPECT_EQ(b.rd(p1 + c.tx_byte), 0u);
    b.wr(c.fn, 1u << 30 | 3u << 24 | 1u << 17);  // the next capture holds what came since
    EXPECT_EQ(b.rd(p1 + c.rx_good), 0u);
  }
}

TEST(EmuSwitch, Ar8216HeaderOnTheCpuPort) {
  SwitchBoard b("ar8216");
  b.wr(ctl(0), 0x4004 | 1u << 11);
  // Towards the CPU: two bytes ahead, the first holding the source port.
  b.in(3, frame(kBcast, station(3), 1));
  ASSERT_EQ(b.count(0), 1u);
  Frame got = b.out[0][0];
  EXPECT_EQ(got[0] & 7, 3);
  EXPECT_EQ(Frame(got.begin() + 2, got.end()), frame(kBcast, station(3), 1));
  // From the CPU: the header 0x10 0x80 is taken off before the frame leaves.
  Frame f = frame(kBcast, station(9), 2);
  f.insert(f.begin(), {0x10, 0x80});
  b.clear();
  b.in(0, f);
  ASSERT_EQ(b.count(2), 1u);
  EXPECT_EQ(b.out[2][0], frame(kBcast, station(9), 2));
}

TEST(EmuSwitch, TheMacsCableRunsAtTheCpuPortsSpeed) {
  // The fast chips' CPU port is a 100 Mbit/s MII; the MAC, set for the speed
  // its driver reads from that port, passes nothing on a cable of another.
  // The SoC's own switch has 10/100 port PHYs behind a gigabit CPU port.
  const std::pair<const char*, unsigned> cases[] = {
      {"ar8216", 100}, {"ar8236", 100}, {"ip175c", 100}, {"ar8316", 1000}, {"ar8327", 1000}};
  for (auto [chip, speed] : cases) {
    SwitchBoard b(chip);
    EXPECT_EQ(b.sw->cable(b.sw->cpu_port())->speed(), speed) << chip;
  }
  for (const char* board : {"qvpim", "generic-ar9344"}) {
    SwitchBoard b("builtin", board);
    EXPECT_EQ(b.sw->cable(b.sw->cpu_port())->speed(), 1000u) << board;
  }
}

TEST(EmuSwitch, Ip17xxRegisterPairsDecideForwardingAndTagging) {
  {
    // IP175C: VLANs on (PHY 30 register 9 bit 7); VLAN 1 = ports 0, 1, 5,
    // VLAN 2 = ports 2, 5. Port 0 shares with 1 and 5; its default VLAN 1;
    // the CPU port 5 adds tags (PHY 29 register 23 bit 1).
    SwitchBoard b("ip175c");
    b.bus->write(30, 1, 0x2300);  // VLAN 1 in the odd bits 8-13
    b.bus->write(30, 2, 0x24);    // VLAN 2 in the even bits
    b.bus->write(29, 19, 0x8383); // ports 0 (bits 8-12, 15) and 1 (bits 0-4, 7) share with 0, 1, 5
    b.bus->write(29, 24, 1);
    b.bus->write(29, 25, 1);
    b.bus->write(29, 23, 1u << 1);
    b.bus->write(30, 9, 1u << 7);
    b.in(0, frame(kBcast, station(1), 1));
    EXPECT_EQ(b.count(1), 1u);
    EXPECT_EQ(b.count(2), 0u);
    ASSERT_EQ(b.count(5), 1u);
    EXPECT_EQ(vid_of(b.out[5][0]), 1);
    b.clear();
    b.bus->write(30, 9, 0);  // VLANs off: every port's share mask decides
    b.in(2, frame(kBcast, station(3), 2));
    EXPECT_EQ(b.count(0) + b.count(1) + b.count(3) + b.count(4), 4u);
  }
  {
    // IP175D: slot 0 = VID 100, members 0, 2, 5, port 5 tagged (added),
    // port 0 classifying by VLAN with default VID 100.
    SwitchBoard b("ip175d");
    b.bus->write(22, 14, 100);
    b.bus->write(23, 0, 0x25);
    b.bus->write(23, 8, 0x20);
    b.bus->write(22, 10, 1);
    b.bus->write(22, 4, 100);
    b.bus->write(22, 0, 0x003f);
    b.in(0, frame(kBcast, station(1), 1));
    EXPECT_EQ(b.count(1), 0u);
    ASSERT_EQ(b.count(2), 1u);
    EXPECT_EQ(vid_of(b.out[2][0]), -1);
    ASSERT_EQ(b.count(5), 1u);
    EXPECT_EQ(vid_of(b.out[5][0]), 100);
    // Reset (PHY 20 register 2 = 0x175d): the settings back to power-on.
    b.bus->write(20, 2, 0x175d);
    EXPECT_EQ(b.bus->read(22, 14), 0);
    b.advance_ns(5000000);  // the PHYs were reset too
    b.clear();
    b.in(0, frame(kBcast, station(1), 2));
    EXPECT_EQ(b.count(1), 1u);
  }
}

TEST(EmuSwitch, FaultsOnRequest) {
  {
    SwitchBoard b("ar8316");
    b.sw->set_fault(SwitchFault::kBusyStuck);
    b.wr(0x040, 1 | 8);
    EXPECT_EQ(b.rd(0x040) & 8, 8u);
    b.wr(0x098, 0xc8000000 | 1 << 21 | 1 << 16);
    EXPECT_EQ(b.rd(0x098) >> 31, 1u);
  }
  {
    SwitchBoard b("builtin", "generic-ar9344");
    b.sw->set_fault(SwitchFault::kResetStuck);
    b.wr(0, 1u << 31);
    EXPECT_EQ(b.rd(0) >> 31, 1u);
    b.wr(0x098, 0xc0000000 | 2 << 21 | 0 << 16 | 0x9000);
    b.wr(0x098, 0xc8000000 | 2 << 21 | 0 << 16);
    EXPECT_TRUE(b.rd(0x098) & 0x8000);  // the PHY stays in reset
    b.sw->set_fault(SwitchFault::kReadFails);
    EXPECT_EQ(b.bus->read(0x10, 0), 0xffff);
  }
  {
    SwitchBoard b("ip175c");
    b.sw->set_fault(SwitchFault::kReadFails);
    EXPECT_EQ(b.bus->read(0, 2), 0xffff);
    EXPECT_EQ(b.bus->read(30, 9), 0xffff);
  }
}

TEST(EmuSwitch, BoardsCarryTheirSwitches) {
  {
    BufferSerial line;
    Machine m(*find_board("qvfen-c"), &line);
    NetBoard& nb = m.net();
    ASSERT_TRUE(nb.switch_of(0));
    EXPECT_STREQ(nb.switch_of(0)->model().name, "ar8327");
    EXPECT_EQ(nb.switch_of(0)->cable(6), nb.port("sfp"));  // the SFP cage on port 6
    ASSERT_TRUE(nb.switch_of(1));
    EXPECT_EQ(nb.switch_of(1)->model().version, 2u);
    EXPECT_NE(nb.mdio(0).read(0x18, 0), 0xffff);  // the AR8327's page register
    EXPECT_EQ(nb.mdio(1).read(0x18, 0), 0xffff);  // the built-in switch pages at 31
    // A PHY added on the built-in switch's bus leaves eth1 the switch's.
    ASSERT_TRUE(nb.add_phy(1, 5, *find_phy_chip("ar8031")));
    EXPECT_FALSE(nb.port("eth1")->phy());
    // The SFP's loss of signal still drives GPIO 21.
    nb.port("sfp")->schedule_link({{0, false}});
    m.events.run_due(1);
    EXPECT_TRUE(m.gpio().level(21));
  }
  {
    BufferSerial line;
    Machine m(*find_board("qvpim"), &line);
    NetBoard& nb = m.net();
    ASSERT_TRUE(nb.switch_of(1));
    EXPECT_EQ(nb.switch_of(1)->ports(), 5u);
    EXPECT_EQ(nb.port("eth0")->phy(), nb.switch_of(1)->phy(4));  // eth0 through the switch's PHY 4
    EXPECT_NE(nb.mdio(0).read(31, 16), 0xffff);
    EXPECT_TRUE(nb.port("sw1p4"));
    EXPECT_FALSE(nb.port("sw1p5"));
  }
  for (const char* board : {"generic-ar7161", "qvlyn", "generic-qca9558"}) {
    BufferSerial line;
    Machine m(*find_board(board), &line);
    EXPECT_FALSE(m.net().switch_of(0) || m.net().switch_of(1)) << board;
  }
}

}  // namespace
}  // namespace zemu::test
