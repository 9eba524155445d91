// The messages between an emulator instance and zavik-wire over the Unix
// socket. Both ends run on one host, so the header is in host byte order.
#pragma once
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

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

// Whole reads and writes of a stream socket; false at its end or on an error.
inline bool read_all(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

inline bool write_all(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// A virtual time: a whole number with ns, us, ms or s; false for anything
// else or an overflow.
inline bool parse_time(const std::string& s, uint64_t& ns) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])))
    return false;
  char* end;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  std::string u = end;
  uint64_t scale = u == "ns" ? 1 : u == "us" ? 1000 : u == "ms" ? 1000000 : u == "s" ? 1000000000ull : 0;
  if (errno || !scale || v > ~0ull / scale)
    return false;
  ns = v * scale;
  return true;
}

}  // namespace zemu::wire
