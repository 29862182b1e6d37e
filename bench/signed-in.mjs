// A signed-in user for the benchmarks: the token goes into the Secret Service through the app
// itself (an e-mailed code signed in on the page, under WebDriver), so the store's format is the
// app's. The app is stopped again; the next start is signed in.

import { until } from '../tests/e2e/lib/wait.mjs';

export const EMAIL = 'demo@quorvel.test';

export async function signInThroughTheApp(harness) {
  const app = await harness.startApp({ automation: true, name: 'app-sign-in' });
  const wd = app.wd;
  await harness.tray.waitForItem(15_000);
  await harness.tray.activate();
  const before = harness.service.codes.length;
  const email = await wd.waitFor('the e-mail field', 'css selector', '#companion-email', { timeout: 15_000 });
  await wd.type(email, EMAIL);
  await wd.click(await wd.xpath("//button[normalize-space(.)='Send code']"));
  const code = await harness.service.waitForCode(EMAIL, { after: before });
  const cells = await until('the code cells', async () => {
    const found = await wd.findAll('css selector', 'input[aria-label^="Digit "]');
    return found.length === 6 ? found : null;
  });
  for (let i = 0; i < 6; i++) await wd.type(cells[i], code[i]);
  const token = await until('the token in the Secret Service', () => harness.storedToken(), { timeout: 15_000 });
  await app.stop();
  await harness.tray.waitForItemGone('the status item to go');
  return token;
}
