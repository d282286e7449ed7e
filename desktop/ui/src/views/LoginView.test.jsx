import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import LoginView, { EMAIL_PATTERN, isValidPasswordLength, loginCheck, registerCheck, sendCodeCheck, captchaSource } from './LoginView.jsx';
import { installShell, loginHandlers, CAPTCHA } from '../test/mockShell.js';

async function renderLogin(overrides = {}) {
  const shell = installShell(loginHandlers(overrides));
  const onLoginSuccess = vi.fn();
  render(<LoginView onLoginSuccess={onLoginSuccess} />);
  await screen.findByAltText('验证码');
  await waitFor(() => expect(screen.getByRole('button', { name: /登录/, pressed: undefined })).toBeEnabled());
  return { shell, onLoginSuccess };
}

const mainButton = () => document.querySelector('button[type="submit"]');

async function fillLogin(user, { email = 'user@example.com', password = 'secret12', captcha = 'ab12' } = {}) {
  if (email) await user.type(screen.getByPlaceholderText('请输入邮箱地址'), email);
  if (password) await user.type(screen.getByPlaceholderText('请输入密码'), password);
  if (captcha) await user.type(screen.getByPlaceholderText('请输入图片验证码'), captcha);
}

describe('e-mail pattern and password length', () => {
  it.each([
    ['user@example.com', true],
    ['first.last-name_1@mail.sub.example.org', true],
    ['a@b.c', false],
    ['user+tag@example.com', false],
    ['user@example', false],
    ['@example.com', false],
    ['用户@example.com', false],
    ['user@example.c0m', false],
  ])('%s matches: %s', (email, ok) => {
    expect(EMAIL_PATTERN.test(email)).toBe(ok);
  });

  it.each([
    ['12345', false],
    ['123456', true],
    ['123456789012', true],
    ['1234567890123', false],
    ['密码密码密码', true],
    ['😀😀😀', true],
    ['😀😀😀😀😀😀😀', false],
  ])('password %s accepted: %s', (password, ok) => {
    expect(isValidPasswordLength(password)).toBe(ok);
  });
});

describe('check orders', () => {
  const good = { email: 'user@example.com', password: 'secret12', captchaCode: 'ab', captcha: CAPTCHA };
  it.each([
    [{ ...good, captchaCode: '', email: 'bad' }, '请填写完整信息'],
    [{ ...good, email: '' }, '请填写完整信息'],
    [{ ...good, email: 'bad', password: '1' }, '请输入正确的邮箱地址'],
    [{ ...good, password: '12345', captcha: null }, '密码长度需为6-12位'],
    [{ ...good, captcha: null }, '请先获取图片验证码'],
    [good, null],
  ])('login %j → %s', (form, expected) => {
    expect(loginCheck(form)).toBe(expected);
  });

  const reg = { email: 'user@example.com', password: 'secret12', confirmPassword: 'secret12', emailCode: '123456', codeSent: true };
  it.each([
    [{ ...reg, emailCode: '', email: 'bad' }, '请填写完整信息'],
    [{ ...reg, confirmPassword: '' }, '请填写完整信息'],
    [{ ...reg, email: 'x@y', password: '1', confirmPassword: '2' }, '请输入正确的邮箱地址'],
    [{ ...reg, password: '1234567890123', confirmPassword: 'x', codeSent: false }, '密码长度需为6-12位'],
    [{ ...reg, confirmPassword: 'secret13', codeSent: false }, '两次输入的密码不一致'],
    [{ ...reg, codeSent: false }, '请先发送邮箱验证码'],
    [reg, null],
  ])('register %j → %s', (form, expected) => {
    expect(registerCheck(form)).toBe(expected);
  });

  it.each([
    [{ email: '', captcha: null, captchaCode: '' }, '请输入邮箱地址'],
    [{ email: 'bad', captcha: null, captchaCode: '' }, '请输入正确的邮箱地址'],
    [{ email: 'user@example.com', captcha: null, captchaCode: '' }, '请先获取图片验证码'],
    [{ email: 'user@example.com', captcha: CAPTCHA, captchaCode: '' }, '请输入图片验证码'],
    [{ email: 'user@example.com', captcha: CAPTCHA, captchaCode: 'x' }, null],
  ])('send code %j → %s', (form, expected) => {
    expect(sendCodeCheck(form)).toBe(expected);
  });

  it.each([
    ['iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
    ['data:image/gif;base64,R0lG', 'data:image/gif;base64,R0lG'],
    ['data:text/html,x', 'data:image/png;base64,data:text/html,x'],
  ])('captcha source of %s', (value, expected) => {
    expect(captchaSource(value)).toBe(expected);
  });
});

describe('LoginView', () => {
  it('at first display fetches the app facts, the update check and two captchas', async () => {
    const { shell } = await renderLogin();
    expect(shell.names().sort()).toEqual(['check_version', 'get_app_info', 'get_verification_code', 'get_verification_code']);
    expect(screen.getByAltText('验证码')).toHaveAttribute('src', `data:image/png;base64,${CAPTCHA.captcha_image}`);
    expect(screen.getByAltText('验证码')).toHaveAttribute('title', '点击图片刷新验证码');
    expect(screen.getByText('点击图片可刷新验证码')).toBeInTheDocument();
    expect(screen.getByText('Tirnel加速器')).toBeInTheDocument();
    expect(screen.getByText('安全连接，智能加速')).toBeInTheDocument();
    const link = screen.getByRole('link', { name: 'help@tirnel.test' });
    expect(link).toHaveAttribute('href', 'mailto:help@tirnel.test');
    expect(link).toHaveAttribute('target', '_blank');
    expect(link.parentElement.textContent).toBe('忘记密码？请联系客服：help@tirnel.test');
  });

  it('without app facts shows the forgotten-password line without an address', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await renderLogin({
      get_app_info: () => {
        throw 'boom';
      },
    });
    expect(screen.getByText('忘记密码？请联系客服：')).toBeInTheDocument();
    expect(screen.queryByRole('link')).toBeNull();
  });

  it('signs in with the captcha id and answer, and hands the token on', async () => {
    const user = userEvent.setup();
    const { shell, onLoginSuccess } = await renderLogin({
      login: { success: true, token: 'jwt-1', user: null, expires_in: 3600 },
    });
    await fillLogin(user);
    await user.click(mainButton());
    await waitFor(() => expect(onLoginSuccess).toHaveBeenCalledWith('jwt-1'));
    expect(shell.calls.find((c) => c.cmd === 'login').args).toEqual({
      params: { email: 'user@example.com', password: 'secret12', captcha_id: 'cap-1', captcha_code: 'ab12' },
    });
    expect(shell.calls.at(-1)).toEqual({ cmd: 'set_jwt_token', args: { token: 'jwt-1' } });
  });

  it.each([
    [{ success: true, token: '', user: null, expires_in: 1 }, '登录失败'],
    [{ success: false, token: 'x', user: null, expires_in: 1 }, '登录失败'],
    [() => Promise.reject('登录失败: RPC error: 验证码错误'), '验证码错误'],
  ])('a login answer %s shows %s and keeps the captcha', async (answer, text) => {
    const user = userEvent.setup();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { shell, onLoginSuccess } = await renderLogin({ login: answer });
    await fillLogin(user);
    await user.click(mainButton());
    expect(await screen.findByRole('alert')).toHaveTextContent(text);
    expect(onLoginSuccess).not.toHaveBeenCalled();
    expect(shell.names().filter((n) => n === 'get_verification_code')).toHaveLength(2);
  });

  it('an empty captcha answer gives 请填写完整信息 before the address is tested, and sends nothing', async () => {
    const user = userEvent.setup();
    const { shell } = await renderLogin();
    await fillLogin(user, { email: 'not-an-address', captcha: '' });
    const before = shell.calls.length;
    await user.click(mainButton());
    expect(screen.getByRole('alert')).toHaveTextContent('请填写完整信息');
    expect(shell.calls.length).toBe(before);
  });

  it('Enter in a field submits; the eye, tab and captcha buttons do not', async () => {
    const user = userEvent.setup();
    const { shell } = await renderLogin({ login: { success: false, user: null, expires_in: 0 } });
    await fillLogin(user);
    await user.click(screen.getByRole('button', { name: '显示密码' }));
    expect(screen.getByPlaceholderText('请输入密码')).toHaveAttribute('type', 'text');
    await user.click(screen.getByRole('button', { name: '隐藏密码' }));
    expect(screen.getByPlaceholderText('请输入密码')).toHaveAttribute('type', 'password');
    expect(shell.names()).not.toContain('login');
    for (const b of document.querySelectorAll('form button:not([type="submit"])')) {
      expect(b).toHaveAttribute('type', 'button');
    }
    await user.type(screen.getByPlaceholderText('请输入图片验证码'), '{Enter}');
    await waitFor(() => expect(shell.names()).toContain('login'));
  });

  it('clicking the captcha fetches a new one; after a failed fetch the empty captcha area fetches again', async () => {
    const user = userEvent.setup();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let n = 0;
    const { shell } = await renderLogin({
      get_verification_code: () => {
        n += 1;
        if (n === 3) throw '获取验证码失败: Network error: refused';
        return { ...CAPTCHA, captcha_id: `cap-${n}`, captcha_image: n >= 4 ? '' : `img${n}` };
      },
    });
    await user.click(screen.getByAltText('验证码'));
    expect(await screen.findByRole('alert')).toHaveTextContent('获取验证码失败: Network error: refused');
    // The old image stays; a click on it tries again.
    await user.click(screen.getByAltText('验证码'));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    // An empty image leaves a refresh area in its place.
    expect(screen.queryByAltText('验证码')).toBeNull();
    await user.click(screen.getByRole('button', { name: '刷新验证码' }));
    await waitFor(() => expect(shell.names().filter((x) => x === 'get_verification_code')).toHaveLength(5));
  });

  it('the tab reset clears the captcha answer, e-mail code, sent flag and error, keeps the rest, and fetches a captcha', async () => {
    const user = userEvent.setup();
    const { shell } = await renderLogin({ send_email_verification: { success: true, message: 'ok', expires_in: 300 } });
    await user.click(screen.getByRole('tab', { name: '注册' }));
    await user.type(screen.getByPlaceholderText('请输入邮箱地址'), 'user@example.com');
    await user.type(screen.getByPlaceholderText('请输入密码'), 'secret12');
    await user.type(screen.getByPlaceholderText('请再次输入密码'), 'secret12');
    await user.type(screen.getByPlaceholderText('请输入图片验证码'), 'ab12');
    await user.click(screen.getByRole('button', { name: '发送验证码' }));
    await screen.findByText('验证码已发送到您的邮箱，请查收');
    expect(screen.getByRole('button', { name: '已发送' })).toBeDisabled();
    await user.type(screen.getByPlaceholderText('请输入邮箱验证码'), '654321');

    const fetchesBefore = shell.names().filter((x) => x === 'get_verification_code').length;
    await user.click(screen.getByRole('tab', { name: '登录' }));
    await user.click(screen.getByRole('tab', { name: '登录' }));
    await user.click(screen.getByRole('tab', { name: '注册' }));
    await waitFor(() => expect(screen.getByRole('button', { name: '发送验证码' })).toBeDisabled());
    expect(shell.names().filter((x) => x === 'get_verification_code').length).toBeGreaterThanOrEqual(fetchesBefore + 2);
    expect(screen.getByPlaceholderText('请输入图片验证码')).toHaveValue('');
    expect(screen.getByPlaceholderText('请输入邮箱验证码')).toHaveValue('');
    expect(screen.getByPlaceholderText('请输入邮箱验证码')).toBeDisabled();
    expect(screen.queryByText('验证码已发送到您的邮箱，请查收')).toBeNull();
    expect(screen.getByPlaceholderText('请输入邮箱地址')).toHaveValue('user@example.com');
    expect(screen.getByPlaceholderText('请输入密码')).toHaveValue('secret12');
    expect(screen.getByPlaceholderText('请再次输入密码')).toHaveValue('secret12');
    await user.type(screen.getByPlaceholderText('请输入图片验证码'), 'x');
    expect(screen.getByRole('button', { name: '发送验证码' })).toBeEnabled();
  });

  it('registers with the e-mail code; no invite_code key when empty, the key when given', async () => {
    const user = userEvent.setup();
    const { shell, onLoginSuccess } = await renderLogin({
      send_email_verification: { success: true, message: '', expires_in: 300 },
      register: { success: true, message: '注册成功', token: 'jwt-r', user: null, expires_in: 3600 },
    });
    await user.click(screen.getByRole('tab', { name: '注册' }));
    expect(screen.getByText('（可选）')).toBeInTheDocument();
    expect(screen.getByLabelText(/邀请码/).closest('.field').querySelector('label').textContent).toBe('邀请码 （可选）');
    await user.type(screen.getByPlaceholderText('请输入邮箱地址'), 'user@example.com');
    await user.type(screen.getByPlaceholderText('请输入密码'), 'secret12');
    await user.type(screen.getByPlaceholderText('请再次输入密码'), 'secret12');
    await user.type(screen.getByPlaceholderText('请输入图片验证码'), 'ab12');
    await user.click(screen.getByRole('button', { name: '发送验证码' }));
    await screen.findByText('验证码已发送到您的邮箱，请查收');
    expect(shell.calls.find((c) => c.cmd === 'send_email_verification').args).toEqual({
      params: { email: 'user@example.com', captcha_id: 'cap-1', captcha_code: 'ab12' },
    });
    await user.type(screen.getByPlaceholderText('请输入邮箱验证码'), '654321');
    await user.click(mainButton());
    await waitFor(() => expect(onLoginSuccess).toHaveBeenCalledWith('jwt-r'));
    const reg = shell.calls.find((c) => c.cmd === 'register').args.params;
    expect(reg).toEqual({ email: 'user@example.com', password: 'secret12', verify_code: '654321' });
    expect('invite_code' in reg).toBe(false);
  });

  it('sends the invite code when it is given, and shows the message of a refused registration', async () => {
    const user = userEvent.setup();
    const { shell, onLoginSuccess } = await renderLogin({
      send_email_verification: { success: true, message: '', expires_in: 300 },
      register: { success: false, message: '邮箱已被注册', token: null, user: null, expires_in: 0 },
    });
    await user.click(screen.getByRole('tab', { name: '注册' }));
    await user.type(screen.getByPlaceholderText('请输入邮箱地址'), 'user@example.com');
    await user.type(screen.getByPlaceholderText('请输入密码'), 'secret12');
    await user.type(screen.getByPlaceholderText('请再次输入密码'), 'secret12');
    await user.type(screen.getByPlaceholderText('请输入邀请码（可选）'), 'INV9');
    await user.type(screen.getByPlaceholderText('请输入图片验证码'), 'ab12');
    await user.click(screen.getByRole('button', { name: '发送验证码' }));
    await screen.findByText('验证码已发送到您的邮箱，请查收');
    await user.type(screen.getByPlaceholderText('请输入邮箱验证码'), '1');
    await user.click(mainButton());
    expect(await screen.findByRole('alert')).toHaveTextContent('邮箱已被注册');
    expect(shell.calls.find((c) => c.cmd === 'register').args.params.invite_code).toBe('INV9');
    expect(onLoginSuccess).not.toHaveBeenCalled();
  });

  it.each([
    [{ success: false, message: '', expires_in: 0 }, '发送邮箱验证码失败'],
    [{ success: false, message: '图片验证码错误', expires_in: 0 }, '图片验证码错误'],
    [() => Promise.reject('发送邮箱验证码失败: RPC error: 发送过于频繁'), '发送过于频繁'],
  ])('a send answer %s shows %s', async (answer, text) => {
    const user = userEvent.setup();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await renderLogin({ send_email_verification: answer });
    await user.click(screen.getByRole('tab', { name: '注册' }));
    await user.type(screen.getByPlaceholderText('请输入邮箱地址'), 'user@example.com');
    await user.type(screen.getByPlaceholderText('请输入图片验证码'), 'ab12');
    await user.click(screen.getByRole('button', { name: '发送验证码' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(text);
    expect(screen.getByRole('button', { name: '发送验证码' })).toBeEnabled();
  });
});

describe('LoginView timers', () => {
  it('fetches a new captcha 1 s after a code was sent, busy meanwhile', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
      const { shell } = await renderLogin({ send_email_verification: { success: true, message: '', expires_in: 300 } });
      await user.click(screen.getByRole('tab', { name: '注册' }));
      await user.type(screen.getByPlaceholderText('请输入邮箱地址'), 'user@example.com');
      await user.type(screen.getByPlaceholderText('请输入图片验证码'), 'ab12');
      const count = () => shell.names().filter((x) => x === 'get_verification_code').length;
      await waitFor(() => expect(screen.getByRole('button', { name: '发送验证码' })).toBeEnabled());
      vi.useFakeTimers();
      fireEvent.click(screen.getByRole('button', { name: '发送验证码' }));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(screen.getByText('验证码已发送到您的邮箱，请查收')).toBeInTheDocument();
      const sentAt = count();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(999);
      });
      expect(count()).toBe(sentAt);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1);
      });
      expect(count()).toBe(sentAt + 1);
    } finally {
      vi.useRealTimers();
    }
  });
});
