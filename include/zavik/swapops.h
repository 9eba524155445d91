// Swap entries: what a non-present, non-empty page-table entry holds. The
// type sits in bits 12-8 of the entry and the offset from bit 13; types 30
// and 31 are the read and write migration entries of a page being moved.
#pragma once

#include <asm/pgtable.h>
#include <zavik/mm_types.h>

namespace zavik {

// A swap slot: bits 31..25 the type, bits 24..0 the offset; 0 is no entry.
// Two bits stay free on top, so that the entry fits a radix-tree
// exceptional entry.
struct swp_entry_t {
  unsigned long val;
};

inline constexpr unsigned SWP_TYPE_SHIFT = 8;
inline constexpr unsigned SWP_TYPE_BITS = 5;
inline constexpr unsigned SWP_OFFSET_SHIFT = 13;
inline constexpr unsigned long SWP_OFFSET_MASK = (1ul << (32 - SWP_OFFSET_SHIFT)) - 1;
inline constexpr unsigned MAX_SWAPFILES_SHIFT = 5;
inline constexpr unsigned SWP_MIGRATION_READ = 30;
inline constexpr unsigned SWP_MIGRATION_WRITE = 31;
inline constexpr unsigned MAX_SWAPFILES = 30;  // types 30 and 31 are migration entries

inline constexpr unsigned SWP_ENTRY_TYPE_SHIFT = 25;
inline constexpr unsigned long SWP_ENTRY_OFFSET_MASK = (1ul << SWP_ENTRY_TYPE_SHIFT) - 1;

inline swp_entry_t swp_entry(unsigned type, unsigned long offset) {
  return {(static_cast<unsigned long>(type) << SWP_ENTRY_TYPE_SHIFT) | (offset & SWP_ENTRY_OFFSET_MASK)};
}
inline unsigned swp_type(swp_entry_t e) { return static_cast<unsigned>((e.val >> SWP_ENTRY_TYPE_SHIFT) & 0x7f); }
inline unsigned long swp_offset(swp_entry_t e) { return e.val & SWP_ENTRY_OFFSET_MASK; }
// The swap cache keeps the pages of 16384 slots in one address space.
inline constexpr unsigned SWAP_ADDRESS_SPACE_SHIFT = 14;

// Not a swap slot: a migration entry or the like.
inline bool non_swap_entry(swp_entry_t e) { return swp_type(e) >= MAX_SWAPFILES; }

// A tmpfs file keeps the entry of a page on swap in its tree.
inline void *swp_to_radix_entry(swp_entry_t e) { return reinterpret_cast<void *>(e.val << 2 | 2); }
inline swp_entry_t radix_to_swp_entry(void *arg) { return {reinterpret_cast<unsigned long>(arg) >> 2}; }

// The entry format.
inline pte_t swp_entry_to_pte(swp_entry_t e) {
  return static_cast<pte_t>((swp_type(e) & ((1u << SWP_TYPE_BITS) - 1)) << SWP_TYPE_SHIFT |
                            (swp_offset(e) & SWP_OFFSET_MASK) << SWP_OFFSET_SHIFT);
}
inline swp_entry_t pte_to_swp_entry(pte_t pte) {
  return swp_entry((pte >> SWP_TYPE_SHIFT) & ((1u << SWP_TYPE_BITS) - 1), pte >> SWP_OFFSET_SHIFT);
}
// A swap (or migration) entry: not present and not empty.
inline bool is_swap_pte(pte_t pte) { return !pte_none(pte) && !pte_present(pte); }

inline swp_entry_t make_migration_entry(page *p, bool write) {
  return swp_entry(write ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ, page_to_pfn(p));
}
inline bool is_migration_entry(swp_entry_t e) {
  return swp_type(e) == SWP_MIGRATION_READ || swp_type(e) == SWP_MIGRATION_WRITE;
}
inline bool is_write_migration_entry(swp_entry_t e) { return swp_type(e) == SWP_MIGRATION_WRITE; }
inline void make_migration_entry_read(swp_entry_t *e) { *e = swp_entry(SWP_MIGRATION_READ, swp_offset(*e)); }
inline page *migration_entry_to_page(swp_entry_t e) { return pfn_to_page(swp_offset(e)); }

}  // namespace zavik
