// Internals of the hard-configuration sysfs files, shared with their tests.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct kobject;

// Text renderings of one record's data into a 4096-byte page; each returns the
// bytes placed or a negative error for malformed data.
ssize_t hc_tag_show_u32(const u8 *data, u16 len, char *page);
ssize_t hc_tag_show_mac(const u8 *data, u16 len, char *page);
ssize_t hc_tag_show_string(const u8 *data, u16 len, char *page);
ssize_t hc_tag_show_hwoptions(const u8 *data, u16 len, char *page);

// Decodes a calibration record (ERD, LZOR or plain RLE) into out, whose
// capacity *outlen holds on entry (65536); on success *outlen is the decoded
// length. Returns 0 or a negative error.
int hc_wlan_data_decode(const u8 *data, u16 len, u8 *out, size_t *outlen);

// Publishes the records of a hard block held in buf (len bytes, taken over on
// success) as files under parent/hard_config.
int qv_hardconfig_create(kobject *parent, u8 *buf, size_t len);

// Reads the partition and publishes it (the device initcall's work).
int qv_hardconfig_init(kobject *parent);

// The device initcall: /sys/firmware/quenholt and its files.
int ruskwell_init();

// Reads the whole "hard_config" flash partition into a new buffer.
int qv_hardconfig_read_partition(u8 **buf, size_t *len);

}  // namespace zavik
