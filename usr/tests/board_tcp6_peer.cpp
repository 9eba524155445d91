// TCP over IPv6 with a host peer on the qvlyn-g board's eth0
// (tests/boot/tcp6_peer_boot.py): eth0 comes up with fd79::1/64 (no
// duplicate detection), then the program
//   takes one connection on port 5001, reads it to its end and sends it
//   all back ("board_tcp6_peer: echoed SENT of READ");
//   connects to the host's [fd79::2]:5002 and sends 262144 bytes of a
//   numbered pattern ("board_tcp6_peer: sent N"), the first 10000 in ten
//   writes of 1000, asking for scheduler, sent and acknowledged time stamps
//   with keys; then reads its error queue ("board_tcp6_peer: stamps ok").
// It prints "board_tcp6_peer: ready 0 0 MAC" (bind, listen, eth0's address)
// before the accept, and serves as user 65534 from then on.
#include "board_common.h"

#include <znl.h>
#include <zu.h>

using namespace zu;

namespace {

constexpr int AF_INET6 = 10, SOCK_STREAM = 2;
constexpr u16 RTM_NEWADDR = 20;
constexpr u8 IFA_F_NODAD = 0x02;
constexpr u8 BOARD[16] = {0xfd, 0x79, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 HOST[16] = {0xfd, 0x79, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr u32 SENT = 262144;

struct sin6_t {
  u16 family;
  u16 port;
  u32 flowinfo;
  u8 addr[16];
  u32 scope_id;
};

u8 data[(1 << 20) + 4096];

int ifindex_of(const char *name) {
  struct {
    char name[16];
    int index;
    u8 pad[20];
  } r{};
  snprintf(r.name, sizeof r.name, "%s", name);
  long ctl = zu_syscall(NR_socket, AF_INET6, 1, 0);
  long err = zu_syscall(NR_ioctl, ctl, SIOCGIFINDEX, long(&r));
  close(int(ctl));
  return err ? -1 : r.index;
}

// fd79::1/64 on eth0; the request's error.
int add_address(int ifindex) {
  struct {
    u8 family, prefixlen, flags, scope;
    u32 index;
  } ifa = {u8(AF_INET6), 64, IFA_F_NODAD, 0, u32(ifindex)};
  long nl = znl::socket(znl::NETLINK_ROUTE);
  znl::msg m(RTM_NEWADDR, znl::NLM_F_REQUEST | znl::NLM_F_ACK | znl::NLM_F_CREATE | znl::NLM_F_EXCL);
  m.put(&ifa, sizeof ifa);
  m.attr(2, BOARD, 16);  // IFA_LOCAL
  m.attr(1, BOARD, 16);  // IFA_ADDRESS
  int err = -1;
  if (znl::send(nl, m.buf, m.len) > 0) {
    alignas(4) static u8 reply[256];
    long n = znl::recv(nl, reply, sizeof reply);
    auto *h = reinterpret_cast<const znl::nlmsghdr *>(reply);
    if (n >= 20 && h->nlmsg_type == znl::NLMSG_ERROR)
      err = znl::error_of(h);
  }
  close(int(nl));
  return err;
}

// The time stamp reports of a connection that sent SENT bytes with keys,
// once the last byte's acknowledgement is in (10 s at most): each key is
// reported handed to the queue (type 1), then sent (type 0), then
// acknowledged (type 2), the last byte's among them; printed as "stamps ok"
// or with what is wrong.
void check_stamps(long fd) {
  constexpr int SOL_IPV6 = 41, IPV6_RECVERR = 25, MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000, MAX = 64;
  u32 keys[MAX];
  u8 state[MAX];
  int n = 0, bad = 0, reports = 0;
  bool last_acked = false;
  for (int waits = 0; !last_acked && waits < 1000;) {
    alignas(8) u8 control[128];
    iovec iov = {nullptr, 0};
    msghdr_t m = {nullptr, 0, &iov, 1, control, sizeof control, 0};
    long r = zu_syscall(NR_recvmsg, fd, long(&m), MSG_ERRQUEUE | MSG_DONTWAIT);
    if (r == -EAGAIN) {
      zu_syscall(NR_poll, 0, 0, 10);
      waits++;
      continue;
    }
    // The extended error among the control messages (the stamp's own
    // comes first).
    const u32 *ee = nullptr;
    for (size_t off = 0; r >= 0 && off + sizeof(cmsghdr_t) <= m.controllen;) {
      auto *c = reinterpret_cast<cmsghdr_t *>(control + off);
      if (c->len < sizeof(cmsghdr_t))
        break;
      if (c->level == SOL_IPV6 && c->type == IPV6_RECVERR && c->len >= sizeof(cmsghdr_t) + 16)
        ee = reinterpret_cast<const u32 *>(control + off + sizeof(cmsghdr_t));
      off += (c->len + 3) & ~3u;
    }
    if (!ee || ee[0] != ENOMSG || reinterpret_cast<const u8 *>(ee)[4] != 4 || ee[2] > 2) {
      printf("board_tcp6_peer: FAILED: error queue read %ld, no time stamp report\n", r);
      bad++;
      break;
    }
    reports++;
    // A key's state counts its reports, which must come as types 1, 0, 2:
    // from[type] is the state a report of that type finds, next[type] the
    // one it leaves.
    static const u8 from[3] = {1, 0, 2};
    static const u8 next[3] = {2, 1, 3};
    u32 type = ee[2], key = ee[3];
    int i = 0;
    while (i < n && keys[i] != key)
      i++;
    if (i == n && n < MAX) {
      keys[n] = key;
      state[n++] = 0;
    }
    if (i == MAX || state[i] != from[type]) {
      bad++;
      continue;
    }
    state[i] = next[type];
    last_acked = type == 2 && key == SENT - 1;
  }
  for (int i = 0; i < n; i++)
    bad += state[i] != 3;
  if (bad || !last_acked || !n)
    printf("board_tcp6_peer: FAILED: stamps: %d reports of %d keys, %d out of order, last byte's %s\n", reports, n, bad,
           last_acked ? "acknowledged" : "missing");
  else
    printf("board_tcp6_peer: stamps ok (%d keys)\n", n);
}

long put_all(long fd, const u8 *buf, long n) {
  long done = 0;
  for (long w; done < n && (w = zu_syscall(NR_sendto, fd, long(buf + done), long(n - done), 0, 0, 0)) > 0;)
    done += w;
  return done;
}

}  // namespace

int main(int, char **, char **) {
  bool up = eth0_up(addr4(10, 79, 0, 1));
  // The link comes up a little after the port: the peer's first
  // solicitations must find it up.
  char carrier[8] = "";
  for (int i = 0; i < 600 && (slurp("/sys/class/net/eth0/carrier", carrier, sizeof carrier) <= 0 || carrier[0] != '1');
       i++)
    zu_syscall(NR_poll, 0, 0, 100);
  int err = add_address(ifindex_of("eth0"));
  if (!up || err)
    printf("board_tcp6_peer: FAILED: eth0 up %d, address %d\n", up, err);
  long ls = zu_syscall(NR_socket, AF_INET6, SOCK_STREAM, 0);
  sin6_t any = {u16(AF_INET6), 5001, 0, {}, 0};  // big-endian: the port as stored
  long bound = zu_syscall(NR_bind, ls, long(&any), sizeof any);
  long listening = zu_syscall(NR_listen, ls, 2);
  char mac[32] = "";
  slurp("/sys/class/net/eth0/address", mac, sizeof mac);
  for (char *p = mac; *p; p++)
    if (*p == '\n')
      *p = 0;
  printf("board_tcp6_peer: ready %ld %ld %s\n", bound, listening, mac);
  zu_syscall(NR_setresgid, 65534, 65534, 65534);
  zu_syscall(NR_setresuid, 65534, 65534, 65534);

  long c = zu_syscall(NR_accept, ls, 0, 0);
  long got = 0;
  for (long r; got < long(sizeof data) && (r = zu_syscall(NR_recvfrom, c, long(data + got), long(sizeof data - got),
                                                          0, 0, 0)) > 0;)
    got += r;
  printf("board_tcp6_peer: echoed %ld of %ld\n", put_all(c, data, got), got);
  close(int(c));
  close(int(ls));

  for (u32 i = 0; i < SENT; i++)
    data[i] = u8(i * 7 + 3);
  long out = zu_syscall(NR_socket, AF_INET6, SOCK_STREAM, 0);
  sin6_t host = {u16(AF_INET6), 5002, 0, {}, 0};
  for (int i = 0; i < 16; i++)
    host.addr[i] = HOST[i];
  long conn = zu_syscall(NR_connect, out, long(&host), sizeof host);
  long put = 0;
  if (!conn) {
    u32 flags = 0xb92;  // TX_SOFTWARE | SOFTWARE | OPT_ID | TX_SCHED | TX_ACK | OPT_TSONLY
    constexpr int SOL_SOCKET = 0xffff, SO_TIMESTAMPING = 37;
    if (zu_syscall(NR_setsockopt, out, SOL_SOCKET, SO_TIMESTAMPING, long(&flags), sizeof flags))
      printf("board_tcp6_peer: FAILED: SO_TIMESTAMPING\n");
    while (put < 10000 && put_all(out, data + put, 1000) == 1000)
      put += 1000;
    put += put_all(out, data + put, SENT - put);
  }
  printf("board_tcp6_peer: sent %ld (connect %ld)\n", put, conn);
  if (!conn)
    check_stamps(out);
  close(int(out));
  return !up || err || conn ? 1 : 0;
}
