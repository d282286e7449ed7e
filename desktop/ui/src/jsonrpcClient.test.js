import { describe, expect, it, vi } from 'vitest';
import { JsonRpcClient, extractErrorText, isUnauthorizedError } from './jsonrpcClient.js';
import { installShell } from './test/mockShell.js';

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

describe('unauthorized chain', () => {
  it('removes the stored token before set_jwt_token(null) settles, then raises the event, then rethrows the same value', async () => {
    const order = [];
    const clearAnswer = deferred();
    const failure = '获取用户信息失败: UNAUTHORIZED';
    installShell({
      get_user_info: () => {
        throw failure;
      },
      set_jwt_token: async (args) => {
        order.push(`set_jwt_token:${args.token}:stored=${window.localStorage.getItem('jwt')}`);
        await clearAnswer.promise;
        order.push('set_jwt_token settled');
        return 'JWT token set';
      },
    });
    window.localStorage.setItem('jwt', 'tok-A');
    const client = new JsonRpcClient();
    window.addEventListener('unauthorized', () => order.push('event'), { once: true });
    vi.spyOn(console, 'error').mockImplementation(() => {});

    const pending = client.getUserInfo();
    await vi.waitFor(() => expect(order).toContain('set_jwt_token:null:stored=null'));
    expect(order).not.toContain('event');
    clearAnswer.resolve();
    let caught;
    try {
      await pending;
    } catch (e) {
      caught = e;
    }
    expect(caught).toBe(failure);
    expect(order).toEqual(['set_jwt_token:null:stored=null', 'set_jwt_token settled', 'event']);
    expect(client.getJwt()).toBeNull();
  });

  it.each([
    ['获取用户信息失败: UNAUTHORIZED', true],
    ['RPC error: unauthorized', true],
    ['RPC error: authorization header required', true],
    ['RPC error: Unauthorized', false],
    ['RPC error: Authorization header required', false],
    [new Error('UNAUTHORIZED'), false],
    [{ message: 'UNAUTHORIZED' }, false],
    [null, false],
  ])('%s counts as unauthorized: %s', async (error, expected) => {
    expect(isUnauthorizedError(error)).toBe(expected);
    const shell = installShell({
      get_user_info: () => {
        throw error;
      },
      set_jwt_token: 'JWT token set',
    });
    window.localStorage.setItem('jwt', 'tok-A');
    const client = new JsonRpcClient();
    const seen = vi.fn();
    window.addEventListener('unauthorized', seen, { once: true });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(client.getUserInfo()).rejects.toBe(error);
    window.removeEventListener('unauthorized', seen);
    expect(seen).toHaveBeenCalledTimes(expected ? 1 : 0);
    expect(window.localStorage.getItem('jwt')).toBe(expected ? null : 'tok-A');
    expect(shell.names().includes('set_jwt_token')).toBe(expected);
  });

  it.each(['vpnConnect', 'vpnDisconnect', 'vpnStatus', 'cleanupOnExit'])(
    '%s passes an unauthorized error on without clearing the token',
    async (op) => {
      installShell({
        vpn_connect: () => {
          throw 'UNAUTHORIZED';
        },
        vpn_disconnect: () => {
          throw 'UNAUTHORIZED';
        },
        vpn_status: () => {
          throw 'UNAUTHORIZED';
        },
        cleanup_on_exit: () => {
          throw 'UNAUTHORIZED';
        },
      });
      window.localStorage.setItem('jwt', 'tok-A');
      const client = new JsonRpcClient();
      const seen = vi.fn();
      window.addEventListener('unauthorized', seen);
      vi.spyOn(console, 'error').mockImplementation(() => {});
      await expect(client[op]({})).rejects.toBe('UNAUTHORIZED');
      window.removeEventListener('unauthorized', seen);
      expect(seen).not.toHaveBeenCalled();
      expect(client.getJwt()).toBe('tok-A');
    },
  );
});

describe('invoke', () => {
  it('adds jwtToken only to get_user_info and get_node_information, and only with a token held', async () => {
    const shell = installShell({
      get_user_info: {},
      get_node_information: {},
      get_all_nodes_information: [],
      get_app_config: { configs: [] },
    });
    const anonymous = new JsonRpcClient();
    expect(anonymous.getJwt()).toBeNull();
    await anonymous.getUserInfo();
    window.localStorage.setItem('jwt', 'tok-B');
    const signedIn = new JsonRpcClient();
    await signedIn.getUserInfo();
    await signedIn.getNodeInformation();
    await signedIn.getAllNodesInformation();
    await signedIn.getAppConfig('webview');
    await signedIn.getAppConfig();
    expect(shell.calls).toEqual([
      { cmd: 'get_user_info', args: {} },
      { cmd: 'get_user_info', args: { jwtToken: 'tok-B' } },
      { cmd: 'get_node_information', args: { jwtToken: 'tok-B' } },
      { cmd: 'get_all_nodes_information', args: {} },
      { cmd: 'get_app_config', args: { category: 'webview' } },
      { cmd: 'get_app_config', args: {} },
    ]);
  });

  it('parses JSON results but hands open_url and the connection texts on as they came', async () => {
    installShell({
      open_url: 'URL opened',
      get_app_info: { app_version: '0.0.1' },
      vpn_connect: '3f2b1c9e-0d4a-4b6f-8e21-9a7c5d3e1f00',
      vpn_disconnect: '已断开连接',
      cleanup_on_exit: '清理完成',
      vpn_status: { connected: false, connection_id: null },
    });
    const client = new JsonRpcClient();
    await expect(client.invoke('open_url', { url: 'https://x.test/' })).resolves.toBe('URL opened');
    await expect(client.getAppInfo()).resolves.toEqual({ app_version: '0.0.1' });
    await expect(client.vpnConnect({})).resolves.toBe('3f2b1c9e-0d4a-4b6f-8e21-9a7c5d3e1f00');
    await expect(client.vpnDisconnect()).resolves.toBe('已断开连接');
    await expect(client.cleanupOnExit()).resolves.toBe('清理完成');
    await expect(client.vpnStatus()).resolves.toEqual({ connected: false, connection_id: null });
  });

  it('fails with the parse error on a non-JSON answer, which never counts as unauthorized', async () => {
    installShell({ get_app_info: 'UNAUTHORIZED but not JSON' });
    window.localStorage.setItem('jwt', 'tok-A');
    const client = new JsonRpcClient();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(client.getAppInfo()).rejects.toBeInstanceOf(SyntaxError);
    expect(client.getJwt()).toBe('tok-A');
  });

  it('rejects a captcha answer that lacks captcha_image or captcha_id', async () => {
    const shell = installShell({ get_verification_code: { captcha_id: 'c', expires_in: 1 } });
    const client = new JsonRpcClient();
    await expect(client.getVerificationCode()).rejects.toThrow('验证码数据格式错误');
    shell.handlers.get_verification_code = { captcha_image: '', expires_in: 1 };
    await expect(client.getVerificationCode()).rejects.toThrow('验证码数据格式错误');
    shell.handlers.get_verification_code = { captcha_id: null, captcha_image: null };
    await expect(client.getVerificationCode()).resolves.toEqual({ captcha_id: null, captcha_image: null });
  });
});

describe('token operations', () => {
  it.each([
    [{ success: true, token: 'new-tok', user: null, expires_in: 3600 }, 'new-tok'],
    [{ success: true, token: '', user: null, expires_in: 3600 }, 'old-tok'],
    [{ success: true, token: null, user: null, expires_in: 3600 }, 'old-tok'],
    [{ success: false, user: null, expires_in: 0 }, 'old-tok'],
  ])('login result %j leaves the token %s', async (result, expected) => {
    const shell = installShell({ login: result, register: { ...result, message: '' }, set_jwt_token: 'JWT token set' });
    window.localStorage.setItem('jwt', 'old-tok');
    for (const op of ['login', 'register']) {
      const client = new JsonRpcClient();
      await client[op]({ email: 'a@b.cd' });
      expect(client.getJwt()).toBe(expected);
      expect(window.localStorage.getItem('jwt')).toBe(expected);
      window.localStorage.setItem('jwt', 'old-tok');
    }
    const sets = shell.calls.filter((c) => c.cmd === 'set_jwt_token');
    expect(sets).toEqual(expected === 'new-tok' ? [{ cmd: 'set_jwt_token', args: { token: 'new-tok' } }, { cmd: 'set_jwt_token', args: { token: 'new-tok' } }] : []);
  });

  it('setJwt has finished before login returns', async () => {
    let synced = false;
    installShell({
      login: { success: true, token: 't', user: null, expires_in: 1 },
      set_jwt_token: async () => {
        await new Promise((r) => setTimeout(r, 5));
        synced = true;
        return 'JWT token set';
      },
    });
    await new JsonRpcClient().login({});
    expect(synced).toBe(true);
  });

  it('writes local storage first and only logs a failing set_jwt_token', async () => {
    const shell = installShell({
      set_jwt_token: () => {
        throw 'invalid args `token` for command `set_jwt_token`: boom';
      },
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const client = new JsonRpcClient();
    await client.setJwt('tok-C');
    expect(window.localStorage.getItem('jwt')).toBe('tok-C');
    await client.syncJwtToBackend();
    await client.clearJwt();
    expect(window.localStorage.getItem('jwt')).toBeNull();
    await client.syncJwtToBackend();
    expect(shell.calls.map((c) => c.args.token)).toEqual(['tok-C', 'tok-C', null]);
    expect(errors.mock.calls.map((c) => c[0])).toEqual([
      'Failed to sync JWT to backend:',
      'Failed to sync JWT to backend:',
      'Failed to clear JWT from backend:',
    ]);
  });
});

describe('extractErrorText', () => {
  it.each([
    ['登录失败: RPC error: 验证码错误', '验证码错误'],
    ['登录失败: RPC error: 账号不存在\nsecond line', '账号不存在'],
    ['a RPC error: x RPC error: y', 'x RPC error: y'],
    ['登录失败: RPC error: ', '登录失败: RPC error: '],
    ['Error { code: 1, message: "邮箱已注册" }', '邮箱已注册'],
    ['message: ""', 'message: ""'],
    ['message:"no blank"', 'message:"no blank"'],
    ['RPC error: first message: "second"', 'first message: "second"'],
    [new Error('验证码数据格式错误'), '验证码数据格式错误'],
    [{ message: 'RPC error: 从对象' }, '从对象'],
    [{ message: 42 }, '操作失败'],
    ['', '操作失败'],
    [null, '操作失败'],
    [undefined, '操作失败'],
    [42, '操作失败'],
    ['网络错误', '网络错误'],
  ])('%j gives %j', (error, expected) => {
    expect(extractErrorText(error)).toBe(expected);
  });
});

describe('singleton', () => {
  it('getInstance returns one object', () => {
    expect(JsonRpcClient.getInstance()).toBe(JsonRpcClient.getInstance());
  });
});
