import { useEffect, useRef, useState } from 'react';
import { Gauge, MapPin, Server, Settings, Wifi, WifiOff, Zap } from 'lucide-react';
import { formatScore } from '../format.js';

export function connectionState(isConnected, nodeError) {
  if (isConnected) return 'connected';
  if (nodeError) return 'failed';
  return 'idle';
}

const LOOK = {
  connected: { dot: '#22c55e', word: '已连接' },
  failed: { dot: '#ef4444', word: '连接失败' },
  idle: { dot: '#9ca3af', word: '未连接' },
};

// Each frame of the pulse redraws the window; scrolled out of sight it has nothing to show, so it
// waits there and goes on where it stopped (beneath a dialog too, by the style sheet).
function PulseDot({ color }) {
  const dot = useRef(null);
  const [inView, setInView] = useState(true);
  useEffect(() => {
    if (!dot.current || typeof IntersectionObserver !== 'function') return undefined;
    const observer = new IntersectionObserver((entries) => setInView(entries[entries.length - 1].isIntersecting));
    observer.observe(dot.current);
    return () => observer.disconnect();
  }, []);
  return <span ref={dot} className={`connection-dot pulse${inView ? '' : ' is-paused'}`} style={{ background: color }} />;
}

function PickButton({ onSelectNode }) {
  return (
    <button type="button" className="pick-btn" onClick={onSelectNode}>
      选择节点
    </button>
  );
}

export function NodeMeta({ node, className = 'node-meta', iconSize = 12 }) {
  return (
    <span className={className}>
      <span className="node-meta-item">
        <MapPin size={iconSize} />
        <span>{node.area || '未知区域'}</span>
      </span>
      <span className="node-meta-item">
        <Gauge size={iconSize} />
        <span>评分 {formatScore(node.score)}</span>
      </span>
    </span>
  );
}

export default function ConnectionCard({ isConnected, loading, nodeError, currentNode, selectedNode, onConnect, onSelectNode }) {
  const state = connectionState(isConnected, nodeError);
  const shown = isConnected ? currentNode : selectedNode;
  const locked = loading || (!isConnected && Boolean(nodeError));

  let status;
  if (state === 'connected') status = `已连接到 ${currentNode?.group_name || '节点'}`;
  else if (state === 'failed') status = nodeError;
  else status = selectedNode ? '已选择节点，点击连接开始' : '未选择节点，系统将自动分配最优节点';

  let icon;
  let label;
  if (state === 'connected') {
    icon = <WifiOff size={20} />;
    label = '断开连接';
  } else if (state === 'failed') {
    icon = <Wifi size={20} />;
    label = '无法连接';
  } else {
    icon = <Wifi size={20} />;
    label = selectedNode ? '开始连接' : '智能匹配';
  }

  return (
    <section className="hero-card connection-card" aria-label="VPN 连接" data-state={state}>
      <div className="hero-blob connection-blob-tr" />
      <div className="hero-blob connection-blob-bl" />
      <div className="connection-content">
        <div className="connection-head">
          <div className="connection-head-left">
            <PulseDot color={LOOK[state].dot} />
            <h2 className="connection-title">VPN 连接</h2>
          </div>
          <span className="connection-word">{LOOK[state].word}</span>
        </div>

        <div className={`connection-symbol is-${state}`}>
          {state === 'connected' ? <Wifi size={64} /> : <WifiOff size={64} />}
        </div>

        <p className="connection-status">{status}</p>

        {shown ? (
          <div className="glass-panel node-panel">
            <div className="glass-head">
              <span className="glass-title">
                <Server size={16} />
                <span>节点信息</span>
              </span>
              {!isConnected && <PickButton onSelectNode={onSelectNode} />}
            </div>
            <div className="node-panel-body">
              <p className="node-caption">{isConnected ? '当前节点（已连接）' : '已选择节点（待连接）'}</p>
              <p className="node-name">{shown.group_name}</p>
              <NodeMeta node={shown} />
              {Array.isArray(shown.tags) && shown.tags.length > 0 && (
                <div className="node-tags">
                  {shown.tags.map((tag, i) => (
                    <span key={`${tag}-${i}`} className="node-tag">
                      {tag}
                    </span>
                  ))}
                </div>
              )}
            </div>
          </div>
        ) : !nodeError ? (
          <div className="glass-panel node-panel">
            <div className="glass-head">
              <span className="glass-title">
                <Server size={16} />
                <span>节点信息</span>
              </span>
              <PickButton onSelectNode={onSelectNode} />
            </div>
            <p className="node-empty">未选择节点 / 未手动选择时，系统将在连接时自动为你分配最优节点。</p>
          </div>
        ) : null}

        <button
          type="button"
          className={`connect-btn is-${state}`}
          disabled={locked}
          aria-busy={loading}
          onClick={() => {
            if (!locked) onConnect();
          }}
        >
          {loading ? (
            <>
              <span className="spinner connect-spinner" />
              <span>处理中...</span>
            </>
          ) : (
            <>
              {icon}
              <span>{label}</span>
            </>
          )}
        </button>
      </div>
    </section>
  );
}

const MODES = [
  { value: 'smart1', name: '智能代理', description: '国外直连 智能代理', Icon: Settings },
  { value: 'smart2', name: '全局代理', description: '所有流量通过代理', Icon: Zap },
];

export function ProxyModeCard({ proxyMode, isConnected, setProxyMode }) {
  return (
    <section className="card" aria-label="代理模式">
      <h2 className="card-title">代理模式</h2>
      <div className="mode-list">
        {MODES.map(({ value, name, description, Icon }) => (
          <button
            key={value}
            type="button"
            className={`mode-option ${proxyMode === value ? 'is-current' : ''}`}
            aria-pressed={proxyMode === value}
            disabled={isConnected}
            onClick={() => {
              if (!isConnected && proxyMode !== value) setProxyMode(value);
            }}
          >
            <span className="mode-marker" />
            <span className="mode-text">
              <span className="mode-name">{name}</span>
              <span className="mode-description">{description}</span>
            </span>
            <Icon size={16} className="mode-icon" />
          </button>
        ))}
      </div>
    </section>
  );
}
