// The world map in a browser: the console map with its tiles, status line
// and a click on a player, then the public status page's roster, with a
// player whose name is markup. Reports whether any dialog opened.
// Usage: node console_map.mjs BASE-URL SCREENSHOT-PREFIX PLAYER-ID
import {setUpAdministrator} from '../../support/browser/console.mjs';
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix, playerText] = process.argv.slice(2);
const player = Number(playerText);

await run(async (browser) => {
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const shots = [];

  await setUpAdministrator(page, base);

  await page.goto(`${base}admin/map`, {waitUntil: 'load'});
  // The first feed and the first tiles.
  await page.waitForFunction((id) => {
    const m = document.querySelector('[data-world-map]').qvMap;
    if (!m || !m.players.some((p) => p.id === id)) return false;
    let drawn = 0;
    m.tiles.forEach((t) => { if (t.image) drawn++; });
    return drawn > 0 && m.loadingTiles === 0;
  }, {}, player);
  await new Promise((r) => setTimeout(r, 300));
  const map = await page.evaluate((id) => {
    const el = document.querySelector('[data-world-map]');
    const m = el.qvMap;
    let tiles = 0;
    m.tiles.forEach((t) => { if (t.image) tiles++; });
    const c = m.canvas;
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let painted = 0;
    for (let i = 0; i < data.length; i += 4 * 97) {
      if (data[i] !== 0x22 || data[i + 1] !== 0x22 || data[i + 2] !== 0x22) painted++;
    }
    const p = m.players.find((q) => q.id === id);
    const at = m.playerPoint(p);
    c.scrollIntoView({block: 'center'});
    const s = m.toScreen(at.point[0], at.point[1]);
    const r = c.getBoundingClientRect();
    return {
      status: el.querySelector('[data-map-status]').textContent,
      tiles, failed: m.failedTiles, painted, samples: Math.floor(data.length / (4 * 97)),
      name: p.name, connected: p.connected, click: [r.left + s[0], r.top + s[1]],
      views: [...el.querySelectorAll('[data-map-view] option')].map((o) => o.textContent),
      finds: [...el.querySelectorAll('[data-map-find] option')].map((o) => o.textContent),
    };
  }, player);
  shots.push(await screenshot(page, `${prefix}-map`));
  await Promise.all([
    page.waitForNavigation({waitUntil: 'load'}),
    page.mouse.click(map.click[0], map.click[1]),
  ]);
  const clickedURL = page.url();

  await page.goto(`${base}status`, {waitUntil: 'load'});
  await page.waitForFunction(() => document.querySelectorAll('[data-status-roster] button').length > 0);
  await new Promise((r) => setTimeout(r, 300));
  const status = await page.evaluate(() => ({
    roster: [...document.querySelectorAll('[data-status-roster] button')].map((b) => b.textContent),
    images: document.querySelectorAll('[data-status-roster] img').length,
    total: document.querySelector('[data-status-total]').textContent,
    line: document.querySelector('[data-map-status]').textContent,
  }));
  shots.push(await screenshot(page, `${prefix}-status`));
  return {map, clickedURL, status, dialogs, errors, screenshots: shots};
});
