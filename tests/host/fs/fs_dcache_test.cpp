// The dentry cache on the host: the salted name hash, hash chains under
// d_move and d_exchange, inline and shared external names, negative dentries,
// mounting marks and the release of the last reference.
#include <gtest/gtest.h>

#include <host/alloc.h>
#include <host/services.h>
#include <string>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>

using namespace zavik;

namespace {

// The expected values pin the hash: with salt 0 the empty name hashes to 0, with salt 0x12345678
// to 0x7786cb48, so the salt counts even when there are no characters. hashlen_string finds the
// end of the name itself and must give the same hash, packed with the length.
TEST(NameHash, Vectors) {
  static const struct {
    uintptr_t salt;
    const char *name;
    u32 hash;
  } cases[] = {
      {0, "", 0},
      {0, "a", 0x222d3d1e},
      {0, "abc", 0xb1b0db26},
      {0, "lost+found", 0x0af15d1d},
      {0x12345678, "", 0x7786cb48},
      {0x12345678, "a", 0x44f7f936},
      {0x12345678, "abc", 0x2383c27e},
      {0x12345678, "lost+found", 0x761d2d25},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const void *salt = reinterpret_cast<const void *>(c.salt);
    EXPECT_EQ(full_name_hash(salt, c.name, static_cast<unsigned>(strlen(c.name))), c.hash);
    EXPECT_EQ(hashlen_string(salt, c.name), hashlen_create(c.hash, static_cast<u32>(strlen(c.name))));
  }
}

// Each test runs on a super block of its own with one root dentry. The checks in TearDown hold
// only if a test gives back every reference it took, since a leaked child also keeps its parent
// alive.
class Dcache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dcache_init_early();
    dcache_init();
    inode_init();
  }
  void SetUp() override {
    INIT_LIST_HEAD(&sb.s_inodes);
    sb.s_type = &type;
    ASSERT_EQ(list_lru_init(&sb.s_dentry_lru), 0);
    ASSERT_EQ(list_lru_init(&sb.s_inode_lru), 0);
    root = __d_alloc(&sb, nullptr);
    ASSERT_NE(root, nullptr);
    d_rehash(root);
  }
  void TearDown() override {
    // The root is hashed, and a hashed dentry stays cached after its last dput. Unhashing it first
    // makes the dput free it; otherwise the count below would be 1.
    d_drop(root);
    dput(root);
    EXPECT_EQ(dentry_count(), 0);
    EXPECT_TRUE(list_empty(&sb.s_inodes));
    list_lru_destroy(&sb.s_dentry_lru);
    list_lru_destroy(&sb.s_inode_lru);
    // Memory can be freed from RCU callbacks, so they are run until none is pending; otherwise the
    // allocation count below would still include it.
    while (host::rcu_pending())
      host::rcu_grace_period();
    EXPECT_EQ(host::kmalloc_live(), live);
  }
  // A hashed child named name under parent; positive with a new regular inode.
  dentry *child(dentry *parent, const char *name, bool positive = true) {
    dentry *d = d_alloc_name(parent, name);
    EXPECT_NE(d, nullptr);
    inode *inode = nullptr;
    if (positive) {
      inode = new_inode(&sb);
      // The mode is set before d_add, which takes the dentry's type flags from the inode; a later
      // change would leave the wrong type in d_flags.
      inode->i_mode = S_IFREG | 0644;
    }
    // d_add takes over the reference from new_inode, so the dentry is the inode's only holder.
    // With a null inode the dentry is hashed as a negative one.
    d_add(d, inode);
    return d;
  }
  dentry *child_with(dentry *parent, const char *name, inode *in) {
    dentry *d = d_alloc_name(parent, name);
    d_add(d, in);
    return d;
  }
  dentry *lookup(dentry *parent, const char *name) {
    hashlen_name q{0, reinterpret_cast<const unsigned char *>(name)};
    // Only the length is filled in; d_hash_and_lookup works out the hash itself. A dentry that is
    // found comes back with a reference the caller must drop.
    q.hash_len = hashlen_create(0, static_cast<u32>(strlen(name)));
    return d_hash_and_lookup(parent, &q);
  }
  // Looks up without a reference, as a lock-free walk does.
  dentry *lookup_rcu(dentry *parent, const char *name, unsigned *seq) {
    // __d_lookup_rcu expects a finished hash. The parent is its salt, so the same name hashes
    // differently under another parent.
    hashlen_name q{hashlen_string(parent, name), reinterpret_cast<const unsigned char *>(name)};
    return __d_lookup_rcu(parent, &q, seq);
  }
  // Drops a dentry whatever its state: unhashed, so the last reference kills it.
  void release(dentry *d) {
    d_drop(d);
    dput(d);
  }
  std::string name(const dentry *d) { return reinterpret_cast<const char *>(d->d_name.name); }

  long live = host::kmalloc_live();
  file_system_type type = {.name = "testfs", .fs_flags = 0, .mount = nullptr, .kill_sb = nullptr,
                           .owner = nullptr, .next = nullptr, .fs_supers = {nullptr}};
  super_block sb{};
  dentry *root = nullptr;
};

TEST_F(Dcache, LookupByParentAndName) {
  dentry *dir = child(root, "dir");
  dentry *a = child(dir, "a");
  dentry *other = child(root, "a");
  dentry *found = lookup(dir, "a");
  EXPECT_EQ(found, a);
  EXPECT_EQ(d_count(a), 2u);
  dput(found);
  EXPECT_EQ(lookup(root, "a"), other);
  dput(other);
  EXPECT_EQ(lookup(dir, "b"), nullptr);
  EXPECT_EQ(lookup(dir, "aa"), nullptr);
  // Starts odd, so the even value checked below can only come from the lookup. An even count means
  // that no change was in progress at the sample.
  unsigned seq = 1;
  EXPECT_EQ(lookup_rcu(dir, "a", &seq), a);
  EXPECT_EQ(seq % 2, 0u);
  EXPECT_EQ(d_count(a), 1u);
  // Unhashing fails every walk that sampled the dentry.
  d_drop(a);
  EXPECT_TRUE(read_seqcount_retry(&a->d_seq, seq));
  EXPECT_EQ(lookup(dir, "a"), nullptr);
  for (dentry *d : {a, other, dir})
    release(d);
}

TEST_F(Dcache, InlineAndExternalNames) {
  // 39 characters and the NUL fill 40 bytes, the longest name kept in d_iname; with 40 characters
  // the name is allocated separately.
  std::string n39(39, 'x'), n40(40, 'y');
  dentry *a = child(root, n39.c_str());
  dentry *b = child(root, n40.c_str());
  EXPECT_EQ(a->d_name.name, a->d_iname);
  EXPECT_NE(b->d_name.name, b->d_iname);
  EXPECT_EQ(name(b), n40);
  long before = host::kmalloc_live();
  // Renaming onto the external name shares it.
  d_move(a, b);
  EXPECT_EQ(a->d_name.name, b->d_name.name);
  EXPECT_EQ(host::kmalloc_live(), before);
  EXPECT_EQ(lookup(root, n40.c_str()), a);
  dput(a);
  EXPECT_EQ(lookup(root, n39.c_str()), nullptr);
  // One holder gone: the name stays for the other.
  release(b);
  // Freeing can be put off to a grace period, so all of them are run before the name is read
  // again: a wrong free would have happened by then.
  while (host::rcu_pending())
    host::rcu_grace_period();
  EXPECT_EQ(name(a), n40);
  release(a);
}

TEST_F(Dcache, MoveRehashesUnderTheNewParent) {
  dentry *d1 = child(root, "d1");
  dentry *d2 = child(root, "d2");
  dentry *a = child(d1, "a");
  dentry *b = child(d2, "b");
  unsigned seq_a = 0, seq_b = 0;
  ASSERT_EQ(lookup_rcu(d1, "a", &seq_a), a);
  ASSERT_EQ(lookup_rcu(d2, "b", &seq_b), b);
  unsigned rename_seq = read_seqbegin(&rename_lock);
  d_move(a, b);
  EXPECT_TRUE(read_seqretry(&rename_lock, rename_seq));
  EXPECT_TRUE(read_seqcount_retry(&a->d_seq, seq_a));
  EXPECT_TRUE(read_seqcount_retry(&b->d_seq, seq_b));
  EXPECT_EQ(a->d_seq.sequence % 2, 0u);
  EXPECT_EQ(a->d_parent, d2);
  EXPECT_EQ(b->d_parent, d1);
  EXPECT_EQ(name(a), "b");
  EXPECT_TRUE(d_unhashed(b));
  EXPECT_EQ(lookup(d1, "a"), nullptr);
  EXPECT_EQ(lookup(d2, "b"), a);
  dput(a);
  EXPECT_EQ(list_first_entry(&d2->d_subdirs, dentry, d_child), a);
  // Parent references moved with the parent pointers.
  EXPECT_EQ(d_count(d1), 2u);
  EXPECT_EQ(d_count(d2), 2u);
  for (dentry *d : {a, b, d1, d2})
    release(d);
}

TEST_F(Dcache, ExchangeSwapsNamesAndPlaces) {
  dentry *d1 = child(root, "d1");
  dentry *d2 = child(root, "d2");
  std::string longname(50, 'L');
  dentry *a = child(d1, "a");
  dentry *b = child(d2, longname.c_str());
  d_exchange(a, b);
  EXPECT_EQ(name(a), longname);
  EXPECT_EQ(name(b), "a");
  EXPECT_EQ(b->d_name.name, b->d_iname);
  EXPECT_EQ(a->d_parent, d2);
  EXPECT_EQ(b->d_parent, d1);
  EXPECT_EQ(lookup(d2, longname.c_str()), a);
  EXPECT_EQ(lookup(d1, "a"), b);
  dput(a);
  dput(b);
  EXPECT_EQ(lookup(d1, longname.c_str()), nullptr);
  EXPECT_EQ(lookup(d2, "a"), nullptr);
  // Exchanging back restores both chains.
  d_exchange(a, b);
  EXPECT_EQ(lookup(d1, "a"), a);
  EXPECT_EQ(lookup(d2, longname.c_str()), b);
  dput(a);
  dput(b);
  for (dentry *d : {a, b, d1, d2})
    release(d);
}

TEST_F(Dcache, NegativeDentriesStayCached) {
  dentry *neg = child(root, "missing", false);
  EXPECT_TRUE(d_is_negative(neg));
  dput(neg);
  EXPECT_EQ(dentry_count(), 2);  // unused but cached
  dentry *again = lookup(root, "missing");
  EXPECT_EQ(again, neg);
  EXPECT_TRUE(d_really_is_negative(again));
  // Held by another user: deletion unhashes it.
  dget(again);
  d_delete(again);
  EXPECT_TRUE(d_unhashed(again));
  // Two references are left here, from the lookup and the dget. The first dput keeps the dentry
  // alive; the second kills it, because it is unhashed and cannot stay cached, and only the root
  // remains.
  dput(again);
  EXPECT_EQ(dentry_count(), 2);
  dput(again);
  EXPECT_EQ(dentry_count(), 1);
}

TEST_F(Dcache, DeleteWithOneHolderLeavesANegativeHashedDentry) {
  dentry *f = child(root, "f");
  EXPECT_EQ(f->d_flags & DENTRY_TYPE_MASK, DENTRY_REGULAR_TYPE);
  unsigned seq = f->d_seq.sequence;
  d_delete(f);
  EXPECT_TRUE(d_is_negative(f));
  EXPECT_FALSE(d_unhashed(f));
  // One write section adds two, one on entry and one on exit, so a lock-free walker that saw the
  // old inode fails its check.
  EXPECT_EQ(f->d_seq.sequence, seq + 2);
  EXPECT_TRUE(list_empty(&sb.s_inodes));  // the inode went with its last user
  dput(f);
  EXPECT_EQ(lookup(root, "f"), f);
  release(f);
}

TEST_F(Dcache, LastReferenceKillsUnhashedAndDropsParent) {
  dentry *dir = child(root, "dir");
  dentry *f = d_alloc_name(dir, "f");  // never hashed
  EXPECT_EQ(d_count(dir), 2u);
  dput(f);
  EXPECT_EQ(d_count(dir), 1u);
  EXPECT_TRUE(list_empty(&dir->d_subdirs));
  // The result is the dentry directly below the first argument on the way to the second, here dir
  // itself; the other way round there is none.
  EXPECT_EQ(d_ancestor(root, dir), dir);
  EXPECT_EQ(d_ancestor(dir, root), nullptr);
  release(dir);
}

TEST_F(Dcache, SetMounted) {
  dentry *dir = child(root, "dir");
  dentry *sub = child(dir, "sub");
  EXPECT_EQ(d_set_mounted(sub), 0);
  EXPECT_EQ(d_set_mounted(sub), -EBUSY);
  d_drop(dir);
  dentry *sub2 = child(dir, "sub2");
  // sub2 is hashed itself; the refusal comes from its unhashed parent, as nothing below that can
  // be reached by name any more.
  EXPECT_EQ(d_set_mounted(sub2), -ENOENT);
  for (dentry *d : {sub, sub2, dir})
    release(d);
}

TEST_F(Dcache, SpliceMovesTheOneDirectoryAlias) {
  dentry *a = child(root, "a");
  dentry *b = child(root, "b");
  inode *dir = new_inode(&sb);
  dir->i_mode = S_IFDIR | 0755;
  dentry *old = child_with(a, "old", dir);
  // The directory shows up under another name: its cached alias moves there.
  dentry *fresh = d_alloc_name(b, "new");
  // d_splice_alias uses up an inode reference even though old already holds one, so the test takes
  // another for it, as a lookup would.
  ihold(dir);
  dentry *res = d_splice_alias(dir, fresh);
  EXPECT_EQ(res, old);
  EXPECT_EQ(old->d_parent, b);
  EXPECT_EQ(name(old), "new");
  EXPECT_EQ(lookup(b, "new"), old);
  dput(old);
  EXPECT_EQ(lookup(a, "old"), nullptr);
  EXPECT_EQ(dir->i_count, 1);  // the lookup's reference went with the splice
  // res is old with an extra reference from the splice. fresh was never hashed, so its dput kills
  // it and lets go of b.
  dput(res);
  dput(fresh);
  // A directory spliced below itself would make a loop.
  dentry *inner = d_alloc_name(old, "inner");
  ihold(dir);
  EXPECT_EQ(d_splice_alias(dir, inner), ERR_PTR(-ELOOP));
  // The failed splice used up its reference too, so the caller must not drop it again.
  EXPECT_EQ(dir->i_count, 1);
  dput(inner);
  // A file inode has no such rule: the dentry is hashed with it.
  inode *file = new_inode(&sb);
  file->i_mode = S_IFREG | 0644;
  dentry *f = d_alloc_name(b, "f");
  EXPECT_EQ(d_splice_alias(file, f), nullptr);
  EXPECT_EQ(f->d_inode, file);
  EXPECT_EQ(d_find_alias(file), f);
  dput(f);
  for (dentry *d : {f, old, a, b})
    release(d);
}

TEST_F(Dcache, ObtainedAliasesAreDisconnectedRoots) {
  inode *in = new_inode(&sb);
  in->i_mode = S_IFREG | 0644;
  dentry *d = d_obtain_alias(in);
  ASSERT_FALSE(IS_ERR(d));
  EXPECT_TRUE(IS_ROOT(d));
  EXPECT_TRUE(d->d_flags & DENTRY_DISCONNECTED);
  EXPECT_FALSE(d_unhashed(d));  // on the super block's list of roots
  ihold(in);
  EXPECT_EQ(d_obtain_alias(in), d);  // the existing alias, the extra reference dropped
  EXPECT_EQ(in->i_count, 1);
  EXPECT_EQ(d_find_alias(in), d);  // a disconnected root only as a last resort
  // Three references to the same dentry: two from d_obtain_alias and one from d_find_alias.
  for (int i = 0; i < 3; i++)
    dput(d);
  // Disconnected dentries are never kept once unused.
  EXPECT_TRUE(hlist_empty(&sb.s_roots));
  EXPECT_EQ(d_obtain_alias(nullptr), ERR_PTR(-ESTALE));
}

TEST_F(Dcache, TmpfileNamesByNumber) {
  dentry *d = d_alloc_name(root, "x");
  inode *in = new_inode(&sb);
  in->i_mode = S_IFREG | 0600;
  in->i_ino = 517;
  in->i_state |= ISTATE_LINKABLE;
  d_tmpfile(d, in);
  // The name is now '#' and the inode number 517, four characters in all, in place of the x it was
  // allocated with.
  EXPECT_EQ(name(d), "#517");
  EXPECT_EQ(name_len(d->d_name), 4u);
  EXPECT_EQ(in->i_nlink, 0u);
  EXPECT_EQ(sb.s_remove_count, 1);
  release(d);
  EXPECT_EQ(sb.s_remove_count, 0);  // counted until the inode went
}

TEST_F(Dcache, PruneAliasesKillsOnlyUnusedOnes) {
  inode *in = new_inode(&sb);
  in->i_mode = S_IFREG | 0644;
  in->i_nlink = 2;
  dentry *used = child_with(root, "used", in);
  ihold(in);
  dentry *idle = child_with(root, "idle", in);
  // With its last reference gone, idle counts as unused and is the one dentry here that
  // d_prune_aliases may kill.
  dput(idle);
  EXPECT_EQ(dentry_unused_count(), 1);
  d_prune_aliases(in);
  EXPECT_EQ(lookup(root, "idle"), nullptr);
  EXPECT_EQ(dentry_unused_count(), 0);
  EXPECT_EQ(d_find_any_alias(in), used);
  dput(used);
  EXPECT_TRUE(is_subdir(used, root));
  EXPECT_FALSE(is_subdir(root, used));
  release(used);
}

}  // namespace
