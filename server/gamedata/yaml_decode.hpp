#pragma once
// Strict decoding of YAML nodes into the content records.
//
// yaml-cpp builds the node tree; these routines turn it into typed values with
// the rules the content relies on: a mapping key that names no field is an
// error, integers must fit their exact width (a negative number never goes
// into an unsigned field), optional fields stay absent (distinct from zero),
// a quoted scalar is always a string, and merge keys (`<<`, which yaml-cpp 0.7
// leaves as an ordinary key) are resolved here. Every error names the line of
// the offending node.
//
// A record type takes part by a `describe(v, record)` function found by
// argument-dependent look-up, which calls v("key", record.Field) per field in
// file order (and v.inlined(part) for a part whose keys sit in the same mapping).
#include "task/error.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qv {

class sharedText;
struct ItemStats;

// The 1-based line of a node (0 when the node has no position).
int yamlLine(const YAML::Node& n);
// Whether a scalar was written quoted (or tagged !!str): such a scalar is a
// string even when it looks like a number.
bool yamlQuoted(const YAML::Node& n);
// Whether a node is null: absent, `~`, `null` or empty (unquoted).
bool yamlNull(const YAML::Node& n);

// One key/value pair of a mapping after merge keys were resolved.
struct yamlEntry {
  YAML::Node key;
  YAML::Node value;
};

// The pairs of a mapping in file order with `<<` merge keys resolved: explicit
// keys win over merged ones, and of several merged mappings the earlier wins.
// A key written twice in one mapping is an error.
result<std::vector<yamlEntry>> yamlMappingEntries(const YAML::Node& n);

// Scalars.
error decodeValue(const YAML::Node& n, bool& out);
error decodeValue(const YAML::Node& n, float& out);
error decodeValue(const YAML::Node& n, double& out);
error decodeValue(const YAML::Node& n, std::string& out);
// The content's own value types (gamedata/types.hpp, gamedata/item_stats.hpp),
// kept here so that the records' headers need no yaml-cpp.
error decodeValue(const YAML::Node& n, sharedText& out);
error decodeValue(const YAML::Node& n, ItemStats& out);
error decodeInteger(const YAML::Node& n, bool isSigned, int bits, std::int64_t& signedOut, std::uint64_t& unsignedOut);

template <typename T>
requires std::integral<T> &&(!std::same_as<T, bool>)error decodeValue(const YAML::Node& n, T& out) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  if (error e = decodeInteger(n, std::is_signed_v<T>, int(sizeof(T) * 8), s, u)) return e;
  out = std::is_signed_v<T> ? T(s) : T(u);
  return {};
}

class yamlRecordDecoder;

template <typename T>
concept yamlRecord = requires(yamlRecordDecoder& v, T& r) {
  describe(v, r);
};

template <typename T>
error decodeValue(const YAML::Node& n, std::optional<T>& out);
template <typename T>
error decodeValue(const YAML::Node& n, std::vector<T>& out);
template <typename T, std::size_t N>
error decodeValue(const YAML::Node& n, std::array<T, N>& out);
template <typename K, typename V, typename C>
error decodeValue(const YAML::Node& n, std::map<K, V, C>& out);
template <yamlRecord T>
error decodeValue(const YAML::Node& n, T& out);

// The text of a key for messages.
std::string yamlKeyText(const YAML::Node& key);
// "line %d: cannot decode <what> into <type>".
error yamlTypeError(const YAML::Node& n, std::string_view type);

// Decodes the fields of one record from the entries of a mapping.
class yamlRecordDecoder {
 public:
  explicit yamlRecordDecoder(std::vector<yamlEntry> entries);

  template <typename F>
  yamlRecordDecoder& operator()(std::string_view key, F& field) {
    if (err_) return *this;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!used_[i] && names_[i] == key) {
        used_[i] = true;
        err_ = decodeValue(entries_[i].value, field);
        break;
      }
    }
    return *this;
  }

  // A part whose fields sit in the same mapping as the record's own.
  template <typename R>
  yamlRecordDecoder& inlined(R& part) {
    describe(*this, part);
    return *this;
  }

  // The first decoding error, or an error naming the first key that no field
  // took.
  error finish() const;

 private:
  std::vector<yamlEntry> entries_;
  std::vector<std::string> names_;
  std::vector<bool> used_;
  error err_;
};

template <yamlRecord T>
error decodeValue(const YAML::Node& n, T& out) {
  if (yamlNull(n)) return {};
  if (!n.IsMap()) return yamlTypeError(n, "a mapping");
  auto entries = yamlMappingEntries(n);
  if (!entries) return entries.error();
  yamlRecordDecoder v(std::move(*entries));
  describe(v, out);
  return v.finish();
}

template <typename T>
error decodeValue(const YAML::Node& n, std::optional<T>& out) {
  if (yamlNull(n)) {
    out.reset();
    return {};
  }
  T value{};
  if (error e = decodeValue(n, value)) return e;
  out = std::move(value);
  return {};
}

template <typename T>
error decodeValue(const YAML::Node& n, std::vector<T>& out) {
  out.clear();
  if (yamlNull(n)) return {};
  if (!n.IsSequence()) return yamlTypeError(n, "a sequence");
  out.reserve(n.size());
  for (const auto& element : n) {
    T value{};
    if (error e = decodeValue(element, value)) return e;
    out.push_back(std::move(value));
  }
  return {};
}

error yamlArrayLengthError(const YAML::Node& n, std::size_t want);

template <typename T, std::size_t N>
error decodeValue(const YAML::Node& n, std::array<T, N>& out) {
  out = {};
  if (yamlNull(n)) return {};
  if (!n.IsSequence()) return yamlTypeError(n, "a sequence");
  if (n.size() != N) return yamlArrayLengthError(n, N);
  std::size_t i = 0;
  for (const auto& element : n) {
    if (error e = decodeValue(element, out[i++])) return e;
  }
  return {};
}

error yamlDuplicateKeyError(const YAML::Node& key);

template <typename K, typename V, typename C>
error decodeValue(const YAML::Node& n, std::map<K, V, C>& out) {
  out.clear();
  if (yamlNull(n)) return {};
  if (!n.IsMap()) return yamlTypeError(n, "a mapping");
  auto entries = yamlMappingEntries(n);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    K key{};
    if (error e = decodeValue(entry.key, key)) return e;
    V value{};
    if (error e = decodeValue(entry.value, value)) return e;
    if (!out.try_emplace(std::move(key), std::move(value)).second) return yamlDuplicateKeyError(entry.key);
  }
  return {};
}

// Parses the first YAML document of `text`; later documents are not read.
// A text without any document (empty, or comments only) is an error.
result<YAML::Node> parseFirstYAMLDocument(std::string_view text);
// Parses every document of a stream, in order, up to its end.
result<std::vector<YAML::Node>> parseYAMLDocuments(std::string_view text);

// Decodes the first document of `text` into `out`, strictly; later
// documents are not read (the content tables' rule).
template <typename T>
error decodeFirstYAMLDocument(std::string_view text, T& out) {
  auto doc = parseFirstYAMLDocument(text);
  if (!doc) return doc.error();
  return decodeValue(*doc, out);
}

// Succeeds when the first document of `text` is its only one: anything after
// it, a second document or input that does not parse, fails with "expected
// one YAML document".
error checkSingleYAMLDocument(std::string_view text);

// Decodes `text`, which must hold exactly one document, into `out`,
// strictly: no document at all ("end of input"), a syntax, type or unknown
// key error in it, or anything after it fails.
template <typename T>
error decodeYAML(std::string_view text, T& out) {
  if (error e = decodeFirstYAMLDocument(text, out)) return e;
  return checkSingleYAMLDocument(text);
}

}  // namespace qv
