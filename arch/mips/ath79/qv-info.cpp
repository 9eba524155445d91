// Start-up reader of the boot loader's configuration blocks. The board setups
// call it once, before the flash driver exists, on the memory-mapped flash
// window: it finds the hard and soft blocks (4 KiB aligned), keeps a copy of
// the hard block and hands out its records and the decoded calibration data.
#include <asm/mach-ath79/qv-info.h>
#include <minilzo.h>
#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/printk.h>
#include <zavik/rle.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

qv_info info;

u32 load_be32(const void *p) {
  const u8 *b = static_cast<const u8 *>(p);
  return static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 | static_cast<u32>(b[2]) << 8 | b[3];
}

}  // namespace

int ruskwell_find_tag(const u8 *buf, unsigned buflen, u16 tag_id, const u8 **tag_data, u16 *tag_len) {
  if (buflen < 4)
    return -EINVAL;

  bool erd = false;
  switch (load_be32(buf)) {
    case RB_MAGIC_HARD:
      buf += 4;
      buflen -= 4;
      break;
    case RB_MAGIC_SOFT:
      if (buflen < 8)
        return -EINVAL;
      // The magic and the checksum, which nothing checks.
      buf += 8;
      buflen -= 8;
      break;
    case RB_MAGIC_ERD:
      buf += 4;
      buflen -= 4;
      erd = true;
      break;
    default:
      return -EINVAL;
  }

  while (buflen >= 4) {
    u16 len = get_be16(buf);
    u16 id = get_be16(buf + 2);
    buf += 4;
    buflen -= 4;
    if (id == 0)
      return -ENOENT;
    if (len > buflen)
      return -ENOENT;
    if (id == tag_id) {
      if (tag_len)
        *tag_len = len;
      if (tag_data)
        *tag_data = buf;
      return 0;
    }
    // ERD records are padded to whole words, as the run-time reader expects.
    unsigned step = erd ? (len + 3u) & ~3u : len;
    if (step > buflen)
      return -ENOENT;
    buf += step;
    buflen -= step;
  }
  return -ENOENT;
}

int ruskwell_find_magic(const u8 *buf, unsigned buflen, unsigned *offset, bool hard) {
  u32 magic = hard ? RB_MAGIC_HARD : RB_MAGIC_SOFT;
  for (unsigned cur = *offset; cur + 4 <= buflen; cur += RB_BLOCK_SIZE) {
    if (load_be32(buf + cur) == magic) {
      *offset = cur;
      return 0;
    }
  }
  return -ENOENT;
}

int qv_find_hard_cfg_tag(u16 tag_id, const u8 **tag_data, u16 *tag_len) {
  if (!info.hard_cfg_data || !info.hard_cfg_size)
    return -ENOENT;
  return ruskwell_find_tag(info.hard_cfg_data, info.hard_cfg_size, tag_id, tag_data, tag_len);
}

const char *qv_get_board_name() {
  const u8 *tag;
  u16 len;
  if (qv_find_hard_cfg_tag(RB_ID_BOARD_NAME, &tag, &len))
    return nullptr;
  return reinterpret_cast<const char *>(tag);
}

u32 qv_get_hw_options() {
  const u8 *tag;
  u16 len;
  if (qv_find_hard_cfg_tag(RB_ID_HW_OPTIONS, &tag, &len) || len < 4)
    return 0;
  return load_be32(tag);
}

__init u8 *__qv_get_wlan_data(u16 id) {
  const u8 *tag;
  u16 tag_len;
  if (qv_find_hard_cfg_tag(RB_ID_WLAN_DATA, &tag, &tag_len)) {
    pr_err("qv: no calibration data found\n");
    return nullptr;
  }

  // Zeroed, so bytes the data does not reach read as 0 rather than as
  // whatever the allocator held.
  u8 *buf = static_cast<u8 *>(kzalloc(RB_ART_SIZE, GFP_KERNEL));
  if (!buf) {
    pr_err("qv: no memory for calibration data\n");
    return nullptr;
  }

  if (tag_len >= 4 && load_be32(tag) == RB_MAGIC_ERD) {
    const u8 *erd;
    u16 erd_len;
    if (ruskwell_find_tag(tag, tag_len, RB_WLAN_ERD_ID_SOLO, &erd, &erd_len)) {
      pr_err("qv: no ERD data found for id %u\n", id);
      goto err;
    }
    lzo_uint out_len = RB_ART_SIZE;
    int err = lzo1x_decompress_safe(erd, erd_len, buf, &out_len, nullptr);
    if (err != LZO_E_OK) {
      pr_err("qv: unable to decompress calibration data %d\n", err);
      goto err;
    }
  } else {
    if (rle_decode(tag, tag_len, buf, RB_ART_SIZE, nullptr, nullptr)) {
      pr_err("qv: unable to decode calibration data\n");
      goto err;
    }
  }
  return buf;

err:
  kfree(buf);
  return nullptr;
}

__init u8 *qv_get_wlan_data() { return __qv_get_wlan_data(0); }

__init u8 *qv_get_ext_wlan_data(u16 id) { return __qv_get_wlan_data(id); }

__init const qv_info *qv_init_info(const void *window, unsigned size) {
  if (!size || size % RB_BLOCK_SIZE)
    return nullptr;

  // Called once per boot; a repeated call starts afresh.
  kfree(info.hard_cfg_data);
  info = {};

  const u8 *base = static_cast<const u8 *>(window);
  for (unsigned offset = 0; offset < size; offset += RB_BLOCK_SIZE) {
    u32 magic = load_be32(base + offset);
    if (magic == RB_MAGIC_HARD)
      info.hard_cfg_offs = offset;
    else if (magic == RB_MAGIC_SOFT)
      info.soft_cfg_offs = offset;
  }

  // A block at offset 0 is where the loader itself starts: not a block.
  if (!info.hard_cfg_offs) {
    pr_err("qv: could not find a valid Ruskwell hard config\n");
    return nullptr;
  }
  if (!info.soft_cfg_offs) {
    pr_err("qv: could not find a valid Ruskwell soft config\n");
    return nullptr;
  }

  info.hard_cfg_size = RB_BLOCK_SIZE;
  info.hard_cfg_data = static_cast<u8 *>(kmalloc(RB_BLOCK_SIZE, GFP_KERNEL));
  if (!info.hard_cfg_data)
    return nullptr;
  memcpy(info.hard_cfg_data, base + info.hard_cfg_offs, RB_BLOCK_SIZE);

  info.board_name = qv_get_board_name();
  info.hw_options = qv_get_hw_options();
  return &info;
}

}  // namespace zavik
