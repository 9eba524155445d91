// What the wireless-extension files share among themselves.
#pragma once

#include <net/wext.h>

namespace zavik {

int ioctl_standard_call(net_device *dev, wext_request *iwr, unsigned int cmd, wext_request_info *info,
                        wext_handler handler);
int ioctl_private_call(net_device *dev, wext_request *iwr, unsigned int cmd, wext_request_info *info,
                       wext_handler handler);
int iw_handler_get_iwstats(net_device *dev, wext_request_info *info, wext_data *wrqu, char *extra);
int iw_handler_get_private(net_device *dev, wext_request_info *info, wext_data *wrqu, char *extra);
// /proc/net/wireless of a namespace.
int wext_proc_init(net *n);
void wext_proc_exit(net *n);

}  // namespace zavik
