// Host halves of the services the socket layer calls that the VFS test
// programs do not carry: process ids and credentials of the one task, module
// requests that find nothing, and the services of subsystems not built yet.
#include "socket_support.h"

#include <host/printk.h>
#include <host/module.h>
#include <host/services.h>
#include <zavik/capability.h>
#include <net/tcp_info.h>
#include <zavik/module.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/time.h>
#include <zavik/wait.h>
#include <zavik/irq.h>
#include <zavik/splice.h>
#include <zavik/bpf.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/pid.h>
#include <zavik/sched.h>
#include <zavik/user_namespace.h>


namespace zavik {

struct sock;
struct net;

namespace {
constexpr int TEST_TGID = 42;
user_struct test_user;
cred test_cred;
std::string module_request;
unsigned int test_euid;
// Two processes exist: the caller and one other.
::zavik::pid pids[2];
}  // namespace

// The one task's process id and the other process.
int __task_pid_nr_ns(task_struct *, int, pid_namespace *) { return TEST_TGID; }
::zavik::pid *find_get_pid(int nr) {
  if (nr == TEST_TGID || nr == TEST_TGID + 1)
    return &pids[nr - TEST_TGID];
  return nullptr;
}
void put_pid(::zavik::pid *) {}
int pid_vnr(::zavik::pid *p) { return p ? TEST_TGID + static_cast<int>(p - pids) : 0; }
void free_uid(user_struct *) {}
u32 current_euid() { return test_euid; }
bool in_egroup_p(u32 gid) { return gid == 0; }

// Module requests: nobody answers.
int record_request(const char *name) {
  module_request = name;
  return -ENOENT;
}

// Services of the scheduler, time, slab and capability code that the VFS
// programs leave out.
void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, int nr, void *key) { __wake_up(wq_head, mode, nr, key); }
int woken_wake_function(wait_queue_entry *, unsigned, int, void *) { return 1; }
long schedule_timeout(long) { return 0; }
long wait_woken(wait_queue_entry *, unsigned, long timeout) { return timeout; }
bool is_kthread_should_stop() { return false; }
bool file_ns_capable(const file *, user_namespace *, int cap) { return capable(cap); }
bool ns_capable_noaudit(user_namespace *, int cap) { return capable(cap); }
void __module_get(module *) {}
// Splice is not in the VFS programs: nothing is spliced here.
ssize_t generic_splice_sendpage(pipe_info *, file *, loff_t *, size_t, unsigned) { return -EINVAL; }
void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry) { __add_wait_queue(wq_head, wq_entry); }
void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry) { __remove_wait_queue(wq_head, wq_entry); }
// No interrupt descriptors: platform devices have no interrupt data.
irq_data *irq_get_irq_data(unsigned int) { return nullptr; }
void kmem_cache_destroy(kmem_cache *) {}
void kzfree(const void *p) { kfree(p); }
timeval ns_to_timeval(s64 ns) { return {static_cast<s32>(ns / 1000000000), static_cast<s32>(ns % 1000000000 / 1000)}; }
timespec ns_to_timespec(s64 ns) { return {static_cast<s32>(ns / 1000000000), static_cast<s32>(ns % 1000000000)}; }

// Devices answer no ioctl; no descriptor is a BPF program.
int dev_ioctl(net *, unsigned int, void __user *) { return -ENOTTY; }
bpf_prog *bpf_prog_get_type(u32, u32) { return ERR_PTR<bpf_prog>(-EINVAL); }

void host::socket_test_identity() {
  set_request_module_hook(record_request);
  atomic_set(&test_cred.usage, 1 << 20);
  atomic_set(&test_user.count, 1 << 20);
  test_cred.user = &test_user;
  test_cred.user_ns = &init_user_ns;
  current->cred = &test_cred;
  current->real_cred = &test_cred;
}

int host::test_tgid() { return TEST_TGID; }
std::string host::last_module_request() { return module_request; }
void host::set_test_euid(unsigned int euid) { test_euid = euid; }

void host::flush_deferred_frees() {
  for (int i = 0; i < 8; i++) {
    rcu_grace_period();
    run_work();
  }
}

std::string host::printk_text() { return std::string(printk_messages.text, printk_messages.len); }

dentry *host::proc_walk(vfsmount *proc_mnt, const std::string &path) {
  dentry *d = dget(proc_mnt->mnt_root);
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(start, end - start);
    hashlen_name q = {hashlen_string(d, part.c_str()), reinterpret_cast<const unsigned char *>(part.c_str())};
    dentry *next = d_lookup(d, &q);
    if (!next) {
      next = d_alloc_name(d, part.c_str());
      dentry *res = d->d_inode->i_op->lookup(d->d_inode, next, 0);
      if (IS_ERR(res)) {
        dput(next);
        next = res;
      } else if (res) {
        dput(next);
        next = res;
      }
    }
    dput(d);
    if (IS_ERR(next))
      return next;
    d = next;
    start = end + 1;
  }
  return d;
}

// The socket tests carry no TCP; the TCP tests link the real statistics.
__attribute__((weak)) skbuff *tcp_get_timestamping_opt_stats(const sock *) { return alloc_skb(0, GFP_ATOMIC); }

}  // namespace zavik
