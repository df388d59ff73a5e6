#pragma once
// Failed sign-ins per client address. The per-account lock stops guessing one account's
// password; this stops one address from trying many accounts. Kept in memory: a restart forgets
// it, which only ever lets a user in sooner.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnik::signin_throttle {

// At most this many failed sign-ins from one address within kWindow.
inline constexpr int kMaxFailures = 20;
inline constexpr std::chrono::minutes kWindow{15};

// blocked_until(address, now): when the address may try again, or no value when it may now.
std::optional<std::chrono::system_clock::time_point>
blocked_until(const std::string &address,
              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// note_failure(address, now): counts a failed sign-in from the address.
void note_failure(const std::string &address,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The failures are counted for kWindow whatever happens in between: a successful sign-in does
// not clear them, or one account of one's own would let an address guess at the others without
// end. An administrator lifts a block by hand.

struct Block {
  std::string address;
  std::chrono::system_clock::time_point until;
};

// blocked(now): every address that is blocked now, by address.
std::vector<Block>
blocked(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// lift(address): forgets the address's failures, so it may try again at once; false when it had
// none to forget.
bool lift(const std::string &address);

} // namespace varnik::signin_throttle
