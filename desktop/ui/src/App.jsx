import { useCallback, useEffect, useState } from 'react';
import { jsonrpcClient } from './jsonrpcClient.js';
import LoginView from './views/LoginView.jsx';
import HomeView from './views/HomeView.jsx';
import ProfileView from './views/ProfileView.jsx';

export default function App() {
  const [view, setView] = useState('login');

  const logout = useCallback(async () => {
    await jsonrpcClient.clearJwt();
    setView('login');
  }, []);

  useEffect(() => {
    (async () => {
      try {
        if (window.localStorage.getItem('jwt')) {
          await jsonrpcClient.syncJwtToBackend();
          setView('home');
        }
      } catch (error) {
        console.error('恢复登录状态失败:', error);
      }
    })();
  }, []);

  useEffect(() => {
    const onUnauthorized = () => {
      logout();
    };
    const cleanup = () => {
      jsonrpcClient.cleanupOnExit().catch((error) => console.error('清理过程中出错:', error));
    };
    const onBeforeUnload = (event) => {
      event.preventDefault();
      event.returnValue = '';
      cleanup();
    };
    window.addEventListener('unauthorized', onUnauthorized);
    window.addEventListener('beforeunload', onBeforeUnload);
    window.addEventListener('unload', cleanup);
    return () => {
      window.removeEventListener('unauthorized', onUnauthorized);
      window.removeEventListener('beforeunload', onBeforeUnload);
      window.removeEventListener('unload', cleanup);
    };
  }, [logout]);

  let shown;
  if (view === 'home') {
    shown = <HomeView onLogout={logout} onNavigateToProfile={() => setView('profile')} />;
  } else if (view === 'profile') {
    shown = <ProfileView onBack={() => setView('home')} onLogout={logout} />;
  } else {
    shown = <LoginView onLoginSuccess={() => setView('home')} />;
  }
  return <div className="App">{shown}</div>;
}
