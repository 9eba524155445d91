// The gate in front of the user-mode network: which of the guest's frames
// reach the library, the guest's IPv4 fragments joined here into whole
// datagrams first, and the library's DHCP answers rid of a way out.
#pragma once
#include <bitset>
#include <vector>

#include "net/port.h"

namespace zemu {

// A forward of the user-mode network: 127.0.0.1:host_port to the guest's port.
struct Forward {
  bool udp;
  int host_port, guest_port;
};

// The library runs unrestricted and with the host's loopback reachable,
// since only so does the answer to a forwarded datagram leave through the
// forward's socket (to 10.0.2.2, which stands for 127.0.0.1). This gate keeps
// the subnet closed instead: ARP, DHCP, pings of the subnet's own addresses
// and answers on the forwards pass; nothing else does, so the guest reaches
// no address beyond the subnet and no service of the host but the forwards'
// clients. The library's DHCP answers lose the router and name server it
// offers when unrestricted: the guest has no way out to be told of.
//
// The library gets IPv4 datagrams only whole: the gate joins the guest's
// fragments itself (bounded in datagrams, bytes and age, by the board's
// clock) and judges the joined datagram as it would an unfragmented one.
// TCP segments pass without urgent data, both ways.
class SubnetGate {
 public:
  static constexpr size_t kMaxPending = 32;               // datagrams being joined
  static constexpr size_t kMaxPendingBytes = 256 * 1024;  // their fragments, kFragmentCost each on top
  static constexpr size_t kFragmentCost = 64;             // a fragment's bookkeeping, counted in the bytes
  static constexpr u64 kMaxAgeNs = 10'000'000'000;        // from a datagram's first fragment to its last

  // Fragments and datagrams the joining dropped, by cause.
  struct Drops {
    u64 evicted = 0;  // pending datagrams given up for newer ones, past the count or byte bound
    u64 expired = 0;  // pending datagrams past their age
    u64 bad = 0;      // fragments that are truncated, misaligned, overlap or overrun their datagram
  };

  explicit SubnetGate(const std::vector<Forward>& fwds);

  // A frame the library sends to the guest: a host client's port on a
  // forward is noted, so that the guest may answer it; a DHCP answer is
  // rid of its router and name server, a TCP segment of its urgent data.
  void from_host(Frame& f);

  // A frame from the guest at the board's time now_ns. Returns what may
  // reach the library: f itself, or the gate's own copy (a joined datagram,
  // or a segment rid of its urgent data), valid until the next call; null
  // when nothing may (yet).
  const Frame* from_guest(const Frame& f, u64 now_ns);

  size_t pending() const { return pending_.size(); }
  size_t pending_bytes() const { return pending_bytes_; }
  const Drops& drops() const { return drops_; }

 private:
  struct Open {
    bool udp;
    u16 guest_port;
    std::bitset<65536> clients;  // host ports that have sent to the forward
  };
  struct Piece {
    u32 off;
    Frame data;
  };
  // A datagram being joined: its fragments by offset, without overlaps.
  struct Pending {
    u32 src, dst;
    u16 id;
    u8 proto;
    u64 since_ns;
    Frame head;       // the first fragment's Ethernet and IP headers, once it came
    u32 end = 0;      // the payload's length, once the last fragment came
    bool last = false;
    u32 have = 0;     // payload bytes present
    size_t cost = 0;  // what it counts against kMaxPendingBytes
    std::vector<Piece> pieces;
  };

  const Frame* join(const Frame& f, u64 now_ns);
  bool allowed(const u8* f, size_t n) const;
  void drop(size_t i);

  std::vector<Open> open_;
  std::vector<Pending> pending_;  // oldest first
  size_t pending_bytes_ = 0;
  Drops drops_;
  Frame out_;
};

}  // namespace zemu
