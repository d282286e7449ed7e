import { Calendar, Database, Mail, User } from 'lucide-react';
import { formatExpiry, shareColor, usedShare } from '../format.js';

const STATUS = {
  loading: { dot: '#f87171', glow: '0 0 10px rgba(248, 113, 113, 0.45)', word: '加载中', color: '#ffffff' },
  active: { dot: '#4ade80', glow: '0 0 10px rgba(52, 211, 153, 0.45)', word: '已激活', color: '#4ade80' },
  inactive: { dot: '#f87171', glow: '0 0 10px rgba(248, 113, 113, 0.45)', word: '未激活', color: '#f87171' },
};

export default function AccountCard({ userInfo, formatTraffic }) {
  const status = !userInfo ? STATUS.loading : userInfo.is_active === true ? STATUS.active : STATUS.inactive;
  const share = usedShare(userInfo);
  const remaining = userInfo ? userInfo.total_traffic - userInfo.used_traffic : null;
  const expireAt = userInfo && typeof userInfo.expire_at === 'string' && userInfo.expire_at !== '' ? userInfo.expire_at : null;

  return (
    <section className="hero-card account-card" aria-label="账户信息">
      <div className="hero-blob account-blob-tr" />
      <div className="hero-blob account-blob-bl" />
      <div className="account-frame">
        <div className="account-head">
          <div className="account-head-left">
            <div className="account-avatar">
              <User size={24} />
            </div>
            <div>
              <h2 className="account-title">账户信息</h2>
              <p className="account-subtitle">快速查看您的账号状态与流量</p>
            </div>
          </div>
          <div className="status-pill" data-testid="account-status">
            <span className="status-dot" style={{ background: status.dot, boxShadow: status.glow }} />
            <span className="status-word" style={{ color: status.color }}>
              {status.word}
            </span>
          </div>
        </div>

        <div className="account-rows">
          <div className="account-row">
            <div className="account-row-icon">
              <Mail size={18} />
            </div>
            <div className="account-row-text">
              <p className="account-label">邮箱</p>
              <p className="account-value account-email">{userInfo?.email || '加载中...'}</p>
            </div>
          </div>

          <div className="traffic-block">
            <div className="traffic-head">
              <div className="traffic-label">
                <Database size={16} />
                <span>流量使用</span>
              </div>
              <span className="traffic-amount">
                {userInfo
                  ? `${formatTraffic(userInfo.used_traffic)} / ${formatTraffic(userInfo.total_traffic)}`
                  : '加载中...'}
              </span>
            </div>
            <div className="traffic-track">
              <div
                className="traffic-fill"
                data-testid="traffic-fill"
                style={{ width: `${Math.max(0, Math.min(share, 100))}%`, background: shareColor(share) }}
              />
            </div>
            <div className="traffic-foot">
              <span>剩余: {userInfo ? formatTraffic(remaining) : '0 GB'}</span>
              <span className="traffic-share">{share.toFixed(1)}%</span>
            </div>
          </div>

          {expireAt && (
            <div className="account-row">
              <div className="account-row-icon">
                <Calendar size={18} />
              </div>
              <div className="account-row-text">
                <p className="account-label">到期时间</p>
                <p className="account-value">{formatExpiry(expireAt)}</p>
              </div>
            </div>
          )}
        </div>
      </div>
    </section>
  );
}
