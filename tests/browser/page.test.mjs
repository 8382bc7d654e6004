// The customer's path in a real browser: open the link, see the account, choose another
// schedule, submit, see the confirmation; the stand-ins then hold the new value and one notice.
// The link is signed and the page runs under the service's Content-Security-Policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const here = path.dirname(fileURLToPath(import.meta.url));
const root = process.env.PW_SOURCE_DIR ?? path.resolve(here, '..', '..');
const binary = process.env.PW_BINARY ?? path.join(root, 'build', 'patchwindow');
const shots = path.join(root, 'build', 'browser');
const account = '0015g00000MbVqAAAV';
const linkSecret = 'browser-test-link-secret-of-more-than-32-bytes';
const signature = (id) => createHmac('sha256', linkSecret).update(id).digest().subarray(0, 16).toString('base64url');
const signed = (id) => `/${id}?k=${signature(id)}`;
const children = [];
let salesforce, teams, browser, workdir;

function startPeer(script) {
  return new Promise((resolve, reject) => {
    const child = spawn('python3', [path.join(root, 'tools', script), '--port', '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
    children.push(child);
    child.stdout.setEncoding('utf8');
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = seen.match(/listening on (\S+)/);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`${script} ended with ${code}`)));
  });
}

const portOpen = () => new Promise((resolve) => {
  const s = net.connect(3000, '127.0.0.1');
  s.on('connect', () => { s.destroy(); resolve(true); });
  s.on('error', () => resolve(false));
});

async function waitFor(check, what, ms = 20000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function control(peer, name) {
  const reading = name === 'state' || name === 'notices';
  const res = await fetch(`${peer}/_control/${name}`, { method: reading ? 'GET' : 'POST', body: reading ? undefined : '{}' });
  return res.json();
}

// Evaluated through the browser's debugging interface, which the page's policy does not govern:
// the page itself loads no script.
async function axeViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

before(async () => {
  salesforce = await startPeer('fake_salesforce.py');
  teams = await startPeer('fake_teams.py');
  await waitFor(async () => !(await portOpen()), 'port 3000 to be free', 60000);
  workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'pw-browser-'));
  fs.cpSync(path.join(root, 'templates'), path.join(workdir, 'templates'), { recursive: true });
  fs.cpSync(path.join(root, 'public'), path.join(workdir, 'public'), { recursive: true });
  const env = {
    PATH: process.env.PATH,
    SALESFORCE_URL: salesforce,
    TEAMS_URL_NOTIF: `${teams}/webhookb2/demo/IncomingWebhook/demo`,
    SALESFORCE_CLIENT_ID: 'patchwindow-browser-test',
    SALESFORCE_USER: 'demo@example.com',
    SALESFORCE_PWD: 'demo-password',
    SALESFORCE_SECURITY_TOKEN: 'demo-token',
    LINK_SECRET: linkSecret,
  };
  const service = spawn(binary, [], { cwd: workdir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(service);
  let log = '';
  service.stderr.on('data', (d) => { log += d; });
  await waitFor(async () => log.includes('started and listen on port') && await portOpen(), `the service (log: ${log})`);
  fs.mkdirSync(shots, { recursive: true });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  for (const child of children) child.kill('SIGKILL');
  if (workdir) fs.rmSync(workdir, { recursive: true, force: true });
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
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } });  // a phone
  const refused = policyViolations(page);
  const response = await page.goto(`http://127.0.0.1:3000${signed(account)}`);
  assert.match(response.headers()['content-security-policy'], /default-src 'none'/);
  await assert.doesNotReject(page.getByRole('heading', { name: 'Boulangerie Lefèvre SARL' }).waitFor());
  assert.equal(await page.locator('dd').innerText(), 'Lundi à partir de 04:00');
  assert.equal(await page.getByLabel('Lundi à partir de 04:00').isChecked(), true);
  // The style sheet applied under the policy: the bar has the accent colour.
  assert.equal(await page.locator('.bar').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(11, 92, 173)');
  assert.deepEqual(await axeViolations(page), []);
  await page.screenshot({ path: path.join(shots, 'account.png'), fullPage: true });

  await page.getByLabel('Jeudi à partir de 04:00').check();
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Enregistrer mon choix' }).click()]);
  await assert.doesNotReject(page.getByRole('heading', { name: 'Votre choix est enregistré' }).waitFor());
  assert.equal(new URL(page.url()).search, new URL(`http://x${signed(account)}`).search);  // the form kept "k"
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(refused, []);
  await page.screenshot({ path: path.join(shots, 'confirmation.png'), fullPage: true });

  const state = await control(salesforce, 'state');
  assert.equal(state.accounts[account].Server_Patch_Update_Preferences__c, 'Jeudi à partir de 04:00');
  const notices = await control(teams, 'notices');
  assert.equal(notices.length, 1);
  assert.match(notices[0].json.text, /Jeudi à partir de 04:00/);
  assert.equal(notices[0].json.title, 'Le client Boulangerie Lefèvre SARL souhaite automatiser son reboot !');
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
