// A cable port of the board: the far end of one Ethernet MAC's cable (through
// its PHY, or a fixed link), what is plugged into it (a back end), the far
// end's abilities and link schedule, and its packet capture.
#pragma once
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "net/phy.h"

namespace zemu {

using Frame = std::vector<u8>;

// What a port's cable leads to. Frames travel without the FCS; times are
// virtual nanoseconds since power-on.
class NetBackend {
 public:
  virtual ~NetBackend() = default;
  // A frame leaves the board at virtual time now_ns at `speed` Mbit/s.
  virtual void send(const Frame& f, u64 now_ns, unsigned speed) = 0;
  // Called by the run loop: frames that came in are handed to `deliver`
  // with their arrival time (never before now_ns).
  virtual void poll(u64 now_ns) { (void)now_ns; }
  // Conservative synchronisation with a peer instance: the run may not go
  // past the returned time until the peer has caught up (~0: no limit).
  virtual u64 horizon_ns() const { return ~0ull; }
  // Blocks until horizon_ns() > now_ns (a wire); false if the peer is gone.
  virtual bool wait_past(u64 now_ns) { (void)now_ns; return true; }
  // A file descriptor to wait on while the processor idles, or -1.
  virtual int fd() const { return -1; }
  // True when frames come from the host in real time (idle time then
  // follows the wall clock).
  virtual bool wall_clock() const { return false; }
  // The link the back end itself shows: 1 up, 0 down, -1 none of its own.
  virtual int carrier() { return -1; }
  std::function<void(Frame f, u64 at_ns)> deliver;
};

// A pcap file in nanosecond resolution: every frame the port sent and received.
class PcapWriter {
 public:
  ~PcapWriter();
  bool open(const std::string& path);  // message on stderr on failure
  void write(const Frame& f, u64 at_ns);

 private:
  FILE* f_ = nullptr;
};

// "tap:NAME", "user[:fwd=tcp|udp:HOST:GUEST[,fwd=...]...]", "wire:PATH". A message on
// stderr and null when the back end cannot be used.
std::unique_ptr<NetBackend> make_backend(const std::string& spec);

// Link events of a port: at virtual time at_ns the cable goes up or down.
struct LinkEvent {
  u64 at_ns;
  bool up;
};
// "down@2s,up@3s" (ns, us, ms or s); false on a bad list.
bool parse_link_events(const std::string& text, std::vector<LinkEvent>& out);

}  // namespace zemu
