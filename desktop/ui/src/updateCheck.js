import { useCallback, useEffect, useState } from 'react';
import { jsonrpcClient } from './jsonrpcClient.js';
import { VERSION } from './version.js';

export function detectPlatform(userAgent = navigator.userAgent) {
  const ua = String(userAgent ?? '').toLowerCase();
  if (ua.includes('win')) return 'windows';
  if (ua.includes('mac')) return 'macos';
  if (ua.includes('android')) return 'android';
  if (ua.includes('iphone') || ua.includes('ipad')) return 'ios';
  return 'windows';
}

// Asks the service once; `show` receives the dialog's values when an update is offered or forced.
export async function runUpdateCheck(show) {
  try {
    const result = await jsonrpcClient.checkVersion({
      platform: detectPlatform(),
      current_version: VERSION,
    });
    if (result?.needs_update || result?.force_update) {
      show({
        forceUpdate: Boolean(result.force_update),
        updateMessage: result.update_message ?? '',
        downloadUrl: result.download_url ?? '',
        releaseNotes: result.release_notes ?? '',
        latestVersion: result.latest_version ?? '',
      });
    }
  } catch (error) {
    console.error('检查版本更新失败:', error);
  }
}

export function openDownload(downloadUrl) {
  if (!downloadUrl) return;
  jsonrpcClient
    .invoke('open_url', { url: downloadUrl })
    .then(() => console.log('已打开下载链接'))
    .catch((error) => console.error('打开下载链接失败:', error));
}

// The update check of a view: runs once when the view is shown and keeps the dialog's state.
export function useUpdateCheck() {
  const [update, setUpdate] = useState(null);
  useEffect(() => {
    runUpdateCheck(setUpdate);
  }, []);
  const close = useCallback(() => setUpdate(null), []);
  return [update, close];
}
