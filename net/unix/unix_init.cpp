// Local sockets: registration at start-up, the per-namespace state (the
// "max_dgram_qlen" setting and the /proc/net/unix listing) and the listing's
// format.
#define pr_fmt(fmt) "unix: " fmt

#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/sysctl_net.h>
#include <zavik/init.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

namespace zavik {

// Registers the socket family, its slab cache and its per-namespace hooks at boot. Each network
// namespace then gets its own copy of the sysctl table, pointing at its own queue limit, and a
// proc entry whose reader walks unix_socket_table and shows the sockets of that namespace. The
// walk keeps its place in a loff_t made of bucket and index, so a later read can pick up where the
// last one stopped. unix_table_lock is held from the start of a pass to its stop, across next and
// show.
proto unix_proto;

int unix_max_dgram_qlen(net *n) { return n->unix_max_dgram_qlen; }

namespace {

int zero = 0;

// A negative limit would make every datagram receiver's queue look full to
// its senders for ever; the setting refuses it.
sysctl_table unix_table[] = {
    {"max_dgram_qlen", &init_net.unix_max_dgram_qlen, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &zero, nullptr},
    {},
};

int unix_sysctl_register(net *n) {
  auto *table = static_cast<sysctl_table *>(kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL));
  if (!table)
    return -ENOMEM;
  // The copy still points at init_net's limit; redirect it before registration makes the entry
  // visible, or this namespace would change another's setting.
  table[0].data = &n->unix_max_dgram_qlen;
  n->unix_ctl = register_net_sysctl(n, "net/unix", table);
  if (!n->unix_ctl) {
    kfree(table);
    return -ENOMEM;
  }
  return 0;
}

void unix_sysctl_unregister(net *n) {
  // Fetch the table before unregistering, as the header must not be read afterwards. The copy
  // itself is freed last, when sysctl no longer uses it.
  sysctl_table *table = n->unix_ctl->table_arg;
  unregister_net_sysctl_table(n->unix_ctl);
  n->unix_ctl = nullptr;
  kfree(table);
}

// ---- /proc/net/unix ------------------------------------------------------------------
// A position names a bucket (bits 22 and up) and the 1-based index of a
// socket in it; 0 is the header.

constexpr int BUCKET_SPACE = 22;
constexpr unsigned long NR_BUCKETS = sizeof(unix_socket_table) / sizeof(unix_socket_table[0]);

unsigned long get_bucket(loff_t x) { return static_cast<unsigned long>(x >> BUCKET_SPACE); }
// The low 22 bits. Position 12582914 is 3 * 4194304 + 2, so it means bucket 3, second socket.
unsigned long get_offset(loff_t x) { return static_cast<unsigned long>(x & ((1l << BUCKET_SPACE) - 1)); }
loff_t set_bucket_offset(unsigned long b, unsigned long o) { return static_cast<loff_t>(b) << BUCKET_SPACE | o; }

net *seq_net(seq_file *seq) { return *static_cast<net **>(seq->private_data); }

struct sock *sk_next(const struct sock *sk) {
  return sk->node.next ? hlist_entry(sk->node.next, struct sock, node) : nullptr;
}

// Counts only sockets of the reader's namespace, so an index does not depend on what other
// namespaces have in the bucket. Returns null when the bucket holds fewer than offset of them.
struct sock *unix_from_bucket(seq_file *seq, loff_t *pos) {
  net *n = seq_net(seq);
  unsigned long offset = get_offset(*pos), count = 0;
  struct sock *sk;
  hlist_for_each_entry(sk, &unix_socket_table[get_bucket(*pos)], node) {
    if (sock_net(sk) != n)
      continue;
    if (++count == offset)
      return sk;
  }
  return nullptr;
}

struct sock *unix_next_socket(seq_file *seq, struct sock *sk, loff_t *pos) {
  unsigned long bucket;
  // With a current socket, go on along its chain; unix_seq_next has already advanced *pos to
  // match. Without one, *pos alone says where to look.
  if (sk) {
    while ((sk = sk_next(sk)))
      if (sock_net(sk) == seq_net(seq))
        return sk;
    goto next_bucket;
  }
  do {
    sk = unix_from_bucket(seq, pos);
    if (sk)
      return sk;
  next_bucket:
    // The bucket is used up: go on at index 1 of the following one. After the last bucket *pos is
    // left at NR_BUCKETS, which unix_seq_start answers with null.
    bucket = get_bucket(*pos) + 1;
    *pos = set_bucket_offset(bucket, 1);
  } while (bucket < NR_BUCKETS);
  return nullptr;
}

void *unix_seq_start(seq_file *seq, loff_t *pos) {
  // Taken on the null returns too, because seq_file calls stop after start whatever start
  // returned.
  spin_lock(&unix_table_lock);
  if (!*pos)
    return SEQ_START_TOKEN;
  if (get_bucket(*pos) >= NR_BUCKETS)
    return nullptr;
  return unix_next_socket(seq, nullptr, pos);
}

void *unix_seq_next(seq_file *seq, void *v, loff_t *pos) {
  // From the header this gives position 1, which is bucket 0, index 1.
  ++*pos;
  return unix_next_socket(seq, v == SEQ_START_TOKEN ? nullptr : static_cast<struct sock *>(v), pos);
}

void unix_seq_stop(seq_file *, void *) { spin_unlock(&unix_table_lock); }

constexpr unsigned int SO_ACCEPTCON = 1u << 16;  // the accepting-connections flag

int unix_seq_show(seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
    return 0;
  }
  auto *s = static_cast<struct sock *>(v);
  unix_sock *u = unix_sk(s);
  // A sock without a socket is not attached to a file: an established one, such as a connection
  // not yet accepted, shows as connecting, the rest as disconnecting.
  int st = s->socket ? (s->state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
                     : (s->state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING);
  seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", static_cast<void *>(s), atomic_read(&s->refcnt), 0u,
             s->state == TCP_LISTEN ? SO_ACCEPTCON : 0u, static_cast<unsigned int>(s->type), st, sock_i_ino(s));
  if (unix_address *addr = u->bound_name) {
    seq_putc(seq, ' ');
    // The length counts the family field. "/tmp/s" has len 9: less 2 for the family and 1 for the
    // NUL leaves 6 characters.
    int i = 0, len = addr->len - static_cast<int>(sizeof(short));
    if (addr->hash >= UNIX_HASH_SIZE) {
      len--;  // the terminating NUL
    } else {
      // An abstract name starts with a NUL byte, shown as '@' and stepped over; NULs further on
      // are shown as '@' too.
      seq_putc(seq, '@');
      i++;
    }
    for (; i < len; i++)
      seq_putc(seq, addr->name->sun_path[i] ? addr->name->sun_path[i] : '@');
  }
  seq_putc(seq, '\n');
  return 0;
}

const seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

int unix_seq_open(inode *ino, file *f) {
  // The private area holds one pointer, which seq_net reads back.
  int err = seq_open_net(ino, f, &unix_seq_ops, sizeof(net *));
  if (err)
    return err;
  // The namespace is the data of the file's directory.
  auto *seq = static_cast<seq_file *>(f->private_data);
  *static_cast<net **>(seq->private_data) = static_cast<net *>(proc_get_parent_data(ino));
  return 0;
}

const file_operations unix_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = unix_seq_open,
    .release = seq_release_net,
};

int unix_net_init(net *n) {
  n->unix_max_dgram_qlen = 10;
  if (unix_sysctl_register(n))
    return -ENOMEM;
  // A failure here undoes the sysctl registration, so a failed init leaves nothing behind.
  if (!proc_create("unix", 0, n->proc_net, &unix_seq_fops)) {
    unix_sysctl_unregister(n);
    return -ENOMEM;
  }
  return 0;
}

void unix_net_exit(net *n) {
  unix_sysctl_unregister(n);
  remove_proc_entry("unix", n->proc_net);
}

pernet_operations unix_net_ops = {
    .list = {}, .init = unix_net_init, .exit = unix_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

int af_unix_init() {
  strcpy(unix_proto.name, "UNIX");
  // Socks are allocated at the size of unix_sock, which is what lets unix_sk turn a sock into its
  // unix_sock. It must be set before proto_register creates the cache.
  unix_proto.obj_size = sizeof(unix_sock);
  int rc = proto_register(&unix_proto, 1);
  if (rc) {
    pr_crit("%s: Cannot create unix_sock SLAB cache!\n", __func__);
    return rc;
  }
  (void)sock_register(&unix_family_ops);
  (void)register_pernet_subsys(&unix_net_ops);
  return 0;
}
fs_initcall(af_unix_init);

}  // namespace

}  // namespace zavik
