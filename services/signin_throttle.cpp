#include "services/signin_throttle.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace varnik::signin_throttle {
namespace {

using Clock = std::chrono::system_clock;

// Beyond this many addresses the ones without a recent failure are let go, so that a flood of
// made-up addresses cannot grow the table without end.
constexpr std::size_t kMaxAddresses = 10000;

std::mutex mutex;
std::unordered_map<std::string, std::deque<Clock::time_point>> failures; // oldest first

void drop_old(std::deque<Clock::time_point> &times, Clock::time_point now) {
  while (!times.empty() && times.front() <= now - kWindow) times.pop_front();
}

void prune(Clock::time_point now) {
  for (auto it = failures.begin(); it != failures.end();) {
    drop_old(it->second, now);
    it = it->second.empty() ? failures.erase(it) : std::next(it);
  }
}

// When the address's failures block it, with the lock held.
std::optional<Clock::time_point> block_end(std::deque<Clock::time_point> &times,
                                           Clock::time_point now) {
  drop_old(times, now);
  if (static_cast<int>(times.size()) < kMaxFailures) return std::nullopt;
  return times.front() + kWindow;
}

} // namespace

std::optional<Clock::time_point> blocked_until(const std::string &address, Clock::time_point now) {
  std::lock_guard lock(mutex);
  auto it = failures.find(address);
  if (it == failures.end()) return std::nullopt;
  return block_end(it->second, now);
}

std::vector<Block> blocked(Clock::time_point now) {
  std::vector<Block> out;
  {
    std::lock_guard lock(mutex);
    for (auto &[address, times] : failures)
      if (auto until = block_end(times, now)) out.push_back({address, *until});
  }
  std::sort(out.begin(), out.end(),
            [](const Block &a, const Block &b) { return a.address < b.address; });
  return out;
}

void note_failure(const std::string &address, Clock::time_point now) {
  std::lock_guard lock(mutex);
  if (failures.size() >= kMaxAddresses && !failures.count(address)) prune(now);
  auto &times = failures[address];
  drop_old(times, now);
  times.push_back(now);
  if (static_cast<int>(times.size()) > kMaxFailures) times.pop_front();
}

bool lift(const std::string &address) {
  std::lock_guard lock(mutex);
  return failures.erase(address) > 0;
}

} // namespace varnik::signin_throttle
