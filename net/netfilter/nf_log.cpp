// The packet-logger registry: loggers per family and type, the one bound to
// each family of a namespace, /proc/net/netfilter/nf_log and the
// net.netfilter.nf_log.N settings, and the line buffer loggers build with.
#include <net/net_namespace.h>
#include <net/netfilter_log.h>
#include <net/sysctl_net.h>
#include <zavik/bottom_half.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/rcupdate.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

#include <stdarg.h>

namespace zavik {

// Loggers are entered in a table indexed by family and type, and a namespace binds one of them per
// family, by call or by writing its name to a sysctl. Both tables change under nf_log_mutex and
// are published through RCU, so the packet paths read them without the mutex. nf_log_packet and
// nf_log_trace pick a logger, format the prefix and call its logfn. The line buffer stands apart
// from the tables: open, add and close come in that order, and close prints the text and gives the
// buffer up. Each namespace's proc directory must exist before its part here is set up.
int sysctl_nf_log_all_netns;

namespace {
constexpr unsigned int S_SIZE = 1019;  // characters of a line
}  // namespace

// One line under construction. count is the next write position; the value S_SIZE marks a line
// that overflowed and takes no more text. With a 4-byte count, 4 + 1020 gives the 1024 bytes
// asserted below.
struct nf_log_buf {
  unsigned int count;
  char buf[S_SIZE + 1];  // with the terminating NUL
};
static_assert(sizeof(nf_log_buf) == 1024, "one 1024-byte allocation");

namespace {

// Limits the name with its NUL, both as the sysctl's maxlen and as the stack buffer in
// nf_log_proc_dostring, so the two must stay equal.
constexpr int NFLOGGER_NAME_LEN = 64;
constexpr u8 NFPROTO_INET = 1;
constexpr u8 NFPROTO_IPV4 = 2;
constexpr u8 NFPROTO_IPV6 = 10;

// First index is the family, second the logger type. Entries are borrowed pointers: a logger must
// stay in memory until nf_log_unregister has returned.
const nf_logger *loggers[NFPROTO_NUMPROTO][NF_LOG_TYPE_MAX];
DEFINE_MUTEX(nf_log_mutex);

// The logger of family pf whose name the text starts with (letter case aside).
const nf_logger *__find_logger(int pf, const char *str_logger) {
  for (int i = 0; i < NF_LOG_TYPE_MAX; i++) {
    const nf_logger *log = loggers[pf][i];
    // The comparison stops at the length of the registered name, so the text "ABCdef" finds a
    // logger named "abc". With several matches the lowest type wins.
    if (log && !strncasecmp(str_logger, log->name, strlen(log->name)))
      return log;
  }
  return nullptr;
}

// ---- /proc/net/netfilter/nf_log ----------------------------------------------------------

void *seq_start(seq_file *, loff_t *pos) {
  // The mutex is held from here to seq_stop, also when null is returned, because seq_file calls
  // stop in that case too. It keeps the loggers in place while their names are printed.
  mutex_lock(&nf_log_mutex);
  // The position doubles as the iterator: seq_show reads the family number straight out of it.
  return *pos >= NFPROTO_NUMPROTO ? nullptr : pos;
}

void *seq_next(seq_file *, void *, loff_t *pos) {
  ++*pos;
  return *pos >= NFPROTO_NUMPROTO ? nullptr : pos;
}

void seq_stop(seq_file *, void *) { mutex_unlock(&nf_log_mutex); }

int seq_show(seq_file *s, void *v) {
  long long pf = *static_cast<loff_t *>(v);
  net *n = *static_cast<net **>(s->private_data);
  const nf_logger *bound = n->nf_loggers[pf];
  // A row gives the bound logger, then the registered ones in brackets. Family 2 with nothing
  // bound and loggers "a" and "b" prints " 2 NONE (a,b)".
  if (bound)
    seq_printf(s, "%2lld %s (", pf, bound->name);
  else
    seq_printf(s, "%2lld NONE (", pf);
  if (seq_has_overflowed(s))
    return -ENOSPC;
  const nf_logger *log0 = loggers[pf][NF_LOG_TYPE_LOG], *log1 = loggers[pf][NF_LOG_TYPE_ULOG];
  if (log0)
    seq_printf(s, "%s", log0->name);
  if (log0 && log1)
    seq_putc(s, ',');
  if (log1)
    seq_printf(s, "%s", log1->name);
  seq_puts(s, ")\n");
  return seq_has_overflowed(s) ? -ENOSPC : 0;
}

const seq_operations nflog_seq_ops = {.start = seq_start, .stop = seq_stop, .next = seq_next, .show = seq_show};

int nflog_open(inode *ino, file *f) {
  int err = seq_open_net(ino, f, &nflog_seq_ops, sizeof(net *));
  if (err)
    return err;
  // The private area holds a single net pointer. It comes from the data of the parent directory,
  // which netfilter_net_init set to the namespace when it made "netfilter".
  auto *seq = static_cast<seq_file *>(f->private_data);
  *static_cast<net **>(seq->private_data) = static_cast<net *>(proc_get_parent_data(ino));
  return 0;
}

const file_operations nflog_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = nflog_open,
    .release = seq_release_net,
};

// ---- net.netfilter.nf_log.N --------------------------------------------------------------

int nf_log_proc_dostring(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  char buf[NFLOGGER_NAME_LEN] = {};
  int tindex = static_cast<int>(reinterpret_cast<uintptr_t>(table->extra1));
  net *n = static_cast<net *>(table->extra2);
  // proc_dostring works on a copy of the entry whose data points at the local buffer; the
  // registered entry has no data of its own and is shared by concurrent callers.
  sysctl_table tmp = *table;
  tmp.data = buf;
  if (write) {
    int r = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (r)
      return r;
    // nf_log_unbind_pf takes nf_log_mutex itself, so this case must be finished before the guard
    // below; the mutex cannot be taken twice.
    if (!strcmp(buf, "NONE")) {
      nf_log_unbind_pf(n, static_cast<u8>(tindex));
      return 0;
    }
    mutex_guard guard(&nf_log_mutex);
    const nf_logger *logger = __find_logger(tindex, buf);
    if (!logger)
      return -ENOENT;
    rcu_assign_pointer(n->nf_loggers[tindex], logger);
    return 0;
  }
  // The name is copied under the mutex, as the logger may be unregistered afterwards. The copy to
  // the reader then runs without the lock.
  mutex_lock(&nf_log_mutex);
  const nf_logger *logger = n->nf_loggers[tindex];
  (void)strscpy(buf, logger ? logger->name : "NONE", sizeof(buf));
  mutex_unlock(&nf_log_mutex);
  return proc_dostring(&tmp, write, buffer, lenp, ppos);
}

// Backing store for the entry names "0", "1" and so on: two digits and the NUL. The copied tables
// of other namespaces point here as well.
char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
// The extra entry stays empty and ends the table. init_net registers this array itself, other
// namespaces a copy of it.
sysctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];
sysctl_table nf_log_sysctl_ftable[] = {
    {"nf_log_all_netns", &sysctl_nf_log_all_netns, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {},
};
ctl_table_header *nf_log_sysctl_fhdr;

int netfilter_log_sysctl_init(net *n) {
  sysctl_table *table = nf_log_sysctl_table;
  // A copy inherits names, handler and family numbers from the static table, so init_net has to be
  // set up first to fill it.
  if (n != &init_net) {
    table = static_cast<sysctl_table *>(kmemdup(nf_log_sysctl_table, sizeof(nf_log_sysctl_table), GFP_KERNEL));
    if (!table)
      return -ENOMEM;
  } else {
    for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
      snprintf(nf_log_sysctl_fnames[i], 3, "%d", i);
      nf_log_sysctl_table[i] = {nf_log_sysctl_fnames[i], nullptr, NFLOGGER_NAME_LEN, 0644, nullptr,
                                nf_log_proc_dostring, nullptr,
                                reinterpret_cast<void *>(static_cast<uintptr_t>(i)), nullptr};
    }
    // The all-namespaces switch is one global setting.
    nf_log_sysctl_fhdr = register_net_sysctl(n, "net/netfilter", nf_log_sysctl_ftable);
    if (!nf_log_sysctl_fhdr)
      return -ENOMEM;
  }
  // Overwrites the init_net pointer that a copied table brought along; nf_log_proc_dostring finds
  // its namespace through extra2.
  for (int i = 0; i < NFPROTO_NUMPROTO; i++)
    table[i].extra2 = n;
  n->nf_log_dir_header = register_net_sysctl(n, "net/netfilter/nf_log", table);
  if (!n->nf_log_dir_header) {
    // Undo differs by owner: init_net drops the global switch registered above, while other
    // namespaces free their copy.
    if (n == &init_net) {
      unregister_net_sysctl_table(nf_log_sysctl_fhdr);
      nf_log_sysctl_fhdr = nullptr;
    } else {
      kfree(table);
    }
    return -ENOMEM;
  }
  return 0;
}

void netfilter_log_sysctl_exit(net *n) {
  // The table pointer is fetched before unregistering, since the header must not be used
  // afterwards. The table itself is freed last, when no sysctl refers to it.
  sysctl_table *table = n->nf_log_dir_header->table_arg;
  unregister_net_sysctl_table(n->nf_log_dir_header);
  n->nf_log_dir_header = nullptr;
  if (n == &init_net) {
    unregister_net_sysctl_table(nf_log_sysctl_fhdr);
    nf_log_sysctl_fhdr = nullptr;
  } else {
    kfree(table);
  }
}

int nf_log_net_init(net *n) {
  if (!proc_create("nf_log", 0444, n->proc_netfilter, &nflog_file_ops))
    return -ENOMEM;
  // Any failure takes the proc file away again, so a namespace ends up with both interfaces or
  // neither.
  if (netfilter_log_sysctl_init(n)) {
    remove_proc_entry("nf_log", n->proc_netfilter);
    return -ENOMEM;
  }
  return 0;
}

void nf_log_net_exit(net *n) {
  netfilter_log_sysctl_exit(n);
  remove_proc_entry("nf_log", n->proc_netfilter);
}

pernet_operations nf_log_net_ops = {
    .list = {}, .init = nf_log_net_init, .exit = nf_log_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

// ---- Line buffers ------------------------------------------------------------------------

nf_log_buf emergency;
// Null while the static buffer is lent out; nf_log_buf_close puts the pointer back.
nf_log_buf *emergency_ptr = &emergency;

nf_log_buf *take_emergency() {
  unsigned long flags;
  // With interrupts off, no handler on this CPU can run between reading the pointer and clearing
  // it. A null result means the buffer is in use.
  local_irq_save(flags);
  nf_log_buf *m = emergency_ptr;
  emergency_ptr = nullptr;
  local_irq_restore(flags);
  return m;
}

void log_packet_with(const nf_logger *logger, net *n, u8 pf, unsigned int hooknum, const skbuff *skb,
                     const net_device *in, const net_device *out, const nf_loginfo *loginfo, const char *fmt,
                     va_list args) {
  // The formatted prefix lives on this stack and is cut at 127 characters, so logfn must not keep
  // the pointer after it returns.
  char prefix[128];
  vsnprintf(prefix, sizeof(prefix), fmt, args);
  logger->logfn(n, pf, hooknum, skb, in, out, loginfo, prefix);
}

}  // namespace

int nf_log_register(u8 pf, nf_logger *logger) {
  if (pf >= NFPROTO_NUMPROTO)
    return -EINVAL;
  int ret = 0;
  mutex_lock(&nf_log_mutex);
  // Family 0 stands for all families. The first loop checks every slot before the second writes
  // any, so a conflict leaves the table as it was.
  if (pf == 0) {
    for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
      if (loggers[i][logger->type]) {
        ret = -EEXIST;
        goto unlock;
      }
    }
    for (int i = 0; i < NFPROTO_NUMPROTO; i++)
      rcu_assign_pointer(loggers[i][logger->type], static_cast<const nf_logger *>(logger));
  } else {
    if (loggers[pf][logger->type]) {
      ret = -EEXIST;
      goto unlock;
    }
    rcu_assign_pointer(loggers[pf][logger->type], static_cast<const nf_logger *>(logger));
  }
unlock:
  mutex_unlock(&nf_log_mutex);
  return ret;
}

void nf_log_unregister(nf_logger *logger) {
  mutex_lock(&nf_log_mutex);
  for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
    if (loggers[i][logger->type] == logger)
      rcu_assign_pointer(loggers[i][logger->type], static_cast<const nf_logger *>(nullptr));
  }
  mutex_unlock(&nf_log_mutex);
  // Waits for readers that fetched the logger before its slots were cleared. Namespace bindings
  // are left alone here; nf_log_unset clears them.
  synchronize_rcu();
}

int nf_log_set(net *n, u8 pf, const nf_logger *logger) {
  if (pf == 0 || pf >= NFPROTO_NUMPROTO)
    return -EOPNOTSUPP;
  mutex_guard guard(&nf_log_mutex);
  // An existing binding is kept and the call still returns 0, so success does not mean that this
  // logger is the bound one.
  if (!n->nf_loggers[pf])
    rcu_assign_pointer(n->nf_loggers[pf], logger);
  return 0;
}

void nf_log_unset(net *n, const nf_logger *logger) {
  mutex_guard guard(&nf_log_mutex);
  for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
    if (n->nf_loggers[i] == logger)
      rcu_assign_pointer(n->nf_loggers[i], static_cast<const nf_logger *>(nullptr));
  }
}

int nf_log_bind_pf(net *n, u8 pf, const nf_logger *logger) {
  if (pf >= NFPROTO_NUMPROTO)
    return -EINVAL;
  mutex_guard guard(&nf_log_mutex);
  // The logger's name has to match one registered for the family. Unlike nf_log_set, this replaces
  // an earlier binding.
  if (!__find_logger(pf, logger->name))
    return -ENOENT;
  rcu_assign_pointer(n->nf_loggers[pf], logger);
  return 0;
}

void nf_log_unbind_pf(net *n, u8 pf) {
  if (pf >= NFPROTO_NUMPROTO)
    return;
  mutex_guard guard(&nf_log_mutex);
  rcu_assign_pointer(n->nf_loggers[pf], static_cast<const nf_logger *>(nullptr));
}

// Asks for the module without waiting for it to load, so the slot may still be empty on return.
// Family 2 and type 0 request "nf-logger-2-0".
void nf_logger_request_module(int pf, int type) {
  if (!loggers[pf][type])
    __request_module(false, "nf-logger-%u-%u", pf, type);
}

int nf_logger_find_get(int pf, int type) {
  // The combined family needs both the IPv4 and the IPv6 logger; when the second fails, the
  // reference on the first is returned.
  if (pf == NFPROTO_INET) {
    int ret = nf_logger_find_get(NFPROTO_IPV4, type);
    if (ret < 0)
      return ret;
    ret = nf_logger_find_get(NFPROTO_IPV6, type);
    if (ret < 0) {
      nf_logger_put(NFPROTO_IPV4, type);
      return ret;
    }
    return 0;
  }
  // Loading waits and may sleep, so it happens before the RCU read section. The slot is then read
  // again, because the request may have filled it or failed.
  if (!rcu_dereference(loggers[pf][type]))
    __request_module(true, "nf-logger-%u-%u", pf, type);
  int ret = -ENOENT;
  rcu_read_guard rcu;
  const nf_logger *logger = rcu_dereference(loggers[pf][type]);
  if (logger && try_module_get(logger->me))
    ret = 0;
  return ret;
}

void nf_logger_put(int pf, int type) {
  if (pf == NFPROTO_INET) {
    nf_logger_put(NFPROTO_IPV4, type);
    nf_logger_put(NFPROTO_IPV6, type);
    return;
  }
  // Takes the logger from the slot as it is now, so the logger must stay registered between
  // nf_logger_find_get and this call.
  const nf_logger *logger = loggers[pf][type];
  if (logger)
    module_put(logger->me);
}

void nf_log_packet(net *n, u8 pf, unsigned int hooknum, const skbuff *skb, const net_device *in,
                   const net_device *out, const nf_loginfo *loginfo, const char *fmt, ...) {
  if (pf >= NFPROTO_NUMPROTO)
    return;
  // With loginfo the registered logger of that type is used, whatever the namespace has bound;
  // without it the bound one. The caller must be inside an RCU read section.
  const nf_logger *logger = loginfo ? rcu_dereference(loggers[pf][loginfo->type]) : rcu_dereference(n->nf_loggers[pf]);
  if (!logger)
    return;
  va_list args;
  va_start(args, fmt);
  log_packet_with(logger, n, pf, hooknum, skb, in, out, loginfo, fmt, args);
  va_end(args);
}

void nf_log_trace(net *n, u8 pf, unsigned int hooknum, const skbuff *skb, const net_device *in,
                  const net_device *out, const nf_loginfo *loginfo, const char *fmt, ...) {
  if (pf >= NFPROTO_NUMPROTO)
    return;
  // Tracing goes to the bound logger even when loginfo names a type; loginfo is merely passed on.
  const nf_logger *logger = rcu_dereference(n->nf_loggers[pf]);
  if (!logger)
    return;
  va_list args;
  va_start(args, fmt);
  log_packet_with(logger, n, pf, hooknum, skb, in, out, loginfo, fmt, args);
  va_end(args);
}

nf_log_buf *nf_log_buf_open() {
  auto *m = static_cast<nf_log_buf *>(kmalloc(sizeof(nf_log_buf), GFP_ATOMIC));
  if (!m) {
    // Bottom halves stay off until nf_log_buf_close, so none on this CPU can interrupt the holder
    // and spin for a buffer that the holder could then never return.
    local_bh_disable();
    do {
      m = take_emergency();
    } while (!m);
  }
  m->count = 0;
  return m;
}

int nf_log_buf_add(nf_log_buf *m, const char *f, ...) {
  if (m->count < S_SIZE) {
    va_list args;
    va_start(args, f);
    int len = vsnprintf(m->buf + m->count, S_SIZE - m->count, f, args);
    va_end(args);
    // Room must remain for the NUL vsnprintf writes. At count 1000, 18 characters fit (1018 <
    // 1019), while 19 are cut short and mark the line as full.
    if (len >= 0 && m->count + static_cast<unsigned int>(len) < S_SIZE) {
      m->count += static_cast<unsigned int>(len);
      return 0;
    }
  }
  m->count = S_SIZE;
  static bool warned;
  if (!warned) {
    warned = true;
    pr_err("netfilter please increase S_SIZE\n");
  }
  return -1;
}

void nf_log_buf_close(nf_log_buf *m) {
  m->buf[m->count] = '\0';
  printk("%s\n", m->buf);
  // The address tells the two origins apart. The static buffer is put back before bottom halves,
  // turned off in nf_log_buf_open, are enabled again.
  if (m == &emergency) {
    emergency_ptr = m;
    local_bh_enable();
  } else {
    kfree(m);
  }
}

int netfilter_log_init() { return register_pernet_subsys(&nf_log_net_ops); }

}  // namespace zavik
