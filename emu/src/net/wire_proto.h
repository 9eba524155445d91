// The messages between an emulator instance and zavik-wire over the Unix
// socket. Both ends run on one host, so the header is in host byte order.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zemu::wire {

enum Type : uint32_t {
  kHello = 1,  // wire -> instance: arg = the cable's delay in ns; both ends are there
  kFrame = 2,  // instance -> wire: time = send time, arg = the frame's time on the cable;
               // wire -> instance: time = arrival time
  kTime = 3,   // the sender has run up to `time`: every frame it sends later leaves at or after it
};

struct Header {
  uint32_t type;
  uint32_t len;  // bytes of frame data that follow
  uint64_t time;
  uint64_t arg;
};

constexpr uint32_t kMaxFrame = 16384;

// A frame's shortest time on a cable (64 bytes with preamble and gap at
// 1000 Mbit/s): with the delay, how far one end may run ahead of the other.
constexpr uint64_t kMinFrameNs = (64 + 20) * 8;

}  // namespace zemu::wire
