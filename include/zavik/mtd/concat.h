// Concatenation of MTD devices into one virtual device.
#pragma once

namespace zavik {

struct mtd_info;

// A new virtual device over the members (which stay their drivers'), or NULL.
mtd_info *mtd_concat_create(mtd_info *subdev[], int num_devs, const char *name);
// Frees a virtual device the caller has unregistered.
void mtd_concat_destroy(mtd_info *mtd);

}  // namespace zavik
