// Notifier chains: priority order, the stop bit, the call limit, removal, the
// locking of each kind of chain, and the die chain.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <zavik/errno.h>
#include <zavik/notifier.h>
#include <host/kservices.h>

// After the host library headers: its parameter names include __init.
#include <zavik/init.h>

using namespace zavik;

namespace {

struct tagged_block {
  notifier_block nb;
  const char *tag;
  int result;
};

std::vector<std::string> calls;

int record_call(notifier_block *nb, unsigned long action, void *data) {
  auto *t = container_of(nb, tagged_block, nb);
  calls.push_back(std::string(t->tag) + ":" + std::to_string(action) + (data ? "+" : ""));
  return t->result;
}

tagged_block block(const char *tag, int priority, int result = NOTIFY_OK) {
  return {{record_call, nullptr, priority}, tag, result};
}

class Notifier : public ::testing::Test {
 protected:
  void SetUp() override { calls.clear(); }
};

TEST_F(Notifier, PriorityOrderAndRegistrationOrder) {
  RAW_NOTIFIER_HEAD(chain);
  tagged_block a = block("0a", 0), b = block("10", 10), c = block("0b", 0), d = block("5", 5);
  for (tagged_block *t : {&a, &b, &c, &d})
    EXPECT_EQ(raw_notifier_chain_register(&chain, &t->nb), 0);
  int x;
  EXPECT_EQ(raw_notifier_call_chain(&chain, 7, &x), NOTIFY_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"10:7+", "5:7+", "0a:7+", "0b:7+"}));
}

TEST_F(Notifier, StopBitEndsTheWalk) {
  for (int stop : {NOTIFY_STOP, NOTIFY_BAD}) {
    SCOPED_TRACE(stop);
    calls.clear();
    RAW_NOTIFIER_HEAD(chain);
    tagged_block a = block("a", 3), b = block("b", 2, stop), c = block("c", 1);
    for (tagged_block *t : {&a, &b, &c})
      raw_notifier_chain_register(&chain, &t->nb);
    int n = 0;
    EXPECT_EQ(__raw_notifier_call_chain(&chain, 1, nullptr, -1, &n), stop);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:1", "b:1"}));
  }
  EXPECT_EQ(notifier_to_errno(notifier_from_errno(-EBUSY)), -EBUSY);
  EXPECT_EQ(notifier_from_errno(0), NOTIFY_OK);
  EXPECT_EQ(notifier_to_errno(NOTIFY_STOP), 0);
}

TEST_F(Notifier, CallLimitAndEmptyChain) {
  RAW_NOTIFIER_HEAD(chain);
  EXPECT_EQ(raw_notifier_call_chain(&chain, 1, nullptr), NOTIFY_DONE);
  tagged_block a = block("a", 3, NOTIFY_DONE), b = block("b", 2), c = block("c", 1);
  for (tagged_block *t : {&a, &b, &c})
    raw_notifier_chain_register(&chain, &t->nb);
  int n = 0;
  EXPECT_EQ(__raw_notifier_call_chain(&chain, 1, nullptr, 2, &n), NOTIFY_OK);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(calls.size(), 2u);
  n = 0;
  EXPECT_EQ(__raw_notifier_call_chain(&chain, 1, nullptr, 0, &n), NOTIFY_DONE);
  EXPECT_EQ(n, 0);
}

int unregister_self(notifier_block *nb, unsigned long, void *data) {
  raw_notifier_chain_unregister(static_cast<raw_notifier_head *>(data), nb);
  calls.push_back("self");
  return NOTIFY_OK;
}

TEST_F(Notifier, Removal) {
  RAW_NOTIFIER_HEAD(chain);
  tagged_block a = block("a", 1), b = block("b", 0);
  notifier_block self = {unregister_self, nullptr, 2};
  raw_notifier_chain_register(&chain, &self);
  raw_notifier_chain_register(&chain, &a.nb);
  raw_notifier_chain_register(&chain, &b.nb);

  // A block may remove itself while it is called; the walk goes on.
  raw_notifier_call_chain(&chain, 0, &chain);
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "a:0+", "b:0+"}));

  EXPECT_EQ(raw_notifier_chain_unregister(&chain, &a.nb), 0);
  EXPECT_EQ(raw_notifier_chain_unregister(&chain, &a.nb), -ENOENT);
  EXPECT_EQ(raw_notifier_chain_unregister(&chain, &self), -ENOENT);
  EXPECT_EQ(chain.head, &b.nb);
  EXPECT_EQ(b.nb.next, nullptr);
}

TEST_F(Notifier, BlockingChainLocking) {
  system_states saved = system_state;
  system_state = SYSTEM_RUNNING;
  BLOCKING_NOTIFIER_HEAD(chain);
  int ops = host::rwsem_ops;
  EXPECT_EQ(blocking_notifier_call_chain(&chain, 1, nullptr), NOTIFY_DONE);
  EXPECT_EQ(host::rwsem_ops, ops) << "an empty chain is answered without the semaphore";

  tagged_block a = block("a", 0);
  EXPECT_EQ(blocking_notifier_chain_register(&chain, &a.nb), 0);
  EXPECT_EQ(host::rwsem_ops, ops + 2);
  EXPECT_EQ(blocking_notifier_call_chain(&chain, 1, nullptr), NOTIFY_OK);
  EXPECT_EQ(host::rwsem_ops, ops + 4);
  EXPECT_EQ(chain.rwsem.count, 0);

  // Registered once only by the conditional form.
  EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &a.nb), 0);
  EXPECT_EQ(a.nb.next, nullptr);
  EXPECT_EQ(chain.head, &a.nb);

  // Early start-up takes no lock.
  system_state = SYSTEM_BOOTING;
  ops = host::rwsem_ops;
  EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &a.nb), 0);
  EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &a.nb), -ENOENT);
  EXPECT_EQ(host::rwsem_ops, ops);
  system_state = saved;
}

TEST_F(Notifier, SrcuChain) {
  system_states saved = system_state;
  system_state = SYSTEM_RUNNING;
  srcu_notifier_head chain;
  srcu_init_notifier_head(&chain);
  tagged_block a = block("a", 0);
  EXPECT_EQ(srcu_notifier_chain_register(&chain, &a.nb), 0);
  int sections = host::srcu_read_sections;
  EXPECT_EQ(srcu_notifier_call_chain(&chain, 4, nullptr), NOTIFY_OK);
  EXPECT_EQ(host::srcu_read_sections, sections + 1);
  int grace = host::srcu_grace_periods;
  EXPECT_EQ(srcu_notifier_chain_unregister(&chain, &a.nb), 0);
  EXPECT_EQ(host::srcu_grace_periods, grace + 1) << "removal waits for the readers";
  EXPECT_FALSE(mutex_is_locked(&chain.mutex));
  system_state = saved;
}

TEST(NotifierDeathTest, SrcuInitFailureIsFatal) {
  EXPECT_DEATH(
      {
        host::srcu_init_fails = true;
        srcu_notifier_head chain;
        srcu_init_notifier_head(&chain);
      },
      "kernel BUG");
}

TEST_F(Notifier, AtomicAndDieChains) {
  ATOMIC_NOTIFIER_HEAD(chain);
  tagged_block a = block("a", 1), b = block("b", 2);
  atomic_notifier_chain_register(&chain, &a.nb);
  atomic_notifier_chain_register(&chain, &b.nb);
  EXPECT_EQ(atomic_notifier_call_chain(&chain, 9, nullptr), NOTIFY_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"b:9", "a:9"}));
  EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &b.nb), 0);
  EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &b.nb), -ENOENT);

  // The die chain hands the fault's details to its callbacks.
  static die_args seen;
  notifier_block claim = {[](notifier_block *, unsigned long val, void *data) {
                            seen = *static_cast<die_args *>(data);
                            return val == DIE_OOPS ? NOTIFY_STOP : NOTIFY_DONE;
                          },
                          nullptr, 0};
  EXPECT_EQ(register_die_notifier(&claim), 0);
  auto *regs = reinterpret_cast<pt_regs *>(0x1000);
  EXPECT_EQ(notify_die(DIE_OOPS, "Oops", regs, 5, 3, 11), NOTIFY_STOP);
  EXPECT_EQ(seen.regs, regs);
  EXPECT_STREQ(seen.str, "Oops");
  EXPECT_EQ(seen.err, 5);
  EXPECT_EQ(seen.trapnr, 3);
  EXPECT_EQ(seen.signr, 11);
  EXPECT_EQ(notify_die(DIE_TRAP, "trap", regs, 0, 0, 0), NOTIFY_DONE);
  EXPECT_EQ(unregister_die_notifier(&claim), 0);
  EXPECT_EQ(notify_die(DIE_OOPS, "Oops", regs, 5, 3, 11), NOTIFY_DONE);
}

}  // namespace
