#pragma once
// Writing content records back as YAML, in the form the strict decoder
// reads: keys in the record's own field order, absent optional fields left
// out, every text double-quoted (so that a name such as "true" or "12"
// reads back as the same text) and item stats as [name, value] pairs.
//
// A record takes part through the same `describe(v, record)` function that
// the decoder uses.
#include "gamedata/yaml_decode.hpp"
#include "task/error.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace qv {

class yamlRecordEncoder;

// Scalars and the content's own value types.
void encodeValue(YAML::Emitter& out, bool v);
void encodeValue(YAML::Emitter& out, float v);
void encodeValue(YAML::Emitter& out, double v);
void encodeValue(YAML::Emitter& out, const std::string& v);
void encodeValue(YAML::Emitter& out, const sharedText& v);
// Fails when a stat cannot be written.
error encodeValue(YAML::Emitter& out, const ItemStats& v);

template <typename T>
requires std::integral<T> &&(!std::same_as<T, bool>)void encodeValue(YAML::Emitter& out, T v) {
  // Widened, so that 8-bit values are written as numbers, not characters.
  if constexpr (std::is_signed_v<T>) {
    out << static_cast<long long>(v);
  } else {
    out << static_cast<unsigned long long>(v);
  }
}

template <typename T>
error encodeAny(YAML::Emitter& out, const T& v);

// Writes one record's fields as the pairs of the mapping already open.
class yamlRecordEncoder {
 public:
  explicit yamlRecordEncoder(YAML::Emitter& out) : out_(&out) {}

  template <typename F>
  yamlRecordEncoder& operator()(std::string_view key, F& field) {
    if (err_) return *this;
    if constexpr (requires { field.has_value(); }) {
      if (!field.has_value()) return *this;
    }
    *out_ << YAML::Key << std::string(key) << YAML::Value;
    err_ = encodeAny(*out_, field);
    return *this;
  }

  template <typename R>
  yamlRecordEncoder& inlined(R& part) {
    describe(*this, part);
    return *this;
  }

  error finish() const { return err_; }

 private:
  YAML::Emitter* out_;
  error err_;
};

template <typename T>
error encodeAny(YAML::Emitter& out, const T& v) {
  if constexpr (requires { v.has_value(); }) {
    if (!v.has_value()) {
      out << YAML::Null;
      return {};
    }
    return encodeAny(out, *v);
  } else if constexpr (std::same_as<T, ItemStats>) {
    return encodeValue(out, v);
  } else if constexpr (requires { encodeValue(out, v); }) {
    encodeValue(out, v);
    return {};
  } else if constexpr (requires { v.begin()->first; }) {
    out << YAML::BeginMap;
    for (const auto& [key, value] : v) {
      out << YAML::Key;
      if (error e = encodeAny(out, key)) return e;
      out << YAML::Value;
      if (error e = encodeAny(out, value)) return e;
    }
    out << YAML::EndMap;
    return {};
  } else if constexpr (requires {
                         v.begin();
                         v.size();
                       }) {
    // Numbers and pairs of numbers on one line; records one per item.
    using element = std::remove_cvref_t<decltype(*v.begin())>;
    if constexpr (std::is_arithmetic_v<element>) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const auto& element : v) {
      if (error e = encodeAny(out, element)) return e;
    }
    out << YAML::EndSeq;
    return {};
  } else {
    // A record: describe wants a mutable record, so a copy is described.
    T copy = v;
    out << YAML::BeginMap;
    yamlRecordEncoder fields(out);
    describe(fields, copy);
    out << YAML::EndMap;
    return fields.finish();
  }
}

// The YAML text of a record (or any value the decoder reads), ending in a
// line break; an error when the emitter refuses it (for instance a text that
// is not valid UTF-8).
template <typename T>
result<std::string> encodeYAML(const T& value) {
  try {
    YAML::Emitter out;
    if (error e = encodeAny(out, value)) return fail(e);
    if (!out.good()) return fail(errorf("yaml: {}", out.GetLastError()));
    std::string text(out.c_str(), out.size());
    text += '\n';
    return text;
  } catch (const YAML::Exception& ex) {
    return fail(errorf("yaml: {}", ex.msg));
  }
}

}  // namespace qv
