#pragma once
// The cap on distinct player characters in the world at once. It counts
// characters, not connections: several connections of one character count
// once. Shared by every zone and HTTP request; absent means no limit.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace qv {

struct worldClient;

struct playerLimit {
  std::mutex mutex;
  std::int64_t maximum = 0;
  // The admitted connections of each admitted character; a character is a key
  // only while its set is not empty.
  std::map<std::uint32_t, std::set<const worldClient*>> clients;

  explicit playerLimit(std::int64_t max) : maximum(max) {}
};

// Admits a connection of `characterID`: always when the character already has
// one, otherwise only while fewer than `maximum` characters are admitted.
// Without a limit: true.
bool admit(playerLimit* limit, std::uint32_t characterID, const worldClient* client);
// Releases a connection; its character goes once its last connection went.
void release(playerLimit* limit, std::uint32_t characterID, const worldClient* client);
// Whether `characterID` (0: a character not admitted yet) could not be
// admitted now. Without a limit: false.
bool full(playerLimit* limit, std::uint32_t characterID);

inline bool admit(const std::shared_ptr<playerLimit>& l, std::uint32_t id, const worldClient* c) {
  return admit(l.get(), id, c);
}
inline void release(const std::shared_ptr<playerLimit>& l, std::uint32_t id, const worldClient* c) {
  release(l.get(), id, c);
}
inline bool full(const std::shared_ptr<playerLimit>& l, std::uint32_t id) { return full(l.get(), id); }

}  // namespace qv
