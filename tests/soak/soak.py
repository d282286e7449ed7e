#!/usr/bin/env python3
"""Soak: the built core and the test node under load and faults, on loopback, for a bounded time.

Several hundred SOCKS5 clients at once send random data through the core to a local target and
get other random data back, both sides checked by SHA-256, while the test node is killed and
started again, some clients reset their connection mid-stream and malformed requests arrive in
between. Ends with a report and exit code 0 when:
  - no transfer ended as a success with wrong bytes, and every failed one was seen as a failure;
  - the core still serves new connections after the load;
  - the core's open descriptors and memory grew by no more than a small bound once the load ended;
  - the core exits cleanly (its sanitizers, if any, found nothing).

  soak.py --core PATH --node PATH [--seconds N] [--clients N] [--seed N] [--node-kill-every SECONDS]
TIRNEL_SOAK_SECONDS overrides --seconds; TIRNEL_SKIP_SOAK=1 skips the run (exit code 77).
"""
import argparse
import asyncio
import hashlib
import os
import random
import resource
import signal
import socket
import struct
import sys
import tempfile
import time

TOKEN = "soak-token"
POOL_SIZE = 4 << 20
MAX_TRANSFER = 1 << 20
FD_BOUND = 8            # descriptors the core may hold above its idle count afterwards
RSS_BOUND_MB = 48       # memory it may hold above its warmed-up idle size afterwards
SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Stats:
    def __init__(self):
        self.served = 0          # transfers checked end to end
        self.bytes_checked = 0
        self.refused = 0         # the core answered the request with a failure reply
        self.broken = 0          # the stream failed or ended short: seen by the client as a failure
        self.corrupt = 0         # a stream that ended as a success with wrong bytes: must stay 0
        self.resets = 0          # our own mid-stream resets
        self.malformed = 0       # malformed requests sent
        self.malformed_hung = 0  # ones the core neither answered nor closed within 10 s: must stay 0
        self.node_restarts = 0
        self.hung = 0            # transfers that neither ended nor failed within 120 s: must stay 0
        self.errors = {}

    def note(self, kind):
        self.errors[kind] = self.errors.get(kind, 0) + 1


class Target:
    """The destination: reads a request header (up length, down offset, down length), then at the
    same time sends that slice of the pool and reads the upload; last it sends the upload's hash."""

    def __init__(self, pool):
        self.pool = pool

    async def handle(self, reader, writer):
        try:
            head = await reader.readexactly(20)
            up_len, down_off, down_len = struct.unpack(">QIQ", head)
            h = hashlib.sha256()

            async def upload():
                left = up_len
                while left:
                    chunk = await reader.read(min(left, 65536))
                    if not chunk:
                        raise ConnectionError("upload ended short")
                    h.update(chunk)
                    left -= len(chunk)

            async def download():
                view = memoryview(self.pool)[down_off:down_off + down_len]
                for i in range(0, down_len, 65536):
                    writer.write(view[i:i + 65536])
                    await writer.drain()

            await asyncio.gather(upload(), download())
            writer.write(h.digest())
            await writer.drain()
            writer.write_eof()
            await reader.read()  # until the client's end
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            pass
        finally:
            writer.close()


async def socks_connect(port, dst_port, timeout=30):
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
    writer.write(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dst_port))
    await writer.drain()
    method = await asyncio.wait_for(reader.readexactly(2), timeout)
    reply = await asyncio.wait_for(reader.readexactly(10), timeout)
    if method != b"\x05\x00":
        raise ConnectionError(f"method answer {method.hex()}")
    return reader, writer, reply[1]


def abort(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


async def transfer(stats, pool, socks_port, target_port, rng, reset=False):
    """One checked transfer. Returns True when it was served intact."""
    up_off = rng.randrange(0, POOL_SIZE - MAX_TRANSFER)
    up_len = rng.randrange(0, MAX_TRANSFER)
    down_off = rng.randrange(0, POOL_SIZE - MAX_TRANSFER)
    down_len = rng.randrange(0, MAX_TRANSFER)
    up = memoryview(pool)[up_off:up_off + up_len]
    want_down = hashlib.sha256(memoryview(pool)[down_off:down_off + down_len]).digest()
    want_up = hashlib.sha256(up).digest()
    writer = None
    try:
        reader, writer, rep = await socks_connect(socks_port, target_port)
        if rep != 0:
            stats.refused += 1
            return False

        async def send():
            writer.write(struct.pack(">QIQ", up_len, down_off, down_len))
            for i in range(0, up_len, 65536):
                writer.write(up[i:i + 65536])
                await writer.drain()
            writer.write_eof()

        async def receive():
            h = hashlib.sha256()
            got = 0
            cut = rng.randrange(0, down_len + 1) if reset else -1
            while got < down_len + 32:
                chunk = await reader.read(65536)
                if not chunk:
                    return None, got
                h_part = chunk[:max(0, down_len - got)]
                h.update(h_part)
                if got + len(chunk) > down_len:
                    tail_start = max(0, down_len - got)
                    receive.tail += chunk[tail_start:]
                got += len(chunk)
                if 0 <= cut <= got:
                    return "reset", got
            return h.digest(), got
        receive.tail = b""

        sent, (down_hash, got) = await asyncio.wait_for(asyncio.gather(send(), receive()), 120)
        if down_hash == "reset":
            stats.resets += 1
            abort(writer)
            writer = None
            return False
        if down_hash is None:
            stats.broken += 1  # ended short: the client sees the failure
            stats.note("ended short")
            return False
        rest = await asyncio.wait_for(reader.read(), 30)
        if got != down_len + 32 or rest:
            stats.corrupt += 1
            stats.note(f"wrong length {got}+{len(rest)} for {down_len}+32")
            return False
        if down_hash != want_down or receive.tail != want_up:
            stats.corrupt += 1
            stats.note("hash mismatch")
            return False
        stats.served += 1
        stats.bytes_checked += up_len + down_len
        return True
    except asyncio.TimeoutError:
        stats.broken += 1
        stats.hung += 1
        stats.note("timeout")
        return False
    except (ConnectionError, asyncio.IncompleteReadError, OSError) as e:
        stats.broken += 1
        stats.note(type(e).__name__)
        return False
    finally:
        if writer is not None:
            writer.close()


MALFORMED = [
    b"\x04\x01\x00\x50\x7f\x00\x00\x01\x00",                    # SOCKS4
    b"\x05",                                                   # cut short
    b"\x05\x00",                                               # no methods
    b"\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50",    # BIND
    b"\x05\x01\x00\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50",    # reserved byte set
    b"\x05\x01\x00\x05\x01\x00\x09\x7f\x00\x00\x01\x00\x50",    # unknown address type
    b"\x05\x01\x00\x05\x01\x00\x03\xff" + b"a" * 20,             # name shorter than its length
    b"\x05\x01\x00\x05\x01\x00\x03\x05a\x00b.c\x00\x50",         # NUL in the name
    b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
]


async def malformed(stats, socks_port, rng):
    data = rng.choice(MALFORMED) if rng.random() < 0.7 else rng.randbytes(rng.randrange(1, 300))
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", socks_port), 10)
    except (OSError, asyncio.TimeoutError):
        stats.note("malformed: connect failed")
        return
    stats.malformed += 1
    try:
        writer.write(data)
        await writer.drain()
        ended = rng.random() < 0.5
        if ended:
            writer.write_eof()
        # Once we have said all we will, the core must answer and close, or close. A request cut
        # short without an end may wait for its missing bytes: that one is ours to close.
        try:
            await asyncio.wait_for(reader.read(), 10)
        except asyncio.TimeoutError:
            if ended:
                stats.malformed_hung += 1
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


class Node:
    def __init__(self, binary, port):
        self.binary, self.port, self.proc = binary, port, None

    async def start(self):
        for _ in range(50):
            self.proc = await asyncio.create_subprocess_exec(
                self.binary, "--listen", f"127.0.0.1:{self.port}", "--protocol", "tcp", "--token", TOKEN,
                "--threads", "2", stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
            line = await self.proc.stdout.readline()
            if line.strip().isdigit():
                asyncio.ensure_future(self.proc.stdout.read())  # keep its output drained
                return
            await self.proc.wait()
            await asyncio.sleep(0.2)  # the port is still held by the last one
        raise RuntimeError("test node does not start")

    async def kill(self):
        self.proc.kill()
        await self.proc.wait()

    async def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        await self.proc.wait()


async def wait_listening(port, proc, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.returncode is not None:
            raise RuntimeError(f"core exited with {proc.returncode}")
        try:
            _, w = await asyncio.open_connection("127.0.0.1", port)
            w.close()
            return
        except OSError:
            await asyncio.sleep(0.1)
    raise RuntimeError("core does not listen")


async def load(stats, pool, socks_port, target_port, clients, seconds, seed, faults=True):
    end = time.monotonic() + seconds
    async def client(i):
        rng = random.Random(seed * 100003 + i)
        while time.monotonic() < end:
            await transfer(stats, pool, socks_port, target_port, rng, reset=faults and rng.random() < 0.08)

    async def bad():
        rng = random.Random(seed + 7)
        pending = set()
        while time.monotonic() < end:
            t = asyncio.ensure_future(malformed(stats, socks_port, rng))
            pending.add(t)
            t.add_done_callback(pending.discard)
            await asyncio.sleep(0.05)
        await asyncio.gather(*pending)

    tasks = [client(i) for i in range(clients)]
    if faults:
        tasks.append(bad())
    await asyncio.gather(*tasks)


async def node_faults(stats, node, seconds, every):
    end = time.monotonic() + seconds
    while every > 0:
        await asyncio.sleep(every)
        if time.monotonic() > end - 8:
            return
        await node.kill()
        await asyncio.sleep(1.5)
        await node.start()
        stats.node_restarts += 1


async def settle(pid, seconds=3.0):
    # Connections the load left behind close within a moment; wait for the count to stop falling.
    last, end = None, time.monotonic() + 20
    while time.monotonic() < end:
        now = open_fds(pid)
        if now == last:
            break
        last = now
        await asyncio.sleep(seconds)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--node", required=True)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--clients", type=int, default=300)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--node-kill-every", type=float, default=12, help="seconds; 0: never")
    args = ap.parse_args()
    if os.environ.get("TIRNEL_SKIP_SOAK") == "1":
        print("soak: skipped (TIRNEL_SKIP_SOAK=1)")
        return SKIP
    seconds = float(os.environ.get("TIRNEL_SOAK_SECONDS", args.seconds))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"soak: {args.clients} clients for {seconds:.0f}s, seed {args.seed}", flush=True)

    rng = random.Random(args.seed)
    pool = rng.randbytes(POOL_SIZE)
    stats = Stats()
    target = await asyncio.start_server(Target(pool).handle, "127.0.0.1", 0, backlog=1024)
    target_port = target.sockets[0].getsockname()[1]

    node = Node(args.node, free_port())
    await node.start()
    socks_port = free_port()
    tmp = tempfile.TemporaryDirectory(prefix="soak-")
    cfg = os.path.join(tmp.name, "core.json")
    with open(cfg, "w") as f:
        f.write('{"log_level":"error","client":{"socks5_port":%d,"server_addr":"127.0.0.1:%d","protocol":"tcp",'
                '"token":"%s","encrypt":true,"enable_udp":false}}' % (socks_port, node.port, TOKEN))
    env = {k: v for k, v in os.environ.items() if k not in (
        "LOG_LEVEL", "SOCKS5_PORT", "SERVER_ADDR", "CLIENT_TOKEN", "CLIENT_ENCRYPT")}
    # A small quarantine, so that the sanitizer build's memory says something about ours.
    env.setdefault("ASAN_OPTIONS", "quarantine_size_mb=16:malloc_context_size=10")
    core_err = open(os.path.join(tmp.name, "core.err"), "w+b")
    core = await asyncio.create_subprocess_exec(args.core, "-config", cfg, stdout=asyncio.subprocess.DEVNULL,
                                                stderr=core_err, env=env)
    failures = []
    try:
        await wait_listening(socks_port, core)
        start_fds, start_rss = open_fds(core.pid), rss_mb(core.pid)
        # A short warm-up, so that the memory bound measures growth, not first use.
        await load(Stats(), pool, socks_port, target_port, args.clients, min(10.0, seconds / 6), args.seed, faults=False)
        await settle(core.pid)
        warm_fds, warm_rss = open_fds(core.pid), rss_mb(core.pid)
        peak = {"fds": warm_fds, "rss": warm_rss}

        async def watch():
            while True:
                await asyncio.sleep(1)
                peak["fds"] = max(peak["fds"], open_fds(core.pid))
                peak["rss"] = max(peak["rss"], rss_mb(core.pid))

        watcher = asyncio.ensure_future(watch())
        t0 = time.monotonic()
        await asyncio.gather(load(stats, pool, socks_port, target_port, args.clients, seconds, args.seed),
                             node_faults(stats, node, seconds, args.node_kill_every))
        elapsed = time.monotonic() - t0
        watcher.cancel()
        await settle(core.pid)

        # Still serving: fresh transfers after the load, with the node up.
        after = Stats()
        arng = random.Random(args.seed + 1)
        ok = await asyncio.gather(*[transfer(after, pool, socks_port, target_port, arng) for _ in range(20)])
        await settle(core.pid)
        end_fds, end_rss = open_fds(core.pid), rss_mb(core.pid)

        print(f"soak: {elapsed:.0f}s, {stats.served} transfers served intact, "
              f"{stats.bytes_checked / 1e6:.0f} MB checked ({stats.bytes_checked / 1e6 / elapsed:.0f} MB/s)")
        print(f"soak: failures seen by clients: {stats.refused} refused by the core, {stats.broken} broken streams "
              f"{dict(sorted(stats.errors.items()))}; {stats.corrupt} wrong bytes passed as success")
        print(f"soak: faults: {stats.node_restarts} node restarts, {stats.resets} client resets mid-stream, "
              f"{stats.malformed} malformed requests ({stats.malformed_hung} left hanging)")
        print(f"soak: core descriptors {start_fds} at start, {warm_fds} warmed up, {peak['fds']} at peak, "
              f"{end_fds} at the end")
        print(f"soak: core memory {start_rss:.0f} MB at start, {warm_rss:.0f} MB warmed up, {peak['rss']:.0f} MB "
              f"at peak, {end_rss:.0f} MB at the end")
        print(f"soak: after the load {sum(ok)}/20 new transfers served", flush=True)

        if stats.corrupt:
            failures.append(f"{stats.corrupt} transfers passed wrong bytes as success")
        if stats.hung:
            failures.append(f"{stats.hung} transfers hung")
        if stats.malformed_hung:
            failures.append(f"{stats.malformed_hung} malformed requests left hanging")
        if not all(ok):
            failures.append(f"core no longer serves: {after.errors}, {after.refused} refused")
        if stats.served < args.clients:
            failures.append(f"only {stats.served} transfers served")
        if end_fds > start_fds + FD_BOUND:
            failures.append(f"descriptors grew from {start_fds} to {end_fds}")
        if end_rss > warm_rss + RSS_BOUND_MB:
            failures.append(f"memory grew from {warm_rss:.0f} MB to {end_rss:.0f} MB")
    finally:
        if core.returncode is None:
            core.send_signal(signal.SIGINT)
        try:
            await asyncio.wait_for(core.wait(), 30)
        except asyncio.TimeoutError:
            core.kill()
            await core.wait()
            failures.append("core did not stop on SIGINT")
        core_err.seek(0)
        err = core_err.read()
        core_err.close()
        if core.returncode != 0:
            failures.append(f"core exited with {core.returncode}: {err.decode(errors='replace')[-3000:]}")
        await node.stop()
        target.close()
        tmp.cleanup()
    for f in failures:
        print(f"soak: FAILED: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
