// The account and creation forms: how a body is read, which names and
// passwords pass, and which refusal each bad form gets.
#include "browser/browser_account.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(BrowserAccountForm, FirstValuesCountAndMalformedEscapesAreRefused) {
  // The body holds name twice and the first value is kept. Plus signs decode to spaces, and the
  // name keeps them at both ends here. %26 becomes an ampersand inside the password without
  // starting a new pair, and a key with no equals sign gets an empty value.
  const auto form = parseBrowserForm("name=+joe_smith99+&password=a%26b&name=Other&flag");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->at("name"), " joe_smith99 ");
  EXPECT_EQ(form->at("password"), "a&b");
  EXPECT_EQ(form->at("flag"), "");
  EXPECT_FALSE(parseBrowserForm("name=%zz"));
  // A cut-short escape in a key refuses the body just as a bad one in a value does.
  EXPECT_FALSE(parseBrowserForm("na%4=x"));
}

TEST(BrowserAccountForm, PasswordsAreCountedInCharacters) {
  EXPECT_EQ(browserPasswordRunes(""), 0u);
  EXPECT_EQ(browserPasswordRunes("abcd"), 4u);
  // Eight bytes make four characters, so a count of bytes would give 8.
  EXPECT_EQ(browserPasswordRunes("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 4u);  // four é
  EXPECT_EQ(browserPasswordRunes("\xf0\x9f\x98\x80"), 1u);                  // one emoji
  EXPECT_EQ(browserPasswordRunes("\xff\xfe\xc3"), 3u);                      // invalid bytes count one each
  // These bytes have the shape of one three-byte character, yet they count as three, one for each
  // invalid byte.
  EXPECT_EQ(browserPasswordRunes("\xed\xa0\x80"), 3u);                      // a surrogate is not valid UTF-8
}

TEST(BrowserAccountForm, EachBadFormGetsItsRefusal) {
  const std::string nameRule(browserNameRuleText);
  const std::string passwordRule(browserPasswordRuleText);
  struct formCase {
    std::string body;
    bool login;
    std::string refusal;  // empty: accepted
    std::string name;
  };
  const std::string longPassword(1025, 'x');
  // At login a four-character or missing password passes, and a password of 1025 characters gets
  // the name's refusal. Creation answers the short one with the password rule. In the first case
  // the spaces and the underscore are dropped and the first letter is raised, which gives
  // Joesmith99.
  const std::vector<formCase> cases = {
      {"name=+joe_smith99+&password=secret1", false, "", "Joesmith99"},
      {"name=abc1&password=secret1", false, nameRule, ""},
      {"name=Barnaby&password=" + longPassword, true, nameRule, ""},
      {"name=Barnaby&password=abcd", false, passwordRule, ""},
      {"name=Barnaby&password=abcd", true, "", "Barnaby"},
      {"name=Barnaby", true, "", "Barnaby"},
      {"password=secret1", false, nameRule, ""},
      {"name=%&password=secret1", false, std::string(browserFormInvalidText), ""},
  };
  for (const formCase& k : cases) {
    // The cut keeps the 1025-character password out of a failure's output.
    SCOPED_TRACE(k.body.substr(0, 60));
    const auto form = checkBrowserAccountForm(k.body, k.login);
    if (k.refusal.empty()) {
      ASSERT_TRUE(form) << form.error().text;
      EXPECT_EQ(form->name, k.name);
    } else {
      ASSERT_FALSE(form);
      EXPECT_EQ(form.error().status, 400);
      EXPECT_EQ(form.error().text, k.refusal);
    }
  }
}

TEST(BrowserAccountForm, APasswordChangeHasOneRefusal) {
  EXPECT_EQ(checkBrowserPasswordForm("password=secret1").value_or(""), "secret1");
  // Too short, badly escaped, absent and too long: all four give the same text, so the answer does
  // not tell which it was.
  for (const std::string& body :
       std::vector<std::string>{"password=abcd", "password=%", "name=x", "password=" + std::string(1025, 'y')}) {
    const auto refused = checkBrowserPasswordForm(body);
    ASSERT_FALSE(refused) << body.substr(0, 30);
    EXPECT_EQ(refused.error().text, browserPasswordRuleText);
  }
}

}  // namespace
}  // namespace qv
