// Work in units of about 64 KiB of code, for the passes that run in
// parallel (the discovery's linear decoding and the writer's lines), and
// the number of threads that do it when none is given.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace maker {

inline constexpr std::size_t kUnitBytes = 64 * 1024;  // bytes of code per unit of parallel work

// The threads of parallel work when none are asked for: one per core this
// process may run on (taskset, cgroup cpusets), at most 8. More threads
// than cores only add switching and units of text waiting in memory.
inline unsigned DefaultThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cores = static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::clamp(cores, 1u, 8u);
}

// Groups of about kUnitBytes bytes of n consecutive items, bytes_of(i) the
// size of item i: [first, last) of the items.
template <typename Bytes>
std::vector<std::pair<std::size_t, std::size_t>> Units(std::size_t n, Bytes bytes_of) {
  std::vector<std::pair<std::size_t, std::size_t>> units;
  std::size_t first = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bytes += bytes_of(i);
    if (bytes >= kUnitBytes) {
      units.emplace_back(first, i + 1);
      first = i + 1;
      bytes = 0;
    }
  }
  if (first < n) units.emplace_back(first, n);
  return units;
}

}  // namespace maker
