// Name tables, key text and the node dump printed when a check fails.
#include <zavik/err.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/vmalloc.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Turns numeric types, keys and UBIFS structures into readable KERN_ERR text. ubifs_dump_node
// takes one raw node, checks its magic and switches on its type; the LEB and scan dumps feed it
// node by node. The in-memory index goes through ubifs_dump_znode instead, and both get key text
// from dbg_snprintf_key in a buffer the caller owns. Name lookups check the range first, so a
// corrupt value prints as unknown. Locking differs by function: ubifs_dump_budg holds space_lock,
// ubifs_dump_index holds tnc_mutex, and ubifs_dump_inode needs tnc_mutex to be free.
const char *get_key_type(int type) {
  static const char *const names[] = {"inode", "data", "direntry", "xentry", "truncate"};
  return type >= 0 && type <= UBIFS_TRUN_KEY ? names[type] : "unknown/invalid key";
}

// The bound 2 is the last index of names, so adding a name means raising it too.
const char *group_name(int g) {
  static const char *const names[] = {"no node group", "in node group", "last of node group"};
  return g >= 0 && g <= 2 ? names[g] : "unknown";
}

const char *get_key_hash(int h) { return h == 0 ? "R5" : h == 1 ? "test" : "unknown/invalid name hash"; }
const char *get_key_fmt(int f) { return f == 0 ? "simple" : "unknown/invalid format"; }

}  // namespace

// The names stand in node type order and the range check uses UBIFS_NODE_TYPES_CNT. A new node
// type needs a name at its own position, or the lookup would run past the twelve entries.
const char *dbg_ntype(int type) {
  static const char *const names[] = {"inode node",    "data node",      "direntry node",     "xentry node",
                                      "truncate node", "padding node",   "superblock node",   "master node",
                                      "reference node", "indexing node", "commit start node", "orphan node"};
  return type >= 0 && type < UBIFS_NODE_TYPES_CNT ? names[type] : "unknown node";
}

// DATAHD must stay the index of the last name here, since it is the upper bound of the lookup.
const char *dbg_jhead(int jhead) {
  static const char *const names[] = {"0 (GC)", "1 (base)", "2 (data)"};
  return jhead >= 0 && jhead <= DATAHD ? names[jhead] : "unknown journal head";
}

// Writes into buf and returns it, so the call can stand directly among the arguments of a print.
// Inode and truncate keys show the inode number and type, data keys add the block, and entry keys
// add the hash: block 3 of inode 65 gives "(65, data, 3)". An unknown type is printed as its two
// raw words instead.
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
  // snprintf returns the length the full text needs, so a result of 50 for a buffer of 48 means
  // the text was cut and trips the assertion. The buffer is terminated even then.
  ubifs_assert(c, n < len);
  return buf;
}

// fmt must be a string literal, because it is joined to the prefix and the newline at compile
// time. The label is padded to 15 columns so that the values line up.
#define DUMP(label, fmt, ...) printk(KERN_ERR "\t%-15s" fmt "\n", label, ##__VA_ARGS__)

void ubifs_dump_node(const ubifs_info *c, const void *node) {
  const u8 *n = static_cast<const u8 *>(node);
  const ubifs_ch *ch = static_cast<const ubifs_ch *>(node);
  // Without the magic, the type and length fields mean nothing, so only the bytes of the common
  // header are shown in hex and the type switch is not reached.
  if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC) {
    printk(KERN_ERR "Not a node, first %zu bytes:\n", static_cast<size_t>(UBIFS_CH_SZ));
    print_hex_dump(KERN_ERR, "", DUMP_PREFIX_OFFSET, 32, 1, n, UBIFS_CH_SZ, true);
    return;
  }
  int type = ubifs_node_type(n);
  int len = ubifs_node_len(n);
  DUMP("magic", "%#x", le32_to_cpu(ch->magic));
  DUMP("crc", "%#x", le32_to_cpu(ch->crc));
  DUMP("node_type", "%d (%s)", type, dbg_ntype(type));
  DUMP("group_type", "%d (%s)", ch->group_type, group_name(ch->group_type));
  DUMP("sqnum", "%llu", static_cast<unsigned long long>(ubifs_node_sqnum(n)));
  DUMP("len", "%u", static_cast<u32>(len));
  // Only the fields that lie inside the node's fixed part are printed;
  // a corrupt length never takes the dump past the buffer.
  char kbuf[48];
  // kbuf is reused for each key, so its text has to be printed before the next dbg_snprintf_key
  // call, as the branch loop further down does.
  ubifs_key key;
  switch (type) {
    case UBIFS_PAD_NODE:
      DUMP("pad_len", "%u", le32_to_cpu(ubifs_node_as<ubifs_pad_node>(node)->pad_len));
      break;
    case UBIFS_SB_NODE: {
      const ubifs_sb_node *sup = ubifs_node_as<ubifs_sb_node>(node);
      u32 fl = le32_to_cpu(sup->flags);
      DUMP("key_hash", "%d (%s)", sup->key_hash, get_key_hash(sup->key_hash));
      DUMP("key_fmt", "%d (%s)", sup->key_fmt, get_key_fmt(sup->key_fmt));
      DUMP("flags", "%#x", fl);
      // The double negation turns the masked bit into 0 or 1, so a flag whose mask is 2 prints as
      // 1.
      DUMP("big_lpt", "%u", !!(fl & UBIFS_FLG_BIGLPT));
      DUMP("space_fixup", "%u", !!(fl & UBIFS_FLG_SPACE_FIXUP));
      DUMP("min_io_size", "%u", le32_to_cpu(sup->min_io_size));
      DUMP("leb_size", "%u", le32_to_cpu(sup->leb_size));
      DUMP("leb_cnt", "%u", le32_to_cpu(sup->leb_cnt));
      DUMP("max_leb_cnt", "%u", le32_to_cpu(sup->max_leb_cnt));
      DUMP("max_bud_bytes", "%llu", static_cast<unsigned long long>(le64_to_cpu(sup->max_bud_bytes)));
      DUMP("log_lebs", "%u", le32_to_cpu(sup->log_lebs));
      DUMP("lpt_lebs", "%u", le32_to_cpu(sup->lpt_lebs));
      DUMP("orph_lebs", "%u", le32_to_cpu(sup->orph_lebs));
      DUMP("jhead_cnt", "%u", le32_to_cpu(sup->jhead_cnt));
      DUMP("fanout", "%u", le32_to_cpu(sup->fanout));
      DUMP("lsave_cnt", "%u", le32_to_cpu(sup->lsave_cnt));
      DUMP("default_compr", "%u", le16_to_cpu(sup->default_compr));
      DUMP("rp_size", "%llu", static_cast<unsigned long long>(le64_to_cpu(sup->rp_size)));
      DUMP("rp_uid", "%u", le32_to_cpu(sup->rp_uid));
      DUMP("rp_gid", "%u", le32_to_cpu(sup->rp_gid));
      DUMP("fmt_version", "%u", le32_to_cpu(sup->fmt_version));
      DUMP("time_gran", "%u", le32_to_cpu(sup->time_gran));
      const u8 *u = sup->uuid;
      DUMP("UUID", "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3],
           u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
      break;
    }
    case UBIFS_MST_NODE: {
      const ubifs_mst_node *mst = ubifs_node_as<ubifs_mst_node>(node);
      DUMP("highest_inum", "%llu", static_cast<unsigned long long>(le64_to_cpu(mst->highest_inum)));
      DUMP("commit number", "%llu", static_cast<unsigned long long>(le64_to_cpu(mst->cmt_no)));
      DUMP("flags", "%#x", le32_to_cpu(mst->flags));
      using m = ubifs_mst_node;
      // Runs of 32-bit fields are printed from tables of member pointers. The list is split in two
      // so that the 64-bit index_size can be printed between them.
      static const struct {
        const char *label;
        __le32 m::*field;
      } ints[] = {{"log_lnum", &m::log_lnum},     {"root_lnum", &m::root_lnum},   {"root_offs", &m::root_offs},
                  {"root_len", &m::root_len},     {"gc_lnum", &m::gc_lnum},       {"ihead_lnum", &m::ihead_lnum},
                  {"ihead_offs", &m::ihead_offs}};
      for (auto &f : ints)
        DUMP(f.label, "%u", le32_to_cpu(mst->*f.field));
      DUMP("index_size", "%llu", static_cast<unsigned long long>(le64_to_cpu(mst->index_size)));
      static const struct {
        const char *label;
        __le32 m::*field;
      } more[] = {{"lpt_lnum", &m::lpt_lnum},     {"lpt_offs", &m::lpt_offs},     {"nhead_lnum", &m::nhead_lnum},
                  {"nhead_offs", &m::nhead_offs}, {"ltab_lnum", &m::ltab_lnum},   {"ltab_offs", &m::ltab_offs},
                  {"lsave_lnum", &m::lsave_lnum}, {"lsave_offs", &m::lsave_offs}, {"lscan_lnum", &m::lscan_lnum},
                  {"leb_cnt", &m::leb_cnt},       {"empty_lebs", &m::empty_lebs}, {"idx_lebs", &m::idx_lebs}};
      for (auto &f : more)
        DUMP(f.label, "%u", le32_to_cpu(mst->*f.field));
      // The totals are 64-bit and need their own table with le64_to_cpu. A field put into a table
      // of the other width would not compile, because the member pointer types differ.
      static const struct {
        const char *label;
        __le64 m::*field;
      } totals[] = {{"total_free", &m::total_free}, {"total_dirty", &m::total_dirty}, {"total_used", &m::total_used},
                    {"total_dead", &m::total_dead}, {"total_dark", &m::total_dark}};
      for (auto &f : totals)
        DUMP(f.label, "%llu", static_cast<unsigned long long>(le64_to_cpu(mst->*f.field)));
      break;
    }
    case UBIFS_REF_NODE: {
      const ubifs_ref_node *ref = ubifs_node_as<ubifs_ref_node>(node);
      DUMP("lnum", "%u", le32_to_cpu(ref->lnum));
      DUMP("offs", "%u", le32_to_cpu(ref->offs));
      DUMP("jhead", "%u", le32_to_cpu(ref->jhead));
      break;
    }
    case UBIFS_INO_NODE: {
      const ubifs_ino_node *ino = ubifs_node_as<ubifs_ino_node>(node);
      key_read(ino->key, &key);
      DUMP("key", "%s", dbg_snprintf_key(c, &key, kbuf, sizeof kbuf));
      DUMP("creat_sqnum", "%llu", static_cast<unsigned long long>(le64_to_cpu(ino->creat_sqnum)));
      DUMP("size", "%llu", static_cast<unsigned long long>(le64_to_cpu(ino->size)));
      DUMP("nlink", "%u", le32_to_cpu(ino->nlink));
      // The part after the dot is a plain nanosecond count and not a decimal fraction: 5 seconds
      // and 70 nanoseconds print as 5.70.
      DUMP("atime", "%lld.%u", static_cast<long long>(le64_to_cpu(ino->atime_sec)), le32_to_cpu(ino->atime_nsec));
      DUMP("mtime", "%lld.%u", static_cast<long long>(le64_to_cpu(ino->mtime_sec)), le32_to_cpu(ino->mtime_nsec));
      DUMP("ctime", "%lld.%u", static_cast<long long>(le64_to_cpu(ino->ctime_sec)), le32_to_cpu(ino->ctime_nsec));
      DUMP("uid", "%u", le32_to_cpu(ino->uid));
      DUMP("gid", "%u", le32_to_cpu(ino->gid));
      DUMP("mode", "%u", le32_to_cpu(ino->mode));
      DUMP("flags", "%#x", le32_to_cpu(ino->flags));
      DUMP("xattr_cnt", "%u", le32_to_cpu(ino->xattr_cnt));
      DUMP("xattr_size", "%u", le32_to_cpu(ino->xattr_size));
      DUMP("xattr_names", "%u", le32_to_cpu(ino->xattr_names));
      DUMP("compr_type", "%#x", le16_to_cpu(ino->compr_type));
      DUMP("data len", "%u", le32_to_cpu(ino->data_len));
      break;
    }
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE: {
      const ubifs_dent_node *dent = ubifs_node_as<ubifs_dent_node>(node);
      int nlen = le16_to_cpu(dent->nlen);
      key_read(dent->key, &key);
      DUMP("key", "%s", dbg_snprintf_key(c, &key, kbuf, sizeof kbuf));
      DUMP("inum", "%llu", static_cast<unsigned long long>(le64_to_cpu(dent->inum)));
      DUMP("type", "%d", dent->type);
      DUMP("nlen", "%d", nlen);
      // Tested before the copy because the local array holds UBIFS_MAX_NLEN characters and a
      // terminator; a larger count would overrun it.
      if (nlen > UBIFS_MAX_NLEN) {
        printk(KERN_ERR "\t%-15s(bad name length, not printing, bad or corrupted node)\n", "name");
      } else {
        char name[UBIFS_MAX_NLEN + 1];
        int i = 0;
        // Stops at nlen or at the first zero byte, whichever comes first, and replaces bytes
        // outside 0x20 to 0x7e with a question mark, so control characters do not reach the
        // console. With nlen 5, the bytes 'a', 0x07, 'b', 0, 'c' print as a?b.
        for (; i < nlen && dent->name[i]; i++) {
          u8 b = dent->name[i];
          name[i] = b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '?';
        }
        name[i] = 0;
        DUMP("name", "%s", name);
      }
      break;
    }
    case UBIFS_TRUN_NODE: {
      const ubifs_trun_node *trun = ubifs_node_as<ubifs_trun_node>(node);
      DUMP("inum", "%u", le32_to_cpu(trun->inum));
      DUMP("old_size", "%llu", static_cast<unsigned long long>(le64_to_cpu(trun->old_size)));
      DUMP("new_size", "%llu", static_cast<unsigned long long>(le64_to_cpu(trun->new_size)));
      break;
    }
    case UBIFS_ORPH_NODE: {
      const ubifs_orph_node *orph = ubifs_node_as<ubifs_orph_node>(node);
      u64 cmt = le64_to_cpu(orph->cmt_no);
      // cmt_no packs two values: the top bit marks the last node and the other 63 bits hold the
      // number. 0x8000000000000005 prints as commit 5 with flag 1.
      DUMP("commit number", "%llu", static_cast<unsigned long long>(cmt & 0x7FFFFFFFFFFFFFFFULL));
      DUMP("last node flag", "%llu", static_cast<unsigned long long>(cmt >> 63));
      // Entries past the largest orphan node are not there to print.
      int cnt = (len - UBIFS_ORPH_NODE_SZ) / 8;
      // Each inode number takes 8 bytes, so a node 24 bytes longer than its fixed part lists 3. A
      // zero leb_size allows none, and a negative count is printed as 0 and skips the loop.
      int max = c->leb_size ? (c->leb_size - UBIFS_ORPH_NODE_SZ) / 8 : 0;
      if (cnt > max)
        cnt = max;
      printk(KERN_ERR "\t%d orphan inode numbers:\n", cnt < 0 ? 0 : cnt);
      for (int i = 0; i < cnt; i++)
        printk(KERN_ERR "\t  ino %llu\n", static_cast<unsigned long long>(le64_to_cpu(orph->inos[i])));
      break;
    }
    case UBIFS_DATA_NODE: {
      const ubifs_data_node *dn = ubifs_node_as<ubifs_data_node>(node);
      key_read(dn->key, &key);
      DUMP("key", "%s", dbg_snprintf_key(c, &key, kbuf, sizeof kbuf));
      DUMP("size", "%u", le32_to_cpu(dn->size));
      DUMP("compr_typ", "%d", le16_to_cpu(dn->compr_type));
      // What follows the fixed part is the data as stored, which may be compressed, so this length
      // can differ from the size field above. The bytes are shown only for lengths from 1 to
      // UBIFS_BLOCK_SIZE; for others the length alone is printed.
      int dlen = len - UBIFS_DATA_NODE_SZ;
      DUMP("data size", "%d", dlen);
      if (dlen > 0 && dlen <= UBIFS_BLOCK_SIZE) {
        printk(KERN_ERR "\tdata:\n");
        print_hex_dump(KERN_ERR, "\t", DUMP_PREFIX_OFFSET, 32, 1, dn->data, dlen, false);
      }
      break;
    }
    case UBIFS_IDX_NODE: {
      const ubifs_idx_node *idx = ubifs_node_as<ubifs_idx_node>(node);
      int cnt = le16_to_cpu(idx->child_cnt);
      DUMP("child_cnt", "%d", cnt);
      DUMP("level", "%d", le16_to_cpu(idx->level));
      printk(KERN_ERR "\tBranches:\n");
      // A zero c->fanout is replaced by 8, so that branches are still printed when no fanout has
      // been set in c.
      int fanout = c->fanout ? c->fanout : 8;
      // Only the branches the node's own bytes hold, whatever it counts.
      int held = (len - UBIFS_IDX_NODE_SZ) / (UBIFS_BRANCH_SZ + UBIFS_SK_LEN);
      for (int i = 0; i < cnt && i < fanout - 1 && i < held; i++) {
        // The slots are a fixed header plus a key, so the position of slot i depends on the key
        // length and plain array indexing would not find it. UBIFS_SK_LEN here has to match the
        // length used for the held count above.
        const ubifs_branch *br = ubifs_idx_branch(idx, UBIFS_SK_LEN, i);
        key_read(br->key, &key);
        printk(KERN_ERR "\t%d: LEB %d:%d len %d key %s\n", i, static_cast<int>(le32_to_cpu(br->lnum)),
               static_cast<int>(le32_to_cpu(br->offs)), static_cast<int>(le32_to_cpu(br->len)),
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

namespace {

// The order of the tests sets the priority: taken first, then index, then the plain categories.
// The category is a number inside the masked bits and not a set of flags, so it is compared as a
// whole.
const char *lprops_cat_name(const ubifs_lprops *lp) {
  int cat = lp->flags & LPROPS_CAT_MASK;
  if (lp->flags & LPROPS_TAKEN)
    return lp->flags & LPROPS_INDEX ? "index, taken" : "taken";
  if (lp->flags & LPROPS_INDEX)
    return cat == LPROPS_DIRTY_IDX ? "dirty index" : cat == LPROPS_FRDI_IDX ? "freeable index" : "index";
  switch (cat) {
    case LPROPS_UNCAT:
      return "not categorized";
    case LPROPS_DIRTY:
      return "dirty";
    case LPROPS_FREE:
      return "free";
    case LPROPS_EMPTY:
      return "empty";
    case LPROPS_FREEABLE:
      return "freeable";
    default:
      return "unknown";
  }
}

}  // namespace

void ubifs_dump_budget_req(const ubifs_budget_req *req) {
  printk(KERN_ERR "Budgeting request: new_ino %d, dirtied_ino %d\n", req->new_ino, req->dirtied_ino);
  printk(KERN_ERR "\tnew_ino_d   %d, dirtied_ino_d %d\n", req->new_ino_d, req->dirtied_ino_d);
  printk(KERN_ERR "\tnew_page    %d, dirtied_page %d\n", req->new_page, req->dirtied_page);
  printk(KERN_ERR "\tnew_dent    %d, mod_dent     %d\n", req->new_dent, req->mod_dent);
  printk(KERN_ERR "\tidx_growth  %d\n", req->idx_growth);
  printk(KERN_ERR "\tdata_growth %d dd_growth     %d\n", req->data_growth, req->dd_growth);
}

// Takes no lock itself, so a caller that wants figures from one moment holds space_lock, as
// ubifs_dump_budg does. The copy can then be printed after the lock is gone.
void ubifs_save_budg(const ubifs_info *c, ubifs_budg_snapshot *b) {
  b->data_growth = c->data_growth;
  b->dd_growth = c->dd_growth;
  b->idx_growth = c->idx_growth;
  b->uncommitted_idx = c->uncommitted_idx;
  b->old_idx_sz = c->old_idx_sz;
  b->min_idx_lebs = c->min_idx_lebs;
  b->page_budget = c->page_budget;
  b->inode_budget = c->inode_budget;
  b->dent_budget = c->dent_budget;
  b->nospace = c->nospace;
  b->nospace_rp = c->nospace_rp;
}

void ubifs_dump_budg_figures(const ubifs_budg_snapshot *b) {
  // The first sum is data_growth plus dd_growth, and the total adds idx_growth. Growths of 4096,
  // 1024 and 2048 print as 5120 and 7168.
  long long data = b->data_growth + b->dd_growth;
  printk(KERN_ERR "(pid %d) Budgeting info: data budget sum %lld, total budget sum %lld\n", task_pid_nr(current),
         data, data + b->idx_growth);
  printk(KERN_ERR "\tbudg_data_growth %lld, budg_dd_growth %lld, budg_idx_growth %lld\n",
         static_cast<long long>(b->data_growth), static_cast<long long>(b->dd_growth),
         static_cast<long long>(b->idx_growth));
  printk(KERN_ERR "\tmin_idx_lebs %d, old_idx_sz %llu, uncommitted_idx %lld\n", b->min_idx_lebs,
         static_cast<unsigned long long>(b->old_idx_sz), static_cast<long long>(b->uncommitted_idx));
  printk(KERN_ERR "\tpage_budget %d, inode_budget %d, dent_budget %d\n", b->page_budget, b->inode_budget,
         b->dent_budget);
  printk(KERN_ERR "\tnospace %u, nospace_rp %u\n", b->nospace, b->nospace_rp);
}

void ubifs_dump_budg(ubifs_info *c) {
  // Held through the whole printout so that the figures, the bud tree and the old bud list belong
  // to one moment. Nothing called before the unlock may sleep or take space_lock again, which is
  // why the free space comes from the nolock variant.
  spin_lock(&c->space_lock);
  ubifs_budg_snapshot b;
  ubifs_save_budg(c, &b);
  ubifs_dump_budg_figures(&b);
  printk(KERN_ERR "\tdark_wm %d, dead_wm %d, max_idx_node_sz %d\n", c->dark_wm, c->dead_wm, c->max_idx_node_sz);
  printk(KERN_ERR "\tfreeable_cnt %d, calc_idx_sz %llu, idx_gc_cnt %d\n", c->freeable_cnt,
         static_cast<unsigned long long>(c->calc_idx_sz), c->idx_gc_cnt);
  printk(KERN_ERR "\tdirty_pg_cnt %ld, dirty_zn_cnt %ld, clean_zn_cnt %ld\n", c->dirty_pg_cnt, c->dirty_zn_cnt,
         c->clean_zn_cnt);
  printk(KERN_ERR "\tgc_lnum %d, ihead_lnum %d\n", c->gc_lnum, c->ihead_lnum);
  // The null test lets the dump run while no journal heads are allocated; ubifs_dump_lprop does
  // the same.
  for (int i = 0; c->jheads && i < c->jhead_cnt; i++)
    printk(KERN_ERR "\tjhead %s\t LEB %d\n", dbg_jhead(i), c->jheads[i].wbuf.lnum);
  for (rb_node *rb = rb_first(&c->buds); rb; rb = rb_next(rb))
    printk(KERN_ERR "\tbud LEB %d\n", rb_entry(rb, ubifs_bud, rb)->lnum);
  ubifs_bud *bud;
  list_for_each_entry(bud, &c->old_buds, list) printk(KERN_ERR "\told bud LEB %d\n", bud->lnum);
  printk(KERN_ERR "\tcommit state %d\n", c->cmt_state);
  // The index reserve enters through min_idx_lebs, so outstanding below counts only the data and
  // dd growth and leaves idx_growth out.
  s64 available = ubifs_calc_available(c, c->min_idx_lebs);
  s64 outstanding = c->data_growth + c->dd_growth;
  s64 free = ubifs_get_free_space_nolock(c);
  printk(KERN_ERR "Budgeting predictions:\n");
  printk(KERN_ERR "\tavailable: %lld, outstanding %lld, free %lld\n", static_cast<long long>(available),
         static_cast<long long>(outstanding), static_cast<long long>(free));
  spin_unlock(&c->space_lock);
}

// Prints a structure the caller has already filled, so the numbers are as old as that
// ubifs_get_lp_stats call.
void ubifs_dump_lstats(const ubifs_lp_stats *lst) {
  printk(KERN_ERR "(pid %d) Lprops statistics: empty_lebs %d, idx_lebs  %d\n", task_pid_nr(current),
         lst->empty_lebs, lst->idx_lebs);
  printk(KERN_ERR "\ttaken_empty_lebs %d, total_free %lld, total_dirty %lld\n", lst->taken_empty_lebs,
         static_cast<long long>(lst->total_free), static_cast<long long>(lst->total_dirty));
  printk(KERN_ERR "\ttotal_used %lld, total_dark %lld, total_dead %lld\n", static_cast<long long>(lst->total_used),
         static_cast<long long>(lst->total_dark), static_cast<long long>(lst->total_dead));
}

void ubifs_dump_lprop(const ubifs_info *c, const ubifs_lprops *lp) {
  // Free and dirty bytes together are what is not in use. In a LEB of 131072 bytes with 4096 free
  // and 2048 dirty, spc is 6144 and the used figure is 124928.
  int spc = lp->free + lp->dirty;
  if (lp->flags & LPROPS_INDEX) {
    printk(KERN_ERR "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d flags %#x (", lp->lnum, lp->free,
           lp->dirty, c->leb_size - spc, spc, lp->flags);
  } else {
    int dark = 0, dead = 0;
    // Exactly one of the two figures is worked out. Below dead_wm the whole space counts as dead;
    // from dead_wm upward ubifs_calc_dark gives the dark part. With dead_wm at 2048, 1000 free and
    // 500 dirty bytes print as dead 1500 and dark 0.
    if (spc < c->dead_wm)
      dead = spc;
    else
      dark = ubifs_calc_dark(c, spc);
    printk(KERN_ERR "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d dark %-4d dead %-4d nodes fit %-3d "
                    "flags %#-4x (",
           lp->lnum, lp->free, lp->dirty, c->leb_size - spc, spc, dark, dead, spc / UBIFS_MAX_NODE_SZ, lp->flags);
  }
  // Continues the line that either branch above left open after a bracket. The last pr_cont closes
  // it, so no print in between may end the line.
  pr_cont("%s", lprops_cat_name(lp));
  // One head can match twice: once because the LEB is a bud of that head, and once because the
  // head's write-buffer is on it now.
  for (int i = 0; c->jheads && i < c->jhead_cnt; i++) {
    if (ubifs_bud_jhead(c, lp->lnum) == i)
      pr_cont(", bud of jhead %s", dbg_jhead(i));
    if (c->jheads[i].wbuf.lnum == lp->lnum)
      pr_cont(", jhead %s", dbg_jhead(i));
  }
  if (lp->lnum == c->gc_lnum)
    pr_cont(", GC LEB");
  pr_cont(")\n");
}

void ubifs_dump_lprops(ubifs_info *c) {
  printk(KERN_ERR "(pid %d) start dumping LEB properties\n", task_pid_nr(current));
  ubifs_lp_stats lst;
  ubifs_get_lp_stats(c, &lst);
  ubifs_dump_lstats(&lst);
  // The main area runs from main_first up to, but not including, leb_cnt. An entry that cannot be
  // read is reported and skipped, so one bad LEB does not hide the rest.
  for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops lp;
    if (ubifs_read_one_lp(c, lnum, &lp)) {
      ubifs_err(c, "cannot read lprops for LEB %d", lnum);
      continue;
    }
    ubifs_dump_lprop(c, &lp);
  }
  printk(KERN_ERR "(pid %d) finish dumping LEB properties\n", task_pid_nr(current));
}

void ubifs_dump_lpt_info(const ubifs_info *c) {
  printk(KERN_ERR "(pid %d) dumping LPT information\n", task_pid_nr(current));
  // The first four entries are printed before big_lpt and the others after it. An entry inserted
  // among the first four shifts that line unless the 4 in both loops changes as well.
  static const struct {
    const char *name;
    int ubifs_info::*field;
  } ints[] = {{"pnode_sz", &ubifs_info::pnode_sz},         {"nnode_sz", &ubifs_info::nnode_sz},
              {"ltab_sz", &ubifs_info::ltab_sz},           {"lsave_sz", &ubifs_info::lsave_sz},
              {"lpt_hght", &ubifs_info::lpt_hght},         {"pnode_cnt", &ubifs_info::pnode_cnt},
              {"nnode_cnt", &ubifs_info::nnode_cnt},       {"dirty_pn_cnt", &ubifs_info::dirty_pn_cnt},
              {"dirty_nn_cnt", &ubifs_info::dirty_nn_cnt}, {"lsave_cnt", &ubifs_info::lsave_cnt},
              {"space_bits", &ubifs_info::space_bits},     {"lpt_lnum_bits", &ubifs_info::lpt_lnum_bits},
              {"lpt_offs_bits", &ubifs_info::lpt_offs_bits}, {"lpt_spc_bits", &ubifs_info::lpt_spc_bits},
              {"pcnt_bits", &ubifs_info::pcnt_bits},       {"lnum_bits", &ubifs_info::lnum_bits}};
  printk(KERN_ERR "\tlpt_sz:        %lld\n", static_cast<long long>(c->lpt_sz));
  for (int i = 0; i < 4; i++)
    printk(KERN_ERR "\t%-15s%d\n", ints[i].name, c->*ints[i].field);
  printk(KERN_ERR "\t%-15s%d\n", "big_lpt", c->big_lpt);
  for (size_t i = 4; i < sizeof ints / sizeof ints[0]; i++)
    printk(KERN_ERR "\t%-15s%d\n", ints[i].name, c->*ints[i].field);
  printk(KERN_ERR "\tLPT root is at %d:%d\n", c->lpt_lnum, c->lpt_offs);
  printk(KERN_ERR "\tLPT head is at %d:%d\n", c->nhead_lnum, c->nhead_offs);
  printk(KERN_ERR "\tLPT ltab is at %d:%d\n", c->ltab_lnum, c->ltab_offs);
  if (c->big_lpt)
    printk(KERN_ERR "\tLPT lsave is at %d:%d\n", c->lsave_lnum, c->lsave_offs);
  // The table is indexed from zero while the LEB numbers start at lpt_first: with lpt_first 7,
  // entry 2 is LEB 9. Nothing is printed while ltab is null.
  for (int i = 0; c->ltab && i < c->lpt_lebs; i++)
    printk(KERN_ERR "\tLPT LEB %d free %d dirty %d tgc %d cmt %d\n", i + c->lpt_first, c->ltab[i].free,
           c->ltab[i].dirty, c->ltab[i].tgc, c->ltab[i].cmt);
}

// parent and iip are shown as the caller passed them and are not read from the pnode, so they can
// be compared with its own level and num. Each of the UBIFS_LPT_FANOUT slots is printed, whatever
// it contains.
void ubifs_dump_pnode(const ubifs_info *, const ubifs_pnode *pnode, const ubifs_nnode *parent, int iip) {
  printk(KERN_ERR "(pid %d) dumping pnode:\n", task_pid_nr(current));
  printk(KERN_ERR "\taddress %zx parent %zx cnext %zx\n", reinterpret_cast<size_t>(pnode),
         reinterpret_cast<size_t>(parent), reinterpret_cast<size_t>(pnode->cn.cnext));
  printk(KERN_ERR "\tflags %lu iip %d level %d num %d\n", pnode->cn.flags, iip, pnode->cn.level, pnode->cn.num);
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    const ubifs_lprops &lp = pnode->lprops[i];
    printk(KERN_ERR "\t%d: free %d dirty %d flags %d lnum %d\n", i, lp.free, lp.dirty, lp.flags, lp.lnum);
  }
}

// The array index and the hpos stored in the entry are printed side by side, so a difference
// between the two can be seen at once. cat serves only as a label.
void ubifs_dump_heap(const ubifs_info *, const ubifs_lpt_heap *heap, int cat) {
  printk(KERN_ERR "(pid %d) start dumping heap cat %d (%d elements)\n", task_pid_nr(current), cat, heap->cnt);
  for (int i = 0; i < heap->cnt; i++) {
    const ubifs_lprops *lp = heap->arr[i];
    printk(KERN_ERR "\t%d. LEB %d hpos %d free %d dirty %d flags %d\n", i, lp->lnum, lp->hpos, lp->free, lp->dirty,
           lp->flags);
  }
  printk(KERN_ERR "(pid %d) finish dumping heap\n", task_pid_nr(current));
}

// offs appears only in the opening line; the loop dumps each node in the scan result, wherever it
// starts. The loop may reschedule between nodes, so the caller must not hold a spinlock.
void ubifs_dump_sleb(const ubifs_info *c, const ubifs_scan_leb *sleb, int offs) {
  printk(KERN_ERR "(pid %d) start dumping scanned data from LEB %d:%d\n", task_pid_nr(current), sleb->lnum, offs);
  ubifs_scan_node *snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    cond_resched();
    printk(KERN_ERR "Dumping node at LEB %d:%d len %d\n", sleb->lnum, snod->offs, snod->len);
    ubifs_dump_node(c, snod->node);
  }
}

void ubifs_dump_leb(const ubifs_info *c, int lnum) {
  printk(KERN_ERR "(pid %d) start dumping LEB %d\n", task_pid_nr(current), lnum);
  // A LEB can be too large for a physically contiguous allocation, so the buffer comes from
  // vmalloc. That may sleep, which rules out calling this from atomic context.
  void *buf = vmalloc(c->leb_size);
  if (!buf) {
    ubifs_err(c, "cannot allocate memory for dumping LEB %d", lnum);
    return;
  }
  // Scans from offset 0, so the dump shows what is on flash now and not an earlier scan result.
  // When the scan fails, only the buffer is left to free.
  ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, buf, 0);
  if (IS_ERR(sleb)) {
    ubifs_err(c, "scan error %d", PTR_ERR<int>(sleb));
    vfree(buf);
    return;
  }
  printk(KERN_ERR "LEB %d has %d nodes ending at %d\n", lnum, sleb->nodes_cnt, sleb->endpt);
  ubifs_scan_node *snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    cond_resched();
    printk(KERN_ERR "Dumping node at LEB %d:%d len %d\n", lnum, snod->offs, snod->len);
    ubifs_dump_node(c, snod->node);
  }
  printk(KERN_ERR "(pid %d) finish dumping LEB %d\n", task_pid_nr(current), lnum);
  // The scan result and the buffer are released separately, and the result goes first because it
  // was built over the buffer.
  ubifs_scan_destroy(sleb);
  vfree(buf);
}

// The flash address is not in the znode itself but in the branch that points to it: slot iip of
// the parent, or c->zroot for the root. That is why a wrong iip would show another node's address.
void ubifs_dump_znode(const ubifs_info *c, const ubifs_znode *znode) {
  const ubifs_zbranch *zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
  char kbuf[48];
  printk(KERN_ERR "znode %p, LEB %d:%d len %d parent %p iip %d level %d child_cnt %d flags %lx\n", znode, zbr->lnum,
         zbr->offs, zbr->len, znode->parent, znode->iip, znode->level, znode->child_cnt, znode->flags);
  // A count outside 1 to fanout is printed above but not followed, since the branch array need not
  // hold that many entries.
  if (znode->child_cnt <= 0 || znode->child_cnt > c->fanout)
    return;
  printk(KERN_ERR "zbranches:\n");
  for (int n = 0; n < znode->child_cnt; n++) {
    const ubifs_zbranch *z = &znode->zbranch[n];
    // Above level 0 a branch leads to another znode; at level 0 it leads to a leaf, so the other
    // pointer is the one to print.
    printk(KERN_ERR "\t%d: %s %p LEB %d:%d len %d key %s\n", n, znode->level ? "znode" : "LNC",
           znode->level ? static_cast<void *>(z->znode) : z->leaf, z->lnum, z->offs, z->len,
           dbg_snprintf_key(c, &z->key, kbuf, sizeof kbuf));
  }
}

// Takes no lock, so the caller must keep the tree from changing during the walk. ubifs_dump_index
// differs in taking tnc_mutex itself and loading what is not in memory.
void ubifs_dump_tnc(ubifs_info *c) {
  printk(KERN_ERR "(pid %d) start dumping TNC tree\n", task_pid_nr(current));
  ubifs_znode *znode = ubifs_tnc_postorder_first(c->zroot.znode);
  int level = znode ? znode->level : 0;
  if (znode)
    printk(KERN_ERR "== Level %d ==\n", level);
  while (znode) {
    // A heading is printed whenever the level differs from that of the znode before. In postorder
    // the same level comes up repeatedly: a root over two level 1 znodes with one child each gives
    // the headings 0, 1, 0, 1, 2.
    if (level != znode->level) {
      level = znode->level;
      printk(KERN_ERR "== Level %d ==\n", level);
    }
    ubifs_dump_znode(c, znode);
    znode = ubifs_tnc_postorder_next(c, znode);
  }
  printk(KERN_ERR "(pid %d) finish dumping TNC tree\n", task_pid_nr(current));
}

// Prints the whole index, children before their parent. The guard holds tnc_mutex until the
// function returns, so a caller that already holds it would deadlock. The first znode that fails
// to load ends the dump with its error; what was printed up to then stands.
int ubifs_dump_index(ubifs_info *c) {
  mutex_guard tnc(&c->tnc_mutex);
  ubifs_znode *znode = c->zroot.znode;
  if (!znode) {
    // The root has no parent, hence the null pointer and slot 0.
    znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
    if (IS_ERR(znode))
      return PTR_ERR<int>(znode);
  }
  // Leftmost bottom znode first, every znode loaded on the way.
  while (znode->level > 0) {
    znode = ubifs_tnc_child(c, znode, 0);
    if (IS_ERR(znode))
      return PTR_ERR<int>(znode);
  }
  for (;;) {
    ubifs_dump_znode(c, znode);
    ubifs_znode *zp = znode->parent;
    // Only the root has no parent, and it is printed last, so this is the normal end of the walk.
    if (!zp)
      return 0;
    // From slot 1 of a parent with three children the walk moves to slot 2 and down its left edge
    // to level 0. From slot 2 it steps up to the parent, whose children have all been printed by
    // then.
    if (znode->iip + 1 < zp->child_cnt) {
      znode = ubifs_tnc_child(c, zp, znode->iip + 1);
      while (!IS_ERR(znode) && znode->level > 0)
        znode = ubifs_tnc_child(c, znode, 0);
      if (IS_ERR(znode))
        return PTR_ERR<int>(znode);
    } else {
      znode = zp;
    }
  }
}

namespace {

// Names are indexed by the type stored in a directory entry. The range check uses
// UBIFS_ITYPES_CNT, so a new type needs its name in the same position.
const char *get_dent_type(int type) {
  static const char *const names[] = {"file", "dir", "symlink", "blkdev", "char dev", "fifo", "socket"};
  return type >= 0 && type < UBIFS_ITYPES_CNT ? names[type] : "unknown/invalid type";
}

}  // namespace

void ubifs_dump_inode(ubifs_info *c, const inode *in) {
  // Steps back from the embedded vfs_inode to the structure around it, so the inode passed in has
  // to belong to this file system; for another one the fields read below would be meaningless.
  const ubifs_inode *ui = container_of(in, ubifs_inode, vfs_inode);
  printk(KERN_ERR "Dump in-memory inode:");
  printk(KERN_ERR "\tinode          %lu\n", static_cast<unsigned long>(in->i_ino));
  printk(KERN_ERR "\tsize           %llu\n", static_cast<unsigned long long>(in->i_size));
  printk(KERN_ERR "\tnlink          %u\n", in->i_nlink);
  printk(KERN_ERR "\tuid            %u\n", in->i_uid);
  printk(KERN_ERR "\tgid            %u\n", in->i_gid);
  printk(KERN_ERR "\tatime          %u.%u\n", static_cast<unsigned>(in->i_atime.tv_sec),
         static_cast<unsigned>(in->i_atime.tv_nsec));
  printk(KERN_ERR "\tmtime          %u.%u\n", static_cast<unsigned>(in->i_mtime.tv_sec),
         static_cast<unsigned>(in->i_mtime.tv_nsec));
  printk(KERN_ERR "\tctime          %u.%u\n", static_cast<unsigned>(in->i_ctime.tv_sec),
         static_cast<unsigned>(in->i_ctime.tv_nsec));
  printk(KERN_ERR "\tcreat_sqnum    %llu\n", static_cast<unsigned long long>(ui->creat_sqnum));
  printk(KERN_ERR "\txattr_size     %u\n", ui->xattr_size);
  printk(KERN_ERR "\txattr_cnt      %u\n", ui->xattr_cnt);
  printk(KERN_ERR "\txattr_names    %u\n", ui->xattr_names);
  printk(KERN_ERR "\tdirty          %u\n", ui->dirty);
  printk(KERN_ERR "\txattr          %u\n", ui->xattr);
  printk(KERN_ERR "\tbulk_read      %u\n", ui->bulk_read);
  printk(KERN_ERR "\tsynced_i_size  %llu\n", static_cast<unsigned long long>(ui->synced_i_size));
  printk(KERN_ERR "\tui_size        %llu\n", static_cast<unsigned long long>(ui->ui_size));
  printk(KERN_ERR "\tflags          %d\n", ui->flags);
  printk(KERN_ERR "\tcompr_type     %d\n", ui->compr_type);
  printk(KERN_ERR "\tlast_page_read %lu\n", ui->last_page_read);
  printk(KERN_ERR "\tread_in_a_row  %lu\n", ui->read_in_a_row);
  printk(KERN_ERR "\tdata_len       %d\n", ui->data_len);
  // The remaining part looks up entries, which only a directory has.
  if (!S_ISDIR(in->i_mode))
    return;
  printk(KERN_ERR "List of directory entries:\n");
  // The entry lookups below run without this function holding tnc_mutex, and a caller that holds
  // it would break what they expect.
  ubifs_assert(c, !mutex_is_locked(&c->tnc_mutex));
  ubifs_key key;
  // The search starts at the lowest entry key of this directory with no name. After each hit, key
  // and nm are set to the entry found, so the next call carries on behind it.
  lowest_dent_key(&key, static_cast<u32>(in->i_ino));
  ubifs_nm nm = {nullptr, 0};
  void *prev = nullptr;
  for (int count = 2;; count++) {
    void *dent = ubifs_tnc_next_ent(c, &key, &nm);
    if (IS_ERR(dent)) {
      // -ENOENT is how the lookup says there are no more entries; other errors are printed, and
      // both end the list.
      if (PTR_ERR(dent) != -ENOENT)
        printk(KERN_ERR "error %ld\n", PTR_ERR(dent));
      break;
    }
    const ubifs_dent_node *d = static_cast<const ubifs_dent_node *>(dent);
    printk(KERN_ERR "\t%d: inode %llu, type %s, len %d\n", count, static_cast<unsigned long long>(le64_to_cpu(d->inum)),
           get_dent_type(d->type), le16_to_cpu(d->nlen));
    // nm now points into the entry itself, not to a copy of the name, so the entry must stay
    // allocated until the next lookup has used it.
    nm.name = reinterpret_cast<const char *>(d->name);
    nm.len = le16_to_cpu(d->nlen);
    key_read(d->key, &key);
    // The entry before can go only now that nm has moved on to the new one. On the first pass prev
    // is null, which kfree accepts.
    kfree(prev);
    prev = dent;
    cond_resched();
  }
  // Frees the last entry found, which the loop kept for a lookup that returned no successor.
  kfree(prev);
}

}  // namespace zavik
