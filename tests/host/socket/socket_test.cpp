// The socket layer through its system calls on a fake family and protocol:
// creation flags and families, the address rules, socket files, the
// multiplexer, socket-level options, memory accounting, the batched message
// calls, passed files and credentials, the error queue, the filter attach
// options and the per-namespace sysctl root.
#include <gtest/gtest.h>

#include <deque>
#include <host/fs.h>
#include <host/printk.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/sysctl_net.h>
#include <string.h>
#include <string>
#include <vector>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/filter.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/net.h>
#include <zavik/proc_fs.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
#include <zavik/stat.h>
#include <zavik/sysctl.h>
#include <zavik/syscalls.h>
#include <zavik/time.h>
#include <zavik/uio.h>
#include <zavik/slab.h>

#include "socket_support.h"

namespace zavik {
int net_ns_init();
ZAVIK_ASM_LINKAGE long sys_pread64(unsigned int fd, char __user *buf, size_t count, unsigned long, unsigned long high,
                                   unsigned long low);
ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count);
}  // namespace zavik

using namespace zavik;

namespace {

constexpr int FAKE_FAMILY = 30;
constexpr int SEND_FAILS_AT = 99;  // a send of this many bytes fails

// sk has to stay the first member: the callbacks cast a struct sock pointer to fake_sock, and
// sk_alloc reserves the space behind it from fake_proto.obj_size.
struct fake_sock {
  struct sock sk;
  int backlog;
  int binds;
  bool destroyed;
};

// What the fake protocol's receive returns next: bytes, or an error.
std::deque<int> recv_script;
// Counts every entry into fake_recvmsg, also one that finds the script empty, so a test can prove
// that a call never got as far as the protocol.
int recv_calls;
// Not reset between tests, unlike recv_calls, so a test compares it with a value read beforehand.
int fake_destroyed;

// Orphans the record before dropping its reference, because the put may be the last one and free
// it. A packet still in flight keeps the record alive past this point. A socket without a record
// is left alone.
int fake_release(socket *s) {
  if (struct sock *sk = s->sk) {
    sock_orphan(sk);
    sock_put(sk);
  }
  return 0;
}
int fake_bind(socket *s, sockaddr *, int) {
  reinterpret_cast<fake_sock *>(s->sk)->binds++;
  return 0;
}
// Fills exactly 16 bytes with a pattern that is not zero, so a caller with a zeroed buffer can
// tell copied bytes from untouched ones.
int fake_getname(socket *, sockaddr *addr, int *len, int) {
  ::memset(addr, 0x5a, 16);
  *len = 16;
  return 0;
}
int fake_listen(socket *s, int backlog) {
  reinterpret_cast<fake_sock *>(s->sk)->backlog = backlog;
  return 0;
}
// This code tells the socket layer that the protocol does not know the request, which then goes on
// to dev_ioctl; the host half of that answers -ENOTTY.
int fake_ioctl(socket *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }
// The family in the ops table, not the one the socket was created with, picks the control-message
// parser: AF_UNIX goes through __scm_send, which can take files and credentials, the rest through
// sock_cmsg_send. A good send claims the full length. The failing length is tested first, before
// any reference is taken.
int fake_sendmsg(socket *s, msghdr *m, size_t len) {
  if (len == SEND_FAILS_AT)
    return -EPIPE;
  if (s->ops->family == AF_UNIX) {
    scm_cookie scm = {};
    int err = __scm_send(s, m, &scm);
    if (err)
      return err;
    // Nobody receives the message, so the references __scm_send took are given back here.
    // PassingDescriptorsHasALimit relies on this when it counts the file's references at its end.
    put_pid(scm.pid);
    __scm_destroy(&scm);
  } else {
    sockcm_cookie sockc = {};
    int err = sock_cmsg_send(s->sk, m, &sockc);
    if (err)
      return err;
  }
  // Consumes the segment as a real copy would; the bytes themselves are never read.
  iov_iter_advance(&m->msg_iter, len);
  return static_cast<int>(len);
}
// Each call uses up one script entry: a negative one is returned as the error, another one is a
// byte count cut to the caller's length. With a 64-byte segment, 7 gives 7 bytes and 100 would
// give 64. An empty script acts as a socket with nothing to read.
int fake_recvmsg(socket *, msghdr *m, size_t len, int) {
  recv_calls++;
  if (recv_script.empty())
    return -EAGAIN;
  int r = recv_script.front();
  recv_script.pop_front();
  if (r < 0)
    return r;
  std::vector<char> data(static_cast<size_t>(r), 'x');
  size_t n = static_cast<size_t>(r) < len ? static_cast<size_t>(r) : len;
  return static_cast<int>(copy_to_iter(data.data(), n, &m->msg_iter));
}
unsigned int fake_poll(file *, socket *, poll_table_struct *) { return 0; }

// The two tables built from this differ only in family, which is what fake_sendmsg branches on.
// Operations that the tests do not exercise get the sock_no_ handlers.
proto_ops make_ops(int family) {
  proto_ops o{};
  o.family = family;
  o.release = fake_release;
  o.bind = fake_bind;
  o.connect = sock_no_connect;
  o.socketpair = sock_no_socketpair;
  o.accept = sock_no_accept;
  o.getname = fake_getname;
  o.poll = fake_poll;
  o.ioctl = fake_ioctl;
  o.listen = fake_listen;
  o.shutdown = sock_no_shutdown;
  o.setsockopt = sock_no_setsockopt;
  o.getsockopt = sock_no_getsockopt;
  o.sendmsg = fake_sendmsg;
  o.recvmsg = fake_recvmsg;
  o.mmap = sock_no_mmap;
  return o;
}
proto_ops fake_ops = make_ops(FAKE_FAMILY);
proto_ops fake_local_ops = make_ops(AF_UNIX);

proto fake_proto;

void fake_destruct(struct sock *) { fake_destroyed++; }

// The protocol argument doubles as a switch: AF_UNIX selects the table whose sends parse passed
// files and credentials, while the socket is still created under FAKE_FAMILY. The destruct hook
// lets tests see when the record itself goes away, which can be later than the close.
int fake_create(net *n, socket *s, int protocol, int kern) {
  struct sock *sk = sk_alloc(n, FAKE_FAMILY, GFP_KERNEL, &fake_proto, kern);
  if (!sk)
    return -ENOMEM;
  s->ops = protocol == AF_UNIX ? &fake_local_ops : &fake_ops;
  sock_init_data(s, sk);
  sk->protocol = static_cast<u32>(protocol) & 0xff;
  sk->destruct = fake_destruct;
  return 0;
}
const net_proto_family fake_family = {FAKE_FAMILY, fake_create, nullptr};

vfsmount *proc_mnt;

class Sockets : public ::testing::Test {
 protected:
  // Runs once, and what it registers stays for the whole suite. The order matters: the caches and
  // file systems come before the proc mount, the task has its identity before sockets are set up,
  // and the protocol is registered before the family whose create function allocates from it.
  static void SetUpTestSuite() {
    radix_tree_init();
    dcache_init_early();
    inode_init_early();
    host::fs_setup();
    vfs_caches_init();
    proc_root_init();
    file_system_type *type = get_fs_type("proc");
    proc_mnt = kern_mount_data(type, nullptr);
    put_filesystem(type);
    host::socket_test_identity();
    ASSERT_EQ(sock_init(), 0);
    ASSERT_EQ(net_ns_init(), 0);
    ::strcpy(fake_proto.name, "FAKE");
    // Must be set before proto_register. With a smaller size, backlog, binds and destroyed would
    // lie outside the allocated record.
    fake_proto.obj_size = sizeof(fake_sock);
    ASSERT_EQ(proto_register(&fake_proto, 1), 0);
    ASSERT_EQ(sock_register(&fake_family), 0);
  }
  // Drops script entries and reduced capabilities that an earlier test may have left behind, as a
  // failed ASSERT returns before the test's own cleanup.
  void SetUp() override {
    host::fs_cred.caps = ~0ull;
    recv_script.clear();
    recv_calls = 0;
    host::reset_printk();
  }
  void TearDown() override {
    host::fs_cred.caps = ~0ull;
    // Closing a descriptor can leave the final release of the file to task work; running it here
    // keeps that release from happening in the middle of the next test.
    host::run_task_work();
  }
  static int make(int type = SOCK_DGRAM, int protocol = 0) {
    return static_cast<int>(sys_socket(FAKE_FAMILY, type, protocol));
  }
  // The returned pointer is borrowed: the reference taken by the lookup is dropped before
  // returning. It stays valid while the descriptor is open, or while something else, such as a
  // packet in flight, holds the record.
  static struct sock *sk_of(int fd) {
    int err;
    socket *s = sockfd_lookup(fd, &err);
    EXPECT_NE(s, nullptr);
    struct sock *sk = s->sk;
    fput(s->file);
    return sk;
  }
};

// A full set with one bit cleared: for cap 3 the bit is 0x8 and the result ends in f7. Assigning
// it replaces the whole set, so a capability removed earlier comes back.
u64 caps_without(int cap) { return ~0ull & ~(1ull << cap); }

TEST_F(Sockets, CreationFlagsAndFamilies) {
  // The argument carries type 2 in its low bits and the close-on-exec request in 0x80000. The
  // checks below show both parts taken apart again, with 2 being SOCK_STREAM here.
  int fd = make(0x80002);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(get_close_on_exec(static_cast<unsigned int>(fd)));
  EXPECT_EQ(sk_of(fd)->type, static_cast<u32>(SOCK_STREAM));
  int fd2 = make(SOCK_DGRAM | SOCK_NONBLOCK);
  ASSERT_GE(fd2, 0);
  EXPECT_FALSE(get_close_on_exec(static_cast<unsigned int>(fd2)));
  file *f2 = fget(static_cast<unsigned>(fd2));
  EXPECT_TRUE(f2->f_flags & O_NONBLOCK);
  fput(f2);
  // A flag bit outside the accepted ones fails just like a type out of range, even though the type
  // beside it is valid.
  EXPECT_EQ(make(0x40002), -EINVAL);
  EXPECT_EQ(make(11), -EINVAL);
  // 44 and -1 lie outside the family table. 31 lies inside it but is empty, so the loader is asked
  // for net-pf-31; the hook refuses, and the result is the same error.
  EXPECT_EQ(sys_socket(44, SOCK_DGRAM, 0), -EAFNOSUPPORT);
  EXPECT_EQ(sys_socket(-1, SOCK_DGRAM, 0), -EAFNOSUPPORT);
  EXPECT_EQ(sys_socket(31, SOCK_DGRAM, 0), -EAFNOSUPPORT);  // registered by nobody, even after the request
  EXPECT_EQ(host::last_module_request(), "net-pf-31");
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd2)), 0);
  net_proto_family big = {44, fake_create, nullptr};
  // A number beyond the table and a slot already taken give different errors.
  EXPECT_EQ(sock_register(&big), -ENOBUFS);
  EXPECT_EQ(sock_register(&fake_family), -EEXIST);
}

TEST_F(Sockets, AddressesListenAndFileCalls) {
  int fd = make();
  ASSERT_GE(fd, 0);
  char addr[200] = {};
  // The longest address accepted is 128 bytes. Both bad lengths are refused before the protocol is
  // called, which is why binds ends at 2 after four calls. A length of 0 is passed on.
  EXPECT_EQ(sys_bind(fd, reinterpret_cast<sockaddr *>(addr), 129), -EINVAL);
  EXPECT_EQ(sys_bind(fd, reinterpret_cast<sockaddr *>(addr), -1), -EINVAL);
  EXPECT_EQ(sys_bind(fd, reinterpret_cast<sockaddr *>(addr), 128), 0);
  EXPECT_EQ(sys_bind(fd, reinterpret_cast<sockaddr *>(addr), 0), 0);
  EXPECT_EQ(reinterpret_cast<fake_sock *>(sk_of(fd))->binds, 2);
  // The backlog is capped as an unsigned number, so -1 is the largest value and becomes
  // sysctl_somaxconn, while the 5 below passes unchanged.
  EXPECT_EQ(sys_listen(fd, -1), 0);
  EXPECT_EQ(reinterpret_cast<fake_sock *>(sk_of(fd))->backlog, init_net.sysctl_somaxconn);
  EXPECT_EQ(sys_listen(fd, 5), 0);
  EXPECT_EQ(reinterpret_cast<fake_sock *>(sk_of(fd))->backlog, 5);
  // A 4-byte buffer gets 4 bytes and learns the full length.
  unsigned char name[8] = {};
  int len = 4;
  EXPECT_EQ(sys_getsockname(fd, reinterpret_cast<sockaddr *>(name), &len), 0);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(name[3], 0x5a);
  EXPECT_EQ(name[4], 0);
  len = -1;
  EXPECT_EQ(sys_getpeername(fd, reinterpret_cast<sockaddr *>(name), &len), -EINVAL);
  // Reading nothing never reaches the protocol; positions are refused.
  char buf[4];
  EXPECT_EQ(sys_read(static_cast<unsigned>(fd), buf, 0), 0);
  EXPECT_EQ(recv_calls, 0);
  EXPECT_EQ(sys_pread64(static_cast<unsigned>(fd), buf, 4, 0, 0, 0), -ESPIPE);
  EXPECT_EQ(sys_bind(12345, reinterpret_cast<sockaddr *>(addr), 0), -EBADF);
  // The dentry name and the unknown ioctl falling through to the devices.
  file *f = fget(static_cast<unsigned>(fd));
  char path[64];
  // The name is built on demand. It must be read through the returned pointer, which need not be
  // the start of the buffer.
  char *p = f->f_path.dentry->d_op->d_dname(f->f_path.dentry, path, sizeof(path));
  EXPECT_EQ(std::string(p), "socket:[" + std::to_string(f->f_inode->i_ino) + "]");
  EXPECT_EQ(f->f_path.dentry->d_sb->s_magic, SOCKFS_MAGIC);
  EXPECT_EQ(f->f_inode->i_mode, S_IFSOCK | 0777);
  EXPECT_EQ(f->f_op->unlocked_ioctl(f, 0x1234, 0), -ENOTTY);
  fput(f);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
}

TEST_F(Sockets, SocketcallMultiplexes) {
  unsigned long args[6] = {FAKE_FAMILY, SOCK_DGRAM, 0};
  EXPECT_EQ(sys_socketcall(0, args), -EINVAL);
  EXPECT_EQ(sys_socketcall(21, args), -EINVAL);
  long fd = sys_socketcall(1, args);
  ASSERT_GE(fd, 0);
  // Arguments travel as unsigned longs and are narrowed to int by the call, so this arrives as a
  // backlog of -1 and is capped to 128. Call numbers outside 1 to 20 were refused above.
  unsigned long listen_args[2] = {static_cast<unsigned long>(fd), static_cast<unsigned long>(-1)};
  EXPECT_EQ(sys_socketcall(4, listen_args), 0);
  EXPECT_EQ(reinterpret_cast<fake_sock *>(sk_of(static_cast<int>(fd)))->backlog, 128);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
}

// ---- Options ---------------------------------------------------------------------

int setint(int fd, int name, int v) { return static_cast<int>(sys_setsockopt(fd, SOL_SOCKET, name, reinterpret_cast<char *>(&v), sizeof(v))); }
// Value and error share the return value, so a caller has to know which to expect. The odd
// starting value shows up in the result if a getter reports success without writing anything.
int getint(int fd, int name, int *len_out = nullptr) {
  int v = -12345, len = sizeof(v);
  long err = sys_getsockopt(fd, SOL_SOCKET, name, reinterpret_cast<char *>(&v), &len);
  if (len_out)
    *len_out = len;
  return err ? static_cast<int>(err) : v;
}
// The zavik:: prefix keeps the type apart from a timeval of the host's C library, which may have
// another layout.
int settime(int fd, int name, s32 sec, s32 usec) {
  zavik::timeval tv = {sec, usec};
  return static_cast<int>(sys_setsockopt(fd, SOL_SOCKET, name, reinterpret_cast<char *>(&tv), sizeof(tv)));
}

// A request is capped, doubled and then raised to a floor: 1000 doubles to 2000 and is lifted to
// 2240, 2000 gives 4000, and 10000000 is cut to 163840 and gives 327680. Option 33 goes past the
// cap, so 1000000 gives 2000000.
TEST_F(Sockets, BufferSizesAreDoubledCappedAndFloored) {
  int fd = make();
  struct {
    int name, value, expect;
  } cases[] = {
      {0x1002, 1000, 2240},        {0x1002, 2000, 4000},       {0x1002, 10000000, 327680},
      {0x1001, 100, 4480},         {0x1001, 100000, 200000},   {31, 0x40000000, 4480},  // doubled is negative
      {33, 1000000, 2000000},      {0x1002, -1, 327680},       // negative: capped as unsigned
  };
  for (auto &c : cases) {
    EXPECT_EQ(setint(fd, c.name, c.value), 0);
    // 31 and 33 set the same sizes as 0x1001 and 0x1002, so their effect is read back through
    // those two.
    EXPECT_EQ(getint(fd, c.name == 31 ? 0x1001 : c.name == 33 ? 0x1002 : c.name), c.expect) << c.name << " " << c.value;
  }
  // Without the capability option 31 is refused outright, while option 12 still takes values up to
  // 6. A negative value counts as out of that range, not as a low priority.
  host::fs_cred.caps = caps_without(CAP_NET_ADMIN);
  EXPECT_EQ(setint(fd, 31, 1), -EPERM);
  EXPECT_EQ(setint(fd, 12, 7), -EPERM);  // priority 7 needs the capability
  EXPECT_EQ(setint(fd, 12, -1), -EPERM);
  EXPECT_EQ(setint(fd, 12, 6), 0);
  EXPECT_EQ(getint(fd, 12), 6);
  sys_close(static_cast<unsigned>(fd));
}

// Times are kept in ticks of 10 ms and rounded up, so 1 microsecond becomes 1 tick and not 0,
// which would mean no waiting. 2.5 s is 250 ticks. Microseconds must lie in 0 to 999999, and a
// time of zero means waiting without limit.
TEST_F(Sockets, TimeoutsAndTheirMessage) {
  int fd = make();
  struct sock *sk = sk_of(fd);
  EXPECT_EQ(settime(fd, 0x1006, 0, 1), 0);
  EXPECT_EQ(sk->rcvtimeo, 1);
  EXPECT_EQ(settime(fd, 0x1006, 2, 500000), 0);
  EXPECT_EQ(sk->rcvtimeo, 250);
  EXPECT_EQ(settime(fd, 0x1006, 0, 1000000), -EDOM);
  EXPECT_EQ(settime(fd, 0x1006, 0, -1), -EDOM);
  EXPECT_EQ(settime(fd, 0x1006, 0, 0), 0);
  EXPECT_EQ(sk->rcvtimeo, MAX_SCHEDULE_TIMEOUT_SOCK);
  EXPECT_EQ(settime(fd, 0x1005, 21474835, 0), 0);  // too long to count in ticks
  EXPECT_EQ(sk->sndtimeo, MAX_SCHEDULE_TIMEOUT_SOCK);
  // The largest count of seconds still converted: 21474834 * 100 is 2147483400 ticks. One second
  // more is treated as no limit.
  EXPECT_EQ(settime(fd, 0x1005, 21474834, 0), 0);
  EXPECT_EQ(sk->sndtimeo, 2147483400L);
  host::reset_printk();
  // Negative seconds are accepted with a logged message and mean no waiting, the opposite of the
  // zero time above. The log was emptied just before, so the text found must come from this call.
  EXPECT_EQ(settime(fd, 0x1006, -1, 0), 0);
  EXPECT_EQ(sk->rcvtimeo, 0);
  EXPECT_NE(host::printk_text().find("tries to set negative timeout"), std::string::npos);
  // Read back: 250 ticks are 2.5 s.
  settime(fd, 0x1006, 2, 500000);
  zavik::timeval tv = {};
  int len = sizeof(tv);
  EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, 0x1006, reinterpret_cast<char *>(&tv), &len), 0);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  EXPECT_EQ(settime(fd, 0x1006, 0, 0) + 0, 0);
  len = 4;
  EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, 0x1006, reinterpret_cast<char *>(&tv), 4), -EINVAL);
  sys_close(static_cast<unsigned>(fd));
}

TEST_F(Sockets, GettersAndTheirLengthRules) {
  int fd = make(SOCK_DGRAM, 17);
  struct sock *sk = sk_of(fd);
  // Both errors are planted directly in the record. Reading the option clears what it returns, and
  // the soft error shows only once the hard one is gone.
  sk->err = 5;
  sk->err_soft = 7;
  EXPECT_EQ(getint(fd, 0x1007), 5);  // once
  EXPECT_EQ(getint(fd, 0x1007), 7);  // then the soft error once
  EXPECT_EQ(getint(fd, 0x1007), 0);
  EXPECT_EQ(getint(fd, 0x1008), SOCK_DGRAM);
  EXPECT_EQ(getint(fd, 0x1028), 17);
  EXPECT_EQ(getint(fd, 0x1029), FAKE_FAMILY);
  EXPECT_EQ(getint(fd, 48), 64);
  EXPECT_EQ(getint(fd, 0x1003), 1);
  EXPECT_EQ(getint(fd, 999), -ENOPROTOOPT);
  // Option 0x1008 was readable above but cannot be set, and that is reported like an unknown
  // option.
  EXPECT_EQ(setint(fd, 0x1008, 1), -ENOPROTOOPT);
  // A 1-byte read of an int is its most significant byte on this system.
  setint(fd, 0x1004, 0x01020304);
  unsigned char b = 0;
  int len = 1;
  EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, 0x1004, reinterpret_cast<char *>(&b), &len), 0);
  EXPECT_EQ(len, 1);
  // The expected byte is taken from an int in memory, so the check holds for whichever byte order
  // the test runs with.
  int v = 0x01020304;
  EXPECT_EQ(b, *reinterpret_cast<unsigned char *>(&v));
  // The cookie: 8 bytes, the same each time, refused into 4.
  u64 cookie = 0, again = 0;
  len = 8;
  EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, 57, reinterpret_cast<char *>(&cookie), &len), 0);
  EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, 57, reinterpret_cast<char *>(&again), &len), 0);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(cookie, again);
  len = 4;
  EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, 57, reinterpret_cast<char *>(&cookie), &len), -EINVAL);
  // Linger in ticks; no peer credentials: -1 ids.
  struct {
    s32 on, secs;
  } ling = {1, 30};
  // 30 seconds at 100 ticks per second are stored as 3000.
  EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, 0x80, reinterpret_cast<char *>(&ling), sizeof(ling)), 0);
  EXPECT_EQ(sk->lingertime, 3000u);
  ucred peer = {};
  // The length goes both ways: 100 offered comes back as the 12 bytes of the three ids. peer
  // starts as zeros, so the uid of all ones proves that the call wrote it.
  len = 100;
  EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, 18, reinterpret_cast<char *>(&peer), &len), 0);
  EXPECT_EQ(len, 12);
  EXPECT_EQ(peer.uid, ~0u);
  EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, 59, reinterpret_cast<char *>(&peer), &len), -ENODATA);
  // Unbinding from a device with the empty name.
  sk->bound_dev_if = 3;
  // The lengths include the terminating zero: 1 for the empty name, 8 for the seven letters below.
  EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, 25, const_cast<char *>(""), 1), 0);
  EXPECT_EQ(sk->bound_dev_if, 0);
  EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, 25, const_cast<char *>("nosuch0"), 8), -ENODEV);
  sys_close(static_cast<unsigned>(fd));
}

// ---- Memory -------------------------------------------------------------------------

TEST_F(Sockets, SendBufferFullAndOptionMemory) {
  int fd = make();
  struct sock *sk = sk_of(fd);
  // A small limit written directly into the record, so that a few packets are enough to fill it.
  sk->sndbuf = 4480;
  int err = 0;
  skbuff *first = sock_alloc_send_skb(sk, 3000, 1, &err);
  ASSERT_NE(first, nullptr);
  skbuff *second = sock_alloc_send_skb(sk, 100, 1, &err);  // 3000 in flight is below 4480
  ASSERT_NE(second, nullptr);
  // The test is made on what is already charged, without the new packet, so every allocation
  // inside this loop must succeed and the last may go past the limit. The extra packets are
  // chained behind first so that they can be freed later.
  while (sk_wmem_alloc_get(sk) < sk->sndbuf) {
    skbuff *more = sock_alloc_send_skb(sk, 100, 1, &err);
    ASSERT_NE(more, nullptr);
    more->next = first->next;
    first->next = more;
  }
  EXPECT_EQ(sock_alloc_send_skb(sk, 100, 1, &err), nullptr);
  EXPECT_EQ(err, -EAGAIN);
  EXPECT_TRUE(test_bit(SOCK_NOSPACE, &sk->socket->flags));
  while (skbuff *s = first->next) {
    // Each packet is unlinked and its next pointer cleared before it is freed, so no freed packet
    // stays reachable from the chain.
    first->next = s->next;
    s->next = nullptr;
    kfree_skb(s);
  }
  kfree_skb(first);
  kfree_skb(second);
  EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
  // With sending shut down the call fails with -EPIPE although the buffer is empty again.
  sk->shutdown = SEND_SHUTDOWN;
  EXPECT_EQ(sock_alloc_send_skb(sk, 100, 1, &err), nullptr);
  EXPECT_EQ(err, -EPIPE);
  sk->shutdown = 0;
  // Option memory must stay below the limit.
  EXPECT_EQ(sock_kmalloc(sk, sysctl_optmem_max, GFP_KERNEL), nullptr);
  // The total has to stay strictly below sysctl_optmem_max, so this is the largest single block.
  // One byte more would reach the limit and is refused. The free must be given the same size, as
  // the charge is reduced by it.
  void *m = sock_kmalloc(sk, sysctl_optmem_max - 1, GFP_KERNEL);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(atomic_read(&sk->omem_alloc), sysctl_optmem_max - 1);
  EXPECT_EQ(sock_kmalloc(sk, 1, GFP_KERNEL), nullptr);
  sock_kfree_s(sk, m, sysctl_optmem_max - 1);
  EXPECT_EQ(atomic_read(&sk->omem_alloc), 0);
  sys_close(static_cast<unsigned>(fd));
}

TEST_F(Sockets, TheLastPacketInFlightDestroysAClosedSocket) {
  int fd = make();
  struct sock *sk = sk_of(fd);
  int err;
  skbuff *skb = sock_alloc_send_skb(sk, 500, 1, &err);
  ASSERT_NE(skb, nullptr);
  int before = fake_destroyed;
  sys_close(static_cast<unsigned>(fd));
  // Carries out the release that the close left pending. Without it the next check would pass even
  // if the packet did not hold the record.
  host::run_task_work();
  EXPECT_EQ(fake_destroyed, before);  // the packet keeps the record alive
  // The packet's charge was the last thing holding the record, so sk must not be touched after
  // this line.
  kfree_skb(skb);
  EXPECT_EQ(fake_destroyed, before + 1);
}

TEST_F(Sockets, ReceiveQueueAndBacklog) {
  int fd = make();
  struct sock *sk = sk_of(fd);
  // The handler must be a plain function pointer, which a capturing lambda cannot become, so the
  // list is static. It is cleared because it would otherwise keep its entries when the test is
  // repeated in one process.
  static std::vector<unsigned int> order;
  order.clear();
  sk->backlog_rcv = [](struct sock *s, skbuff *skb) {
    order.push_back(skb->len);
    return __sock_queue_rcv_skb(s, skb);
  };
  sk->rcvbuf = 100000;
  auto packet = [](unsigned int len) {
    skbuff *skb = alloc_skb(len, GFP_KERNEL);
    skb_put(skb, len);
    return skb;
  };
  // While the socket is owned, arriving packets go to the backlog instead of the handler.
  // release_sock then feeds them to backlog_rcv in order of arrival.
  lock_sock(sk);
  for (unsigned int len : {10u, 20u, 30u})
    EXPECT_EQ(__sk_receive_skb(sk, packet(len), 0, 1, false), 0);
  EXPECT_TRUE(order.empty());  // owned: the packets wait
  EXPECT_GT(sk->backlog_len, 0);
  release_sock(sk);
  EXPECT_EQ(order, (std::vector<unsigned int>{10, 20, 30}));
  EXPECT_EQ(sk->backlog_len, 0);
  EXPECT_EQ(skb_queue_len(&sk->receive_queue), 3u);
  // Over the limit a packet is a counted drop.
  sk->rcvbuf = 1;
  int drops = atomic_read(&sk->drops);
  // The result is 0 although the packet is dropped: this path consumes it either way, and only the
  // counter tells. sock_queue_rcv_skb below leaves a refused packet with its caller.
  EXPECT_EQ(__sk_receive_skb(sk, packet(10), 0, 1, false), 0);
  EXPECT_EQ(atomic_read(&sk->drops), drops + 1);
  skbuff *refused = packet(10);
  EXPECT_EQ(sock_queue_rcv_skb(sk, refused), -ENOMEM);  // not consumed: the caller frees it
  kfree_skb(refused);
  skb_queue_purge(&sk->receive_queue);
  EXPECT_EQ(atomic_read(&sk->rmem_alloc), 0);
  sys_close(static_cast<unsigned>(fd));
}

// ---- Message calls -------------------------------------------------------------------

// One segment and its header; the header points into the record.
struct message {
  char data[128] = {};
  iovec iov;
  mmsghdr h{};
  explicit message(size_t len) {
    iov.iov_base = data;
    iov.iov_len = len;
    h.msg_hdr.msg_iov = &iov;
    h.msg_hdr.msg_iovlen = 1;
    // A mark that no real send or receive here produces, so an entry that the call never wrote can
    // be recognised.
    h.msg_len = 0xdead;
  }
};

TEST_F(Sockets, SendmmsgStopsAtTheFirstFailure) {
  int fd = make();
  std::vector<message> m;
  m.reserve(3);  // the headers point into the records: they must not move
  m.emplace_back(10);
  m.emplace_back(SEND_FAILS_AT);
  m.emplace_back(30);
  // The calls want the headers side by side, so they are copied out. The copies still point at the
  // iov inside each record, and m has to outlive them.
  mmsghdr entries[3] = {m[0].h, m[1].h, m[2].h};
  // The result counts the messages sent before the failure; the error itself is not reported, and
  // the third message is not tried.
  EXPECT_EQ(sys_sendmmsg(fd, entries, 3, 0), 1);
  EXPECT_EQ(entries[0].msg_len, 10u);
  EXPECT_EQ(entries[1].msg_len, 0xdeadu);
  EXPECT_EQ(entries[2].msg_len, 0xdeadu);
  mmsghdr bad[1] = {m[1].h};
  EXPECT_EQ(sys_sendmmsg(fd, bad, 1, 0), -EPIPE);  // none sent: the error
  // Control messages: a short header fails the walk, a short buffer is ignored.
  alignas(4) unsigned char ctl[16] = {};
  // A length of 11 is one less than the 12-byte header, which no valid message can have. The
  // 16-byte buffer is large enough for the walk to look at it; cut to 11 bytes, it holds no
  // complete header and is skipped.
  cmsghdr h = {11, SOL_SOCKET, 36};
  ::memcpy(ctl, &h, sizeof(h));
  message one(5);
  one.h.msg_hdr.msg_control = ctl;
  one.h.msg_hdr.msg_controllen = 16;
  EXPECT_EQ(sys_sendmsg(fd, &one.h.msg_hdr, 0), -EINVAL);
  one.h.msg_hdr.msg_controllen = 11;
  EXPECT_EQ(sys_sendmsg(fd, &one.h.msg_hdr, 0), 5);
  one.h.msg_hdr.msg_namelen = -1;
  one.h.msg_hdr.msg_name = ctl;
  EXPECT_EQ(sys_sendmsg(fd, &one.h.msg_hdr, 0), -EINVAL);
  sys_close(static_cast<unsigned>(fd));
}

TEST_F(Sockets, RecvmmsgKeepsALaterErrorForTheNextCall) {
  int fd = make();
  std::vector<message> m;
  m.reserve(3);
  for (int i = 0; i < 3; i++)
    m.emplace_back(64);
  mmsghdr entries[3] = {m[0].h, m[1].h, m[2].h};
  // The first receive gives 7 bytes and the second fails. The call reports the one message and
  // stores -EIO in the socket, where the next call finds it before it receives anything.
  recv_script = {7, -EIO};
  EXPECT_EQ(sys_recvmmsg(fd, entries, 3, 0, nullptr), 1);
  EXPECT_EQ(entries[0].msg_len, 7u);
  recv_script = {9};
  EXPECT_EQ(sys_recvmmsg(fd, entries, 3, 0, nullptr), -EIO);  // at once, before any receive
  EXPECT_EQ(recv_script.size(), 1u);
  // An again-error is not kept; wait-for-one returns after what is there.
  recv_script = {9, -EAGAIN};
  EXPECT_EQ(sys_recvmmsg(fd, entries, 3, 0, nullptr), 1);
  recv_script = {3};
  EXPECT_EQ(sys_recvmmsg(fd, entries, 3, MSG_WAITFORONE, nullptr), 1);
  // Reads the pending error: 0 shows that the -EAGAIN that ended the two previous calls was not
  // stored.
  EXPECT_EQ(getint(fd, 0x1007), 0);
  sys_close(static_cast<unsigned>(fd));
}

// ---- Passed files and credentials -----------------------------------------------------

int send_control(int fd, const std::vector<std::vector<int>> &rights) {
  std::vector<unsigned char> ctl;
  for (auto &r : rights) {
    size_t at = ctl.size();
    ctl.resize(at + CMSG_SPACE(r.size() * 4));
    cmsghdr h = {static_cast<u32>(CMSG_LEN(r.size() * 4)), SOL_SOCKET, SCM_RIGHTS};
    ::memcpy(&ctl[at], &h, sizeof(h));
    ::memcpy(&ctl[at + sizeof(h)], r.data(), r.size() * 4);
  }
  message m(1);
  m.h.msg_hdr.msg_control = ctl.data();
  m.h.msg_hdr.msg_controllen = ctl.size();
  return static_cast<int>(sys_sendmsg(fd, &m.h.msg_hdr, 0));
}

TEST_F(Sockets, PassingDescriptorsHasALimit) {
  int local = make(SOCK_DGRAM, AF_UNIX);
  int other = make();
  ASSERT_GE(local, 0);
  // Repeating one descriptor is allowed and each repeat counts. The limit of 253 holds for the
  // whole send, so two messages of 200 fail although each alone would fit.
  EXPECT_EQ(send_control(local, {std::vector<int>(253, other)}), 1);
  EXPECT_EQ(send_control(local, {std::vector<int>(254, other)}), -EINVAL);
  EXPECT_EQ(send_control(local, {std::vector<int>(200, other), std::vector<int>(200, other)}), -EINVAL);
  // The first descriptor is valid and already referenced when 777 fails, so the error path must
  // release it; the count at the end of the test would show a leak.
  EXPECT_EQ(send_control(local, {{other, 777}}), -EBADF);
  EXPECT_EQ(send_control(local, {{-1}}), -EBADF);
  // Only local sockets pass files (the other families' control-message walk
  // accepts and ignores the message).
  {
    alignas(4) unsigned char ctl[16];
    cmsghdr h = {16, SOL_SOCKET, SCM_RIGHTS};
    ::memcpy(ctl, &h, sizeof(h));
    ::memcpy(ctl + 12, &other, 4);
    msghdr msg = {};
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof(ctl);
    scm_cookie scm = {};
    int err;
    socket *s = sockfd_lookup(other, &err);
    // Called directly, because a send on this socket would use the other parser. The refusal
    // leaves no file list behind that would need releasing.
    EXPECT_EQ(__scm_send(s, &msg, &scm), -EINVAL);
    EXPECT_EQ(scm.fp, nullptr);
    fput(s->file);
  }
  EXPECT_EQ(send_control(other, {{other}}), 1);
  // Every reference taken was given back.
  file *f = fget(static_cast<unsigned>(other));
  // One reference belongs to the descriptor table and one to the fget above.
  EXPECT_EQ(atomic_read(&f->f_count), 2);
  fput(f);
  sys_close(static_cast<unsigned>(local));
  sys_close(static_cast<unsigned>(other));
}

TEST_F(Sockets, CredentialsMustBeTheSendersOwn) {
  int local = make(SOCK_DGRAM, AF_UNIX);
  // 24 bytes are the 12-byte header and the three 4-byte ids. Passing another len changes only the
  // length the message claims, not the buffer, so 23 tests the check of the exact size.
  auto send_creds = [&](ucred c, u32 len = 24) {
    alignas(4) unsigned char ctl[24];
    cmsghdr h = {len, SOL_SOCKET, SCM_CREDENTIALS};
    ::memcpy(ctl, &h, sizeof(h));
    ::memcpy(ctl + 12, &c, sizeof(c));
    message m(1);
    m.h.msg_hdr.msg_control = ctl;
    m.h.msg_hdr.msg_controllen = 24;
    return static_cast<int>(sys_sendmsg(local, &m.h.msg_hdr, 0));
  };
  int me = host::test_tgid();
  EXPECT_EQ(send_creds({me, 0, 0}), 1);
  EXPECT_EQ(send_creds({me, 0xFFFFFFFF, 0}), -EINVAL);
  EXPECT_EQ(send_creds({me, 0, 0}, 23), -EINVAL);
  EXPECT_EQ(send_creds({me + 1, 0, 0}), 1);  // another process, with the capability
  // Naming another process needs this capability; the caller's own id does not, as the send after
  // it shows. CAP_SETUID plays the same part for a foreign uid.
  host::fs_cred.caps = caps_without(CAP_SYS_ADMIN);
  EXPECT_EQ(send_creds({me + 1, 0, 0}), -EPERM);
  EXPECT_EQ(send_creds({me, 0, 0}), 1);
  host::fs_cred.caps = caps_without(CAP_SETUID);
  EXPECT_EQ(send_creds({me, 1234, 0}), -EPERM);
  host::fs_cred.caps = ~0ull;
  // All capabilities are back, so the failure must come from the lookup of the process and not
  // from a permission check.
  EXPECT_EQ(send_creds({me + 100, 0, 0}), -ESRCH);  // no such process
  sys_close(static_cast<unsigned>(local));
}

TEST_F(Sockets, ReceivedFilesAreCutToTheControlBuffer) {
  int other = make();
  file *f = fget(static_cast<unsigned>(other));
  int before = atomic_read(&f->f_count);
  scm_cookie scm = {};
  // The list is built by hand and kmalloc does not clear it, so every field used later is set
  // here. scm_detach_fds takes over the list with its five file references and leaves scm.fp null.
  scm.fp = static_cast<scm_fp_list *>(kmalloc(sizeof(scm_fp_list), GFP_KERNEL));
  scm.fp->count = 5;
  scm.fp->max = SCM_MAX_FD;
  scm.fp->user = nullptr;
  for (int i = 0; i < 5; i++)
    scm.fp->fp[i] = get_file(f);
  alignas(4) unsigned char ctl[24] = {};
  msghdr msg = {};
  msg.msg_control = ctl;
  // After the 12-byte header, 24 bytes leave room for three descriptors out of five. Everything is
  // used up, so the remaining length becomes 0.
  msg.msg_controllen = sizeof(ctl);
  scm_detach_fds(&msg, &scm);
  EXPECT_TRUE(msg.msg_flags & MSG_CTRUNC);
  EXPECT_EQ(scm.fp, nullptr);
  cmsghdr h;
  ::memcpy(&h, ctl, sizeof(h));
  EXPECT_EQ(h.cmsg_len, 24u);
  EXPECT_EQ(h.cmsg_type, SCM_RIGHTS);
  EXPECT_EQ(msg.msg_controllen, 0u);
  int fds[3];
  ::memcpy(fds, ctl + 12, sizeof(fds));
  // Three installed, the other two released.
  EXPECT_EQ(atomic_read(&f->f_count), before + 3);
  for (int fd : fds) {
    // The fget inside the check takes a reference of its own, which the fput gives back; the close
    // then drops the one held by the descriptor table.
    EXPECT_EQ(fget(static_cast<unsigned>(fd)), f);
    fput(f);
    sys_close(static_cast<unsigned>(fd));
  }
  EXPECT_EQ(atomic_read(&f->f_count), before);
  fput(f);
  // A 16-byte datum into a 16-byte buffer: a cut message, nothing left.
  unsigned char small[16];
  msghdr m2 = {};
  m2.msg_control = small;
  m2.msg_controllen = sizeof(small);
  unsigned char datum[16] = {1};
  // The message needs 12 + 16 = 28 bytes and gets 16, so 4 bytes of the datum fit. The cut is
  // reported by the flag, not by the return value.
  EXPECT_EQ(put_cmsg(&m2, SOL_SOCKET, 29, 16, datum), 0);
  EXPECT_TRUE(m2.msg_flags & MSG_CTRUNC);
  EXPECT_EQ(m2.msg_controllen, 0u);
  ::memcpy(&h, small, sizeof(h));
  EXPECT_EQ(h.cmsg_len, 16u);
  sys_close(static_cast<unsigned>(other));
}

// ---- The error queue ---------------------------------------------------------------------

TEST_F(Sockets, TimestampReportsOnTheErrorQueue) {
  int fd = make(SOCK_STREAM, IPPROTO_TCP);
  struct sock *sk = sk_of(fd);
  sk->tsflags = SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
  sk->tskey = 1000;
  skbuff *orig = alloc_skb(64, GFP_KERNEL);
  skb_shinfo(orig)->tskey = 1500;
  __skb_tstamp_tx(orig, nullptr, sk, SCM_TSTAMP_SND);
  skbuff *report = sock_dequeue_err_skb(sk);
  ASSERT_NE(report, nullptr);
  // The report carries the packet's key relative to the socket's: 1500 - 1000 = 500.
  EXPECT_EQ(SKB_EXT_ERR(report)->ee.ee_data, 500u);
  EXPECT_EQ(SKB_EXT_ERR(report)->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
  EXPECT_EQ(SKB_EXT_ERR(report)->ee.ee_errno, 35u);
  kfree_skb(report);
  // A hardware stamp in progress: no software report unless asked for.
  skb_shinfo(orig)->tx_flags = SKBTX_IN_PROGRESS;
  __skb_tstamp_tx(orig, nullptr, sk, SCM_TSTAMP_SND);
  EXPECT_EQ(sock_dequeue_err_skb(sk), nullptr);
  // Without data allowed and without the raw capability, only payload-free reports.
  skb_shinfo(orig)->tx_flags = 0;
  // This setting is shared by all sockets, so it is put back below, before the next test can see
  // it.
  sysctl_tstamp_allow_data = 0;
  host::fs_cred.caps = caps_without(CAP_NET_RAW);
  // Clearing the flags also clears SOF_TIMESTAMPING_OPT_TSONLY, so a report would now have to
  // carry the packet's data, which is not permitted here.
  sk->tsflags = 0;
  __skb_tstamp_tx(orig, nullptr, sk, SCM_TSTAMP_SND);
  EXPECT_EQ(sock_dequeue_err_skb(sk), nullptr);
  sysctl_tstamp_allow_data = 1;
  // A full receive buffer takes no report.
  sk->rcvbuf = 1;
  skbuff *refused = alloc_skb(10, GFP_KERNEL);
  EXPECT_EQ(sock_queue_err_skb(sk, refused), -ENOMEM);  // not consumed
  kfree_skb(refused);
  kfree_skb(orig);
  sys_close(static_cast<unsigned>(fd));
}

// Each receive option alone: the control messages it adds, and whether the
// packet's time is recorded as the socket's last stamp instead.
TEST_F(Sockets, ReceiveOptionsAddTheirMessagesOrRecordTheStamp) {
  constexpr s64 STAMP = 5000000123, HW = 7000000456;
  struct option_case {
    const char *what;
    int flag;           // socket flag set, -1 none
    u16 tsflags;
    s64 tstamp, hw;     // the packet's software and hardware stamps
    bool wifi_valid;
    u32 drops;
    std::vector<int> types;  // the messages, in order
    bool recorded;           // stamp == the packet's time afterwards
  };
  const option_case cases[] = {
      {"no option", -1, 0, STAMP, HW, true, 3, {}, true},
      {"receive timestamp", SOCK_RCVTSTAMP, 0, STAMP, 0, false, 0, {29}, false},
      {"software reporting, stamped", -1, SOF_TIMESTAMPING_SOFTWARE, STAMP, 0, false, 0, {37}, false},
      {"software reporting, no stamp", -1, SOF_TIMESTAMPING_SOFTWARE, 0, 0, false, 0, {}, true},
      {"software generation alone", -1, SOF_TIMESTAMPING_RX_SOFTWARE, STAMP, 0, false, 0, {}, false},
      {"raw hardware", -1, SOF_TIMESTAMPING_RAW_HARDWARE, 0, HW, false, 0, {37}, false},
      {"wireless status", SOCK_WIFI_STATUS, 0, STAMP, 0, true, 0, {41}, true},
      {"wireless status, not valid", SOCK_WIFI_STATUS, 0, STAMP, 0, false, 0, {}, true},
      {"drop count", SOCK_RXQ_OVFL, 0, STAMP, 0, false, 3, {40}, true},
      {"drop count, none dropped", SOCK_RXQ_OVFL, 0, STAMP, 0, false, 0, {}, true},
  };
  // Every case gets a new socket, because flags and the recorded stamp stay with the socket and
  // would affect the next case.
  for (const option_case &c : cases) {
    SCOPED_TRACE(c.what);
    int fd = make();
    struct sock *sk = sk_of(fd);
    if (c.flag >= 0)
      sock_set_flag(sk, c.flag);
    sk->tsflags = c.tsflags;
    const ktime_t before = sk->stamp;
    const u32 seq = sk->stamp_seq;
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    skb->tstamp = c.tstamp;
    skb_shinfo(skb)->hwtstamps = c.hw;
    skb->wifi_acked_valid = c.wifi_valid;
    skb->wifi_acked = 1;
    ::memcpy(skb->cb + 44, &c.drops, sizeof(c.drops));
    alignas(4) unsigned char ctl[256] = {};
    msghdr msg = {};
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof(ctl);
    __sock_recv_ts_and_drops(&msg, sk, skb);
    std::vector<int> types;
    // msg_controllen holds the space still free, so the difference from the buffer size is what
    // was written. Steps are aligned lengths, since the next header starts at an aligned offset.
    for (size_t at = 0; at < sizeof(ctl) - msg.msg_controllen;) {
      cmsghdr h;
      ::memcpy(&h, ctl + at, sizeof(h));
      // Stops the test on a bad length; a length of zero would keep the loop at the same place for
      // ever.
      ASSERT_GE(h.cmsg_len, sizeof(h));
      types.push_back(h.cmsg_type);
      at += CMSG_ALIGN(h.cmsg_len);
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(sk->stamp, c.recorded ? c.tstamp : before);
    // The counter goes up once before and once after the stamp is written, so one recording adds
    // 2. This also shows a recording whose value equals the old stamp, which the comparison above
    // cannot.
    EXPECT_EQ(sk->stamp_seq, seq + (c.recorded ? 2u : 0u));
    kfree_skb(skb);
    sys_close(static_cast<unsigned>(fd));
  }
}

TEST_F(Sockets, DequeueingIcmpReportsSetsThePendingError) {
  int fd = make();
  struct sock *sk = sk_of(fd);
  // SKB_EXT_ERR views the packet's cb area, so that is cleared first and the remaining fields of
  // the report are zero.
  auto report = [&](u8 origin, u32 err) {
    skbuff *skb = alloc_skb(10, GFP_KERNEL);
    ::memset(skb->cb, 0, sizeof(skb->cb));
    SKB_EXT_ERR(skb)->ee.ee_origin = origin;
    SKB_EXT_ERR(skb)->ee.ee_errno = err;
    ASSERT_EQ(sock_queue_err_skb(sk, skb), 0);
  };
  report(SO_EE_ORIGIN_ICMP, 111);
  report(SO_EE_ORIGIN_ICMP, 113);
  report(SO_EE_ORIGIN_TIMESTAMPING, 35);
  // The pending error comes from the report that is next in the queue, not from the one taken out:
  // removing 111 leaves 113 in front. Removing that one leaves a timestamp report, which is no
  // error, and the field goes to 0.
  kfree_skb(sock_dequeue_err_skb(sk));
  EXPECT_EQ(sk->err, 113);
  kfree_skb(sock_dequeue_err_skb(sk));
  EXPECT_EQ(sk->err, 0);
  kfree_skb(sock_dequeue_err_skb(sk));
  sys_close(static_cast<unsigned>(fd));
}

// ---- Filters through the options -------------------------------------------------------------

TEST_F(Sockets, FilterAttachTrimLockAndReadBack) {
  int fd = make();
  struct sock *sk = sk_of(fd);
  // One instruction that returns its constant, the number of bytes to keep. With a packet of 100
  // bytes, 1 trims it to 1, all ones leave it whole, and 0 refuses it with -EPERM.
  sock_filter ret1[] = {{0x06, 0, 0, 1}};
  sock_fprog prog = {1, ret1};
  EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, 26, reinterpret_cast<char *>(&prog), sizeof(prog) - 1), -EINVAL);
  EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, 26, reinterpret_cast<char *>(&prog), sizeof(prog)), 0);
  EXPECT_GT(atomic_read(&sk->omem_alloc), 0);
  skbuff *skb = alloc_skb(100, GFP_KERNEL);
  skb_put(skb, 100);
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), 0);
  EXPECT_EQ(skb->len, 1u);  // trimmed to the filter's verdict
  kfree_skb(skb);
  sock_filter keep[] = {{0x06, 0, 0, 0xFFFFFFFF}};
  prog = {1, keep};
  // Attaching again replaces the filter in place; no detach is needed first.
  EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, 26, reinterpret_cast<char *>(&prog), sizeof(prog)), 0);
  skb = alloc_skb(100, GFP_KERNEL);
  skb_put(skb, 100);
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), 0);
  EXPECT_EQ(skb->len, 100u);
  kfree_skb(skb);
  sock_filter drop[] = {{0x06, 0, 0, 0}};
  prog = {1, drop};
  EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, 26, reinterpret_cast<char *>(&prog), sizeof(prog)), 0);
  skb = alloc_skb(100, GFP_KERNEL);
  skb_put(skb, 100);
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), -EPERM);
  kfree_skb(skb);
  // Locked: no detach, no replacement, no unlock; reading back still works.
  EXPECT_EQ(setint(fd, 44, 1), 0);
  EXPECT_EQ(setint(fd, 27, 0), -EPERM);
  EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, 26, reinterpret_cast<char *>(&prog), sizeof(prog)), -EPERM);
  EXPECT_EQ(setint(fd, 44, 0), -EPERM);
  sock_filter back[2] = {};
  // The length for this option counts instructions, not bytes. 0 only asks for the size, and a
  // larger buffer gets the real count back.
  int len = 0;
  EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, 26, reinterpret_cast<char *>(back), &len), 0);
  EXPECT_EQ(len, 1);
  len = 2;
  EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, 26, reinterpret_cast<char *>(back), &len), 0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(back[0].code, 0x06);
  EXPECT_EQ(back[0].k, 0u);
  // The option cannot undo the lock, so the flag is cleared in the record to let the rest of the
  // test detach.
  sock_reset_flag(sk, SOCK_FILTER_LOCKED);
  EXPECT_EQ(setint(fd, 27, 0), 0);
  EXPECT_EQ(setint(fd, 27, 0), -ENOENT);
  // The charge is returned at the detach, even though the filter's memory may have to wait for a
  // grace period.
  EXPECT_EQ(atomic_read(&sk->omem_alloc), 0);
  // A program larger than the option memory cannot be attached.
  std::vector<sock_filter> big(4096, sock_filter{0x00, 0, 0, 0});
  big.back() = sock_filter{0x06, 0, 0, 0};
  prog = {4096, big.data()};
  EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, 26, reinterpret_cast<char *>(&prog), sizeof(prog)), -ENOMEM);
  host::flush_deferred_frees();
  sys_close(static_cast<unsigned>(fd));
}

TEST_F(Sockets, ClonesShareTheFilterWithTheirOwnCharge) {
  int fd = make();
  struct sock *sk = sk_of(fd);
  sock_filter ret1[] = {{0x06, 0, 0, 1}};
  sock_fprog prog = {1, ret1};
  ASSERT_EQ(sys_setsockopt(fd, SOL_SOCKET, 26, reinterpret_cast<char *>(&prog), sizeof(prog)), 0);
  struct sock *child = sk_clone_lock(sk, GFP_KERNEL);
  ASSERT_NE(child, nullptr);
  // The clone comes back locked with bottom halves disabled; this restores the balance.
  local_bh_enable();
  EXPECT_EQ(child->filter, sk->filter);
  // Parent and child share one filter with a reference each, but each socket is charged the full
  // size. Freeing the child gives back its reference only.
  EXPECT_EQ(atomic_read(&sk->filter->refcnt), 2);
  EXPECT_EQ(atomic_read(&child->omem_alloc), atomic_read(&sk->omem_alloc));
  sk_free(child);
  EXPECT_EQ(atomic_read(&sk->filter->refcnt), 1);
  // With no option memory left the clone fails.
  atomic_add(sysctl_optmem_max, &sk->omem_alloc);
  // The limit is saved before it is lowered, both to restore it and to subtract below exactly what
  // was added to the parent's charge.
  int saved = sysctl_optmem_max;
  sysctl_optmem_max = 1;
  EXPECT_EQ(sk_clone_lock(sk, GFP_KERNEL), nullptr);
  sysctl_optmem_max = saved;
  atomic_sub(saved, &sk->omem_alloc);
  host::flush_deferred_frees();
  sys_close(static_cast<unsigned>(fd));
}

// The clone's record is not cleared (the host cache fills a fresh one with
// 0x5a, as a slab page keeps what it held before): its hash link must still
// start unhashed, or hashing the child finds it hashed already.
TEST_F(Sockets, ACloneStartsUnhashed) {
  int fd = make();
  struct sock *sk = sk_of(fd);
  struct sock *child = sk_clone_lock(sk, GFP_ATOMIC);
  ASSERT_NE(child, nullptr);
  local_bh_enable();
  EXPECT_EQ(child->node.pprev, nullptr);
  sk_free(child);
  host::flush_deferred_frees();
  sys_close(static_cast<unsigned>(fd));
}

// ---- The net sysctl root ------------------------------------------------------------------

TEST_F(Sockets, NetTablesBelongToRootAndOpenToNetworkAdministrators) {
  static int value = 1;
  // The empty last entry ends the table.
  static sysctl_table table[] = {
      {"rw", &value, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
      {"ro", &value, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
      {}};
  ctl_table_header *h = register_net_sysctl(&init_net, "net/sockettest", table);
  ASSERT_NE(h, nullptr);
  dentry *rw = host::proc_walk(proc_mnt, "sys/net/sockettest/rw");
  dentry *ro = host::proc_walk(proc_mnt, "sys/net/sockettest/ro");
  ASSERT_FALSE(IS_ERR_OR_NULL(rw));
  ASSERT_FALSE(IS_ERR_OR_NULL(ro));
  EXPECT_EQ(rw->d_inode->i_uid, 0u);
  EXPECT_EQ(rw->d_inode->i_gid, 0u);
  // An ordinary uid no longer matches the owner, so the write allowed next comes from the
  // capability alone. It grants the owner's bits and nothing beyond them: mode 0444 still refuses
  // the write.
  host::set_test_euid(1000);
  EXPECT_EQ(rw->d_inode->i_op->permission(rw->d_inode, PERM_WRITE), 0);  // the administrator has the owner's rights
  EXPECT_EQ(ro->d_inode->i_op->permission(ro->d_inode, PERM_WRITE), -EACCES);
  // Now the bits for others apply: 0644 lets them read but not write.
  host::fs_cred.caps = caps_without(CAP_NET_ADMIN);
  EXPECT_EQ(rw->d_inode->i_op->permission(rw->d_inode, PERM_WRITE), -EACCES);
  EXPECT_EQ(rw->d_inode->i_op->permission(rw->d_inode, PERM_READ), 0);
  host::set_test_euid(0);
  // proc_walk returns each entry with a reference, which is dropped before the table goes away.
  dput(rw);
  dput(ro);
  unregister_net_sysctl_table(h);
  // The directory stays for the next table.
  dentry *net_dir = host::proc_walk(proc_mnt, "sys/net");
  EXPECT_FALSE(IS_ERR_OR_NULL(net_dir));
  if (!IS_ERR_OR_NULL(net_dir))
    dput(net_dir);
}

}  // namespace
