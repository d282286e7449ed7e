import { useEffect, useRef, useState } from 'react';
import {
  Activity,
  ArrowLeft,
  Check,
  ChevronRight,
  Clock,
  Copy,
  ExternalLink,
  HelpCircle,
  Mail,
  Settings,
  Shield,
  User,
} from 'lucide-react';
import { jsonrpcClient } from '../jsonrpcClient.js';
import { formatTraffic } from '../format.js';

export const COPIED_MS = 2000;

export default function ProfileView({ onBack, onLogout }) {
  const [userInfo, setUserInfo] = useState(null);
  const [appInfo, setAppInfo] = useState(null);
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef(null);

  useEffect(() => {
    jsonrpcClient
      .getUserInfo()
      .then(setUserInfo)
      .catch((error) => console.error('获取用户信息失败:', error));
    jsonrpcClient
      .getAppInfo()
      .then(setAppInfo)
      .catch((error) => console.error('获取应用信息失败:', error));
    return () => clearTimeout(copyTimer.current);
  }, []);

  const copy = async (text) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (error) {
      console.error('复制失败:', error);
    }
  };

  const email = userInfo?.email;
  const emailText = email || '加载中...';
  const remainingText = userInfo ? formatTraffic(userInfo.remaining_traffic) : '加载中...';
  const appName = appInfo?.app_name || 'Quillmoor';
  const appVersion = appInfo?.app_version || '1.0.0';
  const serviceEmail = appInfo?.customer_service_email || '';
  const serviceUrl = appInfo?.customer_service_url || '';

  return (
    <div className="page">
      <header className="page-header">
        <button type="button" className="icon-btn" title="返回" aria-label="返回" onClick={onBack}>
          <ArrowLeft size={20} />
        </button>
        <h1 className="header-title">个人中心</h1>
        <div className="header-spacer" />
      </header>
      <main className="page-content">
        <div className="content-column">
          <section className="card profile-account" aria-label="用户账户">
            <div className="profile-identity">
              <div className="profile-avatar">
                <User size={32} />
              </div>
              <h2 className="profile-name">用户账户</h2>
              <p className="profile-email">{emailText}</p>
            </div>
            <div className="profile-rows">
              <div className="profile-row">
                <span className="profile-row-label">
                  <Mail size={16} color="#6b7280" />
                  <span>邮箱地址</span>
                </span>
                <span className="profile-row-value">
                  <span className="profile-mono" title={email || undefined}>
                    {emailText}
                  </span>
                  <button
                    type="button"
                    className="copy-btn"
                    title="复制邮箱"
                    aria-label="复制邮箱"
                    onClick={() => copy(email || '')}
                  >
                    {copied ? <Check size={12} data-testid="copied" /> : <Copy size={12} />}
                  </button>
                </span>
              </div>
              <div className="profile-row">
                <span className="profile-row-label">
                  <Activity size={16} color="#3b82f6" />
                  <span>剩余流量</span>
                </span>
                <span className="profile-value-strong value-blue">{remainingText}</span>
              </div>
              <div className="profile-row">
                <span className="profile-row-label">
                  <Clock size={16} color="#22c55e" />
                  <span>账户状态</span>
                </span>
                <span className="profile-value-strong value-green">正常</span>
              </div>
              <div className="profile-row">
                <span className="profile-row-label">
                  <Shield size={16} color="#a855f7" />
                  <span>安全等级</span>
                </span>
                <span className="profile-value-strong value-purple">高级</span>
              </div>
            </div>
          </section>

          <section className="card" aria-label="应用信息">
            <h2 className="card-title">
              <Settings size={20} />
              <span>应用信息</span>
            </h2>
            <div className="info-rows">
              <div className="info-row">
                <span>应用名称</span>
                <span className="info-value">{appName}</span>
              </div>
              <div className="info-row">
                <span>版本号</span>
                <span className="info-value">{appVersion}</span>
              </div>
            </div>
          </section>

          <section className="card" aria-label="客服支持">
            <h2 className="card-title">
              <HelpCircle size={20} />
              <span>客服支持</span>
            </h2>
            <div className="support-rows">
              {serviceEmail && (
                // New-window links go to the shell's opener instead of navigating the page away.
                <a className="support-link support-mail" href={`mailto:${serviceEmail}`} target="_blank" rel="noopener noreferrer">
                  <span className="support-label">
                    <Mail size={16} />
                    <span>联系客服</span>
                  </span>
                  <ExternalLink size={16} />
                </a>
              )}
              {serviceUrl && (
                <a className="support-link support-help" href={serviceUrl} target="_blank" rel="noopener noreferrer">
                  <span className="support-label">
                    <HelpCircle size={16} />
                    <span>帮助中心</span>
                  </span>
                  <ExternalLink size={16} />
                </a>
              )}
            </div>
          </section>

          <section className="card" aria-label="账户操作">
            <h2 className="card-title">账户操作</h2>
            <div className="action-rows">
              <button type="button" className="action-btn">
                <span>修改密码</span>
                <ChevronRight size={16} />
              </button>
              <button type="button" className="action-btn">
                <span>账户设置</span>
                <ChevronRight size={16} />
              </button>
              <button type="button" className="action-btn action-danger" onClick={onLogout}>
                <span>退出登录</span>
                <ChevronRight size={16} />
              </button>
            </div>
          </section>
        </div>
      </main>
    </div>
  );
}
