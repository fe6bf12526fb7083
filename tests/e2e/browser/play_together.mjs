// Two people on the game page, each in a browser of their own (the second on
// a 390 px wide phone screen): both press Play, enter the world and see each
// other in their lists of players in view; a second Play opens nothing; a
// Global line typed by the first reaches the second; the status page then
// lists both. Reports what each page shows; saves a screenshot of each page.
// Usage: node play_together.mjs BASE-URL SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix] = process.argv.slice(2);

// Counts the WebSockets a page opens, from before its own scripts run.
const countSockets = () => {
  const Original = window.WebSocket;
  window.qvSockets = 0;
  window.WebSocket = class extends Original {
    constructor(...args) {
      super(...args);
      window.qvSockets += 1;
    }
  };
};

const inWorld = () => {
  const {state} = window.qvTest;
  return state.world && !state.world.loading && state.chat && state.chat.loggedIn;
};

// What a page shows and holds, for the report.
const shown = () => {
  const {state} = window.qvTest;
  const text = (id) => document.getElementById(id).textContent;
  const items = (id) => [...document.querySelectorAll(`#${id} li`)].map((li) => li.textContent);
  const controls = [...document.querySelectorAll('input, select, textarea')];
  return {
    character: state.world.character,
    name: state.world.name,
    shownName: text('game-character'),
    playfield: text('game-playfield'),
    players: items('game-players'),
    npcs: items('game-npcs'),
    chat: [...document.querySelectorAll('#chat-log div')].map((d) => d.textContent),
    sockets: window.qvSockets,
    playDisabled: document.getElementById('play').disabled,
    status: text('status'),
    unlabelled: controls.filter((c) => c.labels.length === 0 && !c.getAttribute('aria-label')).map((c) => c.id),
    width: {scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth},
  };
};

await run(async (browser) => {
  const first = await (await browser.createBrowserContext()).newPage();
  const second = await (await browser.createBrowserContext()).newPage();
  await second.setViewport({width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2});
  const errors = [];
  for (const page of [first, second]) {
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.evaluateOnNewDocument(countSockets);
    await page.goto(base, {waitUntil: 'load'});
    await page.evaluate(() => window.qvTest.ready);
    await page.waitForSelector('#play:not([disabled])');
    await page.click('#play');
  }
  for (const page of [first, second]) {
    await page.waitForFunction(inWorld);
    await page.waitForFunction(() => document.getElementById('game-character').textContent.startsWith('Visitor'));
  }
  const ids = [];
  for (const page of [first, second]) ids.push(await page.evaluate(() => window.qvTest.state.world.character));
  await first.waitForFunction((id) => window.qvTest.state.world.players.has(id), {}, ids[1]);
  await second.waitForFunction((id) => window.qvTest.state.world.players.has(id), {}, ids[0]);

  // Play again while playing: the button is disabled, and a call opens nothing.
  await first.evaluate(() => window.qvTest.play());

  await first.type('#chat-input', 'hello from the first');
  await first.click('#chat-send');
  const firstName = await first.evaluate(() => window.qvTest.state.world.name);
  const line = `[Global] ${firstName}: hello from the first`;
  await second.waitForFunction((l) => window.qvTest.state.chat.lines.includes(l), {}, line);
  await first.waitForFunction((l) => window.qvTest.state.chat.lines.includes(l), {}, line);

  const status = await (await browser.createBrowserContext()).newPage();
  await status.goto(`${base}status`, {waitUntil: 'load'});
  await status.waitForFunction(() => document.querySelectorAll('[data-status-roster] button').length === 2);
  const roster = await status.evaluate(() =>
    [...document.querySelectorAll('[data-status-roster] button')].map((b) => b.textContent));

  return {
    line,
    first: await first.evaluate(shown),
    second: await second.evaluate(shown),
    roster,
    errors,
    screenshots: [
      await screenshot(first, `${prefix}-first`),
      await screenshot(second, `${prefix}-second-390`),
      await screenshot(status, `${prefix}-status`),
    ],
  };
});
