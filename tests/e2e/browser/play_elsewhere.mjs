// One character across browsers, each a new browser of its own: the first
// plays a visitor and keeps it under a name; a second, fresh, logs in as that
// name without pressing Play and plays it, leaving no visitor of its own in
// the world; the first then says its character is played in another browser
// and no longer shows itself playing; a third, fresh, creates a character
// from the form, whose choices are words, and plays it. The status page's
// roster shows who is in the world. Reports what each page shows and every
// console error; saves screenshots.
// Usage: node play_elsewhere.mjs BASE-URL SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix] = process.argv.slice(2);

const playingAs = (name) => {
  const {state} = window.qvTest;
  return state.playing && state.world && !state.world.loading && state.chat && state.chat.loggedIn &&
      state.world.name === name;
};

const shown = () => {
  const visible = (id) => document.getElementById(id).offsetParent !== null;
  const {state} = window.qvTest;
  return {
    character: state.world ? state.world.character : 0,
    name: state.world ? state.world.name : '',
    playing: state.playing,
    ended: state.ended,
    endShown: visible('session-end'),
    endText: document.getElementById('session-end-text').textContent,
    gameShown: visible('game-view'),
    idle: document.getElementById('game-idle').textContent,
    players: [...document.querySelectorAll('#game-players li')].map((li) => li.textContent),
    who: document.getElementById('account-who').textContent,
    answer: document.getElementById('account-answer').textContent,
    status: document.getElementById('status').textContent,
    playDisabled: document.getElementById('play').disabled,
    pressedPlay: window.qvPressedPlay === true,
  };
};

// The names the status page lists as in the world.
const roster = async (page, count) => {
  await page.goto(`${base}status`, {waitUntil: 'load'});
  await page.waitForFunction((n) => document.querySelectorAll('[data-status-roster] button').length === n, {}, count);
  return page.evaluate(() => [...document.querySelectorAll('[data-status-roster] button')].map((b) => b.textContent));
};

await run(async (browser) => {
  const errors = [];
  const consoleErrors = [];
  const posts = [];
  const open = async (label) => {
    const page = await (await browser.createBrowserContext()).newPage();
    page.on('pageerror', (e) => errors.push(`${label}: ${e}`));
    page.on('console', (m) => {
      if (m.type() === 'error') {
        const url = m.location() && m.location().url;
        consoleErrors.push(`${label}: ${m.text()}${url ? ` ${new URL(url).pathname}` : ''}`);
      }
    });
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().includes('/browser-account/')) posts.push({label, body: r.postData()});
    });
    // A press of Play is noted, so that the report says none was needed.
    await page.evaluateOnNewDocument(() => {
      document.addEventListener('click', (e) => {
        if (e.target && e.target.id === 'play') window.qvPressedPlay = true;
      }, true);
    });
    await page.goto(base, {waitUntil: 'load'});
    await page.evaluate(() => window.qvTest.ready);
    return page;
  };
  const fill = async (page, fields) => {
    for (const [id, value] of Object.entries(fields)) {
      await page.$eval(`#${id}`, (el, v) => { el.value = v; }, value);
    }
  };
  const shots = [];

  // The first browser: a visitor, kept as Roamer.
  const first = await open('first');
  await first.waitForSelector('#play:not([disabled])');
  await first.click('#play');
  await first.waitForFunction(() => window.qvTest.state.account !== null && window.qvTest.state.world &&
      !window.qvTest.state.world.loading);
  await fill(first, {'account-name': 'Roamer', 'account-password': 'secret1', 'account-password-again': 'secret1'});
  await first.click('#account-claim');
  await first.waitForFunction(playingAs, {}, 'Roamer');
  const kept = await first.evaluate(shown);

  // The second browser logs in as Roamer without pressing Play.
  const second = await open('second');
  await second.waitForSelector('#play:not([disabled])');
  const secondFresh = await second.evaluate(shown);
  await fill(second, {'account-name': 'Roamer', 'account-password': 'secret1'});
  await second.click('#account-login');
  await second.waitForFunction(playingAs, {}, 'Roamer');
  const loggedIn = await second.evaluate(shown);
  shots.push(await screenshot(second, `${prefix}-logged-in`));

  // The first says so.
  await first.waitForFunction(() => window.qvTest.state.ended !== null);
  const taken = await first.evaluate(shown);
  shots.push(await screenshot(first, `${prefix}-taken`));

  const status = await (await browser.createBrowserContext()).newPage();
  const afterLogin = await roster(status, 1);

  // The third browser creates a character from the form.
  const third = await open('third');
  await third.waitForSelector('#play:not([disabled])');
  await third.click('#account-create summary');
  const choices = await third.evaluate(() => {
    const options = (id) => [...document.getElementById(id).options].map((o) => ({value: o.value, text: o.text}));
    const label = (id) => document.querySelector(`label[for=${id}]`).textContent;
    return {
      profession: options('create-profession'),
      side: options('create-side'),
      head: options('create-head'),
      labels: ['create-profession', 'create-side', 'create-head'].map(label),
    };
  });
  const pick = async (id, text) => {
    const option = choices[id.replace('create-', '')].find((o) => o.text === text);
    if (!option) throw new Error(`no choice ${text} in ${id}`);
    await third.select(`#${id}`, option.value);
  };
  await pick('create-profession', 'Doctor');
  await pick('create-side', 'Clan');
  await pick('create-head', 'Baseline female 2');
  await fill(third, {'account-name': 'Maker', 'account-password': 'secret2', 'account-password-again': 'secret2'});
  shots.push(await screenshot(third, `${prefix}-form`));
  await third.click('#account-create-button');
  await third.waitForFunction(playingAs, {}, 'Maker');
  const created = await third.evaluate(shown);
  shots.push(await screenshot(third, `${prefix}-created`));
  const afterCreate = await roster(status, 2);
  shots.push(await screenshot(status, `${prefix}-status`));

  return {kept, secondFresh, loggedIn, taken, afterLogin, choices, created, afterCreate, posts, errors,
    consoleErrors, screenshots: shots};
});
