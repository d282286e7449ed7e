import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/react';
import AccountCard from './AccountCard.jsx';
import ConnectionCard, { ProxyModeCard } from './ConnectionCard.jsx';
import NodePicker from './NodePicker.jsx';
import { formatTraffic } from '../format.js';

const GiB = 2 ** 30;
const NODE_A = { group_id: 'a', group_name: '香港 01', domain: 'a.test', port: 443, agent_protocol: 'ws', area: '香港', score: 4.25, tags: ['流媒体', 'IPLC'] };
const NODE_B = { group_id: 'b', group_name: '东京 02', domain: 'b.test', port: 8443, agent_protocol: 'tcp', area: '', score: 5, tags: [] };

describe('AccountCard', () => {
  const user = (over) => ({ email: 'user@example.com', is_active: true, used_traffic: 0, total_traffic: 0, expire_at: null, ...over });

  it('without a record shows its loading texts', () => {
    render(<AccountCard userInfo={null} formatTraffic={formatTraffic} />);
    const status = screen.getByTestId('account-status');
    expect(status).toHaveTextContent('加载中');
    expect(within(status).getByText('加载中')).toHaveStyle({ color: '#ffffff' });
    expect(status.querySelector('.status-dot')).toHaveStyle({ background: '#f87171' });
    expect(screen.getAllByText('加载中...')).toHaveLength(2);
    expect(screen.getByText('剩余: 0 GB')).toBeInTheDocument();
    expect(screen.getByText('0.0%')).toBeInTheDocument();
    expect(screen.getByTestId('traffic-fill')).toHaveStyle({ width: '0%', background: '#22c55e' });
    expect(screen.queryByText('到期时间')).toBeNull();
  });

  it.each([
    [{ used_traffic: 75 * GiB, total_traffic: 100 * GiB }, '75.00 GB / 100.00 GB', '剩余: 25.00 GB', '75.0%', '75%', '#f97316'],
    [{ used_traffic: 943718400, total_traffic: GiB }, '900.00 MB / 1.00 GB', '剩余: 124.00 MB', '87.9%', '87.890625%', '#f97316'],
    [{ used_traffic: 120 * GiB, total_traffic: 100 * GiB }, '120.00 GB / 100.00 GB', '剩余: -20480.00 MB', '120.0%', '100%', '#ef4444'],
    [{ used_traffic: 90, total_traffic: 100 }, '0.00 MB / 0.00 MB', '剩余: 0.00 MB', '90.0%', '90%', '#ef4444'],
    [{ used_traffic: 70, total_traffic: 100 }, '0.00 MB / 0.00 MB', '剩余: 0.00 MB', '70.0%', '70%', '#f97316'],
    [{ used_traffic: 0, total_traffic: 0 }, '0.00 MB / 0.00 MB', '剩余: 0.00 MB', '0.0%', '0%', '#22c55e'],
    [{ used_traffic: 5 * GiB, total_traffic: 0 }, '5.00 GB / 0.00 MB', '剩余: -5120.00 MB', '0.0%', '0%', '#22c55e'],
  ])('traffic %j', (traffic, amount, remaining, share, width, colour) => {
    render(<AccountCard userInfo={user(traffic)} formatTraffic={formatTraffic} />);
    expect(screen.getByText(amount)).toBeInTheDocument();
    expect(screen.getByText(remaining)).toBeInTheDocument();
    expect(screen.getByText(share)).toBeInTheDocument();
    expect(screen.getByTestId('traffic-fill')).toHaveStyle({ width, background: colour });
  });

  it.each([
    [{ is_active: true }, '已激活', '#4ade80'],
    [{ is_active: false }, '未激活', '#f87171'],
    [{ is_active: null }, '未激活', '#f87171'],
  ])('status %j', (over, word, colour) => {
    render(<AccountCard userInfo={user(over)} formatTraffic={formatTraffic} />);
    expect(screen.getByText(word)).toHaveStyle({ color: colour });
  });

  it('shows the expiry row only for a non-empty text, and 未知 for one that is no date', () => {
    const { rerender } = render(<AccountCard userInfo={user({ expire_at: '' })} formatTraffic={formatTraffic} />);
    expect(screen.queryByText('到期时间')).toBeNull();
    rerender(<AccountCard userInfo={user({ expire_at: 'soon' })} formatTraffic={formatTraffic} />);
    expect(screen.getByText('未知')).toBeInTheDocument();
    rerender(<AccountCard userInfo={user({ email: '' })} formatTraffic={formatTraffic} />);
    expect(screen.getByText('加载中...')).toBeInTheDocument();
  });
});

describe('ConnectionCard', () => {
  const props = (over) => ({ isConnected: false, loading: false, nodeError: '', currentNode: null, selectedNode: null, onConnect: vi.fn(), onSelectNode: vi.fn(), ...over });
  const button = () => document.querySelector('.connect-btn');

  it.each([
    ['idle, no pick', {}, 'idle', '未连接', '未选择节点，系统将自动分配最优节点', '智能匹配', true, false],
    ['idle, picked', { selectedNode: NODE_B, currentNode: NODE_A }, 'idle', '未连接', '已选择节点，点击连接开始', '开始连接', false, false],
    ['failed', { nodeError: '用户流量已耗尽' }, 'failed', '连接失败', '用户流量已耗尽', '无法连接', false, true],
    ['failed with a pick', { nodeError: '获取节点信息失败', selectedNode: NODE_B }, 'failed', '连接失败', '获取节点信息失败', '无法连接', false, true],
    ['connected', { isConnected: true, currentNode: NODE_A }, 'connected', '已连接', '已连接到 香港 01', '断开连接', false, false],
    ['connected with a node error', { isConnected: true, currentNode: NODE_A, nodeError: 'x' }, 'connected', '已连接', '已连接到 香港 01', '断开连接', false, false],
    ['connected without a node', { isConnected: true }, 'connected', '已连接', '已连接到 节点', '断开连接', true, false],
    ['connected, empty name', { isConnected: true, currentNode: { ...NODE_A, group_name: '' } }, 'connected', '已连接', '已连接到 节点', '断开连接', false, false],
  ])('%s', (_name, over, state, word, status, label, emptyPanel, locked) => {
    const p = props(over);
    render(<ConnectionCard {...p} />);
    const card = screen.getByRole('region', { name: 'VPN 连接' });
    expect(card).toHaveAttribute('data-state', state);
    expect(within(card).getByText(word)).toBeInTheDocument();
    expect(card.querySelector('.connection-status').textContent).toBe(status);
    expect(button()).toHaveTextContent(label);
    expect(within(card).queryByText('未选择节点 / 未手动选择时，系统将在连接时自动为你分配最优节点。') !== null).toBe(emptyPanel);
    expect(button().disabled).toBe(locked);
    fireEvent.click(button());
    expect(p.onConnect).toHaveBeenCalledTimes(locked ? 0 : 1);
  });

  it('a picked node shows its panel with the area fallback, one-decimal score and no tag row', () => {
    const p = props({ selectedNode: NODE_B });
    render(<ConnectionCard {...p} />);
    expect(screen.getByText('已选择节点（待连接）')).toBeInTheDocument();
    expect(screen.getByText('未知区域')).toBeInTheDocument();
    expect(screen.getByText('评分 5.0')).toBeInTheDocument();
    expect(document.querySelector('.node-tags')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '选择节点' }));
    expect(p.onSelectNode).toHaveBeenCalledTimes(1);
  });

  it('the connected panel has no pick button and shows the tags', () => {
    render(<ConnectionCard {...props({ isConnected: true, currentNode: NODE_A, selectedNode: NODE_B })} />);
    expect(screen.getByText('当前节点（已连接）')).toBeInTheDocument();
    expect(screen.getByText('评分 4.3')).toBeInTheDocument();
    expect(screen.getByText('IPLC')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: '选择节点' })).toBeNull();
  });

  it('while loading shows the spinner and takes no presses', () => {
    const p = props({ loading: true, isConnected: true });
    render(<ConnectionCard {...p} />);
    expect(button()).toHaveTextContent('处理中...');
    expect(button().querySelector('.spinner')).not.toBeNull();
    fireEvent.click(button());
    expect(p.onConnect).not.toHaveBeenCalled();
  });
});

describe('ProxyModeCard', () => {
  it('changes the mode while not connected and is locked while connected', () => {
    const set = vi.fn();
    const { rerender } = render(<ProxyModeCard proxyMode="smart1" isConnected={false} setProxyMode={set} />);
    expect(screen.getByRole('button', { name: /智能代理/ })).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getByText('国外直连 智能代理')).toBeInTheDocument();
    expect(screen.getByText('所有流量通过代理')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: /智能代理/ }));
    expect(set).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: /全局代理/ }));
    expect(set).toHaveBeenCalledWith('smart2');
    set.mockClear();
    rerender(<ProxyModeCard proxyMode="smart1" isConnected setProxyMode={set} />);
    fireEvent.click(screen.getByRole('button', { name: /全局代理/ }));
    expect(set).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: /全局代理/ })).toBeDisabled();
  });
});

describe('NodePicker', () => {
  const props = (over) => ({
    isOpen: true, onClose: vi.fn(), availableNodes: [NODE_A, NODE_B], selectedNode: null, currentNode: null,
    isConnected: false, loading: false, error: '', onSelectNode: vi.fn(), onRefresh: vi.fn(), ...over,
  });
  const row = (name) => screen.getByText(name).closest('.picker-row');
  const marks = (name) => ({
    current: within(row(name)).queryByText('当前连接') !== null,
    picked: within(row(name)).queryByText('已选择') !== null,
    check: row(name).querySelector('.picker-check') !== null,
    tinted: row(name).classList.contains('is-picked'),
  });
  const NONE = { current: false, picked: false, check: false, tinted: false };

  it.each([
    ['nothing', {}, NONE, NONE],
    ['B picked, not connected', { selectedNode: NODE_B, currentNode: NODE_B }, NONE, { current: false, picked: true, check: true, tinted: true }],
    ['B picked and connected', { selectedNode: NODE_B, currentNode: NODE_B, isConnected: true }, NONE, { current: true, picked: false, check: true, tinted: true }],
    ['connected to A, B picked', { selectedNode: NODE_B, currentNode: NODE_A, isConnected: true }, { ...NONE, current: true }, { current: false, picked: true, check: true, tinted: true }],
    ['connected to A, nothing picked', { currentNode: NODE_A, isConnected: true }, { ...NONE, current: true }, NONE],
    ['the same node by group_id', { selectedNode: { ...NODE_B, group_name: 'other' } }, NONE, { current: false, picked: true, check: true, tinted: true }],
  ])('badges: %s', (_name, over, a, b) => {
    render(<NodePicker {...props(over)} />);
    expect(marks('香港 01')).toEqual(a);
    expect(marks('东京 02')).toEqual(b);
  });

  it('rows show area, score and tags; a press picks and closes; the overlay keeps the sheet open', () => {
    const p = props();
    render(<NodePicker {...p} />);
    expect(within(row('东京 02')).getByText('未知区域')).toBeInTheDocument();
    expect(within(row('香港 01')).getByText('评分 4.3')).toBeInTheDocument();
    expect(within(row('香港 01')).getByText('流媒体')).toBeInTheDocument();
    expect(row('东京 02').querySelector('.picker-tags')).toBeNull();
    fireEvent.click(screen.getByTestId('picker-overlay'));
    expect(p.onClose).not.toHaveBeenCalled();
    fireEvent.click(row('东京 02'));
    expect(p.onSelectNode).toHaveBeenCalledWith(NODE_B);
    expect(p.onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['loading', { availableNodes: [], loading: true }, '正在加载节点列表...'],
    ['error', { availableNodes: [], error: '当前账户没有可用连接的节点' }, '当前账户没有可用连接的节点'],
    ['empty', { availableNodes: [] }, '暂无可用节点'],
  ])('empty list: %s', (_name, over, text) => {
    const p = props(over);
    render(<NodePicker {...p} />);
    expect(screen.getByText(text)).toBeInTheDocument();
    if (over.error) {
      fireEvent.click(screen.getByRole('button', { name: '点击重试' }));
      expect(p.onRefresh).toHaveBeenCalled();
    }
  });

  it('with a list in place a refresh shows no block, and the refresh button is locked while loading', () => {
    const p = props({ loading: true, error: 'x' });
    render(<NodePicker {...p} />);
    expect(screen.queryByText('正在加载节点列表...')).toBeNull();
    expect(screen.queryByText('x')).toBeNull();
    expect(screen.getByRole('button', { name: '刷新' })).toBeDisabled();
    expect(screen.getByRole('button', { name: '刷新' }).querySelector('.spin')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect(p.onClose).toHaveBeenCalled();
  });

  it('draws nothing while closed', () => {
    const { container } = render(<NodePicker {...props({ isOpen: false })} />);
    expect(container.innerHTML).toBe('');
  });
});
