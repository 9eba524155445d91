// Link targets kept in the page cache (read by the file system's readpage)
// and the file operations of read-only files served from the page cache.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/splice.h>

namespace zavik {

namespace {

void page_put_link(void *arg) { put_page(static_cast<page *>(arg)); }

}  // namespace

const char *page_get_link(dentry *d, inode *in, delayed_call *done) {
  // Reading the page may sleep: not during a walk under RCU.
  if (!d)
    return ERR_PTR<const char>(-ECHILD);
  page *p = read_mapping_page(in->i_mapping, 0, nullptr);
  if (IS_ERR(p))
    return reinterpret_cast<const char *>(p);
  set_delayed_call(done, page_put_link, p);
  char *kaddr = static_cast<char *>(page_address(p));
  // A target longer than a page is cut at the page's last byte.
  const loff_t len = i_size_read(in);
  kaddr[len < static_cast<loff_t>(PAGE_SIZE) - 1 ? len : static_cast<loff_t>(PAGE_SIZE) - 1] = '\0';
  return kaddr;
}

const file_operations generic_ro_fops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .mmap = generic_file_readonly_mmap,
    .splice_read = generic_file_splice_read,
};

}  // namespace zavik
