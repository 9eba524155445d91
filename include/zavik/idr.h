// IDR: small integer ids mapped to pointers, with lowest-free and cyclic
// allocation. IDA: bare ids from 1024-id bitmap leaves. Both are radix trees
// whose tag 0 means "free" (an id or a subtree with an id not allocated).
// Callers serialise IDR writers; readers may look ids up under RCU.
#pragma once

#include <zavik/bug.h>
#include <zavik/radix-tree.h>

namespace zavik {

inline constexpr unsigned IDR_FREE = 0;
// An IDR tree with every id free.
inline constexpr gfp_t IDR_RT_MARKER = ROOT_IS_IDR | (1u << (ROOT_TAG_SHIFT + IDR_FREE));
inline constexpr int IDR_MAX = 0x7fffffff;

struct idr {
  radix_tree_root idr_rt;
  unsigned int idr_next;  // where the next cyclic allocation starts
};

#define IDR_INIT {RADIX_TREE_INIT(::zavik::IDR_RT_MARKER), 0}
#define DEFINE_IDR(name) ::zavik::idr name = IDR_INIT

inline void idr_init(idr *idr) {
  INIT_RADIX_TREE(&idr->idr_rt, IDR_RT_MARKER);
  idr->idr_next = 0;
}

inline bool idr_is_empty(const idr *idr) {
  return radix_tree_empty(&idr->idr_rt) && radix_tree_tagged(&idr->idr_rt, IDR_FREE);
}

// Tops the processor's node reserve up so a following allocation under a
// lock with non-blocking flags finds nodes; the result is ignored.
void idr_preload(gfp_t gfp_mask);
inline void idr_preload_end() {}

// Stores ptr at the lowest free id in [start, end - 1]; end <= 0 means up
// to 0x7fffffff (for ext: end 0 means up to 0xffffffff). 0 and the id in
// *index, or -EINVAL, -ENOSPC, -ENOMEM.
[[nodiscard]] int idr_alloc_cmn(idr *idr, void *ptr, unsigned long *index, unsigned long start,
                                unsigned long end, gfp_t gfp, bool ext);

// The id, or a negative error number.
[[nodiscard]] inline int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp) {
  static bool warned;
  if (unlikely(start < 0)) {
    if (!warned) {
      warned = true;
      warn_slowpath_null("include/zavik/idr", 113);
    }
    return -EINVAL;
  }
  unsigned long id;
  int ret = idr_alloc_cmn(idr, ptr, &id, static_cast<unsigned long>(start),
                          static_cast<unsigned long>(static_cast<long>(end)), gfp, false);
  if (ret)
    return ret;
  return static_cast<int>(id);
}

[[nodiscard]] inline int idr_alloc_ext(idr *idr, void *ptr, unsigned long *index, unsigned long start,
                                       unsigned long end, gfp_t gfp) {
  return idr_alloc_cmn(idr, ptr, index, start, end, gfp, true);
}

[[nodiscard]] int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp);

inline void *idr_find(const idr *idr, int id) {
  return radix_tree_lookup(&idr->idr_rt, static_cast<u32>(id));
}
inline void *idr_find_ext(const idr *idr, unsigned long id) {
  return radix_tree_lookup(&idr->idr_rt, static_cast<u32>(id));
}
// Releases id (also one that holds NULL) and returns its pointer.
inline void *idr_remove(idr *idr, int id) {
  return radix_tree_delete_item(&idr->idr_rt, static_cast<u32>(id), nullptr);
}
inline void *idr_remove_ext(idr *idr, unsigned long id) {
  return radix_tree_delete_item(&idr->idr_rt, static_cast<u32>(id), nullptr);
}

// Calls fn(id, ptr, data) for every id holding a non-NULL pointer, in
// ascending order; a non-zero result stops the walk and is returned.
int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data);
// The first non-NULL pointer at or after *nextid, its id in *nextid; NULL if none.
void *idr_get_next(idr *idr, int *nextid);
void *idr_get_next_ext(idr *idr, unsigned long *nextid);
// Stores ptr at an allocated id and returns the old pointer, or an error
// pointer (-EINVAL, -ENOENT).
void *idr_replace(idr *idr, void *ptr, int id);
void *idr_replace_ext(idr *idr, void *ptr, unsigned long id);
// Frees every node of the tree (any radix tree); the ids are all free after.
void idr_destroy(idr *idr);

// The free-slot search under idr_alloc_cmn and the IDA (radix tree side).
void **idr_get_free_cmn(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, u32 max);

// IDA.
inline constexpr unsigned IDA_CHUNK_SIZE = 128;  // bytes of a bitmap leaf
inline constexpr unsigned IDA_BITMAP_LONGS = IDA_CHUNK_SIZE / 4;
inline constexpr unsigned IDA_BITMAP_BITS = IDA_BITMAP_LONGS * 32;
inline constexpr u32 IDA_MAX_LEAF = 0x7fffffff / IDA_BITMAP_BITS;  // 0x1fffff
// Nodes an IDA allocation may need: paths of four levels.
inline constexpr unsigned IDA_PRELOAD_SIZE = 4 * 2 - 1;

struct ida_bitmap {
  u32 bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_bitmap) == IDA_CHUNK_SIZE);

// The processor's spare leaf, filled by ida_pre_get (defined with the tree).
extern ida_bitmap *ida_bitmap_spare;

struct ida {
  radix_tree_root ida_rt;
};

#define IDA_INIT {RADIX_TREE_INIT(::zavik::IDR_RT_MARKER | ::zavik::GFP_NOWAIT)}
#define DEFINE_IDA(name) ::zavik::ida name = IDA_INIT

inline void ida_init(ida *ida) { INIT_RADIX_TREE(&ida->ida_rt, IDR_RT_MARKER | GFP_NOWAIT); }
inline bool ida_is_empty(const ida *ida) { return radix_tree_empty(&ida->ida_rt); }

// Fills the node reserve and the spare leaf; 1, or 0 when the leaf
// allocation fails. Call without locks before ida_get_new_above.
int ida_pre_get(ida *ida, gfp_t gfp_mask);
// The lowest free id at or above start in *id: 0, -EAGAIN (call ida_pre_get
// and retry) or -ENOSPC.
[[nodiscard]] int ida_get_new_above(ida *ida, int start, int *id);
inline int ida_get_new(ida *ida, int *id) { return ida_get_new_above(ida, 0, id); }
void ida_remove(ida *ida, int id);
void ida_destroy(ida *ida);
// An id in [start, end - 1] (end 0: up to 0x80000000), or a negative error.
[[nodiscard]] int ida_simple_get(ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(ida *ida, unsigned int id);

}  // namespace zavik
