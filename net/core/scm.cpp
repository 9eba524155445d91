// Passing files and credentials as control messages: the sender's messages
// parsed into a per-call record, its release and duplication, installing
// passed files on receive, and the control-message writer every protocol uses.
#include <net/scm.h>
#include <net/sock.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/mm.h>
#include <zavik/user_namespace.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/pid.h>
#include <zavik/sched.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// Appends the files named by one SCM_RIGHTS message to *fplp, allocating the list on first use,
// and returns how many descriptors it took. On failure the files already taken stay in the list;
// __scm_send drops them through __scm_destroy.
int scm_fp_copy(cmsghdr *cmsg, scm_fp_list **fplp) {
  // Whole ints only: 14 bytes after the header give 3 descriptors and the odd 2 bytes are ignored.
  // The subtraction is unsigned, so the caller's CMSG_OK must come first.
  int num = static_cast<int>((cmsg->cmsg_len - sizeof(cmsghdr)) / sizeof(int));
  if (num <= 0)
    return 0;
  if (num > SCM_MAX_FD)
    return -EINVAL;
  scm_fp_list *fpl = *fplp;
  if (!fpl) {
    fpl = static_cast<scm_fp_list *>(kmalloc(sizeof(scm_fp_list), GFP_KERNEL));
    if (!fpl)
      return -ENOMEM;
    *fplp = fpl;
    fpl->count = 0;
    fpl->max = SCM_MAX_FD;
    fpl->user = nullptr;
  }
  // One send may carry several SCM_RIGHTS messages that share this list, so the limit applies to
  // their sum.
  if (fpl->count + num > fpl->max)
    return -EINVAL;
  const int *fdp = static_cast<const int *>(CMSG_DATA(cmsg));
  for (int i = 0; i < num; i++) {
    int fd;
    memcpy(&fd, fdp + i, sizeof(fd));
    file *f = fd >= 0 ? fget_raw(static_cast<unsigned int>(fd)) : nullptr;
    if (!f)
      return -EBADF;
    // The count grows only once a reference is held, so a release after a bad descriptor puts
    // exactly the files taken.
    fpl->fp[fpl->count++] = f;
  }
  // One user reference per list, however many messages fill it.
  if (!fpl->user)
    fpl->user = get_uid(current_user());
  return num;
}

int scm_check_creds(const ucred *creds) {
  const cred *c = current_cred();
  if (!uid_valid(creds->uid) || !gid_valid(creds->gid))
    return -EINVAL;
  // Each of pid, uid and gid must be the caller's own or be covered by its own capability; a
  // capability for one does not excuse another.
  if ((creds->pid == task_tgid_vnr(current) || ns_capable(&init_user_ns, CAP_SYS_ADMIN)) &&
      (uid_eq(creds->uid, c->uid) || uid_eq(creds->uid, c->euid) || uid_eq(creds->uid, c->suid) ||
       ns_capable(&init_user_ns, CAP_SETUID)) &&
      (creds->gid == c->gid || creds->gid == c->egid || creds->gid == c->sgid ||
       ns_capable(&init_user_ns, CAP_SETGID)))
    return 0;
  return -EPERM;
}

}  // namespace

void __scm_destroy(scm_cookie *scm) {
  scm_fp_list *fpl = scm->fp;
  if (!fpl)
    return;
  // Detached before the release, so a second call on the same record finds nothing to free.
  scm->fp = nullptr;
  for (int i = fpl->count - 1; i >= 0; i--)
    fput(fpl->fp[i]);
  if (fpl->user)
    free_uid(fpl->user);
  kfree(fpl);
}

int __scm_send(socket *sock, msghdr *msg, scm_cookie *p) {
  int err;
  for (cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
    err = -EINVAL;
    if (!CMSG_OK(msg, cmsg))
      goto error;
    // Messages of other levels are skipped without an error.
    if (cmsg->cmsg_level != SOL_SOCKET)
      continue;
    switch (cmsg->cmsg_type) {
      case SCM_RIGHTS:
        if (!sock->ops || sock->ops->family != AF_UNIX)
          goto error;
        err = scm_fp_copy(cmsg, &p->fp);
        if (err < 0)
          goto error;
        break;
      case SCM_CREDENTIALS: {
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(ucred)))
          goto error;
        ucred creds;
        memcpy(&creds, CMSG_DATA(cmsg), sizeof(creds));
        err = scm_check_creds(&creds);
        if (err)
          goto error;
        p->creds.pid = creds.pid;
        // The lookup is needed only when the claimed pid differs from the one already held.
        if (!p->pid || pid_vnr(p->pid) != creds.pid) {
          err = -ESRCH;
          ::zavik::pid *pid = find_get_pid(creds.pid);
          if (!pid)
            goto error;
          // The old reference goes only after the lookup succeeds; on failure p->pid still holds
          // it and the error path drops it once.
          put_pid(p->pid);
          p->pid = pid;
        }
        p->creds.uid = creds.uid;
        p->creds.gid = creds.gid;
        break;
      }
      default:
        goto error;
    }
  }
  if (p->fp && !p->fp->count) {
    kfree(p->fp);
    p->fp = nullptr;
  }
  return 0;
// Every failure leaves the record with neither pid nor files, whatever earlier messages had added.
error:
  put_pid(p->pid);
  p->pid = nullptr;
  __scm_destroy(p);
  return err;
}

scm_fp_list *scm_fp_dup(const scm_fp_list *fpl) {
  if (!fpl)
    return nullptr;
  // Copies just the slots in use, so the duplicate has no room to grow; max is lowered to count to
  // match.
  auto *new_fpl = static_cast<scm_fp_list *>(kmemdup(fpl, offsetof(scm_fp_list, fp) + sizeof(file *) * fpl->count, GFP_KERNEL));
  if (new_fpl) {
    for (int i = 0; i < fpl->count; i++)
      get_file(fpl->fp[i]);
    new_fpl->max = new_fpl->count;
    new_fpl->user = get_uid(fpl->user);
  }
  return new_fpl;
}

// Installs as many files as the control buffer holds and consumes the list in every case; scm->fp
// must not be null. With room for 2 of 5 files, two are installed, MSG_CTRUNC is set and the other
// three are released.
void scm_detach_fds(msghdr *msg, scm_cookie *scm) {
  auto *cm = static_cast<char __user *>(msg->msg_control);
  int fdmax = 0;
  if (msg->msg_controllen > sizeof(cmsghdr))
    fdmax = static_cast<int>((msg->msg_controllen - sizeof(cmsghdr)) / sizeof(int));
  int fdnum = scm->fp->count;
  file **fp = scm->fp->fp;
  int *cmfptr = reinterpret_cast<int *>(cm + sizeof(cmsghdr));
  unsigned int o_flags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
  int i;
  for (i = 0; i < fdmax && i < fdnum; i++, cmfptr++) {
    int new_fd = get_unused_fd_flags(o_flags);
    if (new_fd < 0)
      break;
    // The number is written out before the file is installed, while the reserved descriptor can
    // still be handed back.
    if (copy_to_user(cmfptr, &new_fd, sizeof(int))) {
      put_unused_fd(static_cast<unsigned int>(new_fd));
      break;
    }
    __receive_sock(fp[i]);
    fd_install(static_cast<unsigned int>(new_fd), get_file(fp[i]));
  }
  // The header is written last because its length depends on how many descriptors got through.
  if (i > 0) {
    cmsghdr h = {static_cast<u32>(CMSG_LEN(static_cast<size_t>(i) * sizeof(int))), SOL_SOCKET, SCM_RIGHTS};
    if (!copy_to_user(cm, &h, sizeof(h))) {
      size_t cmlen = CMSG_SPACE(static_cast<size_t>(i) * sizeof(int));
      // CMSG_SPACE includes trailing padding, which may exceed the room left; unclamped,
      // msg_controllen would wrap.
      if (msg->msg_controllen < cmlen)
        cmlen = msg->msg_controllen;
      msg->msg_control = cm + cmlen;
      msg->msg_controllen -= cmlen;
    }
  }
  if (i < fdnum || (fdnum && fdmax <= 0))
    msg->msg_flags |= MSG_CTRUNC;
  // The installed files hold the references taken above.
  __scm_destroy(scm);
}

// Writes one message and advances the control buffer past it, so successive calls append. Lack of
// room is not an error: it sets MSG_CTRUNC and returns 0; only a failed copy gives -EFAULT, with
// the buffer position unchanged.
int put_cmsg(msghdr *msg, int level, int type, int len, const void *data) {
  auto *cm = static_cast<char __user *>(msg->msg_control);
  if (!cm || msg->msg_controllen < sizeof(cmsghdr)) {
    msg->msg_flags |= MSG_CTRUNC;
    return 0;
  }
  size_t cmlen = CMSG_LEN(static_cast<size_t>(len));
  if (msg->msg_controllen < cmlen) {
    msg->msg_flags |= MSG_CTRUNC;
    // The header then records the shortened length, and only that much data is copied.
    cmlen = msg->msg_controllen;
  }
  cmsghdr h = {static_cast<u32>(cmlen), level, type};
  if (copy_to_user(cm, &h, sizeof(h)))
    return -EFAULT;
  if (copy_to_user(cm + sizeof(h), data, cmlen - sizeof(h)))
    return -EFAULT;
  cmlen = CMSG_SPACE(static_cast<size_t>(len));
  if (msg->msg_controllen < cmlen)
    cmlen = msg->msg_controllen;
  msg->msg_control = cm + cmlen;
  msg->msg_controllen -= cmlen;
  return 0;
}

}  // namespace zavik
