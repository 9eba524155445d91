// The statistics and private-description commands, answered from the
// driver's handler table.
#include <net/wext.h>
#include <zavik/string.h>
#include "wext_internal.h"

namespace zavik {

wext_stats *get_wireless_stats(net_device *dev) {
  const auto *t = static_cast<const wext_handler_table *>(dev->wireless_handlers);
  return t && t->get_wireless_stats ? t->get_wireless_stats(dev) : nullptr;
}

int iw_handler_get_iwstats(net_device *dev, wext_request_info *, wext_data *wrqu, char *extra) {
  wext_stats *stats = get_wireless_stats(dev);
  if (!stats)
    return -EOPNOTSUPP;
  memcpy(extra, stats, sizeof(*stats));
  wrqu->data.length = sizeof(*stats);
  // A caller that asks for it consumes the updated marks.
  if (wrqu->data.flags != 0)
    stats->qual.updated &= static_cast<u8>(~WE_QUAL_ALL_UPDATED);
  return 0;
}

int iw_handler_get_private(net_device *dev, wext_request_info *, wext_data *wrqu, char *extra) {
  const auto *t = static_cast<const wext_handler_table *>(dev->wireless_handlers);
  if (!t->num_private_args || !t->private_args)
    return -EOPNOTSUPP;
  if (wrqu->data.length < t->num_private_args) {
    wrqu->data.length = t->num_private_args;
    return -E2BIG;
  }
  wrqu->data.length = t->num_private_args;
  memcpy(extra, t->private_args, sizeof(wext_priv_arg) * t->num_private_args);
  return 0;
}

}  // namespace zavik
