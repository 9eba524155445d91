// Helpers for drivers: signal monitoring of chosen stations (spy) with its
// threshold events, and the builders of event streams (scan results).
#include <net/wext.h>
#include <zavik/compiler.h>
#include <zavik/string.h>

namespace zavik {

namespace {

wext_spy_data *get_spydata(net_device *dev) {
  auto *pub = static_cast<wext_public_data *>(dev->wireless_data);
  return pub ? pub->spy_data : nullptr;
}

void iw_send_thrspy_event(net_device *dev, wext_spy_data *spydata, const u8 *address, const wext_quality *wstats) {
  wext_data wrqu = {};
  wrqu.data.length = 1;
  wrqu.data.flags = 0;
  wext_threshold threshold = {};
  threshold.addr.family = 1;  // Ethernet hardware address
  memcpy(threshold.addr.data, address, 6);
  threshold.qual = *wstats;
  threshold.low = spydata->spy_thr_low;
  threshold.high = spydata->spy_thr_high;
  wireless_send_event(dev, WE_GET_THRSPY, &wrqu, reinterpret_cast<const char *>(&threshold));
}

}  // namespace

int iw_handler_set_spy(net_device *dev, wext_request_info *, wext_data *wrqu, char *extra) {
  wext_spy_data *spydata = get_spydata(dev);
  if (!spydata)
    return -EOPNOTSUPP;
  auto *address = reinterpret_cast<const wext_sockaddr *>(extra);
  int count = wrqu->data.length > WE_MAX_SPY ? WE_MAX_SPY : wrqu->data.length;
  // Updates see no addresses while the list changes.
  __atomic_store_n(&spydata->spy_number, 0, __ATOMIC_RELEASE);
  for (int i = 0; i < count; i++)
    memcpy(spydata->spy_address[i], address[i].data, 6);
  if (count > 0)
    memset(spydata->spy_stat, 0, sizeof(spydata->spy_stat));
  __atomic_store_n(&spydata->spy_number, count, __ATOMIC_RELEASE);
  return 0;
}

int iw_handler_get_spy(net_device *dev, wext_request_info *, wext_data *wrqu, char *extra) {
  wext_spy_data *spydata = get_spydata(dev);
  if (!spydata)
    return -EOPNOTSUPP;
  auto *address = reinterpret_cast<wext_sockaddr *>(extra);
  int count = spydata->spy_number;
  wrqu->data.length = static_cast<u16>(count);
  for (int i = 0; i < count; i++) {
    memset(&address[i], 0, sizeof(address[i]));
    address[i].family = 1;
    memcpy(address[i].data, spydata->spy_address[i], 6);
  }
  if (count > 0)
    memcpy(extra + sizeof(wext_sockaddr) * count, spydata->spy_stat, sizeof(wext_quality) * count);
  for (int i = 0; i < count; i++)
    spydata->spy_stat[i].updated &= static_cast<u8>(~WE_QUAL_ALL_UPDATED);
  return 0;
}

int iw_handler_set_thrspy(net_device *dev, wext_request_info *, wext_data *, char *extra) {
  wext_spy_data *spydata = get_spydata(dev);
  if (!spydata)
    return -EOPNOTSUPP;
  auto *threshold = reinterpret_cast<const wext_threshold *>(extra);
  spydata->spy_thr_low = threshold->low;
  spydata->spy_thr_high = threshold->high;
  memset(spydata->spy_thr_under, 0, sizeof(spydata->spy_thr_under));
  return 0;
}

int iw_handler_get_thrspy(net_device *dev, wext_request_info *, wext_data *, char *extra) {
  wext_spy_data *spydata = get_spydata(dev);
  if (!spydata)
    return -EOPNOTSUPP;
  auto *threshold = reinterpret_cast<wext_threshold *>(extra);
  threshold->low = spydata->spy_thr_low;
  threshold->high = spydata->spy_thr_high;
  return 0;
}

void wireless_spy_update(net_device *dev, const u8 *address, const wext_quality *wstats) {
  wext_spy_data *spydata = get_spydata(dev);
  if (!spydata)
    return;
  int match = -1;
  int count = __atomic_load_n(&spydata->spy_number, __ATOMIC_ACQUIRE);
  for (int i = 0; i < count; i++)
    if (!memcmp(address, spydata->spy_address[i], 6)) {
      spydata->spy_stat[i] = *wstats;
      match = i;
    }
  if (match < 0)
    return;
  // One event when the level falls below the low mark, one when it comes
  // back above the high mark.
  if (spydata->spy_thr_under[match]) {
    if (wstats->level > spydata->spy_thr_high.level) {
      spydata->spy_thr_under[match] = 0;
      iw_send_thrspy_event(dev, spydata, address, wstats);
    }
  } else if (wstats->level < spydata->spy_thr_low.level) {
    spydata->spy_thr_under[match] = 1;
    iw_send_thrspy_event(dev, spydata, address, wstats);
  }
}

char *iwe_stream_add_event(wext_request_info *, char *stream, char *ends, wext_event *iwe, int event_len) {
  if (stream + event_len < ends) {
    iwe->len = static_cast<u16>(event_len);
    memcpy(stream, iwe, WE_EV_LCP_LEN);
    memcpy(stream + WE_EV_LCP_LEN, &iwe->u, static_cast<size_t>(event_len) - WE_EV_LCP_LEN);
    stream += event_len;
  }
  return stream;
}

char *iwe_stream_add_point(wext_request_info *, char *stream, char *ends, wext_event *iwe, const char *extra) {
  int event_len = static_cast<int>(WE_EV_POINT_LEN) + iwe->u.data.length;
  if (stream + event_len < ends) {
    iwe->len = static_cast<u16>(event_len);
    memcpy(stream, iwe, WE_EV_LCP_LEN);
    // The length and flags only: the user pointer is no part of a stream.
    memcpy(stream + WE_EV_LCP_LEN, reinterpret_cast<char *>(&iwe->u.data) + WE_EV_POINT_OFF, 4);
    if (iwe->u.data.length && extra)
      memcpy(stream + WE_EV_POINT_LEN, extra, iwe->u.data.length);
    stream += event_len;
  }
  return stream;
}

char *iwe_stream_add_value(wext_request_info *, char *event, char *value, char *ends, wext_event *iwe,
                           int event_len) {
  event_len -= static_cast<int>(WE_EV_LCP_LEN);
  if (value + event_len < ends) {
    memcpy(value, &iwe->u, static_cast<size_t>(event_len));
    value += event_len;
    iwe->len = static_cast<u16>(value - event);
    memcpy(event, iwe, WE_EV_LCP_LEN);
  }
  return value;
}

}  // namespace zavik
