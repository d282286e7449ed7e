import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import App from './App.jsx';
import { jsonrpcClient } from './jsonrpcClient.js';
import { installShell, loginHandlers } from './test/mockShell.js';

function homeHandlers(overrides = {}) {
  return loginHandlers({
    get_user_info: { email: 'user@example.com', token: 'tunnel-tok', is_active: true, used_traffic: 0, total_traffic: 0, expire_at: null },
    get_node_information: { group_id: 'g1', group_name: 'HK-1', domain: 'n.test', port: 443, agent_protocol: 'ws', area: '香港', score: 4.5, tags: [] },
    vpn_status: { connected: false, connection_id: null },
    get_app_config: { configs: [] },
    vpn_disconnect: '已断开连接',
    get_all_nodes_information: [{ group_id: 'g2', group_name: 'JP-2', domain: 'j.test', port: 8443, agent_protocol: 'tcp', area: '日本', score: 4, tags: [] }],
    ...overrides,
  });
}

async function startWithToken(token, overrides) {
  window.localStorage.setItem('jwt', token);
  jsonrpcClient.jwt = token;
  const shell = installShell(homeHandlers(overrides));
  render(<App />);
  return shell;
}

describe('App', () => {
  it('starts on the login view inside .App with no token stored', async () => {
    jsonrpcClient.jwt = null;
    const shell = installShell(homeHandlers());
    const { container } = render(<App />);
    expect(container.firstChild).toHaveClass('App');
    await screen.findByAltText('验证码');
    expect(shell.names()).not.toContain('set_jwt_token');
  });

  it('a stored token is synced to the native client, then the home view shows', async () => {
    const shell = await startWithToken('stored-tok');
    await screen.findByTitle('退出登录');
    const names = shell.names();
    const sync = names.indexOf('set_jwt_token');
    expect(shell.calls[sync].args).toEqual({ token: 'stored-tok' });
    // The login view's start-up calls went out first.
    expect(names.slice(0, sync)).toEqual(expect.arrayContaining(['get_app_info', 'get_verification_code', 'check_version']));
    // The home view's own check goes out after it shows, so it is waited for, not assumed.
    await waitFor(() => expect(shell.names().filter((n) => n === 'check_version')).toHaveLength(2));
  });

  it('the unauthorized event logs out without a disconnect', async () => {
    const shell = await startWithToken('stored-tok');
    await screen.findByTitle('退出登录');
    await act(async () => {
      window.dispatchEvent(new Event('unauthorized'));
    });
    await screen.findByAltText('验证码');
    expect(window.localStorage.getItem('jwt')).toBeNull();
    expect(shell.calls.filter((c) => c.cmd === 'set_jwt_token').map((c) => c.args.token)).toEqual(['stored-tok', null]);
    expect(shell.names()).not.toContain('vpn_disconnect');
  });

  it('the logout button clears the token and shows the login view', async () => {
    const shell = await startWithToken('stored-tok');
    (await screen.findByTitle('退出登录')).click();
    await screen.findByAltText('验证码');
    expect(jsonrpcClient.getJwt()).toBeNull();
    expect(shell.names()).not.toContain('vpn_disconnect');
  });

  it('before-unload asks for a leave confirmation and sends the cleanup; unload sends it again', async () => {
    jsonrpcClient.jwt = null;
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const shell = installShell(homeHandlers({ cleanup_on_exit: () => Promise.reject('boom') }));
    render(<App />);
    await screen.findByAltText('验证码');
    const event = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    window.dispatchEvent(new Event('unload'));
    expect(shell.names().filter((n) => n === 'cleanup_on_exit')).toHaveLength(2);
    await waitFor(() => expect(errors.mock.calls.filter((c) => c[0] === '清理过程中出错:')).toHaveLength(2));
  });

  it('profile and back: the home view starts afresh, the mode back to smart1 and no pick; the profile logout logs out', async () => {
    const shell = await startWithToken('stored-tok');
    await screen.findByText('user@example.com');
    fireEvent.click(screen.getByRole('button', { name: /全局代理/ }));
    fireEvent.click(screen.getByRole('button', { name: '选择节点' }));
    fireEvent.click(await screen.findByText('JP-2'));
    expect(screen.getByText('已选择节点（待连接）')).toBeInTheDocument();
    const configs = () => shell.names().filter((n) => n === 'get_app_config').length;
    expect(configs()).toBe(1);
    fireEvent.click(screen.getByTitle('个人中心'));
    await screen.findByText('用户账户');
    fireEvent.click(screen.getByTitle('返回'));
    await waitFor(() => expect(configs()).toBe(2));
    expect(screen.getByRole('button', { name: /智能代理/ })).toHaveAttribute('aria-pressed', 'true');
    expect(screen.queryByText('已选择节点（待连接）')).toBeNull();
    fireEvent.click(screen.getByTitle('个人中心'));
    fireEvent.click(await screen.findByRole('button', { name: '退出登录' }));
    await screen.findByAltText('验证码');
    expect(jsonrpcClient.getJwt()).toBeNull();
    expect(shell.names()).not.toContain('vpn_disconnect');
  });
});
