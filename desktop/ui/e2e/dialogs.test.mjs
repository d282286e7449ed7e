// The keyboard under a dialog or the node sheet: nothing beneath takes focus or keys, focus starts
// in the dialog and goes back where it was when a closable one closes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openApp, release, screenshot, NO_UPDATE } from './harness.mjs';

const USER = {
  balance: 0, commission: 0, email: 'user@example.com', expire_at: null, id: 'u1', is_active: true,
  my_invite_code: 'INV', remaining_traffic: 0, score: 0, speed_limit: 0, token: 'tunnel-secret', total_traffic: 0, used_traffic: 0,
};
const NODE = { agent_protocol: 'ws', area: '香港', domain: 'hk.node.test', group_id: 'hk', group_name: '香港 01', port: 443, score: 4.75, tags: [] };
const FORCED = {
  ...NO_UPDATE, needs_update: true, force_update: true, latest_version: '2.0.0', update_message: '修复问题',
  download_url: 'https://dl.tirnel.test/tirnel.exe',
};
const OFFERED = { ...FORCED, force_update: false };

function homeResponses(over = {}) {
  return {
    get_user_info: { value: USER },
    get_node_information: { value: NODE },
    get_all_nodes_information: { value: [NODE] },
    vpn_connect: { value: 'c1' },
    open_url: { value: 'URL opened' },
    ...over,
  };
}

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Where focus went outside the element matched by `inside` over a number of key presses. The
// document itself, where Tab passes between the last control and the first, is no control.
async function focusEscapes(page, inside, key, presses) {
  const escapes = [];
  for (let i = 0; i < presses; i += 1) {
    await page.keyboard.press(key);
    const where = await page.evaluate((sel) => {
      const a = document.activeElement;
      if (!a || a === document.body || a.closest(sel)) return null;
      return `${a.tagName.toLowerCase()}.${a.className} "${(a.textContent || a.placeholder || '').trim().slice(0, 12)}"`;
    }, inside);
    if (where) escapes.push(where);
  }
  return escapes;
}

const focusedText = (page) => page.evaluate(() => (document.activeElement?.textContent || '').trim());

describe('the keyboard under a forced update', () => {
  test('home view: Tab stays in the dialog, Enter connects nothing', async () => {
    const app = await openApp(browser, {
      storage: { jwt: 'jwt-1' },
      responses: homeResponses({ check_version: { value: FORCED } }),
    });
    const { page } = app;
    await page.getByRole('dialog').getByText('强制更新').waitFor();
    await page.getByText('user@example.com').waitFor();
    assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('[role=dialog]'))), true, 'focus starts in the dialog');
    for (const key of ['Tab', 'Shift+Tab']) {
      const escapes = await focusEscapes(page, '[role=dialog]', key, 12);
      assert.deepEqual(escapes, [], `${key} left the dialog`);
    }
    // The only control reachable is the download; Enter and Space on whatever has focus.
    for (const key of ['Enter', ' ', 'Tab', 'Enter']) await page.keyboard.press(key);
    assert.ok(!app.names().includes('vpn_connect'), 'the connect button took a key under the dialog');
    assert.ok(app.names().includes('open_url'), 'the download button takes keys');
    await page.getByRole('dialog').waitFor();
    await screenshot(page, 'dialog-forced-home-keyboard');
    await app.context.close();
  });

  test('login view: Tab stays in the dialog, typing fills no field', async () => {
    const app = await openApp(browser, { responses: { check_version: { value: FORCED } } });
    const { page } = app;
    await page.getByRole('dialog').getByText('强制更新').waitFor();
    const escapes = await focusEscapes(page, '[role=dialog]', 'Tab', 12);
    assert.deepEqual(escapes, []);
    await page.keyboard.type('user@example.com');
    assert.equal(await page.getByPlaceholder('请输入邮箱地址').inputValue(), '');
    assert.ok(!app.names().includes('login'));
    await app.context.close();
  });
});

describe('focus returns when a closable dialog closes', () => {
  test('an offered update that appears while a field has focus', async () => {
    const app = await openApp(browser, { responses: { check_version: { hold: true } } });
    const { page } = app;
    const email = page.getByPlaceholder('请输入邮箱地址');
    await email.focus();
    await release(page, 'check_version', { value: OFFERED });
    await page.getByRole('dialog').getByText('发现新版本').waitFor();
    await page.waitForFunction(() => Boolean(document.activeElement?.closest('[role=dialog]')));
    const escapes = await focusEscapes(page, '[role=dialog]', 'Tab', 8);
    assert.deepEqual(escapes, []);
    // Reach "稍后更新" by keyboard and press it.
    for (let i = 0; i < 8 && (await focusedText(page)) !== '稍后更新'; i += 1) await page.keyboard.press('Tab');
    assert.equal(await focusedText(page), '稍后更新');
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.activeElement?.placeholder === '请输入邮箱地址');
    await page.keyboard.type('a@b.cn');
    assert.equal(await email.inputValue(), 'a@b.cn');
    await app.context.close();
  });

  test('the node sheet: keys stay in it, and focus goes back to the button that opened it', async () => {
    const app = await openApp(browser, { storage: { jwt: 'jwt-1' }, responses: homeResponses() });
    const { page } = app;
    await page.getByText('user@example.com').waitFor();
    const pick = page.getByRole('button', { name: '选择节点' });
    await pick.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: '选择节点' }).waitFor();
    await page.getByRole('dialog').getByText('香港 01').waitFor();
    await page.waitForFunction(() => Boolean(document.activeElement?.closest('[role=dialog]')));
    for (const key of ['Tab', 'Shift+Tab']) {
      const escapes = await focusEscapes(page, '[role=dialog]', key, 8);
      assert.deepEqual(escapes, [], `${key} left the sheet`);
    }
    await screenshot(page, 'dialog-picker-keyboard');
    for (let i = 0; i < 8 && (await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) !== '关闭'; i += 1) {
      await page.keyboard.press('Tab');
    }
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.activeElement?.textContent === '选择节点');
    assert.ok(!app.names().includes('vpn_connect'));
    await app.context.close();
  });
});
