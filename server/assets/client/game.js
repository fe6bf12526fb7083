// The browser client's loader and runtime: the game module, the launch, the
// resumable streams that carry the world and chat connections, the chat
// frames, and a small test interface (window.qvTest).
"use strict";
(() => {
  const STREAM_PROTOCOL = "qv-stream-v1";
  const FRAME_PAYLOAD = 32768; // the largest data frame payload
  const UNREAD_LIMIT = 8 * 1024 * 1024; // received bytes the game has not read yet
  const FIRST_SILENCE_MS = 30000; // nothing at all from the server after opening
  const SILENCE_MS = 60000; // nothing from the server later on
  const RECONNECT_FIRST_MS = 1000;
  const RECONNECT_MOST_MS = 30000;
  // Close codes after which a stream is over for good.
  const FINAL_CODES = new Set([1000, 1002, 1008, 4001, 4002, 4003]);

  const $ = (id) => document.getElementById(id);
  const status = (text) => {
    const el = $("status");
    if (el) el.textContent = text;
  };
  const progress = (value) => {
    const el = $("progress");
    if (el) el.value = value;
  };
  const mark = (id, ok, text) => {
    const el = $(id);
    if (!el) return;
    const span = el.querySelector("span");
    span.textContent = text;
    span.className = ok ? "ok" : "bad";
  };

  // --- numbers on the wire ---------------------------------------------------

  // Stream positions are unsigned 64-bit; they are kept as BigInt.
  const parseOffset = (text) => {
    if (typeof text !== "string" || !/^[0-9]{1,20}$/.test(text)) return null;
    const v = BigInt(text);
    return v <= 0xffffffffffffffffn ? v : null;
  };

  const concat = (parts) => {
    let n = 0;
    for (const p of parts) n += p.length;
    const out = new Uint8Array(n);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  };

  // --- chat frames: 16-bit big-endian type and length, then the body --------

  const encodeChatFrame = (type, body) => {
    const bytes = body instanceof Uint8Array ? body : new TextEncoder().encode(String(body));
    if (bytes.length > 0xffff) throw new RangeError("chat frame body too long");
    const out = new Uint8Array(4 + bytes.length);
    const view = new DataView(out.buffer);
    view.setUint16(0, type);
    view.setUint16(2, bytes.length);
    out.set(bytes, 4);
    return out;
  };

  // Takes whole frames off the front of a byte buffer.
  class ChatFrameReader {
    constructor() {
      this.pending = new Uint8Array(0);
    }
    push(bytes) {
      this.pending = concat([this.pending, bytes]);
      const frames = [];
      while (this.pending.length >= 4) {
        const view = new DataView(this.pending.buffer, this.pending.byteOffset, this.pending.length);
        const length = view.getUint16(2);
        if (this.pending.length < 4 + length) break;
        frames.push({ type: view.getUint16(0), body: this.pending.slice(4, 4 + length) });
        this.pending = this.pending.slice(4 + length);
      }
      return frames;
    }
  }

  // --- the resumable stream -------------------------------------------------

  // One stream: survives the loss of its socket. The game writes bytes with
  // write() and reads them through onData; positions count from 0 both ways.
  class QvStream {
    constructor(url, options = {}) {
      this.url = url;
      this.id = options.id || crypto.randomUUID();
      this.onData = options.onData || null;
      this.onEnd = options.onEnd || null;
      // Sockets that may close before the first one settles (the server's
      // first acknowledgement); a refused opening says nothing else.
      this.attempts = options.attempts || Infinity;
      this.failures = 0;
      this.settled = false;
      this.received = 0n; // server bytes held
      this.unread = []; // server bytes not yet taken by the game
      this.unreadBytes = 0;
      this.acknowledged = 0n; // own bytes the server confirmed
      this.output = []; // own bytes not yet confirmed: [{position, bytes}]
      this.sentTo = 0n; // own bytes written so far (the next position)
      this.socket = null;
      this.resending = false; // true once the first acknowledgement of the socket came
      this.delay = RECONNECT_FIRST_MS;
      this.ended = false;
      this.closeCodes = [];
      this.silence = null;
      this.retry = null;
      this.connect();
    }

    connect() {
      if (this.ended) return;
      const ws = new WebSocket(this.url, STREAM_PROTOCOL);
      ws.binaryType = "arraybuffer";
      this.socket = ws;
      this.resending = false;
      ws.onopen = () => {
        if (ws !== this.socket) return;
        ws.send(
          JSON.stringify({
            stream: this.id,
            received: this.received.toString(),
            acknowledged: this.acknowledged.toString(),
          }),
        );
        this.armSilence(FIRST_SILENCE_MS);
      };
      ws.onmessage = (event) => {
        if (ws !== this.socket) return;
        this.armSilence(SILENCE_MS);
        if (typeof event.data === "string") {
          this.acknowledgement(event.data);
        } else {
          this.dataFrame(new Uint8Array(event.data));
        }
      };
      ws.onclose = (event) => {
        if (ws !== this.socket) return;
        this.closeCodes.push(event.code);
        this.socket = null;
        clearTimeout(this.silence);
        if (this.ended) return;
        if (FINAL_CODES.has(event.code) || (!this.settled && ++this.failures >= this.attempts)) {
          this.finish(event.code, event.reason);
          return;
        }
        this.retry = setTimeout(() => this.connect(), this.delay);
        this.delay = Math.min(this.delay * 2, RECONNECT_MOST_MS);
      };
    }

    armSilence(ms) {
      clearTimeout(this.silence);
      const ws = this.socket;
      this.silence = setTimeout(() => {
        if (ws === this.socket) ws.close(4000, "Server silent");
      }, ms);
    }

    // The server's acknowledgement of our bytes.
    acknowledgement(text) {
      let msg;
      try {
        msg = JSON.parse(text);
      } catch {
        msg = null;
      }
      const v = msg && parseOffset(msg.received);
      if (v === null || v < this.acknowledged || v > this.sentTo) {
        this.socket.close(4002, "Invalid acknowledgement");
        return;
      }
      this.acknowledged = v;
      while (this.output.length > 0) {
        const first = this.output[0];
        const end = first.position + BigInt(first.bytes.length);
        if (end <= v) {
          this.output.shift();
        } else {
          if (first.position < v) {
            const skip = Number(v - first.position);
            this.output[0] = { position: v, bytes: first.bytes.subarray(skip) };
          }
          break;
        }
      }
      if (!this.resending) {
        // The socket is settled: send what the server does not have yet.
        this.resending = true;
        this.settled = true;
        this.delay = RECONNECT_FIRST_MS;
        for (const chunk of this.output) this.sendFrame(chunk.position, chunk.bytes);
      }
    }

    dataFrame(frame) {
      if (frame.length < 8) {
        this.socket.close(4002, "Invalid data frame");
        return;
      }
      const view = new DataView(frame.buffer, frame.byteOffset, frame.length);
      const position = view.getBigUint64(0);
      const payload = frame.subarray(8);
      if (position > this.received) {
        this.socket.close(4002, "Invalid data position");
        return;
      }
      const skip = this.received - position;
      if (skip >= BigInt(payload.length)) return; // nothing new
      const fresh = payload.slice(Number(skip));
      this.received += BigInt(fresh.length);
      this.unread.push(fresh);
      this.unreadBytes += fresh.length;
      if (this.unreadBytes > UNREAD_LIMIT) {
        this.socket.close(4000, "Too much unread data");
        return;
      }
      this.deliver();
      // What was delivered may have ended the stream, and a socket the
      // server is closing takes no more messages.
      if (this.ended || !this.socket || this.socket.readyState !== WebSocket.OPEN) return;
      this.socket.send(JSON.stringify({ received: this.received.toString() }));
    }

    deliver() {
      if (!this.onData) return;
      while (this.unread.length > 0) {
        const bytes = this.unread.shift();
        this.unreadBytes -= bytes.length;
        this.onData(bytes);
      }
    }

    sendFrame(position, bytes) {
      if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return;
      for (let at = 0; at < bytes.length; at += FRAME_PAYLOAD) {
        const part = bytes.subarray(at, at + FRAME_PAYLOAD);
        const frame = new Uint8Array(8 + part.length);
        new DataView(frame.buffer).setBigUint64(0, position + BigInt(at));
        frame.set(part, 8);
        this.socket.send(frame);
      }
    }

    write(bytes) {
      if (this.ended) throw new Error("stream ended");
      const chunk = { position: this.sentTo, bytes: new Uint8Array(bytes) };
      this.output.push(chunk);
      this.sentTo += BigInt(chunk.bytes.length);
      if (this.resending) this.sendFrame(chunk.position, chunk.bytes);
    }

    // Ends the game session: the server is told first.
    close() {
      if (this.ended) return;
      if (this.socket && this.socket.readyState === WebSocket.OPEN) {
        this.socket.send(JSON.stringify({ close: true }));
      }
      this.finish(1000, "");
    }

    finish(code, reason) {
      this.ended = true;
      clearTimeout(this.retry);
      clearTimeout(this.silence);
      if (this.socket) this.socket.close(1000);
      if (this.onEnd) this.onEnd(code, reason);
    }
  }

  // --- the launch -----------------------------------------------------------

  const socketURL = (path) => {
    const url = new URL(path, document.baseURI);
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    return url.toString();
  };

  // POST browser-launch: the command line names the character and ports.
  const launch = async (create = false) => {
    const response = await fetch(create ? "browser-launch?create=1" : "browser-launch", {
      method: "POST",
      credentials: "same-origin",
    });
    const text = await response.text();
    if (!response.ok) throw new Error(text.trim() || `launch failed: ${response.status}`);
    const fields = text.trim().split(" ").slice(1); // the executable's name goes
    const character = Number(fields[2]);
    const port = Number(fields[4]);
    const worldPort = Number(response.headers.get("X-QV-World-Port") || port);
    return { character, port, worldPort, create: character === 0 };
  };

  // --- the game module ------------------------------------------------------

  const loadModule = async () => {
    // The server answers game.wasm compressed; the browser unpacks it.
    const response = await fetch("wasm/game.wasm", { credentials: "same-origin" });
    if (!response.ok) throw new Error(`game module: ${response.status}`);
    const { instance } = await WebAssembly.instantiateStreaming(response, {});
    return instance;
  };

  // --- world packets ----------------------------------------------------------
  // Every packet: a 16-bit first word, the 16-bit packet type, 1, the 16-bit
  // length (header included), the words 1 and 0, then the rest; padded with
  // zeros to a multiple of four. This client uses the classic layout, whose
  // game messages carry a compression word (0) before the message.

  const SYSTEM_PACKET = 1;
  const GAME_PACKET = 10;
  const JOIN_OPCODE = 0x1b;
  const REDIRECT_OPCODE = 0x3c;
  const CHARACTER_IDENTITY = 50000;
  const MSG = {
    playfield: 0x5f4b1a39,
    character: 0x271b3a6b,
    removal: 0x36510078,
    gameTime: 0x5f52412e,
    ready: 0x570c2039,
    teleport: 0x43197d22,
  };
  const FIRST_NPC_ID = 1000000; // player ids are below it

  const framePacket = (type, rest) => {
    const length = 16 + rest.length;
    const out = new Uint8Array((length + 3) & ~3);
    const view = new DataView(out.buffer);
    view.setUint16(0, 1);
    view.setUint16(2, type);
    view.setUint16(4, 1);
    view.setUint16(6, length);
    view.setUint32(8, 1);
    view.setUint32(12, 0);
    out.set(rest, 16);
    return out;
  };

  const joinPacket = (character) => {
    const rest = new Uint8Array(8);
    const view = new DataView(rest.buffer);
    view.setUint32(0, JOIN_OPCODE);
    view.setUint32(4, character);
    return framePacket(SYSTEM_PACKET, rest);
  };

  // A game message from the character: no compression, the message header
  // (type, identity, zero word), the body.
  const gamePacket = (type, character, body = new Uint8Array(0)) => {
    const rest = new Uint8Array(20 + body.length);
    const view = new DataView(rest.buffer);
    view.setUint32(0, 0);
    view.setUint32(4, type);
    view.setUint32(8, CHARACTER_IDENTITY);
    view.setUint32(12, character);
    view.setUint32(16, 0);
    rest.set(body, 20);
    return framePacket(GAME_PACKET, rest);
  };

  // Takes whole packets off the front of the world stream's bytes.
  class WorldPacketReader {
    constructor() {
      this.pending = new Uint8Array(0);
    }
    push(bytes) {
      this.pending = concat([this.pending, bytes]);
      const packets = [];
      while (this.pending.length >= 16) {
        const view = new DataView(this.pending.buffer, this.pending.byteOffset, this.pending.length);
        const length = view.getUint16(6);
        if (length < 16) throw new Error(`invalid world packet length ${length}`);
        const padded = (length + 3) & ~3;
        if (this.pending.length < padded) break;
        packets.push(this.pending.slice(0, length));
        this.pending = this.pending.slice(padded);
      }
      return packets;
    }
  }

  const latin = new TextDecoder("windows-1252");
  const utf8 = new TextDecoder();

  // The character message: a leading byte, flags, playfield, the packed
  // position and rotation, the appearance, then the name with its length + 1.
  const decodeCharacter = (id, body) => {
    if (body.length < 34) return null;
    const view = new DataView(body.buffer, body.byteOffset, body.length);
    const flags = view.getUint32(1);
    const nameLength = Math.max(0, body[33] - 1);
    const name = utf8.decode(body.subarray(34, Math.min(body.length, 34 + nameLength)));
    return { id, name, npc: id >= FIRST_NPC_ID || (flags & 3) !== 0, playfield: view.getUint32(5) };
  };

  // The playfield message: the name's length at 57, the name from 61.
  const decodePlayfield = (body) => {
    if (body.length < 61) return "";
    const view = new DataView(body.buffer, body.byteOffset, body.length);
    const n = view.getUint32(57);
    return utf8.decode(body.subarray(61, Math.min(body.length, 61 + n)));
  };

  // --- chat frames ------------------------------------------------------------

  const GLOBAL_CHANNEL = [0x87, 0, 0, 0, 1];
  const TEAM_KIND = 2;

  // Chat text is the game's 8-bit text (Windows-1252): characters outside it
  // become "?".
  const CP1252_HIGH = latin.decode(new Uint8Array(Array.from({ length: 32 }, (_, i) => 0x80 + i)));
  const chatBytes = (text) => {
    const out = [];
    for (const ch of text) {
      const code = ch.codePointAt(0);
      if (code < 0x80 || (code >= 0xa0 && code < 0x100)) {
        out.push(code);
      } else {
        const at = CP1252_HIGH.indexOf(ch);
        out.push(at >= 0 ? 0x80 + at : 0x3f);
      }
    }
    return new Uint8Array(out);
  };

  const chatString = (bytes) => {
    const out = new Uint8Array(2 + bytes.length);
    new DataView(out.buffer).setUint16(0, bytes.length);
    out.set(bytes, 2);
    return out;
  };

  // Reads the fields of a chat body in order.
  class ChatBody {
    constructor(body) {
      this.body = body;
      this.view = new DataView(body.buffer, body.byteOffset, body.length);
      this.at = 0;
    }
    u8() {
      return this.body[this.at++];
    }
    u16() {
      const v = this.view.getUint16(this.at);
      this.at += 2;
      return v;
    }
    u32() {
      const v = this.view.getUint32(this.at);
      this.at += 4;
      return v;
    }
    bytes(n) {
      if (this.at + n > this.body.length) throw new RangeError("chat body too short");
      const v = this.body.subarray(this.at, this.at + n);
      this.at += n;
      return v;
    }
    string() {
      return this.bytes(this.u16());
    }
  }

  // --- the page ---------------------------------------------------------------

  const LIST_MOST = 12; // entries of a list shown before "and N more"
  let showing = null; // the pending drawing of the world's lists

  const state = {
    crossOriginIsolated: window.crossOriginIsolated === true,
    wasmInstantiated: false,
    wasmAnswer: null,
    error: null,
    streams: {},
    playing: false, // Play was pressed and the session has not ended
    ended: null, // {code, reason, text} once the session ended
    world: null, // {character, name, playfield, playfieldName, players, npcs, joins}
    chat: null, // {names, team, lines, loggedIn}
    account: null, // {adopted, name, visitor} of this browser's character, as the server said
    accountChange: false, // an account change of this browser is under way
    known: null, // the last account the server said this browser has; kept when it says none
    taken: null, // the name of the character another browser took from this one
    lost: null, // the name of the character this browser had until the server no longer knew it
    expired: null, // the name of this browser's visitor that the server gave back
    deleted: null, // the name of this browser's character an administrator deleted
    ending: false, // a session's end is being told, once the server said whom this browser plays
    serverFull: false, // the page was answered with the full world's refusal
    sessionOver: null, // ends the wait for the running session's end
    sessionEnded: null, // settles when the running session has ended
  };

  const chatLog = (line) => {
    const log = $("chat-log");
    if (state.chat) state.chat.lines.push(line);
    if (!log) return;
    const p = document.createElement("div");
    p.textContent = line;
    log.append(p);
    log.scrollTop = log.scrollHeight;
  };

  const setChatInputs = (enabled) => {
    for (const id of ["chat-channel", "chat-to", "chat-input", "chat-send"]) {
      const el = $(id);
      if (el) el.disabled = !enabled;
    }
    const team = document.querySelector('#chat-channel option[value="team"]');
    if (team) team.disabled = !(enabled && state.chat && state.chat.team);
  };

  const fillList = (el, entries) => {
    el.replaceChildren();
    const sorted = [...entries].sort((a, b) => a.name.localeCompare(b.name) || a.id - b.id);
    for (const e of sorted.slice(0, LIST_MOST)) {
      const li = document.createElement("li");
      li.textContent = e.name || `#${e.id}`;
      el.append(li);
    }
    if (sorted.length > LIST_MOST) {
      const li = document.createElement("li");
      li.textContent = `and ${sorted.length - LIST_MOST} more`;
      el.append(li);
    }
    if (sorted.length === 0) {
      const li = document.createElement("li");
      li.textContent = "none";
      el.append(li);
    }
  };

  // A playfield's name in the content is a key ("lanternport_outskirts"):
  // shown as words ("Lanternport Outskirts").
  const playfieldWords = (key) =>
    key
      .split(/[_\s]+/)
      .filter(Boolean)
      .map((word) => word[0].toUpperCase() + word.slice(1))
      .join(" ");

  const showWorld = () => {
    const w = state.world;
    if (!w || !state.playing) return;
    $("game-idle").classList.add("hidden");
    $("game-view").classList.remove("hidden");
    $("game-character").textContent = w.name || "…";
    $("game-playfield").textContent = w.playfieldName ? playfieldWords(w.playfieldName) : "…";
    fillList($("game-players"), w.players.values());
    fillList($("game-npcs"), w.npcs.values());
  };

  const note = (text) => {
    const el = $("game-note");
    el.textContent = text;
    el.classList.toggle("hidden", !text);
  };

  // Out of the world: nothing of the last session stays on show as current.
  const showIdle = (text) => {
    if (showing !== null) {
      clearTimeout(showing);
      showing = null;
    }
    $("game-view").classList.add("hidden");
    $("game-idle").classList.remove("hidden");
    $("game-idle").textContent = text;
    $("game-character").textContent = "";
    $("game-playfield").textContent = "";
    $("game-players").replaceChildren();
    $("game-npcs").replaceChildren();
    note("");
  };

  // The account line and the account actions that apply to this browser's
  // character: keeping is for a visitor, a password change for a named one.
  const showAccount = () => {
    const a = state.account;
    const playing = state.playing && state.world && !state.world.loading;
    let line;
    if (a && a.adopted) {
      line = `Signed in as ${a.name}.`;
    } else if (a) {
      line = playing
        ? `Playing as the visitor ${a.name}. Give it a name and a password to keep it.`
        : `This browser's visitor is ${a.name}. Give it a name and a password to keep it.`;
    } else if (state.deleted) {
      line =
        `${state.deleted} was deleted by an administrator. ` +
        "Play starts a new visitor, or log in or create a character here.";
    } else if (state.taken) {
      line = `${state.taken} is now played in another browser. Log in to play it here again.`;
    } else if (state.expired) {
      line =
        `Your visitor ${state.expired} has expired. ` +
        "Play starts a new visitor, or log in or create a character here.";
    } else if (state.lost) {
      line = `${state.lost} is no longer this browser's character: another browser plays it, or it was removed.`;
    } else {
      line = "No character yet: Play starts a visitor, or log in or create a character here.";
    }
    $("account-who").textContent = line;
    $("account-claim").classList.toggle("hidden", !(a && a.visitor));
    $("account-change").classList.toggle("hidden", !(a && a.adopted));
  };

  // The session is over: said on the page, every input of the game disabled.
  // Our own account change ends it too (close code 4001): then the page says
  // nothing and joins again as the new character (rejoin).
  const endSession = (code, reason, refused = false) => {
    if (!state.playing) return;
    state.playing = false;
    for (const s of Object.values(state.streams)) if (s && !s.ended) s.close();
    setChatInputs(false);
    const over = state.sessionOver;
    state.sessionOver = null;
    if (state.accountChange && code === 4001) {
      chatLog("Your account changed: joining again as your character.");
      status("Changing character…");
      showIdle("Changing character…");
      if (over) over();
      return;
    }
    const name = (state.world && state.world.name) || (state.known && state.known.name) || "";
    // Another connection took the character, or this browser's cookie no
    // longer names it: what Play does next depends on whom the cookie names
    // now, so the server is asked before the end is told.
    if (code === 4001 || code === 4003 || (refused && reason === SESSION_UNKNOWN)) {
      const known = state.known;
      state.ending = true;
      // Another tab's creation closes this session before its own answer
      // (which sets the new cookie) is in: a browser that names nobody on
      // the first ask is asked once more before the end is told.
      refreshAccount()
        .then((found) =>
          found === "none" && code === 4001
            ? new Promise((done) => setTimeout(done, 1000)).then(refreshAccount)
            : found,
        )
        .then((found) => {
          state.ending = false;
          tellEnd(code, reason, refused, over, whereTo(found, name, known));
        });
      return;
    }
    tellEnd(code, reason, refused, over, null);
  };

  // Where the character of an ended session went, from the server's answer
  // about this browser's account: still this browser's ("here": another tab
  // or connection plays it), another one of this browser's ("changed"), or
  // none: a named character then plays in another browser ("taken"), a
  // visitor was given back ("expired"), since no other browser can hold one.
  const whereTo = (found, name, known) => {
    const a = state.account;
    if (found === "account" && a) return { to: !name || a.name === name ? "here" : "changed", name: name || a.name };
    if (found === "none") {
      if (!known && !name) return { to: "gone", name: "" };
      const visitor = !!known && known.visitor && (!name || known.name === name);
      return { to: visitor ? "expired" : "taken", name: name || known.name, visitor };
    }
    return { to: "unknown", name };
  };

  // Sockets that ended for a reason of the connection, not of the session:
  // the network, or a server that restarted and no longer knows the stream.
  const LOST_CODES = new Set([1000, 1001, 1006, 1011, 4000]);
  const LOST_REASONS = new Set(["Game session is no longer available", "Invalid stream offset"]);
  const connectionLost = (code, reason) => LOST_CODES.has(code) || (code === 1008 && LOST_REASONS.has(reason));

  const tellEnd = (code, reason, refused, over, where) => {
    let text;
    let idle = "Not in the world.";
    // Whether Play may start a session at once: not after a kick, whose
    // reason the administrator knows.
    let playable = true;
    const to = where ? where.to : null;
    const gone = to === "expired" || to === "taken" || to === "gone";
    if (code === 4003 && gone) {
      // A kick leaves the character; a deletion takes it from this browser.
      text = where.name
        ? `An administrator deleted ${where.visitor ? "your visitor " : ""}${where.name}. This session has ended.`
        : "An administrator deleted this browser's character. This session has ended.";
      idle = "Not in the world. Press Play to start a new visitor, or log in to play a named character.";
      state.deleted = where.name || "Your character";
      state.expired = null;
      state.lost = null;
      state.taken = null;
    } else if (code === 4003) {
      text =
        "An administrator removed you from the game (kicked or banned). This session has ended. " +
        "Reload the page to play again.";
      playable = false;
    } else if (to === "expired") {
      text = `Your visitor ${where.name} has expired and no longer exists.`;
      idle = "Not in the world. Press Play to start a new visitor.";
      state.expired = where.name;
      state.lost = null;
    } else if (code === 4001) {
      if (to === "here") {
        text = `${where.name} is now played elsewhere, for example in another tab.`;
        idle = `Not in the world. Press Play to play ${where.name} here again: it then leaves the other place.`;
      } else if (to === "changed") {
        text = `This browser now plays ${state.account.name}: its character was changed in another tab.`;
        idle = `Not in the world. Press Play to play ${state.account.name} here.`;
      } else if (to === "taken") {
        // This browser's identity went to the other browser with the character.
        text = "This character is now played in another browser.";
        state.taken = where.name || "Your character";
        state.lost = null;
        idle = `Not in the world. Log in to play ${state.taken} here again, or press Play to enter as a new visitor.`;
      } else if (to === "gone") {
        // Nothing tells which: a named character taken, or a visitor given back.
        text = "This browser's character is no longer its own: another browser plays it, or it expired.";
        idle = "Not in the world. Press Play to start a new visitor, or log in to play a named character.";
      } else {
        text = "This character is now played elsewhere.";
      }
    } else if (refused) {
      text = `The world refused this browser: ${reason} Press Play to try again.`;
    } else if (connectionLost(code, reason)) {
      text =
        "The connection to the game was lost (the server may have restarted). Press Play to enter the world again.";
      idle = "Not in the world. Press Play to enter it again.";
    } else {
      text = `The game session has ended (${code}${reason ? `: ${reason}` : ""}). Press Play to try again.`;
    }
    showEnd(text, idle);
    state.ended = { code, reason, text };
    $("play").disabled = !playable || !state.wasmInstantiated;
    if (over) over();
  };

  // The end of a session (or of a character shown) said on the page.
  const showEnd = (text, idle) => {
    chatLog("The session has ended.");
    $("session-end-text").textContent = text;
    $("session-end").classList.remove("hidden");
    showIdle(idle);
    answer(null, "");
    showAccount();
    status("Not playing.");
  };

  // --- the world stream ---------------------------------------------------------

  // World sockets refused in a row before the page gives up on a new stream.
  const WORLD_ATTEMPTS = 3;

  // Why the world would not take this browser. A socket refused before it
  // opened tells the page nothing: the same address asked over plain HTTP
  // answers the refusal in words (a full world, too many sockets from this
  // address, a ban, a session the server no longer knows).
  const SESSION_UNKNOWN = "The server no longer knows this browser's session (it may have restarted). Try again.";
  const worldRefusal = async (code, reason) => {
    if (reason) return reason;
    try {
      const r = await fetch("browser-world", { credentials: "same-origin", cache: "no-store" });
      const text = (await r.text()).trim();
      if (r.status === 401) return SESSION_UNKNOWN;
      if ((r.status === 403 || r.status === 503) && text) return text;
    } catch {
      // the server cannot be reached: said below
    }
    return `The world did not take the connection (${code}). Try again later.`;
  };

  const openWorld = () => {
    const w = state.world;
    const reader = new WorldPacketReader();
    w.players = new Map();
    w.npcs = new Map();
    w.loading = true;
    const stream = new QvStream(socketURL("browser-world"), {
      attempts: WORLD_ATTEMPTS,
      onData: (bytes) => {
        if (stream !== state.streams.world) return;
        let packets;
        try {
          packets = reader.push(bytes);
        } catch (e) {
          stream.close();
          endSession(4002, String(e.message || e));
          return;
        }
        for (const p of packets) {
          if (stream !== state.streams.world) return; // a redirect ended it
          worldPacket(stream, p);
        }
      },
      onEnd: (code, reason) => {
        if (stream !== state.streams.world) return;
        if (stream.settled) {
          endSession(code, reason);
          return;
        }
        worldRefusal(code, reason).then((why) => {
          if (stream === state.streams.world) endSession(code, why, true);
        });
      },
    });
    state.streams.world = stream;
    stream.write(joinPacket(w.character));
  };

  const worldPacket = (stream, p) => {
    const w = state.world;
    const view = new DataView(p.buffer, p.byteOffset, p.length);
    const type = view.getUint16(2);
    if (type === SYSTEM_PACKET && p.length >= 20 && view.getUint32(16) === REDIRECT_OPCODE) {
      // The character was changed or moved: a new connection joins again.
      w.joins += 1;
      w.movedFrom = w.playfield;
      status("Moving…");
      state.streams.world = null;
      stream.close();
      openWorld();
      return;
    }
    if (type !== GAME_PACKET || p.length < 36) return;
    const message = view.getUint32(20);
    const about = view.getUint32(28);
    const body = p.subarray(36);
    switch (message) {
      case MSG.playfield:
        w.playfield = about;
        w.playfieldName = decodePlayfield(body);
        // A redirect into another playfield is a move (a teleport): said.
        if (w.movedFrom && w.movedFrom !== about) {
          const moved = `You were moved to ${playfieldWords(w.playfieldName || String(about))}.`;
          note(moved);
          chatLog(moved);
        }
        w.movedFrom = 0;
        w.players.clear();
        w.npcs.clear();
        break;
      case MSG.character: {
        const c = decodeCharacter(about, body);
        if (!c) break;
        if (c.id === w.character) {
          w.name = c.name;
        } else if (c.npc) {
          w.npcs.set(c.id, c);
        } else {
          w.players.set(c.id, c);
        }
        break;
      }
      case MSG.removal:
        if (view.getUint32(24) === CHARACTER_IDENTITY) {
          w.players.delete(about);
          w.npcs.delete(about);
        }
        break;
      case MSG.gameTime:
        if (w.loading && about === w.character) {
          // The picture is complete: the client says it has loaded.
          w.loading = false;
          stream.write(gamePacket(MSG.ready, w.character));
          status(`Playing as ${w.name || "your character"}.`);
          $("server-full").classList.add("hidden");
          showAccount();
          showWorld(); // at once: the page shows itself in the world when it is
          // A new visitor's account exists once it is in the world.
          if (w.joins === 1) refreshAccount();
          if (!state.streams.chat || state.streams.chat.ended) openChat();
        }
        break;
      default:
        return;
    }
    showSoon();
  };

  // A picture brings many messages at once: the lists are drawn once after them.
  const showSoon = () => {
    if (showing === null) {
      showing = setTimeout(() => {
        showing = null;
        showWorld();
      }, 50);
    }
  };

  // --- the chat stream ------------------------------------------------------------

  const openChat = () => {
    const c = { names: new Map(), team: 0, lines: state.chat ? state.chat.lines : [], loggedIn: false, lookups: [] };
    state.chat = c;
    const reader = new ChatFrameReader();
    const stream = new QvStream(socketURL("browser-chat"), {
      onData: (bytes) => {
        for (const f of reader.push(bytes)) {
          try {
            chatFrame(stream, f);
          } catch (e) {
            chatLog(`(an unreadable chat packet ${f.type} was skipped)`);
          }
        }
      },
      onEnd: (code, reason) => {
        if (stream !== state.streams.chat || !state.playing) return;
        if (code === 4001 || code === 4003) {
          endSession(code, reason);
          return;
        }
        c.loggedIn = false;
        setChatInputs(false);
        // A kick or a leave ends the chat a moment before the world: the
        // session's end is then told once, by the world stream.
        setTimeout(() => {
          if (state.playing && stream === state.streams.chat) {
            chatLog("Chat disconnected; it comes back when the character next enters the world.");
          }
        }, 2000);
      },
    });
    state.streams.chat = stream;
  };

  const nameOf = (id) => (state.chat && state.chat.names.get(id)) || `#${id}`;

  const chatFrame = (stream, f) => {
    const c = state.chat;
    const b = new ChatBody(f.body);
    switch (f.type) {
      case 0: {
        // The seed: the login must come before anything else. The seed
        // itself is not text and is never shown.
        const login = new Uint8Array(12);
        new DataView(login.buffer).setUint32(4, state.world.character);
        stream.write(encodeChatFrame(0, login));
        break;
      }
      case 5:
        c.loggedIn = true;
        setChatInputs(true);
        chatLog("Chat connected.");
        break;
      case 20: {
        const id = b.u32();
        c.names.set(id, utf8.decode(b.string()));
        break;
      }
      case 21: {
        const id = b.u32();
        const name = utf8.decode(b.string());
        const pending = c.lookups.shift();
        if (!pending) break;
        if (id === 0xffffffff) {
          chatLog(`No player is named ${name}.`);
        } else {
          c.names.set(id, name);
          sendTell(id, pending.text);
        }
        break;
      }
      case 30: {
        const from = b.u32();
        const text = latin.decode(b.string());
        chatLog(`[Tell] ${nameOf(from)}: ${text}`);
        break;
      }
      case 34: {
        const from = b.u32();
        const text = latin.decode(b.string());
        b.u16();
        const kind = ["say", "whisper", "shout", "emote"][b.u8()] || "say";
        chatLog(`[${kind}] ${nameOf(from)}: ${text}`);
        break;
      }
      case 36:
        chatLog(latin.decode(b.string()));
        break;
      case 60: {
        const kind = b.u8();
        const number = b.u32();
        const name = utf8.decode(b.string());
        if (kind === TEAM_KIND) c.team = number;
        setChatInputs(c.loggedIn);
        chatLog(`Joined the ${name} channel.`);
        break;
      }
      case 61: {
        const kind = b.u8();
        if (kind === TEAM_KIND) c.team = 0;
        setChatInputs(c.loggedIn);
        chatLog("Left the Team channel.");
        break;
      }
      case 65: {
        const kind = b.u8();
        b.u32();
        const from = b.u32();
        const text = latin.decode(b.string());
        chatLog(`[${kind === TEAM_KIND ? "Team" : "Global"}] ${nameOf(from)}: ${text}`);
        break;
      }
      default:
        break; // buddy lists and echoes: nothing to show
    }
  };

  const sendTell = (to, text) => {
    const stream = state.streams.chat;
    const msg = chatString(chatBytes(text));
    const body = new Uint8Array(4 + msg.length + 3);
    new DataView(body.buffer).setUint32(0, to);
    body.set(msg, 4);
    body.set([0, 1, 0], 4 + msg.length); // the mode string: one zero byte, a plain tell
    stream.write(encodeChatFrame(30, body));
  };

  const sendChat = (channel, to, text) => {
    const c = state.chat;
    const stream = state.streams.chat;
    if (!c || !c.loggedIn || !stream || stream.ended) return false;
    if (channel === "tell") {
      const name = to.trim();
      if (!name) {
        chatLog("Name the player to tell.");
        return false;
      }
      c.lookups.push({ text });
      stream.write(encodeChatFrame(21, chatString(chatBytes(name))));
      chatLog(`[To ${name}] ${text}`);
      return true;
    }
    if (channel === "team" && !c.team) {
      chatLog("You are not in a team.");
      return false;
    }
    const head = new Uint8Array(5); // the channel identity
    if (channel === "team") {
      head[0] = TEAM_KIND;
      new DataView(head.buffer).setUint32(1, c.team);
    } else {
      head.set(GLOBAL_CHANNEL);
    }
    stream.write(encodeChatFrame(65, concat([head, chatString(chatBytes(text)), chatString(new Uint8Array(0))])));
    return true;
  };

  // --- play -------------------------------------------------------------------------

  // A page that shows a character asks first whether this browser still has
  // it: one given back or taken meanwhile is said, and the next Play starts
  // anew, rather than a new visitor appearing unannounced.
  let asking = false;
  const stillOwn = async () => {
    const shown = state.account;
    if (!shown || state.ending) return true;
    asking = true;
    $("play").disabled = true;
    try {
      if ((await refreshAccount()) !== "none") return true;
    } finally {
      asking = false;
      $("play").disabled = !state.wasmInstantiated;
    }
    if (shown.visitor) {
      showEnd(
        `Your visitor ${shown.name} has expired and no longer exists.`,
        "Not in the world. Press Play to start a new visitor.",
      );
    } else {
      showEnd(
        `${shown.name} is no longer this browser's character: another browser plays it, or it was removed.`,
        `Not in the world. Log in to play ${shown.name} here again, or press Play to enter as a new visitor.`,
      );
    }
    return false;
  };

  // Starts a session. `rejoin`: the page joins again as the character an
  // account action just gave it, whose answer stays on show.
  const play = async ({ rejoin = false } = {}) => {
    if (state.playing || asking) return; // one pair of streams per session
    if (!rejoin && !(await stillOwn())) return;
    if (state.playing) return;
    state.playing = true;
    if (!rejoin) answer(null, "");
    state.sessionOver = null;
    const over = new Promise((resolve) => {
      state.sessionOver = resolve;
    });
    state.sessionEnded = over;
    $("play").disabled = true;
    state.ended = null;
    state.taken = null;
    state.expired = null;
    state.deleted = null;
    $("session-end").classList.add("hidden");
    showIdle("Entering the world…");
    status("Launching…");
    try {
      const info = await launch(false);
      state.launch = info;
      state.world = {
        character: info.character,
        name: "",
        playfield: 0,
        playfieldName: "",
        players: new Map(),
        npcs: new Map(),
        joins: 1,
        loading: true,
        movedFrom: 0,
      };
      state.chat = null;
      state.streams = {};
      status("Entering the world…");
      openWorld();
    } catch (e) {
      state.playing = false;
      state.sessionOver = null;
      $("play").disabled = false;
      const why = `${e.message || e}`;
      if (NEW_CHARACTERS_SPENT.test(why)) {
        // No new visitor here for now, but a character with a password
        // still logs in: the page offers that beside the answer.
        showIdle(`${why} A character with a password can still play here: `);
        const offer = document.createElement("button");
        offer.type = "button";
        offer.id = "play-log-in";
        offer.textContent = "Log in";
        offer.addEventListener("click", () => {
          $("account").scrollIntoView();
          $("account-name").focus();
        });
        $("game-idle").append(offer);
      } else {
        showIdle("Press Play to enter the world.");
      }
      status(`Could not start playing: ${why}`);
      throw e;
    }
  };

  // The launch's refusals for new characters (this address's or the server's).
  const NEW_CHARACTERS_SPENT = /^(Too many new characters from this address|The server makes no more new characters)/;

  // --- the account --------------------------------------------------------------------

  // Whether this browser has had a character: a fresh browser has no identity
  // cookie, and asking the server who it is would only be refused.
  const IDENTITY_KEY = "qv-identity";
  const identityHint = (value) => {
    try {
      if (value === true) localStorage.setItem(IDENTITY_KEY, "1");
      if (value === false) localStorage.removeItem(IDENTITY_KEY);
      return localStorage.getItem(IDENTITY_KEY) === "1";
    } catch {
      return value !== false; // without storage the server is asked
    }
  };

  // Asks the server whom this browser's cookie names: answers "account",
  // "none" (it names no character) or "unknown" (no answer; the account
  // stays as it was known).
  const refreshAccount = async () => {
    let found = "unknown";
    try {
      const r = await fetch("browser-account", { credentials: "same-origin", cache: "no-store" });
      if (r.ok) {
        state.account = await r.json();
        state.known = state.account;
        state.taken = null;
        state.lost = null;
        state.expired = null;
        state.deleted = null;
        identityHint(true);
        found = "account";
      } else if (r.status === 401) {
        // Nobody else can hold a visitor: one this browser no longer has was given back.
        const a = state.account;
        if (a && a.visitor) state.expired = a.name;
        else if (a) state.lost = a.name;
        state.account = null;
        identityHint(false);
        found = "none";
      }
    } catch {
      // the account stays as it was known
    }
    // While a session's end is being found out, its telling shows the account.
    if (!state.ending) showAccount();
    return found;
  };

  // The account box remembers whom this browser played when the server was
  // last asked, and another tab may have changed that since. A change that
  // acts on the character shown (keeping it, its password) asks again first;
  // the answer why nothing was sent, or null when the character is the same.
  const shownCharacterChanged = async () => {
    const shown = state.account;
    await refreshAccount();
    const now = state.account;
    if (shown && now && now.name === shown.name && now.adopted === shown.adopted) return null;
    if (now) return `Nothing was sent: this browser's character is now ${now.name}, changed in another tab.`;
    return `Nothing was sent: ${shown ? shown.name : "the character shown"} is no longer this browser's character.`;
  };

  // A tab coming back to the front asks again: another tab may have changed
  // this browser's character meanwhile. A browser that never had one is not
  // asked (the server would only refuse), nor one busy with a change.
  let returning = null;
  let accountBusy = false;
  const refreshOnReturn = () => {
    if (document.visibilityState !== "visible" || returning || accountBusy || state.ending) return;
    if (!state.account && !identityHint()) return;
    const shown = state.account && state.account.name;
    returning = refreshAccount().finally(() => {
      returning = null;
      // An answer about the character shown before no longer applies.
      if ((state.account && state.account.name) !== shown) answer(null, "");
    });
  };

  // Keeping a visitor changes the stored character of this browser, which a
  // fresh browser does not have yet. It gets one the way Play does (the
  // launch, then the first world join, which stores the visitor), but leaves
  // the world as soon as the join is answered, without saying it is ready.
  const JOIN_WAIT_MS = 20000;
  const ensureCharacter = async () => {
    if (state.account) return;
    if (state.playing) {
      // Play made this browser's character: the server knows it once it is in the world.
      await refreshAccount();
      if (state.account) return;
      throw new Error("wait until your character is in the world");
    }
    const info = await launch(false);
    await new Promise((resolve, reject) => {
      const reader = new WorldPacketReader();
      let settled = false;
      let late = null;
      const stream = new QvStream(socketURL("browser-world"), {
        attempts: WORLD_ATTEMPTS,
        onData: (bytes) => {
          if (settled) return;
          const joined = reader.push(bytes).some((p) => {
            const view = new DataView(p.buffer, p.byteOffset, p.length);
            return view.getUint16(2) === GAME_PACKET;
          });
          if (!joined) return;
          settled = true;
          clearTimeout(late);
          stream.close();
          resolve();
        },
        onEnd: (code, reason) => {
          if (settled) return;
          settled = true;
          clearTimeout(late);
          worldRefusal(code, reason).then((why) => reject(new Error(why)));
        },
      });
      // A world that takes the socket but never answers the join.
      late = setTimeout(() => {
        if (settled) return;
        settled = true;
        stream.close();
        reject(new Error("The world did not answer in time. Try again later."));
      }, JOIN_WAIT_MS);
      stream.write(joinPacket(info.character));
    });
    await refreshAccount();
    if (!state.account) throw new Error("this browser has no character yet");
  };

  // After an account change the server ends the running session (close code
  // 4001), so that the browser joins again under its new identity: the page
  // waits for that end and then plays the new character at once.
  const SWITCH_WAIT_MS = 5000;
  const rejoin = async ({ play: again = true } = {}) => {
    if (state.playing) {
      let late;
      await Promise.race([
        state.sessionEnded,
        new Promise((resolve) => {
          late = setTimeout(resolve, SWITCH_WAIT_MS);
        }),
      ]);
      clearTimeout(late);
      if (state.playing) endSession(4001, "");
    }
    state.accountChange = false;
    if (again && state.wasmInstantiated) await play({ rejoin: true }).catch(() => {});
  };

  const answer = (ok, text) => {
    const el = $("account-answer");
    el.className = ok === null ? "" : ok ? "ok" : "bad";
    el.textContent = text;
    // The server's "... Reconnect to continue." comes with the control it names.
    $("account-reconnect").classList.toggle("hidden", !RECONNECT.test(text));
  };
  const RECONNECT = /Reconnect to continue\.$/;

  // Starts over as whoever this browser's cookie names now: a session that
  // still runs under the old identity ends quietly first.
  const reconnect = async () => {
    answer(null, "");
    if (state.playing) {
      state.accountChange = true;
      endSession(4001, "");
      state.accountChange = false;
    }
    await refreshAccount();
    if (state.wasmInstantiated) await play({ rejoin: true }).catch(() => {});
  };

  const ACCOUNT_DONE = {
    claim: "This character is yours now: it logs in with that name and password.",
    login: "Signed in.",
    create: "Character created.",
    password: "Password changed.",
  };

  const accountButtons = (enabled) => {
    for (const b of document.querySelectorAll("#account button")) b.disabled = !enabled;
  };

  // The server's rules for names and passwords, checked here first, so that
  // a form it would refuse sends nothing and makes no character.
  const PASSWORD_MOST_BYTES = 1024;
  const PASSWORD_FEWEST = 5; // characters of a new password
  const REFUSED = {
    name: "Use a name of 4-12 letters or digits, with at least four initial letters and digits only at the end.",
    long: "Use a password of at most 1024 bytes.",
    short: "Use a password of at least 5 characters and at most 1024 bytes.",
    differ: "The passwords differ: type the same password twice.",
    newDiffer: "The new passwords differ: type the same new password twice.",
  };

  // The name as the server keeps it (only ASCII letters and digits count, the
  // first upper-cased), or null when its rule refuses it.
  const playerName = (text) => {
    if (text.includes("\0")) return null;
    const name = text.replace(/[^A-Za-z0-9]/g, "").toLowerCase();
    if (name.length > 12 || !/^[a-z]{4,}[0-9]*$/.test(name)) return null;
    return name[0].toUpperCase() + name.slice(1);
  };

  const ACCOUNT_INPUTS = [
    "account-name",
    "account-password",
    "account-password-again",
    "account-new-password",
    "account-new-password-again",
  ];

  // The form of an action, or what the page refuses in it and where.
  const accountForm = (action) => {
    const form = new URLSearchParams();
    const fresh = action !== "login"; // a new password: asked twice, at least five characters
    const [first, again] =
      action === "password"
        ? ["account-new-password", "account-new-password-again"]
        : ["account-password", "account-password-again"];
    if (action !== "password") {
      const name = $("account-name").value;
      if (playerName(name) === null) return { refusal: REFUSED.name, field: "account-name" };
      form.set("name", name);
    }
    const password = $(first).value;
    if (new TextEncoder().encode(password).length > PASSWORD_MOST_BYTES) {
      return { refusal: fresh ? REFUSED.short : REFUSED.long, field: first };
    }
    if (fresh) {
      if ([...password].length < PASSWORD_FEWEST) return { refusal: REFUSED.short, field: first };
      if (password !== $(again).value) {
        return { refusal: action === "password" ? REFUSED.newDiffer : REFUSED.differ, field: again };
      }
    }
    form.set("password", password);
    if (action === "create") {
      for (const id of ["create-head", "create-profession", "create-side", "create-build", "create-height"]) {
        form.set($(id).name, $(id).value);
      }
    }
    return { form };
  };

  const markInvalid = (field) => {
    for (const id of ACCOUNT_INPUTS) $(id).removeAttribute("aria-invalid");
    if (!field) return;
    $(field).setAttribute("aria-invalid", "true");
    $(field).focus();
  };

  // One try of an account action: this browser's character first when a
  // change needs one, then the request.
  const accountAttempt = async (action, form) => {
    const changes = action !== "password";
    if (changes) {
      // Only keeping a visitor needs one: logging in and creating need no
      // character of this browser's own, so they spend no new visitor.
      if (action === "claim") {
        try {
          await ensureCharacter();
        } catch (e) {
          return { status: 0, text: `This browser could not get a character: ${e.message || e}` };
        }
      }
      state.accountChange = true;
    }
    const wasPlaying = state.playing;
    try {
      const r = await fetch(`browser-account/${action}`, {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: form.toString(),
      });
      const text = (await r.text()).trim();
      return { ok: r.ok, status: r.status, text: r.ok ? text : text || `The server answered ${r.status}.`, wasPlaying };
    } catch (e) {
      state.accountChange = false;
      return { status: 0, text: `The server could not be reached: ${e.message || e}` };
    }
  };

  // The server's answer when the browser's character is no longer its own
  // (another browser took it, or it was removed) or moved meanwhile.
  const SESSION_OVER = /^Your browser session (has ended|changed)\./;

  // Whether an action is tried again for the character the server now says
  // this browser has: logging in and creating need no particular one;
  // keeping and a password change were meant for the character shown, which
  // they asked for just before.
  const accountActionApplies = (action) => action === "login" || action === "create";

  const accountRequest = async (action) => {
    const checked = accountForm(action);
    markInvalid(checked.field);
    if (checked.refusal) {
      answer(false, checked.refusal);
      return { status: 0, text: checked.refusal };
    }
    const changes = action !== "password";
    accountButtons(false);
    accountBusy = true;
    try {
      answer(null, "Sending…");
      if (action === "claim" || action === "password") {
        const why = await shownCharacterChanged();
        if (why) {
          answer(false, why);
          return { status: 0, text: why };
        }
      }
      let result = await accountAttempt(action, checked.form);
      // A page that sat idle may still name a character this browser lost:
      // it asks who it is now and tries once more where that still applies.
      let tries = 1;
      if (result.status === 401 && SESSION_OVER.test(result.text)) {
        state.accountChange = false;
        await refreshAccount();
        if (accountActionApplies(action)) {
          tries += 1;
          result = await accountAttempt(action, checked.form);
        }
      }
      if (!result.ok) {
        answer(false, result.text);
        // A change stored before a later failure has ended the session
        // already: the page plays on as whoever its cookie now names.
        if (changes && result.wasPlaying && !state.playing && !state.ended) await rejoin();
        state.accountChange = false;
        if (tries > 1 && result.status === 401 && SESSION_OVER.test(result.text)) await refreshAccount();
        return { status: result.status, text: result.text };
      }
      if (!changes) {
        $("account-new-password").value = "";
        $("account-new-password-again").value = "";
        answer(true, ACCOUNT_DONE[action]);
        return { status: result.status, text: result.text };
      }
      $("account-password").value = "";
      $("account-password-again").value = "";
      // The server gave this browser the named character; another browser's
      // login to it right after takes it again, and the page then says so
      // rather than guessing that the visitor it had before expired.
      const gained = playerName(checked.form.get("name"));
      state.account = { adopted: true, name: gained, visitor: false };
      state.known = state.account;
      if ((await refreshAccount()) === "none") {
        state.lost = null;
        state.taken = gained;
        showAccount();
        answer(null, "");
        await rejoin({ play: false });
        showIdle(`Not in the world. Log in to play ${gained} here again, or press Play to enter as a new visitor.`);
        status("Not playing.");
        $("play").disabled = !state.wasmInstantiated;
        return { status: 401, text: `${gained} is now played in another browser.` };
      }
      answer(true, ACCOUNT_DONE[action]);
      await rejoin();
      return { status: result.status, text: result.text };
    } finally {
      accountBusy = false;
      accountButtons(true);
    }
  };

  // The creation form's choices by name, written from the game content when
  // the client was built.
  const loadChoices = async () => {
    const r = await fetch("wasm/creation-choices.json", { credentials: "same-origin" });
    if (!r.ok) throw new Error(`creation choices: ${r.status}`);
    const choices = await r.json();
    const fill = (id, entries, selected) => {
      const select = $(id);
      select.replaceChildren();
      for (const [value, name] of entries) {
        const option = document.createElement("option");
        option.value = String(value);
        option.textContent = name;
        option.selected = value === selected;
        select.append(option);
      }
    };
    fill("create-profession", choices.professions.map((p) => [p.value, p.name]), 1);
    fill("create-side", choices.sides.map((p) => [p.value, p.name]), 2);
    fill("create-head", choices.heads.map((h) => [h.mesh, h.name]), null);
  };

  // --- start ------------------------------------------------------------------------

  const loopbackHost = (host) =>
    host === "localhost" || host.endsWith(".localhost") || /^127\./.test(host) || host === "[::1]" || host === "::1";

  // Over plain HTTP from another machine the browser refuses what the client
  // needs (a secure page): the page says so and names the HTTPS address.
  const checkSecure = () => {
    if (location.protocol !== "http:" || loopbackHost(location.hostname)) return false;
    const secure = new URL(document.baseURI);
    secure.protocol = "https:";
    secure.port = "8443";
    const link = $("secure-link");
    link.href = secure.toString();
    link.textContent = secure.toString();
    $("secure-notice").classList.remove("hidden");
    return true;
  };

  // While the world is full the server answers this page with 503: the page
  // still loads and says so (the navigation's timing entry has the status).
  const pageRefusedFull = () => {
    const [navigation] = performance.getEntriesByType("navigation");
    return !!navigation && navigation.responseStatus === 503;
  };

  const start = async () => {
    state.serverFull = pageRefusedFull();
    $("server-full").classList.toggle("hidden", !state.serverFull);
    state.needsHTTPS = checkSecure();
    mark("check-isolation", state.crossOriginIsolated, state.crossOriginIsolated ? "on" : "off");
    progress(20);
    if (identityHint()) refreshAccount();
    else showAccount();
    loadChoices().catch((e) => answer(false, `The creation form could not load: ${e.message || e}`));
    try {
      const instance = await loadModule();
      state.wasmInstantiated = true;
      state.wasmAnswer = instance.exports.answer();
      mark("check-wasm", true, "ready");
      $("loader-heading").textContent = "The client";
      progress(100);
      status("Ready.");
      $("play").disabled = false;
    } catch (e) {
      state.error = String(e);
      mark("check-wasm", false, "failed");
      status(
        state.needsHTTPS
          ? "The client could not start: this page needs HTTPS (see above)."
          : `The client could not start: ${e}`,
      );
    }
  };

  const ready = new Promise((resolve) => {
    const go = () => start().then(() => resolve(state));
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", go);
    } else {
      go();
    }
  });

  document.addEventListener("DOMContentLoaded", () => {
    $("play").addEventListener("click", () => play().catch(() => {}));
    $("account-reconnect").addEventListener("click", () => reconnect());
    window.addEventListener("focus", refreshOnReturn);
    document.addEventListener("visibilitychange", refreshOnReturn);
    $("options-toggle").addEventListener("click", (event) => {
      const open = $("options").classList.toggle("hidden") === false;
      event.currentTarget.setAttribute("aria-expanded", String(open));
    });
    $("chat-channel").addEventListener("change", () => {
      $("chat-to-field").classList.toggle("hidden", $("chat-channel").value !== "tell");
    });
    $("chat-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const input = $("chat-input");
      const text = input.value;
      if (!text) return;
      if (sendChat($("chat-channel").value, $("chat-to").value, text)) input.value = "";
    });
    $("account-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const action = (event.submitter && event.submitter.value) || "login";
      if (ACCOUNT_DONE[action]) accountRequest(action);
    });
    $("password-form").addEventListener("submit", (event) => {
      event.preventDefault();
      accountRequest("password");
    });
  });

  // The test interface: what the page found, and the pieces a test drives.
  window.qvTest = {
    ready,
    state,
    launch,
    play,
    accountRequest,
    sendChat,
    openStream: (path, options) => new QvStream(socketURL(path), options),
    encodeChatFrame,
    ChatFrameReader,
    WorldPacketReader,
    QvStream,
  };
})();
