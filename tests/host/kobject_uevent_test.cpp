// Uevents on the host: which kset decides, suppression, the variables and
// their order as the helper receives them, the limits of the environment,
// the unbind clean-up and the synthetic events written to "uevent" files.
// A small directory table stands in for sysfs.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include <host/kservices.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/errno.h>
#include <zavik/kobject.h>
#include <zavik/string.h>

namespace zavik {

// Directories and files succeed without being recorded, so the tests here see only the behaviour
// of the events.
int sysfs_create_dir_ns(kobject *, const void *) { return 0; }
void sysfs_remove_dir(kobject *) {}
int sysfs_create_file_ns(kobject *, const attribute *, const void *) { return 0; }

namespace {

int extra_vars;  // variables the set's uevent routine adds
bool reject;     // the set's filter refuses every object

// Zero means refused: the event is dropped, but the caller still sees success.
int test_filter(kset *, kobject *) { return !reject; }
// This becomes SUBSYSTEM, in place of the set's own name "things", which shows up only in DEVPATH.
const char *test_name(kset *, kobject *) { return "testsys"; }
// Adds MODALIAS, then V0=0, V1=1 and so on, stopping at the first variable that does not fit. Its
// error becomes the result of the whole event.
int test_uevent(kset *, kobject *, kobj_uevent_env *env) {
  int err = add_uevent_var(env, "MODALIAS=test:x");
  for (int i = 0; !err && i < extra_vars; i++)
    err = add_uevent_var(env, "V%d=%d", i, i);
  return err;
}
const kset_uevent_ops test_ops = {test_filter, test_name, test_uevent};

const kobj_type child_ktype = {};

struct Uevent : ::testing::Test {
  kset *set = nullptr;
  kobject child{};
  void SetUp() override {
    host::reset_printk();
    host::reset_warnings();
    strcpy(uevent_helper, "/sbin/hotplug");
    extra_vars = 0;
    reject = false;
    set = kset_create_and_add("things", &test_ops, nullptr);
    ASSERT_TRUE(set);
    // Set before the add, so the child lands under the set (/things/one) and its events are
    // decided by test_ops.
    child.kset = set;
    kobject_init(&child, &child_ktype);
    ASSERT_EQ(kobject_add(&child, nullptr, "one"), 0);
    // Cleared last, because creating the set sends an add event of its own and runs the helper.
    host::umh_execs = 0;
  }
  // The child holds references on the set, so it goes first.
  void TearDown() override {
    kobject_put(&child);
    kset_unregister(set);
  }
  std::string env() { return host::umh_last_env; }
};

TEST_F(Uevent, VariablesInOrderWithTheHelperOnly) {
  // The number is global and keeps growing from test to test, so tests compare with the value at
  // their start.
  u64 seq = uevent_seqnum;
  char extra[] = "EXTRA=1";
  char *envp[] = {extra, nullptr};
  ASSERT_EQ(kobject_uevent_env(&child, KOBJ_ADD, envp), 0);
  EXPECT_TRUE(child.state_add_uevent_sent);
  EXPECT_EQ(uevent_seqnum, seq + 1);
  ASSERT_EQ(host::umh_execs, 1);
  EXPECT_STREQ(host::umh_last_path, "/sbin/hotplug");
  // The fixed three come first, then the caller's variables, then the set's, then the number. HOME
  // and PATH are added last, for the helper alone.
  EXPECT_EQ(env(), "ACTION=add\nDEVPATH=/things/one\nSUBSYSTEM=testsys\nEXTRA=1\nMODALIAS=test:x\nSEQNUM=" +
                       std::to_string(seq + 1) + "\nHOME=/\nPATH=/sbin:/bin:/usr/sbin:/usr/bin\n");
}

TEST_F(Uevent, UnbindDropsModalias) {
  // A variable after MODALIAS shows that taking MODALIAS out closes the gap and keeps what follows
  // it.
  extra_vars = 1;
  ASSERT_EQ(kobject_uevent(&child, KOBJ_UNBIND), 0);
  EXPECT_EQ(env().find("MODALIAS="), std::string::npos);
  EXPECT_NE(env().find("ACTION=unbind\n"), std::string::npos);
  EXPECT_NE(env().find("V0=0\n"), std::string::npos);
}

TEST_F(Uevent, SuppressedEventsSucceedWithoutANumber) {
  u64 seq = uevent_seqnum;
  // A rejected remove still counts as sent, so the final put does not send it.
  reject = true;
  // Both ways of dropping an event return 0, and neither uses a number nor runs the helper, so the
  // counts below stand for the two together.
  EXPECT_EQ(kobject_uevent(&child, KOBJ_REMOVE), 0);
  EXPECT_TRUE(child.state_remove_uevent_sent);
  reject = false;
  child.uevent_suppress = 1;
  EXPECT_EQ(kobject_uevent(&child, KOBJ_CHANGE), 0);
  child.uevent_suppress = 0;
  EXPECT_EQ(uevent_seqnum, seq);
  EXPECT_EQ(host::umh_execs, 0);

  // No kset anywhere above: refused, no number used.
  kobject lone{};
  // Neither the object nor a parent has a kset, so nobody can supply the subsystem and the event
  // is an error rather than a quiet success.
  kobject_init(&lone, &child_ktype);
  ASSERT_EQ(kobject_add(&lone, nullptr, "lone"), 0);
  EXPECT_EQ(kobject_uevent(&lone, KOBJ_ADD), -EINVAL);
  EXPECT_EQ(uevent_seqnum, seq);
  kobject_put(&lone);
}

TEST_F(Uevent, EmptyHelperPathRunsNothing) {
  // An empty path turns off the helper only: the event is still built and numbered.
  uevent_helper[0] = 0;
  u64 seq = uevent_seqnum;
  EXPECT_EQ(kobject_uevent(&child, KOBJ_CHANGE), 0);
  EXPECT_EQ(uevent_seqnum, seq + 1);
  EXPECT_EQ(host::umh_execs, 0);
}

TEST_F(Uevent, EnvironmentLimits) {
  // ACTION, DEVPATH, SUBSYSTEM, MODALIAS and 28 more fill the 32 slots: the
  // set's 33rd variable ends the event before it is numbered.
  extra_vars = 29;
  u64 seq = uevent_seqnum;
  // The three fixed variables, MODALIAS and V0 to V27 make 32, so V28 is the one that fails.
  EXPECT_EQ(kobject_uevent(&child, KOBJ_CHANGE), -ENOMEM);
  EXPECT_NE(strstr(host::warnings.message, "add_uevent_var: too many keys"), nullptr);
  EXPECT_EQ(uevent_seqnum, seq);  // no room for the number
  EXPECT_EQ(host::umh_execs, 0);

  kobj_uevent_env e{};
  std::string big(2000, 'x');
  // With "A=" and the terminator this entry takes 2003 bytes. A second of the same size no longer
  // fits in the buffer, though plenty of slots are free.
  EXPECT_EQ(add_uevent_var(&e, "A=%s", big.c_str()), 0);
  host::reset_warnings();
  EXPECT_EQ(add_uevent_var(&e, "B=%s", big.c_str()), -ENOMEM);
  EXPECT_NE(strstr(host::warnings.message, "add_uevent_var: buffer size too small"), nullptr);
  // The refused variable is not counted, so the environment still holds exactly what was added
  // before.
  EXPECT_EQ(e.envp_idx, 1);
}

TEST_F(Uevent, SyntheticEvents) {
  const char *uuid = "12345678-abcd-4ef0-9876-0123456789ab";
  // An accepted text is an action, optionally followed by a UUID and KEY=value pairs, each after a
  // single space. One newline at the end is ignored, and without a UUID the event carries
  // SYNTH_UUID=0. Keys and values are letters and digits only, so "A-b=1" and "A=1.5" fail.
  struct {
    std::string text;
    int result;
    const char *vars;  // expected in the helper's environment, after SUBSYSTEM
    const char *reason;
  } cases[] = {
      {"add", 0, "SYNTH_UUID=0\n", nullptr},
      {"add\n", 0, "SYNTH_UUID=0\n", nullptr},
      {std::string("change ") + uuid + " A=1 B=2", 0,
       "SYNTH_UUID=12345678-abcd-4ef0-9876-0123456789ab\nSYNTH_ARG_A=1\nSYNTH_ARG_B=2\n", nullptr},
      {std::string("change ") + uuid + "\n", 0, "SYNTH_UUID=12345678-abcd-4ef0-9876-0123456789ab\nMODALIAS", nullptr},
      {"ad", -EINVAL, nullptr, "unknown uevent action string"},
      {"adds", -EINVAL, nullptr, "unknown uevent action string"},
      {"", -EINVAL, nullptr, "unknown uevent action string"},
      {"add ", -EINVAL, nullptr, "incorrect uevent action arguments"},
      {"add 12345678", -EINVAL, nullptr, "incorrect uevent action arguments"},
      {std::string("change ") + uuid + " A=1  B=2", -EINVAL, nullptr, "incorrect uevent action arguments"},
      {std::string("change ") + uuid + " A=1 ", -EINVAL, nullptr, "incorrect uevent action arguments"},
      {std::string("change ") + uuid + " A-b=1", -EINVAL, nullptr, "incorrect uevent action arguments"},
      {std::string("change ") + uuid + " A=1.5", -EINVAL, nullptr, "incorrect uevent action arguments"},
      {std::string("change ") + uuid + " =1", -EINVAL, nullptr, "incorrect uevent action arguments"},
      {std::string("change ") + uuid + "x", -EINVAL, nullptr, "incorrect uevent action arguments"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    host::reset_printk();
    host::umh_execs = 0;
    // The length is passed without the terminator, as for a write to the file.
    EXPECT_EQ(kobject_synth_uevent(&child, c.text.data(), c.text.size()), c.result);
    if (c.vars) {
      ASSERT_EQ(host::umh_execs, 1);
      // Searching from SUBSYSTEM on checks the order too. The case with a UUID and no pairs
      // expects MODALIAS right after it, so no argument slipped in.
      EXPECT_NE(env().find(std::string("SUBSYSTEM=testsys\n") + c.vars), std::string::npos) << env();
    } else {
      // A bad text is refused before any event is sent, and the log names the object by its path.
      EXPECT_EQ(host::umh_execs, 0);
      std::string line = std::string("synth uevent: /things/one: ") + c.reason;
      EXPECT_NE(strstr(host::printk_messages.text, line.c_str()), nullptr) << host::printk_messages.text;
    }
  }
}

}  // namespace

}  // namespace zavik
