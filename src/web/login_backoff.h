#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrin::web {

// How long the clients of one address wait after failed logins, so that
// guessing the password gets slow without costing the server a thread per
// guess: the caller holds the waiting connections on a timer.
//
// After n failed logins an address waits PauseAfter(n) per attempt: 3 s for
// the first three, then twice as long with each failure, up to 30 s. The
// failed attempt's own reply goes out after that pause, and the address's
// connections are let in one per pause, the first when the pause of the last
// failure has passed. A passed login, or a quiet half hour, forgets the
// address. An IPv6 address counts by its first 64 bits (one network), an
// IPv4-mapped one as IPv4. Safe to call from any thread.
class LoginBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  // The pause of each attempt after `failures` failed logins; 0 for none.
  static Duration PauseAfter(int failures);

  // Addresses remembered at once; beyond, the one quiet the longest goes.
  static constexpr size_t kMaxAddresses = 10000;
  // A connection that would have to wait longer than this is refused instead.
  static constexpr Duration kMaxWait{60000};
  // An address without a failed login for this long is forgotten.
  static constexpr Duration kForgetAfter{30 * 60 * 1000};

  // What becomes of a new connection.
  struct Admission {
    enum Kind { kNow, kWait, kRefuse } kind = kNow;
    Duration wait{0};  // with kWait
  };

  // A new connection from `address` at `now`. kWait reserves its turn: the
  // next connection of the address waits one pause longer.
  Admission Admit(std::string_view address, Clock::time_point now = Clock::now());

  // A failed login from `address` at `now`; returns the pause before its
  // reply (PauseAfter of the new count).
  Duration Failed(std::string_view address, Clock::time_point now = Clock::now());

  // A passed login from `address`: its failures are forgotten.
  void Passed(std::string_view address);

  // Addresses remembered now.
  size_t size() const;

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point next_turn{};     // when the next connection may go in
    Clock::time_point last_failure{};  // for forgetting
  };

  // The key of `address`: its bytes, IPv6 cut to 64 bits; the text itself
  // when it is no address.
  static std::string KeyOf(std::string_view address);
  // True when `entry` has had no failure for kForgetAfter and no turn ahead.
  static bool Forgotten(const Entry& entry, Clock::time_point now);
  // Before a new address is added: forgets what may be, then the quietest.
  void MakeRoom(Clock::time_point now);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace kestrin::web
