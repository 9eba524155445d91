// Packet loggers: modules that format a packet for the log, registered per
// family and log type, and bound per namespace and family.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct net;
struct net_device;
struct skbuff;
struct module;

inline constexpr int NFPROTO_NUMPROTO = 13;
inline constexpr int NF_LOG_TYPE_LOG = 0;
inline constexpr int NF_LOG_TYPE_ULOG = 1;
inline constexpr int NF_LOG_TYPE_MAX = 2;

// The options a caller passes; the first byte is the log type, the rest is
// the logger's.
struct nf_loginfo {
  u8 type;
  union {
    struct {
      u32 copy_len;
      u16 group;
      u16 qthreshold;
      u16 flags;
    } ulog;
    struct {
      u8 level;
      u8 logflags;
    } log;
  } u;
};

using nf_logfn = void(net *n, u8 pf, unsigned int hooknum, const skbuff *skb, const net_device *in,
                      const net_device *out, const nf_loginfo *li, const char *prefix);

struct nf_logger {
  const char *name;
  int type;
  nf_logfn *logfn;
  module *me;
};

int nf_log_register(u8 pf, nf_logger *logger);
void nf_log_unregister(nf_logger *logger);
int nf_log_set(net *n, u8 pf, const nf_logger *logger);
void nf_log_unset(net *n, const nf_logger *logger);
int nf_log_bind_pf(net *n, u8 pf, const nf_logger *logger);
void nf_log_unbind_pf(net *n, u8 pf);
void nf_logger_request_module(int pf, int type);
int nf_logger_find_get(int pf, int type);
void nf_logger_put(int pf, int type);
__printf(8, 9) void nf_log_packet(net *n, u8 pf, unsigned int hooknum, const skbuff *skb, const net_device *in,
                                  const net_device *out, const nf_loginfo *li, const char *fmt, ...);
__printf(8, 9) void nf_log_trace(net *n, u8 pf, unsigned int hooknum, const skbuff *skb, const net_device *in,
                                 const net_device *out, const nf_loginfo *li, const char *fmt, ...);

// One log line built piece by piece; S_SIZE characters at most.
struct nf_log_buf;
nf_log_buf *nf_log_buf_open();
__printf(2, 3) int nf_log_buf_add(nf_log_buf *m, const char *f, ...);
void nf_log_buf_close(nf_log_buf *m);

extern int sysctl_nf_log_all_netns;
int netfilter_log_init();

}  // namespace zavik
