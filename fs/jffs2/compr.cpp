// Compressors of data-node payloads: the registry tried in priority order,
// the rtime run-length coder and raw LZMA (no header, properties fixed at
// start-up) on the LZMA SDK.
#define pr_fmt(fmt) "jffs2: " fmt

#include <LzmaDec.h>
#include <LzmaEnc.h>
#include <zavik/errno.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include "nodelist.h"

namespace zavik {

namespace {

struct jffs2_compressor {
  list_head list = {};
  int priority;
  const char *name;
  u8 compr;
  int (*compress)(u8 *data_in, u8 *cpage_out, u32 *srclen, u32 *destlen);
  int (*decompress)(u8 *cdata_in, u8 *data_out, u32 cdatalen, u32 datalen);
  int usecount = 0;
  int disabled = 0;
  u8 *compr_buf = nullptr;
  u32 compr_buf_size = 0;
  u32 stat_compr_orig_size = 0;
  u32 stat_compr_new_size = 0;
  u32 stat_compr_blocks = 0;
  u32 stat_decompr_blocks = 0;
};

LIST_HEAD(jffs2_compressor_list);

int jffs2_register_compressor(jffs2_compressor *comp) {
  if (!comp->name) {
    pr_warn("NULL compressor name at registering JFFS2 compressor. Failed.\n");
    return -1;
  }
  comp->compr_buf_size = 0;
  comp->compr_buf = nullptr;
  comp->usecount = 0;
  comp->stat_compr_orig_size = comp->stat_compr_new_size = comp->stat_compr_blocks = 0;
  comp->stat_decompr_blocks = 0;
  jffs2_compressor *this_;
  list_for_each_entry(this_, &jffs2_compressor_list, list) {
    if (this_->priority < comp->priority) {
      list_add(&comp->list, this_->list.prev);
      return 0;
    }
  }
  list_add_tail(&comp->list, &jffs2_compressor_list);
  return 0;
}

int jffs2_unregister_compressor(jffs2_compressor *comp) {
  if (comp->usecount) {
    pr_warn("Compressor module is in use. Unregister failed.\n");
    return -1;
  }
  list_del(&comp->list);
  return 0;
}

u16 jffs2_selected_compress(u8 compr, u8 *data_in, u8 **cpage_out, u32 *datalen, u32 *cdatalen) {
  u8 *output_buf = static_cast<u8 *>(kmalloc(*cdatalen, GFP_KERNEL));
  if (!output_buf) {
    pr_warn("No memory for compressor allocation. Compression failed.\n");
    return 0;
  }
  const u32 orig_slen = *datalen, orig_dlen = *cdatalen;
  u16 ret = 0;
  jffs2_compressor *this_;
  list_for_each_entry(this_, &jffs2_compressor_list, list) {
    if (!this_->compress || this_->disabled || (compr && compr != this_->compr))
      continue;
    this_->usecount++;
    *datalen = orig_slen;
    *cdatalen = orig_dlen;
    const int rc = this_->compress(data_in, output_buf, datalen, cdatalen);
    this_->usecount--;
    if (!rc) {
      ret = this_->compr;
      this_->stat_compr_blocks++;
      this_->stat_compr_orig_size += *datalen;
      this_->stat_compr_new_size += *cdatalen;
      break;
    }
  }
  if (ret == JFFS2_COMPR_NONE)
    kfree(output_buf);
  else
    *cpage_out = output_buf;
  return ret;
}

// ---- rtime ----

int rtime_compress(u8 *data_in, u8 *cpage_out, u32 *sourcelen, u32 *dstlen) {
  return jffs2_rtime_compress(data_in, cpage_out, sourcelen, dstlen);
}
int rtime_decompress(u8 *data_in, u8 *cpage_out, u32 srclen, u32 destlen) {
  return jffs2_rtime_decompress(data_in, cpage_out, srclen, destlen);
}

jffs2_compressor jffs2_rtime_comp = {
    .priority = 50,
    .name = "rtime",
    .compr = JFFS2_COMPR_RTIME,
    .compress = rtime_compress,
    .decompress = rtime_decompress,
};

// ---- LZMA ----

constexpr u32 LZMA_BEST_LEVEL = 9;
constexpr u32 LZMA_BEST_DICT = 0x2000;
constexpr int LZMA_BEST_LC = 0, LZMA_BEST_LP = 0, LZMA_BEST_PB = 0, LZMA_BEST_FB = 273;

void *p_lzma_malloc(void *, size_t size) { return size ? vmalloc(size) : nullptr; }
void p_lzma_free(void *, void *address) {
  if (address)
    vfree(address);
}
ISzAlloc lzma_alloc = {p_lzma_malloc, p_lzma_free};

CLzmaEncHandle p_lzma_enc;
DEFINE_MUTEX(deflate_mutex);
Byte propsEncoded[LZMA_PROPS_SIZE];
SizeT propsSize = sizeof(propsEncoded);

int jffs2_lzma_compress(u8 *data_in, u8 *cpage_out, u32 *sourcelen, u32 *dstlen) {
  SizeT compress_size = *dstlen;
  SRes ret;
  {
    mutex_guard enc(&deflate_mutex);
    ret = LzmaEnc_MemEncode(p_lzma_enc, cpage_out, &compress_size, data_in, *sourcelen, 0, nullptr, &lzma_alloc,
                            &lzma_alloc);
  }
  if (ret != SZ_OK)
    return -1;
  *dstlen = static_cast<u32>(compress_size);
  return 0;
}

int jffs2_lzma_decompress(u8 *data_in, u8 *cpage_out, u32 srclen, u32 destlen) {
  SizeT dl = destlen, sl = srclen;
  ELzmaStatus status;
  const SRes ret = LzmaDecode(cpage_out, &dl, data_in, &sl, propsEncoded, static_cast<unsigned>(propsSize),
                              LZMA_FINISH_ANY, &status, &lzma_alloc);
  if (ret != SZ_OK || status == LZMA_STATUS_NOT_FINISHED || dl != destlen)
    return -1;
  return 0;
}

jffs2_compressor jffs2_lzma_comp = {
    .priority = 70,
    .name = "lzma",
    .compr = JFFS2_COMPR_LZMA,
    .compress = jffs2_lzma_compress,
    .decompress = jffs2_lzma_decompress,
};

int jffs2_lzma_init() {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.dictSize = LZMA_BEST_DICT;
  props.level = LZMA_BEST_LEVEL;
  props.lc = LZMA_BEST_LC;
  props.lp = LZMA_BEST_LP;
  props.pb = LZMA_BEST_PB;
  props.fb = LZMA_BEST_FB;

  p_lzma_enc = LzmaEnc_Create(&lzma_alloc);
  if (!p_lzma_enc) {
    printk(KERN_WARNING "Failed to allocate lzma deflate workspace\\n\n");
    return -ENOMEM;
  }
  if (LzmaEnc_SetProps(p_lzma_enc, &props) != SZ_OK) {
    LzmaEnc_Destroy(p_lzma_enc, &lzma_alloc, &lzma_alloc);
    p_lzma_enc = nullptr;
    return -1;
  }
  propsSize = sizeof(propsEncoded);
  if (LzmaEnc_WriteProperties(p_lzma_enc, propsEncoded, &propsSize) != SZ_OK) {
    LzmaEnc_Destroy(p_lzma_enc, &lzma_alloc, &lzma_alloc);
    p_lzma_enc = nullptr;
    return -1;
  }
  const int ret = jffs2_register_compressor(&jffs2_lzma_comp);
  if (ret) {
    LzmaEnc_Destroy(p_lzma_enc, &lzma_alloc, &lzma_alloc);
    p_lzma_enc = nullptr;
  }
  return ret;
}

void jffs2_lzma_exit() {
  (void)jffs2_unregister_compressor(&jffs2_lzma_comp);
  if (p_lzma_enc)
    LzmaEnc_Destroy(p_lzma_enc, &lzma_alloc, &lzma_alloc);
  p_lzma_enc = nullptr;
}

}  // namespace

int jffs2_rtime_compress(const u8 *data_in, u8 *cpage_out, u32 *sourcelen, u32 *dstlen) {
  u16 positions[256] = {};
  u32 outpos = 0, pos = 0;
  while (pos < *sourcelen && outpos + 2 <= *dstlen) {
    const u8 value = data_in[pos];
    cpage_out[outpos++] = data_in[pos++];
    u32 backpos = positions[value];
    positions[value] = static_cast<u16>(pos);
    u32 runlen = 0;
    while (backpos < pos && pos < *sourcelen && data_in[pos] == data_in[backpos] && runlen < 255) {
      backpos++;
      pos++;
      runlen++;
    }
    cpage_out[outpos++] = static_cast<u8>(runlen);
  }
  if (outpos >= pos)
    return -1;
  *sourcelen = pos;
  *dstlen = outpos;
  return 0;
}

int jffs2_rtime_decompress(const u8 *data_in, u8 *cpage_out, u32 srclen, u32 destlen) {
  u16 positions[256] = {};
  u32 outpos = 0, pos = 0;
  while (outpos < destlen) {
    // A stream cut before its last pair is refused rather than overread.
    if (pos + 2 > srclen)
      return -1;
    const u8 value = data_in[pos++];
    cpage_out[outpos++] = value;
    const u32 repeat = data_in[pos++];
    const u32 backoffs = positions[value];
    positions[value] = static_cast<u16>(outpos);
    if (repeat) {
      if (outpos + repeat > destlen)
        return -1;
      if (backoffs + repeat >= outpos) {
        for (u32 i = 0; i < repeat; i++)
          cpage_out[outpos + i] = cpage_out[backoffs + i];
      } else {
        memcpy(&cpage_out[outpos], &cpage_out[backoffs], repeat);
      }
      outpos += repeat;
    }
  }
  return 0;
}

u16 jffs2_compress(jffs2_sb_info *c, jffs2_inode_info *, u8 *data_in, u8 **cpage_out, u32 *datalen, u32 *cdatalen) {
  u16 ret = JFFS2_COMPR_NONE;
  const u8 mode = c->mount_opts.override_compr ? c->mount_opts.compr : JFFS2_COMPR_MODE_PRIORITY;
  switch (mode) {
    case JFFS2_COMPR_MODE_NONE:
      break;
    case JFFS2_COMPR_MODE_PRIORITY:
      ret = jffs2_selected_compress(0, data_in, cpage_out, datalen, cdatalen);
      break;
    default:
      pr_err("unknown compression mode\n");
  }
  if (ret == JFFS2_COMPR_NONE) {
    *cpage_out = data_in;
    *datalen = *cdatalen;
  }
  return ret;
}

void jffs2_free_comprbuf(u8 *comprbuf, u8 *orig) {
  if (orig != comprbuf)
    kfree(comprbuf);
}

int jffs2_decompress(jffs2_sb_info *, jffs2_inode_info *, u16 comprtype, u8 *cdata_in, u8 *data_out, u32 cdatalen,
                     u32 datalen) {
  // Older writers left junk in the high byte of the simple types.
  if ((comprtype & 0xff) <= 6)
    comprtype &= 0xff;
  switch (comprtype & 0xff) {
    case JFFS2_COMPR_NONE:
      memcpy(data_out, cdata_in, datalen);
      return 0;
    case JFFS2_COMPR_ZERO:
      memset(data_out, 0, datalen);
      return 0;
  }
  jffs2_compressor *this_;
  list_for_each_entry(this_, &jffs2_compressor_list, list) {
    if (comprtype == this_->compr) {
      this_->usecount++;
      const int ret = this_->decompress(cdata_in, data_out, cdatalen, datalen);
      this_->usecount--;
      if (ret) {
        pr_warn("Decompressor \"%s\" returned %d\n", this_->name, ret);
      } else {
        this_->stat_decompr_blocks++;
      }
      return ret;
    }
  }
  pr_warn("compression type 0x%02x not available\n", comprtype);
  return -EIO;
}

int jffs2_compressors_init() {
  (void)jffs2_register_compressor(&jffs2_rtime_comp);
  (void)jffs2_lzma_init();
  return 0;
}

int jffs2_compressors_exit() {
  jffs2_lzma_exit();
  (void)jffs2_unregister_compressor(&jffs2_rtime_comp);
  return 0;
}

}  // namespace zavik
