// The user-mode network's gate on its own: which destinations it opens,
// the joining of fragments in any order, its bounds on what it holds, and
// the urgent data it clears.
#include <map>
#include <random>

#include "emu_frames.h"
#include "gtest/gtest.h"
#include "net/subnet_gate.h"

namespace zemu::test {
namespace {

constexpr u32 kGuestIp = 0x0a00020f, kHostIp = 0x0a000202, kLoopback = 0x7f000001, kBeyond = 0xc6336401;
const u8 kGuestMac[6] = {0x02, 0, 0, 0, 0, 1}, kLibMac[6] = {0x52, 0x55, 10, 0, 2, 2};

// A gate with a UDP forward to port 7777 and a TCP forward to port 24, whose
// host clients came from ports 40000 and 40001.
struct GateFixture {
  SubnetGate gate{{{true, 5555, 7777}, {false, 5556, 24}}};
  GateFixture() {
    Frame udp = guest_ip4(kGuestMac, kLibMac, 17, kHostIp, kGuestIp, udp_header(40000, 7777, "hi"));
    Frame tcp = guest_ip4(kGuestMac, kLibMac, 6, kHostIp, kGuestIp, tcp_syn(40001, 24));
    gate.from_host(udp);
    gate.from_host(tcp);
  }
  Frame ip4(u8 proto, u32 dst, std::vector<u8> l4, u32 src = kGuestIp) const {
    return guest_ip4(kLibMac, kGuestMac, proto, src, dst, std::move(l4));
  }
  // The frames that pass, in order.
  std::vector<Frame> pass(const std::vector<Frame>& frames, u64 now_ns = 0) {
    std::vector<Frame> out;
    for (const Frame& f : frames)
      if (const Frame* p = gate.from_guest(f, now_ns))
        out.push_back(*p);
    return out;
  }
};

TEST(EmuSubnetGate, PassesTheSubnetsOwnTrafficAndNothingBeyond) {
  GateFixture g;
  const std::vector<u8> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
  Frame short_udp = g.ip4(17, kHostIp, udp_header(7777, 40000, ""));
  short_udp.resize(14 + 20 + 6);
  store_be16(&short_udp[16], 26);
  store_be16(&short_udp[24], 0);
  store_be16(&short_udp[24], inet_sum(&short_udp[14], 20));
  struct {
    const char* what;
    Frame f;
    bool passes;
  } cases[] = {
      {"ARP", guest_arp_request(kGuestMac), true},
      {"a ping of 10.0.2.2", g.ip4(1, kHostIp, echo), true},
      {"a ping of 10.0.2.3", g.ip4(1, 0x0a000203, echo), true},
      {"a ping of 127.0.0.1", g.ip4(1, kLoopback, echo), false},
      {"a ping beyond the subnet", g.ip4(1, kBeyond, echo), false},
      {"a ping of another subnet address", g.ip4(1, 0x0a000205, echo), false},
      {"DHCP broadcast", g.ip4(17, 0xffffffff, udp_header(68, 67, "d"), 0), true},
      {"DHCP to 10.0.2.2", g.ip4(17, kHostIp, udp_header(68, 67, "d")), true},
      {"port 67 of 127.0.0.1", g.ip4(17, kLoopback, udp_header(68, 67, "d")), false},
      {"port 67 beyond the subnet", g.ip4(17, kBeyond, udp_header(68, 67, "d")), false},
      {"the UDP forward's answer", g.ip4(17, kHostIp, udp_header(7777, 40000, "a")), true},
      {"its answer aimed at 127.0.0.1", g.ip4(17, kLoopback, udp_header(7777, 40000, "a")), false},
      {"its answer aimed beyond the subnet", g.ip4(17, kBeyond, udp_header(7777, 40000, "a")), false},
      {"its answer to a port no client used", g.ip4(17, kHostIp, udp_header(7777, 40002, "a")), false},
      {"the TCP client's port from the UDP forward", g.ip4(17, kHostIp, udp_header(7777, 40001, "a")), false},
      {"a UDP header cut short", short_udp, false},
      {"the TCP forward's answer", g.ip4(6, kHostIp, tcp_segment(24, 40001, 1, 1, 0x10)), true},
      {"a SYN from the TCP forward's port", g.ip4(6, kHostIp, tcp_segment(24, 40001, 1, 0, 0x02)), false},
      {"its answer aimed at 127.0.0.1", g.ip4(6, kLoopback, tcp_segment(24, 40001, 1, 1, 0x10)), false},
      {"its answer aimed beyond the subnet", g.ip4(6, kBeyond, tcp_segment(24, 40001, 1, 1, 0x10)), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(g.pass({c.f}).size(), c.passes ? 1u : 0u) << c.what;
}

// The UDP forward's answer, 3000 bytes of seeded data with id 0x4242, and
// its fragments: payload offsets 0, 1480 and 2960.
struct Fragmented {
  Frame whole, frags[3];
  explicit Fragmented(const GateFixture& g, u32 dst = kHostIp, u16 id = 0x4242) {
    std::string data(3000 - 8, '\0');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = char(1 + (i * 37 + id) % 253);
    Frame f = g.ip4(17, dst, udp_header(7777, 40000, data));
    whole = ip4_fragment(f, 0, 3000, false, id);
    frags[0] = ip4_fragment(f, 0, 1480, true, id);
    frags[1] = ip4_fragment(f, 1480, 2960, true, id);
    frags[2] = ip4_fragment(f, 2960, 3000, false, id);
  }
};

TEST(EmuSubnetGate, HandsADatagramOnlyWholeAndOnce) {
  GateFixture probe;
  Fragmented d(probe);
  const Frame& a = d.frags[0];
  const Frame& b = d.frags[1];
  const Frame& c = d.frags[2];
  auto cut = [](Frame f, size_t n) { return f.resize(n), f; };
  auto with = [](Frame f, size_t at, u16 v) {
    store_be16(&f[at], v);
    if (at < 34 && at != 24) {
      store_be16(&f[24], 0);
      store_be16(&f[24], inet_sum(&f[14], 20));
    }
    return f;
  };
  Fragmented closed(probe, kLoopback);
  // Pieces whose lengths add up to the datagram's although one overlaps its
  // neighbour or lies past the end, a gap elsewhere making up for it.
  auto piece = [&](size_t from, size_t to, bool more) { return ip4_fragment(d.whole, from, to, more, 0x4242); };
  struct {
    const char* what;
    std::vector<Frame> frames;
    bool whole;
    u64 bad;  // fragments counted bad
  } cases[] = {
      {"in order", {a, b, c}, true, 0},
      {"last first", {c, b, a}, true, 0},
      {"middle first", {b, c, a}, true, 0},
      {"each twice", {a, a, c, b, c, b}, true, 0},
      {"without the middle", {a, c}, false, 0},
      {"the last alone", {c}, false, 0},
      {"the first alone", {a}, false, 0},
      {"the first cut short", {cut(a, a.size() - 8), b, c}, false, 1},
      {"a bad header checksum", {with(b, 24, load_be16(&b[24]) ^ 1), a, c}, false, 1},
      {"overlapping the first", {a, with(b, 20, 0x2000 | 184), c}, false, 1},
      {"a copy of the middle with other bytes", {a, b, with(b, 40, 0xbeef), c}, false, 1},
      {"a middle of 1476 bytes", {a, with(cut(b, b.size() - 4), 16, 1496), c}, false, 1},
      {"a second, other last fragment", {c, with(cut(c, c.size() - 8), 16, 52), a, b}, false, 1},
      {"a middle past the last", {c, a, with(b, 20, 0x2000 | 400)}, false, 1},
      {"past 65535 bytes", {a, with(b, 20, 0x2000 | 8189), c}, false, 1},
      {"a first overlapping the middle, a gap before the last", {b, piece(0, 1488, true), piece(2968, 3000, false)},
       false, 1},
      {"a middle overlapping the last, a gap before it", {a, c, piece(1488, 2968, true)}, false, 1},
      {"a last ending below a middle held, a gap before it", {a, piece(2952, 3000, true), piece(1528, 2952, false)},
       false, 1},
      {"an answer aimed at 127.0.0.1", {closed.frags[0], closed.frags[1], closed.frags[2]}, false, 0},
  };
  for (const auto& t : cases) {
    GateFixture g;
    std::vector<Frame> out = g.pass(t.frames);
    if (t.whole) {
      ASSERT_EQ(out.size(), 1u) << t.what;
      EXPECT_EQ(out[0], d.whole) << t.what;
    } else {
      EXPECT_TRUE(out.empty()) << t.what;
    }
    EXPECT_EQ(g.gate.drops().bad, t.bad) << t.what;
  }
}

// What the gate holds stays within its bounds, and what passes is a whole
// datagram the guest sent, each once: over seeded fragment streams, floods
// of lone fragments among them, with the board's clock running on.
TEST(EmuSubnetGate, PendingStaysBoundedOverSeededStreams) {
  for (u32 seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    GateFixture g;
    std::map<u16, Frame> sent;  // by id
    std::map<u16, int> passed;
    std::vector<std::pair<u64, Frame>> stream;  // (time, frame)
    u64 now = 0;
    for (u16 id = 1; id <= 300; ++id) {
      if (rng() % 3 == 0) {  // lone later fragments, never completed: one, or a burst
        for (unsigned n = rng() % 8 ? 1 : 2 * SubnetGate::kMaxPending; n; --n) {
          Fragmented lone(g, kHostIp, u16(0x8000 + id * 64 + n));
          stream.push_back({now, lone.frags[1 + rng() % 2]});
        }
      } else {
        Fragmented d(g, kHostIp, id);
        sent[id] = d.whole;
        std::vector<Frame> parts(d.frags, d.frags + 3);
        if (rng() % 4 == 0)
          parts.erase(parts.begin() + long(rng() % 3));
        if (rng() % 4 == 0)
          parts.push_back(parts[rng() % parts.size()]);
        std::shuffle(parts.begin(), parts.end(), rng);
        for (Frame& p : parts)
          stream.push_back({now, p});
      }
      now += rng() % 4 == 0 ? SubnetGate::kMaxAgeNs / 4 : 12000;
    }
    // Neighbouring datagrams interleave.
    for (size_t i = 0; i + 1 < stream.size(); ++i)
      if (rng() % 2)
        std::swap(stream[i].second, stream[i + 1].second);
    for (const auto& [at, f] : stream) {
      if (const Frame* p = g.gate.from_guest(f, at)) {
        u16 id = load_be16(&(*p)[18]);
        ASSERT_TRUE(sent.count(id)) << "a datagram the guest never sent whole, id " << id;
        EXPECT_EQ(*p, sent[id]);
        EXPECT_EQ(++passed[id], 1) << "id " << id << " passed again";
      }
      ASSERT_LE(g.gate.pending(), SubnetGate::kMaxPending);
      ASSERT_LE(g.gate.pending_bytes(), SubnetGate::kMaxPendingBytes);
    }
    // The stream reaches every bound and still carries most datagrams.
    EXPECT_GT(passed.size(), sent.size() / 3);
    EXPECT_GT(g.gate.drops().evicted, 0u);
    EXPECT_GT(g.gate.drops().expired, 0u);
  }
}

// Past the count, the bytes or the age, the oldest datagrams go, counted;
// at the edges they stay.
TEST(EmuSubnetGate, DropsPastItsBoundsAreCounted) {
  {
    GateFixture g;
    std::vector<Fragmented> ds;
    for (u16 i = 0; i < SubnetGate::kMaxPending + 5; ++i)
      ds.emplace_back(g, kHostIp, u16(100 + i));
    for (const Fragmented& d : ds)
      EXPECT_TRUE(g.pass({d.frags[0], d.frags[1]}).empty());
    EXPECT_EQ(g.gate.pending(), SubnetGate::kMaxPending);
    EXPECT_EQ(g.gate.drops().evicted, 5u);
    EXPECT_EQ(g.pass({ds[5].frags[2]}).size(), 1u) << "the oldest datagram kept did not complete";
    EXPECT_TRUE(g.pass({ds[4].frags[2]}).empty()) << "an evicted datagram completed";
  }
  {
    // Datagrams of 65000 bytes without their last fragment: three fit the
    // bytes, a fourth pushes the oldest out.
    GateFixture g;
    std::vector<std::vector<Frame>> big;
    for (u16 i = 0; i < 4; ++i) {
      Frame f = g.ip4(17, kHostIp, udp_header(7777, 40000, std::string(65000 - 8, char('a' + i))));
      std::vector<Frame> parts;
      for (size_t off = 0; off < 65000; off += 1480)
        parts.push_back(ip4_fragment(f, off, std::min<size_t>(off + 1480, 65000), off + 1480 < 65000, u16(200 + i)));
      big.push_back(parts);
      EXPECT_TRUE(g.pass(std::vector<Frame>(parts.begin(), parts.end() - 1)).empty());
      EXPECT_LE(g.gate.pending_bytes(), SubnetGate::kMaxPendingBytes);
    }
    EXPECT_EQ(g.gate.pending(), 3u);
    EXPECT_EQ(g.gate.drops().evicted, 1u);
    EXPECT_TRUE(g.pass({big[0].back()}).empty());
    std::vector<Frame> out = g.pass({big[1].back()});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 14u + 20 + 65000);
  }
  {
    // One datagram in 8-byte fragments (and a last one of the rest): at the
    // byte bound it is held and joined; a byte past it, or far past, it is
    // given up, and what the gate holds never outgrows the bound.
    constexpr size_t kFirst = 8 + SubnetGate::kFragmentCost + 14 + 20, kEach = 8 + SubnetGate::kFragmentCost;
    constexpr size_t kMiddles = (SubnetGate::kMaxPendingBytes - kFirst - SubnetGate::kFragmentCost) / kEach;
    constexpr size_t kEights = 8 + 8 * kMiddles;
    constexpr size_t kAtBound = kEights + SubnetGate::kMaxPendingBytes - kFirst - kMiddles * kEach - SubnetGate::kFragmentCost;
    struct {
      const char* what;
      size_t len, eights;  // the payload, and how much of it goes in 8-byte fragments
      bool kept;
    } cases[] = {
        {"at the bound", kAtBound, kEights, true},
        {"a byte past it", kAtBound + 1, kEights, false},
        {"65000 bytes", 65000, 65000, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      GateFixture g;
      std::string data(c.len - 8, '\0');
      for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(1 + i % 251);
      Frame f = g.ip4(17, kHostIp, udp_header(7777, 40000, data));
      std::vector<Frame> out;
      size_t most = 0;
      for (size_t off = 0; off < c.len;) {
        size_t to = off < c.eights ? off + 8 : c.len;
        std::vector<Frame> got = g.pass({ip4_fragment(f, off, to, to < c.len, 0x5151)});
        out.insert(out.end(), got.begin(), got.end());
        most = std::max(most, g.gate.pending_bytes());
        off = to;
      }
      EXPECT_LE(most, SubnetGate::kMaxPendingBytes);
      EXPECT_EQ(out.size(), c.kept ? 1u : 0u);
      if (c.kept && out.size() == 1) {
        EXPECT_EQ(out[0], ip4_fragment(f, 0, c.len, false, 0x5151));
      }
      EXPECT_EQ(g.gate.drops().evicted > 0, !c.kept);
    }
  }
  for (u64 late : {SubnetGate::kMaxAgeNs, SubnetGate::kMaxAgeNs + 1, 50 * SubnetGate::kMaxAgeNs}) {
    GateFixture g;
    Fragmented d(g);
    const u64 t0 = 123456789;
    EXPECT_TRUE(g.pass({d.frags[0], d.frags[1]}, t0).empty());
    bool kept = late <= SubnetGate::kMaxAgeNs;
    EXPECT_EQ(g.pass({d.frags[2]}, t0 + late).size(), kept ? 1u : 0u) << late;
    EXPECT_EQ(g.gate.drops().expired, kept ? 0u : 1u) << late;
  }
}

// The gate hands TCP segments on without urgent data, the guest's to the
// library and the library's to the guest: URG and the pointer cleared, the
// checksum still right, every other byte as sent; over a table and seeded
// segments, the guest's also joined from fragments.
TEST(EmuSubnetGate, UrgentDataGoesInline) {
  auto valid = [](const Frame& f) {
    std::vector<u8> pseudo(12);
    std::copy(f.begin() + 26, f.begin() + 34, pseudo.begin());
    pseudo[9] = 6;
    store_be16(&pseudo[10], u16(f.size() - 34));
    pseudo.insert(pseudo.end(), f.begin() + 34, f.end());
    return inet_sum(pseudo.data(), pseudo.size()) == 0;
  };
  GateFixture g;
  struct Seg {
    u8 flags;
    u16 urgent;
    std::string data;
  };
  std::vector<Seg> segs = {{0x38, 1500, "abcd"}, {0x38, 2, "abcd"}, {0x30, 0, "abc"}, {0x10, 7, "xyz!"},
                           {0x30, 0xffff, ""}};
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string data(rng() % 1400, '\0');
    for (char& ch : data)
      ch = char(1 + rng() % 255);
    segs.push_back({u8(0x10 | (rng() & 0x29)), u16(rng()), data});
  }
  for (const Seg& s : segs) {
    Frame f = g.ip4(6, kHostIp, tcp_segment(24, 40001, rng(), rng(), s.flags, s.data, s.urgent));
    std::vector<Frame> out = g.pass({f});
    ASSERT_EQ(out.size(), 1u);
    if (f.size() > 34 + 64) {  // once more in two fragments, the last first
      std::vector<Frame> joined = g.pass({ip4_fragment(f, 64, f.size() - 34, false, 9), ip4_fragment(f, 0, 64, true, 9)});
      ASSERT_EQ(joined.size(), 1u);
      store_be16(&joined[0][18], 0), store_be16(&joined[0][24], load_be16(&out[0][24]));
      EXPECT_EQ(joined[0], out[0]);
    }
    Frame to_guest = guest_ip4(kGuestMac, kLibMac, 6, kHostIp, kGuestIp,
                               tcp_segment(40001, 24, rng(), rng(), s.flags, s.data, s.urgent));
    Frame sent = to_guest;
    g.gate.from_host(to_guest);
    for (auto [o, in] : {std::pair{out[0], f}, std::pair{to_guest, sent}}) {
      EXPECT_TRUE(valid(o)) << "flags " << int(s.flags) << " pointer " << s.urgent << ", " << s.data.size() << " bytes";
      EXPECT_EQ(o[47], s.flags & ~0x20);
      EXPECT_EQ(load_be16(&o[52]), 0);
      o[47] = in[47], store_be16(&o[50], load_be16(&in[50])), store_be16(&o[52], s.urgent);
      EXPECT_EQ(o, in) << "more than the urgent data changed";
    }
  }
}

}  // namespace
}  // namespace zemu::test
