// The back ends of the cable ports: an existing tap device, the user-mode
// network (a private subnet with DHCP and forwards from 127.0.0.1), a wire to
// another instance through zavik-wire; the link schedule and packet capture.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <slirp/libslirp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "net/port.h"
#include "net/subnet_gate.h"
#include "net/wire_proto.h"

namespace zemu {

// The host's tap interface: attach to the named device, Ethernet frames
// without a packet-information header.
constexpr unsigned long kTunSetIff = 0x400454ca;
constexpr short kIffTap = 0x0002, kIffNoPi = 0x1000;

// ------------------------------------------------------------ pcap

PcapWriter::~PcapWriter() {
  if (f_)
    std::fclose(f_);
}

// A failed open leaves f_ null, and write() then drops each frame without a message, so a caller
// that wants a capture has to check the result here.
bool PcapWriter::open(const std::string& path) {
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) {
    std::fprintf(stderr, "zavik-emu: cannot write the capture %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // Nanosecond-resolution pcap, Ethernet link type, host byte order.
  struct {
    // The fields pack without padding, 4 + 2 + 2 + 4 + 3 * 4 = 24 bytes, which is the size of a
    // pcap file header, so the struct can be written as it stands.
    uint32_t magic;
    uint16_t major, minor;
    int32_t zone;
    uint32_t sigfigs, snaplen, linktype;
  } h = {0xa1b23c4d, 2, 4, 0, 0, 65535, 1};
  std::fwrite(&h, sizeof h, 1, f_);
  return true;
}

void PcapWriter::write(const Frame& fr, u64 at_ns) {
  if (!f_)
    return;
  // Seconds, then the nanoseconds left over: an at_ns of 2500000000 gives 2 and 500000000. The
  // captured and the original length are equal because frames are stored whole.
  uint32_t rec[4] = {uint32_t(at_ns / 1000000000ull), uint32_t(at_ns % 1000000000ull), uint32_t(fr.size()),
                     uint32_t(fr.size())};
  std::fwrite(rec, sizeof rec, 1, f_);
  std::fwrite(fr.data(), 1, fr.size(), f_);
  // Flushing per frame keeps the capture readable up to the last frame even if the process ends
  // without running the destructor.
  std::fflush(f_);
}

// ------------------------------------------------------------ link events

bool parse_link_events(const std::string& text, std::vector<LinkEvent>& out) {
  // Items have the form up@TIME or down@TIME and are appended to out in the order of the text,
  // unsorted. When a bad item ends the parse, the events before it are already in out.
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    size_t at = item.find('@');
    if (at == std::string::npos)
      return false;
    std::string what = item.substr(0, at);
    u64 ns;
    if ((what != "up" && what != "down") || !wire::parse_time(item.substr(at + 1), ns))
      return false;
    out.push_back({ns, what == "up"});
  }
  return !out.empty();
}

namespace {

// ------------------------------------------------------------ tap

class TapBackend : public NetBackend {
 public:
  TapBackend(int fd, std::string name)
      : fd_(fd), ctl_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), name_(std::move(name)) {}
  ~TapBackend() override {
    close(fd_);
    if (ctl_ >= 0)
      close(ctl_);
  }
  // The cable is in while the tap device is up in its namespace.
  int carrier() override {
    // The structure starts zeroed and open_tap() admits only names shorter than IFNAMSIZ, so the
    // copied name stays terminated.
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, name_.c_str(), name_.size());
    // -1 means that the state can't be read, either because the control socket was not made or
    // because the device is gone; it is distinct from 0, a device that is down.
    if (ctl_ < 0 || ioctl(ctl_, SIOCGIFFLAGS, &ifr) < 0)
      return -1;
    return (ifr.ifr_flags & IFF_UP) ? 1 : 0;
  }
  void send(const Frame& f, u64, unsigned) override {
    // The descriptor is non-blocking. A full queue gives EAGAIN and the frame is dropped quietly,
    // as on a busy network; other errors are reported once.
    if (::write(fd_, f.data(), f.size()) < 0 && errno != EAGAIN)
      report_once("write");
  }
  // Drains the device until a read has nothing more to give, which relies on O_NONBLOCK from
  // open_tap(). The frames carry no time of their own, so each is stamped with the caller's.
  void poll(u64 now_ns) override {
    u8 buf[wire::kMaxFrame];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0)
        return;
      deliver(Frame(buf, buf + n), now_ns);
    }
  }
  int fd() const override { return fd_; }
  bool wall_clock() const override { return true; }

 private:
  void report_once(const char* what) {
    if (!reported_)
      std::fprintf(stderr, "zavik-emu: tap %s: %s\n", what, std::strerror(errno));
    reported_ = true;
  }
  int fd_;
  int ctl_;  // a socket for reading the device's flags
  std::string name_;
  bool reported_ = false;
};

std::unique_ptr<NetBackend> open_tap(const std::string& name) {
  // The length limit leaves room for the terminating zero in ifr_name, and the slash is refused
  // because the name becomes part of a sysfs path below.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos) {
    std::fprintf(stderr, "zavik-emu: tap device name '%s' is not an interface name\n", name.c_str());
    return nullptr;
  }
  // Only an existing tap device is opened, never a new one made.
  struct stat st;
  // The attach ioctl further down would create a missing interface if the user had the right to,
  // so the name has to be found here first.
  std::string sys = "/sys/class/net/" + name;
  if (stat(sys.c_str(), &st) != 0) {
    std::fprintf(stderr, "zavik-emu: tap device %s does not exist\n", name.c_str());
    return nullptr;
  }
  // The kernel provides tun_flags for tun and tap devices only, which tells them from an ordinary
  // network card.
  if (stat((sys + "/tun_flags").c_str(), &st) != 0) {
    std::fprintf(stderr, "zavik-emu: network device %s is not a tap device\n", name.c_str());
    return nullptr;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "zavik-emu: tap device %s: cannot open /dev/net/tun: %s\n", name.c_str(),
                 std::strerror(errno));
    return nullptr;
  }
  struct ifreq ifr {};
  ifr.ifr_flags = kIffTap | kIffNoPi;
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (ioctl(fd, kTunSetIff, &ifr) < 0) {
    // Saved first, since close() may overwrite errno before the message is chosen.
    int e = errno;
    close(fd);
    if (e == EPERM || e == EACCES)
      std::fprintf(stderr, "zavik-emu: tap device %s: permission denied (owned by another user, or needs CAP_NET_ADMIN)\n",
                   name.c_str());
    else if (e == EBUSY)
      std::fprintf(stderr, "zavik-emu: tap device %s is in use by another program\n", name.c_str());
    else
      std::fprintf(stderr, "zavik-emu: tap device %s: %s\n", name.c_str(), std::strerror(e));
    return nullptr;
  }
  // From here the back end owns the descriptor and closes it in its destructor.
  return std::make_unique<TapBackend>(fd, name);
}

// ------------------------------------------------------------ user-mode network

class UserBackend : public NetBackend {
 public:
  explicit UserBackend(const std::vector<Forward>& fwds) : gate_(fwds) {}
  // Kept apart from the constructor because it can fail. It must have succeeded before send() or
  // poll() is called, since both use slirp_ unchecked; after a failure the object can only be
  // destroyed.
  bool init(const std::vector<Forward>& fwds) {
    SlirpConfig cfg{};
    // The version tells libslirp which fields of this structure it may read, so it has to cover
    // the newest one set below.
    cfg.version = 4;
    // Open here and closed by gate_, which the answers on UDP forwards need.
    cfg.restricted = 0;
    cfg.in_enabled = true;
    inet_pton(AF_INET, "10.0.2.0", &cfg.vnetwork);
    inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
    inet_pton(AF_INET, "10.0.2.2", &cfg.vhost);
    inet_pton(AF_INET, "10.0.2.15", &cfg.vdhcp_start);
    inet_pton(AF_INET, "10.0.2.3", &cfg.vnameserver);
    cfg.vhostname = "zavik";
    cfg.if_mtu = cfg.if_mru = 1500;
    cfg.disable_host_loopback = false;
    cfg.disable_dns = true;
    // Static because libslirp keeps the pointer to the table for its whole life. The lambdas
    // capture nothing and find their object through the opaque pointer, which is the this given to
    // slirp_new().
    static const SlirpCb cb = {
        .send_packet = [](const void* buf, size_t len, void* op) -> ssize_t {
          auto* self = static_cast<UserBackend*>(op);
          const u8* p = static_cast<const u8*>(buf);
          Frame f(p, p + len);
          // libslirp calls this from within slirp_input() or slirp_pollfds_poll() and passes no
          // time, so the frame gets now_ns_, which send() and poll() set before they enter the
          // library.
          self->gate_.from_host(f);
          if (self->deliver)
            self->deliver(std::move(f), self->now_ns_);
          return ssize_t(len);
        },
        .guest_error = [](const char* msg, void*) { std::fprintf(stderr, "zavik-emu: user network: %s\n", msg); },
        .clock_get_ns = [](void*) -> int64_t {
          struct timespec ts;
          clock_gettime(CLOCK_MONOTONIC, &ts);
          return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        },
        .timer_new = [](SlirpTimerCb fn, void* arg, void* op) -> void* {
          auto* self = static_cast<UserBackend*>(op);
          // Each timer has its own allocation because libslirp holds the raw pointer as a handle;
          // it must stay valid when the vector grows. An expiry of -1 means not armed.
          self->timers_.push_back(std::make_unique<Timer>(Timer{fn, arg, -1}));
          return self->timers_.back().get();
        },
        .timer_free = [](void* t, void* op) {
          auto* self = static_cast<UserBackend*>(op);
          for (auto it = self->timers_.begin(); it != self->timers_.end(); ++it)
            if (it->get() == t) {
              self->timers_.erase(it);
              return;
            }
        },
        .timer_mod = [](void* t, int64_t expire_ms, void*) { static_cast<Timer*>(t)->expire_ms = expire_ms; },
        .register_poll_fd = [](int, void*) {},
        .unregister_poll_fd = [](int, void*) {},
        .notify = [](void*) {},
        .init_completed = nullptr,
        .timer_new_opaque = nullptr,
    };
    slirp_ = slirp_new(&cfg, &cb, this);
    if (!slirp_) {
      std::fprintf(stderr, "zavik-emu: the user-mode network could not be set up\n");
      return false;
    }
    struct in_addr lo, guest;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    inet_pton(AF_INET, "10.0.2.15", &guest);
    for (const Forward& f : fwds)
      if (slirp_add_hostfwd(slirp_, f.udp, lo, f.host_port, guest, f.guest_port) < 0) {
        std::fprintf(stderr, "zavik-emu: user network: cannot forward 127.0.0.1:%d (in use?)\n", f.host_port);
        return false;
      }
    return true;
  }
  ~UserBackend() override {
    // The cleanup can call back into timer_free, which works because members such as timers_ are
    // destroyed only after this body.
    if (slirp_)
      slirp_cleanup(slirp_);
  }
  void send(const Frame& f, u64 now_ns, unsigned) override {
    now_ns_ = now_ns;
    // The gate returns null for a frame that must not go through, and the frame is then dropped.
    if (const Frame* pass = gate_.from_guest(f, now_ns))
      slirp_input(slirp_, pass->data(), int(pass->size()));
  }
  void poll(u64 now_ns) override {
    now_ns_ = now_ns;
    // libslirp may write a suggested wait here. It goes unused, as the poll below returns at once.
    uint32_t timeout = 0;
    pfds_.clear();
    slirp_pollfds_fill(slirp_, &timeout, [](int fd, int ev, void* op) -> int {
      auto* self = static_cast<UserBackend*>(op);
      short e = 0;
      if (ev & SLIRP_POLL_IN) e |= POLLIN;
      if (ev & SLIRP_POLL_OUT) e |= POLLOUT;
      if (ev & SLIRP_POLL_PRI) e |= POLLPRI;
      self->pfds_.push_back({fd, e, 0});
      // libslirp keeps this index and hands it to the second callback, so pfds_ must not be
      // reordered between the two calls.
      return int(self->pfds_.size() - 1);
    }, this);
    int r = ::poll(pfds_.data(), pfds_.size(), 0);
    // A failed poll is passed on as an error flag, so that libslirp doesn't act on the
    // descriptors' results.
    slirp_pollfds_poll(slirp_, r < 0, [](int idx, void* op) -> int {
      auto* self = static_cast<UserBackend*>(op);
      short re = self->pfds_[size_t(idx)].revents;
      return (re & POLLIN ? SLIRP_POLL_IN : 0) | (re & POLLOUT ? SLIRP_POLL_OUT : 0) |
             (re & POLLPRI ? SLIRP_POLL_PRI : 0) | (re & POLLERR ? SLIRP_POLL_ERR : 0) |
             (re & POLLHUP ? SLIRP_POLL_HUP : 0);
    }, this);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The same monotonic clock as in clock_get_ns, in milliseconds, because libslirp sets expiry
    // times from that clock. The emulated time in now_ns plays no part in it.
    int64_t ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    // Going by index rather than iterator lets a callback add or free timers while the loop runs.
    for (size_t i = 0; i < timers_.size(); ++i)
      if (timers_[i]->expire_ms >= 0 && timers_[i]->expire_ms <= ms) {
        // Disarmed before the call, because the callback may arm the timer again through
        // timer_mod; clearing it afterwards would lose the new expiry.
        timers_[i]->expire_ms = -1;
        timers_[i]->fn(timers_[i]->arg);
      }
  }
  bool wall_clock() const override { return true; }

 private:
  struct Timer {
    SlirpTimerCb fn;
    void* arg;
    int64_t expire_ms;
  };
  Slirp* slirp_ = nullptr;
  SubnetGate gate_;
  u64 now_ns_ = 0;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<struct pollfd> pfds_;
};

// "fwd=tcp:8080:80,fwd=udp:5353:53"
bool parse_forwards(const std::string& text, std::vector<Forward>& out) {
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    Forward f;
    char proto[4] = {};
    char tail;
    // The trailing %c catches leftovers: "fwd=tcp:8080:80" converts three values and passes, while
    // "fwd=tcp:8080:80x" converts four and fails.
    if (std::sscanf(item.c_str(), "fwd=%3[a-z]:%d:%d%c", proto, &f.host_port, &f.guest_port, &tail) != 3)
      return false;
    if ((std::strcmp(proto, "tcp") && std::strcmp(proto, "udp")) || f.host_port < 1 || f.host_port > 65535 ||
        f.guest_port < 1 || f.guest_port > 65535)
      return false;
    f.udp = proto[0] == 'u';
    out.push_back(f);
  }
  return true;
}

// ------------------------------------------------------------ wire

class WireBackend : public NetBackend {
 public:
  // The lookahead is how far this end may run beyond the peer's last known time. It rests on each
  // frame needing at least the cable's delay plus the shortest frame's time to arrive.
  explicit WireBackend(int fd, u64 delay_ns) : fd_(fd), lookahead_(delay_ns + wire::kMinFrameNs) {}
  ~WireBackend() override { close(fd_); }
  void send(const Frame& f, u64 now_ns, unsigned speed) override {
    if (gone_)
      return;
    // Time on the cable in nanoseconds with speed in Mbit/s. A 1514-byte frame at 100 gives (1514
    // + 24) * 8 * 1000 / 100 = 123040. A speed of 0 counts as 1000, and the floor keeps the
    // promise that the lookahead is built on.
    u64 on_cable = std::max<u64>(u64(f.size() + 4 + 20) * 8 * 1000 / (speed ? speed : 1000), wire::kMinFrameNs);
    wire::Header h{wire::kFrame, uint32_t(f.size()), now_ns, on_cable};
    if (!wire::write_all(fd_, &h, sizeof h) || !wire::write_all(fd_, f.data(), f.size()))
      gone_ = true;
  }
  void poll(u64 now_ns) override {
    // Takes what has already arrived without waiting; blocking is left to wait_past().
    while (!gone_ && readable(0))
      read_one();
    // Telling the peer where this end is lets both run side by side rather
    // than each waiting for the other at every horizon.
    if (!gone_ && now_ns >= told_ + lookahead_ / 2)
      tell(now_ns);
  }
  // Once the peer is gone there is nothing left to wait for, so the horizon moves to the largest
  // value.
  u64 horizon_ns() const override { return gone_ ? ~0ull : peer_time_ + lookahead_; }
  bool wait_past(u64 now_ns) override {
    if (gone_)
      return true;
    // The report has to precede the blocking read, or two ends that both stand at their horizon
    // would wait for each other for ever. told_any_ covers time 0, where now_ns > told_ is false
    // although nothing has been sent.
    if (now_ns > told_ || !told_any_)
      tell(now_ns);
    // Takes one message at most. It may be a frame, or a signal may break the wait, so the horizon
    // need not have moved when this returns.
    if (!gone_ && readable(-1))
      read_one();
    return true;  // a peer that has gone sends nothing more: the run goes on alone
  }
  int fd() const override { return fd_; }

 private:
  void tell(u64 now_ns) {
    wire::Header h{wire::kTime, 0, now_ns, 0};
    if (!wire::write_all(fd_, &h, sizeof h))
      gone_ = true;
    told_ = now_ns;
    told_any_ = true;
  }
  bool readable(int timeout_ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    // A hang-up or an error also counts as readable; the read that follows then fails and sets
    // gone_.
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  void read_one() {
    wire::Header h;
    // An impossible length ends the connection, because in a byte stream there is no way to find
    // where the next header starts.
    if (!wire::read_all(fd_, &h, sizeof h) || h.len > wire::kMaxFrame) {
      gone_ = true;
      return;
    }
    // The body is read whatever the type is, so that the next read begins at a header.
    Frame f(h.len);
    if (h.len && !wire::read_all(fd_, f.data(), h.len)) {
      gone_ = true;
      return;
    }
    // The peer's time only moves forward: an older or equal report leaves the horizon where it is.
    if (h.type == wire::kFrame && deliver)
      deliver(std::move(f), h.time);
    else if (h.type == wire::kTime && h.time > peer_time_)
      peer_time_ = h.time;
  }
  int fd_;
  u64 lookahead_;
  u64 peer_time_ = 0, told_ = 0;
  bool told_any_ = false, gone_ = false;
};

std::unique_ptr<NetBackend> open_wire(const std::string& path) {
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  // A path that filled sun_path completely would leave no terminating zero.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    std::fprintf(stderr, "zavik-emu: wire socket path '%s' is empty or too long\n", path.c_str());
    return nullptr;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) < 0) {
    std::fprintf(stderr, "zavik-emu: cannot reach zavik-wire at %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0)
      close(fd);
    return nullptr;
  }
  // zavik-wire greets each end once both are there, with the cable's delay.
  wire::Header h;
  // The socket is blocking, so start-up waits here until the greeting comes.
  if (!wire::read_all(fd, &h, sizeof h)) {
    std::fprintf(stderr, "zavik-emu: zavik-wire at %s closed the connection\n", path.c_str());
    close(fd);
    return nullptr;
  }
  if (h.type != wire::kHello || h.len) {
    std::fprintf(stderr, "zavik-emu: %s does not speak the wire protocol\n", path.c_str());
    close(fd);
    return nullptr;
  }
  // The greeting's argument is the cable's delay in nanoseconds; the back end takes over the
  // descriptor.
  return std::make_unique<WireBackend>(fd, h.arg);
}

}  // namespace

std::unique_ptr<NetBackend> make_backend(const std::string& spec) {
  if (spec.rfind("tap:", 0) == 0)
    return open_tap(spec.substr(4));
  if (spec.rfind("wire:", 0) == 0)
    return open_wire(spec.substr(5));
  if (spec == "user" || spec.rfind("user:", 0) == 0) {
    std::vector<Forward> fwds;
    // "user" and a bare "user:" both mean no forwards.
    if (spec.size() > 5 && !parse_forwards(spec.substr(5), fwds)) {
      std::fprintf(stderr,
                   "zavik-emu: '%s': forwards are fwd=tcp|udp:HOSTPORT:GUESTPORT, comma-separated, "
                   "each with its fwd=\n",
                   spec.c_str());
      return nullptr;
    }
    // The gate and init() need the same list: one lets the forwarded traffic pass, the other opens
    // the listening ports.
    auto u = std::make_unique<UserBackend>(fwds);
    if (!u->init(fwds))
      return nullptr;
    return u;
  }
  std::fprintf(stderr, "zavik-emu: unknown network back end '%s' (tap:NAME, user, wire:PATH)\n", spec.c_str());
  return nullptr;
}

}  // namespace zemu
