import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openApp, release, respond, screenshot, waitForCall } from './harness.mjs';

const SIGN_IN_TOKEN = 'jwt-SIGNIN-7f3a9c';
const TUNNEL_TOKEN = 'tunnel-TOKEN-51e0d2';
const PASSWORD = 'pw-Secret9';
const GiB = 2 ** 30;
const DAY = 86400000;

const USER = {
  balance: 12.5, commission: 0, email: 'user@example.com', expire_at: new Date(Date.now() + 12 * DAY + 3600000).toISOString(),
  id: 'u1', is_active: true, my_invite_code: 'INV', remaining_traffic: 62 * GiB, score: 0, speed_limit: 0,
  token: TUNNEL_TOKEN, total_traffic: 100 * GiB, used_traffic: 38 * GiB,
};
const NODES = [
  { agent_protocol: 'ws', area: '香港', domain: 'hk.node.test', group_id: 'hk', group_name: '香港 01', port: 443, score: 4.75, tags: ['流媒体', 'IPLC'] },
  { agent_protocol: 'TCP', area: '日本', domain: 'jp.node.test', group_id: 'jp', group_name: '东京 02', port: 8443, score: 4.25, tags: ['低延迟'] },
  { agent_protocol: 'quic', area: '', domain: 'sg.node.test', group_id: 'sg', group_name: '新加坡 03', port: 1443, score: 3.9, tags: [] },
];

function homeResponses(over = {}) {
  return {
    get_user_info: { value: USER },
    get_node_information: { value: NODES[0] },
    get_all_nodes_information: { value: NODES },
    vpn_connect: { value: '0b9d2c4e-1f7a-4c3b-9e2d-5a6f7b8c9d0e' },
    vpn_disconnect: { value: '已断开连接' },
    open_url: { value: 'URL opened' },
    ...over,
  };
}

const signedIn = { jwt: SIGN_IN_TOKEN };

async function assertNoSecrets(app) {
  const text = await app.consoleText();
  for (const secret of [SIGN_IN_TOKEN, TUNNEL_TOKEN, PASSWORD]) {
    assert.ok(!text.includes(secret), `console shows a secret: ${secret}`);
  }
}

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// For each pair of base64 PNGs of one size: whether the sizes agree and the largest change of a colour
// channel, leaving out `edge` pixels at the left, top and right.
function maxChannelDiffs(page, pairs, edge = 0) {
  return page.evaluate(async ([pairs, edge]) => {
    const pixels = async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return [g.getImageData(0, 0, c.width, c.height).data, c.width];
    };
    const out = [];
    for (const [x, y] of pairs) {
      const [[a, width], [b]] = [await pixels(x), await pixels(y)];
      let max = 0;
      for (let i = 0; i < a.length; i += 1) {
        const [px, py] = [(i >> 2) % width, Math.floor((i >> 2) / width)];
        if (px >= edge && py >= edge && px < width - edge) max = Math.max(max, Math.abs(a[i] - b[i]));
      }
      out.push({ same: a.length === b.length, max });
    }
    return out;
  }, [pairs, edge]);
}

const connectButton = (page) => page.locator('.connect-btn');
const card = (page) => page.getByRole('region', { name: 'VPN 连接' });

describe('home view', () => {
  test('loading, then idle without a pick', async () => {
    const app = await openApp(browser, {
      storage: signedIn,
      responses: homeResponses({ get_user_info: { hold: true }, get_node_information: { hold: true } }),
    });
    const { page } = app;
    await page.getByTitle('退出登录').waitFor();
    await page.getByTestId('account-status').getByText('加载中').waitFor();
    await screenshot(page, 'home-loading');
    await release(page, 'get_user_info', { value: USER });
    await release(page, 'get_node_information', { value: NODES[0] });
    await page.getByText('user@example.com').waitFor();
    await page.waitForTimeout(600);
    await screenshot(page, 'home-account');
    await card(page).scrollIntoViewIfNeeded();
    await card(page).getByText('未选择节点，系统将自动分配最优节点').waitFor();
    await screenshot(page, 'home-idle-no-pick');
    await assertNoSecrets(app);
    await app.context.close();
  });

  test('connect with a pick, the mode lock while connected, disconnect', async () => {
    const app = await openApp(browser, {
      storage: signedIn,
      responses: homeResponses({ vpn_connect: { hold: true } }),
    });
    const { page } = app;
    await page.getByText('user@example.com').waitFor();
    await page.getByRole('button', { name: /全局代理/ }).click();
    await page.getByRole('button', { name: '选择节点' }).click();
    await page.getByText('东京 02').click();
    await card(page).getByText('已选择节点（待连接）').waitFor();
    await card(page).scrollIntoViewIfNeeded();
    await screenshot(page, 'home-idle-with-pick');
    await connectButton(page).click();
    await connectButton(page).getByText('处理中...').waitFor();
    await screenshot(page, 'home-connecting');
    await release(page, 'vpn_connect', { value: '0b9d2c4e-1f7a-4c3b-9e2d-5a6f7b8c9d0e' });
    await card(page).getByText('已连接', { exact: true }).waitFor();
    await respond(page, 'vpn_status', { value: { connected: true, connection_id: '0b9d2c4e-1f7a-4c3b-9e2d-5a6f7b8c9d0e' } });
    const connect = app.calls.find((c) => c.cmd === 'vpn_connect');
    assert.deepEqual(connect.args, {
      params: { domain: 'jp.node.test', port: '8443', group_name: '东京 02', agent_protocol: 'TCP', user_token: TUNNEL_TOKEN, smart_mode: 'smart2' },
    });
    // No assignment was asked for the connect itself: only the start-up node fetch went out.
    assert.equal(app.calls.filter((c) => c.cmd === 'get_node_information').length, 1);
    assert.equal(await page.getByRole('button', { name: /智能代理/ }).isDisabled(), true);
    await page.getByRole('button', { name: /智能代理/ }).click({ force: true });
    assert.equal(await page.getByRole('button', { name: /全局代理/ }).getAttribute('aria-pressed'), 'true');
    await card(page).scrollIntoViewIfNeeded();
    await screenshot(page, 'home-connected');
    await connectButton(page).click();
    await card(page).getByText('未连接').waitFor();
    assert.ok(app.names().includes('vpn_disconnect'));
    await page.getByRole('button', { name: /智能代理/ }).click();
    assert.equal(await page.getByRole('button', { name: /智能代理/ }).getAttribute('aria-pressed'), 'true');
    await assertNoSecrets(app);
    await app.context.close();
  });

  test('a failed connect shows its message and locks the button', async () => {
    const app = await openApp(browser, {
      storage: signedIn,
      responses: homeResponses({ vpn_connect: { error: '端口 5080 已被占用，请等待或重启应用' } }),
    });
    const { page } = app;
    await page.getByText('user@example.com').waitFor();
    await connectButton(page).click();
    await page.getByRole('alert').getByText('连接失败: 端口 5080 已被占用，请等待或重启应用').waitFor();
    assert.equal(await connectButton(page).isDisabled(), true);
    await page.getByRole('alert').scrollIntoViewIfNeeded();
    await screenshot(page, 'home-failed');
    await assertNoSecrets(app);
    await app.context.close();
  });

  test('the picker: loading, error and retry, refresh, the overlay, the second open, empty', async () => {
    const app = await openApp(browser, {
      storage: signedIn,
      responses: homeResponses({ get_all_nodes_information: [{ hold: true }, { hold: true }, { value: NODES }] }),
    });
    const { page } = app;
    const listCalls = () => app.calls.filter((c) => c.cmd === 'get_all_nodes_information').length;
    await page.getByText('user@example.com').waitFor();
    await page.getByRole('button', { name: '选择节点' }).click();
    await page.getByText('正在加载节点列表...').waitFor();
    // Beneath the overlay the page is blurred 4 px by a filter of its own, drawn as a live backdrop blur would.
    assert.deepEqual(
      await page.evaluate(() => ['.page-header', '.page-content'].map((s) => getComputedStyle(document.querySelector(s)).filter)),
      ['blur(4px)', 'blur(4px)'],
    );
    const above = await page.evaluate(() => ({ x: 0, y: 0, width: innerWidth, height: Math.floor(document.querySelector('.picker-sheet').getBoundingClientRect().top) }));
    const looks = {};
    for (const [name, css] of [
      ['built', ''],
      ['backdrop', '.page > * { filter: none !important; } .picker-overlay { backdrop-filter: blur(4px) !important; }'],
      ['sharp', '.page > * { filter: none !important; }'],
    ]) {
      const style = await page.addStyleTag({ content: css || '/* as built */' });
      await page.waitForTimeout(100);
      looks[name] = (await page.screenshot({ clip: above, animations: 'disabled' })).toString('base64');
      await style.evaluate((s) => s.remove());
    }
    // But for 8 px at the window's edges: there a filter fades into the page's background where a
    // backdrop blur mirrors the edge (a change of a channel by 5 at the corner).
    const [asBackdrop, asSharp] = await maxChannelDiffs(page, [[looks.built, looks.backdrop], [looks.built, looks.sharp]], 8);
    assert.ok(asBackdrop.same && asBackdrop.max <= 3, `a live backdrop blur would change a colour channel by ${asBackdrop.max}`);
    assert.ok(asSharp.max >= 40, `the page beneath is blurred (${asSharp.max} from the sharp page)`);
    await screenshot(page, 'picker-loading');
    await release(page, 'get_all_nodes_information', { error: '获取所有节点信息失败: RPC error: agent_group_not_found' });
    await page.getByText('当前账户没有可用连接的节点').waitFor();
    await screenshot(page, 'picker-error');
    await page.getByRole('button', { name: '点击重试' }).click();
    await page.getByText('正在加载节点列表...').waitFor();
    await release(page, 'get_all_nodes_information', { value: NODES });
    await page.getByText('新加坡 03').waitFor();
    assert.equal(listCalls(), 2);
    await page.getByRole('button', { name: '刷新' }).click();
    await waitForCall(app, 'get_all_nodes_information', 3);
    await page.getByTestId('picker-overlay').click({ position: { x: 200, y: 20 } });
    assert.equal(await page.getByRole('dialog').count(), 1);
    await page.getByRole('button', { name: '关闭' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: '选择节点' }).click();
    await page.getByText('新加坡 03').waitFor();
    assert.equal(listCalls(), 3);
    await assertNoSecrets(app);
    await app.context.close();

    const empty = await openApp(browser, { storage: signedIn, responses: homeResponses({ get_all_nodes_information: { value: [] } }) });
    await empty.page.getByText('user@example.com').waitFor();
    await empty.page.getByRole('button', { name: '选择节点' }).click();
    await empty.page.getByText('暂无可用节点').waitFor();
    await screenshot(empty.page, 'picker-empty');
    await empty.context.close();
  });

  test('the picker badges: the running connection and the pick', async () => {
    // The status answer comes late: the sheet is open when it reports a connection from before.
    const app = await openApp(browser, { storage: signedIn, responses: homeResponses({ vpn_status: { hold: true } }) });
    const { page } = app;
    await page.getByText('user@example.com').waitFor();
    await page.getByRole('button', { name: '选择节点' }).click();
    await page.getByText('东京 02').click();
    await page.getByRole('button', { name: '选择节点' }).click();
    const row = (name) => page.locator('.picker-row', { hasText: name });
    await row('东京 02').getByText('已选择').waitFor();
    assert.equal(await page.getByText('当前连接').count(), 0);
    await release(page, 'vpn_status', { value: { connected: true, connection_id: 'c0' } });
    await row('香港 01').getByText('当前连接').waitFor();
    assert.equal(await row('东京 02').getByText('已选择').count(), 1);
    assert.equal(await row('东京 02').locator('.picker-check').count(), 1);
    assert.equal(await row('香港 01').locator('.picker-check').count(), 0);
    await screenshot(page, 'picker-badges');
    await assertNoSecrets(app);
    await app.context.close();
  });

  test('account card variants', async () => {
    const HOUR = 3600000;
    const variants = [
      ['account-orange-today', { used_traffic: 943718400, total_traffic: GiB, expire_at: new Date(Date.now() + 5 * HOUR + 60000).toISOString() }, '87.9%'],
      ['account-red-inactive', { is_active: false, used_traffic: 120 * GiB, total_traffic: 100 * GiB, expire_at: new Date(Date.now() - 60000).toISOString() }, '120.0%'],
      ['account-no-traffic', { used_traffic: 0, total_traffic: 0, expire_at: null, email: 'a.very.long.address.that.does.not.fit@subdomain.example.com' }, '0.0%'],
    ];
    for (const [name, over, share] of variants) {
      const app = await openApp(browser, { storage: signedIn, responses: homeResponses({ get_user_info: { value: { ...USER, ...over } } }) });
      const section = app.page.getByRole('region', { name: '账户信息' });
      await section.getByText(share).waitFor();
      await app.page.waitForTimeout(600); // the bar's width eases in over 500 ms
      await screenshot(section, name);
      await app.context.close();
    }
  });

  test('the state dot pulses while in sight and waits while scrolled out of it or under the sheet', async () => {
    const app = await openApp(browser, { storage: signedIn, responses: homeResponses() });
    const { page } = app;
    await page.getByText('user@example.com').waitFor();
    const pulse = () => page.locator('.connection-dot').evaluate((dot) => {
      const [a] = dot.getAnimations();
      return a ? `${a.animationName} ${a.playState}` : 'none';
    });
    const scrollTo = (where) => page.locator('.page-content').evaluate((c, w) => {
      c.scrollTop = w === 'bottom' ? c.scrollHeight : 0;
    }, where);
    assert.equal(await pulse(), 'pulse running');
    await scrollTo('bottom');
    await page.waitForFunction(() => document.querySelector('.connection-dot').getAnimations()[0]?.playState === 'paused');
    await scrollTo('top');
    await page.waitForFunction(() => document.querySelector('.connection-dot').getAnimations()[0]?.playState === 'running');
    await page.getByRole('button', { name: '选择节点' }).click();
    await page.getByRole('dialog').waitFor();
    assert.equal(await pulse(), 'pulse paused');
    await page.getByRole('button', { name: '关闭' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(await pulse(), 'pulse running');
    // Closed, the page beneath is sharp again.
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.page-content')).filter), 'none');
    await app.context.close();
  });

  test('a glass panel looks as it would with a live blur of what lies behind it', async () => {
    const app = await openApp(browser, { storage: signedIn, responses: homeResponses() });
    const { page } = app;
    await page.getByText('user@example.com').waitFor();
    const panels = [];
    for (const pick of [null, '东京 02']) {
      if (pick) {
        await page.getByRole('button', { name: '选择节点' }).click();
        await page.getByText(pick).click();
        await page.mouse.move(0, 0);
      }
      const panel = card(page).locator('.glass-panel');
      await panel.scrollIntoViewIfNeeded();
      const shots = [];
      for (const css of ['', '.glass-panel { backdrop-filter: blur(4px) !important; }']) {
        const style = await page.addStyleTag({ content: css || '/* as built */' });
        await page.waitForTimeout(100);
        shots.push((await panel.screenshot({ animations: 'disabled' })).toString('base64'));
        await style.evaluate((s) => s.remove());
      }
      panels.push(shots);
    }
    const diffs = await maxChannelDiffs(page, panels);
    for (const { same, max } of diffs) {
      assert.ok(same, 'the panel kept its size');
      assert.ok(max <= 3, `a live blur would change a colour channel by ${max}`);
    }
    await app.context.close();
  });

  test("the cards' circles look as they would with a live blur", async () => {
    const app = await openApp(browser, { storage: signedIn, responses: homeResponses() });
    const { page } = app;
    await page.getByText('user@example.com').waitFor();
    await page.mouse.move(0, 0);
    // The circles as first drawn: a shape and a filter: blur() worked out live.
    const white = 'background: #fff; mask-image: none;';
    const cards = [
      ['account', page.locator('.account-card'), [
        `.account-blob-tr { width: 144px; height: 144px; top: -48px; right: -48px; opacity: 0.18; filter: blur(40px); ${white} }`,
        `.account-blob-bl { width: 176px; height: 176px; bottom: -64px; left: -64px; opacity: 0.12; filter: blur(64px); ${white} }`,
      ]],
      ['purchase', page.locator('.purchase-card'), [
        '.purchase-blob { width: 128px; height: 128px; border-radius: 9999px; filter: blur(40px); mask-image: none; }',
        '.purchase-blob-tr { top: -40px; right: -40px; background: linear-gradient(to bottom right, #c084fc, #f472b6); }',
        '.purchase-blob-bl { bottom: -40px; left: -40px; background: linear-gradient(to bottom right, #fb923c, #f472b6); }',
      ]],
      ['connection', card(page), [
        `.connection-blob-tr { width: 144px; height: 144px; top: -48px; right: -48px; opacity: 0.1; filter: blur(40px); ${white} }`,
        `.connection-blob-bl { width: 192px; height: 192px; bottom: -64px; left: -64px; opacity: 0.08; filter: blur(64px); ${white} }`,
      ]],
    ];
    for (const [name, target, live] of cards) {
      await target.scrollIntoViewIfNeeded();
      const shots = {};
      for (const [look, css] of [
        ['built', ''],
        ['live', live.join('\n')],
        ['none', '.hero-blob, .purchase-blob { display: none; }'],
      ]) {
        const style = await page.addStyleTag({ content: css || '/* as built */' });
        await page.waitForTimeout(100);
        shots[look] = (await target.screenshot({ animations: 'disabled' })).toString('base64');
        await style.evaluate((s) => s.remove());
      }
      const [asLive, asNone] = await maxChannelDiffs(page, [[shots.built, shots.live], [shots.built, shots.none]]);
      assert.ok(asLive.same && asLive.max <= 3, `${name}: a live blur would change a colour channel by ${asLive.max}`);
      assert.ok(asNone.max >= 8, `${name}: the circles show (${asNone.max} from a card without them)`);
    }
    await app.context.close();
  });

  test('unauthorized during a poll returns to the login view', async () => {
    const app = await openApp(browser, { storage: signedIn, clock: true, responses: homeResponses() });
    const { page } = app;
    await page.getByText('user@example.com').waitFor();
    await respond(page, 'get_user_info', { error: '获取用户信息失败: UNAUTHORIZED' });
    await page.clock.runFor(60000);
    await page.getByAltText('验证码').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('jwt')), null);
    assert.ok(!app.names().includes('vpn_disconnect'));
    await assertNoSecrets(app);
    await app.context.close();
  });
});

describe('walk', () => {
  test('the node a connection was made with is shown in every later home view until a disconnect', async () => {
    const ID = '6f1e0d2c-3b4a-4958-8776-a5b4c3d2e1f0';
    const connectedStatus = { value: { connected: true, connection_id: ID } };
    const app = await openApp(browser, {
      storage: signedIn,
      responses: homeResponses({
        vpn_connect: { value: ID },
        login: { value: { expires_in: 3600, success: true, token: SIGN_IN_TOKEN, user: null } },
      }),
    });
    const { page } = app;
    await page.getByText('user@example.com').waitFor();
    await page.getByRole('button', { name: '选择节点' }).click();
    await page.getByText('东京 02').click();
    await connectButton(page).click();
    await card(page).getByText('已连接', { exact: true }).waitFor();
    assert.equal(app.calls.find((c) => c.cmd === 'vpn_connect').args.params.agent_protocol, 'TCP');

    // The service assigns 香港 01 (ws) in every new view; the tunnel runs over 东京 02 (TCP).
    const shownConnected = async (label) => {
      await card(page).getByText('当前节点（已连接）').waitFor();
      assert.equal(await card(page).locator('.node-name').textContent(), '东京 02', label);
      assert.equal(await card(page).locator('.connection-status').textContent(), '已连接到 东京 02', label);
      await connectButton(page).getByText('断开连接').waitFor();
    };

    // profile → back, the status answer late: the picker is open when it reports the connection.
    await respond(page, 'vpn_status', { hold: true });
    await page.getByTitle('个人中心').click();
    await page.getByRole('heading', { name: '个人中心' }).waitFor();
    await page.getByTitle('返回').click();
    await page.getByText('user@example.com').waitFor();
    await page.getByRole('button', { name: '选择节点' }).click();
    const row = (name) => page.locator('.picker-row', { hasText: name });
    await row('香港 01').waitFor();
    await release(page, 'vpn_status', connectedStatus);
    await respond(page, 'vpn_status', connectedStatus);
    await row('东京 02').getByText('当前连接').waitFor();
    assert.equal(await row('香港 01').getByText('当前连接').count(), 0);
    await screenshot(page, 'picker-current-after-profile');
    await page.getByRole('button', { name: '关闭' }).click();
    await shownConnected('profile → back');
    await card(page).scrollIntoViewIfNeeded();
    await screenshot(page, 'home-connected-after-profile');

    await page.getByTitle('退出登录').click();
    await page.getByAltText('验证码').waitFor();
    await page.getByPlaceholder('请输入邮箱地址').fill('user@example.com');
    await page.getByPlaceholder('请输入密码').fill(PASSWORD);
    await page.getByPlaceholder('请输入图片验证码').fill('7K3P');
    await page.getByPlaceholder('请输入图片验证码').press('Enter');
    await page.getByText('user@example.com').waitFor();
    await shownConnected('logout → login');
    assert.ok(!app.names().includes('vpn_disconnect'));

    await connectButton(page).click();
    await card(page).getByText('未连接').waitFor();
    // A connection this window did not make, seen after the disconnect: the service's node.
    await respond(page, 'vpn_status', { value: { connected: true, connection_id: 'made-elsewhere' } });
    await page.getByTitle('个人中心').click();
    await page.getByTitle('返回').click();
    await card(page).getByText('当前节点（已连接）').waitFor();
    assert.equal(await card(page).locator('.node-name').textContent(), '香港 01');
    await assertNoSecrets(app);
    await app.context.close();
  });

  test('login → home → profile → back → logout → reload', async () => {
    const app = await openApp(browser, {
      permissions: ['clipboard-read', 'clipboard-write'],
      responses: homeResponses({
        login: { value: { expires_in: 3600, success: true, token: SIGN_IN_TOKEN, user: null } },
        vpn_status: { value: { connected: true, connection_id: 'c1' } },
      }),
    });
    const { page } = app;
    await page.getByPlaceholder('请输入邮箱地址').fill('user@example.com');
    await page.getByPlaceholder('请输入密码').fill(PASSWORD);
    await page.getByPlaceholder('请输入图片验证码').fill('7K3P');
    await page.getByPlaceholder('请输入图片验证码').press('Enter');
    await page.getByText('user@example.com').waitFor();
    const startUps = () => app.calls.filter((c) => c.cmd === 'get_app_config').length;
    assert.equal(startUps(), 1);
    await page.getByTitle('个人中心').click();
    await page.getByRole('heading', { name: '个人中心' }).waitFor();
    await page.getByText('0.0.1').waitFor();
    await page.getByText('62.00 GB').waitFor();
    await page.getByTitle('复制邮箱').click();
    await page.getByTestId('copied').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'user@example.com');
    await page.waitForTimeout(100);
    await screenshot(page, 'profile-loaded');
    await page.getByTitle('返回').click();
    await page.getByText('user@example.com').waitFor();
    assert.equal(startUps(), 2);
    await page.getByTitle('退出登录').click();
    await page.getByAltText('验证码').waitFor();
    assert.ok(!app.names().includes('vpn_disconnect'));
    assert.equal(await page.evaluate(() => localStorage.getItem('jwt')), null);

    let dialogs = 0;
    page.on('dialog', async (d) => {
      dialogs += 1;
      assert.equal(d.type(), 'beforeunload');
      await d.accept();
    });
    const cleanupsBefore = app.calls.filter((c) => c.cmd === 'cleanup_on_exit').length;
    await page.getByPlaceholder('请输入邮箱地址').click();
    await page.reload();
    await page.getByAltText('验证码').waitFor();
    await waitForCall(app, 'cleanup_on_exit', cleanupsBefore + 1);
    assert.equal(dialogs, 1);
    await assertNoSecrets(app);
    await app.context.close();
  });

  test('the profile view with its fallbacks', async () => {
    const app = await openApp(browser, {
      storage: signedIn,
      responses: homeResponses({ get_app_info: { error: 'boom' } }),
    });
    const { page } = app;
    await page.getByText('user@example.com').waitFor();
    await respond(page, 'get_user_info', { hold: true });
    await page.getByTitle('个人中心').click();
    await page.getByText('Quillmoor').waitFor();
    await page.getByText('1.0.0').waitFor();
    assert.equal(await page.getByRole('link').count(), 0);
    await screenshot(page, 'profile-fallbacks');
    await page.getByRole('button', { name: '退出登录' }).click();
    await page.getByAltText('验证码').waitFor();
    await assertNoSecrets(app);
    await app.context.close();
  });
});
