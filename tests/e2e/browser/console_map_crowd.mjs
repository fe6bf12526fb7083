// A crowd on the console map: many players standing on one spot, offline
// ones shown. Reports the label boxes the map placed in its last paint.
// Usage: node console_map_crowd.mjs BASE-URL SCREENSHOT-NAME PLAYER-COUNT
import {setUpAdministrator} from '../../support/browser/console.mjs';
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, name, countText] = process.argv.slice(2);
const count = Number(countText);

await run(async (browser) => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await setUpAdministrator(page, base);
  await page.goto(`${base}admin/map`, {waitUntil: 'load'});
  await page.waitForFunction(() => {
    const m = document.querySelector('[data-world-map]').qvMap;
    return m && m.labelBoxes;
  });
  await page.click('[data-map-offline]');
  await page.waitForFunction((n) => {
    const m = document.querySelector('[data-world-map]').qvMap;
    return m.players.length === n && m.labelBoxes && m.labelBoxes.length > 1;
  }, {}, count);
  // Zoomed in on the spot, as someone looking at the crowd would.
  await page.evaluate(() => {
    const m = document.querySelector('[data-world-map]').qvMap;
    const at = m.playerPoint(m.players.find((p) => p.name.startsWith('Crowdmember')) || m.players[0]).point;
    m.cx = at[0];
    m.cz = at[1];
    m.scale = 2;
    m.draw();
  });
  await new Promise((r) => setTimeout(r, 500));
  const labels = await page.evaluate(() => {
    const m = document.querySelector('[data-world-map]').qvMap;
    m.canvas.scrollIntoView({block: 'center'});
    return m.labelBoxes.map((b) => ({text: b.text, x: b.x, y: b.y, w: b.w}));
  });
  return {labels, errors, screenshot: await screenshot(page, name)};
});
