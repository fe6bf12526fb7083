#pragma once
// End-to-end checks in a real browser: the system's Chromium driven by
// puppeteer-core under node. A check is a small ES module that imports
// support/browser/harness.mjs and reports one line of JSON; this side runs
// it (in the test process's network, so it reaches the servers the test
// started) and hands back what it reported. Screenshots go to the build
// tree's screenshots/ folder.
#include "support/net_client.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

// Why browser checks cannot run on this machine, or empty when they can:
// Chromium (QV_CHROMIUM, else /usr/bin/chromium), node, or the harness's
// packages (npm ci in tests/support/browser, which scripts/setup runs) are
// missing.
std::string browserUnavailable();

// Where screenshots are saved: <build>/screenshots.
std::filesystem::path screenshotDir();

// The folder of the browser-side harness (harness.mjs and its packages).
std::filesystem::path browserHarnessDir();

// One run of a check module.
struct browserRun {
  std::optional<int> status;  // node's exit status; none when it was killed (time-out)
  std::string output;         // standard output
  std::string errors;         // standard error
  std::string report;         // the last non-empty line of standard output
};

// Runs `node script args...` with QV_CHROMIUM and QV_SCREENSHOT_DIR set. A run
// that outlives `timeout` is killed with its browser.
browserRun runBrowserCheck(const std::filesystem::path& script, const std::vector<std::string>& args = {},
                           milliseconds timeout = milliseconds(120000));

}  // namespace qv::testing

// Skips the current test, saying why, where no browser can run.
#define QV_SKIP_WITHOUT_BROWSER()                                                                            \
  do {                                                                                                       \
    if (const std::string qvBrowserMissing = ::qv::testing::browserUnavailable(); !qvBrowserMissing.empty()) \
      GTEST_SKIP() << "browser check skipped: " << qvBrowserMissing;                                         \
  } while (false)
