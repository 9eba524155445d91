// zavik-wire: a cable between two emulator instances. It listens on a Unix
// socket, waits for both ends, then passes each end's frames and time marks
// to the other. Loss and corruption are decided per frame from the seed, the
// frame's bytes and its send time, so two runs of the same instances lose and
// corrupt the same frames; every frame arrives after the delay plus its time
// on the cable.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/wire_proto.h"

using namespace zemu;

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t frame_hash(uint64_t seed, uint64_t send_ns, const std::vector<uint8_t>& f) {
  uint64_t h = mix(seed ^ mix(send_ns));
  for (uint8_t b : f)
    h = mix(h ^ b);
  return h;
}

double unit(uint64_t h) { return double(h >> 11) / double(1ull << 53); }

}  // namespace

int main(int argc, char** argv) {
  std::string path, delay_text = "100us";
  double loss = 0, corrupt = 0;
  uint64_t seed = 0;
  CLI::App app{"zavik-wire: joins the cable ports of two zavik-emu instances (--nic PORT=wire:PATH)."};
  app.add_option("--socket", path, "Unix socket to listen on (must not exist)")->required()->type_name("PATH");
  app.add_option("--loss", loss, "share of frames lost, 0 to 1")->check(CLI::Range(0.0, 1.0));
  app.add_option("--corrupt", corrupt, "share of frames with one bit flipped, 0 to 1")->check(CLI::Range(0.0, 1.0));
  app.add_option("--delay", delay_text, "delay of the cable, with ns, us, ms or s (at least 1us)")
      ->capture_default_str();
  app.add_option("--seed", seed, "seed of the loss and corruption decisions");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  uint64_t delay;
  if (!wire::parse_time(delay_text, delay) || delay < 1000) {
    std::fprintf(stderr, "zavik-wire: --delay needs a time of at least 1us, for example 100us\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  // The socket is made under a temporary name and appears under its own only
  // once it listens with its final mode, so an instance that finds the name
  // can always connect (and nobody else's can).
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  if (tmp.size() >= sizeof sa.sun_path) {
    std::fprintf(stderr, "zavik-wire: socket path too long\n");
    return 1;
  }
  std::memcpy(sa.sun_path, tmp.c_str(), tmp.size());
  int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0 || bind(ls, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) < 0 || listen(ls, 2) < 0 ||
      chmod(tmp.c_str(), 0600) < 0 || link(tmp.c_str(), path.c_str()) < 0) {
    std::fprintf(stderr, "zavik-wire: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    unlink(tmp.c_str());
    return 1;
  }
  unlink(tmp.c_str());
  int end[2];
  for (int i = 0; i < 2; ++i) {
    end[i] = accept(ls, nullptr, nullptr);
    if (end[i] < 0) {
      std::fprintf(stderr, "zavik-wire: accept: %s\n", std::strerror(errno));
      unlink(path.c_str());
      return 1;
    }
  }
  close(ls);
  unlink(path.c_str());
  for (int i = 0; i < 2; ++i) {
    wire::Header h{wire::kHello, 0, 0, delay};
    wire::write_all(end[i], &h, sizeof h);
  }

  unsigned long long frames = 0, lost = 0, corrupted = 0;
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    struct pollfd p[2] = {{open[0] ? end[0] : -1, POLLIN, 0}, {open[1] ? end[1] : -1, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      wire::Header h;
      std::vector<uint8_t> f;
      bool ok = wire::read_all(end[i], &h, sizeof h) && h.len <= wire::kMaxFrame;
      if (ok) {
        f.resize(h.len);
        ok = !h.len || wire::read_all(end[i], f.data(), h.len);
      }
      if (!ok) {  // this end has gone: the other runs on alone
        open[i] = false;
        close(end[i]);
        if (open[1 - i])
          shutdown(end[1 - i], SHUT_WR);
        continue;
      }
      int o = 1 - i;
      if (h.type == wire::kFrame) {
        ++frames;
        uint64_t r = frame_hash(seed, h.time, f);
        if (unit(r) < loss) {
          ++lost;
          continue;
        }
        uint64_t r2 = mix(r);
        if (!f.empty() && unit(r2) < corrupt) {
          uint64_t bit = mix(r2) % (f.size() * 8);
          f[bit / 8] ^= uint8_t(1u << (bit % 8));
          ++corrupted;
        }
        h.time += delay + h.arg;
        h.arg = 0;
      } else if (h.type != wire::kTime) {
        continue;
      }
      if (open[o] && (!wire::write_all(end[o], &h, sizeof h) || !wire::write_all(end[o], f.data(), f.size()))) {
        // The other end has gone: this one is told as well, and runs on alone.
        open[o] = false;
        close(end[o]);
        shutdown(end[i], SHUT_WR);
      }
    }
  }
  std::fprintf(stderr, "zavik-wire: %llu frames, %llu lost, %llu corrupted\n", frames, lost, corrupted);
  return 0;
}
