// The resource tree on the processor: claims and conflicts, insertion over
// existing nodes, busy regions inside windows, allocation after a child at
// the root's start, the "reserve=" option, and /proc/iomem's lines.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/ioport.h>
#include <zavik/mount.h>
#include <zavik/selftest.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "fs_lookup.h"

namespace zavik {

namespace {

resource make(resource_size_t start, resource_size_t end, const char *name, unsigned long flags = IORESOURCE_MEM) {
  return resource{start, end, name, flags, 0, nullptr, nullptr, nullptr};
}

ZAVIK_SELFTEST(resource_tree, selftest_stage::late) {
  resource root = make(0, 0xffff, "root");
  resource a = make(0x1000, 0x1fff, "a"), b = make(0x1800, 0x27ff, "b"), c = make(0x2000, 0x2fff, "c");
  SELFTEST_CHECK_EQ(request_resource(&root, &a), 0);
  SELFTEST_CHECK(request_resource_conflict(&root, &b) == &a);
  SELFTEST_CHECK_EQ(request_resource(&root, &c), 0);
  SELFTEST_CHECK(root.child == &a && a.sibling == &c && c.parent == &root);
  resource d = make(0x3000, 0x3fff, "d");
  SELFTEST_CHECK_EQ(request_resource(&root, &d), 0);
  resource outside = make(0xff00, 0x10000, "outside");
  SELFTEST_CHECK(request_resource_conflict(&root, &outside) == &root);

  // Inserting over nodes makes them children; a partial overlap fails.
  resource partial = make(0x1800, 0x2fff, "partial");
  SELFTEST_CHECK(insert_resource_conflict(&root, &partial) == &a);
  resource cover = make(0x0, 0x7fff, "cover");
  SELFTEST_CHECK_EQ(insert_resource(&root, &cover), 0);
  SELFTEST_CHECK(root.child == &cover && cover.child == &a && a.parent == &cover && d.parent == &cover);
  SELFTEST_CHECK(!cover.sibling);

  // A busy region inside a window descends into it; inside a busy one fails.
  resource *r = __request_region(&root, 0x1100, 0x100, "busy", 0);
  SELFTEST_CHECK(r && r->parent == &a && (r->flags & IORESOURCE_BUSY) && (r->flags & IORESOURCE_MEM));
  SELFTEST_CHECK(!__request_region(&root, 0x1180, 0x10, "inner", 0));
  __release_region(&root, 0x1100, 0x100);
  SELFTEST_CHECK(!a.child);

  // Adjusting stays between the neighbours.
  SELFTEST_CHECK_EQ(adjust_resource(&a, 0x1000, 0x1001), -EBUSY);  // would reach c
  SELFTEST_CHECK_EQ(adjust_resource(&a, 0x1000, 0x800), 0);
  SELFTEST_CHECK_EQ(a.end, 0x17ffu);

  // Removing moves the children up; releasing takes the subtree.
  SELFTEST_CHECK_EQ(remove_resource(&cover), 0);
  SELFTEST_CHECK(root.child == &a && a.parent == &root && d.sibling == nullptr);
  SELFTEST_CHECK_EQ(release_resource(&c), 0);
  SELFTEST_CHECK_EQ(release_resource(&c), -EINVAL);

  // Allocation with a child at the root's start: the first aligned gap after it.
  resource low = make(0x0, 0x0fff, "low"), got = make(0, 0, "got");
  resource aroot = make(0, 0xffff, "aroot");
  SELFTEST_CHECK_EQ(request_resource(&aroot, &low), 0);
  SELFTEST_CHECK_EQ(allocate_resource(&aroot, &got, 0x800, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
  SELFTEST_CHECK_EQ(got.start, 0x1000u);
  SELFTEST_CHECK_EQ(got.end, 0x17ffu);
  return 0;
}

// The option's claim lands under the port root; a fifth pair is ignored.
ZAVIK_SELFTEST(resource_reserve_option, selftest_stage::late) {
  resource *r = lookup_resource(&ioport_resource, 0x3f8);
  SELFTEST_CHECK(r);
  SELFTEST_CHECK_EQ(r->end, 0x3ffu);
  SELFTEST_CHECK(!strcmp(r->name, "reserved"));
  SELFTEST_CHECK_EQ(r->flags, IORESOURCE_BUSY);
  static const resource_size_t others[] = {0x100, 0x200, 0x300};
  for (resource_size_t start : others)
    SELFTEST_CHECK(lookup_resource(&ioport_resource, start));
  SELFTEST_CHECK(!lookup_resource(&ioport_resource, 0x500));
  return 0;
}

// /proc/iomem: nested nodes two spaces deeper, eight-digit addresses.
ZAVIK_SELFTEST(resource_proc_iomem, selftest_stage::late) {
  static resource win = make(0x1f000000, 0x1f00ffff, "selftest window");
  SELFTEST_CHECK_EQ(request_resource(&iomem_resource, &win), 0);
  resource *busy = __request_region(&win, 0x1f000100, 0x100, "selftest busy", 0);
  SELFTEST_CHECK(busy);

  file_system_type *type = get_fs_type("proc");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  dentry *d = lookup_child(mnt->mnt_root, "iomem");
  SELFTEST_CHECK(d && d->d_inode);
  inode *ino = d->d_inode;
  file f = {};
  f.f_inode = ino;
  f.f_path.dentry = d;
  f.f_mode = FMODE_READ;
  SELFTEST_CHECK_EQ(ino->i_fop->open(ino, &f), 0);
  // Produce every line in kernel memory the way the sequential read would.
  auto *m = static_cast<seq_file *>(f.private_data);
  m->size = 4096;
  m->buf = static_cast<char *>(kzalloc(m->size, GFP_KERNEL));
  SELFTEST_CHECK(m->buf);
  loff_t pos = 0;
  void *v = m->op->start(m, &pos);
  while (v) {
    SELFTEST_CHECK_EQ(m->op->show(m, v), 0);
    v = m->op->next(m, v, &pos);
  }
  m->op->stop(m, v);
  m->buf[m->count < m->size ? m->count : m->size - 1] = 0;
  bool ok = strstr(m->buf, "1f000000-1f00ffff : selftest window\n  1f000100-1f0001ff : selftest busy\n");
  if (!ok)
    selftest_fail("listing \"%s\"", m->buf);
  SELFTEST_CHECK_EQ(ino->i_fop->release(ino, &f), 0);
  dput(d);
  kern_unmount(mnt);

  __release_region(&win, 0x1f000100, 0x100);
  SELFTEST_CHECK_EQ(release_resource(&win), 0);
  return ok ? 0 : 1;
}

}  // namespace

}  // namespace zavik
