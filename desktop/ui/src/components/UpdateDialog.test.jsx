import { describe, expect, it, vi } from 'vitest';
import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { detectPlatform } from '../updateCheck.js';
import LoginView from '../views/LoginView.jsx';
import { installShell, loginHandlers, NO_UPDATE } from '../test/mockShell.js';
import { VERSION } from '../version.js';
import { appVersion, DEFAULT_APP_VERSION } from '../../app-version.js';

describe('detectPlatform', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'macos'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36', 'android'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'macos'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0)', 'ios'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'windows'],
    ['DARWIN', 'windows'],
    ['', 'windows'],
  ])('%s → %s', (ua, platform) => {
    expect(detectPlatform(ua)).toBe(platform);
  });
});

const UPDATE = {
  ...NO_UPDATE,
  needs_update: true,
  latest_version: '0.2.0',
  update_message: '修复了若干问题',
  release_notes: '1. 更快\n    2. 更稳',
  download_url: 'https://dl.tirnel.test/tirnel-0.2.0.exe',
};

async function showWith(answer) {
  const shell = installShell(loginHandlers({ check_version: answer, open_url: 'URL opened' }));
  render(<LoginView onLoginSuccess={() => {}} />);
  await waitFor(() => expect(shell.names()).toContain('check_version'));
  await screen.findByAltText('验证码');
  return shell;
}

describe('update check and dialog', () => {
  it('sends the platform and the build version, nothing else', async () => {
    const shell = await showWith(NO_UPDATE);
    expect(DEFAULT_APP_VERSION).toBe('0.0.1');
    expect(VERSION).toBe(appVersion());
    expect(shell.calls.find((c) => c.cmd === 'check_version').args).toEqual({
      params: { platform: 'windows', current_version: VERSION },
    });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(shell.names().filter((n) => n === 'check_version')).toHaveLength(1);
  });

  it('a failed check only logs and shows nothing', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await showWith(() => Promise.reject('检查版本更新失败: Network error: x'));
    await waitFor(() => expect(errors.mock.calls.some((c) => c[0] === '检查版本更新失败:')).toBe(true));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('offers an optional update that closes two ways and downloads without closing', async () => {
    const user = userEvent.setup();
    const shell = await showWith(UPDATE);
    const dialog = await screen.findByRole('dialog');
    expect(dialog).toHaveTextContent('发现新版本');
    expect(dialog).toHaveTextContent('最新版本0.2.0');
    expect(dialog).toHaveTextContent('更新说明修复了若干问题');
    expect(dialog.querySelector('.update-notes').textContent).toBe('1. 更快\n    2. 更稳');
    expect(screen.queryByText('当前版本过低，必须更新才能继续使用')).toBeNull();
    await user.click(screen.getByRole('button', { name: '立即下载' }));
    await waitFor(() => expect(shell.names()).toContain('open_url'));
    expect(shell.calls.find((c) => c.cmd === 'open_url').args).toEqual({ url: UPDATE.download_url });
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '稍后更新' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('the close button hides it too', async () => {
    const user = userEvent.setup();
    await showWith(UPDATE);
    await user.click(await screen.findByRole('button', { name: '关闭' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    [{ ...UPDATE, force_update: true }, true],
    [{ ...UPDATE, needs_update: false, force_update: true }, true],
    [{ ...UPDATE, needs_update: true, force_update: false }, false],
  ])('forced mode follows force_update alone (%#)', async (answer, forced) => {
    await showWith(answer);
    const dialog = await screen.findByRole('dialog');
    expect(dialog).toHaveTextContent(forced ? '强制更新' : '发现新版本');
    expect(dialog.querySelector('.update-header').classList.contains('is-forced')).toBe(forced);
    expect(screen.queryByRole('button', { name: '关闭' }) === null).toBe(forced);
    expect(screen.queryByRole('button', { name: '稍后更新' }) === null).toBe(forced);
    expect(screen.queryByText('当前版本过低，必须更新才能继续使用') !== null).toBe(forced);
  });

  it('empty notes leave out 版本详情; an empty message keeps its heading; an empty address opens nothing', async () => {
    const user = userEvent.setup();
    const shell = await showWith({ ...UPDATE, release_notes: '', update_message: '', download_url: '', force_update: true });
    await screen.findByRole('dialog');
    expect(screen.queryByText('版本详情')).toBeNull();
    expect(screen.getByText('更新说明')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '立即下载' }));
    await new Promise((r) => setTimeout(r, 20));
    expect(shell.names()).not.toContain('open_url');
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });

  it('a failed download is only logged', async () => {
    const user = userEvent.setup();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    installShell(
      loginHandlers({
        check_version: UPDATE,
        open_url: () => Promise.reject('Failed to open URL: no handler'),
      }),
    );
    render(<LoginView onLoginSuccess={() => {}} />);
    await user.click(await screen.findByRole('button', { name: '立即下载' }));
    await waitFor(() => expect(errors.mock.calls.some((c) => c[0] === '打开下载链接失败:')).toBe(true));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });
});

describe('appVersion', () => {
  it.each([
    [{}, '0.0.1'],
    [{ TIRNEL_APP_VERSION: '' }, '0.0.1'],
    [{ TIRNEL_APP_VERSION: ' 0.2.0 ' }, '0.2.0'],
  ])('%j → %s', (env, version) => {
    expect(appVersion(env)).toBe(version);
  });
});
