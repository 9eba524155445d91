// The routers heard on a link, and the order in which what they taught the
// device (default routes, on-link prefix routes, addresses made from
// prefixes) gives its places up when the device's bounds are full.
//
// Standing is earned in time, never by frames: a source's hearings less
// than 50 ms apart count as one (a router never advertises more often than
// every 3 s, solicited answers included), so a flood gains nothing by
// sending each frame twice. Three classes go in this order:
//  - new: a router heard in one burst only, or whose record has gone to
//    another source: the entry heard from least recently goes first;
//  - lapsed: a router heard again later, now silent for longer than four
//    times the longest gap it has shown: the router heard from least
//    recently goes first (heard again, it is current again, its gap the
//    longer);
//  - current: a router heard again later that keeps advertising: the one
//    first heard most recently (the newest on the link) goes first.
// An advertisement's new entry takes the place of the entry that goes first
// among those of routers that do not stand above its own router, never one
// of its own router's (ipv6_ra_may_take): a router heard once takes only
// places of routers heard once, and a router that keeps advertising only
// those of routers heard once, lapsed, or newer on the link than itself.
// So a router that keeps advertising is never displaced by a source that
// came after it, whether ever new, repeated at any pace or sending many
// prefixes at once, and one router's prefixes never displace each other.
#include <net/addrconf.h>
#include <zavik/jiffies.h>

namespace zavik {

namespace {

// Hearings closer than this count once. Routers advertise at least every
// 1800 s: a gap counts up to that.
constexpr unsigned long RA_SOURCE_REPEAT = HZ / 20;
constexpr unsigned long RA_SOURCE_MAX_GAP = 1800UL * HZ;
constexpr unsigned long RA_SOURCE_LAPSE = 4;
static_assert(RA_MAX_SOURCES == 16, "a record's slot is its id's low four bits");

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
  if (!s || !s->gap)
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

}  // namespace

bool ipv6_ra_goes_before(const inet6_dev *idev, u32 a, unsigned long a_heard, u32 b, unsigned long b_heard) {
  unsigned long now = jiffies;
  return ra_rank_before(ra_rank_of(idev, a, a_heard, now), ra_rank_of(idev, b, b_heard, now));
}

bool ipv6_ra_may_take(const inet6_dev *idev, u32 src, unsigned long heard) {
  if (src && src == idev->ra_cur)
    return false;
  unsigned long now = jiffies;
  ra_rank entry = ra_rank_of(idev, src, heard, now), taker = ra_rank_of(idev, idev->ra_cur, now, now);
  if (entry.cls != taker.cls)
    return entry.cls < taker.cls;
  // Among routers that keep advertising, only the newer on the link.
  return entry.cls != 2 || !time_before(entry.t, taker.t);
}

void ipv6_ra_source_begin(inet6_dev *idev, const in6_addr *saddr) {
  unsigned long now = jiffies;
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
  // A new router: a free record, else the one that goes first unless that
  // is of a router that keeps advertising (then it has none: what it adds
  // stands as heard once).
  ra_source *slot = nullptr;
  for (ra_source &s : idev->ra_sources) {
    if (!s.id) {
      slot = &s;
      break;
    }
    if (!slot || ra_rank_before(ra_rank_of(idev, s.id, s.last, now), ra_rank_of(idev, slot->id, slot->last, now)))
      slot = &s;
  }
  if (slot->id && ra_rank_of(idev, slot->id, slot->last, now).cls == 2) {
    idev->ra_cur = 0;
    return;
  }
  u32 index = static_cast<u32>(slot - idev->ra_sources);
  if (++idev->ra_serial > 0x0fffffff)
    idev->ra_serial = 1;
  slot->id = (idev->ra_serial << 4) | index;
  slot->addr = *saddr;
  slot->since = slot->last = now;
  slot->gap = 0;
  idev->ra_cur = slot->id;
}

}  // namespace zavik
