// What the console's browser checks share: the first administrator set up on
// the set-up page, which signs the page's browser in.
export const consoleAdministrator = {username: 'admin', password: 'secret1'};

// Opens the console, whose set-up page a fresh server shows, sets up the
// first administrator and waits for the page that follows.
export async function setUpAdministrator(page, base) {
  await page.goto(`${base}admin`, {waitUntil: 'load'});
  await page.type('input[name=username]', consoleAdministrator.username);
  await page.type('input[name=password]', consoleAdministrator.password);
  await page.type('input[name=password_confirm]', consoleAdministrator.password);
  await Promise.all([page.waitForNavigation({waitUntil: 'load'}), page.click('main button')]);
}
