// The browser side of the end-to-end browser checks: the system's Chromium,
// driven through puppeteer-core (which never downloads a browser of its own).
// A check is a small module of its own that imports this one; the C++ side
// (support/browser_harness.hpp) runs it with node and reads the one line of
// JSON it reports.
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

// The flags every run uses: no sandbox (the tests may run as root and inside
// a user namespace of their own), and nothing that reaches out of the machine.
export const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-dev-shm-usage',
];

// Starts the browser. The test servers use a self-signed certificate, which
// is accepted here and nowhere else.
// `extraArgs` are further Chromium flags of one check.
export async function launch(options = {}) {
  const {extraArgs = [], ...rest} = options;
  return puppeteer.launch({
    executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    acceptInsecureCerts: true,
    args: [...chromiumFlags, '--ignore-certificate-errors', ...extraArgs],
    defaultViewport: {width: 1024, height: 768},
    ...rest,
  });
}

// Saves a screenshot of the page under the build tree's screenshot folder and
// answers its path: the whole page, or with `fullPage` false what the window
// shows (the top of a very long page).
export async function screenshot(page, name, {fullPage = true} = {}) {
  const dir = process.env.QV_SCREENSHOT_DIR || '.';
  fs.mkdirSync(dir, {recursive: true});
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({path: file, fullPage});
  return file;
}

// Writes the check's result: one line of JSON, the last line on standard
// output.
export function report(result) {
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

// Every page a check opens waits up to a minute for a navigation, a selector
// or a function instead of puppeteer's 30 s: the game client's page can take
// longer than that to load on a busy two-core machine. Checks leave their
// waits to this default.
const pageWait = 60000;
function patientPages(browser) {
  const patient = (open) => async (...args) => {
    const page = await open(...args);
    page.setDefaultTimeout(pageWait);
    page.setDefaultNavigationTimeout(pageWait);
    return page;
  };
  browser.newPage = patient(browser.newPage.bind(browser));
  const createContext = browser.createBrowserContext.bind(browser);
  browser.createBrowserContext = async (...args) => {
    const context = await createContext(...args);
    context.newPage = patient(context.newPage.bind(context));
    return context;
  };
  return browser;
}

// Runs `check(browser)` with a browser started with `options` (those of
// launch), reports what it answers and always closes the browser. A failure
// is reported as {"error": text} and ends the process with status 1.
export async function run(check, options = {}) {
  let browser;
  try {
    browser = patientPages(await launch(options));
    report(await check(browser));
  } catch (e) {
    report({error: String(e && e.stack ? e.stack : e)});
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close().catch(() => {});
  }
}
