/*
 * Turns YAML text into yaml-cpp nodes, and nodes into typed values, reporting problems as error
 * values that carry a line where one is known. The parse functions catch yaml-cpp's exceptions at
 * this boundary. For a record, yamlMappingEntries flattens a mapping and its merge keys into one
 * list, yamlRecordDecoder hands those entries to the fields that ask for them, and finish() must
 * come last, since only it reports a failed field or a leftover key. The scalar decoders share one
 * convention: a node's tag tells whether text was unquoted, quoted or explicitly tagged, and null
 * yields a zero value without an error.
 */
#include "gamedata/yaml_decode.hpp"

#include "gamedata/item_stats.hpp"
#include "gamedata/types.hpp"
#include "task/text.hpp"

#include <yaml-cpp/eventhandler.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <spanstream>
#include <unordered_set>

namespace qv {

namespace {

const std::string strTag = "tag:yaml.org,2002:str";
const std::string intTag = "tag:yaml.org,2002:int";
const std::string floatTag = "tag:yaml.org,2002:float";
const std::string boolTag = "tag:yaml.org,2002:bool";
const std::string nullTag = "tag:yaml.org,2002:null";
const std::string mergeTag = "tag:yaml.org,2002:merge";

// yaml-cpp tags an unquoted, untagged scalar "?" and a quoted one "!". Only the former may be read
// as a number, bool, null or merge key without an explicit tag.
bool plain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

std::string kindText(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Null:
      return "null";
    default:
      break;
  }
  // What is left is treated as a scalar. Its text is cut to 40 bytes so that a long value does not
  // swamp the message.
  std::string s = n.Scalar();
  if (s.size() > 40) s = s.substr(0, 40) + "...";
  return quote(s);
}

// A quoted "<<" carries the tag "!", so it stays an ordinary key.
bool isMergeKey(const YAML::Node& key) {
  if (!key.IsScalar() || key.Scalar() != "<<") return false;
  return plain(key) || key.Tag() == mergeTag;
}

// Appends the entries of a merged mapping (or of each mapping of a merged
// sequence) that no earlier entry already set.
error addMerged(const YAML::Node& source, const YAML::Node& key, std::vector<yamlEntry>& out,
                std::unordered_set<std::string>& seen, int depth);

// Depth-first walk that fills out. The set seen is shared by the whole walk and decides which
// mapping wins, while own covers just this mapping and catches a key written twice in it. With
// base {a: 1, b: 2}, the mapping {<<: *base, a: 3} yields a: 3, then b: 2; merged entries follow
// the explicit ones even when "<<" is written first.
error addEntries(const YAML::Node& n, std::vector<yamlEntry>& out, std::unordered_set<std::string>& seen, bool merged,
                 int depth) {
  // Bounds the recursion: a mapping that merges itself through an alias would otherwise never end.
  if (depth > 64) return errorf("line {}: merge keys nested too deeply", yamlLine(n));
  // Explicit keys of this mapping first, then its merges, so that explicit
  // keys win.
  std::unordered_set<std::string> own;
  std::vector<std::pair<YAML::Node, YAML::Node>> merges;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key = it->first;
    if (isMergeKey(key)) {
      // Held back until the loop ends, because seen must already contain every explicit scalar key
      // of this mapping before a merged one is tried.
      merges.emplace_back(key, it->second);
      continue;
    }
    // Keys are compared by text alone, so 1 and "1" clash. Sequence and mapping keys skip both
    // checks and are always kept.
    std::string text = key.IsScalar() ? key.Scalar() : std::string();
    if (key.IsScalar() && !own.insert(text).second) return yamlDuplicateKeyError(key);
    if (key.IsScalar() && !seen.insert(text).second) {
      if (merged) continue;  // an earlier mapping already set it
    }
    out.push_back({key, it->second});
  }
  for (const auto& [key, value] : merges) {
    if (error e = addMerged(value, key, out, seen, depth + 1)) return e;
  }
  return {};
}

// Elements of a sequence are added in order against the same seen set, which is what makes the
// earlier mapping win. A null source is an error, not an empty merge.
error addMerged(const YAML::Node& source, const YAML::Node& key, std::vector<yamlEntry>& out,
                std::unordered_set<std::string>& seen, int depth) {
  if (source.IsMap()) return addEntries(source, out, seen, true, depth);
  if (source.IsSequence()) {
    for (const auto& element : source) {
      if (!element.IsMap()) {
        return errorf("line {}: merge key {} needs mappings, not {}", yamlLine(element), yamlKeyText(key),
                      kindText(element));
      }
      if (error e = addEntries(element, out, seen, true, depth)) return e;
    }
    return {};
  }
  return errorf("line {}: merge key {} needs a mapping or a sequence of mappings, not {}", yamlLine(source),
                yamlKeyText(key), kindText(source));
}

bool isNullScalar(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

}  // namespace

int yamlLine(const YAML::Node& n) {
  YAML::Mark m = n.Mark();
  if (m.is_null()) return 0;
  // yaml-cpp counts lines from zero, which leaves 0 free to mean "no position".
  return m.line + 1;
}

bool yamlQuoted(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == strTag; }

// A quoted "" or "null" is not null, since its tag is not plain. An explicit !!null tag makes any
// scalar null, whatever its text.
bool yamlNull(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return true;
  if (!n.IsScalar()) return false;
  if (n.Tag() == nullTag) return true;
  return plain(n) && isNullScalar(n.Scalar());
}

std::string yamlKeyText(const YAML::Node& key) {
  if (key.IsScalar()) return quote(key.Scalar());
  return kindText(key);
}

error yamlTypeError(const YAML::Node& n, std::string_view type) {
  return errorf("line {}: cannot decode {} as {}", yamlLine(n), kindText(n), type);
}

error yamlArrayLengthError(const YAML::Node& n, std::size_t want) {
  return errorf("line {}: want {} elements but got {}", yamlLine(n), want, n.size());
}

error yamlDuplicateKeyError(const YAML::Node& key) {
  return errorf("line {}: mapping key {} already defined", yamlLine(key), yamlKeyText(key));
}

result<std::vector<yamlEntry>> yamlMappingEntries(const YAML::Node& n) {
  std::vector<yamlEntry> out;
  out.reserve(n.size());
  std::unordered_set<std::string> seen;
  if (error e = addEntries(n, out, seen, false, 0)) return fail(e);
  return out;
}

// names_ and used_ run parallel to entries_, index for index. A key that is not a scalar gets an
// empty name, so no named field matches it and finish() reports it.
yamlRecordDecoder::yamlRecordDecoder(std::vector<yamlEntry> entries) : entries_(std::move(entries)) {
  names_.reserve(entries_.size());
  for (const auto& e : entries_) names_.push_back(e.key.IsScalar() ? e.key.Scalar() : std::string());
  used_.assign(entries_.size(), false);
}

error yamlRecordDecoder::finish() const {
  // Must be checked first: after an error the decoder stops taking fields, so the remaining
  // entries would wrongly look unknown.
  if (err_) return err_;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!used_[i]) return errorf("line {}: unknown key {}", yamlLine(entries_[i].key), yamlKeyText(entries_[i].key));
  }
  return {};
}

// Quoted "true" is a type error, as are words such as yes and on.
error decodeValue(const YAML::Node& n, bool& out) {
  out = false;
  if (yamlNull(n)) return {};
  if (n.IsScalar() && (plain(n) || n.Tag() == boolTag)) {
    const std::string& s = n.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      out = true;
      return {};
    }
    if (s == "false" || s == "False" || s == "FALSE") return {};
  }
  return yamlTypeError(n, "a bool");
}

// Parses sign and magnitude separately, then checks the range for the given width, which must be 1
// to 64. Only the output matching isSigned is set; the other stays 0.
error decodeInteger(const YAML::Node& n, bool isSigned, int bits, std::int64_t& signedOut, std::uint64_t& unsignedOut) {
  signedOut = 0;
  unsignedOut = 0;
  if (yamlNull(n)) return {};
  std::string type = fmt::format("{} {}-bit integer", isSigned ? "a signed" : "an unsigned", bits);
  if (!n.IsScalar() || !(plain(n) || n.Tag() == intTag)) return yamlTypeError(n, type);
  std::string_view s = n.Scalar();
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so -0x10 reads as -16. A leading zero alone does not mean octal: 010
  // is ten. A bare 0x keeps base 10 and fails at the x.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Rejects a lone sign, trailing characters as in 12ab, and a second sign, which from_chars does
  // not accept for an unsigned type.
  if (s.empty() || end != s.data() + s.size()) return yamlTypeError(n, type);
  // On overflow from_chars still consumes all the digits, so the check above does not notice it.
  if (ec == std::errc::result_out_of_range) return yamlTypeError(n, type);
  if (isSigned) {
    std::uint64_t limit = std::uint64_t(1) << (bits - 1);  // magnitude of the minimum
    // For 8 bits the limit is 128: -128 passes, while 128 and -129 fail.
    if (negative ? magnitude > limit : magnitude >= limit) return yamlTypeError(n, type);
    // Negating as unsigned keeps the 64-bit minimum, whose magnitude does not fit in int64_t, free
    // of signed overflow.
    signedOut = negative ? std::int64_t(0 - magnitude) : std::int64_t(magnitude);
    return {};
  }
  if (negative && magnitude != 0) return yamlTypeError(n, type);
  // Shifting a 64-bit value by 64 is undefined, so the full width skips this test; there
  // from_chars has already caught overflow. For 8 bits, 255 passes and 256 fails.
  if (bits < 64 && magnitude >= (std::uint64_t(1) << bits)) return yamlTypeError(n, type);
  unsignedOut = magnitude;
  return {};
}

namespace {

// Integer text and the !!int tag are accepted too. On error out stays 0, because it is assigned
// only once a value has passed.
error decodeFloating(const YAML::Node& n, double& out, bool single) {
  out = 0;
  if (yamlNull(n)) return {};
  std::string_view type = single ? "a 32-bit float" : "a 64-bit float";
  if (!n.IsScalar() || !(plain(n) || n.Tag() == floatTag || n.Tag() == intTag)) return yamlTypeError(n, type);
  const std::string& s = n.Scalar();
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    out = std::numeric_limits<double>::infinity();
    return {};
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return {};
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  // Digits, one optional point and an optional exponent; no hex floats, no
  // "inf" or "nan" words (strtod would take them).
  bool digits = false;
  // The scan must end exactly at the end of the text with a digit seen in the mantissa: "1.", ".5"
  // and "2e-3" pass, "." and "1e" fail.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  }
  if (digits && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    bool expDigits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, expDigits = true;
    if (!expDigits) digits = false;
  }
  if (!digits || i != s.size()) return yamlTypeError(n, type);
  // strtod sets errno on a range error but never clears it, so an old ERANGE could be mistaken for
  // a new one.
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  // ERANGE also signals underflow; requiring infinity rejects 1e999 but lets 1e-999 through as a
  // tiny value or zero.
  if (errno == ERANGE && std::isinf(v)) return yamlTypeError(n, type);
  // Checked while still a double, before the caller narrows it: 1e39 is refused, but an explicit
  // .inf stays allowed.
  if (single && std::isfinite(v) && std::fabs(v) > double(std::numeric_limits<float>::max())) {
    return yamlTypeError(n, type);
  }
  out = v;
  return {};
}

}  // namespace

error decodeValue(const YAML::Node& n, float& out) {
  double v = 0;
  error e = decodeFloating(n, v, true);
  out = float(v);
  return e;
}

error decodeValue(const YAML::Node& n, double& out) { return decodeFloating(n, out, false); }

// Any scalar is taken as written, whatever its tag, so an unquoted 12 becomes "12". Unquoted null
// gives an empty string.
error decodeValue(const YAML::Node& n, std::string& out) {
  out.clear();
  if (yamlNull(n)) return {};
  if (!n.IsScalar()) return yamlTypeError(n, "a string");
  out = n.Scalar();
  return {};
}

error decodeValue(const YAML::Node& n, sharedText& out) {
  std::string s;
  // On failure out keeps its old value, unlike the string overload, which clears it first.
  if (error e = decodeValue(n, s)) return e;
  out = sharedText(std::move(s));
  return {};
}

error decodeValue(const YAML::Node& n, ItemStats& out) { return out.UnmarshalYAML(n); }

namespace {

error parseError(const YAML::Exception& ex) {
  if (ex.mark.is_null()) return errorf("{}", ex.msg);
  return errorf("line {}, column {}: {}", ex.mark.line + 1, ex.mark.column + 1, ex.msg);
}

}  // namespace

result<YAML::Node> parseFirstYAMLDocument(std::string_view text) {
  try {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    YAML::Node doc = YAML::Load(in);
    // yaml-cpp hands back a node without a position when the stream held no
    // document at all.
    if (doc.Mark().is_null()) return fail(errorf("end of input: no YAML document"));
    return doc;
  } catch (const YAML::Exception& ex) {
    // This handler must precede the std::exception one, its base class, or the line and column
    // would be lost.
    return fail(parseError(ex));
  } catch (const std::exception& ex) {
    return fail(errorf("{}", ex.what()));
  }
}

namespace {

// Notes where each document of a stream starts. yaml-cpp 0.7 can fail to
// move past some malformed input and then hands out the same empty document
// for ever, so a stream is read only once every document is seen to start
// further on than the one before.
struct documentStarts final : YAML::EventHandler {
  std::vector<YAML::Mark> starts;
  void OnDocumentStart(const YAML::Mark& m) override { starts.push_back(m); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Parses the whole stream without building nodes, comparing each start offset with the previous
// one. Syntax errors leave as exceptions, so callers need a try block.
error checkDocumentsAdvance(std::string_view text) {
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  YAML::Parser parser(in);
  documentStarts starts;
  while (parser.HandleNextDocument(starts)) {
    const auto& s = starts.starts;
    if (s.size() >= 2 && s.back().pos <= s[s.size() - 2].pos) {
      return errorf("line {}: malformed YAML document", s.back().line + 1);
    }
  }
  return {};
}

// Reads events without keeping any: enough to find where documents end.
struct ignoredEvents final : YAML::EventHandler {
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

error checkSingleYAMLDocument(std::string_view text) {
  const error several("expected one YAML document");
  try {
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    YAML::Parser parser(in);
    ignoredEvents ignored;
    // The first call reads the document already decoded; a second that
    // finds another is the failure. Two calls at most, so input the parser
    // cannot move past cannot keep this reading.
    if (!parser.HandleNextDocument(ignored)) return several;
    // Reading on also parses what follows the first document, so a syntax error there throws and
    // ends in the same message.
    if (parser.HandleNextDocument(ignored)) return several;
    return {};
  } catch (const std::exception&) {
    return several;
  }
}

result<std::vector<YAML::Node>> parseYAMLDocuments(std::string_view text) {
  try {
    // Has to run before LoadAll, which collects documents until the parser reports none and would
    // not stop on a stuck stream. Text without a document passes both and gives an empty vector.
    if (error err = checkDocumentsAdvance(text)) return fail(err);
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    return YAML::LoadAll(in);
  } catch (const YAML::Exception& ex) {
    return fail(parseError(ex));
  } catch (const std::exception& ex) {
    return fail(errorf("{}", ex.what()));
  }
}

}  // namespace qv
