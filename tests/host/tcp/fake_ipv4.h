// A stand-in IPv4 layer for the TCP tests: it builds received segments with
// their IPv4 header and route, captures the control socket's replies, holds
// the local port range and the test network's one route. Sockets send
// through the real IPv4 output, which the route's output ends: the finished
// datagrams are captured there.
#pragma once

#include <set>
#include <vector>

#include <net/ip.h>
#include <net/tcp.h>
#include <zavik/interrupt.h>

namespace zavik::tcptest {

inline constexpr __be32 LOCAL = 0x0a000001, PEER = 0x0a000002;  // host order: 10.0.0.1, 10.0.0.2

// A segment as it left TCP: addresses (host order), header fields and options.
struct segment {
  u32 saddr = 0, daddr = 0;
  u16 sport = 0, dport = 0;
  u32 seq = 0, ack = 0;
  u8 flags = 0;
  u16 window = 0;
  std::vector<u8> options;
  unsigned int payload = 0;
  bool csum_ok = false;  // the checksum verifies with the pseudo-header of saddr and daddr
  // The IPv4 header of a transmitted segment (none for a control-socket reply).
  struct {
    bool sound = false;  // version 4, no options, its sum, total length and protocol right
    bool df = false;
    u8 tos = 0, ttl = 0;
    u16 id = 0;
  } ip;
};

// What the control socket and the test sockets sent, oldest first.
extern std::vector<segment> replies;
// A TCP header and payload as sent from saddr to daddr (host order).
segment parse_segment(const u8 *th, unsigned int len, u32 saddr, u32 daddr);
extern std::vector<segment> sent;
// The tasklet last scheduled (the small-queue one), for the tests to run by hand.
extern tasklet_struct *scheduled_tasklet;
extern int port_low, port_high;
extern std::set<int> reserved_ports;

// The address-family operations of test sockets: IPv4's, with the
// connection-side hooks the tests do without.
extern const inet_connection_sock_af_ops test_af_ops;

// The tables of a small system (16 established and bind chains) and the
// namespace's TCP settings.
void init_tcp_tables();

// A received segment from PEER:sport to LOCAL:dport.
struct seg_spec {
  u16 sport = 40000, dport = 80;
  u32 seq = 1000, ack = 0;
  u8 flags = 0;
  u16 window = 8192;
  std::vector<u8> options;
  unsigned int payload = 0;
  unsigned int doff_words = 0;  // 0: from the options
  bool bad_csum = false;
};
skbuff *make_segment(const seg_spec &spec);
// The same, with its control block filled as the IPv4 entry does.
skbuff *make_cb_segment(const seg_spec &spec);

// The offload entries registered through inet_add_offload, by protocol.
extern const net_offload *offloads[256];

// A TCP socket of the test namespace with the test operations.
sock *new_tcp_sock();
void free_tcp_sock(sock *sk);

}  // namespace zavik::tcptest
