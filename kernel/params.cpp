// Kernel parameters: the command-line parser (parse_args), the operations of
// the standard parameter types, and the table of built-in parameters.
#include <zavik/bug.h>
#include <zavik/ctype.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/list.h>
#include <zavik/module.h>
#include <zavik/moduleparam.h>
#include <zavik/mutex.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// ---- Locks ------------------------------------------------------------------------

// The mutex of the built-in parameters.
DEFINE_MUTEX(param_lock);

// A module's parameters take the mutex in its record.
mutex *kparam_mutex(module *mod) { return mod ? &mod->param_lock : &param_lock; }

// Tests that the mutex is held, not that the caller is the one holding it.
void check_kparam_locked(module *mod) { BUG_ON(!mutex_is_locked(kparam_mutex(mod))); }

char dash2underscore(char c) { return c == '-' ? '_' : c; }

}  // namespace

// A null mod selects the one mutex shared by all built-in parameters. The mutex does not nest, so
// a set or get function must not take it again for its own parameter.
void kernel_param_lock(module *mod) { mutex_lock(kparam_mutex(mod)); }
void kernel_param_unlock(module *mod) { mutex_unlock(kparam_mutex(mod)); }

// ---- Parsing ----------------------------------------------------------------------

bool parameqn(const char *a, const char *b, size_t n) {
  // Dashes and underscores are equal, so "printk.console-suspend" finds "printk.console_suspend".
  for (size_t i = 0; i < n; i++) {
    if (dash2underscore(a[i]) != dash2underscore(b[i]))
      return false;
  }
  return true;
}

// The + 1 includes the terminating NUL, so a prefix is no match: "panic" and "panic_on_warn"
// differ at index 5, NUL against '_'. If b is the shorter one, its NUL is the mismatch that ends
// the loop, and nothing beyond it is read.
bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

namespace {

void param_check_unsafe(const kernel_param *kp) {
  if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
    pr_warn("Setting dangerous option %s - tainting kernel\n", kp->name);
    add_taint(TAINT_USER, LOCKDEP_STILL_OK);
  }
}

// Looks param up by a linear search in which the first matching name decides, then runs that
// type's set under the parameter's lock. Returns set's result, or passes a name not in the table
// to handle_unknown.
int parse_one(char *param, char *val, const char *doing, const kernel_param *params, unsigned num_params,
              s16 min_level, s16 max_level, void *arg, parse_unknown_fn handle_unknown) {
  for (unsigned i = 0; i < num_params; i++) {
    const kernel_param *kp = &params[i];
    if (!parameq(param, kp->name))
      continue;
    // A known name outside the level range counts as handled, so a pass meant for other levels
    // does not report it as unknown. Entries of level -1 are set only by a call whose range
    // includes -1.
    if (kp->level < min_level || kp->level > max_level)
      return 0;
    // A missing value is only for types that take none.
    if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
      return -EINVAL;
    kernel_param_lock(kp->mod);
    param_check_unsafe(kp);
    int err = kp->ops->set(val, kp);
    kernel_param_unlock(kp->mod);
    return err;
  }

  // The handler's result is treated like that of set: zero means accepted, and -ENOENT makes
  // parse_args print "Unknown parameter".
  if (handle_unknown)
    return handle_unknown(param, val, doing, arg);
  return -ENOENT;
}

}  // namespace

// Splits args in place and applies the options from left to right. Returns null when everything
// was consumed, the text after "--" when that was met, or an error pointer. Callers therefore have
// to tell three results apart, and args must be writable.
char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned int num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown) {
  char *err = nullptr;
  args = skip_spaces(args);

  while (*args) {
    char *param, *val;
    args = next_arg(args, &param, &val);
    // "--" ends the parameters; the rest belongs to the caller.
    if (!val && strcmp(param, "--") == 0)
      return err ? err : args;

    // Sampled anew for each option, so the warning names the very option whose handler turned
    // interrupts on.
    bool irq_was_disabled = irqs_disabled();
    int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
    if (irq_was_disabled && !irqs_disabled())
      pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

    switch (ret) {
      case 0:
        // Continues the while loop, so a success neither reaches the assignment below the switch
        // nor clears an earlier error.
        continue;
      case -ENOENT:
        pr_err("%s: Unknown parameter `%s'\n", doing, param);
        break;
      case -ENOSPC:
        pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
        break;
      default:
        pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
        break;
    }
    // A bad option does not stop the parsing. Later options still take effect, and of several
    // failures the last one is returned.
    err = ERR_PTR<char>(ret);
  }

  return err;
}

// ---- Integer types ----------------------------------------------------------------

#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                          \
  int param_set_##name(const char *val, const kernel_param *kp) {               \
    if (!val)                                                                     \
      return -EINVAL;                                                             \
    return strtolfn(val, 0, static_cast<type *>(kp->arg));                       \
  }                                                                               \
  int param_get_##name(char *buffer, const kernel_param *kp) {                  \
    return scnprintf(buffer, PARAM_BUF_SIZE, format "\n", *static_cast<type *>(kp->arg)); \
  }                                                                               \
  const kernel_param_ops param_ops_##name = {.set = param_set_##name, .get = param_get_##name};

// Base 0 lets the prefix choose the radix, so "0x10" stores 16 and "010" stores 8. Each type uses
// the converter of its own width: "300" for a byte fails with -ERANGE and leaves the variable
// unchanged. None of these types sets the NOARG flag, so parse_one refuses them without a value.
STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)
#undef STANDARD_PARAM_DEF

// ---- Strings ----------------------------------------------------------------------

namespace {

// Values of charp parameters allocated here, so a later set or a module
// unload frees them; values set before the allocator works point into the
// command line and are never freed.
struct kmalloced_param {
  // The node sits in front of the text in the same allocation; parameters hold only the address of
  // val.
  list_head list;
  char val[];
};
// Shared by the charp parameters of all modules and of the kernel. Since those take different
// mutexes, the list is guarded by masking interrupts instead.
LIST_HEAD(kmalloced_params);

// Longest accepted string, not counting its NUL: 1024 characters pass, 1025 give -ENOSPC.
constexpr size_t CHARP_MAX = 1024;

// Size must include the NUL. The result is the text area inside the record, so it must be released
// through maybe_kfree_parameter; a plain kfree would get an address in the middle of the
// allocation.
char *kmalloc_parameter(size_t size) {
  auto *p = static_cast<kmalloced_param *>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL));
  if (!p)
    return nullptr;
  irq_save_guard irq;
  list_add(&p->list, &kmalloced_params);
  return p->val;
}

// Frees param only if it is the text of a listed record. Null, a built-in default or a pointer
// into the command line matches nothing and is left alone, so callers need not know where a value
// came from.
void maybe_kfree_parameter(void *param) {
  kmalloced_param *found = nullptr;
  {
    irq_save_guard irq;
    kmalloced_param *p;
    list_for_each_entry(p, &kmalloced_params, list) {
      // Compares addresses, not text: two parameters with equal strings own separate records.
      if (p->val == param) {
        list_del(&p->list);
        found = p;
        break;
      }
    }
  }
  // Done after interrupts are restored, as the record is already off the list. With no match found
  // is null, which kfree ignores.
  kfree(found);
}

}  // namespace

// Points the parameter at a private copy of val, or at val itself while the allocator is not up
// yet. In that early case the text must outlive the parameter's use of it.
int param_set_charp(const char *val, const kernel_param *kp) {
  if (!val)
    return -EINVAL;
  size_t len = strlen(val);
  if (len > CHARP_MAX) {
    pr_err("%s: string parameter too long\n", kp->name);
    return -ENOSPC;
  }

  char **slot = static_cast<char **>(kp->arg);
  // Remembered now because the slot is overwritten before the old string is released.
  char *old = *slot;
  if (slab_is_available()) {
    // The old value stays when no copy can be made.
    char *copy = kmalloc_parameter(len + 1);
    if (!copy)
      return -ENOMEM;
    memcpy(copy, val, len + 1);
    *slot = copy;
  } else {
    *slot = const_cast<char *>(val);
  }
  // Comes after the slot has changed, so the variable does not point at freed memory.
  maybe_kfree_parameter(old);
  return 0;
}

int param_get_charp(char *buffer, const kernel_param *kp) {
  return scnprintf(buffer, PARAM_BUF_SIZE, "%s\n", *static_cast<char **>(kp->arg));
}

// Takes the address of the variable, not the string, because destroy_params passes the parameter's
// arg. The variable keeps its old pointer, so it must not be read afterwards.
void param_free_charp(void *arg) { maybe_kfree_parameter(*static_cast<char **>(arg)); }

const kernel_param_ops param_ops_charp = {.set = param_set_charp, .get = param_get_charp, .free = param_free_charp};

// Copies into a fixed buffer described by a kparam_string, so this type allocates nothing and
// needs no free function.
int param_set_copystring(const char *val, const kernel_param *kp) {
  const kparam_string *kps = kp->str;
  if (!val)
    return -EINVAL;
  // maxlen counts the NUL: a 256-byte buffer takes at most 255 characters. A longer value is
  // refused whole rather than cut.
  if (strlen(val) + 1 > kps->maxlen) {
    pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
    return -ENOSPC;
  }
  strcpy(kps->string, val);
  return 0;
}

int param_get_string(char *buffer, const kernel_param *kp) {
  return scnprintf(buffer, PARAM_BUF_SIZE, "%s\n", kp->str->string);
}

const kernel_param_ops param_ops_string = {.set = param_set_copystring, .get = param_get_string};

// ---- Booleans ---------------------------------------------------------------------

int param_set_bool(const char *val, const kernel_param *kp) {
  // No value means "on".
  if (!val)
    val = "1";
  return kstrtobool(val, static_cast<bool *>(kp->arg));
}

int param_get_bool(char *buffer, const kernel_param *kp) {
  return scnprintf(buffer, PARAM_BUF_SIZE, "%c\n", *static_cast<bool *>(kp->arg) ? 'Y' : 'N');
}

// The NOARG flag is what lets parse_one pass a null value on; without it a bare option name would
// be rejected before param_set_bool could read it as "on".
const kernel_param_ops param_ops_bool = {.flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bool,
                                         .get = param_get_bool};

// A switch that can go from off to on but not back. Writing 0 while it is off succeeds and changes
// nothing; writing 0 once it is on gives -EROFS.
int param_set_bool_enable_only(const char *val, const kernel_param *kp) {
  bool new_value;
  // A copy of the record aimed at a local variable lets param_set_bool do the parsing without
  // touching the real one before the check.
  kernel_param dummy = *kp;
  dummy.arg = &new_value;
  int err = param_set_bool(val, &dummy);
  if (err)
    return err;
  // Once on, it stays on.
  if (!new_value && *static_cast<bool *>(kp->arg))
    return -EROFS;
  *static_cast<bool *>(kp->arg) = new_value;
  return 0;
}

const kernel_param_ops param_ops_bool_enable_only = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bool_enable_only, .get = param_get_bool};

// Stores the opposite of what was written, and param_get_invbool flips it back, so a reader sees
// the value that was set: "1" stores false and reads as Y.
int param_set_invbool(const char *val, const kernel_param *kp) {
  bool boolval;
  kernel_param dummy = *kp;
  dummy.arg = &boolval;
  int ret = param_set_bool(val, &dummy);
  if (ret == 0)
    *static_cast<bool *>(kp->arg) = !boolval;
  return ret;
}

int param_get_invbool(char *buffer, const kernel_param *kp) {
  return scnprintf(buffer, PARAM_BUF_SIZE, "%c\n", *static_cast<bool *>(kp->arg) ? 'N' : 'Y');
}

// No NOARG flag here, so on the command line this type needs an explicit value.
const kernel_param_ops param_ops_invbool = {.set = param_set_invbool, .get = param_get_invbool};

// Accepts boolean text but keeps it in an int as 0 or 1, for variables that other code declares as
// int. Reading goes through param_get_int and shows the number, not Y or N.
int param_set_bint(const char *val, const kernel_param *kp) {
  bool v;
  kernel_param boolkp = *kp;
  boolkp.arg = &v;
  int ret = param_set_bool(val, &boolkp);
  if (ret == 0)
    *static_cast<int *>(kp->arg) = v;
  return ret;
}

const kernel_param_ops param_ops_bint = {.flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bint,
                                         .get = param_get_int};

// ---- Arrays -----------------------------------------------------------------------

namespace {

// Sets elements from the comma-separated val (the commas become NULs).
int param_array(module *mod, const char *name, const char *val, unsigned int min, unsigned int max,
                void *elem, unsigned int elemsize, int (*set)(const char *, const kernel_param *), s8 level,
                unsigned int *num) {
  // A temporary record stands for one element at a time. Its ops and flags stay zero, so an
  // element's set function can rely only on name, mod, arg and level.
  kernel_param kp = {};
  kp.name = name;
  kp.mod = mod;
  kp.arg = elem;
  kp.level = level;

  *num = 0;
  char save;
  do {
    // Checked before each element is stored. With max 2, "1,2,3" sets both elements and then
    // fails, and the two new values remain in place.
    if (*num == max) {
      pr_err("%s: can only take %i arguments\n", name, max);
      return -EINVAL;
    }
    // An empty string still makes one pass, handing "" to set; a trailing comma likewise adds an
    // empty last element.
    size_t len = strcspn(val, ",");
    save = val[len];
    // Ends the element so that set sees just this piece. The commas are not put back, so val must
    // be writable and cannot be parsed a second time.
    const_cast<char *>(val)[len] = '\0';
    check_kparam_locked(mod);
    int ret = set(val, &kp);
    if (ret != 0)
      return ret;
    kp.arg = static_cast<char *>(kp.arg) + elemsize;
    // Steps over the comma. After the last element this points beyond the NUL, but the loop ends
    // on save before it is read.
    val += len + 1;
    (*num)++;
  } while (save == ',');

  // Too few elements is also found only after those given were stored, with *num already showing
  // their count.
  if (*num < min) {
    pr_err("%s: needs at least %i arguments\n", name, min);
    return -EINVAL;
  }
  return 0;
}

int param_array_set(const char *val, const kernel_param *kp) {
  const kparam_array *arr = kp->arr;
  unsigned int temp_num;
  if (!val)
    return -EINVAL;
  // At least one element is required. An array without a count variable still needs somewhere to
  // count, hence temp_num.
  return param_array(kp->mod, kp->name, val, 1, arr->max, arr->elem, arr->elemsize, arr->ops->set,
                     kp->level, arr->num ? arr->num : &temp_num);
}

// Each element is rendered into a scratch page first: an element's get
// may write a whole page, which must not run past the caller's buffer.
int param_array_get(char *buffer, const kernel_param *kp) {
  const kparam_array *arr = kp->arr;
  auto *scratch = static_cast<char *>(kmalloc(PARAM_BUF_SIZE, GFP_KERNEL));
  if (!scratch)
    return -ENOMEM;

  // Copied so that arg can move from element to element while name, mod and level stay those of
  // the array.
  kernel_param p = *kp;
  size_t off = 0;
  int ret = 0;
  // With a count variable only the elements set so far are shown, otherwise all max of them. For
  // 1, 2, 3 the pieces "1\n", "2\n" and "3\n" become "1,2,3\n", as only the last newline survives.
  for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++) {
    // The newline that ended the previous element becomes a comma.
    if (i)
      buffer[off - 1] = ',';
    p.arg = static_cast<char *>(arr->elem) + arr->elemsize * i;
    check_kparam_locked(p.mod);
    ret = arr->ops->get(scratch, &p);
    if (ret < 0)
      break;
    // Keeps one byte back for the final NUL: off never exceeds PARAM_BUF_SIZE - 1, and output that
    // does not fit is cut.
    size_t n = min<size_t>(ret, PARAM_BUF_SIZE - 1 - off);
    memcpy(buffer + off, scratch, n);
    off += n;
  }
  kfree(scratch);
  // A failing element discards the whole result, though the buffer may already hold earlier ones;
  // the scratch page is released first on both paths.
  if (ret < 0)
    return ret;
  buffer[off] = '\0';
  return static_cast<int>(off);
}

// For arrays arg is the kparam_array itself, not the elements. It hands each element's address to
// the element type's free, which is the form param_free_charp expects.
void param_array_free(void *arg) {
  const auto *arr = static_cast<const kparam_array *>(arg);
  if (arr->ops->free) {
    for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++)
      arr->ops->free(static_cast<char *>(arr->elem) + arr->elemsize * i);
  }
}

}  // namespace

const kernel_param_ops param_array_ops = {.set = param_array_set, .get = param_array_get, .free = param_array_free};

// Releases what set functions allocated. Types without a free function, such as the integers and
// booleans, are skipped because their values live in the variable itself.
void destroy_params(const kernel_param *params, unsigned int num) {
  for (unsigned int i = 0; i < num; i++) {
    if (params[i].ops->free)
      params[i].ops->free(params[i].arg);
  }
}

// ---- Built-in parameters ----------------------------------------------------------

// Spurious interrupt detection (kernel/irq/spurious.cpp).
extern int irqfixup;
extern bool noirqdebug;

// Variables of parameters whose subsystems are not part of the build yet.
int panic_timeout = 1;
// __warn resets this to 0 just before it panics, so a warning raised during that panic does not
// start another.
int panic_on_warn;
// In seconds; zero makes do_oops_enter_exit return at once.
int pause_on_oops;
// While false, panic flushes the printk_safe buffers before it calls the notifiers as well as
// after.
bool crash_kexec_post_notifiers;
bool wq_debug_force_rr_cpu;
bool wq_power_efficient;
bool wq_disable_numa;
// Its mode 0400 has no write bit, so the sysfs file can be read but the value comes from the
// command line.
int irqtime = -1;
// Null until set; the first set then finds no old string to free.
char *module_blacklist;
// Set by the option "nomodule", whose bint type lets the bare word store 1.
int modules_disabled;
// Uses the enable-only type: a write through sysfs can turn it on but not off again.
bool module_sig_enforce;
bool ignore_rlimit_data;
bool ovl_index_def;
bool ovl_redirect_dir_def;
// Must stay an unsigned short, since param_ops_ushort writes exactly that width through a void
// pointer.
unsigned short ovl_redirect_max = 256;
bool ovl_check_copy_up;
unsigned long disk_events_dfl_poll_msecs;
unsigned int serial8250_skip_txen_test;
unsigned int serial8250_nr_uarts = 1;
unsigned int serial8250_share_irqs;
int random_ratelimit_disable;
char fw_path_para[256];
int ag71xx_msg_level = -1;
int i2c_algo_bit_test;
int ath79_wdt_timeout = 15;
bool ath79_wdt_nowayout;
int cubic_hystart_ack_delta = 2;
int cubic_hystart_low_window = 16;
int cubic_hystart_detect = 3;
int cubic_hystart = 1;
int cubic_tcp_friendliness = 1;
int cubic_bic_scale = 41;
int cubic_initial_ssthresh;
int cubic_beta = 717;
int cubic_fast_convergence = 1;
int ipv6_autoconf = 1;
int ipv6_disable_ipv6;
int ipv6_disable;

namespace {

// maxlen is taken from the array itself, so resizing fw_path_para adjusts the limit in
// param_set_copystring.
const kparam_string fw_path_string = {.maxlen = sizeof(fw_path_para), .string = fw_path_para};

}  // namespace

extern const kernel_param_ops ubi_mtd_param_ops;  // the UBI boot parameters, drivers/mtd/ubi/param.cpp

// The variable's address becomes a void pointer, so the compiler cannot check it against the ops:
// a bool given param_ops_int would have its neighbours overwritten. mod stays null, which selects
// the global lock, and level -1 puts the entry in the pass that covers -1.
#define BUILTIN_PARAM(param_name, param_ops, param_perm, var) \
  {.name = (param_name), .ops = &(param_ops), .perm = (param_perm), .level = -1, .arg = &(var)}

// Searched by parse_one and walked by param_sysfs_init, which takes the text before the first dot
// as the directory. NR_BUILTIN_PARAMS has to equal the number of entries: one too many does not
// compile, while one too few leaves a zeroed record whose null name parameq would read. Mode 0000
// keeps an entry out of sysfs, and a mode without write bits gives a file that can only be read.
const kernel_param __start___param[NR_BUILTIN_PARAMS] = {
    BUILTIN_PARAM("initcall_debug", param_ops_bool, 0644, initcall_debug),
    BUILTIN_PARAM("crash_kexec_post_notifiers", param_ops_bool, 0644, crash_kexec_post_notifiers),
    BUILTIN_PARAM("panic_on_warn", param_ops_int, 0644, panic_on_warn),
    BUILTIN_PARAM("pause_on_oops", param_ops_int, 0644, pause_on_oops),
    BUILTIN_PARAM("panic", param_ops_int, 0644, panic_timeout),
    BUILTIN_PARAM("workqueue.debug_force_rr_cpu", param_ops_bool, 0644, wq_debug_force_rr_cpu),
    BUILTIN_PARAM("workqueue.power_efficient", param_ops_bool, 0444, wq_power_efficient),
    BUILTIN_PARAM("workqueue.disable_numa", param_ops_bool, 0444, wq_disable_numa),
    BUILTIN_PARAM("printk.always_kmsg_dump", param_ops_bool, 0644, always_kmsg_dump),
    BUILTIN_PARAM("printk.console_suspend", param_ops_bool, 0644, console_suspend_enabled),
    BUILTIN_PARAM("printk.time", param_ops_bool, 0644, printk_time),
    BUILTIN_PARAM("printk.ignore_loglevel", param_ops_bool, 0644, ignore_loglevel),
    BUILTIN_PARAM("spurious.irqfixup", param_ops_int, 0644, irqfixup),
    BUILTIN_PARAM("spurious.noirqdebug", param_ops_bool, 0644, noirqdebug),
    BUILTIN_PARAM("irqtime", param_ops_int, 0400, irqtime),
    BUILTIN_PARAM("module_blacklist", param_ops_charp, 0400, module_blacklist),
    BUILTIN_PARAM("nomodule", param_ops_bint, 0000, modules_disabled),
    BUILTIN_PARAM("module.sig_enforce", param_ops_bool_enable_only, 0644, module_sig_enforce),
    BUILTIN_PARAM("ignore_rlimit_data", param_ops_bool, 0644, ignore_rlimit_data),
    BUILTIN_PARAM("overlay.index", param_ops_bool, 0644, ovl_index_def),
    BUILTIN_PARAM("overlay.redirect_dir", param_ops_bool, 0644, ovl_redirect_dir_def),
    BUILTIN_PARAM("overlay.redirect_max", param_ops_ushort, 0644, ovl_redirect_max),
    BUILTIN_PARAM("overlay.check_copy_up", param_ops_bool, 0644, ovl_check_copy_up),
    BUILTIN_PARAM("block.events_dfl_poll_msecs", disk_events_dfl_poll_msecs_param_ops, 0644,
                  disk_events_dfl_poll_msecs),
    BUILTIN_PARAM("8250.skip_txen_test", param_ops_uint, 0644, serial8250_skip_txen_test),
    BUILTIN_PARAM("8250.nr_uarts", param_ops_uint, 0644, serial8250_nr_uarts),
    BUILTIN_PARAM("8250.share_irqs", param_ops_uint, 0644, serial8250_share_irqs),
    BUILTIN_PARAM("random.ratelimit_disable", param_ops_int, 0644, random_ratelimit_disable),
    {.name = "firmware_class.path", .ops = &param_ops_string, .perm = 0644, .level = -1, .str = &fw_path_string},
    {.name = "ubi.mtd", .ops = &ubi_mtd_param_ops, .perm = 0400, .level = -1, .arg = nullptr},
    {.name = "ubi.block", .ops = &ubiblock_param_ops, .perm = 0000, .level = -1, .arg = nullptr},
    BUILTIN_PARAM("ag71xx.msg_level", param_ops_int, 0000, ag71xx_msg_level),
    BUILTIN_PARAM("i2c_algo_bit.bit_test", param_ops_int, 0444, i2c_algo_bit_test),
    BUILTIN_PARAM("ath79_wdt.timeout", param_ops_int, 0000, ath79_wdt_timeout),
    BUILTIN_PARAM("ath79_wdt.nowayout", param_ops_bool, 0000, ath79_wdt_nowayout),
    BUILTIN_PARAM("tcp_cubic.hystart_ack_delta", param_ops_int, 0644, cubic_hystart_ack_delta),
    BUILTIN_PARAM("tcp_cubic.hystart_low_window", param_ops_int, 0644, cubic_hystart_low_window),
    BUILTIN_PARAM("tcp_cubic.hystart_detect", param_ops_int, 0644, cubic_hystart_detect),
    BUILTIN_PARAM("tcp_cubic.hystart", param_ops_int, 0644, cubic_hystart),
    BUILTIN_PARAM("tcp_cubic.tcp_friendliness", param_ops_int, 0644, cubic_tcp_friendliness),
    BUILTIN_PARAM("tcp_cubic.bic_scale", param_ops_int, 0444, cubic_bic_scale),
    BUILTIN_PARAM("tcp_cubic.initial_ssthresh", param_ops_int, 0644, cubic_initial_ssthresh),
    BUILTIN_PARAM("tcp_cubic.beta", param_ops_int, 0644, cubic_beta),
    BUILTIN_PARAM("tcp_cubic.fast_convergence", param_ops_int, 0644, cubic_fast_convergence),
    BUILTIN_PARAM("ipv6.autoconf", param_ops_int, 0444, ipv6_autoconf),
    BUILTIN_PARAM("ipv6.disable_ipv6", param_ops_int, 0444, ipv6_disable_ipv6),
    BUILTIN_PARAM("ipv6.disable", param_ops_int, 0444, ipv6_disable),
};

}  // namespace zavik
