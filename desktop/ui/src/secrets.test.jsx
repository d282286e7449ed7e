import { describe, expect, it, vi } from 'vitest';
import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import App from './App.jsx';
import { jsonrpcClient } from './jsonrpcClient.js';
import { installShell, loginHandlers } from './test/mockShell.js';

const SIGN_IN_TOKEN = 'eyJsign-in-token-SECRET';
const TUNNEL_TOKEN = 'tunnel-token-SECRET';
const PASSWORD = 'pw-SECRET1';

function spyConsole() {
  const lines = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    vi.spyOn(console, level).mockImplementation((...args) => {
      lines.push(
        args
          .map((a) => {
            if (typeof a === 'string') return a;
            if (a instanceof Error) return `${a.message} ${a.stack}`;
            try {
              return JSON.stringify(a);
            } catch {
              return String(a);
            }
          })
          .join(' '),
      );
    });
  }
  return lines;
}

describe('console', () => {
  it('never shows the sign-in token, the tunnel token or the password, across failures of every kind', async () => {
    const user = userEvent.setup();
    const lines = spyConsole();
    jsonrpcClient.jwt = null;
    let logins = 0;
    installShell(
      loginHandlers({
        check_version: () => Promise.reject('检查版本更新失败: Network error: down'),
        get_app_info: () => Promise.reject('boom'),
        set_jwt_token: () => Promise.reject('set failed'),
        login: () => {
          logins += 1;
          if (logins === 1) return Promise.reject('登录失败: RPC error: 密码错误');
          return { success: true, token: SIGN_IN_TOKEN, user: null, expires_in: 3600 };
        },
        get_user_info: () => Promise.reject('获取用户信息失败: UNAUTHORIZED'),
      }),
    );
    render(<App />);
    await screen.findByAltText('验证码');
    await user.type(screen.getByPlaceholderText('请输入邮箱地址'), 'user@example.com');
    await user.type(screen.getByPlaceholderText('请输入密码'), PASSWORD);
    await user.type(screen.getByPlaceholderText('请输入图片验证码'), 'ab12');
    await user.click(document.querySelector('button[type="submit"]'));
    await screen.findByText('密码错误');
    await user.click(document.querySelector('button[type="submit"]'));
    // The home view's account call is refused: back to the login view.
    await waitFor(() => expect(lines.some((l) => l.includes('获取用户信息失败'))).toBe(true));
    await screen.findByAltText('验证码');
    expect(jsonrpcClient.getJwt()).toBeNull();
    window.dispatchEvent(new Event('beforeunload', { cancelable: true }));
    expect(lines.length).toBeGreaterThan(3);
    for (const line of lines) {
      for (const secret of [SIGN_IN_TOKEN, TUNNEL_TOKEN, PASSWORD]) expect(line).not.toContain(secret);
    }
  });
});
