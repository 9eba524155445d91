// A test wireless device ("wlt0") with a handler table, spy state and two
// private commands, driven from user mode by /tests/wireless_ext; events
// the layer refuses; and the event-stream builders.
#include <net/wext.h>
#include <zavik/etherdevice.h>
#include <zavik/namei.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include "test_netdev.h"
#include "user_program.h"

namespace zavik {

namespace {

const u8 station[6] = {0x02, 0, 0, 0, 0, 0x77};
char essid[33];
u16 essid_len;
int commits;

int wt_commit(net_device *, wext_request_info *, wext_data *, char *) { return commits++, 0; }
int wt_get_name(net_device *, wext_request_info *, wext_data *wrqu, char *) {
  strcpy(wrqu->name, "IEEE test");
  return 0;
}
int wt_set_essid(net_device *, wext_request_info *, wext_data *wrqu, char *extra) {
  essid_len = wrqu->data.length;
  memcpy(essid, extra, essid_len);
  return -WE_EINPROGRESS;  // applied at the commit
}
int wt_get_essid(net_device *, wext_request_info *, wext_data *wrqu, char *extra) {
  wrqu->data.length = essid_len;
  memcpy(extra, essid, essid_len);
  return 0;
}
// Private "feed": a frame from the station at the level given.
int wt_feed(net_device *dev, wext_request_info *, wext_data *, char *extra) {
  s32 level;
  memcpy(&level, extra, 4);
  wext_quality q = {.qual = 0, .level = static_cast<u8>(level), .noise = 0, .updated = WE_QUAL_LEVEL_UPDATED};
  wireless_spy_update(dev, station, &q);
  return 0;
}

const wext_handler standard[] = {
    wt_commit, wt_get_name,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 0x8B02 - 0x8B09
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,                    // 0x8B0A - 0x8B0F
    iw_handler_set_spy, iw_handler_get_spy, iw_handler_set_thrspy, iw_handler_get_thrspy,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 0x8B14 - 0x8B19
    wt_set_essid, wt_get_essid,
};
const wext_handler privates[] = {wt_feed};
const wext_priv_arg private_args[] = {
    {0x8BE0, WE_PRIV_TYPE_INT | WE_PRIV_SIZE_FIXED | 1, 0, "feed"},
    {0x8BE1, 0, WE_PRIV_TYPE_CHAR | 16, "unused"},
};
const wext_handler_table table = {
    .standard = standard,
    .num_standard = sizeof(standard) / sizeof(standard[0]),
    .num_private = 1,
    .num_private_args = 2,
    .private_ = privates,
    .private_args = private_args,
    .get_wireless_stats = nullptr,
};
wext_spy_data spy;
wext_public_data pub = {&spy};

net_device *add_wireless(const char *name) {
  net_device *dev = test_netdev::add(name);
  if (!dev)
    return nullptr;
  dev->wireless_handlers = &table;
  dev->wireless_data = &pub;
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  if (err) {
    test_netdev::remove(dev);
    return nullptr;
  }
  return dev;
}

}  // namespace

ZAVIK_SELFTEST(wext_ioctls, selftest_stage::late) {
  net_device *dev = add_wireless("wlt0");
  SELFTEST_CHECK(dev != nullptr);
  const char *argv[] = {"/tests/wireless_ext", "wlt0", nullptr};
  SELFTEST_CHECK_EQ(run_user_program(argv), 0);
  // The network name sets asked for a commit each time.
  SELFTEST_CHECK(commits >= 2);
  test_netdev::remove(dev);
  return 0;
}

ZAVIK_SELFTEST(wext_events, selftest_stage::late) {
  net_device *dev = add_wireless("wlt1");
  SELFTEST_CHECK(dev != nullptr);
  // Refused: too long for its command, too short, and unknown.
  static char big[300];
  wext_data wrqu = {};
  wrqu.data.length = 300;
  wireless_send_event(dev, 0x8C02, &wrqu, big);
  wrqu.data.length = 0;
  wireless_send_event(dev, WE_SET_THRSPY, &wrqu, big);
  wireless_send_event(dev, 0x8C0A, &wrqu, nullptr);

  // Stream builders: an event that fits, a point that does not, then a
  // point and two values appended to one event.
  char buf[48];
  memset(buf, 0xee, sizeof(buf));
  wext_request_info info = {};
  wext_event iwe = {};
  iwe.cmd = 0x8B05;
  iwe.u.freq.m = 0x01020304;
  char *end = buf + sizeof(buf);
  char *at = iwe_stream_add_event(&info, buf, end, &iwe, WE_EV_FREQ_LEN);
  SELFTEST_CHECK_EQ(at - buf, 12);
  u16 head[2];
  memcpy(head, buf, 4);
  SELFTEST_CHECK_EQ(head[0], 12);
  SELFTEST_CHECK_EQ(head[1], 0x8B05);
  SELFTEST_CHECK(!memcmp(buf + 4, &iwe.u.freq, 8));
  iwe.cmd = 0x8B1B;
  iwe.u.data.pointer = 0xdeadbeef;
  iwe.u.data.length = 30;
  iwe.u.data.flags = 1;
  SELFTEST_CHECK(iwe_stream_add_point(&info, at, end, &iwe, "abcdefghijklmnopqrstuvwxyz0123") == at);  // 38 bytes do not fit
  iwe.u.data.length = 5;
  char *next = iwe_stream_add_point(&info, at, end, &iwe, "hello");
  SELFTEST_CHECK_EQ(next - at, 13);
  SELFTEST_CHECK(!memcmp(at + 8, "hello", 5));
  u16 lf[2];
  memcpy(lf, at + 4, 4);
  SELFTEST_CHECK_EQ(lf[0], 5);  // length and flags, not the pointer
  SELFTEST_CHECK_EQ(lf[1], 1);
  char *event = next;
  iwe.cmd = 0x8B21;
  char *value = event + WE_EV_LCP_LEN;
  iwe.u.param.value = 1;
  value = iwe_stream_add_value(&info, event, value, end, &iwe, WE_EV_PARAM_LEN);
  iwe.u.param.value = 2;
  value = iwe_stream_add_value(&info, event, value, end, &iwe, WE_EV_PARAM_LEN);
  SELFTEST_CHECK_EQ(value - event, 20);
  memcpy(head, event, 4);
  SELFTEST_CHECK_EQ(head[0], 20);
  SELFTEST_CHECK_EQ(head[1], 0x8B21);
  SELFTEST_CHECK(iwe_stream_add_value(&info, event, value, end, &iwe, WE_EV_PARAM_LEN) == value);  // full
  test_netdev::remove(dev);
  return 0;
}

}  // namespace zavik
