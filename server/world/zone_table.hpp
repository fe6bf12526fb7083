#pragma once
// A zone's table of characters or of clients: an ordered map that counts the
// changes to its set of entries. A memo that keeps where an entry's value
// lives (the fan-out's per-viewer memo in `server::deliveries`) is good while
// the count stays: no entry was added or removed, so every node it points at
// is still there. Replacing a value in place (through an iterator too) is not
// counted and needs not be: such a memo reads the value where it lives. Zone
// task only.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <type_traits>
#include <utility>

namespace qv {

template <typename K, typename V>
class zoneTable : public std::map<K, V> {
  using base = std::map<K, V>;

 public:
  using typename base::value_type;

  zoneTable() = default;
  zoneTable(const zoneTable&) = default;
  zoneTable(zoneTable&&) noexcept = default;
  zoneTable& operator=(const zoneTable& o) {
    base::operator=(o);
    ++revision_;
    return *this;
  }
  zoneTable& operator=(zoneTable&& o) noexcept {
    base::operator=(std::move(o));
    ++revision_;
    return *this;
  }
  zoneTable& operator=(std::initializer_list<value_type> entries) {
    base::operator=(entries);
    ++revision_;
    return *this;
  }

  // Changes whenever an entry is added or removed; never 0.
  std::uint64_t revision() const { return revision_; }

  V& operator[](const K& key) {
    return counted([&]() -> V& { return base::operator[](key); });
  }
  V& operator[](K&& key) {
    return counted([&]() -> V& { return base::operator[](std::move(key)); });
  }
  auto insert(const value_type& entry) {
    return counted([&] { return base::insert(entry); });
  }
  auto insert(value_type&& entry) {
    return counted([&] { return base::insert(std::move(entry)); });
  }
  void insert(std::initializer_list<value_type> entries) {
    counted([&] { base::insert(entries); });
  }
  template <typename... A>
  auto insert(A&&... a) {
    return counted([&] { return base::insert(std::forward<A>(a)...); });
  }
  template <typename... A>
  auto insert_or_assign(A&&... a) {
    return counted([&] { return base::insert_or_assign(std::forward<A>(a)...); });
  }
  template <typename... A>
  auto emplace(A&&... a) {
    return counted([&] { return base::emplace(std::forward<A>(a)...); });
  }
  template <typename... A>
  auto emplace_hint(A&&... a) {
    return counted([&] { return base::emplace_hint(std::forward<A>(a)...); });
  }
  template <typename... A>
  auto try_emplace(A&&... a) {
    return counted([&] { return base::try_emplace(std::forward<A>(a)...); });
  }
  template <typename... A>
  auto erase(A&&... a) {
    return counted([&] { return base::erase(std::forward<A>(a)...); });
  }
  template <typename... A>
  auto extract(A&&... a) {
    return counted([&] { return base::extract(std::forward<A>(a)...); });
  }
  template <typename... A>
  void merge(A&&... a) {
    counted([&] { base::merge(std::forward<A>(a)...); });
  }
  void clear() {
    counted([&] { base::clear(); });
  }
  void swap(zoneTable& o) noexcept {
    base::swap(o);
    ++revision_;
    ++o.revision_;
  }

 private:
  // Runs `change`, counting it when the number of entries moved (no single
  // call adds one entry and removes another).
  template <typename F>
  decltype(auto) counted(F&& change) {
    const auto before = base::size();
    if constexpr (std::is_void_v<decltype(change())>) {
      change();
      if (base::size() != before) ++revision_;
    } else {
      decltype(auto) result = change();
      if (base::size() != before) ++revision_;
      return result;
    }
  }
  std::uint64_t revision_ = 1;
};

}  // namespace qv
