// Network devices on the host over the real device model: allocation,
// registration and the todo list, the notifier chain with its replay, names,
// renames, flags and counters, MTU, upper and lower links with their sysfs
// links and address masks, Ethernet classification of frames scapy builds,
// and the hardware-address lists. sysfs is a table of links here. Every test
// ends with every device freed and the allocation count where it started.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <zavik/capability.h>
#include <zavik/etherdevice.h>
#include <zavik/ethtool.h>
#include <zavik/if.h>
#include <zavik/inet.h>
#include <zavik/irq.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/radix-tree.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/skbuff.h>
#include <zavik/sysfs.h>

#include "../../../net/core/dev.h"
#include "eth_frames.inc"

namespace zavik {

// ---- sysfs as a table of links: (directory, link name) -> target ------------------------------

namespace {
// Keyed by the directory's kobject and the link name, so two devices can each hold a "master"
// link. The target is kept as a pointer; its name is looked up when a test asks. TearDown expects
// the map to be empty, so a link the core forgets to remove fails the test that made it.
std::map<std::pair<const kobject *, std::string>, const kobject *> links;
}  // namespace

// Defined outside the unnamed namespace, because the core code linked into the test has to find
// these functions by name. A second link under the same directory and name gets -EEXIST and leaves
// the first target in place, since insert does not overwrite.
int sysfs_create_link(kobject *kobj, kobject *target, const char *name) {
  return links.insert({{kobj, name}, target}).second ? 0 : -EEXIST;
}
void sysfs_remove_link(kobject *kobj, const char *name) { links.erase({kobj, name}); }
void sysfs_delete_link(kobject *kobj, kobject *, const char *name) { links.erase({kobj, name}); }
// The old entry is erased before the new one goes in, so renaming a link to its own name succeeds.
// A link that is not there gives -ENOENT and creates nothing.
int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name, const char *new_name, const void *) {
  if (!links.erase({kobj, old_name}))
    return -ENOENT;
  return links.insert({{kobj, new_name}, target}).second ? 0 : -EEXIST;
}
// Attribute groups and files succeed without a trace, so the table holds nothing but links and the
// emptiness check in TearDown speaks for links alone.
int sysfs_create_group(kobject *, const attribute_group *) { return 0; }
void sysfs_remove_group(kobject *, const attribute_group *) {}
bool sysfs_remove_file_self(kobject *, const attribute *) { return true; }
int sysfs_create_bin_file(kobject *, const bin_attribute *) { return 0; }
void sysfs_remove_bin_file(kobject *, const bin_attribute *) {}
int sysfs_create_groups(kobject *, const attribute_group **) { return 0; }
void sysfs_remove_groups(kobject *, const attribute_group **) {}
void sysfs_remove_file_ns(kobject *, const attribute *, const void *) {}
irq_data *irq_get_irq_data(unsigned int) { return nullptr; }


// Sleeps move time by hand; a test may drop a reference at a chosen tick.
namespace {
// Set by a test before it unregisters a device it still holds. msleep drops the reference and
// clears the pointer, so one setting gives exactly one dev_put and the test can check for NULL to
// see that the drop took place.
net_device *drop_ref_dev;
unsigned long drop_ref_at;
}  // namespace
void msleep(unsigned int ms) {
  // Nothing really sleeps: the clock jumps by the requested time, so a wait of many seconds
  // finishes at once. With HZ at 100, a sleep of 250 ms moves jiffies by 25.
  jiffies = jiffies + ms * HZ / 1000;
  // time_after_eq compares by signed difference, so the check still holds when jiffies wraps past
  // zero. A sleep that jumps over the chosen tick drops the reference too, as the test is "at or
  // after" and not "equal".
  if (drop_ref_dev && time_after_eq(jiffies, drop_ref_at)) {
    dev_put(drop_ref_dev);
    drop_ref_dev = nullptr;
  }
}

namespace {

std::string log_text() { return host::printk_messages.text; }

// Gives the target's name as it is now, not as it was when the link was made. A missing link gives
// NULL, which EXPECT_STREQ reports as a mismatch instead of reading through it.
const char *link_target_name(const net_device *dev, const char *name) {
  auto it = links.find({&dev->dev.kobj, name});
  return it == links.end() ? nullptr : kobject_name(it->second);
}

// ---- A fake driver ------------------------------------------------------------------------------

struct fake_priv {
  // Nothing in the fake driver initialises these fields. The tests rely on the allocator handing
  // back zeroed private memory: opens succeed until a test sets open_result, and the counters
  // start at 0.
  int open_result;
  int opens, stops, uninits, rx_flag_calls, rx_mode_calls;
  net_device_stats legacy;
};
fake_priv *priv(net_device *dev) { return static_cast<fake_priv *>(netdev_priv(dev)); }

int fake_open(net_device *dev) {
  // The attempt is counted before the result is returned, so a refused open shows up in opens as
  // well.
  priv(dev)->opens++;
  return priv(dev)->open_result;
}
int fake_stop(net_device *dev) {
  priv(dev)->stops++;
  return 0;
}
void fake_uninit(net_device *dev) { priv(dev)->uninits++; }
void fake_change_rx_flags(net_device *dev, int) { priv(dev)->rx_flag_calls++; }
void fake_set_rx_mode(net_device *dev) { priv(dev)->rx_mode_calls++; }
net_device_stats *fake_get_stats(net_device *dev) { return &priv(dev)->legacy; }

// Because eth_validate_addr refuses an all-zero or multicast address, a device using this table
// needs a valid dev_addr before it can be opened. add() copies one in for that reason.
const net_device_ops fake_ops = {
    .ndo_uninit = fake_uninit,
    .ndo_open = fake_open,
    .ndo_stop = fake_stop,
    .ndo_change_rx_flags = fake_change_rx_flags,
    .ndo_set_rx_mode = fake_set_rx_mode,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
};
const net_device_ops stats_ops = {.ndo_get_stats = fake_get_stats};
// Empty on purpose: what matters is that the pointer in watchdog_ops is set, since the core runs a
// transmit watchdog for drivers that provide a timeout handler.
void fake_tx_timeout(net_device *) {}
// Shared by every device using features_ops and kept between tests, so a test that sets an error
// has to put it back to 0.
int set_features_result;
int fake_set_features(net_device *dev, netdev_features_t f) {
  if (set_features_result)
    return set_features_result;
  dev->features = f;
  return 0;
}
const net_device_ops features_ops = {.ndo_set_features = fake_set_features};
const net_device_ops watchdog_ops = {.ndo_open = fake_open, .ndo_tx_timeout = fake_tx_timeout};

void fake_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &fake_ops;
}
// Leaves the type, MTU and queue length alone, unlike fake_setup, which shows what the allocator
// itself fills in.
void bare_setup(net_device *dev) { dev->netdev_ops = &fake_ops; }

// ---- A recording notifier ----------------------------------------------------------------------

struct recorder {
  // The chain links this embedded block, and call() gets back to the recorder from its address. A
  // recorder therefore must not move or go away while it is registered.
  notifier_block nb{};
  std::vector<std::pair<unsigned long, std::string>> events;
  // Zero stands for "refuse nothing", as the device events are numbered from 1. Tests switch
  // refusal on and off by writing this field while the recorder stays on the chain.
  unsigned long refuse_event = 0;
  int refuse_after = 0;  // refuse the (n+1)th such event
  int seen_of_refused = 0;

  static int call(notifier_block *nb, unsigned long event, void *info) {
    auto *r = container_of(nb, recorder, nb);
    net_device *dev = netdev_notifier_info_to_dev(info);
    // The event is stored before the decision to refuse, so refused events count too. The name is
    // copied, because the device may be renamed or freed before the test reads the list.
    r->events.emplace_back(event, dev->name);
    // The counter moves only when the event matches, thanks to the short circuit. With
    // refuse_after at 2 the first two matches see 0 and 1 and pass, and the third sees 2 and is
    // refused. Later matches are refused as well, including those the core sends while it rolls
    // back.
    if (event == r->refuse_event && r->seen_of_refused++ >= r->refuse_after)
      return notifier_from_errno(-EPERM);
    return NOTIFY_DONE;
  }
  recorder() { nb.notifier_call = call; }
  int count(unsigned long event) const {
    int n = 0;
    for (auto &e : events)
      n += e.first == event;
    return n;
  }
};

const unsigned char port_addr[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Holds what a test leaves behind, so that TearDown can undo it. Devices in registered_ are
// unregistered and freed there; a test that frees a device itself must first take it out of the
// list, or it would be freed twice.
class NetDev : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // DevIoctl inherits this function, so googletest runs it once for each of the two suites. The
    // static flag keeps the one-time initialisers from running again in the same process.
    static bool started;
    if (!started) {
      radix_tree_init();
      driver_init();
      skb_init();
      ASSERT_EQ(net_dev_core_init(), 0);  // the softnet record closing devices schedule on
      ASSERT_EQ(net_dev_init(), 0);
      dev_add_offload(&eth_packet_offload);  // the offload table holds Ethernet-in-Ethernet only
      // The device model keeps the "virtual" and class directories it makes
      // for the first device; make them before any test counts allocations.
      net_device *warm = alloc_netdev_mqs(0, "warm", NET_NAME_USER, bare_setup, 1, 1);
      ASSERT_EQ(register_netdev(warm), 0);
      unregister_netdev(warm);
      free_netdev(warm);
      // Frees put off until after a grace period finish here, so they cannot land in the middle of
      // the first test and shift its allocation count.
      host::rcu_grace_period();
    }
    started = true;
  }
  void SetUp() override {
    host::reset_printk();
    host::reset_warnings();
    // Closing a device waits for the transmit softirq to let go of its
    // disciplines: it runs while the closer yields.
    host::schedule_hook = [] { net_tx_action(nullptr); };
    // The baseline is taken last, after the resets. Whatever a test allocates from here on has to
    // be gone when TearDown compares the count.
    live_ = host::kmalloc_live();
  }
  void TearDown() override {
    // The recorders leave the chain first, so the unregistering below no longer reaches them.
    // Expecting 0 also means that each one is still registered at this point; a notifier that was
    // refused must not be put in this list.
    for (recorder *r : recorders_)
      EXPECT_EQ(unregister_netdevice_notifier(&r->nb), 0);
    rtnl_lock();
    // Newest first. All devices go under one hold of the lock.
    for (auto it = registered_.rbegin(); it != registered_.rend(); ++it)
      unregister_netdevice(*it);
    rtnl_unlock();
    for (net_device *dev : registered_)
      free_netdev(dev);
    host::rcu_grace_period();
    EXPECT_TRUE(list_empty(&init_net.dev_base_head));
    EXPECT_TRUE(links.empty());
    EXPECT_EQ(host::kmalloc_live(), live_);
    host::schedule_hook = nullptr;
    // The count must match exactly. An unexpected warning fails a test that otherwise passed, and
    // a test that provokes one has to raise expected_warnings_.
    EXPECT_EQ(host::warnings.count, expected_warnings_);
  }
  // The device comes back unregistered and is not entered in registered_. The caller either frees
  // it or registers it and adds it to the list, which lets a test swap the operations or set
  // features before registration.
  net_device *alloc(const char *name, void (*setup)(net_device *) = fake_setup) {
    net_device *dev = alloc_netdev_mqs(sizeof(fake_priv), name, NET_NAME_USER, setup, 1, 1);
    EXPECT_NE(dev, nullptr);
    return dev;
  }
  // Registers a device that TearDown unregisters and frees; NULL on failure.
  net_device *add(const char *name, int expect = 0, int ifindex = 0) {
    net_device *dev = alloc(name);
    // Zero lets registration pick the index, any other value asks for that one. It has to be set
    // before register_netdevice, as does the address, from which the permanent address is taken.
    dev->ifindex = ifindex;
    memcpy(dev->dev_addr, port_addr, 6);
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    EXPECT_EQ(err, expect) << name;
    // A refused device was never listed, so it is freed on the spot. This happens for an expected
    // refusal too, and callers passing a non-zero expect get NULL.
    if (err) {
      free_netdev(dev);
      return nullptr;
    }
    registered_.push_back(dev);
    return dev;
  }
  void remove(net_device *dev) {
    // Taken off the list first, so TearDown does not unregister and free the device a second time.
    // unregister_netdev takes the lock itself, so this must be called without it.
    std::erase(registered_, dev);
    unregister_netdev(dev);
    free_netdev(dev);
  }
  recorder *listen() {
    // On the heap, because the chain keeps the address of nb while the vectors may reallocate.
    // recorders_ serves to unregister it, owned_ deletes it when the fixture is destroyed, which
    // is after TearDown. Every test calls this without the RTNL lock held. Devices already
    // registered are replayed, so counts of NETDEV_REGISTER do not start at 0.
    auto *r = new recorder;
    EXPECT_EQ(register_netdevice_notifier(&r->nb), 0);
    recorders_.push_back(r);
    owned_.emplace_back(r);
    return r;
  }
  long live_ = 0;
  int expected_warnings_ = 0;
  std::vector<net_device *> registered_;
  std::vector<recorder *> recorders_;
  std::vector<std::unique_ptr<recorder>> owned_;
};

// ---- Allocation and registration ------------------------------------------------------------

TEST_F(NetDev, AllocationRefusesZeroQueuesAndDefaultsTheQueueLength) {
  EXPECT_EQ(alloc_netdev_mqs(0, "q%d", NET_NAME_USER, fake_setup, 0, 1), nullptr);
  EXPECT_NE(log_text().find("alloc_netdev: Unable to allocate device with zero queues\n"), std::string::npos);
  EXPECT_EQ(alloc_netdev_mqs(0, "q%d", NET_NAME_USER, fake_setup, 1, 0), nullptr);
  EXPECT_NE(log_text().find("alloc_netdev: Unable to allocate device with zero RX queues\n"), std::string::npos);

  net_device *bare = alloc_netdev_mqs(0, "bare", NET_NAME_USER, bare_setup, 4, 2);
  ASSERT_NE(bare, nullptr);
  // bare_setup leaves the queue length at 0. The allocator then fills in 1000 and marks the device
  // as one without a queue. The Ethernet device below arrives with 1000 from its own setup and so
  // does not get the flag.
  EXPECT_TRUE(bare->priv_flags & IFF_NO_QUEUE);
  EXPECT_EQ(bare->tx_queue_len, 1000u);
  EXPECT_EQ(bare->num_tx_queues, 4u);
  // The last of four transmit queues and the last of two receive queues are checked, to show that
  // the whole arrays were set up and not just their first entries.
  EXPECT_EQ(bare->_tx[3].dev, bare);
  EXPECT_EQ(bare->_tx[3].xmit_lock_owner, -1);
  EXPECT_EQ(bare->_rx[1].dev, bare);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bare) % 32, 0u);
  EXPECT_EQ(reinterpret_cast<char *>(netdev_priv(bare)) - reinterpret_cast<char *>(bare) >= 0, true);
  free_netdev(bare);

  net_device *eth = alloc("eth%d");
  EXPECT_FALSE(eth->priv_flags & IFF_NO_QUEUE);
  EXPECT_EQ(eth->tx_queue_len, 1000u);
  EXPECT_EQ(eth->mtu, 1500u);
  EXPECT_EQ(eth->gso_max_segs, 65535);
  free_netdev(eth);

  // Memory running out part-way frees what was already taken.
  for (int nth = 1; nth <= 4; nth++) {
    // Makes the nth allocation from here fail. When the allocation needs fewer than nth steps it
    // succeeds and the device is freed normally; both ways must return to the starting count. The
    // failure is switched off again before anything else runs.
    host::kmalloc_fail_nth(nth);
    net_device *d = alloc_netdev_mqs(0, "oom", NET_NAME_USER, bare_setup, 1, 1);
    host::kmalloc_fail_nth(0);
    if (d)
      free_netdev(d);
    host::rcu_grace_period();
    EXPECT_EQ(host::kmalloc_live(), live_) << nth;
  }
}

// "netdev=" fills the first free entry of the boot table; a driver's check
// gives a device of that name its parameters; a full table keeps its entries.
TEST_F(NetDev, BootOptionParametersReachTheNamedDevice) {
  char opt[] = "5,0x300,0,0,boot0";
  EXPECT_EQ(netdev_boot_setup_parse(opt), 1);
  char bare[] = "7";
  EXPECT_EQ(netdev_boot_setup_parse(bare), 0);  // no name
  net_device *dev = add("boot0");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(netdev_boot_setup_check(dev), 1);
  EXPECT_EQ(dev->irq, 5);
  EXPECT_EQ(dev->base_addr, 0x300);
  EXPECT_EQ(netdev_boot_base("boot", 0), 1ul);  // the name is taken now
  // The loop runs NETDEV_BOOT_SETUP_MAX times with entry 0 already taken by "boot0". One pass
  // fewer fills the remaining entries, and the last pass meets a full table, where the parser
  // still answers 1 but must overwrite nothing.
  for (int i = 1; i < NETDEV_BOOT_SETUP_MAX + 1; i++) {
    char more[] = "1,2,fill";
    EXPECT_EQ(netdev_boot_setup_parse(more), 1);
  }
  EXPECT_STREQ(dev_boot_setup[0].name, "boot0");
  EXPECT_STREQ(dev_boot_setup[NETDEV_BOOT_SETUP_MAX - 1].name, "fill");
  // The table is global and outlives the test. Without this, a later device named "fill" or
  // "boot0" would pick up these parameters.
  memset(dev_boot_setup, 0, sizeof(dev_boot_setup));
}

TEST_F(NetDev, IndexesAreUniqueAndContinueAfterTheLastHandedOut) {
  net_device *a = add("ia");
  int first = a->ifindex;
  EXPECT_GT(first, 0);
  add("ib", -EBUSY, first);                    // explicit index in use
  // An index asked for by the caller does not move the counter. If the first device got 5, this
  // one gets 15, the next automatic one 6, and the one after the removal 7 and not the freed 5.
  net_device *c = add("ic", 0, first + 10);    // explicit free index
  EXPECT_EQ(c->ifindex, first + 10);
  net_device *d = add("id");
  EXPECT_EQ(d->ifindex, first + 1);
  remove(a);
  net_device *e = add("ie");
  EXPECT_EQ(e->ifindex, first + 2);  // not the freed one
  EXPECT_EQ(__dev_get_by_index(&init_net, first + 10), c);
  EXPECT_EQ(__dev_get_by_index(&init_net, first), nullptr);
  EXPECT_EQ(__dev_get_by_name(&init_net, "ie"), e);
  EXPECT_EQ(e->reg_state, NETREG_REGISTERED);
  EXPECT_TRUE(netif_device_present(e));
  EXPECT_TRUE(e->features & NETIF_F_GRO);
  // The permanent address was copied from dev_addr at registration; no test code writes it.
  EXPECT_EQ(memcmp(e->perm_addr, port_addr, 6), 0);
}

TEST_F(NetDev, RefusedRegistrationLeavesTheDeviceUnlisted) {
  recorder *r = listen();
  // Refuses the very first registration, as refuse_after is 0. No device exists when listen()
  // runs, so the replay has nothing to refuse.
  r->refuse_event = NETDEV_REGISTER;
  net_device *dev = alloc("refused");
  rtnl_lock();
  EXPECT_EQ(register_netdevice(dev), -EPERM);
  rtnl_unlock();
  EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
  EXPECT_EQ(__dev_get_by_name(&init_net, "refused"), nullptr);
  EXPECT_TRUE(list_empty(&init_net.dev_base_head));
  // The rollback runs the driver's uninit once and sends one NETDEV_UNREGISTER, also to the
  // notifier that refused. With no references left the device can be freed by its owner.
  EXPECT_EQ(priv(dev)->uninits, 1);
  EXPECT_EQ(netdev_refcnt_read(dev), 0);
  EXPECT_EQ(r->count(NETDEV_UNREGISTER), 1);
  free_netdev(dev);
}

TEST_F(NetDev, UnregistrationWaitsForTheLastReferenceAndRebroadcasts) {
  recorder *r = listen();
  net_device *dev = add("held");
  // The test frees this device itself, after the wait, so TearDown must not see it.
  std::erase(registered_, dev);
  dev_hold(dev);
  drop_ref_dev = dev;
  // Three seconds of simulated time, moved forward by the msleep calls inside the wait. Without a
  // drop set here the wait would not end, as nothing else gives the reference back.
  drop_ref_at = jiffies + 3 * HZ;
  unregister_netdev(dev);  // runs the todo list, which sleeps until the drop
  EXPECT_EQ(drop_ref_dev, nullptr);
  // One at unregistration, then one per second while the reference stayed.
  int again = r->count(NETDEV_UNREGISTER) - 1;
  EXPECT_GE(again, 2);
  EXPECT_LE(again, 3);
  // The final event goes out once more than the rebroadcasts: with two rebroadcasts there are
  // three.
  EXPECT_EQ(r->count(NETDEV_UNREGISTER_FINAL), again + 1);
  EXPECT_EQ(log_text().find("waiting for"), std::string::npos);
  EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
  free_netdev(dev);

  // Held past 10 seconds: reported once.
  dev = add("held2");
  std::erase(registered_, dev);
  dev_hold(dev);
  drop_ref_dev = dev;
  // Past the ten-second mark but only just, so the wait ends soon after the message. The usage
  // count of 1 in it is the reference taken by dev_hold above.
  drop_ref_at = jiffies + 12 * HZ;
  unregister_netdev(dev);
  EXPECT_NE(log_text().find("unregister_netdevice: waiting for held2 to become free. Usage count = 1\n"),
            std::string::npos);
  free_netdev(dev);
}

TEST_F(NetDev, BatchUnregistrationClosesAndUnlistsEveryDevice) {
  net_device *a = add("ba");
  net_device *b = add("bb");
  recorder *r = listen();
  rtnl_lock();
  // One device is up and the other stays down. That is why the counts below differ: one stop and
  // one NETDEV_DOWN, but two of each unregister event.
  EXPECT_EQ(dev_open(a), 0);
  LIST_HEAD(batch);
  unregister_netdevice_queue(a, &batch);
  unregister_netdevice_queue(b, &batch);
  unregister_netdevice_many(&batch);
  EXPECT_TRUE(list_empty(&batch));
  rtnl_unlock();
  std::erase(registered_, a);
  std::erase(registered_, b);
  EXPECT_EQ(priv(a)->stops, 1);
  EXPECT_EQ(r->count(NETDEV_DOWN), 1);
  EXPECT_EQ(r->count(NETDEV_UNREGISTER), 2);
  EXPECT_EQ(r->count(NETDEV_UNREGISTER_FINAL), 2);
  EXPECT_EQ(init_net.dev_unreg_count, 0u);
  free_netdev(a);
  free_netdev(b);
}

// ---- Notifier chain ------------------------------------------------------------------------------

TEST_F(NetDev, NewNotifierIsReplayedAndRolledBackWhenItRefuses) {
  net_device *a = add("na");
  add("nb");
  add("nc");
  rtnl_lock();
  ASSERT_EQ(dev_open(a), 0);
  rtnl_unlock();

  recorder late;
  late.refuse_event = NETDEV_REGISTER;
  // "na" and "nb" are accepted and "nc" is refused.
  late.refuse_after = 2;  // the third device
  EXPECT_EQ(register_netdevice_notifier(&late.nb), -EPERM);
  using ev = std::pair<unsigned long, std::string>;
  // The replay sends NETDEV_UP after the registration of a device that is up, which is just "na".
  // The rollback then takes back what was accepted, in the same device order, with the two down
  // events for "na" first. "nc" gets no NETDEV_UNREGISTER, because its registration was the one
  // refused.
  std::vector<ev> want = {{NETDEV_REGISTER, "na"},       {NETDEV_UP, "na"},   {NETDEV_REGISTER, "nb"},
                          {NETDEV_REGISTER, "nc"},       {NETDEV_GOING_DOWN, "na"}, {NETDEV_DOWN, "na"},
                          {NETDEV_UNREGISTER, "na"},     {NETDEV_UNREGISTER, "nb"}};
  EXPECT_EQ(late.events, want);
  // It was not added: nothing more reaches it, and removing it fails.
  late.events.clear();
  rtnl_lock();
  netdev_state_change(a);
  rtnl_unlock();
  EXPECT_TRUE(late.events.empty());
  EXPECT_EQ(unregister_netdevice_notifier(&late.nb), -ENOENT);

  recorder *r = listen();
  EXPECT_EQ(r->count(NETDEV_REGISTER), 3);
  // Leaving the chain tells a notifier every device went away.
  recorder leaving;
  ASSERT_EQ(register_netdevice_notifier(&leaving.nb), 0);
  // Drops the replayed registrations, so the list compared below holds just what leaving the chain
  // sends.
  leaving.events.clear();
  EXPECT_EQ(unregister_netdevice_notifier(&leaving.nb), 0);
  std::vector<ev> gone = {{NETDEV_GOING_DOWN, "na"}, {NETDEV_DOWN, "na"}, {NETDEV_UNREGISTER, "na"},
                          {NETDEV_UNREGISTER, "nb"}, {NETDEV_UNREGISTER, "nc"}};
  EXPECT_EQ(leaving.events, gone);
  rtnl_lock();
  // Entry 1 is "nb", which was never opened. State changes are announced for devices that are up,
  // so the count moves with "na" alone.
  netdev_state_change(registered_[1]);  // down: nothing
  EXPECT_EQ(r->count(NETDEV_CHANGE), 0);
  netdev_state_change(a);
  EXPECT_EQ(r->count(NETDEV_CHANGE), 1);
  rtnl_unlock();
}

TEST_F(NetDev, RtnlAssertionIsReportedAndCarriesOn) {
  net_device *dev = add("nolock");
  // Called without the RTNL lock on purpose. The missing lock is written to the log and the lookup
  // still answers. TearDown expects no warnings, so this report must not go through the warning
  // counter.
  EXPECT_EQ(__dev_getfirstbyhwtype(&init_net, ARPHRD_ETHER), dev);
  EXPECT_NE(log_text().find("RTNL: assertion failed at net/core/dev ("), std::string::npos);
}

// ---- Names ------------------------------------------------------------------------------------

TEST_F(NetDev, NameTemplatesAndValidity) {
  add("eth0");
  add("eth2");
  struct row {
    const char *name;
    int result;
    const char *registered_as;
  };
  // The template takes the lowest free unit: eth0 and eth2 exist, so it becomes eth1. The
  // 15-letter name fits exactly, as a name has 16 bytes with its terminating zero. Rows share one
  // namespace, so a device registered by one row is still there for the rows after it.
  const row rows[] = {
      {"eth%d", 0, "eth1"},
      {"a%db%d", -EINVAL, nullptr},
      {"e%s", -EINVAL, nullptr},
      {"eth%", -EINVAL, nullptr},
      {"a/b", -EINVAL, nullptr},
      {"a:b", -EINVAL, nullptr},
      {"a b", -EINVAL, nullptr},
      {"..", -EINVAL, nullptr},
      {".", -EINVAL, nullptr},
      {"", -EINVAL, nullptr},
      {"eth0", -EEXIST, nullptr},
      {"abcdefghijklmno", 0, "abcdefghijklmno"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    net_device *dev = add(r.name, r.result);
    if (r.registered_as) {
      ASSERT_NE(dev, nullptr);
      EXPECT_STREQ(dev->name, r.registered_as);
    }
  }
  EXPECT_FALSE(dev_valid_name("abcdefghijklmnop"));  // 16 characters
  EXPECT_TRUE(dev_valid_name("abcdefghijklmno"));
}

TEST_F(NetDev, TemplateWhoseNextUnitDoesNotFitIsInUse) {
  char name[IFNAMSIZ];
  // The stem has 13 letters, so units 0 to 99 give names of at most 15 characters, the longest
  // that fit. Unit 100 would need 16 and is cut to the name of unit 10.
  for (int i = 0; i < 100; i++) {
    snprintf(name, sizeof(name), "abcdefghijklm%d", i);
    add(name);
  }
  // Unit 100 formats as abcdefghijklm10, which is taken.
  add("abcdefghijklm%d", -ENFILE);
}

TEST_F(NetDev, RenameRulesAndRollback) {
  net_device *dev = add("rn0");
  recorder *r = listen();
  rtnl_lock();
  EXPECT_EQ(dev_change_name(dev, "rn0"), 0);
  // Renaming to the current name succeeds early, without telling anyone.
  EXPECT_EQ(r->count(NETDEV_CHANGENAME), 0);
  EXPECT_EQ(dev_change_name(dev, "wan"), 0);
  EXPECT_STREQ(dev->name, "wan");
  EXPECT_STREQ(dev_name(&dev->dev), "wan");
  EXPECT_EQ(dev->name_assign_type, NET_NAME_RENAMED);
  EXPECT_EQ(__dev_get_by_name(&init_net, "wan"), dev);
  EXPECT_EQ(__dev_get_by_name(&init_net, "rn0"), nullptr);
  EXPECT_NE(log_text().find("wan: renamed from rn0\n"), std::string::npos);

  // A refusing notifier gets the old name back.
  r->refuse_event = NETDEV_CHANGENAME;
  EXPECT_EQ(dev_change_name(dev, "lan"), -EPERM);
  EXPECT_STREQ(dev->name, "wan");
  EXPECT_STREQ(dev_name(&dev->dev), "wan");
  EXPECT_EQ(__dev_get_by_name(&init_net, "wan"), dev);
  EXPECT_EQ(__dev_get_by_name(&init_net, "lan"), nullptr);
  EXPECT_NE(log_text().find("wan: name change rollback failed: -1\n"), std::string::npos);
  r->refuse_event = 0;

  ASSERT_EQ(dev_open(dev), 0);
  // A device that is up keeps its name, even though the notifier would now agree.
  EXPECT_EQ(dev_change_name(dev, "lan"), -EBUSY);
  char buf[IFNAMSIZ];
  EXPECT_EQ(netdev_get_name(&init_net, buf, dev->ifindex), 0);
  EXPECT_STREQ(buf, "wan");
  EXPECT_EQ(netdev_get_name(&init_net, buf, 999999), -ENODEV);

  char alias[256];
  // The buffer has no terminating zero; the length argument alone says where the alias ends. A
  // length of 255 leaves room for the zero in 256 bytes, and 256 does not.
  memset(alias, 'a', sizeof(alias));
  EXPECT_EQ(dev_set_alias(dev, alias, 255), 255);
  EXPECT_EQ(strlen(dev->ifalias), 255u);
  EXPECT_EQ(dev_set_alias(dev, alias, 256), -EINVAL);
  rtnl_unlock();
}

// ---- Flags, counters, MTU, statistics ------------------------------------------------------------

TEST_F(NetDev, OpenFailureAndFlagChangesCountPromiscuityOnce) {
  net_device *dev = add("fl0");
  recorder *r = listen();
  rtnl_lock();
  // The driver refuses to open, so the device must end up down again, with no NETDEV_UP sent. The
  // result is set back to 0 below for the rest of the test.
  priv(dev)->open_result = -EIO;
  EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), -EIO);
  EXPECT_FALSE(dev->flags & IFF_UP);
  EXPECT_FALSE(netif_running(dev));
  EXPECT_EQ(r->count(NETDEV_UP), 0);
  priv(dev)->open_result = 0;

  EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP | IFF_PROMISC), 0);
  // The same request twice. The user's wish for promiscuous mode is remembered, so the second call
  // must not raise the counter to 2.
  EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP | IFF_PROMISC), 0);
  EXPECT_EQ(dev->promiscuity, 1u);
  EXPECT_TRUE(dev->flags & IFF_PROMISC);
  EXPECT_TRUE(dev_get_flags(dev) & IFF_PROMISC);
  EXPECT_EQ(r->count(NETDEV_UP), 1);
  EXPECT_NE(log_text().find("device fl0 entered promiscuous mode\n"), std::string::npos);
  // Flags outside the changeable mask stay as the device has them.
  EXPECT_EQ(dev_change_flags(dev, IFF_UP | IFF_PROMISC | IFF_LOOPBACK | IFF_NOARP), 0);
  EXPECT_FALSE(dev->flags & IFF_LOOPBACK);
  EXPECT_TRUE(dev->flags & IFF_NOARP);
  EXPECT_TRUE(dev->flags & IFF_BROADCAST);
  EXPECT_EQ(r->count(NETDEV_CHANGE), 1);

  EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
  EXPECT_FALSE(dev->flags & IFF_PROMISC);
  // The highest value the counter can hold. One more would wrap it to 0, which means "not
  // promiscuous", so the call fails and the counter keeps its value.
  dev->promiscuity = ~0u;
  EXPECT_EQ(dev_set_promiscuity(dev, 1), -EOVERFLOW);
  EXPECT_EQ(dev->promiscuity, ~0u);
  EXPECT_NE(log_text().find("fl0: promiscuity touches roof"), std::string::npos);
  // Written by hand to get away from the limit tested above. The unicast check further down
  // compares with the value it finds and not with a fixed number.
  dev->promiscuity = 1;
  EXPECT_EQ(dev_set_allmulti(dev, 1), 0);
  EXPECT_TRUE(dev->flags & IFF_ALLMULTI);
  EXPECT_EQ(dev_set_allmulti(dev, -1), 0);
  EXPECT_FALSE(dev->flags & IFF_ALLMULTI);

  // A secondary unicast address without a unicast filter takes promiscuity once.
  unsigned int before = dev->promiscuity;
  // The low bit of the first byte is clear, so this is a unicast address. The fake driver does not
  // claim that it can filter those, and the core falls back to promiscuous mode.
  const unsigned char uc[6] = {0x02, 0, 0, 0, 0, 9};
  EXPECT_EQ(dev_uc_add(dev, uc), 0);
  EXPECT_EQ(dev->promiscuity, before + 1);
  EXPECT_EQ(dev_uc_del(dev, uc), 0);
  EXPECT_EQ(dev->promiscuity, before);

  dev_close(dev);
  EXPECT_EQ(r->count(NETDEV_GOING_DOWN), 1);
  EXPECT_EQ(r->count(NETDEV_DOWN), 1);
  rtnl_unlock();
}

TEST_F(NetDev, MtuChecksAndARefusedChangeIsRolledBack) {
  net_device *dev = add("mtu0");
  recorder *r = listen();
  rtnl_lock();
  // One below and one above the Ethernet limits of 68 and 1500 that ether_setup gives the device.
  EXPECT_EQ(dev_set_mtu(dev, 67), -EINVAL);
  EXPECT_EQ(dev_set_mtu(dev, 1501), -EINVAL);
  EXPECT_EQ(dev_set_mtu(dev, 1400), 0);
  EXPECT_EQ(dev->mtu, 1400u);
  r->refuse_event = NETDEV_CHANGEMTU;
  // The new value is in place when the notifier refuses, so the core sets 1400 back and announces
  // that too. The recorder refuses the second announcement as well, but the restored value stands.
  EXPECT_EQ(dev_set_mtu(dev, 1300), -EPERM);
  EXPECT_EQ(dev->mtu, 1400u);
  EXPECT_EQ(r->count(NETDEV_CHANGEMTU), 3);  // 1400, refused 1300, 1400 again
  dev->max_mtu = 0;                          // unlimited
  r->refuse_event = 0;
  EXPECT_EQ(dev_set_mtu(dev, 9000), 0);
  rtnl_unlock();
}

TEST_F(NetDev, DetachStopsQueuesAndAttachArmsTheWatchdog) {
  net_device *dev = alloc("wd0");
  // Changed between allocation and registration, which is why this test does not use add().
  dev->netdev_ops = &watchdog_ops;
  rtnl_lock();
  ASSERT_EQ(register_netdevice(dev), 0);
  registered_.push_back(dev);
  ASSERT_EQ(dev_open(dev), 0);
  EXPECT_EQ(dev->watchdog_timeo, 5 * HZ);
  EXPECT_TRUE(timer_pending(&dev->watchdog_timer)) << "activation arms the watchdog";
  // Read while the watchdog is armed, so the number includes the reference its timer holds. After
  // dev_close it must be one lower.
  int refs = netdev_refcnt_read(dev);
  netif_device_detach(dev);
  EXPECT_FALSE(netif_device_present(dev));
  EXPECT_TRUE(test_bit(__QUEUE_STATE_DRV_XOFF, &dev->_tx[0].state));
  // An interface that is already up answers 0 at once, before it matters that the device is
  // detached.
  EXPECT_EQ(dev_open(dev), 0);  // already up
  netif_device_attach(dev);
  EXPECT_TRUE(netif_device_present(dev));
  EXPECT_FALSE(test_bit(__QUEUE_STATE_DRV_XOFF, &dev->_tx[0].state));
  EXPECT_TRUE(timer_pending(&dev->watchdog_timer));
  EXPECT_EQ(netdev_refcnt_read(dev), refs) << "re-arming a pending watchdog takes no second reference";
  // Closing takes the watchdog down with its reference.
  dev_close(dev);
  EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
  EXPECT_EQ(netdev_refcnt_read(dev), refs - 1);
  rtnl_unlock();
}

TEST_F(NetDev, FeatureUpdatesFixDependenciesAndReportRefusals) {
  net_device *dev = alloc("ft0");
  dev->netdev_ops = &features_ops;
  // What the user may switch. It has to be set before registration, which works out the first
  // feature set from it.
  dev->hw_features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO;
  rtnl_lock();
  ASSERT_EQ(register_netdevice(dev), 0);
  registered_.push_back(dev);
  rtnl_unlock();
  recorder *r = listen();
  rtnl_lock();
  // Segmentation offload needs scatter-gather. Without it the core takes NETIF_F_TSO out again and
  // keeps the checksum bit, so the set changes and one event goes out. Once NETIF_F_SG is wanted
  // too, NETIF_F_TSO comes through.
  dev->wanted_features = NETIF_F_TSO | NETIF_F_IP_CSUM;  // without scatter-gather
  netdev_update_features(dev);
  EXPECT_FALSE(dev->features & NETIF_F_TSO);
  EXPECT_TRUE(dev->features & NETIF_F_IP_CSUM);
  EXPECT_EQ(r->count(NETDEV_FEAT_CHANGE), 1);
  dev->wanted_features |= NETIF_F_SG;
  netdev_update_features(dev);
  EXPECT_TRUE(dev->features & NETIF_F_TSO);
  set_features_result = -EIO;
  dev->wanted_features &= ~NETIF_F_TSO;
  // The driver's -EIO goes to the log and the caller gets -1. The device keeps the features it
  // had, which is why NETIF_F_TSO is still set although it is no longer wanted.
  EXPECT_EQ(__netdev_update_features(dev), -1);
  EXPECT_TRUE(dev->features & NETIF_F_TSO);
  EXPECT_NE(log_text().find("set_features() failed (-5); wanted "), std::string::npos);
  // Other devices with these operations would inherit the failure otherwise.
  set_features_result = 0;
  // The set so far has NETIF_F_SG, and the device added to it brings that and NETIF_F_HW_CSUM. The
  // mask allows the checksum bit, so it joins the result.
  EXPECT_EQ(netdev_increment_features(NETIF_F_SG, NETIF_F_HW_CSUM | NETIF_F_SG, NETIF_F_HW_CSUM),
            NETIF_F_SG | NETIF_F_HW_CSUM);
  rtnl_unlock();
}

TEST_F(NetDev, StatisticsAddTheCoreCounters) {
  net_device *dev = alloc("st0");
  dev->netdev_ops = &stats_ops;
  priv(dev)->legacy.rx_packets = 7;
  priv(dev)->legacy.tx_compressed = 9;
  atomic_set(&dev->rx_nohandler, 4);
  // The driver's own record has 0 drops, so the 2 in the result comes entirely from the core
  // counter. The device was never registered and can be freed directly.
  atomic_set(&dev->rx_dropped, 2);
  rtnl_link_stats64 s;
  dev_get_stats(dev, &s);
  EXPECT_EQ(s.rx_packets, 7u);
  EXPECT_EQ(s.tx_compressed, 9u);
  EXPECT_EQ(s.rx_nohandler, 4u);
  EXPECT_EQ(s.rx_dropped, 2u);
  free_netdev(dev);
}

// ---- Upper and lower links --------------------------------------------------------------------

TEST_F(NetDev, LinkRulesSysfsLinksAndRename) {
  net_device *port = add("lp0");
  net_device *br = add("br0");
  net_device *other = add("br1");
  recorder *r = listen();
  rtnl_lock();
  EXPECT_EQ(netdev_upper_dev_link(port, port), -EBUSY);
  ASSERT_EQ(netdev_master_upper_dev_link(port, br, nullptr, nullptr), 0);
  // The bridge already sits above the port, so putting the port above the bridge would close a
  // circle.
  EXPECT_EQ(netdev_upper_dev_link(br, port), -EBUSY);  // a loop
  // The master link made above already joins this pair, so a plain link between them counts as a
  // duplicate. A different master gives -EBUSY instead, as a device has room for one.
  EXPECT_EQ(netdev_upper_dev_link(port, br), -EEXIST);
  EXPECT_EQ(netdev_master_upper_dev_link(port, other, nullptr, nullptr), -EBUSY);
  // The four refused requests sent no event; the count comes from the one link that was made.
  EXPECT_EQ(r->count(NETDEV_CHANGEUPPER), 1);

  EXPECT_EQ(netdev_master_upper_dev_get(port), br);
  EXPECT_TRUE(netdev_has_upper_dev(port, br));
  EXPECT_EQ(dev_get_nest_level(br), 1);
  EXPECT_STREQ(link_target_name(port, "upper_br0"), "br0");
  EXPECT_STREQ(link_target_name(port, "master"), "br0");
  EXPECT_STREQ(link_target_name(br, "lower_lp0"), "lp0");

  // The rename has to reach the link in the other device's directory, where the port's name is
  // part of the link name.
  EXPECT_EQ(dev_change_name(port, "lan1"), 0);
  EXPECT_EQ(link_target_name(br, "lower_lp0"), nullptr);
  EXPECT_STREQ(link_target_name(br, "lower_lan1"), "lan1");

  // A refused CHANGEUPPER undoes the link.
  r->refuse_event = NETDEV_CHANGEUPPER;
  EXPECT_EQ(netdev_upper_dev_link(other, br), -EPERM);
  EXPECT_FALSE(netdev_has_upper_dev(other, br));
  EXPECT_EQ(link_target_name(other, "upper_br0"), nullptr);
  r->refuse_event = 0;

  netdev_upper_dev_unlink(port, br);
  EXPECT_EQ(netdev_master_upper_dev_get(port), nullptr);
  // Links of the device model itself are still in the table while the devices are registered, so
  // it cannot simply be empty here. rfind with position 0 returns 0 only when the name begins with
  // the prefix.
  for (auto &l : links)
    for (const char *prefix : {"upper_", "lower_", "master"})
      EXPECT_NE(l.first.second.rfind(prefix, 0), 0u) << kobject_name(l.first.first) << "/" << l.first.second;
  rtnl_unlock();
}

TEST_F(NetDev, UpperAddressMaskDecidesForeignFrames) {
  net_device *port = add("mp0");
  net_device *br = add("mbr0");
  // Written straight into the device before the link exists, so the mask is first worked out when
  // the two are joined.
  br->dev_addr[5] = 0x57;
  rtnl_lock();
  ASSERT_EQ(netdev_master_upper_dev_link(port, br, nullptr, nullptr), 0);
  // The mask has the bits in which the upper address differs from the port's: 0x55 ^ 0x57 = 0x02
  // in the last byte, the rest equal.
  const unsigned char want[6] = {0, 0, 0, 0, 0, 0x02};
  EXPECT_EQ(memcmp(port->upper_addr_mask, want, 6), 0);

  struct row {
    const unsigned char *frame;
    size_t len;
    bool foreign;
  };
  // Both frames are for another host as the port sees it. A last byte of 0x57 differs from 0x55
  // just in the mask bit 0x02 and may be meant for the bridge. A last byte of 0x59 differs by
  // 0x0c, outside the mask, so it cannot be, and the frame is foreign.
  const row rows[] = {{frame_bridge_57, sizeof(frame_bridge_57), false},
                      {frame_other_59, sizeof(frame_other_59), true}};
  for (const row &rw : rows) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_put_data(skb, rw.frame, static_cast<unsigned int>(rw.len));
    eth_type_trans(skb, port);
    EXPECT_EQ(skb->pkt_type, PACKET_OTHERHOST);
    EXPECT_EQ(skb->foreign_dst, rw.foreign);
    kfree_skb(skb);
  }
  // An address change of the upper device recomputes the mask below it.
  sockaddr sa = {.sa_family = ARPHRD_ETHER, .sa_data = {}};
  memcpy(sa.sa_data, port_addr, 6);
  // The fifth byte becomes 0x40 against the port's 0x44, which gives 0x04. The last byte is now
  // 0x55 on both, so the old 0x02 must disappear.
  sa.sa_data[4] = 0x40;
  ASSERT_EQ(dev_set_mac_address(br, &sa), 0);
  const unsigned char want2[6] = {0, 0, 0, 0, 0x04, 0};
  EXPECT_EQ(memcmp(port->upper_addr_mask, want2, 6), 0);
  netdev_upper_dev_unlink(port, br);
  EXPECT_EQ(memcmp(port->upper_addr_mask, "\0\0\0\0\0\0", 6), 0);
  rtnl_unlock();
}

// ---- Ethernet ----------------------------------------------------------------------------------

TEST_F(NetDev, EthTypeTransClassifiesScapyFrames) {
  net_device *dev = alloc("cls0");
  // Classification needs just the address, so the device is not registered.
  memcpy(dev->dev_addr, port_addr, 6);
  struct row {
    const char *what;
    const unsigned char *frame;
    size_t len;
    u8 pkt_type;
    bool foreign;
    u16 proto;
  };
  // Values from 0x0600 up are an EtherType. 0x05ff is one below and is read as an 802.3 length;
  // then the first two payload bytes decide: ff ff means raw 802.3, anything else 802.2.
  const row rows[] = {
      {"broadcast", frame_broadcast, sizeof(frame_broadcast), PACKET_BROADCAST, false, 0x0800},
      {"01:00:5e:00:00:01", frame_all_hosts, sizeof(frame_all_hosts), PACKET_MULTICAST, false, 0x0800},
      {"own address", frame_own, sizeof(frame_own), PACKET_HOST, false, 0x0800},
      {"other host", frame_other_host, sizeof(frame_other_host), PACKET_OTHERHOST, true, 0x0800},
      {"0x05ff ff ff", frame_raw_8023, sizeof(frame_raw_8023), PACKET_HOST, false, ETH_P_802_3},
      {"0x05ff aa aa", frame_llc_8022, sizeof(frame_llc_8022), PACKET_HOST, false, ETH_P_802_2},
      {"0x0600", frame_type_0600, sizeof(frame_type_0600), PACKET_HOST, false, 0x0600},
  };
  EXPECT_EQ(frame_broadcast_type, 0x0800u);
  EXPECT_EQ(frame_type_0600_type, 0x0600u);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_put_data(skb, r.frame, static_cast<unsigned int>(r.len));
    EXPECT_EQ(ntohs(eth_type_trans(skb, dev)), r.proto);
    EXPECT_EQ(skb->pkt_type, r.pkt_type);
    EXPECT_EQ(skb->foreign_dst, r.foreign);
    // The header has been pulled, so the data begins at the payload, while the MAC header offset
    // still points at the 14 bytes in front of it.
    EXPECT_EQ(skb->len, r.len - ETH_HLEN);
    EXPECT_EQ(skb->dev, dev);
    EXPECT_EQ(skb_mac_header(skb) + ETH_HLEN, skb->data);
    kfree_skb(skb);
  }

  // A 10-byte runt: nothing pulled, nothing read past its end (the missing
  // type bytes count as zero, an 802.3 length without payload).
  skbuff *skb = alloc_skb(16, GFP_KERNEL);
  memset(skb->data, 0xee, 16);  // bytes past the frame that must not count
  // Overwrites the first 10 bytes and leaves 0xee in the other 6. Code reading the type at offset
  // 12 regardless of the length would find 0xeeee, an EtherType, and not the 802.2 expected below.
  skb_put_data(skb, frame_runt, sizeof(frame_runt));
  EXPECT_EQ(ntohs(eth_type_trans(skb, dev)), ETH_P_802_2);
  EXPECT_EQ(skb->len, 10u);
  EXPECT_EQ(skb->pkt_type, PACKET_HOST);
  kfree_skb(skb);
  free_netdev(dev);
}

TEST_F(NetDev, EthernetHeadersAndAddressChanges) {
  net_device *dev = alloc("hdr0");
  memcpy(dev->dev_addr, port_addr, 6);
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  // The headers are pushed in front of the data. Three of 14 bytes take 42 of the 48 reserved
  // here.
  skb_reserve(skb, 48);
  const unsigned char dst[6] = {2, 1, 1, 1, 1, 1};
  // For 802.2 the field after the addresses holds the payload length and not a type: 100 is
  // 0x0064. With no source given, the device's own address is used.
  EXPECT_EQ(eth_header(skb, dev, ETH_P_802_2, dst, nullptr, 100), 14);
  EXPECT_EQ(skb->data[12], 0x00);
  EXPECT_EQ(skb->data[13], 0x64);
  EXPECT_EQ(memcmp(skb->data + 6, port_addr, 6), 0);
  // Without a destination the header is incomplete. The negative length tells the caller that the
  // address still has to be resolved.
  EXPECT_EQ(eth_header(skb, dev, 0x0800, nullptr, nullptr, 0), -14);
  dev->flags |= IFF_NOARP;
  // A device without ARP has nothing to resolve, so the header counts as complete with a
  // destination of zeros.
  EXPECT_EQ(eth_header(skb, dev, 0x0800, nullptr, nullptr, 0), 14);
  EXPECT_EQ(memcmp(skb->data, "\0\0\0\0\0\0", 6), 0);
  kfree_skb(skb);

  sockaddr sa = {.sa_family = ARPHRD_ETHER, .sa_data = {1, 2, 3, 4, 5, 6}};
  // The first byte is 1, which has the multicast bit set, so it cannot be a device address.
  // Changing it to 2 further down makes it a valid one.
  EXPECT_EQ(eth_mac_addr(dev, &sa), -EADDRNOTAVAIL);
  // Marks the device as running without opening it, since it is not even registered. The address
  // is refused while it runs and accepted once the bit is cleared.
  set_bit(__LINK_STATE_START, &dev->state);
  sa.sa_data[0] = 2;
  EXPECT_EQ(eth_mac_addr(dev, &sa), -EBUSY);
  clear_bit(__LINK_STATE_START, &dev->state);
  EXPECT_EQ(eth_mac_addr(dev, &sa), 0);
  EXPECT_EQ(dev->dev_addr[0], 2);
  // Shorter than the 14-byte header, so the whole length comes back and nothing is dissected.
  EXPECT_EQ(eth_get_headlen(frame_own, 10), 10u);
  char buf[4096];
  // Twelve hex digits, five colons and the newline.
  EXPECT_EQ(sysfs_format_mac(buf, port_addr, 6), 18);
  EXPECT_STREQ(buf, "00:11:22:33:44:55\n");
  free_netdev(dev);
}

TEST_F(NetDev, EthernetGroStopsNestingAtItsLimitAndSplitsFlows) {
  // Sixteen Ethernet headers, each announcing another Ethernet frame, then IPv4.
  unsigned char frame[16 * ETH_HLEN + 20] = {};
  // 0x6558 is the EtherType for Ethernet inside Ethernet, so each header leads back into the same
  // handler. The last header is changed to 0x0800 after the loop.
  for (int i = 0; i < 16; i++) {
    memcpy(frame + i * ETH_HLEN, port_addr, 6);
    frame[i * ETH_HLEN + 12] = 0x65;
    frame[i * ETH_HLEN + 13] = 0x58;
  }
  frame[15 * ETH_HLEN + 12] = 0x08;
  frame[15 * ETH_HLEN + 13] = 0x00;

  skbuff *held = alloc_skb(sizeof(frame), GFP_KERNEL);
  skb_put_data(held, frame, sizeof(frame));
  // Byte 19 of the frame, the last byte of the second destination address. The first headers
  // match, so the flow is still taken to be the same after one level.
  held->data[ETH_HLEN + 5] = 0x99;  // differs in the second header only
  memset(held->cb, 0, sizeof(held->cb));
  NAPI_GRO_CB(held)->same_flow = 1;
  held->next = nullptr;

  skbuff *skb = alloc_skb(sizeof(frame), GFP_KERNEL);
  skb_put_data(skb, frame, sizeof(frame));
  memset(skb->cb, 0, sizeof(skb->cb));
  skbuff *head = held;
  // The direct call takes the first header and each nested call one more. Fourteen nested calls
  // run and bring the offset to 15 * 14 = 210. The fifteenth is refused at the limit, which sets
  // flush and leaves the last header unread.
  EXPECT_EQ(eth_gro_receive(&head, skb), nullptr);
  EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 1);
  EXPECT_EQ(NAPI_GRO_CB(skb)->recursion_counter, 15);
  EXPECT_EQ(NAPI_GRO_CB(skb)->data_offset, 15 * ETH_HLEN);
  EXPECT_EQ(NAPI_GRO_CB(held)->same_flow, 0);  // cleared at the second level

  // An EtherType without GRO handlers ends the walk at once.
  memset(skb->cb, 0, sizeof(skb->cb));
  // Starts at the innermost header, the one with 0x0800. The suite registered a handler for
  // Ethernet in Ethernet alone, so the lookup fails, the offset stays where it is, and completing
  // the packet at this header fails for the same reason.
  NAPI_GRO_CB(skb)->data_offset = 15 * ETH_HLEN;
  head = nullptr;
  EXPECT_EQ(eth_gro_receive(&head, skb), nullptr);
  EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 1);
  EXPECT_EQ(NAPI_GRO_CB(skb)->data_offset, 15 * ETH_HLEN);
  EXPECT_EQ(eth_gro_complete(skb, 15 * ETH_HLEN), -ENOSYS);
  kfree_skb(held);
  kfree_skb(skb);
}

// ---- Hardware-address lists -----------------------------------------------------------------

TEST_F(NetDev, AddressListsCountHoldersAndSync) {
  net_device *dev = add("al0");
  net_device *vlan = add("al0.5");
  const unsigned char mc[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
  rtnl_lock();
  // The entry's count runs 1, 2, and back to 1 with the delete. The first global add raises it to
  // 2 and the second leaves it there. The global delete and the plain one then take it to 0, and
  // the entry goes.
  EXPECT_EQ(dev_mc_add(dev, mc), 0);
  EXPECT_EQ(dev_mc_add(dev, mc), 0);
  EXPECT_EQ(dev_mc_del(dev, mc), 0);
  ASSERT_EQ(dev->mc.count, 1);
  EXPECT_EQ(list_first_entry(&dev->mc.list, netdev_hw_addr, list)->refcount, 1);
  EXPECT_EQ(dev_mc_del_global(dev, mc), -ENOENT);  // added without a global hold
  EXPECT_EQ(dev_mc_add_global(dev, mc), 0);
  EXPECT_EQ(dev_mc_add_global(dev, mc), 0);         // counts once
  EXPECT_EQ(list_first_entry(&dev->mc.list, netdev_hw_addr, list)->refcount, 2);
  EXPECT_EQ(dev_mc_del_global(dev, mc), 0);
  EXPECT_EQ(dev_mc_del(dev, mc), 0);
  EXPECT_EQ(dev->mc.count, 0);
  EXPECT_EQ(dev_mc_add_excl(dev, mc), 0);
  EXPECT_EQ(dev_mc_add_excl(dev, mc), -EEXIST);

  // /proc/net/dev_mcast shows the entry.
  host::seq_buffer b = {};
  dev_mc_seq_show_all(host::seq_open(&b));
  char line[80];
  // The two ones are the reference count and the global flag. An exclusive add counts as global,
  // which is why the delete below it has to be the global one.
  snprintf(line, sizeof(line), "%-4d %-15s %-5d %-5d 01005e000005\n", dev->ifindex, "al0", 1, 1);
  EXPECT_STREQ(b.buf, line);
  EXPECT_EQ(dev_mc_del_global(dev, mc), 0);

  // A VLAN's entry reaches the lower device and leaves on the sync after its removal.
  const unsigned char vmc[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07};
  EXPECT_EQ(dev_mc_add(vlan, vmc), 0);
  // The lower device now has the address and the VLAN's entry carries a second hold for the sync.
  // The delete that follows removes just the VLAN's own hold; the next sync sees that nobody else
  // wants the address and drops it on both sides.
  EXPECT_EQ(dev_mc_sync(dev, vlan), 0);
  EXPECT_EQ(dev->mc.count, 1);
  EXPECT_EQ(dev_mc_del(vlan, vmc), 0);
  EXPECT_EQ(vlan->mc.count, 1);  // the sync still holds it
  EXPECT_EQ(dev_mc_sync(dev, vlan), 0);
  EXPECT_EQ(dev->mc.count, 0);
  EXPECT_EQ(vlan->mc.count, 0);

  // The current address cannot go while only it holds itself.
  unsigned char cur[6];
  // Copied, because the address is also an entry in the list being changed.
  memcpy(cur, dev->dev_addr, 6);
  // The entry has one hold, the device's own, and giving that up would leave the device without
  // its address. An extra add makes two, and the delete then takes back that extra one.
  EXPECT_EQ(dev_addr_del(dev, cur, NETDEV_HW_ADDR_T_LAN), -ENOENT);
  EXPECT_EQ(dev_addr_add(dev, cur, NETDEV_HW_ADDR_T_LAN), 0);
  EXPECT_EQ(dev_addr_del(dev, cur, NETDEV_HW_ADDR_T_LAN), 0);
  EXPECT_EQ(dev->dev_addrs.count, 1);
  // Addresses longer than 32 bytes, and syncs between unequal lengths, are refused.
  const unsigned char big[33] = {1};
  // Faked for the two refusals and put back before teardown works with the device's lists again.
  vlan->addr_len = 33;
  EXPECT_EQ(dev_mc_add(vlan, big), -EINVAL);
  EXPECT_EQ(dev_mc_sync(dev, vlan), -EINVAL);
  vlan->addr_len = 6;
  rtnl_unlock();
}

// An address parsed with its scope: a device's name gives its index.
TEST_F(NetDev, SocketAddressWithScopeFromText) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  net_device *dev = add("scope0");
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(inet_pton_with_scope(&init_net, 10, "fe80::1%scope0", nullptr, &ss), 0);
  sockaddr_in6 by_name;
  memcpy(&by_name, &ss, sizeof(by_name));
  EXPECT_EQ(by_name.sin6_scope_id, static_cast<u32>(dev->ifindex));
  // With family 0 the text itself decides between IPv4 and IPv6. The scope here is a number, which
  // is used as it stands, without a device behind it.
  ASSERT_EQ(inet_pton_with_scope(&init_net, 0, "fe80::1%2", "80", &ss), 0);
  sockaddr_in6 sin6;
  memcpy(&sin6, &ss, sizeof(sin6));
  EXPECT_EQ(sin6.sin6_family, AF_INET6);
  EXPECT_EQ(sin6.sin6_scope_id, 2u);
  EXPECT_EQ(ntohs(sin6.sin6_port), 80);
  EXPECT_EQ(sin6.sin6_addr[0], 0xfe);
  EXPECT_EQ(sin6.sin6_addr[15], 1);

  // The port text may be hexadecimal: 0x50 is 80.
  ASSERT_EQ(inet_pton_with_scope(&init_net, 0, "10.0.0.1", "0x50", &ss), 0);
  sockaddr_in sin;
  memcpy(&sin, &ss, sizeof(sin));
  EXPECT_EQ(sin.sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin.sin_port), 80);

  // A pattern in every byte, so that a partly written result would show: the family must still
  // read 0x5a5a after the failure.
  memset(&ss, 0x5a, sizeof(ss));
  EXPECT_EQ(inet_pton_with_scope(&init_net, 10, "fe80::1%nosuchdev", nullptr, &ss), -EINVAL);
  EXPECT_EQ(ss.ss_family, 0x5a5a) << "a failed scope leaves the address alone";
  EXPECT_EQ(inet_pton_with_scope(&init_net, 2, "fe80::1", nullptr, &ss), -EINVAL);
  // One more than 16 bits can hold.
  EXPECT_EQ(inet_pton_with_scope(&init_net, 2, "10.0.0.1", "65536", &ss), -EINVAL);
  host::reset_printk();
  EXPECT_EQ(inet_pton_with_scope(&init_net, 5, "10.0.0.1", nullptr, &ss), -EINVAL);
  EXPECT_NE(strstr(host::printk_messages.text, "unexpected address family 5"), nullptr);
}

// ---- Device ioctls and ethtool requests ---------------------------------------------------------

u64 ioctl_caps;  // the capabilities the ioctl tests' caller holds
}  // namespace
// The unnamed namespace is closed around this so that the core links against it. It checks the one
// bit asked for, so a test can act as an ordinary user by setting the mask to 0.
bool capable(int cap) { return (ioctl_caps >> cap) & 1; }
namespace {

constexpr u64 NET_ADMIN = 1ull << CAP_NET_ADMIN;

struct tool_priv {
  // Has to stay the first member. fake_set_rx_mode is also used by tool_ops and reads the private
  // area as a fake_priv, which works because both begin at the same address.
  fake_priv base;
  u32 msglevel;
  // A vector in memory that the device allocator merely zeroes, which is why DevIoctl constructs
  // and destroys this record by hand.
  std::vector<std::pair<u32, u32>> eeprom_calls;  // (offset, len)
  int do_ioctl_calls;
};
tool_priv *tpriv(net_device *dev) { return static_cast<tool_priv *>(netdev_priv(dev)); }

void tool_drvinfo(net_device *, ethtool_drvinfo *info) {
  strcpy(info->driver, "tool");
  strcpy(info->version, "1.0");
}
u32 tool_get_msglevel(net_device *dev) { return tpriv(dev)->msglevel; }
void tool_set_msglevel(net_device *dev, u32 v) { tpriv(dev)->msglevel = v; }
int tool_eeprom_len(net_device *) { return 10000; }
int tool_get_eeprom(net_device *dev, ethtool_eeprom *ee, u8 *data) {
  tpriv(dev)->eeprom_calls.emplace_back(ee->offset, ee->len);
  // Each byte depends on its place in the whole memory and not in the chunk, so a piece copied to
  // the wrong spot shows. Byte 9999 must read 15, the low eight bits of its offset.
  for (u32 i = 0; i < ee->len; i++)
    data[i] = static_cast<u8>(ee->offset + i);
  return 0;
}
int tool_get_ksettings(net_device *, ethtool_link_ksettings *ks) {
  ks->base.speed = 1000;
  ks->base.duplex = 1;
  ks->link_modes.supported[0] = 0x2ff;
  ks->link_modes.supported[1] = 0x4;  // a mode above bit 31
  return 0;
}
int tool_do_ioctl(net_device *dev, ifreq *, int) {
  tpriv(dev)->do_ioctl_calls++;
  return 0;
}
const ethtool_ops tool_ethtool_ops = {
    .get_drvinfo = tool_drvinfo,
    .get_msglevel = tool_get_msglevel,
    .set_msglevel = tool_set_msglevel,
    .get_link = ethtool_op_get_link,
    .get_eeprom_len = tool_eeprom_len,
    .get_eeprom = tool_get_eeprom,
    .get_link_ksettings = tool_get_ksettings,
};
const net_device_ops tool_ops = {.ndo_set_rx_mode = fake_set_rx_mode, .ndo_do_ioctl = tool_do_ioctl};
void tool_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &tool_ops;
  dev->ethtool_ops_ = &tool_ethtool_ops;
}

class DevIoctl : public NetDev {
 protected:
  void SetUp() override {
    // Comes first, so the allocation baseline is taken before the device exists. The device is
    // kept out of registered_ and this class removes it itself.
    NetDev::SetUp();
    ioctl_caps = NET_ADMIN;
    net_device *d = alloc_netdev_mqs(sizeof(tool_priv), "tool0", NET_NAME_USER, tool_setup, 1, 1);
    new (netdev_priv(d)) tool_priv();
    rtnl_lock();
    ASSERT_EQ(register_netdevice(d), 0);
    rtnl_unlock();
    dev_ = d;
  }
  void TearDown() override {
    tpriv(dev_)->~tool_priv();
    unregister_netdev(dev_);
    free_netdev(dev_);
    ioctl_caps = 0;
    // Last, because the base class expects the device list to be empty and every allocation
    // returned.
    NetDev::TearDown();
  }
  int ioctl(unsigned cmd, ifreq *ifr) { return dev_ioctl(&init_net, cmd, ifr); }
  // Sends a record the way a program would, by its address inside an interface request. The first
  // word of the record is the command, and the answer is written back into the same record, so its
  // layout has to match what the command expects.
  template <typename T>
  int ethtool(T *rec, const char *name = "tool0") {
    ifreq ifr = {};
    strcpy(ifr.ifr_name, name);
    ifr.ifr_ifru.ifru_data = rec;
    return ioctl(0x8946, &ifr);
  }
  ifreq req(const char *name) {
    ifreq ifr = {};
    strcpy(ifr.ifr_name, name);
    return ifr;
  }
  net_device *dev_ = nullptr;
};

TEST_F(DevIoctl, EthtoolPrivilege) {
  ioctl_caps = 0;
  ethtool_drvinfo info = {};
  info.cmd = 0x03;
  ASSERT_EQ(ethtool(&info), 0);
  EXPECT_STREQ(info.driver, "tool");
  EXPECT_STREQ(info.version, "1.0");
  // The driver does not fill this in; the core takes it from the driver's EEPROM length.
  EXPECT_EQ(info.eedump_len, 10000u);
  ethtool_value v = {0x07, 0};  // GMSGLVL
  tpriv(dev_)->msglevel = 5;
  ASSERT_EQ(ethtool(&v), 0);
  EXPECT_EQ(v.data, 5u);
  // Every set command, and some gets, need the administrator.
  for (u32 cmd : {0x08u, 0x11u, 0x04u, 0x05u, 0x0bu, 0x09u, 0x4du, 0x99u}) {
    ethtool_value r = {cmd, 1};
    EXPECT_EQ(ethtool(&r), -EPERM) << cmd;
  }
  EXPECT_EQ(tpriv(dev_)->msglevel, 5u);
  ioctl_caps = NET_ADMIN;
  v = {0x08, 9};
  EXPECT_EQ(ethtool(&v), 0);
  EXPECT_EQ(tpriv(dev_)->msglevel, 9u);
  v = {0x99, 0};
  EXPECT_EQ(ethtool(&v), -EOPNOTSUPP);  // unknown command
  v = {0x11, 0};
  EXPECT_EQ(ethtool(&v), -EOPNOTSUPP);  // no set_ringparam
  EXPECT_EQ(ethtool(&v, "nosuch0"), -ENODEV);
}

TEST_F(DevIoctl, EthtoolLinkSettingsHandshakeAndLegacy) {
  struct {
    ethtool_link_settings base;
    // Room for three masks of two words each: supported, advertised, and advertised by the link
    // partner.
    u32 masks[6];
  } ks = {};
  ks.base.cmd = 0x4c;
  ASSERT_EQ(ethtool(&ks), 0);
  // A caller that does not know the mask size passes 0. The answer is the needed number of words,
  // negated, and the settings stay empty. Repeating the request with 2 gets the real values.
  EXPECT_EQ(ks.base.link_mode_masks_nwords, -2);
  EXPECT_EQ(ks.base.speed, 0u);
  ks.base.link_mode_masks_nwords = 2;
  ASSERT_EQ(ethtool(&ks), 0);
  EXPECT_EQ(ks.base.speed, 1000u);
  EXPECT_EQ(ks.masks[0], 0x2ffu);
  EXPECT_EQ(ks.masks[1], 0x4u);
  // The legacy record keeps the low 32 bits.
  ethtool_cmd legacy = {};
  legacy.cmd = 0x01;
  ASSERT_EQ(ethtool(&legacy), 0);
  EXPECT_EQ(legacy.supported, 0x2ffu);
  EXPECT_EQ(ethtool_cmd_speed(&legacy), 1000u);
}

TEST_F(DevIoctl, EthtoolStringSetsAndEepromChunks) {
  struct {
    u32 cmd, reserved;
    u64 mask;
    u32 lens[4];
  } sset = {0x37, 0, (1ull << 4) | (1ull << 9), {}};
  ASSERT_EQ(ethtool(&sset), 0);
  EXPECT_EQ(sset.mask, 1ull << 4);
  EXPECT_EQ(sset.lens[0], 51u);

  struct {
    ethtool_eeprom hdr;
    u8 data[10000];
  } *ee = new std::remove_pointer_t<decltype(ee)>();
  ee->hdr = {0x0b, 0, 0, 10000};
  ASSERT_EQ(ethtool(ee), 0);
  EXPECT_EQ(ee->hdr.len, 10000u);
  // 10000 bytes are read in pieces of at most 4096: two full ones and 10000 - 8192 = 1808 for the
  // rest.
  EXPECT_EQ(tpriv(dev_)->eeprom_calls, (std::vector<std::pair<u32, u32>>{{0, 4096}, {4096, 4096}, {8192, 1808}}));
  EXPECT_EQ(ee->data[9999], static_cast<u8>(9999));
  // 9000 + 1001 is 10001, one byte more than the device has.
  ee->hdr = {0x0b, 0, 9000, 1001};  // past the end
  EXPECT_EQ(ethtool(ee), -EINVAL);
  delete ee;
}

TEST_F(DevIoctl, InterfaceRequests) {
  // An alias answers for its device and keeps its suffix.
  ifreq ifr = req("tool0:1");
  ASSERT_EQ(ioctl(0x8921, &ifr), 0);  // SIOCGIFMTU
  EXPECT_EQ(ifr.ifr_ifru.ifru_ivalue, 1500);
  EXPECT_STREQ(ifr.ifr_name, "tool0:1");

  struct Case {
    unsigned cmd;
    u64 caps;
    int value;
    int want;
  } cases[] = {
      {0x8943, NET_ADMIN, -1, -EINVAL},      // SIOCSIFTXQLEN below zero
      {0x8943, NET_ADMIN, 1000, 0},          // unchanged
      {0x8943, 0, 10, -EPERM},               // not the administrator
      {0x8948, 0, 0, -EPERM},                // SIOCGMIIREG
      {0x8911, NET_ADMIN, 0, -ENOTTY},       // SIOCSIFLINK
      {0x8929, NET_ADMIN, 0, -EINVAL},       // SIOCGIFSLAVE
      {0x891e, NET_ADMIN, 0, -EOPNOTSUPP},   // SIOCSIFMETRIC
      {0x1234, NET_ADMIN, 0, -ENOTTY},       // unknown
  };
  for (const Case &c : cases) {
    // Each row has its own capabilities, so they are set again for each one and restored after the
    // loop.
    ioctl_caps = c.caps;
    ifr = req("tool0");
    ifr.ifr_ifru.ifru_ivalue = c.value;
    EXPECT_EQ(ioctl(c.cmd, &ifr), c.want) << std::hex << c.cmd;
  }
  ioctl_caps = NET_ADMIN;
  // None of the rows may have changed the queue length: one value was invalid, one the same, and
  // one not permitted.
  EXPECT_EQ(dev_->tx_queue_len, 1000u);

  // Multicast needs the unspecified family.
  ifr = req("tool0");
  reinterpret_cast<sockaddr *>(ifr.ifr_ifru.ifru_raw)->sa_family = 2;
  EXPECT_EQ(ioctl(0x8931, &ifr), -EINVAL);

  // Time stamping: a receive filter of 16 is out of range before the driver hears of it.
  int cfg[3] = {0, 1, 16};
  ifr = req("tool0");
  ifr.ifr_ifru.ifru_data = cfg;
  EXPECT_EQ(ioctl(0x89b0, &ifr), -ERANGE);
  EXPECT_EQ(tpriv(dev_)->do_ioctl_calls, 0);
  cfg[2] = 15;
  EXPECT_EQ(ioctl(0x89b0, &ifr), 0);
  EXPECT_EQ(tpriv(dev_)->do_ioctl_calls, 1);

  // An address longer than the request's 14 bytes cannot be set from it.
  dev_->addr_len = 20;
  ifr = req("tool0");
  EXPECT_EQ(ioctl(0x8924, &ifr), -EINVAL);
  // Put back, because unregistering the device still works with its addresses.
  dev_->addr_len = 6;
}

int gifconf_calls;
int fake_gifconf(net_device *, char __user *buf, int len) {
  gifconf_calls++;
  // A NULL buffer asks for the size and gets 32. A buffer that is too small gets 0, which means
  // nothing was written.
  if (buf && len < 32)
    return 0;
  return 32;
}

// Identify by blinking: the driver's on/off calls for each second, only one
// identify at a time, and the device put back to normal.
std::vector<int> phys_id_calls;
int phys_id_nested;  // what an identify started meanwhile got
int tool_set_phys_id(net_device *dev, int state) {
  phys_id_calls.push_back(state);
  // True for the first "on" call alone, as the list then holds the start call and this one. The
  // second identify is sent from inside the first, directly to dev_ethtool, and its result is kept
  // for the test. Without the size check each "on" would start another.
  if (state == 2 && phys_id_calls.size() == 2) {
    ethtool_value again = {0x1c, 1};
    ifreq ifr = {};
    strcpy(ifr.ifr_name, dev->name);
    ifr.ifr_ifru.ifru_data = &again;
    phys_id_nested = dev_ethtool(&init_net, &ifr);
  }
  // Two on/off rounds per second. The core does the blinking itself when the start call returns a
  // positive number.
  return state == 1 ? 2 : 0;  // asked to toggle twice a second
}
int tool_get_tunable(net_device *, const ethtool_tunable *t, void *data) {
  *static_cast<u32 *>(data) = 256 + t->id;
  return 0;
}

TEST_F(DevIoctl, EthtoolFeaturesIdentifyAndTunables) {
  // A copy on the stack, so the shared table stays as it is. The device must be given the shared
  // table again before this test returns, as teardown still uses the device.
  ethtool_ops ops = tool_ethtool_ops;
  ops.set_phys_id = tool_set_phys_id;
  ops.get_tunable = tool_get_tunable;
  dev_->ethtool_ops_ = &ops;
  dev_->hw_features = NETIF_F_SG | NETIF_F(14);  // scatter-gather, GRO
  dev_->features = dev_->wanted_features = NETIF_F(14);

  struct {
    u32 cmd, size;
    u32 blocks[2][4];
  } get = {0x3a, 1, {}};
  ASSERT_EQ(ethtool(&get), 0);
  EXPECT_EQ(get.size, 2u);
  // Bit 0 and bit 14, the two set in hw_features. 0x3400 further down is bits 10, 12 and 13.
  EXPECT_EQ(get.blocks[0][0], 0x4001u);  // available
  EXPECT_EQ(get.blocks[0][2], 0x4000u);  // active
  EXPECT_EQ(get.blocks[0][3], 0x3400u);  // never changed
  EXPECT_EQ(get.blocks[1][0], 0u) << "a caller's size of 1 gets one block";

  struct {
    u32 cmd, size;
    u32 blocks[2][2];
  } set = {0x3b, 2, {{0x4000 | 0x2, 0x2}, {0, 0}}};  // GRO off, tx-checksum-ipv4 (fixed here) on
  EXPECT_EQ(ethtool(&set), 1) << "a requested bit the device cannot change";
  EXPECT_FALSE(dev_->features & NETIF_F(14)) << "the other request still applies";
  EXPECT_FALSE(dev_->features & NETIF_F(1));
  set.blocks[0][0] = 1u << 10;  // vlan-challenged never changes
  EXPECT_EQ(ethtool(&set), -EINVAL);
  set.size = 1;
  EXPECT_EQ(ethtool(&set), -EINVAL);

  phys_id_calls.clear();
  host::slept_ticks = 0;
  ethtool_value id = {0x1c, 1};  // one second
  ASSERT_EQ(ethtool(&id), 0);
  EXPECT_EQ(phys_id_calls, (std::vector<int>{1, 2, 3, 2, 3, 0}));  // active, on, off, on, off, inactive
  // Four sleeps, one after each on or off, add up to one second, which is 100 ticks here.
  EXPECT_EQ(host::slept_ticks, 100);
  EXPECT_EQ(phys_id_nested, -EBUSY);
  ASSERT_EQ(ethtool(&id), 0) << "the identify is free again";

  struct {
    ethtool_tunable t;
    u32 value;
  } tun = {{0x48, 1, 4, 4}, 0};  // rx-copybreak
  ASSERT_EQ(ethtool(&tun), 0);
  // 256 plus the tunable's id of 1.
  EXPECT_EQ(tun.value, 257u);
  tun.t = {0x48, 3, 4, 4};  // no such tunable
  EXPECT_EQ(ethtool(&tun), -EINVAL);
  tun.t = {0x4e, 1, 2, 1};  // PHY tunable without a PHY
  EXPECT_EQ(ethtool(&tun), -EOPNOTSUPP);
  ethtool_value rings = {0x2d, 0};
  EXPECT_EQ(ethtool(&rings), -EOPNOTSUPP) << "no flow classification in this driver";
  dev_->ethtool_ops_ = &tool_ethtool_ops;
}

// Counts of the statistics and self-test sets; the values are 100 + index,
// and the self-test reports a failure.
int stat_count = 3, test_count = 2;
int tool_sset_count(net_device *, int sset) { return sset == 1 ? stat_count : sset == 0 ? test_count : -EOPNOTSUPP; }
void tool_stats(net_device *, ethtool_stats *st, u64 *data) {
  // n_stats is already the device's count when the core calls this, not the number the caller sent
  // in.
  for (u32 i = 0; i < st->n_stats; i++)
    data[i] = 100 + i;
}
void tool_self_test(net_device *, ethtool_test *t, u64 *data) {
  t->flags |= 1;  // failed
  for (u32 i = 0; i < t->len; i++)
    data[i] = 100 + i;
}

TEST_F(DevIoctl, EthtoolStatisticsAndSelfTest) {
  ethtool_ops ops = tool_ethtool_ops;
  ops.get_sset_count = tool_sset_count;
  ops.get_ethtool_stats = tool_stats;
  ops.self_test = tool_self_test;
  dev_->ethtool_ops_ = &ops;
  struct {
    ethtool_stats st;
    // One value more than the device has, all preset to 1, so a write past the count would show in
    // the last one.
    u64 values[4];
  } stats = {{0x1d, 99}, {1, 1, 1, 1}};
  ASSERT_EQ(ethtool(&stats), 0);
  EXPECT_EQ(stats.st.n_stats, 3u) << "the device's count, not the caller's";
  EXPECT_EQ(stats.values[0], 100u);
  EXPECT_EQ(stats.values[2], 102u);
  EXPECT_EQ(stats.values[3], 1u) << "nothing past the count";
  struct {
    ethtool_test t;
    u64 values[3];
  } test = {{0x1a, 0, 0, 99}, {1, 1, 1}};
  ASSERT_EQ(ethtool(&test), 0);
  EXPECT_EQ(test.t.len, 2u);
  EXPECT_EQ(test.t.flags, 1u);
  EXPECT_EQ(test.values[1], 101u);
  EXPECT_EQ(test.values[2], 1u);

  // With nothing to report both requests succeed and leave the caller's values alone.
  stat_count = test_count = 0;
  stats = {{0x1d, 99}, {1, 1, 1, 1}};
  ASSERT_EQ(ethtool(&stats), 0);
  EXPECT_EQ(stats.st.n_stats, 0u);
  EXPECT_EQ(stats.values[0], 1u);
  test = {{0x1a, 0, 0, 99}, {1, 1, 1}};
  ASSERT_EQ(ethtool(&test), 0);
  EXPECT_EQ(test.t.len, 0u);
  // At 8 bytes each these values would take 2^31 bytes, one more than a signed 32-bit size can
  // hold.
  stat_count = 0x10000000;
  EXPECT_EQ(ethtool(&stats), -ENOMEM) << "a count whose values could not be sized";
  stat_count = test_count = -EINVAL;
  EXPECT_EQ(ethtool(&stats), -EINVAL);
  EXPECT_EQ(ethtool(&test), -EINVAL);
  // The counts are globals, so they go back to what the fake driver starts with.
  stat_count = 3;
  test_count = 2;
  dev_->ethtool_ops_ = &tool_ethtool_ops;
}

// A receive-side scaling device: 4 rings, an 8-entry table, a 4-byte key.
struct rss_state {
  u32 indir[8];
  u8 key[4];
  u8 hfunc;
} rss;
int rss_get_rxnfc(net_device *, ethtool_rxnfc *info, u32 *) {
  // The number of rings. Table entries are checked against it, so 0 to 3 are valid.
  info->data = 4;
  return 0;
}
u32 rss_indir_size(net_device *) { return 8; }
u32 rss_key_size(net_device *) { return 4; }
int rss_get(net_device *, u32 *indir, u8 *key, u8 *hfunc) {
  // A NULL pointer means the caller did not ask for that part. rss_set treats it the same way and
  // takes an hfunc of 0 as "leave it".
  if (indir)
    memcpy(indir, rss.indir, sizeof(rss.indir));
  if (key)
    memcpy(key, rss.key, sizeof(rss.key));
  if (hfunc)
    *hfunc = rss.hfunc;
  return 0;
}
int rss_set(net_device *, const u32 *indir, const u8 *key, u8 hfunc) {
  if (indir)
    memcpy(rss.indir, indir, sizeof(rss.indir));
  if (key)
    memcpy(rss.key, key, sizeof(rss.key));
  if (hfunc)
    rss.hfunc = hfunc;
  return 0;
}

TEST_F(DevIoctl, EthtoolRssTableAndKey) {
  rss = {};
  ethtool_ops ops = tool_ethtool_ops;
  ops.get_rxnfc = rss_get_rxnfc;
  ops.get_rxfh_indir_size = rss_indir_size;
  ops.get_rxfh_key_size = rss_key_size;
  ops.get_rxfh = rss_get;
  ops.set_rxfh = rss_set;
  dev_->ethtool_ops_ = &ops;

  // The table alone: size 0 asks for the size; entries must name a ring.
  struct {
    u32 cmd, size, table[8];
  } indir = {0x38, 0, {}};
  ASSERT_EQ(ethtool(&indir), 0);
  EXPECT_EQ(indir.size, 8u);
  // The last entry names ring 4, and the rings are 0 to 3. The whole table is refused for it, and
  // the corrected one is accepted.
  indir = {0x39, 8, {3, 2, 1, 0, 3, 2, 1, 4}};
  EXPECT_EQ(ethtool(&indir), -EINVAL) << "ring 4 of 4";
  indir.table[7] = 0;
  ASSERT_EQ(ethtool(&indir), 0);
  EXPECT_TRUE(dev_->priv_flags & IFF_RXFH_CONFIGURED);
  indir = {0x39, 7, {}};
  EXPECT_EQ(ethtool(&indir), -EINVAL) << "a size other than the device's";
  indir = {0x38, 7, {}};
  EXPECT_EQ(ethtool(&indir), -EINVAL) << "a table shorter than the device's";
  indir = {0x38, 8, {}};
  ASSERT_EQ(ethtool(&indir), 0);
  EXPECT_EQ(indir.table[0], 3u);
  EXPECT_EQ(indir.table[7], 0u);

  // The header record with table and key behind it.
  struct {
    u32 cmd, rss_context, indir_size, key_size;
    u8 hfunc, rsvd8[3];
    u32 rsvd32;
    u32 table[8];
    u8 key[4];
  } r = {};
  for (u32 cmd : {0x46u, 0x47u}) {
    SCOPED_TRACE(cmd);
    r = {cmd, 1, 0, 4, 0, {}, 0, {}, {}};
    EXPECT_EQ(ethtool(&r), -EINVAL) << "a context other than the default";
    r = {cmd, 0, 0, 4, 0, {0, 0, 1}, 0, {}, {}};
    EXPECT_EQ(ethtool(&r), -EINVAL) << "a reserved byte";
    r = {cmd, 0, 0, 4, 0, {}, 1, {}, {}};
    EXPECT_EQ(ethtool(&r), -EINVAL) << "the reserved word";
  }
  // Both sizes at 0 ask how large the table and the key are, and nothing else is copied.
  r = {0x46, 0, 0, 0, 0, {}, 0, {}, {}};
  ASSERT_EQ(ethtool(&r), 0);
  EXPECT_EQ(r.indir_size, 8u);
  EXPECT_EQ(r.key_size, 4u);
  // A table size with all bits set means "no change". No table follows the header then, so the key
  // is read from the spot where the table would begin.
  r = {0x47, 0, 0xffffffffu, 4, 0, {}, 0, {}, {}};  // the key only, the table unchanged
  memcpy(r.table, "\x11\x22\x33\x44", 4);           // where the key goes without a table
  ASSERT_EQ(ethtool(&r), 0);
  EXPECT_EQ(memcmp(rss.key, "\x11\x22\x33\x44", 4), 0);
  EXPECT_EQ(rss.indir[0], 3u);
  r = {0x46, 0, 8, 4, 0, {}, 0, {}, {}};
  rss.hfunc = 1;
  ASSERT_EQ(ethtool(&r), 0);
  EXPECT_EQ(r.hfunc, 1);
  EXPECT_EQ(r.table[0], 3u);
  EXPECT_EQ(memcmp(r.key, "\x11\x22\x33\x44", 4), 0);

  // A device that knows no table size has no table.
  ops.get_rxfh_indir_size = [](net_device *) -> u32 { return 0; };
  indir = {0x38, 0, {}};
  EXPECT_EQ(ethtool(&indir), -EOPNOTSUPP);
  indir = {0x39, 0, {}};
  EXPECT_EQ(ethtool(&indir), -EOPNOTSUPP);
  dev_->ethtool_ops_ = &tool_ethtool_ops;
}

TEST_F(DevIoctl, InterfaceListSizesWithoutBuffer) {
  // A family number beyond the end of the handler table is refused.
  EXPECT_EQ(register_gifconf(44, fake_gifconf), -EINVAL);
  ASSERT_EQ(register_gifconf(2, fake_gifconf), 0);
  // Laid out as the list request expects, a length and a buffer, and cast because the entry point
  // takes an ifreq pointer. With no buffer the call just adds up the sizes, 32 for each device.
  struct {
    int len;
    char *buf;
  } ifc = {0, nullptr};
  EXPECT_EQ(ioctl(0x8912, reinterpret_cast<ifreq *>(&ifc)), 0);
  int devices = 0;
  net_device *d;
  for_each_netdev(&init_net, d) devices++;
  EXPECT_EQ(ifc.len, 32 * devices);
  EXPECT_EQ(gifconf_calls, devices);
  // Takes the handler out again, as the table is global and would keep it for later tests.
  EXPECT_EQ(register_gifconf(2, nullptr), 0);
}

}  // namespace
}  // namespace zavik
