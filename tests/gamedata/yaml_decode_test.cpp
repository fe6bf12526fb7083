/*
 * Pins down how strictly YAML text is decoded into C++ types and the exact wording of the errors.
 * Most tests pass short texts through decodeText into a plain value, a container or the small
 * struct inner, whose describe function ties keys to fields. They cover number ranges, duplicate
 * and unknown keys, absent and null values, merge keys, and the rule of one document per stream.
 * Error messages are compared whole, so changing the wording or the line counting in the decoder
 * breaks these tests.
 */
#include "gamedata/types.hpp"
#include "gamedata/yaml_decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// One field each of a narrow integer, an optional and a text, enough to show range errors, absence
// and merging.
struct inner {
  std::uint16_t A = 0;
  std::optional<std::uint32_t> B;
  std::string C;
};
// Names the accepted keys. Each call on v returns something that can be called again, which allows
// the chain. A key not listed here, such as "d" below, is refused.
template <typename V>
void describe(V& v, inner& r) {
  v("a", r.A)("b", r.B)("c", r.C);
}

template <typename T>
error decodeText(const std::string& text, T& out) {
  return decodeYAML(text, out);
}

TEST(YamlDecodeTest, IntegerWidthsAreExact) {
  struct row {
    std::string text;
    bool ok;
  };
  std::uint16_t u16 = 0;
  // A value must be written as a plain integer: quoted "5" is a text and 5.0 a float, though both
  // look like 5. "-0" passes because its value is 0, so the sign alone is no reason to refuse.
  for (const row& r : std::vector<row>{{"65535", true},
                                       {"65536", false},
                                       {"-1", false},
                                       {"0", true},
                                       {"\"5\"", false},
                                       {"5.0", false},
                                       {"x", false},
                                       {"-0", true}}) {
    EXPECT_EQ(decodeText(r.text, u16).ok(), r.ok) << r.text;
  }
  std::int16_t i16 = 0;
  EXPECT_TRUE(decodeText("-32768", i16).ok());
  EXPECT_EQ(i16, -32768);
  EXPECT_FALSE(decodeText("32768", i16).ok());
  EXPECT_FALSE(decodeText("-32769", i16).ok());
  std::uint64_t u64 = 0;
  EXPECT_TRUE(decodeText("18446744073709551615", u64).ok());
  EXPECT_FALSE(decodeText("18446744073709551616", u64).ok());
  std::uint8_t u8 = 0;
  EXPECT_FALSE(decodeText("256", u8).ok());
  error e = decodeText("\n\n-3", u16);
  EXPECT_EQ(e.message(), "line 3: cannot decode \"-3\" as an unsigned 16-bit integer");
  float f = 0;
  EXPECT_TRUE(decodeText("1.5", f).ok());
  // 1e40 lies beyond the largest float, about 3.4e38, and must be an error instead of becoming
  // infinity.
  EXPECT_FALSE(decodeText("1e40", f).ok());
  EXPECT_FALSE(decodeText("\"1.5\"", f).ok());
}

TEST(YamlDecodeTest, UnknownKeyNamesLineAndKey) {
  inner r;
  error e = decodeText("a: 1\nc: x\nd: 2\n", r);
  EXPECT_EQ(e.message(), "line 3: unknown key \"d\"");
  e = decodeText("a: 1\na: 2\n", r);
  EXPECT_EQ(e.message(), "line 2: mapping key \"a\" already defined");
  // Duplicates are found by decoded value, not by spelling: 1 and 01 are the same integer key. The
  // message quotes the second spelling.
  std::map<std::uint32_t, inner> m;
  e = decodeText("1: {a: 1}\n01: {a: 2}\n", m);
  EXPECT_EQ(e.message(), "line 2: mapping key \"01\" already defined");
}

TEST(YamlDecodeTest, OptionalFieldsStayAbsent) {
  inner r;
  ASSERT_TRUE(decodeText("a: 1\n", r).ok());
  EXPECT_FALSE(r.B.has_value());
  // A written 0 is different from an absent key: the optional then holds a value.
  ASSERT_TRUE(decodeText("a: 1\nb: 0\n", r).ok());
  ASSERT_TRUE(r.B.has_value());
  EXPECT_EQ(*r.B, 0u);
  // r still holds b = 0 from the decode before, so this shows that a null clears the field.
  ASSERT_TRUE(decodeText("b: ~\n", r).ok());
  EXPECT_FALSE(r.B.has_value());
}

TEST(YamlDecodeTest, MergeKeysAndAliases) {
  std::map<std::string, inner> m;
  std::string text =
      "base: &base {a: 1, b: 2, c: base}\n"
      "other: &other {c: other}\n"
      "x: {<<: *base, c: own}\n"
      "y:\n  <<: [*other, *base]\n"
      "z: *base\n";
  // The second decode in the message runs only when the assertion fails.
  ASSERT_TRUE(decodeText(text, m).ok()) << decodeText(text, m).message();
  EXPECT_EQ(m["x"].A, 1);
  EXPECT_EQ(m["x"].C, "own");    // explicit keys win
  EXPECT_EQ(m["y"].C, "other");  // the earlier merged mapping wins
  // other has no b, so y takes it from base, the second mapping in the list.
  EXPECT_EQ(*m["y"].B, 2u);
  EXPECT_EQ(m["z"].C, "base");
  // A merged key that is not a field is still refused.
  EXPECT_EQ(decodeText("b: &b {q: 1}\nx: {<<: *b}\n", m).message(), "line 1: unknown key \"q\"");
  // A quoted "<<" is an ordinary key.
  inner r;
  // Quoting turns off the merge, so the key reaches the field lookup and fails there.
  EXPECT_EQ(decodeText("\"<<\": {a: 1}\n", r).message(), "line 1: unknown key \"<<\"");
}

// A stream must hold exactly one document, which decodes completely.
TEST(YamlDecodeTest, OneDocumentExactly) {
  struct row {
    const char* name;
    std::string text;
    std::string message;  // empty: decodes
  };
  const row rows[] = {
      {"one document", "a: 1\nc: x\n", ""},
      {"explicit start and end", "---\na: 1\n...\n", ""},
      {"trailing comment", "a: 1\n# done\n", ""},
      {"empty stream", "", "end of input: no YAML document"},
      {"comments only", "# only a comment\n", "end of input: no YAML document"},
      {"two documents", "a: 1\n---\na: 2\n", "expected one YAML document"},
      {"empty second document", "a: 1\n---\n", "expected one YAML document"},
      {"malformed second document", "a: 1\n---\nnot: valid: [\n", "expected one YAML document"},
      {"unknown key", "a: 1\nz: 2\n", "line 2: unknown key \"z\""},
      {"unknown key before a second document", "z: 2\n---\na: 1\n", "line 1: unknown key \"z\""},
      {"wrong type", "a: [1]\n", "line 1: cannot decode a sequence as an unsigned 16-bit integer"},
  };
  // The rows also fix which error wins. A fault in the first document is reported ahead of a
  // second document, and a malformed second document counts as one document too many, not as a
  // syntax error.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh value per row, so that A can't be left over from an earlier one. Rows without a
    // message all contain a: 1.
    inner out;
    const error e = decodeText(r.text, out);
    EXPECT_EQ(e.message(), r.message);
    if (r.message.empty()) {
      EXPECT_EQ(out.A, 1);
    }
  }
}

TEST(YamlDecodeTest, DocumentsAndArrays) {
  inner r;
  auto docs = parseYAMLDocuments("a: 1\n---\na: 2\n---\na: 3\n");
  // Unlike decodeYAML, this function takes a stream of several documents.
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->size(), 3u);
  // Input the parser cannot move past is refused, not read as endless empty documents.
  auto stuck = parseYAMLDocuments(
      ",ecord_d_type: 1040005\nid: 3\nheader_wor_Lds: [51051, 0, 0,\x1a"
      "0]\nna$me: A progrm\n");
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message(), "line 1: malformed YAML document");
  std::array<std::uint32_t, 3> a{};
  // A fixed-size array wants exactly its number of elements; it is not filled up with zeros.
  EXPECT_EQ(decodeText("[1, 2]", a).message(), "line 1: want 3 elements but got 2");
  EXPECT_TRUE(decodeText("[1, 2, 3]", a).ok());
  std::vector<std::uint32_t> v;
  EXPECT_EQ(decodeText("{a: 1}", v).message(), "line 1: cannot decode a mapping as a sequence");
  bool b = false;
  EXPECT_TRUE(decodeText("true", b).ok());
  EXPECT_TRUE(b);
  // Of the plain words tried here only true is a bool; yes is refused, as is the quoted form.
  EXPECT_FALSE(decodeText("yes", b).ok());
  EXPECT_FALSE(decodeText("\"true\"", b).ok());
}

}  // namespace
}  // namespace qv
