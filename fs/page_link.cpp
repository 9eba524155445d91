// Link targets kept in the page cache (written through the mapping's
// write_begin/write_end, read by its readpage) and the file operations of
// read-only files served from the page cache.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/splice.h>
#include <zavik/string.h>

namespace zavik {

namespace {

void page_put_link(void *arg) { put_page(static_cast<page *>(arg)); }

}  // namespace

const char *page_get_link(dentry *d, inode *in, delayed_call *done) {
  page *p;
  if (!d) {
    // A walk under RCU may not sleep: only a page already read will do.
    p = find_get_page(in->i_mapping, 0);
    if (!p)
      return ERR_PTR<const char>(-ECHILD);
    if (!PageUptodate(p)) {
      put_page(p);
      return ERR_PTR<const char>(-ECHILD);
    }
  } else {
    p = read_mapping_page(in->i_mapping, 0, nullptr);
    if (IS_ERR(p))
      return reinterpret_cast<const char *>(p);
  }
  set_delayed_call(done, page_put_link, p);
  char *kaddr = static_cast<char *>(page_address(p));
  // A target longer than a page is cut at the page's last byte.
  const loff_t len = i_size_read(in);
  kaddr[len < static_cast<loff_t>(PAGE_SIZE) - 1 ? len : static_cast<loff_t>(PAGE_SIZE) - 1] = '\0';
  return kaddr;
}

int __page_symlink(inode *in, const char *symname, int len, bool nofs) {
  address_space *mapping = in->i_mapping;
  const unsigned flags = nofs ? WRITE_BEGIN_NOFS : 0;
  const unsigned text = static_cast<unsigned>(len - 1);  // without the NUL
  for (;;) {
    page *p;
    void *fsdata = nullptr;
    int err = pagecache_write_begin(nullptr, mapping, 0, text, flags, &p, &fsdata);
    if (err)
      return err;
    memcpy(page_address(p), symname, text);
    err = pagecache_write_end(nullptr, mapping, 0, text, text, p, fsdata);
    if (err < 0)
      return err;
    if (static_cast<unsigned>(err) == text)
      break;
    // A short write: the page could not be taken whole; try again.
  }
  mark_inode_dirty(in);
  return 0;
}

int page_symlink(inode *in, const char *symname, int len) {
  return __page_symlink(in, symname, len, !(mapping_gfp_mask(in->i_mapping) & __GFP_FS));
}

const inode_operations page_symlink_inode_operations = {.get_link = page_get_link};

const file_operations generic_ro_fops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .mmap = generic_file_readonly_mmap,
    .splice_read = generic_file_splice_read,
};

}  // namespace zavik
