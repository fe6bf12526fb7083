// A page that sat idle while another browser took its character: logging
// in needs no character of its own and works at once; a password change,
// which needs the lost character, asks first and sends nothing, and the
// page no longer says it is signed in. Reports what the
// idle page shows and what it sent; saves screenshots.
// Usage: node account_lost.mjs BASE-URL SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix] = process.argv.slice(2);

const playingAs = (name) => {
  const {state} = window.qvTest;
  return state.playing && state.world && !state.world.loading && state.chat && state.chat.loggedIn &&
      state.world.name === name;
};

const shown = () => {
  const visible = (id) => document.getElementById(id).offsetParent !== null;
  return {
    who: document.getElementById('account-who').textContent,
    answer: document.getElementById('account-answer').textContent,
    change: visible('account-change'),
    playing: window.qvTest.state.playing,
    name: window.qvTest.state.world ? window.qvTest.state.world.name : '',
    buttonsDisabled: [...document.querySelectorAll('#account button')].filter((b) => b.disabled).length,
  };
};

await run(async (browser) => {
  const errors = [];
  const posts = [];
  const open = async (label) => {
    const page = await (await browser.createBrowserContext()).newPage();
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
  const submit = async (page, button, fields) => {
    for (const [id, value] of Object.entries(fields)) await page.$eval(`#${id}`, (el, v) => { el.value = v; }, value);
    await page.$eval('#account-answer', (el) => { el.textContent = ''; });
    await page.click(`#${button}`);
    await page.waitForFunction(() => {
      const t = document.getElementById('account-answer').textContent;
      return t !== '' && t !== 'Sending…';
    });
    return page.evaluate(shown);
  };
  const login = {'account-name': 'Idler', 'account-password': 'secret1'};
  const shots = [];

  // The first browser keeps its visitor as Idler, then sits idle on a new page.
  const first = await open('first');
  await load(first);
  await first.waitForSelector('#play:not([disabled])');
  await first.click('#play');
  await first.waitForFunction(() => window.qvTest.state.account !== null && window.qvTest.state.world &&
      !window.qvTest.state.world.loading);
  await submit(first, 'account-claim', {...login, 'account-password-again': 'secret1'});
  await first.waitForFunction(playingAs, {}, 'Idler');
  const idleAgain = async () => {
    await load(first);
    await first.waitForFunction(() => document.getElementById('account-who').textContent === 'Signed in as Idler.');
  };
  await idleAgain();

  // A second browser takes Idler; the idle page knows nothing of it.
  const second = await open('second');
  await load(second);
  await submit(second, 'account-login', login);
  await second.waitForFunction(playingAs, {}, 'Idler');
  const stale = await first.evaluate(shown);

  // Logging in: refused once for the lost session, then done with a visitor
  // of this browser as the stepping stone.
  const relogin = await submit(first, 'account-login', login);
  await first.waitForFunction(playingAs, {}, 'Idler');
  const back = await first.evaluate(shown);

  // Idle again, and taken again: the password change has nothing to change.
  await idleAgain();
  await submit(second, 'account-login', login);
  await second.waitForFunction(playingAs, {}, 'Idler');
  await first.click('#account-change summary');
  const password = await submit(first, 'account-password-button',
      {'account-new-password': 'another1', 'account-new-password-again': 'another1'});
  shots.push(await screenshot(first, `${prefix}-ended`));
  return {stale, relogin, back, password, posts, errors, screenshots: shots};
});
