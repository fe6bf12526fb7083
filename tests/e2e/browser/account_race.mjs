// Two browsers at one address log in to the same named character, one right
// after the other. The first one's answer is held until the second plays the
// character: the first page then says another browser took it, never that
// its throwaway visitor expired, and starts no new visitor of its own; its
// refused login's answer stays until its Play starts a session. Then the
// first browser takes the character back while the second changes its
// password: the server answers that the second's session has ended, which
// the page shows with its Reconnect control; Reconnect starts a session and
// the answer line is cleared. Reports what the pages show (every text the
// first page showed on the way); saves screenshots.
// Usage: node account_race.mjs BASE-URL NAME PASSWORD SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, name, password, prefix] = process.argv.slice(2);

const playingAs = (who) => {
  const {state} = window.qvTest;
  return state.playing && state.world && !state.world.loading && state.chat && state.chat.loggedIn &&
      state.world.name === who;
};

const shown = () => {
  const visible = (id) => {
    const el = document.getElementById(id);
    return !!el && el.offsetParent !== null;
  };
  return {
    who: document.getElementById('account-who').textContent,
    answer: document.getElementById('account-answer').textContent,
    idle: document.getElementById('game-idle').textContent,
    reconnect: visible('account-reconnect'),
    playing: window.qvTest.state.playing,
    name: window.qvTest.state.world ? window.qvTest.state.world.name : '',
    playDisabled: document.getElementById('play').disabled,
  };
};

// Every text the page's account line, session end, answer and idle line
// show, in order: a false word that flashes by is caught too.
const recordTexts = () => {
  window.qvShown = [];
  const ids = ['account-who', 'session-end-text', 'account-answer', 'game-idle'];
  const note = () => {
    for (const id of ids) {
      const text = document.getElementById(id).textContent;
      if (window.qvShown[window.qvShown.length - 1] !== text) window.qvShown.push(text);
    }
  };
  new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
  note();
};

const idleButtons = () => [...document.querySelectorAll('#account button')].every((b) => !b.disabled) &&
    document.getElementById('account-answer').textContent !== 'Sending…' && !window.qvTest.state.accountChange;

await run(async (browser) => {
  const errors = [];
  const shots = [];
  const open = async (label) => {
    const page = await (await browser.createBrowserContext()).newPage();
    page.on('pageerror', (e) => errors.push(`${label}: ${e}`));
    return page;
  };
  const load = async (page) => {
    await page.goto(base, {waitUntil: 'load'});
    await page.evaluate(() => window.qvTest.ready);
    await page.waitForSelector('#play:not([disabled])');
  };
  const fill = async (page) => {
    await page.$eval('#account-name', (el, v) => { el.value = v; }, name);
    await page.$eval('#account-password', (el, v) => { el.value = v; }, password);
  };

  // The first browser's login answer waits at the page's door until the
  // test lets it in; its password change later waits the same way.
  const first = await open('first');
  const second = await open('second');
  let heldLogin = null;
  let letLoginIn = null;
  const loginHeld = new Promise((done) => { heldLogin = done; });
  const loginGo = new Promise((done) => { letLoginIn = done; });
  await first.exposeFunction('qvLoginAnswered', async () => {
    heldLogin();
    await loginGo;
  });
  let heldPassword = null;
  let letPasswordGo = null;
  const passwordHeld = new Promise((done) => { heldPassword = done; });
  const passwordGo = new Promise((done) => { letPasswordGo = done; });
  await second.exposeFunction('qvPasswordAsked', async () => {
    heldPassword();
    await passwordGo;
  });
  await first.evaluateOnNewDocument(() => {
    const fetched = window.fetch;
    let once = true;
    window.fetch = async (...args) => {
      const response = await fetched(...args);
      if (once && String(args[0]) === 'browser-account/login') {
        once = false;
        await window.qvLoginAnswered();
      }
      return response;
    };
  });
  await second.evaluateOnNewDocument(() => {
    const fetched = window.fetch;
    window.fetch = async (...args) => {
      if (String(args[0]) === 'browser-account/password') await window.qvPasswordAsked();
      return fetched(...args);
    };
  });

  // The race: the first logs in, and before its page hears the answer the
  // second logs in to the same character and plays it.
  await load(first);
  await first.evaluate(recordTexts);
  await fill(first);
  await first.click('#account-login');
  await loginHeld;
  await load(second);
  await fill(second);
  await second.click('#account-login');
  await second.waitForFunction(playingAs, {}, name);
  letLoginIn();
  await first.waitForFunction(idleButtons);
  const loser = {...(await first.evaluate(shown)), texts: await first.evaluate(() => window.qvShown)};
  const winner = await second.evaluate(shown);
  shots.push(await screenshot(first, `${prefix}-loser`));

  // An answer given while the page does not play stays until a session
  // starts: a refused login, then Play.
  await first.$eval('#account-password', (el) => { el.value = 'wrong1'; });
  await first.click('#account-login');
  await first.waitForFunction(idleButtons);
  const refused = await first.evaluate(shown);
  await first.click('#play');
  await first.waitForFunction(() => document.getElementById('status').textContent.startsWith('Playing as '));
  const played = await first.evaluate(shown);

  // The second changes its password; meanwhile the first logs in again and
  // takes the character, so the server answers that the session has ended.
  await second.click('#account-change summary');
  await second.$eval('#account-new-password', (el, v) => { el.value = v; }, `${password}x`);
  await second.$eval('#account-new-password-again', (el, v) => { el.value = v; }, `${password}x`);
  await second.click('#account-password-button');
  await passwordHeld;
  await fill(first);
  await first.click('#account-login');
  await first.waitForFunction(playingAs, {}, name);
  await second.waitForFunction(() => window.qvTest.state.ended !== null);
  letPasswordGo();
  await second.waitForFunction(() => document.getElementById('account-answer').textContent.endsWith('continue.'));
  const ended = await second.evaluate(shown);
  shots.push(await screenshot(second, `${prefix}-ended`));
  // Its Reconnect control, or Play where there is none.
  await second.click(ended.reconnect ? '#account-reconnect' : '#play');
  await second.waitForFunction(() => {
    const {state} = window.qvTest;
    return state.playing && state.world && !state.world.loading && state.chat && state.chat.loggedIn;
  });
  const reconnected = await second.evaluate(shown);
  shots.push(await screenshot(second, `${prefix}-reconnected`));
  return {loser, winner, refused, played, ended, reconnected, errors, screenshots: shots};
});
