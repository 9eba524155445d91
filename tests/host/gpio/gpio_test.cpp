// The GPIO core and the memory-mapped helper on the host: number-space
// allocation and overlaps, descriptor validation, request and free, the
// open-drain and active-low rules, array writes in runs, chip removal under
// a consumer, and the register traffic of bgpio chips.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include <host/clk.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/cdev.h>
#include <zavik/clk-provider.h>
#include <zavik/clk.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/gpio.h>
#include <zavik/gpio/driver.h>
#include <zavik/gpio/machine.h>
#include <zavik/irq.h>
#include <zavik/radix-tree.h>
#include <zavik/sysfs.h>

#include "../../../drivers/gpio/gpiolib.h"

namespace zavik {

// The device model's sysfs side, which these tests do not look at.
int sysfs_create_link(kobject *, kobject *, const char *) { return 0; }
void sysfs_remove_link(kobject *, const char *) {}
void sysfs_delete_link(kobject *, kobject *, const char *) {}
int sysfs_rename_link_ns(kobject *, kobject *, const char *, const char *, const void *) { return 0; }
int sysfs_create_group(kobject *, const attribute_group *) { return 0; }
void sysfs_remove_group(kobject *, const attribute_group *) {}
bool sysfs_remove_file_self(kobject *, const attribute *) { return true; }
int sysfs_create_bin_file(kobject *, const bin_attribute *) { return 0; }
void sysfs_remove_bin_file(kobject *, const bin_attribute *) {}
int sysfs_create_groups(kobject *, const attribute_group **) { return 0; }
void sysfs_remove_groups(kobject *, const attribute_group **) {}
void sysfs_remove_file_ns(kobject *, const attribute *, const void *) {}
irq_data *irq_get_irq_data(unsigned int) { return nullptr; }
// The user interfaces and interrupt support are set up only after
// gpiolib_dev_init, which these tests never run; chips here have no domain.
int gpiolib_cdev_register(gpio_device *) { return 0; }
void gpiolib_cdev_unregister(gpio_device *) {}
// The chips here get no /sys/class/gpio directory, so no line can be
// exported (the class's own checks: an empty line, then no directory).
int gpiochip_sysfs_register(gpio_device *) { return 0; }
void gpiochip_sysfs_unregister(gpio_device *) {}
int gpiod_export(gpio_desc *desc, bool) { return desc ? -ENODEV : -EINVAL; }
void gpiod_unexport(gpio_desc *) {}
void gpiochip_irqchip_remove(gpio_chip *chip) { EXPECT_EQ(chip->irqdomain, nullptr); }
int alloc_chrdev_region(u32 *, unsigned, unsigned, const char *) { return -ENOSYS; }

namespace {

// The text is copied, so a later reset_printk does not change a result already taken.
std::string log_text() { return host::printk_messages.text; }

// A chip whose lines are plain state: `out` holds each line's driven level,
// `is_input` its direction, `in` what the pin reads while an input.
struct fake_chip {
  gpio_chip gc{};
  bool is_input[64] = {};
  int out[64] = {};
  int in[64] = {};
  // The two counters tell which callback the core used: a grouped write does not count as single
  // sets, and neither does a level given through direction_output.
  int set_multiple_calls = 0;
  int set_calls = 0;
  int to_irq_result = 0;
  bool reads_high[64] = {};  // a pin held high whatever is driven
};

// The core hands callbacks the embedded gpio_chip; container_of steps back to the fake around it,
// so gc has to stay a member and not become a pointer.
fake_chip *fake_of(gpio_chip *gc) { return container_of(gc, fake_chip, gc); }
// The callback's convention is 1 for an input and 0 for an output.
int fake_get_direction(gpio_chip *gc, unsigned o) { return fake_of(gc)->is_input[o] ? 1 : 0; }
int fake_direction_input(gpio_chip *gc, unsigned o) {
  fake_of(gc)->is_input[o] = true;
  return 0;
}
// Writes the level directly instead of through fake_set, so set_calls stays a count of plain set
// calls. The open-drain test relies on this.
int fake_direction_output(gpio_chip *gc, unsigned o, int v) {
  fake_of(gc)->is_input[o] = false;
  fake_of(gc)->out[o] = v;
  return 0;
}
// A pin held high wins over both direction and driven level, as a line pulled from outside would.
// Otherwise an input reads `in` and an output reads back what it drives.
int fake_get(gpio_chip *gc, unsigned o) {
  fake_chip *f = fake_of(gc);
  if (f->reads_high[o])
    return 1;
  return f->is_input[o] ? f->in[o] : f->out[o];
}
void fake_set(gpio_chip *gc, unsigned o, int v) {
  fake_of(gc)->set_calls++;
  fake_of(gc)->out[o] = v;
}
void fake_set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits) {
  fake_chip *f = fake_of(gc);
  f->set_multiple_calls++;
  for (unsigned i = 0; i < gc->ngpio; i++)
    if (mask[i / BITS_PER_LONG] & (1ul << (i % BITS_PER_LONG)))
      f->out[i] = !!(bits[i / BITS_PER_LONG] & (1ul << (i % BITS_PER_LONG)));
}
int fake_to_irq(gpio_chip *gc, unsigned) { return fake_of(gc)->to_irq_result; }

// Fills in the callbacks but does not register the chip, so a test can still remove a callback or
// add names before gpiochip_add_data sees it. A base of -1 asks the core to choose one.
void init_fake(fake_chip *f, const char *label, int base, u16 ngpio) {
  f->gc.label = label;
  f->gc.base = base;
  f->gc.ngpio = ngpio;
  f->gc.get_direction = fake_get_direction;
  f->gc.direction_input = fake_direction_input;
  f->gc.direction_output = fake_direction_output;
  f->gc.get = fake_get;
  f->gc.set = fake_set;
  f->gc.set_multiple = fake_set_multiple;
  f->gc.to_irq = fake_to_irq;
}

class GpioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GpioLookupTest inherits this function, so gtest runs it once for each of the two suites; the
    // flag keeps the tree from being initialised twice.
    static bool inited;
    if (!inited)
      radix_tree_init();  // chip identifiers
    inited = true;
  }
  void SetUp() override {
    host::reset_printk();
    host::reset_warnings();
  }
  // Registers a fake chip that TearDown removes.
  fake_chip *add(const char *label, int base, u16 ngpio, int expect = 0) {
    auto *f = new fake_chip;
    init_fake(f, label, base, ngpio);
    EXPECT_EQ(gpiochip_add_data(&f->gc, f), expect) << label;
    if (expect == 0)
      chips_.push_back(f);
    else
      delete f;
    return expect == 0 ? f : nullptr;
  }
  // The chip leaves the core before its memory goes, and leaves chips_ so that TearDown does not
  // remove it a second time.
  void remove(fake_chip *f) {
    gpiochip_remove(&f->gc);
    std::erase(chips_, f);
    delete f;
  }
  // remove() shrinks chips_, which ends the loop. The device list is global, so a record left by a
  // reference nobody dropped would reach the next test; the final check catches it here.
  void TearDown() override {
    while (!chips_.empty())
      remove(chips_.back());
    EXPECT_TRUE(list_empty(&gpio_devices));
  }
  std::vector<fake_chip *> chips_;
};

// The number space is 0 to 511. The first dynamic chip gets 512 - 32 = 480 and the next 480 - 8 =
// 472, so 479 is the last line of b and 511 the last of a. The fixed chip c ends at 31, which
// leaves 32 without a descriptor.
TEST_F(GpioTest, DynamicBasesCountDownFromTheTopAndFixedBasesCoexist) {
  fake_chip *a = add("a", -1, 32);
  fake_chip *b = add("b", -1, 8);
  fake_chip *c = add("c", 0, 32);
  EXPECT_EQ(a->gc.base, 480);
  EXPECT_EQ(b->gc.base, 472);
  EXPECT_EQ(c->gc.base, 0);
  EXPECT_EQ(gpiod_to_chip(gpio_to_desc(479)), &b->gc);
  EXPECT_EQ(gpiod_to_chip(gpio_to_desc(511)), &a->gc);
  EXPECT_EQ(desc_to_gpio(gpio_to_desc(31)), 31);
  EXPECT_EQ(gpio_to_desc(32), nullptr);
  // The list stays sorted by base.
  int last = -1;
  gpio_device *gdev;
  list_for_each_entry(gdev, &gpio_devices, list) {
    // Starting from -1 lets base 0 pass the strict comparison, which also rules out two chips with
    // one base.
    EXPECT_GT(gdev->base, last);
    last = gdev->base;
  }
}

TEST_F(GpioTest, OverlappingFixedBaseIsRefusedWithoutTrace) {
  add("a", -1, 32);
  host::reset_printk();
  add("over", 478, 4, -EBUSY);
  EXPECT_NE(log_text().find("GPIO integer space overlap, cannot add chip\n"), std::string::npos);
  EXPECT_NE(log_text().find("gpiochip_add_data: GPIOs"), std::string::npos);
  // The identifier came back: the next chip is gpiochip1 again.
  fake_chip *n = add("next", 100, 4);
  EXPECT_STREQ(dev_name(&n->gc.gpiodev->dev), "gpiochip1");
}

TEST_F(GpioTest, ZeroLinesAreRefused) {
  add("empty", -1, 0, -EINVAL);
  EXPECT_NE(log_text().find("(empty): tried to insert a GPIO chip with zero lines\n"), std::string::npos);
}

// The big chip takes 0 to 499 and leaves 12 numbers. Sixteen lines do not fit; eight do, and go to
// the top at 512 - 8 = 504.
TEST_F(GpioTest, NoRoomForADynamicChipGivesENOSPC) {
  add("big", 0, 500);
  add("sixteen", -1, 16, -ENOSPC);
  EXPECT_NE(log_text().find("gpiochip_find_base: cannot find free range\n"), std::string::npos);
  fake_chip *e = add("eight", -1, 8);
  EXPECT_EQ(e->gc.base, 504);
}

TEST_F(GpioTest, NumbersWithoutAChip) {
  // 300 lies within the number space but has no chip, so the lookup fails silently and a request
  // is deferred. 600 lies beyond 511 and draws a warning.
  EXPECT_EQ(gpio_to_desc(300), nullptr);
  EXPECT_EQ(host::warnings.count, 0);
  EXPECT_EQ(gpio_to_desc(600), nullptr);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.message, "invalid GPIO 600\n");
  EXPECT_STREQ(host::warnings.file, "drivers/gpio/gpiolib.c");
  EXPECT_EQ(gpio_request(300, "x"), -EPROBE_DEFER);
  // Above the number space: an absent optional line, until it is exported.
  EXPECT_EQ(gpio_request_one(600, GPIO_REQ_DIR_IN, "x"), 0);
  EXPECT_EQ(gpio_request_one(600, GPIO_REQ_DIR_IN | GPIO_REQ_EXPORT, "x"), -EINVAL);
}

TEST_F(GpioTest, ASecondRequestIsBusyAndKeepsTheLabel) {
  add("a", 0, 8);
  gpio_desc *d = gpio_to_desc(3);
  ASSERT_EQ(gpiod_request(d, "first"), 0);
  EXPECT_EQ(gpiod_request(d, "second"), -EBUSY);
  EXPECT_STREQ(gpiochip_is_requested(&chips_[0]->gc, 3), "first");
  gpiod_free(d);
  EXPECT_EQ(gpiochip_is_requested(&chips_[0]->gc, 3), nullptr);
  // A request without a label is still marked as taken, under the name "?", since
  // gpiochip_is_requested reports a free line as nullptr.
  ASSERT_EQ(gpiod_request(d, nullptr), 0);
  EXPECT_STREQ(d->label, "?");
  gpiod_free(d);
}

// An open-drain line may pull low but must not drive high. High is therefore made by switching the
// line to input and low by an output at 0. The descriptor remembers the consumer's view, so its
// direction remains output while the chip reports an input.
TEST_F(GpioTest, OpenDrainWithoutHardwareSupportIsEmulatedByTheDirection) {
  fake_chip *f = add("a", 0, 8);
  ASSERT_EQ(gpio_request_one(2, GPIO_REQ_OPEN_DRAIN | GPIO_REQ_INIT_HIGH, "od"), 0);
  gpio_desc *d = gpio_to_desc(2);
  EXPECT_TRUE(f->is_input[2]);             // released in hardware
  EXPECT_EQ(gpiod_get_direction(d), 0);    // still an output to the consumer
  gpiod_set_value(d, 0);
  EXPECT_FALSE(f->is_input[2]);
  EXPECT_EQ(f->out[2], 0);
  gpiod_set_value(d, 1);
  EXPECT_TRUE(f->is_input[2]);
  EXPECT_EQ(f->set_calls, 0);  // never driven high
  gpio_free(2);
}

TEST_F(GpioTest, ActiveLowInvertsLogicalValues) {
  fake_chip *f = add("a", 0, 8);
  ASSERT_EQ(gpio_request_one(1, GPIO_REQ_ACTIVE_LOW, "al"), 0);
  gpio_desc *d = gpio_to_desc(1);
  // Logical 1 becomes a physical 0. The line is an output, so fake_get returns the driven 0: the
  // logical read turns it back into 1 and the raw read leaves it as it is.
  gpiod_set_value(d, 1);
  EXPECT_EQ(f->out[1], 0);
  EXPECT_EQ(gpiod_get_value(d), 1);
  EXPECT_EQ(gpiod_get_raw_value(d), 0);
  EXPECT_EQ(gpiod_direction_output(d, 0), 0);
  EXPECT_EQ(f->out[1], 1);
  gpio_free(1);
  EXPECT_EQ(gpiod_is_active_low(d), 0);  // free clears it
}

// Clocks switched by a line: the gate starts at the inactive level and its
// enable drives the active one; the mux's parent is the line's value.
TEST_F(GpioTest, GpioGateAndMuxClocks) {
  // The clocks request their lines themselves at registration, and the lines stay requested while
  // the clock is disabled.
  fake_chip *f = add("a", 0, 8);
  clk_hw *gate = clk_hw_register_gpio_gate(nullptr, "gated", nullptr, 1, true, 0);
  ASSERT_FALSE(IS_ERR(gate));
  EXPECT_EQ(f->out[1], 1);  // active low: inactive is high
  // The clock framework wants prepare before enable, and the reverse order on the way down.
  ASSERT_EQ(clk_prepare(gate->clk), 0);
  ASSERT_EQ(clk_enable(gate->clk), 0);
  EXPECT_EQ(f->out[1], 0);
  EXPECT_TRUE(test_bit(FLAG_REQUESTED, &gpio_to_desc(1)->flags));
  clk_disable(gate->clk);
  clk_unprepare(gate->clk);
  EXPECT_EQ(f->out[1], 1);

  clk_hw *p0 = clk_hw_register_fixed_rate(nullptr, "osc-a", nullptr, 0, 25000000);
  clk_hw *p1 = clk_hw_register_fixed_rate(nullptr, "osc-b", nullptr, 0, 40000000);
  ASSERT_FALSE(IS_ERR(p0));
  ASSERT_FALSE(IS_ERR(p1));
  const char *three[] = {"osc-a", "osc-b", "osc-a"};
  host::reset_printk();
  EXPECT_EQ(PTR_ERR(clk_hw_register_gpio_mux(nullptr, "mux3", three, 3, 2, false, 0)), -EINVAL);
  EXPECT_NE(log_text().find("mux-clock mux3 must have 2 parents\n"), std::string::npos);
  EXPECT_FALSE(test_bit(FLAG_REQUESTED, &gpio_to_desc(2)->flags));

  clk_hw *mux = clk_hw_register_gpio_mux(nullptr, "mux", three, 2, 2, true, 0);
  ASSERT_FALSE(IS_ERR(mux));
  EXPECT_EQ(f->out[2], 1);  // inactive level of an active-low line
  EXPECT_EQ(clk_hw_get_parent(mux), p0);
  // Selecting parent 1 writes logical 1, which is low on this active-low line, and the mux then
  // reports osc-b's 40 MHz in place of osc-a's 25 MHz.
  ASSERT_EQ(clk_set_parent(mux->clk, p1->clk), 0);
  EXPECT_EQ(f->out[2], 0);  // logical 1
  EXPECT_EQ(clk_get_rate(mux->clk), 40000000u);

  // A line that reads 1 at registration starts on parent 1.
  f->reads_high[3] = true;
  clk_hw *held = clk_hw_register_gpio_mux(nullptr, "held", three, 2, 3, false, 0);
  ASSERT_FALSE(IS_ERR(held));
  EXPECT_EQ(clk_hw_get_parent(held), p1);

  // A number whose chip may still come: refused silently with the deferral.
  host::reset_printk();
  EXPECT_EQ(PTR_ERR(clk_hw_register_gpio_gate(nullptr, "later", nullptr, 300, false, 0)), -EPROBE_DEFER);
  EXPECT_EQ(log_text(), "");
  // A line in use: the error is told.
  EXPECT_EQ(PTR_ERR(clk_hw_register_gpio_gate(nullptr, "taken", nullptr, 1, false, 0)), -EBUSY);
  EXPECT_NE(log_text().find("clk_register_gpio: taken: Error requesting clock control gpio 1\n"), std::string::npos);

  host::clk_reset();
  gpio_free(1);
  gpio_free(2);
  gpio_free(3);
}

TEST_F(GpioTest, ArrayWritesCollapseRunsOfOneChip) {
  fake_chip *a = add("a", 0, 8);
  fake_chip *b = add("b", 8, 8);
  gpio_desc *descs[] = {gpio_to_desc(0), gpio_to_desc(1), gpio_to_desc(8), gpio_to_desc(2)};
  int values[] = {1, 0, 1, 1};
  gpiod_set_raw_array_value(4, descs, values);
  EXPECT_EQ(a->set_multiple_calls, 2);
  EXPECT_EQ(b->set_multiple_calls, 1);
  EXPECT_EQ(a->out[0], 1);
  EXPECT_EQ(a->out[1], 0);
  EXPECT_EQ(a->out[2], 1);
  EXPECT_EQ(b->out[0], 1);
  // Without set_multiple each collected line gets its own set.
  a->gc.set_multiple = nullptr;
  gpiod_set_raw_array_value(2, descs, values);
  // Two lines give two calls; the grouped writes before did not touch this counter.
  EXPECT_EQ(a->set_calls, 2);
  gpiod_set_raw_array_value(4, nullptr, values);  // an empty array does nothing
}

TEST_F(GpioTest, InterruptOfALine) {
  fake_chip *f = add("a", 0, 8);
  // The fake returns 0 here, which is not a valid interrupt number, so the core turns it into an
  // error. Any errors aside, 42 passes through unchanged.
  EXPECT_EQ(gpiod_to_irq(gpio_to_desc(0)), -ENXIO);
  f->to_irq_result = 42;
  EXPECT_EQ(gpiod_to_irq(gpio_to_desc(0)), 42);
  EXPECT_EQ(gpiod_to_irq(nullptr), -EINVAL);
}

TEST_F(GpioTest, RemovingAChipUnderAConsumerLeavesADanglingLine) {
  fake_chip *f = add("a", 0, 8);
  ASSERT_EQ(gpio_request_one(4, 0, "held"), 0);
  gpio_desc *d = gpio_to_desc(4);
  // The descriptor lives in the core's device record, not in the fake, so d stays valid after the
  // delete as long as the consumer holds its reference. Erasing f from chips_ keeps TearDown away
  // from freed memory.
  gpiochip_remove(&f->gc);
  std::erase(chips_, f);
  delete f;
  EXPECT_NE(log_text().find("REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n"), std::string::npos);
  host::reset_printk();
  EXPECT_EQ(gpiod_get_value(d), 0);
  EXPECT_NE(log_text().find("gpiod_get_value: backing chip is gone\n"), std::string::npos);
  gpiod_set_value(d, 1);  // touches nothing
  // The record goes with the consumer's reference.
  gpiod_put(d);
  EXPECT_TRUE(list_empty(&gpio_devices));
}

TEST_F(GpioTest, ErrorDescriptorsAreReportedAndEmptyOnesAreAbsentLines) {
  auto *err = static_cast<gpio_desc *>(ERR_PTR(-ENOENT));
  // The error pointer carries its own code and the call returns it. A null descriptor counts as an
  // optional line that is not there, so writes succeed and reads give 0.
  EXPECT_EQ(gpiod_direction_input(err), -ENOENT);
  EXPECT_NE(log_text().find("gpiod_direction_input: invalid GPIO (errorpointer)\n"), std::string::npos);
  EXPECT_EQ(gpiod_direction_output(nullptr, 1), 0);
  EXPECT_EQ(gpiod_get_value(nullptr), 0);
}

TEST_F(GpioTest, DuplicateLineNamesWarnAndBothKeepTheName) {
  static const char *const names_a[] = {"reset", nullptr};
  static const char *const names_b[] = {nullptr, "reset"};
  // Names have to be in place before registration, so these chips bypass add() and are put in
  // chips_ by hand for TearDown. The clash is between number 0 and number 3, which is base 2 plus
  // offset 1; it costs a message, not the registration.
  auto *a = new fake_chip;
  init_fake(a, "a", 0, 2);
  a->gc.names = names_a;
  ASSERT_EQ(gpiochip_add_data(&a->gc, a), 0);
  chips_.push_back(a);
  auto *b = new fake_chip;
  init_fake(b, "b", 2, 2);
  b->gc.names = names_b;
  ASSERT_EQ(gpiochip_add_data(&b->gc, b), 0);
  chips_.push_back(b);
  EXPECT_NE(log_text().find("Detected name collision for GPIO name 'reset'\n"), std::string::npos);
  EXPECT_STREQ(gpio_to_desc(0)->name, "reset");
  EXPECT_STREQ(gpio_to_desc(3)->name, "reset");
}

TEST_F(GpioTest, LinesOfAChipWithoutDirectionInputStartAsOutputs) {
  fake_chip *f = add("a", 0, 2);
  // fake_get_direction would report an output here, yet the flag is clear: the starting state
  // depends on whether the chip has direction_input, not on what the chip reads.
  EXPECT_EQ(gpio_to_desc(0)->flags & (1ul << FLAG_IS_OUT), 0u);
  // The first chip has to go, because the next one takes base 0 too.
  remove(f);
  auto *o = new fake_chip;
  init_fake(o, "out-only", 0, 2);
  o->gc.direction_input = nullptr;
  o->gc.get_direction = nullptr;
  ASSERT_EQ(gpiochip_add_data(&o->gc, o), 0);
  chips_.push_back(o);
  EXPECT_NE(gpio_to_desc(0)->flags & (1ul << FLAG_IS_OUT), 0u);
  EXPECT_EQ(gpiod_direction_input(gpio_to_desc(0)), -EIO);
  EXPECT_NE(log_text().find("gpio-0 (?): gpiod_direction_input: missing get() or direction_input() operations\n"),
            std::string::npos);
}

// ---- Lookup tables ----

class GpioLookupTest : public GpioTest {
 protected:
  // With base 0, a line's offset on the chip is also its global number, so the tests compare
  // desc_to_gpio with the table's offsets directly. The device name is what the tables are matched
  // against.
  void SetUp() override {
    GpioTest::SetUp();
    chip_ = add("soc", 0, 8);
    dev_.init_name = "board-dev";
  }
  // The tables are static and registered globally, so one left behind would also answer lookups in
  // later tests.
  void TearDown() override {
    for (gpiod_lookup_table *t : tables_)
      gpiod_remove_lookup_table(t);
    GpioTest::TearDown();
  }
  void table(gpiod_lookup_table *t) {
    gpiod_add_lookup_table(t);
    tables_.push_back(t);
  }
  fake_chip *chip_;
  device dev_{};
  std::vector<gpiod_lookup_table *> tables_;
};

TEST_F(GpioLookupTest, TablesMatchByDeviceNameAndEntriesByIndexAndFunction) {
  // A row gives the chip label, the line's offset, the function, the index and the flags; an empty
  // row ends the table.
  static gpiod_lookup anon_entries[] = {{"soc", 1, "reset", 0, 0}, {}};
  static gpiod_lookup_table anon = {{}, nullptr, anon_entries};
  static gpiod_lookup entries[] = {
      {"soc", 2, nullptr, 0, 0},                     // any function at index 0
      {"soc", 3, "led", 1, GPIO_LOOKUP_ACTIVE_LOW},  // only "led", index 1
      {"soc", 4, "led", 1, 0},                       // shadowed by the row above
      {},
  };
  static gpiod_lookup_table dev_table = {{}, "board-dev", entries};
  table(&anon);
  table(&dev_table);

  // A table without a device name serves only requests without a device.
  gpio_desc *d = gpiod_get(nullptr, "reset", GPIOD_ASIS);
  ASSERT_FALSE(IS_ERR_OR_NULL(d));
  EXPECT_EQ(desc_to_gpio(d), 1);
  EXPECT_STREQ(d->label, "reset");
  gpiod_put(d);

  d = gpiod_get(&dev_, "anything", GPIOD_IN);
  ASSERT_FALSE(IS_ERR_OR_NULL(d));
  EXPECT_EQ(desc_to_gpio(d), 2);
  EXPECT_TRUE(chip_->is_input[2]);
  gpiod_put(d);

  // The reverse does not hold: a request without a function does not match the "led" rows at index
  // 1.
  EXPECT_EQ(PTR_ERR(gpiod_get_index(&dev_, nullptr, 1, 0)), -ENOENT);
  // Flags 7 on an active-low line drive it physically low; the first of two
  // entries at one index wins.
  chip_->out[3] = 1;
  d = gpiod_get_index(&dev_, "led", 1, GPIOD_OUT_HIGH);
  ASSERT_FALSE(IS_ERR_OR_NULL(d));
  EXPECT_EQ(desc_to_gpio(d), 3);
  EXPECT_FALSE(chip_->is_input[3]);
  EXPECT_EQ(chip_->out[3], 0);
  EXPECT_STREQ(d->label, "led");
  gpiod_put(d);
  EXPECT_EQ(gpiod_count(&dev_, "led"), 2);
  EXPECT_EQ(gpiod_count(&dev_, nullptr), 1);
  EXPECT_EQ(gpiod_count(&dev_, "none"), -ENOENT);
}

TEST_F(GpioLookupTest, OptionalFormsAndMissingChips) {
  device other{};
  other.init_name = "no-table";
  // Only a missing entry turns into nullptr. Below, an entry that names an unregistered chip still
  // gives an error from the optional form, so a driver can tell a line that is not described from
  // one it cannot have yet.
  EXPECT_EQ(gpiod_get_optional(&other, "reset", 0), nullptr);
  EXPECT_EQ(gpiod_get_array_optional(&other, "reset", 0), nullptr);
  static gpiod_lookup entries[] = {{"absent", 0, "reset", 0, 0}, {"soc", 9, "wide", 0, 0}, {}};
  static gpiod_lookup_table t = {{}, "board-dev", entries};
  table(&t);
  EXPECT_EQ(PTR_ERR(gpiod_get_optional(&dev_, "reset", 0)), -ENODEV);
  EXPECT_NE(log_text().find("cannot find GPIO chip absent\n"), std::string::npos);
  EXPECT_EQ(PTR_ERR(gpiod_get(&dev_, "wide", 0)), -EINVAL);
  EXPECT_NE(log_text().find("requested GPIO 0 (9) is out of range [0..7] for chip soc\n"), std::string::npos);
}

TEST_F(GpioLookupTest, AFailedArrayReleasesWhatItGot) {
  static gpiod_lookup entries[] = {
      {"soc", 0, "bus", 0, 0}, {"soc", 1, "bus", 1, 0}, {"soc", 2, "bus", 2, 0}, {}};
  static gpiod_lookup_table t = {{}, "board-dev", entries};
  table(&t);
  ASSERT_EQ(gpio_request(2, "taken"), 0);
  EXPECT_EQ(PTR_ERR(gpiod_get_array(&dev_, "bus", GPIOD_OUT_LOW)), -EBUSY);
  EXPECT_EQ(gpiochip_is_requested(&chip_->gc, 0), nullptr);
  EXPECT_EQ(gpiochip_is_requested(&chip_->gc, 1), nullptr);
  gpio_free(2);
  gpio_descs *descs = gpiod_get_array(&dev_, "bus", GPIOD_OUT_LOW);
  ASSERT_FALSE(IS_ERR_OR_NULL(descs));
  EXPECT_EQ(descs->ndescs, 3u);
  gpiod_put_array(descs);
  EXPECT_EQ(gpiochip_is_requested(&chip_->gc, 2), nullptr);
}

TEST_F(GpioLookupTest, ManagedLinesGoWithTheDriverAndStrayPutsWarn) {
  static gpiod_lookup entries[] = {{"soc", 5, "reset", 0, 0}, {}};
  static gpiod_lookup_table t = {{}, "board-dev", entries};
  table(&t);
  // The device is only zeroed, not passed through device_initialize, so its list of managed
  // resources has to be set up before the first devm call.
  INIT_LIST_HEAD(&dev_.devres_head);
  gpio_desc *d = devm_gpiod_get(&dev_, "reset", GPIOD_IN);
  ASSERT_FALSE(IS_ERR_OR_NULL(d));
  ASSERT_EQ(devm_gpio_request_one(&dev_, 6, GPIO_REQ_DIR_IN, "num"), 0);
  EXPECT_EQ(devm_gpio_request(&dev_, 600, "beyond"), 0);  // an absent line
  // A descriptor not obtained through the managed forms: warning, nothing freed.
  ASSERT_EQ(gpio_request(7, "plain"), 0);
  host::reset_warnings();
  devm_gpiod_put(&dev_, gpio_to_desc(7));
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "drivers/gpio/devres.c");
  EXPECT_STREQ(gpiochip_is_requested(&chip_->gc, 7), "plain");
  gpio_free(7);
  devm_gpio_free(&dev_, 6);
  EXPECT_EQ(gpiochip_is_requested(&chip_->gc, 6), nullptr);
  EXPECT_EQ(devres_release_all(&dev_), 2);
  EXPECT_EQ(gpiochip_is_requested(&chip_->gc, 5), nullptr);
}

TEST_F(GpioLookupTest, HogsHoldTheirLineUntilTheChipGoes) {
  // The hog is not freed in this test. Removing the chip must release it, or the list check in
  // TearDown fails.
  ASSERT_EQ(gpiod_hog(gpio_to_desc(4), "hog", 0, GPIOD_OUT_HIGH), 0);
  EXPECT_NE(log_text().find("GPIO line 4 (hog) hogged as output/high\n"), std::string::npos);
  EXPECT_EQ(gpio_request(4, "late"), -EBUSY);
  EXPECT_EQ(chip_->out[4], 1);
  EXPECT_EQ(gpiod_hog(gpio_to_desc(4), "again", 0, 0), -EBUSY);
  // The -16 in the message is -EBUSY, the same code the call returns.
  EXPECT_NE(log_text().find("requesting hog GPIO again (chip soc, offset 4) failed, -16\n"), std::string::npos);
  EXPECT_EQ(PTR_ERR(fwnode_get_named_gpiod(nullptr, "x", 0, 0, "y")), -EINVAL);
}

// ---- bgpio ----

struct mmio_regs {
  // Plain memory plays the registers: a write replaces the whole word and has no effect on the
  // others, so a test sees exactly the value last written to each.
  u32 dat = 0, set = 0, clr = 0, dir = 0;
  int set_writes = 0, clr_writes = 0;
};

class BgpioTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_printk(); }
  gpio_chip gc{};
  mmio_regs r;
  device dev{};
};

TEST_F(BgpioTest, SizesOtherThanOneTwoOrFourBytesAreRefused) {
  // After the size, bgpio_init takes the data, set, clear, direction-out and direction-in
  // registers, then flags. A data register is required, and giving both direction registers is
  // refused because they state the same thing in opposite senses.
  for (unsigned long sz : {0ul, 3ul, 8ul}) {
    gpio_chip c{};
    EXPECT_EQ(bgpio_init(&c, &dev, sz, &r.dat, nullptr, nullptr, nullptr, nullptr, 0), -EINVAL) << sz;
  }
  gpio_chip c{};
  EXPECT_EQ(bgpio_init(&c, &dev, 4, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -EINVAL);
  EXPECT_EQ(bgpio_init(&c, &dev, 4, &r.dat, nullptr, nullptr, &r.dir, &r.clr, 0), -EINVAL);
}

TEST_F(BgpioTest, SetAndClearRegistersTakeTheLineMaskAlone) {
  ASSERT_EQ(bgpio_init(&gc, &dev, 4, &r.dat, &r.set, &r.clr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(gc.ngpio, 32);
  EXPECT_EQ(gc.base, -1);
  gc.set(&gc, 5, 1);
  EXPECT_EQ(r.set, 0x20u);
  EXPECT_EQ(r.clr, 0u);
  gc.set(&gc, 2, 0);
  EXPECT_EQ(r.clr, 0x4u);
  EXPECT_EQ(r.set, 0x20u);
  unsigned long mask = 0x3, bits = 0x1;
  gc.set_multiple(&gc, &mask, &bits);
  EXPECT_EQ(r.set, 0x1u);
  EXPECT_EQ(r.clr, 0x2u);
  EXPECT_EQ(mask, 0u);  // consumed
}

TEST_F(BgpioTest, DataRegisterOnlyWritesTheShadow) {
  r.dat = 0x10;
  ASSERT_EQ(bgpio_init(&gc, &dev, 4, &r.dat, nullptr, nullptr, nullptr, nullptr, 0), 0);
  unsigned long mask = 0x3, bits = 0x1;
  gc.set_multiple(&gc, &mask, &bits);
  EXPECT_EQ(r.dat, 0x11u);
  // With no direction register there is nothing to read a direction from.
  EXPECT_EQ(gc.get_direction, nullptr);
  EXPECT_EQ(gc.direction_output(&gc, 4, 0), 0);
  EXPECT_EQ(r.dat, 0x01u);
}

TEST_F(BgpioTest, BigEndianBitOrderPutsLineZeroAtTheTop) {
  ASSERT_EQ(bgpio_init(&gc, &dev, 4, &r.dat, &r.set, &r.clr, nullptr, nullptr, BGPIO_BIG_ENDIAN), 0);
  gc.set(&gc, 0, 1);
  EXPECT_EQ(r.set, 0x80000000u);
  r.dat = 0x40000000;
  EXPECT_EQ(gc.get(&gc, 1), 1);
  EXPECT_EQ(gc.get(&gc, 0), 0);
}

TEST_F(BgpioTest, DirectionRegistersInBothSenses) {
  r.dir = 0x5;
  ASSERT_EQ(bgpio_init(&gc, &dev, 4, &r.dat, &r.set, &r.clr, &r.dir, nullptr, 0), 0);
  EXPECT_EQ(gc.get_direction(&gc, 0), 0);
  EXPECT_EQ(gc.get_direction(&gc, 1), 1);
  EXPECT_EQ(gc.get_direction(&gc, 2), 0);
  EXPECT_EQ(gc.direction_output(&gc, 3, 1), 0);
  EXPECT_EQ(r.dir, 0xdu);
  EXPECT_EQ(r.set, 0x8u);
  EXPECT_EQ(gc.direction_input(&gc, 0), 0);
  EXPECT_EQ(r.dir, 0xcu);

  gpio_chip inv{};
  r.dir = 0x5;
  ASSERT_EQ(bgpio_init(&inv, &dev, 4, &r.dat, &r.set, &r.clr, nullptr, &r.dir, 0), 0);
  EXPECT_EQ(inv.get_direction(&inv, 0), 1);
  EXPECT_EQ(inv.direction_output(&inv, 0, 0), 0);
  EXPECT_EQ(r.dir, 0x4u);
  EXPECT_EQ(inv.get_direction(&inv, 0), 0);
}

TEST_F(BgpioTest, SetRegisterOnlyAndReadBack) {
  r.set = 0x3;
  ASSERT_EQ(bgpio_init(&gc, &dev, 4, &r.dat, &r.set, nullptr, &r.dir, nullptr, BGPIO_READ_OUTPUT_REG_SET), 0);
  gc.set(&gc, 2, 1);
  EXPECT_EQ(r.set, 0x7u);  // shadow started from the set register
  r.dir = 0x4;
  gc.bgpio_dir = 0x4;
  r.dat = 0;
  EXPECT_EQ(gc.get(&gc, 2), 1);  // an output reads the set register
  // The set register holds 0x7, so bit 0 is 1 there; the 0 shows that the data register was read.
  EXPECT_EQ(gc.get(&gc, 0), 0);  // an input reads the data register
}

TEST_F(BgpioTest, ByteWideRegistersAndNoOutput) {
  u8 dat8[4] = {0x81, 0, 0, 0};
  ASSERT_EQ(bgpio_init(&gc, &dev, 1, dat8, nullptr, nullptr, nullptr, nullptr, BGPIO_NO_OUTPUT), 0);
  EXPECT_EQ(gc.ngpio, 8);
  EXPECT_EQ(gc.get(&gc, 7), 1);
  EXPECT_EQ(gc.get(&gc, 1), 0);
  EXPECT_EQ(gc.direction_output(&gc, 0, 1), -EINVAL);
  EXPECT_EQ(gc.set_multiple, nullptr);
  gc.set(&gc, 0, 0);  // does nothing
  EXPECT_EQ(dat8[0], 0x81);
}

}  // namespace

}  // namespace zavik
