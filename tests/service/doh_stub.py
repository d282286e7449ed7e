#!/usr/bin/env python3
"""A DNS-over-HTTPS JSON service on 127.0.0.1 for the resolver's tests.

Usage: doh_stub.py DIR
Writes a self-signed certificate for 127.0.0.1 to DIR/cert.pem, listens on a port the system
picks, prints that port on one line, and exits, removing DIR, when its standard input closes
(so it never outlives the test that started it).

Answers depend on the queried name (see NAMES); names ending in ".mute.test" are never answered;
unknown names get Status 3. A request that is
not GET /dns-query?name=..&type=A|AAAA with "Accept: application/dns-json" and without
Accept-Encoding is refused with 400, so every successful lookup also checks the request's form.
"""
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
counts = {}  # (name, type) -> queries so far
connections = 0  # TLS connections accepted so far


def count(name, qtype):
    with lock:
        counts[(name, qtype)] = counts.get((name, qtype), 0) + 1
        return counts[(name, qtype)]


def records(qtype, *data, rtype=None):
    code = rtype if rtype is not None else (1 if qtype == "A" else 28)
    return [{"name": "x.test.", "type": code, "TTL": 60, "data": d} for d in data]


def ok(answer):
    return 200, json.dumps({"Status": 0, "TC": False, "RD": True, "RA": True, "AD": False,
                            "CD": False, "Answer": answer})


NXDOMAIN = (200, json.dumps({"Status": 3, "TC": False, "RD": True, "RA": True}))
NO_ANSWER = (200, json.dumps({"Status": 0, "RD": True, "RA": True}))


def both(qtype):
    if qtype == "A":
        return ok(records("A", "192.0.2.1", "192.0.2.2"))
    return ok(records("AAAA", "2001:db8::1", "2001:db8::2"))


def mixed(qtype):
    # A list with a text that is no address; AAAA with an IPv4-mapped address after a plain one.
    if qtype == "A":
        return ok(records("A", "192.0.2.1", "bogus"))
    return ok(records("AAAA", "2001:db8::1", "::ffff:192.0.2.9"))


def v6only(qtype):
    if qtype == "A":
        return ok(records("A", "v6only.test.", rtype=5))  # an alias only
    return ok(records("AAAA", "2001:db8::%x" % count("v6only.test", qtype)))


def alias(qtype):
    if qtype == "A":
        return ok(records("A", "real.test.", rtype=5) + records("A", "192.0.2.10", "192.0.2.11"))
    return NO_ANSWER


def counted(qtype):
    if qtype == "A":
        return ok(records("A", "198.51.100.%d" % count("count.test", qtype)))
    return NO_ANSWER


def flaky(qtype):
    if qtype == "A":
        if count("flaky.test", qtype) == 1:
            return 503, "try later"
        return ok(records("A", "192.0.2.5"))
    return NXDOMAIN


def conn(qtype):
    if qtype == "A":
        with lock:
            return ok(records("A", "192.0.2.%d" % connections))
    return NO_ANSWER


def slow(qtype):
    if qtype == "A":
        time.sleep(8)
        return ok(records("A", "192.0.2.8"))
    return NXDOMAIN


NAMES = {
    "both.test": both,
    "mixed.test": mixed,
    "v6only.test": v6only,
    "alias.test": alias,
    "count.test": counted,
    "flaky.test": flaky,
    "conn-a.test": conn,
    "conn-b.test": conn,
    "slow.test": slow,
    "nx.test": lambda t: NXDOMAIN,
    "servfail-a.test": lambda t: (200, json.dumps({"Status": 2})) if t == "A" else NO_ANSWER,
    "badjson.test": lambda t: (200, "{not json"),
    "notobject.test": lambda t: (200, "[1, 2]"),
    "wrongtype.test": lambda t: (200, '{"Status": "0"}'),
    "http500.test": lambda t: (500, "oops"),
    "http404.test": lambda t: (404, "no such thing"),
    "deep.test": lambda t: (200, '{"Status": 0, "Answer": [{"type": 1, "data": ' + "[" * 30000 + "]" * 30000 + "}]}"),
    "huge.test": lambda t: (200, '{"Status": 0, "Pad": "' + "x" * 100000 + '"}'),
    "a&type=AAAA.test": lambda t: ok(records("A", "192.0.2.77")) if t == "A" else NO_ANSWER,
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so the client can reuse its connection
    disable_nagle_algorithm = True  # headers and body go out separately

    def setup(self):
        global connections
        with lock:
            connections += 1
        super().setup()

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/dns-json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        names, types = query.get("name", []), query.get("type", [])
        if (url.path != "/dns-query" or len(names) != 1 or len(types) != 1
                or types[0] not in ("A", "AAAA") or set(query) != {"name", "type"}
                or self.headers.get("Accept") != "application/dns-json"
                or self.headers.get("Accept-Encoding") is not None):
            self.reply(400, "bad request")
            return
        if names[0].endswith(".mute.test"):
            time.sleep(120)  # longer than any client waits
            return
        handler = NAMES.get(names[0], lambda t: NXDOMAIN)
        self.reply(*handler(types[0]))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # tests open dozens of connections at once

    def handle_error(self, request, client_address):
        pass  # clients that hang up early (timeouts, size limits) are part of the tests


def main():
    directory = sys.argv[1]
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # the test closes its end, or dies
    shutil.rmtree(directory, ignore_errors=True)
    os._exit(0)


if __name__ == "__main__":
    main()
