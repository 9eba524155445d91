// Error sequence counters: a 32-bit word that records the latest writeback
// error together with a counter, so that every opener of a file that sampled
// the word sees each new error exactly once.
//
// Bits 0-11: the last error as a positive number; bit 12: someone has seen
// it; bits 13-31: a counter bumped when a new error follows a seen one.
#pragma once

#include <zavik/types.h>

namespace zavik {

using errseq_t = u32;

inline constexpr errseq_t ERRSEQ_SHIFT = 12;
inline constexpr errseq_t ERRSEQ_SEEN = 1u << ERRSEQ_SHIFT;
inline constexpr errseq_t ERRSEQ_CTR_INC = 1u << (ERRSEQ_SHIFT + 1);

// Records err (-4095..-1); any other value warns and changes nothing.
// Returns the resulting value.
errseq_t errseq_set(errseq_t *eseq, int err);
// The value to compare against later: the current one when it has been seen,
// else 0 so that an error nobody has seen yet is reported to this sampler.
[[nodiscard]] errseq_t errseq_sample(errseq_t *eseq);
// 0 when nothing happened since the sample, else the error recorded.
[[nodiscard]] int errseq_check(errseq_t *eseq, errseq_t since);
// As errseq_check, and when there is something new marks it seen and moves
// since up to it.
[[nodiscard]] int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);

}  // namespace zavik
