// /proc/iomem and /proc/ioports: the resource trees in tree order, one node
// a line, indented by depth. Only openers with the system-administration
// capability see the addresses.
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/ioport.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>

namespace zavik {

namespace {

// Serves two seq_file listings that share one set of iterator callbacks and differ only in the
// root chosen at open. Opening allocates a per-file iores_reader, which start and show read back
// from m->private_data and seq_release_private frees. The position counts nodes, not bytes, so
// start finds its place by walking again from the first child.
constexpr int CAP_SYS_ADMIN = 21;
constexpr int MAX_IORES_LEVEL = 5;

struct iores_reader {
  resource *root;
  bool show_addresses;  // decided by the opener's capability
};

resource *next_in_tree(resource *p) {
  if (p->child)
    return p->child;
  // With no child or sibling left, climb to the nearest ancestor that has a sibling; at the
  // parentless top, a null sibling ends the walk.
  while (!p->sibling && p->parent)
    p = p->parent;
  return p->sibling;
}

// The root itself is not listed: the walk starts at its first child.
void *r_start(seq_file *m, loff_t *pos) {
  auto *r = static_cast<iores_reader *>(m->private_data);
  resource *p = r->root->child;
  for (loff_t l = 0; p && l < *pos; l++)
    p = next_in_tree(p);
  return p;
}

void *r_next(seq_file *, void *v, loff_t *pos) {
  (*pos)++;
  return next_in_tree(static_cast<resource *>(v));
}

void r_stop(seq_file *, void *) {}

int r_show(seq_file *m, void *v) {
  auto *r = static_cast<iores_reader *>(m->private_data);
  auto *res = static_cast<resource *>(v);
  // Minimum digits, not a limit: a root ending at 0xffff gives 4, one ending at 0x10000 gives 8.
  const int width = r->root->end < 0x10000 ? 4 : 8;
  int depth = 0;
  // Counts the steps up to a direct child of the root: a grandchild gets depth 1, so two spaces.
  // The cap stops at 5, so deeper nodes share a ten-space indent.
  for (resource *p = res; depth < MAX_IORES_LEVEL; depth++, p = p->parent)
    if (p->parent == r->root)
      break;
  unsigned long long start = 0, end = 0;
  // Other openers still get every line and name, with both addresses printed as zeros.
  if (r->show_addresses) {
    start = res->start;
    end = res->end;
  }
  seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end, res->name ? res->name : "<BAD>");
  return 0;
}

const seq_operations resource_op = {
    .start = r_start,
    .stop = r_stop,
    .next = r_next,
    .show = r_show,
};

int iores_open(file *file, resource *root) {
  auto *r = static_cast<iores_reader *>(__seq_open_private(file, &resource_op, sizeof(iores_reader)));
  if (!r)
    return -ENOMEM;
  r->root = root;
  // Tested once here, so later reads through this open file keep the answer whoever makes them.
  r->show_addresses = capable(CAP_SYS_ADMIN);
  return 0;
}

int ioports_open(inode *, file *file) { return iores_open(file, &ioport_resource); }
int iomem_open(inode *, file *file) { return iores_open(file, &iomem_resource); }

const file_operations proc_ioports_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ioports_open,
    .release = seq_release_private,
};

const file_operations proc_iomem_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = iomem_open,
    .release = seq_release_private,
};

__init int ioresources_init() {
  proc_create("ioports", 0444, nullptr, &proc_ioports_operations);
  proc_create("iomem", 0444, nullptr, &proc_iomem_operations);
  return 0;
}
device_initcall(ioresources_init);

}  // namespace

}  // namespace zavik
