// The hub's web pages in a real browser: Debian's Chromium, headless,
// driven by puppeteer-core (which uses that browser and never fetches one),
// against a real varnix-hub with real devices that join and push with the
// varnix binary.
//
// Environment: VARNIX_BIN, VARNIX_HUB_BIN, CHROMIUM.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import puppeteer from 'puppeteer-core';

const varnix = process.env.VARNIX_BIN;
const hubBin = process.env.VARNIX_HUB_BIN;
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'varnix-web-'));
const data = path.join(root, 'hub');

function run(bin, args, env = {}) {
  const r = spawnSync(bin, args, { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 60000 });
  return { code: r.status, out: r.stdout || '', err: r.stderr || '' };
}
function ok(bin, args, env) {
  const r = run(bin, args, env);
  assert.equal(r.code, 0, `${path.basename(bin)} ${args.join(' ')}: ${r.out}${r.err}`);
  return r.out;
}

// A device: its own configuration directory, joined as principal.
function device(name, principal) {
  const env = { XDG_CONFIG_HOME: path.join(root, name) };
  const token = ok(hubBin, ['token', '--data', data, '--principal', principal]).trim();
  const before = new Set(deviceIds());
  ok(varnix, ['join', '--', hubUrl, token], env);
  const id = deviceIds().find((d) => !before.has(d));
  return { env, id, run: (...a) => run(varnix, a, env), ok: (...a) => ok(varnix, a, env) };
}
function deviceIds() {
  return ok(hubBin, ['device', 'list', '--data', data]).split('\n').slice(1).filter(Boolean).map((l) => l.split(/\s+/)[0]);
}
// The short id that publish reports for the snapshot it made.
function published(out) {
  const m = out.match(/snapshot ([0-9a-f]{12})/);
  assert.ok(m, out);
  return m[1];
}
function webLink(principal, ttl) {
  const args = ['token', '--web', '--data', data, '--principal', principal, '--url', hubUrl];
  if (ttl) args.push('--ttl', ttl);
  return ok(hubBin, args).trim();
}

// The hub.
const hub = spawn(hubBin, ['serve', '--listen', '127.0.0.1:0', '--data', data, '--log-level', 'error'],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const hubUrl = await new Promise((resolve, reject) => {
  let seen = '';
  hub.stdout.on('data', (b) => {
    seen += b;
    const m = seen.match(/varnix-hub listening on (\S+)/);
    if (m) resolve('http://' + m[1]);
  });
  hub.on('exit', (c) => reject(new Error('hub exited ' + c)));
});

let browser;
let daemon;
try {
  // Alice's project, with a file of several chunks and a name that is markup.
  const alice = device('alice1', 'alice');
  const site = path.join(root, 'site');
  fs.mkdirSync(path.join(site, 'docs'), { recursive: true });
  const big = randomBytes(3 * 1024 * 1024 + 17);
  fs.writeFileSync(path.join(site, 'data.bin'), big);
  fs.writeFileSync(path.join(site, 'docs', 'readme.txt'), 'first\n');
  const markup = '<img src=x onerror=alert(1)>.txt';
  fs.writeFileSync(path.join(site, markup), 'not markup\n');
  const first = published(alice.ok('publish', '--', site, 'proj'));
  const oldLaptop = device('alice2', 'alice');
  const bob = device('bob', 'bob');
  const bobSite = path.join(root, 'bob-site');
  fs.mkdirSync(bobSite);
  fs.writeFileSync(path.join(bobSite, 'private.txt'), 'bob only\n');
  const bobHead = published(bob.ok('publish', '--', bobSite, 'bobs'));

  browser = await puppeteer.launch({ executablePath: chromium, headless: true, args: ['--no-sandbox'] });
  const page = await browser.newPage();
  // A loaded machine (the whole suite runs in parallel) is slow to render.
  page.setDefaultTimeout(120000);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  const downloads = path.join(root, 'downloads');
  fs.mkdirSync(downloads);
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });

  // No page without a session.
  for (const p of ['/web/', '/web/app.js', '/web/api/shares', '/web/file?share=proj']) {
    const r = await page.goto(hubUrl + p);
    assert.equal(r.status(), 401, p);
  }

  // Sign in with a link from the administrator; the session cookie is
  // HttpOnly and SameSite=Strict.
  const link = webLink('alice');
  await page.goto(link);
  await Promise.all([page.waitForNavigation(), page.click('#signin')]);
  assert.equal(new URL(page.url()).pathname, '/web/');
  const cookie = (await page.cookies()).find((c) => c.name === 'varnix_session');
  assert.ok(cookie && cookie.httpOnly && cookie.sameSite === 'Strict', JSON.stringify(cookie));
  const csp = (await page.goto(hubUrl + '/web/')).headers()['content-security-policy'];
  assert.match(csp, /script-src 'self'/);
  assert.doesNotMatch(csp, /unsafe-inline/);

  // The shares page lists what alice may read, and only that.
  await page.waitForSelector('tr.share');
  const shares = await page.$$eval('tr.share td:first-child', (tds) => tds.map((t) => t.textContent));
  assert.deepEqual(shares, ['proj']);

  // A used link and an expired one are refused.
  const other = await browser.createBrowserContext();
  const reuse = await other.newPage();
  reuse.setDefaultTimeout(120000);
  await reuse.goto(link);
  const [again] = await Promise.all([reuse.waitForNavigation(), reuse.click('#signin')]);
  assert.equal(again.status(), 403);
  const expired = webLink('alice', '1s');
  await new Promise((r) => setTimeout(r, 2100));
  await reuse.goto(expired);
  const [late] = await Promise.all([reuse.waitForNavigation(), reuse.click('#signin')]);
  assert.equal(late.status(), 403);
  // A link that a device asks for (varnix open) signs in as its principal.
  const opened = alice.ok('open').trim();
  assert.ok(opened.startsWith(hubUrl + '/web/signin?t='), opened);
  await reuse.goto(opened);
  await Promise.all([reuse.waitForNavigation(), reuse.click('#signin')]);
  await reuse.waitForFunction(() => document.getElementById('who').textContent === 'alice');
  await other.close();

  // Another principal's share is refused, through the page and the API.
  const refused = await page.evaluate(async (head) => {
    const statuses = [];
    for (const u of ['/web/api/log?share=bobs', '/web/api/tree?share=bobs&snapshot=' + head,
      '/web/api/events?share=bobs'])
      statuses.push((await fetch(u)).status);
    return statuses;
  }, ''.padEnd(64, '0'));
  assert.deepEqual(refused, [403, 403, 403]);
  await page.goto(hubUrl + '/web/#/share/bobs');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('error:'));
  assert.equal(await page.$('tr[data-id]'), null);
  void bobHead;

  // The share page: the path with markup is text, not an element.
  await page.goto(hubUrl + '/web/#/share/proj');
  await page.waitForSelector(`tr[data-id^="${first}"]`);
  await page.waitForSelector('tr.file');
  const names = await page.$$eval('tr.file td.name', (tds) => tds.map((t) => t.textContent));
  assert.ok(names.includes(markup), JSON.stringify(names));
  assert.equal(await page.$('main img'), null);
  assert.deepEqual(dialogs, []);

  // A push arrives live: alice's daemon syncs a mount of the share and
  // pushes what changes in it.
  const mountDir = path.join(root, 'mount');
  alice.ok('mount', 'proj', mountDir);
  daemon = spawn(varnix, ['start'], { env: { ...process.env, ...alice.env }, stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 1500)); // its watcher is up
  fs.writeFileSync(path.join(mountDir, 'docs', 'readme.txt'), 'second, longer\n');
  fs.writeFileSync(path.join(mountDir, 'new.txt'), 'new\n');
  await page.waitForFunction(async (first) => {
    const rows = document.querySelectorAll('tr[data-id]');
    if (rows.length < 2 || !document.getElementById('status').textContent.startsWith('new snapshot')) return false;
    // The daemon may push the two changes one by one: wait for both.
    const q = new URLSearchParams({ share: 'proj', from: first, to: rows[0].getAttribute('data-id') });
    const d = await (await fetch('/web/api/diff?' + q)).json();
    return d.added === 1 && d.changed === 1;
  }, { polling: 500, timeout: 60000 }, await page.$eval(`tr[data-id^="${first}"]`, (r) => r.getAttribute('data-id')));

  // A diff between the first snapshot and the newest, from the page.
  await page.click(`tr[data-id^="${first}"] input[name=from]`);
  await page.click('tr[data-id] input[name=to]');
  await page.click('#diff-button');
  await page.waitForSelector('tr.diff-row');
  const diff = await page.$$eval('tr.diff-row', (rows) => rows.map((r) =>
    [r.children[0].textContent, r.children[1].textContent]));
  assert.deepEqual(diff, [['M', 'docs/readme.txt'], ['A', 'new.txt']]);

  // A download: an attachment with the file's exact bytes.
  await page.waitForSelector('tr.file a.download');
  const href = await page.$$eval('tr.file', (rows) => rows.find((r) => r.querySelector('.name').textContent === 'data.bin')
    .querySelector('a.download').getAttribute('href'));
  const head = await page.evaluate(async (u) => (await fetch(u, { method: 'GET' })).headers.get('content-disposition'), href);
  assert.equal(head, "attachment; filename=\"data.bin\"; filename*=UTF-8''data.bin");
  const odd = await page.evaluate(async (q) => (await fetch('/web/file?' + new URLSearchParams(q))).headers
    .get('content-disposition'), { share: 'proj', snapshot: new URL(href, hubUrl).searchParams.get('snapshot'), path: markup });
  assert.equal(odd, "attachment; filename=\"_img_src_x_onerror_alert_1__.txt\"; " +
    "filename*=UTF-8''%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.txt");
  await page.$$eval('tr.file', (rows) => rows.find((r) => r.querySelector('.name').textContent === 'data.bin')
    .querySelector('a.download').click());
  const saved = path.join(downloads, 'data.bin');
  for (let i = 0; i < 600 && !fs.existsSync(saved); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(Buffer.compare(fs.readFileSync(saved), big) === 0, 'downloaded bytes differ');

  // Revoking a device: refused without the CSRF token, and for a device of
  // a principal whose shares alice does not administer.
  const { csrf } = await page.evaluate(async () => (await fetch('/web/api/me')).json());
  const post = (device, token) => page.evaluate(async (device, token) => {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers['X-CSRF-Token'] = token;
    return (await fetch('/web/api/revoke', { method: 'POST', headers, body: JSON.stringify({ device }) })).status;
  }, device, token);
  assert.equal(await post(oldLaptop.id, null), 403);
  assert.equal(await post(oldLaptop.id, 'f'.repeat(64)), 403);
  assert.equal(await post(bob.id, csrf), 403);
  assert.equal(oldLaptop.run('log', 'proj').code, 0);

  // With a confirmation, from the devices page.
  await page.goto(hubUrl + '/web/#/devices');
  await page.waitForSelector(`tr[data-id="${oldLaptop.id}"] button.revoke`);
  const listed = await page.$$eval('tr[data-id]', (rows) => rows.map((r) => r.getAttribute('data-id')));
  assert.ok(!listed.includes(bob.id), 'bob\'s device is not alice\'s to see');
  await page.click(`tr[data-id="${oldLaptop.id}"] button.revoke`);
  await page.waitForFunction((id) => !document.querySelector(`tr[data-id="${id}"]`), {}, oldLaptop.id);
  assert.equal(dialogs.length, 1);
  assert.match(dialogs[0], /^Revoke device /);
  const gone = oldLaptop.run('log', 'proj');
  assert.equal(gone.code, 1, gone.out + gone.err);

  // Once alice has no device left, her session sees nothing more.
  ok(hubBin, ['device', 'revoke', '--data', data, alice.id]);
  const after = await page.evaluate(async () => (await fetch('/web/api/shares')).status);
  assert.equal(after, 401);
  assert.deepEqual(pageErrors, []);
  console.log('web pages: all checks passed');
} finally {
  if (browser) await browser.close();
  if (daemon) daemon.kill('SIGTERM');
  hub.kill('SIGTERM');
  fs.rmSync(root, { recursive: true, force: true });
}
