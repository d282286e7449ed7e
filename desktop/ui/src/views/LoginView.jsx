import { useCallback, useEffect, useState } from 'react';
import { ArrowRight, Eye, EyeOff, Lock, Mail, RefreshCw, Shield, User } from 'lucide-react';
import { extractErrorText, jsonrpcClient } from '../jsonrpcClient.js';
import { openDownload, useUpdateCheck } from '../updateCheck.js';
import UpdateDialog from '../components/UpdateDialog.jsx';
import { inertWhen } from '../components/useDialogFocus.js';

export const EMAIL_PATTERN = /^[\w.-]+@[\w.-]+\.[a-zA-Z]{2,}$/;

export function isValidEmail(email) {
  return EMAIL_PATTERN.test(email);
}

// UTF-16 code units, as the service counts them.
export function isValidPasswordLength(password) {
  return password.length >= 6 && password.length <= 12;
}

export function captchaSource(image) {
  return image.startsWith('data:image/') ? image : `data:image/png;base64,${image}`;
}

// First failed check wins; null when the form may be sent.
export function loginCheck({ email, password, captchaCode, captcha }) {
  if (!email || !password || !captchaCode) return '请填写完整信息';
  if (!isValidEmail(email)) return '请输入正确的邮箱地址';
  if (!isValidPasswordLength(password)) return '密码长度需为6-12位';
  if (!captcha) return '请先获取图片验证码';
  return null;
}

export function registerCheck({ email, password, confirmPassword, emailCode, codeSent }) {
  if (!email || !password || !confirmPassword || !emailCode) return '请填写完整信息';
  if (!isValidEmail(email)) return '请输入正确的邮箱地址';
  if (!isValidPasswordLength(password)) return '密码长度需为6-12位';
  if (password !== confirmPassword) return '两次输入的密码不一致';
  if (!codeSent) return '请先发送邮箱验证码';
  return null;
}

export function sendCodeCheck({ email, captcha, captchaCode }) {
  if (!email) return '请输入邮箱地址';
  if (!isValidEmail(email)) return '请输入正确的邮箱地址';
  if (!captcha) return '请先获取图片验证码';
  if (!captchaCode) return '请输入图片验证码';
  return null;
}

function Field({ id, label, icon: Icon, children, trailing }) {
  return (
    <div className="field">
      <label className="field-label" htmlFor={id}>
        {label}
      </label>
      <div className="field-control">
        {Icon && <Icon size={14} className="field-icon" aria-hidden="true" />}
        {children}
        {trailing}
      </div>
    </div>
  );
}

function PasswordToggle({ shown, onToggle, label }) {
  return (
    <button type="button" className="eye-btn" aria-label={label} onClick={onToggle}>
      {shown ? <EyeOff size={14} /> : <Eye size={14} />}
    </button>
  );
}

export default function LoginView({ onLoginSuccess }) {
  const [tab, setTab] = useState('login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirmPassword, setConfirmPassword] = useState('');
  const [inviteCode, setInviteCode] = useState('');
  const [captchaCode, setCaptchaCode] = useState('');
  const [emailCode, setEmailCode] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [showConfirm, setShowConfirm] = useState(false);
  const [captcha, setCaptcha] = useState(null);
  const [appInfo, setAppInfo] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [codeSent, setCodeSent] = useState(false);
  const [update, closeUpdate] = useUpdateCheck();

  const fetchCaptcha = useCallback(async () => {
    setBusy(true);
    setError('');
    try {
      setCaptcha(await jsonrpcClient.getVerificationCode());
    } catch (err) {
      setError(extractErrorText(err));
    } finally {
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    jsonrpcClient
      .getAppInfo()
      .then(setAppInfo)
      .catch((err) => console.error('获取应用信息失败:', err));
    fetchCaptcha();
  }, [fetchCaptcha]);

  // Tab reset: also runs at first display, hence the second captcha request then.
  useEffect(() => {
    setCaptchaCode('');
    setEmailCode('');
    setCodeSent(false);
    setError('');
    fetchCaptcha();
  }, [tab, fetchCaptcha]);

  const sendEmailCode = async () => {
    const problem = sendCodeCheck({ email, captcha, captchaCode });
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError('');
    try {
      const result = await jsonrpcClient.sendEmailVerification({
        email,
        captcha_id: captcha.captcha_id,
        captcha_code: captchaCode,
      });
      if (result?.success) {
        setCodeSent(true);
        setError('');
        // The answered captcha is spent.
        setTimeout(fetchCaptcha, 1000);
      } else {
        setError(result?.message || '发送邮箱验证码失败');
      }
    } catch (err) {
      setError(extractErrorText(err));
    } finally {
      setBusy(false);
    }
  };

  const login = async () => {
    const problem = loginCheck({ email, password, captchaCode, captcha });
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError('');
    try {
      const result = await jsonrpcClient.login({
        email,
        password,
        captcha_id: captcha.captcha_id,
        captcha_code: captchaCode,
      });
      if (result?.success && result.token) onLoginSuccess(result.token);
      else setError('登录失败');
    } catch (err) {
      setError(extractErrorText(err));
    } finally {
      setBusy(false);
    }
  };

  const register = async () => {
    const problem = registerCheck({ email, password, confirmPassword, emailCode, codeSent });
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError('');
    try {
      const params = { email, password, verify_code: emailCode };
      if (inviteCode) params.invite_code = inviteCode;
      const result = await jsonrpcClient.register(params);
      if (result?.success && result.token) onLoginSuccess(result.token);
      else setError(result?.message || '注册失败');
    } catch (err) {
      setError(extractErrorText(err));
    } finally {
      setBusy(false);
    }
  };

  const onSubmit = (event) => {
    event.preventDefault();
    if (busy) return;
    if (tab === 'login') login();
    else register();
  };

  const canSend = !busy && email !== '' && captchaCode !== '' && captcha !== null && !codeSent;
  const captchaImage = captcha?.captcha_image ?? '';
  const serviceEmail = appInfo?.customer_service_email ?? '';

  return (
    <div className="login-page">
      <div className="login-column" inert={inertWhen(Boolean(update))}>
        <div className="login-head">
          <div className="brand-mark brand-mark-lg">
            <Shield size={24} />
          </div>
          <h1 className="login-title">Tirnel加速器</h1>
          <p className="login-subtitle">安全连接，智能加速</p>
        </div>

        <div className="login-card">
          <div className="tab-switch" role="tablist">
            {[
              ['login', '登录'],
              ['register', '注册'],
            ].map(([key, label]) => (
              <button
                key={key}
                type="button"
                role="tab"
                aria-selected={tab === key}
                className={`tab-btn ${tab === key ? 'is-active' : ''}`}
                onClick={() => setTab(key)}
              >
                {label}
              </button>
            ))}
          </div>

          {error && (
            <div className="form-error" role="alert">
              {error}
            </div>
          )}

          <form className="login-form" onSubmit={onSubmit} noValidate>
            <Field id="email" label="邮箱地址" icon={Mail}>
              <input
                id="email"
                type="email"
                className="input has-icon"
                placeholder="请输入邮箱地址"
                autoComplete="email"
                value={email}
                onChange={(e) => setEmail(e.target.value)}
              />
            </Field>

            <Field
              id="password"
              label="密码"
              icon={Lock}
              trailing={
                <PasswordToggle
                  shown={showPassword}
                  onToggle={() => setShowPassword((v) => !v)}
                  label={showPassword ? '隐藏密码' : '显示密码'}
                />
              }
            >
              <input
                id="password"
                type={showPassword ? 'text' : 'password'}
                className="input has-icon has-eye"
                placeholder="请输入密码"
                autoComplete={tab === 'login' ? 'current-password' : 'new-password'}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
            </Field>

            {tab === 'register' && (
              <>
                <Field
                  id="confirm-password"
                  label="确认密码"
                  icon={Lock}
                  trailing={
                    <PasswordToggle
                      shown={showConfirm}
                      onToggle={() => setShowConfirm((v) => !v)}
                      label={showConfirm ? '隐藏确认密码' : '显示确认密码'}
                    />
                  }
                >
                  <input
                    id="confirm-password"
                    type={showConfirm ? 'text' : 'password'}
                    className="input has-icon has-eye"
                    placeholder="请再次输入密码"
                    autoComplete="new-password"
                    value={confirmPassword}
                    onChange={(e) => setConfirmPassword(e.target.value)}
                  />
                </Field>
                <Field
                  id="invite-code"
                  label={
                    <>
                      {'邀请码 '}
                      <span className="field-optional">（可选）</span>
                    </>
                  }
                  icon={User}
                >
                  <input
                    id="invite-code"
                    type="text"
                    className="input has-icon"
                    placeholder="请输入邀请码（可选）"
                    value={inviteCode}
                    onChange={(e) => setInviteCode(e.target.value)}
                  />
                </Field>
              </>
            )}

            <div className="field">
              <label className="field-label" htmlFor="captcha-code">
                图片验证码
              </label>
              <div className="field-row">
                <input
                  id="captcha-code"
                  type="text"
                  className="input"
                  placeholder="请输入图片验证码"
                  autoComplete="off"
                  value={captchaCode}
                  onChange={(e) => setCaptchaCode(e.target.value)}
                />
                {captchaImage ? (
                  <button type="button" className="captcha-btn" aria-label="刷新验证码" onClick={fetchCaptcha}>
                    <img
                      className="captcha-img"
                      src={captchaSource(captchaImage)}
                      alt="验证码"
                      title="点击图片刷新验证码"
                    />
                  </button>
                ) : (
                  <button
                    type="button"
                    className="captcha-btn captcha-empty"
                    aria-label="刷新验证码"
                    title="点击图片刷新验证码"
                    onClick={fetchCaptcha}
                  >
                    <RefreshCw size={16} />
                  </button>
                )}
              </div>
              <p className="field-hint">点击图片可刷新验证码</p>
            </div>

            {tab === 'register' && (
              <div className="field field-last">
                <label className="field-label" htmlFor="email-code">
                  邮箱验证码
                </label>
                <div className="field-row">
                  <input
                    id="email-code"
                    type="text"
                    className="input"
                    placeholder="请输入邮箱验证码"
                    autoComplete="one-time-code"
                    disabled={!codeSent}
                    value={emailCode}
                    onChange={(e) => setEmailCode(e.target.value)}
                  />
                  <button type="button" className="send-btn" disabled={!canSend} onClick={sendEmailCode}>
                    {busy ? '发送中...' : codeSent ? '已发送' : '发送验证码'}
                  </button>
                </div>
                {codeSent && <p className="field-sent">验证码已发送到您的邮箱，请查收</p>}
              </div>
            )}

            <button type="submit" className="btn-primary" disabled={busy}>
              {busy ? (
                '处理中...'
              ) : (
                <>
                  <span>{tab === 'login' ? '登录' : '注册'}</span>
                  <ArrowRight size={16} />
                </>
              )}
            </button>
          </form>

          {tab === 'login' && (
            <p className="forgot-line">
              忘记密码？请联系客服：
              {serviceEmail && (
                // A new-window link goes to the shell's opener; a top-level navigation would unload the page.
                <a className="forgot-link" href={`mailto:${serviceEmail}`} target="_blank" rel="noopener noreferrer">
                  {serviceEmail}
                </a>
              )}
            </p>
          )}
        </div>
      </div>

      {update && (
        <UpdateDialog
          {...update}
          onClose={update.forceUpdate ? undefined : closeUpdate}
          onDownload={() => openDownload(update.downloadUrl)}
        />
      )}
    </div>
  );
}
