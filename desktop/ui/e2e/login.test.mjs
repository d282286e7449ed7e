import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openApp, screenshot, waitForCall, NO_UPDATE } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const USER = {
  balance: 0, commission: 0, email: 'user@example.com', expire_at: null, id: 'u1', is_active: true,
  my_invite_code: 'INV', remaining_traffic: 0, score: 0, speed_limit: 0, token: 'tunnel-secret', total_traffic: 0, used_traffic: 0,
};

async function fillLogin(page, password = 'secret12') {
  await page.getByPlaceholder('请输入邮箱地址').fill('user@example.com');
  await page.getByPlaceholder('请输入密码').fill(password);
  await page.getByPlaceholder('请输入图片验证码').fill('7K3P');
}

describe('login view', () => {
  test('sign in → home', async () => {
    const app = await openApp(browser, {
      responses: {
        login: [
          { error: '登录失败: RPC error: 图片验证码错误' },
          { value: { expires_in: 3600, success: true, token: 'jwt-secret', user: null } },
        ],
        get_user_info: { value: USER },
      },
    });
    const { page } = app;
    await page.getByAltText('验证码').waitFor();
    await waitForCall(app, 'get_verification_code', 2);
    await screenshot(page, 'login-view');
    await fillLogin(page);
    await page.getByPlaceholder('请输入图片验证码').press('Enter');
    await page.getByRole('alert').getByText('图片验证码错误').waitFor();
    await screenshot(page, 'login-error');
    await page.locator('button[type="submit"]').click();
    await page.getByTitle('退出登录').waitFor();
    const logins = app.calls.filter((c) => c.cmd === 'login');
    assert.deepEqual(logins[1].args, {
      params: { email: 'user@example.com', password: 'secret12', captcha_id: 'cap-2', captcha_code: '7K3P' },
    });
    assert.deepEqual(app.calls.find((c) => c.cmd === 'set_jwt_token').args, { token: 'jwt-secret' });
    assert.equal(await page.evaluate(() => localStorage.getItem('jwt')), 'jwt-secret');
    await app.context.close();
  });

  test('register with captcha and e-mail code', async () => {
    const app = await openApp(browser, {
      responses: {
        send_email_verification: { value: { expires_in: 300, message: '已发送', success: true } },
        register: { value: { expires_in: 3600, message: '注册成功', success: true, token: 'jwt-new', user: null } },
        get_user_info: { value: USER },
      },
    });
    const { page } = app;
    await page.getByRole('tab', { name: '注册' }).click();
    await waitForCall(app, 'get_verification_code', 3);
    await page.getByPlaceholder('请输入邮箱地址').fill('new.user@example.com');
    await page.getByPlaceholder('请输入密码', { exact: true }).fill('secret12');
    await page.getByPlaceholder('请再次输入密码').fill('secret12');
    const captchaId = await page.evaluate(() => document.querySelector('img[alt="验证码"]').src.length);
    assert.ok(captchaId > 0);
    await page.getByPlaceholder('请输入图片验证码').fill('H4TW');
    await page.getByRole('button', { name: '发送验证码' }).click();
    await page.getByText('验证码已发送到您的邮箱，请查收').waitFor();
    const sent = app.calls.find((c) => c.cmd === 'send_email_verification').args.params;
    assert.equal(sent.email, 'new.user@example.com');
    assert.equal(sent.captcha_code, 'H4TW');
    // The spent captcha is replaced a second later.
    await waitForCall(app, 'get_verification_code', 4, 3000);
    await page.getByPlaceholder('请输入邮箱验证码').fill('246810');
    await screenshot(page, 'register-code-sent');
    await page.getByRole('button', { name: '已发送' }).waitFor();
    await page.locator('button[type="submit"]').click();
    await page.getByTitle('退出登录').waitFor();
    assert.deepEqual(app.calls.find((c) => c.cmd === 'register').args, {
      params: { email: 'new.user@example.com', password: 'secret12', verify_code: '246810' },
    });
    await app.context.close();
  });

  test('a stale stored token leads back to the login view', async () => {
    const app = await openApp(browser, {
      storage: { jwt: 'stale-token' },
      responses: { get_user_info: { error: '获取用户信息失败: UNAUTHORIZED' } },
    });
    const { page } = app;
    await waitForCall(app, 'get_user_info');
    await page.getByAltText('验证码').waitFor();
    await page.locator('button[type="submit"]').waitFor();
    const sets = app.calls.filter((c) => c.cmd === 'set_jwt_token').map((c) => c.args.token);
    assert.equal(sets[0], 'stale-token');
    assert.ok(sets.slice(1).length >= 1 && sets.slice(1).every((t) => t === null));
    assert.equal(await page.evaluate(() => localStorage.getItem('jwt')), null);
    assert.ok(!app.names().includes('vpn_disconnect'));
    await app.context.close();
  });

  test('an optional update can be put off', async () => {
    const app = await openApp(browser, {
      responses: {
        check_version: {
          value: {
            ...NO_UPDATE, needs_update: true, latest_version: '0.2.0', update_message: '新增节点测速，修复若干问题。',
            release_notes: '1. 新增节点测速\n2. 修复断线重连\n   - 细节：保留空格', download_url: 'https://dl.tirnel.test/tirnel-0.2.0.exe',
          },
        },
        open_url: { value: 'URL opened' },
      },
    });
    const { page } = app;
    await page.getByRole('dialog').waitFor();
    await page.getByAltText('验证码').waitFor();
    await screenshot(page, 'update-optional');
    await page.getByRole('button', { name: '立即下载' }).click();
    const opened = await waitForCall(app, 'open_url');
    assert.deepEqual(opened[0].args, { url: 'https://dl.tirnel.test/tirnel-0.2.0.exe' });
    await page.getByRole('button', { name: '稍后更新' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await app.context.close();
  });

  test('a forced update dialog blocks clicks', async () => {
    const app = await openApp(browser, {
      responses: {
        check_version: {
          value: {
            ...NO_UPDATE, needs_update: false, force_update: true, latest_version: '1.0.0',
            update_message: '当前版本已停止服务，请下载新版本。', release_notes: '', download_url: 'https://dl.tirnel.test/tirnel.exe',
          },
        },
        open_url: { value: 'URL opened' },
      },
    });
    const { page } = app;
    await page.getByRole('dialog').waitFor();
    await page.getByAltText('验证码').waitFor();
    await screenshot(page, 'update-forced');
    assert.equal(await page.getByRole('button', { name: '稍后更新' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: '关闭' }).count(), 0);
    const tab = page.getByRole('tab', { name: '注册' });
    const box = await tab.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.click(5, 5);
    assert.equal(await tab.getAttribute('aria-selected'), 'false');
    await page.getByRole('button', { name: '立即下载' }).click();
    await waitForCall(app, 'open_url');
    assert.equal(await page.getByRole('dialog').count(), 1);
    await app.context.close();
  });
});
