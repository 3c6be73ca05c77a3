/*
 * Keeps a failure record per address key in a map. Failed raises the count and pushes next_turn
 * out by the new pause. Admit lets a connection in when next_turn has passed, or else hands it the
 * next slot and moves next_turn one pause later. Passed drops the record. Stale records are
 * dropped lazily, on lookup or when the map is full, and every public method takes the one mutex.
 */
#include "web/login_backoff.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/socket.h"

namespace kestrin::web {
namespace {

constexpr LoginBackoff::Duration kFirstPause{3000};
constexpr LoginBackoff::Duration kLongestPause{30000};
// Failures that keep the first pause before it starts to grow.
constexpr int kFailuresAtFirstPause = 3;
constexpr size_t kIpv6NetworkBytes = 8;

}  // namespace

LoginBackoff::Duration LoginBackoff::PauseAfter(int failures) {
  if (failures <= 0) return Duration{0};
  Duration pause = kFirstPause;
  // Failures 1 to 3 keep 3000 ms; 4 gives 6000, 5 gives 12000, 6 gives 24000, and 7 reaches 48000,
  // which is capped to 30000. The loop stops once the cap is reached, so a huge count does not
  // keep doubling.
  for (int n = kFailuresAtFirstPause; n < failures && pause < kLongestPause; ++n) pause *= 2;
  return std::min(pause, kLongestPause);
}

std::string LoginBackoff::KeyOf(std::string_view address) {
  std::optional<std::vector<uint8_t>> bytes = platform::AddressBytes(address);
  // Text that does not parse as an address is its own key, so it still gets a record.
  if (!bytes) return std::string(address);
  // Any key longer than four bytes is cut to its first eight, so all hosts of one 64-bit IPv6
  // network share an entry.
  if (bytes->size() > 4) bytes->resize(kIpv6NetworkBytes);
  return std::string(bytes->begin(), bytes->end());
}

LoginBackoff::Admission LoginBackoff::Admit(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(KeyOf(address));
  if (it == entries_.end()) return {};
  if (Forgotten(it->second, now)) {
    entries_.erase(it);
    return {};
  }
  Entry& entry = it->second;
  const Duration pause = PauseAfter(entry.failures);
  // A connection at or after its turn goes in now and moves the following turn one pause ahead.
  if (now >= entry.next_turn) {
    entry.next_turn = now + pause;
    return {};
  }
  // Rounded up to whole milliseconds so the timer never releases early; a connection past kMaxWait
  // is refused and reserves no turn.
  const auto wait = std::chrono::ceil<Duration>(entry.next_turn - now);
  if (wait > kMaxWait) return {Admission::kRefuse, Duration{0}};
  // Each waiting connection pushes the turn a pause further: with a 3000 ms pause and the turn
  // 1000 ms away, three connections wait 1000, 4000 and 7000 ms.
  entry.next_turn += pause;
  return {Admission::kWait, wait};
}

LoginBackoff::Duration LoginBackoff::Failed(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::string key = KeyOf(address);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    MakeRoom(now);
    it = entries_.emplace(std::move(key), Entry{}).first;
  }
  Entry& entry = it->second;
  // A forgotten record restarts from zero failures instead of continuing the old count.
  if (Forgotten(entry, now)) entry = Entry{};
  ++entry.failures;
  entry.last_failure = now;
  const Duration pause = PauseAfter(entry.failures);
  // max keeps turns already reserved by waiting connections instead of pulling next_turn back.
  entry.next_turn = std::max(entry.next_turn, now + pause);
  return pause;
}

void LoginBackoff::Passed(std::string_view address) {
  std::lock_guard lock(mutex_);
  if (!entries_.empty()) entries_.erase(KeyOf(address));
}

size_t LoginBackoff::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool LoginBackoff::Forgotten(const Entry& entry, Clock::time_point now) {
  // Both must hold: a record with a turn still ahead stays even after half an hour without
  // failures.
  return now - entry.last_failure >= kForgetAfter && now >= entry.next_turn;
}

void LoginBackoff::MakeRoom(Clock::time_point now) {
  if (entries_.size() < kMaxAddresses) return;
  // Drops every forgotten record first; only if the map is still full does the one with the oldest
  // last failure go.
  std::erase_if(entries_, [&](const auto& item) { return Forgotten(item.second, now); });
  if (entries_.size() < kMaxAddresses) return;
  auto quietest = std::min_element(
      entries_.begin(), entries_.end(),
      [](const auto& a, const auto& b) { return a.second.last_failure < b.second.last_failure; });
  entries_.erase(quietest);
}

}  // namespace kestrin::web
