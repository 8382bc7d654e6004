// Tools that no one on the project wrote, on what the customers see: the Nu HTML checker (vnu) on
// every state that the page renders, and Lighthouse in Chromium on the account page and on the
// confirmation that follows a POST. Lighthouse's accessibility and best-practices scores must be
// at least 0.95 and every SEO audit must pass but "is-crawlable" (an account page is a capability
// link and says noindex on purpose); the performance score is printed only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFlow } from 'lighthouse';
import puppeteer from 'puppeteer-core';
import { account, chromiumArgs, chromiumPath, control, origin, shots, signed, startStack } from './stack.mjs';

const require = createRequire(import.meta.url);
const vnuJar = require.resolve('vnu-jar/build/dist/vnu.jar');
const form = (schedule) => new URLSearchParams({ 'patch-preference': schedule }).toString();
const posted = { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } };
let stack;

before(async () => { stack = await startStack(); });
after(() => stack?.stop());

// The Nu HTML checker's messages on the files, as "file: type: message" lines.
function vnu(files) {
  return new Promise((resolve, reject) => {
    execFile('java', ['-jar', vnuJar, '--format', 'json', '--stdout', ...files], { maxBuffer: 1 << 24 },
      (error, stdout) => {
        let report;
        try {
          report = JSON.parse(stdout);
        } catch {
          reject(error ?? new Error(`vnu printed no report: ${stdout}`));
          return;
        }
        resolve(report.messages.map((m) => `${path.basename(new URL(m.url).pathname)}: ${m.type}: ${m.message}`));
      });
  });
}

test('vnu reports nothing on any state that the page renders', async () => {
  const { salesforce } = stack;
  await control(salesforce, 'reset');
  const states = [
    ['base', '/', {}],
    ['account', signed(account), {}],
    ['no-strategy-account', signed('0015g00000Tz8KaAAJ'), {}],
    ['no-schedule-account', signed('0015g00000Q4hLmAAJ'), {}],
    ['markup-in-name-account', signed('0015g00000NxR2TAAV'), {}],
    ['confirmation', signed(account), { ...posted, body: form('Mardi à partir de 04:00') }],
    ['no-strategy-confirmation', signed(account), { ...posted, body: form('Je ne souhaite pas appliquer de stratégie') }],
    ['refused-choice', signed(account), { ...posted, body: form('Mardi') }],
    ['invalid-link', `/${account}?k=wrong`, {}],
    ['unknown-account', signed('001000000000000AAA'), {}],
    ['public-listing', '/public/', {}],
  ];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pw-vnu-'));
  const files = [];
  const save = async (name, response) => {
    assert.match(response.headers.get('content-type'), /^text\/html/, name);
    const file = path.join(dir, `${name}.html`);
    fs.writeFileSync(file, await response.text());
    files.push(file);
  };
  try {
    for (const [name, where, init] of states) await save(name, await fetch(`${origin}${where}`, init));
    // Salesforce refuses the write (maintenance), then cannot be reached at all.
    await control(salesforce, 'behaviour', { rest: 'patch_refuse' });
    await save('refused-write', await fetch(`${origin}${signed(account)}`, { ...posted, body: form('Lundi à partir de 04:00') }));
    await control(salesforce, 'behaviour', { rest: 'reset' });
    await save('unavailable', await fetch(`${origin}${signed(account)}`));
    assert.deepEqual(await vnu(files), []);
  } finally {
    await control(salesforce, 'behaviour', { rest: 'ok' });
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Fails the test with every SEO audit that did not pass, but the one that the pages fail on purpose.
function failedSeoAudits(lhr) {
  return lhr.categories.seo.auditRefs
    .map((ref) => lhr.audits[ref.id])
    .filter((audit) => audit.id !== 'is-crawlable' && audit.score !== null && audit.score < 1)
    .map((audit) => `${audit.id}: ${audit.title}`);
}

function checkScores(name, lhr) {
  const score = (category) => lhr.categories[category].score;
  console.log(`lighthouse ${name}: performance ${score('performance')}, accessibility ${score('accessibility')}, ` +
              `best practices ${score('best-practices')}, SEO ${score('seo')}`);
  fs.writeFileSync(path.join(shots, `lighthouse-${name}.json`), JSON.stringify(lhr, null, 1));
  const below = (category) => lhr.categories[category].auditRefs
    .map((ref) => lhr.audits[ref.id])
    .filter((audit) => audit.score !== null && audit.score < 1)
    .map((audit) => audit.id);
  assert.ok(score('accessibility') >= 0.95, `${name}: accessibility ${score('accessibility')} (${below('accessibility')})`);
  assert.ok(score('best-practices') >= 0.95,
            `${name}: best practices ${score('best-practices')} (${below('best-practices')})`);
  assert.deepEqual(failedSeoAudits(lhr), [], name);
  assert.equal(lhr.audits['is-crawlable'].score, 0, `${name}: the page says noindex`);
}

test('Lighthouse passes the account page and the confirmation', async () => {
  await control(stack.salesforce, 'reset');
  const browser = await puppeteer.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
  try {
    const page = await browser.newPage();
    const flow = await startFlow(page, { name: 'patchwindow' });
    await flow.navigate(`${origin}${signed(account)}`, { name: 'account' });
    await page.click('label[for="choix-5"]');
    await flow.navigate(async () => {
      await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
    }, { name: 'confirmation' });
    const result = await flow.createFlowResult();
    const [accountPage, confirmation] = result.steps.map((step) => step.lhr);
    assert.equal(confirmation.finalDisplayedUrl, `${origin}${signed(account)}`);
    checkScores('account', accountPage);
    checkScores('confirmation', confirmation);
    const state = await control(stack.salesforce, 'state');
    assert.equal(state.accounts[account].Server_Patch_Update_Preferences__c, 'Vendredi à partir de 04:00');
  } finally {
    await browser.close();
  }
});
