import { useCallback, useEffect, useRef, useState } from 'react';
import { LogOut, User, Zap } from 'lucide-react';
import { jsonrpcClient } from '../jsonrpcClient.js';
import { openDownload, runUpdateCheck } from '../updateCheck.js';
import { errorText, formatTraffic, serviceErrorText } from '../format.js';
import UpdateDialog from '../components/UpdateDialog.jsx';
import AccountCard from '../components/AccountCard.jsx';
import PurchaseCard from '../components/PurchaseCard.jsx';
import ConnectionCard, { ProxyModeCard } from '../components/ConnectionCard.jsx';
import NodePicker from '../components/NodePicker.jsx';
import { inertWhen } from '../components/useDialogFocus.js';
import { connectedNodeFor, forgetConnectedNode, noteVpnStatus, rememberConnectedNode, useConnectedNode } from '../connectedNode.js';

export const POLL_MS = 60000;
const WEBVIEW_URL_KEY = 'app.webview.url';

// Console lines show an address only up to its token.
function withoutToken(url) {
  const at = url.indexOf('token=');
  return at < 0 ? url : url.slice(0, at + 'token='.length);
}

export function purchaseUrl(webviewUrl, jwt) {
  return `${webviewUrl}/packages?token=${jwt}`;
}

export function userCenterUrl(webviewUrl, jwt) {
  return `${webviewUrl}?token=${jwt}`;
}

export default function HomeView({ onLogout, onNavigateToProfile }) {
  const [userInfo, setUserInfo] = useState(null);
  const [currentNode, setCurrentNode] = useState(null);
  // The running tunnel's id as last seen; its node is remembered beyond this view.
  const [connectionId, setConnectionId] = useState(null);
  const remembered = useConnectedNode();
  const [nodeError, setNodeError] = useState('');
  const [isConnected, setIsConnected] = useState(false);
  const [proxyMode, setProxyMode] = useState('smart1');
  const [loading, setLoading] = useState(false);
  const [connectError, setConnectError] = useState('');
  const [availableNodes, setAvailableNodes] = useState([]);
  const [selectedNode, setSelectedNode] = useState(null);
  const [showNodePicker, setShowNodePicker] = useState(false);
  const [nodesLoading, setNodesLoading] = useState(false);
  const [nodesError, setNodesError] = useState('');
  const [webviewUrl, setWebviewUrl] = useState('');
  const [update, setUpdate] = useState(null);
  const busy = useRef(false);

  const fetchUserInfo = useCallback(async () => {
    try {
      setUserInfo(await jsonrpcClient.getUserInfo());
    } catch (error) {
      console.error('获取用户信息失败:', error);
    }
  }, []);

  const fetchNodeInformation = useCallback(async () => {
    setNodeError('');
    try {
      setCurrentNode(await jsonrpcClient.getNodeInformation());
    } catch (error) {
      console.error('获取节点信息失败:', error);
      setNodeError(serviceErrorText(error, '获取节点信息失败'));
    }
  }, []);

  const checkVpnStatus = useCallback(async () => {
    try {
      const status = await jsonrpcClient.vpnStatus();
      const connected = Boolean(status?.connected);
      setIsConnected(connected);
      setConnectionId(status?.connection_id ?? null);
      noteVpnStatus(status);
    } catch (error) {
      console.error('检查VPN状态失败:', error);
    }
  }, []);

  const fetchWebviewUrl = useCallback(async () => {
    try {
      const result = await jsonrpcClient.getAppConfig('webview');
      const configs = Array.isArray(result?.configs) ? result.configs : [];
      const entry = configs.find((c) => c?.config_key === 'app.webview.url');
      if (entry && typeof entry.config_value === 'string' && entry.config_value !== '') {
        setWebviewUrl(entry.config_value);
        window.localStorage.setItem(WEBVIEW_URL_KEY, entry.config_value);
        console.log('WebView URL已保存:', entry.config_value);
      }
    } catch (error) {
      console.error('获取应用配置失败:', error);
      const stored = window.localStorage.getItem(WEBVIEW_URL_KEY);
      if (stored) setWebviewUrl(stored);
    }
  }, []);

  useEffect(() => {
    fetchUserInfo();
    fetchNodeInformation();
    checkVpnStatus();
    runUpdateCheck(setUpdate);
    fetchWebviewUrl();
    const timer = setInterval(() => {
      fetchUserInfo();
      fetchNodeInformation();
      checkVpnStatus();
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [fetchUserInfo, fetchNodeInformation, checkVpnStatus, fetchWebviewUrl]);

  const toggleConnection = async () => {
    if (busy.current) return;
    busy.current = true;
    setLoading(true);
    setConnectError('');
    if (isConnected) {
      try {
        await jsonrpcClient.vpnDisconnect();
        setIsConnected(false);
        forgetConnectedNode();
      } catch (error) {
        setConnectError(`连接失败: ${errorText(error)}`);
      }
    } else {
      setNodeError('');
      const picked = selectedNode;
      const mode = proxyMode;
      try {
        let node;
        if (picked) {
          node = picked;
          console.log('使用已选择的节点:', node.group_name);
        } else {
          node = await jsonrpcClient.getNodeInformation();
          console.log('系统自动分配节点:', node?.group_name);
        }
        setCurrentNode(node);
        const account = await jsonrpcClient.getUserInfo();
        const id = await jsonrpcClient.vpnConnect({
          domain: node.domain,
          port: String(node.port),
          group_name: node.group_name,
          agent_protocol: node.agent_protocol,
          user_token: account?.token,
          smart_mode: mode,
        });
        setIsConnected(true);
        setConnectionId(typeof id === 'string' ? id : null);
        rememberConnectedNode(id, node);
      } catch (error) {
        console.error('获取节点信息失败:', error);
        const mapped = serviceErrorText(error, null);
        if (mapped) {
          setNodeError(mapped);
          setConnectError(mapped);
        } else {
          setNodeError('获取节点信息失败');
          setConnectError(`连接失败: ${errorText(error)}`);
        }
      }
    }
    setLoading(false);
    busy.current = false;
  };

  const fetchAllNodes = async () => {
    setNodesLoading(true);
    setNodesError('');
    try {
      const list = await jsonrpcClient.getAllNodesInformation();
      setAvailableNodes(Array.isArray(list) ? list : []);
    } catch (error) {
      console.error('获取节点列表失败:', error);
      setNodesError(serviceErrorText(error, '获取节点列表失败'));
    } finally {
      setNodesLoading(false);
    }
  };

  const openNodePicker = () => {
    setShowNodePicker(true);
    if (availableNodes.length === 0) fetchAllNodes();
  };

  const selectNode = (node) => {
    setSelectedNode(node);
    console.log('已选择节点:', node?.group_name);
  };

  const openLink = (url, shown, failure) => {
    console.log(shown, withoutToken(url));
    jsonrpcClient.invoke('open_url', { url }).catch((error) => console.error(failure, error));
  };

  const openPurchasePage = () => {
    if (!webviewUrl) {
      console.warn('WebView URL未配置');
      return;
    }
    const jwt = jsonrpcClient.getJwt();
    if (!jwt) {
      console.warn('未找到JWT token');
      return;
    }
    openLink(purchaseUrl(webviewUrl, jwt), '打开购买页面:', '打开购买链接失败:');
  };

  const openUserCenter = () => {
    if (!webviewUrl) {
      onNavigateToProfile();
      return;
    }
    const jwt = jsonrpcClient.getJwt();
    if (!jwt) {
      console.warn('未找到JWT token');
      return;
    }
    openLink(userCenterUrl(webviewUrl, jwt), '打开个人中心:', '打开个人中心失败:');
  };

  // While connected the card and the picker show the node the tunnel uses, not a poll's assignment.
  const shownCurrent = (isConnected && connectedNodeFor(remembered, connectionId)) || currentNode;

  // Beneath an open dialog or sheet nothing takes focus or keys.
  const beneath = inertWhen(Boolean(update) || showNodePicker);

  return (
    <div className="page">
      <header className="page-header" inert={beneath}>
        <div className="header-brand">
          <div className="brand-mark brand-mark-sm">
            <Zap size={16} />
          </div>
          <h1 className="header-title">Tirnel加速器</h1>
        </div>
        <div className="header-actions">
          <button type="button" className="icon-btn" title="个人中心" aria-label="个人中心" onClick={openUserCenter}>
            <User size={20} />
          </button>
          <button type="button" className="icon-btn icon-btn-danger" title="退出登录" aria-label="退出登录" onClick={onLogout}>
            <LogOut size={20} />
          </button>
        </div>
      </header>
      <main className="page-content" inert={beneath}>
        <div className="content-column">
          <AccountCard userInfo={userInfo} formatTraffic={formatTraffic} />
          <PurchaseCard onClick={openPurchasePage} />
          <ConnectionCard
            isConnected={isConnected}
            loading={loading}
            nodeError={nodeError}
            currentNode={shownCurrent}
            selectedNode={selectedNode}
            onConnect={toggleConnection}
            onSelectNode={openNodePicker}
          />
          <ProxyModeCard proxyMode={proxyMode} isConnected={isConnected} setProxyMode={setProxyMode} />
          {connectError && (
            <div className="message-box" role="alert">
              {connectError}
            </div>
          )}
        </div>
      </main>
      <NodePicker
        isOpen={showNodePicker}
        covered={Boolean(update)}
        onClose={() => setShowNodePicker(false)}
        availableNodes={availableNodes}
        selectedNode={selectedNode}
        currentNode={shownCurrent}
        isConnected={isConnected}
        loading={nodesLoading}
        error={nodesError}
        onSelectNode={selectNode}
        onRefresh={fetchAllNodes}
      />
      {update && (
        <UpdateDialog
          {...update}
          onClose={update.forceUpdate ? undefined : () => setUpdate(null)}
          onDownload={() => openDownload(update.downloadUrl)}
        />
      )}
    </div>
  );
}
