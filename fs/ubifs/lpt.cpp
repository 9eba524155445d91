// The geometry of the LEB properties tree: node counts, field widths, node
// sizes and the bytes the whole tree needs on flash.
#include <zavik/errno.h>

#include "ubifs.h"

namespace zavik {

namespace {

int fls32(u32 x) {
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
  c->space_bits = fls32(static_cast<u32>(c->leb_size)) - 3;
  c->lpt_lnum_bits = fls32(static_cast<u32>(c->lpt_lebs));
  c->lpt_offs_bits = fls32(static_cast<u32>(c->leb_size - 1));
  c->lpt_spc_bits = fls32(static_cast<u32>(c->leb_size));
  c->pcnt_bits = fls32(static_cast<u32>(div_up(c->max_leb_cnt, 4) - 1));
  c->lnum_bits = fls32(static_cast<u32>(c->max_leb_cnt - 1));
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
  while (s > c->leb_size) {
    s += w - c->leb_size;
    t += w;
  }
  t += (s + c->min_io_size - 1) / c->min_io_size * c->min_io_size - s;
  c->lpt_sz = sz + t;
}

int ubifs_calc_lpt_geom(ubifs_info *c) {
  ubifs_do_calc_lpt_geom(c);
  s64 lebs_needed = (2 * c->lpt_sz + c->leb_size - 1) / c->leb_size;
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
