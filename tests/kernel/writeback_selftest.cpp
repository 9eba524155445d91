// Self-tests of writeback on the target, where page indices are 32 bits
// wide: a writeback range given in 64-bit byte offsets beyond the largest
// page index must neither wrap its end to a small index nor its start.
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/mm.h>
#include <zavik/pagemap.h>
#include <zavik/selftest.h>
#include <zavik/writeback.h>

namespace zavik {

namespace {

// Which pages the write function was handed, as a bit mask of indices.
unsigned written_mask;

int record_writepage(page *p, writeback_control *) {
  set_page_writeback(p);
  unlock_page(p);
  if (p->index < 32)
    written_mask |= 1u << p->index;
  end_page_writeback(p);
  return 0;
}

const address_space_operations record_aops = {
    .writepage = record_writepage,
    .set_page_dirty = __set_page_dirty_nobuffers,
};

// Writes the dirty pages of m in [start, end] and reports which were written.
unsigned write_range(address_space *m, loff_t start, loff_t end) {
  written_mask = 0;
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.nr_to_write = 100;
  wbc.range_start = start;
  wbc.range_end = end;
  if (do_writepages(m, &wbc))
    return ~0u;
  return written_mask;
}

bool dirty_all(address_space *m, page **pages, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    lock_page(pages[i]);
    if (pages[i]->mapping != m)
      return false;
    set_page_dirty(pages[i]);
    unlock_page(pages[i]);
  }
  return true;
}

}  // namespace

ZAVIK_SELFTEST(writeback_range_beyond_page_index, selftest_stage::late) {
  address_space m{};
  address_space_init_once(&m);
  m.a_ops = &record_aops;
  m.gfp_mask = GFP_KERNEL;
  page *pages[2] = {};
  int err = 0;
  for (unsigned i = 0; i < 2; i++) {
    pages[i] = alloc_page(GFP_KERNEL);
    if (!pages[i] || add_to_page_cache_lru(pages[i], &m, i, GFP_KERNEL)) {
      selftest_fail("cannot insert page %u", i);
      err = 1;
      break;
    }
    SetPageUptodate(pages[i]);
    unlock_page(pages[i]);
  }
  constexpr loff_t INDEX_LIMIT = 1ll << (32 + PAGE_SHIFT);  // first byte past the last index
  struct {
    loff_t start, end;
    unsigned written;
  } cases[] = {
      {0, LLONG_MAX_OFFSET, 3},
      {0, INDEX_LIMIT + PAGE_SIZE - 1, 3},  // its end index would wrap to 0
      {INDEX_LIMIT, LLONG_MAX_OFFSET, 0},  // its start index would wrap to 0
      {INDEX_LIMIT + PAGE_SIZE, LLONG_MAX_OFFSET, 0},
  };
  for (const auto &c : cases) {
    if (err)
      break;
    if (!dirty_all(&m, pages, 2)) {
      selftest_fail("page left the mapping");
      err = 1;
      break;
    }
    unsigned got = write_range(&m, c.start, c.end);
    if (got != c.written) {
      selftest_fail("range 0x%llx..0x%llx wrote pages 0x%x, not 0x%x", static_cast<long long>(c.start),
                    static_cast<long long>(c.end), got, c.written);
      err = 1;
    }
  }
  truncate_inode_pages(&m, 0);
  for (page *p : pages)
    if (p)
      put_page(p);
  if (!err && m.nrpages) {
    selftest_fail("%lu pages left in the mapping", m.nrpages);
    err = 1;
  }
  return err;
}

}  // namespace zavik
