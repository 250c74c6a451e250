"""A hostile hub for the hub client's tests: its event stream with the query "endless" sends data
lines without ever ending the event; any other stream sends one short event every 20 ms, whose
data tells whether an endless stream has already been cut off by its client ("after") or not
("before"). Started with the port to listen on, on 127.0.0.1."""

import http.server
import sys
import threading
import time

cut_off = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            if self.path.endswith("?endless"):
                line = b"data: " + b"x" * 1000 + b"\n"
                while True:
                    self.wfile.write(line * 64)
            else:
                while True:
                    data = b"after" if cut_off.is_set() else b"before"
                    self.wfile.write(b"data: " + data + b"\n\n")
                    self.wfile.flush()
                    time.sleep(0.02)
        except (BrokenPipeError, ConnectionResetError):
            if self.path.endswith("?endless"):
                cut_off.set()


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
server.daemon_threads = True
server.serve_forever()
