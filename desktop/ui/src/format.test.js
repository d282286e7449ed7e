process.env.TZ = 'Asia/Shanghai';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { errorText, formatExpiry, formatScore, formatTraffic, serviceErrorText, shareColor, usedShare } from './format.js';

const GiB = 2 ** 30;

describe('formatTraffic', () => {
  it.each([
    [0, '0.00 MB'],
    [1048576, '1.00 MB'],
    [943718400, '900.00 MB'],
    [GiB - 1, '1024.00 MB'],
    [GiB, '1.00 GB'],
    [1610612736, '1.50 GB'],
    [GiB * 1.125, '1.13 GB'],
    [GiB * 1.005, '1.00 GB'],
    [75 * GiB, '75.00 GB'],
    [1024 * GiB, '1024.00 GB'],
    [-20 * GiB, '-20480.00 MB'],
    [-1048576, '-1.00 MB'],
  ])('%s bytes → %s', (bytes, text) => {
    expect(formatTraffic(bytes)).toBe(text);
  });
});

describe('formatScore', () => {
  // The decimal the service wrote, rounded at one place with halves away from zero: the binary
  // value of 4.35 or 0.15 lies just below the half and of 4.45 just above.
  it.each([
    [4.35, '4.4'],
    [4.25, '4.3'],
    [4.45, '4.5'],
    [0.15, '0.2'],
    [0.05, '0.1'],
    [1.005, '1.0'],
    [-1.25, '-1.3'],
    [-0.15, '-0.2'],
    [-0.04, '0.0'],
    [9.95, '10.0'],
    [99.95, '100.0'],
    [4.75, '4.8'],
    [3.9, '3.9'],
    [0, '0.0'],
    [-0, '0.0'],
    [5, '5.0'],
    [10, '10.0'],
    [-3, '-3.0'],
    [1e-7, '0.0'],
    [1e21, '1000000000000000000000.0'],
    [null, '0.0'],
    [undefined, '0.0'],
    // A score sent as text is rounded as written.
    ['4.35', '4.4'],
    [' 2.05 ', '2.1'],
    ['-0.05', '-0.1'],
    ['4.3499999', '4.3'],
  ])('%s → %s', (score, text) => {
    expect(formatScore(score)).toBe(text);
  });

  it('something that is no number keeps the text a number conversion gives', () => {
    expect(formatScore('abc')).toBe('NaN');
    expect(formatScore(Infinity)).toBe('Infinity');
  });
});

describe('formatExpiry', () => {
  afterEach(() => vi.useRealTimers());
  // 2025-12-28 12:00:00 in Shanghai.
  const NOW = Date.parse('2025-12-28T04:00:00Z');
  const ahead = (ms) => new Date(NOW + ms).toISOString();
  const MIN = 60000;
  const HOUR = 60 * MIN;
  const DAY = 24 * HOUR;

  it.each([
    [ahead(-MIN), '已过期'],
    [ahead(-1), '已过期'],
    [ahead(0), '即将到期 (剩余0分钟)'],
    [ahead(30 * MIN + 30000), '即将到期 (剩余30分钟)'],
    [ahead(59 * MIN + 59000), '即将到期 (剩余59分钟)'],
    [ahead(HOUR), '今天到期 (剩余1小时)'],
    [ahead(9 * HOUR + 59 * MIN), '今天到期 (剩余9小时)'],
    [ahead(23 * HOUR + 30 * MIN), '今天到期 (剩余23小时)'],
    [ahead(DAY + MIN), '2025-12-29 (剩余1天)'],
    [ahead(3 * DAY + 5 * HOUR), '2025-12-31 (剩余3天)'],
    // 12 hours ahead falls on the next local day and still counts as today.
    ['2025-12-29T00:00:00+08:00', '今天到期 (剩余12小时)'],
    // Without a zone: local time.
    ['2025-12-31T12:00:00', '2025-12-31 (剩余3天)'],
    // A date alone: midnight UTC, 08:00 in Shanghai.
    ['2026-01-05', '2026-01-05 (剩余7天)'],
    ['2026-01-04T23:30:00Z', '2026-01-05 (剩余7天)'],
    ['not a date', '未知'],
    ['12', '未知'],
    ['', '未知'],
    [null, '未知'],
  ])('%s → %s', (text, line) => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    expect(formatExpiry(text)).toBe(line);
  });
});

describe('traffic share and its colour', () => {
  it.each([
    [null, 0],
    [{ used_traffic: 0, total_traffic: 0 }, 0],
    [{ used_traffic: 5, total_traffic: 0 }, 0],
    [{ used_traffic: 75, total_traffic: 100 }, 75],
    [{ used_traffic: 120, total_traffic: 100 }, 120],
  ])('%j → %s %%', (user, share) => {
    expect(usedShare(user)).toBe(share);
  });

  it.each([
    [0, '#22c55e'],
    [69.99, '#22c55e'],
    [70, '#f97316'],
    [89.99, '#f97316'],
    [90, '#ef4444'],
    [120, '#ef4444'],
  ])('%s %% → %s', (p, colour) => {
    expect(shareColor(p)).toBe(colour);
  });
});

describe('serviceErrorText', () => {
  it.each([
    ['获取节点信息失败: RPC error: user_inactive', '用户账户未激活'],
    ['RPC error: traffic_exhausted', '用户流量已耗尽'],
    ['获取所有节点信息失败: RPC error: agent_group_not_found', '当前账户没有可用连接的节点'],
    ['traffic_exhausted and user_inactive', '用户账户未激活'],
    ['USER_INACTIVE', 'FALLBACK'],
    ['已有活跃连接', 'FALLBACK'],
    [new Error('agent_group_not_found'), '当前账户没有可用连接的节点'],
    [null, 'FALLBACK'],
  ])('%s → %s', (error, message) => {
    expect(serviceErrorText(error, 'FALLBACK')).toBe(message);
  });

  it.each([
    ['x', 'x'],
    [new Error('y'), 'y'],
    [undefined, ''],
    [42, '42'],
  ])('errorText(%s) = %s', (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
