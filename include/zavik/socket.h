// Message headers, control messages and the socket-level numbers of this
// processor's user interface (net/socket.cpp, net/core/scm.cpp).
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>
#include <zavik/uio.h>

namespace zavik {

// Address families and socket types.
inline constexpr int AF_UNSPEC = 0, AF_UNIX = 1, AF_INET = 2, AF_INET6 = 10, AF_PACKET = 17;
inline constexpr int NPROTO = 44;
inline constexpr int SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_SEQPACKET = 5, SOCK_PACKET = 10;
inline constexpr int SOCK_MAX = 11;
inline constexpr int SOCK_TYPE_MASK = 0xf;
inline constexpr int SOCK_NONBLOCK = 0x80, SOCK_CLOEXEC = 0x80000;

// Message flags.
inline constexpr unsigned int MSG_OOB = 0x1, MSG_PEEK = 0x2, MSG_CTRUNC = 0x8, MSG_TRUNC = 0x20,
                              MSG_DONTWAIT = 0x40, MSG_EOR = 0x80, MSG_ERRQUEUE = 0x2000, MSG_WAITFORONE = 0x10000,
                              MSG_BATCH = 0x40000, MSG_CMSG_CLOEXEC = 0x40000000;
inline constexpr unsigned int MSG_NOSIGNAL = 0x4000;  // a broken pipe raises no SIGPIPE
// A send that only checks the path, one that confirms the neighbour is
// reachable, and one followed by more data for the same datagram.
inline constexpr unsigned int MSG_PROBE = 0x10, MSG_CONFIRM = 0x800, MSG_MORE = 0x8000;

inline constexpr int SOL_SOCKET = 0xffff;
inline constexpr int SCM_RIGHTS = 1, SCM_CREDENTIALS = 2;
inline constexpr int MAX_SOCK_ADDR = 128;

// The generic address header (the device layer declares the same record).
struct sockaddr_hw;
using sockaddr = sockaddr_hw;
struct sockaddr_storage {
  u16 ss_family;
  char data[126];
};
static_assert(sizeof(sockaddr_storage) == MAX_SOCK_ADDR, "the largest socket address");

struct iovec;

// The user's message header: 28 bytes on this 32-bit system (pointers and
// lengths are one word each).
struct user_msghdr {
  void __user *msg_name;
  int msg_namelen;
  iovec __user *msg_iov;
  unsigned long msg_iovlen;
  void __user *msg_control;
  unsigned long msg_controllen;
  unsigned int msg_flags;
};

struct mmsghdr {
  user_msghdr msg_hdr;
  unsigned int msg_len;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(user_msghdr) == 28 && sizeof(mmsghdr) == 32, "the user message header and batch entry");
#endif

struct cmsghdr {
  u32 cmsg_len;
  s32 cmsg_level;
  s32 cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12, "the control message header");

inline constexpr size_t CMSG_ALIGN(size_t len) { return (len + 3) & ~static_cast<size_t>(3); }
inline constexpr size_t CMSG_LEN(size_t len) { return sizeof(cmsghdr) + len; }
inline constexpr size_t CMSG_SPACE(size_t len) { return sizeof(cmsghdr) + CMSG_ALIGN(len); }

struct file_io_control;

// The kernel's message descriptor.
struct msghdr {
  void *msg_name;  // a kernel address buffer, or NULL
  int msg_namelen;
  iov_iter msg_iter;
  void *msg_control;  // kernel control data on send; the user pointer on receive
  size_t msg_controllen;
  unsigned int msg_flags;
  file_io_control *msg_iocb;
};

// The first and next control message of a kernel control buffer, NULL at the end.
inline cmsghdr *CMSG_FIRSTHDR(const msghdr *msg) {
  return msg->msg_controllen >= sizeof(cmsghdr) ? static_cast<cmsghdr *>(msg->msg_control) : nullptr;
}
inline cmsghdr *CMSG_NXTHDR(const msghdr *msg, cmsghdr *cmsg) {
  char *next = reinterpret_cast<char *>(cmsg) + CMSG_ALIGN(cmsg->cmsg_len);
  char *end = static_cast<char *>(msg->msg_control) + msg->msg_controllen;
  if (next + sizeof(cmsghdr) > end || next < reinterpret_cast<char *>(cmsg))
    return nullptr;
  return reinterpret_cast<cmsghdr *>(next);
}
inline bool CMSG_OK(const msghdr *msg, const cmsghdr *cmsg) {
  return cmsg->cmsg_len >= sizeof(cmsghdr) &&
         cmsg->cmsg_len <= static_cast<size_t>(static_cast<const char *>(msg->msg_control) + msg->msg_controllen -
                                               reinterpret_cast<const char *>(cmsg));
}
inline void *CMSG_DATA(cmsghdr *cmsg) { return cmsg + 1; }

// Writes one control message into the receiver's buffer (0 or -EFAULT).
int put_cmsg(msghdr *msg, int level, int type, int len, const void *data);

[[nodiscard]] int move_addr_to_kernel(void __user *uaddr, int ulen, sockaddr_storage *kaddr);
[[nodiscard]] int move_addr_to_user(sockaddr_storage *kaddr, int klen, void __user *uaddr, int __user *ulen);

}  // namespace zavik
