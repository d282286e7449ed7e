// Drives the built UI in Debian's Chromium (headless) through playwright-core: dist/ is served by
// request routing, and the shell's command bridge is a recording mock defined before the page loads.
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync, readFileSync, accessSync, constants } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '..');
export const DIST_DIR = path.resolve(process.env.TIRNEL_UI_DIST || path.join(UI_DIR, 'dist'));
export const SCREENSHOT_DIR = path.resolve(
  process.env.TIRNEL_UI_SCREENSHOTS || path.join(UI_DIR, '..', '..', 'build', 'ui-screenshots'),
);
// A secure origin, as the shell's own scheme is: the clipboard needs one.
export const ORIGIN = 'https://tirnel.test';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

export function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium not found on PATH (set CHROMIUM_PATH)');
}

export async function launch() {
  if (!existsSync(path.join(DIST_DIR, 'index.html'))) throw new Error(`no UI build in ${DIST_DIR}`);
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A 4-letter captcha drawn as SVG, so it starts with "data:image/" and is shown unchanged.
export function captchaImage(text) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="80" height="38"><rect width="80" height="38" fill="#eef2ff"/><path d="M0 28 C20 8 50 34 80 12" stroke="#a5b4fc" fill="none"/><text x="40" y="26" font-family="monospace" font-size="20" font-weight="bold" fill="#4338ca" text-anchor="middle" letter-spacing="3">${text}</text></svg>`;
  return `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`;
}

export const APP_INFO = {
  app_name: 'Tirnel加速器',
  app_version: '0.0.1',
  customer_service_email: 'support@tirnel.test',
  customer_service_url: 'https://help.tirnel.test/',
};

export const NO_UPDATE = {
  current_version: '0.0.1',
  download_url: '',
  enable_purchase: true,
  force_update: false,
  latest_version: '0.0.1',
  min_version: '0.0.1',
  needs_update: false,
  platform: 'windows',
  release_notes: '',
  update_message: '',
};

export function baseResponses() {
  return {
    get_app_info: { value: APP_INFO },
    get_verification_code: [
      { value: { captcha_id: 'cap-1', captcha_image: captchaImage('7K3P'), expires_in: 300 } },
      { value: { captcha_id: 'cap-2', captcha_image: captchaImage('Q9XM'), expires_in: 300 } },
      { value: { captcha_id: 'cap-3', captcha_image: captchaImage('H4TW'), expires_in: 300 } },
    ],
    check_version: { value: NO_UPDATE },
    set_jwt_token: { value: 'JWT token set' },
    cleanup_on_exit: { value: '清理完成' },
    get_app_config: { value: { configs: [] } },
    vpn_status: { value: { connected: false, connection_id: null } },
  };
}

// Runs in the page before its scripts. A response entry is {value} or {error}, optionally with
// {delay} in ms or {hold: true} (answered when the test calls __mock.release(cmd)); a list is used
// front to back, its last entry repeating.
function installMockShell({ responses, storage }) {
  if (storage && !sessionStorage.getItem('__seeded')) {
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  }
  const held = {};
  const mock = {
    responses,
    release(cmd, entry) {
      const waiting = held[cmd] || [];
      held[cmd] = [];
      for (const settle of waiting) settle(entry);
    },
    heldCount: (cmd) => (held[cmd] || []).length,
  };
  window.__mock = mock;
  const pick = (cmd) => {
    const r = mock.responses[cmd];
    if (Array.isArray(r)) return r.length > 1 ? r.shift() : r[0];
    return r;
  };
  const settle = (entry, cmd) => {
    if (!entry) throw `Command ${cmd} not found`;
    if ('error' in entry) throw entry.error;
    return typeof entry.value === 'string' ? entry.value : JSON.stringify(entry.value);
  };
  window.__TIRNEL__ = {
    async invoke(cmd, args) {
      window.__record(cmd, JSON.stringify(args ?? {}));
      let entry = pick(cmd);
      if (entry && entry.hold) {
        const replacement = await new Promise((resolve) => (held[cmd] = [...(held[cmd] || []), resolve]));
        entry = replacement || { ...entry, hold: false };
      }
      if (entry && entry.delay) await new Promise((r) => setTimeout(r, entry.delay));
      return settle(entry, cmd);
    },
  };
}

export async function openApp(browser, { responses = {}, storage = null, clock = false, permissions = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 400, height: 700 }, locale: 'zh-CN' });
  if (permissions.length) await context.grantPermissions(permissions, { origin: ORIGIN });
  if (clock) await context.clock.install();
  const calls = [];
  const consoleLines = [];
  const consoleValues = [];
  await context.exposeBinding('__record', (_source, cmd, args) => {
    calls.push({ cmd, args: JSON.parse(args) });
  });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/' || rel === '') rel = '/index.html';
    const file = path.join(DIST_DIR, path.normalize(rel));
    if (!file.startsWith(DIST_DIR) || !existsSync(file)) {
      await route.fulfill({ status: 404, body: 'not found' });
      return;
    }
    await route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: readFileSync(file) });
  });
  // Anything else would leave the machine.
  await context.route((url) => !url.href.startsWith(ORIGIN) && !url.protocol.startsWith('data'), (route) => route.abort());
  await context.addInitScript(installMockShell, { responses: { ...baseResponses(), ...responses }, storage });
  const page = await context.newPage();
  page.on('console', (msg) => {
    consoleLines.push(msg.text());
    // The arguments' values too: an object argument shows in the text only as a preview.
    consoleValues.push(Promise.all(msg.args().map((a) => a.jsonValue().catch(() => ''))).then((v) => JSON.stringify(v)).catch(() => ''));
  });
  page.on('pageerror', (err) => consoleLines.push(`pageerror: ${err.message}`));
  await page.goto(`${ORIGIN}/`);
  const consoleText = async () => [...consoleLines, ...(await Promise.all(consoleValues))].join('\n');
  return { context, page, calls, consoleLines, consoleText, names: () => calls.map((c) => c.cmd) };
}

// Of the page, or of one element when given a locator.
export async function screenshot(target, name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  // Finite animations and transitions jump to their end, so a sheet or a bar is shown where it settles.
  await target.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`), animations: 'disabled' });
}

export async function waitForCall(app, cmd, count = 1, timeout = 5000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (app.calls.filter((c) => c.cmd === cmd).length >= count) return app.calls.filter((c) => c.cmd === cmd);
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`${cmd} not called ${count} time(s); calls: ${app.names().join(', ')}`);
}

// Sets the answer of a command in the running page (a list is used front to back).
export async function respond(page, cmd, entry) {
  await page.evaluate(([c, e]) => {
    window.__mock.responses[c] = e;
  }, [cmd, entry]);
}

// Answers the calls of a command that wait on a {hold: true} entry.
export async function release(page, cmd, entry) {
  await page.waitForFunction((c) => window.__mock.heldCount(c) > 0, cmd);
  await page.evaluate(([c, e]) => window.__mock.release(c, e), [cmd, entry]);
}
