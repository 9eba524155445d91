// The UBI volume interface for kernel users: opening a volume by number, name
// or node path, LEB reads and writes through the handle, device and volume
// facts, and the chain that announces volumes coming and going.
#pragma once

#include <zavik/notifier.h>
#include <zavik/scatterlist.h>
#include <zavik/types.h>

namespace zavik {

struct ubi_volume;

inline constexpr int UBI_MAX_DEVICES = 32;
inline constexpr int UBI_MAX_SG_COUNT = 64;
inline constexpr int UBI_ALL = -1;

// Open modes.
inline constexpr int UBI_READONLY = 1;
inline constexpr int UBI_READWRITE = 2;
inline constexpr int UBI_EXCLUSIVE = 3;
inline constexpr int UBI_METAONLY = 4;

// In-memory volume types.
inline constexpr int UBI_DYNAMIC_VOLUME = 3;
inline constexpr int UBI_STATIC_VOLUME = 4;

// Volume events, the action value of the notifier chain.
inline constexpr unsigned long UBI_VOLUME_ADDED = 0;
inline constexpr unsigned long UBI_VOLUME_REMOVED = 1;
inline constexpr unsigned long UBI_VOLUME_RESIZED = 2;
inline constexpr unsigned long UBI_VOLUME_RENAMED = 3;
inline constexpr unsigned long UBI_VOLUME_UPDATED = 4;

struct ubi_volume_desc {
  ubi_volume *vol;
  int mode;
};

struct ubi_device_info {
  int ubi_num;
  int leb_size;
  int leb_start;
  int min_io_size;
  int max_write_size;
  int ro_mode;
  u32 cdev;
};

struct ubi_volume_info {
  int ubi_num;
  int vol_id;
  int size;
  s64 used_bytes;
  int vol_type;
  int corrupted;
  int upd_marker;
  int alignment;
  int usable_leb_size;
  int name_len;
  const char *name;
  u32 cdev;
};

struct ubi_notification {
  ubi_device_info di;
  ubi_volume_info vi;
};

// A caller-owned scatter list that LEB reads fill and advance.
struct ubi_sgl {
  int list_pos;
  int page_pos;
  scatterlist sg[UBI_MAX_SG_COUNT];
};

void ubi_get_volume_info(ubi_volume_desc *desc, ubi_volume_info *vi);
int ubi_get_device_info(int ubi_num, ubi_device_info *di);
// The open calls return a handle or an error pointer.
ubi_volume_desc *ubi_open_volume(int ubi_num, int vol_id, int mode);
ubi_volume_desc *ubi_open_volume_nm(int ubi_num, const char *name, int mode);
ubi_volume_desc *ubi_open_volume_path(const char *pathname, int mode);
void ubi_close_volume(ubi_volume_desc *desc);

int ubi_leb_read(ubi_volume_desc *desc, int lnum, char *buf, int offset, int len, int check);
int ubi_leb_read_sg(ubi_volume_desc *desc, int lnum, ubi_sgl *sgl, int offset, int len, int check);
int ubi_leb_write(ubi_volume_desc *desc, int lnum, const void *buf, int offset, int len);
int ubi_leb_change(ubi_volume_desc *desc, int lnum, const void *buf, int len);
int ubi_leb_erase(ubi_volume_desc *desc, int lnum);
int ubi_leb_unmap(ubi_volume_desc *desc, int lnum);
int ubi_leb_map(ubi_volume_desc *desc, int lnum);
int ubi_is_mapped(ubi_volume_desc *desc, int lnum);
int ubi_sync(int ubi_num);
int ubi_flush(int ubi_num, int vol_id, int lnum);

int ubi_register_volume_notifier(notifier_block *nb, int ignore_existing);
int ubi_unregister_volume_notifier(notifier_block *nb);

}  // namespace zavik
