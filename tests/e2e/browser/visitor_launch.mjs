// A new browser on the game page: Play launches a visitor session (the
// identity cookie's attributes are read over the DevTools protocol), and the
// page's world stream carries the visitor's join until the picture is
// complete.
// Usage: node visitor_launch.mjs URL SCREENSHOT-NAME
import {run, screenshot} from '../../support/browser/harness.mjs';

const [url, name] = process.argv.slice(2);
await run(async (browser) => {
  const page = await browser.newPage();
  await page.goto(url, {waitUntil: 'load'});
  await page.evaluate(() => window.qvTest.ready);
  await page.waitForSelector('#play:not([disabled])');
  await page.click('#play');
  await page.waitForFunction(() => window.qvTest.state.launch && window.qvTest.state.streams.world);
  const cdp = await page.target().createCDPSession();
  const {cookies} = await cdp.send('Network.getAllCookies');
  const cookie = cookies.find((c) => c.name === 'qv_client') || null;
  // The page joins the character over its world stream and says it is ready
  // once the picture is complete.
  await page.waitForFunction(() => {
    const w = window.qvTest.state.world;
    return w && w.playfield !== 0 && !w.loading;
  });
  const world = await page.evaluate(() => {
    const w = window.qvTest.state.world;
    return {character: w.character, pictured: w.playfield !== 0, name: w.name, playfield: w.playfield};
  });
  const shown = await page.evaluate(() => document.body.innerText);
  return {
    cookie: cookie && {
      valueLength: cookie.value.length,
      path: cookie.path,
      httpOnly: cookie.httpOnly,
      secure: cookie.secure,
      sameSite: cookie.sameSite,
      lifetime: Math.round(cookie.expires - Date.now() / 1000),
    },
    world,
    playing: shown.includes(`Playing as ${world.name}.`) && world.name.startsWith('Visitor'),
    screenshot: await screenshot(page, name),
  };
});
