import { vi } from 'vitest';

// A recording stand-in for the shell's command bridge: each command answers from `handlers`
// (a value, or a function of the arguments that returns a value or throws/rejects).
export function installShell(handlers = {}) {
  const calls = [];
  const invoke = vi.fn(async (cmd, args) => {
    calls.push({ cmd, args: structuredClone(args) });
    const h = handlers[cmd];
    if (h === undefined) throw `Command ${cmd} not found`;
    const value = typeof h === 'function' ? await h(args) : h;
    return typeof value === 'string' ? value : JSON.stringify(value);
  });
  window.__TIRNEL__ = { invoke };
  return { calls, invoke, handlers, names: () => calls.map((c) => c.cmd) };
}

export const CAPTCHA = { captcha_id: 'cap-1', captcha_image: 'iVBORw0KGgo=', expires_in: 300 };
export const APP_INFO = {
  app_name: 'Tirnel加速器',
  app_version: '0.0.1',
  customer_service_email: 'help@tirnel.test',
  customer_service_url: 'https://help.tirnel.test/',
};
export const NO_UPDATE = {
  current_version: '0.0.1',
  download_url: '',
  enable_purchase: true,
  force_update: false,
  latest_version: '0.0.1',
  min_version: '0.0.1',
  needs_update: false,
  platform: 'windows',
  release_notes: '',
  update_message: '',
};

export function loginHandlers(overrides = {}) {
  return {
    get_app_info: APP_INFO,
    get_verification_code: CAPTCHA,
    check_version: NO_UPDATE,
    set_jwt_token: 'JWT token set',
    cleanup_on_exit: '清理完成',
    ...overrides,
  };
}
