// The per-source state of a device group, which IGMPv3 and MLDv2 keep
// alike: the filter counts merged from every listener, the sources still
// to report after a change with their retransmission counts, the filter
// mode, and the group records built from them. The code is written once
// over F, the family's record operations (igmp_sf_ops in net/igmp.h,
// mld_sf_ops in net/mld.h, and each engine's extension of them): its group
// and source records, address type and report layout, and the few calls
// that reach its device.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/in6.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/types.h>

namespace zavik {

// Filter modes, as the socket options give them.
inline constexpr int MCAST_EXCLUDE = 0, MCAST_INCLUDE = 1;

// Group record types; MLDv2 numbers them alike.
inline constexpr u8 IGMPV3_MODE_IS_INCLUDE = 1, IGMPV3_MODE_IS_EXCLUDE = 2, IGMPV3_CHANGE_TO_INCLUDE = 3,
                    IGMPV3_CHANGE_TO_EXCLUDE = 4, IGMPV3_ALLOW_NEW_SOURCES = 5, IGMPV3_BLOCK_OLD_SOURCES = 6;

// What F provides, by use:
//   types group, source (with sf_next, sf_count[2], sf_gsresp, sf_oldin,
//   sf_crcount), addr, grec and report;
//   sfmode, set_sfmode, sfcount, gsquery, end_gsquery, crcount, sources,
//   tomb, src_addr, set_src_addr (record fields);
//   qrv, robustness, reports_changes, filter_count_changed, set_ifc_count,
//   ifc_event (the filter merge);
//   skip, dev, min_mtu, group_addr, newpack, sendpack (the records).

// ---- Which sources a record lists ---------------------------------------------------------------

// Whether source psf of group pmc belongs in a record of the given type
// (gdel: pmc is a deleted group's record; sdel: psf is from its list of
// deleted sources).
template <typename F>
bool mc_src_in_record(const typename F::group *pmc, const typename F::source *psf, int type, bool gdel, bool sdel) {
  const unsigned long *count = F::sfcount(pmc);
  switch (type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
      if (gdel || sdel)
        return false;
      if (F::gsquery(pmc) && !psf->sf_gsresp)
        return false;
      if (F::sfmode(pmc) == MCAST_INCLUDE)
        return true;
      if (psf->sf_count[MCAST_INCLUDE])
        return type == IGMPV3_MODE_IS_INCLUDE;
      return count[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_CHANGE_TO_INCLUDE:
      if (gdel || sdel)
        return false;
      return psf->sf_count[MCAST_INCLUDE] != 0;
    case IGMPV3_CHANGE_TO_EXCLUDE:
      if (gdel || sdel)
        return false;
      if (count[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE])
        return false;
      return count[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_ALLOW_NEW_SOURCES:
      if (gdel || !psf->sf_crcount)
        return false;
      return (F::sfmode(pmc) == MCAST_INCLUDE) ^ sdel;
    case IGMPV3_BLOCK_OLD_SOURCES:
      if (F::sfmode(pmc) == MCAST_INCLUDE)
        return gdel || (psf->sf_crcount && sdel);
      return psf->sf_crcount && !gdel && !sdel;
    default:
      return false;
  }
}

// Whether a source is in the group's effective filter: with any exclude
// filter, when every exclude filter and no include filter names it;
// otherwise when some include filter names it.
template <typename F>
bool mc_source_in(const typename F::group *pmc, const typename F::source *psf) {
  const unsigned long *count = F::sfcount(pmc);
  if (count[MCAST_EXCLUDE])
    return count[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
  return psf->sf_count[MCAST_INCLUDE] != 0;
}

// ---- Source lists -------------------------------------------------------------------------------

// The source of list with address a, or NULL; *prev (when asked for)
// receives the source before it, or the last one when a is not listed.
template <typename F>
typename F::source *mc_find_src(typename F::source *list, const typename F::addr &a,
                                typename F::source **prev = nullptr) {
  typename F::source *before = nullptr, *psf;
  for (psf = list; psf; psf = psf->sf_next) {
    if (inet_addr_equal(F::src_addr(psf), a))
      break;
    before = psf;
  }
  if (prev)
    *prev = before;
  return psf;
}

template <typename Source>
void mc_free_sf_list(Source *psf) {
  while (psf) {
    Source *next = psf->sf_next;
    kfree(psf);
    psf = next;
  }
}

// Frees the sources whose retransmissions are all sent.
template <typename Source>
void mc_clear_zeros(Source **ppsf) {
  Source *prev = nullptr, *next;
  for (Source *psf = *ppsf; psf; psf = next) {
    next = psf->sf_next;
    if (psf->sf_crcount == 0) {
      if (prev)
        prev->sf_next = next;
      else
        *ppsf = next;
      kfree(psf);
    } else {
      prev = psf;
    }
  }
}

// Takes the group's source lists, for freeing outside its lock, and
// resets its filter to that of one exclude-mode listener without sources.
// Call with the group's lock.
template <typename F>
void mc_reset_filter_locked(typename F::group *pmc, typename F::source **tomb, typename F::source **sources) {
  *tomb = *F::tomb(pmc);
  *F::tomb(pmc) = nullptr;
  *sources = *F::sources(pmc);
  *F::sources(pmc) = nullptr;
  F::set_sfmode(pmc, MCAST_EXCLUDE);
  F::sfcount(pmc)[MCAST_INCLUDE] = 0;
  F::sfcount(pmc)[MCAST_EXCLUDE] = 1;
}

// ---- The filter merge ---------------------------------------------------------------------------

template <typename F>
void mc_sf_markstate(typename F::group *pmc) {
  for (typename F::source *psf = *F::sources(pmc); psf; psf = psf->sf_next)
    psf->sf_oldin = mc_source_in<F>(pmc, psf);
}

// Records which sources entered or left the effective filter since
// mc_sf_markstate: one that left gets a deleted-source record, one back
// loses it, and each is reported qrv times. How many changed.
template <typename F>
int mc_sf_setstate(typename F::group *pmc) {
  using source = typename F::source;
  u8 qrv = F::qrv(pmc);
  int rv = 0;
  for (source *psf = *F::sources(pmc); psf; psf = psf->sf_next) {
    bool now_in = mc_source_in<F>(pmc, psf);
    if (now_in) {
      if (psf->sf_oldin)
        continue;
      source *prev = nullptr;
      if (source *dpsf = mc_find_src<F>(*F::tomb(pmc), F::src_addr(psf), &prev)) {
        if (prev)
          prev->sf_next = dpsf->sf_next;
        else
          *F::tomb(pmc) = dpsf->sf_next;
        kfree(dpsf);
      }
      psf->sf_crcount = qrv;
      rv++;
    } else if (psf->sf_oldin) {
      psf->sf_crcount = 0;
      source *dpsf = mc_find_src<F>(*F::tomb(pmc), F::src_addr(psf));
      if (!dpsf) {
        dpsf = static_cast<source *>(kmalloc(sizeof(source), GFP_ATOMIC));
        if (!dpsf)
          continue;
        *dpsf = *psf;
        dpsf->sf_next = *F::tomb(pmc);
        *F::tomb(pmc) = dpsf;
      }
      dpsf->sf_crcount = qrv;
      rv++;
    }
  }
  return rv;
}

// One more filter of mode sfmode names source a: 0 or -ENOBUFS.
template <typename F>
int mc_add1_src(typename F::group *pmc, int sfmode, const typename F::addr &a) {
  using source = typename F::source;
  source *prev = nullptr;
  source *psf = mc_find_src<F>(*F::sources(pmc), a, &prev);
  if (!psf) {
    psf = static_cast<source *>(kzalloc(sizeof(source), GFP_ATOMIC));
    if (!psf)
      return -ENOBUFS;
    F::set_src_addr(psf, a);
    if (prev)
      prev->sf_next = psf;
    else
      *F::sources(pmc) = psf;
  }
  psf->sf_count[sfmode]++;
  if (psf->sf_count[sfmode] == 1)
    F::filter_count_changed(pmc);
  return 0;
}

// One filter of mode sfmode no longer names source a: -ESRCH when none
// did; 1 when the source, named by no filter now, moved to the deleted
// sources (a change still to report); else 0.
template <typename F>
int mc_del1_src(typename F::group *pmc, int sfmode, const typename F::addr &a) {
  using source = typename F::source;
  source *prev = nullptr;
  source *psf = mc_find_src<F>(*F::sources(pmc), a, &prev);
  if (!psf || psf->sf_count[sfmode] == 0)
    return -ESRCH;
  psf->sf_count[sfmode]--;
  if (psf->sf_count[sfmode] == 0)
    F::filter_count_changed(pmc);
  if (psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE])
    return 0;
  if (prev)
    prev->sf_next = psf->sf_next;
  else
    *F::sources(pmc) = psf->sf_next;
  if (psf->sf_oldin && F::reports_changes(pmc)) {
    psf->sf_crcount = F::robustness(pmc);
    psf->sf_next = *F::tomb(pmc);
    *F::tomb(pmc) = psf;
    return 1;
  }
  kfree(psf);
  return 0;
}

// The group's filter mode changed: the change is reported robustness
// times, and no source change is pending beside it.
template <typename F>
void mc_filter_mode_changed(typename F::group *pmc) {
  F::crcount(pmc) = F::robustness(pmc);
  F::set_ifc_count(pmc, F::crcount(pmc));
  for (typename F::source *psf = *F::sources(pmc); psf; psf = psf->sf_next)
    psf->sf_crcount = 0;
  F::ifc_event(pmc);
}

// Adds one filter's contribution (delta: only its sources, the filter
// itself already counted) to the group, with the group's lock held: 0, or
// -ENOBUFS with nothing of the contribution left.
template <typename F>
int mc_add_src_locked(typename F::group *pmc, int sfmode, int sfcount, const typename F::addr *psfsrc, int delta) {
  mc_sf_markstate<F>(pmc);
  bool isexclude = F::sfmode(pmc) == MCAST_EXCLUDE;
  unsigned long *count = F::sfcount(pmc);
  if (!delta)
    count[sfmode]++;
  int err = 0, i;
  for (i = 0; i < sfcount; i++) {
    err = mc_add1_src<F>(pmc, sfmode, psfsrc[i]);
    if (err)
      break;
  }
  if (err) {
    if (!delta)
      count[sfmode]--;
    for (int j = 0; j < i; j++)
      (void)mc_del1_src<F>(pmc, sfmode, psfsrc[j]);
  } else if (isexclude != (count[MCAST_EXCLUDE] != 0)) {
    if (count[MCAST_EXCLUDE])
      F::set_sfmode(pmc, MCAST_EXCLUDE);
    else if (count[MCAST_INCLUDE])
      F::set_sfmode(pmc, MCAST_INCLUDE);
    mc_filter_mode_changed<F>(pmc);
  } else if (mc_sf_setstate<F>(pmc)) {
    F::ifc_event(pmc);
  }
  return err;
}

// Removes one filter's contribution, with the group's lock held: 0,
// -EINVAL when no filter of the mode is counted (nothing changes), or
// -ESRCH when a source was not named (the others are still removed).
template <typename F>
int mc_del_src_locked(typename F::group *pmc, int sfmode, int sfcount, const typename F::addr *psfsrc, int delta) {
  mc_sf_markstate<F>(pmc);
  unsigned long *count = F::sfcount(pmc);
  if (!delta) {
    if (!count[sfmode])
      return -EINVAL;
    count[sfmode]--;
  }
  int err = 0;
  bool changerec = false;
  for (int i = 0; i < sfcount; i++) {
    int rv = mc_del1_src<F>(pmc, sfmode, psfsrc[i]);
    changerec |= rv > 0;
    if (!err && rv < 0)
      err = rv;
  }
  if (F::sfmode(pmc) == MCAST_EXCLUDE && count[MCAST_EXCLUDE] == 0 && count[MCAST_INCLUDE]) {
    F::set_sfmode(pmc, MCAST_INCLUDE);
    mc_filter_mode_changed<F>(pmc);
  } else if (mc_sf_setstate<F>(pmc) || changerec) {
    F::ifc_event(pmc);
  }
  return err;
}

// ---- Queries ------------------------------------------------------------------------------------

// Marks the sources of a group-and-source query (nsrcs addresses at srcs)
// on the group, whose gsquery is set: in include mode the group's sources
// it names are to be answered (none: the query ends); in exclude mode the
// query ends at once. False when no answer is due: no include-mode source
// named, or every named source blocked by the exclude filters.
template <typename F>
bool mc_marksources(typename F::group *pmc, u32 nsrcs, const typename F::addr *srcs) {
  u32 scount = 0;
  if (F::sfmode(pmc) == MCAST_EXCLUDE) {
    F::end_gsquery(pmc);
    for (typename F::source *psf = *F::sources(pmc); psf; psf = psf->sf_next) {
      if (psf->sf_count[MCAST_INCLUDE] || F::sfcount(pmc)[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
        continue;
      for (u32 i = 0; i < nsrcs; i++)
        if (inet_addr_equal(srcs[i], F::src_addr(psf))) {
          scount++;
          break;
        }
    }
    return scount != nsrcs;
  }
  for (typename F::source *psf = *F::sources(pmc); psf && scount < nsrcs; psf = psf->sf_next)
    for (u32 i = 0; i < nsrcs; i++)
      if (inet_addr_equal(srcs[i], F::src_addr(psf))) {
        psf->sf_gsresp = 1;
        scount++;
        break;
      }
  if (!scount) {
    F::end_gsquery(pmc);
    return false;
  }
  return true;
}

// ---- Group records ------------------------------------------------------------------------------

// The room left in a report: the whole packet stays within the MTU.
inline unsigned int mc_report_room(const skbuff *skb, unsigned int mtu) {
  if (!skb)
    return 0;
  unsigned int tail = static_cast<unsigned int>(skb_tailroom(skb));
  unsigned int left = skb->len < mtu ? mtu - skb->len : 0;
  return tail < left ? tail : left;
}

template <typename F>
typename F::report *mc_report_hdr(skbuff *skb) {
  return reinterpret_cast<typename F::report *>(skb_transport_header(skb));
}

// The size of the whole record of the given type.
template <typename F>
unsigned int mc_grec_size(typename F::group *pmc, int type, bool gdel, bool sdel) {
  unsigned int count = 0;
  for (const typename F::source *psf = sdel ? *F::tomb(pmc) : *F::sources(pmc); psf; psf = psf->sf_next)
    if (mc_src_in_record<F>(pmc, psf, type, gdel, sdel))
      count++;
  return static_cast<unsigned int>(sizeof(typename F::grec)) + sizeof(typename F::addr) * count;
}

// Starts a record in skb (a new report when there is none): the packet, or
// NULL when none could be made.
template <typename F>
skbuff *mc_add_grhead(skbuff *skb, typename F::group *pmc, int type, typename F::grec **ppgr, unsigned int mtu) {
  if (!skb) {
    skb = F::newpack(pmc, mtu);
    if (!skb)
      return nullptr;
  }
  auto *pgr = reinterpret_cast<typename F::grec *>(skb_put(skb, sizeof(typename F::grec)));
  pgr->grec_type = static_cast<u8>(type);
  pgr->grec_auxwords = 0;
  pgr->grec_nsrcs = 0;
  pgr->grec_mca = F::group_addr(pmc);
  typename F::report *pr = mc_report_hdr<F>(skb);
  pr->ngrec = htons(static_cast<u16>(ntohs(pr->ngrec) + 1));
  *ppgr = pgr;
  return skb;
}

// Appends one group record of the given type, sending full packets as it
// goes; returns the packet being filled (or none). Sources of a change
// record count down their retransmissions, and a deleted one goes with its
// last. crsend: the record lists every source (the initial report).
template <typename F>
skbuff *mc_add_grec(skbuff *skb, typename F::group *pmc, int type, bool gdel, bool sdel, bool crsend) {
  using source = typename F::source;
  constexpr unsigned int addr_len = sizeof(typename F::addr), grec_len = sizeof(typename F::grec);
  if (F::skip(pmc))
    return skb;
  unsigned int mtu = F::dev(pmc)->mtu;
  if (mtu < F::min_mtu)
    return skb;
  bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
  bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
  bool change = type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES;
  source **psf_list = sdel ? F::tomb(pmc) : F::sources(pmc);
  typename F::grec *pgr = nullptr;
  u16 scount = 0;
  if (*psf_list) {
    if (truncate && skb && mc_report_hdr<F>(skb)->ngrec &&
        mc_report_room(skb, mtu) < mc_grec_size<F>(pmc, type, gdel, sdel)) {
      F::sendpack(skb);
      skb = F::newpack(pmc, mtu);
    }
    bool first = true;
    source *psf_prev = nullptr, *psf_next;
    for (source *psf = *psf_list; psf; psf = psf_next) {
      psf_next = psf->sf_next;
      if (!mc_src_in_record<F>(pmc, psf, type, gdel, sdel) && !crsend) {
        psf_prev = psf;
        continue;
      }
      // A source change is not written while a filter-mode change is
      // pending; its count still runs down.
      bool mode_change = (gdel && F::sfmode(pmc) == MCAST_EXCLUDE) || (!gdel && F::crcount(pmc));
      if (!(change && psf->sf_crcount && mode_change)) {
        if (isquery)
          psf->sf_gsresp = 0;
        if (mc_report_room(skb, mtu) < addr_len + (first ? grec_len : 0)) {
          if (truncate && !first)
            break;
          if (pgr)
            pgr->grec_nsrcs = htons(scount);
          if (skb)
            F::sendpack(skb);
          skb = F::newpack(pmc, mtu);
          pgr = nullptr;
          first = true;
          scount = 0;
        }
        if (first) {
          skb = mc_add_grhead<F>(skb, pmc, type, &pgr, mtu);
          first = false;
        }
        if (!skb)
          return nullptr;
        memcpy(skb_put(skb, addr_len), &F::src_addr(psf), addr_len);
        scount++;
      }
      if (change && psf->sf_crcount) {
        psf->sf_crcount--;
        if ((sdel || gdel) && psf->sf_crcount == 0) {
          if (psf_prev)
            psf_prev->sf_next = psf->sf_next;
          else
            *psf_list = psf->sf_next;
          kfree(psf);
          continue;
        }
      }
      psf_prev = psf;
    }
  }
  if (!scount) {
    if (change)
      return skb;
    if (F::crcount(pmc) || isquery || crsend) {
      if (skb && mc_report_room(skb, mtu) < grec_len) {
        F::sendpack(skb);
        skb = nullptr;
      }
      skb = mc_add_grhead<F>(skb, pmc, type, &pgr, mtu);
    }
  }
  if (pgr)
    pgr->grec_nsrcs = htons(scount);
  if (isquery)
    F::end_gsquery(pmc);
  return skb;
}

// The current-state record type of a group.
template <typename F>
int mc_current_state_type(const typename F::group *pmc) {
  return F::sfcount(pmc)[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
}

// A live group's part of a state-change report: its source changes (with
// exclude filters, blocks for its sources and allows for its deleted ones;
// otherwise the reverse), then, while a filter-mode change is being
// repeated, a change-to record of its mode.
template <typename F>
skbuff *mc_add_cr_group(skbuff *skb, typename F::group *pmc) {
  if (F::sfcount(pmc)[MCAST_EXCLUDE]) {
    skb = mc_add_grec<F>(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, false, false, false);
    skb = mc_add_grec<F>(skb, pmc, IGMPV3_ALLOW_NEW_SOURCES, false, true, false);
  } else {
    skb = mc_add_grec<F>(skb, pmc, IGMPV3_ALLOW_NEW_SOURCES, false, false, false);
    skb = mc_add_grec<F>(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, false, true, false);
  }
  if (F::crcount(pmc)) {
    int type = F::sfmode(pmc) == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
    skb = mc_add_grec<F>(skb, pmc, type, false, false, false);
    F::crcount(pmc)--;
  }
  return skb;
}

// A deleted group's part of a state-change report: in include mode blocks
// for its sources and deleted sources, each source going once its last
// block is sent; in exclude mode, while repeated, a change to include.
// Its retransmission count runs down, and at 0 the sources with nothing
// left to send go. The caller frees the record once it is spent
// (crcount 0, both lists empty).
template <typename F>
skbuff *mc_add_cr_tomb(skbuff *skb, typename F::group *pmc) {
  if (F::sfmode(pmc) == MCAST_INCLUDE) {
    skb = mc_add_grec<F>(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false, false);
    skb = mc_add_grec<F>(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true, false);
  }
  if (F::crcount(pmc)) {
    if (F::sfmode(pmc) == MCAST_EXCLUDE)
      skb = mc_add_grec<F>(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false, false);
    F::crcount(pmc)--;
    if (F::crcount(pmc) == 0) {
      mc_clear_zeros(F::tomb(pmc));
      mc_clear_zeros(F::sources(pmc));
    }
  }
  return skb;
}

// ---- Deleted-group records ----------------------------------------------------------------------

// A new deleted-group record rec of group im, retransmitted crcount
// times, takes an include-mode group's source lists.
template <typename F>
void mc_delrec_take_sources(typename F::group *rec, typename F::group *im, u8 crcount) {
  F::crcount(rec) = crcount;
  F::set_sfmode(rec, F::sfmode(im));
  if (F::sfmode(rec) == MCAST_INCLUDE) {
    *F::tomb(rec) = *F::tomb(im);
    *F::sources(rec) = *F::sources(im);
    *F::tomb(im) = *F::sources(im) = nullptr;
    for (typename F::source *psf = *F::sources(rec); psf; psf = psf->sf_next)
      psf->sf_crcount = crcount;
  }
}

// Group im, joined again, takes back its deleted-group record rec: an
// include-mode group exchanges source lists with it, its sources reported
// crcount times again. rec keeps what is to be freed.
template <typename F>
void mc_delrec_restore_sources(typename F::group *im, typename F::group *rec, u8 crcount) {
  F::crcount(im) = crcount;
  if (F::sfmode(im) == MCAST_INCLUDE) {
    typename F::source *t = *F::tomb(im);
    *F::tomb(im) = *F::tomb(rec);
    *F::tomb(rec) = t;
    t = *F::sources(im);
    *F::sources(im) = *F::sources(rec);
    *F::sources(rec) = t;
    for (typename F::source *psf = *F::sources(im); psf; psf = psf->sf_next)
      psf->sf_crcount = crcount;
  }
}

}  // namespace zavik
