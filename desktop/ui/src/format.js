const GIB = 1073741824;
const MIB = 1048576;

// toFixed rounds the exact value to the nearest and a tie away from zero, with a point and no grouping.
export function formatTraffic(bytes) {
  const g = bytes / GIB;
  if (g >= 1) return `${g.toFixed(2)} GB`;
  return `${(bytes / MIB).toFixed(2)} MB`;
}

const DECIMAL = /^([+-]?)(\d*)(?:\.(\d*))?(?:e([+-]?\d+))?$/i;

// One decimal, halves away from zero, taken from the decimal text and not from the binary value:
// 4.35 is stored a little below 4.35, so toFixed would give 4.3. A number's shortest text is the
// decimal the service wrote.
export function formatScore(score) {
  const value = score ?? 0;
  const text = typeof value === 'string' ? value.trim() : String(Number(value));
  const m = DECIMAL.exec(text);
  const exponent = m ? Number(m[4] ?? 0) - (m[3] ?? '').length + 1 : 0;
  if (!m || m[2] + (m[3] ?? '') === '' || Math.abs(exponent) > 400) return Number(value).toFixed(1);
  // value * 10 = digits * 10^exponent
  let tenths = BigInt(m[2] + (m[3] ?? ''));
  if (exponent >= 0) {
    tenths *= 10n ** BigInt(exponent);
  } else {
    const unit = 10n ** BigInt(-exponent);
    const rest = tenths % unit;
    tenths /= unit;
    if (rest * 2n >= unit) tenths += 1n;
  }
  const digits = tenths.toString().padStart(2, '0');
  const sign = m[1] === '-' && tenths !== 0n ? '-' : '';
  return `${sign}${digits.slice(0, -1)}.${digits.slice(-1)}`;
}

const ISO_DATE = /^\d{4}-\d{2}-\d{2}(?:$|[T ]\d{2}:\d{2})/;

// ISO 8601 only: with a zone or offset that moment, without one local time, a bare date midnight UTC.
export function parseDateTime(text) {
  if (typeof text !== 'string' || !ISO_DATE.test(text)) return NaN;
  return Date.parse(text);
}

const pad2 = (n) => String(n).padStart(2, '0');

export function formatExpiry(text, now = Date.now()) {
  const at = parseDateTime(text);
  if (Number.isNaN(at)) return '未知';
  const d = at - now;
  if (d < 0) return '已过期';
  const days = Math.floor(d / 86400000);
  const hours = Math.floor(d / 3600000);
  const minutes = Math.floor(d / 60000);
  if (days > 0) {
    const date = new Date(at);
    return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} (剩余${days}天)`;
  }
  if (hours > 0) return `今天到期 (剩余${hours}小时)`;
  return `即将到期 (剩余${minutes}分钟)`;
}

// Used share in percent; an account without traffic granted has used none of it.
export function usedShare(userInfo) {
  if (!userInfo) return 0;
  const total = Number(userInfo.total_traffic) || 0;
  const used = Number(userInfo.used_traffic) || 0;
  if (total <= 0) return 0;
  return (used / total) * 100;
}

export function shareColor(p) {
  if (p >= 90) return '#ef4444';
  if (p >= 70) return '#f97316';
  return '#22c55e';
}

// The text a command failed with, or the text form of any other failure.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error === null || error === undefined) return '';
  if (error instanceof Error) return error.message;
  return String(error);
}

const SERVICE_CODES = [
  ['user_inactive', '用户账户未激活'],
  ['traffic_exhausted', '用户流量已耗尽'],
  ['agent_group_not_found', '当前账户没有可用连接的节点'],
];

export function serviceErrorText(error, fallback) {
  const text = errorText(error);
  for (const [code, message] of SERVICE_CODES) {
    if (text.includes(code)) return message;
  }
  return fallback;
}
