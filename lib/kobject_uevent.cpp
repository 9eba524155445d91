// Uevents: tell user space that a kobject was added, removed, changed,
// moved, put online or offline, bound or unbound. Each event is a list of
// KEY=value variables built in a fixed-size environment; the kset of the
// object may filter it, name its subsystem and add variables. The event is
// broadcast to the kernel-object-event netlink group and handed to the
// helper program when one is configured.
#include <net/netlink.h>
#include <zavik/bug.h>
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/umh.h>
#include <zavik/uuid.h>

#include <stdarg.h>

namespace zavik {

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";

namespace {

// Serialises numbering (and, with the network core, broadcasting), so that
// events leave in sequence-number order.
DEFINE_MUTEX(uevent_sock_mutex);
sock *uevent_sock;  // the broadcaster; events before it exists reach only the helper

const char *const kobject_actions[] = {
    "add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};

// The action whose word is exactly the count bytes at buf.
int kobject_action_type(const char *buf, size_t count, kobject_action *type) {
  for (size_t i = 0; i < ARRAY_SIZE(kobject_actions); i++) {
    if (strlen(kobject_actions[i]) == count && !strncmp(kobject_actions[i], buf, count)) {
      *type = static_cast<kobject_action>(i);
      return 0;
    }
  }
  return -EINVAL;
}

constexpr size_t UUID_STRING_LEN = 36;

// "KEY=VALUE" pairs separated by single blanks, each of letters and digits.
int kobject_action_args(const char *buf, size_t count, kobj_uevent_env **ret_env) {
  // One trailing newline or NUL is not part of the text.
  if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
    count--;
  if (!count || count < UUID_STRING_LEN)
    return -EINVAL;
  char uuid[UUID_STRING_LEN + 1];
  memcpy(uuid, buf, UUID_STRING_LEN);
  uuid[UUID_STRING_LEN] = 0;
  if (!uuid_is_valid(uuid))
    return -EINVAL;

  auto *env = static_cast<kobj_uevent_env *>(kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL));
  if (!env)
    return -ENOMEM;
  int r = -EINVAL;
  const char *next = buf + UUID_STRING_LEN;
  const char *end = buf + count;
  if (add_uevent_var(env, "SYNTH_UUID=%.*s", static_cast<int>(UUID_STRING_LEN), buf))
    goto out;
  while (next < end) {
    if (*next != ' ')
      goto out;
    const char *key = ++next;
    while (next < end && isalnum(*next))
      next++;
    if (next == key || next >= end || *next != '=')
      goto out;
    int key_len = static_cast<int>(next - key);
    const char *val = ++next;
    while (next < end && isalnum(*next))
      next++;
    if (next == val)
      goto out;
    if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, static_cast<int>(next - val), val))
      goto out;
  }
  r = 0;
out:
  if (r)
    kfree(env);
  else
    *ret_env = env;
  return r;
}

void cleanup_uevent_env(subprocess_info *info) { kfree(info->data); }

// The helper's argument vector: its path and the subsystem name, copied
// into the free part of the environment's buffer.
int init_uevent_argv(kobj_uevent_env *env, const char *subsystem) {
  size_t len = strlcpy(&env->buf[env->buflen], subsystem, sizeof(env->buf) - env->buflen);
  if (len >= sizeof(env->buf) - env->buflen) {
    WARN(1, KERN_ERR "init_uevent_argv: buffer size too small\n");
    return -ENOMEM;
  }
  env->argv[0] = uevent_helper;
  env->argv[1] = &env->buf[env->buflen];
  env->argv[2] = nullptr;
  env->buflen += len + 1;
  return 0;
}

// Drops every MODALIAS variable (their bytes stay in the buffer).
void zap_modalias_env(kobj_uevent_env *env) {
  static const char modalias_prefix[] = "MODALIAS=";
  for (int i = 0; i < env->envp_idx;) {
    if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
      i++;
      continue;
    }
    for (int j = i; j < env->envp_idx - 1; j++)
      env->envp[j] = env->envp[j + 1];
    env->envp_idx--;
  }
}

}  // namespace

int add_uevent_var(kobj_uevent_env *env, const char *format, ...) {
  if (env->envp_idx >= UEVENT_NUM_ENVP) {
    WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
    return -ENOMEM;
  }
  va_list args;
  va_start(args, format);
  int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
  va_end(args);
  if (static_cast<size_t>(len) >= sizeof(env->buf) - env->buflen) {
    WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
    return -ENOMEM;
  }
  env->envp[env->envp_idx++] = &env->buf[env->buflen];
  env->buflen += static_cast<size_t>(len) + 1;
  return 0;
}

u64 uevent_next_seqnum() {
  mutex_lock(&uevent_sock_mutex);
  u64 seq = ++uevent_seqnum;
  mutex_unlock(&uevent_sock_mutex);
  return seq;
}

int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp_ext[]) {
  // Marked at once, so the final release does not send it again.
  if (action == KOBJ_REMOVE)
    kobj->state_remove_uevent_sent = 1;

  kobject *top = kobj;
  while (!top->kset && top->parent)
    top = top->parent;
  if (!top->kset)
    return -EINVAL;
  kset *ks = top->kset;
  const kset_uevent_ops *uevent_ops = ks->uevent_ops;

  if (kobj->uevent_suppress)
    return 0;
  if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(ks, kobj))
    return 0;
  const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(ks, kobj) : kobject_name(&ks->kobj);
  if (!subsystem)
    return 0;

  auto *env = static_cast<kobj_uevent_env *>(kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL));
  if (!env)
    return -ENOMEM;
  int retval = 0;
  char *devpath = kobject_get_path(kobj, GFP_KERNEL);
  if (!devpath) {
    retval = -ENOENT;
    goto exit;
  }

  retval = add_uevent_var(env, "ACTION=%s", kobject_actions[action]);
  if (retval)
    goto exit;
  retval = add_uevent_var(env, "DEVPATH=%s", devpath);
  if (retval)
    goto exit;
  retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
  if (retval)
    goto exit;
  for (int i = 0; envp_ext && envp_ext[i]; i++) {
    retval = add_uevent_var(env, "%s", envp_ext[i]);
    if (retval)
      goto exit;
  }
  if (uevent_ops && uevent_ops->uevent) {
    retval = uevent_ops->uevent(ks, kobj, env);
    if (retval)
      goto exit;
  }

  if (action == KOBJ_ADD)
    kobj->state_add_uevent_sent = 1;
  else if (action == KOBJ_UNBIND)
    zap_modalias_env(env);

  mutex_lock(&uevent_sock_mutex);
  retval = add_uevent_var(env, "SEQNUM=%llu", static_cast<unsigned long long>(++uevent_seqnum));
  if (!retval && uevent_sock) {
    // "action@devpath", a zero byte, then the variables.
    size_t len = strlen(kobject_actions[action]) + strlen(devpath) + 2;
    skbuff *skb = alloc_skb(static_cast<unsigned int>(len + env->buflen), GFP_KERNEL);
    if (skb) {
      auto *scratch = reinterpret_cast<char *>(skb_put(skb, static_cast<unsigned int>(len)));
      snprintf(scratch, len, "%s@%s", kobject_actions[action], devpath);
      skb_put_data(skb, env->buf, static_cast<unsigned int>(env->buflen));
      NETLINK_CB(skb).dst_group = 1;
      retval = netlink_broadcast_filtered(uevent_sock, skb, 0, 1, GFP_KERNEL, nullptr, nullptr);
      // Nobody listening, or a reader that cannot keep up, is no failure.
      if (retval == -ENOBUFS || retval == -ESRCH)
        retval = 0;
    } else {
      retval = -ENOMEM;
    }
  }
  mutex_unlock(&uevent_sock_mutex);
  if (retval)
    goto exit;

  if (uevent_helper[0]) {
    // Only objects of the initial namespace reach the helper.
    const kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
    if (ops && ops->initial_ns && kobject_namespace(kobj) != ops->initial_ns())
      goto exit;
    retval = add_uevent_var(env, "HOME=/");
    if (retval)
      goto exit;
    retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    if (retval)
      goto exit;
    retval = init_uevent_argv(env, subsystem);
    if (retval)
      goto exit;
    retval = -ENOMEM;
    subprocess_info *info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL, nullptr,
                                                      cleanup_uevent_env, env);
    if (info) {
      retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
      env = nullptr;  // the helper's clean-up frees it
    }
  }

exit:
  kfree(devpath);
  kfree(env);
  return retval;
}

int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count) {
  char *no_uuid_envp[] = {const_cast<char *>("SYNTH_UUID=0"), nullptr};
  kobj_uevent_env *env = nullptr;
  const char *msg = nullptr;
  kobject_action action;
  size_t count_first = count;
  int r;

  if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
    count_first--;
  const char *blank = static_cast<const char *>(memchr(buf, ' ', count_first));
  if (blank)
    count_first = static_cast<size_t>(blank - buf);

  r = count_first ? kobject_action_type(buf, count_first, &action) : -EINVAL;
  if (r) {
    msg = "unknown uevent action string\n";
    goto out;
  }
  if (!blank) {
    r = kobject_uevent_env(kobj, action, no_uuid_envp);
    goto out;
  }
  r = kobject_action_args(blank + 1, count - static_cast<size_t>(blank + 1 - buf), &env);
  if (r == -EINVAL) {
    msg = "incorrect uevent action arguments\n";
    goto out;
  }
  if (!r) {
    env->envp[env->envp_idx] = nullptr;
    r = kobject_uevent_env(kobj, action, env->envp);
  }
  kfree(env);

out:
  if (r) {
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    pr_warn("synth uevent: %s: %s", devpath ? devpath : "unknown device", msg ? msg : "failed to send uevent");
    kfree(devpath);
  }
  return r;
}

void kobject_uevent_set_sock(sock *sk) {
  mutex_lock(&uevent_sock_mutex);
  uevent_sock = sk;
  mutex_unlock(&uevent_sock_mutex);
}

}  // namespace zavik
