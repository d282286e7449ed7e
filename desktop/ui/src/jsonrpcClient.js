import { bridgeInvoke } from './bridge.js';

const JWT_KEY = 'jwt';
const TOKEN_COMMANDS = new Set(['get_node_information', 'get_user_info']);
const PLAIN_TEXT_COMMANDS = new Set(['open_url']);
const UNAUTHORIZED_MARKS = ['UNAUTHORIZED', 'unauthorized', 'authorization header required'];

export function isUnauthorizedError(error) {
  return typeof error === 'string' && UNAUTHORIZED_MARKS.some((mark) => error.includes(mark));
}

function readStoredJwt() {
  try {
    return window.localStorage.getItem(JWT_KEY);
  } catch {
    return null;
  }
}

// The page's one way to the native commands: holds the sign-in token, parses JSON results and
// turns a rejected token into the window event "unauthorized".
export class JsonRpcClient {
  static #instance = null;

  static getInstance() {
    if (!JsonRpcClient.#instance) JsonRpcClient.#instance = new JsonRpcClient();
    return JsonRpcClient.#instance;
  }

  constructor() {
    this.jwt = readStoredJwt();
  }

  async setJwt(token) {
    this.jwt = token;
    window.localStorage.setItem(JWT_KEY, token);
    try {
      await bridgeInvoke('set_jwt_token', { token });
    } catch (error) {
      console.error('Failed to sync JWT to backend:', error);
    }
  }

  async clearJwt() {
    this.jwt = null;
    window.localStorage.removeItem(JWT_KEY);
    try {
      await bridgeInvoke('set_jwt_token', { token: null });
    } catch (error) {
      console.error('Failed to clear JWT from backend:', error);
    }
  }

  async syncJwtToBackend() {
    if (!this.jwt) return;
    try {
      await bridgeInvoke('set_jwt_token', { token: this.jwt });
    } catch (error) {
      console.error('Failed to sync JWT to backend:', error);
    }
  }

  getJwt() {
    return this.jwt;
  }

  isLoggedIn() {
    return Boolean(this.jwt);
  }

  async invoke(command, args = {}) {
    const sent = { ...(args ?? {}) };
    if (this.jwt && TOKEN_COMMANDS.has(command)) sent.jwtToken = this.jwt;
    try {
      const text = await bridgeInvoke(command, sent);
      return PLAIN_TEXT_COMMANDS.has(command) ? text : JSON.parse(text);
    } catch (error) {
      console.error(`JSON-RPC调用失败: ${command}`, error);
      if (isUnauthorizedError(error)) {
        await this.clearJwt();
        window.dispatchEvent(new Event('unauthorized'));
      }
      throw error;
    }
  }

  async getVerificationCode() {
    const result = await this.invoke('get_verification_code', {});
    if (!result || typeof result !== 'object' || !('captcha_id' in result) || !('captcha_image' in result)) {
      throw new Error('验证码数据格式错误');
    }
    return result;
  }

  sendEmailVerification(params) {
    return this.invoke('send_email_verification', { params });
  }

  async login(params) {
    const result = await this.invoke('login', { params });
    await this.#keepToken(result);
    return result;
  }

  async register(params) {
    const result = await this.invoke('register', { params });
    await this.#keepToken(result);
    return result;
  }

  async #keepToken(result) {
    if (result && typeof result.token === 'string' && result.token !== '') {
      await this.setJwt(result.token);
    }
  }

  getNodeInformation(area) {
    return this.invoke('get_node_information', { area });
  }

  getAllNodesInformation(area) {
    return this.invoke('get_all_nodes_information', { area });
  }

  getUserInfo() {
    return this.invoke('get_user_info', {});
  }

  getAppInfo() {
    return this.invoke('get_app_info', {});
  }

  async vpnConnect(params) {
    try {
      return await bridgeInvoke('vpn_connect', { params });
    } catch (error) {
      console.error('VPN连接失败:', error);
      throw error;
    }
  }

  async vpnDisconnect() {
    try {
      return await bridgeInvoke('vpn_disconnect', {});
    } catch (error) {
      console.error('VPN断开连接失败:', error);
      throw error;
    }
  }

  async vpnStatus() {
    try {
      return JSON.parse(await bridgeInvoke('vpn_status', {}));
    } catch (error) {
      console.error('获取VPN状态失败:', error);
      throw error;
    }
  }

  async cleanupOnExit() {
    try {
      return await bridgeInvoke('cleanup_on_exit', {});
    } catch (error) {
      console.error('应用清理失败:', error);
      throw error;
    }
  }

  checkVersion(params) {
    return this.invoke('check_version', { params });
  }

  getAppConfig(category) {
    return this.invoke('get_app_config', { category });
  }
}

export const jsonrpcClient = JsonRpcClient.getInstance();

// The one line a form shows for a failed call.
export function extractErrorText(error) {
  let text;
  if (typeof error === 'string') text = error;
  else if (error && typeof error === 'object' && typeof error.message === 'string') text = error.message;
  else return '操作失败';

  const rpc = /RPC error: (.+)/.exec(text);
  if (rpc && rpc[1]) return rpc[1];
  const quoted = /message: "([^"]+)"/.exec(text);
  if (quoted) return quoted[1];
  return text || '操作失败';
}
