// A fresh browser at an address that holds as many browser sockets as it
// may: Log in needs no socket and is answered at once; Play is refused at
// its launch in words, again and again, and stays usable.
// Reports what the page shows; saves a screenshot.
// Usage: node account_refused_socket.mjs BASE-URL SCREENSHOT-PREFIX PLAYS
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix, plays] = process.argv.slice(2);

await run(async (browser) => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base, {waitUntil: 'load'});
  await page.evaluate(() => window.qvTest.ready);
  await page.waitForSelector('#play:not([disabled])');
  const text = (id) => page.$eval(`#${id}`, (el) => el.textContent.replace(/\s+/g, ' ').trim());
  const submit = async (button, fields) => {
    for (const [id, value] of Object.entries(fields)) await page.$eval(`#${id}`, (el, v) => { el.value = v; }, value);
    await page.$eval('#account-answer', (el) => { el.textContent = ''; });
    await page.click(`#${button}`);
    await page.waitForFunction(() => {
      const t = document.getElementById('account-answer').textContent;
      return t !== '' && t !== 'Sending…';
    });
    return {
      answer: await text('account-answer'),
      who: await text('account-who'),
      buttonsDisabled: await page.$$eval('#account button', (bs) => bs.filter((b) => b.disabled).length),
    };
  };
  const login = await submit('account-login', {'account-name': 'Walker', 'account-password': 'secret1'});
  const shots = [await screenshot(page, `${prefix}-account`)];

  const play = [];
  for (let i = 0; i < Number(plays); i++) {
    await page.$eval('#status', (el) => { el.textContent = ''; });
    await page.click('#play');
    await page.waitForFunction(() => /^Could not start playing/.test(document.getElementById('status').textContent));
    await page.waitForSelector('#play:not([disabled])');
    play.push({
      status: await text('status'),
      ended: await page.$eval('#session-end', (el) => el.offsetParent !== null),
      playDisabled: await page.$eval('#play', (b) => b.disabled),
    });
  }
  shots.push(await screenshot(page, `${prefix}-play`));
  return {login, play, errors, screenshots: shots};
});
