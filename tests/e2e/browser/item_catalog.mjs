// The item catalog in a browser: set up the first administrator, open one
// template's page, wait for its overview map to draw the source points (and
// count the pixels in the loot and vending colours), then follow a shop link
// and look at the shop's acquisition map. Saves a screenshot of each page.
// Usage: node item_catalog.mjs BASE-URL TEMPLATE SHOP SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, template, shop, prefix] = process.argv.slice(2);

// Waits for a map to have read its points and drawn its tiles, then reads
// the canvas: how many sampled pixels show the loot, vending or other colour.
async function drawnMap(page, selector) {
  await page.waitForFunction((sel) => {
    const el = document.querySelector(sel);
    const m = el && el.qvMap;
    if (!m || !m.sources || m.loadingTiles !== 0) return false;
    let drawn = 0;
    m.tiles.forEach((t) => { if (t.image) drawn++; });
    return drawn > 0;
  }, {}, selector);
  await new Promise((r) => setTimeout(r, 300));
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const m = el.qvMap;
    const c = m.canvas;
    c.scrollIntoView({block: 'center'});
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const near = (i, rgb) => Math.abs(data[i] - rgb[0]) < 8 && Math.abs(data[i + 1] - rgb[1]) < 8 &&
        Math.abs(data[i + 2] - rgb[2]) < 8;
    let loot = 0, vending = 0, other = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (near(i, [0xf4, 0xb9, 0x42])) loot++;
      else if (near(i, [0x55, 0xb8, 0xff])) vending++;
      else if (near(i, [0x21, 0xdb, 0x87])) other++;
    }
    return {
      points: m.sources.length,
      status: el.querySelector('[data-map-status]').textContent,
      loot, vending, other, failed: m.failedTiles,
    };
  }, selector);
}

await run(async (browser) => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const shots = [];

  await page.goto(`${base}admin`, {waitUntil: 'load'});
  await page.type('input[name=username]', 'admin');
  await page.type('input[name=password]', 'secret1');
  await page.type('input[name=password_confirm]', 'secret1');
  await Promise.all([page.waitForNavigation({waitUntil: 'load'}), page.click('main button')]);

  await page.goto(`${base}admin/items/catalog/${template}`, {waitUntil: 'load'});
  const title = await page.title();
  const overview = await drawnMap(page, '[data-map-overview]');
  const summary = await page.evaluate(() => document.querySelector('main h2 + p') ?
      document.querySelector('main h2 + p').textContent : '');
  const kinds = await page.evaluate(() => [...document.querySelectorAll('main > table')]
      .filter((t) => t.querySelector('th') && t.querySelector('th').textContent === 'Type')
      .flatMap((t) => [...t.querySelectorAll(':scope > tbody > tr > td:first-child')].map((td) => td.textContent)));
  shots.push(await screenshot(page, `${prefix}-template`));

  await Promise.all([page.waitForNavigation({waitUntil: 'load'}), page.click(`a[href='admin/shops/${shop}']`)]);
  const shopURL = page.url();
  const shopTitle = await page.title();
  const shopMap = await drawnMap(page, 'section [data-world-map]');
  const links = await page.evaluate(() => [...document.querySelectorAll('[data-map-source]')].map((a) => a.textContent));
  const stockRows = await page.evaluate(() => {
    const t = [...document.querySelectorAll('table')].find((x) => x.querySelector('th a') &&
        [...x.querySelectorAll('th')].some((th) => th.textContent.startsWith('Availability')));
    return t ? t.querySelectorAll('tr').length - 1 : -1;
  });
  shots.push(await screenshot(page, `${prefix}-shop`));
  return {title, overview, summary, kinds, shopURL, shopTitle, shopMap, links, stockRows, errors, screenshots: shots};
});
