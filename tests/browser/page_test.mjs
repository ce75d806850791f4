// The self-service page in a real browser: Debian's Chromium, headless, driven by playwright-core,
// against the agent binary and two reference management servers on loopback.
//
//   node page_test.mjs --agent build/morva --devserver build/tools/devserver/morva_devserver \
//        --source . --screenshot build/selfservice-page.png
//
// Exits 0 when every check passed, 1 otherwise (the agent's output and log are printed then).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const { values: options } = parseArgs({
  options: {
    agent: { type: 'string' },
    devserver: { type: 'string' },
    source: { type: 'string' },
    screenshot: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
  },
});
for (const name of ['agent', 'devserver', 'source', 'screenshot']) {
  if (!options[name]) {
    console.error(`missing --${name}`);
    process.exit(2);
  }
}

const OVERALL_LIMIT_MS = 150_000;
const children = [];
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'morva-page-'));
const program = path.join(root, 'morva');

function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

// Starts a child in its own process group, so that stopping it also stops what it started.
function start(command, args, settings) {
  const child = spawn(command, args, { detached: true, stdio: ['ignore', 'pipe', 'pipe'], ...settings });
  child.output = '';
  child.stdout.on('data', (chunk) => { child.output += chunk; });
  child.stderr.on('data', (chunk) => { child.output += chunk; });
  children.push(child);
  return child;
}

function stopAll() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
}

async function waitFor(what, check, limitMs = 60_000) {
  const until = Date.now() + limitMs;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch {
      // not yet
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A reference management server on a free loopback port; resolves to its base address.
async function startDevserver(scenario) {
  const child = start(options.devserver, ['--scenario', scenario, '--port', '0', '--host', '127.0.0.1']);
  const line = await waitFor('the reference server', () => child.output.match(/^listening on (http:\/\/\S+)\n/m), 15_000);
  return line[1];
}

function writeAtomically(file, text) {
  fs.writeFileSync(`${file}.tmp`, text);
  fs.renameSync(`${file}.tmp`, file);
}

function agentLog() {
  return fs.readdirSync(program)
    .filter((name) => name.startsWith('agent.') && !fs.lstatSync(path.join(program, name)).isSymbolicLink())
    .map((name) => fs.readFileSync(path.join(program, name), 'utf8'))
    .join('');
}

async function main() {
  // Two platforms that offer the same list of both of them.
  const scenario = path.join(root, 'scenario');
  fs.mkdirSync(scenario, { recursive: true });
  const platformA = await startDevserver(scenario);
  const platformB = await startDevserver(scenario);
  writeAtomically(path.join(scenario, 'scenario.json'), JSON.stringify({
    dictItems: {
      remoteDomains: {
        json: { result: [{ text: '平台 A', value: platformA }, { text: '平台 B', value: platformB }] },
        // The page tests a candidate address from the browser, which must be let to read the answer.
        headers: { 'Access-Control-Allow-Origin': '*' },
      },
    },
  }));

  // The agent's program directory, with the pages of the source tree.
  const conf = path.join(program, 'conf');
  fs.mkdirSync(conf, { recursive: true });
  const packaged = path.join(options.source, 'packaging', 'conf');
  for (const name of ['telegraf.json', 'programs.json']) fs.copyFileSync(path.join(packaged, name), path.join(conf, name));
  const init = JSON.parse(fs.readFileSync(path.join(packaged, 'init.json'), 'utf8'));
  init.ServerAddress = platformA;
  init.SleepTime = 3.6e12;  // the agent's loops stay asleep during the test
  fs.writeFileSync(path.join(conf, 'init.json'), JSON.stringify(init, null, '\t'));
  const webPort = await freeTcpPort();
  const udpPort = await freeUdpPort();
  fs.writeFileSync(path.join(conf, 'app.conf'),
    `appname = morva\nhttpport = ${webPort}\nupdPort = ${udpPort}\nlog_console = false\nlog_file = agent\nversion = 3.1.0\n` +
    // Both platforms listen on this machine, where only serverAllow lets the agent go.
    'serverAllow = 127.0.0.1\n');
  fs.cpSync(path.join(options.source, 'static'), path.join(program, 'static'), { recursive: true });
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'systemctl'), `#!/bin/sh\necho "$*" >> "${root}/systemctl.log"\n`, { mode: 0o755 });

  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}` };
  for (const proxy of ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) env[proxy] = '';
  const agent = start(options.agent, [], { cwd: program, env });
  const base = `http://127.0.0.1:${webPort}`;
  await waitFor('the agent\'s web server', async () => (await fetch(`${base}/service/getCheckPassUrl`)).ok);

  const profile = fs.mkdtempSync(path.join(root, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: options.chromium,
    headless: true,
    viewport: { width: 1000, height: 720 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  try {
    const page = context.pages()[0] ?? await context.newPage();
    page.setDefaultTimeout(20_000);
    page.on('dialog', (dialog) => dialog.accept());
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));

    await page.goto(`${base}/index`);
    assert.equal(new URL(page.url()).pathname, '/index/', 'the short address leads to the page');
    await page.locator('#addresses li.address').nth(1).waitFor();

    const rows = page.locator('#addresses li.address');
    assert.equal(await rows.count(), 2, 'both offered addresses are listed');
    assert.deepEqual(await rows.locator('.url').allTextContents(), [platformA, platformB]);
    const selected = page.locator('#addresses li.address.selected');
    assert.equal(await selected.count(), 1);
    assert.equal(await selected.locator('.url').textContent(), platformA, 'the address in use is marked');
    assert.ok(await selected.locator('.badge').isVisible());

    const rowB = rows.filter({ hasText: platformB });
    await rowB.locator('button.test').click();
    await page.locator('#message.ok').filter({ hasText: '地址可用' }).waitFor();

    await rowB.locator('button.switch').click();
    await page.locator('#message.ok').filter({ hasText: `已切换到 ${platformB}` }).waitFor();
    await waitFor('the list to mark the new address', async () =>
      (await page.locator('#addresses li.address.selected .url').allTextContents()).join() === platformB, 20_000);

    const stored = JSON.parse(fs.readFileSync(path.join(conf, 'init.json'), 'utf8'));
    assert.equal(stored.ServerAddress, platformB, 'init.json holds the new address');
    await waitFor('the help link on the new platform', async () =>
      (await page.locator('#help-link').getAttribute('href')).startsWith(`${platformB}/web`), 20_000);
    // An address that the platform does not offer is refused, and the page says why.
    const stranger = 'http://192.0.2.77:8099';
    await page.locator('#custom-url').fill(stranger);
    await page.locator('#custom-switch').click();
    await page.locator('#message.bad').filter({ hasText: 'serverAllow' }).waitFor();
    assert.ok((await page.locator('#message').textContent()).includes(`${stranger} is not an address that the platform offers`));
    assert.equal(JSON.parse(fs.readFileSync(path.join(conf, 'init.json'), 'utf8')).ServerAddress, platformB,
      'a refused switch changes nothing');
    assert.deepEqual(pageErrors, [], 'no script errors on the page');

    fs.mkdirSync(path.dirname(options.screenshot), { recursive: true });
    await page.screenshot({ path: options.screenshot, fullPage: true });
    console.log(`screenshot: ${options.screenshot}`);
  } finally {
    await context.close();
  }
  return agent;
}

const limit = setTimeout(() => {
  console.error(`page test: no result after ${OVERALL_LIMIT_MS} ms`);
  stopAll();
  process.exit(1);
}, OVERALL_LIMIT_MS);

let failed = false;
try {
  await main();
  console.log('page test: load, list, test, switch, refusal: passed');
} catch (error) {
  failed = true;
  console.error(`page test failed: ${error.stack ?? error}`);
  const agent = children[2];
  if (agent) console.error(`--- agent output ---\n${agent.output}`);
  try {
    console.error(`--- agent log ---\n${agentLog()}`);
  } catch {
    // no log yet
  }
} finally {
  clearTimeout(limit);
  stopAll();
  fs.rmSync(root, { recursive: true, force: true });
}
console.log(failed ? '0 passed, 1 failed' : '1 passed, 0 failed');
process.exit(failed ? 1 : 0);
