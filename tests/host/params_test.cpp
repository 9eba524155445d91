// Kernel parameters: parse_args with quoting and "--", the handler of unknown
// words, the error reports, the standard types and the built-in table.

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/moduleparam.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/string.h>
#include <host/alloc.h>
#include <host/kservices.h>
#include <host/printk.h>

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace zavik;

namespace zavik {
extern int ubi_mtd_devs;  // the entries the UBI boot parameter has taken
}

namespace {

int v_int;
u8 v_byte;
unsigned short v_ushort;
unsigned int v_uint;
long v_long;
unsigned long long v_ullong;
bool v_bool, v_invbool, v_once;
int v_bint;
char *v_charp;
char v_str_buf[8];
const kparam_string v_str = {sizeof(v_str_buf), v_str_buf};
int v_arr[2];
unsigned int v_arr_num;
const kparam_array v_arr_desc = {2, sizeof(int), &v_arr_num, &param_ops_int, v_arr};
int v_unsafe;
int v_level3;

// Enables interrupts when set, as a badly behaved option handler might.
int set_enables_irqs(const char *, const kernel_param *) {
  local_irq_enable();
  return 0;
}
const kernel_param_ops ops_enables_irqs = {0, set_enables_irqs, nullptr, nullptr};
int v_irq;

const kernel_param params[] = {
    {"i", nullptr, &param_ops_int, 0644, -1, 0, {&v_int}},
    {"byte", nullptr, &param_ops_byte, 0644, -1, 0, {&v_byte}},
    {"us", nullptr, &param_ops_ushort, 0644, -1, 0, {&v_ushort}},
    {"u", nullptr, &param_ops_uint, 0644, -1, 0, {&v_uint}},
    {"l", nullptr, &param_ops_long, 0644, -1, 0, {&v_long}},
    {"ull", nullptr, &param_ops_ullong, 0644, -1, 0, {&v_ullong}},
    {"flag", nullptr, &param_ops_bool, 0644, -1, 0, {&v_bool}},
    {"inv", nullptr, &param_ops_invbool, 0644, -1, 0, {&v_invbool}},
    {"once", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, {&v_once}},
    {"bint", nullptr, &param_ops_bint, 0644, -1, 0, {&v_bint}},
    {"name", nullptr, &param_ops_charp, 0644, -1, 0, {&v_charp}},
    {"str", nullptr, &param_ops_string, 0644, -1, 0, {.str = &v_str}},
    {"arr", nullptr, &param_array_ops, 0644, -1, 0, {.arr = &v_arr_desc}},
    {"ignore_rlimit_data", nullptr, &param_ops_int, 0644, -1, 0, {&v_int}},
    {"danger", nullptr, &param_ops_int, 0644, -1, KERNEL_PARAM_FL_UNSAFE, {&v_unsafe}},
    {"late", nullptr, &param_ops_int, 0644, 3, 0, {&v_level3}},
    {"irq", nullptr, &ops_enables_irqs, 0644, -1, 0, {&v_irq}},
};

struct unknown_word {
  std::string param;
  std::string val;  // "(null)" when no value was given
  std::string doing;
};
std::vector<unknown_word> unknown;

int collect_unknown(char *param, char *val, const char *doing, void *arg) {
  EXPECT_EQ(arg, &unknown);
  unknown.push_back({param, val ? val : "(null)", doing});
  return 0;
}

class Params : public ::testing::Test {
 protected:
  void SetUp() override {
    v_int = v_unsafe = v_level3 = v_bint = 0;
    v_byte = 0;
    v_bool = v_invbool = v_once = false;
    v_charp = nullptr;
    v_arr_num = 0;
    unknown.clear();
    host::reset_printk();
    host::taint_mask = 0;
    host::slab_available = true;
  }
  void TearDown() override {
    EXPECT_FALSE(irqs_disabled());
    destroy_params(params, ARRAY_SIZE(params));
  }

  // parse_args over a copy of line; the copy stays alive for the values.
  char *parse(const char *line, parse_unknown_fn fn = collect_unknown, s16 min = -1, s16 max = -1) {
    buf_ = line;
    return parse_args("Booting kernel", buf_.data(), params, ARRAY_SIZE(params), min, max, &unknown, fn);
  }
  std::string buf_;
};

TEST_F(Params, WordsValuesAndQuotes) {
  EXPECT_EQ(parse("  i=0x10 byte=010 flag name=\"x y z\" \"whole word\" other=\"q\" plain  "), nullptr);
  EXPECT_EQ(v_int, 16);
  EXPECT_EQ(v_byte, 8);
  EXPECT_TRUE(v_bool);
  EXPECT_STREQ(v_charp, "x y z");
  ASSERT_EQ(unknown.size(), 3u);
  EXPECT_EQ(unknown[0].param, "whole word");
  EXPECT_EQ(unknown[0].val, "(null)");
  EXPECT_EQ(unknown[1].param, "other");
  EXPECT_EQ(unknown[1].val, "q");
  EXPECT_EQ(unknown[2].param, "plain");
  EXPECT_EQ(unknown[2].doing, "Booting kernel");
  EXPECT_EQ(host::printk_messages.count, 0);
}

TEST_F(Params, DoubleDashEndsParsing) {
  char *rest = parse("i=1 -- i=2 x");
  ASSERT_FALSE(IS_ERR_OR_NULL(rest));
  EXPECT_STREQ(rest, "i=2 x");
  EXPECT_EQ(v_int, 1);
  EXPECT_TRUE(unknown.empty());

  // An error before the "--" wins over the rest.
  char *err = parse("i=zz -- i=2");
  EXPECT_EQ(PTR_ERR(err), -EINVAL);
}

TEST_F(Params, ErrorsAreReportedAndParsingGoesOn) {
  char *err = parse("i=12abc byte=256 u=-5 i byte=7", nullptr);
  EXPECT_EQ(PTR_ERR(err), -EINVAL);
  EXPECT_EQ(v_int, 0) << "written only on success";
  EXPECT_EQ(v_byte, 7) << "later words still apply";
  EXPECT_STREQ(host::printk_messages.text,
               KERN_ERR "Booting kernel: `12abc' invalid for parameter `i'\n"
               KERN_ERR "Booting kernel: `256' invalid for parameter `byte'\n"
               KERN_ERR "Booting kernel: `-5' invalid for parameter `u'\n"
               KERN_ERR "Booting kernel: `' invalid for parameter `i'\n");

  // Without a handler an unknown word is an error of its own.
  host::reset_printk();
  err = parse("nosuch=1", nullptr);
  EXPECT_EQ(PTR_ERR(err), -ENOENT);
  EXPECT_STREQ(host::printk_messages.text, KERN_ERR "Booting kernel: Unknown parameter `nosuch'\n");

  // The handler's result counts.
  host::reset_printk();
  err = parse("w=1", [](char *, char *, const char *, void *) { return -EBUSY; });
  EXPECT_EQ(PTR_ERR(err), -EBUSY);
  EXPECT_STREQ(host::printk_messages.text, KERN_ERR "Booting kernel: `1' invalid for parameter `w'\n");
}

TEST_F(Params, IntegerRanges) {
  struct {
    const char *word;
    int ret;
  } cases[] = {
      {"byte=255", 0},       {"byte=256", -ERANGE},  {"byte=+7", 0},
      {"us=65535", 0},       {"us=65536", -ERANGE},  {"u=4294967295", 0},
      {"u=4294967296", -ERANGE}, {"l=-9", 0},        {"ull=18446744073709551615", 0},
      {"i=-2147483648", 0},  {"i=2147483648", -ERANGE}, {"i=7\n", 0},
      {"i=0x", -EINVAL},     {"i=", -EINVAL},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.word);
    char *r = parse(c.word);
    EXPECT_EQ(r ? PTR_ERR(r) : 0, c.ret);
  }
  EXPECT_EQ(v_byte, 7);
  EXPECT_EQ(v_ushort, 65535);
  EXPECT_EQ(v_uint, 4294967295u);
  EXPECT_EQ(v_long, -9);
  EXPECT_EQ(v_ullong, 18446744073709551615ull);
  EXPECT_EQ(v_int, 7);
}

TEST_F(Params, Booleans) {
  struct {
    const char *word;
    int ret;
    bool val;
  } cases[] = {
      {"flag=y", 0, true},  {"flag=N", 0, false}, {"flag=on", 0, true}, {"flag=Off", 0, false},
      {"flag=1", 0, true},  {"flag=0", 0, false}, {"flag", 0, true},    {"flag=maybe", -EINVAL, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.word);
    char *r = parse(c.word);
    EXPECT_EQ(r ? PTR_ERR(r) : 0, c.ret);
    EXPECT_EQ(v_bool, c.val);
  }

  EXPECT_EQ(parse("inv=y"), nullptr);
  EXPECT_FALSE(v_invbool);
  EXPECT_EQ(PTR_ERR(parse("inv")), -EINVAL) << "an inverted bool needs a value";
  EXPECT_EQ(parse("bint"), nullptr);
  EXPECT_EQ(v_bint, 1);

  EXPECT_EQ(parse("once=n"), nullptr) << "clearing an unset value is fine";
  EXPECT_EQ(parse("once"), nullptr);
  EXPECT_TRUE(v_once);
  EXPECT_EQ(PTR_ERR(parse("once=N")), -EROFS);
  EXPECT_TRUE(v_once);
  EXPECT_EQ(parse("once=Y"), nullptr);
}

TEST_F(Params, Strings) {
  long live = host::kmalloc_live();
  EXPECT_EQ(parse("name=first"), nullptr);
  EXPECT_EQ(parse("name=second"), nullptr);
  EXPECT_STREQ(v_charp, "second");
  EXPECT_EQ(host::kmalloc_live(), live + 1) << "the first copy was freed";

  std::string long_word = "name=" + std::string(1025, 'n');
  host::reset_printk();
  EXPECT_EQ(PTR_ERR(parse(long_word.c_str())), -ENOSPC);
  EXPECT_STREQ(v_charp, "second");
  EXPECT_EQ(host::printk_messages.count, 2);
  EXPECT_EQ(std::string(host::printk_messages.text).rfind(KERN_ERR "name: string parameter too long\n"
                                                          KERN_ERR "Booting kernel: `nnn", 0), 0u);

  // An allocation failure keeps the old value.
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(PTR_ERR(parse("name=third")), -ENOMEM);
  EXPECT_STREQ(v_charp, "second");

  // Before the allocator works the value points into the command line.
  host::slab_available = false;
  EXPECT_EQ(parse("name=early"), nullptr);
  EXPECT_EQ(v_charp, buf_.data() + 5);
  EXPECT_EQ(host::kmalloc_live(), live) << "the allocated copy was freed";
  host::slab_available = true;

  EXPECT_EQ(parse("str=1234567"), nullptr);
  EXPECT_STREQ(v_str_buf, "1234567");
  host::reset_printk();
  EXPECT_EQ(PTR_ERR(parse("str=12345678")), -ENOSPC);
  EXPECT_STREQ(v_str_buf, "1234567");
  EXPECT_STREQ(host::printk_messages.text,
               KERN_ERR "str: string doesn't fit in 7 chars.\n"
               KERN_ERR "Booting kernel: `12345678' too large for parameter `str'\n");
}

TEST_F(Params, Arrays) {
  EXPECT_EQ(parse("arr=4,5,6"), ERR_PTR<char>(-EINVAL));
  EXPECT_EQ(v_arr_num, 2u);
  EXPECT_EQ(v_arr[0], 4);
  EXPECT_EQ(v_arr[1], 5);
  EXPECT_NE(std::string(host::printk_messages.text).find("arr: can only take 2 arguments\n"), std::string::npos);

  char out[PARAM_BUF_SIZE];
  const kernel_param &arr = params[12];
  kernel_param_lock(nullptr);
  EXPECT_EQ(param_array_ops.get(out, &arr), 4);
  EXPECT_STREQ(out, "4,5\n");
  kernel_param_unlock(nullptr);

  EXPECT_EQ(parse("arr=9"), nullptr);
  EXPECT_EQ(v_arr_num, 1u);
  EXPECT_EQ(PTR_ERR(parse("arr=1,x")), -EINVAL);
  EXPECT_EQ(v_arr_num, 1u) << "the elements before the bad one stay set";
  EXPECT_EQ(v_arr[0], 1);
}

TEST_F(Params, DashesLevelsTaintAndInterrupts) {
  EXPECT_EQ(parse("ignore-rlimit-data=3"), nullptr);
  EXPECT_EQ(v_int, 3);
  EXPECT_TRUE(parameq("a-b_c", "a_b-c"));
  EXPECT_FALSE(parameq("ab", "abc"));

  // A parameter of another level is skipped, without an error.
  EXPECT_EQ(parse("late=5"), nullptr);
  EXPECT_EQ(v_level3, 0);
  EXPECT_EQ(parse("late=5", collect_unknown, 3, 3), nullptr);
  EXPECT_EQ(v_level3, 5);

  EXPECT_EQ(parse("danger=1"), nullptr);
  EXPECT_EQ(v_unsafe, 1);
  EXPECT_EQ(host::taint_mask, 1ul << TAINT_USER);
  EXPECT_STREQ(host::printk_messages.text, KERN_WARNING "Setting dangerous option danger - tainting kernel\n");

  host::reset_printk();
  {
    irq_save_guard irq;
    EXPECT_EQ(parse("irq=1"), nullptr);
  }
  EXPECT_STREQ(host::printk_messages.text, KERN_WARNING "Booting kernel: option 'irq' enabled irq's!\n");
}

TEST_F(Params, Getters) {
  char out[PARAM_BUF_SIZE];
  struct {
    const char *set;
    const kernel_param *kp;
    const char *shown;
  } cases[] = {
      {"byte=200", &params[1], "200\n"},   {"us=7", &params[2], "7\n"},        {"i=-3", &params[0], "-3\n"},
      {"ull=1099511627776", &params[5], "1099511627776\n"}, {"flag=1", &params[6], "Y\n"},
      {"inv=1", &params[7], "Y\n"},        {"bint=n", &params[9], "0\n"},      {"name=abc", &params[10], "abc\n"},
      {"str=s", &params[11], "s\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_EQ(parse(c.set), nullptr);
    int n = c.kp->ops->get(out, c.kp);
    EXPECT_EQ(std::string(out, n), c.shown);
  }
}

TEST(BuiltinParams, Table) {
  ASSERT_EQ(__stop___param - __start___param, 47);
  EXPECT_STREQ(__start___param[0].name, "initcall_debug");
  EXPECT_STREQ(__start___param[46].name, "ipv6.disable");
  std::set<std::string> names;
  for (const kernel_param *p = __start___param; p < __stop___param; p++) {
    names.insert(p->name);
    EXPECT_EQ(p->level, -1) << p->name;
    EXPECT_EQ(p->mod, nullptr);
    EXPECT_NE(p->ops, nullptr);
  }
  EXPECT_EQ(names.size(), 47u);

  // The command line reaches the variables the subsystems read.
  char line[] = "panic=5 printk.time=0 8250.nr_uarts=2 firmware_class.path=/lib/fw overlay.redirect-max=9 "
                "module.sig_enforce nomodule ubi.mtd=0 init=/bin/sh";
  std::vector<std::string> rest;
  host::reset_printk();
  const int ubi_devs_before = ubi_mtd_devs;
  char *r = parse_args("Booting kernel", line, __start___param, NR_BUILTIN_PARAMS, -1, -1, &rest,
                       [](char *param, char *, const char *, void *arg) {
                         static_cast<std::vector<std::string> *>(arg)->push_back(param);
                         return 0;
                       });
  EXPECT_EQ(r, nullptr);
  // The UBI parameter took its device.
  EXPECT_EQ(ubi_mtd_devs, ubi_devs_before + 1);
  ubi_mtd_devs = ubi_devs_before;
  EXPECT_EQ(panic_timeout, 5);
  EXPECT_FALSE(printk_time);
  EXPECT_EQ(serial8250_nr_uarts, 2u);
  EXPECT_STREQ(fw_path_para, "/lib/fw");
  EXPECT_EQ(ovl_redirect_max, 9);
  EXPECT_TRUE(module_sig_enforce);
  EXPECT_EQ(modules_disabled, 1);
  EXPECT_EQ(rest, std::vector<std::string>{"init"});
  printk_time = true;
  panic_timeout = 1;
}

}  // namespace
