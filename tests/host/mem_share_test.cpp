// The start-up limits on kernel memory one unprivileged user can pin: on
// every board size each kind, filled to its limits with its dearest
// objects, stays within an eighth of RAM; the figures grow with RAM and
// reach the interface's fixed ones on a board large enough.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <zavik/cred.h>
#include <zavik/mem_share.h>

namespace ms = zavik::mem_share;

namespace {

constexpr unsigned long PAGE = 4096;
constexpr unsigned long MSGMNB = 16384;

struct Worst {
  const char *kind;
  unsigned long bytes;
  unsigned long one;  // one object at its worst: the limit never goes below one
};

// What a user pins with every limit full, each object at its worst cost.
std::vector<Worst> worst(unsigned long pages) {
  unsigned long formula = pages * 4 / 10;  // the memory formula of fs.file-max, without its reserve
  unsigned long events = ms::inotify_max_queued_events(pages, PAGE);
  return {
      {"files", ms::file_max(formula, pages, PAGE) * (PAGE + 1024), PAGE + 1024},
      {"pipes", ms::pipe_user_pages_soft(pages) * PAGE, PAGE},
      // Each queue full of zero-length messages, one smallest allocation each.
      {"msg", ms::msgmni(pages, PAGE, MSGMNB) * (MSGMNB * 128 + 512), MSGMNB * 128 + 512},
      {"sem", ms::semmns(pages, PAGE) * 64 + ms::semmni(pages, PAGE) * 512, 64 + 512},
      {"shm", ms::shmall(pages, PAGE) * (PAGE + 2048), PAGE + 2048},
      {"inotify", ms::inotify_max_user_instances(pages, PAGE) * events * 512, 512},
      {"unix", ms::unix_user_bytes(pages, PAGE), 0},
      {"netlink", ms::netlink_user_bytes(pages, PAGE), 0},
      {"locks", ms::user_locks(pages, PAGE) * 256, 256},
      {"sem undo", ms::sem_undo_bytes(pages, PAGE), 0},
      {"listen", ms::listen_children(pages, PAGE) * ms::LISTEN_CHILD_COST, ms::LISTEN_CHILD_COST},
      {"mcast", ms::mcast_joins(pages, PAGE) * ms::MCAST_JOIN_COST, ms::MCAST_JOIN_COST},
  };
}

TEST(MemShare, EachKindFitsAnEighthOfRam) {
  std::mt19937 rng(190);
  std::vector<unsigned long> sizes = {4 << 8, 8 << 8, 16 << 8, 28 << 8, 32 << 8, 59 << 8, 64 << 8, 128 << 8, 256 << 8};
  for (int i = 0; i < 200; i++)
    sizes.push_back(1024 + rng() % (1ul << 18));  // 4 MiB to 1 GiB
  for (unsigned long pages : sizes) {
    for (const Worst &w : worst(pages)) {
      // A limit is at least one object (0 would refuse root's first too):
      // below 16 MiB one message queue's worst case passes the share.
      EXPECT_LE(w.bytes, std::max(pages * PAGE / 8, w.one)) << w.kind << " on " << pages << " pages";
      EXPECT_GT(w.bytes, 0u) << w.kind << " on " << pages << " pages";
    }
  }
}

TEST(MemShare, GrowsWithRamUpToTheFixedFigures) {
  unsigned long last_msg = 0, last_sem = 0, last_inotify = 0;
  for (unsigned long pages = 1024; pages <= (1ul << 22); pages *= 2) {
    unsigned long msg = ms::msgmni(pages, PAGE, MSGMNB), sem = ms::semmni(pages, PAGE);
    unsigned long inotify = ms::inotify_max_queued_events(pages, PAGE) * ms::inotify_max_user_instances(pages, PAGE);
    EXPECT_GE(msg, last_msg) << pages;
    EXPECT_GE(sem, last_sem) << pages;
    EXPECT_GE(inotify, last_inotify) << pages;
    last_msg = msg, last_sem = sem, last_inotify = inotify;
  }
  // 16 GiB: every fixed figure of the interface fits.
  unsigned long big = 1ul << 22;
  EXPECT_EQ(ms::pipe_user_pages_soft(big), 16384u);
  EXPECT_EQ(ms::inotify_max_queued_events(big, PAGE), 16384u);
  EXPECT_EQ(ms::inotify_max_user_instances(big, PAGE), 128u);
  EXPECT_EQ(ms::semmni(big, PAGE), 32000u);
  // The 32 MiB board (6,400 pages of RAM for the kernel to manage): the
  // figures the top README states.
  unsigned long qvpim = 6400;
  EXPECT_EQ(ms::file_max(qvpim * 4 / 10, qvpim, PAGE), 640u);
  EXPECT_EQ(ms::pipe_user_pages_soft(qvpim), 800u);
  EXPECT_EQ(ms::msgmni(qvpim, PAGE, MSGMNB), 1u);
  EXPECT_EQ(ms::inotify_max_queued_events(qvpim, PAGE), 400u);
  EXPECT_EQ(ms::inotify_max_user_instances(qvpim, PAGE), 16u);
  EXPECT_EQ(ms::listen_children(qvpim, PAGE), 800u);
  EXPECT_EQ(ms::mcast_joins(qvpim, PAGE), 3200u);
}

// The count of a per-user bound against a model: seeded charges of every
// size (at the limit, past it, far past it, past the count's own range) and
// the giving back of what was charged. A charge is taken exactly when the
// model's sum stays within the limit; a refused one leaves nothing; the
// count never passes the limit and is zero once everything is given back.
TEST(MemShare, ChargesStayWithinTheBoundAndComeBack) {
  std::mt19937 rng(195);
  for (unsigned long limit : {1ul, 255ul, 3200ul, 3276800ul}) {
    zavik::atomic_t count = ATOMIC_INIT(0);
    unsigned long model = 0;
    std::vector<unsigned long> held;
    for (int step = 0; step < 20000; step++) {
      if (!held.empty() && rng() % 3 == 0) {
        size_t i = rng() % held.size();
        zavik::atomic_sub(static_cast<int>(held[i]), &count);
        model -= held[i];
        held[i] = held.back();
        held.pop_back();
      } else {
        unsigned long sizes[] = {1, limit - model, limit - model + 1, limit, limit + 1, 1ul << 31,
                                 0xffffffffu, 1 + rng() % (2 * limit)};
        unsigned long n = sizes[rng() % 8];
        if (n == 0)
          n = 1;
        bool fits = n <= limit - model;
        ASSERT_EQ(zavik::user_charge(&count, n, limit), fits) << limit << " " << model << " " << n;
        if (fits) {
          model += n;
          held.push_back(n);
        }
      }
      ASSERT_EQ(static_cast<unsigned long>(zavik::atomic_read(&count)), model) << step;
      ASSERT_LE(model, limit);
    }
    for (unsigned long n : held)
      zavik::atomic_sub(static_cast<int>(n), &count);
    EXPECT_EQ(zavik::atomic_read(&count), 0);
  }
}

}  // namespace
