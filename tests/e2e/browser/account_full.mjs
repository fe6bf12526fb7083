// A fresh browser while the world is full: the game page still loads, says
// the world is full in its own frame, and Log in and Play end with that
// refusal in words, their buttons usable again. Saves a screenshot.
// Usage: node account_full.mjs BASE-URL SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix] = process.argv.slice(2);

await run(async (browser) => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const response = await page.goto(base, {waitUntil: 'load'});
  await page.evaluate(() => window.qvTest.ready);
  const text = (id) => page.$eval(`#${id}`, (el) => el.textContent.replace(/\s+/g, ' ').trim());
  const visible = (id) => page.$eval(`#${id}`, (el) => el.offsetParent !== null);
  const loaded = {
    status: response ? response.status() : 0,
    title: await page.title(),
    noticeShown: await visible('server-full'),
    notice: await text('server-full'),
    loader: await text('status'),
  };
  const shots = [await screenshot(page, `${prefix}-loaded`)];

  await page.$eval('#account-name', (el) => { el.value = 'Walker'; });
  await page.$eval('#account-password', (el) => { el.value = 'secret1'; });
  await page.click('#account-login');
  await page.waitForFunction(() => {
    const t = document.getElementById('account-answer').textContent;
    return t !== '' && t !== 'Sending…';
  });
  const login = {
    answer: await text('account-answer'),
    buttonsDisabled: await page.$$eval('#account button', (bs) => bs.filter((b) => b.disabled).length),
  };

  await page.click('#play');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Could not start'));
  const play = {status: await text('status'), playDisabled: await page.$eval('#play', (b) => b.disabled)};
  shots.push(await screenshot(page, `${prefix}-refused`));
  return {loaded, login, play, errors, screenshots: shots};
});
