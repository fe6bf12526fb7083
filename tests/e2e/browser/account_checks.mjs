// The account form of a fresh page, as a new person fills it in: the rules
// stand beside the fields; every form the server would refuse for its own
// sake (a name its rule refuses, a short or overlong password, two different
// passwords for a new one) is refused on the page, which then makes no
// character, opens no socket and sends nothing; a creation under a name in
// use makes no visitor and opens no socket.
// Reports what the page shows and what it sent; saves screenshots.
// Usage: node account_checks.mjs BASE-URL TAKEN-NAME SCREENSHOT-PREFIX
import {run, screenshot} from '../../support/browser/harness.mjs';

const [base, taken, prefix] = process.argv.slice(2);

const shown = () => {
  const visible = (id) => document.getElementById(id).offsetParent !== null;
  const text = (id) => document.getElementById(id).textContent.replace(/\s+/g, ' ').trim();
  return {
    who: text('account-who'),
    answer: text('account-answer'),
    invalid: [...document.querySelectorAll('#account [aria-invalid=true]')].map((el) => el.id),
    focused: document.activeElement ? document.activeElement.id : '',
    claim: visible('account-claim'),
    buttonsDisabled: [...document.querySelectorAll('#account button')].filter((b) => b.disabled).length,
  };
};

await run(async (browser) => {
  const page = await browser.newPage();
  const errors = [];
  const sent = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => {
    if (r.method() === 'POST') sent.push(new URL(r.url()).pathname);
  });
  // Every socket the page opens is counted.
  await page.evaluateOnNewDocument(() => {
    window.qvSockets = 0;
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.qvSockets += 1;
      }
    };
  });
  await page.goto(base, {waitUntil: 'load'});
  await page.evaluate(() => window.qvTest.ready);
  await page.click('#account-create summary');
  const rules = await page.evaluate(() => Object.fromEntries(['account-name', 'account-password'].map((id) => {
    const input = document.getElementById(id);
    const rule = document.getElementById(input.getAttribute('aria-describedby'));
    return [id, rule && rule.offsetParent !== null ? rule.textContent.replace(/\s+/g, ' ').trim() : ''];
  })));
  const fresh = await page.evaluate(shown);
  const shots = [await screenshot(page, `${prefix}-fresh`)];

  const submit = async (button, fields) => {
    for (const id of ['account-name', 'account-password', 'account-password-again']) {
      await page.$eval(`#${id}`, (el, v) => { el.value = v; }, fields[id] || '');
    }
    await page.$eval('#account-answer', (el) => { el.textContent = ''; });
    await page.click(`#${button}`);
    await page.waitForFunction(() => {
      const t = document.getElementById('account-answer').textContent;
      return t !== '' && t !== 'Sending…';
    });
    return page.evaluate(shown);
  };

  // Forms the page refuses: [label, button, name, password, again].
  const refusable = [
    ['empty login', 'account-login', '', '', ''],
    ['digit among the first four', 'account-login', 'abc1d', 'secret1', ''],
    ['thirteen letters', 'account-login', 'Abcdefghijklm', 'secret1', ''],
    ['letter after a digit', 'account-create-button', 'Maker1a', 'secret1', 'secret1'],
    ['overlong password', 'account-login', 'Walker', 'é'.repeat(513), ''],
    ['short new password', 'account-create-button', 'Maker', 'abcd', 'abcd'],
    ['passwords differ', 'account-create-button', 'Maker', 'secret1', 'secret2'],
    ['no second password', 'account-create-button', 'Maker', 'secret1', ''],
  ];
  const refused = {};
  for (const [label, button, name, password, again] of refusable) {
    refused[label] = await submit(button,
        {'account-name': name, 'account-password': password, 'account-password-again': again});
    if (label === 'passwords differ') shots.push(await screenshot(page, `${prefix}-refused`));
  }
  const afterRefusals = {sent: [...sent], sockets: await page.evaluate(() => window.qvSockets)};

  // A name in use: only the server knows.
  const first = await submit('account-create-button',
      {'account-name': taken, 'account-password': 'secret1', 'account-password-again': 'secret1'});
  const afterFirst = {sent: [...sent], sockets: await page.evaluate(() => window.qvSockets)};
  shots.push(await screenshot(page, `${prefix}-taken`));
  const again = await submit('account-create-button',
      {'account-name': ` ${taken.toLowerCase()} `, 'account-password': 'secret1',
        'account-password-again': 'secret1'});
  const afterAgain = {sent: [...sent], sockets: await page.evaluate(() => window.qvSockets)};
  return {rules, fresh, refused, afterRefusals, first, afterFirst, again, afterAgain, errors, screenshots: shots};
});
