// Two tabs of one browser. The front tab sits idle on the page; the tab
// behind it keeps this browser's visitor under a name, then (the idle tab
// loaded again) creates another character, then logs in as the first again. The idle tab's Keep and Change
// password ask whom this browser plays before sending, and send nothing when
// it is no longer the character the tab shows; coming back to the front, the
// tab asks by itself. Reports what the idle tab shows and which account
// requests each tab sent; saves screenshots.
// Usage: node tabs_idle_account.mjs BASE-URL SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix] = process.argv.slice(2);

const playingAs = (name) => {
  const {state} = window.qvTest;
  return state.playing && state.world && !state.world.loading && state.chat && state.chat.loggedIn &&
      (name === null || state.world.name === name);
};

const shown = () => {
  const visible = (id) => document.getElementById(id).offsetParent !== null;
  return {
    who: document.getElementById('account-who').textContent,
    answer: document.getElementById('account-answer').textContent,
    claim: visible('account-claim'),
    change: visible('account-change'),
    playing: window.qvTest.state.playing,
  };
};

await run(async (browser) => {
  const errors = [];
  const posts = [];
  const context = await browser.createBrowserContext();
  const open = async (label) => {
    const page = await context.newPage();
    page.on('pageerror', (e) => errors.push(`${label}: ${e}`));
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().includes('/browser-account/')) {
        posts.push(`${label} ${r.url().split('/').pop()}`);
      }
    });
    return page;
  };
  const load = async (page) => {
    await page.goto(base, {waitUntil: 'load'});
    await page.evaluate(() => window.qvTest.ready);
  };
  const fill = (page, fields) => page.evaluate((f) => {
    for (const [id, value] of Object.entries(f)) document.getElementById(id).value = value;
    document.getElementById('account-answer').textContent = '';
  }, fields);
  // A tab in the background takes no input events: its buttons are pressed
  // in the page, as a person would in another window.
  const press = (page, id) => page.$eval(`#${id}`, (el) => el.click());
  const answered = (page) => page.waitForFunction(() => {
    const t = document.getElementById('account-answer').textContent;
    return t !== '' && t !== 'Sending…';
  }, {polling: 100});
  const playsAs = (page, name) => page.waitForFunction(playingAs, {polling: 100}, name);
  const shots = [];

  // This browser's visitor, played once in the front tab, which then sits idle.
  const idle = await open('idle');
  await load(idle);
  await idle.waitForSelector('#play:not([disabled])');
  await idle.click('#play');
  await playsAs(idle, null);
  await idle.waitForFunction(() => window.qvTest.state.account !== null, {polling: 100});
  const other = await open('other');
  await load(other);
  await idle.bringToFront();
  await load(idle);
  await idle.waitForFunction(() => document.getElementById('account-who').textContent.startsWith(
      'This browser\'s visitor is '), {polling: 100});

  // Behind it, the visitor is kept as Alpha.
  await fill(other, {'account-name': 'Alpha', 'account-password': 'secret1', 'account-password-again': 'secret1'});
  await press(other, 'account-claim');
  await playsAs(other, 'Alpha');
  const stale = await idle.evaluate(shown);

  // The idle tab still offers to keep its visitor.
  await fill(idle, {'account-name': 'Another', 'account-password': 'secret2', 'account-password-again': 'secret2'});
  await idle.click('#account-claim');
  await answered(idle);
  const keep = await idle.evaluate(shown);
  shots.push(await screenshot(idle, `${prefix}-keep`));

  // Loaded again, the idle tab shows Alpha; behind it, Bravo is created; the
  // idle tab changes its password.
  await load(idle);
  await idle.waitForFunction(() => document.getElementById('account-who').textContent === 'Signed in as Alpha.',
      {polling: 100});
  await fill(other, {'account-name': 'Bravo', 'account-password': 'secret3', 'account-password-again': 'secret3'});
  await press(other, 'account-create-button');
  await playsAs(other, 'Bravo');
  const staleAgain = await idle.evaluate(shown);
  await idle.click('#account-change summary');
  await fill(idle, {'account-new-password': 'changed1', 'account-new-password-again': 'changed1'});
  await idle.click('#account-password-button');
  await answered(idle);
  const password = await idle.evaluate(shown);
  shots.push(await screenshot(idle, `${prefix}-password`));

  // Behind it, Alpha again; the idle tab comes back to the front.
  await fill(other, {'account-name': 'Alpha', 'account-password': 'secret1'});
  await press(other, 'account-login');
  await playsAs(other, 'Alpha');
  const beforeFront = await idle.evaluate(shown);
  await other.bringToFront();
  await idle.bringToFront();
  await idle.waitForFunction((before) => document.getElementById('account-who').textContent !== before,
      {polling: 100}, beforeFront.who);
  const front = await idle.evaluate(shown);
  shots.push(await screenshot(idle, `${prefix}-front`));

  return {stale, keep, staleAgain, password, beforeFront, front, posts, errors, screenshots: shots};
});
