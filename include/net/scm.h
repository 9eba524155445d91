// Files and credentials passed alongside data on local sockets
// (net/core/scm.cpp).
#pragma once

#include <zavik/socket.h>
#include <zavik/types.h>

namespace zavik {

struct file;
struct sock;
struct user_struct;
struct pid;
struct socket;

inline constexpr short SCM_MAX_FD = 253;

struct scm_fp_list {
  short count;
  short max;
  user_struct *user;
  file *fp[SCM_MAX_FD];
};

// The user-visible credentials record, 12 bytes.
struct ucred {
  s32 pid;
  u32 uid;
  u32 gid;
};
static_assert(sizeof(ucred) == 12, "the credentials record");

struct scm_cookie {
  ::zavik::pid *pid;
  scm_fp_list *fp;
  ucred creds;
};

// Parses the sender's control messages; on an error scm is released.
[[nodiscard]] int __scm_send(socket *sock, msghdr *msg, scm_cookie *scm);
void __scm_destroy(scm_cookie *scm);
[[nodiscard]] scm_fp_list *scm_fp_dup(const scm_fp_list *fpl);
// Installs the passed files as descriptors of the receiver; always releases
// scm's list.
void scm_detach_fds(msghdr *msg, scm_cookie *scm);

}  // namespace zavik
