// The player page of the console: set up the first administrator, open one
// player's page, look at its icons (and read back one converted icon's
// pixels), then follow the Teleport link; saves a screenshot of each step.
// Usage: node console_player.mjs BASE-URL PLAYER-ID SCREENSHOT-PREFIX
import {setUpAdministrator} from '../../support/browser/console.mjs';
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, player, prefix] = process.argv.slice(2);

await run(async (browser) => {
  const page = await browser.newPage();
  const shots = [];

  await setUpAdministrator(page, base);

  await page.goto(`${base}admin/players/${player}`, {waitUntil: 'networkidle0'});
  // Lazy images load once they come near the view: bring each one there.
  await page.evaluate(async () => {
    for (const img of document.querySelectorAll('img.item-icon')) {
      img.loading = 'eager';
      img.scrollIntoView();
      if (!img.complete) await new Promise((done) => { img.onload = done; img.onerror = done; });
    }
  });
  const title = await page.title();
  const facts = await page.evaluate(() => {
    const heading = document.querySelector('main h1');
    const tableAfter = (text) => {
      const h = [...document.querySelectorAll('h2')].find((e) => e.textContent === text);
      return h && h.nextElementSibling ? h.nextElementSibling.querySelectorAll('tr').length - 1 : -1;
    };
    return {
      heading: heading ? heading.textContent : '',
      editorFields: document.querySelectorAll('form.player-editor label').length,
      inventoryRows: tableAfter('Inventory'),
      containers: [...document.querySelectorAll('h2')].filter((h) => h.textContent.startsWith('Container')).length,
      icons: [...document.querySelectorAll('img.item-icon')].map((img) => (
        {src: img.src, complete: img.complete, naturalWidth: img.naturalWidth})),
    };
  });
  // The converted icon drawn on a canvas: its corner pixel is the key colour.
  const cornerAlpha = await page.evaluate(async () => {
    const img = [...document.querySelectorAll('img.item-icon')].find((i) => i.src.endsWith('/9001'));
    if (!img) return -1;
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return ctx.getImageData(0, 0, 1, 1).data[3];
  });
  // The page is long (the editor alone has about 300 fields): the views that
  // matter are taken in the window, the item tables at twice the size so
  // that the icons can be seen.
  const dir = process.env.QV_SCREENSHOT_DIR || '.';
  const view = async (name, scale, scrollTo) => {
    await page.setViewport({width: 1024, height: 768, deviceScaleFactor: scale});
    await page.evaluate((text) => {
      const h = [...document.querySelectorAll('h1, h2')].find((e) => e.textContent === text);
      if (h) h.scrollIntoView();
    }, scrollTo);
    const file = `${dir}/${prefix}-${name}.png`;
    await page.screenshot({path: file});
    shots.push(file);
  };
  await view('page', 1, facts.heading);
  await view('inventory', 2, 'Inventory');
  await view('moderation', 1, 'Moderation');

  await page.setViewport({width: 1024, height: 768, deviceScaleFactor: 1});
  // The links at the top reach the sections of the long page.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.click('nav[aria-label="Sections of this page"] a[href$="#moderation"]');
  await page.waitForFunction(() => location.hash === '#moderation');
  await new Promise((r) => setTimeout(r, 200));
  const sectionLink = await page.evaluate(() => ({
    hash: location.hash,
    top: document.getElementById('moderation').getBoundingClientRect().top,
    height: window.innerHeight,
    scrolled: window.scrollY,
    links: [...document.querySelectorAll('nav[aria-label="Sections of this page"] a')].map((a) => a.textContent),
  }));
  await Promise.all([page.waitForNavigation({waitUntil: 'load'}), page.click('a[href$="/teleport"]')]);
  const teleportURL = page.url();
  shots.push(await screenshot(page, `${prefix}-teleport`));
  return {title, ...facts, cornerAlpha, sectionLink, teleportURL, screenshots: shots};
});
