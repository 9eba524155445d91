// Netlink attribute validation, parsing, copying and writing.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/netlink.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// The minimum payload of the fixed-size types, used when a policy gives no
// length of its own.
constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
    0,               // NLA_UNSPEC
    sizeof(u8),      // NLA_U8
    sizeof(u16),     // NLA_U16
    sizeof(u32),     // NLA_U32
    sizeof(u64),     // NLA_U64
    0,               // NLA_STRING
    0,               // NLA_FLAG
    sizeof(u64),     // NLA_MSECS
    NLA_HDRLEN,      // NLA_NESTED
    0,               // NLA_NESTED_COMPAT
    0,               // NLA_NUL_STRING
    0,               // NLA_BINARY
    sizeof(s8),      // NLA_S8
    sizeof(s16),     // NLA_S16
    sizeof(s32),     // NLA_S32
    sizeof(s64),     // NLA_S64
    0,               // NLA_BITFIELD32
};

// Accepts the payload only if selector and value both stay inside the mask the policy supplies; a
// policy without a mask rejects the attribute. With mask 0x3, selector 0x1 and value 0x1 pass,
// selector 0x4 fails the mask test, and selector 0x1 with value 0x2 fails the last test. The
// caller must already have checked the payload size, since the whole structure is copied out here.
int validate_nla_bitfield32(const nlattr *nla, const u32 *valid_flags_mask) {
  if (!valid_flags_mask)
    return -EINVAL;
  u32 mask = *valid_flags_mask;
  nla_bitfield32 bf;
  memcpy(&bf, nla_data(nla), sizeof(bf));
  if (bf.selector & ~mask)
    return -EINVAL;
  if (bf.value & ~mask)
    return -EINVAL;
  // A value bit that is not selected would be silently ignored.
  if (bf.value & ~bf.selector)
    return -EINVAL;
  return 0;
}

// Checks one attribute against the policy entry for its type: 0 when acceptable, -ERANGE for a bad
// length, -EINVAL for bad content.
int validate_nla(const nlattr *nla, int maxtype, const nla_policy *policy) {
  int attrlen = nla_len(nla);
  int type = nla_type(nla);
  // Type 0 and types above maxtype are accepted unchecked, so unknown attributes do not fail a
  // message. This test also keeps the policy index below in range.
  if (type <= 0 || type > maxtype)
    return 0;

  const nla_policy *pt = &policy[type];
  // pt->type indexes nla_attr_minlen in the default case, so a policy entry beyond the table must
  // stop here.
  BUG_ON(pt->type > NLA_TYPE_MAX);

  int minlen = 0;
  switch (pt->type) {
    case NLA_FLAG:
      if (attrlen > 0)
        return -ERANGE;
      return 0;

    case NLA_BITFIELD32:
      if (attrlen != sizeof(nla_bitfield32))
        return -ERANGE;
      return validate_nla_bitfield32(nla, pt->validation_data);

    case NLA_NUL_STRING:
      // The terminator must lie within the first len + 1 bytes. With len 15 and a 20-byte payload,
      // only 16 bytes are searched; with len 0 the whole payload is.
      minlen = pt->len ? min(attrlen, pt->len + 1) : attrlen;
      if (!minlen || !memchr(nla_data(nla), '\0', static_cast<size_t>(minlen)))
        return -EINVAL;
      [[fallthrough]];

    case NLA_STRING:
      if (attrlen < 1)
        return -ERANGE;
      if (pt->len) {
        const char *buf = static_cast<const char *>(nla_data(nla));
        // One trailing NUL does not count towards the limit: with len 4, the five bytes "eth0"
        // plus NUL pass, while five bytes without a NUL fail.
        if (buf[attrlen - 1] == '\0')
          attrlen--;
        if (attrlen > pt->len)
          return -ERANGE;
      }
      return 0;

    case NLA_BINARY:
      if (pt->len && attrlen > pt->len)
        return -ERANGE;
      return 0;

    case NLA_NESTED_COMPAT: {
      // A fixed structure of len bytes, optionally followed by attributes.
      if (attrlen < pt->len)
        return -ERANGE;
      // Nothing follows the structure, or only part of its padding. With len 6, which aligns to 8,
      // payloads of 6 or 7 bytes end here, 8 to 11 fail the next test, and 12 or more hold a
      // complete inner header.
      if (attrlen < NLA_ALIGN(pt->len))
        return 0;
      if (attrlen < NLA_ALIGN(pt->len) + NLA_HDRLEN)
        return -ERANGE;
      const auto *inner = reinterpret_cast<const nlattr *>(static_cast<const char *>(nla_data(nla)) +
                                                           NLA_ALIGN(pt->len));
      u16 inner_len;
      memcpy(&inner_len, &inner->nla_len, sizeof(inner_len));
      // The inner attribute's own length must fit too: with len 6 and an inner nla_len of 12, the
      // payload needs 8 + 4 + 8 = 20 bytes.
      if (attrlen < NLA_ALIGN(pt->len) + NLA_HDRLEN + (inner_len - NLA_HDRLEN))
        return -ERANGE;
      return 0;
    }

    case NLA_NESTED:
      // An empty nest is allowed; otherwise it holds at least one header.
      if (attrlen == 0)
        return 0;
      [[fallthrough]];

    default:
      // This is a lower bound only, so longer payloads pass. A policy length takes precedence over
      // the table: a u32 entry with len 0 needs 4 bytes, one with len 8 needs 8.
      if (pt->len)
        minlen = pt->len;
      else
        minlen = nla_attr_minlen[pt->type];
      if (attrlen < minlen)
        return -ERANGE;
      return 0;
  }
}

}  // namespace

// Adds up the aligned space, headers included, for one attribute of each policy entry. A u8 entry
// without a len adds 8 bytes (4 header, 1 payload, 3 padding); entries with neither a len nor a
// table minimum, such as flags, add nothing.
int nla_policy_len(const nla_policy *p, int n) {
  int len = 0;
  for (int i = 0; i < n; i++, p++) {
    if (p->len)
      len += nla_total_size(p->len);
    else if (p->type <= NLA_TYPE_MAX && nla_attr_minlen[p->type])
      len += nla_total_size(nla_attr_minlen[p->type]);
  }
  return len;
}

// Stops at the first attribute that fails and, if extack is given, points it at that attribute.
int nla_validate(const nlattr *head, int len, int maxtype, const nla_policy *policy,
                 netlink_ext_ack *extack) {
  const nlattr *nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    int err = validate_nla(nla, maxtype, policy);
    if (err < 0) {
      if (extack)
        extack->bad_attr = nla;
      return err;
    }
  }
  return 0;
}

// Fills tb, which must have maxtype + 1 slots, with pointers into the message itself, so they are
// valid only as long as the message is. Absent types stay null, and a repeated type leaves its
// last occurrence. On an error, the entries stored before the bad attribute remain in tb.
int nla_parse(nlattr **tb, int maxtype, const nlattr *head, int len, const nla_policy *policy,
              netlink_ext_ack *extack) {
  memset(tb, 0, sizeof(nlattr *) * static_cast<size_t>(maxtype + 1));

  const nlattr *nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    int type = nla_type(nla);
    if (type > 0 && type <= maxtype) {
      // A null policy stores the attributes without validating them.
      if (policy) {
        int err = validate_nla(nla, maxtype, policy);
        if (err < 0) {
          if (extack)
            extack->bad_attr = nla;
          return err;
        }
      }
      tb[type] = const_cast<nlattr *>(nla);
    }
  }

  // Bytes that do not form a whole attribute are only logged; the parse still succeeds.
  if (unlikely(rem > 0)) {
    char comm[TASK_COMM_LEN];
    pr_warn_ratelimited("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
                        __get_task_comm(comm, sizeof(comm), get_current()));
  }
  return 0;
}

nlattr *nla_find(const nlattr *head, int len, int attrtype) {
  const nlattr *nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    if (nla_type(nla) == attrtype)
      return const_cast<nlattr *>(nla);
  }
  return nullptr;
}

// Copies at most count bytes and zeroes the rest of dest, so a short attribute leaves no stale
// bytes there. The result is the number of bytes taken from the attribute.
int nla_memcpy(void *dest, const nlattr *src, int count) {
  int minlen = min(count, nla_len(src));
  memcpy(dest, nla_data(src), static_cast<size_t>(minlen));
  if (count > minlen)
    memset(static_cast<char *>(dest) + minlen, 0, static_cast<size_t>(count - minlen));
  return minlen;
}

// Returns the source length without its trailing NUL, so a result of at least dstsize means
// truncation: "eth0" into 4 bytes stores "eth" and returns 4. A dstsize of 0 writes nothing.
size_t nla_strlcpy(char *dst, const nlattr *nla, size_t dstsize) {
  size_t srclen = static_cast<size_t>(nla_len(nla));
  const char *src = static_cast<const char *>(nla_data(nla));
  if (srclen > 0 && src[srclen - 1] == '\0')
    srclen--;
  if (dstsize > 0) {
    size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
    memset(dst, 0, dstsize);
    memcpy(dst, src, len);
  }
  return srclen;
}

// The payload need not be terminated, hence the extra byte for a NUL. The caller owns the copy;
// null means the allocation failed.
char *nla_strdup(const nlattr *nla, gfp_t flags) {
  size_t srclen = static_cast<size_t>(nla_len(nla));
  const char *src = static_cast<const char *>(nla_data(nla));
  if (srclen > 0 && src[srclen - 1] == '\0')
    srclen--;
  auto *dst = static_cast<char *>(kmalloc(srclen + 1, flags));
  if (dst) {
    memcpy(dst, src, srclen);
    dst[srclen] = '\0';
  }
  return dst;
}

// Lengths are compared before bytes, so the sign is not a lexical order: a 3-byte payload against
// 4 bytes gives -1 whatever they hold.
int nla_memcmp(const nlattr *nla, const void *data, size_t size) {
  int d = nla_len(nla) - static_cast<int>(size);
  if (d == 0)
    d = memcmp(nla_data(nla), data, size);
  return d;
}

int nla_strcmp(const nlattr *nla, const char *str) {
  int len = static_cast<int>(strlen(str));
  const char *buf = static_cast<const char *>(nla_data(nla));
  int attrlen = nla_len(nla);
  if (attrlen > 0 && buf[attrlen - 1] == '\0')
    attrlen--;
  int d = attrlen - len;
  if (d == 0)
    d = memcmp(buf, str, static_cast<size_t>(len));
  return d;
}

// ---- Writing ----------------------------------------------------------------

namespace {

// Without cheap unaligned access, a 64-bit payload must start 8-byte
// aligned; the payload follows a 4-byte header, so an aligned tail needs a
// pad attribute first.
bool nla_need_padding_for_64bit(const skbuff *skb) {
  return (reinterpret_cast<uintptr_t>(skb_tail_pointer(skb)) & 7) == 0;
}

// Room for the attribute plus an empty pad attribute: a u64 takes 12 + 4 = 16 bytes.
int nla_total_size_64bit(int payload) { return NLA_ALIGN(nla_attr_size(payload)) + NLA_ALIGN(nla_attr_size(0)); }

int nla_align_64bit(skbuff *skb, int padattr) {
  if (nla_need_padding_for_64bit(skb) && !nla_reserve(skb, padattr, 0))
    return -EMSGSIZE;
  return 0;
}

}  // namespace

// The caller must have checked the tailroom. For attrlen 5, nla_len is 9 and 12 bytes are taken;
// the 3 padding bytes are zeroed, but the payload is left for the caller to fill.
nlattr *__nla_reserve(skbuff *skb, int attrtype, int attrlen) {
  auto *nla = reinterpret_cast<nlattr *>(skb_put(skb, static_cast<unsigned int>(nla_total_size(attrlen))));
  nla->nla_type = static_cast<u16>(attrtype);
  nla->nla_len = static_cast<u16>(nla_attr_size(attrlen));
  memset(reinterpret_cast<unsigned char *>(nla) + nla->nla_len, 0, static_cast<size_t>(nla_padlen(attrlen)));
  return nla;
}

nlattr *nla_reserve(skbuff *skb, int attrtype, int attrlen) {
  if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
    return nullptr;
  return __nla_reserve(skb, attrtype, attrlen);
}

void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data) {
  nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
  memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
}

// On -EMSGSIZE the buffer is unchanged.
int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
    return -EMSGSIZE;
  __nla_put(skb, attrtype, attrlen, data);
  return 0;
}

// The pad goes in first: a tail at offset 8 moves to 12, and the payload after the next header
// then starts at 16.
nlattr *__nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int padattr) {
  (void)nla_align_64bit(skb, padattr);
  return __nla_reserve(skb, attrtype, attrlen);
}

nlattr *nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int padattr) {
  int len = nla_need_padding_for_64bit(skb) ? nla_total_size_64bit(attrlen) : nla_total_size(attrlen);
  if (unlikely(skb_tailroom(skb) < len))
    return nullptr;
  return __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
}

void __nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int padattr) {
  nlattr *nla = __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
  memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
}

// The pad is counted before anything is written, so a failure leaves no lone pad attribute behind.
int nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int padattr) {
  int len = nla_need_padding_for_64bit(skb) ? nla_total_size_64bit(attrlen) : nla_total_size(attrlen);
  if (unlikely(skb_tailroom(skb) < len))
    return -EMSGSIZE;
  __nla_put_64bit(skb, attrtype, attrlen, data, padattr);
  return 0;
}

// Takes aligned space without a header and zeroes all of it, padding included.
void *__nla_reserve_nohdr(skbuff *skb, int attrlen) {
  int len = NLA_ALIGN(attrlen);
  unsigned char *start = skb_put(skb, static_cast<unsigned int>(len));
  memset(start, 0, static_cast<size_t>(len));
  return start;
}

void *nla_reserve_nohdr(skbuff *skb, int attrlen) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
    return nullptr;
  return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data) {
  void *start = __nla_reserve_nohdr(skb, attrlen);
  memcpy(start, data, static_cast<size_t>(attrlen));
}

int nla_put_nohdr(skbuff *skb, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
    return -EMSGSIZE;
  __nla_put_nohdr(skb, attrlen, data);
  return 0;
}

// The room check rounds up, but the tail advances by exactly attrlen, so successive pieces sit
// back to back without padding. No attribute header is written or updated.
int nla_append(skbuff *skb, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
    return -EMSGSIZE;
  memcpy(skb_put(skb, static_cast<unsigned int>(attrlen)), data, static_cast<size_t>(attrlen));
  return 0;
}

}  // namespace zavik
