// The client's version text, shared with the native build: CMake passes its own value in
// TIRNEL_APP_VERSION, so `get_app_info` and the update check report the same text.
export const DEFAULT_APP_VERSION = '0.0.1';

export function appVersion(env = process.env) {
  const v = env.TIRNEL_APP_VERSION;
  return v && v.trim() !== '' ? v.trim() : DEFAULT_APP_VERSION;
}
