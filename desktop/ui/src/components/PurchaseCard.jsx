import { Crown, TrendingUp } from 'lucide-react';

export default function PurchaseCard({ onClick }) {
  return (
    <button type="button" className="purchase-card" onClick={onClick}>
      <span className="purchase-wash" />
      <span className="purchase-blob purchase-blob-tr" />
      <span className="purchase-blob purchase-blob-bl" />
      <span className="purchase-content">
        <span className="purchase-head">
          <span className="purchase-icon">
            <Crown size={16} />
          </span>
          <span className="purchase-title">购买套餐</span>
          <span className="purchase-trend">
            <TrendingUp size={14} />
          </span>
        </span>
        <span className="purchase-line">升级至高级套餐，享受极速网络体验</span>
        <span className="purchase-chips">
          <span className="purchase-chip chip-traffic">高速流量</span>
          <span className="purchase-chip chip-nodes">高速节点</span>
        </span>
      </span>
    </button>
  );
}
