// The packet-logger registry through its user files: /proc/net/netfilter/
// nf_log with registered test loggers, binding by name through
// net.netfilter.nf_log.2, the registration conflicts, and a line buffer
// that overflows.
#include <net/net_namespace.h>
#include <net/netfilter_log.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/syslog.h>
#include "pseudo_read.h"

namespace zavik {

namespace {

int logged;
void count_log(net *, u8, unsigned int, const skbuff *, const net_device *, const net_device *, const nf_loginfo *,
               const char *prefix) {
  logged += !strcmp(prefix, "pre 7");
}

nf_logger alpha = {.name = "alpha", .type = NF_LOG_TYPE_LOG, .logfn = count_log, .me = nullptr};
nf_logger beta = {.name = "beta", .type = NF_LOG_TYPE_ULOG, .logfn = count_log, .me = nullptr};
nf_logger gamma = {.name = "gamma", .type = NF_LOG_TYPE_LOG, .logfn = count_log, .me = nullptr};

long write_setting(const char *text) {
  return write_pseudo("proc", "sys/net/netfilter/nf_log/2", text, strlen(text));
}

int count_in(const char *text, const char *what) {
  int n = 0;
  for (const char *at = text; (at = strstr(at, what)); at += strlen(what))
    n++;
  return n;
}

}  // namespace

ZAVIK_SELFTEST(nf_log_registry, selftest_stage::late) {
  SELFTEST_CHECK_EQ(nf_log_register(2, &alpha), 0);
  SELFTEST_CHECK_EQ(nf_log_register(2, &beta), 0);
  SELFTEST_CHECK_EQ(nf_log_register(2, &alpha), -EEXIST);
  SELFTEST_CHECK_EQ(nf_log_register(13, &gamma), -EINVAL);
  // Family 0 stands for all: refused while family 7 has a logger of the type.
  SELFTEST_CHECK_EQ(nf_log_register(7, &gamma), 0);
  nf_log_unregister(&gamma);
  SELFTEST_CHECK_EQ(nf_log_register(7, &gamma), 0);
  SELFTEST_CHECK_EQ(nf_log_register(0, &gamma), -EEXIST);

  // Through the first task's directory: /proc/self is no path for a kernel thread.
  static char text[2048];
  SELFTEST_CHECK(read_pseudo("proc", "1/net/netfilter/nf_log", text, sizeof(text)) > 0);
  SELFTEST_CHECK_EQ(count_in(text, "\n"), 13);
  SELFTEST_CHECK(strstr(text, " 2 NONE (alpha,beta)\n"));
  SELFTEST_CHECK(strstr(text, " 3 NONE ()\n"));
  SELFTEST_CHECK(strstr(text, " 7 NONE (gamma)\n"));
  SELFTEST_CHECK(!strncmp(text, " 0 NONE ()\n", 11));

  // Binding by name: letter case and a suffix do not matter, half a name does.
  char value[80];
  SELFTEST_CHECK_EQ(write_setting("ALPHA\n"), 6);
  SELFTEST_CHECK(read_pseudo("proc", "sys/net/netfilter/nf_log/2", value, sizeof(value)) > 0);
  SELFTEST_CHECK(!strcmp(value, "alpha\n"));
  SELFTEST_CHECK_EQ(write_setting("betaxyz"), 7);
  SELFTEST_CHECK(read_pseudo("proc", "sys/net/netfilter/nf_log/2", value, sizeof(value)) > 0);
  SELFTEST_CHECK(!strcmp(value, "beta\n"));
  SELFTEST_CHECK_EQ(write_setting("alp"), -ENOENT);
  SELFTEST_CHECK(read_pseudo("proc", "1/net/netfilter/nf_log", text, sizeof(text)) > 0);
  SELFTEST_CHECK(strstr(text, " 2 beta (alpha,beta)\n"));

  // The bound logger gets packets logged without options; with options the
  // table's logger of their type.
  logged = 0;
  nf_log_packet(&init_net, 2, 0, nullptr, nullptr, nullptr, nullptr, "pre %d", 7);
  nf_loginfo li = {.type = NF_LOG_TYPE_LOG, .u = {}};
  nf_log_packet(&init_net, 3, 0, nullptr, nullptr, nullptr, &li, "pre %d", 7);  // none for family 3
  nf_log_packet(&init_net, 2, 0, nullptr, nullptr, nullptr, &li, "pre %d", 7);
  SELFTEST_CHECK_EQ(logged, 2);

  // nf_log_set keeps a binding, nf_log_bind_pf replaces it.
  SELFTEST_CHECK_EQ(nf_log_set(&init_net, 2, &alpha), 0);
  SELFTEST_CHECK(init_net.nf_loggers[2] == &beta);
  SELFTEST_CHECK_EQ(nf_log_set(&init_net, 0, &alpha), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(nf_log_bind_pf(&init_net, 2, &alpha), 0);
  SELFTEST_CHECK(init_net.nf_loggers[2] == &alpha);
  SELFTEST_CHECK_EQ(nf_log_bind_pf(&init_net, 3, &alpha), -ENOENT);

  SELFTEST_CHECK_EQ(write_setting("NONE"), 4);
  SELFTEST_CHECK(read_pseudo("proc", "sys/net/netfilter/nf_log/2", value, sizeof(value)) > 0);
  SELFTEST_CHECK(!strcmp(value, "NONE\n"));

  // A line that crosses the buffer's 1019 characters; the warning once.
  for (int round = 0; round < 2; round++) {
    nf_log_buf *m = nf_log_buf_open();
    SELFTEST_CHECK(m);
    int r = 0;
    for (int i = 0; i < 200 && !r; i++)
      r = nf_log_buf_add(m, "%s", "0123456789");
    SELFTEST_CHECK_EQ(r, -1);
    SELFTEST_CHECK_EQ(nf_log_buf_add(m, "x"), -1);
    nf_log_buf_close(m);
  }
  static char log[16384];
  int len = do_syslog(3, log, sizeof(log) - 1, 0);
  SELFTEST_CHECK(len > 0);
  log[len] = 0;
  SELFTEST_CHECK_EQ(count_in(log, "netfilter please increase S_SIZE"), 1);

  nf_log_unset(&init_net, &alpha);
  nf_log_unregister(&alpha);
  nf_log_unregister(&beta);
  nf_log_unregister(&gamma);
  return 0;
}

}  // namespace zavik
