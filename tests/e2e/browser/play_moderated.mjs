// A browser player while an administrator works on it: the console's editor
// saves the online player, then its teleport page moves it to another
// playfield; each time the page follows the redirect and joins again, and
// the console lists the player as connected; the page names the playfield in
// words and tells the player it was moved. Then a kick ends the session,
// which the page says, with its inputs disabled and nothing of the session
// left on show as current. The console's answers are read as shown: the
// page after the save, the list after a deletion, the deleted player's page.
// A second visitor, deleted while it plays, hears that it was deleted and is
// offered nothing for it. Saves screenshots.
// Usage: node play_moderated.mjs BASE-URL DESTINATION-PLAYFIELD SCREENSHOT-PREFIX
import {setUpAdministrator} from '../../support/browser/console.mjs';
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, destinationText, prefix] = process.argv.slice(2);
const destination = Number(destinationText);

const world = () => {
  const w = window.qvTest.state.world;
  return {
    character: w.character, name: w.name, joins: w.joins, loading: w.loading, playfield: w.playfield,
    shownPlayfield: document.getElementById('game-playfield').textContent,
    note: document.getElementById('game-note').textContent,
    chat: window.qvTest.state.chat ? window.qvTest.state.chat.lines : [],
    playing: window.qvTest.state.playing, ended: window.qvTest.state.ended,
  };
};

// Whether the console's player page says the player is connected.
const connected = async (page, id) => {
  const html = await page.evaluate(async (player) => {
    const r = await fetch(`admin/players/${player}`, {credentials: 'same-origin', cache: 'no-store'});
    return r.text();
  }, id);
  return html.includes("<th scope='row'>Connected</th><td>Yes</td>");
};

// The console page's result line and Connected cell as shown.
const consoleAnswer = () => {
  const line = document.querySelector('main p[role=status]');
  const cell = [...document.querySelectorAll('main th')].find((th) => th.textContent === 'Connected');
  return {
    line: line ? line.innerText : '',
    connected: cell ? cell.nextElementSibling.innerText : '',
    heading: (document.querySelector('main h1') || {innerText: ''}).innerText,
  };
};

const playing = () => {
  const {state} = window.qvTest;
  return state.world && !state.world.loading && state.chat && state.chat.loggedIn;
};

// Waits until the map has had its first player feed, its last zoom has
// settled and every tile it wants is loaded.
async function settled(page) {
  await page.waitForFunction(() => {
    const m = document.querySelector('[data-world-map]').qvMap;
    return m && m.centered && performance.now() - m.zoomedAt > 200 && m.loadingTiles === 0 &&
        m.wanted.length === 0;
  });
}

await run(async (browser) => {
  const player = await (await browser.createBrowserContext()).newPage();
  const admin = await (await browser.createBrowserContext()).newPage();
  const errors = [];
  player.on('pageerror', (e) => errors.push(String(e)));
  // Each join after a redirect closes a socket: nothing may be sent on it.
  const consoleErrors = [];
  player.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  const shots = [];

  await player.goto(base, {waitUntil: 'load'});
  await player.evaluate(() => window.qvTest.ready);
  await player.waitForSelector('#play:not([disabled])');
  await player.click('#play');
  await player.waitForFunction(() => {
    const {state} = window.qvTest;
    return state.world && !state.world.loading && state.chat && state.chat.loggedIn;
  });
  const joined = await player.evaluate(world);
  const id = joined.character;

  // The editor saves the online player with another level.
  await setUpAdministrator(admin, base);
  await admin.goto(`${base}admin/players/${id}`, {waitUntil: 'load'});
  await admin.$eval('form.player-editor input[name=level]', (i) => { i.value = String(Number(i.value) + 2); });
  await Promise.all([
    admin.waitForNavigation({waitUntil: 'load'}),
    admin.$eval('form.player-editor', (f) => f.requestSubmit()),
  ]);
  // The page the save leads to, as it first shows.
  const savedPage = await admin.evaluate(consoleAnswer);
  shots.push(await screenshot(admin, `${prefix}-saved-console`, {fullPage: false}));
  await player.waitForFunction(() => window.qvTest.state.world.joins >= 2 && !window.qvTest.state.world.loading);
  const edited = await player.evaluate(world);
  const editedConnected = await connected(admin, id);
  shots.push(await screenshot(player, `${prefix}-edited`));

  // The teleport page moves it to a point of another playfield.
  await admin.goto(`${base}admin/players/${id}/teleport`, {waitUntil: 'load'});
  await settled(admin);
  await admin.select('[data-map-find]', String(destination));
  await settled(admin);
  const target = await admin.evaluate((pf) => {
    const m = document.querySelector('[data-world-map]').qvMap;
    const zone = m.zoneByID.get(pf);
    m.canvas.scrollIntoView({block: 'center'});
    const [l, b, r, t] = m.zoneBox(zone);
    const markers = [...m.warps.map((w) => w.point), ...m.visiblePlayers().map((p) => p.point)]
        .map((p) => m.toScreen(p[0], p[1]));
    const tenths = [5, 4, 6, 3, 7, 2, 8, 1, 9];
    for (const i of tenths) {
      for (const j of tenths) {
        const x = l + ((r - l) * i) / 10;
        const z = b + ((t - b) * j) / 10;
        if (!m.insideZone(zone, x - zone.origin[0], z - zone.origin[1])) continue;
        const s = m.toScreen(x, z);
        if (markers.some((p) => Math.hypot(p[0] - s[0], p[1] - s[1]) < 30)) continue;
        const rect = m.canvas.getBoundingClientRect();
        return {click: [rect.left + s[0], rect.top + s[1]]};
      }
    }
    return null;
  }, destination);
  if (!target) throw new Error(`no free point inside playfield ${destination}`);
  await admin.mouse.click(target.click[0], target.click[1]);
  if (await admin.evaluate(() => !document.querySelector('[data-map-zone-choice]').hidden)) {
    await admin.select('select[name=playfield]', String(destination));
  }
  await Promise.all([admin.waitForNavigation({waitUntil: 'load'}), admin.click('[data-map-teleport] button')]);
  await player.waitForFunction(
      (pf) => window.qvTest.state.world.playfield === pf && !window.qvTest.state.world.loading &&
          document.getElementById('game-note').textContent !== '',
      {}, destination);
  const teleported = await player.evaluate(world);
  const teleportedConnected = await connected(admin, id);
  shots.push(await screenshot(player, `${prefix}-teleported`));

  // A kick ends the session; the page says so.
  await admin.goto(`${base}admin/players/${id}`, {waitUntil: 'load'});
  await Promise.all([
    admin.waitForNavigation({waitUntil: 'load'}),
    admin.$eval(`form[action='admin/players/${id}/kick']`, (f) => f.requestSubmit()),
  ]);
  await player.waitForFunction(() => window.qvTest.state.ended !== null);
  const kicked = await player.evaluate(() => ({
    shown: !document.getElementById('session-end').classList.contains('hidden'),
    text: document.getElementById('session-end-text').textContent,
    code: window.qvTest.state.ended.code,
    disabled: ['play', 'chat-input', 'chat-send', 'chat-channel'].filter((i) => document.getElementById(i).disabled),
    sockets: Object.values(window.qvTest.state.streams).map((s) => s && s.ended),
    gameShown: document.getElementById('game-view').offsetParent !== null,
    players: document.querySelectorAll('#game-players li').length,
    who: document.getElementById('account-who').textContent,
  }));
  shots.push(await screenshot(player, `${prefix}-kicked`));

  // Another visitor plays; the administrator deletes it from its page.
  const doomed = await (await browser.createBrowserContext()).newPage();
  doomed.on('pageerror', (e) => errors.push(`doomed: ${e}`));
  await doomed.goto(base, {waitUntil: 'load'});
  await doomed.evaluate(() => window.qvTest.ready);
  await doomed.waitForSelector('#play:not([disabled])');
  await doomed.click('#play');
  await doomed.waitForFunction(playing);
  await doomed.waitForFunction(() => document.getElementById('account-who').textContent.startsWith('Playing as'));
  const doomedWorld = await doomed.evaluate(world);
  await admin.goto(`${base}admin/players/${doomedWorld.character}`, {waitUntil: 'load'});
  const confirms = [];
  admin.on('dialog', (d) => {
    confirms.push(d.message());
    d.accept();
  });
  await Promise.all([admin.waitForNavigation({waitUntil: 'load'}), admin.click(
      `form[action='admin/players/${doomedWorld.character}/delete'] button`)]);
  const list = await admin.evaluate(consoleAnswer);
  shots.push(await screenshot(admin, `${prefix}-deleted-list`));
  const missingResponse = await admin.goto(`${base}admin/players/${doomedWorld.character}`, {waitUntil: 'load'});
  const missing = {
    status: missingResponse.status(),
    ...(await admin.evaluate(consoleAnswer)),
    text: await admin.evaluate(() => (document.querySelector('main') || document.body).innerText),
    links: await admin.evaluate(() => [...document.querySelectorAll('main a')].map((a) => a.textContent)),
  };
  shots.push(await screenshot(admin, `${prefix}-deleted-page`));
  await doomed.waitForFunction(() => !document.getElementById('session-end').classList.contains('hidden'));
  const deleted = await doomed.evaluate(() => ({
    text: document.getElementById('session-end-text').textContent,
    idle: document.getElementById('game-idle').textContent,
    who: document.getElementById('account-who').textContent,
    keepShown: document.getElementById('account-claim').offsetParent !== null,
    playDisabled: document.getElementById('play').disabled,
  }));
  shots.push(await screenshot(doomed, `${prefix}-deleted`));

  return {joined, edited, editedConnected, savedPage, teleported, teleportedConnected, kicked,
    doomed: doomedWorld, confirms, list, missing, deleted, errors, consoleErrors, screenshots: shots};
});
