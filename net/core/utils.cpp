// Network helpers: the shared warning rate limit, address parsers and the
// incremental checksum fix-ups of rewritten headers (RFC 1624).
#include <net/checksum.h>
#include <net/ip_fib.h>
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

// net.core "message_cost" and "message_burst" point into this state.
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_ratelimit() { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }

// IPv6 routing's flush of its route cache; none until it starts.
void (*__fib6_flush_trees)(net *n);

__be32 in_aton(const char *str) {
  u32 l = 0;
  for (int i = 0; i < 4; i++) {
    l <<= 8;
    if (*str != '\0') {
      u32 val = 0;
      while (*str != '\0' && *str != '.' && *str != '\n') {
        val *= 10;
        val += static_cast<u32>(*str - '0');
        str++;
      }
      l |= val;
      if (*str != '\0')
        str++;
    }
  }
  return cpu_to_be32(l);
}

namespace {

// Character classes of the address parsers.
constexpr int CL_XDIGIT = 0x00010000;
constexpr int CL_DIGIT = 0x00020000;
constexpr int CL_COLON_1 = 0x00100000;    // a single ':' may follow
constexpr int CL_COLON_2 = 0x00200000;    // the second ':' of '::' may follow
constexpr int CL_COLON_1_2 = 0x00400000;  // '::' may still come
constexpr int CL_COLON_MASK = CL_COLON_1 | CL_COLON_2 | CL_COLON_1_2;
constexpr int CL_DOT = 0x00800000;
constexpr int CL_DELIM = 0x10000000;
constexpr int CL_NULL = 0x20000000;  // no group started yet
constexpr int CL_UNKNOWN = 0x40000000;

int classify(char c, int delim) {
  if (c == delim || c == '\0')
    return CL_DELIM;
  if (c == ':')
    return CL_COLON_MASK;
  if (c == '.')
    return CL_DOT;
  int val = hex_to_bin(c);
  if (val >= 0)
    return val | CL_XDIGIT | (val < 10 ? CL_DIGIT : 0);
  if (delim == -1)
    return CL_DELIM;
  return CL_UNKNOWN;
}

}  // namespace

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end) {
  if (srclen < 0)
    srclen = static_cast<int>(strlen(src));
  const char *s = src;
  u8 dbuf[4];
  int fields = 0;
  int w = 0;
  bool digits = false;
  int ret = 0;
  for (;;) {
    int c = classify(srclen > 0 ? *s : '\0', delim);
    if (!(c & (CL_DIGIT | CL_DOT | CL_DELIM | CL_COLON_MASK)))
      goto out;
    if (c & (CL_DOT | CL_DELIM | CL_COLON_MASK)) {
      if (!digits)
        goto out;
      dbuf[fields++] = static_cast<u8>(w);
      w = 0;
      digits = false;
      if (c & (CL_DELIM | CL_COLON_MASK)) {
        if (fields != 4)
          goto out;
        break;
      }
    } else {
      w = w * 10 + (c & 0xff);
      digits = true;
      if (w > 255)
        goto out;
    }
    if (fields >= 4)
      goto out;
    s++;
    srclen--;
  }
  memcpy(dst, dbuf, sizeof(dbuf));
  ret = 1;
out:
  if (end)
    *end = s;
  return ret;
}

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end) {
  constexpr int LEN = 16;
  if (srclen < 0)
    srclen = static_cast<int>(strlen(src));
  const char *s = src;
  const char *tok = nullptr;  // start of the current group
  u8 dbuf[LEN];
  int d = 0;    // bytes written to dbuf
  int dc = -1;  // where '::' stands, -1 when absent
  int state = CL_COLON_1_2 | CL_XDIGIT | CL_NULL;
  int w = 0;
  int ret = 0;
  memset(dbuf, 0, sizeof(dbuf));
  for (;;) {
    int c = classify(srclen > 0 ? *s : '\0', delim);
    if (!(c & state))
      goto out;
    if (c & (CL_DELIM | CL_COLON_MASK)) {
      // One 16-bit group is complete.
      if (!(state & CL_NULL)) {
        dbuf[d++] = static_cast<u8>(w >> 8);
        dbuf[d++] = static_cast<u8>(w);
      }
      w = 0;
      if (c & CL_DELIM)
        break;
      switch (state & CL_COLON_MASK) {
      case CL_COLON_2:
        dc = d;
        state = CL_XDIGIT | CL_DELIM;
        if (dc >= LEN)
          state |= CL_NULL;
        break;
      case CL_COLON_1 | CL_COLON_1_2:
        state = CL_XDIGIT | CL_COLON_2;
        break;
      case CL_COLON_1:
        state = CL_XDIGIT;
        break;
      case CL_COLON_1_2:
        state = CL_COLON_2;
        break;
      default:
        state = 0;
      }
      tok = s + 1;
    } else if (c & CL_DOT) {
      // The last 32 bits in dotted form, parsed from the group's start.
      const char *from = tok ? tok : src;
      const char *stop;
      if (!in4_pton(from, srclen + static_cast<int>(s - from), dbuf + d, delim, &stop)) {
        s = stop;
        goto out;
      }
      s = stop;
      d += 4;
      break;
    } else {
      w = (w << 4) | (c & 0xff);
      state = CL_COLON_1 | CL_DELIM;
      if (!(w & 0xf000))
        state |= CL_XDIGIT;
      if (dc < 0 && d + 2 < LEN) {
        state |= CL_COLON_1_2;
        state &= ~CL_DELIM;
      }
      if (d + 2 >= LEN)
        state &= ~(CL_COLON_1 | CL_COLON_1_2);
    }
    if ((dc >= 0 && d + 4 < LEN) || d + 4 == LEN)
      state |= CL_DOT;
    if (d >= LEN)
      state &= ~(CL_XDIGIT | CL_COLON_MASK);
    s++;
    srclen--;
  }
  {
    // Groups before '::' go to the front, those after it to the end.
    u8 out[LEN];
    memset(out, 0, sizeof(out));
    if (dc >= 0) {
      memcpy(out, dbuf, static_cast<size_t>(dc));
      memcpy(out + LEN - (d - dc), dbuf + dc, static_cast<size_t>(d - dc));
    } else {
      memcpy(out, dbuf, sizeof(dbuf));
    }
    memcpy(dst, out, sizeof(out));
  }
  ret = 1;
out:
  if (end)
    *end = s;
  return ret;
}

// ---- Checksum fix-ups ---------------------------------------------------------------------
//
// Checksum values here are numbers (the big-endian field read as one); a
// finished field holds the complement of the folded sum, so a change of a
// covered word from `from` to `to` is ~(~HC + ~from + to).

namespace {

void csum_fixup(u8 *sum, skbuff *skb, u32 diff, bool pseudohdr) {
  if (skb->ip_summed != CHECKSUM_PARTIAL) {
    put_be16(csum_fold(csum_add(diff, ~csum_unfold(get_be16(sum)))), sum);
    // The field is covered by the packet's running sum, which moves the
    // other way.
    if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
      skb->csum = ~csum_add(diff, ~skb->csum);
  } else if (pseudohdr) {
    // The field holds the uncomplemented pseudo-header sum the device
    // finishes.
    put_be16(static_cast<u16>(~csum_fold(csum_add(csum_unfold(get_be16(sum)), diff))), sum);
  }
}

}  // namespace

void inet_proto_csum_replace4(u8 *sum, skbuff *skb, __be32 from, __be32 to, bool pseudohdr) {
  csum_fixup(sum, skb, csum_add(~be32_to_cpu(from), be32_to_cpu(to)), pseudohdr);
}

void inet_proto_csum_replace16(u8 *sum, skbuff *skb, const __be32 *from, const __be32 *to, bool pseudohdr) {
  u32 diff = 0;
  for (int i = 0; i < 4; i++) {
    diff = csum_add(diff, ~be32_to_cpu(from[i]));
    diff = csum_add(diff, be32_to_cpu(to[i]));
  }
  csum_fixup(sum, skb, diff, pseudohdr);
}

void inet_proto_csum_replace_by_diff(u8 *sum, skbuff *skb, u32 diff, bool pseudohdr) {
  csum_fixup(sum, skb, diff, pseudohdr);
}

}  // namespace zavik
