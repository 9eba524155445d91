// Wireless extensions: the request layout of the wireless ioctls, the
// handler table a wireless driver attaches to its device, the event
// stream records and the spy (signal monitoring) state.
#pragma once

#include <zavik/netdevice.h>
#include <zavik/types.h>

namespace zavik {

struct net;

inline constexpr unsigned int WE_VERSION = 22;
inline constexpr unsigned int WE_FIRST = 0x8B00, WE_LAST = 0x8B36, WE_PRIV_FIRST = 0x8BE0;
inline constexpr unsigned int WE_EV_FIRST = 0x8C00, WE_EV_LAST = 0x8C09;
inline constexpr unsigned int WE_COMMIT = 0x8B00, WE_GET_NAME = 0x8B01, WE_GET_PRIV = 0x8B0D,
                              WE_GET_STATS = 0x8B0F, WE_SET_SPY = 0x8B10, WE_GET_SPY = 0x8B11,
                              WE_SET_THRSPY = 0x8B12, WE_GET_THRSPY = 0x8B13, WE_GET_SCAN = 0x8B19,
                              WE_SET_ESSID = 0x8B1A, WE_GET_ESSID = 0x8B1B, WE_GET_ENCODE = 0x8B2B,
                              WE_SET_ENCODEEXT = 0x8B34, WE_GET_ENCODEEXT = 0x8B35;
inline constexpr int WE_MAX_SPY = 8;

struct wext_point {
  u32 pointer;  // user address of the payload
  u16 length;   // in tokens
  u16 flags;
};

struct wext_param {
  s32 value;
  u8 fixed, disabled;
  u16 flags;
};

struct wext_freq {
  s32 m;
  s16 e;
  u8 i, flags;
};

struct wext_quality {
  u8 qual, level, noise, updated;
};
inline constexpr u8 WE_QUAL_QUAL_UPDATED = 0x1, WE_QUAL_LEVEL_UPDATED = 0x2, WE_QUAL_NOISE_UPDATED = 0x4,
                    WE_QUAL_ALL_UPDATED = 0x7, WE_QUAL_DBM = 0x8;

struct wext_sockaddr {
  u16 family;
  u8 data[14];
};

// The payload half of a request.
union wext_data {
  char name[16];
  wext_point data;
  wext_param param;
  wext_freq freq;
  wext_sockaddr addr;
  wext_quality qual;
  u32 mode;
};

// The 32-byte request of every command: device name, then the payload half.
struct wext_request {
  char ifr_name[IFNAMSIZ];
  wext_data u;
};
static_assert(sizeof(wext_request) == 32);

struct wext_request_info {
  u16 cmd;
  u16 flags;
};

using wext_handler = int (*)(net_device *dev, wext_request_info *info, wext_data *wrqu, char *extra);

inline constexpr u16 WE_PRIV_TYPE_MASK = 0x7000, WE_PRIV_TYPE_NONE = 0x0000, WE_PRIV_TYPE_BYTE = 0x1000,
                     WE_PRIV_TYPE_CHAR = 0x2000, WE_PRIV_TYPE_INT = 0x4000, WE_PRIV_TYPE_FLOAT = 0x5000,
                     WE_PRIV_TYPE_ADDR = 0x6000, WE_PRIV_SIZE_FIXED = 0x0800, WE_PRIV_SIZE_MASK = 0x07FF;

struct wext_priv_arg {
  u32 cmd;
  u16 set_args;
  u16 get_args;
  char name[IFNAMSIZ];  // empty: a sub-command handler
};
static_assert(sizeof(wext_priv_arg) == 24);

struct wext_discarded {
  u32 nwid, code, fragment, retries, misc;
};

struct wext_stats {
  u16 status;
  wext_quality qual;
  wext_discarded discard;
  u32 miss_beacon;
};
static_assert(sizeof(wext_stats) == 32);

struct wext_handler_table {
  const wext_handler *standard;
  u16 num_standard;
  u16 num_private;
  u16 num_private_args;
  const wext_handler *private_;
  const wext_priv_arg *private_args;
  wext_stats *(*get_wireless_stats)(net_device *dev);
};

struct wext_spy_data {
  s32 spy_number;
  u8 spy_address[WE_MAX_SPY][6];
  wext_quality spy_stat[WE_MAX_SPY];
  wext_quality spy_thr_low;
  wext_quality spy_thr_high;
  u8 spy_thr_under[WE_MAX_SPY];
};

// What a device's wireless_data points at; its first member the spy state.
struct wext_public_data {
  wext_spy_data *spy_data;
};

struct wext_threshold {
  wext_sockaddr addr;
  wext_quality qual, low, high;
};
static_assert(sizeof(wext_threshold) == 28);

// An event as sent and as laid in a stream: the header, then the payload.
struct wext_event {
  u16 len;
  u16 cmd;
  wext_data u;
};
inline constexpr unsigned int WE_EV_LCP_LEN = 4, WE_EV_POINT_OFF = 4;
// The event length of each payload shape.
inline constexpr unsigned int WE_EV_CHAR_LEN = 4 + 16, WE_EV_UINT_LEN = 4 + 4, WE_EV_FREQ_LEN = 4 + 8,
                              WE_EV_PARAM_LEN = 4 + 8, WE_EV_ADDR_LEN = 4 + 16, WE_EV_QUAL_LEN = 4 + 4,
                              WE_EV_POINT_LEN = 4 + 4;

// The commit-needed result of a handler.
inline constexpr int WE_EINPROGRESS = 150;

int wext_handle_ioctl(net *n, ifreq *ifr, unsigned int cmd, void __user *arg);
void wireless_send_event(net_device *dev, unsigned int cmd, wext_data *wrqu, const char *extra);
void wireless_nlevent_flush();
wext_stats *get_wireless_stats(net_device *dev);

// Stream builders for scan results: each returns the advanced position,
// or the position unchanged when the event does not fit before end.
char *iwe_stream_add_event(wext_request_info *info, char *stream, char *ends, wext_event *iwe, int event_len);
char *iwe_stream_add_point(wext_request_info *info, char *stream, char *ends, wext_event *iwe, const char *extra);
char *iwe_stream_add_value(wext_request_info *info, char *event, char *value, char *ends, wext_event *iwe,
                           int event_len);

int iw_handler_set_spy(net_device *dev, wext_request_info *info, wext_data *wrqu, char *extra);
int iw_handler_get_spy(net_device *dev, wext_request_info *info, wext_data *wrqu, char *extra);
int iw_handler_set_thrspy(net_device *dev, wext_request_info *info, wext_data *wrqu, char *extra);
int iw_handler_get_thrspy(net_device *dev, wext_request_info *info, wext_data *wrqu, char *extra);
void wireless_spy_update(net_device *dev, const u8 *address, const wext_quality *wstats);

}  // namespace zavik
