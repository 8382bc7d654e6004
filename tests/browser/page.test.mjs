// The customer's path in a real browser: open the link, see the account, choose another
// schedule, submit, see the confirmation; the stand-ins then hold the new value and one notice.
// The link is signed and the page runs under the service's Content-Security-Policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { account, chromiumArgs, chromiumPath, control, origin, shots, signed, startStack } from './stack.mjs';

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
let stack, salesforce, teams, browser;

// Evaluated through the browser's debugging interface, which the page's policy does not govern:
// the page's own script comes from the service.
async function axeViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

before(async () => {
  stack = await startStack();
  ({ salesforce, teams } = stack);
  browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
});

after(async () => {
  await browser?.close();
  stack?.stop();
});

// Every report of the page's policy refusing something, as the console shows it.
function policyViolations(page) {
  const seen = [];
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) seen.push(message.text());
  });
  return seen;
}

test('a customer changes the schedule from the link', async () => {
  // A phone whose clock is in Paris, the schedules' own zone: the hours need no other reading.
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, timezoneId: 'Europe/Paris' });
  const page = await context.newPage();
  const refused = policyViolations(page);
  const response = await page.goto(`${origin}${signed(account)}`);
  assert.match(response.headers()['content-security-policy'], /default-src 'none'/);
  await assert.doesNotReject(page.getByRole('heading', { name: 'Boulangerie Lefèvre SARL' }).waitFor());
  assert.equal(await page.locator('dd').innerText(), 'Lundi à partir de 04:00, heure de Paris');
  assert.equal(await page.locator('#fuseau').innerText(), "Les heures sont données à l'heure de Paris (Europe/Paris).");
  assert.equal(await page.getByLabel('Lundi à partir de 04:00').isChecked(), true);
  assert.equal(await page.getByRole('link', { name: 'Ajouter à mon agenda' }).getAttribute('href'),
               signed(account, '/calendar.ics'));
  // The style sheet applied under the policy: the bar has the accent colour.
  assert.equal(await page.locator('.bar').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(11, 92, 173)');
  assert.deepEqual(await axeViolations(page), []);
  await page.screenshot({ path: path.join(shots, 'account.png'), fullPage: true });

  await page.getByLabel('Jeudi à partir de 04:00').check();
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Enregistrer mon choix' }).click()]);
  await assert.doesNotReject(page.getByRole('heading', { name: 'Votre choix est enregistré' }).waitFor());
  assert.equal(new URL(page.url()).search, new URL(`http://x${signed(account)}`).search);  // the form kept "k"
  // The confirmation repeats what was recorded, with its zone, and offers the calendar.
  assert.equal(await page.locator('dd').innerText(), 'Jeudi à partir de 04:00, heure de Paris');
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(refused, []);
  await page.screenshot({ path: path.join(shots, 'confirmation.png'), fullPage: true });

  // The calendar link downloads the account's window as it now stands.
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.getByRole('link', { name: 'Ajouter à mon agenda' }).click()]);
  const ics = fs.readFileSync(await download.path(), 'utf8');
  assert.equal(download.suggestedFilename(), 'plage-de-mise-a-jour.ics');
  assert.match(ics, /\r\nRRULE:FREQ=WEEKLY;BYDAY=TH\r\n/);
  assert.match(ics, /\r\nDTSTART;TZID=Europe\/Paris:\d{8}T040000\r\n/);

  // The way back leads to the account's page, the new choice checked.
  await Promise.all([page.waitForNavigation(), page.getByRole('link', { name: 'Changer de plage' }).click()]);
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, signed(account));
  assert.equal(await page.getByLabel('Jeudi à partir de 04:00').isChecked(), true);
  await context.close();

  const state = await control(salesforce, 'state');
  assert.equal(state.accounts[account].Server_Patch_Update_Preferences__c, 'Jeudi à partir de 04:00');
  const notices = await control(teams, 'notices');
  assert.equal(notices.length, 1);
  assert.match(notices[0].json.text, /Jeudi à partir de 04:00/);
  assert.equal(notices[0].json.title, 'Le client Boulangerie Lefèvre SARL souhaite automatiser son reboot !');
});

test('a customer in another zone reads the hours on their own clock too', async () => {
  // 04:00 in Paris is 22:00 the day before in New York; for the weeks in March when New York has
  // moved its clocks and Paris not yet, it is 23:00. The browser's clock is set to each.
  const cases = [['2027-01-13T12:00:00Z', '22:00'], ['2027-03-20T12:00:00Z', '23:00']];
  for (const [now, there] of cases) {
    const context = await browser.newContext({ timezoneId: 'America/New_York' });
    const page = await context.newPage();
    await page.clock.setFixedTime(new Date(now));
    const refused = policyViolations(page);
    await page.goto(`${origin}${signed(account)}`);
    await assert.doesNotReject(page.locator('dd .local-time').filter({ hasText: /./ }).waitFor());
    assert.equal(await page.locator('dd').innerText(),
                 `Jeudi à partir de 04:00, heure de Paris (soit le mercredi à ${there} à votre heure, New York)`, now);
    assert.equal(await page.locator('#fuseau').innerText(),
                 "Les heures sont données à l'heure de Paris (Europe/Paris). À votre heure (New York), 04:00 à " +
                 `Paris correspond à ${there} la veille.`, now);
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(refused, []);
    await page.screenshot({ path: path.join(shots, 'account-new-york.png'), fullPage: true });
    await context.close();
  }
  // Without its script the page still names the zone.
  const bare = await browser.newContext({ timezoneId: 'America/New_York', javaScriptEnabled: false });
  const plain = await bare.newPage();
  await plain.goto(`${origin}${signed(account)}`);
  assert.equal(await plain.locator('dd').innerText(), 'Jeudi à partir de 04:00, heure de Paris');
  await bare.close();
});

test('a link to no account explains itself and is accessible', async () => {
  const page = await browser.newPage();
  const refused = policyViolations(page);
  await page.goto(`http://127.0.0.1:3000${signed('001000000000000AAA')}`);
  await assert.doesNotReject(page.getByRole('heading', { name: 'Lien non valide' }).waitFor());
  assert.deepEqual(await axeViolations(page), []);
  await page.screenshot({ path: path.join(shots, 'invalid-link.png'), fullPage: true });
  assert.deepEqual(refused, []);
});
