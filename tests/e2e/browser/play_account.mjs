// The account form of the game page: while playing, the visitor is kept
// under a name and password (the session ends saying the account changed,
// and Play plays it again under that name); a wrong password and a short one
// are refused with the server's answer; the password is changed. Reports
// each answer shown; saves a screenshot.
// Usage: node play_account.mjs BASE-URL SCREENSHOT-NAME
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, name] = process.argv.slice(2);

const playing = () => {
  const {state} = window.qvTest;
  return state.world && !state.world.loading && state.chat && state.chat.loggedIn;
};

await run(async (browser) => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base, {waitUntil: 'load'});
  await page.evaluate(() => window.qvTest.ready);
  await page.waitForSelector('#play:not([disabled])');
  await page.click('#play');
  await page.waitForFunction(playing);
  const visitor = await page.evaluate(() => window.qvTest.state.world.character);

  // Each action through the form's own buttons; answers what the page shows.
  const submit = async (action, fields) => {
    for (const [id, value] of Object.entries(fields)) {
      await page.$eval(`#${id}`, (el, v) => { el.value = v; }, value);
    }
    await page.$eval('#account-answer', (el) => { el.textContent = ''; });
    await page.click(`#account-form button[value=${action}]`);
    await page.waitForFunction(() => {
      const t = document.getElementById('account-answer').textContent;
      return t !== '' && t !== 'Sending…';
    });
    return page.evaluate(() => ({
      answer: document.getElementById('account-answer').textContent,
      who: document.getElementById('account-who').textContent,
    }));
  };

  const short = await submit('claim', {'account-name': 'Keeper', 'account-password': 'abc'});
  const claim = await submit('claim', {'account-name': 'Keeper', 'account-password': 'secret1'});
  await page.waitForFunction(() => window.qvTest.state.ended !== null);
  const ended = await page.evaluate(() => ({
    text: document.getElementById('session-end-text').textContent,
    playDisabled: document.getElementById('play').disabled,
  }));
  await page.click('#play');
  await page.waitForFunction(playing);
  await page.waitForFunction(() => window.qvTest.state.world.name === 'Keeper');
  const again = await page.evaluate(() => ({
    character: window.qvTest.state.world.character,
    name: window.qvTest.state.world.name,
  }));
  const wrong = await submit('login', {'account-name': 'Keeper', 'account-password': 'not it'});
  const password = await submit('password', {'account-password': 'another1'});
  return {visitor, short, claim, ended, again, wrong, password, errors, screenshot: await screenshot(page, name)};
});
