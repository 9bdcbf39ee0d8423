// Starts what the browser tests drive: the store server on 127.0.0.1:8123
// (the daemon's build-time store address), the daemon on a free port, and
// Debian's chromium, headless. Each process runs in a scratch directory of
// its own, with random passwords passed through the environment. The
// daemon makes its panel token in the scratch directory's state directory:
// pages open `rig.openUrl`, the address with the token, and the tests' own
// requests to the daemon carry the token as a bearer.

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { chromium } from 'playwright-core';

export const storePort = 8123;
export const chromiumPath = process.env.VANTREL_CHROMIUM ?? '/usr/bin/chromium';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Retries `check` until it stops throwing, or rethrows its last failure.
export async function eventually(check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await sleep(100);
    }
  }
}

// Debian's chromium, headless; as root it runs without its sandbox.
export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
}

function portTaken(port) {
  return new Promise((resolve) => {
    const s = connect({ host: '127.0.0.1', port });
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function needEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: it names the program the browser tests start`);
  return v;
}

export class Rig {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'vantrel-panel-'));
    this.cwd = join(this.root, 'run'); // no .env here nor in the directory above
    mkdirSync(this.cwd);
    this.env = {
      ...process.env,
      VANTREL_DB_PASSWORD: randomBytes(12).toString('hex'),
      VANTREL_LOGS_WO_PASSWORD: randomBytes(12).toString('hex'),
      VANTREL_LOGS_RO_PASSWORD: randomBytes(12).toString('hex'),
      XDG_STATE_HOME: join(this.root, 'state'),
    };
    delete this.env.VANTREL_PANEL_TOKEN;
    this.token = '';
    authorize(this);
    this.store = null;
    this.daemon = null;
    this.port = 0;
  }

  log(name) {
    return join(this.root, `${name}.log`);
  }

  spawnLogged(name, bin, args) {
    const out = openSync(this.log(name), 'a');
    return spawn(bin, args, { cwd: this.cwd, env: this.env, stdio: ['ignore', out, out] });
  }

  async start() {
    if (await portTaken(storePort)) {
      throw new Error(
        `127.0.0.1:${storePort} is busy: the browser tests start the store there (the daemon's store address is fixed at build time); stop what listens on it`,
      );
    }
    const storeBin = needEnv('VANTREL_STORE_BIN');
    this.store = this.spawnLogged('store', storeBin, ['--listen', `127.0.0.1:${storePort}`, '--data', join(this.root, 'store')]);
    await this.until(() => portTaken(storePort), 15000, 'the store server to listen', this.store, 'store');
    await this.daemonStart();
  }

  // The daemon takes no port 0, so the port is picked free first; another
  // program may take it before the daemon binds, and then the daemon exits
  // saying so and the start is tried again on another port. The daemon's
  // own "serving" line, not an answer on the port, shows that it holds it.
  async daemonStart() {
    const bin = needEnv('VANTREL_BIN');
    for (let attempt = 1; ; attempt++) {
      const port = this.port || (await freePort());
      const from = this.logSize('daemon');
      // The scratch directory is the daemon's home, so that the page shows
      // the test's directories as ~/...
      const out = openSync(this.log('daemon'), 'a');
      this.daemon = spawn(bin, ['--host', '127.0.0.1', '--port', String(port)], {
        cwd: this.cwd,
        env: { ...this.env, HOME: this.root },
        stdio: ['ignore', out, out],
      });
      const said = () => this.logSince('daemon', from);
      const serving = () => said().includes('serving the control panel') && said().includes(`127.0.0.1:${port}`);
      try {
        await this.until(serving, 15000, 'the daemon to serve', this.daemon, 'daemon');
      } catch (e) {
        if (this.port || attempt >= 5 || !said().includes('address already in use')) throw e;
        continue;
      }
      this.port = port;
      break;
    }
    this.token = readFileSync(this.tokenFile, 'utf8').trim();
    await this.until(
      async () => {
        try {
          return (await fetch(`${this.url}/api/jobs`)).ok;
        } catch {
          return false;
        }
      },
      15000,
      'the daemon to answer',
      this.daemon,
      'daemon',
    );
  }

  logSize(name) {
    try {
      return statSync(this.log(name)).size;
    } catch {
      return 0;
    }
  }

  logSince(name, from) {
    try {
      return readFileSync(this.log(name)).subarray(from).toString('utf8');
    } catch {
      return '';
    }
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // The address `vantrel url` prints: the page trades its token for a cookie.
  get openUrl() {
    return `${this.url}/?token=${this.token}`;
  }

  get tokenFile() {
    return join(this.env.XDG_STATE_HOME, 'vantrel', 'panel-token');
  }

  // Gives the daemon a new token at its next start, as a user who removes
  // the token file does; pages holding the old one's cookie are refused.
  tokenReplace() {
    writeFileSync(this.tokenFile, `${randomBytes(32).toString('base64url')}\n`, { mode: 0o600 });
  }

  async until(test, ms, what, proc, name) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (proc && proc.exitCode !== null) {
        throw new Error(`${name} exited with ${proc.exitCode} while waiting for ${what}:\n${this.tail(name)}`);
      }
      if (await test()) return;
      await sleep(100);
    }
    throw new Error(`timed out waiting for ${what}:\n${this.tail(name)}`);
  }

  tail(name) {
    try {
      return readFileSync(this.log(name), 'utf8').split('\n').slice(-30).join('\n');
    } catch {
      return '(no output)';
    }
  }

  async daemonStop() {
    await stop(this.daemon);
    this.daemon = null;
  }

  async close() {
    await stop(this.daemon);
    await stop(this.store);
    rmSync(this.root, { recursive: true, force: true });
  }
}

// The tests' own requests (fetch in this process) to a rig's daemon carry
// its token, as a script's do.
const rigs = new Set();
const fetchPlain = globalThis.fetch;
function authorize(rig) {
  rigs.add(rig);
  globalThis.fetch = (url, init = {}) => {
    const to = [...rigs].find((r) => r.port && r.token && String(url).startsWith(`${r.url}/`));
    if (!to) return fetchPlain(url, init);
    const headers = new Headers(init.headers);
    if (!headers.has('Authorization')) headers.set('Authorization', `Bearer ${to.token}`);
    return fetchPlain(url, { ...init, headers });
  };
}

async function stop(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  const gone = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  const t = setTimeout(() => proc.kill('SIGKILL'), 10000);
  await gone;
  clearTimeout(t);
}
