// The compressor table: "none", "lzo" (known but without an algorithm here)
// and "zlib" over the crypto API's raw "deflate", with the thresholds that
// decide whether a block is stored compressed.
#include <zavik/crypto.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/mutex.h>
#include <zavik/sched.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Maps a compression type to an entry of compressors[], which ubifs_compressors_init fills.
// ubifs_compress reports no errors to its caller: when a block is too short, cannot be compressed
// or gains too little, it stores a plain copy and sets the caller's type to UBIFS_COMPR_NONE, so
// the type kept with the data tells ubifs_decompress what to undo. A type can be known without
// being usable: a null capi_name means no algorithm, and cc is set only while a transform is
// allocated.
struct ubifs_compressor {
  int compr_type;
  crypto_tfm *cc;
  mutex *comp_mutex;
  mutex *decomp_mutex;
  const char *name;
  const char *capi_name;
};

DEFINE_MUTEX(deflate_mutex);
DEFINE_MUTEX(inflate_mutex);

ubifs_compressor none_compr = {UBIFS_COMPR_NONE, nullptr, nullptr, nullptr, "none", ""};
ubifs_compressor lzo_compr = {UBIFS_COMPR_LZO, nullptr, nullptr, nullptr, "lzo", nullptr};
ubifs_compressor zlib_compr = {UBIFS_COMPR_ZLIB, nullptr, &deflate_mutex, &inflate_mutex, "zlib", "deflate"};

ubifs_compressor *compressors[UBIFS_COMPR_TYPES_CNT];

// An entry with a null capi_name is registered without a transform and counts as success, as for
// lzo. If allocation fails, cc goes back to null so that compr_exit does not free an error
// pointer, and the entry stays out of the table.
int compr_init(ubifs_compressor *compr) {
  if (compr->capi_name) {
    compr->cc = crypto_alloc_base(compr->capi_name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(compr->cc)) {
      long err = PTR_ERR(compr->cc);
      compr->cc = nullptr;
      printk(KERN_ERR "UBIFS error (pid %d): cannot initialize compressor %s, error %ld\n", task_pid_nr(current),
             compr->name, err);
      return static_cast<int>(err);
    }
  }
  compressors[compr->compr_type] = compr;
  return 0;
}

// The table entry remains. With cc null, ubifs_compress falls back to a copy and ubifs_decompress
// returns -EINVAL for the type.
void compr_exit(ubifs_compressor *compr) {
  if (compr->cc)
    crypto_free_tfm(compr->cc);
  compr->cc = nullptr;
}

}  // namespace

int ubifs_compressors_init() {
  int err = compr_init(&lzo_compr);
  if (err)
    return err;
  err = compr_init(&zlib_compr);
  if (err) {
    compr_exit(&lzo_compr);
    return err;
  }
  // Set directly, since plain copies need no transform from the crypto API.
  compressors[UBIFS_COMPR_NONE] = &none_compr;
  return 0;
}

void ubifs_compressors_exit() {
  compr_exit(&lzo_compr);
  compr_exit(&zlib_compr);
}

bool ubifs_compr_present(int compr_type) {
  if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT || !compressors[compr_type])
    return false;
  return compressors[compr_type]->capi_name != nullptr;
}

const char *ubifs_compr_name(int compr_type) {
  if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT)
    return "unknown";
  // Indexed by the type value, so the order must follow the UBIFS_COMPR_ constants.
  static const char *const names[] = {"none", "lzo", "zlib"};
  return names[compr_type];
}

void ubifs_compress(const ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
                    int *compr_type) {
  ubifs_compressor *compr = *compr_type >= 0 && *compr_type < UBIFS_COMPR_TYPES_CNT ? compressors[*compr_type]
                                                                                     : nullptr;
  if (*compr_type == UBIFS_COMPR_NONE || in_len < UBIFS_MIN_COMPR_LEN || !compr || !compr->cc)
    goto no_compr;
  {
    // *out_len carries the buffer's capacity in and the stored length out.
    unsigned int dlen = static_cast<unsigned int>(*out_len);
    // Only a compressor with shared state has a lock, so it is taken bare.
    if (compr->comp_mutex)
      mutex_lock(compr->comp_mutex);
    int err = crypto_comp_compress(compr->cc, static_cast<const u8 *>(in_buf), static_cast<unsigned int>(in_len),
                                   static_cast<u8 *>(out_buf), &dlen);
    if (compr->comp_mutex)
      mutex_unlock(compr->comp_mutex);
    if (err) {
      ubifs_warn(c, "cannot compress %d bytes, compressor %s, error %d, leave data uncompressed", in_len,
                 compr->name, err);
      goto no_compr;
    }
    *out_len = static_cast<int>(dlen);
    // A small gain is not worth decompressing on each read: 4096 bytes packed into 4090 save 6,
    // which counts only if UBIFS_MIN_COMPRESS_DIFF is 6 or less.
    if (in_len - *out_len < UBIFS_MIN_COMPRESS_DIFF)
      goto no_compr;
    return;
  }
no_compr:
  // Copies in_len bytes without consulting *out_len, so out_buf must have room for the whole
  // input. It also overwrites whatever a rejected compression left there.
  memcpy(out_buf, in_buf, in_len);
  *out_len = in_len;
  *compr_type = UBIFS_COMPR_NONE;
}

int ubifs_decompress(const ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
                     int compr_type) {
  if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT) {
    ubifs_err(c, "invalid compression type %d", compr_type);
    return -EINVAL;
  }
  ubifs_compressor *compr = compressors[compr_type];
  if (!compr || !compr->capi_name) {
    ubifs_err(c, "%s compression is not compiled in", ubifs_compr_name(compr_type));
    return -EINVAL;
  }
  if (compr_type == UBIFS_COMPR_NONE) {
    // Stored data must fit the caller's buffer.
    if (in_len > *out_len)
      return -EINVAL;
    memcpy(out_buf, in_buf, in_len);
    *out_len = in_len;
    return 0;
  }
  // Reached when a type has an algorithm but its transform is not allocated, for example after
  // ubifs_compressors_exit.
  if (!compr->cc) {
    ubifs_err(c, "%s compression is not compiled in", compr->name);
    return -EINVAL;
  }
  // Capacity on entry; *out_len is changed only on success.
  unsigned int dlen = static_cast<unsigned int>(*out_len);
  // As for compression: the lock is there only for some compressors.
  if (compr->decomp_mutex)
    mutex_lock(compr->decomp_mutex);
  int err = crypto_comp_decompress(compr->cc, static_cast<const u8 *>(in_buf), static_cast<unsigned int>(in_len),
                                   static_cast<u8 *>(out_buf), &dlen);
  if (compr->decomp_mutex)
    mutex_unlock(compr->decomp_mutex);
  if (err) {
    ubifs_err(c, "cannot decompress %d bytes, compressor %s, error %d", in_len, compr->name, err);
    return err;
  }
  *out_len = static_cast<int>(dlen);
  return 0;
}

}  // namespace zavik
