// The HTML writer escapes every string argument unless it is vouched for.
#include "console/forms.hpp"
#include "console/html_writer.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Checks the text handling under the console's pages in both directions: htmlWriter and
// shownName() turn values into markup and display text, and formValues reads query strings and
// form bodies and writes them back. The tests are independent and share no state.
TEST(HTMLWriter, EscapesStringArgumentsAndPassesNumbersAndTrustedMarkup) {
  std::string out;
  htmlWriter w(out);
  const std::string name = "<b>&'\"";
  w.print("<td title='{}'>{}</td><td>{}</td>{}", name, std::string_view(name), 42, trustedHTML{"<br>"});
  w.text("a<b");
  EXPECT_EQ(out, "<td title='&lt;b&gt;&amp;&#39;&#34;'>&lt;b&gt;&amp;&#39;&#34;</td><td>42</td><br>a&lt;b");
  EXPECT_EQ(htmlEscape("x\"y'z"), "x&#34;y&#39;z");
}

TEST(HTMLWriter, BlankNamesShowAsEmpty) {
  EXPECT_EQ(shownName(""), "(empty)");
  EXPECT_EQ(shownName(" \t\n"), "(empty)");
  EXPECT_EQ(shownName(" a "), " a ");
}

TEST(FormValues, ParsesDecodesAndEncodesWithSortedKeys) {
  auto v = formValues::parse("sort=Username&q=a+b%26c&page=2&q=second&empty=&flag");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get("q"), "a b&c");  // the first value
  EXPECT_EQ(v->get("flag"), "");
  EXPECT_TRUE(v->has("flag"));
  v->remove("page");
  v->set("dir", "asc");
  // Keys are sorted, but the two values of q keep their order, and the bare flag gains an equals
  // sign.
  EXPECT_EQ(v->encode(), "dir=asc&empty=&flag=&q=a+b%26c&q=second&sort=Username");
  EXPECT_EQ(escapeQuery("é/ ~"), "%C3%A9%2F+~");
}

TEST(FormValues, MalformedPairsAreSkippedInQueriesAndRefusedInForms) {
  // The faults are a bad hex digit, a semicolon and a cut-off escape.
  for (const std::string_view bad : {"a=%zz&b=1", "a=1;c=2&b=1", "a=%4&b=1"}) {
    const auto lenient = formValues::parse(bad);
    ASSERT_TRUE(lenient) << bad;
    EXPECT_EQ(lenient->get("b"), "1") << bad;
    EXPECT_FALSE(lenient->has("a")) << bad;
    // The second argument makes parsing strict: one bad pair refuses everything.
    EXPECT_FALSE(formValues::parse(bad, true)) << bad;
  }
}

}  // namespace
}  // namespace qv
