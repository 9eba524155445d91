// Netlink attributes: the type-length-value records that carry every field of
// rtnetlink, generic netlink and the switch configuration messages; policy
// tables that validate them; and writers that append them to an outgoing
// message in a packet buffer. The message header and the sockets belong to
// the network core.
//
// Attribute layout, in the processor's byte order:
//   0  u16 nla_len   header plus payload, without padding (at least 4)
//   2  u16 nla_type  bits 0-13 the type, 0x8000 nested, 0x4000 network order
//   4  payload, then zero padding up to a multiple of 4
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/types.h>

namespace zavik {

struct nlattr {
  u16 nla_len;
  u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);

inline constexpr u16 NLA_F_NESTED = 1u << 15;
inline constexpr u16 NLA_F_NET_BYTEORDER = 1u << 14;
inline constexpr u16 NLA_TYPE_MASK = static_cast<u16>(~(NLA_F_NESTED | NLA_F_NET_BYTEORDER));

inline constexpr int NLA_ALIGNTO = 4;
inline constexpr int NLA_ALIGN(int len) { return (len + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }
inline constexpr int NLA_HDRLEN = NLA_ALIGN(sizeof(nlattr));

// Policy type codes.
enum {
  NLA_UNSPEC,
  NLA_U8,
  NLA_U16,
  NLA_U32,
  NLA_U64,
  NLA_STRING,
  NLA_FLAG,
  NLA_MSECS,
  NLA_NESTED,
  NLA_NESTED_COMPAT,
  NLA_NUL_STRING,
  NLA_BINARY,
  NLA_S8,
  NLA_S16,
  NLA_S32,
  NLA_S64,
  NLA_BITFIELD32,
  __NLA_TYPE_MAX,
};
inline constexpr int NLA_TYPE_MAX = __NLA_TYPE_MAX - 1;

// One entry per attribute type, indexed by type. len bounds the payload as
// the type code says (0: none); validation_data points at the mask of the
// bits a NLA_BITFIELD32 attribute may use (no other type reads it).
struct nla_policy {
  u16 type;
  u16 len;
  const u32 *validation_data;
};

// A NLA_BITFIELD32 entry allowing the bits of mask, an object that lives
// as long as the table. A number in place of the object does not compile.
constexpr nla_policy nla_policy_bitfield32(const u32 &mask) { return {NLA_BITFIELD32, 0, &mask}; }
nla_policy nla_policy_bitfield32(const u32 &&) = delete;

// The payload of a NLA_BITFIELD32 attribute.
struct nla_bitfield32 {
  u32 value;
  u32 selector;
};

// Extended acknowledgement of the network core: where parsing failed.
struct netlink_ext_ack {
  const char *_msg;
  const nlattr *bad_attr;
  u8 cookie[20];  // handed back in a successful acknowledgement
  u8 cookie_len;
};

// ---- Sizes and walking ------------------------------------------------------

// Header plus payload, without padding.
inline constexpr int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
// The space an attribute with this payload takes, padding included.
inline constexpr int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
inline constexpr int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

inline int nla_type(const nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
inline void *nla_data(const nlattr *nla) {
  return reinterpret_cast<char *>(const_cast<nlattr *>(nla)) + NLA_HDRLEN;
}
inline int nla_len(const nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }

// There is a whole attribute in the remaining bytes.
inline bool nla_ok(const nlattr *nla, int remaining) {
  return remaining >= static_cast<int>(sizeof(*nla)) && nla->nla_len >= sizeof(*nla) &&
         nla->nla_len <= remaining;
}

// The attribute after nla; remaining shrinks by the space nla takes.
inline nlattr *nla_next(const nlattr *nla, int *remaining) {
  int totlen = NLA_ALIGN(nla->nla_len);
  *remaining -= totlen;
  return reinterpret_cast<nlattr *>(reinterpret_cast<char *>(const_cast<nlattr *>(nla)) + totlen);
}

// Walks the attributes of a stream; afterwards rem is what the walk left
// (more than 0 for trailing bytes or a malformed attribute).
#define nla_for_each_attr(pos, head, len, rem) \
  for ((pos) = (head), (rem) = (len); ::zavik::nla_ok((pos), (rem)); (pos) = ::zavik::nla_next((pos), &(rem)))

// ---- Reading ---------------------------------------------------------------

// Validates the attributes whose type is in 1..maxtype (others are skipped).
// The first failure is returned (-ERANGE for lengths, -EINVAL for contents)
// and recorded in extack when given.
[[nodiscard]] int nla_validate(const nlattr *head, int len, int maxtype, const nla_policy *policy,
                               netlink_ext_ack *extack);
// Clears tb[0..maxtype] and points tb[type] at the last attribute of each
// type in 1..maxtype, validating each first when a policy is given. Bytes
// the walk leaves over are reported (rate-limited) but are not an error.
[[nodiscard]] int nla_parse(nlattr **tb, int maxtype, const nlattr *head, int len, const nla_policy *policy,
                            netlink_ext_ack *extack);
// The first attribute of the type, or NULL.
nlattr *nla_find(const nlattr *head, int len, int attrtype);
// The most message space n policy entries need.
int nla_policy_len(const nla_policy *policy, int n);

// Copies min(count, payload) bytes and zeroes the rest of count; returns the
// number copied.
int nla_memcpy(void *dest, const nlattr *src, int count);
// Copies the payload, without one trailing zero byte, as a terminated string
// of at most dstsize bytes (dst zeroed first); returns the source length.
size_t nla_strlcpy(char *dst, const nlattr *nla, size_t dstsize);
// A kmalloc'ed terminated copy of the payload without one trailing zero
// byte, or NULL.
[[nodiscard]] char *nla_strdup(const nlattr *nla, gfp_t flags);
// Payload length minus size when they differ, else the memory comparison.
int nla_memcmp(const nlattr *nla, const void *data, size_t size);
// As nla_memcmp against str, ignoring one trailing zero byte of the payload.
int nla_strcmp(const nlattr *nla, const char *str);

// ---- Writing ----------------------------------------------------------------

// Attributes are appended at the tail of a linear packet buffer. The forms
// with leading underscores leave the room test to the caller; the others
// return NULL or -EMSGSIZE when the room is short and never write past the
// buffer's end.
struct skbuff;

nlattr *__nla_reserve(skbuff *skb, int attrtype, int attrlen);
nlattr *nla_reserve(skbuff *skb, int attrtype, int attrlen);
void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
[[nodiscard]] int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);

// The same with the payload 8-byte aligned: an empty attribute of padattr
// is put first when the tail is 8-byte aligned.
nlattr *__nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int padattr);
nlattr *nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int padattr);
void __nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int padattr);
[[nodiscard]] int nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int padattr);

// Padded data without an attribute header.
void *__nla_reserve_nohdr(skbuff *skb, int attrlen);
void *nla_reserve_nohdr(skbuff *skb, int attrlen);
void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
// Appends attrlen bytes, unpadded, when attrlen rounded up to 4 fit.
[[nodiscard]] int nla_append(skbuff *skb, int attrlen, const void *data);

}  // namespace zavik
