// "switch": lists the switches and reads and writes their attributes over
// the "switch" generic netlink family.
//
//   switch list
//   switch dev DEV [port N | vlan N] get ATTR
//   switch dev DEV [port N | vlan N] set ATTR [VALUE]
//
// DEV is a switch's name ("switch0") or alias. A port list is written and
// printed as port numbers, a "t" after a tagged one ("0 1 2t"). Errors go
// to standard error as "switch: WHAT: MESSAGE (error N)" with exit status 1.
#include <znl.h>

using namespace znl;

namespace {

// The family's commands and attributes.
enum : u8 {
  // The values without a number count up from the one before, so CMD_GET_GLOBAL is 4 and
  // CMD_SET_VLAN is 11. They go into messages as they are: inserting or reordering a name shifts
  // the rest.
  CMD_GET_SWITCH = 1, CMD_LIST_GLOBAL = 3, CMD_GET_GLOBAL, CMD_SET_GLOBAL, CMD_LIST_PORT, CMD_GET_PORT,
  CMD_SET_PORT, CMD_LIST_VLAN, CMD_GET_VLAN, CMD_SET_VLAN,
};
enum : u16 {
  // Numbered in sequence like the commands: A_OP_VALUE_INT is 15 and A_PORT is 20.
  A_ID = 2, A_DEV_NAME, A_ALIAS, A_NAME, A_VLANS, A_PORTS, A_PORTMAP, A_CPU_PORT, A_OP_ID, A_OP_TYPE, A_OP_NAME,
  A_OP_PORT, A_OP_VLAN, A_OP_VALUE_INT, A_OP_VALUE_STR, A_OP_VALUE_PORTS, A_OP_VALUE_LINK, A_OP_DESCRIPTION,
  A_PORT,
};
// These number the attributes inside one A_PORT entry, apart from the top-level ones above.
enum : u16 { PORT_ID = 1, PORT_FLAG_TAGGED = 2 };
enum : u16 { LINK_FLAG_LINK = 1, LINK_FLAG_DUPLEX, LINK_FLAG_ANEG, LINK_FLAG_TX_FLOW, LINK_FLAG_RX_FLOW, LINK_SPEED };
// Values of A_OP_TYPE. They decide how main turns the command line's value into an attribute.
enum : u32 { T_INT = 1, T_STRING, T_PORTS, T_LINK, T_NOVAL };
constexpr u16 GENL_ID_CTRL = 16;
constexpr u8 CTRL_CMD_GETFAMILY = 3;
constexpr u16 CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2;
constexpr u32 GENL_HDRLEN = 4;

// Aligned because message headers are read in place. Each transact() overwrites it, so pointers
// into an earlier reply must not be used after the next request.
alignas(4) u8 rx[32768];
long rx_len;  // the replies of the last request, up to its acknowledgement
// open_family() sets the socket and the family id, and has to run before any request to the switch
// family.
long sock = -1;
u16 family;

const char *error_text(long err) {
  switch (err) {
    case -EPERM: return "Operation not permitted";
    case -EINVAL: return "Invalid argument";
    case -ENODEV: return "No such device";
    case -EOPNOTSUPP: return "Operation not supported";
    case -EBUSY: return "Device or resource busy";
    case -ERANGE: return "Result out of range";
    case -ENOBUFS: return "No buffer space available";
    default: return "Error";
  }
}

// Takes the negative error code and prints it positive.
[[noreturn]] void fail(const char *what, long err) {
  eprintf("switch: %s: %s (error %ld)\n", what, error_text(err), -err);
  exit(1);
}

// A generic netlink request.
struct request : msg {
  request(u16 type, u16 flags, u8 cmd) : msg(type, flags) {
    // The generic netlink header: command, version 1 and two reserved bytes. It must come before
    // any attribute.
    u8 hdr[4] = {cmd, 1, 0, 0};
    put(hdr, 4);
  }
  u32 nest_start(u16 type) {
    // Returns an offset to hand to nest_end(). The attribute starts out empty, and what is added
    // until then becomes its content.
    u32 at = len;
    attr(type, nullptr, 0);
    return at;
  }
  void nest_end(u32 at) {
    // The length covers the nest's own header: a nest started at offset 28 and closed when len is
    // 40 gets 12.
    reinterpret_cast<nlattr *>(buf + at)->nla_len = u16(len - at);
  }
};

// Sends the request and gathers the replies up to the acknowledgement or
// the end of a dump: 0 or the error the kernel gave.
long transact(request &r) {
  // The request must ask for an acknowledgement or a dump, since the loop below ends without an
  // error only on one of their closing messages.
  static u32 seq = 1;
  r.hdr()->nlmsg_seq = ++seq;
  long n = send(sock, r.buf, r.len);
  if (n < 0)
    return n;
  rx_len = 0;
  for (;;) {
    // Keeps at least 4096 bytes free for the next receive, so gathering stops with an error once
    // 28672 bytes are held.
    if (rx_len >= long(sizeof(rx)) - 4096)
      return -ENOBUFS;
    n = recv(sock, rx + rx_len, sizeof(rx) - size_t(rx_len));
    if (n < 0)
      return n;
    long off = rx_len;
    rx_len += n;
    // One receive can bring several messages, so the walk covers all of the newly added bytes.
    while (off + 16 <= rx_len) {
      auto *h = reinterpret_cast<nlmsghdr *>(rx + off);
      // Guarantees that the walk advances and stays inside the received bytes. reply_walk relies
      // on this and does not check lengths again.
      if (h->nlmsg_len < 16 || off + long(h->nlmsg_len) > rx_len)
        return -EINVAL;
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) {
        // An acknowledgement is an NLMSG_ERROR message with code 0, so success and failure arrive
        // the same way.
        long err = h->nlmsg_type == NLMSG_ERROR ? error_of(h) : 0;
        // Cuts off the closing message, leaving only real replies for reply_walk.
        rx_len = off;
        return err;
      }
      off += align4(h->nlmsg_len);
    }
  }
}

// The replies' messages in turn.
struct reply_walk {
  long off = 0;
  const nlmsghdr *next() {
    // Ends where transact() set rx_len, so a walk is good only until the next request.
    if (off + 16 > rx_len)
      return nullptr;
    auto *h = reinterpret_cast<const nlmsghdr *>(rx + off);
    off += align4(h->nlmsg_len);
    return h;
  }
};
const nlattr *genl_attr(const nlmsghdr *h, u16 type) {
  // Attributes follow the 16-byte netlink header and the 4-byte generic one.
  const u8 *start = reinterpret_cast<const u8 *>(h) + 16 + GENL_HDRLEN;
  return find_attr(start, long(h->nlmsg_len) - 16 - long(GENL_HDRLEN), type);
}
// A missing attribute reads as an empty string, so the result can go straight to strcmp() or
// printf().
const char *attr_str(const nlattr *a) { return a ? static_cast<const char *>(attr_data(a)) : ""; }

void open_family() {
  sock = socket(NETLINK_GENERIC);
  if (sock < 0)
    fail("socket", sock);
  // The switch family's id is assigned at run time, so it is asked by name from the controller,
  // whose own id is fixed.
  request r(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, CTRL_CMD_GETFAMILY);
  r.attr_str(CTRL_ATTR_FAMILY_NAME, "switch");
  long err = transact(r);
  if (err)
    fail("the switch family", err);
  reply_walk w;
  const nlmsghdr *h = w.next();
  const nlattr *id = h ? genl_attr(h, CTRL_ATTR_FAMILY_ID) : nullptr;
  if (!id)
    fail("the switch family", -ENODEV);
  family = *static_cast<const u16 *>(attr_data(id));
}

long list_switches() {
  // A dump closes with NLMSG_DONE, so no acknowledgement is requested. The replies stay in rx for
  // the caller to walk.
  request r(family, NLM_F_REQUEST | NLM_F_DUMP, CMD_GET_SWITCH);
  return transact(r);
}

// The id of the switch of this name or alias.
u32 find_switch(const char *name) {
  long err = list_switches();
  if (err)
    fail("listing the switches", err);
  reply_walk w;
  while (const nlmsghdr *h = w.next()) {
    const nlattr *id = genl_attr(h, A_ID);
    // The first switch whose name or alias matches wins. An entry without an id is passed over.
    if (id && (!strcmp(attr_str(genl_attr(h, A_DEV_NAME)), name) || !strcmp(attr_str(genl_attr(h, A_ALIAS)), name)))
      return attr_u32(id);
  }
  fail(name, -ENODEV);
}

bool parse_u32(const char *s, u32 *out) {
  u32 v = 0;
  // Without this an empty text would pass the loop and count as 0.
  if (!*s)
    return false;
  for (; *s; s++) {
    if (*s < '0' || *s > '9' || v > 429496729u)
      return false;
    v = v * 10 + u32(*s - '0');
  }
  *out = v;
  return true;
}

// The id and type of the attribute of this name for the kind of the command.
void find_attr_named(u32 sw, u8 list_cmd, const char *name, u32 *id, u32 *type) {
  // list_cmd selects the global, port or VLAN attributes. The function either sets both results or
  // ends the program, so the caller may leave them uninitialised.
  request r(family, NLM_F_REQUEST | NLM_F_ACK, list_cmd);
  r.attr_u32(A_ID, sw);
  long err = transact(r);
  if (err)
    fail("listing the attributes", err);
  reply_walk w;
  while (const nlmsghdr *h = w.next()) {
    const nlattr *n = genl_attr(h, A_OP_NAME);
    if (n && !strcmp(attr_str(n), name)) {
      const nlattr *i = genl_attr(h, A_OP_ID), *t = genl_attr(h, A_OP_TYPE);
      if (i && t) {
        *id = attr_u32(i);
        *type = attr_u32(t);
        return;
      }
    }
  }
  fail(name, -EINVAL);
}

void print_ports(const nlattr *list) {
  const u8 *p = static_cast<const u8 *>(attr_data(list));
  // nla_len includes the attribute's 4-byte header, which is not part of the entries.
  long left = long(list->nla_len) - 4;
  const char *sep = "";
  while (left >= 4) {
    auto *e = reinterpret_cast<const nlattr *>(p);
    // An entry shorter than its header or longer than what is left ends the list. A length of 0
    // would otherwise never advance.
    if (e->nla_len < 4 || e->nla_len > left)
      break;
    const nlattr *id = find_attr(attr_data(e), e->nla_len - 4, PORT_ID);
    // The tagged flag has no payload: its presence alone adds the "t".
    if (id)
      printf("%s%u%s", sep, attr_u32(id), find_attr(attr_data(e), e->nla_len - 4, PORT_FLAG_TAGGED) ? "t" : "");
    sep = " ";
    p += align4(e->nla_len);
    left -= long(align4(e->nla_len));
  }
  printf("\n");
}

void print_link(const nlattr *link) {
  const void *d = attr_data(link);
  long n = long(link->nla_len) - 4;
  // Link flags count by presence too. Without this one the speed and duplex are not printed.
  if (!find_attr(d, n, LINK_FLAG_LINK)) {
    printf("link:down\n");
    return;
  }
  const nlattr *speed = find_attr(d, n, LINK_SPEED);
  printf("link:up speed:%u %s-duplex%s%s%s\n", speed ? attr_u32(speed) : 0,
         find_attr(d, n, LINK_FLAG_DUPLEX) ? "full" : "half", find_attr(d, n, LINK_FLAG_TX_FLOW) ? " txflow" : "",
         find_attr(d, n, LINK_FLAG_RX_FLOW) ? " rxflow" : "", find_attr(d, n, LINK_FLAG_ANEG) ? " auto" : "");
}

// "0 1 2t" into the request's port list; false for a malformed list.
bool put_ports(request &r, const char *text) {
  // The list is a nest holding one A_PORT nest per port. An empty text is valid and sends an empty
  // list.
  u32 list = r.nest_start(A_OP_VALUE_PORTS);
  const char *s = text;
  while (*s) {
    while (*s == ' ')
      s++;
    if (!*s)
      break;
    // Room for the ten digits of the largest u32, a "t" and the terminator.
    char word[12];
    size_t n = 0;
    while (s[n] && s[n] != ' ' && n < sizeof(word) - 1) {
      word[n] = s[n];
      n++;
    }
    word[n] = 0;
    s += n;
    // A lone "t" is not taken as a mark, so parse_u32() sees it and refuses it.
    bool tagged = n > 1 && word[n - 1] == 't';
    if (tagged)
      word[n - 1] = 0;
    u32 port;
    // An entry needs 16 bytes: its header, the 8-byte port id and a 4-byte flag. On false the
    // nests stay open, so the request must not be sent.
    if (!parse_u32(word, &port) || r.len + 24 > sizeof(r.buf))
      return false;
    u32 e = r.nest_start(A_PORT);
    r.attr_u32(PORT_ID, port);
    if (tagged)
      r.attr(PORT_FLAG_TAGGED, nullptr, 0);
    r.nest_end(e);
  }
  r.nest_end(list);
  return true;
}

// Status 2 sets wrong usage apart from the 1 of fail().
int usage() {
  eprintf("usage: switch list\n"
          "       switch dev DEV [port N | vlan N] get ATTR\n"
          "       switch dev DEV [port N | vlan N] set ATTR [VALUE]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc == 2 && !strcmp(argv[1], "list")) {
    open_family();
    long err = list_switches();
    if (err)
      fail("listing the switches", err);
    reply_walk w;
    while (const nlmsghdr *h = w.next()) {
      const nlattr *ports = genl_attr(h, A_PORTS), *vlans = genl_attr(h, A_VLANS), *cpu = genl_attr(h, A_CPU_PORT);
      printf("%s: %s (alias %s, %u ports, %u VLANs, CPU port %u)\n", attr_str(genl_attr(h, A_DEV_NAME)),
             attr_str(genl_attr(h, A_NAME)), attr_str(genl_attr(h, A_ALIAS)), ports ? attr_u32(ports) : 0,
             vlans ? attr_u32(vlans) : 0, cpu ? attr_u32(cpu) : 0);
    }
    return 0;
  }
  if (argc < 5 || strcmp(argv[1], "dev"))
    return usage();
  // Index of the next argument to read. In "switch dev switch0 port 2 get ATTR" it moves from 3 to
  // 5, where the verb is.
  int at = 3;
  u8 list_cmd = CMD_LIST_GLOBAL, get_cmd = CMD_GET_GLOBAL, set_cmd = CMD_SET_GLOBAL;
  u16 index_attr = 0;
  u32 index = 0;
  if (!strcmp(argv[at], "port") || !strcmp(argv[at], "vlan")) {
    bool port = argv[at][0] == 'p';
    if (at + 1 >= argc || !parse_u32(argv[at + 1], &index))
      return usage();
    list_cmd = port ? CMD_LIST_PORT : CMD_LIST_VLAN;
    get_cmd = port ? CMD_GET_PORT : CMD_GET_VLAN;
    set_cmd = port ? CMD_SET_PORT : CMD_SET_VLAN;
    index_attr = port ? A_OP_PORT : A_OP_VLAN;
    at += 2;
  }
  // Checked again because a port or vlan selector may have used up the arguments counted above.
  if (at + 1 >= argc)
    return usage();
  const char *verb = argv[at], *name = argv[at + 1];
  bool set = !strcmp(verb, "set");
  // "get" takes the attribute's name and nothing more; "set" may have one value after it.
  if ((!set && strcmp(verb, "get")) || (set ? argc > at + 3 : argc != at + 2))
    return usage();

  open_family();
  // The id is kept as a number, since the next lookup reuses rx.
  u32 sw = find_switch(argv[2]);
  u32 id, type;
  find_attr_named(sw, list_cmd, name, &id, &type);

  request r(family, NLM_F_REQUEST | NLM_F_ACK, set ? set_cmd : get_cmd);
  r.attr_u32(A_ID, sw);
  r.attr_u32(A_OP_ID, id);
  // 0 stands for a global attribute, which has no port or VLAN number.
  if (index_attr)
    r.attr_u32(index_attr, index);
  if (set) {
    const char *value = argc == at + 3 ? argv[at + 2] : nullptr;
    // Whether a value is required depends on the type the kernel reported, so this usage check can
    // only come after the lookups.
    if (type == T_NOVAL) {
      if (value)
        return usage();
    } else if (!value) {
      return usage();
    } else if (type == T_INT) {
      u32 v;
      if (!parse_u32(value, &v))
        fail(value, -EINVAL);
      r.attr_u32(A_OP_VALUE_INT, v);
    } else if (type == T_STRING) {
      if (strlen(value) + 32 > sizeof(r.buf))
        fail(value, -EINVAL);
      r.attr_str(A_OP_VALUE_STR, value);
    } else if (type == T_PORTS) {
      if (!put_ports(r, value))
        fail(value, -EINVAL);
    } else {
      // Link values, and types not known here, can't be set.
      fail(name, -EOPNOTSUPP);
    }
  }
  long err = transact(r);
  if (err)
    fail(name, err);
  if (set)
    return 0;
  reply_walk w;
  const nlmsghdr *h = w.next();
  if (!h)
    fail(name, -EINVAL);
  // The form of the output follows the value attribute that is present in the reply, not the type
  // looked up earlier.
  if (const nlattr *a = genl_attr(h, A_OP_VALUE_INT))
    printf("%u\n", attr_u32(a));
  else if (const nlattr *a = genl_attr(h, A_OP_VALUE_STR))
    printf("%s\n", attr_str(a));
  else if (const nlattr *a = genl_attr(h, A_OP_VALUE_PORTS))
    print_ports(a);
  else if (const nlattr *a = genl_attr(h, A_OP_VALUE_LINK))
    print_link(a);
  else
    fail(name, -EINVAL);
  return 0;
}
