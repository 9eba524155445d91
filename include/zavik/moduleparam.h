// Kernel parameters: named, typed settings of the kernel and of modules, set
// from the command line (parse_args), from module arguments and later through
// /sys/module/*/parameters. A parameter names its type operations; the
// standard types are the param_ops_* tables below.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct kernel_param;
struct module;

// The value may be given without "=value".
inline constexpr unsigned int KERNEL_PARAM_OPS_FL_NOARG = 1 << 0;
// Setting the parameter taints the kernel.
inline constexpr u8 KERNEL_PARAM_FL_UNSAFE = 1 << 0;

// Fields default to zero, so a table names only the hooks it fills.
struct kernel_param_ops {
  unsigned int flags = 0;
  // Parses val (NULL when no value was given) into the parameter; 0 or a
  // negative error. The variable is written only on success.
  int (*set)(const char *val, const kernel_param *kp) = nullptr;
  // Writes the value into buffer (4096 bytes); returns the length.
  int (*get)(char *buffer, const kernel_param *kp) = nullptr;
  // Releases what set allocated (for module unload).
  void (*free)(void *arg) = nullptr;
};

// A string copied into a fixed buffer of maxlen bytes (NUL included).
struct kparam_string {
  unsigned int maxlen;
  char *string;
};

// A comma-separated array of up to max elements of one type.
struct kparam_array {
  unsigned int max;
  unsigned int elemsize;
  unsigned int *num;  // elements set, or NULL
  const kernel_param_ops *ops;
  void *elem;
};

struct kernel_param {
  const char *name;  // full name, e.g. "printk.time"
  module *mod = nullptr;  // NULL for built-in parameters
  const kernel_param_ops *ops;
  u16 perm;  // sysfs file mode; 0: no file
  s8 level;  // start-up stage that parses it; -1 the command line
  u8 flags = 0;
  union {
    void *arg;
    const kparam_string *str;
    const kparam_array *arr;
  };
};
#if defined(ZAVIK_TARGET)
static_assert(sizeof(kernel_param) == 20);
#endif

// The output area of get operations.
inline constexpr size_t PARAM_BUF_SIZE = 4096;

// Name comparison in which '-' and '_' are equal.
bool parameqn(const char *a, const char *b, size_t n);
bool parameq(const char *name1, const char *name2);

using parse_unknown_fn = int (*)(char *param, char *val, const char *doing, void *arg);

// Applies the words of args (split in place) to the parameters of a level
// in [min_level, max_level]; other names go to unknown (or fail with
// -ENOENT). Errors are reported per word as "doing: ..." and parsing goes
// on. Returns NULL, the text after a "--" word, or the last error as an
// error pointer.
char *parse_args(const char *doing, char *args, const kernel_param *params, unsigned int num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);

// Calls each parameter's free operation.
void destroy_params(const kernel_param *params, unsigned int num);

// The parameter mutex of a module (or of the built-in parameters for NULL).
void kernel_param_lock(module *mod);
void kernel_param_unlock(module *mod);

// The "parameters" directory of a loaded module: a file for each parameter
// with a mode (0 or an error, nothing left behind), and its removal.
int module_param_sysfs_setup(module *mod, const kernel_param *kparam, unsigned int num_params);
void module_param_sysfs_remove(module *mod);

// Standard types.
extern const kernel_param_ops param_ops_byte;
extern const kernel_param_ops param_ops_short;
extern const kernel_param_ops param_ops_ushort;
extern const kernel_param_ops param_ops_int;
extern const kernel_param_ops param_ops_uint;
extern const kernel_param_ops param_ops_long;
extern const kernel_param_ops param_ops_ulong;
extern const kernel_param_ops param_ops_ullong;
extern const kernel_param_ops param_ops_charp;
extern const kernel_param_ops param_ops_string;
extern const kernel_param_ops param_ops_bool;
extern const kernel_param_ops param_ops_bool_enable_only;
extern const kernel_param_ops param_ops_invbool;
extern const kernel_param_ops param_ops_bint;
extern const kernel_param_ops param_array_ops;

#define ZAVIK_PARAM_TYPE_OPS(type)                                \
  int param_set_##type(const char *val, const kernel_param *kp); \
  int param_get_##type(char *buffer, const kernel_param *kp)
ZAVIK_PARAM_TYPE_OPS(byte);
ZAVIK_PARAM_TYPE_OPS(short);
ZAVIK_PARAM_TYPE_OPS(ushort);
ZAVIK_PARAM_TYPE_OPS(int);
ZAVIK_PARAM_TYPE_OPS(uint);
ZAVIK_PARAM_TYPE_OPS(long);
ZAVIK_PARAM_TYPE_OPS(ulong);
ZAVIK_PARAM_TYPE_OPS(ullong);
ZAVIK_PARAM_TYPE_OPS(charp);
ZAVIK_PARAM_TYPE_OPS(bool);
ZAVIK_PARAM_TYPE_OPS(invbool);
#undef ZAVIK_PARAM_TYPE_OPS
void param_free_charp(void *arg);
int param_set_copystring(const char *val, const kernel_param *kp);
int param_get_string(char *buffer, const kernel_param *kp);
int param_set_bool_enable_only(const char *val, const kernel_param *kp);
int param_set_bint(const char *val, const kernel_param *kp);

// The built-in parameter table (kernel/params.cpp), in image order.
inline constexpr unsigned int NR_BUILTIN_PARAMS = 47;
extern const kernel_param __start___param[NR_BUILTIN_PARAMS];
inline constexpr const kernel_param *__stop___param = __start___param + NR_BUILTIN_PARAMS;

// Variables of built-in parameters whose subsystems have no header of their
// own yet; kernel/params.cpp defines them with their initial values.
extern bool wq_debug_force_rr_cpu;  // workqueue.debug_force_rr_cpu
extern bool wq_power_efficient;     // workqueue.power_efficient
extern bool wq_disable_numa;        // workqueue.disable_numa
extern int irqfixup;                // spurious.irqfixup
extern bool noirqdebug;             // spurious.noirqdebug
extern int irqtime;                 // irqtime
extern char *module_blacklist;      // module_blacklist
extern int modules_disabled;        // nomodule
extern bool module_sig_enforce;     // module.sig_enforce
extern bool ignore_rlimit_data;     // ignore_rlimit_data
extern bool ovl_index_def;          // overlay.index
extern bool ovl_redirect_dir_def;   // overlay.redirect_dir
extern unsigned short ovl_redirect_max;  // overlay.redirect_max
extern bool ovl_check_copy_up;      // overlay.check_copy_up
extern unsigned long disk_events_dfl_poll_msecs;  // block.events_dfl_poll_msecs
extern unsigned int serial8250_skip_txen_test;    // 8250.skip_txen_test
extern unsigned int serial8250_nr_uarts;          // 8250.nr_uarts
extern unsigned int serial8250_share_irqs;        // 8250.share_irqs
extern int random_ratelimit_disable;              // random.ratelimit_disable
extern char fw_path_para[256];                    // firmware_class.path
extern int ag71xx_msg_level;                      // ag71xx.msg_level
extern int i2c_algo_bit_test;                     // i2c_algo_bit.bit_test
extern int ath79_wdt_timeout;                     // ath79_wdt.timeout
extern bool ath79_wdt_nowayout;                   // ath79_wdt.nowayout
extern int cubic_hystart_ack_delta;               // tcp_cubic.hystart_ack_delta
extern int cubic_hystart_low_window;              // tcp_cubic.hystart_low_window
extern int cubic_hystart_detect;                  // tcp_cubic.hystart_detect
extern int cubic_hystart;                         // tcp_cubic.hystart
extern int cubic_tcp_friendliness;                // tcp_cubic.tcp_friendliness
extern int cubic_bic_scale;                       // tcp_cubic.bic_scale
extern int cubic_initial_ssthresh;                // tcp_cubic.initial_ssthresh
extern int cubic_beta;                            // tcp_cubic.beta
extern int cubic_fast_convergence;                // tcp_cubic.fast_convergence
extern int ipv6_autoconf;                         // ipv6.autoconf
extern int ipv6_disable_ipv6;                     // ipv6.disable_ipv6
extern int ipv6_disable;                          // ipv6.disable

// Operations of the parameters that their subsystems define themselves.
extern const kernel_param_ops disk_events_dfl_poll_msecs_param_ops;
extern const kernel_param_ops ubi_mtd_param_ops;
extern const kernel_param_ops ubiblock_param_ops;

}  // namespace zavik
