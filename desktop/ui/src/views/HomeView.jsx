import { useEffect } from 'react';
import { LogOut, User, Zap } from 'lucide-react';
import { jsonrpcClient } from '../jsonrpcClient.js';
import { openDownload, useUpdateCheck } from '../updateCheck.js';
import UpdateDialog from '../components/UpdateDialog.jsx';

export default function HomeView({ onLogout, onNavigateToProfile }) {
  const [update, closeUpdate] = useUpdateCheck();
  useEffect(() => {
    jsonrpcClient.getUserInfo().catch((error) => console.error('获取用户信息失败:', error));
  }, []);
  return (
    <div className="page">
      <header className="page-header">
        <div className="header-brand">
          <div className="brand-mark brand-mark-sm">
            <Zap size={16} />
          </div>
          <h1 className="header-title">Tirnel加速器</h1>
        </div>
        <div className="header-actions">
          <button type="button" className="icon-btn" title="个人中心" aria-label="个人中心" onClick={onNavigateToProfile}>
            <User size={20} />
          </button>
          <button type="button" className="icon-btn icon-btn-danger" title="退出登录" aria-label="退出登录" onClick={onLogout}>
            <LogOut size={20} />
          </button>
        </div>
      </header>
      <main className="page-content">
        <div className="content-column" />
      </main>
      {update && (
        <UpdateDialog
          {...update}
          onClose={update.forceUpdate ? undefined : closeUpdate}
          onDownload={() => openDownload(update.downloadUrl)}
        />
      )}
    </div>
  );
}
