// The socket layer: the file half of a socket, the address-family tables,
// socket files on sockfs and the in-kernel socket calls (net/socket.cpp).
#pragma once

#include <zavik/compiler.h>
#include <zavik/fs.h>
#include <zavik/rcupdate.h>
#include <zavik/socket.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct sock;
struct net;
struct module;
struct kvec;
struct page;
struct poll_table_struct;
struct vm_area_struct;
struct pipe_info;
struct fasync_struct;

enum socket_state { SS_FREE = 0, SS_UNCONNECTED, SS_CONNECTING, SS_CONNECTED, SS_DISCONNECTING };

// Bits of socket::flags.
inline constexpr int SOCK_NOSPACE = 2, SOCK_PASSCRED = 3, SOCK_PASSSEC = 4;
// Bits of socket_waitq::async_flags.
inline constexpr int SOCKWQ_ASYNC_NOSPACE = 0, SOCKWQ_ASYNC_WAITDATA = 1;
// sock_wake_async's how.
inline constexpr int SOCK_WAKE_IO = 0, SOCK_WAKE_WAITD = 1, SOCK_WAKE_SPACE = 2, SOCK_WAKE_URG = 3;

struct socket_waitq {
  wait_queue_head wait;
  fasync_struct *async_list;
  unsigned long async_flags;
  rcu_head rcu;
};

struct proto_ops;

struct socket {
  socket_state state;
  short type;
  unsigned long flags;
  socket_waitq *wq;
  struct file *file;
  struct sock *sk;
  const proto_ops *ops;
};

struct proto_ops {
  int family;
  module *owner;
  int (*release)(socket *sock);
  int (*bind)(socket *sock, sockaddr *myaddr, int sockaddr_len);
  int (*connect)(socket *sock, sockaddr *vaddr, int sockaddr_len, int flags);
  int (*socketpair)(socket *sock1, socket *sock2);
  int (*accept)(socket *sock, socket *newsock, int flags, bool kern);
  int (*getname)(socket *sock, sockaddr *addr, int *sockaddr_len, int peer);
  unsigned int (*poll)(file *file, socket *sock, poll_table_struct *wait);
  int (*ioctl)(socket *sock, unsigned int cmd, unsigned long arg);
  int (*listen)(socket *sock, int len);
  int (*shutdown)(socket *sock, int flags);
  int (*setsockopt)(socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
  int (*getsockopt)(socket *sock, int level, int optname, char __user *optval, int __user *optlen);
  int (*sendmsg)(socket *sock, msghdr *m, size_t total_len);
  int (*recvmsg)(socket *sock, msghdr *m, size_t total_len, int flags);
  int (*mmap)(file *file, socket *sock, vm_area_struct *vma);
  ssize_t (*sendpage)(socket *sock, page *page, int offset, size_t size, int flags);
  ssize_t (*splice_read)(socket *sock, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
  int (*set_peek_off)(struct sock *sk, int val);
  int (*peek_len)(socket *sock);
  int (*read_sock)(struct sock *sk, void *desc, void *recv_actor);
  int (*sendpage_locked)(struct sock *sk, page *page, int offset, size_t size, int flags);
  int (*sendmsg_locked)(struct sock *sk, msghdr *msg, size_t size);
};

struct net_proto_family {
  int family;
  int (*create)(net *net, socket *sock, int protocol, int kern);
  module *owner;
};

// sockfs: the socket and its inode share one slab object.
struct socket_alloc {
  struct socket socket;
  struct inode vfs_inode;
};
inline socket *SOCKET_I(inode *in) { return &container_of(in, socket_alloc, vfs_inode)->socket; }
inline inode *SOCK_INODE(socket *s) { return &container_of(s, socket_alloc, socket)->vfs_inode; }

inline constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;

int sock_register(const net_proto_family *fam);
void sock_unregister(int family);
socket *sock_alloc();
int __sock_create(net *net, int family, int type, int protocol, socket **res, int kern);
int sock_create(int family, int type, int protocol, socket **res);
int sock_create_kern(net *net, int family, int type, int protocol, socket **res);
int sock_create_lite(int family, int type, int protocol, socket **res);
file *sock_alloc_file(socket *sock, int flags, const char *dname);
int sock_map_fd(socket *sock, int flags);
socket *sockfd_lookup(int fd, int *err);
socket *sock_from_file(file *file, int *err);
void sock_release(socket *sock);
int sock_wake_async(socket_waitq *wq, int how, int band);
int sock_sendmsg(socket *sock, msghdr *msg);
int sock_recvmsg(socket *sock, msghdr *msg, int flags);
int sock_recvmsg_nosec(socket *sock, msghdr *msg, int flags);
int sock_no_sendpage(socket *sock, page *page, int offset, size_t size, int flags);
int kernel_sendmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t len);
int kernel_recvmsg(socket *sock, msghdr *msg, kvec *vec, size_t num, size_t len, int flags);
int kernel_sendmsg_locked(struct sock *sk, msghdr *msg, kvec *vec, size_t num, size_t len);
int kernel_bind(socket *sock, sockaddr *addr, int addrlen);
int kernel_listen(socket *sock, int backlog);
int kernel_accept(socket *sock, socket **newsock, int flags);
int kernel_connect(socket *sock, sockaddr *addr, int addrlen, int flags);
int kernel_getsockname(socket *sock, sockaddr *addr, int *addrlen);
int kernel_getpeername(socket *sock, sockaddr *addr, int *addrlen);
int kernel_sock_shutdown(socket *sock, int how);
int kernel_setsockopt(socket *sock, int level, int optname, char *optval, unsigned int optlen);
int kernel_getsockopt(socket *sock, int level, int optname, char *optval, int *optlen);
int kernel_sock_ioctl(socket *sock, int cmd, unsigned long arg);
int kernel_sendpage(socket *sock, page *page, int offset, size_t size, int flags);
int kernel_sendpage_locked(struct sock *sk, page *page, int offset, size_t size, int flags);
u32 kernel_sock_ip_overhead(struct sock *sk);
void brioctl_set(int (*hook)(net *, unsigned int, void __user *));
void vlan_ioctl_set(int (*hook)(net *, void __user *));
void dlci_ioctl_set(int (*hook)(unsigned int, void __user *));
// The "sockets: used" line of /proc/net/sockstat.
struct seq_file;
void socket_seq_show(seq_file *seq);
// sockfs's file operations (sockets are recognised by them).
extern const file_operations socket_file_ops;
// Start-up: the net sysctl root, the caches, sockfs and its mount.
int sock_init();

// The system calls.
ZAVIK_ASM_LINKAGE long sys_socket(int family, int type, int protocol);
ZAVIK_ASM_LINKAGE long sys_socketpair(int family, int type, int protocol, int __user *usockvec);
ZAVIK_ASM_LINKAGE long sys_bind(int fd, sockaddr __user *umyaddr, int addrlen);
ZAVIK_ASM_LINKAGE long sys_listen(int fd, int backlog);
ZAVIK_ASM_LINKAGE long sys_accept4(int fd, sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen, int flags);
ZAVIK_ASM_LINKAGE long sys_accept(int fd, sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen);
ZAVIK_ASM_LINKAGE long sys_connect(int fd, sockaddr __user *uservaddr, int addrlen);
ZAVIK_ASM_LINKAGE long sys_getsockname(int fd, sockaddr __user *usockaddr, int __user *usockaddr_len);
ZAVIK_ASM_LINKAGE long sys_getpeername(int fd, sockaddr __user *usockaddr, int __user *usockaddr_len);
ZAVIK_ASM_LINKAGE long sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags, sockaddr __user *addr,
                                  int addr_len);
ZAVIK_ASM_LINKAGE long sys_send(int fd, void __user *buff, size_t len, unsigned int flags);
ZAVIK_ASM_LINKAGE long sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags,
                                    sockaddr __user *addr, int __user *addr_len);
ZAVIK_ASM_LINKAGE long sys_recv(int fd, void __user *ubuf, size_t size, unsigned int flags);
ZAVIK_ASM_LINKAGE long sys_setsockopt(int fd, int level, int optname, char __user *optval, int optlen);
ZAVIK_ASM_LINKAGE long sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen);
ZAVIK_ASM_LINKAGE long sys_shutdown(int fd, int how);
ZAVIK_ASM_LINKAGE long sys_sendmsg(int fd, user_msghdr __user *msg, unsigned int flags);
ZAVIK_ASM_LINKAGE long sys_sendmmsg(int fd, mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags);
ZAVIK_ASM_LINKAGE long sys_recvmsg(int fd, user_msghdr __user *msg, unsigned int flags);
struct timespec;
ZAVIK_ASM_LINKAGE long sys_recvmmsg(int fd, mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
                                    timespec __user *timeout);
ZAVIK_ASM_LINKAGE long sys_socketcall(int call, unsigned long __user *args);

// The message calls' cores (net/socket.cpp).
long __sys_sendmsg(int fd, user_msghdr __user *msg, unsigned int flags);
int __sys_sendmmsg(int fd, mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags);
long __sys_recvmsg(int fd, user_msghdr __user *msg, unsigned int flags);
int __sys_recvmmsg(int fd, mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags, timespec *timeout);

}  // namespace zavik
