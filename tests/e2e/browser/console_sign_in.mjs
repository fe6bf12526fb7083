// The console as an administrator first meets it: the set-up page, the
// sign-in after logging out, the Administrators page and a click on a sort
// header; saves a screenshot of each step.
// Usage: node console_sign_in.mjs BASE-URL SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, prefix] = process.argv.slice(2);

await run(async (browser) => {
  const page = await browser.newPage();
  const shots = [];
  const submit = async () => {
    await Promise.all([page.waitForNavigation({waitUntil: 'load'}), page.click('main button')]);
  };

  await page.goto(`${base}admin`, {waitUntil: 'load'});
  const setupTitle = await page.title();
  const setupURL = page.url();
  shots.push(await screenshot(page, `${prefix}-setup`));
  await page.type('input[name=username]', 'admin');
  await page.type('input[name=password]', 'secret1');
  await page.type('input[name=password_confirm]', 'secret1');
  await submit();
  const afterSetup = page.url();

  await page.goto(`${base}admin/admins`, {waitUntil: 'load'});
  await Promise.all([page.waitForNavigation({waitUntil: 'load'}), page.click('header button')]);
  const loginTitle = await page.title();
  shots.push(await screenshot(page, `${prefix}-login`));
  await page.type('input[name=username]', 'ADMIN');
  await page.type('input[name=password]', 'secret1');
  await submit();
  const afterLogin = page.url();

  await page.goto(`${base}admin/admins`, {waitUntil: 'load'});
  const adminsTitle = await page.title();
  shots.push(await screenshot(page, `${prefix}-admins`));
  await Promise.all([page.waitForNavigation({waitUntil: 'load'}), page.click('th a')]);
  const sorted = await page.evaluate(() => {
    const th = [...document.querySelectorAll('th')].find((h) => h.textContent.startsWith('ID'));
    return {sort: th ? th.getAttribute('aria-sort') : '', text: th ? th.textContent : ''};
  });
  const rows = await page.evaluate(() => [...document.querySelectorAll('tbody tr')].map((r) => r.innerText));
  const current = await page.evaluate(() => {
    const a = document.querySelector("nav a[aria-current='page']");
    return a ? a.textContent : '';
  });
  shots.push(await screenshot(page, `${prefix}-sorted`));
  return {
    setupTitle, setupURL, afterSetup, loginTitle, afterLogin, adminsTitle,
    sortedURL: page.url(), sorted, rows, current, screenshots: shots,
  };
});
