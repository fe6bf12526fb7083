// Two tabs of one browser, one character between them. The first plays this
// browser's visitor; the second presses Play and takes it over; the first
// says that Play brings the visitor back, and it does. The second, no longer
// playing, keeps the visitor as Gamma, which ends the first's session: it
// says that this browser now plays Gamma and that Play plays Gamma here.
// Pressing Play there takes Gamma over from the second tab, which then says
// Play brings Gamma back. Reports what each tab shows at each end; saves
// screenshots.
// Usage: node tabs_play_here.mjs BASE-URL SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix] = process.argv.slice(2);

const playingAs = (name) => {
  const {state} = window.qvTest;
  return state.playing && state.world && !state.world.loading && state.chat && state.chat.loggedIn &&
      (name === null || state.world.name === name);
};

const shown = () => {
  const visible = (id) => document.getElementById(id).offsetParent !== null;
  const {state} = window.qvTest;
  return {
    playing: state.playing,
    endShown: visible('session-end'),
    endText: document.getElementById('session-end-text').textContent,
    idle: document.getElementById('game-idle').textContent,
    who: document.getElementById('account-who').textContent,
    playDisabled: document.getElementById('play').disabled,
  };
};

await run(async (browser) => {
  const errors = [];
  const context = await browser.createBrowserContext();
  const open = async (label) => {
    const page = await context.newPage();
    page.on('pageerror', (e) => errors.push(`${label}: ${e}`));
    await page.goto(base, {waitUntil: 'load'});
    await page.evaluate(() => window.qvTest.ready);
    await page.waitForSelector('#play:not([disabled])');
    return page;
  };
  const playsAs = (page, name) => page.waitForFunction(playingAs, {polling: 100}, name);
  // The end of a session once it is told (the page asks the server first).
  const ended = async (page) => {
    await page.waitForFunction(() => window.qvTest.state.ended !== null, {polling: 100});
    return page.evaluate(shown);
  };
  const shots = [];

  const first = await open('first');
  await first.click('#play');
  await playsAs(first, null);
  const visitor = await first.evaluate(() => window.qvTest.state.world.name);

  // The second tab plays the same visitor.
  const second = await open('second');
  await second.click('#play');
  await playsAs(second, visitor);
  const movedAway = await ended(first);
  await first.bringToFront();
  shots.push(await screenshot(first, `${prefix}-moved-away`));

  // Play in the first brings it back.
  await first.click('#play');
  await playsAs(first, visitor);
  const movedBack = await ended(second);

  // The second keeps the visitor as Gamma, which ends the first's session.
  await second.bringToFront();
  await second.evaluate(() => {
    for (const [id, value] of [['account-name', 'Gamma'], ['account-password', 'secret1'],
      ['account-password-again', 'secret1']]) document.getElementById(id).value = value;
  });
  await second.click('#account-claim');
  await playsAs(second, 'Gamma');
  const changed = await ended(first);
  await first.bringToFront();
  shots.push(await screenshot(first, `${prefix}-changed`));

  // Play in the first plays Gamma here; the second says Play brings it back.
  await first.click('#play');
  await playsAs(first, 'Gamma');
  const named = await ended(second);
  await second.bringToFront();
  shots.push(await screenshot(second, `${prefix}-named`));

  return {visitor, movedAway, movedBack, changed, named, errors, screenshots: shots};
});
