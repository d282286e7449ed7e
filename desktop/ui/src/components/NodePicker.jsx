import { useRef } from 'react';
import { CheckCircle, MapPin, RefreshCw, X } from 'lucide-react';
import { NodeMeta } from './ConnectionCard.jsx';
import { inertWhen, useDialogFocus } from './useDialogFocus.js';

const sameNode = (a, b) => Boolean(a && b && a.group_id === b.group_id);

export default function NodePicker({ isOpen, ...sheet }) {
  return isOpen ? <PickerSheet {...sheet} /> : null;
}

// `covered`: a dialog lies over the sheet, which then takes no focus or keys either.
function PickerSheet({
  covered = false,
  onClose,
  availableNodes,
  selectedNode,
  currentNode,
  isConnected,
  loading,
  error,
  onSelectNode,
  onRefresh,
}) {
  const sheet = useRef(null);
  useDialogFocus(sheet);
  const nodes = Array.isArray(availableNodes) ? availableNodes : [];

  let empty = null;
  if (nodes.length === 0) {
    if (loading) {
      empty = (
        <div className="picker-empty">
          <span className="spinner picker-spinner" />
          <p className="picker-empty-text">正在加载节点列表...</p>
        </div>
      );
    } else if (error) {
      empty = (
        <div className="picker-empty">
          <div className="picker-empty-circle is-error">
            <X size={32} />
          </div>
          <p className="picker-error-text">{error}</p>
          <button type="button" className="picker-retry" onClick={onRefresh}>
            点击重试
          </button>
        </div>
      );
    } else {
      empty = (
        <div className="picker-empty">
          <div className="picker-empty-circle">
            <MapPin size={32} />
          </div>
          <p className="picker-empty-text picker-none">暂无可用节点</p>
        </div>
      );
    }
  }

  return (
    <div className="picker-overlay" data-testid="picker-overlay" inert={inertWhen(covered)}>
      <div ref={sheet} tabIndex={-1} className="picker-sheet" role="dialog" aria-modal="true" aria-labelledby="picker-title">
        <div className="picker-header">
          <h2 id="picker-title" className="picker-title">
            选择节点
          </h2>
          <div className="picker-actions">
            <button
              type="button"
              className="picker-icon-btn picker-refresh"
              title="刷新"
              aria-label="刷新"
              disabled={loading}
              onClick={onRefresh}
            >
              <RefreshCw size={16} className={loading ? 'spin' : undefined} />
            </button>
            <button type="button" className="picker-icon-btn picker-close" title="关闭" aria-label="关闭" onClick={onClose}>
              <X size={16} />
            </button>
          </div>
        </div>
        <div className="picker-hint">未选择节点时将智能匹配最佳线路。</div>
        <div className="picker-list">
          {empty}
          {nodes.map((node, index) => {
            const picked = sameNode(node, selectedNode);
            const current = isConnected && sameNode(node, currentNode);
            return (
              <button
                key={`${node.group_id}-${index}`}
                type="button"
                className={`picker-row ${picked ? 'is-picked' : ''}`}
                aria-pressed={picked}
                onClick={() => {
                  onSelectNode(node);
                  onClose();
                }}
              >
                <span className="picker-row-head">
                  <span className="picker-row-name">{node.group_name}</span>
                  <span className="picker-row-marks">
                    {current && <span className="badge badge-current">当前连接</span>}
                    {picked && !current && <span className="badge badge-picked">已选择</span>}
                    {picked && <CheckCircle size={20} className="picker-check" aria-label="已选择的节点" />}
                  </span>
                </span>
                <NodeMeta node={node} className="picker-meta" iconSize={14} />
                {Array.isArray(node.tags) && node.tags.length > 0 && (
                  <span className="picker-tags">
                    {node.tags.map((tag, i) => (
                      <span key={`${tag}-${i}`} className="picker-tag">
                        {tag}
                      </span>
                    ))}
                  </span>
                )}
              </button>
            );
          })}
        </div>
      </div>
    </div>
  );
}
