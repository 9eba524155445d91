// Kobjects and ksets: release on the last put only, the clean-up order,
// naming, membership and lookup, paths, failed adds, renames and the
// namespace registry. A small directory table stands in for sysfs here, so
// duplicate names are refused as sysfs refuses them.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/errno.h>
#include <zavik/kobject.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// One directory as created. The name is a copy, so the entry stays readable when the object's own
// name string is replaced or freed.
struct dir {
  kobject *kobj;
  kobject *parent;
  std::string name;
};
std::vector<dir> dirs;
std::string events;  // what happened, in order: "uevent:N rmdir:NAME release:NAME "
int fail_file_at;    // the nth default attribute file fails (1 = the first)

}  // namespace

// Two entries clash only if both parent and name match, so equal names under different parents are
// fine. Parent is null for a top-level object.
int sysfs_create_dir_ns(kobject *kobj, const void *) {
  for (const dir &d : dirs)
    if (d.parent == kobj->parent && d.name == kobj->name)
      return -EEXIST;
  dirs.push_back({kobj, kobj->parent, kobj->name});
  return 0;
}

// An object without an entry is ignored and leaves no event. The return right after the erase
// matters, since erasing shifts the later entries.
void sysfs_remove_dir(kobject *kobj) {
  for (size_t i = 0; i < dirs.size(); i++)
    if (dirs[i].kobj == kobj) {
      events += "rmdir:" + dirs[i].name + " ";
      dirs.erase(dirs.begin() + static_cast<long>(i));
      return;
    }
}

int sysfs_create_file_ns(kobject *, const attribute *, const void *) {
  // Counts down to the failure: with 2, the first call leaves 1 and succeeds, and the second
  // reaches 0 and fails. At 0 the countdown is off, so later calls succeed.
  return fail_file_at && --fail_file_at == 0 ? -ENOSPC : 0;
}

// The whole table is checked before any name changes, so a refused rename leaves it as it was. The
// object's own entry is checked too: its current name also counts as taken.
int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *) {
  for (const dir &d : dirs)
    if (d.parent == kobj->parent && d.name == new_name)
      return -EEXIST;
  for (dir &d : dirs)
    if (d.kobj == kobj)
      d.name = new_name;
  return 0;
}

std::vector<std::string> move_env;

// Logs the action by number and sets the two flags that the clean-up on the last put goes by: an
// object whose add was sent and whose remove was not gets a remove event then. envp may be null,
// as for a plain event.
int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp[]) {
  events += "uevent:" + std::to_string(action) + " ";
  if (action == KOBJ_ADD)
    kobj->state_add_uevent_sent = 1;
  else if (action == KOBJ_REMOVE)
    kobj->state_remove_uevent_sent = 1;
  for (int i = 0; envp && envp[i]; i++)
    move_env.push_back(envp[i]);
  return 0;
}

namespace {

// The object is embedded, and tests keep it on the stack, so its release routine counts calls and
// frees nothing.
struct thing {
  kobject kobj;
  int released;
};

// The name is read here, so the kobject code may free it only after this routine has run.
void thing_release(kobject *kobj) {
  events += std::string("release:") + (kobj->name ? kobj->name : "?") + " ";
  container_of(kobj, thing, kobj)->released++;
}

attribute attr_a = {"a", 0444}, attr_b = {"b", 0444};
// The null ends the list. Two entries let a test fail the second after the first was made.
attribute *two_attrs[] = {&attr_a, &attr_b, nullptr};

const kobj_type thing_ktype = {.release = thing_release, .sysfs_ops = &kobj_sysfs_ops, .default_attrs = two_attrs};
const kobj_type bare_ktype = {};

struct KobjectTest : ::testing::Test {
  // Allocations outstanding before the test. TearDown compares with it, so a leaked name, path or
  // kset fails the test that caused it.
  long live;
  void SetUp() override {
    dirs.clear();
    events.clear();
    move_env.clear();
    fail_file_at = 0;
    host::reset_printk();
    host::reset_warnings();
    live = host::kmalloc_live();
  }
  // Every test must put all it created, in whatever state a failed call left it, or these checks
  // fail.
  void TearDown() override {
    EXPECT_TRUE(dirs.empty());
    EXPECT_EQ(host::kmalloc_live(), live);
  }
  // A substring search, because the messages also hold parts that vary, such as an object's
  // address.
  bool logged(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }
  bool warned(const char *text) { return strstr(host::warnings.message, text) != nullptr; }
};

TEST_F(KobjectTest, ReleaseRunsOnceOnTheLastPutAfterRemoveEventAndDirectory) {
  thing t{};
  ASSERT_EQ(kobject_init_and_add(&t.kobj, &thing_ktype, nullptr, "dev%d", 7), 0);
  EXPECT_TRUE(t.kobj.state_in_sysfs);
  kobject_uevent(&t.kobj, KOBJ_ADD);
  kobject_get(&t.kobj);
  kobject_put(&t.kobj);
  EXPECT_EQ(t.released, 0);
  EXPECT_EQ(kref_read(&t.kobj.kref), 1u);
  kobject_put(&t.kobj);
  EXPECT_EQ(t.released, 1);
  // The last put sends the remove event (1) while the directory still exists, then removes the
  // directory, and releases last.
  EXPECT_EQ(events, "uevent:0 uevent:1 rmdir:dev7 release:dev7 ");
}

TEST_F(KobjectTest, DeletedObjectSendsNoSecondRemoveAndStaysUntilPut) {
  thing t{};
  ASSERT_EQ(kobject_init_and_add(&t.kobj, &thing_ktype, nullptr, "x"), 0);
  kobject_uevent(&t.kobj, KOBJ_ADD);
  // Sent by hand, this sets the flag that keeps kobject_del and the last put from sending another,
  // so "uevent:1" appears once below.
  kobject_uevent(&t.kobj, KOBJ_REMOVE);
  // Takes away the directory but not the caller's reference, so the object lives until the put.
  kobject_del(&t.kobj);
  EXPECT_EQ(t.released, 0);
  EXPECT_FALSE(t.kobj.state_in_sysfs);
  kobject_put(&t.kobj);
  EXPECT_EQ(events, "uevent:0 uevent:1 rmdir:x release:x ");
}

TEST_F(KobjectTest, ObjectWithoutReleaseIsFreedOfItsNameOnly) {
  kobject k{};
  kobject_init(&k, &bare_ktype);
  ASSERT_EQ(kobject_add(&k, nullptr, "bare"), 0);
  kobject_put(&k);  // no release: nothing but the name is freed (checked by the live count)
  EXPECT_TRUE(dirs.empty());
}

TEST_F(KobjectTest, InitChecksAndUninitialisedUse) {
  kobject_init(nullptr, &thing_ktype);
  EXPECT_TRUE(logged("invalid kobject pointer!"));
  thing t{};
  // Without a type the object is not marked initialised, which is why the add below is refused.
  kobject_init(&t.kobj, nullptr);
  EXPECT_TRUE(logged("must have a ktype to be initialized properly!"));
  EXPECT_EQ(kobject_add(&t.kobj, nullptr, "u"), -EINVAL);
  EXPECT_TRUE(logged("tried to add an uninitialized object, something is seriously wrong."));
  EXPECT_EQ(kobject_add(nullptr, nullptr, "u"), -EINVAL);

  kobject_init(&t.kobj, &thing_ktype);
  // The second call logs and still leaves the count at 1, so the single put below releases the
  // object.
  kobject_init(&t.kobj, &thing_ktype);
  EXPECT_TRUE(logged("tried to init an initialized object, something is seriously wrong."));
  EXPECT_EQ(kref_read(&t.kobj.kref), 1u);
  kobject_put(&t.kobj);
  EXPECT_EQ(t.released, 1);
}

TEST_F(KobjectTest, NamesSlashesNullFormatAndEmptyName) {
  thing t{};
  kobject_init(&t.kobj, &thing_ktype);
  // The format is valid but produces an empty name. The failed add leaves the object initialised,
  // and it can still be named below.
  EXPECT_EQ(kobject_add(&t.kobj, nullptr, "%s", ""), -EINVAL);
  EXPECT_TRUE(warned("attempted to be registered with empty name!"));
  // A name is a single directory entry, so each slash becomes '!'.
  ASSERT_EQ(kobject_set_name(&t.kobj, "a/b/%s", "c"), 0);
  EXPECT_STREQ(t.kobj.name, "a!b!c");
  // A null format on an object that has a name succeeds and keeps it.
  ASSERT_EQ(kobject_set_name(&t.kobj, nullptr), 0);
  EXPECT_STREQ(t.kobj.name, "a!b!c");
  // Makes the next allocation fail. The new name is built before the old one is given up, so the
  // old one survives.
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(kobject_set_name(&t.kobj, "other%d", 1), -ENOMEM);
  EXPECT_STREQ(t.kobj.name, "a!b!c");
  kobject_put(&t.kobj);
  EXPECT_EQ(t.released, 1);
}

TEST_F(KobjectTest, DuplicateNameFailsTheSecondAndDropsItsParent) {
  kobject *parent = kobject_create_and_add("bus", nullptr);
  ASSERT_NE(parent, nullptr);
  thing a{}, b{};
  ASSERT_EQ(kobject_init_and_add(&a.kobj, &thing_ktype, parent, "dup"), 0);
  EXPECT_EQ(kref_read(&parent->kref), 2u);
  EXPECT_EQ(kobject_init_and_add(&b.kobj, &thing_ktype, parent, "dup"), -EEXIST);
  EXPECT_TRUE(logged("kobject_add_internal failed for dup with -EEXIST, don't try to register things with the same "
                     "name in the same directory."));
  // The failed add gave back its reference on the parent and must forget the pointer too, or the
  // put of b would drop the parent a second time.
  EXPECT_EQ(b.kobj.parent, nullptr);
  EXPECT_FALSE(b.kobj.state_in_sysfs);
  EXPECT_EQ(kref_read(&parent->kref), 2u);
  EXPECT_EQ(dirs.size(), 2u);  // bus and the first dup
  // A failed add does not undo the init: the caller still owns a reference, and this put frees the
  // name and runs the release.
  kobject_put(&b.kobj);
  EXPECT_EQ(b.released, 1);
  kobject_put(&a.kobj);
  kobject_put(parent);
}

TEST_F(KobjectTest, FailedDefaultAttributeRemovesTheDirectory) {
  thing t{};
  // The first attribute is created and the second fails, so the directory exists by then and has
  // to be taken away again.
  fail_file_at = 2;
  EXPECT_EQ(kobject_init_and_add(&t.kobj, &thing_ktype, nullptr, "attrs"), -ENOSPC);
  EXPECT_TRUE(logged("kobject_add_internal failed for attrs (error: -28 parent: 'none')"));
  EXPECT_TRUE(dirs.empty());
  kobject_put(&t.kobj);
  EXPECT_EQ(t.released, 1);
}

TEST_F(KobjectTest, KsetMembersLivesUnderTheSetAndAreFoundByName) {
  kobject *top = kobject_create_and_add("devices", nullptr);
  kset *s = kset_create_and_add("platform", nullptr, top);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->kobj.state_add_uevent_sent);
  thing m[3]{};
  const char *names[] = {"uart", "gpio", "wdt"};
  for (int i = 0; i < 3; i++) {
    // The set must be in place before the add. With no parent given, the add takes the set's own
    // kobject as parent.
    m[i].kobj.kset = s;
    ASSERT_EQ(kobject_init_and_add(&m[i].kobj, &thing_ktype, nullptr, "%s", names[i]), 0);
    EXPECT_EQ(m[i].kobj.parent, &s->kobj);
  }
  char *path = kobject_get_path(&m[1].kobj, GFP_KERNEL);
  EXPECT_STREQ(path, "/devices/platform/gpio");
  // The path is allocated for the caller, who must free it.
  kfree(path);

  // A successful lookup takes a reference for the caller, hence the count of 2 and the put.
  kobject *found = kset_find_obj(s, "gpio");
  EXPECT_EQ(found, &m[1].kobj);
  EXPECT_EQ(kref_read(&m[1].kobj.kref), 2u);
  kobject_put(found);
  EXPECT_EQ(kset_find_obj(s, "none"), nullptr);

  // A member whose count already reached zero is not handed out.
  refcount_set(&m[2].kobj.kref.refcount, 0);
  EXPECT_EQ(kset_find_obj(s, "wdt"), nullptr);
  refcount_set(&m[2].kobj.kref.refcount, 1);

  // Each member holds the set (and the set its parent) until it leaves.
  EXPECT_EQ(kref_read(&s->kobj.kref), 1u + 3 + 3);
  // Each member holds the set twice, as its kset and as its parent, so three puts bring the count
  // from 7 to 7 - 3 * 2 = 1.
  for (thing &t : m)
    kobject_put(&t.kobj);
  EXPECT_EQ(kref_read(&s->kobj.kref), 1u);
  EXPECT_TRUE(list_empty(&s->list));
  kset_unregister(s);
  kobject_put(top);
}

TEST_F(KobjectTest, KsetCreateFailuresFreeEverything) {
  kobject *a = kobject_create_and_add("same", nullptr);
  // The name is taken at the top level, so registration fails after the kset was allocated, and
  // the kset must be freed again.
  EXPECT_EQ(kset_create_and_add("same", nullptr, nullptr), nullptr);
  // Fails the first and then the second allocation, so the clean-up is run from two depths.
  // TearDown's count shows that nothing stays behind.
  for (int n = 1; n <= 2; n++) {
    host::kmalloc_fail_nth(n);
    EXPECT_EQ(kset_create_and_add("fresh", nullptr, nullptr), nullptr) << n;
  }
  // Switches the forced failure off again for the calls below.
  host::kmalloc_fail_nth(0);
  EXPECT_EQ(kset_register(nullptr), -EINVAL);
  kobject_put(a);
}

TEST_F(KobjectTest, Paths) {
  kobject *k = kobject_create_and_add("kernel", nullptr);
  char *p = kobject_get_path(k, GFP_KERNEL);
  EXPECT_STREQ(p, "/kernel");
  kfree(p);
  kobject unnamed{};
  kobject child{};
  // Only the fields the path walk reads are filled in. The name is a literal, so this object must
  // not be put, which would free it.
  child.name = "c";
  child.parent = &unnamed;
  // An ancestor without a name makes the whole path impossible, and the result is null rather than
  // a partial path.
  EXPECT_EQ(kobject_get_path(&child, GFP_KERNEL), nullptr);
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(kobject_get_path(k, GFP_KERNEL), nullptr);
  kobject_put(k);
}

TEST_F(KobjectTest, RenameAndMove) {
  kobject *p1 = kobject_create_and_add("p1", nullptr);
  kobject *p2 = kobject_create_and_add("p2", nullptr);
  thing t{};
  ASSERT_EQ(kobject_init_and_add(&t.kobj, &thing_ktype, p1, "old"), 0);
  kobject *sibling = kobject_create_and_add("taken", p1);

  EXPECT_EQ(kobject_rename(&t.kobj, "taken"), -EEXIST);
  EXPECT_STREQ(t.kobj.name, "old");
  ASSERT_EQ(kobject_rename(&t.kobj, "new"), 0);
  EXPECT_STREQ(t.kobj.name, "new");
  // One entry only: the refused rename sent no event. The old path has to be built before the name
  // changes.
  ASSERT_EQ(move_env.size(), 1u);
  EXPECT_EQ(move_env[0], "DEVPATH_OLD=/p1/old");

  // The object's reference moves from one parent to the other: p1 goes from 3 to 2 and p2 from 1
  // to 2.
  ASSERT_EQ(kobject_move(&t.kobj, p2), 0);
  EXPECT_EQ(t.kobj.parent, p2);
  EXPECT_EQ(kref_read(&p1->kref), 2u);  // itself and the sibling
  EXPECT_EQ(kref_read(&p2->kref), 2u);
  EXPECT_EQ(move_env.back(), "DEVPATH_OLD=/p1/new");
  EXPECT_EQ(kobject_move(nullptr, p2), -EINVAL);

  // No parent: refused, count unchanged.
  EXPECT_EQ(kobject_rename(p1, "x"), -EINVAL);
  EXPECT_EQ(kref_read(&p1->kref), 2u);
  EXPECT_EQ(kobject_rename(nullptr, "x"), -EINVAL);

  kobject_put(sibling);
  kobject_put(&t.kobj);
  kobject_put(p1);
  kobject_put(p2);
}

TEST_F(KobjectTest, GetUnlessZeroAndUninitialisedGetWarns) {
  EXPECT_EQ(kobject_get_unless_zero(nullptr), nullptr);
  EXPECT_EQ(kobject_get(nullptr), nullptr);
  kobject_put(nullptr);
  kobject k{};
  k.name = "raw";
  // The object is zeroed but never initialised. The call warns and still counts, taking the count
  // from 0 to 1, whereas kobject_get_unless_zero refuses a zero count.
  kobject_get(&k);
  EXPECT_TRUE(warned("kobject: 'raw' ("));
  EXPECT_TRUE(warned("is not initialized, yet kobject_get() is being called."));
  EXPECT_EQ(kref_read(&k.kref), 1u);
  EXPECT_EQ(kobject_get_unless_zero(&k), &k);
  refcount_set(&k.kref.refcount, 0);
  EXPECT_EQ(kobject_get_unless_zero(&k), nullptr);
}

// ---- Namespace registry ----------------------------------------------------

int grabs;
// The counter's address serves as the namespace tag, so the test can recognise what comes back.
void *grab_net() {
  grabs++;
  return &grabs;
}
bool may_mount() { return false; }

TEST(KobjNsTest, RegistryAcceptsTheNetworkTypeOnce) {
  // Valid types lie strictly between these two values, so both ends are refused.
  kobj_ns_type_operations none = {.type = KOBJ_NS_TYPE_NONE};
  kobj_ns_type_operations bad = {.type = KOBJ_NS_TYPES};
  EXPECT_EQ(kobj_ns_type_register(&none), -EINVAL);
  EXPECT_EQ(kobj_ns_type_register(&bad), -EINVAL);
  // Until the type is registered, mounting is allowed and there is no tag. This is checked first
  // because the test does not undo the registration below.
  EXPECT_TRUE(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET));
  EXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NET), nullptr);
  EXPECT_FALSE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));

  // Static, because the type is still registered when the test body ends and the table must
  // outlive it.
  static const kobj_ns_type_operations net = {
      .type = KOBJ_NS_TYPE_NET, .current_may_mount = may_mount, .grab_current_ns = grab_net};
  EXPECT_EQ(kobj_ns_type_register(&net), 0);
  EXPECT_EQ(kobj_ns_type_register(&net), -EBUSY);
  EXPECT_TRUE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
  EXPECT_FALSE(kobj_ns_type_registered(KOBJ_NS_TYPE_NONE));
  // The answer now comes from the registered routine, which refuses. Types without a table keep
  // the permissive default.
  EXPECT_FALSE(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET));
  EXPECT_TRUE(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NONE));
  EXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NET), &grabs);
  EXPECT_EQ(kobj_ns_initial(KOBJ_NS_TYPE_NET), nullptr);  // no such routine
  kobj_ns_drop(KOBJ_NS_TYPE_NET, nullptr);                // none either: nothing happens
}

}  // namespace
}  // namespace zavik
