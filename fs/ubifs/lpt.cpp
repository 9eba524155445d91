// The LEB properties tree on flash: its geometry, the bit-packed node
// format, the default tree of a new file system and opening at mount.
#include <zavik/crc16.h>
#include <zavik/err.h>
#include <zavik/math64.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Sizes, encodes, creates and loads the tree that records the free and dirty space of the
// main-area LEBs. The geometry step turns the LEB counts into tree height, field widths and node
// sizes; packers and readers depend on these, so it has to run first. Nodes are packed through a
// cursor made of a byte pointer and a bit position, with the type written first and the CRC last.
// A new tree is written bottom-up in one sequential pass, and a mount loads the table of LPT space
// before it prepares for writing.
int fls32(u32 x) {
  // The result is the number of bits needed to store x: 0 for 0, 3 for 5, 4 for 8.
  int r = 0;
  while (x) {
    r++;
    x >>= 1;
  }
  return r;
}

int div_up(int a, int b) { return (a + b - 1) / b; }

}  // namespace

void ubifs_do_calc_lpt_geom(ubifs_info *c) {
  // The height allows for the LEB count the volume may grow to, while the node counts follow the
  // present main area. With 100 main LEBs and no room to grow, n is 25, so m runs through 4 and 16
  // to 64 and the height is 3. The 25 pnodes then need 7 + 2 + 1 = 10 nnodes.
  int n = div_up(c->main_lebs + c->max_leb_cnt - c->leb_cnt, 4);
  int h = 1;
  for (s64 m = 4; m < n; m *= 4)
    h++;
  c->lpt_hght = h;
  c->pnode_cnt = div_up(c->main_lebs, 4);
  n = div_up(c->pnode_cnt, 4);
  c->nnode_cnt = n;
  for (int i = 1; i < c->lpt_hght; i++) {
    n = div_up(n, 4);
    c->nnode_cnt += n;
  }
  // Free and dirty sizes in pnodes are multiples of 8 and are stored divided by 8. For 131072-byte
  // LEBs the width is 18 - 3 = 15 bits, enough for the largest value, 16384.
  c->space_bits = fls32(static_cast<u32>(c->leb_size)) - 3;
  // Relative LEB numbers run up to lpt_lebs itself, which stands for a child that was never
  // written. With 4 LPT LEBs the value 4 must fit, so 3 bits are needed where 2 would do for 0 to
  // 3.
  c->lpt_lnum_bits = fls32(static_cast<u32>(c->lpt_lebs));
  c->lpt_offs_bits = fls32(static_cast<u32>(c->leb_size - 1));
  c->lpt_spc_bits = fls32(static_cast<u32>(c->leb_size));
  c->pcnt_bits = fls32(static_cast<u32>(div_up(c->max_leb_cnt, 4) - 1));
  c->lnum_bits = fls32(static_cast<u32>(c->max_leb_cnt - 1));
  // Node numbers are stored only in the big model, so the node sizes depend on big_lpt and the
  // geometry must be worked out again whenever it changes.
  int p = c->big_lpt ? c->pcnt_bits : 0;
  c->pnode_sz = div_up(16 + 4 + p + 4 * (2 * c->space_bits + 1), 8);
  c->nnode_sz = div_up(16 + 4 + p + 4 * (c->lpt_lnum_bits + c->lpt_offs_bits), 8);
  c->ltab_sz = div_up(16 + 4 + 2 * c->lpt_lebs * c->lpt_spc_bits, 8);
  c->lsave_sz = div_up(16 + 4 + c->lsave_cnt * c->lnum_bits, 8);

  s64 sz = static_cast<s64>(c->pnode_cnt) * c->pnode_sz + static_cast<s64>(c->nnode_cnt) * c->nnode_sz + c->ltab_sz;
  if (c->big_lpt)
    sz += c->lsave_sz;
  // Wastage: a node never straddles two LEBs, and the last write is padded
  // to a whole I/O unit.
  s64 w = c->pnode_sz > c->nnode_sz ? c->pnode_sz : c->nnode_sz;
  s64 s = sz + w, t = w;
  // Each filled LEB may lose up to w bytes at its end. For sz 2500, w 50 and 1000-byte LEBs, s
  // goes 2550, 1600, 650 and t goes 50, 100, 150; with 256-byte I/O units the padding then adds
  // 768 - 650 = 118.
  while (s > c->leb_size) {
    s += w - c->leb_size;
    t += w;
  }
  t += static_cast<s64>(DIV_ROUND_UP_ULL(static_cast<u64>(s), c->min_io_size)) * c->min_io_size - s;
  c->lpt_sz = sz + t;
}

int ubifs_calc_lpt_geom(ubifs_info *c) {
  ubifs_do_calc_lpt_geom(c);
  // The area has to hold the tree twice, because changed nodes are written to new places and the
  // old ones remain until their LEB is reclaimed.
  s64 lebs_needed = static_cast<s64>(DIV_ROUND_UP_ULL(static_cast<u64>(2 * c->lpt_sz), c->leb_size));
  if (lebs_needed > c->lpt_lebs) {
    ubifs_err(c, "too few LPT LEBs");
    return -EINVAL;
  }
  if (c->ltab_sz > c->leb_size) {
    ubifs_err(c, "LPT ltab too big");
    return -EINVAL;
  }
  c->check_lpt_free = c->big_lpt;
  return 0;
}

}  // namespace zavik

namespace zavik {

// Bit-packed LPT nodes: fields least significant bit first, a CRC-16 over
// everything after the first two bytes.

// Writes into a zeroed node: only the set bits are stored.
void ubifs_pack_bits(u8 **addr, int *pos, u32 val, int nrbits) {
  // Fields may cross byte boundaries. From bit 6, the 4-bit value 11 puts its two low ones in bits
  // 6 and 7, then 0 and 1 in bits 0 and 1 of the next byte, and the cursor ends at bit 2 there.
  u8 *p = *addr;
  int b = *pos;
  for (int i = 0; i < nrbits; i++, b++) {
    if (b == 8) {
      b = 0;
      p++;
    }
    if (val >> i & 1)
      *p |= static_cast<u8>(1u << b);
  }
  if (b == 8) {
    b = 0;
    p++;
  }
  *addr = p;
  *pos = b;
}

u32 ubifs_unpack_bits(const u8 **addr, int *pos, int nrbits) {
  const u8 *p = *addr;
  int b = *pos;
  u32 val = 0;
  for (int i = 0; i < nrbits; i++, b++) {
    if (b == 8) {
      b = 0;
      p++;
    }
    if (*p >> b & 1)
      val |= 1u << i;
  }
  if (b == 8) {
    b = 0;
    p++;
  }
  *addr = p;
  *pos = b;
  return val;
}

namespace {

u16 lpt_crc(const u8 *buf, int len) {
  return crc16(0xFFFF, buf + UBIFS_LPT_CRC_BYTES, len - UBIFS_LPT_CRC_BYTES);
}

// Starts a node of `len` bytes: zeroes it and writes the type after the CRC
// field; returns the bit cursor in *p/*pos.
void start_node(u8 *buf, int len, int type, u8 **p, int *pos) {
  memset(buf, 0, len);
  *p = buf + UBIFS_LPT_CRC_BYTES;
  *pos = 0;
  ubifs_pack_bits(p, pos, static_cast<u32>(type), UBIFS_LPT_TYPE_BITS);
}

void finish_node(u8 *buf, int len) {
  // This must come after the last field is packed, since the CRC covers the type and all that
  // follows. It is stored low byte first, as check_lpt_node reads it.
  u16 crc = lpt_crc(buf, len);
  buf[0] = static_cast<u8>(crc);
  buf[1] = static_cast<u8>(crc >> 8);
}

}  // namespace

void ubifs_pack_pnode(const ubifs_info *c, void *buf, int num, const ubifs_pnode_leb *lebs) {
  u8 *b = static_cast<u8 *>(buf), *p;
  int pos;
  start_node(b, c->pnode_sz, UBIFS_LPT_PNODE, &p, &pos);
  if (c->big_lpt)
    ubifs_pack_bits(&p, &pos, static_cast<u32>(num), c->pcnt_bits);
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    ubifs_pack_bits(&p, &pos, static_cast<u32>(lebs[i].free >> 3), c->space_bits);
    ubifs_pack_bits(&p, &pos, static_cast<u32>(lebs[i].dirty >> 3), c->space_bits);
    ubifs_pack_bits(&p, &pos, lebs[i].index ? 1 : 0, 1);
  }
  finish_node(b, c->pnode_sz);
}

void ubifs_pack_nnode(const ubifs_info *c, void *buf, int num, const int *lnum, const int *offs) {
  u8 *b = static_cast<u8 *>(buf), *p;
  int pos;
  start_node(b, c->nnode_sz, UBIFS_LPT_NNODE, &p, &pos);
  if (c->big_lpt)
    ubifs_pack_bits(&p, &pos, static_cast<u32>(num), c->pcnt_bits);
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    // A never-written child is stored one past the last LPT LEB.
    int l = lnum[i] ? lnum[i] : c->lpt_last + 1;
    ubifs_pack_bits(&p, &pos, static_cast<u32>(l - c->lpt_first), c->lpt_lnum_bits);
    ubifs_pack_bits(&p, &pos, static_cast<u32>(lnum[i] ? offs[i] : 0), c->lpt_offs_bits);
  }
  finish_node(b, c->nnode_sz);
}

void ubifs_pack_ltab(const ubifs_info *c, void *buf, const ubifs_lpt_lprops *ltab) {
  u8 *b = static_cast<u8 *>(buf), *p;
  int pos;
  start_node(b, c->ltab_sz, UBIFS_LPT_LTAB, &p, &pos);
  for (int i = 0; i < c->lpt_lebs; i++) {
    // These are exact byte counts, not divided by 8 as in a pnode, because LPT nodes can leave any
    // number of bytes as padding.
    ubifs_pack_bits(&p, &pos, static_cast<u32>(ltab[i].free), c->lpt_spc_bits);
    ubifs_pack_bits(&p, &pos, static_cast<u32>(ltab[i].dirty), c->lpt_spc_bits);
  }
  finish_node(b, c->ltab_sz);
}

void ubifs_pack_lsave(const ubifs_info *c, void *buf, const int *lsave) {
  u8 *b = static_cast<u8 *>(buf), *p;
  int pos;
  start_node(b, c->lsave_sz, UBIFS_LPT_LSAVE, &p, &pos);
  for (int i = 0; i < c->lsave_cnt; i++)
    ubifs_pack_bits(&p, &pos, static_cast<u32>(lsave[i]), c->lnum_bits);
  finish_node(b, c->lsave_sz);
}

namespace {

// The nnode at `row` below the root and `col` from the left.
int calc_nnode_num(int row, int col) {
  // The leading 1 marks the root, and each level down adds two bits taken from col. Row 2, column
  // 6 gives 1 * 4 + 2 = 6 and then 6 * 4 + 1 = 25.
  int num = 1;
  while (row--) {
    num = num << 2 | (col & 3);
    col >>= 2;
  }
  return num;
}

// Sequential writer of the default LPT: a node that does not fit the rest of
// the LEB starts the next one; each LEB is written whole, padded with 0xFF.
struct lpt_writer {
  ubifs_info *c;
  u8 *buf;
  int lnum;
  int len;

  int flush() {
    // The padding up to the I/O unit is counted as dirty. With 4096-byte LEBs, 512-byte units and
    // len 1000, alen is 1024, so the table gets 3072 free and 24 dirty.
    int alen = ubifs_align(len, c->min_io_size);
    memset(buf + len, 0xFF, alen - len);
    c->ltab[lnum - c->lpt_first].free = c->leb_size - alen;
    c->ltab[lnum - c->lpt_first].dirty = alen - len;
    return ubifs_leb_change(c, lnum, buf, alen);
  }
  // Makes room for a node of `sz` bytes; the node goes at buf + len.
  int reserve(int sz) {
    if (len + sz <= c->leb_size)
      return 0;
    int err = flush();
    if (err)
      return err;
    // Past the last LPT LEB the main area begins, so running out of room is an error.
    if (lnum == c->lpt_last)
      return -EINVAL;
    lnum++;
    len = 0;
    return 0;
  }
};

}  // namespace

// On entry main_lebs counts the LPT and main-area LEBs together; on success it holds the main area
// alone. The positions of the root, the ltab, the lsave and the next LPT write are left in c for
// the caller.
int ubifs_create_dflt_lpt(ubifs_info *c, int *main_lebs, int lpt_first, int *lpt_lebs, int *big_lpt) {
  int given = *main_lebs;
  c->lpt_lebs = 2;
  c->main_lebs = given - c->lpt_lebs;
  if (c->main_lebs <= 0)
    return -EINVAL;
  c->big_lpt = 0;
  ubifs_do_calc_lpt_geom(c);
  // The small model is kept only if the whole tree fits in one LEB. The big one makes nodes larger
  // and adds the lsave table, so all sizes are computed anew.
  if (c->lpt_sz > c->leb_size) {
    c->big_lpt = 1;
    ubifs_do_calc_lpt_geom(c);
  }
  int round;
  // LPT LEBs are taken from the main area, and that in turn changes the size of the tree. The
  // split is repeated until the area holds four times that size, with a limit on the rounds in
  // case it does not settle.
  for (round = 0; round < 64; round++) {
    s64 needed = static_cast<s64>(DIV_ROUND_UP_ULL(static_cast<u64>(4 * c->lpt_sz), c->leb_size));
    if (needed <= c->lpt_lebs)
      break;
    c->lpt_lebs = static_cast<int>(needed);
    c->main_lebs = given - c->lpt_lebs;
    if (c->main_lebs <= 0)
      return -EINVAL;
    ubifs_do_calc_lpt_geom(c);
  }
  if (round == 64)
    return -EINVAL;
  if (c->ltab_sz > c->leb_size) {
    ubifs_err(c, "LPT ltab too big");
    return -EINVAL;
  }
  *main_lebs = c->main_lebs;
  *big_lpt = c->big_lpt;
  *lpt_lebs = c->lpt_lebs;
  c->lpt_first = lpt_first;
  c->lpt_last = lpt_first + c->lpt_lebs - 1;
  c->main_first = c->leb_cnt - c->main_lebs;

  int err = -ENOMEM;
  int *lsave = static_cast<int *>(kmalloc_array(c->lsave_cnt ? c->lsave_cnt : 1, sizeof(int), GFP_KERNEL));
  u8 *buf = static_cast<u8 *>(vmalloc(c->leb_size));
  // Positions of the nodes of the level just written, in writing order.
  int level_cnt = c->pnode_cnt;
  int *lnums = static_cast<int *>(kmalloc_array(level_cnt, sizeof(int), GFP_KERNEL));
  int *offss = static_cast<int *>(kmalloc_array(level_cnt, sizeof(int), GFP_KERNEL));
  c->ltab = static_cast<ubifs_lpt_lprops *>(kcalloc(c->lpt_lebs, sizeof(ubifs_lpt_lprops), GFP_KERNEL));
  if (!lsave || !buf || !lnums || !offss || !c->ltab)
    goto out;
  for (int i = 0; i < c->lpt_lebs; i++)
    c->ltab[i] = {c->leb_size, 0, 0, 0};
  {
    lpt_writer w{c, buf, lpt_first, 0};
    int idx_len = ubifs_align(c->key_len + 40, 8);
    for (int k = 0; k < c->pnode_cnt; k++) {
      ubifs_pnode_leb lebs[UBIFS_LPT_FANOUT];
      for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
        lebs[i] = {c->leb_size, 0, false};
      // The first two main LEBs are not empty: one holds a single index node, the other a single
      // inode node. With idx_len 48 and 512-byte units, the first has leb_size - 512 bytes free
      // and 464 dirty.
      if (k == 0) {
        lebs[0] = {c->leb_size - ubifs_align(idx_len, c->min_io_size),
                   ubifs_align(idx_len, c->min_io_size) - idx_len, true};
        lebs[1] = {c->leb_size - ubifs_align(UBIFS_INO_NODE_SZ, c->min_io_size),
                   ubifs_align(UBIFS_INO_NODE_SZ, c->min_io_size) - UBIFS_INO_NODE_SZ, false};
      }
      // reserve may write out the buffer and start the next LEB, so lnum and len are valid as this
      // node's position only after the call.
      if ((err = w.reserve(c->pnode_sz)))
        goto out;
      ubifs_pack_pnode(c, buf + w.len, k, lebs);
      lnums[k] = w.lnum;
      offss[k] = w.len;
      w.len += c->pnode_sz;
    }
    // nnode levels bottom-up; the lowest sits at the deepest row.
    int row = 0;
    // For 25 pnodes, 4 and 16 are too few and 64 is enough, so the lowest nnodes are at row 2.
    // Seven go there, two at row 1, and the root at row 0.
    while ((1LL << (2 * (row + 1))) < c->pnode_cnt)
      row++;
    for (;;) {
      int cnt = (level_cnt + 3) / 4;
      for (int j = 0; j < cnt; j++) {
        int bl[UBIFS_LPT_FANOUT], bo[UBIFS_LPT_FANOUT];
        for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
          int child = 4 * j + i;
          // A zero LEB number tells ubifs_pack_nnode that the child does not exist, as happens at
          // the right edge of a level.
          bl[i] = child < level_cnt ? lnums[child] : 0;
          bo[i] = child < level_cnt ? offss[child] : 0;
        }
        if ((err = w.reserve(c->nnode_sz)))
          goto out;
        ubifs_pack_nnode(c, buf + w.len, calc_nnode_num(row, j), bl, bo);
        // The level below is consumed four at a time, so slot j is free.
        lnums[j] = w.lnum;
        offss[j] = w.len;
        w.len += c->nnode_sz;
      }
      level_cnt = cnt;
      if (cnt == 1)
        break;
      row--;
    }
    c->lpt_lnum = lnums[0];
    c->lpt_offs = offss[0];
    if (c->big_lpt) {
      // Slots beyond the number of main LEBs repeat the first one, because read_lsave rejects an
      // entry outside the main area.
      for (int k = 0; k < c->lsave_cnt; k++)
        lsave[k] = k < c->main_lebs ? c->main_first + k : c->main_first;
      if ((err = w.reserve(c->lsave_sz)))
        goto out;
      ubifs_pack_lsave(c, buf + w.len, lsave);
      c->lsave_lnum = w.lnum;
      c->lsave_offs = w.len;
      w.len += c->lsave_sz;
    }
    if ((err = w.reserve(c->ltab_sz)))
      goto out;
    c->ltab_lnum = w.lnum;
    c->ltab_offs = w.len;
    int end = w.len + c->ltab_sz;
    // The table describes its own LEB as it will be after this write.
    c->ltab[w.lnum - lpt_first].free = c->leb_size - ubifs_align(end, c->min_io_size);
    c->ltab[w.lnum - lpt_first].dirty = ubifs_align(end, c->min_io_size) - end;
    ubifs_pack_ltab(c, buf + w.len, c->ltab);
    w.len = end;
    if ((err = w.flush()))
      goto out;
    c->nhead_lnum = w.lnum;
    c->nhead_offs = ubifs_align(end, c->min_io_size);
  }
  err = 0;
out:
  // The table served only for this write; a mount allocates its own in ubifs_lpt_init and fills it
  // from flash.
  kfree(c->ltab);
  c->ltab = nullptr;
  kfree(lnums);
  kfree(offss);
  vfree(buf);
  kfree(lsave);
  return err;
}

namespace {

// Checks the type and CRC of the LPT node of `len` bytes at `buf`.
int check_lpt_node(const ubifs_info *c, const u8 *buf, int len, int type) {
  const u8 *p = buf + UBIFS_LPT_CRC_BYTES;
  int pos = 0;
  int t = static_cast<int>(ubifs_unpack_bits(&p, &pos, UBIFS_LPT_TYPE_BITS));
  if (t != type) {
    ubifs_err(c, "invalid type (%d) in LPT node type %d", t, type);
    dump_stack();
    return -EINVAL;
  }
  u16 crc = static_cast<u16>(buf[0] | buf[1] << 8);
  u16 calc = lpt_crc(buf, len);
  if (crc != calc) {
    ubifs_err(c, "invalid crc in LPT node: crc %hx calc %hx", crc, calc);
    dump_stack();
    return -EINVAL;
  }
  return 0;
}

int read_ltab(ubifs_info *c) {
  u8 *buf = static_cast<u8 *>(vmalloc(c->ltab_sz));
  if (!buf)
    return -ENOMEM;
  int err = ubifs_leb_read(c, c->ltab_lnum, buf, c->ltab_offs, c->ltab_sz, 1);
  if (!err)
    err = check_lpt_node(c, buf, c->ltab_sz, UBIFS_LPT_LTAB);
  if (!err) {
    const u8 *p = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    ubifs_unpack_bits(&p, &pos, UBIFS_LPT_TYPE_BITS);
    for (int i = 0; i < c->lpt_lebs; i++) {
      int free = static_cast<int>(ubifs_unpack_bits(&p, &pos, c->lpt_spc_bits));
      int dirty = static_cast<int>(ubifs_unpack_bits(&p, &pos, c->lpt_spc_bits));
      // The sum is tested as well, since two figures that each fit the LEB can together exceed it.
      if (free < 0 || free > c->leb_size || dirty < 0 || dirty > c->leb_size || free + dirty > c->leb_size) {
        err = -EINVAL;
        break;
      }
      c->ltab[i] = {free, dirty, 0, 0};
    }
  }
  vfree(buf);
  return err;
}

int read_lsave(ubifs_info *c) {
  u8 *buf = static_cast<u8 *>(vmalloc(c->lsave_sz));
  if (!buf)
    return -ENOMEM;
  int err = ubifs_leb_read(c, c->lsave_lnum, buf, c->lsave_offs, c->lsave_sz, 1);
  if (!err)
    err = check_lpt_node(c, buf, c->lsave_sz, UBIFS_LPT_LSAVE);
  if (!err) {
    const u8 *p = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    ubifs_unpack_bits(&p, &pos, UBIFS_LPT_TYPE_BITS);
    for (int i = 0; i < c->lsave_cnt; i++) {
      int lnum = static_cast<int>(ubifs_unpack_bits(&p, &pos, c->lnum_bits));
      if (lnum < c->main_first || lnum >= c->leb_cnt) {
        err = -EINVAL;
        break;
      }
      c->lsave[i] = lnum;
    }
  }
  vfree(buf);
  // Bring the listed LEBs' pnodes, and so their categories, into memory.
  for (int i = 0; !err && i < c->lsave_cnt; i++) {
    const ubifs_lprops *lp = ubifs_lpt_lookup(c, c->lsave[i]);
    if (IS_ERR(lp))
      err = PTR_ERR(lp);
  }
  return err;
}

}  // namespace

// With wr_only set, only what writing needs is released and the loaded tree stays usable for
// reading. Pointers are cleared as they are freed, so a second call does no harm.
void ubifs_lpt_free(ubifs_info *c, int wr_only) {
  kfree(c->lsave);
  c->lsave = nullptr;
  kfree(c->ltab_cmt);
  c->ltab_cmt = nullptr;
  vfree(c->lpt_buf);
  c->lpt_buf = nullptr;
  if (wr_only)
    return;
  ubifs_free_lpt_nodes(c);
  kfree(c->ltab);
  c->ltab = nullptr;
  kfree(c->lpt_nod_buf);
  c->lpt_nod_buf = nullptr;
}

// The two parts may be set up in one call or in turn, but the write part reads the ltab, so the
// read part must have been done by then.
int ubifs_lpt_init(ubifs_info *c, int rd, int wr) {
  int err;
  if (rd) {
    c->ltab = static_cast<ubifs_lpt_lprops *>(kcalloc(c->lpt_lebs, sizeof(ubifs_lpt_lprops), GFP_KERNEL));
    c->lpt_nod_buf = kmalloc(c->pnode_sz > c->nnode_sz ? c->pnode_sz : c->nnode_sz, GFP_KERNEL);
    if (!c->ltab || !c->lpt_nod_buf) {
      err = -ENOMEM;
      goto out;
    }
    err = read_ltab(c);
    if (err)
      goto out;
  }
  if (wr) {
    // The commit's copy of the ltab and its LEB buffer.
    c->ltab_cmt = static_cast<ubifs_lpt_lprops *>(kcalloc(c->lpt_lebs, sizeof(ubifs_lpt_lprops), GFP_KERNEL));
    c->lpt_buf = static_cast<u8 *>(vmalloc(c->leb_size));
    if (!c->ltab_cmt || !c->lpt_buf) {
      err = -ENOMEM;
      goto out;
    }
    if (c->big_lpt) {
      c->lsave = static_cast<int *>(kmalloc_array(c->lsave_cnt ? c->lsave_cnt : 1, sizeof(int), GFP_KERNEL));
      if (!c->lsave) {
        err = -ENOMEM;
        goto out;
      }
      err = read_lsave(c);
      if (err)
        goto out;
    }
    // A wholly free LPT LEB may have been reclaimed without being erased.
    for (int i = 0; i < c->lpt_lebs; i++)
      if (c->ltab[i].free == c->leb_size) {
        err = ubifs_leb_unmap(c, c->lpt_first + i);
        if (err)
          goto out;
      }
  }
  return 0;
out:
  // If only the write part was asked for, its failure keeps the read part from an earlier call;
  // otherwise everything is released.
  ubifs_lpt_free(c, !rd);
  return err;
}

}  // namespace zavik
