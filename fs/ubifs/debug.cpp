// Name tables, key text and the node dump printed when a check fails.
#include <zavik/kernel.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

namespace {

const char *get_key_type(int type) {
  static const char *const names[] = {"inode", "data", "direntry", "xentry", "truncate"};
  return type >= 0 && type <= UBIFS_TRUN_KEY ? names[type] : "unknown/invalid key";
}

const char *group_name(int g) {
  static const char *const names[] = {"no node group", "in node group", "last of node group"};
  return g >= 0 && g <= 2 ? names[g] : "unknown";
}

const char *get_key_hash(int h) { return h == 0 ? "R5" : h == 1 ? "test" : "unknown/invalid name hash"; }
const char *get_key_fmt(int f) { return f == 0 ? "simple" : "unknown/invalid format"; }

}  // namespace

const char *dbg_ntype(int type) {
  static const char *const names[] = {"inode node",    "data node",      "direntry node",     "xentry node",
                                      "truncate node", "padding node",   "superblock node",   "master node",
                                      "reference node", "indexing node", "commit start node", "orphan node"};
  return type >= 0 && type < UBIFS_NODE_TYPES_CNT ? names[type] : "unknown node";
}

const char *dbg_jhead(int jhead) {
  static const char *const names[] = {"0 (GC)", "1 (base)", "2 (data)"};
  return jhead >= 0 && jhead <= DATAHD ? names[jhead] : "unknown journal head";
}

const char *dbg_snprintf_key(const ubifs_info *c, const ubifs_key *key, char *buf, int len) {
  int type = key_type(key);
  int n;
  if (c->key_fmt != UBIFS_SIMPLE_KEY_FMT)
    n = snprintf(buf, len, "bad key format %d", c->key_fmt);
  else if (type > UBIFS_TRUN_KEY)
    n = snprintf(buf, len, "(bad key type: %#08x, %#08x)", key->u32_[0], key->u32_[1]);
  else if (type == UBIFS_INO_KEY || type == UBIFS_TRUN_KEY)
    n = snprintf(buf, len, "(%lu, %s)", static_cast<unsigned long>(key_inum(key)), get_key_type(type));
  else if (type == UBIFS_DATA_KEY)
    n = snprintf(buf, len, "(%lu, %s, %u)", static_cast<unsigned long>(key_inum(key)), get_key_type(type),
                 key_block(key));
  else
    n = snprintf(buf, len, "(%lu, %s, %#08x)", static_cast<unsigned long>(key_inum(key)), get_key_type(type),
                 key_hash(key));
  ubifs_assert(c, n < len);
  return buf;
}

#define DUMP(label, fmt, ...) printk(KERN_ERR "\t%-15s" fmt "\n", label, ##__VA_ARGS__)

void ubifs_dump_node(const ubifs_info *c, const void *node) {
  const u8 *n = static_cast<const u8 *>(node);
  if (get_le32(n, ubifs_off::magic) != UBIFS_NODE_MAGIC) {
    printk(KERN_ERR "Not a node, first %zu bytes:\n", static_cast<size_t>(UBIFS_CH_SZ));
    print_hex_dump(KERN_ERR, "", DUMP_PREFIX_OFFSET, 32, 1, n, UBIFS_CH_SZ, true);
    return;
  }
  int type = ubifs_node_type(n);
  int len = ubifs_node_len(n);
  DUMP("magic", "%#x", get_le32(n, ubifs_off::magic));
  DUMP("crc", "%#x", get_le32(n, ubifs_off::crc));
  DUMP("node_type", "%d (%s)", type, dbg_ntype(type));
  DUMP("group_type", "%d (%s)", n[ubifs_off::group_type], group_name(n[ubifs_off::group_type]));
  DUMP("sqnum", "%llu", static_cast<unsigned long long>(ubifs_node_sqnum(n)));
  DUMP("len", "%u", static_cast<u32>(len));
  // Only the fields that lie inside the node's fixed part are printed;
  // a corrupt length never takes the dump past the buffer.
  char kbuf[48];
  ubifs_key key;
  switch (type) {
    case UBIFS_PAD_NODE:
      DUMP("pad_len", "%u", get_le32(n, ubifs_off::pad_len));
      break;
    case UBIFS_SB_NODE: {
      using namespace ubifs_off;
      u32 fl = get_le32(n, sb_flags);
      DUMP("key_hash", "%d (%s)", n[sb_key_hash], get_key_hash(n[sb_key_hash]));
      DUMP("key_fmt", "%d (%s)", n[sb_key_fmt], get_key_fmt(n[sb_key_fmt]));
      DUMP("flags", "%#x", fl);
      DUMP("big_lpt", "%u", !!(fl & UBIFS_FLG_BIGLPT));
      DUMP("space_fixup", "%u", !!(fl & UBIFS_FLG_SPACE_FIXUP));
      DUMP("min_io_size", "%u", get_le32(n, sb_min_io_size));
      DUMP("leb_size", "%u", get_le32(n, sb_leb_size));
      DUMP("leb_cnt", "%u", get_le32(n, sb_leb_cnt));
      DUMP("max_leb_cnt", "%u", get_le32(n, sb_max_leb_cnt));
      DUMP("max_bud_bytes", "%llu", static_cast<unsigned long long>(get_le64(n, sb_max_bud_bytes)));
      DUMP("log_lebs", "%u", get_le32(n, sb_log_lebs));
      DUMP("lpt_lebs", "%u", get_le32(n, sb_lpt_lebs));
      DUMP("orph_lebs", "%u", get_le32(n, sb_orph_lebs));
      DUMP("jhead_cnt", "%u", get_le32(n, sb_jhead_cnt));
      DUMP("fanout", "%u", get_le32(n, sb_fanout));
      DUMP("lsave_cnt", "%u", get_le32(n, sb_lsave_cnt));
      DUMP("default_compr", "%u", get_le16(n, sb_default_compr));
      DUMP("rp_size", "%llu", static_cast<unsigned long long>(get_le64(n, sb_rp_size)));
      DUMP("rp_uid", "%u", get_le32(n, sb_rp_uid));
      DUMP("rp_gid", "%u", get_le32(n, sb_rp_gid));
      DUMP("fmt_version", "%u", get_le32(n, sb_fmt_version));
      DUMP("time_gran", "%u", get_le32(n, sb_time_gran));
      const u8 *u = n + sb_uuid;
      DUMP("UUID", "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3],
           u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
      break;
    }
    case UBIFS_MST_NODE: {
      using namespace ubifs_off;
      DUMP("highest_inum", "%llu", static_cast<unsigned long long>(get_le64(n, mst_highest_inum)));
      DUMP("commit number", "%llu", static_cast<unsigned long long>(get_le64(n, mst_cmt_no)));
      DUMP("flags", "%#x", get_le32(n, mst_flags));
      static const struct {
        const char *label;
        int off;
      } ints[] = {{"log_lnum", mst_log_lnum},     {"root_lnum", mst_root_lnum},   {"root_offs", mst_root_offs},
                  {"root_len", mst_root_len},     {"gc_lnum", mst_gc_lnum},       {"ihead_lnum", mst_ihead_lnum},
                  {"ihead_offs", mst_ihead_offs}};
      for (auto &f : ints)
        DUMP(f.label, "%u", get_le32(n, f.off));
      DUMP("index_size", "%llu", static_cast<unsigned long long>(get_le64(n, mst_index_size)));
      static const struct {
        const char *label;
        int off;
      } more[] = {{"lpt_lnum", mst_lpt_lnum},     {"lpt_offs", mst_lpt_offs},     {"nhead_lnum", mst_nhead_lnum},
                  {"nhead_offs", mst_nhead_offs}, {"ltab_lnum", mst_ltab_lnum},   {"ltab_offs", mst_ltab_offs},
                  {"lsave_lnum", mst_lsave_lnum}, {"lsave_offs", mst_lsave_offs}, {"lscan_lnum", mst_lscan_lnum},
                  {"leb_cnt", mst_leb_cnt},       {"empty_lebs", mst_empty_lebs}, {"idx_lebs", mst_idx_lebs}};
      for (auto &f : more)
        DUMP(f.label, "%u", get_le32(n, f.off));
      static const struct {
        const char *label;
        int off;
      } totals[] = {{"total_free", mst_total_free}, {"total_dirty", mst_total_dirty}, {"total_used", mst_total_used},
                    {"total_dead", mst_total_dead}, {"total_dark", mst_total_dark}};
      for (auto &f : totals)
        DUMP(f.label, "%llu", static_cast<unsigned long long>(get_le64(n, f.off)));
      break;
    }
    case UBIFS_REF_NODE:
      DUMP("lnum", "%u", get_le32(n, 24));
      DUMP("offs", "%u", get_le32(n, 28));
      DUMP("jhead", "%u", get_le32(n, 32));
      break;
    case UBIFS_DATA_NODE: {
      key_read(n, ubifs_off::dn_key, &key);
      DUMP("key", "%s", dbg_snprintf_key(c, &key, kbuf, sizeof kbuf));
      DUMP("size", "%u", get_le32(n, ubifs_off::dn_size));
      DUMP("compr_typ", "%d", get_le16(n, ubifs_off::dn_compr_type));
      int dlen = len - UBIFS_DATA_NODE_SZ;
      DUMP("data size", "%d", dlen);
      if (dlen > 0 && dlen <= UBIFS_BLOCK_SIZE) {
        printk(KERN_ERR "\tdata:\n");
        print_hex_dump(KERN_ERR, "\t", DUMP_PREFIX_OFFSET, 32, 1, n + UBIFS_DATA_NODE_SZ, dlen, false);
      }
      break;
    }
    case UBIFS_IDX_NODE: {
      int cnt = get_le16(n, ubifs_off::idx_child_cnt);
      DUMP("child_cnt", "%d", cnt);
      DUMP("level", "%d", get_le16(n, ubifs_off::idx_level));
      printk(KERN_ERR "\tBranches:\n");
      int fanout = c->fanout ? c->fanout : 8;
      for (int i = 0; i < cnt && i < fanout - 1; i++) {
        const u8 *br = n + ubifs_off::idx_branches + i * (UBIFS_BRANCH_SZ + UBIFS_SK_LEN);
        key_read(br, UBIFS_BRANCH_SZ, &key);
        printk(KERN_ERR "\t%d: LEB %d:%d len %d key %s\n", i, static_cast<int>(get_le32(br, 0)),
               static_cast<int>(get_le32(br, 4)), static_cast<int>(get_le32(br, 8)),
               dbg_snprintf_key(c, &key, kbuf, sizeof kbuf));
      }
      break;
    }
    case UBIFS_CS_NODE:
      break;
    default:
      if (type >= UBIFS_NODE_TYPES_CNT)
        printk(KERN_ERR "node type %d was not recognized\n", type);
      break;
  }
}

}  // namespace zavik
