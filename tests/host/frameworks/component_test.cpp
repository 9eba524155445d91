// The component framework with the real managed resources: a master brought
// up once, when its last component arrives; a failed component bind undoing
// the ones before it; deleting a component taking the master down; and the
// quiet probe deferral.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include <host/alloc.h>
#include <host/io.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/component.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

namespace zavik {
namespace {

std::string trace;  // the bind and unbind calls, in order
int fail_bind_of = -1;  // the component whose bind fails (its index)
int master_result;

struct part {
  device dev{};
  int index;
};
part parts[4];

int part_index(device *dev) { return container_of(dev, part, dev)->index; }

int comp_bind(device *dev, device *, void *) {
  int i = part_index(dev);
  // A resource of the binding, released when it is undone.
  if (devm_add_action(dev, [](void *p) { trace += "r" + std::to_string(reinterpret_cast<long>(p)); },
                      reinterpret_cast<void *>(long(i))))
    return -ENOMEM;
  if (i == fail_bind_of) {
    trace += "F" + std::to_string(i);
    return -EIO;
  }
  trace += "b" + std::to_string(i);
  return 0;
}
void comp_unbind(device *dev, device *, void *) { trace += "u" + std::to_string(part_index(dev)); }
const component_ops comp_ops = {comp_bind, comp_unbind};

int master_bind(device *m) {
  trace += "M";
  if (master_result)
    return master_result;
  return component_bind_all(m, nullptr);
}
void master_unbind(device *m) {
  trace += "m";
  component_unbind_all(m, nullptr);
}
const component_master_ops master_ops = {master_bind, master_unbind};

int compare_index(device *dev, void *data) { return part_index(dev) == static_cast<int>(reinterpret_cast<long>(data)); }

struct ComponentTest : ::testing::Test {
  device master_dev{};
  long live;
  void SetUp() override {
    trace.clear();
    fail_bind_of = -1;
    master_result = 0;
    host::reset_printk();
    host::device_init(&master_dev, "master");
    for (int i = 0; i < 4; i++) {
      parts[i] = part{};
      parts[i].index = i;
      static const char *const names[] = {"part0", "part1", "part2", "part3"};
      host::device_init(&parts[i].dev, names[i]);
    }
    live = host::kmalloc_live();
  }
  void TearDown() override {
    component_master_del(&master_dev, &master_ops);
    for (auto &p : parts)
      component_del(&p.dev, &comp_ops);
    host::reset_warnings();  // deleting a component that was never added warns
    devres_release_all(&master_dev);
    EXPECT_EQ(host::kmalloc_live(), live);
  }
  component_match *match_of(std::initializer_list<int> indices) {
    component_match *match = nullptr;
    for (int i : indices)
      component_match_add(&master_dev, &match, compare_index, reinterpret_cast<void *>(long(i)));
    return match;
  }
};

TEST_F(ComponentTest, TheMasterBindsOnceWhenTheLastComponentArrives) {
  ASSERT_EQ(component_add(&parts[1].dev, &comp_ops), 0);
  ASSERT_EQ(component_master_add_with_match(&master_dev, &master_ops, match_of({0, 1})), 0);
  EXPECT_EQ(trace, "");
  ASSERT_EQ(component_add(&parts[2].dev, &comp_ops), 0);  // matched by nobody
  EXPECT_EQ(trace, "");
  ASSERT_EQ(component_add(&parts[0].dev, &comp_ops), 0);
  EXPECT_EQ(trace, "Mb0b1");  // in match order
  EXPECT_NE(std::string(host::printk_messages.text).find("bound part0 (ops "), std::string::npos);
  ASSERT_EQ(component_add(&parts[3].dev, &comp_ops), 0);
  EXPECT_EQ(trace, "Mb0b1");
}

TEST_F(ComponentTest, AFailedBindUndoesTheComponentsBoundBefore) {
  fail_bind_of = 1;
  ASSERT_EQ(component_add(&parts[0].dev, &comp_ops), 0);
  ASSERT_EQ(component_add(&parts[1].dev, &comp_ops), 0);
  ASSERT_EQ(component_add(&parts[2].dev, &comp_ops), 0);
  EXPECT_EQ(component_master_add_with_match(&master_dev, &master_ops, match_of({0, 1, 2})), -EIO);
  // Component 1's own resource goes with its failed bind; 0 is unbound and
  // its binding's resource released; 2 is never touched.
  EXPECT_EQ(trace, "Mb0F1r1u0r0");
  EXPECT_NE(std::string(host::printk_messages.text).find("failed to bind part1 (ops "), std::string::npos);
  EXPECT_NE(std::string(host::printk_messages.text).find("master bind failed: -5"), std::string::npos);
}

TEST_F(ComponentTest, DeletingABoundComponentTakesTheMasterDown) {
  ASSERT_EQ(component_master_add_with_match(&master_dev, &master_ops, match_of({0, 1})), 0);
  ASSERT_EQ(component_add(&parts[0].dev, &comp_ops), 0);
  ASSERT_EQ(component_add(&parts[1].dev, &comp_ops), 0);
  trace.clear();
  component_del(&parts[1].dev, &comp_ops);
  EXPECT_EQ(trace, "mu1r1u0r0");
  trace.clear();
  ASSERT_EQ(component_add(&parts[1].dev, &comp_ops), 0);
  EXPECT_EQ(trace, "Mb0b1");
}

TEST_F(ComponentTest, AComponentMatchedTwiceIsBoundOnce) {
  ASSERT_EQ(component_add(&parts[0].dev, &comp_ops), 0);
  ASSERT_EQ(component_master_add_with_match(&master_dev, &master_ops, match_of({0, 0})), 0);
  EXPECT_EQ(trace, "Mb0");
  trace.clear();
  component_master_del(&master_dev, &master_ops);
  EXPECT_EQ(trace, "mu0r0");
}

TEST_F(ComponentTest, ProbeDeferralOfTheMasterIsQuiet) {
  master_result = -EPROBE_DEFER;
  ASSERT_EQ(component_master_add_with_match(&master_dev, &master_ops, match_of({0})), 0);
  EXPECT_EQ(component_add(&parts[0].dev, &comp_ops), -EPROBE_DEFER);
  EXPECT_EQ(std::string(host::printk_messages.text).find("master bind failed"), std::string::npos);
  // The component was dropped again; a later add brings the master up.
  master_result = 0;
  trace.clear();
  ASSERT_EQ(component_add(&parts[0].dev, &comp_ops), 0);
  EXPECT_EQ(trace, "Mb0");
}

TEST_F(ComponentTest, MatchListsGrowAndReleaseTheirData) {
  static int released;
  released = 0;
  component_match *match = nullptr;
  for (int i = 0; i < 40; i++)
    component_match_add_release(&master_dev, &match, [](device *, void *) { released++; }, compare_index,
                                reinterpret_cast<void *>(long(i % 4)));
  ASSERT_FALSE(IS_ERR_OR_NULL(match));
  devres_release_all(&master_dev);
  EXPECT_EQ(released, 40);
  EXPECT_EQ(component_bind_all(&master_dev, nullptr), -EINVAL);  // no master registered
}

}  // namespace
}  // namespace zavik
