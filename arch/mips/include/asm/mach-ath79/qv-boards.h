// Shared pieces of the boot-loader board files.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct platform_device;

// Registers a platform device with id -1 and a copy of data.
platform_device *platform_device_register_data(const char *name, const void *data, size_t size);

// Variant flags of qvfen_setup.
inline constexpr unsigned QVFEN_FLAG_SFP = 1;
inline constexpr unsigned QVFEN_FLAG_USB = 2;
inline constexpr unsigned QVFEN_FLAG_WLAN = 4;
int qvfen_setup(unsigned flags);

}  // namespace zavik
