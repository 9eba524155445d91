// Directory and extended-attribute entries: lookups by name, by cookie and
// in order, and the search of a run of colliding keys for a name, with the
// variant used during replay, where a branch may point to a node that never
// reached the flash.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

namespace {

enum { NAME_LESS = 0, NAME_MATCHES = 1, NAME_GREATER = 2, NOT_ON_MEDIA = 3 };

int compare_name(const u8 *buf, const ubifs_nm *nm) {
  const ubifs_dent_node *dent = ubifs_node_as<ubifs_dent_node>(buf);
  int nlen = le16_to_cpu(dent->nlen);
  int len = nlen < nm->len ? nlen : nm->len;
  int err = memcmp(dent->name, nm->name, len);
  if (err < 0)
    return NAME_LESS;
  if (err > 0)
    return NAME_GREATER;
  if (nlen == nm->len)
    return NAME_MATCHES;
  return nlen < nm->len ? NAME_LESS : NAME_GREATER;
}

// Makes a checked entry node the branch's cached copy; a bad one is freed.
int cache_entry(ubifs_info *c, ubifs_zbranch *zbr, void *dent) {
  int err = ubifs_validate_entry(c, dent);
  if (err) {
    dump_stack();
    ubifs_dump_node(c, dent);
    kfree(dent);
    return err;
  }
  zbr->leaf = dent;
  return 0;
}

int matches_name(ubifs_info *c, ubifs_zbranch *zbr, const ubifs_nm *nm) {
  if (!zbr->leaf) {
    void *dent = kmalloc(zbr->len, GFP_NOFS);
    if (!dent)
      return -ENOMEM;
    int err = ubifs_tnc_read_node(c, zbr, dent);
    if (err) {
      kfree(dent);
      return err;
    }
    err = cache_entry(c, zbr, dent);
    if (err)
      return err;
  }
  return compare_name(static_cast<const u8 *>(zbr->leaf), nm);
}

int fallible_matches_name(ubifs_info *c, ubifs_zbranch *zbr, const ubifs_nm *nm) {
  if (!zbr->leaf) {
    void *dent = kmalloc(zbr->len, GFP_NOFS);
    if (!dent)
      return -ENOMEM;
    int err = fallible_read_node(c, &zbr->key, zbr, dent);
    if (err < 0) {
      kfree(dent);
      return err;
    }
    if (err == 0) {
      kfree(dent);
      return NOT_ON_MEDIA;
    }
    err = cache_entry(c, zbr, dent);
    if (err)
      return err;
  }
  return compare_name(static_cast<const u8 *>(zbr->leaf), nm);
}

// After a leftward walk stopped at a branch with a lower key: when that
// branch ends its znode, the insertion point is the start of the next one.
int step_past_last(ubifs_info *c, ubifs_znode **zn, int *n) {
  if (*n != (*zn)->child_cnt - 1)
    return 0;
  int err = tnc_next(c, zn, n);
  if (err) {
    ubifs_assert(c, 0);
    return err == -ENOENT ? -EINVAL : err;
  }
  ubifs_assert(c, *n == 0);
  *n = -1;
  return 0;
}

// Whether entry node `a` comes before entry node `b` in the index: a lower
// key, or one key and a lower name.
bool dent_precedes(const void *a, const void *b) {
  ubifs_key ka, kb;
  key_read(ubifs_node_as<ubifs_dent_node>(a)->key, &ka);
  key_read(ubifs_node_as<ubifs_dent_node>(b)->key, &kb);
  if (int cmp = keys_cmp(&ka, &kb))
    return cmp < 0;
  const ubifs_dent_node *db = ubifs_node_as<ubifs_dent_node>(b);
  const ubifs_nm nm{reinterpret_cast<const char *>(db->name), le16_to_cpu(db->nlen)};
  return compare_name(static_cast<const u8 *>(a), &nm) == NAME_LESS;
}

}  // namespace

int ubifs_zbranches_in_name_order(ubifs_info *c, const ubifs_zbranch *a, const ubifs_zbranch *b) {
  void *na = kmalloc(a->len, GFP_NOFS), *nb = kmalloc(b->len, GFP_NOFS);
  int err = na && nb ? 0 : -ENOMEM;
  if (!err)
    err = ubifs_tnc_read_node(c, a, na);
  if (!err)
    err = ubifs_tnc_read_node(c, b, nb);
  if (!err)
    err = ubifs_validate_entry(c, na);
  if (!err)
    err = ubifs_validate_entry(c, nb);
  if (!err)
    err = dent_precedes(na, nb) ? 1 : 0;
  kfree(na);
  kfree(nb);
  return err;
}

int resolve_collision(ubifs_info *c, const ubifs_key *key, ubifs_znode **zn, int *n, const ubifs_nm *nm) {
  int cmp = matches_name(c, &(*zn)->zbranch[*n], nm);
  if (cmp < 0)
    return cmp;
  if (cmp == NAME_MATCHES)
    return 1;
  if (cmp == NAME_GREATER) {
    for (;;) {
      int err = tnc_prev(c, zn, n);
      if (err == -ENOENT) {
        ubifs_assert(c, *n == 0);
        *n = -1;
        return 0;
      }
      if (err < 0)
        return err;
      if (keys_cmp(&(*zn)->zbranch[*n].key, key)) {
        err = step_past_last(c, zn, n);
        return err < 0 ? err : 0;
      }
      cmp = matches_name(c, &(*zn)->zbranch[*n], nm);
      if (cmp < 0)
        return cmp;
      if (cmp == NAME_LESS)
        return 0;
      if (cmp == NAME_MATCHES)
        return 1;
    }
  }
  // The entry's name is lower: look right.
  ubifs_znode *znode = *zn;
  int nn = *n;
  for (;;) {
    int err = tnc_next(c, &znode, &nn);
    if (err == -ENOENT)
      return 0;
    if (err < 0)
      return err;
    if (keys_cmp(&znode->zbranch[nn].key, key))
      return 0;
    cmp = matches_name(c, &znode->zbranch[nn], nm);
    if (cmp < 0)
      return cmp;
    if (cmp == NAME_GREATER)
      return 0;
    *zn = znode;
    *n = nn;
    if (cmp == NAME_MATCHES)
      return 1;
  }
}

int fallible_resolve_collision(ubifs_info *c, const ubifs_key *key, ubifs_znode **zn, int *n,
                               const ubifs_nm *nm, int adding) {
  ubifs_znode *o_znode = nullptr, *znode = *zn;
  int o_n = 0, nn = *n;
  bool unsure = false;
  int cmp = fallible_matches_name(c, &znode->zbranch[nn], nm);
  if (cmp < 0)
    return cmp;
  if (cmp == NAME_MATCHES)
    return 1;
  if (cmp == NOT_ON_MEDIA) {
    o_znode = znode;
    o_n = nn;
    unsure = true;
  } else if (!adding) {
    unsure = true;
  }
  if (cmp == NAME_GREATER || unsure) {
    for (;;) {
      int err = tnc_prev(c, zn, n);
      if (err == -ENOENT) {
        ubifs_assert(c, *n == 0);
        *n = -1;
        break;
      }
      if (err < 0)
        return err;
      if (keys_cmp(&(*zn)->zbranch[*n].key, key)) {
        err = step_past_last(c, zn, n);
        if (err < 0)
          return err;
        break;
      }
      int r = fallible_matches_name(c, &(*zn)->zbranch[*n], nm);
      if (r < 0)
        return r;
      if (r == NAME_MATCHES)
        return 1;
      if (r == NOT_ON_MEDIA) {
        o_znode = *zn;
        o_n = *n;
        continue;
      }
      if (!adding)
        continue;
      if (r == NAME_LESS)
        break;
      unsure = false;
    }
  }
  if (cmp == NAME_LESS || unsure) {
    *zn = znode;
    *n = nn;
    for (;;) {
      int err = tnc_next(c, &znode, &nn);
      if (err == -ENOENT)
        break;
      if (err < 0)
        return err;
      if (keys_cmp(&znode->zbranch[nn].key, key))
        break;
      int r = fallible_matches_name(c, &znode->zbranch[nn], nm);
      if (r < 0)
        return r;
      if (r == NAME_GREATER)
        break;
      *zn = znode;
      *n = nn;
      if (r == NAME_MATCHES)
        return 1;
      if (r == NOT_ON_MEDIA) {
        o_znode = znode;
        o_n = nn;
      }
    }
  }
  if (adding || !o_znode)
    return 0;
  // Only a branch that points nowhere can be what a removal meant.
  *zn = o_znode;
  *n = o_n;
  return 1;
}

int ubifs_tnc_lookup_nm(ubifs_info *c, const ubifs_key *key, void *node, const ubifs_nm *nm) {
  int err = ubifs_tnc_lookup(c, key, node);
  if (err)
    return err;
  const ubifs_dent_node *dent = static_cast<const ubifs_dent_node *>(node);
  if (le16_to_cpu(dent->nlen) == nm->len && !memcmp(dent->name, nm->name, nm->len))
    return 0;
  // The key collides with another name's.
  ubifs_znode *znode;
  int n;
  mutex_guard tnc(&c->tnc_mutex);
  int found = ubifs_lookup_level0(c, key, &znode, &n);
  if (found <= 0)
    return found ? found : -ENOENT;
  found = resolve_collision(c, key, &znode, &n, nm);
  if (found <= 0)
    return found ? found : -ENOENT;
  return ubifs_tnc_read_hashed(c, &znode->zbranch[n], node);
}

// Walks forward from (zn, n) for the entry of `key`'s inode and hash whose
// cookie is `cookie`; `exact` tells whether (zn, n) is a branch of it.
int search_dh_cookie(ubifs_info *c, const ubifs_key *key, void *dent, u32 cookie, ubifs_znode **zn, int *n,
                     int exact) {
  if (!exact) {
    int err = tnc_next(c, zn, n);
    if (err)
      return err;
  }
  for (;;) {
    ubifs_zbranch *zbr = &(*zn)->zbranch[*n];
    const ubifs_key *dkey = &zbr->key;
    if (key_inum(dkey) != key_inum(key) || key_type(dkey) != key_type(key))
      return -ENOENT;
    int err = ubifs_tnc_read_hashed(c, zbr, dent);
    if (err)
      return err;
    if (key_hash(key) == key_hash(dkey) && le32_to_cpu(static_cast<const ubifs_dent_node *>(dent)->cookie) == cookie)
      return 0;
    err = tnc_next(c, zn, n);
    if (err)
      return err;
  }
}

int ubifs_tnc_lookup_dh(ubifs_info *c, const ubifs_key *key, void *node, u32 cookie) {
  if (!c->double_hash)
    return -EOPNOTSUPP;
  int err = ubifs_tnc_lookup(c, key, node);
  if (err)
    return err;
  if (le32_to_cpu(static_cast<const ubifs_dent_node *>(node)->cookie) == cookie)
    return 0;
  ubifs_key start;
  lowest_dent_key(&start, key_inum(key));
  ubifs_znode *znode;
  int n;
  mutex_guard tnc(&c->tnc_mutex);
  err = ubifs_lookup_level0(c, &start, &znode, &n);
  if (err >= 0)
    err = search_dh_cookie(c, key, node, cookie, &znode, &n, err);
  return err;
}

void *ubifs_tnc_next_ent(ubifs_info *c, ubifs_key *key, const ubifs_nm *nm) {
  ubifs_assert(c, is_hash_key(key));
  ubifs_znode *znode;
  int n, err;
  void *dent = nullptr;
  mutex_guard tnc(&c->tnc_mutex);
  err = ubifs_lookup_level0(c, key, &znode, &n);
  if (err < 0)
    goto out;
  if (nm->len) {
    if (err == 1) {
      err = c->replaying ? fallible_resolve_collision(c, key, &znode, &n, nm, 0)
                         : resolve_collision(c, key, &znode, &n, nm);
      if (err < 0)
        goto out;
    }
    err = tnc_next(c, &znode, &n);
    if (err)
      goto out;
  } else if (!err) {
    err = tnc_next(c, &znode, &n);
    if (err)
      goto out;
  }
  {
    ubifs_zbranch *zbr = &znode->zbranch[n];
    dent = kmalloc(zbr->len, GFP_NOFS);
    if (!dent) {
      err = -ENOMEM;
      goto out;
    }
    const ubifs_key *dkey = &zbr->key;
    if (key_inum(dkey) != key_inum(key) || key_type(dkey) != key_type(key)) {
      err = -ENOENT;
      goto out;
    }
    err = ubifs_tnc_read_hashed(c, zbr, dent);
    // The entry found must come after the one named: an index whose run of
    // one hash is out of name order across its nodes could give back one
    // already passed, and a walk of the directory would never end.
    if (!err && nm->len) {
      if (!keys_cmp(dkey, key) && compare_name(static_cast<const u8 *>(dent), nm) != NAME_GREATER) {
        const ubifs_dent_node *d = ubifs_node_as<ubifs_dent_node>(dent);
        ubifs_err(c, "entry \"%.*s\" of inode %lu does not follow \"%.*s\" in the index", le16_to_cpu(d->nlen),
                  reinterpret_cast<const char *>(d->name), static_cast<unsigned long>(key_inum(key)), nm->len,
                  nm->name);
        err = -EUCLEAN;
      }
    }
  }
out:
  if (err < 0) {
    kfree(dent);
    return ERR_PTR(err);
  }
  return dent;
}

}  // namespace zavik
