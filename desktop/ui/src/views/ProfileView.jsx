import { ArrowLeft } from 'lucide-react';

export default function ProfileView({ onBack }) {
  return (
    <div className="page">
      <header className="page-header">
        <button type="button" className="icon-btn" title="返回" aria-label="返回" onClick={onBack}>
          <ArrowLeft size={20} />
        </button>
        <h1 className="header-title">个人中心</h1>
        <div className="header-spacer" />
      </header>
      <main className="page-content" />
    </div>
  );
}
