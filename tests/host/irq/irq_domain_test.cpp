// Interrupt domains (legacy, linear, tree; mapping, refusal, disposal,
// translation) and generic chips on a register block in memory.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <host/printk.h>
#include <host/services.h>
#include <zavik/errno.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/irqdomain.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

#include "irq_host.h"

using namespace zavik;

namespace {

bool printed(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }

// Any value but 0 makes test_map refuse with that value before it touches the line. map_calls is
// raised first, so refused mappings are counted as well.
int map_result;
int map_calls;
int test_map(irq_domain *, unsigned int virq, unsigned long) {
  map_calls++;
  if (map_result)
    return map_result;
  irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_level_irq);
  return 0;
}

// The translator takes one cell or two, so the same table serves mappings with and without a
// trigger type.
const irq_domain_ops test_ops = {.map = test_map, .xlate = irq_domain_xlate_onetwocell};

class IrqDomain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the radix tree is set up once per process although SetUp runs before each test.
    static bool radix_ready;
    if (!radix_ready) {
      radix_tree_init();
      radix_ready = true;
    }
    irq_host::reset();
    host::reset_printk();
    host::reset_warnings();
    early_irq_init();
    irq_free_descs(0, NR_IRQS);
    for (unsigned int i = 0; i < NR_IRQS; i++)
      irq_set_status_flags(i, IRQ_NOREQUEST);
    map_result = 0;
    map_calls = 0;
  }
};

}  // namespace

TEST_F(IrqDomain, LegacyDomainMapsItsRangeAndRefusesBeyondIt) {
  irq_domain *d = irq_domain_add_legacy(nullptr, 8, 16, 0, &test_ops, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(irq_find_mapping(d, 3), 19u);
  EXPECT_EQ(d->mapcount, 8u);
  EXPECT_EQ(map_calls, 8);
  EXPECT_FALSE(irq_to_desc(19)->status & IRQ_NOREQUEST) << "a mapped line can be requested";
  EXPECT_EQ(irq_domain_get_irq_data(d, 19)->hwirq, 3u);
  EXPECT_EQ(irq_domain_associate(d, 30, 8), -EINVAL);
  EXPECT_TRUE(strstr(host::warnings.message, "error: hwirq 0x8 is too large for unknown-"));
  EXPECT_EQ(irq_domain_associate(d, 19, 3), -EINVAL) << "already associated";
  irq_domain_remove(d);
}

TEST_F(IrqDomain, CreateMappingAllocatesOnceAndDisposes) {
  irq_domain *d = irq_domain_add_linear(nullptr, 4, &test_ops, nullptr);
  unsigned int virq = irq_create_mapping(d, 2);
  EXPECT_EQ(virq, 2u) << "the hardware number is the allocation hint";
  EXPECT_EQ(irq_create_mapping(d, 2), virq) << "no second allocation";
  EXPECT_EQ(map_calls, 1);
  irq_dispose_mapping(virq);
  EXPECT_EQ(irq_find_mapping(d, 2), 0u);
  // No line is left allocated, so the search from 0 runs to the end and gives NR_IRQS.
  EXPECT_EQ(irq_get_next_irq(0), NR_IRQS) << "the number went back to the allocator";
  irq_domain_remove(d);

  // Hardware numbers beyond the linear map live in the radix tree.
  irq_domain *tree = irq_domain_add_tree(nullptr, &test_ops, nullptr);
  unsigned int big = irq_create_mapping(tree, 1000);
  // 1000 is past the last line and cannot be the number itself, so the test asks only for some
  // valid line and then looks it up.
  ASSERT_NE(big, 0u);
  EXPECT_EQ(irq_find_mapping(tree, 1000), big);
  irq_dispose_mapping(big);
  EXPECT_EQ(irq_find_mapping(tree, 1000), 0u);

  // No memory for the reverse entry: the mapping is refused, not left
  // where the dispatch could never find it.
  host::kmem_cache_fail_nth(1);
  // 0 means no mapping. By then a line had been allocated, and it has to be given back, which the
  // two checks below confirm together with the unchanged map count.
  EXPECT_EQ(irq_create_mapping(tree, 2000), 0u);
  host::kmem_cache_fail_nth(0);
  EXPECT_EQ(tree->mapcount, 0u);
  EXPECT_EQ(irq_get_next_irq(0), NR_IRQS) << "the number went back";
  irq_domain_remove(tree);
}

TEST_F(IrqDomain, MappingWithoutDomainOrRefusedByTheController) {
  EXPECT_EQ(irq_create_mapping(nullptr, 1), 0u);
  EXPECT_STREQ(host::warnings.message, "irq_create_mapping(, 1) called with NULL domain\n");

  irq_domain *d = irq_domain_add_linear(nullptr, 4, &test_ops, nullptr);
  map_result = -EPERM;
  host::reset_printk();
  EXPECT_EQ(irq_create_mapping(d, 1), 0u);
  EXPECT_EQ(host::printk_messages.count, 0) << "-EPERM refuses silently";
  map_result = -22;
  EXPECT_EQ(irq_create_mapping(d, 1), 0u);
  // The number after "unknown-" depends on how many unnamed domains were made before, so the text
  // on either side of it is checked separately.
  EXPECT_TRUE(printed("\0016irq: unknown-"));
  EXPECT_TRUE(printed(" didn't like hwirq-0x1 to VIRQ1 mapping (rc=-22)\n"));
  EXPECT_EQ(irq_get_next_irq(0), NR_IRQS);
  EXPECT_EQ(irq_to_desc(1)->irq_data.domain, nullptr);
  irq_domain_remove(d);
}

TEST_F(IrqDomain, UnnamedDomainsAreNumbered) {
  irq_domain *a = irq_domain_add_linear(nullptr, 1, &test_ops, nullptr);
  irq_domain *b = irq_domain_add_linear(nullptr, 1, &test_ops, nullptr);
  int na = 0, nb = 0;
  ASSERT_EQ(sscanf(a->name, "unknown-%d", &na), 1);
  ASSERT_EQ(sscanf(b->name, "unknown-%d", &nb), 1);
  // The counter keeps running from test to test, so the check is on the step between two domains
  // and not on the numbers.
  EXPECT_EQ(nb, na + 1);
  // Setting the token appends its value to the name, so two domains of the same origin can still
  // be told apart by name.
  irq_domain_update_bus_token(b, DOMAIN_BUS_WIRED);
  char want[32];
  snprintf(want, sizeof(want), "unknown-%d-1", nb);
  EXPECT_STREQ(b->name, want);
  irq_domain_remove(a);
  irq_domain_remove(b);
}

TEST_F(IrqDomain, TranslatorsAndFirmwareMappings) {
  unsigned long hw = 0;
  // 99 is a starting value that the translator must overwrite; otherwise the check for
  // IRQ_TYPE_NONE could pass without a write.
  unsigned int type = 99;
  const u32 one[] = {5}, two[] = {5, 0x13};
  EXPECT_EQ(irq_domain_xlate_onetwocell(nullptr, nullptr, one, 1, &hw, &type), 0);
  EXPECT_EQ(hw, 5u);
  EXPECT_EQ(type, IRQ_TYPE_NONE);
  EXPECT_EQ(irq_domain_xlate_onetwocell(nullptr, nullptr, two, 2, &hw, &type), 0);
  // Only the low bits of the second cell are the trigger type: 0x13 keeps 3 and loses 0x10.
  EXPECT_EQ(type, 3u);
  EXPECT_EQ(irq_domain_xlate_twocell(nullptr, nullptr, one, 1, &hw, &type), -EINVAL);

  irq_domain *d = irq_domain_add_linear(nullptr, 8, &test_ops, nullptr);
  irq_set_default_host(d);
  // The null node names no controller, so the lookup falls back to the default host set above.
  irq_fwspec spec = {nullptr, 2, {6, IRQ_TYPE_LEVEL_HIGH}};
  unsigned int virq = irq_create_fwspec_mapping(&spec);
  ASSERT_NE(virq, 0u);
  EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(virq)), IRQ_TYPE_LEVEL_HIGH);
  EXPECT_EQ(irq_create_fwspec_mapping(&spec), virq);
  spec.param[1] = IRQ_TYPE_EDGE_RISING;
  // The same input was mapped as level high and is now asked for as rising edge. The existing
  // mapping is kept and the second caller gets 0.
  EXPECT_EQ(irq_create_fwspec_mapping(&spec), 0u);
  EXPECT_TRUE(printed("\0014irq: type mismatch, failed to map hwirq-6 for <no-node>!\n"));
  irq_dispose_mapping(virq);
  irq_domain_remove(d);
  // Keeps the default host from pointing at the removed domain when the next test runs.
  irq_set_default_host(nullptr);
}

// ---- Generic chips ----------------------------------------------------------------

namespace {
// The registers of a fake controller: enable, disable, mask, ack.
u32 regs[4];
// Offsets are in bytes while regs is indexed by 32-bit words, so kMask at 8 is regs[2] and kAck at
// 12 is regs[3].
constexpr unsigned long kEnable = 0, kDisable = 4, kMask = 8, kAck = 12;
}  // namespace

TEST_F(IrqDomain, GenericChipOnAFixedRange) {
  memset(regs, 0, sizeof(regs));
  regs[2] = 0xf0;  // the mask register as the hardware left it
  irq_chip_generic *gc = irq_alloc_generic_chip("GC", 1, 32, regs, handle_level_irq);
  ASSERT_NE(gc, nullptr);
  irq_chip_type *ct = gc->chip_types;
  ct->regs.mask = kMask;
  ct->regs.ack = kAck;
  ct->chip.irq_mask = irq_gc_mask_set_bit;
  ct->chip.irq_unmask = irq_gc_mask_clr_bit;
  ct->chip.irq_ack = irq_gc_ack_set_bit;
  ct->chip.irq_set_wake = irq_gc_set_wake;
  irq_setup_generic_chip(gc, 0x5, IRQ_GC_INIT_MASK_CACHE, IRQ_NOREQUEST, 0);
  EXPECT_EQ(irq_get_irq_data(32)->mask, 0x1u);
  EXPECT_EQ(irq_get_irq_data(34)->mask, 0x4u);
  EXPECT_EQ(gc->irq_cnt, 3u);
  EXPECT_EQ(gc->mask_cache, 0xf0u);
  EXPECT_STREQ(irq_get_chip(34)->name, "GC");

  ct->chip.irq_mask(irq_get_irq_data(34));
  // Masking goes through the cache: 0xf0 with bit 2 added is 0xf4, so the bits the hardware had
  // set are kept.
  EXPECT_EQ(regs[2], 0xf4u);
  ct->chip.irq_ack(irq_get_irq_data(34));
  EXPECT_EQ(regs[3], 0x4u);
  // Refused because the input's bit is not in wake_enabled, and wake_active stays as it was. Once
  // 0x4 is set there, the same call succeeds.
  EXPECT_EQ(irq_gc_set_wake(irq_get_irq_data(34), 1), -EINVAL);
  EXPECT_EQ(gc->wake_active, 0u);
  gc->wake_enabled = 0x4;
  EXPECT_EQ(irq_gc_set_wake(irq_get_irq_data(34), 1), 0);
  EXPECT_EQ(gc->wake_active, 0x4u);
  // Must come before kfree, since the lines refer to the chip until this call puts no_irq_chip in
  // its place.
  irq_remove_generic_chip(gc, 0x5, 0, IRQ_NOREQUEST);
  EXPECT_EQ(irq_get_chip(34), &no_irq_chip);
  kfree(gc);
}

TEST_F(IrqDomain, GenericChipsOfADomain) {
  irq_domain *d = irq_domain_add_linear(nullptr, 40, &irq_generic_chip_ops, nullptr);
  ASSERT_EQ(irq_alloc_domain_generic_chips(d, 32, 2, "DGC", handle_level_irq, 0, 0, IRQ_GC_MASK_CACHE_PER_TYPE),
            0);
  // 40 inputs at 32 per chip round up to two chips; the second serves inputs 32 to 39, so input 35
  // below belongs to it.
  EXPECT_EQ(d->gc->num_chips, 2u);
  EXPECT_EQ(irq_alloc_domain_generic_chips(d, 32, 1, "DGC", handle_level_irq, 0, 0, 0), -EBUSY);
  irq_chip_generic *gc1 = irq_get_domain_generic_chip(d, 35);
  ASSERT_EQ(gc1, d->gc->gc[1]);
  EXPECT_EQ(gc1->irq_base, 32u);
  memset(regs, 0, sizeof(regs));
  gc1->reg_base = regs;
  // The two chip types get different mask registers, so their cached values must not mix; the
  // checks on mask_cache below look for that.
  gc1->chip_types[0].regs.mask = kMask;
  gc1->chip_types[1].regs.mask = kEnable;
  gc1->chip_types[0].chip.irq_mask = irq_gc_mask_set_bit;

  unsigned int virq = irq_create_mapping(d, 35);
  ASSERT_NE(virq, 0u);
  // The mask bit counts within the chip: 35 - 32 = 3.
  EXPECT_EQ(irq_get_irq_data(virq)->mask, 1u << 3) << "input 3 of chip 1";
  EXPECT_TRUE(gc1->installed & (1u << 3));
  EXPECT_EQ(irq_map_generic_chip(d, 50, 35), -EBUSY) << "the input is mapped already";
  // Each chip type keeps its own mask cache.
  irq_get_chip(virq)->irq_mask(irq_get_irq_data(virq));
  EXPECT_EQ(*gc1->chip_types[0].mask_cache, 1u << 3);
  EXPECT_EQ(*gc1->chip_types[1].mask_cache, 0u);
  EXPECT_EQ(regs[2], 1u << 3);
  irq_dispose_mapping(virq);
  EXPECT_FALSE(gc1->installed & (1u << 3));
  // The chips hang off the domain, so they are freed while d can still be read.
  kfree(d->gc);
  irq_domain_remove(d);
}
