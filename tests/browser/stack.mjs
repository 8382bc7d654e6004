// The service on port 3000 with its two stand-ins, in a working directory of its own, for the
// tests in a real browser: started before a file's tests, stopped after them.
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = process.env.PW_SOURCE_DIR ?? path.resolve(here, '..', '..');
const binary = process.env.PW_BINARY ?? path.join(root, 'build', 'patchwindow');
export const shots = path.join(root, 'build', 'browser');
export const origin = 'http://127.0.0.1:3000';
export const account = '0015g00000MbVqAAAV';
const linkSecret = 'browser-test-link-secret-of-more-than-32-bytes';
export const signature = (id) => createHmac('sha256', linkSecret).update(id).digest().subarray(0, 16).toString('base64url');
export const signed = (id, suffix = '') => `/${id}${suffix}?k=${signature(id)}`;
export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const chromiumArgs = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function startPeer(children, script) {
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

// A stand-in's control interface: "state" and "notices" are read, the others posted `body`.
export async function control(peer, name, body = {}) {
  const reading = name === 'state' || name === 'notices';
  const res = await fetch(`${peer}/_control/${name}`,
    { method: reading ? 'GET' : 'POST', body: reading ? undefined : JSON.stringify(body) });
  return res.json();
}

// Starts the stand-ins and the service (signed links, the schedules in Europe/Paris), with
// `extraEnv` added to its environment.
export async function startStack(extraEnv = {}) {
  const children = [];
  const salesforce = await startPeer(children, 'fake_salesforce.py');
  const teams = await startPeer(children, 'fake_teams.py');
  await waitFor(async () => !(await portOpen()), 'port 3000 to be free', 60000);
  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'pw-browser-'));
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
    SCHEDULE_TIME_ZONE: 'Europe/Paris',
    // Lighthouse and the checks of every page state make more requests than a customer would.
    PAGE_LIMIT: '0',
    ACCOUNT_READ_LIMIT: '0',
    WRITE_LIMIT: '0',
    ...extraEnv,
  };
  const service = spawn(binary, [], { cwd: workdir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(service);
  let log = '';
  service.stderr.on('data', (d) => { log += d; });
  await waitFor(async () => log.includes('started and listen on port') && await portOpen(), `the service (log: ${log})`);
  fs.mkdirSync(shots, { recursive: true });
  return {
    salesforce,
    teams,
    log: () => log,
    stop() {
      for (const child of children) child.kill('SIGKILL');
      fs.rmSync(workdir, { recursive: true, force: true });
    },
  };
}
