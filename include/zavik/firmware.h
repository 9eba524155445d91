// Firmware images for drivers: read from the root file system along the
// search directories, or fed by a user-space helper through a device of the
// class "firmware". Requests for the same name share one load.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct device;
struct module;
struct page;

// Handed to the driver until release_firmware; read-only for it.
struct firmware {
  size_t size;
  const u8 *data;
  page **pages;
  void *priv;  // the shared buffer; NULL for a built-in image
};

// 0 with *fw set, or a negative error with *fw NULL. May sleep.
[[nodiscard]] int request_firmware(const firmware **fw, const char *name, device *dev);
// The file system only, and no warning when the image is missing.
[[nodiscard]] int request_firmware_direct(const firmware **fw, const char *name, device *dev);
// Into the caller's buffer of size bytes; never cached.
[[nodiscard]] int request_firmware_into_buf(const firmware **fw, const char *name, device *dev, void *buf,
                                            size_t size);
// Loads on the system workqueue and calls cont with the image (NULL on
// failure) and context. 0, -ENOMEM, or -EFAULT when owner is going away.
[[nodiscard]] int request_firmware_nowait(module *owner, bool uevent, const char *name, device *dev, gfp_t gfp,
                                          void *context, void (*cont)(const firmware *fw, void *context));
void release_firmware(const firmware *fw);

// The directory of the firmware_class.path parameter (empty: none).
extern char fw_path_para[256];

}  // namespace zavik
