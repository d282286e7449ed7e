#!/usr/bin/env python3
"""A JSON-RPC test service over HTTPS on 127.0.0.1 for the desktop client's API tests.

Usage: https_service.py --cert CERT --key KEY
Listens on a port that the system picks and prints it as the first line of standard output.
Ends when standard input closes (the test process has gone) or on SIGTERM.

Every POST is answered with an envelope whose result describes the request as it arrived:
  {"request_line", "headers": [[name, value], ...], "body", "connection", "seq", "served",
   "received", "replied"}
(connection: the number of the TLS connection, seq: the request's number on it, served: the
number of requests so far, received/replied: monotonic clock readings).
The method "test.reply" scripts the answer through its params instead:
  status   HTTP status (200)
  headers  extra reply headers {name: value}
  body     the reply body, sent as given (default: the echo envelope above)
  delay    seconds to wait before replying
  pad      append this many spaces to the body
  truncate announce this many bytes more than the body holds, then close the connection
  raw      bytes to write in place of a reply (no status line), then close

Scripted methods, for tests that call the service's own method names:
  test.script    params {"method": M, "replies": [script, ...]}: the next calls of M take these in
                 turn; a script holds the keys above, or "result" / "error" for an envelope with
                 the call's id, or "gate": a name the reply waits on until test.open names it
  test.open      params {"gate": name}
  test.requests  result: every call of a non-test method so far, in arrival order, as
                 {"method", "params", "id", "authorization" (null when absent), "body" (as sent)}
  test.reset     forgets scripts, gates and recorded calls
A call of a method with no script left gets the echo envelope above.
"""
import argparse
import itertools
import json
import os
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

connections = itertools.count(1)
served = itertools.count(1)
state_lock = threading.Lock()
scripts = {}
gates = {}
recorded = []


def gate(name):
    with state_lock:
        return gates.setdefault(name, threading.Event())


def control(method, params):
    """The result of a test.* control call."""
    global recorded
    with state_lock:
        if method == "test.script":
            scripts.setdefault(params["method"], []).extend(params["replies"])
            return True
        if method == "test.requests":
            return list(recorded)
        if method == "test.reset":
            scripts.clear()
            gates.clear()
            recorded = []
            return True
    if method == "test.open":
        gate(params["gate"]).set()
        return True
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection_number = next(connections)
        self.seq = 0

    def log_message(self, *args):
        pass

    def do_POST(self):
        received = time.monotonic()
        self.seq += 1
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        try:
            request = json.loads(body)
        except ValueError:
            request = {}
        script = {}
        method = request.get("method") if isinstance(request, dict) else None
        if method == "test.reply":
            script = request.get("params") or {}
        elif isinstance(method, str) and method.startswith("test."):
            result = control(method, request.get("params") or {})
            script = {"result": result}
        elif isinstance(request, dict):
            with state_lock:
                recorded.append({
                    "method": method,
                    "params": request.get("params"),
                    "id": request.get("id"),
                    "authorization": self.headers.get("Authorization"),
                    "body": body.decode("utf-8", "replace"),
                })
                queue = scripts.get(method) or []
                script = queue.pop(0) if queue else {}
        if script.get("gate"):
            gate(script["gate"]).wait(30)
        if "close" in script:
            self.close_connection = True
            self.connection.close()
            return
        if "result" in script or "error" in script:
            envelope = {"jsonrpc": "2.0", "id": request.get("id")}
            if "result" in script:
                envelope["result"] = script["result"]
            if "error" in script:
                envelope["error"] = script["error"]
            script = dict(script, body=json.dumps(envelope, ensure_ascii=False))
        if script.get("delay"):
            time.sleep(float(script["delay"]))
        if "raw" in script:
            self.wfile.write(script["raw"].encode())
            self.wfile.flush()
            self.close_connection = True
            return
        if "body" in script:
            reply = script["body"].encode()
        else:
            reply = json.dumps({
                "jsonrpc": "2.0",
                "id": request.get("id", "") if isinstance(request, dict) else "",
                "result": {
                    "request_line": self.requestline,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("utf-8", "replace"),
                    "connection": self.connection_number,
                    "seq": self.seq,
                    "served": next(served),
                    "received": received,
                    "replied": time.monotonic(),
                },
            }, ensure_ascii=False).encode()
        reply += b" " * int(script.get("pad", 0))
        self.send_response(int(script.get("status", 200)))
        self.send_header("Content-Type", "application/json")
        for name, value in (script.get("headers") or {}).items():
            self.send_header(name, value)
        truncate = int(script.get("truncate", 0))
        self.send_header("Content-Length", str(len(reply) + truncate))
        self.end_headers()
        self.wfile.write(reply)
        self.wfile.flush()
        if truncate:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a stuck client holds up no one.
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(context)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
