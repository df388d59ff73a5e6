#include "services/signin_throttle.h"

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

} // namespace

std::optional<Clock::time_point> blocked_until(const std::string &address, Clock::time_point now) {
  std::lock_guard lock(mutex);
  auto it = failures.find(address);
  if (it == failures.end()) return std::nullopt;
  drop_old(it->second, now);
  if (static_cast<int>(it->second.size()) < kMaxFailures) return std::nullopt;
  return it->second.front() + kWindow;
}

void note_failure(const std::string &address, Clock::time_point now) {
  std::lock_guard lock(mutex);
  if (failures.size() >= kMaxAddresses && !failures.count(address)) prune(now);
  auto &times = failures[address];
  drop_old(times, now);
  times.push_back(now);
  if (static_cast<int>(times.size()) > kMaxFailures) times.pop_front();
}

void forget(const std::string &address) {
  std::lock_guard lock(mutex);
  failures.erase(address);
}

} // namespace varnik::signin_throttle
