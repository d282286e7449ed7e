import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import HomeView, { POLL_MS } from './HomeView.jsx';
import { jsonrpcClient } from '../jsonrpcClient.js';
import { installShell, NO_UPDATE } from '../test/mockShell.js';

const NODE_A = { group_id: 'a', group_name: '香港 01', domain: 'a.test', port: 443, agent_protocol: 'WS', area: '香港', score: 4.5, tags: [] };
const NODE_B = { group_id: 'b', group_name: '东京 02', domain: 'b.test', port: 8443, agent_protocol: 'tcp', area: '日本', score: 4.9, tags: ['IPLC'] };
const NODE_C = { group_id: 'c', group_name: '新加坡 03', domain: 'c.test', port: 1443, agent_protocol: 'quic', area: '新加坡', score: 4.1, tags: [] };
const USER = { email: 'user@example.com', is_active: true, used_traffic: 0, total_traffic: 2 ** 30, expire_at: null, token: 'tunnel-tok' };

function handlers(over = {}) {
  return {
    get_user_info: USER,
    get_node_information: NODE_A,
    vpn_status: { connected: false, connection_id: null },
    check_version: NO_UPDATE,
    get_app_config: { configs: [] },
    get_all_nodes_information: [NODE_A, NODE_B],
    vpn_connect: 'id-1',
    vpn_disconnect: '已断开连接',
    open_url: 'URL opened',
    set_jwt_token: 'JWT token set',
    ...over,
  };
}

function renderHome(over, props = {}) {
  jsonrpcClient.jwt = 'jwt-T';
  const shell = installShell(handlers(over));
  const onLogout = vi.fn();
  const onNavigateToProfile = vi.fn();
  const view = render(<HomeView onLogout={onLogout} onNavigateToProfile={onNavigateToProfile} {...props} />);
  return { shell, onLogout, onNavigateToProfile, unmount: view.unmount };
}

const connectButton = () => document.querySelector('.connect-btn');
const card = () => screen.getByRole('region', { name: 'VPN 连接' });
const settled = () => waitFor(() => expect(screen.getByText('user@example.com')).toBeInTheDocument());
const quiet = () => vi.spyOn(console, 'error').mockImplementation(() => {});

afterEach(() => {
  vi.useRealTimers();
  jsonrpcClient.jwt = null;
});

describe('HomeView start-up and poll', () => {
  it('starts its five calls in order, then polls three every 60 s, and stops with the view', async () => {
    vi.useFakeTimers();
    const { shell, unmount } = renderHome();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(shell.names()).toEqual(['get_user_info', 'get_node_information', 'vpn_status', 'check_version', 'get_app_config']);
    expect(shell.calls[0].args).toEqual({ jwtToken: 'jwt-T' });
    expect(shell.calls[1].args).toEqual({ jwtToken: 'jwt-T' });
    expect(shell.calls[4].args).toEqual({ category: 'webview' });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(POLL_MS - 1);
    });
    expect(shell.calls).toHaveLength(5);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(shell.names().slice(5)).toEqual(['get_user_info', 'get_node_information', 'vpn_status']);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2 * POLL_MS);
    });
    expect(shell.calls).toHaveLength(14);
    unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3 * POLL_MS);
    });
    expect(shell.calls).toHaveLength(14);
  });

  it('before the first results shows the loading texts, 未连接 and 智能匹配', () => {
    renderHome({ get_user_info: () => new Promise(() => {}), get_node_information: () => new Promise(() => {}) });
    expect(within(card()).getByText('未连接')).toBeInTheDocument();
    expect(connectButton()).toHaveTextContent('智能匹配');
    expect(screen.getByTestId('account-status')).toHaveTextContent('加载中');
  });

  it('a tick neither waits for the calls of the last one nor stops after a failure', async () => {
    vi.useFakeTimers();
    quiet();
    const { shell } = renderHome({ get_user_info: () => new Promise(() => {}), vpn_status: () => Promise.reject('boom') });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3 * POLL_MS);
    });
    expect(shell.names().filter((n) => n === 'get_user_info')).toHaveLength(4);
    expect(shell.names().filter((n) => n === 'vpn_status')).toHaveLength(4);
  });
});

describe('connect and disconnect', () => {
  it('connects with the assigned node: port as text, the tunnel token and smart1', async () => {
    const { shell } = renderHome();
    await settled();
    fireEvent.click(connectButton());
    await waitFor(() => expect(within(card()).getByText('已连接')).toBeInTheDocument());
    const names = shell.names().slice(5);
    expect(names).toEqual(['get_node_information', 'get_user_info', 'vpn_connect']);
    expect(shell.calls.find((c) => c.cmd === 'vpn_connect').args).toEqual({
      params: { domain: 'a.test', port: '443', group_name: '香港 01', agent_protocol: 'WS', user_token: 'tunnel-tok', smart_mode: 'smart1' },
    });
    expect(connectButton()).toHaveTextContent('断开连接');
  });

  it('connects with the picked node and the chosen mode, asking for no assignment', async () => {
    const { shell } = renderHome();
    await settled();
    fireEvent.click(screen.getByRole('button', { name: /全局代理/ }));
    fireEvent.click(screen.getByRole('button', { name: '选择节点' }));
    fireEvent.click(await screen.findByText('东京 02'));
    expect(screen.getByText('已选择节点（待连接）')).toBeInTheDocument();
    expect(connectButton()).toHaveTextContent('开始连接');
    const before = shell.calls.length;
    fireEvent.click(connectButton());
    await waitFor(() => expect(within(card()).getByText('已连接')).toBeInTheDocument());
    expect(shell.names().slice(before)).toEqual(['get_user_info', 'vpn_connect']);
    expect(shell.calls.at(-1).args.params).toEqual({
      domain: 'b.test', port: '8443', group_name: '东京 02', agent_protocol: 'tcp', user_token: 'tunnel-tok', smart_mode: 'smart2',
    });
    // The mode is locked while connected.
    expect(screen.getByRole('button', { name: /智能代理/ })).toBeDisabled();
  });

  it.each([
    ['vpn_connect', '已有活跃连接', '获取节点信息失败', '连接失败: 已有活跃连接'],
    ['vpn_connect', '端口 5080 已被占用，请等待或重启应用', '获取节点信息失败', '连接失败: 端口 5080 已被占用，请等待或重启应用'],
    ['get_user_info', '获取用户信息失败: RPC error: traffic_exhausted', '用户流量已耗尽', '用户流量已耗尽'],
    ['get_node_information', '获取节点信息失败: RPC error: user_inactive', '用户账户未激活', '用户账户未激活'],
  ])('a failing %s (%s) shows %s on the card and %s in the box, and locks the button', async (cmd, failure, cardText, boxText) => {
    quiet();
    let n = 0;
    const shellFail = () => Promise.reject(failure);
    const over = {
      vpn_connect: cmd === 'vpn_connect' ? shellFail : 'id',
      get_user_info: cmd === 'get_user_info' ? () => (++n === 1 ? USER : Promise.reject(failure)) : USER,
      get_node_information: cmd === 'get_node_information' ? () => (++n === 1 ? NODE_A : Promise.reject(failure)) : NODE_A,
    };
    const { shell } = renderHome(over);
    await settled();
    await waitFor(() => expect(connectButton()).toHaveTextContent('智能匹配'));
    fireEvent.click(connectButton());
    await waitFor(() => expect(screen.getByRole('alert')).toHaveTextContent(boxText));
    expect(card().querySelector('.connection-status').textContent).toBe(cardText);
    expect(within(card()).getByText('连接失败')).toBeInTheDocument();
    expect(connectButton()).toBeDisabled();
    expect(connectButton()).toHaveTextContent('无法连接');
    expect(shell.names()).not.toContain(cmd === 'vpn_connect' ? 'never' : 'vpn_connect');
  });

  it('a failed connect stays locked until a poll fetches the node, which frees it', async () => {
    vi.useFakeTimers();
    quiet();
    renderHome({ vpn_connect: () => Promise.reject('已有活跃连接') });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fireEvent.click(connectButton());
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(connectButton()).toBeDisabled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(POLL_MS);
    });
    expect(connectButton()).toBeEnabled();
    expect(connectButton()).toHaveTextContent('智能匹配');
    expect(screen.getByRole('alert')).toHaveTextContent('连接失败: 已有活跃连接');
  });

  it('a failed disconnect stays connected and shows the error', async () => {
    const { shell } = renderHome({
      vpn_status: { connected: true, connection_id: 'id-0' },
      vpn_disconnect: () => Promise.reject('boom'),
    });
    await waitFor(() => expect(within(card()).getByText('已连接')).toBeInTheDocument());
    quiet();
    fireEvent.click(connectButton());
    await waitFor(() => expect(screen.getByRole('alert')).toHaveTextContent('连接失败: boom'));
    expect(within(card()).getByText('已连接')).toBeInTheDocument();
    shell.handlers.vpn_disconnect = '已断开连接';
    fireEvent.click(connectButton());
    await waitFor(() => expect(within(card()).getByText('未连接')).toBeInTheDocument());
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('while connected a failing node poll leaves the disconnect button working', async () => {
    vi.useFakeTimers();
    quiet();
    let n = 0;
    renderHome({
      vpn_status: { connected: true, connection_id: 'id-0' },
      get_node_information: () => (++n === 1 ? NODE_A : Promise.reject('获取节点信息失败: Network error: x')),
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(POLL_MS);
    });
    expect(within(card()).getByText('已连接')).toBeInTheDocument();
    expect(connectButton()).toBeEnabled();
    expect(connectButton()).toHaveTextContent('断开连接');
  });

  it('while connected a poll does not replace the node the tunnel uses; it becomes the next default', async () => {
    vi.useFakeTimers();
    const { shell } = renderHome();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fireEvent.click(screen.getByRole('button', { name: '选择节点' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fireEvent.click(screen.getByText('东京 02'));
    fireEvent.click(connectButton());
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    shell.handlers.vpn_status = { connected: true, connection_id: 'id-1' };
    shell.handlers.get_node_information = NODE_C;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(POLL_MS);
    });
    expect(card().querySelector('.connection-status').textContent).toBe('已连接到 东京 02');
    expect(within(card()).getByText('东京 02')).toBeInTheDocument();
    fireEvent.click(connectButton());
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(within(card()).getByText('未连接')).toBeInTheDocument();
  });

  it('a status poll that reports no connection returns the card to idle', async () => {
    vi.useFakeTimers();
    const { shell } = renderHome({ vpn_status: { connected: true, connection_id: 'x' } });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(within(card()).getByText('已连接')).toBeInTheDocument();
    shell.handlers.vpn_status = { connected: false, connection_id: 'x' };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(POLL_MS);
    });
    expect(within(card()).getByText('未连接')).toBeInTheDocument();
  });
});

describe('node picker', () => {
  it('the first open fetches, the second makes no call; a failure offers a retry that shows the spinner again', async () => {
    quiet();
    let release;
    const { shell } = renderHome({
      get_all_nodes_information: () => Promise.reject('获取所有节点信息失败: RPC error: agent_group_not_found'),
    });
    await settled();
    fireEvent.click(screen.getByRole('button', { name: '选择节点' }));
    expect(await screen.findByText('当前账户没有可用连接的节点')).toBeInTheDocument();
    shell.handlers.get_all_nodes_information = () => new Promise((r) => (release = r));
    fireEvent.click(screen.getByRole('button', { name: '点击重试' }));
    expect(await screen.findByText('正在加载节点列表...')).toBeInTheDocument();
    release(JSON.stringify([NODE_A, NODE_B]));
    expect(await screen.findByText('东京 02')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    const count = shell.names().filter((n) => n === 'get_all_nodes_information').length;
    fireEvent.click(screen.getByRole('button', { name: '选择节点' }));
    expect(screen.getByText('东京 02')).toBeInTheDocument();
    expect(shell.names().filter((n) => n === 'get_all_nodes_information')).toHaveLength(count);
    // A refresh that fails keeps the list and shows no error.
    shell.handlers.get_all_nodes_information = () => Promise.reject('x');
    fireEvent.click(screen.getByRole('button', { name: '刷新' }));
    await waitFor(() => expect(screen.getByRole('button', { name: '刷新' })).toBeEnabled());
    expect(screen.getByText('东京 02')).toBeInTheDocument();
    expect(screen.queryByText('获取节点列表失败')).toBeNull();
    fireEvent.click(screen.getByTestId('picker-overlay'));
    expect(screen.getByText('选择节点', { selector: 'h2' })).toBeInTheDocument();
  });

  it('an empty list shows 暂无可用节点 and the next open fetches again', async () => {
    const { shell } = renderHome({ get_all_nodes_information: [] });
    await settled();
    fireEvent.click(screen.getByRole('button', { name: '选择节点' }));
    expect(await screen.findByText('暂无可用节点')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    fireEvent.click(screen.getByRole('button', { name: '选择节点' }));
    await waitFor(() => expect(shell.names().filter((n) => n === 'get_all_nodes_information')).toHaveLength(2));
  });

  it('a generic failure shows 获取节点列表失败', async () => {
    quiet();
    renderHome({ get_all_nodes_information: () => Promise.reject('获取所有节点信息失败: Network error: x') });
    await settled();
    fireEvent.click(screen.getByRole('button', { name: '选择节点' }));
    expect(await screen.findByText('获取节点列表失败')).toBeInTheDocument();
  });
});

describe('what lies beneath a dialog', () => {
  const inert = () => ({
    header: document.querySelector('.page-header').hasAttribute('inert'),
    content: document.querySelector('.page-content').hasAttribute('inert'),
    sheet: document.querySelector('.picker-overlay')?.hasAttribute('inert') ?? null,
  });

  it('the sheet makes the page inert, an update that arrives over the sheet the sheet too; closing lifts it', async () => {
    let answer;
    renderHome({ check_version: () => new Promise((resolve) => (answer = resolve)) });
    await settled();
    expect(inert()).toEqual({ header: false, content: false, sheet: null });
    const pick = screen.getByRole('button', { name: '选择节点' });
    pick.focus();
    fireEvent.click(pick);
    await screen.findByText('东京 02');
    expect(inert()).toEqual({ header: true, content: true, sheet: false });
    expect(document.activeElement).toBe(screen.getByRole('dialog', { name: '选择节点' }));
    await act(async () => answer({ ...NO_UPDATE, needs_update: true, latest_version: '2.0.0' }));
    expect(inert()).toEqual({ header: true, content: true, sheet: true });
    expect(document.activeElement).toBe(screen.getByRole('dialog', { name: '发现新版本' }));
    fireEvent.click(screen.getByRole('button', { name: '稍后更新' }));
    expect(inert()).toEqual({ header: true, content: true, sheet: false });
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect(inert()).toEqual({ header: false, content: false, sheet: null });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: '选择节点' })));
  });
});

describe('web user centre', () => {
  const config = (value) => ({ configs: [{ category: 'webview', config_key: 'other', config_value: 'x', description: '', value_type: 'string' }, { category: 'webview', config_key: 'app.webview.url', config_value: value, description: '', value_type: 'string' }] });
  const opened = (shell) => shell.calls.filter((c) => c.cmd === 'open_url').map((c) => c.args.url);

  it.each([
    ['https://u.test', 'https://u.test/packages?token=jwt-T', 'https://u.test?token=jwt-T'],
    ['https://u.test/', 'https://u.test//packages?token=jwt-T', 'https://u.test/?token=jwt-T'],
  ])('with %s the links are %s and %s, and the address is stored', async (value, purchase, centre) => {
    const { shell, onNavigateToProfile } = renderHome({ get_app_config: config(value) });
    await waitFor(() => expect(window.localStorage.getItem('app.webview.url')).toBe(value));
    fireEvent.click(screen.getByText('购买套餐'));
    fireEvent.click(screen.getByTitle('个人中心'));
    await waitFor(() => expect(opened(shell)).toEqual([purchase, centre]));
    expect(onNavigateToProfile).not.toHaveBeenCalled();
  });

  it.each([
    ['a failing call with a stored address uses it', () => Promise.reject('获取应用配置失败: x'), 'https://stored.test', true],
    ['a failing call without one leaves it empty', () => Promise.reject('获取应用配置失败: x'), null, false],
    ['a call without the entry ignores the stored one', { configs: [] }, 'https://stored.test', false],
    ['an empty value ignores the stored one', config(''), 'https://stored.test', false],
    ['an answer without configs', {}, 'https://stored.test', false],
  ])('%s', async (_name, answer, stored, known) => {
    quiet();
    if (stored) window.localStorage.setItem('app.webview.url', stored);
    const { shell, onNavigateToProfile } = renderHome({ get_app_config: answer });
    await waitFor(() => expect(shell.names()).toContain('get_app_config'));
    await settled();
    fireEvent.click(screen.getByTitle('个人中心'));
    fireEvent.click(screen.getByText('购买套餐'));
    await new Promise((r) => setTimeout(r, 10));
    if (known) {
      expect(opened(shell)).toEqual([`${stored}?token=jwt-T`, `${stored}/packages?token=jwt-T`]);
      expect(onNavigateToProfile).not.toHaveBeenCalled();
    } else {
      expect(opened(shell)).toEqual([]);
      expect(onNavigateToProfile).toHaveBeenCalledTimes(1);
    }
    expect(window.localStorage.getItem('app.webview.url')).toBe(stored);
  });

  it('before the configuration answers, the user-centre button shows the profile view', () => {
    const { onNavigateToProfile } = renderHome({ get_app_config: () => new Promise(() => {}) });
    fireEvent.click(screen.getByTitle('个人中心'));
    expect(onNavigateToProfile).toHaveBeenCalledTimes(1);
  });

  it('without a sign-in token nothing opens', async () => {
    const { shell, onNavigateToProfile } = renderHome({ get_app_config: config('https://u.test') });
    await waitFor(() => expect(window.localStorage.getItem('app.webview.url')).toBe('https://u.test'));
    jsonrpcClient.jwt = null;
    fireEvent.click(screen.getByTitle('个人中心'));
    fireEvent.click(screen.getByText('购买套餐'));
    await new Promise((r) => setTimeout(r, 10));
    expect(opened(shell)).toEqual([]);
    expect(onNavigateToProfile).not.toHaveBeenCalled();
  });

  it('the logout button calls onLogout and sends no disconnect', async () => {
    const { shell, onLogout } = renderHome({ vpn_status: { connected: true, connection_id: 'x' } });
    await settled();
    fireEvent.click(screen.getByTitle('退出登录'));
    expect(onLogout).toHaveBeenCalledTimes(1);
    expect(shell.names()).not.toContain('vpn_disconnect');
  });
});
