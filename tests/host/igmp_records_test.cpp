// The IGMPv3 wire rules that need no device: the query code's time value
// and which sources each of the six group record types lists.
#include <gtest/gtest.h>
#include <net/igmp.h>

namespace zavik {
namespace {

// Codes below 0x80 stand for themselves. From there on, the low four bits with 0x10 added are
// shifted left by three plus the exponent in bits 4 to 6.
TEST(IgmpQueryCode, SmallCodesAreTenthsAndLargeOnesAFloatingValue) {
  EXPECT_EQ(igmpv3_mrc_tenths(0), 0u);
  EXPECT_EQ(igmpv3_mrc_tenths(100), 100u);
  EXPECT_EQ(igmpv3_mrc_tenths(0x7F), 127u);
  // Exponent 0 and mantissa 0 give 16 << 3 = 128, so the scale continues right after 127.
  EXPECT_EQ(igmpv3_mrc_tenths(0x80), 0x10u << 3);
  EXPECT_EQ(igmpv3_mrc_tenths(0x8F), 248u);
  // The largest code: exponent 7 shifts 31 left by 10, which gives 31744 tenths of a second.
  EXPECT_EQ(igmpv3_mrc_tenths(0xFF), 0x1Fu << 10);
}

// One group and one source in a given state.
struct Case {
  const char *why;
  int mode;  // the group's filter mode
  unsigned long group_excl;  // exclude-mode filters of the group
  unsigned long src_excl, src_incl;  // filters naming the source
  u8 crcount;  // the source's change reports still due
  bool gsquery, gsresp;  // a source-specific query pending; the source named in it
  // The record type as numbered in IGMPv3: 1 and 2 report current state, 3 and 4 a change of
  // filter mode, 5 and 6 allow and block sources.
  int type;
  // Whether the group, or the source, is being taken from the deleted entries. They are passed
  // beside the structures because they are not part of the group or source state.
  bool gdel, sdel;
  bool listed;
};

constexpr int IN = MCAST_INCLUDE, EX = MCAST_EXCLUDE;

// Neighbouring rows often differ in one or two values, so a failure points to the rule concerned.
// The allow and block rows mostly turn on crcount: with no change due, allow lists nothing, while
// a deleted group's sources are blocked even at 0.
const Case cases[] = {
    {"include mode: a wanted source is current state", IN, 0, 0, 1, 0, false, false, 1, false, false, true},
    {"include mode: both current-state types list it", IN, 0, 0, 1, 0, false, false, 2, false, false, true},
    {"current state never lists a deleted group", IN, 0, 0, 1, 0, false, false, 1, true, false, false},
    {"current state never lists a deleted source", IN, 0, 0, 1, 0, false, false, 2, false, true, false},
    {"a source-specific answer lists only the sources asked for", IN, 0, 0, 1, 0, true, false, 1, false, false,
     false},
    {"a source asked for is listed", IN, 0, 0, 1, 0, true, true, 1, false, false, true},
    {"exclude mode: a source some socket wants is in the include record", EX, 2, 1, 1, 0, false, false, 1, false,
     false, true},
    {"exclude mode: a wanted source is not blocked", EX, 2, 1, 1, 0, false, false, 2, false, false, false},
    {"exclude mode: blocked by every exclude filter", EX, 2, 2, 0, 0, false, false, 2, false, false, true},
    {"exclude mode: blocked by only one of two", EX, 2, 1, 0, 0, false, false, 2, false, false, false},
    {"to include lists wanted sources", EX, 1, 0, 1, 0, false, false, 3, false, false, true},
    {"to include skips sources nobody wants", IN, 0, 1, 0, 0, false, false, 3, false, false, false},
    {"to include never lists deleted sources", IN, 0, 0, 1, 0, false, false, 3, false, true, false},
    {"to exclude lists sources every exclude filter blocks", EX, 2, 2, 0, 0, false, false, 4, false, false, true},
    {"to exclude skips a source someone wants", EX, 2, 2, 1, 0, false, false, 4, false, false, false},
    {"to exclude needs exclude filters", IN, 0, 0, 0, 0, false, false, 4, false, false, false},
    {"allow in include mode: a source with a change due", IN, 0, 0, 1, 2, false, false, 5, false, false, true},
    {"allow: no change due", IN, 0, 0, 1, 0, false, false, 5, false, false, false},
    {"allow in include mode: not a deleted source", IN, 0, 0, 0, 2, false, false, 5, false, true, false},
    {"allow in exclude mode: a source no longer blocked", EX, 1, 0, 0, 2, false, false, 5, false, true, true},
    {"allow never for a deleted group", IN, 0, 0, 1, 2, false, false, 5, true, false, false},
    {"block in include mode: every source of a deleted group", IN, 0, 0, 1, 0, false, false, 6, true, false, true},
    {"block in include mode: a deleted source with a change due", IN, 0, 0, 0, 2, false, false, 6, false, true,
     true},
    {"block in include mode: not a live source", IN, 0, 0, 1, 2, false, false, 6, false, false, false},
    {"block in exclude mode: a newly blocked source", EX, 1, 1, 0, 2, false, false, 6, false, false, true},
    {"block in exclude mode: not from the deleted list", EX, 1, 1, 0, 2, false, false, 6, false, true, false},
    {"block in exclude mode: not for a deleted group", EX, 1, 1, 0, 2, false, false, 6, true, false, false},
};

TEST(IgmpRecordSources, EachRecordTypeListsTheSourcesItsRuleNames) {
  for (const Case &c : cases) {
    // Group and source are built anew and zeroed for each row, so nothing carries over and unset
    // fields read as 0.
    ip_mc_list group{};
    group.sfmode = c.mode;
    group.sfcount[MCAST_EXCLUDE] = c.group_excl;
    group.gsquery = c.gsquery;
    ip_sf_list src{};
    src.sf_count[MCAST_EXCLUDE] = c.src_excl;
    src.sf_count[MCAST_INCLUDE] = c.src_incl;
    src.sf_crcount = c.crcount;
    src.sf_gsresp = c.gsresp;
    // A failed row prints its sentence, and the loop goes on to the remaining rows.
    EXPECT_EQ(igmp_src_in_record(&group, &src, c.type, c.gdel, c.sdel), c.listed) << c.why;
  }
}

}  // namespace
}  // namespace zavik
