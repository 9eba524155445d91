// The user-mode network's gate: what of the guest's traffic reaches the
// library, the joining of the guest's IPv4 fragments, and the mending of
// the library's DHCP answers and of urgent TCP segments, both ways.
#include "net/subnet_gate.h"

#include <algorithm>
#include <cstring>

namespace zemu {

namespace {

// The subnet's addresses: the guest (DHCP's first lease and every forward's
// target), the host side and the name server's.
constexpr u32 kGuestAddr = 0x0a00020f, kHostAddr = 0x0a000202, kNameAddr = 0x0a000203;
constexpr u8 kIcmp = 1, kTcp = 6, kUdp = 17;
constexpr u8 kTcpSyn = 0x02, kTcpUrg = 0x20, kTcpAck = 0x10;
constexpr u16 kDontFragment = 0x4000, kMoreFragments = 0x2000, kOffsetMask = 0x1fff;
constexpr size_t kEth = 14;

// An IPv4 datagram in an Ethernet frame, as far as the frame holds it.
struct Ip4View {
  u8 proto;
  u32 src, dst;
  size_t ihl;
  bool fragment;        // part of a larger datagram
  bool later_fragment;  // no transport header: a fragment after the first
  const u8* l4;
  size_t l4_len;
  u16 sport() const { return load_be16(l4); }
  u16 dport() const { return load_be16(l4 + 2); }
};

bool parse_ip4(const u8* f, size_t n, Ip4View& ip) {
  if (n < kEth + 20 || load_be16(f + 12) != 0x0800 || f[kEth] >> 4 != 4)
    return false;
  ip.ihl = size_t(f[kEth] & 0xf) * 4;
  size_t total = load_be16(f + kEth + 2);
  if (ip.ihl < 20 || total < ip.ihl || kEth + ip.ihl > n)
    return false;
  u16 frag = load_be16(f + kEth + 6);
  ip.proto = f[kEth + 9];
  ip.src = load_be32(f + kEth + 12);
  ip.dst = load_be32(f + kEth + 16);
  ip.fragment = (frag & (kMoreFragments | kOffsetMask)) != 0;
  ip.later_fragment = (frag & kOffsetMask) != 0;
  ip.l4 = f + kEth + ip.ihl;
  ip.l4_len = std::min(n - kEth, total) - ip.ihl;
  return true;
}

// The Internet checksum of the bytes, added to a running sum.
u32 sum16(const u8* p, size_t n, u32 sum) {
  for (size_t i = 0; i + 1 < n; i += 2)
    sum += u32(p[i] << 8 | p[i + 1]);
  if (n & 1)
    sum += u32(p[n - 1] << 8);
  return sum;
}

u16 fold(u32 sum) {
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return u16(~sum);
}

// Blanks the router (3) and name server (6) options of a DHCP answer to
// padding, which keeps every length, and sets the UDP checksum anew.
void drop_way_out(u8* udp, const Ip4View& ip) {
  size_t len = std::min<size_t>(ip.l4_len, load_be16(udp + 4));
  constexpr size_t kOptions = 8 + 240;  // UDP header, BOOTP record, magic cookie
  if (len < kOptions || load_be32(udp + 8 + 236) != 0x63825363)
    return;
  bool changed = false;
  for (size_t i = kOptions; i < len && udp[i] != 255;) {
    if (udp[i] == 0) {
      i++;
      continue;
    }
    if (i + 1 >= len || i + 2 + udp[i + 1] > len)
      break;
    size_t next = i + 2 + udp[i + 1];
    if (udp[i] == 3 || udp[i] == 6) {
      std::memset(udp + i, 0, next - i);
      changed = true;
    }
    i = next;
  }
  if (!changed || load_be16(udp + 6) == 0)  // no checksum to mend
    return;
  u8 pseudo[12];
  store_be32(pseudo, ip.src);
  store_be32(pseudo + 4, ip.dst);
  pseudo[8] = 0, pseudo[9] = kUdp;
  store_be16(pseudo + 10, u16(len));
  store_be16(udp + 6, 0);
  u16 sum = fold(sum16(udp, len, sum16(pseudo, sizeof pseudo, 0)));
  store_be16(udp + 6, sum ? sum : 0xffff);
}

// Clears a TCP header's URG flag and urgent pointer, the checksum following
// the two words that change: the urgent data goes inline.
void clear_urgent(u8* t) {
  u16 old_flags = load_be16(t + 12), flags = old_flags & ~u16(kTcpUrg), old_urp = load_be16(t + 18);
  store_be16(t + 12, flags);
  store_be16(t + 18, 0);
  u32 sum = u32(u16(~load_be16(t + 16))) + u16(~old_flags) + flags + u16(~old_urp);
  store_be16(t + 16, fold(sum));
}

bool urgent(const Ip4View& ip) {
  return ip.proto == kTcp && ip.l4_len >= 20 && ((ip.l4[13] & kTcpUrg) || load_be16(ip.l4 + 18));
}

}  // namespace

SubnetGate::SubnetGate(const std::vector<Forward>& fwds) {
  for (const Forward& f : fwds)
    open_.push_back({f.udp, u16(f.guest_port), {}});
}

void SubnetGate::from_host(Frame& f) {
  Ip4View ip;
  if (!parse_ip4(f.data(), f.size(), ip) || ip.later_fragment)
    return;
  // The library sends an urgent byte with URG set and follows it with a bare
  // ACK carrying URG and pointer 0, which the guest takes as pointing at the
  // next byte: the urgent byte would be lost and an ordinary one taken out of
  // band. The urgent data goes inline instead.
  if (urgent(ip))
    clear_urgent(f.data() + (ip.l4 - f.data()));
  if (ip.src != kHostAddr || ip.l4_len < 4 || (ip.proto != kTcp && ip.proto != kUdp))
    return;
  if (ip.proto == kUdp && ip.sport() == 67 && ip.dport() == 68)
    drop_way_out(f.data() + (ip.l4 - f.data()), ip);
  for (Open& o : open_)
    if (o.udp == (ip.proto == kUdp) && o.guest_port == ip.dport())
      o.clients.set(ip.sport());
}

const Frame* SubnetGate::from_guest(const Frame& f, u64 now_ns) {
  if (f.size() >= kEth && load_be16(f.data() + 12) == 0x0806)
    return &f;  // ARP: the library answers for its own addresses only
  Ip4View ip;
  if (!parse_ip4(f.data(), f.size(), ip))
    return nullptr;
  const Frame* whole = &f;
  if (ip.fragment) {
    // The library's own joining fails on fragments out of order, and its
    // queues of lone fragments cost it time and memory without bound.
    if (!(whole = join(f, now_ns)))
      return nullptr;
    parse_ip4(whole->data(), whole->size(), ip);
  }
  if (!allowed(whole->data(), whole->size()))
    return nullptr;
  // The library takes an urgent pointer past the data it holds for a count
  // that wraps, and then sends its buffer to the host client again and
  // again: the urgent data goes inline instead.
  if (urgent(ip)) {
    if (whole != &out_)
      out_ = *whole;
    clear_urgent(out_.data() + kEth + ip.ihl);
    whole = &out_;
  }
  return whole;
}

bool SubnetGate::allowed(const u8* f, size_t n) const {
  Ip4View ip;
  if (!parse_ip4(f, n, ip) || ip.fragment)
    return false;
  auto answers = [&](bool udp) {
    if (ip.src != kGuestAddr || ip.dst != kHostAddr)
      return false;
    for (const Open& o : open_)
      if (o.udp == udp && o.guest_port == ip.sport() && o.clients[ip.dport()])
        return true;
    return false;
  };
  switch (ip.proto) {
    case kIcmp:  // answered by the library itself
      return ip.dst == kHostAddr || ip.dst == kNameAddr;
    case kUdp:
      if (ip.l4_len < 8)
        return false;
      if (ip.dport() == 67 && (ip.dst == kHostAddr || ip.dst == 0xffffffff))
        return true;  // DHCP
      return answers(true);
    case kTcp:
      // A segment that opens a connection is never an answer.
      if (ip.l4_len < 20 || (ip.l4[13] & (kTcpSyn | kTcpAck)) == kTcpSyn)
        return false;
      return answers(false);
    default:
      return false;
  }
}

void SubnetGate::drop(size_t i) {
  pending_bytes_ -= pending_[i].cost;
  pending_.erase(pending_.begin() + long(i));
}

// Joins a fragment to its datagram (source, destination, protocol and id),
// returning the whole datagram once every byte of it is there. A fragment
// that contradicts what came before drops its datagram.
const Frame* SubnetGate::join(const Frame& f, u64 now_ns) {
  for (size_t i = 0; i < pending_.size();)
    if (now_ns > pending_[i].since_ns + kMaxAgeNs) {
      drops_.expired++;
      drop(i);
    } else {
      i++;
    }
  const u8* ip = f.data() + kEth;
  size_t ihl = size_t(ip[0] & 0xf) * 4, total = load_be16(ip + 2);
  if (total > f.size() - kEth || fold(sum16(ip, ihl, 0)) != 0) {
    drops_.bad++;  // truncated, or a header whose fields cannot be trusted
    return nullptr;
  }
  u16 frag = load_be16(ip + 6);
  u32 off = u32(frag & kOffsetMask) * 8, len = u32(total - ihl), reach = off + len;
  bool more = frag & kMoreFragments;
  u32 src = load_be32(ip + 12), dst = load_be32(ip + 16);
  u16 id = load_be16(ip + 4);
  u8 proto = ip[9];
  size_t at = 0;
  while (at < pending_.size() && !(pending_[at].src == src && pending_[at].dst == dst &&
                                   pending_[at].id == id && pending_[at].proto == proto))
    at++;
  auto bad = [&]() -> const Frame* {
    drops_.bad++;
    if (at < pending_.size())
      drop(at);
    return nullptr;
  };
  // Every fragment but the last carries a multiple of 8 bytes; the datagram
  // stays within 65535 bytes.
  if ((more && (len == 0 || len % 8)) || reach + 20 > 0xffff)
    return bad();
  if (at == pending_.size()) {
    while (pending_.size() >= kMaxPending) {
      drops_.evicted++;
      drop(0);
    }
    at = pending_.size();
    pending_.push_back(Pending{src, dst, id, proto, now_ns, {}, 0, false, 0, 0, {}});
  }
  Pending& pd = pending_[at];
  u32 furthest = pd.pieces.empty() ? 0 : pd.pieces.back().off + u32(pd.pieces.back().data.size());
  if (more ? pd.last && reach > pd.end : (pd.last && pd.end != reach) || furthest > reach)
    return bad();
  size_t head_len = pd.head.empty() ? (off == 0 ? kEth + ihl : kEth + 20) : pd.head.size();
  if (head_len - kEth + std::max({furthest, reach, pd.end}) > 0xffff)
    return bad();
  // Fragments never overlap; an exact copy of one that came is ignored.
  auto next = std::upper_bound(pd.pieces.begin(), pd.pieces.end(), off,
                               [](u32 o, const Piece& p) { return o < p.off; });
  if (next != pd.pieces.begin()) {
    const Piece& prev = *(next - 1);
    if (prev.off == off && prev.data.size() == len && std::equal(prev.data.begin(), prev.data.end(), ip + ihl))
      return nullptr;
    if (prev.off + prev.data.size() > off)
      return bad();
  }
  if (next != pd.pieces.end() && reach > next->off)
    return bad();
  size_t cost = len + kFragmentCost + (off == 0 ? kEth + ihl : 0);
  while (pending_bytes_ + cost > kMaxPendingBytes && at > 0) {
    drops_.evicted++;
    drop(0);
    at--;
  }
  Pending& p = pending_[at];
  if (pending_bytes_ + cost > kMaxPendingBytes) {
    drops_.evicted++;  // the datagram alone outgrows the bound
    drop(at);
    return nullptr;
  }
  next = std::upper_bound(p.pieces.begin(), p.pieces.end(), off, [](u32 o, const Piece& q) { return o < q.off; });
  if (len)
    p.pieces.insert(next, Piece{off, Frame(ip + ihl, ip + ihl + len)});
  if (off == 0)
    p.head.assign(f.data(), f.data() + kEth + ihl);
  if (!more) {
    p.last = true;
    p.end = reach;
  }
  p.have += len;
  p.cost += cost;
  pending_bytes_ += cost;
  if (!p.last || p.head.empty() || p.have != p.end)
    return nullptr;
  // Whole: the first fragment's headers, unfragmented, then the payload.
  out_ = p.head;
  size_t whole_ihl = out_.size() - kEth;
  u8* h = out_.data() + kEth;
  store_be16(h + 2, u16(whole_ihl + p.end));
  store_be16(h + 6, load_be16(h + 6) & kDontFragment);
  store_be16(h + 10, 0);
  store_be16(h + 10, fold(sum16(h, whole_ihl, 0)));
  for (const Piece& q : p.pieces)
    out_.insert(out_.end(), q.data.begin(), q.data.end());
  drop(at);
  return &out_;
}

}  // namespace zemu
