// Two browsers at one address play while the server restarts under them,
// twice: stopped as by Ctrl-C (the streams end with 1000), then killed (the
// streams come back to a server that no longer knows them: 1008). Each time
// each page says the connection was lost and keeps Play on, and Play enters
// the world again as the same visitor without a reload. The test restarts
// the server between signal files: for round N this check writes
// DIR/playing-N once both pages play, and the test writes DIR/restarted-N
// once the server listens again. Reports what each page shows per round;
// saves screenshots.
// Usage: node play_restart.mjs BASE-URL SIGNAL-DIR SCREENSHOT-PREFIX
import fs from 'node:fs';
import path from 'node:path';

import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, signals, prefix] = process.argv.slice(2);

const playing = () => {
  const {state} = window.qvTest;
  return state.playing && state.world && !state.world.loading && state.chat && state.chat.loggedIn;
};

const ended = () => ({
  shown: !document.getElementById('session-end').classList.contains('hidden'),
  text: document.getElementById('session-end-text').textContent,
  idle: document.getElementById('game-idle').textContent,
  playDisabled: document.getElementById('play').disabled,
  code: window.qvTest.state.ended ? window.qvTest.state.ended.code : null,
  reason: window.qvTest.state.ended ? window.qvTest.state.ended.reason : null,
});

const waitForFile = async (file) => {
  while (!fs.existsSync(file)) await new Promise((done) => setTimeout(done, 100));
};

await run(async (browser) => {
  const errors = [];
  const shots = [];
  const pages = [];
  for (const label of ['first', 'second']) {
    const page = await (await browser.createBrowserContext()).newPage();
    page.on('pageerror', (e) => errors.push(`${label}: ${e}`));
    await page.goto(base, {waitUntil: 'load'});
    await page.evaluate(() => window.qvTest.ready);
    await page.waitForSelector('#play:not([disabled])');
    await page.click('#play');
    await page.waitForFunction(playing);
    pages.push({label, page, name: await page.evaluate(() => window.qvTest.state.world.name)});
  }
  const rounds = [];
  for (const round of [1, 2]) {
    fs.writeFileSync(path.join(signals, `playing-${round}`), 'playing\n');
    await waitForFile(path.join(signals, `restarted-${round}`));
    const out = [];
    for (const p of pages) {
      // The streams find the restarted server within their reconnect delay.
      await p.page.waitForFunction(() => !document.getElementById('session-end').classList.contains('hidden'),
          {timeout: 120000});
      const shown = await p.page.evaluate(ended);
      shots.push(await screenshot(p.page, `${prefix}-${round}-${p.label}-lost`));
      let again = null;
      if (!shown.playDisabled) {
        await p.page.click('#play');
        // In the world again, as the page shows it.
        await p.page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Playing as ') &&
            document.getElementById('game-character').textContent !== '');
        again = await p.page.evaluate(() => document.getElementById('game-character').textContent);
        shots.push(await screenshot(p.page, `${prefix}-${round}-${p.label}-again`));
      }
      out.push({name: p.name, ended: shown, again});
    }
    rounds.push(out);
    if (out.some((p) => p.again === null)) break;
  }
  return {rounds, errors, screenshots: shots};
});
