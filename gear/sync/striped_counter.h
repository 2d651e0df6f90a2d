#pragma once

// StripedCounter counts what many threads add at once without making them share a cache line:
// each thread adds to one of a fixed set of slots, and Load sums the slots. Adding is one
// uncontended atomic add; Load costs a pass over the slots and sees every add that happened
// before it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace gear::sync {

class StripedCounter {
 public:
  void Add(std::uint64_t n = 1) {
    slots_[ThreadSlot()].value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Load() const {
    std::uint64_t sum = 0;
    for (const Slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  // Threads take slots in turn as they first add to any counter.
  static std::size_t ThreadSlot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  std::array<Slot, kSlots> slots_;
};

}  // namespace gear::sync
