// A fresh browser whose world sockets the server refuses (its address holds
// as many as it may): Log in, Create and Play each end after a few tries
// with the server's refusal in words, and their buttons are usable again.
// Reports what the page shows; saves a screenshot.
// Usage: node account_refused_socket.mjs BASE-URL SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix] = process.argv.slice(2);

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
  await page.click('#account-create summary');
  const create = await submit('account-create-button',
      {'account-name': 'Maker', 'account-password': 'secret1', 'account-password-again': 'secret1'});
  const shots = [await screenshot(page, `${prefix}-account`)];

  await page.click('#play');
  await page.waitForFunction(() => window.qvTest.state.ended !== null);
  const play = {
    ended: await page.$eval('#session-end', (el) => el.offsetParent !== null),
    text: await text('session-end-text'),
    playDisabled: await page.$eval('#play', (b) => b.disabled),
  };
  shots.push(await screenshot(page, `${prefix}-play`));
  return {login, create, play, errors, screenshots: shots};
});
