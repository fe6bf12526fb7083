// The account form of the game page as one person uses it: a fresh page asks
// nothing it would be refused and offers only what applies; while playing,
// the visitor is kept under a name and password (asked twice) and the page
// plays on under that name without a press of Play; a short password is
// refused on the page, a wrong one with the server's answer; the password
// change asks twice and sends nothing when the two differ; logging in again
// with the new password plays on. Reports what the page shows at each step and every console error;
// saves screenshots.
// Usage: node play_account.mjs BASE-URL SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix] = process.argv.slice(2);

// Whether the page plays `name` (any name for null) in a session newer than
// the one marked by mark().
const playingAs = (name) => {
  const {state} = window.qvTest;
  return state.playing && state.world && state.world !== window.qvMarked && !state.world.loading && state.chat &&
      state.chat.loggedIn && (name === null || state.world.name === name);
};
const mark = () => {
  window.qvMarked = window.qvTest.state.world;
};

// What the account section and the game section show.
const shown = () => {
  const visible = (id) => {
    const el = document.getElementById(id);
    return el.offsetParent !== null;
  };
  const {state} = window.qvTest;
  return {
    who: document.getElementById('account-who').textContent,
    answer: document.getElementById('account-answer').textContent,
    login: visible('account-login'),
    claim: visible('account-claim'),
    change: visible('account-change'),
    character: state.world ? state.world.character : 0,
    name: state.world ? state.world.name : '',
    shownName: document.getElementById('game-character').textContent,
    ended: state.ended,
    endShown: visible('session-end'),
  };
};

await run(async (browser) => {
  const page = await browser.newPage();
  const errors = [];
  const consoleErrors = [];
  const posts = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // A refused request is logged with its path; the server's refusals of a
  // wrong form are expected, nothing else is.
  page.on('console', (m) => {
    if (m.type() === 'error') {
      const url = m.location() && m.location().url;
      consoleErrors.push(url ? `${m.text()} ${new URL(url).pathname}` : m.text());
    }
  });
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().includes('/browser-account/')) posts.push(r.url().split('/').pop());
  });
  await page.goto(base, {waitUntil: 'load'});
  await page.evaluate(() => window.qvTest.ready);
  await page.waitForSelector('#play:not([disabled])');
  const fresh = await page.evaluate(shown);
  const shots = [await screenshot(page, `${prefix}-fresh`)];

  await page.click('#play');
  await page.waitForFunction(playingAs, {}, null);
  await page.waitForFunction(() => window.qvTest.state.account !== null);
  const visitor = await page.evaluate(shown);

  // Each action through the form's own buttons; answers what the page shows.
  const submit = async (button, fields) => {
    for (const [id, value] of Object.entries(fields)) {
      await page.$eval(`#${id}`, (el, v) => { el.value = v; }, value);
    }
    await page.$eval('#account-answer', (el) => { el.textContent = ''; });
    await page.click(`#${button}`);
    await page.waitForFunction(() => {
      const t = document.getElementById('account-answer').textContent;
      return t !== '' && t !== 'Sending…';
    });
    return page.evaluate(shown);
  };

  const short = await submit('account-claim',
      {'account-name': 'Keeper', 'account-password': 'abc', 'account-password-again': 'abc'});
  await page.evaluate(mark);
  const claim = await submit('account-claim',
      {'account-name': 'Keeper', 'account-password': 'secret1', 'account-password-again': 'secret1'});
  // No Play: the page joins again by itself under the new name.
  await page.waitForFunction(playingAs, {}, 'Keeper');
  const kept = await page.evaluate(shown);
  shots.push(await screenshot(page, `${prefix}-kept`));

  const wrong = await submit('account-login', {'account-name': 'Keeper', 'account-password': 'not it'});
  await page.click('#account-change summary');
  const postsBefore = posts.length;
  const differ = await submit('account-password-button',
      {'account-new-password': 'another1', 'account-new-password-again': 'another2'});
  const differPosts = posts.length - postsBefore;
  const changed = await submit('account-password-button',
      {'account-new-password': 'another1', 'account-new-password-again': 'another1'});
  shots.push(await screenshot(page, `${prefix}-changed`));
  const cleared = await page.evaluate(() =>
    [document.getElementById('account-new-password').value, document.getElementById('account-new-password-again').value]);

  // The new password logs in; logging in ends the session, and the page plays on.
  await page.evaluate(mark);
  const relogin = await submit('account-login', {'account-name': 'Keeper', 'account-password': 'another1'});
  await page.waitForFunction(playingAs, {}, 'Keeper');
  const again = await page.evaluate(shown);
  return {fresh, visitor, short, claim, kept, wrong, differ, differPosts, changed, cleared, relogin, again, posts,
    errors, consoleErrors, screenshots: shots};
});
