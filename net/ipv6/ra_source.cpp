// The routers heard on a link, and the order in which what they taught the
// device (default routers, on-link prefix routes, addresses made from
// prefixes) gives its places up when the device's bounds are full.
//
// Standing is earned in time, never by frames: a source's hearings less
// than 50 ms apart count as one (a router never advertises more often than
// every 3 s, solicited answers included), so a flood gains nothing by
// sending each frame twice. A source heard once goes into a ring of
// RA_HEARD_ONCE (its address's keyed hash, when first and last heard),
// apart from the router records, so that ever-new sources churn only the
// ring; only a source new to the ring takes a place in it, one it holds
// keeps its place. Heard again while the ring remembers it, it is a router
// and stands from when it became one: its second hearing, or its first if
// that was at most RA_SOURCE_FIRST before, its place among routers of one
// tick the serial of that same hearing. Its standing lives in a record
// (RA_MAX_SOURCES per device) while it is silent for no longer than
// RA_SOURCE_KEEP: a free record, else one whose router was silent for
// longer; else, while fewer than RA_KEPT other current routers hold
// records (the newcomer is among the RA_KEPT current routers standing
// highest), the record of the lapsed router that advertised for the
// shortest span, from its standing to its last hearing (of two as long,
// the one standing lower); else the record of the router standing lowest
// among all but the RA_KEPT current routers standing highest, the
// newcomer counted among them (a newcomer not among those that stands
// lowest gets none). So the RA_KEPT current routers standing highest
// always have records, a lapsed router keeps its own until RA_KEPT current
// routers stand above it or RA_KEPT other lapsed routers advertised for
// longer, and a router stays known through any number of sources heard
// once, frames and routers newer on the link that advertised for no longer
// than it, whatever lapsed routers stand above it. Three classes go in
// this order:
//  - new: a source heard once, or a router without a record: the entry
//    heard from least recently goes first;
//  - lapsed: a router silent for longer than four times the longest gap it
//    has shown: the router heard from least recently goes first (heard
//    again, it is current again, its gap the longer);
//  - current: the rest, routers that keep advertising: the one standing
//    lowest (since latest; of one since, the later hearing) goes first.
// An advertisement's new entry takes the place of the entry that goes
// first among those of routers that do not stand above its own router
// (ipv6_ra_may_take): a source heard once takes only places of new ones,
// and a current router only those of new and lapsed routers, of current
// routers below itself, and its own entries that this advertisement does
// not name (so its next advertisement always brings back what it
// advertises). An entry named again stays the mark of the router that
// stands highest among those naming it (ipv6_ra_mark). So a router that
// keeps advertising is never displaced by a source that became a router
// after it, whether ever new, repeated at any pace, sending many prefixes
// at once or naming the router's own prefixes.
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
// How far before its second hearing a router's first still counts for its
// standing (else it stands from the second): the least interval a router
// may advertise at (its most frequent maximum, 4 s), so that a router that
// starts advertising keeps its first advertisement's place among sources
// that become routers in its first interval, and a source heard once long
// ago gains nothing by it.
constexpr unsigned long RA_SOURCE_FIRST = 4 * HZ;
// How long a router's record outlives its silence: the longest router
// lifetime an advertisement may give (9000 s). Silent for longer, it is
// no one's default router any more, and heard again it starts anew.
constexpr unsigned long RA_SOURCE_KEEP = 9000UL * HZ;
// The current routers standing highest that always keep their records.
constexpr int RA_KEPT = 16;
static_assert(RA_MAX_SOURCES == 32, "a record's slot is its id's low five bits");
static_assert(RA_MAX_SOURCES >= 2 * RA_KEPT, "as many records for routers beyond the kept ones");
static_assert(RA_HEARD_ONCE > 128, "the ring remembers through 128 newer sources");
// A record id's serial, in the 26 bits above its slot.
constexpr u32 RA_SERIAL_MAX = 0x03ffffff;

// Outsiders must not make their address's key another source's.
hsiphash_key_t ra_once_secret;
void ra_once_secret_init() { get_random_bytes(&ra_once_secret, sizeof(ra_once_secret)); }

// A ring entry's key: bit 0 always set (0 is a free place).
u32 ra_once_key(const in6_addr *a) {
  DO_ONCE(ra_once_secret_init);
  return hsiphash_4u32(ipv6_addr_word(a, 0), ipv6_addr_word(a, 1), ipv6_addr_word(a, 2), ipv6_addr_word(a, 3),
                       &ra_once_secret) |
         1;
}

// A time kept in its low 32 bits, at or before now.
unsigned long ra_once_time(unsigned long now, u32 t) { return now - static_cast<u32>(static_cast<u32>(now) - t); }

unsigned long ra_gap(unsigned long gap) { return gap < RA_SOURCE_MAX_GAP ? gap : RA_SOURCE_MAX_GAP; }

const ra_source *ra_source_of(const inet6_dev *idev, u32 id) {
  if (!id)
    return nullptr;
  const ra_source *s = &idev->ra_sources[id % RA_MAX_SOURCES];
  return s->id == id ? s : nullptr;
}

bool ra_source_lapsed(const ra_source *s, unsigned long now) { return now - s->last > RA_SOURCE_LAPSE * s->gap; }

// Whether standing (since, order) a is above b: since earlier, or since the
// same tick and earned in an earlier advertisement (orders are
// advertisement serials, which wrap).
bool ra_above(unsigned long a_since, u32 a_order, unsigned long b_since, u32 b_order) {
  if (a_since != b_since)
    return time_before(a_since, b_since);
  return static_cast<s32>(a_order - b_order) < 0;
}

bool ra_stands_above(const ra_source *a, const ra_source *b) { return ra_above(a->since, a->order, b->since, b->order); }

struct ra_rank {
  int cls;  // 0 new, 1 lapsed, 2 current
  const ra_source *s;  // lapsed, current: the router's record
  unsigned long heard;  // the entry's last hearing
};

ra_rank ra_rank_of(const inet6_dev *idev, u32 id, unsigned long heard, unsigned long now) {
  const ra_source *s = ra_source_of(idev, id);
  if (!s)
    return {0, nullptr, heard};
  return {ra_source_lapsed(s, now) ? 1 : 2, s, heard};
}

bool ra_rank_before(const ra_rank &a, const ra_rank &b) {
  if (a.cls != b.cls)
    return a.cls < b.cls;
  if (a.s != b.s) {
    if (a.cls == 2)
      return ra_stands_above(b.s, a.s);
    if (a.cls == 1 && a.s->last != b.s->last)
      return time_before(a.s->last, b.s->last);
  }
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
  return entry.cls != 2 || !ra_stands_above(entry.s, cur);
}

// Whether lapsed router a goes before lapsed router b when a newcomer
// among the current routers kept needs a record: it advertised for a
// shorter span (from its standing to its last hearing), or as long and
// stands lower. A flood's router heard twice and silent goes before the
// link's router that advertised for minutes, whatever their standing.
bool ra_briefer(const ra_source *a, const ra_source *b) {
  unsigned long span_a = a->last - a->since, span_b = b->last - b->since;
  if (span_a != span_b)
    return span_a < span_b;
  return ra_stands_above(b, a);
}

// The record for a source that became a router now with standing (since,
// order), or NULL: a free one, else the one whose router has been silent
// longest past RA_SOURCE_KEEP; else, with fewer than RA_KEPT other current
// routers, the newcomer is among the RA_KEPT kept and takes the record of
// the lapsed router that goes first by ra_briefer (the records are full
// and at most RA_KEPT - 1 current, so one is lapsed); else that of the
// router standing lowest among all but the RA_KEPT current routers
// standing highest (the newcomer, current, counted among them), when the
// newcomer stands above it. Of more than RA_KEPT current routers the one
// standing lowest is never kept, so that router is the lower of the lapsed
// and the current routers standing lowest; a newcomer among the kept
// stands above it.
ra_source *ra_record_for(inet6_dev *idev, unsigned long since, u32 order, unsigned long now) {
  ra_source *slot = nullptr;
  for (ra_source &s : idev->ra_sources) {
    if (!s.id)
      return &s;
    if (now - s.last > RA_SOURCE_KEEP && (!slot || time_before(s.last, slot->last)))
      slot = &s;
  }
  if (slot)
    return slot;
  ra_source *lapsed = nullptr, *brief = nullptr, *low = nullptr;
  int live = 0;
  for (ra_source &s : idev->ra_sources) {
    if (ra_source_lapsed(&s, now)) {
      if (!lapsed || ra_stands_above(lapsed, &s))
        lapsed = &s;
      if (!brief || ra_briefer(&s, brief))
        brief = &s;
    } else {
      live++;
      if (!low || ra_stands_above(low, &s))
        low = &s;
    }
  }
  // With the newcomer at most RA_KEPT current routers: all are kept.
  if (live < RA_KEPT)
    return brief;
  ra_source *victim = lapsed && ra_stands_above(low, lapsed) ? lapsed : low;
  return ra_above(since, order, victim->since, victim->order) ? victim : nullptr;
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
  u32 serial = ++idev->ra_once_serial;
  idev->ra_begun = now;
  idev->ra_cur = RA_HEARD_ONCE_MARK | (serial & ~RA_HEARD_ONCE_MARK);
  u32 low_word = ipv6_addr_word(saddr, 3);
  for (ra_source &s : idev->ra_sources) {
    // The last word first: a link-local address's interface identifier.
    if (!s.id || ipv6_addr_word(&s.addr, 3) != low_word || !ipv6_addr_equal(&s.addr, saddr))
      continue;
    if (now - s.last > RA_SOURCE_KEEP) {
      // Silent for too long: forgotten, heard anew.
      s.id = 0;
      break;
    }
    if (now - s.last >= RA_SOURCE_REPEAT) {
      unsigned long gap = ra_gap(now - s.last);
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
  if (!once) {
    // New to the ring: it takes the place of the oldest.
    ra_heard_once *next = &idev->ra_once[idev->ra_once_next];
    next->key = key;
    next->heard = static_cast<u32>(now);
    next->first = static_cast<u32>(now);
    next->order = serial;
    idev->ra_once_next = (idev->ra_once_next + 1) % RA_HEARD_ONCE;
    return;
  }
  unsigned long heard = ra_once_time(now, once->heard);
  if (now - heard < RA_SOURCE_REPEAT)
    return;
  // Heard again: a router from now on, standing from this hearing, or from
  // its first (and that one's serial) if that was at most RA_SOURCE_FIRST
  // ago.
  unsigned long since = ra_once_time(now, once->first);
  u32 order = once->order;
  if (now - since > RA_SOURCE_FIRST) {
    since = now;
    order = serial;
  }
  once->heard = static_cast<u32>(now);
  ra_source *slot = ra_record_for(idev, since, order, now);
  if (!slot)
    return;  // it keeps its place in the ring
  once->key = 0;
  u32 index = static_cast<u32>(slot - idev->ra_sources);
  if (++idev->ra_serial > RA_SERIAL_MAX)
    idev->ra_serial = 1;
  slot->id = (idev->ra_serial << 5) | index;
  slot->addr = *saddr;
  slot->since = since;
  slot->order = order;
  slot->last = now;
  slot->gap = ra_gap(now - heard);
  idev->ra_cur = slot->id;
}

}  // namespace zavik
