#!/usr/bin/python3
"""Stand-in hub program.

Started by the application as `python3 -B vorno_hub.py` with the working folder and
VORNO_HUB_BASE set to the hub base folder. It reads "config.json" there, holds "hub.lock",
writes "hub.pid" and serves a small HTTP API on 127.0.0.1 guarded by the bearer token:

  GET  /api/v1/status    the hub's label, edition and process id
  GET  /api/v1/stream    server-sent events; "ping" events keep an idle stream alive
  GET  /api/v1/devices   the push registrations received so far
  POST /api/v1/devices   a phone's push registration ({"token": ...})

Tests switch on extra behaviour with VORNO_HUB_TEST_CONTROL=1, which opens the control
endpoints under /_test/ (token-guarded too, and outside /api/v1/ so phones never reach them)
and the endpoints /api/v1/echo and /api/v1/blob. Environment switches read at start:

  VORNO_HUB_PING_MS         interval of stream pings in milliseconds (default 25000; 0: none)
  VORNO_HUB_DELAY_MS        delay before answering every /api/v1/ request
  VORNO_HUB_FAIL_STATUS     answer every /api/v1/ request (the stream too) with this status
  VORNO_HUB_EXIT_AT_START   exit with this status right after taking the lock
  VORNO_HUB_EXIT_MESSAGE    line printed before that exit
  VORNO_HUB_IGNORE_SIGTERM  1: keep running on SIGTERM (only SIGKILL ends it)

Control endpoints (POST, JSON bodies):
  /_test/behave         {"ping_ms", "delay_ms", "fail_status"}: change the switches above
  /_test/event          {"event": name, "data": text} or {"raw": text}: send to every open stream
  /_test/close-streams  end every open stream cleanly
  /_test/push           any JSON object: posted to "push_forward_url"; answers the reply
  /_test/exit           {"code": n, "message": text}: print the message and exit at once
  GET /_test/state      open streams, registrations, and the numbers of requests served and of
                        connections accepted
"""

import fcntl
import hmac
import http.client
import http.server
import json
import os
import queue
import select
import signal
import socket
import sys
import threading
import time
import urllib.parse

DEFAULT_PORT = 47810
VERSION = "0.1-standin"


def log(line):
    print("vorno_hub: " + line, flush=True)


def env_int(name, default):
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    try:
        return int(text)
    except ValueError:
        log("ignoring %s=%r (not a number)" % (name, text))
        return default


class Config:
    def __init__(self, base):
        self.path = os.path.join(base, "config.json")
        data = {}
        try:
            with open(self.path, "rb") as f:
                data = json.loads(f.read().decode("utf-8"))
        except FileNotFoundError:
            log("no config.json in %s; using defaults" % base)
        except (OSError, ValueError) as e:
            log("config.json unreadable (%s); using defaults" % e)
        if not isinstance(data, dict):
            data = {}
        port = data.get("port")
        if isinstance(port, int) and not isinstance(port, bool) and 1 <= port <= 65535:
            self.port = port
        else:
            self.port = DEFAULT_PORT
        token = data.get("app_token")
        self.token = token if isinstance(token, str) and token else None
        label = data.get("label")
        self.label = label if isinstance(label, str) else ""
        edition = data.get("edition")
        self.edition = edition if isinstance(edition, str) else ""
        push = data.get("push_forward_url")
        self.push_forward_url = push if isinstance(push, str) and push else None


class Switches:
    """Test behaviour, changed at run time by /_test/behave."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ping_ms = env_int("VORNO_HUB_PING_MS", 25000)
        self.delay_ms = env_int("VORNO_HUB_DELAY_MS", 0)
        self.fail_status = env_int("VORNO_HUB_FAIL_STATUS", 0)

    def get(self):
        with self.lock:
            return self.ping_ms, self.delay_ms, self.fail_status


class Hub:
    def __init__(self, config, test_control):
        self.config = config
        self.test_control = test_control
        self.switches = Switches()
        self.lock = threading.Lock()
        self.streams = set()  # one queue per open stream
        self.devices = []
        self.requests = 0
        self.connections = 0

    def open_stream(self):
        q = queue.Queue()
        with self.lock:
            self.streams.add(q)
        return q

    def close_stream(self, q):
        with self.lock:
            self.streams.discard(q)

    def broadcast(self, item):
        with self.lock:
            targets = list(self.streams)
        for q in targets:
            q.put(item)
        return len(targets)

    def wake_streams(self):
        self.broadcast(("wake", None))


def sse_bytes(event, data):
    lines = []
    if event:
        lines.append("event: " + event)
    for part in data.split("\n"):
        lines.append("data: " + part)
    return ("\n".join(lines) + "\n\n").encode("utf-8")


CLIENT_CHECK = 0.05  # seconds between looks at an idle stream's client


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vorno_hub/" + VERSION
    hub = None  # set before serving

    def log_message(self, fmt, *args):
        pass  # one log line per request would flood hub-stdio.log

    def setup(self):
        super().setup()
        with self.hub.lock:
            self.hub.connections += 1

    # -- plumbing --------------------------------------------------------------------------

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def reply(self, status, body=b"", content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, sort_keys=True, separators=(",", ":")).encode("utf-8")
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def authorized(self):
        token = self.hub.config.token
        if token is None:
            return False
        given = self.headers.get("Authorization", "")
        return hmac.compare_digest(given.encode("utf-8"), ("Bearer " + token).encode("utf-8"))

    def handle_any(self):
        hub = self.hub
        with hub.lock:
            hub.requests += 1
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if not self.authorized():
            return self.reply(401, {"error": "unauthorized", "ok": False})
        if path.startswith("/_test/"):
            if not hub.test_control:
                return self.reply(404, {"error": "not_found", "ok": False})
            return self.control(path, body)
        if not path.startswith("/api/v1/"):
            return self.reply(404, {"error": "not_found", "ok": False})
        _, delay_ms, fail_status = hub.switches.get()
        if delay_ms > 0:
            time.sleep(delay_ms / 1000.0)
        if fail_status:
            return self.reply(fail_status, {"error": "forced_failure", "ok": False})
        return self.api(path, url.query, body)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any

    # -- the hub's API ---------------------------------------------------------------------

    def api(self, path, query, body):
        hub = self.hub
        method = self.command
        if path == "/api/v1/status" and method == "GET":
            return self.reply(200, {"edition": hub.config.edition, "label": hub.config.label,
                                    "ok": True, "pid": os.getpid(), "version": VERSION})
        if path == "/api/v1/stream" and method == "GET":
            return self.stream(urllib.parse.parse_qs(query))
        if path == "/api/v1/devices":
            if method == "GET":
                with hub.lock:
                    devices = list(hub.devices)
                return self.reply(200, {"devices": devices, "ok": True})
            if method == "POST":
                return self.register(body)
            return self.reply(405, {"error": "method_not_allowed", "ok": False})
        if hub.test_control and path == "/api/v1/echo":
            headers = [[k, v] for k, v in self.headers.items() if k.lower() != "authorization"]
            return self.reply(200, {"body": body.decode("utf-8", "replace"),
                                    "bodyLength": len(body), "headers": headers,
                                    "method": method, "path": path, "query": query})
        if hub.test_control and path == "/api/v1/blob" and method == "GET":
            size = int((urllib.parse.parse_qs(query).get("bytes") or ["0"])[0])
            pattern = b"0123456789abcdef" * (size // 16 + 1)
            return self.reply(200, pattern[:size], "application/octet-stream")
        return self.reply(404, {"error": "not_found", "ok": False})

    def register(self, body):
        try:
            reg = json.loads(body.decode("utf-8"))
        except ValueError:
            return self.reply(400, {"error": "bad_json", "ok": False})
        if not isinstance(reg, dict) or not isinstance(reg.get("token"), str) or not reg["token"]:
            return self.reply(400, {"error": "bad_token", "ok": False})
        with self.hub.lock:
            self.hub.devices = [d for d in self.hub.devices if d.get("token") != reg["token"]]
            self.hub.devices.append(reg)
        return self.reply(200, {"ok": True})

    def stream(self, query):
        hub = self.hub
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        q = hub.open_stream()
        try:
            self.chunk(b": connected\n\n")
            if query.get("delta") != ["1"]:
                snapshot = {"label": hub.config.label, "pid": os.getpid()}
                self.chunk(sse_bytes("snapshot", json.dumps(snapshot, sort_keys=True)))
            last = time.monotonic()
            while True:
                ping_ms = hub.switches.get()[0]
                due = last + ping_ms / 1000.0 if ping_ms > 0 else None
                # Wake at least every CLIENT_CHECK seconds to notice a client that went away
                # while nothing is sent, so that it does not count as an open stream for ever.
                wait = CLIENT_CHECK
                if due is not None:
                    wait = max(0.0, min(wait, due - time.monotonic()))
                try:
                    kind, payload = q.get(timeout=wait)
                except queue.Empty:
                    if due is not None and time.monotonic() >= due:
                        self.chunk(sse_bytes("ping", "{}"))
                        last = time.monotonic()
                    elif self.client_gone():
                        self.close_connection = True
                        return
                    continue
                if kind == "close":
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if kind == "bytes":
                    self.chunk(payload)
                    last = time.monotonic()
                # "wake": the ping interval changed; loop to recompute the wait
        except (BrokenPipeError, ConnectionResetError, OSError):
            self.close_connection = True
        finally:
            hub.close_stream(q)

    def client_gone(self):
        """True when the client has closed its end of the connection."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def chunk(self, data):
        if data:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

    # -- test control ----------------------------------------------------------------------

    def control(self, path, body):
        hub = self.hub
        try:
            args = json.loads(body.decode("utf-8")) if body else {}
        except ValueError:
            return self.reply(400, {"error": "bad_json", "ok": False})
        if not isinstance(args, dict):
            return self.reply(400, {"error": "bad_json", "ok": False})
        if path == "/_test/state":
            with hub.lock:
                state = {"connections": hub.connections, "devices": list(hub.devices),
                         "ok": True, "requests": hub.requests, "streams": len(hub.streams)}
            return self.reply(200, state)
        if path == "/_test/behave":
            with hub.switches.lock:
                for key in ("ping_ms", "delay_ms", "fail_status"):
                    if isinstance(args.get(key), int):
                        setattr(hub.switches, key, args[key])
            hub.wake_streams()
            return self.reply(200, {"ok": True})
        if path == "/_test/event":
            if isinstance(args.get("raw"), str):
                data = args["raw"].encode("utf-8")
            else:
                data = sse_bytes(args.get("event") or "", str(args.get("data", "")))
            return self.reply(200, {"ok": True, "streams": hub.broadcast(("bytes", data))})
        if path == "/_test/close-streams":
            return self.reply(200, {"ok": True, "streams": hub.broadcast(("close", None))})
        if path == "/_test/push":
            return self.push(body)
        if path == "/_test/exit":
            message = args.get("message")
            if isinstance(message, str) and message:
                print(message, flush=True)
            code = args.get("code") if isinstance(args.get("code"), int) else 1
            self.reply(200, {"ok": True})
            os._exit(code)
        return self.reply(404, {"error": "not_found", "ok": False})

    def push(self, body):
        target = self.hub.config.push_forward_url
        if not target:
            return self.reply(409, {"error": "no_push_forward_url", "ok": False})
        url = urllib.parse.urlsplit(target)
        if url.scheme != "http" or not url.hostname:
            return self.reply(409, {"error": "bad_push_forward_url", "ok": False})
        # http.client, not urllib.request: a proxy from the environment must never see pushes.
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=30)
        try:
            conn.request("POST", (url.path or "/") + ("?" + url.query if url.query else ""),
                         body=body, headers={"Content-Type": "application/json"})
            answer = conn.getresponse()
            data = answer.read()
        except OSError as e:
            return self.reply(502, {"error": "push_failed", "detail": str(e), "ok": False})
        finally:
            conn.close()
        return self.reply(200, {"body": data.decode("utf-8", "replace"), "ok": True,
                                "status": answer.status})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # The standard five would drop the connections of a phone that asks many things at once while
    # this process is slow to accept (a busy machine): each dropped one waits for its client to
    # try again, a second, then two, four, eight.
    request_queue_size = 128


def main():
    base = os.environ.get("VORNO_HUB_BASE") or os.getcwd()
    try:
        os.makedirs(base, mode=0o700, exist_ok=True)
    except OSError as e:
        log("cannot create base folder %s: %s" % (base, e))
        return 1

    lock_file = open(os.path.join(base, "hub.lock"), "a+")
    try:
        fcntl.flock(lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        log("another hub is already running (hub.lock in %s is held)" % base)
        return 0
    pid_path = os.path.join(base, "hub.pid")
    with open(pid_path, "w") as f:
        f.write("%d\n" % os.getpid())

    exit_at_start = os.environ.get("VORNO_HUB_EXIT_AT_START", "").strip()
    if exit_at_start:
        message = os.environ.get("VORNO_HUB_EXIT_MESSAGE", "")
        if message:
            print(message, flush=True)
        return int(exit_at_start)

    config = Config(base)
    if config.token is None:
        log("config.json has no app_token; every request will be refused")
    test_control = os.environ.get("VORNO_HUB_TEST_CONTROL") == "1"
    Handler.hub = Hub(config, test_control)

    try:
        server = Server(("127.0.0.1", config.port), Handler)
    except OSError as e:
        # The supervisor recognises "Address already in use" / "port in use" in this line.
        log("cannot listen on 127.0.0.1:%d: %s (port in use)" % (config.port, e))
        remove_pid_file(pid_path)
        return 1

    stop = threading.Event()
    if os.environ.get("VORNO_HUB_IGNORE_SIGTERM") == "1":
        signal.signal(signal.SIGTERM, lambda *_: log("SIGTERM ignored"))
    else:
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    threading.Thread(target=server.serve_forever, daemon=True).start()
    log("listening on 127.0.0.1:%d (pid %d, app pid %s)"
        % (config.port, os.getpid(), os.environ.get("VELTRIMORA_APP_PID", "?")))
    while not stop.wait(1.0):
        pass
    log("stopping")
    server.shutdown()
    server.server_close()
    remove_pid_file(pid_path)
    return 0


def remove_pid_file(pid_path):
    try:
        with open(pid_path) as f:
            if f.read().strip() == str(os.getpid()):
                os.unlink(pid_path)
    except OSError:
        pass


if __name__ == "__main__":
    sys.exit(main())
