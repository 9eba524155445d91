// How reclaim splits one pass of scanning between the anonymous and the
// file LRU lists: a choice among four balances, and for the fractional one
// the share of each kind from swappiness and from how often recently
// scanned pages of that kind turned out to be in use. Pure arithmetic, so
// that the rules can be checked on the host.
#pragma once

#include <zavik/math64.h>
#include <zavik/types.h>

namespace zavik {

enum class scan_balance { equal, fract, anon, file };

struct scan_balance_input {
  bool may_swap;                  // the request may swap anonymous pages
  long free_swap;                 // free swap slots
  int swappiness;                 // 0..100
  int priority;                   // 12 down to 0
  bool file_pages_low;            // file pages + free pages <= the zones' high watermarks
  bool anon_inactive_low;         // the anonymous inactive list needs refilling
  unsigned long anon_inactive;    // eligible size of the anonymous inactive list
  bool file_inactive_low;
  unsigned long file_inactive;
};

inline scan_balance choose_scan_balance(const scan_balance_input &in) {
  if (!in.may_swap || in.free_swap <= 0)
    return scan_balance::file;
  // At the last priority every list is scanned alike, unless anonymous
  // pages are not to be swapped at all.
  if (!in.priority && in.swappiness)
    return scan_balance::equal;
  // Almost no file pages left: the anonymous pages must give.
  if (in.file_pages_low && !in.anon_inactive_low && (in.anon_inactive >> in.priority))
    return scan_balance::anon;
  // Enough inactive file pages: leave the anonymous ones alone.
  if (!in.file_inactive_low && (in.file_inactive >> in.priority))
    return scan_balance::file;
  return scan_balance::fract;
}

// The fractional shares: fraction[0] anonymous, fraction[1] file, over denominator.
inline void scan_fractions(int swappiness, const unsigned long recent_scanned[2],
                           const unsigned long recent_rotated[2], u64 fraction[2], u64 *denominator) {
  u64 anon_prio = static_cast<u64>(swappiness);
  u64 file_prio = 200 - anon_prio;
  u64 ap = div64_u64(anon_prio * (recent_scanned[0] + 1), recent_rotated[0] + 1);
  u64 fp = div64_u64(file_prio * (recent_scanned[1] + 1), recent_rotated[1] + 1);
  fraction[0] = ap;
  fraction[1] = fp;
  *denominator = ap + fp + 1;
}

// Pages to scan from a list of size pages at priority (file: a file list).
inline unsigned long scan_target(scan_balance balance, unsigned long size, int priority, bool file,
                                 const u64 fraction[2], u64 denominator) {
  unsigned long scan = size >> priority;
  switch (balance) {
    case scan_balance::equal:
      return scan;
    case scan_balance::fract:
      return static_cast<unsigned long>(div64_u64(static_cast<u64>(scan) * fraction[file], denominator));
    case scan_balance::file:
      return file ? scan : 0;
    case scan_balance::anon:
      return file ? 0 : scan;
  }
  return 0;
}

}  // namespace zavik
