// Opens one page and reports what a person would see first: the answer's
// status, the title, the page's text and whether it is cross-origin isolated;
// saves a screenshot.
// Usage: node open_page.mjs URL SCREENSHOT-NAME
import {run, screenshot} from '../../support/browser/harness.mjs';

const [url, name] = process.argv.slice(2);
await run(async (browser) => {
  const page = await browser.newPage();
  const response = await page.goto(url, {waitUntil: 'load'});
  return {
    status: response ? response.status() : 0,
    title: await page.title(),
    text: await page.evaluate(() => document.body ? document.body.innerText : ''),
    crossOriginIsolated: await page.evaluate(() => globalThis.crossOriginIsolated === true),
    screenshot: await screenshot(page, name),
  };
});
