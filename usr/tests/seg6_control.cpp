// The "SEG6" generic netlink family from user mode: the family resolves by
// name; the tunnel source reads as :: at first, then as 2001:db8::1 once
// set; a set without the address, or with a short one, fails with EINVAL;
// the keyed-hash commands answer 524 (a request and a dump); and a task
// without the network-administration capability is refused every command.
#include <znl.h>

using namespace znl;

namespace {

constexpr u16 GENL_ID_CTRL = 16;
constexpr u8 CTRL_CMD_GETFAMILY = 3;
constexpr u16 CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2, CTRL_ATTR_VERSION = 3, CTRL_ATTR_MAXATTR = 5;
constexpr u8 CMD_SETHMAC = 1, CMD_DUMPHMAC = 2, CMD_SET_TUNSRC = 3, CMD_GET_TUNSRC = 4;
constexpr u16 ATTR_DST = 1, ATTR_HMACKEYID = 3;
constexpr long NOT_SUPPORTED = 524;

bool same16(const u8 *a, const u8 *b) {
  for (int i = 0; i < 16; i++)
    if (a[i] != b[i])
      return false;
  return true;
}

int failures;

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      printf("seg6_control: FAILED: line %d: %s\n", __LINE__, #cond); \
      failures++;                                                      \
    }                                                                  \
  } while (0)

struct genl_msg : msg {
  genl_msg(u16 family, u8 cmd, u16 flags) : msg(family, u16(NLM_F_REQUEST | flags)) {
    u8 g[4] = {cmd, 1, 0, 0};
    put(g, 4);
  }
};

alignas(4) u8 reply[4096];

// Sends m and reads the first answer: the error of an NLMSG_ERROR (0 for an
// acknowledgement) or 1 for a data message, left in reply.
long transact(long fd, genl_msg &m) {
  if (send(fd, m.buf, m.len) != long(m.len))
    return -1000;
  long n = recv(fd, reply, sizeof(reply));
  if (n < 16)
    return -1001;
  auto *h = reinterpret_cast<const nlmsghdr *>(reply);
  if (h->nlmsg_type == NLMSG_ERROR)
    return error_of(h);
  return 1;
}

const nlattr *reply_attr(u16 type) {
  auto *h = reinterpret_cast<const nlmsghdr *>(reply);
  return find_attr(reply + 20, long(h->nlmsg_len) - 20, type);
}

long open_genl() {
  long fd = socket(NETLINK_GENERIC);
  if (fd >= 0 && bind(fd, 0, 0) != 0) {
    close(int(fd));
    return -1;
  }
  return fd;
}

u16 resolve(long fd) {
  genl_msg m(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0);
  m.attr_str(CTRL_ATTR_FAMILY_NAME, "SEG6");
  if (transact(fd, m) != 1)
    return 0;
  const nlattr *ver = reply_attr(CTRL_ATTR_VERSION), *max = reply_attr(CTRL_ATTR_MAXATTR);
  CHECK(ver && attr_u32(ver) == 1);
  CHECK(max && attr_u32(max) == 7);
  const nlattr *id = reply_attr(CTRL_ATTR_FAMILY_ID);
  return id ? *static_cast<const u16 *>(attr_data(id)) : 0;
}

// The tunnel source a get answers, in out; false when the reply is not the
// family's message with a 16-byte address.
bool get_tunsrc(long fd, u16 fam, u8 *out) {
  genl_msg get(fam, CMD_GET_TUNSRC, 0);
  if (transact(fd, get) != 1)
    return false;
  auto *h = reinterpret_cast<const nlmsghdr *>(reply);
  const u8 *g = reply + 16;
  const nlattr *dst = reply_attr(ATTR_DST);
  if (h->nlmsg_type != fam || g[0] != CMD_GET_TUNSRC || !dst || dst->nla_len != 20)
    return false;
  const u8 *a = static_cast<const u8 *>(attr_data(dst));
  for (int i = 0; i < 16; i++)
    out[i] = a[i];
  return true;
}

const u8 DOC1[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A dump's first answer: the error of its NLMSG_DONE or NLMSG_ERROR.
long dump_error(long fd, u16 fam, u8 cmd) {
  genl_msg dump(fam, cmd, NLM_F_DUMP);
  if (send(fd, dump.buf, dump.len) != long(dump.len))
    return -1000;
  long n = recv(fd, reply, sizeof(reply));
  if (n < 20)
    return -1001;
  auto *h = reinterpret_cast<const nlmsghdr *>(reply);
  if (h->nlmsg_type != NLMSG_DONE && h->nlmsg_type != NLMSG_ERROR)
    return -1002;
  return *reinterpret_cast<const int *>(reply + 16);
}

// Every command from a task of user 65534: refused before it runs.
void unprivileged(u16 fam) {
  long pid = fork();
  if (pid == 0) {
    zu_syscall(NR_setresuid, 65534, 65534, 65534);
    long fd = open_genl();
    int bad = fd < 0;
    genl_msg get(fam, CMD_GET_TUNSRC, 0);
    bad += transact(fd, get) != -EPERM;
    genl_msg set(fam, CMD_SET_TUNSRC, NLM_F_ACK);
    u8 zero[16] = {};
    set.attr(ATTR_DST, zero, 16);
    bad += transact(fd, set) != -EPERM;
    genl_msg hmac(fam, CMD_SETHMAC, NLM_F_ACK);
    bad += transact(fd, hmac) != -EPERM;
    bad += dump_error(fd, fam, CMD_DUMPHMAC) != -EPERM;
    zu_syscall(NR_exit_group, bad);
  }
  int status = 0;
  CHECK(pid > 0 && wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);
}

}  // namespace

int main(int, char **, char **) {
  long fd = open_genl();
  CHECK(fd >= 0);
  u16 fam = fd >= 0 ? resolve(fd) : 0;
  CHECK(fam != 0);
  if (!fam)
    return 1;

  u8 src[16] = {1};
  CHECK(get_tunsrc(fd, fam, src));
  u8 zero[16] = {};
  CHECK(same16(src, zero));

  genl_msg set(fam, CMD_SET_TUNSRC, NLM_F_ACK);
  set.attr(ATTR_DST, DOC1, 16);
  CHECK(transact(fd, set) == 0);
  CHECK(get_tunsrc(fd, fam, src) && same16(src, DOC1));

  // Refused sets leave the address as it was.
  genl_msg bare(fam, CMD_SET_TUNSRC, NLM_F_ACK);
  CHECK(transact(fd, bare) == -EINVAL);
  genl_msg short_addr(fam, CMD_SET_TUNSRC, NLM_F_ACK);
  short_addr.attr(ATTR_DST, DOC1, 8);
  CHECK(transact(fd, short_addr) == -EINVAL);
  genl_msg long_addr(fam, CMD_SET_TUNSRC, NLM_F_ACK);
  u8 seventeen[17] = {0xfe, 0x80};
  long_addr.attr(ATTR_DST, seventeen, 17);
  CHECK(transact(fd, long_addr) == -ERANGE);
  CHECK(get_tunsrc(fd, fam, src) && same16(src, DOC1));

  genl_msg hmac(fam, CMD_SETHMAC, NLM_F_ACK);
  hmac.attr_u32(ATTR_HMACKEYID, 1);
  CHECK(transact(fd, hmac) == -NOT_SUPPORTED);
  CHECK(dump_error(fd, fam, CMD_DUMPHMAC) == -NOT_SUPPORTED);

  unprivileged(fam);

  // Back to :: for whoever runs next.
  genl_msg reset(fam, CMD_SET_TUNSRC, NLM_F_ACK);
  reset.attr(ATTR_DST, zero, 16);
  CHECK(transact(fd, reset) == 0);
  close(int(fd));
  printf("seg6_control: %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
