// Traffic control through routing netlink on a board's eth0: the default
// root in a dump, creation, change, replacement and deletion of roots with
// their flag rules, automatic handles, grafting loops, rights, module
// requests for unknown kinds and the traffic-control group; filters of the
// test image's "scripted" classifier (automatic priorities, refusals, the
// dump, a flush), a "scripted" action bound to one of them and the filters
// a class delete leaves bound to nothing. Then, on eth0's 10 Mbit/s cable,
// a one-packet queue that UDP bursts of both families overflow: the
// senders see its drops only when they asked for errors.
// Started as "/tests/board_tc -q -- NAME" it is the kernel's module
// loader: it records NAME and loads nothing.
#define ZU_PROGRAM "board_tc"
#include <znl.h>

#include "inet6_common.h"
#include "board_common.h"

using namespace znl;
using inet6_common::sin6_t;

namespace {

inline constexpr u16 RTM_NEWQDISC = 36, RTM_DELQDISC = 37, RTM_GETQDISC = 38, RTM_NEWTCLASS = 40,
                     RTM_DELTCLASS = 41, RTM_GETTCLASS = 42;
inline constexpr u16 RTM_NEWTFILTER = 44, RTM_DELTFILTER = 45, RTM_GETTFILTER = 46, RTM_NEWACTION = 48,
                     RTM_DELACTION = 49, RTM_GETACTION = 50;
inline constexpr u16 NLM_F_ECHO = 8, NLM_F_REPLACE = 0x100;
inline constexpr u16 TC_ATTR_CHAIN = 11, NESTED = 0x8000;
inline constexpr u16 TCA_KIND = 1, TCA_OPTIONS = 2, TCA_STATS = 3, TCA_XSTATS = 4;
inline constexpr u32 ROOT = 0xFFFFFFFFu;
inline constexpr int O_CREAT = 0x100, O_APPEND = 0x8;
const char *const MODPROBE_LOG = "/tmp/board_tc.modprobe";

struct tc_header {
  u8 family, pad1;
  u16 pad2;
  int ifindex;
  u32 handle, parent, info;
};

alignas(4) u8 rbuf[16384];

const nlmsghdr *first() { return reinterpret_cast<const nlmsghdr *>(rbuf); }
long take(long fd) { return recv(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT); }
const tc_header *tch_of(const nlmsghdr *h) { return reinterpret_cast<const tc_header *>(h + 1); }
const nlattr *tc_attr(const nlmsghdr *h, u16 type) {
  return find_attr(reinterpret_cast<const u8 *>(h) + 36, long(h->nlmsg_len) - 36, type);
}
bool kind_is(const nlmsghdr *h, const char *kind) {
  const nlattr *a = tc_attr(h, TCA_KIND);
  return a && !strcmp(static_cast<const char *>(attr_data(a)), kind);
}

int eth0;

msg tc_msg(u16 type, u16 flags, u32 parent, u32 handle, const char *kind) {
  msg m(type, u16(NLM_F_REQUEST | flags));
  tc_header t = {0, 0, 0, eth0, handle, parent, 0};
  m.put(&t, sizeof(t));
  if (kind)
    m.attr_str(TCA_KIND, kind);
  return m;
}

// Sends m asking for an acknowledgement: its error (0 on success). The
// first message of type want before it is copied to *got (when got is
// given); other messages are skipped.
alignas(4) u8 got_buf[4096];
int request(long fd, msg m, u16 want = 0, const nlmsghdr **got = nullptr) {
  m.hdr()->nlmsg_flags |= NLM_F_ACK;
  if (got)
    *got = nullptr;
  if (send(fd, m.buf, m.len) != long(m.len))
    return -1000;
  for (int i = 0; i < 8; i++) {
    if (take(fd) <= 0)
      return -1001;
    if (first()->nlmsg_type == NLMSG_ERROR)
      return error_of(first());
    if (got && first()->nlmsg_type == want && !*got) {
      for (u32 k = 0; k < first()->nlmsg_len && k < sizeof(got_buf); k++)
        got_buf[k] = rbuf[k];
      *got = reinterpret_cast<const nlmsghdr *>(got_buf);
    }
  }
  return -1002;
}

int qdisc_req(long fd, u16 type, u16 flags, u32 parent, u32 handle, const char *kind) {
  return request(fd, tc_msg(type, flags, parent, handle, kind));
}

u32 nest_start(msg &m, u16 type) {
  u32 at = m.len;
  nlattr a = {4, u16(type | NESTED)};
  m.put(&a, 4);
  return at;
}
void nest_end(msg &m, u32 at) {
  reinterpret_cast<nlattr *>(m.buf + at)->nla_len = u16(m.len - at);
  m.hdr()->nlmsg_len = m.len;
}

// A filter request for the scripted classifier at prio:protocol under 1:.
msg filter_msg(u16 type, u16 flags, u32 prio, u16 protocol, const char *kind = "scripted") {
  msg m = tc_msg(type, flags, 0x10000, 0, kind);
  reinterpret_cast<tc_header *>(m.buf + 16)->info = (prio << 16) | protocol;
  return m;
}

// Sends the dump request m and calls fn for each message of the reply: the
// number of messages, or -1 on an error or a missing part. *end (when
// given) gets the code the end or error message carries.
template <typename F>
int each_reply(long fd, const msg &m, F fn, int *end = nullptr) {
  if (send(fd, m.buf, m.len) != long(m.len))
    return -1;
  int n = 0;
  for (;;) {
    long got = take(fd);
    if (got <= 0)
      return -1;
    for (long off = 0; off + 16 <= got; off += align4(reinterpret_cast<const nlmsghdr *>(rbuf + off)->nlmsg_len)) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      if ((h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) && end)
        *end = error_of(h);
      if (h->nlmsg_type == NLMSG_DONE)
        return n;
      if (h->nlmsg_type == NLMSG_ERROR)
        return -1;
      fn(h);
      n++;
    }
  }
}

// The qdiscs of eth0 in a dump, as (handle, parent, kind) in order.
struct seen {
  u32 handle, parent;
  char kind[16];
  u32 target, interval;
  u32 xstats_len, xstats_type;  // the extended statistics attribute and its first word
  u32 drops;                    // from the flat statistics
};
int dump_eth0(long fd, seen *out, int max) {
  msg m(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_DUMP);
  tc_header t = {};
  m.put(&t, sizeof(t));
  int n = 0;
  int all = each_reply(fd, m, [&](const nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWQDISC || tch_of(h)->ifindex != eth0 || n >= max)
      return;
    seen &s = out[n++];
    s = {tch_of(h)->handle, tch_of(h)->parent, {}, 0, 0, 0, 0, 0};
    // The flat record: 64-bit bytes, then packets and drops.
    if (const nlattr *st = tc_attr(h, TCA_STATS); st && st->nla_len >= 4 + 16)
      s.drops = static_cast<const u32 *>(attr_data(st))[3];
    if (const nlattr *x = tc_attr(h, TCA_XSTATS)) {
      s.xstats_len = x->nla_len - 4u;
      s.xstats_type = attr_u32(x);
    }
    if (const nlattr *k = tc_attr(h, TCA_KIND))
      for (int i = 0; i < 15 && static_cast<const char *>(attr_data(k))[i]; i++)
        s.kind[i] = static_cast<const char *>(attr_data(k))[i];
    if (const nlattr *o = tc_attr(h, TCA_OPTIONS)) {
      const nlattr *tg = find_attr(attr_data(o), o->nla_len - 4, 1);
      const nlattr *iv = find_attr(attr_data(o), o->nla_len - 4, 3);
      s.target = tg ? attr_u32(tg) : 0;
      s.interval = iv ? attr_u32(iv) : 0;
    }
  });
  return all < 0 ? -1 : n;
}

// eth0's root as a dump shows it.
seen root_of(long fd) {
  seen all[8] = {};
  int n = dump_eth0(fd, all, 8);
  for (int i = 0; i < n; i++)
    if (all[i].parent == ROOT)
      return all[i];
  return {0xdead, 0, {}, 0, 0, 0, 0, 0};
}

int find_eth0(long fd) {
  msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, "eth0");
  if (send(fd, m.buf, m.len) != long(m.len) || take(fd) <= 0 || first()->nlmsg_type != RTM_NEWLINK)
    return 0;
  return reinterpret_cast<const ifinfomsg *>(first() + 1)->ifi_index;
}

bool set_up(long fd) {
  msg m(RTM_SETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {0, 0, 0, eth0, 1, 1};
  m.put(&ifm, sizeof(ifm));
  return request(fd, m) == 0;
}

// The default root, then roots made, changed and replaced by request.
void roots(long fd) {
  seen r = root_of(fd);
  CHECK(!strcmp(r.kind, "fq_codel") && r.handle == 0 && r.target == 4999 && r.interval == 99999);
  // fq_codel's own counters: type 0 in a 40-byte record.
  CHECK(r.xstats_len == 40 && r.xstats_type == 0);

  // Creating needs NLM_F_CREATE; the new root replaces the default.
  CHECK(qdisc_req(fd, RTM_NEWQDISC, 0, ROOT, 0x10000, "pfifo") == -ENOENT);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE, ROOT, 0x10000, "pfifo") == 0);
  r = root_of(fd);
  CHECK(!strcmp(r.kind, "pfifo") && r.handle == 0x10000);
  // The same parent and handle: a change, unless exclusive or of another kind.
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, ROOT, 0x10000, "pfifo") == -EEXIST);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE, ROOT, 0x10000, "bfifo") == -EINVAL);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, 0, ROOT, 0x10000, "pfifo") == 0);
  // Another handle at the same place only with NLM_F_REPLACE.
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE, ROOT, 0x20000, "bfifo") == -EEXIST);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0x20000, "bfifo") == 0);
  r = root_of(fd);
  CHECK(!strcmp(r.kind, "bfifo") && r.handle == 0x20000);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, 0, ROOT, 0x10001, "pfifo") == -EEXIST);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_REPLACE, ROOT, 0x10001, "pfifo") == -EINVAL);

  // Without a handle: 8001:0, then 8002:0.
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL, ROOT, 0, "pfifo") == 0);
  CHECK(root_of(fd).handle == 0x80010000u);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL, ROOT, 0, "pfifo") == 0);
  CHECK(root_of(fd).handle == 0x80020000u);

  // Deleting a root brings the default back; the default cannot be deleted.
  CHECK(qdisc_req(fd, RTM_DELQDISC, 0, ROOT, 0x80020000u, nullptr) == 0);
  r = root_of(fd);
  CHECK(!strcmp(r.kind, "fq_codel") && r.handle == 0);
  CHECK(qdisc_req(fd, RTM_DELQDISC, 0, ROOT, 0, nullptr) == -ENOENT);
  CHECK(qdisc_req(fd, RTM_DELQDISC, 0, 0, 0x80020000u, nullptr) == -ENOENT);
  // Bad requests: a kind too long, a missing device, a short header.
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE, ROOT, 0x10000, "abcdefghijklmnop") == -ERANGE);
  msg nodev = tc_msg(RTM_NEWQDISC, NLM_F_CREATE, ROOT, 0x10000, "pfifo");
  reinterpret_cast<tc_header *>(nodev.buf + 16)->ifindex = 999;
  CHECK(request(fd, nodev) == -ENODEV);
  msg shortm(RTM_NEWQDISC, NLM_F_REQUEST | NLM_F_CREATE);
  u32 word = 0;
  shortm.put(&word, 4);
  CHECK(request(fd, shortm) == -EINVAL);
}

// A graft of a qdisc below one of its own classes is refused.
void loops(long fd) {
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0x10000, "twoband") == 0);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0x10001, 0x20000, "twoband") == 0);
  // 1: under its own class 1:2, and under 2:1 (a class of its child).
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_REPLACE, 0x10002, 0x10000, "twoband") == -ELOOP);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_REPLACE, 0x20001, 0x10000, "twoband") == -ELOOP);
  // The child is a hashed qdisc: it shows in the dump after the root.
  seen all[8] = {};
  int n = dump_eth0(fd, all, 8);
  CHECK(n == 2 && all[0].handle == 0x10000 && all[1].handle == 0x20000 && all[1].parent == 0x10001);
  // Classes: a read of 1:1 and a dump of both classes of 1: and of 2:.
  CHECK(request(fd, tc_msg(RTM_GETTCLASS, 0, 0, 0x10001, nullptr)) == 0);
  CHECK(request(fd, tc_msg(RTM_GETTCLASS, 0, 0, 0x10009, nullptr)) == -ENOENT);
  CHECK(request(fd, tc_msg(RTM_NEWTCLASS, NLM_F_EXCL, 0, 0x10001, nullptr)) == -EEXIST);
  int classes = 0;
  CHECK(each_reply(fd, tc_msg(RTM_GETTCLASS, NLM_F_DUMP, 0, 0, nullptr), [&](const nlmsghdr *h) {
          classes += h->nlmsg_type == RTM_NEWTCLASS && kind_is(h, "twoband");
        }) >= 0);
  CHECK(classes == 4);
  CHECK(qdisc_req(fd, RTM_DELQDISC, 0, ROOT, 0x10000, nullptr) == 0);
}

// The read of a qdisc goes to the traffic-control group; the requester
// gets it only when it asks for an echo.
void group4(long fd) {
  long listener = socket(NETLINK_ROUTE);
  CHECK(bind(listener, 0, 1u << 3) == 0);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0x30000, "pfifo") == 0);
  CHECK(take(listener) > 0 && first()->nlmsg_type == RTM_DELQDISC);
  while (take(listener) > 0) {
  }
  msg get = tc_msg(RTM_GETQDISC, 0, ROOT, 0, nullptr);
  CHECK(send(fd, get.buf, get.len) == long(get.len));
  CHECK(take(fd) == -EAGAIN);
  CHECK(take(listener) > 0 && first()->nlmsg_type == RTM_NEWQDISC && tch_of(first())->handle == 0x30000 &&
        kind_is(first(), "pfifo"));
  msg echo = tc_msg(RTM_GETQDISC, NLM_F_ECHO, ROOT, 0, nullptr);
  CHECK(send(fd, echo.buf, echo.len) == long(echo.len));
  CHECK(take(fd) > 0 && first()->nlmsg_type == RTM_NEWQDISC && tch_of(first())->handle == 0x30000);
  CHECK(take(listener) > 0 && first()->nlmsg_type == RTM_NEWQDISC);
  CHECK(qdisc_req(fd, RTM_DELQDISC, 0, ROOT, 0x30000, nullptr) == 0);
  close(int(listener));
}

// Messages of type in a dump reply to m, or -1.
int dump_count(long fd, const msg &m, u16 type) {
  int n = 0;
  int all = each_reply(fd, m, [&](const nlmsghdr *h) { n += h->nlmsg_type == type; });
  return all < 0 ? -1 : n;
}

// An action list of one "scripted" action at index 5.
void put_action5(msg &m, u16 list_type) {
  u32 list = nest_start(m, list_type);
  u32 one = nest_start(m, 1);
  m.attr_str(1, "scripted");
  u32 opts = nest_start(m, 2);
  m.attr_u32(1, 5);
  nest_end(m, opts);
  nest_end(m, one);
  nest_end(m, list);
}
// An action list whose one position names an action of the kind (a
// "scripted" one by default) by an index attribute of len bytes from words
// (none when len is -1).
void put_scripted_position(msg &m, const u32 *words, int len, const char *kind = "scripted") {
  u32 list = nest_start(m, 1);
  u32 one = nest_start(m, 1);
  m.attr_str(1, kind);
  if (len >= 0)
    m.attr(3, words, u16(len));
  nest_end(m, one);
  nest_end(m, list);
}
// Creation names the index in the options; reads and deletions name it
// beside the kind.
msg action_msg(u16 type) {
  msg m(type, NLM_F_REQUEST);
  u32 hdr = 0;
  m.put(&hdr, 4);
  const u32 five = 5;
  if (type == RTM_NEWACTION)
    put_action5(m, 1);
  else
    put_scripted_position(m, &five, 4);
  return m;
}

void filters(long fd) {
  const u16 ALL = 0x0003, IP = 0x0800;
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0x10000, "twoband") == 0);
  // Priority 0 with NLM_F_CREATE: 49152, then 49151 in front of it.
  const nlmsghdr *h;
  CHECK(request(fd, filter_msg(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_ECHO, 0, ALL), RTM_NEWTFILTER, &h) == 0);
  CHECK(h && tch_of(h)->info == ((49152u << 16) | ALL) && tch_of(h)->parent == 0x10000 && tch_of(h)->handle == 1 &&
        kind_is(h, "scripted"));
  CHECK(request(fd, filter_msg(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_ECHO, 0, ALL), RTM_NEWTFILTER, &h) == 0);
  CHECK(h && tch_of(h)->info >> 16 == 49151);
  // Refusals: another protocol at a taken priority, a chain out of range
  // or too short, a kind without its NUL, no create flag.
  CHECK(request(fd, filter_msg(RTM_NEWTFILTER, NLM_F_CREATE, 49152, IP)) == -EINVAL);
  msg chain = filter_msg(RTM_NEWTFILTER, NLM_F_CREATE, 100, ALL);
  chain.attr_u32(TC_ATTR_CHAIN, 0x10000000);
  CHECK(request(fd, chain) == -EINVAL);
  msg shortchain = filter_msg(RTM_NEWTFILTER, NLM_F_CREATE, 100, ALL);
  u16 two = 1;
  shortchain.attr(TC_ATTR_CHAIN, &two, 2);
  CHECK(request(fd, shortchain) == -EINVAL);
  msg unterminated = filter_msg(RTM_NEWTFILTER, NLM_F_CREATE, 100, ALL, nullptr);
  unterminated.attr(TCA_KIND, "scripted", 8);
  CHECK(request(fd, unterminated) == -EINVAL);
  CHECK(request(fd, filter_msg(RTM_NEWTFILTER, 0, 100, ALL)) == -ENOENT);
  CHECK(request(fd, filter_msg(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 49152, ALL)) == -EEXIST);
  // The dump: a header message and the element of each instance.
  CHECK(dump_count(fd, filter_msg(RTM_GETTFILTER, NLM_F_DUMP, 0, 0, nullptr), RTM_NEWTFILTER) == 4);

  // An action bound to a filter cannot be deleted until the filter goes.
  CHECK(request(fd, action_msg(RTM_NEWACTION)) == 0);
  msg bound = filter_msg(RTM_NEWTFILTER, NLM_F_CREATE, 100, ALL);
  u32 opts = nest_start(bound, TCA_OPTIONS);
  bound.attr_u32(1, 0x10002);
  put_action5(bound, 2);
  nest_end(bound, opts);
  CHECK(request(fd, bound) == 0);
  CHECK(request(fd, action_msg(RTM_DELACTION)) == -EPERM);
  CHECK(request(fd, action_msg(RTM_GETACTION)) == 0);
  CHECK(request(fd, filter_msg(RTM_DELTFILTER, 0, 100, ALL)) == 0);
  CHECK(request(fd, action_msg(RTM_DELACTION)) == 0);
  CHECK(request(fd, action_msg(RTM_GETACTION)) == -ENOENT);

  // Priority 0 without selectors flushes the chain.
  CHECK(request(fd, filter_msg(RTM_DELTFILTER, 0, 0, 0, nullptr)) == 0);
  CHECK(dump_count(fd, filter_msg(RTM_GETTFILTER, NLM_F_DUMP, 0, 0, nullptr), RTM_NEWTFILTER) == 0);
  CHECK(qdisc_req(fd, RTM_DELQDISC, 0, ROOT, 0x10000, nullptr) == 0);

  // The default fq_codel root (parent 0: the device's root) takes filters
  // too; pfifo has no block.
  msg at_root = filter_msg(RTM_NEWTFILTER, NLM_F_CREATE, 0, ALL);
  reinterpret_cast<tc_header *>(at_root.buf + 16)->parent = 0;
  CHECK(request(fd, at_root) == 0);
  msg root_dump = filter_msg(RTM_GETTFILTER, NLM_F_DUMP, 0, 0, nullptr);
  reinterpret_cast<tc_header *>(root_dump.buf + 16)->parent = 0;
  CHECK(dump_count(fd, root_dump, RTM_NEWTFILTER) == 2);
  msg root_flush = filter_msg(RTM_DELTFILTER, 0, 0, 0, nullptr);
  reinterpret_cast<tc_header *>(root_flush.buf + 16)->parent = 0;
  CHECK(request(fd, root_flush) == 0);
  CHECK(dump_count(fd, root_dump, RTM_NEWTFILTER) == 0);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0x10000, "pfifo") == 0);
  CHECK(request(fd, filter_msg(RTM_NEWTFILTER, NLM_F_CREATE, 0, ALL)) == -EINVAL);
  CHECK(qdisc_req(fd, RTM_DELQDISC, 0, ROOT, 0x10000, nullptr) == 0);
}

// ---- Action requests by index, and the action dump's flags -------------------------------------

inline constexpr u16 TC_ROOT_ATTR_FLAGS = 2, TC_ROOT_ATTR_COUNT = 3;

// A read or deletion of one action of the kind named by an index attribute
// of len bytes from words (none when len is -1).
msg action_by_index(u16 type, const u32 *words, int len, const char *kind = "scripted") {
  msg m(type, NLM_F_REQUEST);
  u32 hdr = 0;
  m.put(&hdr, 4);
  put_scripted_position(m, words, len, kind);
  return m;
}

// An index shorter than 4 bytes is EINVAL, whoever asks; from 4 bytes on
// the first four name the action (5 exists, 6 does not). A kind no type
// has is EINVAL, not a missing action.
struct index_row {
  const char *what;
  u32 words[2];
  int len;
  int error;  // of the read
  const char *kind = "scripted";
};
const index_row index_rows[] = {
    {"no index", {5, 0}, -1, -EINVAL},   {"0 bytes", {5, 0}, 0, -EINVAL},
    {"2 bytes", {5, 0}, 2, -EINVAL},     {"3 bytes", {5, 0}, 3, -EINVAL},
    {"4 bytes of 6", {6, 0}, 4, -ENOENT}, {"8 bytes of 6, 5", {6, 5}, 8, -ENOENT},
    {"4 bytes of 5", {5, 0}, 4, 0},      {"8 bytes of 5, 6", {5, 6}, 8, 0},
    {"4 bytes of 5, unknown kind", {5, 0}, 4, -EINVAL, "nosuchkind"},
};

// Each row as a read; as a deletion too when del_error is 1 (the row's own
// answer, the rows naming 5 being left out so that it stays) or that error.
void index_table(long fd, int del_error) {
  for (const index_row &r : index_rows) {
    int got = request(fd, action_by_index(RTM_GETACTION, r.words, r.len, r.kind));
    if (got != r.error) {
      printf("board_tc: FAILED: read, %s: %d, not %d\n", r.what, got, r.error);
      failures++;
    }
    if (del_error == 1 && r.error == 0)
      continue;
    int want = del_error == 1 ? r.error : del_error;
    got = request(fd, action_by_index(RTM_DELACTION, r.words, r.len, r.kind));
    if (got != want) {
      printf("board_tc: FAILED: deletion, %s: %d, not %d\n", r.what, got, want);
      failures++;
    }
  }
}

// A dump of the "scripted" actions carrying TC_ROOT_ATTR_FLAGS {value,
// selector}: the code its end carries (0 or the error), with *count the
// TC_ROOT_ATTR_COUNT of its first message (-1 without one).
int flags_dump(long fd, u32 value, u32 selector, long *count) {
  msg m(RTM_GETACTION, NLM_F_REQUEST | NLM_F_DUMP);
  u32 hdr = 0;
  m.put(&hdr, 4);
  const u32 bits[2] = {value, selector};
  m.attr(TC_ROOT_ATTR_FLAGS, bits, 8);
  put_scripted_position(m, nullptr, -1);
  *count = -1;
  int end = -1000;
  each_reply(
      fd, m,
      [&](const nlmsghdr *h) {
        const nlattr *c = find_attr(reinterpret_cast<const u8 *>(h) + 20, long(h->nlmsg_len) - 20, TC_ROOT_ATTR_COUNT);
        if (h->nlmsg_type == RTM_GETACTION && c && *count < 0)
          *count = long(attr_u32(c));
      },
      &end);
  return end;
}

// The flags' only valid bit is bit 0, the large dump (whose count is the
// number of actions in the message: action 5 alone). Other bits are EINVAL.
void flags_table(long fd, const char *who) {
  const struct {
    u32 value, selector;
    int error;
    long count;
  } rows[] = {{1, 1, 0, 1},
              {0, 1, 0, 0},
              {2, 2, -EINVAL, -1},
              {0x80000000u, 0x80000000u, -EINVAL, -1},
              {0, 2, -EINVAL, -1},
              {1, 0xffffffffu, -EINVAL, -1}};
  for (const auto &r : rows) {
    long count;
    int got = flags_dump(fd, r.value, r.selector, &count);
    if (got != r.error || count != r.count) {
      printf("board_tc: FAILED: %s: dump flags {0x%x, 0x%x}: %d with count %ld, not %d with %ld\n", who, r.value,
             r.selector, got, count, r.error, r.count);
      failures++;
    }
  }
}

// A child running fn, its failures as its exit status; 0 when it passed.
template <typename F>
int in_child(F fn) {
  long pid = fork();
  if (pid == 0) {
    failures = 0;
    fn();
    zu_syscall(NR_exit_group, failures);
  }
  int status = -1;
  return wait4(pid, &status, 0) == pid ? status : -1;
}

void action_requests(long fd) {
  CHECK(request(fd, action_msg(RTM_NEWACTION)) == 0);
  index_table(fd, 1);
  flags_table(fd, "root");
  // Nobody (uid 65534): the same reads and dumps; deletions need the right.
  CHECK(in_child([] {
          CHECK(zu_syscall(NR_setresgid, 65534, 65534, 65534) == 0 &&
                zu_syscall(NR_setresuid, 65534, 65534, 65534) == 0);
          long ufd = socket(NETLINK_ROUTE);
          index_table(ufd, -EPERM);
          flags_table(ufd, "uid 65534");
        }) == 0);
  // The mask is the kernel's own: a page at address 0 full of ones changes
  // nothing.
  CHECK(in_child([] {
          long at = zu_syscall(NR_mmap, 0, 4096, 3 /* read, write */, 0x812 /* private, fixed, anonymous */, -1, 0);
          asm volatile("" : "+r"(at));  // an address, not a null pointer the compiler may reason about
          CHECK(at == 0);
          if (at != 0)
            return;
          auto *page = reinterpret_cast<volatile u8 *>(at);
          for (int i = 0; i < 4096; i++)
            page[i] = 0xff;
          long ufd = socket(NETLINK_ROUTE);
          flags_table(ufd, "page 0 of ones");
        }) == 0);
  CHECK(request(fd, action_by_index(RTM_DELACTION, index_rows[7].words, 8)) == 0);
  CHECK(request(fd, action_by_index(RTM_GETACTION, index_rows[6].words, 4)) == -ENOENT);
}

// A filter at priority prio under 1: naming class classid.
int add_filter_to(long fd, u32 prio, u32 classid) {
  msg m = filter_msg(RTM_NEWTFILTER, NLM_F_CREATE, prio, 0x0003);
  u32 opts = nest_start(m, TCA_OPTIONS);
  m.attr_u32(1, classid);
  nest_end(m, opts);
  return request(fd, m);
}

// The class the filter at priority prio is bound to, from the dump (its
// options' attribute 3), or 0xdead when it is not in the dump.
u32 bound_of(long fd, u32 prio) {
  u32 bound = 0xdead;
  each_reply(fd, filter_msg(RTM_GETTFILTER, NLM_F_DUMP, 0, 0, nullptr), [&](const nlmsghdr *h) {
    const nlattr *o = tc_attr(h, TCA_OPTIONS);
    const nlattr *b = o ? find_attr(attr_data(o), o->nla_len - 4, 3) : nullptr;
    if (h->nlmsg_type == RTM_NEWTFILTER && tch_of(h)->info >> 16 == prio && b)
      bound = attr_u32(b);
  });
  return bound;
}

// A class delete points the filters that named the class at nothing,
// whatever the delete's answer: also when the class went but its
// notification could not reach the requester (an echo into a full receive
// buffer), or the filters would keep the class that is gone.
void class_delete(long fd) {
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0x10000, "twoband") == 0);
  CHECK(add_filter_to(fd, 100, 0x10001) == 0);
  CHECK(add_filter_to(fd, 200, 0x10002) == 0);
  CHECK(bound_of(fd, 100) == 1 && bound_of(fd, 200) == 2);

  CHECK(request(fd, tc_msg(RTM_DELTCLASS, 0, 0x10001, 0x10001, nullptr)) == -EBUSY);
  CHECK(request(fd, tc_msg(RTM_GETTCLASS, 0, 0, 0x10001, nullptr)) == 0);
  CHECK(bound_of(fd, 100) == 0);
  CHECK(bound_of(fd, 200) == 2);

  long full = socket(NETLINK_ROUTE);
  CHECK(setopt(full, SOL_SOCKET, SO_RCVBUF, 1) == 0);  // the least there is
  for (int i = 0; i < 4; i++) {
    msg get = tc_msg(RTM_GETQDISC, NLM_F_ECHO | NLM_F_ACK, ROOT, 0, nullptr);
    CHECK(send(full, get.buf, get.len) == long(get.len));
  }
  msg del = tc_msg(RTM_DELTCLASS, NLM_F_ECHO | NLM_F_ACK, 0x10001, 0x10002, nullptr);
  CHECK(send(full, del.buf, del.len) == long(del.len));
  close(int(full));
  CHECK(request(fd, tc_msg(RTM_GETTCLASS, 0, 0, 0x10002, nullptr)) == -ENOENT);
  CHECK(bound_of(fd, 200) == 0);
  CHECK(qdisc_req(fd, RTM_DELQDISC, 0, ROOT, 0x10000, nullptr) == 0);
}

int modprobe_calls(const char *name) {
  static char log[512];
  long lfd = open(MODPROBE_LOG, O_RDONLY);
  if (lfd < 0)
    return 0;
  long got = read(int(lfd), log, sizeof(log) - 1);
  close(int(lfd));
  log[got > 0 ? got : 0] = 0;
  int calls = 0;
  size_t n = strlen(name);
  for (char *p = log; *p;) {
    char *end = p;
    while (*end && *end != '\n')
      end++;
    if (size_t(end - p) == n && !strncmp(p, name, n))
      calls++;
    p = *end ? end + 1 : end;
  }
  return calls;
}

void unprivileged_child() {
  struct {
    u32 version;
    int pid;
  } header = {0x20080522, 0};
  struct {
    u32 effective, permitted, inheritable;
  } data[2];
  failures = 0;
  CHECK(zu_syscall(NR_capget, long(&header), long(data)) == 0);
  data[0].effective &= ~(1u << 12);
  data[0].permitted &= ~(1u << 12);
  CHECK(zu_syscall(NR_capset, long(&header), long(data)) == 0);
  long fd = socket(NETLINK_ROUTE);
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE, ROOT, 0x10000, "zzunpriv") == -EPERM);
  CHECK(qdisc_req(fd, RTM_DELQDISC, 0, ROOT, 0, nullptr) == -EPERM);
  CHECK(request(fd, tc_msg(RTM_NEWTCLASS, NLM_F_CREATE, 0, 0x10001, nullptr)) == -EPERM);
  // Reads are open to everyone.
  CHECK(root_of(fd).handle == 0);
  zu_syscall(NR_exit_group, failures);
}

// Unknown kinds ask for "sch_" + kind once; requests without the right
// ask for nothing.
void kinds(long fd) {
  long sfd = open("/proc/sys/kernel/modprobe", O_WRONLY);
  CHECK(sfd >= 0 && write(int(sfd), "/tests/board_tc\n", 16) == 16);
  close(int(sfd));
  CHECK(qdisc_req(fd, RTM_NEWQDISC, NLM_F_CREATE, ROOT, 0x10000, "foo") == -ENOENT);
  CHECK(modprobe_calls("sch_foo") == 1);
  long pid = fork();
  if (pid == 0)
    unprivileged_child();
  int status = -1;
  CHECK(wait4(pid, &status, 0) == pid && status == 0);
  CHECK(modprobe_calls("sch_zzunpriv") == 0);
  sfd = open("/proc/sys/kernel/modprobe", O_WRONLY);
  CHECK(sfd >= 0 && write(int(sfd), "/sbin/modprobe\n", 15) == 15);
  close(int(sfd));
}

// ---- A full queue and its sender --------------------------------------------------------------

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 1;
constexpr int SOL_IP = 0, IP_RECVERR = 11, IP_MULTICAST_IF = 32, IP_MULTICAST_LOOP = 34;
constexpr int SOL_IPV6 = 41, IPV6_MULTICAST_IF = 17, IPV6_MULTICAST_LOOP = 19, IPV6_RECVERR = 25;
const char *const BQL_MAX = "/sys/class/net/eth0/queues/tx-0/byte_queue_limits/limit_max";


bool write_file(const char *path, const char *text) {
  long f = open(path, O_WRONLY);
  bool ok = f >= 0 && write(int(f), text, strlen(text)) == long(strlen(text));
  if (f >= 0)
    close(int(f));
  return ok;
}
long read_file(const char *path, char *buf, long size) {
  long f = open(path, O_RDONLY);
  if (f < 0)
    return f;
  long n = read(int(f), buf, size_t(size - 1));
  close(int(f));
  buf[n > 0 ? n : 0] = 0;
  return n;
}

// Whether eth0 holds a link-local address that is no longer tentative
// (its duplicate detection ran on a cable that is up).
bool link_local_ready() {
  static char text[1024];
  if (read_file("/proc/net/if_inet6", text, sizeof(text)) <= 0)
    return false;
  // "address ifindex prefix scope flags name", the flags in hexadecimal.
  for (char *line = text; *line;) {
    char *end = line;
    while (*end && *end != '\n')
      end++;
    if (end - line > 46 && !strncmp(line, "fe80", 4) && !strncmp(end - 4, "eth0", 4)) {
      u32 flags = 0;
      for (const char *p = line + 42; *p != ' '; p++)
        flags = flags << 4 | u32(*p <= '9' ? *p - '0' : *p - 'a' + 10);
      if (!(flags & 0x40))
        return true;
    }
    line = *end ? end + 1 : end;
  }
  return false;
}

// A burst of eight 1400-byte datagrams to a group on eth0 from a new
// socket of the family, asking for errors or not. sent and nobufs count
// the sends that succeeded and those that gave ENOBUFS; other, the rest.
struct burst {
  int sent, nobufs, other;
};
burst send_burst(int family, bool recverr) {
  static u8 payload[1400];
  burst b = {0, 0, 0};
  long s = zu_syscall(NR_socket, family, SOCK_DGRAM, 0);
  int off = 0, on = 1;
  sin_t to4 = {u16(AF_INET), 9, 0xef3d0001u, {}};  // 239.61.0.1
  sin6_t to6 = {u16(AF_INET6), 9, 0, {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5a}, 0};
  if (family == AF_INET) {
    struct {
      u32 group, address;
      int ifindex;
    } m = {0, 0, eth0};
    CHECK(zu_syscall(NR_setsockopt, s, SOL_IP, IP_MULTICAST_IF, long(&m), sizeof(m)) == 0);
    CHECK(zu_syscall(NR_setsockopt, s, SOL_IP, IP_MULTICAST_LOOP, long(&off), 4) == 0);
    if (recverr)
      CHECK(zu_syscall(NR_setsockopt, s, SOL_IP, IP_RECVERR, long(&on), 4) == 0);
  } else {
    CHECK(zu_syscall(NR_setsockopt, s, SOL_IPV6, IPV6_MULTICAST_IF, long(&eth0), 4) == 0);
    CHECK(zu_syscall(NR_setsockopt, s, SOL_IPV6, IPV6_MULTICAST_LOOP, long(&off), 4) == 0);
    if (recverr)
      CHECK(zu_syscall(NR_setsockopt, s, SOL_IPV6, IPV6_RECVERR, long(&on), 4) == 0);
  }
  for (int i = 0; i < 8; i++) {
    long r = family == AF_INET ? zu_syscall(NR_sendto, s, long(payload), sizeof(payload), 0, long(&to4), sizeof(to4))
                               : zu_syscall(NR_sendto, s, long(payload), sizeof(payload), 0, long(&to6), sizeof(to6));
    if (r == long(sizeof(payload)))
      b.sent++;
    else if (r == -ENOBUFS)
      b.nobufs++;
    else
      b.other++;
  }
  close(int(s));
  return b;
}

// eth0 on a 10 Mbit/s cable with one frame in the driver's ring (a byte
// queue limit of 0) and a root pfifo of one packet: a burst faster than the
// cable overflows the discipline, whose drops a UDP sender of either family
// learns of (ENOBUFS) only when it asked for errors; otherwise every send
// succeeds.
void full_queue(long fd) {
  static char text[64];
  bool ready = false;
  for (int i = 0; i < 100 && !(ready = link_local_ready()); i++) {
    long ts[2] = {0, 100000000};
    zu_syscall(NR_nanosleep, long(ts), 0);
  }
  CHECK(ready);
  CHECK(read_file("/sys/class/net/eth0/speed", text, sizeof(text)) > 0 && !strcmp(text, "10\n"));

  CHECK(write_file(BQL_MAX, "0"));
  msg m = tc_msg(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, ROOT, 0x10000, "pfifo");
  m.attr_u32(TCA_OPTIONS, 1);
  CHECK(request(fd, m) == 0);
  const struct {
    int family;
    bool recverr;
    const char *name;
  } cases[] = {{AF_INET, false, "IPv4"},
               {AF_INET, true, "IPv4 with IP_RECVERR"},
               {AF_INET6, false, "IPv6"},
               {AF_INET6, true, "IPv6 with IPV6_RECVERR"}};
  for (const auto &c : cases) {
    u32 drops = root_of(fd).drops;
    burst b = send_burst(c.family, c.recverr);
    drops = root_of(fd).drops - drops;
    bool good = drops > 0 && b.other == 0 &&
                (c.recverr ? b.nobufs > 0 && u32(b.nobufs) <= drops && b.sent + b.nobufs == 8 : b.sent == 8);
    if (!good) {
      printf("board_tc: FAILED: %s: %d sent, %d ENOBUFS, %d other errors; the queue dropped %u\n", c.name, b.sent,
             b.nobufs, b.other, drops);
      failures++;
    }
  }
  CHECK(qdisc_req(fd, RTM_DELQDISC, 0, ROOT, 0x10000, nullptr) == 0);
  CHECK(write_file(BQL_MAX, "max"));
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc == 4 && !strcmp(argv[1], "-q")) {
    long lfd = open(MODPROBE_LOG, O_WRONLY | O_CREAT | O_APPEND, 0644);
    write(int(lfd), argv[3], strlen(argv[3]));
    write(int(lfd), "\n", 1);
    close(int(lfd));
    return 0;
  }
  long fd = socket(NETLINK_ROUTE);
  eth0 = find_eth0(fd);
  CHECK(eth0 > 0);
  if (eth0 <= 0)
    return 1;
  CHECK(set_up(fd));
  roots(fd);
  loops(fd);
  group4(fd);
  filters(fd);
  action_requests(fd);
  class_delete(fd);
  kinds(fd);
  full_queue(fd);
  close(int(fd));
  printf("board_tc: %s\n", failures ? "FAILED" : "passed");
  return failures ? 1 : 0;
}
