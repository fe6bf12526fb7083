// Two browsers on the game page: the first claims its visitor (a name and a
// password), after which its streams end and it plays again under its new
// cookie; both log in to chat over their streams and the first sends the
// second a tell; the second's chat socket is then cut and its stream resumes
// on a new socket without a new login batch, and the next tell still comes.
// Usage: node account_chat.mjs URL SCREENSHOT-NAME
import {run, screenshot} from '../../support/browser/harness.mjs';

const [url, name] = process.argv.slice(2);

// In the page: launches, joins the world over the world stream until the
// playfield comes, and opens the chat stream, collecting its frames.
const playAndJoin = () =>
  window.qvTest.ready.then(async () => {
    const t = window.qvTest;
    const info = await t.launch(false);
    const seen = [];
    const world = t.openStream('browser-world', {});
    const pictured = new Promise((resolve) => {
      world.onData = (bytes) => {
        seen.push(...bytes);
        const want = [0x5f, 0x4b, 0x1a, 0x39]; // the playfield message's type
        for (let i = 0; i + 4 <= seen.length; i++) {
          if (want.every((b, k) => seen[i + k] === b)) return resolve(true);
        }
      };
      setTimeout(() => resolve(false), 30000);
    });
    const join = new Uint8Array(24);
    const view = new DataView(join.buffer);
    view.setUint16(0, 1);
    view.setUint16(2, 1);
    view.setUint16(4, 1);
    view.setUint16(6, 24);
    view.setUint32(8, 1);
    view.setUint32(16, 0x1b);
    view.setUint32(20, info.character);
    world.write(join);
    const ok = await pictured;
    window.qvAccount = {character: info.character, world, worldEnd: null};
    world.onEnd = (code) => (window.qvAccount.worldEnd = code);
    return {character: info.character, pictured: ok};
  });

// In the page: opens the chat stream and logs in; answers once the login
// has been accepted (frame 5).
const chatLogin = () =>
  new Promise((resolve) => {
    const t = window.qvTest;
    const a = window.qvAccount;
    const reader = new t.ChatFrameReader();
    a.frames = [];
    const id = a.character;
    const chat = t.openStream('browser-chat', {
      onData: (bytes) => {
        for (const f of reader.push(bytes)) {
          a.frames.push({type: f.type, body: Array.from(f.body)});
          if (f.type === 0) {
            // The seed: answer with the login of the character.
            const body = new Uint8Array(12);
            const v = new DataView(body.buffer);
            v.setUint32(4, id);
            chat.write(t.encodeChatFrame(0, body));
          }
        }
      },
    });
    a.chat = chat;
    const started = Date.now();
    const wait = () => {
      if (a.frames.some((f) => f.type === 5)) return resolve({frames: a.frames.length});
      if (Date.now() - started > 30000) return resolve({frames: a.frames.length, timedOut: true});
      setTimeout(wait, 50);
    };
    wait();
  });

// In the page: a tell to `to`.
const tell = (to, text) => {
  const t = window.qvTest;
  const msg = new TextEncoder().encode(text);
  const body = new Uint8Array(4 + 2 + msg.length + 2 + 1);
  const v = new DataView(body.buffer);
  v.setUint32(0, to);
  v.setUint16(4, msg.length);
  body.set(msg, 6);
  v.setUint16(6 + msg.length, 1);
  body[8 + msg.length] = 0; // the mode: a plain tell
  window.qvAccount.chat.write(t.encodeChatFrame(30, body));
};

// In the page: waits for a tell carrying `text`; answers the frames' types since `from`.
const awaitTell = (text, from) =>
  new Promise((resolve) => {
    const a = window.qvAccount;
    const started = Date.now();
    const wait = () => {
      const frames = a.frames.slice(from);
      const hit = frames.find((f) => f.type === 30 && new TextDecoder().decode(new Uint8Array(f.body)).includes(text));
      const names = frames
        .filter((f) => f.type === 20)
        .map((f) => new TextDecoder().decode(new Uint8Array(f.body.slice(6))));
      if (hit || Date.now() - started > 30000) {
        return resolve({found: Boolean(hit), types: frames.map((f) => f.type), names});
      }
      setTimeout(wait, 50);
    };
    wait();
  });

await run(async (browser) => {
  const first = await (await browser.createBrowserContext()).newPage();
  const second = await (await browser.createBrowserContext()).newPage();
  for (const page of [first, second]) await page.goto(url, {waitUntil: 'load'});

  const a = await first.evaluate(playAndJoin);
  const b = await second.evaluate(playAndJoin);

  // The first browser claims its visitor; its world stream ends for good.
  const claim = await first.evaluate(async () => {
    const r = await fetch('browser-account/claim', {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'},
      body: 'name=Claimant&password=secret1',
    });
    const who = await (await fetch('browser-account', {credentials: 'same-origin'})).json();
    const started = Date.now();
    while (window.qvAccount.worldEnd === null && Date.now() - started < 30000) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return {status: r.status, who, worldEnd: window.qvAccount.worldEnd};
  });
  // ... and plays again under its new cookie.
  const again = await first.evaluate(playAndJoin);

  const loginA = await first.evaluate(chatLogin);
  const loginB = await second.evaluate(chatLogin);
  const before = await second.evaluate(() => window.qvAccount.frames.length);
  await first.evaluate(tell, b.character, 'hello over the stream');
  const told = await second.evaluate(awaitTell, 'hello over the stream', before);

  // The second browser's chat socket is cut; the stream comes back on its own.
  const cut = await second.evaluate(async () => {
    const a = window.qvAccount;
    const mark = a.frames.length;
    a.chat.socket.close(4000, 'test cut');
    const started = Date.now();
    while ((!a.chat.socket || !a.chat.resending) && Date.now() - started < 30000) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return {mark, resumed: Boolean(a.chat.socket && a.chat.resending), closeCodes: a.chat.closeCodes, ended: a.chat.ended};
  });
  await first.evaluate(tell, b.character, 'after the reconnect');
  const resumed = await second.evaluate(awaitTell, 'after the reconnect', cut.mark);

  return {
    a,
    b,
    claim,
    again,
    loginA,
    loginB,
    told,
    cut,
    resumed,
    screenshot: await screenshot(second, name),
  };
});
