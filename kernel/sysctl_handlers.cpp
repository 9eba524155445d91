// The generic sysctl value handlers: integer, unsigned and unsigned-long
// vectors, strings and large bitmaps, shown as text and parsed back. A
// refused value is an error and leaves its variable as it was.
#include <zavik/bitmap.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/uaccess.h>

namespace zavik {

// Moves values between a table entry's variable and a user buffer, with *lenp holding the byte
// count in and out and *ppos the file position. The numeric entry points choose a conversion
// callback or a scale and hand it to a shared worker, which leaves the text side to proc_get_long
// and proc_put_long. Written numbers and bitmaps are parsed from a kernel copy made by copy_input,
// while strings make their own. This variable governs writes at a non-zero position: 1 ignores
// them for numbers and continues a string there, while other values start over at 0, with one
// warning if it is 0. Bitmaps do not consult it.
int sysctl_writes_strict = 1;

// Set elsewhere when the core-dump code exists; read by the coredump guard.
extern int suid_dumpable;
extern char core_pattern[];

namespace {

constexpr int SYSCTL_WRITES_WARN = 0;
constexpr int SYSCTL_WRITES_STRICT = 1;
// Room for a minus sign, the 20 digits of the largest 64-bit number and the terminating zero, so
// proc_put_long never has its text cut by snprintf.
constexpr size_t TMPBUFLEN = 22;
constexpr size_t MAX_INPUT = 4095;  // one page less the terminating zero
// What may follow a number in a vector. It has no terminating zero, so it is passed together with
// its sizeof. The set is narrower than is_space: a '\r' is skipped before a number but refused
// directly after one.
constexpr char proc_wspace_sep[] = {' ', '\t', '\n'};
constexpr unsigned long long LONG_MAGNITUDE_MAX = 0xffffffffull;  // the kernel's unsigned long

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns how many characters were skipped so that callers can take them off their remaining
// count. There is no length argument: the scan relies on the zero that copy_input puts after the
// data, which is not a space and so stops it at the end at the latest.
size_t proc_skip_spaces(char **buf) {
  char *p = *buf;
  while (is_space(*p))
    p++;
  size_t n = static_cast<size_t>(p - *buf);
  *buf = p;
  return n;
}

// Unlike proc_skip_spaces this one is bounded by *size and keeps it up to date itself, so callers
// must not subtract anything afterwards.
void proc_skip_char(char **buf, size_t *size, char v) {
  while (*size && **buf == v) {
    (*size)--;
    (*buf)++;
  }
}

// Takes one number (optional '-', automatic base) from *buf; the character
// after it must be one of tr unless the input ends there. At most 21
// characters are looked at: a number that fills them is refused.
int proc_get_long(char **buf, size_t *size, unsigned long long *val, bool *neg, const char *tr, size_t tr_len,
                  char *tr_out) {
  char tmp[TMPBUFLEN];
  char *p = tmp;
  if (!*size)
    return -EINVAL;
  // The number is parsed from a bounded, terminated local copy. *buf and *size move on only when
  // the whole number is accepted.
  size_t len = min(*size, TMPBUFLEN - 1);
  memcpy(tmp, *buf, len);
  tmp[len] = 0;
  *neg = false;
  // A lone "-" is not taken as a sign; it falls through to the digit check and is refused there.
  if (*p == '-' && *size > 1) {
    *neg = true;
    p++;
  }
  if (*p < '0' || *p > '9')
    return -EINVAL;
  char *end;
  *val = simple_strtoull(p, &end, 0);
  // Measured from tmp and not from p, so the minus sign counts as consumed: "-12 7" gives 3,
  // leaving " 7" in *buf.
  len = static_cast<size_t>(end - tmp);
  // When the digits reach the end of the local copy, the input may hold more of them, so where the
  // number really ends is unknown.
  if (len == TMPBUFLEN - 1)
    return -EINVAL;
  if (*val > LONG_MAGNITUDE_MAX)
    return -EINVAL;
  // With input remaining, *end is the character right after the number: "12x" is refused because
  // 'x' is not in tr. At the end of the input there is nothing to check.
  if (len < *size && tr_len && !memchr(tr, *end, tr_len))
    return -EINVAL;
  // Reports the separator without consuming it; 0 means the input ended with the number. The
  // bitmap parser uses this to tell "3-5" from "3,5".
  if (tr_out)
    *tr_out = len < *size ? *end : 0;
  *buf += len;
  *size -= len;
  return 0;
}

// Writes the number, cut to the room left.
int proc_put_long(char __user **buf, size_t *size, unsigned long long val, bool neg) {
  char tmp[TMPBUFLEN];
  int n = snprintf(tmp, sizeof(tmp), "%s%llu", neg ? "-" : "", val);
  size_t len = min(static_cast<size_t>(n), *size);
  if (copy_to_user(*buf, tmp, len))
    return -EFAULT;
  *size -= len;
  *buf += len;
  return 0;
}

// A full buffer is not an error: the character is dropped and 0 returned, so output simply ends
// where the room does.
int proc_put_char(char __user **buf, size_t *size, char c) {
  if (*size) {
    if (copy_to_user(*buf, &c, 1))
      return -EFAULT;
    (*size)--;
    (*buf)++;
  }
  return 0;
}

void warn_sysctl_write(const sysctl_table *table) {
  // Shared by all tables, so the first offending write to any of them uses up the only warning.
  static bool warned;
  if (warned)
    return;
  warned = true;
  pr_warn("%s wrote to %s when file position was not 0!\n"
          "This will not be supported in the future. To silence this\n"
          "warning, set kernel.sysctl_writes_strict = -1\n",
          current->comm, table->procname);
}

// A write at a non-zero position: ignored in strict mode, else taken as at 0.
bool proc_first_pos_non_zero_ignore(const loff_t *ppos, const sysctl_table *table) {
  if (!*ppos)
    return false;
  switch (sysctl_writes_strict) {
    case SYSCTL_WRITES_STRICT:
      return true;
    case SYSCTL_WRITES_WARN:
      warn_sysctl_write(table);
      return false;
    default:
      return false;
  }
}

// The user's input as a zero-terminated copy of at most 4095 bytes.
char *copy_input(const void __user *buffer, size_t *left) {
  if (*left > MAX_INPUT)
    *left = MAX_INPUT;
  // One byte more than the data for the terminating zero the parsers depend on. The caller owns
  // the result and must kfree it; *left has been lowered to the number of bytes actually copied.
  char *kbuf = static_cast<char *>(kmalloc(*left + 1, GFP_KERNEL));
  if (!kbuf)
    return nullptr;
  if (copy_from_user(kbuf, buffer, *left)) {
    kfree(kbuf);
    return nullptr;
  }
  kbuf[*left] = 0;
  return kbuf;
}

// Conversion of one element between its text value (magnitude and sign) and
// the variable; non-zero refuses the value.
using int_conv = int (*)(bool *neg, unsigned long long *lval, int *valp, int write, void *data);

// The default conversion, also used by the minmax variant. The magnitude and the sign travel
// separately because the text side handles only unsigned numbers.
int do_proc_dointvec_conv(bool *neg, unsigned long long *lval, int *valp, int write, void *) {
  if (write) {
    if (*neg) {
      // The negative side reaches one further than the positive: 2147483648 with a minus is the
      // smallest int, without it the value is refused. Negating as long long keeps that case from
      // overflowing, here and in the read branch.
      if (*lval > 0x80000000ull)
        return -EINVAL;
      *valp = static_cast<int>(-static_cast<long long>(*lval));
    } else {
      if (*lval > 0x7fffffffull)
        return -EINVAL;
      *valp = static_cast<int>(*lval);
    }
  } else {
    int val = *valp;
    *neg = val < 0;
    *lval = *neg ? static_cast<unsigned long long>(-static_cast<long long>(val)) : static_cast<unsigned long long>(val);
  }
  return 0;
}

int __do_proc_dointvec(void *tbl_data, sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                       loff_t *ppos, int_conv conv, void *data) {
  // A read at a non-zero position returns no bytes, which is the end of file for a reader that
  // already got the whole vector in its first read.
  if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  int *i = static_cast<int *>(tbl_data);
  int vleft = table->maxlen / static_cast<int>(sizeof(*i));
  size_t left = *lenp;
  char *kbuf = nullptr, *p = nullptr;
  char __user *out = static_cast<char __user *>(buffer);
  int err = 0;
  // Cleared only after an element has gone through completely, so it also tells the code after the
  // loop whether anything was stored or printed.
  bool first = true;
  if (!conv)
    conv = do_proc_dointvec_conv;

  if (write) {
    // The jump skips the copy and leaves *lenp as it is, so an ignored write still counts as fully
    // consumed and the position moves past it.
    if (proc_first_pos_non_zero_ignore(ppos, table))
      goto out;
    p = kbuf = copy_input(buffer, &left);
    if (!kbuf)
      return -EINVAL;
  }
  // Ends at whichever runs out first, the text or the elements. Each element is stored as soon as
  // it converts, so in "1 2 x" the first two stay stored when the third is refused.
  for (; left && vleft--; i++, first = false) {
    unsigned long long lval;
    bool neg;
    if (write) {
      left -= proc_skip_spaces(&p);
      // Only blanks were left. This is no error once a number has been stored: a shorter input
      // leaves the remaining elements unchanged.
      if (!left)
        break;
      err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
      if (err)
        break;
      if (conv(&neg, &lval, i, 1, data)) {
        err = -EINVAL;
        break;
      }
    } else {
      if (conv(&neg, &lval, i, 0, data)) {
        err = -EINVAL;
        break;
      }
      if (!first)
        err = proc_put_char(&out, &left, '\t');
      if (err)
        break;
      err = proc_put_long(&out, &left, lval, neg);
      if (err)
        break;
    }
  }
  if (!write && !first && left && !err)
    err = proc_put_char(&out, &left, '\n');
  // Trailing blanks count as consumed, but surplus numbers do not: "1 2 3\n" written to a
  // two-element vector leaves "3\n", so *lenp goes from 6 to 4.
  if (write && !err && left)
    left -= proc_skip_spaces(&p);
  if (write) {
    kfree(kbuf);
    // Nothing was stored: report the parse error, or -EINVAL when the input held only blanks and
    // err is still 0.
    if (first)
      return err ?: -EINVAL;
  }
  *lenp -= left;
out:
  *ppos += static_cast<loff_t>(*lenp);
  return err;
}

int do_proc_dointvec(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos, int_conv conv,
                     void *data) {
  return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

// Carries the bounds through the callback's void pointer. A null pointer means no limit on that
// side. It can live on the caller's stack because the worker is done with it before returning.
struct do_proc_dointvec_minmax_conv_param {
  int *min;
  int *max;
};

int do_proc_dointvec_minmax_conv(bool *neg, unsigned long long *lval, int *valp, int write, void *data) {
  auto *param = static_cast<do_proc_dointvec_minmax_conv_param *>(data);
  if (!write)
    return do_proc_dointvec_conv(neg, lval, valp, 0, nullptr);
  // Converted into a local first, so that a value outside the bounds never reaches the variable.
  // Both bounds are inclusive, and reads are not checked against them.
  int tmp;
  int ret = do_proc_dointvec_conv(neg, lval, &tmp, 1, nullptr);
  if (ret)
    return ret;
  if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
    return -EINVAL;
  *valp = tmp;
  return 0;
}

// The text is in seconds, the variable in jiffies.
int do_proc_dointvec_jiffies_conv(bool *neg, unsigned long long *lval, int *valp, int write, void *) {
  if (write) {
    // Checked by division before multiplying, so the product is known to fit an int. With HZ at
    // 100 the limit is 21474836 seconds.
    if (*lval > 0x7fffffffull / HZ)
      return -EINVAL;
    long long v = static_cast<long long>(*lval) * HZ;
    *valp = static_cast<int>(*neg ? -v : v);
  } else {
    int val = *valp;
    *neg = val < 0;
    // Widened before negating because the smallest int has no positive counterpart. The division
    // drops fractions: with HZ at 100, 250 jiffies read as 2.
    unsigned long long mag = *neg ? static_cast<unsigned long long>(-static_cast<long long>(val))
                                  : static_cast<unsigned long long>(val);
    *lval = mag / HZ;
  }
  return 0;
}

// The text is in clock_t ticks, the variable in jiffies.
int do_proc_dointvec_userhz_jiffies_conv(bool *neg, unsigned long long *lval, int *valp, int write, void *) {
  if (write) {
    if (*lval > 0x7fffffffull)
      return -EINVAL;
    unsigned long j = clock_t_to_jiffies(static_cast<unsigned long>(*lval));
    // The range is checked again because the conversion to jiffies can make the number larger than
    // the one that was accepted above.
    if (j > 0x7fffffffu)
      return -EINVAL;
    *valp = *neg ? -static_cast<int>(j) : static_cast<int>(j);
  } else {
    int val = *valp;
    *neg = val < 0;
    unsigned long mag = *neg ? static_cast<unsigned long>(-static_cast<long long>(val)) : static_cast<unsigned long>(val);
    *lval = jiffies_to_clock_t(mag);
  }
  return 0;
}

// The text is in milliseconds. Unlike the two conversions above, this one refuses negative input,
// though a negative variable is still shown with its sign.
int do_proc_dointvec_ms_jiffies_conv(bool *neg, unsigned long long *lval, int *valp, int write, void *) {
  if (write) {
    // The cap keeps the cast to unsigned int from wrapping a large number into a small one.
    unsigned long j = msecs_to_jiffies(static_cast<unsigned int>(min(*lval, 0xffffffffull)));
    if (*neg || j > 0x7fffffffu)
      return -EINVAL;
    *valp = static_cast<int>(j);
  } else {
    int val = *valp;
    *neg = val < 0;
    unsigned long mag = *neg ? static_cast<unsigned long>(-static_cast<long long>(val)) : static_cast<unsigned long>(val);
    *lval = jiffies_to_msecs(mag);
  }
  return 0;
}

// ---- Unsigned int -------------------------------------------------------------------

using uint_conv = int (*)(unsigned long long *lval, unsigned int *valp, int write, void *data);

int do_proc_douintvec_conv(unsigned long long *lval, unsigned int *valp, int write, void *) {
  if (write) {
    if (*lval > 0xffffffffull)
      return -EINVAL;
    *valp = static_cast<unsigned int>(*lval);
  } else {
    *lval = *valp;
  }
  return 0;
}

struct do_proc_douintvec_minmax_conv_param {
  unsigned int *min;
  unsigned int *max;
};

// Same scheme as the int version: convert to a local, compare with the inclusive bounds, then
// store.
int do_proc_douintvec_minmax_conv(unsigned long long *lval, unsigned int *valp, int write, void *data) {
  auto *param = static_cast<do_proc_douintvec_minmax_conv_param *>(data);
  if (!write)
    return do_proc_douintvec_conv(lval, valp, 0, nullptr);
  unsigned int tmp;
  int ret = do_proc_douintvec_conv(lval, &tmp, 1, nullptr);
  if (ret)
    return ret;
  if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
    return -EINVAL;
  *valp = tmp;
  return 0;
}

int do_proc_douintvec(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos,
                      uint_conv conv, void *data) {
  if (!table->data || !table->maxlen || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  // Handles exactly one value, not a vector; a table entry of another size is refused for reads
  // and writes alike.
  if (table->maxlen != sizeof(unsigned int)) {
    *lenp = 0;
    return -EINVAL;
  }
  if (!conv)
    conv = do_proc_douintvec_conv;
  auto *valp = static_cast<unsigned int *>(table->data);
  if (!write) {
    unsigned long long lval;
    size_t left = *lenp;
    char __user *out = static_cast<char __user *>(buffer);
    // The result can be ignored because both unsigned conversions return 0 on a read.
    conv(&lval, valp, 0, data);
    int err = proc_put_long(&out, &left, lval, false);
    if (!err)
      err = proc_put_char(&out, &left, '\n');
    if (err)
      return err;
    *lenp -= left;
    *ppos += static_cast<loff_t>(*lenp);
    return 0;
  }
  // The write is dropped but reported as consumed in full, as in the int worker.
  if (proc_first_pos_non_zero_ignore(ppos, table)) {
    *ppos += static_cast<loff_t>(*lenp);
    return 0;
  }
  size_t left = *lenp;
  char *kbuf = copy_input(buffer, &left);
  if (!kbuf)
    return -EINVAL;
  char *p = kbuf;
  int err = 0;
  unsigned long long lval;
  bool neg;
  left -= proc_skip_spaces(&p);
  // The order matters: lval and neg are set only once proc_get_long succeeds, and conv comes last
  // because it stores the value. "-1" is thus stopped before it can touch the variable.
  if (!left || proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr) || neg ||
      conv(&lval, valp, 1, data))
    err = -EINVAL;
  kfree(kbuf);
  if (err)
    return err;
  *ppos += static_cast<loff_t>(*lenp);
  return 0;
}

// ---- Unsigned long ------------------------------------------------------------------

int __do_proc_doulongvec_minmax(void *data, sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                                loff_t *ppos, unsigned long convmul, unsigned long convdiv) {
  if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  auto *i = static_cast<unsigned long *>(data);
  // The bounds are compared with the stored value after scaling, so for the millisecond variant
  // they are in jiffies and not in milliseconds.
  auto *min = static_cast<unsigned long *>(table->extra1);
  auto *max = static_cast<unsigned long *>(table->extra2);
  size_t vleft = static_cast<size_t>(table->maxlen) / sizeof(unsigned long);
  size_t left = *lenp;
  char *kbuf = nullptr, *p = nullptr;
  char __user *out = static_cast<char __user *>(buffer);
  int err = 0;
  bool first = true;

  if (write) {
    if (proc_first_pos_non_zero_ignore(ppos, table))
      goto out;
    p = kbuf = copy_input(buffer, &left);
    if (!kbuf)
      return -EINVAL;
  }
  for (; left && vleft--; i++, first = false) {
    unsigned long long val;
    if (write) {
      bool neg;
      left -= proc_skip_spaces(&p);
      if (!left)
        break;
      err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
      if (err)
        break;
      // A negative or out-of-range value is refused, not skipped.
      unsigned long long scaled = div_u64(val * convmul, static_cast<u32>(convdiv));
      // The scaling above works in 64 bits and rounds down. With HZ at 100, a convmul of 100 and a
      // convdiv of 1000 turn 250 ms into 25 jiffies, and 15 ms into 1.
      if (neg || scaled > LONG_MAGNITUDE_MAX || (min && scaled < *min) || (max && scaled > *max)) {
        err = -EINVAL;
        break;
      }
      *i = static_cast<unsigned long>(scaled);
    } else {
      // The inverse of the write scaling: 25 jiffies show as 250 with HZ at 100. The cast comes
      // before the multiplication because the product may not fit a 32-bit unsigned long.
      val = div_u64(static_cast<unsigned long long>(*i) * convdiv, static_cast<u32>(convmul));
      if (!first)
        err = proc_put_char(&out, &left, '\t');
      if (err)
        break;
      err = proc_put_long(&out, &left, val, false);
      if (err)
        break;
    }
  }
  if (!write && !first && left && !err)
    err = proc_put_char(&out, &left, '\n');
  if (write && !err)
    left -= proc_skip_spaces(&p);
  if (write) {
    kfree(kbuf);
    // As in the int worker, input that stored no element is an error even if it was only blanks.
    if (first)
      return err ?: -EINVAL;
  }
  *lenp -= left;
out:
  *ppos += static_cast<loff_t>(*lenp);
  return err;
}

// ---- Strings ------------------------------------------------------------------------

int _proc_do_string(char *data, int maxlen, int write, char __user *buffer, size_t *lenp, loff_t *ppos) {
  if (!data || !maxlen || !*lenp) {
    *lenp = 0;
    return 0;
  }
  size_t cap = static_cast<size_t>(maxlen);
  if (write) {
    size_t len;
    if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
      // In strict mode the file position is the offset in the string, so successive writes append.
      // A position beyond the current end is ignored, as it would leave a gap after the
      // terminating zero.
      len = min(strlen(data), cap - 1);
      if (*ppos > static_cast<loff_t>(len))
        return 0;
      len = static_cast<size_t>(*ppos);
    } else {
      len = 0;
    }
    // Copy the input first so that a fault leaves the string as it was.
    size_t room = min(*lenp, cap - 1 - len);
    // room already leaves one byte of the variable for the terminating zero, so the loop below
    // cannot run past maxlen.
    char *tmp = static_cast<char *>(kmalloc(room + 1, GFP_KERNEL));
    if (!tmp)
      return -ENOMEM;
    if (copy_from_user(tmp, buffer, room)) {
      kfree(tmp);
      return -EFAULT;
    }
    *ppos += static_cast<loff_t>(*lenp);
    // Stops at a newline or zero, though *ppos has moved by the full *lenp. In strict mode "de\n"
    // written at position 3 to "abc" with a maxlen of 8 gives "abcde" and position 6.
    for (size_t k = 0; k < room && tmp[k] && tmp[k] != '\n'; k++)
      data[len++] = tmp[k];
    data[len] = 0;
    kfree(tmp);
  } else {
    size_t len = min(strlen(data), cap);
    // Strictly greater, because at position len the newline is still due. Reading "abc" three
    // bytes at a time gives "abc", then "\n" at position 3, then nothing at position 4.
    if (*ppos > static_cast<loff_t>(len)) {
      *lenp = 0;
      return 0;
    }
    data += *ppos;
    len -= static_cast<size_t>(*ppos);
    if (len > *lenp)
      len = *lenp;
    if (len && copy_to_user(buffer, data, len))
      return -EFAULT;
    // The newline is added only when the rest of the string fitted with room to spare; otherwise a
    // later read delivers it.
    if (len < *lenp) {
      char nl = '\n';
      if (copy_to_user(buffer + len, &nl, 1))
        return -EFAULT;
      len++;
    }
    *lenp = len;
    *ppos += static_cast<loff_t>(len);
  }
  return 0;
}

// Only warns. How a string write treats its position is decided in _proc_do_string.
void proc_first_pos_string_warn(const loff_t *ppos, const sysctl_table *table) {
  if (*ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN)
    warn_sysctl_write(table);
}

// Warns when suid_dumpable is 2 and the pattern is neither an absolute path nor a pipe. It changes
// nothing and refuses nothing, so the setting just written stays in force.
void validate_coredump_safety() {
  if (suid_dumpable == 2 && core_pattern[0] != '/' && core_pattern[0] != '|')
    pr_warn("Unsafe core_pattern used with fs.suid_dumpable=2.\n"
            "Pipe handler or fully qualified core dump path required.\n"
            "Set kernel.core_pattern before fs.suid_dumpable.\n");
}

}  // namespace

int proc_dostring(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  if (write)
    proc_first_pos_string_warn(ppos, table);
  return _proc_do_string(static_cast<char *>(table->data), table->maxlen, write, static_cast<char __user *>(buffer),
                         lenp, ppos);
}

int proc_dointvec(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_douintvec(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_conv, nullptr);
}

int proc_dointvec_minmax(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  do_proc_dointvec_minmax_conv_param param = {static_cast<int *>(table->extra1), static_cast<int *>(table->extra2)};
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv, &param);
}

int proc_douintvec_minmax(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  do_proc_douintvec_minmax_conv_param param = {static_cast<unsigned int *>(table->extra1),
                                               static_cast<unsigned int *>(table->extra2)};
  return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv, &param);
}

// Seconds in the text, jiffies in the variable; no bounds from the table are applied.
int proc_dointvec_jiffies(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv, nullptr);
}

int proc_dointvec_userhz_jiffies(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv, nullptr);
}

// A scale of 1 to 1 leaves the numbers as they are, so extra1 and extra2 are in the same unit as
// the text.
int proc_doulongvec_minmax(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1, 1);
}

// HZ over 1000 turns milliseconds into jiffies on a write, and the worker applies it the other way
// round on a read.
int proc_doulongvec_ms_jiffies_minmax(sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos) {
  return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000);
}

// Only writes need the capability; reads go straight through to the bounded int handler.
int proc_dointvec_minmax_sysadmin(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  if (write && !capable(CAP_SYS_ADMIN))
    return -EPERM;
  return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

// The check runs after the new value is in place, so that it judges the combination now in force.
// Its counterpart for the pattern string does the same, which covers a change to either setting.
int proc_dointvec_minmax_coredump(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (!error)
    validate_coredump_safety();
  return error;
}

int proc_dostring_coredump(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int error = proc_dostring(table, write, buffer, lenp, ppos);
  if (!error)
    validate_coredump_safety();
  return error;
}

int proc_taint(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  if (write && !capable(CAP_SYS_ADMIN))
    return -EPERM;
  unsigned long tmptaint = get_taint();
  // A copy of the table entry pointed at a local makes the generic handler read and parse into
  // tmptaint and not into the real mask. The bounds are cleared so that the entry's own are not
  // applied.
  sysctl_table t = *table;
  t.data = &tmptaint;
  t.maxlen = sizeof(tmptaint);
  t.extra1 = t.extra2 = nullptr;
  int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
  if (err < 0)
    return err;
  // Writing 2 while the mask is 5 adds bit 1 and leaves bits 0 and 2 set, so no write through here
  // can clear a taint.
  if (write) {
    // Bits are only ever added.
    for (unsigned i = 0; i < 32; i++)
      if ((tmptaint >> i) & 1)
        add_taint(i, LOCKDEP_STILL_OK);
  }
  return err;
}

// Runs of set bits as "a" or "a-b", joined by commas; written the same way.
int proc_do_large_bitmap(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // For this handler maxlen counts bits, not bytes, and data points to a pointer to the bitmap,
  // not to the bitmap itself.
  unsigned long bitmap_len = static_cast<unsigned long>(table->maxlen);
  unsigned long *bitmap = *static_cast<unsigned long **>(table->data);
  if (!bitmap || !bitmap_len || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  size_t left = *lenp;
  int err = 0;
  if (write) {
    char *kbuf = copy_input(buffer, &left);
    if (!kbuf)
      return -EINVAL;
    // The list is built in a scratch bitmap, so text refused halfway through leaves the live one
    // untouched.
    unsigned long *tmp = bitmap_zalloc(static_cast<unsigned int>(bitmap_len), GFP_KERNEL);
    if (!tmp) {
      kfree(kbuf);
      return -ENOMEM;
    }
    char *p = kbuf;
    proc_skip_char(&p, &left, '\n');
    static constexpr char tr_a[] = {'-', ',', '\n'};
    static constexpr char tr_b[] = {',', '\n'};
    // "1,3-5\n" takes two rounds: 1 with ',' after it sets bit 1, then 3 with '-' after it reads
    // on to 5 and sets bits 3 to 5. A lone newline never enters the loop, and at position 0 that
    // clears the bitmap.
    while (!err && left) {
      unsigned long long val_a, val_b;
      bool neg;
      char c;
      err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
      if (err)
        break;
      // Bits are numbered from 0, so bitmap_len itself is already out of range.
      if (val_a >= bitmap_len || neg) {
        err = -EINVAL;
        break;
      }
      val_b = val_a;
      // Steps over the separator that proc_get_long reported but left in place.
      if (left) {
        p++;
        left--;
      }
      // If the input ends after the dash, as in "5-", left is 0 and proc_get_long refuses it.
      if (c == '-') {
        err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
        if (err)
          break;
        if (val_b >= bitmap_len || neg || val_a > val_b) {
          err = -EINVAL;
          break;
        }
        if (left) {
          p++;
          left--;
        }
      }
      // Both ends are included, hence the plus one; a single number has val_b equal to val_a and
      // sets one bit.
      bitmap_set(tmp, static_cast<unsigned int>(val_a), static_cast<unsigned int>(val_b - val_a + 1));
      proc_skip_char(&p, &left, '\n');
    }
    kfree(kbuf);
    if (!err) {
      // A write at the start replaces the bitmap, while one at a later position adds its bits, so
      // a list sent in several writes builds up.
      if (*ppos)
        bitmap_or(bitmap, bitmap, tmp, static_cast<unsigned int>(bitmap_len));
      else
        bitmap_copy(bitmap, tmp, static_cast<unsigned int>(bitmap_len));
      *ppos += static_cast<loff_t>(*lenp);
    }
    bitmap_free(tmp);
    return err;
  }

  char __user *out = static_cast<char __user *>(buffer);
  bool first = true;
  unsigned long bit_a = find_next_bit(bitmap, bitmap_len, 0);
  while (bit_a < bitmap_len && !err) {
    // The last bit of the run is the one before the next clear bit: with bits 3 to 5 set, the
    // search from 4 finds 6 and gives 5. A run up to the end works too, since the search then
    // returns bitmap_len.
    unsigned long bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
    if (!first)
      err = proc_put_char(&out, &left, ',');
    if (!err)
      err = proc_put_long(&out, &left, bit_a, false);
    if (!err && bit_a != bit_b) {
      err = proc_put_char(&out, &left, '-');
      if (!err)
        err = proc_put_long(&out, &left, bit_b, false);
    }
    first = false;
    bit_a = bit_b + 1 < bitmap_len ? find_next_bit(bitmap, bitmap_len, bit_b + 1) : bitmap_len;
  }
  // Written even when no bit is set, so an empty bitmap reads as a blank line.
  if (!err)
    err = proc_put_char(&out, &left, '\n');
  if (err)
    return err;
  *lenp -= left;
  *ppos += static_cast<loff_t>(*lenp);
  return 0;
}

}  // namespace zavik
