// Neighbours and IPv4 addresses over route netlink from user mode: entry
// and proxy messages on the test image's table (family 12), ARP entries
// on loopback, table
// parameters and the neighbour sysctls with "default" propagation; address
// add, delete, dump and notifications, primaries, secondaries and promotion,
// lifetimes, relabelling on rename, an MTU too small for IPv4, netconf and
// ip_forward, the IPv4 entry of link messages, and the address requests
// the host's iproute2 sends.
#define ZU_PROGRAM "board_inet_netlink"
#include <znl.h>

#include "../../tests/fixtures/netlink/iproute2_requests.h"
#include "board_common.h"

using namespace znl;

namespace {

// Message types, flags and attribute numbers of the route netlink interface, written out by hand.
// They are wire values, so none of them may be renumbered.
constexpr u16 RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29,
              RTM_GETNEIGH = 30, RTM_NEWNEIGHTBL = 64, RTM_GETNEIGHTBL = 66, RTM_SETNEIGHTBL = 67,
              RTM_NEWNETCONF = 80, RTM_GETNETCONF = 82;
constexpr u16 NLM_F_REPLACE = 0x100;
constexpr u16 NDA_DST = 1, NDA_LLADDR = 2, NDA_IFINDEX = 8;
constexpr u16 NDTA_NAME = 1, NDTA_THRESH1 = 2, NDTA_PARMS = 6, NDTPA_REACHABLE_TIME = 3,
              NDTPA_BASE_REACHABLE_TIME = 4, NDTPA_RETRANS_TIME = 5, NDTPA_QUEUE_LEN = 8, NDTPA_APP_PROBES = 9,
              NDTPA_QUEUE_LENBYTES = 16;
constexpr u16 IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_LABEL = 3, IFA_CACHEINFO = 6, IFA_FLAGS = 8;
constexpr u16 NETCONFA_IFINDEX = 1, NETCONFA_FORWARDING = 2;
// NLA_F_NESTED is not a type of its own: nest_begin sets it as a high bit on top of the
// attribute's type.
constexpr u16 IFLA_AF_SPEC = 26, IFLA_INET_CONF = 1, NLA_F_NESTED = 0x8000;
constexpr u8 NUD_INCOMPLETE = 0x01, NUD_REACHABLE = 0x02, NTF_USE = 0x01, NTF_PROXY = 0x08;
constexpr u32 IFA_F_SECONDARY = 0x01;
constexpr int O_RDONLY = 0, O_WRONLY = 1;
// Groups as bits of the bind mask: group n is bit n - 1.
constexpr u32 GRP_NEIGH = 1u << 2, GRP_IPV4_IFADDR = 1u << 4, GRP_IPV4_NETCONF = 1u << 23;

// The fixed header of a neighbour message, straight after the 16-byte nlmsghdr. It is 12 bytes
// long, so the attributes of such a message begin at byte 28. Field order and sizes are the wire
// format.
struct ndmsg {
  u8 family, pad1;
  u16 pad2;
  int ifindex;
  u16 state;
  u8 flags, type;
};
// The fixed header of an address message, 8 bytes. Its index lies at byte 16 + 4 = 20 of the whole
// message, the place fixture() overwrites.
struct ifaddrmsg {
  u8 family, prefixlen, flags, scope;
  u32 index;
};
// Payload of IFA_CACHEINFO. The two lifetimes are in seconds: lifetime() sets 30 and looks just
// before and just after that time.
struct cacheinfo {
  u32 prefered, valid, cstamp, tstamp;
};

// The one receive buffer for replies and notifications alike. A callback given to dump() or
// drain() must therefore not send a request or drain itself: the next receive would overwrite the
// messages still being walked. Pointers into it, attributes included, hold only until then.
alignas(4) u8 rbuf[32768];
// Requests go out here one at a time, and each reply is read to its end before the next is sent. A
// reply left unread would be taken for the answer to the following request.
long nl;  // requests
// Bound in main to the three notification groups and read without blocking by drain(), so that
// notifications never mix with the replies on nl.
long ev;  // notifications

// Every message of a reply until NLMSG_DONE or an error, each passed to fn;
// the error of an NLMSG_ERROR (0 for an acknowledgement or a finished dump).
template <typename F>
int each_reply(long fd, F fn) {
  // A dump may span several datagrams, so the loop goes on receiving until a message ends the
  // reply or a receive yields nothing. A request that brings neither an acknowledgement nor a
  // finished dump would block here.
  while (true) {
    long n = recv(fd, rbuf, sizeof(rbuf));
    if (n <= 0)
      return int(n);
    // One datagram can hold many messages. The condition makes sure that a whole 16-byte header is
    // present before it is read.
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      // A length below 16 might never advance the offset, and one beyond the rest of the datagram
      // would lead past the received bytes. -1000 marks such a reply, distinct from the -1001 of a
      // failed send.
      if (h->nlmsg_len < 16 || long(h->nlmsg_len) > n - off)
        return -1000;
      // An acknowledgement arrives as this same type with error 0, which is how a successful ask()
      // ends.
      if (h->nlmsg_type == NLMSG_ERROR)
        return error_of(h);
      if (h->nlmsg_type == NLMSG_DONE)
        return 0;
      fn(h);
      // Messages start on 4-byte boundaries while the length field is unpadded: after one of 45
      // bytes the next begins 48 further on.
      off += align4(h->nlmsg_len);
    }
  }
}

// Sends a request asking for an acknowledgement: its error.
int ask(msg &m) {
  // Without this flag a successful change would send no reply and each_reply would wait for one.
  // The flag stays set in the message, which does no harm when a test sends the same message
  // again.
  m.hdr()->nlmsg_flags |= NLM_F_ACK;
  if (send(nl, m.buf, m.len) < 0)
    return -1001;
  return each_reply(nl, [](const nlmsghdr *) {});
}

// Sends a request that already carries NLM_F_DUMP and passes each listed message to fn. The
// closing NLMSG_DONE never reaches fn, so a callback that merely counts gets 0 for an empty list.
// Returns 0 or the error.
template <typename F>
int dump(msg &m, F fn) {
  if (send(nl, m.buf, m.len) < 0)
    return -1001;
  return each_reply(nl, fn);
}

// Notifications waiting on the listener, each passed to fn; their count.
template <typename F>
int drain(F fn) {
  // Does not wait: it stops at the first receive that yields nothing. Tests call it right after
  // ask(), so they rely on the notification being queued by the time the acknowledgement has been
  // read.
  int count = 0;
  long n;
  while ((n = recv(ev, rbuf, sizeof(rbuf), MSG_DONTWAIT)) > 0) {
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      // A length too short for a header gives no way to find the next message, so the rest of this
      // datagram is dropped.
      if (h->nlmsg_len < 16)
        break;
      fn(h);
      count++;
      off += align4(h->nlmsg_len);
    }
  }
  return count;
}
// Throws the waiting notifications away. Tests call it before a step whose announcements they look
// at, so that those of earlier steps are not taken for its own.
int drain() {
  return drain([](const nlmsghdr *) {});
}

// Finds an attribute behind a family header of the given size; callers take null to mean absent.
// The header is padded to 4 bytes: attributes start at 16 + 12 = 28 for ndmsg, 16 + 8 = 24 for
// ifaddrmsg, and 16 + 4 = 20 for the 1-byte netconf header.
const nlattr *attr_after(const nlmsghdr *h, u32 fixed, u16 type) {
  return find_attr(reinterpret_cast<const u8 *>(h) + 16 + align4(fixed), long(h->nlmsg_len) - 16 - align4(fixed),
                   type);
}

// Nested attributes of a request.
u32 nest_begin(msg &m, u16 type) {
  // The offset is taken before the attribute is added, because nest_end must come back to this
  // header. Until then its length covers the header alone.
  u32 at = m.len;
  m.attr(type | NLA_F_NESTED, nullptr, 0);
  return at;
}
// Sets the length to cover everything added since nest_begin, so it has to follow the last inner
// attribute. One u32 inside takes 8 bytes, which gives 4 + 8 = 12.
void nest_end(msg &m, u32 at) { reinterpret_cast<nlattr *>(m.buf + at)->nla_len = u16(m.len - at); }

// Puts the first octet in the top byte: ip(10, 0, 0, 1) is 0x0a000001. Stored as a native u32 this
// is network order only on a big-endian machine, which fixture() and the reading of 64-bit times
// assume too.
u32 ip(u8 a, u8 b, u8 c, u8 d) { return u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d; }

// Asks for one link by name without an acknowledgement, so a single datagram answers, be it the
// link or an error, and one receive leaves the socket empty. Returns 0 on failure, which main
// treats as fatal.
int ifindex_of(const char *name) {
  msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  m.put(&ifm, sizeof(ifm));
  m.attr_str(IFLA_IFNAME, name);
  int index = 0;
  if (send(nl, m.buf, m.len) < 0)
    return 0;
  long n = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  // 32 is the 16-byte nlmsghdr plus the 16-byte ifinfomsg: the index is read only from a message
  // that goes beyond both.
  if (n > 32 && h->nlmsg_type == RTM_NEWLINK)
    index = reinterpret_cast<const ifinfomsg *>(h + 1)->ifi_index;
  return index;
}

// ---- Files --------------------------------------------------------------------------------------------

long get(const char *path, char *buf, size_t size) {
  // Reads a file with a single read of at most size - 1 bytes, which keeps room for the
  // terminator. Returns the length or the negative error; on an error buf is left without a
  // terminator, so callers must test the result before using the text.
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), buf, size - 1);
  close(int(fd));
  if (n < 0)
    return n;
  // One trailing newline is dropped so that is() can compare against plain values such as "10".
  if (n > 0 && buf[n - 1] == '\n')
    n--;
  buf[n] = 0;
  return n;
}
// Any write that does not fail returns 0, whatever its count, so tests can compare with 0 as they
// do for ask().
long set(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n < 0 ? n : 0;
}
// A file that cannot be opened or read counts as a mismatch; the length test comes first because
// buf holds no text then.
bool is(const char *path, const char *want) {
  char buf[512];
  return get(path, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}
// Tells only whether the path opens for reading. The tests use it to see sysctl directories come
// and go with a device's name and its IPv4 state.
bool exists(const char *path) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return false;
  close(int(fd));
  return true;
}
// The path lives in one static buffer that the next call overwrites. An expression such as
// exists(conf(...)) && !exists(conf(...)) works because each path is used before the next is
// built; two results must not be held at once.
const char *conf(const char *dev, const char *opt) {
  static char path[96];
  snprintf(path, sizeof(path), "/proc/sys/net/ipv4/conf/%s/%s", dev, opt);
  return path;
}

// ---- Neighbours ----------------------------------------------------------------------------------------

msg neigh_msg(u16 type, u16 flags, u8 family, int ifindex, u32 key, u8 ndm_flags = 0, u8 state = 0) {
  // The key is the first attribute, and callers add further ones, such as the hardware address, to
  // the returned message before sending it.
  msg m(type, NLM_F_REQUEST | flags);
  ndmsg ndm = {family, 0, 0, ifindex, state, ndm_flags, 0};
  m.put(&ndm, sizeof(ndm));
  m.attr_u32(NDA_DST, key);
  return m;
}

// The hardware address's first byte of the test table's entry on the device, or -1.
int entry_lladdr(int ifindex, u32 key, u8 *state = nullptr) {
  // Dumps the whole table and filters in the callback. There are three kinds of result: -1 for no
  // entry, 0x100 for an entry without a hardware address, and otherwise the first byte, which can
  // never reach 0x100.
  msg m(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
  ndmsg ndm = {12, 0, 0, 0, 0, 0, 0};
  m.put(&ndm, sizeof(ndm));
  int found = -1;
  dump(m, [&](const nlmsghdr *h) {
    auto *d = reinterpret_cast<const ndmsg *>(h + 1);
    const nlattr *dst = attr_after(h, sizeof(ndmsg), NDA_DST);
    if (h->nlmsg_type != RTM_NEWNEIGH || d->ifindex != ifindex || !dst || attr_u32(dst) != key)
      return;
    const nlattr *ll = attr_after(h, sizeof(ndmsg), NDA_LLADDR);
    found = ll ? static_cast<const u8 *>(attr_data(ll))[0] : 0x100;
    // Written only when the entry is found, so a caller sets its own starting value.
    if (state)
      *state = u8(d->state);
  });
  return found;
}

// Follows one entry from its creation to its deletion, with side tests in between that use other
// keys. The entry must survive all of them: the exclusive add, the replacement and the final
// delete each depend on it being there.
void neighbour_messages(int lo) {
  const u32 key = ip(10, 9, 9, 9);
  // The two addresses differ in their first byte, which is all entry_lladdr reports: 0x02 means
  // the first is still in place, 0x04 that the second took over.
  u8 mac1[6] = {0x02, 0, 0, 0, 0, 1}, mac2[6] = {0x04, 0, 0, 0, 0, 2};
  drain();
  msg add = neigh_msg(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, 12, lo, key, 0, NUD_REACHABLE);
  add.attr(NDA_LLADDR, mac1, 6);
  CHECK(ask(add) == 0);
  CHECK(entry_lladdr(lo, key) == 0x02);
  bool announced = false;
  // Collected with |= since the drain may bring other messages too, and one match is enough.
  drain([&](const nlmsghdr *h) { announced |= h->nlmsg_type == RTM_NEWNEIGH; });
  CHECK(announced);

  // Exclusive on an existing entry; without replace no override.
  msg again = neigh_msg(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, 12, lo, key, 0, NUD_REACHABLE);
  again.attr(NDA_LLADDR, mac2, 6);
  CHECK(ask(again) == -EEXIST);
  // Create without replace on an existing entry is acknowledged with 0, yet the address stays at
  // 0x02. The acknowledgement alone would not show this, hence the second look at the table.
  msg keep = neigh_msg(RTM_NEWNEIGH, NLM_F_CREATE, 12, lo, key, 0, NUD_REACHABLE);
  keep.attr(NDA_LLADDR, mac2, 6);
  CHECK(ask(keep) == 0);
  CHECK(entry_lladdr(lo, key) == 0x02);
  msg replace = neigh_msg(RTM_NEWNEIGH, NLM_F_REPLACE, 12, lo, key, 0, NUD_REACHABLE);
  replace.attr(NDA_LLADDR, mac2, 6);
  CHECK(ask(replace) == 0);
  CHECK(entry_lladdr(lo, key) == 0x04);

  // Refusals by table, device and key.
  msg other = neigh_msg(RTM_NEWNEIGH, NLM_F_CREATE, 99, lo, key);
  CHECK(ask(other) == -EAFNOSUPPORT);
  // Device 0 is refused for an ordinary entry, while the proxy entry further down is accepted with
  // it.
  msg nodev = neigh_msg(RTM_NEWNEIGH, NLM_F_CREATE, 12, 0, key);
  CHECK(ask(nodev) == -EINVAL);
  // Without NLM_F_CREATE a key that is not in the table is an error and no entry is made.
  msg missing = neigh_msg(RTM_NEWNEIGH, 0, 12, lo, ip(10, 9, 9, 10));
  CHECK(ask(missing) == -ENOENT);

  // "Use" starts resolution of a new entry and changes nothing else.
  const u32 ukey = ip(10, 9, 9, 11);
  // The message asks for NUD_REACHABLE, but with NTF_USE that state is not taken over: the entry
  // shows up as NUD_INCOMPLETE.
  msg use = neigh_msg(RTM_NEWNEIGH, NLM_F_CREATE, 12, lo, ukey, NTF_USE, NUD_REACHABLE);
  CHECK(ask(use) == 0);
  u8 state = 0;
  CHECK(entry_lladdr(lo, ukey, &state) == 0x100);  // no hardware address yet
  CHECK(state == NUD_INCOMPLETE);
  msg udel = neigh_msg(RTM_DELNEIGH, 0, 12, lo, ukey);
  CHECK(ask(udel) == 0);

  // A dump filtered by a malformed index lists nothing.
  msg bad(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
  ndmsg ndm = {12, 0, 0, 0, 0, 0, 0};
  bad.put(&ndm, sizeof(ndm));
  // The attribute should hold a 4-byte index; two bytes make it malformed. The dump still ends
  // with success, so the empty list is what shows the effect.
  u16 two = u16(lo);
  bad.attr(NDA_IFINDEX, &two, 2);
  int listed = 0;
  CHECK(dump(bad, [&](const nlmsghdr *) { listed++; }) == 0);
  CHECK(listed == 0);

  // A proxy entry for any device, listed by the proxy dump only.
  const u32 pkey = ip(10, 9, 9, 77);
  msg proxy = neigh_msg(RTM_NEWNEIGH, NLM_F_CREATE, 12, 0, pkey, NTF_PROXY);
  CHECK(ask(proxy) == 0);
  msg pdump(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
  // NTF_PROXY in the request's own header selects the proxy entries instead of the ordinary ones.
  ndmsg pndm = {12, 0, 0, 0, 0, NTF_PROXY, 0};
  pdump.put(&pndm, sizeof(pndm));
  int proxies = 0;
  CHECK(dump(pdump, [&](const nlmsghdr *h) {
          auto *d = reinterpret_cast<const ndmsg *>(h + 1);
          const nlattr *dst = attr_after(h, sizeof(ndmsg), NDA_DST);
          if (dst && attr_u32(dst) == pkey && d->ifindex == 0 && (d->flags & NTF_PROXY) && d->family == 12)
            proxies++;
        }) == 0);
  CHECK(proxies == 1);
  msg pdel = neigh_msg(RTM_DELNEIGH, 0, 12, 0, pkey, NTF_PROXY);
  CHECK(ask(pdel) == 0);
  // The same message sent twice: the second answer proves that the first really removed the entry.
  CHECK(ask(pdel) == -ENOENT);

  // Deletion: failed and gone, announced.
  drain();
  msg del = neigh_msg(RTM_DELNEIGH, 0, 12, lo, key);
  CHECK(ask(del) == 0);
  CHECK(entry_lladdr(lo, key) == -1);
  bool gone = false;
  drain([&](const nlmsghdr *h) { gone |= h->nlmsg_type == RTM_DELNEIGH; });
  CHECK(gone);
  CHECK(ask(del) == -ENOENT);
}

// The ARP table's entries on the device in a dump: their count, the key
// of the last in *key.
int arp_entries(int ifindex, u32 *key) {
  // Family 2 selects the ARP table. *key is left alone when nothing matches, and a failed dump
  // returns its negative error, which cannot be mistaken for a count.
  msg m(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
  ndmsg ndm = {2, 0, 0, 0, 0, 0, 0};
  m.put(&ndm, sizeof(ndm));
  int count = 0;
  int err = dump(m, [&](const nlmsghdr *h) {
    auto *d = reinterpret_cast<const ndmsg *>(h + 1);
    const nlattr *dst = attr_after(h, sizeof(ndmsg), NDA_DST);
    if (h->nlmsg_type == RTM_NEWNEIGH && d->family == 2 && d->ifindex == ifindex && dst) {
      count++;
      *key = attr_u32(dst);
    }
  });
  return err ? err : count;
}

// The lines of /proc/net/arp for device lo, the first in *line.
int proc_arp_lo(char *line, size_t size) {
  // Returns -1 when the file is unreadable or empty. The heading line is not counted, because it
  // does not end in " lo".
  static char text[8192];
  if (get("/proc/net/arp", text, sizeof(text)) <= 0)
    return -1;
  int count = 0;
  for (char *at = text; *at;) {
    char *end = at;
    while (*end && *end != '\n')
      end++;
    // The device is the last column, so the end of the line is compared. count++ stands last in
    // the condition: it runs only for matching lines, and only the first of them, when count was
    // 0, is copied out.
    if (end - at > 3 && !strncmp(end - 3, " lo", 3) && !count++) {
      size_t n = 0;
      for (; n + 1 < size && at + n < end; n++)
        line[n] = at[n];
      line[n] = 0;
    }
    // Steps over the newline, or stays on the terminator when the last line has none, which ends
    // the outer loop.
    at = *end ? end + 1 : end;
  }
  return count;
}

// Adds on loopback: its entries all take the key 0.0.0.0, so 40 adds of
// 127.0.0.100 to 127.0.0.139 make one entry, listed once by /proc/net/arp
// and by a dump; an exclusive add of any key finds it, and a deletion by
// any key removes it.
void arp_on_loopback(int lo) {
  // Permanent entries do not age out, so the counts below do not depend on how long the adds take.
  constexpr u8 NUD_PERMANENT = 0x80;
  // No NLM_F_EXCL here: every add after the first finds the entry already present and must still
  // succeed.
  for (u8 last = 100; last < 140; last++) {
    msg add = neigh_msg(RTM_NEWNEIGH, NLM_F_CREATE, 2, lo, ip(127, 0, 0, last), 0, NUD_PERMANENT);
    if (ask(add) != 0) {
      printf("board_inet_netlink: FAILED: add of 127.0.0.%u on lo\n", last);
      failures++;
    }
  }
  // Starts at 1 so that the test for 0 can pass only if the dump really delivered a key of 0.
  u32 key = 1;
  CHECK(arp_entries(lo, &key) == 1 && key == 0);
  static char line[128];
  CHECK(proc_arp_lo(line, sizeof(line)) == 1 && !strncmp(line, "0.0.0.0 ", 8));
  // 100 was among the keys added and 200 was not; both must meet the same entry.
  const u8 excl_keys[] = {100, 200};
  for (u8 last : excl_keys) {
    msg excl = neigh_msg(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, 2, lo, ip(127, 0, 0, last), 0, NUD_PERMANENT);
    CHECK(ask(excl) == -EEXIST);
  }
  msg del = neigh_msg(RTM_DELNEIGH, 0, 2, lo, ip(127, 0, 0, 100));
  CHECK(ask(del) == 0);
  CHECK(arp_entries(lo, &key) == 0);
  CHECK(proc_arp_lo(line, sizeof(line)) == 0);
  msg del0 = neigh_msg(RTM_DELNEIGH, 0, 2, lo, 0);
  CHECK(ask(del0) == -ENOENT);
  drain();
}

// A value of the ARP table's default set as a table dump gives it (64-bit
// times are read by their low word), or -1.
long arp_parameter(u16 type) {
  msg m(RTM_GETNEIGHTBL, NLM_F_REQUEST | NLM_F_DUMP);
  u8 family[4] = {2, 0, 0, 0};
  m.put(family, 4);
  long value = -1;
  dump(m, [&](const nlmsghdr *h) {
    const nlattr *parms = attr_after(h, 4, NDTA_PARMS);
    // A message counts only if it carries the garbage collection thresholds, which mark the
    // table's default set; parameter sets without them are passed over.
    if (h->nlmsg_type != RTM_NEWNEIGHTBL || !parms || !attr_after(h, 4, NDTA_THRESH1))
      return;
    const nlattr *v = find_attr(attr_data(parms), parms->nla_len - 4, type);
    // A length of 12 is the 4-byte attribute header plus a 64-bit value. Word 1 is its low half in
    // big-endian order: 20000 arrives as the words 0 and 20000. Other values are read as one u32.
    if (v)
      value = v->nla_len == 12 ? long(static_cast<const u32 *>(attr_data(v))[1]) : long(attr_u32(v));
  });
  return value;
}

// A value of the test table's default set as a table dump gives it (64-bit
// times by their low word), or -1.
long table_parameter(u16 type) {
  msg m(RTM_GETNEIGHTBL, NLM_F_REQUEST | NLM_F_DUMP);
  u8 family[4] = {12, 0, 0, 0};
  m.put(family, 4);
  long bytes = -1;
  dump(m, [&](const nlmsghdr *h) {
    const nlattr *name = attr_after(h, 4, NDTA_NAME);
    const nlattr *parms = attr_after(h, 4, NDTA_PARMS);
    // The name is compared as well, so the default set of another table in the dump cannot be
    // taken for this one.
    if (h->nlmsg_type != RTM_NEWNEIGHTBL || !name || strcmp(static_cast<const char *>(attr_data(name)), "test_cache") ||
        !parms || !attr_after(h, 4, NDTA_THRESH1))
      return;
    const nlattr *q = find_attr(attr_data(parms), parms->nla_len - 4, type);
    if (q)
      bytes = q->nla_len == 12 ? long(static_cast<const u32 *>(attr_data(q))[1]) : long(attr_u32(q));
  });
  return bytes;
}

// Sets the same parameters by netlink and by sysctl and reads them back through the other views.
// It changes the ARP defaults on the way and writes most of them back, since all later traffic and
// tests share them.
void neighbour_parameters() {
  CHECK(table_parameter(NDTPA_QUEUE_LENBYTES) == 163840);
  msg m(RTM_SETNEIGHTBL, NLM_F_REQUEST);
  u8 family[4] = {12, 0, 0, 0};
  m.put(family, 4);
  m.attr_str(NDTA_NAME, "test_cache");
  u32 nest = nest_begin(m, NDTA_PARMS);
  m.attr_u32(NDTPA_QUEUE_LEN, 10);
  nest_end(m, nest);
  CHECK(ask(m) == 0);
  // 10 packets of 1898 bytes each give 18980: the count is stored as bytes, so setting one
  // attribute changes the other.
  CHECK(table_parameter(NDTPA_QUEUE_LENBYTES) == 18980);
  // A count, and times in milliseconds; a new base reachable time
  // re-randomises the reachable time at once, within half of it either way.
  msg counts(RTM_SETNEIGHTBL, NLM_F_REQUEST);
  counts.put(family, 4);
  counts.attr_str(NDTA_NAME, "test_cache");
  nest = nest_begin(counts, NDTA_PARMS);
  counts.attr_u32(NDTPA_APP_PROBES, 5);
  u64 ms = 1500;
  counts.attr(NDTPA_RETRANS_TIME, &ms, 8);
  ms = 8000;
  counts.attr(NDTPA_BASE_REACHABLE_TIME, &ms, 8);
  nest_end(counts, nest);
  CHECK(ask(counts) == 0);
  CHECK(table_parameter(NDTPA_APP_PROBES) == 5);
  CHECK(table_parameter(NDTPA_RETRANS_TIME) == 1500);
  CHECK(table_parameter(NDTPA_BASE_REACHABLE_TIME) == 8000);
  long test_reachable = table_parameter(NDTPA_REACHABLE_TIME);
  // The base of 8000 ms gives a range from 8000 / 2 = 4000 up to, but not including, 8000 * 3 / 2
  // = 12000. An exact value cannot be expected, since it is random.
  CHECK(test_reachable >= 4000 && test_reachable < 12000);
  msg none(RTM_SETNEIGHTBL, NLM_F_REQUEST);
  none.put(family, 4);
  none.attr_str(NDTA_NAME, "no_such_cache");
  CHECK(ask(none) == -ENOENT);

  // The packet count is the byte count in 1898-byte units, and the
  // default's write reaches devices whose own value was never written.
  const char *dflt = "/proc/sys/net/ipv4/neigh/default/unres_qlen";
  CHECK(set(dflt, "10") == 0);
  CHECK(is("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes", "18980"));
  CHECK(is(dflt, "10"));
  CHECK(is("/proc/sys/net/ipv4/neigh/eth0/unres_qlen_bytes", "18980"));
  // eth0 now has a value of its own, so the 90 written to "default" next must pass it by. Its 70
  // stays in place even after "default" returns to 60.
  CHECK(set("/proc/sys/net/ipv4/neigh/eth0/gc_stale_time", "70") == 0);
  CHECK(set("/proc/sys/net/ipv4/neigh/default/gc_stale_time", "90") == 0);
  CHECK(is("/proc/sys/net/ipv4/neigh/eth0/gc_stale_time", "70"));
  CHECK(set("/proc/sys/net/ipv4/neigh/default/gc_stale_time", "60") == 0);
  // Counts and times in user ticks reach the devices the same way.
  CHECK(set("/proc/sys/net/ipv4/neigh/default/app_solicit", "2") == 0);
  CHECK(is("/proc/sys/net/ipv4/neigh/eth0/app_solicit", "2"));
  CHECK(set("/proc/sys/net/ipv4/neigh/default/app_solicit", "0") == 0);
  CHECK(is("/proc/sys/net/ipv4/neigh/default/retrans_time", "100"));
  CHECK(set("/proc/sys/net/ipv4/neigh/eth0/retrans_time", "120") == 0);
  CHECK(set("/proc/sys/net/ipv4/neigh/default/retrans_time", "150") == 0);
  CHECK(is("/proc/sys/net/ipv4/neigh/eth0/retrans_time", "120"));
  // lo was never given a value of its own and so follows "default" to 150, while eth0 keeps its
  // 120.
  CHECK(is("/proc/sys/net/ipv4/neigh/lo/retrans_time", "150"));
  CHECK(set("/proc/sys/net/ipv4/neigh/default/retrans_time", "100") == 0);
  CHECK(set("/proc/sys/net/ipv4/neigh/eth0/retrans_time", "100") == 0);
  CHECK(set("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes", "163840") == 0);
  CHECK(set("/proc/sys/net/ipv4/neigh/default/base_reachable_time_ms", "20000") == 0);
  // The two files show one value in different units: 20000 ms reads as 20 seconds, and the 30
  // written below is in seconds too.
  CHECK(is("/proc/sys/net/ipv4/neigh/default/base_reachable_time", "20"));
  long reachable = arp_parameter(NDTPA_REACHABLE_TIME);
  CHECK(reachable >= 10000 && reachable < 30000);
  CHECK(arp_parameter(NDTPA_BASE_REACHABLE_TIME) == 20000);
  CHECK(set("/proc/sys/net/ipv4/neigh/default/base_reachable_time", "30") == 0);
  // The thresholds belong to the table as a whole, so they appear under "default" and not under a
  // device.
  CHECK(!exists("/proc/sys/net/ipv4/neigh/eth0/gc_thresh1"));
  CHECK(is("/proc/sys/net/ipv4/neigh/default/gc_thresh3", "1024"));

  char stat[512];
  CHECK(get("/proc/net/stat/arp_cache", stat, sizeof(stat)) > 0);
  // 49 is the exact length of this text, so only the start of the heading is compared and the
  // columns after "hits" are left open.
  CHECK(!strncmp(stat, "entries  allocs destroys hash_grows  lookups hits", 49));
}

// ---- Addresses -----------------------------------------------------------------------------------------

msg addr_msg(u16 type, u16 flags, int ifindex, u32 local, u8 prefixlen, u8 scope = 0, const char *label = nullptr) {
  // A local of 0 leaves both address attributes out, which is how a deletion by device index alone
  // is built. Otherwise both hold the same address. A null label adds no attribute.
  msg m(type, NLM_F_REQUEST | flags);
  ifaddrmsg ifa = {2, prefixlen, 0, scope, u32(ifindex)};
  m.put(&ifa, sizeof(ifa));
  if (local) {
    m.attr_u32(IFA_LOCAL, local);
    m.attr_u32(IFA_ADDRESS, local);
  }
  if (label)
    m.attr_str(IFA_LABEL, label);
  return m;
}

// A copy of what a test needs from one dumped address, because the messages in rbuf are gone after
// the next receive.
struct addr_seen {
  u32 local;
  u32 flags;
  u8 prefixlen;
  char label[16];
};

// The device's addresses in list order; their count.
int addresses(int ifindex, addr_seen *out, int max) {
  msg m(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  u8 family[4] = {2, 0, 0, 0};
  m.put(family, 4);
  int n = 0;
  dump(m, [&](const nlmsghdr *h) {
    auto *ifa = reinterpret_cast<const ifaddrmsg *>(h + 1);
    // The dump covers every device, so others are skipped here. Addresses beyond max are dropped
    // too, so the result never exceeds max.
    if (h->nlmsg_type != RTM_NEWADDR || int(ifa->index) != ifindex || n >= max)
      return;
    addr_seen &a = out[n++];
    const nlattr *local = attr_after(h, sizeof(ifaddrmsg), IFA_LOCAL);
    const nlattr *flags = attr_after(h, sizeof(ifaddrmsg), IFA_FLAGS);
    const nlattr *label = attr_after(h, sizeof(ifaddrmsg), IFA_LABEL);
    a.local = local ? attr_u32(local) : 0;
    // A missing flags attribute becomes all ones. The secondary bit is then set, so a test that
    // expects a primary fails instead of passing by accident.
    a.flags = flags ? attr_u32(flags) : 0xffffffff;
    a.prefixlen = ifa->prefixlen;
    a.label[0] = 0;
    if (label)
      snprintf(a.label, sizeof(a.label), "%s", static_cast<const char *>(attr_data(label)));
  });
  return n;
}

// Deletes whatever address comes first until a request is refused, which normally means that none
// are left. The limit of 8 keeps the loop finite.
void clear_addresses(int ifindex) {
  for (int i = 0; i < 8; i++) {
    msg m = addr_msg(RTM_DELADDR, 0, ifindex, 0, 0);
    if (ask(m) != 0)
      break;
  }
}

void primaries_and_secondaries(int eth) {
  addr_seen a[8];
  msg first = addr_msg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, eth, ip(10, 0, 0, 1), 24);
  CHECK(ask(first) == 0);
  msg second = addr_msg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, eth, ip(10, 0, 0, 2), 24);
  CHECK(ask(second) == 0);
  CHECK(addresses(eth, a, 8) == 2);
  CHECK(a[0].local == ip(10, 0, 0, 1) && !(a[0].flags & IFA_F_SECONDARY));
  CHECK(a[1].local == ip(10, 0, 0, 2) && (a[1].flags & IFA_F_SECONDARY));
  CHECK(!strcmp(a[0].label, "eth0"));
  CHECK(ask(first) == -EEXIST);
  // Scope 253 differs from the 0 of the addresses already in this subnet, and the add is refused.
  msg scope = addr_msg(RTM_NEWADDR, NLM_F_CREATE, eth, ip(10, 0, 0, 3), 24, 253);
  CHECK(ask(scope) == -EINVAL);
  msg wide = addr_msg(RTM_NEWADDR, NLM_F_CREATE, eth, ip(10, 0, 0, 4), 33);
  CHECK(ask(wide) == -EINVAL);
  // The first has a valid lifetime of 0, the second a preferred lifetime of 100 that outlasts its
  // valid 50. Both must be refused.
  cacheinfo never = {0, 0, 0, 0}, backwards = {100, 50, 0, 0};
  msg dead = addr_msg(RTM_NEWADDR, NLM_F_CREATE, eth, ip(10, 0, 0, 5), 24);
  dead.attr(IFA_CACHEINFO, &never, sizeof(never));
  CHECK(ask(dead) == -EINVAL);
  msg odd = addr_msg(RTM_NEWADDR, NLM_F_CREATE, eth, ip(10, 0, 0, 5), 24);
  odd.attr(IFA_CACHEINFO, &backwards, sizeof(backwards));
  CHECK(ask(odd) == -EINVAL);
  CHECK(addresses(eth, a, 8) == 2);

  // Replacing an existing address only refreshes it, with one announcement.
  drain();
  msg refresh = addr_msg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, eth, ip(10, 0, 0, 1), 24);
  CHECK(ask(refresh) == 0);
  int news = 0;
  // The count covers notifications of every kind, so together with news == 1 this shows that the
  // address message was the only one.
  CHECK(drain([&](const nlmsghdr *h) { news += h->nlmsg_type == RTM_NEWADDR; }) == 1);
  CHECK(news == 1);
  CHECK(addresses(eth, a, 8) == 2);

  // Deleting the primary takes its secondary along...
  msg del_first = addr_msg(RTM_DELADDR, 0, eth, ip(10, 0, 0, 1), 24);
  CHECK(ask(del_first) == 0);
  CHECK(addresses(eth, a, 8) == 0);
  CHECK(ask(del_first) == -EADDRNOTAVAIL);
  // ...unless promotion is on: then the secondary takes its place.
  CHECK(set(conf("eth0", "promote_secondaries"), "1") == 0);
  CHECK(ask(first) == 0);
  CHECK(ask(second) == 0);
  CHECK(ask(del_first) == 0);
  CHECK(addresses(eth, a, 8) == 1);
  CHECK(a[0].local == ip(10, 0, 0, 2) && !(a[0].flags & IFA_F_SECONDARY));
  // Has to be switched off again: dump_resumes removes its sixty addresses by deleting the primary
  // alone, which would leave the others in place under promotion.
  CHECK(set(conf("eth0", "promote_secondaries"), "0") == 0);
  // Only the index: the first address goes.
  msg any = addr_msg(RTM_DELADDR, 0, eth, 0, 0);
  CHECK(ask(any) == 0);
  CHECK(addresses(eth, a, 8) == 0);
}

// One request of the host's iproute2 (tests/fixtures/netlink/capture.py),
// its address header's device index moved to the board's lo.
msg fixture(const unsigned char *bytes, int lo) {
  // The captured bytes are in big-endian order. The first four are nlmsg_len and give the size to
  // copy; the header that the constructor wrote is overwritten.
  msg m(0, 0);
  u32 len = (u32(bytes[0]) << 24) | (u32(bytes[1]) << 16) | (u32(bytes[2]) << 8) | bytes[3];
  for (u32 i = 0; i < len; i++)
    m.buf[i] = bytes[i];
  m.len = len;
  u32 index = u32(lo);
  // Bytes 20 to 23 are the index in ifaddrmsg, after the 16-byte nlmsghdr and four single-byte
  // fields. It is written from the top byte down, with shifts of 24, 16, 8 and 0.
  for (int i = 0; i < 4; i++)
    m.buf[20 + i] = u8(index >> (24 - 8 * i));
  return m;
}

// Runs add, show and delete as captured, against the board's loopback. Sending add and delete a
// second time must give the errors for an address that exists and one that is gone.
void iproute2_addresses(int lo) {
  addr_seen a[4];
  msg add = fixture(ip_addr_add[1], lo);
  CHECK(ask(add) == 0);
  msg show = fixture(ip_addr_show[2], lo);
  int listed = 0;
  CHECK(dump(show, [&](const nlmsghdr *h) {
          const nlattr *local = attr_after(h, sizeof(ifaddrmsg), IFA_LOCAL);
          auto *ifa = reinterpret_cast<const ifaddrmsg *>(h + 1);
          listed += h->nlmsg_type == RTM_NEWADDR && int(ifa->index) == lo && ifa->prefixlen == 24 && local &&
                    attr_u32(local) == ip(10, 0, 0, 1);
        }) == 0);
  CHECK(listed == 1);
  msg again = fixture(ip_addr_add[1], lo);
  CHECK(ask(again) == -EEXIST);
  msg del = fixture(ip_addr_del[1], lo);
  CHECK(ask(del) == 0);
  CHECK(ask(del) == -EADDRNOTAVAIL);
  int left = addresses(lo, a, 4);
  for (int i = 0; i < left; i++)
    CHECK(a[i].local != ip(10, 0, 0, 1));
}

// Sixty addresses do not fit one dump buffer: the next continues where the
// first stopped, each listed once and in order.
void dump_resumes(int eth) {
  static addr_seen a[64];
  for (u8 i = 1; i <= 60; i++) {
    msg m = addr_msg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, eth, ip(10, 2, 0, i), 24);
    CHECK(ask(m) == 0);
    drain();  // the announcements, before the listener's queue fills
  }
  // A fresh socket read 4 KiB at a time gets dump buffers of that size.
  long small = socket(NETLINK_ROUTE);
  msg m(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  u8 family[4] = {2, 0, 0, 0};
  m.put(family, 4);
  // Sent and read by hand, since dump() uses the nl socket and the full-size buffer, with which
  // the list might not be split at all.
  CHECK(send(small, m.buf, m.len) > 0);
  int datagrams = 0, listed = 0;
  bool ordered = true, done = false;
  // The limit of 10 datagrams ends the loop even if NLMSG_DONE never comes; done then stays false
  // and the test fails.
  while (!done && datagrams < 10) {
    long n = recv(small, rbuf, 4096);
    if (n <= 0)
      break;
    datagrams++;
    for (long off = 0; off + 16 <= n; off += align4(reinterpret_cast<const nlmsghdr *>(rbuf + off)->nlmsg_len)) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      // The length is tested here because the loop's own step uses it: a length of 0 would never
      // move on. An error also sets done, but the count of 60 then fails.
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < 16) {
        done = true;
        break;
      }
      auto *ifa = reinterpret_cast<const ifaddrmsg *>(h + 1);
      const nlattr *local = attr_after(h, sizeof(ifaddrmsg), IFA_LOCAL);
      if (int(ifa->index) != eth)
        continue;
      listed++;
      // listed has just been raised, so the nth address must be 10.2.0.n. A repeated, missing or
      // misplaced entry breaks the match.
      ordered &= local && attr_u32(local) == ip(10, 2, 0, u8(listed));
    }
  }
  close(int(small));
  // At least two datagrams prove that the dump really had to resume; in a single one the test
  // would show nothing.
  CHECK(done && datagrams >= 2);
  CHECK(listed == 60 && ordered);
  msg primary = addr_msg(RTM_DELADDR, 0, eth, ip(10, 2, 0, 1), 24);
  CHECK(ask(primary) == 0);
  CHECK(addresses(eth, a, 64) == 0);
  drain();
}

void lifetime(int eth) {
  addr_seen a[4];
  // Preferred and valid lifetime are both 30 s. The address must still be there after 29 s and be
  // gone after 31 s, with nothing but idling in between.
  cacheinfo ci = {30, 30, 0, 0};
  msg m = addr_msg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, eth, ip(10, 0, 0, 50), 24);
  m.attr(IFA_CACHEINFO, &ci, sizeof(ci));
  CHECK(ask(m) == 0);
  idle_ms(29000);
  CHECK(addresses(eth, a, 4) == 1);
  idle_ms(2000);
  CHECK(addresses(eth, a, 4) == 0);
}

// Gives the device three labels, one of them with a suffix, renames it and back, and checks that
// labels and sysctl directories follow. The old name has to return, because later tests reach the
// device through paths with "eth0".
void rename_relabels(int eth) {
  msg a1 = addr_msg(RTM_NEWADDR, NLM_F_CREATE, eth, ip(10, 1, 0, 1), 24, 0, "eth0");
  msg a2 = addr_msg(RTM_NEWADDR, NLM_F_CREATE, eth, ip(10, 1, 0, 2), 24, 0, "eth0:1");
  msg a3 = addr_msg(RTM_NEWADDR, NLM_F_CREATE, eth, ip(10, 1, 0, 3), 24, 0, "eth0");
  CHECK(ask(a1) == 0 && ask(a2) == 0 && ask(a3) == 0);
  // Addresses the device by index, so it works whatever the current name is.
  auto rename = [&](const char *name) {
    msg m(RTM_SETLINK, NLM_F_REQUEST);
    ifinfomsg ifm = {};
    ifm.ifi_index = eth;
    m.put(&ifm, sizeof(ifm));
    m.attr_str(IFLA_IFNAME, name);
    return ask(m);
  };
  CHECK(rename("lan") == 0);
  addr_seen a[4];
  CHECK(addresses(eth, a, 4) == 3);
  // The first address takes the bare name and "eth0:1" keeps its suffix. The third had none, so it
  // gets its place in the list, 3, to stay distinct.
  CHECK(!strcmp(a[0].label, "lan") && !strcmp(a[1].label, "lan:1") && !strcmp(a[2].label, "lan:3"));
  CHECK(exists(conf("lan", "forwarding")) && !exists(conf("eth0", "forwarding")));
  CHECK(exists("/proc/sys/net/ipv4/neigh/lan/unres_qlen"));
  CHECK(rename("eth0") == 0);
  CHECK(exists(conf("eth0", "forwarding")) && !exists(conf("lan", "forwarding")));
  clear_addresses(eth);
  CHECK(addresses(eth, a, 4) == 0);
}

int set_mtu(int ifindex, u32 mtu) {
  msg m(RTM_SETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  ifm.ifi_index = ifindex;
  m.put(&ifm, sizeof(ifm));
  m.attr_u32(IFLA_MTU, mtu);
  return ask(m);
}

// An MTU below 68 ends the device's IPv4 state; 68 brings back an empty one.
void small_mtu(int lo) {
  addr_seen a[4];
  int before = addresses(lo, a, 4);
  msg extra = addr_msg(RTM_NEWADDR, NLM_F_CREATE, lo, ip(127, 0, 0, 2), 8, 254);
  CHECK(ask(extra) == 0);
  CHECK(addresses(lo, a, 4) == before + 1);
  // The link itself accepts 67; only its IPv4 side goes, taking the addresses and the sysctl
  // directory with it.
  CHECK(set_mtu(lo, 67) == 0);
  CHECK(addresses(lo, a, 4) == 0);
  CHECK(!exists(conf("lo", "forwarding")));
  msg back = addr_msg(RTM_NEWADDR, NLM_F_CREATE, lo, ip(127, 0, 0, 1), 8, 254);
  // With no IPv4 state on the device an address has nowhere to go. The same message succeeds at
  // the end, once the MTU has brought that state back.
  CHECK(ask(back) == -ENOBUFS);
  CHECK(set_mtu(lo, 65536) == 0);
  CHECK(exists(conf("lo", "forwarding")));
  CHECK(addresses(lo, a, 4) == 0);
  if (before)
    CHECK(ask(back) == 0);
}

// The ifindex of a netconf message with the forwarding attribute, or 0.
int forwarding_index(const nlmsghdr *h) {
  // The results can be told apart by sign: a device gives its positive index, "all" is -1 and
  // "default" is -2, while 0 stands for a message of another kind or without the attribute.
  if (h->nlmsg_type != RTM_NEWNETCONF || !attr_after(h, 1, NETCONFA_FORWARDING))
    return 0;
  const nlattr *idx = attr_after(h, 1, NETCONFA_IFINDEX);
  return idx ? int(attr_u32(idx)) : 0;
}

// Turns ip_forward on, checks who is told and which values follow, then turns it off again.
// accept_redirects of "all" moves the opposite way: 0 while forwarding, 1 afterwards.
void forwarding(int lo, int eth) {
  drain();
  CHECK(set("/proc/sys/net/ipv4/ip_forward", "1") == 0);
  bool all = false, dflt = false, on_lo = false, on_eth = false;
  drain([&](const nlmsghdr *h) {
    int i = forwarding_index(h);
    all |= i == -1;
    dflt |= i == -2;
    on_lo |= i == lo;
    on_eth |= i == eth;
  });
  // A single write to ip_forward must announce itself for "all", "default" and both devices, each
  // in a message of its own.
  CHECK(all && dflt && on_lo && on_eth);
  CHECK(is(conf("all", "accept_redirects"), "0"));
  CHECK(is(conf("default", "forwarding"), "1"));
  CHECK(is(conf("eth0", "forwarding"), "1"));
  CHECK(is(conf("all", "forwarding"), "1"));

  // A device's own value, as netconf reports it.
  msg get(RTM_GETNETCONF, NLM_F_REQUEST);
  u8 family[4] = {2, 0, 0, 0};
  get.put(family, 4);
  get.attr_u32(NETCONFA_IFINDEX, u32(eth));
  int fwd = -1;
  // Sent without asking for an acknowledgement, so the answer is one datagram and a single receive
  // takes it.
  CHECK(send(nl, get.buf, get.len) > 0);
  if (recv(nl, rbuf, sizeof(rbuf)) > 16) {
    auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
    const nlattr *f = attr_after(h, 1, NETCONFA_FORWARDING);
    if (forwarding_index(h) == eth && f)
      fwd = int(attr_u32(f));
  }
  CHECK(fwd == 1);
  msg nodev(RTM_GETNETCONF, NLM_F_REQUEST | NLM_F_ACK);
  nodev.put(family, 4);
  // No device has index 999 here; the request must fail rather than return some other entry.
  nodev.attr_u32(NETCONFA_IFINDEX, 999);
  CHECK(ask(nodev) == -EINVAL);

  // The dump: every device with IPv4 state, then "all" and "default".
  msg every(RTM_GETNETCONF, NLM_F_REQUEST | NLM_F_DUMP);
  every.put(family, 4);
  bool seen_lo = false, seen_eth = false, seen_all = false, seen_dflt = false;
  CHECK(dump(every, [&](const nlmsghdr *h) {
          int i = forwarding_index(h);
          seen_lo |= i == lo;
          seen_eth |= i == eth;
          seen_all |= i == -1;
          seen_dflt |= i == -2;
        }) == 0);
  CHECK(seen_lo && seen_eth && seen_all && seen_dflt);

  CHECK(set("/proc/sys/net/ipv4/ip_forward", "0") == 0);
  CHECK(is(conf("all", "accept_redirects"), "1"));
  CHECK(is(conf("eth0", "forwarding"), "0"));
  drain();
}

// Writing "default" reaches only devices whose own value was never set.
void default_propagation() {
  // lo already holds 0, but writing it marks the value as its own. That is why the 1 written to
  // "default" reaches eth0 and not lo.
  CHECK(set(conf("lo", "rp_filter"), "0") == 0);
  CHECK(set(conf("default", "rp_filter"), "1") == 0);
  CHECK(is(conf("eth0", "rp_filter"), "1"));
  CHECK(is(conf("lo", "rp_filter"), "0"));
  CHECK(set(conf("default", "rp_filter"), "0") == 0);
  CHECK(is(conf("eth0", "rp_filter"), "0"));
}

// Reads the IPv4 part of a link message and changes one option through the same nesting:
// IFLA_AF_SPEC holds an entry whose type is the address family, 2 for IPv4, and that holds
// IFLA_INET_CONF.
void link_entry(int eth) {
  msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifm = {};
  ifm.ifi_index = eth;
  m.put(&ifm, sizeof(ifm));
  CHECK(send(nl, m.buf, m.len) > 0);
  long n = recv(nl, rbuf, sizeof(rbuf));
  auto *h = reinterpret_cast<const nlmsghdr *>(rbuf);
  const nlattr *spec = n > 32 ? link_attr(h, IFLA_AF_SPEC) : nullptr;
  const nlattr *inet = spec ? find_attr(attr_data(spec), spec->nla_len - 4, 2) : nullptr;
  const nlattr *cnf = inet ? find_attr(attr_data(inet), inet->nla_len - 4, IFLA_INET_CONF) : nullptr;
  // 31 options of 4 bytes and the 4-byte attribute header make 128 bytes.
  CHECK(cnf && cnf->nla_len == 4 + 31 * 4);
  if (cnf)
    CHECK(static_cast<const u32 *>(attr_data(cnf))[3] == 1);  // accept_redirects

  auto set_option = [&](u16 option, u32 value) {
    msg s(RTM_SETLINK, NLM_F_REQUEST);
    s.put(&ifm, sizeof(ifm));
    // Declarators are initialised from left to right, so the nests open from the outside in. All
    // three lengths are set only after the value has been added, so that each covers it.
    u32 a = nest_begin(s, IFLA_AF_SPEC), b = nest_begin(s, 2), c = nest_begin(s, IFLA_INET_CONF);
    s.attr_u32(option, value);
    nest_end(s, c);
    nest_end(s, b);
    nest_end(s, a);
    return ask(s);
  };
  // Option numbers run from 1 to 31, and number n is word n - 1 of the array above. 32 is
  // therefore the first one past the end.
  CHECK(set_option(32, 1) == -EINVAL);
  CHECK(set_option(11, 1) == 0);  // log_martians
  CHECK(is(conf("eth0", "log_martians"), "1"));
  CHECK(set_option(11, 0) == 0);
}

}  // namespace

// The listener is bound before the first test, so no announcement is missed. The tests run in turn
// on the same devices and each relies on the state the earlier ones leave, such as an eth0 without
// addresses and under its own name.
int main(int, char **, char **) {
  nl = socket(NETLINK_ROUTE);
  ev = socket(NETLINK_ROUTE);
  if (nl < 0 || ev < 0 || bind(ev, 0, GRP_NEIGH | GRP_IPV4_IFADDR | GRP_IPV4_NETCONF) < 0) {
    printf("board_inet_netlink: FAILED: no route netlink sockets\n");
    return 1;
  }
  int lo = ifindex_of("lo"), eth = ifindex_of("eth0");
  CHECK(lo > 0 && eth > 0);
  // CHECK only records a failure, while every test below needs valid indices, so the run ends
  // here.
  if (lo <= 0 || eth <= 0)
    return 1;
  neighbour_messages(lo);
  arp_on_loopback(lo);
  neighbour_parameters();
  default_propagation();
  primaries_and_secondaries(eth);
  rename_relabels(eth);
  dump_resumes(eth);
  iproute2_addresses(lo);
  small_mtu(lo);
  forwarding(lo, eth);
  link_entry(eth);
  lifetime(eth);
  if (failures)
    return 1;
  printf("board_inet_netlink: ok\n");
  return 0;
}
