import { useRef } from 'react';
import { AlertCircle, Download, X } from 'lucide-react';
import { useDialogFocus } from './useDialogFocus.js';

export default function UpdateDialog({
  forceUpdate,
  updateMessage,
  downloadUrl,
  releaseNotes,
  latestVersion,
  onClose,
  onDownload,
}) {
  const panel = useRef(null);
  useDialogFocus(panel);
  return (
    <div className="update-overlay" data-testid="update-overlay">
      <div
        ref={panel}
        tabIndex={-1}
        className="update-panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-title"
        data-download-url={downloadUrl ? 'set' : 'empty'}
      >
        <div className={`update-header ${forceUpdate ? 'is-forced' : ''}`}>
          <AlertCircle size={24} />
          <h2 id="update-title" className="update-title">
            {forceUpdate ? '强制更新' : '发现新版本'}
          </h2>
          {!forceUpdate && onClose && (
            <button type="button" className="update-close" aria-label="关闭" onClick={onClose}>
              <X size={20} />
            </button>
          )}
        </div>
        <div className="update-body">
          <div className="update-version">
            <span className="update-version-label">最新版本</span>
            <span className="update-version-value">{latestVersion}</span>
          </div>
          <div>
            <h3 className="update-heading">更新说明</h3>
            <p className="update-text">{updateMessage}</p>
          </div>
          {releaseNotes ? (
            <div>
              <h3 className="update-heading">版本详情</h3>
              <pre className="update-notes">{releaseNotes}</pre>
            </div>
          ) : null}
          {forceUpdate && (
            <div className="update-forced-warning">当前版本过低，必须更新才能继续使用</div>
          )}
        </div>
        <div className="update-footer">
          {!forceUpdate && (
            <button type="button" className="btn-later" onClick={onClose}>
              稍后更新
            </button>
          )}
          <button type="button" className="btn-download" onClick={onDownload}>
            <Download size={16} />
            <span>立即下载</span>
          </button>
        </div>
      </div>
    </div>
  );
}
