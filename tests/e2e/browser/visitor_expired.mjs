// A returning visitor whose character is given back at three moments: while
// its page shows it before Play (the page then asks at Play), once the launch
// has answered (the world then refuses the socket), and once the world socket
// has opened (the world then closes it as replaced). Each time the page says
// the visitor expired, and the next Play starts a new one. The character goes
// the way an expiry takes, by the console's deletion. Reports what the page
// shows; saves screenshots.
// Usage: node visitor_expired.mjs BASE-URL PREFIX (MOMENT COOKIE PLAYER-ID)...
// where MOMENT is "idle", "launch" or "socket".
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix, ...rest] = process.argv.slice(2);
const cases = [];
for (let i = 0; i + 2 < rest.length; i += 3) cases.push({moment: rest[i], cookie: rest[i + 1], player: rest[i + 2]});

const playingAs = () => {
  const {state} = window.qvTest;
  return state.playing && state.world && !state.world.loading && state.chat && state.chat.loggedIn;
};

const shown = () => {
  const visible = (id) => document.getElementById(id).offsetParent !== null;
  const {state} = window.qvTest;
  return {
    name: state.world ? state.world.name : '',
    endShown: visible('session-end'),
    endText: document.getElementById('session-end-text').textContent,
    idle: document.getElementById('game-idle').textContent,
    who: document.getElementById('account-who').textContent,
    playDisabled: document.getElementById('play').disabled,
  };
};

// The console's deletion of the player, under the administrator session the
// test stored (token "abc").
const giveBack = async (player) => {
  const r = await fetch(`${base}admin/players/${player}/delete`, {
    method: 'POST',
    headers: {'Cookie': 'qv_admin=abc', 'Content-Type': 'application/x-www-form-urlencoded'},
    body: '',
    redirect: 'manual',
  });
  return r.status;
};

await run(async (browser) => {
  const errors = [];
  const results = {};
  const shots = [];
  for (const c of cases) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    page.on('pageerror', (e) => errors.push(`${c.moment}: ${e}`));
    await page.setCookie({name: 'qv_client', value: c.cookie, url: base});
    let deleted = 0;
    await page.exposeFunction('qvGiveBack', async () => {
      if (!deleted) deleted = await giveBack(c.player);
    });
    // The moment: after the launch's answer, or once the world socket opened
    // and before the page speaks on it.
    await page.evaluateOnNewDocument((moment) => {
      // The page's own note that this browser has had a character, as a
      // returning visitor's browser keeps it.
      localStorage.setItem('qv-identity', '1');
      if (moment === 'idle') return;
      if (moment === 'launch') {
        const fetched = window.fetch;
        window.fetch = async (...args) => {
          const response = await fetched(...args);
          if (String(args[0]).startsWith('browser-launch')) await window.qvGiveBack();
          return response;
        };
        return;
      }
      const Native = window.WebSocket;
      window.WebSocket = class extends Native {
        set onopen(handler) {
          super.onopen = this.url.endsWith('/browser-world') ?
            async (event) => {
              await window.qvGiveBack();
              handler(event);
            } :
            handler;
        }
        get onopen() {
          return super.onopen;
        }
      };
    }, c.moment);
    await page.goto(base, {waitUntil: 'load'});
    await page.evaluate(() => window.qvTest.ready);
    await page.waitForSelector('#play:not([disabled])');
    await page.waitForFunction(() => document.getElementById('account-who').textContent.startsWith('This browser'));
    const before = await page.evaluate(shown);
    // Given back while the page shows it, which nothing tells a visible page.
    if (c.moment === 'idle') await page.evaluate(() => window.qvGiveBack());
    await page.click('#play');
    // The end said, or (the fault) a new visitor played without a word.
    await page.waitForFunction(() => !document.getElementById('session-end').classList.contains('hidden') ||
        window.qvTest.state.world && !window.qvTest.state.world.loading);
    const gone = await page.evaluate(shown);
    shots.push(await screenshot(page, `${prefix}-${c.moment}-expired`));
    if (!gone.endShown) {
      results[c.moment] = {deleted, before, gone, again: null};
      await context.close();
      continue;
    }
    await page.waitForSelector('#play:not([disabled])');
    await page.click('#play');
    await page.waitForFunction(playingAs);
    const again = await page.evaluate(shown);
    shots.push(await screenshot(page, `${prefix}-${c.moment}-new`));
    results[c.moment] = {deleted, before, gone, again};
    await context.close();
  }
  return {...results, errors, screenshots: shots};
});
