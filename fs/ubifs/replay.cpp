// Journal replay: the checks of the nodes it applies.
#include <zavik/errno.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

int ubifs_validate_entry(const ubifs_info *c, const void *dent) {
  const u8 *d = static_cast<const u8 *>(dent);
  ubifs_key key;
  key_read(d, ubifs_off::dent_key, &key);
  int key_t = key_type(&key);
  int nlen = get_le16(d, ubifs_off::dent_nlen);
  u64 inum = get_le64(d, ubifs_off::dent_inum);
  bool bad = ubifs_node_len(d) != nlen + UBIFS_DENT_NODE_SZ + 1 || d[ubifs_off::dent_type] >= UBIFS_ITYPES_CNT ||
             nlen > UBIFS_MAX_NLEN || d[ubifs_off::dent_name + nlen] != 0 || (inum >> 32);
  if (!bad && key_t == UBIFS_XENT_KEY)
    bad = static_cast<int>(strnlen(reinterpret_cast<const char *>(d + ubifs_off::dent_name), nlen)) != nlen;
  if (bad) {
    ubifs_err(c, "bad %s node", key_t == UBIFS_DENT_KEY ? "directory entry" : "extended attribute entry");
    return -EINVAL;
  }
  if (key_t != UBIFS_DENT_KEY && key_t != UBIFS_XENT_KEY) {
    ubifs_err(c, "bad key type %d", key_t);
    return -EINVAL;
  }
  return 0;
}

}  // namespace zavik
