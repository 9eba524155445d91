// TCP over IPv6 with a host peer on the qvlyn-g board's eth0
// (tests/boot/tcp6_peer_boot.py): eth0 comes up with fd79::1/64 (no
// duplicate detection), then the program
//   takes one connection on port 5001, reads it to its end and sends it
//   all back ("board_tcp6_peer: echoed SENT of READ");
//   connects to the host's [fd79::2]:5002 and sends 262144 bytes of a
//   numbered pattern ("board_tcp6_peer: sent N").
// It prints "board_tcp6_peer: ready 0 0 MAC" (bind, listen, eth0's address)
// before the accept.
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
  printf("board_tcp6_peer: sent %ld (connect %ld)\n", conn ? 0 : put_all(out, data, SENT), conn);
  close(int(out));
  return !up || err || conn ? 1 : 0;
}
