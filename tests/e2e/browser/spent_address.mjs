// One address whose allowance of new characters is spent: ten fresh
// browsers there press Play and each plays a new visitor, then leaves; a
// fresh browser there logs in with a character's right password and plays
// it; the next fresh browser's Play is refused for the address's new
// characters and the page offers Log in beside the answer.
// Reports what the pages show; saves screenshots.
// Usage: node spent_address.mjs BASE-URL NAME PASSWORD PLAYS SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, name, password, plays, prefix] = process.argv.slice(2);

const text = (page, id) => page.$eval(`#${id}`, (el) => el.textContent.replace(/\s+/g, ' ').trim());
const inWorld = () => {
  const w = window.qvTest.state.world;
  return w && w.playfield !== 0 && !w.loading && w.name !== '';
};

await run(async (browser) => {
  const errors = [];
  // A fresh browser: its own cookies, as another person at the same address.
  const fresh = async () => {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(base, {waitUntil: 'load'});
    await page.evaluate(() => window.qvTest.ready);
    await page.waitForSelector('#play:not([disabled])');
    return {context, page};
  };
  const visitors = [];
  for (let i = 0; i < Number(plays); i++) {
    const {context, page} = await fresh();
    await page.click('#play');
    await page.waitForFunction(inWorld);
    visitors.push(await page.evaluate(() => window.qvTest.state.world.name));
    await context.close();
  }

  const owner = await fresh();
  await owner.page.$eval('#account-name', (el, v) => { el.value = v; }, name);
  await owner.page.$eval('#account-password', (el, v) => { el.value = v; }, password);
  await owner.page.click('#account-login');
  await owner.page.waitForFunction(() => {
    const t = document.getElementById('account-answer').textContent;
    return t !== '' && t !== 'Sending…';
  });
  const login = {answer: await text(owner.page, 'account-answer')};
  if (login.answer === 'Signed in.') {
    await owner.page.waitForFunction(inWorld);
    login.playing = await owner.page.evaluate(() => window.qvTest.state.world.name);
    login.who = await text(owner.page, 'account-who');
  }
  const shots = [await screenshot(owner.page, `${prefix}-login`)];

  const late = await fresh();
  await late.page.click('#play');
  await late.page.waitForFunction(() => /^Could not start playing/.test(document.getElementById('status').textContent));
  const refused = {
    status: await text(late.page, 'status'),
    idle: await text(late.page, 'game-idle'),
    offer: await late.page.$eval('#play-log-in', (b) => b.offsetParent !== null).catch(() => false),
    playDisabled: await late.page.$eval('#play', (b) => b.disabled),
  };
  if (refused.offer) {
    await late.page.click('#play-log-in');
    refused.focused = await late.page.evaluate(() => document.activeElement && document.activeElement.id);
  }
  shots.push(await screenshot(late.page, `${prefix}-refused`));
  return {visitors, login, refused, errors, screenshots: shots};
});
