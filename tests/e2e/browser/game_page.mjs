// Opens the game page and reports what the client found once it started:
// cross-origin isolation, the module instantiated from the compressed answer
// (and what its export returns), and the headers that answer came with;
// saves a screenshot.
// Usage: node game_page.mjs URL SCREENSHOT-NAME
import {run, screenshot} from '../../support/browser/harness.mjs';

const [url, name] = process.argv.slice(2);
await run(async (browser) => {
  const page = await browser.newPage();
  const modules = [];
  page.on('response', (r) => {
    if (r.url().endsWith('/wasm/game.wasm')) {
      modules.push({status: r.status(), headers: r.headers()});
    }
  });
  const response = await page.goto(url, {waitUntil: 'load'});
  const state = await page.evaluate(async () => {
    const s = await window.qvTest.ready;
    return {
      crossOriginIsolated: globalThis.crossOriginIsolated === true,
      wasmInstantiated: s.wasmInstantiated,
      wasmAnswer: s.wasmAnswer,
      error: s.error,
      base: document.baseURI,
    };
  });
  return {
    status: response ? response.status() : 0,
    title: await page.title(),
    ...state,
    module: modules[0] || null,
    screenshot: await screenshot(page, name),
  };
});
