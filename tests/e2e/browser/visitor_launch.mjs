// A new browser on the game page: Play launches a visitor session (the
// identity cookie's attributes are read over the DevTools protocol), and the
// page's world stream carries the visitor's join until the playfield comes.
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
  const world = await page.evaluate(async () => {
    const {state} = window.qvTest;
    const id = state.launch.character;
    const stream = state.streams.world;
    const seen = [];
    const pictured = new Promise((resolve) => {
      stream.onData = (bytes) => {
        seen.push(...bytes);
        // The playfield message's type, as it stands in a game message.
        const want = [0x5f, 0x4b, 0x1a, 0x39];
        for (let i = 0; i + 4 <= seen.length; i++) {
          if (want.every((b, k) => seen[i + k] === b)) return resolve(true);
        }
      };
      setTimeout(() => resolve(false), 30000);
    });
    // The world join of the later client's first packet: type 1, opcode 0x1B.
    const join = new Uint8Array(24);
    const view = new DataView(join.buffer);
    view.setUint16(0, 1);
    view.setUint16(2, 1);
    view.setUint16(4, 1);
    view.setUint16(6, 24);
    view.setUint32(8, 1);
    view.setUint32(16, 0x1b);
    view.setUint32(20, id);
    stream.write(join);
    return {character: id, pictured: await pictured, bytes: seen.length};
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
    playing: shown.includes(`Playing character ${world.character}`),
    screenshot: await screenshot(page, name),
  };
});
