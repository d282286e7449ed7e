import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import ProfileView, { COPIED_MS } from './ProfileView.jsx';
import { jsonrpcClient } from '../jsonrpcClient.js';
import { installShell } from '../test/mockShell.js';

const USER = { email: 'someone.with.a.long.address@example.com', remaining_traffic: 2 ** 30, token: 'tunnel' };
const APP = { app_name: 'Tirnel加速器', app_version: '0.0.1', customer_service_email: 'help@tirnel.test', customer_service_url: 'https://help.tirnel.test/' };

function renderProfile(over = {}) {
  const shell = installShell({ get_user_info: USER, get_app_info: APP, ...over });
  const onBack = vi.fn();
  const onLogout = vi.fn();
  render(<ProfileView onBack={onBack} onLogout={onLogout} />);
  return { shell, onBack, onLogout };
}

function mockClipboard(impl = () => Promise.resolve()) {
  const writeText = vi.fn(impl);
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  return writeText;
}

afterEach(() => {
  vi.useRealTimers();
  jsonrpcClient.jwt = null;
});

describe('ProfileView', () => {
  it('shows the account, the app facts, the support links and the actions', async () => {
    const { shell, onBack, onLogout } = renderProfile();
    await waitFor(() => expect(screen.getAllByText(USER.email)).toHaveLength(2));
    expect(shell.names().sort()).toEqual(['get_app_info', 'get_user_info']);
    expect(screen.getByText('1.00 GB')).toBeInTheDocument();
    expect(screen.getByText('正常')).toBeInTheDocument();
    expect(screen.getByText('高级')).toBeInTheDocument();
    expect(screen.getByText('Tirnel加速器')).toBeInTheDocument();
    expect(screen.getByText('0.0.1')).toBeInTheDocument();
    const mail = screen.getByRole('link', { name: /联系客服/ });
    expect(mail).toHaveAttribute('href', 'mailto:help@tirnel.test');
    const help = screen.getByRole('link', { name: /帮助中心/ });
    expect(help).toHaveAttribute('href', 'https://help.tirnel.test/');
    expect(help).toHaveAttribute('target', '_blank');
    expect(help).toHaveAttribute('rel', 'noopener noreferrer');
    fireEvent.click(screen.getByTitle('返回'));
    expect(onBack).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: '修改密码' }));
    fireEvent.click(screen.getByRole('button', { name: '账户设置' }));
    expect(onLogout).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: '退出登录' }));
    expect(onLogout).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['both failing', { get_user_info: () => Promise.reject('获取用户信息失败: x'), get_app_info: () => Promise.reject('x') }],
    ['empty facts', { get_app_info: { app_name: '', app_version: '', customer_service_email: '', customer_service_url: '' }, get_user_info: () => Promise.reject('x') }],
  ])('falls back when %s', async (_name, over) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    renderProfile(over);
    await waitFor(() => expect(errors).toHaveBeenCalled());
    expect(screen.getAllByText('加载中...')).toHaveLength(3);
    expect(screen.getByText('Quillmoor')).toBeInTheDocument();
    expect(screen.getByText('1.0.0')).toBeInTheDocument();
    expect(screen.queryByRole('link')).toBeNull();
  });

  it('while the facts are awaited shows Quillmoor and 1.0.0', () => {
    renderProfile({ get_app_info: () => new Promise(() => {}), get_user_info: () => new Promise(() => {}) });
    expect(screen.getByText('Quillmoor')).toBeInTheDocument();
    expect(screen.getByText('1.0.0')).toBeInTheDocument();
  });

  it.each([
    [0, '0.00 MB'],
    [2 ** 30 - 1, '1024.00 MB'],
    [-(2 ** 20) * 30, '-30.00 MB'],
  ])('remaining %s shows %s', async (bytes, text) => {
    renderProfile({ get_user_info: { ...USER, remaining_traffic: bytes } });
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  it('copies the address and shows the check mark for 2 s', async () => {
    const writeText = mockClipboard();
    renderProfile();
    await waitFor(() => expect(screen.getAllByText(USER.email)).toHaveLength(2));
    vi.useFakeTimers();
    fireEvent.click(screen.getByTitle('复制邮箱'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(writeText).toHaveBeenCalledWith(USER.email);
    expect(screen.getByTestId('copied')).toBeInTheDocument();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(COPIED_MS - 1);
    });
    expect(screen.getByTestId('copied')).toBeInTheDocument();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.queryByTestId('copied')).toBeNull();
  });

  it('copying before the account has loaded copies the empty text; a failed write is only logged', async () => {
    const writeText = mockClipboard();
    renderProfile({ get_user_info: () => new Promise(() => {}) });
    fireEvent.click(screen.getByTitle('复制邮箱'));
    await waitFor(() => expect(screen.getByTestId('copied')).toBeInTheDocument());
    expect(writeText).toHaveBeenCalledWith('');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    mockClipboard(() => Promise.reject(new Error('denied')));
    await act(async () => {
      await new Promise((r) => setTimeout(r, COPIED_MS + 50));
    });
    fireEvent.click(screen.getByTitle('复制邮箱'));
    await waitFor(() => expect(errors.mock.calls.some((c) => c[0] === '复制失败:')).toBe(true));
    expect(screen.queryByTestId('copied')).toBeNull();
  });
});
