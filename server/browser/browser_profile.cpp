/*
 * Turns an uploaded body into one line of JSON and hands it to a writer, answering with the
 * writer's own result. The handler checks the session id, reads the body, compacts it and then
 * waits twice: for the writer to take the batch, and for its outcome. compactProfileJSON checks
 * and copies in a single pass, as a state machine that leaves strings and numbers to two helpers;
 * these advance the caller's position and append to its output.
 */
#include "browser/browser_profile.hpp"

#include "browser/profile_session.hpp"
#include "net/await.hpp"

#include <utility>
#include <vector>

namespace qv {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isJSONDigit(char c) { return c >= '0' && c <= '9'; }
bool isJSONHex(char c) { return isJSONDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A string at `i` (on its opening quote) copied as it is; false when it is
// not one.
bool copyJSONString(std::string_view s, std::size_t& i, std::string& out) {
  // `i` moves past the opening quote first, so that the loop does not take it for the closing one.
  // Text that ends before a closing quote leaves the loop and fails.
  const std::size_t start = i++;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      out.append(s.substr(start, i - start));
      return true;
    }
    // A raw control character is refused, which also keeps a line break inside a string from
    // splitting the one-line output.
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++i >= s.size()) return false;
      const char e = s[i];
      if (e == 'u') {
        // `i` is on the u and the digits are at i + 1 to i + 4, so i + 4 must still be an index
        // into the text. The step of 4 below stops on the last digit, and the common ++i passes
        // it.
        if (i + 4 >= s.size()) return false;
        for (std::size_t k = 1; k <= 4; ++k) {
          if (!isJSONHex(s[i + k])) return false;
        }
        i += 4;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    ++i;
  }
  return false;
}

// A number at `i` copied as spelled: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool copyJSONNumber(std::string_view s, std::size_t& i, std::string& out) {
  const std::size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isJSONDigit(s[i])) return false;
  // A leading 0 ends the integer part: of 01 only the 0 is taken here, and the caller then fails
  // on the 1.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && isJSONDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isJSONDigit(s[i])) return false;
    while (i < s.size() && isJSONDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isJSONDigit(s[i])) return false;
    while (i < s.size() && isJSONDigit(s[i])) ++i;
  }
  out.append(s.substr(start, i - start));
  return true;
}

awaitable<void> serveProfileUpload(profileWriter writer, httpRequest& req, httpResponse& res) {
  const std::string session(req.pathValue("session"));
  if (!validProfileSessionID(session)) {
    writePlainError(res, 400, "Invalid profile session");
    co_return;
  }
  // The session was checked first, so a bad one is refused without reading a body of up to 2 MiB.
  if (const error err = co_await readBody(req, maxProfileBatch)) {
    // The bound on all request bodies is the server's, not the batch's.
    if (err == requestBodiesBusy()) {
      writePlainError(res, 503, err.message());
    } else {
      writePlainError(res, 413, "Profile batch too large or unreadable");
    }
    co_return;
  }
  auto compact = compactProfileJSON(req.body);
  if (!compact) {
    writePlainError(res, 400, "Invalid profile JSON");
    co_return;
  }
  // The raw body is let go before the waits below, so that a batch waiting for the writer does not
  // hold both spellings in memory.
  req.body.clear();
  req.body.shrink_to_fit();
  *compact += '\n';
  profileBatch batch{session, std::move(*compact), {}};
  // The reply is copied out before the hand-over, which moves the batch away.
  const reply<profileResult> result = batch.result;
  // The hand-over blocks until the writer takes the batch. The work is a
  // named value: g++ 12 destroys a temporary argument of a coroutine twice.
  auto hand = [writer, &batch] { return writer.send(std::move(batch)); };
  const error sent = co_await offload(std::move(hand));
  if (sent) {
    writePlainError(res, 503, "Server is shutting down.");
    co_return;
  }
  // A successful send means only that the batch was taken; whether it was stored is known from
  // this reply.
  const profileResult outcome = co_await asyncGet(result);
  if (!outcome.message.empty()) {
    writePlainError(res, outcome.status, outcome.message);
    co_return;
  }
  res.clearBody();
  res.status = outcome.status;
}

}  // namespace

std::optional<std::string> compactProfileJSON(std::string_view s) {
  enum class next { value, valueOrEnd, key, keyOrEnd, afterValue };
  std::string out;
  out.reserve(s.size());
  // Nesting is kept here and not in recursive calls, so deeply nested input grows this vector and
  // not the call stack.
  std::vector<char> open;  // '[' or '{' of each container around the position
  next state = next::value;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && isJSONSpace(s[i])) ++i;
    // Tested before the end of the text: a finished outermost value may end there, while text that
    // stops inside a container, or is empty, fails on the next line.
    if (state == next::afterValue && open.empty()) break;
    if (i >= s.size()) return std::nullopt;
    const char c = s[i];
    switch (state) {
      // Reached only right after an opening bracket, so [] passes; after a comma the state is
      // `value`, and [1,] fails. Objects work the same way with keyOrEnd and key.
      case next::valueOrEnd:
        if (c == ']') {
          out += ']';
          ++i;
          open.pop_back();
          state = next::afterValue;
          break;
        }
        [[fallthrough]];
      case next::value:
        if (c == '{' || c == '[') {
          out += c;
          ++i;
          open.push_back(c);
          state = c == '{' ? next::keyOrEnd : next::valueOrEnd;
        } else if (c == '"') {
          if (!copyJSONString(s, i, out)) return std::nullopt;
          state = next::afterValue;
        } else if (c == '-' || isJSONDigit(c)) {
          if (!copyJSONNumber(s, i, out)) return std::nullopt;
          state = next::afterValue;
        } else {
          bool matched = false;
          for (const std::string_view word : {"true", "false", "null"}) {
            // A longer word such as nullx matches here as null and fails on the x in the next
            // step.
            if (s.substr(i, word.size()) == word) {
              out += word;
              i += word.size();
              matched = true;
              break;
            }
          }
          if (!matched) return std::nullopt;
          state = next::afterValue;
        }
        break;
      case next::keyOrEnd:
        if (c == '}') {
          out += '}';
          ++i;
          open.pop_back();
          state = next::afterValue;
          break;
        }
        [[fallthrough]];
      case next::key:
        if (c != '"' || !copyJSONString(s, i, out)) return std::nullopt;
        while (i < s.size() && isJSONSpace(s[i])) ++i;
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        out += ':';
        ++i;
        state = next::value;
        break;
      case next::afterValue:
        if (c == ',') {
          out += ',';
          ++i;
          // `open` cannot be empty here, since the loop ends above once the outermost value is
          // complete.
          state = open.back() == '[' ? next::value : next::key;
        } else if ((c == ']' && open.back() == '[') || (c == '}' && open.back() == '{')) {
          out += c;
          ++i;
          open.pop_back();
        } else {
          return std::nullopt;
        }
        break;
    }
  }
  if (i != s.size()) return std::nullopt;  // a second value, or anything else
  return out;
}

httpHandler browserProfileUpload(profileWriter writer) {
  return [writer](httpRequest& req, httpResponse& res) { return serveProfileUpload(writer, req, res); };
}

}  // namespace qv
