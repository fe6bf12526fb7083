// The game page over plain HTTP under a name that is not the browser's own
// machine (the browser resolves it to the test's server): the page says the
// browser edition needs HTTPS and names the HTTPS address; on the loopback
// address it says nothing of the kind. Saves a screenshot.
// Usage: node secure_notice.mjs HTTP-PORT SCREENSHOT-NAME
import {run, screenshot} from '../../support/browser/harness.mjs';

const [port, name] = process.argv.slice(2);
const host = 'game.example';

const notice = () => {
  const el = document.getElementById('secure-notice');
  const link = document.getElementById('secure-link');
  return {shown: !el.classList.contains('hidden'), text: el.textContent.replace(/\s+/g, ' ').trim(), href: link.href,
          status: document.getElementById('status').textContent};
};

await run(async (browser) => {
  const page = await browser.newPage();
  await page.goto(`http://${host}:${port}/`, {waitUntil: 'load'});
  await page.evaluate(() => window.qvTest.ready);
  const remote = await page.evaluate(notice);
  const shot = await screenshot(page, name);
  await page.goto(`http://127.0.0.1:${port}/`, {waitUntil: 'load'});
  await page.evaluate(() => window.qvTest.ready);
  const local = await page.evaluate(notice);
  return {remote, local, screenshot: shot};
}, {extraArgs: [`--host-resolver-rules=MAP ${host} 127.0.0.1`]});
