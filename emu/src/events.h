// Deterministic virtual time: device events ordered by the tick at which they
// fire (one tick per retired instruction; see DeviceContext).
#pragma once
#include <functional>
#include <queue>
#include <unordered_set>
#include <vector>

#include "common.h"

namespace zemu {

class EventQueue {
 public:
  using Fn = std::function<void(u64 now)>;
  // Schedules fn at tick `when`; returns an id for cancel(). Events at the
  // same tick fire in the order they were scheduled.
  u64 schedule(u64 when, Fn fn) {
    u64 id = ++next_id_;
    heap_.push(Ev{when, id, std::move(fn)});
    return id;
  }
  // Cancelling an event that already ran is harmless only if the caller
  // forgets its id when it runs (devices do).
  void cancel(u64 id) {
    if (id)
      cancelled_.insert(id);
  }
  u64 next_time() {
    drop_cancelled();
    return heap_.empty() ? ~0ull : heap_.top().when;
  }
  // Runs every event due at or before now.
  void run_due(u64 now) {
    for (;;) {
      drop_cancelled();
      if (heap_.empty() || heap_.top().when > now)
        return;
      Ev e = heap_.top();
      heap_.pop();
      e.fn(e.when);
    }
  }
  bool empty() {
    drop_cancelled();
    return heap_.empty();
  }

 private:
  struct Ev {
    u64 when;
    u64 id;
    Fn fn;
    bool operator>(const Ev& o) const { return when != o.when ? when > o.when : id > o.id; }
  };
  void drop_cancelled() {
    while (!heap_.empty() && !cancelled_.empty()) {
      auto it = cancelled_.find(heap_.top().id);
      if (it == cancelled_.end())
        return;
      cancelled_.erase(it);
      heap_.pop();
    }
  }
  std::priority_queue<Ev, std::vector<Ev>, std::greater<Ev>> heap_;
  std::unordered_set<u64> cancelled_;
  u64 next_id_ = 0;
};

}  // namespace zemu
