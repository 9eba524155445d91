// The routers heard on a link, and the order in which what they taught the
// device (default routers, on-link prefix routes, addresses made from
// prefixes) gives its places up when the device's bounds are full.
//
// Standing is earned in time, never by frames: a source's hearings less
// than 50 ms apart count as one (a router never advertises more often than
// every 3 s, solicited answers included), so a flood gains nothing by
// sending each frame twice. A source heard once goes into a ring of
// RA_HEARD_ONCE (its address's keyed hash and the time), apart from the
// records, so that ever-new sources churn only the ring; heard again while
// the ring remembers it, it gets a record (a free one, or the lapsed
// router's heard least recently, never a current router's) and stands
// from its first hearing. Three classes go in this order:
//  - new: a source heard once, or a router whose record has gone to
//    another: the entry heard from least recently goes first;
//  - lapsed: a router silent for longer than four times the longest gap it
//    has shown: the router heard from least recently goes first (heard
//    again, it is current again, its gap the longer);
//  - current: the rest, routers that keep advertising: the one first heard
//    most recently (the newest on the link) goes first.
// An advertisement's new entry takes the place of the entry that goes
// first among those of routers that do not stand above its own router
// (ipv6_ra_may_take): a source heard once takes only places of new ones,
// and a current router only those of new and lapsed routers, of current
// routers newer on the link than itself, and its own entries that this
// advertisement does not name (so its next advertisement always brings back
// what it advertises). An entry named again stays the mark of the router
// that stands highest among those naming it (ipv6_ra_mark). So a router that
// keeps advertising is never displaced by a source that came after it,
// whether ever new, repeated at any pace, sending many prefixes at once or
// naming the router's own prefixes.
#include <net/addrconf.h>
#include <zavik/jiffies.h>
#include <zavik/once.h>
#include <zavik/random.h>
#include <zavik/siphash.h>

namespace zavik {

namespace {

// Hearings closer than this count once. Routers advertise at least every
// 1800 s: a gap counts up to that.
constexpr unsigned long RA_SOURCE_REPEAT = HZ / 20;
constexpr unsigned long RA_SOURCE_MAX_GAP = 1800UL * HZ;
constexpr unsigned long RA_SOURCE_LAPSE = 4;
static_assert(RA_MAX_SOURCES == 16, "a record's slot is its id's low four bits");
static_assert(RA_HEARD_ONCE > 128, "the ring remembers through 128 newer sources");

// Outsiders must not make their address's key another source's.
hsiphash_key_t ra_once_secret;
void ra_once_secret_init() { get_random_bytes(&ra_once_secret, sizeof(ra_once_secret)); }

u32 ra_once_key(const in6_addr *a) {
  DO_ONCE(ra_once_secret_init);
  return hsiphash_4u32(ipv6_addr_word(a, 0), ipv6_addr_word(a, 1), ipv6_addr_word(a, 2), ipv6_addr_word(a, 3),
                       &ra_once_secret) |
         1;
}

const ra_source *ra_source_of(const inet6_dev *idev, u32 id) {
  if (!id)
    return nullptr;
  const ra_source *s = &idev->ra_sources[id % RA_MAX_SOURCES];
  return s->id == id ? s : nullptr;
}

bool ra_source_lapsed(const ra_source *s, unsigned long now) { return now - s->last > RA_SOURCE_LAPSE * s->gap; }

struct ra_rank {
  int cls;  // 0 new, 1 lapsed, 2 current
  unsigned long t;  // new: the entry heard; lapsed: the router last heard; current: first heard
  unsigned long heard;  // the entry's last hearing
};

ra_rank ra_rank_of(const inet6_dev *idev, u32 id, unsigned long heard, unsigned long now) {
  const ra_source *s = ra_source_of(idev, id);
  if (!s)
    return {0, heard, heard};
  if (ra_source_lapsed(s, now))
    return {1, s->last, heard};
  return {2, s->since, heard};
}

bool ra_rank_before(const ra_rank &a, const ra_rank &b) {
  if (a.cls != b.cls)
    return a.cls < b.cls;
  if (a.t != b.t)
    return a.cls == 2 ? time_after(a.t, b.t) : time_before(a.t, b.t);
  return time_before(a.heard, b.heard);
}

// Whether router src does not stand above the advertising router: a
// source heard once stands with the new, and one heard again, just heard,
// is current (above the new and the lapsed; among current routers no
// senior).
bool ra_cur_within(const inet6_dev *idev, u32 src) {
  unsigned long now = jiffies;
  ra_rank entry = ra_rank_of(idev, src, now, now);
  const ra_source *cur = ra_source_of(idev, idev->ra_cur);
  if (!cur)
    return entry.cls == 0;
  return entry.cls != 2 || !time_before(entry.t, cur->since);
}

}  // namespace

bool ipv6_ra_goes_before(const inet6_dev *idev, u32 a, unsigned long a_heard, u32 b, unsigned long b_heard) {
  unsigned long now = jiffies;
  return ra_rank_before(ra_rank_of(idev, a, a_heard, now), ra_rank_of(idev, b, b_heard, now));
}

bool ipv6_ra_may_take(const inet6_dev *idev, u32 src, unsigned long heard) {
  // Its own router's: any but what this advertisement names.
  if (src && src == idev->ra_cur)
    return time_before(heard, idev->ra_begun);
  return ra_cur_within(idev, src);
}

u32 __ipv6_ra_mark(const inet6_dev *idev, u32 src) { return ra_cur_within(idev, src) ? idev->ra_cur : src; }

void ipv6_ra_source_begin(inet6_dev *idev, const in6_addr *saddr) {
  unsigned long now = jiffies;
  idev->ra_begun = now;
  idev->ra_cur = RA_HEARD_ONCE_MARK | (++idev->ra_once_serial & ~RA_HEARD_ONCE_MARK);
  for (ra_source &s : idev->ra_sources) {
    if (!s.id || !ipv6_addr_equal(&s.addr, saddr))
      continue;
    if (now - s.last >= RA_SOURCE_REPEAT) {
      unsigned long gap = now - s.last < RA_SOURCE_MAX_GAP ? now - s.last : RA_SOURCE_MAX_GAP;
      if (gap > s.gap)
        s.gap = gap;
      s.last = now;
    }
    idev->ra_cur = s.id;
    return;
  }
  u32 key = ra_once_key(saddr);
  ra_heard_once *once = nullptr;
  for (ra_heard_once &o : idev->ra_once) {
    if (o.key == key) {
      once = &o;
      break;
    }
  }
  ra_heard_once *next = &idev->ra_once[idev->ra_once_next];
  if (!once) {
    next->key = key;
    next->first = static_cast<u32>(now);
    idev->ra_once_next = (idev->ra_once_next + 1) % RA_HEARD_ONCE;
    return;
  }
  unsigned long first = now - static_cast<u32>(static_cast<u32>(now) - once->first);
  if (now - first < RA_SOURCE_REPEAT)
    return;
  // Heard again: a free record, else the lapsed router's heard least
  // recently, never a current router's.
  ra_source *slot = nullptr;
  for (ra_source &s : idev->ra_sources) {
    if (!s.id) {
      slot = &s;
      break;
    }
    if (ra_source_lapsed(&s, now) && (!slot || time_before(s.last, slot->last)))
      slot = &s;
  }
  if (!slot) {
    // Every record's router keeps advertising: it stays heard once, its
    // first hearing remembered from now on through as many newer sources.
    if (once != next) {
      *next = *once;
      once->key = 0;
    }
    idev->ra_once_next = (idev->ra_once_next + 1) % RA_HEARD_ONCE;
    return;
  }
  once->key = 0;
  u32 index = static_cast<u32>(slot - idev->ra_sources);
  if (++idev->ra_serial > 0x07ffffff)
    idev->ra_serial = 1;
  slot->id = (idev->ra_serial << 4) | index;
  slot->addr = *saddr;
  slot->since = first;
  slot->last = now;
  slot->gap = now - first < RA_SOURCE_MAX_GAP ? now - first : RA_SOURCE_MAX_GAP;
  idev->ra_cur = slot->id;
}

}  // namespace zavik
