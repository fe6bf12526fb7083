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
        if (FINAL_CODES.has(event.code)) {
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

  // --- the page ---------------------------------------------------------------

  const chatLog = (line) => {
    const log = $("chat-log");
    if (!log) return;
    const p = document.createElement("div");
    p.textContent = line;
    log.append(p);
    log.scrollTop = log.scrollHeight;
  };

  const state = {
    crossOriginIsolated: window.crossOriginIsolated === true,
    wasmInstantiated: false,
    wasmAnswer: null,
    error: null,
    streams: {},
  };

  const play = async () => {
    status("Launching…");
    const info = await launch(false);
    state.launch = info;
    state.streams.world = new QvStream(socketURL("browser-world"), {});
    const chatFrames = new ChatFrameReader();
    state.streams.chat = new QvStream(socketURL("browser-chat"), {
      onData: (bytes) => {
        for (const f of chatFrames.push(bytes)) chatLog(`[${f.type}] ${new TextDecoder().decode(f.body)}`);
      },
    });
    $("chat-input").disabled = false;
    status(`Playing character ${info.character}`);
  };

  const start = async () => {
    mark("check-isolation", state.crossOriginIsolated, state.crossOriginIsolated ? "on" : "off");
    progress(20);
    try {
      const instance = await loadModule();
      state.wasmInstantiated = true;
      state.wasmAnswer = instance.exports.answer();
      mark("check-wasm", true, "ready");
      progress(100);
      status("Ready.");
      $("play").disabled = false;
    } catch (e) {
      state.error = String(e);
      mark("check-wasm", false, "failed");
      status(`The client could not start: ${e}`);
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
    $("play").addEventListener("click", () => play().catch((e) => status(String(e))));
    $("options-toggle").addEventListener("click", (event) => {
      const open = $("options").classList.toggle("hidden") === false;
      event.currentTarget.setAttribute("aria-expanded", String(open));
    });
    $("chat-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const input = $("chat-input");
      const chat = state.streams.chat;
      // An echo request: the chat server answers it unchanged.
      if (chat && input.value) chat.write(encodeChatFrame(100, input.value));
      input.value = "";
    });
    $("account-form").addEventListener("submit", (event) => event.preventDefault());
    $("naming-form").addEventListener("submit", (event) => event.preventDefault());
  });

  // The test interface: what the page found, and the pieces a test drives.
  window.qvTest = {
    ready,
    state,
    launch,
    play,
    openStream: (path, options) => new QvStream(socketURL(path), options),
    encodeChatFrame,
    ChatFrameReader,
    QvStream,
  };
})();
