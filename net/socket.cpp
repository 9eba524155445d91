// The socket layer: sockfs and its socket inodes, the address-family table,
// socket creation, socket files and their operations, the socket system
// calls with their multiplexer, the message calls and the in-kernel API.
#include <net/inet6_sock.h>
#include <net/net_namespace.h>
#include <net/dev_core.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/sysctl_net.h>
#include <zavik/bitops.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/mm.h>
#include <zavik/netdevice.h>
#include <zavik/user_namespace.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kmod.h>
#include <zavik/math64.h>
#include <zavik/module.h>
#include <zavik/mount.h>
#include <zavik/mutex.h>
#include <zavik/net.h>
#include <zavik/pid.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/splice.h>
#include <zavik/string.h>
#include <zavik/time.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>
#include <zavik/xattr.h>
#include <zavik/highmem.h>
#include <zavik/ratelimit.h>
#include <zavik/signal.h>
#include <zavik/kernel_addressing.h>

namespace zavik {

namespace {

// ---- sockfs ------------------------------------------------------------------------------

kmem_cache *sock_inode_cachep;
// The single internal mount of sockfs, set by sock_init and left null if that fails. sock_alloc
// takes its superblock for new inodes, and sock_alloc_file hangs the dentry of each socket file on
// it, so sock_init must have succeeded before the first socket is created.
vfsmount *sock_mnt;
// Sockets in use, changed with interrupts masked.
int sockets_in_use;

// Slab constructor for sock_inode_cachep: it runs when the slab creates an object, not on each
// allocation. sock_alloc_inode therefore counts on finding the inode part already initialised, and
// sock_destroy_inode has to restore this state before it frees the object.
void init_once(void *foo) {
  auto *ei = static_cast<socket_alloc *>(foo);
  memset(&ei->socket, 0, sizeof(ei->socket));
  inode_init_once(&ei->vfs_inode);
}

// Allocates the socket and its inode as one object, plus a separately allocated wait queue. The
// wait queue stands apart because its lifetime is longer: sock_destroy_inode frees it after an RCU
// grace period while the socket object goes back to the cache at once. If the second allocation
// fails, the first is undone and null is returned.
inode *sock_alloc_inode(super_block *) {
  auto *ei = static_cast<socket_alloc *>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
  if (!ei)
    return nullptr;
  auto *wq = static_cast<socket_waitq *>(kmalloc(sizeof(socket_waitq), GFP_KERNEL));
  if (!wq) {
    kmem_cache_free(sock_inode_cachep, ei);
    return nullptr;
  }
  init_waitqueue_head(&wq->wait);
  wq->async_list = nullptr;
  wq->async_flags = 0;
  // Fields left alone here, such as type, keep the zero that init_once gave them. The null ops
  // matters most: __sock_release takes it to mean that no protocol code has to be called.
  ei->socket.wq = wq;
  ei->socket.state = SS_UNCONNECTED;
  ei->socket.flags = 0;
  ei->socket.ops = nullptr;
  ei->socket.sk = nullptr;
  ei->socket.file = nullptr;
  return &ei->vfs_inode;
}

void free_waitq_rcu(rcu_head *head) { kfree(container_of(head, socket_waitq, rcu)); }

void sock_destroy_inode(inode *in) {
  socket_alloc *ei = container_of(in, socket_alloc, vfs_inode);
  // Wakers may still be reading the wait queue under RCU, so the free waits for a grace period.
  // This must come before init_once, which clears the socket and with it the wq pointer.
  call_rcu(&ei->socket.wq->rcu, free_waitq_rcu);
  // Back to the constructor's state, as a reused object is never constructed
  // again (no path walk reaches a socket inode, so nobody looks meanwhile).
  init_once(ei);
  kmem_cache_free(sock_inode_cachep, ei);
}

const super_operations sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .destroy_inode = sock_destroy_inode,
    .statfs = simple_statfs,
};

// Builds the name shown for a socket file on demand, from the inode number: inode 4711 reads as
// "socket:[4711]". The dentry's stored name is something else, the protocol name given by
// sock_alloc_file.
char *sockfs_dname(dentry *d, char *buffer, int buflen) {
  return dynamic_dname(d, buffer, buflen, "socket:[%lu]", d->d_inode->i_ino);
}

const dentry_operations sockfs_dentry_operations = {.d_dname = sockfs_dname};

const char XATTR_NAME_SOCKPROTONAME[] = "system.sockprotoname";

// Returns the dentry name, which sock_alloc_file set to the protocol name, with its terminating
// zero. A null value asks for the size alone. For a name of "TCP" the result is 4, and a buffer of
// 3 bytes gets -ERANGE instead of a cut string.
int sockfs_xattr_get(const xattr_handler *, dentry *d, inode *, const char *, void *value, size_t size) {
  size_t proto_size = name_len(d->d_name) + 1;
  if (value) {
    if (proto_size > size)
      return -ERANGE;
    memcpy(value, d->d_name.name, proto_size);
  }
  return static_cast<int>(proto_size);
}

const xattr_handler sockfs_xattr_handler = {
    .name = XATTR_NAME_SOCKPROTONAME,
    .get = sockfs_xattr_get,
};

// Refuses any attempt to set an attribute with the "security." prefix through this handler,
// without looking at the name or the value.
int sockfs_security_xattr_set(const xattr_handler *, dentry *, inode *, const char *, const void *, size_t, int) {
  return -EAGAIN;
}

const xattr_handler sockfs_security_xattr_handler = {
    .prefix = "security.",
    .set = sockfs_security_xattr_set,
};

// The list ends at the null entry, so new handlers go before it.
const xattr_handler *const sockfs_xattr_handlers[] = {&sockfs_xattr_handler, &sockfs_security_xattr_handler, nullptr};

dentry *sockfs_mount(file_system_type *fs_type, int, const char *, void *) {
  return mount_pseudo_xattr(fs_type, "socket:", &sockfs_ops, sockfs_xattr_handlers, &sockfs_dentry_operations,
                            SOCKFS_MAGIC);
}

file_system_type sock_fs_type = {
    .name = "sockfs",
    .mount = sockfs_mount,
    .kill_sb = kill_anon_super,
};

// Lists the one attribute name that sockfs reports. The length comes from sizeof and so counts the
// terminating zero, which separates names in a listxattr result: 20 characters give 21. A null
// buffer returns that size without copying.
ssize_t sockfs_listxattr(dentry *, char *buffer, size_t size) {
  ssize_t len = sizeof(XATTR_NAME_SOCKPROTONAME);
  if (buffer) {
    if (static_cast<size_t>(len) > size)
      return -ERANGE;
    memcpy(buffer, XATTR_NAME_SOCKPROTONAME, static_cast<size_t>(len));
  }
  return len;
}

// Changes the inode first, then carries a new owner over to the sock, so that both agree on the
// uid. __sock_release clears sock->sk under the inode lock, and a change of owner after that point
// ends in -ENOENT. Changes other than the uid don't need a sock.
int sockfs_setattr(dentry *d, iattr *iattr) {
  int err = simple_setattr(d, iattr);
  if (!err && (iattr->ia_valid & IA_UID)) {
    socket *sock = SOCKET_I(d->d_inode);
    if (sock->sk)
      sock->sk->uid = iattr->ia_uid;
    else
      err = -ENOENT;
  }
  return err;
}

const inode_operations sockfs_inode_ops = {
    .setattr = sockfs_setattr,
    .listxattr = sockfs_listxattr,
};

// ---- The family table --------------------------------------------------------------

const net_proto_family *net_families[NPROTO];
// Serialises the writers of net_families. Readers such as __sock_create don't take it: they go
// through RCU, which is why entries are stored with rcu_assign_pointer.
DEFINE_MUTEX(net_family_lock);

}  // namespace

// Enters a family in the table. The slot must be empty: a second registration for the same number
// gets -EEXIST and leaves the first in place. The structure is stored by pointer, not copied, so
// it has to stay valid until sock_unregister has returned.
int sock_register(const net_proto_family *ops) {
  if (ops->family >= NPROTO) {
    pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
    return -ENOBUFS;
  }
  int err;
  mutex_lock(&net_family_lock);
  if (net_families[ops->family]) {
    err = -EEXIST;
  } else {
    // Publishes the pointer with the ordering that lets a concurrent reader see a filled-in
    // structure; ops must be complete before this line.
    rcu_assign_pointer(net_families[ops->family], ops);
    err = 0;
  }
  mutex_unlock(&net_family_lock);
  pr_info("NET: Registered protocol family %d\n", ops->family);
  return err;
}

void sock_unregister(int family) {
  // A number outside the table is a bug in the calling kernel code, not a runtime condition, and
  // stops the kernel rather than returning an error.
  BUG_ON(family < 0 || family >= NPROTO);
  mutex_lock(&net_family_lock);
  rcu_assign_pointer(net_families[family], nullptr);
  mutex_unlock(&net_family_lock);
  // No creator may still run the family's code.
  synchronize_sched();
  pr_info("NET: Unregistered protocol family %d\n", family);
}

// ---- Sockets and their files ------------------------------------------------------------

socket *sock_alloc() {
  inode *in = new_inode_pseudo(sock_mnt->mnt_sb);
  if (!in)
    return nullptr;
  socket *sock = SOCKET_I(in);
  in->i_ino = get_next_ino();
  in->i_mode = S_IFSOCK | 0777;
  in->i_uid = current_fsuid();
  in->i_gid = current_fsgid();
  in->i_op = &sockfs_inode_ops;
  // The guard lasts until the function returns, so the increment is covered. __sock_release does
  // the matching decrement, and each socket from here must pass through it exactly once for the
  // count to stay right.
  irq_save_guard guard;
  sockets_in_use++;
  return sock;
}

namespace {

// Common end of a socket, reached from sock_release with no inode and from sock_close with the
// file's inode. It runs the protocol's release, drops the module reference held through ops, and
// then either frees the inode or leaves it to the file.
void __sock_release(socket *sock, inode *in) {
  if (sock->ops) {
    // The owner is saved first because ops is cleared before module_put. The reference must
    // outlive the release call, as the code being run belongs to that module.
    module *owner = sock->ops->owner;
    if (in)
      inode_lock(in);
    sock->ops->release(sock);
    sock->sk = nullptr;
    if (in)
      inode_unlock(in);
    sock->ops = nullptr;
    module_put(owner);
  }
  // By now the descriptors that asked for SIGIO should have left the list. An entry still here
  // would point at a socket that is going away, hence the message.
  if (sock->wq->async_list)
    pr_err("%s: fasync list not empty!\n", __func__);
  {
    irq_save_guard guard;
    sockets_in_use--;
  }
  // A socket without a file holds its inode reference itself and drops it here. With a file, the
  // dentry owns that reference and the VFS drops it after sock_close; an iput here as well would
  // release the inode twice.
  if (!sock->file) {
    iput(SOCK_INODE(sock));
    return;
  }
  sock->file = nullptr;
}

}  // namespace

// For sockets that never got a file, or whose sock_alloc_file failed. Once a file exists, use fput
// on the file instead, which ends in sock_close.
void sock_release(socket *sock) { __sock_release(sock, nullptr); }

// The count is read without masking interrupts, so the figure is a snapshot; a negative reading is
// shown as 0.
void socket_seq_show(seq_file *seq) {
  int n = sockets_in_use;
  seq_printf(seq, "sockets: used %d\n", n < 0 ? 0 : n);
}

// Creates a socket with a type but no protocol behind it: family and protocol are ignored, and ops
// and sk stay null. The caller has to fill them in, as kernel_accept does. On failure *res is
// null.
int sock_create_lite(int, int type, int, socket **res) {
  socket *sock = sock_alloc();
  if (!sock) {
    *res = nullptr;
    return -ENOMEM;
  }
  sock->type = static_cast<short>(type);
  *res = sock;
  return 0;
}

// Creates a socket through its family's create function. It checks the ranges, allocates the bare
// socket, loads the family's module if the slot is empty, and lets the family attach ops and sk.
// *res is written on success only, so callers must look at the return value first.
int __sock_create(net *n, int family, int type, int protocol, socket **res, int kern) {
  if (family < 0 || family >= NPROTO)
    return -EAFNOSUPPORT;
  if (type < 0 || type >= SOCK_MAX)
    return -EINVAL;
  if (family == AF_INET && type == SOCK_PACKET) {
    static bool warned;
    if (!warned) {
      warned = true;
      pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
    }
    // The old way to ask for a packet socket is turned into the new one before the table lookup.
    // From here on, the module request and the create call are those of AF_PACKET. The message
    // above is printed for the first such call.
    family = AF_PACKET;
  }
  socket *sock = sock_alloc();
  if (!sock) {
    pr_warn_ratelimited("socket: no more sockets\n");
    return -ENFILE;
  }
  sock->type = static_cast<short>(type);
  // Loading a module can sleep, so it has to happen before the RCU read section opens. Its result
  // is ignored: the lookup below decides, and finds a null entry if the load didn't register the
  // family.
  if (!rcu_access_pointer(net_families[family]))
    (void)__request_module(true, "net-pf-%d", family);
  int err;
  rcu_read_lock();
  const net_proto_family *pf = rcu_dereference(net_families[family]);
  err = -EAFNOSUPPORT;
  // The module reference is taken inside the RCU section, while the table entry cannot vanish. It
  // then keeps the family's code loaded through pf->create, which runs outside RCU because it may
  // sleep.
  if (!pf || !try_module_get(pf->owner)) {
    rcu_read_unlock();
    goto out_release;
  }
  rcu_read_unlock();
  err = pf->create(n, sock, protocol, kern);
  if (err < 0)
    goto out_module_put;
  // The reference now moves from the family's module to the one that owns the ops, which may be a
  // different module. It lasts as long as the socket and is dropped in __sock_release. Taking the
  // second before dropping the first leaves no gap in which the code could be unloaded.
  if (!try_module_get(sock->ops->owner))
    goto out_module_busy;
  module_put(pf->owner);
  *res = sock;
  return 0;
out_module_busy:
  err = -EAFNOSUPPORT;
out_module_put:
  // With ops cleared, sock_release skips the protocol's release and the module_put. Neither would
  // be right here, since no reference on ops->owner is held on these paths.
  sock->ops = nullptr;
  module_put(pf->owner);
out_release:
  sock_release(sock);
  return err;
}

// Creates a socket on behalf of a user; the 0 tells the family so. The network namespace is fixed
// to init_net, whichever task calls.
int sock_create(int family, int type, int protocol, socket **res) {
  return __sock_create(&init_net, family, type, protocol, res, 0);
}

// The variant for sockets that the kernel itself uses: the caller picks the namespace, and the 1
// is passed on to the family's create function.
int sock_create_kern(net *n, int family, int type, int protocol, socket **res) {
  return __sock_create(n, family, type, protocol, res, 1);
}

// Wraps a socket in a file. On success the file owns the socket, and the last fput releases it
// through sock_close. On error the socket still belongs to the caller, who must call sock_release.
// The protocol name, or dname if given, becomes the dentry name that sockfs_xattr_get later
// reports.
file *sock_alloc_file(socket *sock, int flags, const char *dname) {
  if (!dname)
    dname = sock->sk ? sock->sk->prot->name : "";
  // The hash half is 0, as these dentries are never looked up by name; the length half is what
  // sockfs_xattr_get reads.
  hashlen_name name = {hashlen_create(0, static_cast<u32>(strlen(dname))), reinterpret_cast<const unsigned char *>(dname)};
  path p;
  p.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &name);
  if (!p.dentry)
    return ERR_PTR<file>(-ENOMEM);
  p.mnt = mntget(sock_mnt);
  d_instantiate(p.dentry, SOCK_INODE(sock));
  file *f = alloc_file(&p, FMODE_READ | FMODE_WRITE, &socket_file_ops);
  if (IS_ERR(f)) {
    // The inode stays: it is released with the socket.
    ihold(p.dentry->d_inode);
    path_put(&p);
    return f;
  }
  // Setting this hands over ownership: __sock_release now leaves the inode to the file. It comes
  // after the error check so that a failed socket still looks file-less to sock_release.
  sock->file = f;
  // Of the caller's flags, O_NONBLOCK alone is kept on the file. O_CLOEXEC belongs to the
  // descriptor and was dealt with by get_unused_fd_flags.
  f->f_flags = O_RDWR | (static_cast<u32>(flags) & O_NONBLOCK);
  f->private_data = sock;
  return f;
}

// Gives a socket a file and a descriptor. The number is reserved first, since that step can be
// undone with put_unused_fd. On error the caller still owns the socket, as sys_socket shows.
int sock_map_fd(socket *sock, int flags) {
  int fd = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (fd < 0)
    return fd;
  file *newfile = sock_alloc_file(sock, flags, nullptr);
  if (IS_ERR(newfile)) {
    put_unused_fd(static_cast<unsigned>(fd));
    return PTR_ERR<int>(newfile);
  }
  // Must be the last step. Once installed, the descriptor is visible to the other threads of the
  // process, and one of them may close it and free the socket at any moment.
  fd_install(static_cast<unsigned>(fd), newfile);
  return fd;
}

// Recognises a socket file by its operations table, not by inode type; this is what makes the cast
// of private_data valid. *err is written just on failure.
socket *sock_from_file(file *f, int *err) {
  if (f->f_op == &socket_file_ops)
    return static_cast<socket *>(f->private_data);
  *err = -ENOTSOCK;
  return nullptr;
}

// Looks a socket up with a full file reference. The caller owns that reference on success and
// gives it back with fput on sock->file; on failure nothing is held. *err is -EBADF for an empty
// descriptor and -ENOTSOCK for a file of another kind.
socket *sockfd_lookup(int fd, int *err) {
  file *f = fget(static_cast<unsigned>(fd));
  if (!f) {
    *err = -EBADF;
    return nullptr;
  }
  socket *sock = sock_from_file(f, err);
  if (!sock)
    fput(f);
  return sock;
}

namespace {

// The light lookup: no reference for a single-threaded table.
socket *sockfd_lookup_light(int fd, int *err, int *fput_needed) {
  struct fd f = fdget(static_cast<unsigned>(fd));
  *err = -EBADF;
  if (f.file) {
    socket *sock = sock_from_file(f.file, err);
    if (sock) {
      *fput_needed = f.flags;
      return sock;
    }
    fdput(f);
  }
  return nullptr;
}

void fput_light(file *f, int fput_needed) {
  if (fput_needed)
    fput(f);
}

// Holds a light socket lookup for one system call.
struct socket_ref {
  // The initialiser of sock also fills err and fput_needed, although both are declared after it.
  // That works because they have no initialisers of their own: adding one would run later and
  // overwrite what the lookup stored. err means something only while sock is null.
  socket *sock;
  int err;
  int fput_needed;
  explicit socket_ref(int fd) : sock(sockfd_lookup_light(fd, &err, &fput_needed)) {}
  ~socket_ref() {
    if (sock)
      fput_light(sock->file, fput_needed);
  }
  // A copy would drop the same file reference twice.
  socket_ref(const socket_ref &) = delete;
  socket_ref &operator=(const socket_ref &) = delete;
};

}  // namespace

// ---- Sending and receiving ------------------------------------------------------------

int sock_sendmsg(socket *sock, msghdr *msg) {
  int ret = sock->ops->sendmsg(sock, msg, iov_iter_count(&msg->msg_iter));
  BUG_ON(ret == -EIOCBQUEUED);
  return ret;
}

int sock_recvmsg_nosec(socket *sock, msghdr *msg, int flags) {
  return sock->ops->recvmsg(sock, msg, iov_iter_count(&msg->msg_iter), flags);
}

int sock_recvmsg(socket *sock, msghdr *msg, int flags) { return sock_recvmsg_nosec(sock, msg, flags); }

int kernel_sendmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t size) {
  // vec holds kernel addresses, so the iterator is marked ITER_KVEC and the protocol's copies
  // treat them as such. The caller still fills in the other fields of msg, such as name and flags.
  iov_iter_kvec(&msg->msg_iter, WRITE | ITER_KVEC, vec, num, size);
  return sock_sendmsg(sock, msg);
}

// For callers that already hold the lock of sk. Protocols without a locked variant go to
// sock_no_sendmsg_locked instead of the ordinary sendmsg.
int kernel_sendmsg_locked(struct sock *sk, msghdr *msg, kvec *vec, size_t num, size_t size) {
  socket *sock = sk->socket;
  if (!sock->ops->sendmsg_locked)
    return sock_no_sendmsg_locked(sk, msg, size);
  iov_iter_kvec(&msg->msg_iter, WRITE | ITER_KVEC, vec, num, size);
  return sock->ops->sendmsg_locked(sk, msg, iov_iter_count(&msg->msg_iter));
}

int kernel_recvmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t size, int flags) {
  // Kernel pointers take the place of user ones below this point. The guard restores the previous
  // state when it goes out of scope, so it has to live until the receive has returned.
  kernel_addressing guard;
  iov_iter_kvec(&msg->msg_iter, READ | ITER_KVEC, vec, num, size);
  int result = sock_recvmsg(sock, msg, flags);
  return result;
}

int sock_no_sendpage(socket *sock, page *pg, int offset, size_t size, int flags) {
  msghdr msg = {};
  msg.msg_flags = static_cast<unsigned int>(flags);
  char *kaddr = static_cast<char *>(kmap(pg));
  kvec iov = {kaddr + offset, size};
  int res = kernel_sendmsg(sock, &msg, &iov, 1, size);
  kunmap(pg);
  return res;
}

int kernel_sendpage(socket *sock, page *pg, int offset, size_t size, int flags) {
  if (sock->ops->sendpage)
    return static_cast<int>(sock->ops->sendpage(sock, pg, offset, size, flags));
  return sock_no_sendpage(sock, pg, offset, size, flags);
}

int kernel_sendpage_locked(struct sock *sk, page *pg, int offset, size_t size, int flags) {
  socket *sock = sk->socket;
  if (sock->ops->sendpage_locked)
    return sock->ops->sendpage_locked(sk, pg, offset, size, flags);
  return sock_no_sendpage_locked(sk, pg, offset, size, flags);
}

// ---- The socket file's operations -----------------------------------------------------

namespace {

// Turns a read on the file into a receive. Sockets have no position, so a nonzero offset fails
// with -ESPIPE, and a read of no bytes returns 0 at once instead of waiting for data.
ssize_t sock_read_iter(file_io_control *iocb, iov_iter *to) {
  file *f = iocb->ki_filp;
  socket *sock = static_cast<socket *>(f->private_data);
  if (iocb->ki_pos != 0)
    return -ESPIPE;
  if (!iov_iter_count(to))
    return 0;
  msghdr msg = {};
  // The message works on a copy of the caller's iterator. The copy is written back after the
  // receive, so that the caller sees how far it advanced.
  msg.msg_iter = *to;
  msg.msg_iocb = iocb;
  if ((f->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
    msg.msg_flags = MSG_DONTWAIT;
  ssize_t res = sock_recvmsg(sock, &msg, static_cast<int>(msg.msg_flags));
  *to = msg.msg_iter;
  return res;
}

ssize_t sock_write_iter(file_io_control *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  socket *sock = static_cast<socket *>(f->private_data);
  if (iocb->ki_pos != 0)
    return -ESPIPE;
  // Unlike a read, an empty write isn't cut short here: it goes to the protocol, for which a
  // message of no bytes can have a meaning.
  msghdr msg = {};
  msg.msg_iter = *from;
  msg.msg_iocb = iocb;
  if ((f->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
    msg.msg_flags = MSG_DONTWAIT;
  // On a sequenced-packet socket each write is a record of its own, so its end is marked here;
  // write has no flags through which a caller could ask for it.
  if (sock->type == SOCK_SEQPACKET)
    msg.msg_flags |= MSG_EOR;
  ssize_t res = sock_sendmsg(sock, &msg);
  *from = msg.msg_iter;
  return res;
}

constexpr unsigned int POLL_BUSY_LOOP = 0x8000;

// Reports readiness through the protocol's poll. For a socket with busy polling enabled it adds
// POLL_BUSY_LOOP to the result, which tells the poll or select loop that spinning is worthwhile. A
// pending signal turns this off, so that the task gets round to handling it.
unsigned int sock_poll(file *f, poll_table_struct *wait) {
  socket *sock = static_cast<socket *>(f->private_data);
  unsigned int busy_flag = 0;
  if (sock->sk && sock->sk->ll_usec && !signal_pending(current)) {
    busy_flag = POLL_BUSY_LOOP;
    // A caller asking for busy polling gets one pass on the socket's NAPI
    // context first (identifiers below 2 name no context).
    unsigned long key = wait ? wait->_key : ~0ul;
    if ((key & POLL_BUSY_LOOP) && sock->sk->napi_id >= 2)
      napi_busy_loop(sock->sk->napi_id, nullptr, nullptr);
  }
  return busy_flag | sock->ops->poll(f, sock, wait);
}

int sock_mmap(file *f, vm_area_struct *vma) {
  socket *sock = static_cast<socket *>(f->private_data);
  return sock->ops->mmap(f, sock, vma);
}

int sock_close(inode *in, file *) {
  // Passes the inode so that release runs under its lock, which keeps out a concurrent
  // sockfs_setattr while sk is being cleared.
  __sock_release(SOCKET_I(in), in);
  return 0;
}

int sock_fasync(int fd, file *filp, int on) {
  socket *sock = static_cast<socket *>(filp->private_data);
  struct sock *sk = sock->sk;
  if (!sk)
    return -EINVAL;
  // The list and the SOCK_FASYNC flag change together under the socket lock, so the flag is set
  // exactly when the list has entries. For example, when the last of two registered files leaves,
  // the list becomes null and the flag is cleared.
  sock_lock_guard owner(sk);
  fasync_helper(fd, filp, on, &sock->wq->async_list);
  if (!sock->wq->async_list)
    sock_reset_flag(sk, SOCK_FASYNC);
  else
    sock_set_flag(sk, SOCK_FASYNC);
  return 0;
}

ssize_t sock_sendpage(file *f, void *pg, int offset, size_t size, loff_t *, int more) {
  socket *sock = static_cast<socket *>(f->private_data);
  int flags = (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
  // The more argument already holds message flags from the splice code and is merged in unchanged.
  flags |= more;
  return kernel_sendpage(sock, static_cast<page *>(pg), offset, size, flags);
}

ssize_t sock_splice_read(file *f, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags) {
  socket *sock = static_cast<socket *>(f->private_data);
  if (!sock->ops->splice_read)
    return -EINVAL;
  return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

// The bridge, VLAN and DLCI hooks, each under its own mutex, which is also
// held across the hook's call.
template <typename Hook>
struct ioctl_hook {
  mutex lock;
  Hook *fn;
};
// The wait list head must point at itself to be empty, hence the use of the variable in its own
// initialiser. As the hooks are initialised statically, a module can install one at any time
// without a set-up call.
ioctl_hook<int(net *, unsigned int, void __user *)> br_ioctl = {{0, LIST_HEAD_INIT(br_ioctl.lock.wait_list)}, nullptr};
ioctl_hook<int(net *, void __user *)> vlan_ioctl = {{0, LIST_HEAD_INIT(vlan_ioctl.lock.wait_list)}, nullptr};
ioctl_hook<int(unsigned int, void __user *)> dlci_ioctl = {{0, LIST_HEAD_INIT(dlci_ioctl.lock.wait_list)}, nullptr};

// Loads the hook's module when nobody installed it, then calls it; -ENOPKG
// when it is still missing.
template <typename Hook, typename... Args>
long call_ioctl_hook(ioctl_hook<Hook> &h, const char *module_name, Args... args) {
  // This test, made without the mutex, decides only whether to load a module. The load must stay
  // outside the mutex, because the module installs its hook through set_ioctl_hook, which takes
  // the same lock and would wait forever.
  if (!h.fn)
    (void)__request_module(true, "%s", module_name);
  long err = -ENOPKG;
  mutex_guard guard(&h.lock);
  // Tested again under the mutex, since the hook may have been installed or removed in the
  // meantime.
  if (h.fn)
    err = h.fn(args...);
  return err;
}

// Installs a hook, or removes it when fn is null. As calls run under the same mutex, the old hook
// is no longer running when this returns, so a module can then be unloaded. A hook must not call
// this for itself, or it would block on its own lock.
template <typename Hook>
void set_ioctl_hook(ioctl_hook<Hook> &h, Hook *fn) {
  mutex_guard guard(&h.lock);
  h.fn = fn;
}

// The protocol gets the first chance. Its answer is final unless it is -ENOIOCTLCMD, meaning the
// command is unknown to it; then the device layer is asked. Any other error, -EINVAL included,
// goes straight back.
long sock_do_ioctl(net *n, socket *sock, unsigned int cmd, unsigned long arg) {
  int err = sock->ops->ioctl(sock, cmd, arg);
  if (err != -ENOIOCTLCMD)
    return err;
  return dev_ioctl(n, cmd, reinterpret_cast<void __user *>(arg));
}

long sock_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  socket *sock = static_cast<socket *>(f->private_data);
  struct sock *sk = sock->sk;
  net *n = sk ? sock_net(sk) : &init_net;
  void __user *argp = reinterpret_cast<void __user *>(arg);
  // Commands in these two ranges go to the device layer without asking the protocol, which thus
  // can't claim them.
  if ((cmd >= 0x89F0 && cmd <= 0x89FF) || (cmd >= 0x8B00 && cmd <= 0x8BFF))
    return dev_ioctl(n, cmd, argp);
  switch (cmd) {
    case 0x8004667C:  // set the owner process or group
    case 0x80047308: {
      int pid;
      if (copy_from_user(&pid, argp, sizeof(int)))
        return -EFAULT;
      // A negative number names a process group and gets negated later on. The smallest int has no
      // positive counterpart, so it is refused before that can overflow.
      if (pid == static_cast<int>(0x80000000))
        return -EINVAL;
      return f_setown(f, pid, 1);
    }
    case 0x4004667B:  // get the owner
    case 0x40047309: {
      int owner = f_getown(f);
      return copy_to_user(argp, &owner, sizeof(int)) ? -EFAULT : 0;
    }
    case 0x8940:
    case 0x8941:
    case 0x89A0:
    case 0x89A1:
      return call_ioctl_hook(br_ioctl, "bridge", n, cmd, argp);
    case 0x8982:
    case 0x8983:
      return call_ioctl_hook(vlan_ioctl, "8021q", n, argp);
    case 0x8980:
    case 0x8981:
      return call_ioctl_hook(dlci_ioctl, "dlci", cmd, argp);
    case 0x894C:  // a descriptor on the socket's network namespace
      if (!ns_capable(&init_user_ns, CAP_NET_ADMIN))
        return -EPERM;
      // Network namespaces cannot be opened as files here (no namespace file
      // system; get_net_ns_by_fd refuses likewise): there is no file to give.
      return -EOPNOTSUPP;
    default:
      return sock_do_ioctl(n, sock, cmd, arg);
  }
}

}  // namespace

const file_operations socket_file_ops = {
    .llseek = no_llseek,
    .read_iter = sock_read_iter,
    .write_iter = sock_write_iter,
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .release = sock_close,
    .fasync = sock_fasync,
    .sendpage = sock_sendpage,
    .splice_write = generic_splice_sendpage,
    .splice_read = sock_splice_read,
};

void brioctl_set(int (*hook)(net *, unsigned int, void __user *)) { set_ioctl_hook(br_ioctl, hook); }
void vlan_ioctl_set(int (*hook)(net *, void __user *)) { set_ioctl_hook(vlan_ioctl, hook); }
void dlci_ioctl_set(int (*hook)(unsigned int, void __user *)) { set_ioctl_hook(dlci_ioctl, hook); }

// Sends SIGPOLL or SIGURG to the files registered through sock_fasync. It returns -1 if there is
// no wait queue or nobody registered, and 0 otherwise, even when a flag suppressed the signal.
int sock_wake_async(socket_waitq *wq, int how, int band) {
  if (!wq || !wq->async_list)
    return -1;
  switch (how) {
    case SOCK_WAKE_WAITD:
      // Someone is already waiting for the data in a receive call, so a signal would be
      // superfluous.
      if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->async_flags))
        break;
      kill_fasync(&wq->async_list, SIGPOLL, band);
      break;
    case SOCK_WAKE_SPACE:
      // The signal goes out only if a sender had run out of space. Clearing the bit in the same
      // atomic step gives one signal per shortage, even if two wakers arrive together.
      if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->async_flags))
        break;
      kill_fasync(&wq->async_list, SIGPOLL, band);
      break;
    case SOCK_WAKE_IO:
      kill_fasync(&wq->async_list, SIGPOLL, band);
      break;
    case SOCK_WAKE_URG:
      kill_fasync(&wq->async_list, SIGURG, band);
      break;
  }
  return 0;
}

// ---- Addresses ----------------------------------------------------------------------------

int move_addr_to_kernel(void __user *uaddr, int ulen, sockaddr_storage *kaddr) {
  if (static_cast<unsigned int>(ulen) > sizeof(sockaddr_storage))
    return -EINVAL;
  if (ulen == 0)
    return 0;
  if (copy_from_user(kaddr, uaddr, static_cast<unsigned long>(ulen)))
    return -EFAULT;
  return 0;
}

// Copies an address out under the usual value-result rule: *ulen holds the buffer size on entry
// and the true length on return. With klen 16 and a buffer of 8, the user gets 8 bytes and reads
// back 16. A buffer size of 0 copies nothing but still reports the length.
int move_addr_to_user(sockaddr_storage *kaddr, int klen, void __user *uaddr, int __user *ulen) {
  BUG_ON(klen > static_cast<int>(sizeof(sockaddr_storage)));
  int len;
  if (copy_from_user(&len, ulen, sizeof(int)))
    return -EFAULT;
  if (len > klen)
    len = klen;
  if (len < 0)
    return -EINVAL;
  if (len && copy_to_user(uaddr, kaddr, static_cast<unsigned long>(len)))
    return -EFAULT;
  // The full length: the caller sees that the address was cut.
  if (copy_to_user(ulen, &klen, sizeof(int)))
    return -EFAULT;
  return 0;
}

// ---- The system calls -----------------------------------------------------------------------

namespace {
constexpr int SOCK_FLAGS = SOCK_CLOEXEC | SOCK_NONBLOCK;
// O_NONBLOCK and O_CLOEXEC share the two bits of the type word.
static_assert(SOCK_NONBLOCK == O_NONBLOCK && SOCK_CLOEXEC == O_CLOEXEC, "socket flags are file flags");
}  // namespace

// Splits the type word into the real type and the flag bits: SOCK_STREAM | SOCK_CLOEXEC gives type
// SOCK_STREAM and flags SOCK_CLOEXEC. Other high bits are refused before anything is allocated.
long sys_socket(int family, int type, int protocol) {
  int flags = type & ~SOCK_TYPE_MASK;
  if (flags & ~SOCK_FLAGS)
    return -EINVAL;
  type &= SOCK_TYPE_MASK;
  socket *sock;
  int retval = sock_create(family, type, protocol, &sock);
  if (retval < 0)
    return retval;
  // On success the descriptor is live and sock may already be closed by another thread, so it is
  // not touched again. On error ownership is still here, hence the release.
  retval = sock_map_fd(sock, flags & SOCK_FLAGS);
  if (retval < 0)
    sock_release(sock);
  return retval;
}

// Creates two sockets, connects them through the protocol and returns two descriptors. Steps that
// can fail come before the first fd_install, because an installed descriptor can't be taken back.
// What the error paths undo depends on ownership: a socket with a file goes by fput, one without
// by sock_release.
long sys_socketpair(int family, int type, int protocol, int __user *usockvec) {
  int flags = type & ~SOCK_TYPE_MASK;
  if (flags & ~SOCK_FLAGS)
    return -EINVAL;
  type &= SOCK_TYPE_MASK;
  socket *sock1, *sock2;
  int err = sock_create(family, type, protocol, &sock1);
  if (err < 0)
    return err;
  err = sock_create(family, type, protocol, &sock2);
  if (err < 0)
    goto out_release_1;
  err = sock1->ops->socketpair(sock1, sock2);
  if (err < 0)
    goto out_release_both;
  {
    int fd1 = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (fd1 < 0) {
      err = fd1;
      goto out_release_both;
    }
    int fd2 = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (fd2 < 0) {
      err = fd2;
      put_unused_fd(static_cast<unsigned>(fd1));
      goto out_release_both;
    }
    file *newfile1 = sock_alloc_file(sock1, flags, nullptr);
    if (IS_ERR(newfile1)) {
      err = PTR_ERR<int>(newfile1);
      put_unused_fd(static_cast<unsigned>(fd1));
      put_unused_fd(static_cast<unsigned>(fd2));
      goto out_release_both;
    }
    file *newfile2 = sock_alloc_file(sock2, flags, nullptr);
    if (IS_ERR(newfile2)) {
      err = PTR_ERR<int>(newfile2);
      // The first socket belongs to its file by now, so fput releases it, and only sock2 needs
      // sock_release. Jumping to out_release_both here would release sock1 twice.
      fput(newfile1);
      put_unused_fd(static_cast<unsigned>(fd1));
      put_unused_fd(static_cast<unsigned>(fd2));
      sock_release(sock2);
      return err;
    }
    int fds[2] = {fd1, fd2};
    // The numbers are written while both are merely reserved. If the copy fails, the files are
    // dropped and the process never had the descriptors.
    if (copy_to_user(usockvec, fds, sizeof(fds))) {
      fput(newfile1);
      fput(newfile2);
      put_unused_fd(static_cast<unsigned>(fd1));
      put_unused_fd(static_cast<unsigned>(fd2));
      return -EFAULT;
    }
    fd_install(static_cast<unsigned>(fd1), newfile1);
    fd_install(static_cast<unsigned>(fd2), newfile2);
    return 0;
  }
out_release_both:
  sock_release(sock2);
out_release_1:
  sock_release(sock1);
  return err;
}

long sys_bind(int fd, sockaddr __user *umyaddr, int addrlen) {
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  sockaddr_storage address;
  int err = move_addr_to_kernel(umyaddr, addrlen, &address);
  if (err < 0)
    return err;
  return s.sock->ops->bind(s.sock, reinterpret_cast<sockaddr *>(&address), addrlen);
}

long sys_listen(int fd, int backlog) {
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  net *n = s.sock->sk ? sock_net(s.sock->sk) : &init_net;
  unsigned int somaxconn = static_cast<unsigned int>(n->sysctl_somaxconn);
  // The comparison is unsigned, so a negative backlog counts as very large. With a limit of 128,
  // both 1000 and -1 become 128, while 5 stays as it is.
  if (static_cast<unsigned int>(backlog) > somaxconn)
    backlog = static_cast<int>(somaxconn);
  return s.sock->ops->listen(s.sock, backlog);
}

// Prepares the new socket, its descriptor and its file before asking the protocol for a
// connection, so that a shortage of these can't cost the caller a connection already taken from
// the queue.
long sys_accept4(int fd, sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen, int flags) {
  if (flags & ~SOCK_FLAGS)
    return -EINVAL;
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  socket *sock = s.sock;
  socket *newsock = sock_alloc();
  if (!newsock)
    return -ENFILE;
  newsock->type = sock->type;
  newsock->ops = sock->ops;
  // The listening socket already holds this module, so the count can be raised without a check.
  // The matching module_put is in __sock_release.
  __module_get(newsock->ops->owner);
  int newfd = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (newfd < 0) {
    sock_release(newsock);
    return newfd;
  }
  // The name comes from the listening socket, as the new one has no sk until accept has run. The
  // flags are the caller's own: O_NONBLOCK isn't inherited from the listener.
  file *newfile = sock_alloc_file(newsock, flags, sock->sk->prot->name);
  if (IS_ERR(newfile)) {
    put_unused_fd(static_cast<unsigned>(newfd));
    sock_release(newsock);
    return PTR_ERR(newfile);
  }
  // Whether to wait is decided by the listener's file flags, not by the flags argument, which
  // applies to the new socket.
  int err = sock->ops->accept(sock, newsock, static_cast<int>(sock->file->f_flags), false);
  if (err < 0)
    goto out_fd;
  if (upeer_sockaddr) {
    sockaddr_storage address;
    int len;
    if (newsock->ops->getname(newsock, reinterpret_cast<sockaddr *>(&address), &len, 2) < 0) {
      err = -ECONNABORTED;
      goto out_fd;
    }
    err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
    if (err < 0)
      goto out_fd;
  }
  fd_install(static_cast<unsigned>(newfd), newfile);
  return newfd;
out_fd:
  // newsock is released through its file here. A sock_release as well, as in the earlier error
  // paths, would be one too many.
  fput(newfile);
  put_unused_fd(static_cast<unsigned>(newfd));
  return err;
}

long sys_accept(int fd, sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen) {
  return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

long sys_connect(int fd, sockaddr __user *uservaddr, int addrlen) {
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  sockaddr_storage address;
  int err = move_addr_to_kernel(uservaddr, addrlen, &address);
  if (err < 0)
    return err;
  return s.sock->ops->connect(s.sock, reinterpret_cast<sockaddr *>(&address), addrlen,
                              static_cast<int>(s.sock->file->f_flags));
}

namespace {
// Shared body of getsockname and getpeername; peer picks the side, 0 for the local address and 1
// for the remote. The protocol sets len, and move_addr_to_user cuts the copy to the user's buffer.
long getname_call(int fd, sockaddr __user *usockaddr, int __user *usockaddr_len, int peer) {
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  sockaddr_storage address;
  int len = 0;
  int err = s.sock->ops->getname(s.sock, reinterpret_cast<sockaddr *>(&address), &len, peer);
  if (err)
    return err;
  return move_addr_to_user(&address, len, usockaddr, usockaddr_len);
}
}  // namespace

long sys_getsockname(int fd, sockaddr __user *usockaddr, int __user *usockaddr_len) {
  return getname_call(fd, usockaddr, usockaddr_len, 0);
}

long sys_getpeername(int fd, sockaddr __user *usockaddr, int __user *usockaddr_len) {
  return getname_call(fd, usockaddr, usockaddr_len, 1);
}

long sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags, sockaddr __user *addr, int addr_len) {
  msghdr msg = {};
  iovec iov;
  // Checks the user's range and makes it a one-entry iterator. This comes before the descriptor
  // lookup, so a bad buffer is reported ahead of a bad descriptor.
  int err = import_single_range(WRITE, buff, len, &iov, &msg.msg_iter);
  if (err)
    return err;
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  sockaddr_storage address;
  if (addr) {
    err = move_addr_to_kernel(addr, addr_len, &address);
    if (err < 0)
      return err;
    msg.msg_name = &address;
    msg.msg_namelen = addr_len;
  }
  // A non-blocking file makes the single call non-blocking; without it, the caller can still ask
  // for this through flags.
  if (s.sock->file->f_flags & O_NONBLOCK)
    flags |= MSG_DONTWAIT;
  msg.msg_flags = flags;
  return sock_sendmsg(s.sock, &msg);
}

long sys_send(int fd, void __user *buff, size_t len, unsigned int flags) {
  return sys_sendto(fd, buff, len, flags, nullptr, 0);
}

long sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, sockaddr __user *addr,
                  int __user *addr_len) {
  msghdr msg = {};
  iovec iov;
  int err = import_single_range(READ, ubuf, size, &iov, &msg.msg_iter);
  if (err)
    return err;
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  sockaddr_storage address;
  msg.msg_name = addr ? &address : nullptr;
  // Starts at 0, so that a protocol which reports no sender leaves an empty address;
  // move_addr_to_user then copies no bytes and returns a length of 0.
  msg.msg_namelen = 0;
  if (s.sock->file->f_flags & O_NONBLOCK)
    flags |= MSG_DONTWAIT;
  err = sock_recvmsg(s.sock, &msg, static_cast<int>(flags));
  if (err >= 0 && addr) {
    // If the address can't be delivered, the error replaces the byte count, although the data has
    // already been received.
    int err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
    if (err2 < 0)
      err = err2;
  }
  return err;
}

long sys_recv(int fd, void __user *ubuf, size_t size, unsigned int flags) {
  return sys_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}

long sys_setsockopt(int fd, int level, int optname, char __user *optval, int optlen) {
  if (optlen < 0)
    return -EINVAL;
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  // Options at SOL_SOCKET level are handled by the generic code for all families; other levels go
  // to the protocol.
  if (level == SOL_SOCKET)
    return sock_setsockopt(s.sock, level, optname, optval, static_cast<unsigned int>(optlen));
  return s.sock->ops->setsockopt(s.sock, level, optname, optval, static_cast<unsigned int>(optlen));
}

long sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen) {
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  if (level == SOL_SOCKET)
    return sock_getsockopt(s.sock, level, optname, optval, optlen);
  return s.sock->ops->getsockopt(s.sock, level, optname, optval, optlen);
}

long sys_shutdown(int fd, int how) {
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  return s.sock->ops->shutdown(s.sock, how);
}

// ---- The message calls ----------------------------------------------------------------------

namespace {

// Copies the user's header; on receive *save_addr keeps the user's address
// pointer, on send the address is copied into kmsg's buffer.
int copy_msghdr_from_user(msghdr *kmsg, user_msghdr __user *umsg, sockaddr __user **save_addr, iovec **iov) {
  user_msghdr msg;
  if (copy_from_user(&msg, umsg, sizeof(msg)))
    return -EFAULT;
  kmsg->msg_control = msg.msg_control;
  kmsg->msg_controllen = msg.msg_controllen;
  kmsg->msg_flags = msg.msg_flags;
  kmsg->msg_namelen = msg.msg_namelen;
  // Without an address the length means nothing, so it is cleared before the checks and a stray
  // negative value isn't an error.
  if (!msg.msg_name)
    kmsg->msg_namelen = 0;
  if (kmsg->msg_namelen < 0)
    return -EINVAL;
  // An overlong address is cut to the size of the kernel buffer rather than refused, so 200
  // becomes sizeof(sockaddr_storage). This bound is what keeps the copy below inside the buffer
  // that kmsg->msg_name points at.
  if (kmsg->msg_namelen > static_cast<int>(sizeof(sockaddr_storage)))
    kmsg->msg_namelen = sizeof(sockaddr_storage);
  if (save_addr)
    *save_addr = static_cast<sockaddr __user *>(msg.msg_name);
  if (msg.msg_name && kmsg->msg_namelen) {
    if (!save_addr) {
      int err = move_addr_to_kernel(msg.msg_name, kmsg->msg_namelen, static_cast<sockaddr_storage *>(kmsg->msg_name));
      if (err < 0)
        return err;
    }
  } else {
    kmsg->msg_name = nullptr;
    kmsg->msg_namelen = 0;
  }
  if (msg.msg_iovlen > UIO_MAXIOV)
    return -EMSGSIZE;
  kmsg->msg_iocb = nullptr;
  // save_addr doubles as the direction: callers that receive pass it, callers that send pass null.
  // *iov comes in as an array of UIO_FASTIOV entries on the caller's stack, so short vectors need
  // no allocation.
  return import_iovec(save_addr ? READ : WRITE, msg.msg_iov, static_cast<unsigned int>(msg.msg_iovlen), UIO_FASTIOV,
                      iov, &kmsg->msg_iter);
}

// The last destination of a sendmmsg batch, kept between messages. name_len must match before name
// is compared, so an impossible length marks it as empty.
struct used_address {
  sockaddr_storage name;
  unsigned int name_len;
};

// Sends one message for sendmsg and sendmmsg. It copies the header, address and control data into
// the kernel, then calls the protocol. allowed_msghdr_flags says which flags may come from the
// user's header: sendmsg passes 0, while a batch admits MSG_EOR per message.
long ___sys_sendmsg(socket *sock, user_msghdr __user *msg, msghdr *msg_sys, unsigned int flags,
                    used_address *used_address, unsigned int allowed_msghdr_flags) {
  sockaddr_storage address;
  iovec iovstack[UIO_FASTIOV], *iov = iovstack;
  alignas(8) unsigned char ctl[sizeof(cmsghdr) + 20];
  unsigned char *ctl_buf = ctl;
  int ctl_len;
  long err;
  msg_sys->msg_name = &address;
  err = copy_msghdr_from_user(msg_sys, msg, nullptr, &iov);
  if (err < 0)
    return err;
  err = -ENOBUFS;
  // The length is about to be narrowed to int; anything larger would turn negative and upset the
  // size test and the allocation below.
  if (msg_sys->msg_controllen > 0x7fffffff)
    goto out_freeiov;
  flags |= (msg_sys->msg_flags & allowed_msghdr_flags);
  ctl_len = static_cast<int>(msg_sys->msg_controllen);
  if (ctl_len) {
    // Small control data stays in the stack buffer. Larger data is allocated on the sock's
    // account, and must be returned with the same length through sock_kfree_s. A failed allocation
    // leaves err at the -ENOBUFS set above.
    if (static_cast<size_t>(ctl_len) > sizeof(ctl)) {
      ctl_buf = static_cast<unsigned char *>(sock_kmalloc(sock->sk, ctl_len, GFP_KERNEL));
      if (!ctl_buf)
        goto out_freeiov;
    }
    err = -EFAULT;
    if (copy_from_user(ctl_buf, msg_sys->msg_control, static_cast<unsigned long>(ctl_len)))
      goto out_freectl;
    msg_sys->msg_control = ctl_buf;
  }
  msg_sys->msg_flags = flags;
  if (sock->file->f_flags & O_NONBLOCK)
    msg_sys->msg_flags |= MSG_DONTWAIT;
  // A batch remembers the last address sent to; both paths end in the family.
  if (used_address && msg_sys->msg_name && used_address->name_len == static_cast<unsigned int>(msg_sys->msg_namelen) &&
      !memcmp(&used_address->name, msg_sys->msg_name, used_address->name_len)) {
    err = sock_sendmsg(sock, msg_sys);
    goto out_freectl;
  }
  err = sock_sendmsg(sock, msg_sys);
  if (used_address && err >= 0) {
    used_address->name_len = static_cast<unsigned int>(msg_sys->msg_namelen);
    if (msg_sys->msg_name)
      memcpy(&used_address->name, msg_sys->msg_name, used_address->name_len);
  }
out_freectl:
  if (ctl_buf != ctl)
    sock_kfree_s(sock->sk, ctl_buf, ctl_len);
out_freeiov:
  // Runs whether or not the stack array was enough, so it relies on import_iovec having left iov
  // as null in that case; the stack array itself must never reach kfree.
  kfree(iov);
  return err;
}

// Receives one message and writes the results back into the user's header: address, flags and the
// control length used. The header's own msg_flags are not an input here, as they are overwritten
// before the receive. On success the result is the byte count.
long ___sys_recvmsg(socket *sock, user_msghdr __user *msg, msghdr *msg_sys, unsigned int flags, int nosec) {
  iovec iovstack[UIO_FASTIOV], *iov = iovstack;
  sockaddr_storage addr;
  sockaddr __user *uaddr;
  msg_sys->msg_name = &addr;
  long err = copy_msghdr_from_user(msg_sys, msg, &uaddr, &iov);
  if (err < 0)
    return err;
  // Remembers where the control buffer began. The protocol moves msg_control forward as it writes,
  // and the distance gives the length reported below: 24 bytes written means msg_controllen
  // becomes 24.
  char __user *cmsg_ptr = static_cast<char __user *>(msg_sys->msg_control);
  msg_sys->msg_flags = flags & MSG_CMSG_CLOEXEC;
  msg_sys->msg_namelen = 0;
  if (sock->file->f_flags & O_NONBLOCK)
    flags |= MSG_DONTWAIT;
  err = (nosec ? sock_recvmsg_nosec : sock_recvmsg)(sock, msg_sys, static_cast<int>(flags));
  if (err < 0)
    goto out_freeiov;
  {
    // err is reused for the copies that follow, so the byte count is set aside and put back once
    // they have succeeded.
    long len = err;
    if (uaddr) {
      err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr, &msg->msg_namelen);
      if (err < 0)
        goto out_freeiov;
    }
    // The caller's close-on-exec bit stays in the flags it gets back.
    err = -EFAULT;
    if (copy_to_user(&msg->msg_flags, &msg_sys->msg_flags, sizeof(msg_sys->msg_flags)))
      goto out_freeiov;
    unsigned long used = static_cast<unsigned long>(static_cast<char __user *>(msg_sys->msg_control) - cmsg_ptr);
    if (copy_to_user(&msg->msg_controllen, &used, sizeof(used)))
      goto out_freeiov;
    err = len;
  }
out_freeiov:
  kfree(iov);
  return err;
}

}  // namespace

long __sys_sendmsg(int fd, user_msghdr __user *msg, unsigned int flags) {
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  msghdr msg_sys = {};
  return ___sys_sendmsg(s.sock, msg, &msg_sys, flags, nullptr, 0);
}

long sys_sendmsg(int fd, user_msghdr __user *msg, unsigned int flags) { return __sys_sendmsg(fd, msg, flags); }

// Sends up to vlen messages, at most UIO_MAXIOV, over one descriptor lookup. Once one message has
// gone out, the result is the number sent and a later error isn't reported; the caller notices by
// the count being lower than vlen.
int __sys_sendmmsg(int fd, mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags) {
  if (vlen > UIO_MAXIOV)
    vlen = UIO_MAXIOV;
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  used_address used;
  used.name_len = ~0u;  // no address has that length
  unsigned int datagrams = 0;
  long err = 0;
  mmsghdr __user *entry = mmsg;
  flags |= MSG_BATCH;
  while (datagrams < vlen) {
    // MSG_BATCH tells the protocol that more will follow. It is taken off the last message so that
    // nothing is held back waiting for another.
    if (datagrams == vlen - 1)
      flags &= ~MSG_BATCH;
    msghdr msg_sys = {};
    err = ___sys_sendmsg(s.sock, &entry->msg_hdr, &msg_sys, flags, &used, MSG_EOR);
    if (err < 0)
      break;
    unsigned int sent = static_cast<unsigned int>(err);
    if (copy_to_user(&entry->msg_len, &sent, sizeof(sent))) {
      err = -EFAULT;
      break;
    }
    ++entry;
    ++datagrams;
    if (iov_iter_count(&msg_sys.msg_iter))  // a partial send ends the batch
      break;
    cond_resched();
  }
  if (datagrams != 0)
    return static_cast<int>(datagrams);
  return static_cast<int>(err);
}

long sys_sendmmsg(int fd, mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags) {
  return __sys_sendmmsg(fd, mmsg, vlen, flags);
}

long __sys_recvmsg(int fd, user_msghdr __user *msg, unsigned int flags) {
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  msghdr msg_sys = {};
  return ___sys_recvmsg(s.sock, msg, &msg_sys, flags, 0);
}

long sys_recvmsg(int fd, user_msghdr __user *msg, unsigned int flags) { return __sys_recvmsg(fd, msg, flags); }

// Receives up to vlen messages and stops early on an error, on the timeout, on out-of-band data,
// or when MSG_WAITFORONE finds nothing more. The timeout is turned into an absolute end time at
// the start, so time spent on earlier messages counts against it.
int __sys_recvmmsg(int fd, mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags, timespec *timeout) {
  s64 end_time = 0;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000)
      return -EINVAL;
    end_time = static_cast<s64>(ktime_get()) + static_cast<s64>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
  }
  socket_ref s(fd);
  if (!s.sock)
    return s.err;
  // Picks up an error left on the socket, including one stored at the end of an earlier call to
  // this function, before waiting for new data.
  long err = sock_error(s.sock->sk);
  if (err)
    return static_cast<int>(err);
  unsigned int datagrams = 0;
  mmsghdr __user *entry = mmsg;
  while (datagrams < vlen) {
    msghdr msg_sys = {};
    err = ___sys_recvmsg(s.sock, &entry->msg_hdr, &msg_sys, flags & ~MSG_WAITFORONE, datagrams);
    if (err < 0)
      break;
    unsigned int got = static_cast<unsigned int>(err);
    if (copy_to_user(&entry->msg_len, &got, sizeof(got))) {
      err = -EFAULT;
      break;
    }
    err = 0;  // a byte count, not an error for the socket
    ++entry;
    ++datagrams;
    // The first message may be waited for; after that, the remaining ones are taken only if they
    // are already there.
    if (flags & MSG_WAITFORONE)
      flags |= MSG_DONTWAIT;
    if (timeout) {
      s64 left = end_time - static_cast<s64>(ktime_get());
      if (left < 0)
        left = 0;
      u32 nsec;
      // Hands the remaining time back in the caller's structure: 1,250,000,000 ns left becomes 1 s
      // and 250,000,000 ns. left was raised to 0 beforehand, since a negative value would turn
      // into a huge unsigned dividend.
      timeout->tv_sec = static_cast<s32>(div_u64_rem(static_cast<u64>(left), 1000000000, &nsec));
      timeout->tv_nsec = static_cast<s32>(nsec);
      if (left == 0)
        break;
    }
    if (msg_sys.msg_flags & MSG_OOB)
      break;
    cond_resched();
  }
  if (err == 0)
    return static_cast<int>(datagrams);
  if (datagrams == 0)
    return static_cast<int>(err);
  // Some were received: this error waits on the socket for the next call.
  if (err != -EAGAIN)
    s.sock->sk->err = static_cast<int>(-err);
  return static_cast<int>(datagrams);
}

long sys_recvmmsg(int fd, mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags, timespec __user *timeout) {
  if (!timeout)
    return __sys_recvmmsg(fd, mmsg, vlen, flags, nullptr);
  timespec ts;
  if (copy_from_user(&ts, timeout, sizeof(ts)))
    return -EFAULT;
  int datagrams = __sys_recvmmsg(fd, mmsg, vlen, flags, &ts);
  // The remaining time is copied back only if something was received. A failed copy replaces the
  // count with -EFAULT.
  if (datagrams > 0 && copy_to_user(timeout, &ts, sizeof(ts)))
    datagrams = -EFAULT;
  return datagrams;
}

// ---- The multiplexer --------------------------------------------------------------------

namespace {
constexpr int AL(int n) { return n * static_cast<int>(sizeof(unsigned long)); }
// The argument bytes of each call (entry 0 unused).
constexpr unsigned char nargs[21] = {0,     AL(3), AL(3), AL(3), AL(2), AL(3), AL(3), AL(3), AL(4), AL(4), AL(4),
                                     AL(6), AL(6), AL(2), AL(5), AL(5), AL(3), AL(3), AL(4), AL(5), AL(4)};
// The numbers are part of the user interface and also index nargs, so the order is fixed. A new
// call goes at the end, together with its nargs entry and the upper bound in sys_socketcall.
enum {
  SYS_SOCKET = 1, SYS_BIND, SYS_CONNECT, SYS_LISTEN, SYS_ACCEPT, SYS_GETSOCKNAME, SYS_GETPEERNAME, SYS_SOCKETPAIR,
  SYS_SEND, SYS_RECV, SYS_SENDTO, SYS_RECVFROM, SYS_SHUTDOWN, SYS_SETSOCKOPT, SYS_GETSOCKOPT, SYS_SENDMSG,
  SYS_RECVMSG, SYS_ACCEPT4, SYS_RECVMMSG, SYS_SENDMMSG
};
template <typename T>
T uptr(unsigned long v) {
  return reinterpret_cast<T>(v);
}
}  // namespace

// Old single entry point for the socket calls: call picks the operation and args points to its
// arguments in user memory. It copies just as many words as nargs gives for the call, then passes
// them on to the same functions that the separate system calls use.
long sys_socketcall(int call, unsigned long __user *args) {
  if (call < 1 || call > SYS_SENDMMSG)
    return -EINVAL;
  // A branch-free clamp, so that a mispredicted bound never loads beyond the table.
  unsigned int idx = static_cast<unsigned int>(call);
  // The comparison yields 1 or 0, and 0 minus that is a mask of all ones or all zeros. An index of
  // 20 stays 20; 21 would become 0, the unused entry, whose length is 0.
  idx &= 0u - static_cast<unsigned int>(idx < sizeof(nargs));
  unsigned int len = nargs[idx];
  if (len > sizeof(unsigned long) * 6)
    return -EINVAL;
  // Just the first len bytes get filled, so a case must not read past its count in nargs.
  // SYS_LISTEN, with two words, may use a0 and a1 but not a[2].
  unsigned long a[6];
  if (copy_from_user(a, args, len))
    return -EFAULT;
  unsigned long a0 = a[0], a1 = a[1];
  int fd = static_cast<int>(a0);
  switch (call) {
    case SYS_SOCKET:
      return sys_socket(static_cast<int>(a0), static_cast<int>(a1), static_cast<int>(a[2]));
    case SYS_BIND:
      return sys_bind(fd, uptr<sockaddr __user *>(a1), static_cast<int>(a[2]));
    case SYS_CONNECT:
      return sys_connect(fd, uptr<sockaddr __user *>(a1), static_cast<int>(a[2]));
    case SYS_LISTEN:
      return sys_listen(fd, static_cast<int>(a1));
    case SYS_ACCEPT:
      return sys_accept4(fd, uptr<sockaddr __user *>(a1), uptr<int __user *>(a[2]), 0);
    case SYS_GETSOCKNAME:
      return sys_getsockname(fd, uptr<sockaddr __user *>(a1), uptr<int __user *>(a[2]));
    case SYS_GETPEERNAME:
      return sys_getpeername(fd, uptr<sockaddr __user *>(a1), uptr<int __user *>(a[2]));
    case SYS_SOCKETPAIR:
      return sys_socketpair(static_cast<int>(a0), static_cast<int>(a1), static_cast<int>(a[2]), uptr<int __user *>(a[3]));
    case SYS_SEND:
      // send is sendto without an address, and recv below is treated alike.
      return sys_sendto(fd, uptr<void __user *>(a1), a[2], static_cast<unsigned int>(a[3]), nullptr, 0);
    case SYS_SENDTO:
      return sys_sendto(fd, uptr<void __user *>(a1), a[2], static_cast<unsigned int>(a[3]),
                        uptr<sockaddr __user *>(a[4]), static_cast<int>(a[5]));
    case SYS_RECV:
      return sys_recvfrom(fd, uptr<void __user *>(a1), a[2], static_cast<unsigned int>(a[3]), nullptr, nullptr);
    case SYS_RECVFROM:
      return sys_recvfrom(fd, uptr<void __user *>(a1), a[2], static_cast<unsigned int>(a[3]),
                          uptr<sockaddr __user *>(a[4]), uptr<int __user *>(a[5]));
    case SYS_SHUTDOWN:
      return sys_shutdown(fd, static_cast<int>(a1));
    case SYS_SETSOCKOPT:
      return sys_setsockopt(fd, static_cast<int>(a1), static_cast<int>(a[2]), uptr<char __user *>(a[3]),
                            static_cast<int>(a[4]));
    case SYS_GETSOCKOPT:
      return sys_getsockopt(fd, static_cast<int>(a1), static_cast<int>(a[2]), uptr<char __user *>(a[3]),
                            uptr<int __user *>(a[4]));
    case SYS_SENDMSG:
      return __sys_sendmsg(fd, uptr<user_msghdr __user *>(a1), static_cast<unsigned int>(a[2]));
    case SYS_SENDMMSG:
      return __sys_sendmmsg(fd, uptr<mmsghdr __user *>(a1), static_cast<unsigned int>(a[2]),
                            static_cast<unsigned int>(a[3]));
    case SYS_RECVMSG:
      return __sys_recvmsg(fd, uptr<user_msghdr __user *>(a1), static_cast<unsigned int>(a[2]));
    case SYS_RECVMMSG:
      return sys_recvmmsg(fd, uptr<mmsghdr __user *>(a1), static_cast<unsigned int>(a[2]),
                          static_cast<unsigned int>(a[3]), uptr<timespec __user *>(a[4]));
    case SYS_ACCEPT4:
      return sys_accept4(fd, uptr<sockaddr __user *>(a1), uptr<int __user *>(a[2]), static_cast<int>(a[3]));
  }
  return -EINVAL;
}

// ---- The in-kernel API ---------------------------------------------------------------------

int kernel_bind(socket *sock, sockaddr *addr, int addrlen) { return sock->ops->bind(sock, addr, addrlen); }
int kernel_listen(socket *sock, int backlog) { return sock->ops->listen(sock, backlog); }

// Accepts a connection for kernel use, with no file or descriptor. The caller owns *newsock and
// ends it with sock_release; on failure it is null.
int kernel_accept(socket *sock, socket **newsock, int flags) {
  struct sock *sk = sock->sk;
  int err = sock_create_lite(sk->family, static_cast<int>(sk->type), static_cast<int>(sk->protocol), newsock);
  if (err < 0)
    return err;
  err = sock->ops->accept(sock, *newsock, flags, true);
  if (err < 0) {
    // ops is still null at this point, so the release just frees the bare socket and touches no
    // module count. That is why ops is set after accept has succeeded.
    sock_release(*newsock);
    *newsock = nullptr;
    return err;
  }
  (*newsock)->ops = sock->ops;
  __module_get((*newsock)->ops->owner);
  return err;
}

int kernel_connect(socket *sock, sockaddr *addr, int addrlen, int flags) {
  return sock->ops->connect(sock, addr, addrlen, flags);
}
int kernel_getsockname(socket *sock, sockaddr *addr, int *addrlen) { return sock->ops->getname(sock, addr, addrlen, 0); }
int kernel_getpeername(socket *sock, sockaddr *addr, int *addrlen) { return sock->ops->getname(sock, addr, addrlen, 1); }
int kernel_sock_shutdown(socket *sock, int how) { return sock->ops->shutdown(sock, how); }

int kernel_getsockopt(socket *sock, int level, int optname, char *optval, int *optlen) {
  // The option functions expect user pointers, while optval and optlen are kernel ones here. The
  // guard makes their copies accept these until the function returns.
  kernel_addressing guard;
  int err = level == SOL_SOCKET ? sock_getsockopt(sock, level, optname, optval, optlen)
                                : sock->ops->getsockopt(sock, level, optname, optval, optlen);
  return err;
}

int kernel_setsockopt(socket *sock, int level, int optname, char *optval, unsigned int optlen) {
  kernel_addressing guard;
  int err = level == SOL_SOCKET ? sock_setsockopt(sock, level, optname, optval, optlen)
                                : sock->ops->setsockopt(sock, level, optname, optval, optlen);
  return err;
}

int kernel_sock_ioctl(socket *sock, int cmd, unsigned long arg) {
  kernel_addressing guard;
  int err = static_cast<int>(sock->ops->ioctl(sock, static_cast<unsigned int>(cmd), arg));
  return err;
}

// Gives the bytes of IP header, options included, that the socket puts on a packet. An IPv4 socket
// with 12 bytes of options yields 20 + 12 = 32, and an IPv6 one without options 40. No sock or
// another family gives 0.
u32 kernel_sock_ip_overhead(struct sock *sk) {
  if (!sk)
    return 0;
  switch (sk->family) {
    case AF_INET: {
      // The options can be replaced while this runs, so the pointer is read and followed inside
      // one RCU section. The result is a plain number and stays usable afterwards, though it may
      // be out of date.
      rcu_read_guard rcu;
      const ip_options_rcu *opt = rcu_dereference(inet_sk(sk)->inet_opt);
      u32 overhead = 20 + (opt ? opt->opt.optlen : 0);
      return overhead;
    }
    case AF_INET6: {
      rcu_read_guard rcu;
      const ipv6_txoptions *opt = rcu_dereference(inet6_sk(sk)->opt);
      return 40 + (opt ? opt->opt_flen + opt->opt_nflen : 0u);
    }
  }
  return 0;
}

// ---- Start-up ----------------------------------------------------------------------------------

int sock_init() {
  int err = net_sysctl_init();
  if (err)
    return err;
  skb_init();
  sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_alloc), 0,
                                        SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once);
  if (!sock_inode_cachep)
    return -ENOMEM;
  err = register_filesystem(&sock_fs_type);
  if (err)
    goto out_cache;
  sock_mnt = kern_mount_data(&sock_fs_type, nullptr);
  if (IS_ERR(sock_mnt)) {
    err = PTR_ERR<int>(sock_mnt);
    // The error pointer is replaced by null, so that no later code mistakes it for a mount.
    sock_mnt = nullptr;
    goto out_mount;
  }
  // The packet-hook core registers its per-namespace operations at its own
  // initcall level.
  return 0;
out_mount:
  unregister_filesystem(&sock_fs_type);
out_cache:
  kmem_cache_destroy(sock_inode_cachep);
  sock_inode_cachep = nullptr;
  return err;
}

namespace {
[[maybe_unused]] int __init sock_init_call() { return sock_init(); }
core_initcall(sock_init_call);
}  // namespace

}  // namespace zavik
