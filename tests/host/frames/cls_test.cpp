// Classification, action lists and extended matches on scripted types:
// the reclassify limit, protocol selection, action control codes and
// passes, bound actions, chains that outlive their block, and match trees
// (validation, short-circuit evaluation, the stack limit, dumps).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <host/module.h>
#include <host/printk.h>
#include <net/pkt_cls.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/radix-tree.h>
#include <zavik/rtnetlink.h>
#include <zavik/skbuff.h>

using namespace zavik;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Packet buffers and the index tables, once per program.
void services() {
  // The comma expression runs inside the initialiser of a function-local static, so both set-ups
  // run on the first call and never again, whichever test happens to call first.
  static bool ready = (skb_init(), radix_tree_init(), true);
  (void)ready;
}

skbuff *packet() {
  services();
  return alloc_skb(128, GFP_KERNEL);
}

// Owns one buffer for the life of a test scope. The member initialiser allocates before the
// constructor body runs, so the protocol, IPv4 unless given, goes into a live buffer. It is stored
// in network byte order, like the protocols of the instances it is compared with.
struct Skb {
  skbuff *skb = packet();
  explicit Skb(u16 protocol = cpu_to_be16(0x0800)) { skb->protocol = protocol; }
  ~Skb() { kfree_skb(skb); }
};

// ---- Classification --------------------------------------------------------------------------------------

int script_calls;
// Shared by every instance of a chain: a test sets the code and zeroes script_calls before each
// tcf_classify, and the count then tells how many instances were asked in all.
int script_code;
int classify_script(skbuff *, const tcf_proto *, tcf_result *res) {
  script_calls++;
  res->classid = 0x10001;
  return script_code;
}

Qdisc_ops owner_ops = {.id = "owner"};

// A linked chain of scripted instances with priorities 1, 2 and so on in the upper 16 bits. The
// vector gets its full size in the constructor and must not grow later, because next points into
// it; q points into the object itself, so a copied Chain would still refer to the first one.
struct Chain {
  Qdisc q{};
  std::vector<tcf_proto> tps;
  explicit Chain(std::vector<u16> protocols) : tps(protocols.size()) {
    q.ops = &owner_ops;
    for (size_t i = 0; i < tps.size(); i++) {
      tps[i].classify = classify_script;
      tps[i].protocol = protocols[i];
      tps[i].prio = static_cast<u32>(i + 1) << 16;
      tps[i].q = &q;
      tps[i].next = i + 1 < tps.size() ? &tps[i + 1] : nullptr;
    }
  }
};

// Five calls are the first pass plus four restarts. The message takes "owner" from owner_ops, and
// priority 1 is 0x10000 without its lower 16 bits.
TEST(Classify, ReclassifyRestartsFourTimesThenDrops) {
  Chain c({cpu_to_be16(0x0003)});
  Skb s;
  tcf_result res{};
  script_calls = 0;
  script_code = TC_VERDICT_RECLASSIFY;
  host::reset_printk();
  EXPECT_EQ(tcf_classify(s.skb, &c.tps[0], &res, false), TC_VERDICT_SHOT);
  EXPECT_EQ(script_calls, 5);
  EXPECT_NE(strstr(host::printk_messages.text, "owner: reclassify loop, rule prio 1, protocol 03"), nullptr);
  // In compatibility mode the code goes back to the caller.
  script_calls = 0;
  EXPECT_EQ(tcf_classify(s.skb, &c.tps[0], &res, true), TC_VERDICT_RECLASSIFY);
  EXPECT_EQ(script_calls, 1);
}

TEST(Classify, InstancesOfAnotherProtocolAreSkipped) {
  // ARP, then all protocols: an IPv4 packet reaches only the second.
  Chain c({cpu_to_be16(0x0806), cpu_to_be16(0x0003)});
  Skb s;
  tcf_result res{};
  script_calls = 0;
  script_code = TC_VERDICT_OK;
  EXPECT_EQ(tcf_classify(s.skb, &c.tps[0], &res, false), TC_VERDICT_OK);
  EXPECT_EQ(script_calls, 1);
  EXPECT_EQ(res.classid, 0x10001u);
  // No match anywhere: -1 after every instance was asked.
  script_calls = 0;
  script_code = TC_VERDICT_UNSPEC;
  Chain d({cpu_to_be16(0x0003), cpu_to_be16(0x0003)});
  EXPECT_EQ(tcf_classify(s.skb, &d.tps[0], &res, false), TC_VERDICT_UNSPEC);
  EXPECT_EQ(script_calls, 2);
}

TEST(Classify, ChainsHeldElsewhereOutliveTheBlock) {
  tcf_proto *head = nullptr;
  tcf_block *block = nullptr;
  ASSERT_EQ(tcf_block_get(&block, &head), 0);
  tcf_chain *three = tcf_chain_get(block, 3, true);
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(tcf_chain_get(block, 4, false), nullptr);
  // A lookup without the create flag still takes a reference, so the count is now two and the put
  // that follows brings it back to one.
  EXPECT_EQ(tcf_chain_get(block, 3, false), three);
  tcf_chain_put(three);
  tcf_block_put(block);
  // The holder's reference keeps chain 3, and so the block, alive.
  EXPECT_EQ(three->refcnt, 1u);
  EXPECT_EQ(three->block, block);
  // Being first on the list shows that nothing made along with the block still stands ahead of
  // chain 3.
  EXPECT_EQ(list_first_entry(&block->chain_list, tcf_chain, list), three);
  // This drops the last reference, so neither three nor block may be used afterwards.
  tcf_chain_put(three);
}

// ---- Actions ---------------------------------------------------------------------------------------------

struct scripted_action {
  // Must stay the first member: act_script and Actions cast between a tc_action pointer and the
  // whole scripted_action.
  tc_action common;
  std::vector<int> *codes;
  int calls;
};

// Plays back the action's codes one per call and then keeps giving the last one. With {6, 6, 6, 3}
// calls 0 to 3 return 6, 6, 6, 3 and any later call 3. A list needs at least one code, since
// size() - 1 would wrap on an empty one.
int act_script(skbuff *, const tc_action *a, tcf_result *) {
  auto *s = reinterpret_cast<scripted_action *>(const_cast<tc_action *>(a));
  int code = (*s->codes)[std::min(static_cast<size_t>(s->calls), s->codes->size() - 1)];
  s->calls++;
  return code;
}
// These stubs fill the remaining callbacks of the table; RegistryRules shows that a table with act
// alone is refused.
int act_dump(skbuff *, tc_action *, int, int) { return 1; }
int act_lookup(net *, tc_action **, u32) { return 0; }
int act_init(net *, nlattr *, nlattr *, tc_action **, int, int) { return -EINVAL; }
int act_walk(net *, skbuff *, netlink_callback *, int, const tc_action_ops *) { return 0; }

tc_action_ops scripted_ops = {
    .kind = "scripted", .type = 1000, .size = sizeof(scripted_action), .act = act_script, .dump = act_dump,
    .lookup = act_lookup, .init = act_init, .walk = act_walk};

// Creates one action per code list in a private action table. Each action points at its list
// inside codes, so that vector must not be resized and the object must not be copied while the
// actions live.
struct Actions {
  tc_action_net tn{};
  std::vector<std::vector<int>> codes;
  std::vector<tc_action *> acts;
  explicit Actions(std::vector<std::vector<int>> c) : codes(std::move(c)) {
    services();
    // EXPECT rather than ASSERT, because the ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(tc_action_net_init(&tn, &scripted_ops, nullptr), 0);
    for (auto &list : codes) {
      tc_action *a = nullptr;
      // Index 0 asks for the next free index, so the actions are numbered from 1 in list order.
      // The calls counter is not set here, so the expected counts rely on the new action's memory
      // being zeroed.
      EXPECT_EQ(tcf_idr_create(&tn, 0, nullptr, &a, &scripted_ops, 0, false), 0);
      tcf_idr_insert(&tn, a);
      reinterpret_cast<scripted_action *>(a)->codes = &list;
      acts.push_back(a);
    }
  }
  int calls(size_t i) { return reinterpret_cast<scripted_action *>(acts[i])->calls; }
  // Teardown goes through the table and not through acts, so it also reaches actions a test
  // inserted by itself. The code lists are members and outlive this body.
  ~Actions() {
    rtnl_lock();
    tc_action_net_exit(&tn);
    rtnl_unlock();
  }
};

TEST(Actions, RepeatAndPipeCodes) {
  struct Case {
    std::vector<std::vector<int>> codes;
    int result;
    std::vector<int> calls;
  } cases[] = {
      // Repeat three times, then pipe; the second accepts.
      {{{6, 6, 6, 3}, {0}}, 0, {4, 1}},
      // The last action pipes: the list ends with pipe.
      {{{3}, {3}}, 3, {1, 1}},
      // A drop ends the list at once.
      {{{2}, {0}}, 2, {1, 0}},
      // Jump over the next action: the third runs after a restart.
      {{{TC_VERDICT_JUMP + 2}, {0}, {5}}, 5, {1, 0, 1}},
      // Jumps of 0 or past the list end at once with 0.
      {{{TC_VERDICT_JUMP + 0}, {2}}, 0, {1, 0}},
      {{{TC_VERDICT_JUMP + 4}, {2}, {2}}, 0, {1, 0, 0}},
      // Two actions jumping by one: 32 passes, then 0.
      {{{TC_VERDICT_JUMP + 1}, {TC_VERDICT_JUMP + 1}}, 0, {1, 31}},
  };
  // A jump counts from the start of the list: after the restart a jump by 2 skips actions 0 and 1
  // and runs action 2. In the last case action 0 runs once, and each restart then skips it and
  // runs action 1, which makes 1 + 31 = 32 passes.
  for (Case &c : cases) {
    Actions a(c.codes);
    Skb s;
    tcf_result res{};
    EXPECT_EQ(tcf_action_exec(s.skb, a.acts.data(), static_cast<int>(a.acts.size()), &res), c.result);
    for (size_t i = 0; i < c.calls.size(); i++)
      EXPECT_EQ(a.calls(i), c.calls[i]) << "action " << i;
  }
  Skb s;
  tcf_result res{};
  EXPECT_EQ(tcf_action_exec(s.skb, nullptr, 0, &res), TC_VERDICT_OK);
  // A packet marked to skip classification passes once without running the list.
  std::vector<std::vector<int>> drop = {{2}};
  Actions a(drop);
  s.skb->tc_skip_classify = 1;
  EXPECT_EQ(tcf_action_exec(s.skb, a.acts.data(), 1, &res), TC_VERDICT_OK);
  EXPECT_EQ(a.calls(0), 0);
  // Running the list clears the mark, so the same packet meets the drop on the next run.
  EXPECT_EQ(s.skb->tc_skip_classify, 0u);
  EXPECT_EQ(tcf_action_exec(s.skb, a.acts.data(), 1, &res), 2);
  EXPECT_EQ(a.calls(0), 1);
}

TEST(Actions, IndexesAndBoundReleases) {
  Actions a({{0}, {0}});
  EXPECT_EQ(a.acts[0]->index, 1u);
  EXPECT_EQ(a.acts[1]->index, 2u);
  tc_action *taken = nullptr;
  EXPECT_EQ(tcf_idr_create(&a.tn, 2, nullptr, &taken, &scripted_ops, 0, false), -ENOSPC);
  // A created but never inserted index is free again after its cleanup.
  ASSERT_EQ(tcf_idr_create(&a.tn, 7, nullptr, &taken, &scripted_ops, 0, false), 0);
  // After this taken dangles until the next create sets it again.
  tcf_idr_cleanup(taken, nullptr);
  ASSERT_EQ(tcf_idr_create(&a.tn, 7, nullptr, &taken, &scripted_ops, 0, false), 0);
  tcf_idr_insert(&a.tn, taken);
  // A filter binds action 1: deleting it by request is refused.
  tc_action *bound = nullptr;
  // Looking the action up with bind set adds a reference and a binding, which takes refcnt from 1
  // to 2 and bindcnt from 0 to 1.
  ASSERT_EQ(tcf_idr_check(&a.tn, 1, &bound, 1), 1);
  EXPECT_EQ(bound->refcnt, 2);
  EXPECT_EQ(bound->bindcnt, 1);
  rtnl_lock();
  EXPECT_EQ(__tcf_idr_release(bound, false, true), -EPERM);
  EXPECT_EQ(bound->refcnt, 2);
  // The filter lets go, then the request deletes it.
  EXPECT_EQ(__tcf_idr_release(bound, true, false), 0);
  // The filter's release left one reference and no binding, so this one frees the action and bound
  // must not be used again.
  EXPECT_EQ(__tcf_idr_release(bound, false, true), ACTION_DELETED);
  rtnl_unlock();
  tc_action *found = nullptr;
  EXPECT_EQ(tcf_idr_search(&a.tn, &found, 1), 0);
  EXPECT_EQ(tcf_idr_search(&a.tn, &found, 2), 1);
  // The first action is already freed, so its pointer is dropped to keep calls() from reading it.
  a.acts.erase(a.acts.begin());
}

TEST(Actions, RegistryRules) {
  pernet_operations pn = {.list = LIST_HEAD_INIT(pn.list)};
  tc_action_ops incomplete = {.kind = "incomplete", .type = 1001, .act = act_script};
  EXPECT_EQ(tcf_register_action(&incomplete, &pn), -EINVAL);
  pernet_operations pn1 = {.list = LIST_HEAD_INIT(pn1.list)};
  ASSERT_EQ(tcf_register_action(&scripted_ops, &pn1), 0);
  tc_action_ops same_kind = scripted_ops;
  // The types differ here, so the equal kind alone is enough for the refusal.
  same_kind.type = 1002;
  pernet_operations pn2 = {.list = LIST_HEAD_INIT(pn2.list)};
  EXPECT_EQ(tcf_register_action(&same_kind, &pn2), -EEXIST);
  EXPECT_EQ(tc_lookup_action_n("scripted"), &scripted_ops);
  EXPECT_EQ(tc_lookup_action_n("other"), nullptr);
  // Both pn1 and the registration must end within this test, because pn1 lives on its stack while
  // scripted_ops is global.
  EXPECT_EQ(tcf_unregister_action(&scripted_ops, &pn1), 0);
  EXPECT_EQ(tcf_unregister_action(&scripted_ops, &pn1), -ENOENT);
}

// ---- Extended matches ------------------------------------------------------------------------------------

// A simple match's data is its result; each call is recorded.
std::vector<int> matched;
// The result is passed on as it is, not reduced to 0 or 1, which is why "A and B" with data 1 and
// 7 expects 7. The ids pile up in matched, so a test clears it before evaluating.
int em_match(skbuff *, tcf_ematch *m, tcf_pkt_info *) {
  matched.push_back(m->matchid);
  return static_cast<int>(m->data);
}
int em_change(net *, void *, int, tcf_ematch *) { return 0; }
tcf_ematch_ops em_simple = {.kind = 1, .match = em_match};
tcf_ematch_ops em_changing = {.kind = 2, .change = em_change, .match = em_match};

// Attribute bytes of a tree: elements as (kind, flags, data).
struct Elem {
  // For a container, kind 0, data is the position of the first element of its inner sequence; for
  // a simple match it is the result em_match returns.
  u16 kind, flags;
  u32 data;
  u16 number = 0;  // 0: its position + 1
};
// A tree attribute (number 1) as a request would send it; its two nests
// carry nest_flag in their type.
std::vector<u8> tree_attr(u16 nmatches, const std::vector<Elem> &elems, u16 nest_flag = NLA_F_NESTED) {
  std::vector<u8> list;
  for (size_t i = 0; i < elems.size(); i++) {
    const Elem &e = elems[i];
    u16 hdr[4] = {static_cast<u16>(i), e.kind, e.flags, 0};
    // The length is 4 bytes of attribute header, 8 of match header and 4 of data. At 16 bytes an
    // element needs no padding, so three elements make a list of 48.
    u16 a[2] = {static_cast<u16>(4 + 8 + 4), static_cast<u16>(e.number ? e.number : i + 1)};
    const u8 *p = reinterpret_cast<const u8 *>(a);
    list.insert(list.end(), p, p + 4);
    p = reinterpret_cast<const u8 *>(hdr);
    list.insert(list.end(), p, p + 8);
    p = reinterpret_cast<const u8 *>(&e.data);
    list.insert(list.end(), p, p + 4);
  }
  std::vector<u8> out;
  // The stored length leaves out the padding, as netlink expects, while the buffer itself is
  // filled up to a multiple of 4 so that the next attribute starts aligned.
  auto put = [&out](u16 type, const u8 *data, size_t n) {
    u16 a[2] = {static_cast<u16>(4 + n), type};
    const u8 *p = reinterpret_cast<const u8 *>(a);
    out.insert(out.end(), p, p + 4);
    out.insert(out.end(), data, data + n);
    while (out.size() % 4)
      out.push_back(0);
  };
  // The count comes from the caller and not from elems, so a test can announce three matches and
  // send two.
  tcf_ematch_tree_hdr th = {nmatches, 0};
  put(TCA_EMATCH_TREE_HDR, reinterpret_cast<const u8 *>(&th), sizeof(th));
  put(static_cast<u16>(TCA_EMATCH_TREE_LIST | nest_flag), list.data(), list.size());
  std::vector<u8> top;
  u16 a[2] = {static_cast<u16>(4 + out.size()), static_cast<u16>(1 | nest_flag)};
  const u8 *p = reinterpret_cast<const u8 *>(a);
  top.insert(top.end(), p, p + 4);
  top.insert(top.end(), out.begin(), out.end());
  return top;
}

struct Ematch : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(tcf_em_register(&em_simple), 0);
    ASSERT_EQ(tcf_em_register(&em_changing), 0);
  }
  void TearDown() override {
    tcf_em_unregister(&em_simple);
    tcf_em_unregister(&em_changing);
  }
  // The attribute bytes die when this returns, so the tree must not point into them. After a
  // success the caller has to destroy the tree under the rtnl lock.
  int validate(u16 n, const std::vector<Elem> &elems, tcf_ematch_tree *tree) {
    std::vector<u8> attr = tree_attr(n, elems);
    rtnl_lock();
    int err = tcf_em_tree_validate(nullptr, reinterpret_cast<nlattr *>(attr.data()), tree);
    rtnl_unlock();
    return err;
  }
};

constexpr u16 SIMPLE = TCF_EM_SIMPLE, AND = TCF_EM_REL_AND, OR = TCF_EM_REL_OR, INV = TCF_EM_INVERT;

TEST_F(Ematch, ValidationRefusals) {
  struct Case {
    const char *what;
    u16 n;
    std::vector<Elem> elems;
  } cases[] = {
      {"container to itself", 2, {{0, AND, 0}, {1, SIMPLE, 1}}},
      {"container backwards", 3, {{1, SIMPLE | AND, 1}, {0, 0, 0}, {1, SIMPLE, 1}}},
      {"container past the end", 2, {{0, 0, 2}, {1, SIMPLE, 1}}},
      {"numbers 1, 3", 2, {{1, SIMPLE | AND, 1}, {1, SIMPLE, 1, 3}}},
      {"list shorter than the header", 3, {{1, SIMPLE | AND, 1}, {1, SIMPLE, 1}}},
      {"relation 3", 1, {{1, SIMPLE | 3, 1}}},
      {"simple element of a type with change", 1, {{2, SIMPLE, 1}}},
  };
  for (const Case &c : cases) {
    // The tree starts uninitialised, so the checks below hold only if validation clears it on the
    // refused paths as well.
    tcf_ematch_tree tree;
    EXPECT_EQ(validate(c.n, c.elems, &tree), -EINVAL) << c.what;
    EXPECT_EQ(tree.matches, nullptr) << c.what;
    EXPECT_EQ(tree.hdr.nmatches, 0) << c.what;
  }
  // An unknown kind asks for its module once, then gives up.
  int before = host::module_requests();
  tcf_ematch_tree tree;
  EXPECT_EQ(validate(1, {{9, SIMPLE, 1}}, &tree), -ENOENT);
  EXPECT_EQ(host::module_requests(), before + 1);
}

TEST_F(Ematch, EvaluationStopsEarlyAndInverts) {
  struct Case {
    const char *what;
    std::vector<Elem> elems;
    int result;
    // Positions of the simple matches in the order they were asked. In "container then C" element
    // 0 leads to the sequence at 2, which is finished first, and only then does the AND go on to
    // element 1, giving {2, 1}.
    std::vector<int> calls;
  } cases[] = {
      {"A and B, A fails", {{1, SIMPLE | AND, 0}, {1, SIMPLE, 1}}, 0, {0}},
      {"A or B, A matches", {{1, SIMPLE | OR, 1}, {1, SIMPLE, 0}}, 1, {0}},
      {"A and B", {{1, SIMPLE | AND, 1}, {1, SIMPLE, 7}}, 7, {0, 1}},
      {"inverted container of a match", {{0, INV, 1}, {1, SIMPLE, 1}}, 0, {1}},
      {"container then C", {{0, AND, 2}, {1, SIMPLE, 1}, {1, SIMPLE, 1}}, 1, {2, 1}},
  };
  for (const Case &c : cases) {
    tcf_ematch_tree tree;
    ASSERT_EQ(validate(static_cast<u16>(c.elems.size()), c.elems, &tree), 0) << c.what;
    matched.clear();
    Skb s;
    EXPECT_EQ(__tcf_em_tree_match(s.skb, &tree, nullptr), c.result) << c.what;
    EXPECT_EQ(matched, c.calls) << c.what;
    rtnl_lock();
    tcf_em_tree_destroy(&tree);
    rtnl_unlock();
  }
}

// Container i holds just element i + 1, and the innermost holds a match returning 1. At depth 32
// that 1 comes back through all the levels; one container more gives -1 and the warning.
TEST_F(Ematch, ThirtyThreeNestedContainersOverflowTheStack) {
  for (int depth : {32, 33}) {
    std::vector<Elem> elems;
    for (int i = 0; i < depth; i++)
      elems.push_back({0, 0, static_cast<u32>(i + 1)});
    elems.push_back({1, SIMPLE, 1});
    tcf_ematch_tree tree;
    ASSERT_EQ(validate(static_cast<u16>(elems.size()), elems, &tree), 0);
    host::reset_printk();
    Skb s;
    EXPECT_EQ(__tcf_em_tree_match(s.skb, &tree, nullptr), depth == 32 ? 1 : -1);
    bool warned = strstr(host::printk_messages.text, "tc ematch: local stack overflow, increase NET_EMATCH_STACK");
    EXPECT_EQ(warned, depth == 33);
    rtnl_lock();
    tcf_em_tree_destroy(&tree);
    rtnl_unlock();
  }
}

TEST_F(Ematch, DumpGivesBackTheTree) {
  std::vector<Elem> elems = {{0, AND, 2}, {1, SIMPLE, 5}, {1, SIMPLE | INV, 6}};
  std::vector<u8> attr = tree_attr(3, elems);
  tcf_ematch_tree tree;
  // The lock is held from validation to destruction, so the fixture's validate(), which takes it
  // itself, cannot be used here.
  rtnl_lock();
  ASSERT_EQ(tcf_em_tree_validate(nullptr, reinterpret_cast<nlattr *>(attr.data()), &tree), 0);
  skbuff *skb = packet();
  ASSERT_EQ(tcf_em_tree_dump(skb, &tree, 1), 0);
  // The same bytes, the nests opened with their plain types.
  std::vector<u8> want = tree_attr(3, elems, 0);
  // The length is compared first, because std::equal reads as many bytes from the buffer as want
  // holds.
  ASSERT_EQ(skb->len, want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), skb->data));
  kfree_skb(skb);
  tcf_em_tree_destroy(&tree);
  rtnl_unlock();
}

}  // namespace
