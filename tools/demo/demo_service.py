#!/usr/bin/env python3
"""A local demo of the service the desktop client talks to. A development tool, never shipped.

    demo_service.py --node PATH/tovan-test-node [--port 58443] [--state-dir DIR] [--refuse-token]
                    [--delay METHOD=SECONDS ...]

It makes a certificate for 127.0.0.1 (written to DIR/demo-ca.pem, the file a demo build of the
client trusts), starts one test node on 127.0.0.1 for every transport the node program serves,
serves a small user-centre page over HTTP and answers the service's JSON-RPC 2.0 methods over
HTTPS on 127.0.0.1:PORT, POST /api/rpc. It holds one demo account, printed at start, and prints
every captcha answer and e-mail code it hands out, which are the only ones it accepts.

With --refuse-token the nodes are started with another token than the account's, so every
tunnelled connection is refused by the node.

With --delay (for tests) the named method, such as get_user_basic_info, answers only after that many
seconds; the wait holds the service's lock, so the calls that arrive meanwhile queue behind it.

Lines on standard output (the launcher and the tests read them):
    demo: account <email> <password>
    demo: node <protocol> 127.0.0.1:<port>
    demo: page http://127.0.0.1:<port>
    demo: captcha <captcha_id> <answer>
    demo: email-code <email> <code>
    demo: ready https://127.0.0.1:<port>
It ends on SIGINT or SIGTERM, or when standard input closes with --stdin-watch, stopping its
nodes and removing DIR when it made it.
"""
import argparse
import base64
import http.server
import json
import os
import secrets
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

PROTOCOLS = ("tcp", "ws", "h2c", "kcp", "quic")
DEMO_EMAIL = "demo@tirnel.test"
DEMO_PASSWORD = "demo1234"
GIB = 1024 ** 3


def say(line):
    print(f"demo: {line}", flush=True)


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1; the demo build trusts exactly this file."""
    cert = os.path.join(directory, "demo-ca.pem")
    key = os.path.join(directory, "demo-key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,digitalSignature,keyCertSign"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)
    return cert, key


def captcha_svg(text):
    """The captcha image as a data address: the answer drawn with a little noise."""
    glyphs = "".join(
        f'<text x="{12 + i * 22}" y="{30 + (i % 2) * 4}" transform="rotate({(-1) ** i * 8} {18 + i * 22} 26)">{c}</text>'
        for i, c in enumerate(text))
    lines = "".join(
        f'<line x1="{secrets.randbelow(110)}" y1="{secrets.randbelow(40)}" x2="{secrets.randbelow(110)}" '
        f'y2="{secrets.randbelow(40)}" stroke="#a5b4fc" stroke-width="1.5"/>' for _ in range(4))
    svg = ('<svg xmlns="http://www.w3.org/2000/svg" width="110" height="40" viewBox="0 0 110 40">'
           '<rect width="110" height="40" fill="#eef2ff"/>' + lines +
           '<g font-family="monospace" font-size="24" font-weight="bold" fill="#4338ca">' + glyphs + '</g></svg>')
    return "data:image/svg+xml;base64," + base64.b64encode(svg.encode()).decode()


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def unauthorized():
    return RpcError(401, "unauthorized")


class Demo:
    """The service's state: accounts, sessions, captchas, e-mail codes, nodes."""

    def __init__(self, tunnel_token, nodes, page_url, delays=None):
        self.lock = threading.Lock()
        self.delays = delays or {}  # method name without its prefix -> seconds
        self.accounts = {DEMO_EMAIL: self.new_account(DEMO_EMAIL, DEMO_PASSWORD, tunnel_token)}
        self.sessions = {}  # sign-in token -> e-mail
        self.captchas = {}  # id -> (answer, expiry)
        self.email_codes = {}  # e-mail -> (code, expiry)
        self.nodes = nodes
        self.page_url = page_url

    @staticmethod
    def new_account(email, password, tunnel_token):
        return {"id": str(10000 + secrets.randbelow(90000)), "email": email, "password": password,
                "is_active": True, "my_invite_code": secrets.token_hex(3).upper(), "balance": 30.0,
                "commission": 2.5, "token": tunnel_token, "total_traffic": 100 * GIB,
                "used_traffic": 12 * GIB + GIB // 2, "speed_limit": 0, "score": 100.0,
                "expire_at": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() + 30 * 86400))}

    @staticmethod
    def user_info(account):
        return {k: account[k] for k in ("id", "email", "balance", "is_active", "my_invite_code")}

    def signed_in(self, account):
        token = secrets.token_urlsafe(24)
        self.sessions[token] = account["email"]
        return token

    def take_captcha(self, captcha_id, answer):
        """A captcha answers once, right or wrong."""
        entry = self.captchas.pop(captcha_id, None) if isinstance(captcha_id, str) else None
        return entry is not None and entry[1] > time.monotonic() and isinstance(answer, str) \
            and answer.strip().upper() == entry[0]

    def account_of(self, bearer):
        email = self.sessions.get(bearer) if bearer is not None else None
        if email is None:
            raise unauthorized()
        return self.accounts[email]

    # The methods, each taking (params, bearer) and giving the result value.

    def verification_code(self, params, bearer):
        answer = "".join(secrets.choice("ABCDEFGHJKMNPQRSTUVWXYZ23456789") for _ in range(4))
        captcha_id = secrets.token_hex(8)
        self.captchas[captcha_id] = (answer, time.monotonic() + 300)
        say(f"captcha {captcha_id} {answer}")
        return {"captcha_id": captcha_id, "captcha_image": captcha_svg(answer), "expires_in": 300}

    def verification_email(self, params, bearer):
        email = params.get("email")
        if not self.take_captcha(params.get("captcha_id"), params.get("captcha_code")):
            return {"success": False, "message": "图片验证码错误或已过期", "expires_in": 0}
        if not isinstance(email, str) or "@" not in email:
            return {"success": False, "message": "邮箱地址无效", "expires_in": 0}
        code = f"{secrets.randbelow(1000000):06d}"
        self.email_codes[email] = (code, time.monotonic() + 600)
        say(f"email-code {email} {code}")
        return {"success": True, "message": "验证码已发送，请查收邮件", "expires_in": 600}

    def login(self, params, bearer):
        if not self.take_captcha(params.get("captcha_id"), params.get("captcha_code")):
            raise RpcError(1001, "图片验证码错误或已过期，请刷新后重试")
        account = self.accounts.get(params.get("email"))
        if account is None or account["password"] != params.get("password"):
            raise RpcError(1002, "邮箱或密码错误")
        return {"success": True, "token": self.signed_in(account), "user": self.user_info(account),
                "expires_in": 86400}

    def register(self, params, bearer):
        email, password, code = params.get("email"), params.get("password"), params.get("verify_code")
        entry = self.email_codes.get(email) if isinstance(email, str) else None
        if entry is None or entry[1] <= time.monotonic() or entry[0] != code:
            return {"success": False, "message": "邮箱验证码错误或已过期", "token": None, "user": None,
                    "expires_in": 0}
        if email in self.accounts:
            return {"success": False, "message": "该邮箱已注册", "token": None, "user": None, "expires_in": 0}
        if not isinstance(password, str) or not 6 <= len(password) <= 12:
            return {"success": False, "message": "密码长度需为6-12位", "token": None, "user": None,
                    "expires_in": 0}
        del self.email_codes[email]
        account = self.new_account(email, password, self.accounts[DEMO_EMAIL]["token"])
        self.accounts[email] = account
        return {"success": True, "message": "注册成功", "token": self.signed_in(account),
                "user": self.user_info(account), "expires_in": 86400}

    def get_user_basic_info(self, params, bearer):
        account = self.account_of(bearer)
        return {k: account[k] for k in ("id", "email", "is_active", "my_invite_code", "balance", "commission",
                                         "token", "total_traffic", "used_traffic", "speed_limit", "score",
                                         "expire_at")}

    def nodes_in(self, params):
        area = params.get("area")
        return [n for n in self.nodes if not isinstance(area, str) or area == "" or n["area"] == area]

    def get_node_info(self, params, bearer):
        self.account_of(bearer)
        nodes = self.nodes_in(params)
        if not nodes:
            raise RpcError(404, "agent_group_not_found")
        return nodes[0]

    def get_nodes_info(self, params, bearer):
        self.account_of(bearer)
        return {"nodes": self.nodes_in(params)}

    def check_version(self, params, bearer):
        current = params.get("current_version")
        return {"platform": params.get("platform", "windows"), "latest_version": current, "min_version": current,
                "update_message": "当前已是最新版本", "download_url": self.page_url + "/download",
                "release_notes": "", "needs_update": False, "force_update": False, "current_version": current,
                "enable_purchase": True}

    def get_app_config(self, params, bearer):
        configs = [
            {"config_key": "app.webview.url", "config_value": self.page_url, "value_type": "string",
             "category": "webview", "description": "用户中心地址"},
            {"config_key": "app.notice", "config_value": "欢迎使用演示服务", "value_type": "string",
             "category": "general", "description": "公告"},
        ]
        category = params.get("category")
        if isinstance(category, str):
            configs = [c for c in configs if c["category"] == category]
        return {"configs": configs}

    METHODS = {
        "corvane.verification_code": verification_code,
        "corvane.verification_email": verification_email,
        "corvane.login": login,
        "corvane.register": register,
        "corvane.get_user_basic_info": get_user_basic_info,
        "corvane.get_node_info": get_node_info,
        "corvane.get_nodes_info": get_nodes_info,
        "corvane.check_version": check_version,
        "corvane.get_app_config": get_app_config,
    }

    def answer(self, body, authorization):
        """The reply envelope for one request body."""
        try:
            request = json.loads(body)
        except ValueError:
            return {"jsonrpc": "2.0", "id": "", "error": {"code": -32700, "message": "Parse error"}}
        request_id = request.get("id") if isinstance(request, dict) else None
        envelope = {"jsonrpc": "2.0", "id": request_id if isinstance(request_id, str) else ""}
        if not isinstance(request, dict) or request.get("jsonrpc") != "2.0" or not isinstance(request.get("method"), str):
            envelope["error"] = {"code": -32600, "message": "Invalid Request"}
            return envelope
        method = self.METHODS.get(request["method"])
        if method is None:
            envelope["error"] = {"code": -32601, "message": "Method not found"}
            return envelope
        params = request.get("params")
        if not isinstance(params, dict):
            envelope["error"] = {"code": -32602, "message": "Invalid params"}
            return envelope
        bearer = None
        if authorization is not None and authorization.startswith("Bearer "):
            bearer = authorization[len("Bearer "):]
        try:
            with self.lock:
                delay = self.delays.get(request["method"].split(".", 1)[-1])
                if delay:
                    time.sleep(delay)
                envelope["result"] = method(self, params, bearer)
        except RpcError as e:
            envelope["error"] = {"code": e.code, "message": e.message}
        return envelope


class RpcHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        if self.path != "/api/rpc":
            self.send_error(404)
            return
        length = int(self.headers.get("Content-Length") or 0)
        if length > 1024 * 1024:
            self.send_error(413)
            return
        envelope = self.server.demo.answer(self.rfile.read(length), self.headers.get("Authorization"))
        reply = json.dumps(envelope, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


class RpcServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, context, demo):
        self.context = context
        self.demo = demo
        super().__init__(("127.0.0.1", port), RpcHandler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a stuck client holds up no one.
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


PAGE = """<!doctype html><html lang="zh"><head><meta charset="utf-8"><title>Tirnel 演示用户中心</title></head>
<body style="font-family:sans-serif;max-width:36em;margin:3em auto">
<h1>Tirnel 演示用户中心</h1><p>这是本地演示服务的页面 ({path})。</p></body></html>
"""


class PageHandler(http.server.BaseHTTPRequestHandler):
    """The user centre and any page a test fetches through the tunnel."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        # The query carries the sign-in token; only the path goes into the page.
        path = self.path.split("?", 1)[0]
        body = PAGE.format(path=path.replace("&", "&amp;").replace("<", "&lt;")).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def start_nodes(node_binary, token):
    """One test node per transport that the node program serves as it stands; the others are left
    out (quic needs a certificate that the client's core trusts, which is fixed when it is built)."""
    started = []
    for protocol in PROTOCOLS:
        proc = subprocess.Popen([node_binary, "--listen", "127.0.0.1:0", "--protocol", protocol, "--token", token],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = proc.stdout.readline().decode().strip()
        if not line.isdigit():
            proc.wait()
            continue
        # Nobody reads the node's output from here on; it must never fill the pipe.
        threading.Thread(target=shutil.copyfileobj, args=(proc.stdout, open(os.devnull, "wb")), daemon=True).start()
        started.append((protocol, int(line), proc))
    return started


def node_record(protocol, port):
    return {"group_id": f"demo-{protocol}", "group_name": f"演示节点 {protocol.upper()}", "domain": "127.0.0.1",
            "port": port, "agent_protocol": protocol, "area": "本地", "score": 4.8,
            "tags": ["演示", protocol.upper()]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--node", required=True, help="the tovan-test-node program")
    parser.add_argument("--port", type=int, default=58443, help="0: a port the system picks")
    parser.add_argument("--state-dir", help="where the certificate goes (default: a new temporary folder)")
    parser.add_argument("--refuse-token", action="store_true", help="nodes refuse the account's tunnel token")
    parser.add_argument("--delay", action="append", default=[], metavar="METHOD=SECONDS",
                        help="for tests: the method answers only after that many seconds")
    parser.add_argument("--stdin-watch", action="store_true", help="end when standard input closes")
    args = parser.parse_args()
    delays = {}
    for entry in args.delay:
        name, _, seconds = entry.partition("=")
        try:
            delays[name] = float(seconds)
        except ValueError:
            parser.error(f"--delay wants METHOD=SECONDS, not {entry!r}")
        if name not in {m.split(".", 1)[-1] for m in Demo.METHODS} or not 0 <= delays[name] <= 600:
            parser.error(f"--delay: no method {name!r} or a delay outside 0-600 s")

    made_dir = args.state_dir is None
    state_dir = tempfile.mkdtemp(prefix="tirnel-demo-service-") if made_dir else args.state_dir
    nodes = []
    servers = []
    stopping = threading.Event()

    def stop(*_):
        stopping.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        cert, key = make_certificate(state_dir)
        tunnel_token = "demo-" + secrets.token_hex(16)
        node_token = "other-" + secrets.token_hex(16) if args.refuse_token else tunnel_token
        nodes = start_nodes(args.node, node_token)
        if not nodes:
            raise SystemExit("demo: the test node started for no transport")

        page = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
        page.daemon_threads = True
        page_url = f"http://127.0.0.1:{page.server_address[1]}"
        demo = Demo(tunnel_token, [node_record(p, port) for p, port, _ in nodes], page_url, delays)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        rpc = RpcServer(args.port, context, demo)
        servers = [page, rpc]
        for server in servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()

        say(f"account {DEMO_EMAIL} {DEMO_PASSWORD}")
        for protocol, port, _ in nodes:
            say(f"node {protocol} 127.0.0.1:{port}")
        say(f"page {page_url}")
        say(f"ready https://127.0.0.1:{rpc.server_address[1]}")
        if args.stdin_watch:
            def watch_stdin():
                sys.stdin.read()
                stopping.set()
            threading.Thread(target=watch_stdin, daemon=True).start()
        while not stopping.wait(0.5):
            for protocol, port, proc in nodes:
                if proc.poll() is not None:
                    print(f"demo: the {protocol} node ended with exit code {proc.returncode}", file=sys.stderr,
                          flush=True)
                    stopping.set()
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()
        for _, _, proc in nodes:
            if proc.poll() is None:
                proc.terminate()
        for _, _, proc in nodes:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if made_dir:
            shutil.rmtree(state_dir, ignore_errors=True)
        else:
            for name in ("demo-ca.pem", "demo-key.pem"):
                try:
                    os.remove(os.path.join(state_dir, name))
                except FileNotFoundError:
                    pass


if __name__ == "__main__":
    main()
