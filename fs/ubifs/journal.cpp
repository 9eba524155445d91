// The journal: every change to the file system is written as one group of
// nodes on a journal head, then the index in memory is pointed at the new
// nodes. A reservation makes room by switching the head to a new bud,
// collecting garbage or committing; a commit sees an operation whole or not
// at all, since the operation's ubifs_reservation holds commit_sem for
// reading from the reservation to the end of its index updates.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/random.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

namespace {

// make_reservation counts with these. The first two -ENOSPC answers are each followed by a commit
// and the third is final. -EAGAIN is retried until cmt_retries exceeds 128, so the 130th failed
// attempt gives up; attempts that find cmt_retries between 33 and 128 log a warning and go on.
constexpr int MAX_COMMIT_RETRIES = 128, WARN_COMMIT_RETRIES = 32, MAX_NOSPC_RETRIES = 2;

// Casts const away: the functions below take const inodes yet update the UBIFS part of them, such
// as synced_i_size, dirty and del_cmtno.
ubifs_inode *ui_of(const inode *in) { return ubifs_inode_of(const_cast<inode *>(in)); }

bool sb_sync(const inode *in) { return in->i_sb->s_flags & SBF_SYNCHRONOUS; }
bool inode_sync(const inode *in) { return sb_sync(in) || (in->i_flags & IFL_SYNC); }
// A change to a directory is also synchronous under the two DIRSYNC flags, which inode_sync
// ignores. The xattr functions pass the host inode here.
bool dir_sync(const inode *in) {
  return (in->i_sb->s_flags & (SBF_SYNCHRONOUS | SBF_DIRSYNC)) || (in->i_flags & (IFL_SYNC | IFL_DIRSYNC));
}

// Makes room for len bytes on a head, with commit_sem held for reading:
// 0 with the head's io_mutex held, which make_reservation hands to the
// reservation, or the error with it free. The mutex is taken bare as it is
// dropped while garbage is collected.
int reserve_space(ubifs_info *c, int jhead, int len) {
  // Three sources are tried in turn: the head's current bud, a LEB from the free space search and
  // a LEB from garbage collection. The last two are marked taken, so a path that gives up before
  // the log names the LEB has to clear LPROPS_TAKEN again.
  ubifs_wbuf *wbuf = &c->jheads[jhead].wbuf;
  int squeeze = jhead == BASEHD;
  int err = 0, lnum, offs, retries = 0;
again:
  mutex_lock(&wbuf->io_mutex);
  if (c->ro_error) {
    err = -EROFS;
    goto out_unlock;
  }
  // lnum is -1 while the head has no bud. The next node would start at offs + used: with a LEB of
  // 126976 bytes, offs 124928 and used 1000, a len of 1048 fits exactly, while 1200 would end at
  // 127128 and needs a new bud.
  if (wbuf->lnum != -1 && wbuf->offs + wbuf->used + len <= c->leb_size)
    return 0;
  lnum = ubifs_find_free_space(c, len, &offs, squeeze);
  // The jump keeps io_mutex held. offs was set by the search, so the new bud may start part-way
  // into its LEB.
  if (lnum >= 0)
    goto out;
  err = lnum;
  if (err != -ENOSPC)
    goto out_unlock;
  // Garbage collection takes the write-buffer mutexes itself.
  mutex_unlock(&wbuf->io_mutex);
  lnum = ubifs_garbage_collect(c, 0);
  // The mutex is already free here, so errors return directly instead of going through out_unlock.
  // An -EAGAIN passed up this way makes make_reservation run a commit.
  if (lnum < 0) {
    err = lnum;
    if (err != -ENOSPC)
      return err;
    // Another writer may have switched the head meanwhile.
    if (retries++ < 2)
      goto again;
    return err;
  }
  // The head was unlocked during the collection, so its room has to be checked again before it is
  // switched.
  mutex_lock(&wbuf->io_mutex);
  if (wbuf->lnum != -1 && wbuf->offs + wbuf->used + len <= c->leb_size) {
    // The head has room now: the collected LEB is not needed.
    err = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
    if (err)
      goto out_unlock;
    return 0;
  }
  // A collected LEB is used from its start, unlike one found by the search.
  offs = 0;
out:
  // The current bud's data reaches the flash before the new bud is logged.
  err = ubifs_wbuf_sync_nolock(wbuf);
  if (!err)
    err = ubifs_add_bud_to_log(c, jhead, lnum, offs);
  // The LEB did not become a bud, so it is given back. An error from giving it back replaces
  // -EAGAIN only, because -EAGAIN would make the caller commit and retry as if nothing else had
  // failed; other errors are kept.
  if (err) {
    int err1 = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
    if (err1 && err == -EAGAIN)
      err = err1;
    goto out_unlock;
  }
  // The head moves only once the log names the new bud, so that replay can find whatever is
  // written there. From here on the LEB is not given back, even when the seek fails.
  err = ubifs_wbuf_seek_nolock(wbuf, lnum, offs);
  if (err)
    goto out_unlock;
  return 0;
out_unlock:
  mutex_unlock(&wbuf->io_mutex);
  return err;
}

int get_dent_type(int mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return UBIFS_ITYPE_REG;
    case S_IFDIR:
      return UBIFS_ITYPE_DIR;
    case S_IFLNK:
      return UBIFS_ITYPE_LNK;
    case S_IFBLK:
      return UBIFS_ITYPE_BLK;
    case S_IFCHR:
      return UBIFS_ITYPE_CHR;
    case S_IFIFO:
      return UBIFS_ITYPE_FIFO;
    case S_IFSOCK:
      return UBIFS_ITYPE_SOCK;
  }
  // A mode without a known type cannot be recorded in an entry.
  BUG();
  return 0;
}

// The length of the node pack_inode writes. Inline data is left out for an inode losing its last
// link, and pack_inode decides that from i_nlink alone, so last_ref has to agree with i_nlink or
// the indexed length would differ from the node's own.
int ino_len(const inode *in, bool last_ref) {
  return UBIFS_INO_NODE_SZ + (last_ref ? 0 : ui_of(in)->data_len);
}

// Fills an inode node at `ino` and prepares it as a group member.
void pack_inode(ubifs_info *c, u8 *buf, const inode *in, int last) {
  const ubifs_inode *ui = ui_of(in);
  ubifs_ino_node *ino = ubifs_node_as<ubifs_ino_node>(buf);
  ino->ch.node_type = UBIFS_INO_NODE;
  ubifs_key key;
  ino_key_init(&key, static_cast<u32>(in->i_ino));
  key_write(ino->key, &key, true);
  // Data nodes of this inode must have a higher sequence number than this; truncate_data_node
  // refuses one that does not.
  ino->creat_sqnum = cpu_to_le64(ui->creat_sqnum);
  ino->size = cpu_to_le64(static_cast<u64>(ui->ui_size));
  // Going through s64 keeps the sign of times before 1970: -1 is stored as 64 one bits, not as
  // 4294967295.
  ino->atime_sec = cpu_to_le64(static_cast<u64>(static_cast<s64>(in->i_atime.tv_sec)));
  ino->ctime_sec = cpu_to_le64(static_cast<u64>(static_cast<s64>(in->i_ctime.tv_sec)));
  ino->mtime_sec = cpu_to_le64(static_cast<u64>(static_cast<s64>(in->i_mtime.tv_sec)));
  ino->atime_nsec = cpu_to_le32(static_cast<u32>(in->i_atime.tv_nsec));
  ino->ctime_nsec = cpu_to_le32(static_cast<u32>(in->i_ctime.tv_nsec));
  ino->mtime_nsec = cpu_to_le32(static_cast<u32>(in->i_mtime.tv_nsec));
  ino->nlink = cpu_to_le32(in->i_nlink);
  ino->uid = cpu_to_le32(in->i_uid);
  ino->gid = cpu_to_le32(in->i_gid);
  ino->mode = cpu_to_le32(in->i_mode);
  ino->flags = cpu_to_le32(static_cast<u32>(ui->flags));
  ino->data_len = cpu_to_le32(static_cast<u32>(ui->data_len));
  ino->xattr_cnt = cpu_to_le32(ui->xattr_cnt);
  ino->xattr_size = cpu_to_le32(ui->xattr_size);
  ino->xattr_names = cpu_to_le32(ui->xattr_names);
  ino->compr_type = cpu_to_le16(ui->compr_type);
  // A node with no links carries no inline data, although its data_len field above still holds the
  // length in memory.
  int data_len = in->i_nlink ? ui->data_len : 0;
  if (data_len)
    memcpy(ino->data, ui->data, data_len);
  // Each group has exactly one member prepared with last set, and it is the one at the highest
  // offset. Callers pack in buffer order to keep that so.
  ubifs_prep_grp_node(c, ino, UBIFS_INO_NODE_SZ + data_len, last);
}

// Fills an entry node: `target` null records a deletion.
void pack_dent(ubifs_info *c, u8 *buf, int type, const ubifs_key *key, const ubifs_nm *nm, const inode *target,
               const inode *typed, bool cookie) {
  // `typed` is separate from `target` because a deletion has no target but can still record what
  // kind of inode the name had. With both null, as for a rename without whiteout, the type is 0.
  ubifs_dent_node *dent = ubifs_node_as<ubifs_dent_node>(buf);
  dent->ch.node_type = static_cast<u8>(type);
  key_write(dent->key, key, true);
  dent->inum = cpu_to_le64(target ? target->i_ino : 0);
  dent->type = static_cast<u8>(typed ? get_dent_type(typed->i_mode) : 0);
  dent->nlen = cpu_to_le16(static_cast<u16>(nm->len));
  memcpy(dent->name, nm->name, nm->len);
  // The terminating zero is not counted in nlen but is part of the node: the name "abc" has nlen 3
  // and takes UBIFS_DENT_NODE_SZ + 4 bytes. Callers compute the same length for the index.
  dent->name[nm->len] = 0;
  // The cookie tells apart names whose hashes collide, and is filled only when the file system
  // uses double hashing.
  dent->cookie = cpu_to_le32(cookie && c->double_hash ? get_random_u32() : 0);
  // An entry is never the last member: every caller puts at least one inode node after it.
  ubifs_prep_grp_node(c, dent, UBIFS_DENT_NODE_SZ + nm->len + 1, 0);
}

int write_head(ubifs_info *c, int jhead, const void *buf, int len, int *lnum, int *offs, bool sync) {
  // Needs the head's io_mutex, held through the caller's reservation. The position is taken before
  // the write, since writing advances the buffer; callers add each node's offset within the group
  // to *offs to index it. A failed sync is reported like a failed write.
  ubifs_wbuf *wbuf = &c->jheads[jhead].wbuf;
  ubifs_assert(c, jhead != GCHD);
  *lnum = wbuf->lnum;
  *offs = wbuf->offs + wbuf->used;
  int err = ubifs_wbuf_write_nolock(wbuf, buf, len);
  if (err)
    return err;
  if (sync)
    err = ubifs_wbuf_sync_nolock(wbuf);
  return err;
}

// Registers the inodes a group changed, so that an fsync of one syncs the head.
void add_inos(ubifs_info *c, int jhead, const inode *a, const inode *b = nullptr, const inode *d = nullptr,
              const inode *e = nullptr) {
  // Must run before release_head, as the write-buffer is protected by io_mutex. Null slots are
  // skipped, so callers can pass optional inodes directly.
  const inode *ins[] = {a, b, d, e};
  for (const inode *in : ins)
    if (in)
      ubifs_wbuf_add_ino_nolock(&c->jheads[jhead].wbuf, static_cast<u32>(in->i_ino));
}

// Clears an inode's dirty mark after its node was written, giving back the
// budget the mark held.
void mark_inode_clean(ubifs_info *c, ubifs_inode *ui) {
  // The check keeps the budget from being released twice for an inode that is already clean.
  if (ui->dirty)
    ubifs_release_dirty_inode_budget(c, ui);
  ui->dirty = 0;
}

// Any failure once the nodes may be on flash leaves the file system
// read-only; the reservation ends.
int jnl_failed(ubifs_info *c, int err, ubifs_reservation *res, u32 orphan) {
  // Works before and after the head was released, since release_head does nothing the second time.
  // commit_sem is let go last, so a commit waiting for it starts only after the switch to
  // read-only mode. An orphan of 0 means none was recorded.
  res->release_head();
  ubifs_ro_mode(c, err);
  if (orphan)
    ubifs_delete_orphan(c, orphan);
  res->finish();
  return err;
}

// A zeroed buffer for a group of len bytes, with room reserved for it on
// the base head in res; null with *err set when either fails.
u8 *start_group(ubifs_info *c, int len, ubifs_reservation *res, int *err) {
  // Zeroed so that the gaps left by 8-byte alignment, and fields no packer sets, do not carry
  // stale memory to flash. GFP_NOFS keeps the allocation from re-entering the file system.
  // Allocating before reserving means that a failure here has no locks to undo. The caller owns
  // the buffer.
  u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_NOFS));
  if (!buf) {
    *err = -ENOMEM;
    return nullptr;
  }
  *err = make_reservation(c, BASEHD, len, res);
  if (*err) {
    kfree(buf);
    return nullptr;
  }
  return buf;
}

// Records an inode losing its last link as an orphan before its group is
// written; on failure nothing is written and the reservation is ended.
int orphan_last_ref(ubifs_info *c, const inode *in, u8 *buf, ubifs_reservation *res, u32 *orphan) {
  // On failure the buffer is freed here as well, so the caller just returns the error and must
  // touch neither buf nor res.
  int err = ubifs_add_orphan(c, static_cast<u32>(in->i_ino));
  if (err) {
    res->finish();
    kfree(buf);
    return err;
  }
  *orphan = static_cast<u32>(in->i_ino);
  // Remembers the commit in which the unlinked inode node is journalled; ubifs_jnl_delete_inode
  // compares it to see whether replay would still meet that node. The reservation holds
  // commit_sem, so the number and the group belong to the same commit.
  ui_of(in)->del_cmtno = c->cmt_no;
  return 0;
}

// Shortens the data node in buf_dn in place. *new_len goes in as the number of data bytes to keep
// and comes out as the length of the whole node, on success only. The caller has already checked
// that dn->size is between 1 and UBIFS_BLOCK_SIZE, which bounds the scratch buffer.
int truncate_data_node(const ubifs_info *c, const inode *in, u32 block, u8 *buf_dn, int *new_len) {
  ubifs_data_node *dn = ubifs_node_as<ubifs_data_node>(buf_dn);
  int out_len = static_cast<int>(le32_to_cpu(dn->size));
  u8 *buf = static_cast<u8 *>(kmalloc(out_len * 2, GFP_NOFS));
  if (!buf)
    return -ENOMEM;
  int err = 0;
  int len = ubifs_node_len(dn) - UBIFS_DATA_NODE_SZ;
  int compr_type = le16_to_cpu(dn->compr_type);
  // Encrypted contents are not handled: they cannot be cut without the key.
  if (ui_of(in)->flags & UBIFS_CRYPT_FL) {
    ubifs_assert(c, !(ui_of(in)->flags & UBIFS_CRYPT_FL));
    err = -EOPNOTSUPP;
    goto out;
  }
  // Shortened only as a read takes it: newer than its inode (else an
  // earlier inode of the number left it) and holding the bytes its size
  // names, so that no byte a read refuses, nor one past the node, is kept.
  if (ubifs_node_sqnum(dn) <= ui_of(in)->creat_sqnum) {
    err = -EINVAL;
    goto out;
  }
  // Uncompressed bytes stay where they are and only the lengths shrink: cutting 4096 bytes to 100
  // leaves a node of UBIFS_DATA_NODE_SZ + 100.
  if (compr_type == UBIFS_COMPR_NONE) {
    if (len != out_len) {
      err = -EINVAL;
      goto out;
    }
    out_len = *new_len;
  } else {
    // Compressed data cannot be cut, so the block is unpacked in full, checked against its
    // recorded size, and its first *new_len bytes are packed again over the old data.
    int size = out_len;
    err = ubifs_decompress(c, dn->data, len, buf, &out_len, compr_type);
    if (!err && out_len != size)
      err = -EINVAL;
    if (err)
      goto out;
    // Both out_len and compr_type may be changed by the call, for instance when the shorter data
    // does not compress, so the header is filled in afterwards.
    ubifs_compress(c, buf, *new_len, dn->data, &out_len, &compr_type);
  }
  ubifs_assert(c, out_len <= UBIFS_BLOCK_SIZE);
  // Has to come before *new_len is turned into the node length below.
  dn->size = cpu_to_le32(static_cast<u32>(*new_len));
  dn->compr_type = cpu_to_le16(static_cast<u16>(compr_type));
  dn->compr_size = cpu_to_le16(0);
  *new_len = UBIFS_DATA_NODE_SZ + out_len;
  (void)block;
out:
  kfree(buf);
  return err;
}

}  // namespace

// Lets other writers use the head while the index is still being updated; commit_sem stays held.
// Calling it again is harmless, which finish and jnl_failed rely on.
void ubifs_reservation::release_head() {
  if (!head_held_)
    return;
  mutex_unlock(&wbuf()->io_mutex);
  head_held_ = false;
}

// Releases in the reverse of the order of taking. Clearing c_ makes a second call do nothing, so
// an error path may end a reservation that is already over.
void ubifs_reservation::finish() {
  release_head();
  if (!c_)
    return;
  up_read(&c_->commit_sem);
  c_ = nullptr;
}

int make_reservation(ubifs_info *c, int jhead, int len, ubifs_reservation *res) {
  // A reservation still in use would lose track of the locks it holds.
  ubifs_assert(c, !res->c_);
  int err, cmt_retries = 0, nospc_retries = 0;
again:
  down_read(&c->commit_sem);
  err = reserve_space(c, jhead, len);
  if (!err) {
    res->c_ = c;
    res->jhead_ = jhead;
    res->head_held_ = true;
    return 0;
  }
  // The semaphore must be free before ubifs_run_commit, which needs it for writing and would
  // otherwise wait for this very thread.
  up_read(&c->commit_sem);
  if (err == -ENOSPC) {
    // A commit can turn obsolete space into usable space, so the first two -ENOSPC answers are
    // treated as requests for one.
    if (nospc_retries++ < MAX_NOSPC_RETRIES)
      err = -EAGAIN;
  }
  if (err != -EAGAIN)
    goto out;
  if (cmt_retries > MAX_COMMIT_RETRIES) {
    ubifs_err(c, "stuck in space allocation");
    err = -ENOSPC;
    goto out;
  } else if (cmt_retries > WARN_COMMIT_RETRIES) {
    ubifs_warn(c, "too many space allocation re-tries (%d)", cmt_retries);
  }
  err = ubifs_run_commit(c);
  // A failed commit ends the attempt at once, without the message and dumps below.
  if (err)
    return err;
  cmt_retries++;
  goto again;
out:
  ubifs_err(c, "cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
  if (err == -ENOSPC) {
    // Taken for writing so that no journal operation changes the space accounting while it is
    // dumped and checked.
    down_write(&c->commit_sem);
    dump_stack();
    ubifs_dump_budg(c);
    ubifs_dump_lprops(c);
    (void)dbg_check_lprops(c);
    up_write(&c->commit_sem);
  }
  return err;
}

// Journals adding or removing one name. The group is the entry, the inode it names, then the
// directory, or the host inode when xent is set. The inode is written too because its link count
// changes along with the entry.
int ubifs_jnl_update(ubifs_info *c, const inode *dir, const ubifs_nm *nm, const inode *in, int deletion, int xent) {
  ubifs_inode *host_ui = ui_of(dir), *ui = ui_of(in);
  bool last_reference = deletion && in->i_nlink == 0;
  bool sync = dir_sync(dir);
  // An inode that is going away has no need for its own sync flag; the directory's still counts.
  if (!last_reference)
    sync = sync || inode_sync(in);
  int dlen = UBIFS_DENT_NODE_SZ + nm->len + 1;
  int ilen = ino_len(in, last_reference);
  // Every node starts on an 8-byte boundary: with a fixed part of 56 bytes and a 3-byte name, dlen
  // is 60 and the inode node starts at 64. The index gets the unrounded 60.
  int aligned_dlen = ubifs_align(dlen, 8), aligned_ilen = ubifs_align(ilen, 8);
  int len = aligned_dlen + aligned_ilen + UBIFS_INO_NODE_SZ + host_ui->data_len;
  int err;
  ubifs_reservation res;
  u8 *buf = start_group(c, len, &res, &err);
  if (!buf)
    return err;
  ubifs_key dent_key;
  u32 hash = c->key_hash(nm->name, nm->len);
  // The hash must fit the bits a key has for it, or it would spill into the key type.
  ubifs_assert(c, !(hash & ~UBIFS_S_KEY_HASH_MASK));
  if (xent)
    xent_key_init_hash(&dent_key, static_cast<u32>(dir->i_ino), hash);
  else
    dent_key_init_hash(&dent_key, static_cast<u32>(dir->i_ino), hash);
  pack_dent(c, buf, xent ? UBIFS_XENT_NODE : UBIFS_DENT_NODE, &dent_key, nm, deletion ? nullptr : in, in, true);
  pack_inode(c, buf + aligned_dlen, in, 0);
  pack_inode(c, buf + aligned_dlen + aligned_ilen, dir, 1);
  u32 orphan = 0;
  // Recorded before the write, so that no commit can find the inode unlinked on flash but missing
  // from the orphans.
  if (last_reference && (err = orphan_last_ref(c, in, buf, &res, &orphan)))
    return err;
  int lnum, offs;
  err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
  kfree(buf);
  if (err)
    return jnl_failed(c, err, &res, orphan);
  if (!sync)
    add_inos(c, BASEHD, in, dir);
  // The nodes have their place now, so other writers may have the head; the index update below
  // needs only commit_sem.
  res.release_head();
  // A deletion entry matters to replay alone. The index drops the name and never points at the new
  // node, so its dlen bytes are counted as dirty straight away.
  if (deletion) {
    err = ubifs_tnc_remove_nm(c, &dent_key, nm);
    if (!err)
      err = ubifs_update_one_lp(c, lnum, LPROPS_NC, dlen, 0, 0);
  } else {
    err = ubifs_tnc_add_nm(c, &dent_key, lnum, offs, dlen, nm);
  }
  ubifs_key ino_key;
  if (!err) {
    // An inode without links is indexed as well, since it may still be open;
    // ubifs_jnl_delete_inode or ubifs_jnl_write_inode removes it later.
    ino_key_init(&ino_key, static_cast<u32>(in->i_ino));
    err = ubifs_tnc_add(c, &ino_key, lnum, offs + aligned_dlen, ilen);
  }
  if (!err) {
    ino_key_init(&ino_key, static_cast<u32>(dir->i_ino));
    err = ubifs_tnc_add(c, &ino_key, lnum, offs + aligned_dlen + aligned_ilen,
                        UBIFS_INO_NODE_SZ + host_ui->data_len);
  }
  if (err)
    return jnl_failed(c, err, &res, orphan);
  res.finish();
  // The inode node just written carried ui_size, so that is now the size on flash.
  ui->synced_i_size = ui->ui_size;
  if (xent)
    host_ui->synced_i_size = host_ui->ui_size;
  mark_inode_clean(c, ui);
  mark_inode_clean(c, host_ui);
  return 0;
}

int ubifs_jnl_write_data(ubifs_info *c, const inode *in, const ubifs_key *key, const void *buf, int len) {
  ubifs_inode *ui = ui_of(in);
  ubifs_assert(c, len <= UBIFS_BLOCK_SIZE);
  bool allocated = true;
  // No warning on failure, because the reserve buffer below takes over.
  u8 *data = static_cast<u8 *>(kmalloc(COMPRESSED_DATA_NODE_BUF_SZ, GFP_NOFS | __GFP_NOWARN));
  if (!data) {
    // Writeback must go on under memory pressure: one writer at a time
    // uses the buffer kept for it (held to the end, so taken bare).
    allocated = false;
    mutex_lock(&c->write_reserve_mutex);
    data = static_cast<u8 *>(c->write_reserve_buf);
  }
  // Only the header is cleared; the rest is overwritten by the compressor, and bytes past out_len
  // are not written.
  memset(data, 0, UBIFS_DATA_NODE_SZ);
  ubifs_data_node *dn = ubifs_node_as<ubifs_data_node>(data);
  dn->ch.node_type = UBIFS_DATA_NODE;
  key_write(dn->key, key, true);
  dn->size = cpu_to_le32(static_cast<u32>(len));
  int compr_type = (ui->flags & UBIFS_COMPR_FL) ? static_cast<int>(ui->compr_type) : static_cast<int>(UBIFS_COMPR_NONE);
  int out_len = COMPRESSED_DATA_NODE_BUF_SZ - UBIFS_DATA_NODE_SZ;
  int err, dlen, lnum, offs;
  ubifs_reservation res;
  if (ui->flags & UBIFS_CRYPT_FL) {
    ubifs_assert(c, !(ui->flags & UBIFS_CRYPT_FL));
    err = -EOPNOTSUPP;
    goto out_free;
  }
  // Done before the reservation, so that the exact length is known and no journal lock is held
  // while compressing. out_len goes in as the room available and comes out as the bytes used.
  ubifs_compress(c, buf, len, dn->data, &out_len, &compr_type);
  ubifs_assert(c, out_len <= UBIFS_BLOCK_SIZE);
  dn->compr_type = cpu_to_le16(static_cast<u16>(compr_type));
  dlen = UBIFS_DATA_NODE_SZ + out_len;
  err = make_reservation(c, DATAHD, dlen, &res);
  if (err)
    goto out_free;
  // A single data node is complete by itself, so it is prepared as a plain node and not as a group
  // member.
  ubifs_prepare_node(c, data, dlen, 0);
  lnum = res.wbuf()->lnum;
  offs = res.wbuf()->offs + res.wbuf()->used;
  err = ubifs_wbuf_write_nolock(res.wbuf(), data, dlen);
  // Both failure paths end the reservation in jnl_failed and then still have to hand back the
  // buffer.
  if (err) {
    jnl_failed(c, err, &res, 0);
    goto out_free;
  }
  ubifs_wbuf_add_ino_nolock(res.wbuf(), key_inum(key));
  res.release_head();
  err = ubifs_tnc_add(c, key, lnum, offs, dlen);
  if (err) {
    jnl_failed(c, err, &res, 0);
    goto out_free;
  }
  res.finish();
out_free:
  // Exactly one of the two applies: the reserve buffer is never freed, only its mutex is released.
  if (allocated)
    kfree(data);
  else
    mutex_unlock(&c->write_reserve_mutex);
  return err;
}

// Writes one inode as a group of its own. With i_nlink 0 the node is a deletion record without
// inline data. Unlike ubifs_jnl_update, this leaves the dirty mark and its budget untouched.
int ubifs_jnl_write_inode(ubifs_info *c, const inode *in) {
  ubifs_inode *ui = ui_of(in);
  bool last_reference = in->i_nlink == 0;
  bool sync = !last_reference && inode_sync(in);
  int len = ino_len(in, last_reference);
  int err;
  ubifs_reservation res;
  u8 *ino = start_group(c, len, &res, &err);
  if (!ino)
    return err;
  pack_inode(c, ino, in, 1);
  int lnum, offs;
  err = write_head(c, BASEHD, ino, len, &lnum, &offs, sync);
  kfree(ino);
  if (err)
    return jnl_failed(c, err, &res, 0);
  if (!sync)
    add_inos(c, BASEHD, in);
  res.release_head();
  if (last_reference) {
    // Replay reads this node as the inode's deletion.
    err = ubifs_tnc_remove_ino(c, static_cast<u32>(in->i_ino));
    // The orphan record is dropped only after the index has let go of the inode, as the written
    // node now stands for the deletion. That node is not indexed, so its whole length is dirty.
    if (!err) {
      ubifs_delete_orphan(c, static_cast<u32>(in->i_ino));
      err = ubifs_update_one_lp(c, lnum, LPROPS_NC, len, 0, 0);
    }
  } else {
    ubifs_key key;
    ino_key_init(&key, static_cast<u32>(in->i_ino));
    err = ubifs_tnc_add(c, &key, lnum, offs, len);
  }
  if (err)
    return jnl_failed(c, err, &res, 0);
  res.finish();
  ui->synced_i_size = ui->ui_size;
  return 0;
}

// If no commit has run since the unlink, the inode node with no links is still in the journal and
// replay will act on it, so only the index needs changing. After a commit that node is no longer
// replayed and a new deletion node must be written.
int ubifs_jnl_delete_inode(ubifs_info *c, const inode *in) {
  ubifs_inode *ui = ui_of(in);
  ubifs_assert(c, in->i_nlink == 0);
  if (ui->del_cmtno != c->cmt_no)
    return ubifs_jnl_write_inode(c, in);
  down_read(&c->commit_sem);
  // A commit may have run while waiting for the semaphore.
  if (ui->del_cmtno != c->cmt_no) {
    // ubifs_jnl_write_inode takes commit_sem itself. Taking it twice for reading can deadlock when
    // a commit queues up in between.
    up_read(&c->commit_sem);
    return ubifs_jnl_write_inode(c, in);
  }
  int err = ubifs_tnc_remove_ino(c, static_cast<u32>(in->i_ino));
  if (err)
    ubifs_ro_mode(c, err);
  else
    ubifs_delete_orphan(c, static_cast<u32>(in->i_ino));
  up_read(&c->commit_sem);
  return err;
}

// Swaps what two names refer to. The group is the second name pointing at the first inode, the
// first name pointing at the second, then the one or two parent directories. The swapped inodes
// themselves are not written.
int ubifs_jnl_xrename(ubifs_info *c, const inode *fst_dir, const inode *fst_inode, const ubifs_nm *fst_nm,
                      const inode *snd_dir, const inode *snd_inode, const ubifs_nm *snd_nm, int sync) {
  bool twoparents = fst_dir != snd_dir;
  // Directories carry no inline data, so their nodes are exactly UBIFS_INO_NODE_SZ long.
  ubifs_assert(c, ui_of(fst_dir)->data_len == 0 && ui_of(snd_dir)->data_len == 0);
  int dlen1 = UBIFS_DENT_NODE_SZ + snd_nm->len + 1, dlen2 = UBIFS_DENT_NODE_SZ + fst_nm->len + 1;
  int a1 = ubifs_align(dlen1, 8), a2 = ubifs_align(dlen2, 8);
  int len = a1 + a2 + UBIFS_INO_NODE_SZ + (twoparents ? UBIFS_INO_NODE_SZ : 0);
  int err;
  ubifs_reservation res;
  u8 *buf = start_group(c, len, &res, &err);
  if (!buf)
    return err;
  ubifs_key key1, key2;
  dent_key_init_hash(&key1, static_cast<u32>(snd_dir->i_ino), c->key_hash(snd_nm->name, snd_nm->len));
  dent_key_init_hash(&key2, static_cast<u32>(fst_dir->i_ino), c->key_hash(fst_nm->name, fst_nm->len));
  pack_dent(c, buf, UBIFS_DENT_NODE, &key1, snd_nm, fst_inode, fst_inode, true);
  pack_dent(c, buf + a1, UBIFS_DENT_NODE, &key2, fst_nm, snd_inode, snd_inode, true);
  // The first directory closes the group when both names share a parent; writing it twice would be
  // pointless. The second directory follows without rounding, which relies on UBIFS_INO_NODE_SZ
  // being a multiple of 8.
  pack_inode(c, buf + a1 + a2, fst_dir, !twoparents);
  if (twoparents)
    pack_inode(c, buf + a1 + a2 + UBIFS_INO_NODE_SZ, snd_dir, 1);
  int lnum, offs;
  err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
  kfree(buf);
  if (err)
    return jnl_failed(c, err, &res, 0);
  if (!sync)
    add_inos(c, BASEHD, fst_dir, twoparents ? snd_dir : nullptr);
  res.release_head();
  ubifs_key ikey;
  err = ubifs_tnc_add_nm(c, &key1, lnum, offs, dlen1, snd_nm);
  if (!err)
    err = ubifs_tnc_add_nm(c, &key2, lnum, offs + a1, dlen2, fst_nm);
  if (!err) {
    ino_key_init(&ikey, static_cast<u32>(fst_dir->i_ino));
    err = ubifs_tnc_add(c, &ikey, lnum, offs + a1 + a2, UBIFS_INO_NODE_SZ);
  }
  if (!err && twoparents) {
    ino_key_init(&ikey, static_cast<u32>(snd_dir->i_ino));
    err = ubifs_tnc_add(c, &ikey, lnum, offs + a1 + a2 + UBIFS_INO_NODE_SZ, UBIFS_INO_NODE_SZ);
  }
  if (err)
    return jnl_failed(c, err, &res, 0);
  res.finish();
  mark_inode_clean(c, ui_of(fst_dir));
  if (twoparents)
    mark_inode_clean(c, ui_of(snd_dir));
  return 0;
}

// The whiteout's own inode node goes in the group too: its newest node on
// flash would otherwise be the unlinked one written at its creation, and
// replay after a power cut would delete it under the entry naming it.
int ubifs_jnl_rename(ubifs_info *c, const inode *old_dir, const inode *old_inode, const ubifs_nm *old_nm,
                     const inode *new_dir, const inode *new_inode, const ubifs_nm *new_nm, const inode *whiteout,
                     int sync) {
  // The group is the new name, the old name, the replaced inode if any, the whiteout if any, the
  // old directory, and the new directory if it differs.
  bool move = old_dir != new_dir;
  ubifs_assert(c, ui_of(old_dir)->data_len == 0 && ui_of(new_dir)->data_len == 0);
  bool last_reference = new_inode && new_inode->i_nlink == 0;
  int dlen1 = UBIFS_DENT_NODE_SZ + new_nm->len + 1, dlen2 = UBIFS_DENT_NODE_SZ + old_nm->len + 1;
  int ilen = new_inode ? ino_len(new_inode, last_reference) : 0;
  int wlen = whiteout ? ino_len(whiteout, false) : 0;
  int a1 = ubifs_align(dlen1, 8), a2 = ubifs_align(dlen2, 8), ai = ubifs_align(ilen, 8),
      aw = ubifs_align(wlen, 8);
  int len = a1 + a2 + ai + aw + UBIFS_INO_NODE_SZ + (move ? UBIFS_INO_NODE_SZ : 0);
  int err;
  ubifs_reservation res;
  u8 *buf = start_group(c, len, &res, &err);
  if (!buf)
    return err;
  ubifs_key new_key, old_key, ikey;
  dent_key_init_hash(&new_key, static_cast<u32>(new_dir->i_ino), c->key_hash(new_nm->name, new_nm->len));
  dent_key_init_hash(&old_key, static_cast<u32>(old_dir->i_ino), c->key_hash(old_nm->name, old_nm->len));
  pack_dent(c, buf, UBIFS_DENT_NODE, &new_key, new_nm, old_inode, old_inode, true);
  // Without a whiteout this becomes a deletion entry for the old name; with one, the name lives on
  // and refers to the whiteout.
  pack_dent(c, buf + a1, UBIFS_DENT_NODE, &old_key, old_nm, whiteout, whiteout, true);
  int p = a1 + a2;
  // The offsets are kept for the index update. An absent node takes no room: with a whiteout but
  // no replaced inode, new_ino_offs and wh_offs are both a1 + a2, and old_dir_offs is a1 + a2 +
  // aw.
  int new_ino_offs = p;
  if (new_inode) {
    pack_inode(c, buf + p, new_inode, 0);
    p += ai;
  }
  int wh_offs = p;
  if (whiteout) {
    pack_inode(c, buf + p, whiteout, 0);
    p += aw;
  }
  int old_dir_offs = p;
  pack_inode(c, buf + p, old_dir, !move);
  if (move)
    pack_inode(c, buf + p + UBIFS_INO_NODE_SZ, new_dir, 1);
  u32 orphan = 0;
  if (last_reference && (err = orphan_last_ref(c, new_inode, buf, &res, &orphan)))
    return err;
  int lnum, offs;
  err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
  kfree(buf);
  if (err)
    return jnl_failed(c, err, &res, orphan);
  if (!sync)
    add_inos(c, BASEHD, new_dir, old_dir, new_inode, whiteout);
  res.release_head();
  err = ubifs_tnc_add_nm(c, &new_key, lnum, offs, dlen1, new_nm);
  if (!err) {
    // With a whiteout the old key is pointed at the new entry. Otherwise the deletion entry is
    // dirty at once and the old key leaves the index.
    if (whiteout) {
      err = ubifs_tnc_add_nm(c, &old_key, lnum, offs + a1, dlen2, old_nm);
    } else {
      err = ubifs_update_one_lp(c, lnum, LPROPS_NC, dlen2, 0, 0);
      if (!err)
        err = ubifs_tnc_remove_nm(c, &old_key, old_nm);
    }
  }
  if (!err && new_inode) {
    ino_key_init(&ikey, static_cast<u32>(new_inode->i_ino));
    // ilen leaves out inline data if the replaced inode lost its last link, matching the node
    // packed above.
    err = ubifs_tnc_add(c, &ikey, lnum, offs + new_ino_offs, ilen);
  }
  if (!err && whiteout) {
    ino_key_init(&ikey, static_cast<u32>(whiteout->i_ino));
    err = ubifs_tnc_add(c, &ikey, lnum, offs + wh_offs, wlen);
  }
  if (!err) {
    ino_key_init(&ikey, static_cast<u32>(old_dir->i_ino));
    err = ubifs_tnc_add(c, &ikey, lnum, offs + old_dir_offs, UBIFS_INO_NODE_SZ);
  }
  if (!err && move) {
    ino_key_init(&ikey, static_cast<u32>(new_dir->i_ino));
    err = ubifs_tnc_add(c, &ikey, lnum, offs + old_dir_offs + UBIFS_INO_NODE_SZ, UBIFS_INO_NODE_SZ);
  }
  if (err)
    return jnl_failed(c, err, &res, orphan);
  res.finish();
  if (new_inode) {
    ubifs_inode *nui = ui_of(new_inode);
    nui->synced_i_size = nui->ui_size;
    mark_inode_clean(c, nui);
  }
  if (whiteout) {
    ubifs_inode *wui = ui_of(whiteout);
    wui->synced_i_size = wui->ui_size;
    mark_inode_clean(c, wui);
  }
  mark_inode_clean(c, ui_of(old_dir));
  if (move)
    mark_inode_clean(c, ui_of(new_dir));
  return 0;
}

// Journals a file's new size. The group is the inode, a truncation node that tells replay which
// range is gone, and, if the new end falls inside a stored block, that block shortened. ui_mutex
// must be held, and the inode must already carry the new size in ui_size.
int ubifs_jnl_truncate(ubifs_info *c, const inode *in, s64 old_size, s64 new_size) {
  ubifs_inode *ui = ui_of(in);
  u32 inum = static_cast<u32>(in->i_ino);
  ubifs_assert(c, !ui->data_len);
  ubifs_assert(c, S_ISREG(in->i_mode));
  ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));
  bool sync = inode_sync(in);
  // Sized for the worst case before anything is known about the last block; only len bytes are
  // written.
  constexpr int SZ = UBIFS_TRUN_NODE_SZ + UBIFS_INO_NODE_SZ + 2 * (UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE);
  u8 *buf = static_cast<u8 *>(kzalloc(SZ, GFP_NOFS));
  if (!buf)
    return -ENOMEM;
  u8 *trun = buf + UBIFS_INO_NODE_SZ, *dn = trun + UBIFS_TRUN_NODE_SZ;
  constexpr int DN_OFFS = UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ;
  ubifs_trun_node *trun_node = ubifs_node_as<ubifs_trun_node>(trun);
  trun_node->ch.node_type = UBIFS_TRUN_NODE;
  trun_node->inum = cpu_to_le32(inum);
  trun_node->old_size = cpu_to_le64(static_cast<u64>(old_size));
  trun_node->new_size = cpu_to_le64(static_cast<u64>(new_size));
  int dlen = 0, err, lnum, offs, len;
  // The block holding the new end. With 4096-byte blocks and new_size 10000 this is block 2, of
  // which 1808 bytes stay. A new_size of 8192 ends on a boundary and skips the lookup.
  u32 blk = static_cast<u32>(new_size >> UBIFS_BLOCK_SHIFT);
  ubifs_key key, to_key;
  ubifs_reservation res;
  if (new_size & (UBIFS_BLOCK_SIZE - 1)) {
    data_key_init(&key, inum, blk);
    err = ubifs_tnc_lookup(c, &key, dn);
    // The -ENOENT left in err is replaced by the result of make_reservation.
    if (err == -ENOENT) {
      dlen = 0;  // a hole: nothing to shorten
    } else if (err) {
      goto out_free;
    } else {
      int dn_size = static_cast<int>(le32_to_cpu(ubifs_node_as<ubifs_data_node>(dn)->size));
      // The size comes from flash and is about to be used as a buffer length, so it is checked
      // first.
      if (dn_size <= 0 || dn_size > UBIFS_BLOCK_SIZE) {
        ubifs_err(c, "bad data node (block %u, inode %lu)", blk, in->i_ino);
        ubifs_dump_node(c, dn);
        err = -EINVAL;
        goto out_free;
      }
      int tail = static_cast<int>(new_size & (UBIFS_BLOCK_SIZE - 1));
      if (dn_size <= tail) {
        dlen = 0;  // nothing stored beyond the new end
      } else {
        // dlen goes in as the bytes to keep and comes back as the node's length, or stays 0 when
        // no data node joins the group.
        dlen = tail;
        err = truncate_data_node(c, in, blk, dn, &dlen);
        if (err == -EINVAL) {
          ubifs_err(c, "bad data node (block %u, inode %lu)", blk, in->i_ino);
          ubifs_dump_node(c, dn);
        }
        if (err)
          goto out_free;
      }
    }
  }
  len = DN_OFFS + dlen;
  err = make_reservation(c, BASEHD, len, &res);
  if (err)
    goto out_free;
  pack_inode(c, buf, in, 0);
  // The truncation node closes the group unless a shortened block follows it.
  ubifs_prep_grp_node(c, trun, UBIFS_TRUN_NODE_SZ, dlen ? 0 : 1);
  if (dlen)
    ubifs_prep_grp_node(c, dn, dlen, 1);
  err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
  if (err) {
    jnl_failed(c, err, &res, 0);
    goto out_free;
  }
  if (!sync)
    add_inos(c, BASEHD, in);
  res.release_head();
  if (dlen) {
    data_key_init(&key, inum, blk);
    err = ubifs_tnc_add(c, &key, lnum, offs + DN_OFFS, dlen);
  }
  if (!err) {
    ino_key_init(&key, inum);
    err = ubifs_tnc_add(c, &key, lnum, offs, UBIFS_INO_NODE_SZ);
  }
  // The truncation node is read by replay only and never indexed, so it is dirty from the start.
  if (!err)
    err = ubifs_update_one_lp(c, lnum, LPROPS_NC, UBIFS_TRUN_NODE_SZ, 0, 0);
  if (!err) {
    // Both round up: first is the first block wholly past the new end, last is one past the old
    // final block. Going from 20000 to 10000 bytes gives 3 and 5, so blocks 3 and 4 are removed.
    // When both ends lie in the same block there is nothing to remove.
    u32 first = static_cast<u32>((new_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    u32 last = static_cast<u32>((old_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    if (last > first) {
      data_key_init(&key, inum, first);
      data_key_init(&to_key, inum, last - 1);
      err = ubifs_tnc_remove_range(c, &key, &to_key);
    }
  }
  if (err) {
    jnl_failed(c, err, &res, 0);
    goto out_free;
  }
  res.finish();
  ui->synced_i_size = ui->ui_size;
  mark_inode_clean(c, ui);
out_free:
  kfree(buf);
  return err;
}

// Removes an extended attribute with one group: a deletion entry, the attribute's inode without
// links, and the host inode, whose attribute counters changed. The host's ui_mutex keeps those
// counters steady meanwhile.
int ubifs_jnl_delete_xattr(ubifs_info *c, const inode *host, const inode *in, const ubifs_nm *nm) {
  ubifs_inode *host_ui = ui_of(host);
  ubifs_assert(c, in->i_nlink == 0);
  ubifs_assert(c, mutex_is_locked(&host_ui->ui_mutex));
  bool sync = dir_sync(host);
  int xlen = UBIFS_DENT_NODE_SZ + nm->len + 1;
  int aligned_xlen = ubifs_align(xlen, 8);
  int hlen = UBIFS_INO_NODE_SZ + host_ui->data_len;
  int len = aligned_xlen + UBIFS_INO_NODE_SZ + ubifs_align(hlen, 8);
  int err;
  ubifs_reservation res;
  u8 *buf = start_group(c, len, &res, &err);
  if (!buf)
    return err;
  ubifs_key xent_key, key1, key2;
  xent_key_init_hash(&xent_key, static_cast<u32>(host->i_ino), c->key_hash(nm->name, nm->len));
  pack_dent(c, buf, UBIFS_XENT_NODE, &xent_key, nm, nullptr, in, false);
  pack_inode(c, buf + aligned_xlen, in, 0);
  pack_inode(c, buf + aligned_xlen + UBIFS_INO_NODE_SZ, host, 1);
  int lnum, offs;
  err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
  kfree(buf);
  if (err)
    return jnl_failed(c, err, &res, 0);
  // Only the host is registered, as the attribute's inode ceases to exist.
  if (!sync)
    add_inos(c, BASEHD, host);
  res.release_head();
  err = ubifs_tnc_remove_nm(c, &xent_key, nm);
  if (!err)
    err = ubifs_update_one_lp(c, lnum, LPROPS_NC, xlen, 0, 0);
  if (!err) {
    // The range covers every key of the attribute's inode. Its deletion node is therefore not
    // indexed, and is counted as dirty below, like the entry.
    lowest_ino_key(&key1, static_cast<u32>(in->i_ino));
    highest_ino_key(&key2, static_cast<u32>(in->i_ino));
    err = ubifs_tnc_remove_range(c, &key1, &key2);
  }
  if (!err)
    err = ubifs_update_one_lp(c, lnum, LPROPS_NC, UBIFS_INO_NODE_SZ, 0, 0);
  if (!err) {
    ino_key_init(&key1, static_cast<u32>(host->i_ino));
    err = ubifs_tnc_add(c, &key1, lnum, offs + aligned_xlen + UBIFS_INO_NODE_SZ, hlen);
  }
  if (err)
    return jnl_failed(c, err, &res, 0);
  res.finish();
  host_ui->synced_i_size = host_ui->ui_size;
  mark_inode_clean(c, host_ui);
  return 0;
}

// Writes the host and the attribute's inode together, so that after a power cut the host's
// attribute sizes match the value. The entry is unchanged and is not written. Only the host's
// dirty mark is cleared.
int ubifs_jnl_change_xattr(ubifs_info *c, const inode *in, const inode *host) {
  ubifs_inode *host_ui = ui_of(host);
  ubifs_assert(c, host->i_nlink > 0 && in->i_nlink > 0);
  ubifs_assert(c, mutex_is_locked(&host_ui->ui_mutex));
  bool sync = dir_sync(host);
  int len1 = UBIFS_INO_NODE_SZ + host_ui->data_len, len2 = UBIFS_INO_NODE_SZ + ui_of(in)->data_len;
  int aligned_len1 = ubifs_align(len1, 8);
  int len = aligned_len1 + ubifs_align(len2, 8);
  int err;
  ubifs_reservation res;
  u8 *buf = start_group(c, len, &res, &err);
  if (!buf)
    return err;
  pack_inode(c, buf, host, 0);
  pack_inode(c, buf + aligned_len1, in, 1);
  int lnum, offs;
  err = write_head(c, BASEHD, buf, len, &lnum, &offs, sync);
  kfree(buf);
  if (err)
    return jnl_failed(c, err, &res, 0);
  if (!sync)
    add_inos(c, BASEHD, host, in);
  res.release_head();
  ubifs_key key;
  ino_key_init(&key, static_cast<u32>(host->i_ino));
  err = ubifs_tnc_add(c, &key, lnum, offs, len1);
  if (!err) {
    ino_key_init(&key, static_cast<u32>(in->i_ino));
    err = ubifs_tnc_add(c, &key, lnum, offs + aligned_len1, len2);
  }
  if (err)
    return jnl_failed(c, err, &res, 0);
  res.finish();
  host_ui->synced_i_size = host_ui->ui_size;
  mark_inode_clean(c, host_ui);
  return 0;
}

}  // namespace zavik
