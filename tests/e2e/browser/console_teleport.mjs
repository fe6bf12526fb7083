// The teleport page of the console: set up the first administrator, open a
// player's teleport page, find a playfield in the map's zone list, click a
// point inside it (choosing that playfield where several overlap there),
// submit the form and read the page the redirect leads to; saves a
// screenshot of each step.
// Usage: node console_teleport.mjs BASE-URL PLAYER-ID PLAYFIELD SCREENSHOT-PREFIX
import {setUpAdministrator} from '../../support/browser/console.mjs';
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, player, playfield, prefix] = process.argv.slice(2);

// Waits until the map has had its first player feed (which centres it on the
// player), its last zoom has settled and every tile it wants is loaded.
async function settled(page) {
  await page.waitForFunction(() => {
    const m = document.querySelector('[data-world-map]').qvMap;
    return m && m.centered && performance.now() - m.zoomedAt > 200 && m.loadingTiles === 0 &&
        m.wanted.length === 0;
  });
}

await run(async (browser) => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const shots = [];

  await setUpAdministrator(page, base);
  await page.goto(`${base}admin/players/${player}/teleport`, {waitUntil: 'load'});
  const title = await page.title();
  const heading = await page.$eval('main h1', (h) => h.textContent);
  await settled(page);
  // The button as it is shown: disabled, and looking so.
  const button = () => {
    const b = document.querySelector('[data-map-teleport] button');
    return {disabled: b.disabled, opacity: Number(getComputedStyle(b).opacity)};
  };
  const before = await page.evaluate(button);
  shots.push(await screenshot(page, `${prefix}-page`));

  // The zone list fits the world view to the playfield.
  await page.select('[data-map-find]', playfield);
  await settled(page);
  // A point inside the playfield, away from the markers a click would open
  // instead: warps within 14 pixels, other players within 9.
  const target = await page.evaluate((id) => {
    const m = document.querySelector('[data-world-map]').qvMap;
    const zone = m.zoneByID.get(id);
    m.canvas.scrollIntoView({block: 'center'});
    const [l, b, r, t] = m.zoneBox(zone);
    const markers = [...m.warps.map((w) => w.point), ...m.visiblePlayers().map((p) => p.point)]
        .map((p) => m.toScreen(p[0], p[1]));
    // Tenths of the playfield's box, from its middle outwards.
    const tenths = [5, 4, 6, 3, 7, 2, 8, 1, 9];
    for (const i of tenths) {
      for (const j of tenths) {
        const x = l + ((r - l) * i) / 10;
        const z = b + ((t - b) * j) / 10;
        if (!m.insideZone(zone, x - zone.origin[0], z - zone.origin[1])) continue;
        const s = m.toScreen(x, z);
        if (markers.some((p) => Math.hypot(p[0] - s[0], p[1] - s[1]) < 30)) continue;
        const rect = m.canvas.getBoundingClientRect();
        return {click: [rect.left + s[0], rect.top + s[1]], point: [x - zone.origin[0], z - zone.origin[1]]};
      }
    }
    return null;
  }, Number(playfield));
  if (!target) throw new Error(`no free point inside playfield ${playfield}`);
  await page.mouse.click(target.click[0], target.click[1]);
  const overlapping = await page.evaluate(() => !document.querySelector('[data-map-zone-choice]').hidden);
  if (overlapping) await page.select('select[name=playfield]', playfield);
  const chosen = await page.evaluate(() => {
    const form = document.querySelector('[data-map-teleport]');
    return {
      playfield: form.querySelector('select[name=playfield]').value,
      x: form.querySelector('input[name=x]').value,
      z: form.querySelector('input[name=z]').value,
      location: document.querySelector('[data-map-location]').textContent,
    };
  });
  const ready = await page.evaluate(button);
  shots.push(await screenshot(page, `${prefix}-chosen`));

  await Promise.all([page.waitForNavigation({waitUntil: 'load'}), page.click('[data-map-teleport] button')]);
  const after = await page.evaluate(() => {
    const status = document.querySelector('[role=status]');
    return {title: document.title, status: status ? status.textContent : ''};
  });
  const teleportedURL = page.url();
  await settled(page);
  shots.push(await screenshot(page, `${prefix}-teleported`));
  return {
    title, heading, before, target, overlapping, chosen, ready, teleportedURL, after, errors, screenshots: shots,
  };
});
