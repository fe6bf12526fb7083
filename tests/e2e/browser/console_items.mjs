// The item pages of the console: set up the first administrator, create an
// item from the item list (as the catalog's Create button posts it), choose
// a player on the new item's page, assign the item to the first free place of
// the general inventory offered, and read the page that follows; saves a
// screenshot of each step.
// Usage: node console_items.mjs BASE-URL TEMPLATE-ID PLAYER-ID SCREENSHOT-PREFIX
import {setUpAdministrator} from '../../support/browser/console.mjs';
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, template, player, prefix] = process.argv.slice(2);

await run(async (browser) => {
  const page = await browser.newPage();
  const shots = [];

  await setUpAdministrator(page, base);

  // The catalog's Create button is a form posting the template to the list.
  await page.goto(`${base}admin/items`, {waitUntil: 'load'});
  await Promise.all([
    page.waitForNavigation({waitUntil: 'load'}),
    page.evaluate((t) => {
      const form = document.createElement('form');
      form.method = 'post';
      form.action = 'admin/items';
      const input = document.createElement('input');
      input.type = 'hidden';
      input.name = 'template';
      input.value = t;
      form.appendChild(input);
      document.body.appendChild(form);
      form.submit();
    }, template),
  ]);
  const created = page.url();
  const ownerBefore = await page.$eval('main table tr:nth-child(2) td', (td) => td.textContent);
  shots.push(await screenshot(page, `${prefix}-created`));

  await page.select('select[name=owner]', player);
  await Promise.all([page.waitForNavigation({waitUntil: 'load'}), page.click('form:has(select[name=owner]) button')]);
  const destinations = await page.$$eval('select[name=destination] option', (os) => os.map((o) => o.value));
  shots.push(await screenshot(page, `${prefix}-chosen`));

  // The first place of the general inventory (the list starts with the
  // equipment places the item fits).
  const chosen = destinations.find((d) => Number(d.split(':')[1]) >= 64);
  await page.select('select[name=destination]', chosen);
  await Promise.all([
    page.waitForNavigation({waitUntil: 'load'}),
    page.click('form:has(select[name=destination]) button'),
  ]);
  const facts = await page.evaluate(() => {
    const row = (name) => {
      const th = [...document.querySelectorAll('main table th')].find((h) => h.textContent === name);
      return th ? th.nextElementSibling.textContent : '';
    };
    return {
      title: document.title,
      owner: row('Owner'),
      location: row('Location'),
      assignForm: document.querySelector('select[name=owner]') !== null,
      fields: document.querySelectorAll('.editor-fields label').length,
    };
  });
  shots.push(await screenshot(page, `${prefix}-assigned`));
  return {created, ownerBefore, destinations, chosen, assigned: page.url(), ...facts, screenshots: shots};
});
