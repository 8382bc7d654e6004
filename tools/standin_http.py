"""HTTP plumbing shared by the stand-ins: the loopback server, reading request bodies, answering,
and the failure modes every stand-in offers (hold the request, reset the connection, answer late,
answer with a fixed status).

Each stand-in subclasses StandInHandler and says how its vendor frames an answer; the protocol
itself lives with the stand-in.
"""

import argparse
import ipaddress
import json
import os
import re
import select
import signal
import socket
import socketserver
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TEXT_TYPE = "text/plain; charset=utf-8"
FIXED_REPLY = re.compile(r"status:(\d{3}):(.*)", re.DOTALL)
SLOW_REPLY = re.compile(r"slow:(\d+(?:\.\d+)?)")


def fixed_status(mode):
    """Returns (code, body) for a 'status:<code>:<body>' mode, None for anything else."""
    match = FIXED_REPLY.fullmatch(mode)
    if not match or not 200 <= int(match.group(1)) <= 599:
        return None
    return int(match.group(1)), match.group(2).encode("utf-8")


class StandInHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    # What each stand-in sets to answer as its vendor does.
    log_name = "stand-in"
    json_type = "application/json"
    json_separators = None  # json.dumps' own (", ", ": ") unless a stand-in packs its JSON
    statuses_without_body = (204, 304)  # answered with neither Content-Length nor a body
    type_of_empty_body = True  # Content-Type is sent even when the body is empty
    headers_before_type = False  # the caller's extra headers come before Content-Type

    def log_message(self, format, *args):  # noqa: A002 (signature of the base class)
        sys.stderr.write(f"{self.log_name} {self.address_string()} {format % args}\n")

    # --- requests ---

    def read_body(self):
        """The request body, or None when its framing is broken (the connection is then closed)."""
        try:
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                return self.read_chunked()
            length = int(self.headers.get("Content-Length", "0"))
            if length < 0:
                raise ValueError("negative Content-Length")
            body = self.rfile.read(length)
            if len(body) != length:
                self.close_connection = True
                return None
            return body
        except (ValueError, OSError):
            self.close_connection = True
            self.reply(400, b"Bad request framing", TEXT_TYPE)
            return None

    def read_chunked(self):
        chunks = []
        while True:
            size = int(self.rfile.readline(1024).split(b";")[0].strip(), 16)
            if size == 0:
                while self.rfile.readline(8192).strip():
                    pass
                return b"".join(chunks)
            chunks.append(self.rfile.read(size))
            self.rfile.readline(8)

    def received_headers(self):
        """The request headers as a test reads them back: a repeated header joined with ", "."""
        headers = {}
        for name, value in self.headers.items():
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        return headers

    # --- answers ---

    def reply(self, status, body=b"", content_type=None, headers=()):
        """Sends one answer; headers are extra (name, value) pairs or a dict."""
        self.send_response(status)
        has_body = status not in self.statuses_without_body
        typed = content_type and has_body and (body or self.type_of_empty_body)
        entity = [("Content-Type", content_type)] if typed else []
        extra = list(headers.items() if isinstance(headers, dict) else headers)
        for name, value in extra + entity if self.headers_before_type else entity + extra:
            self.send_header(name, value)
        if has_body:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if has_body and body and self.command != "HEAD":
            self.wfile.write(body)

    def reply_json(self, status, value, headers=()):
        body = json.dumps(value, ensure_ascii=False, separators=self.json_separators).encode("utf-8")
        self.reply(status, body, self.json_type, headers)

    def hang(self):
        """Says nothing and holds the socket until the client gives up, then returns."""
        self.log_message('"%s" held open without an answer', self.requestline)
        self.close_connection = True
        while True:
            readable, _, _ = select.select([self.connection], [], [], 1.0)
            if readable:
                try:
                    if not self.connection.recv(65536):
                        return
                except OSError:
                    return

    def reset_connection(self):
        self.log_message('"%s" answered with a TCP reset', self.requestline)
        self.close_connection = True
        # Linger 0 makes close() send RST instead of FIN.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()


class Hold:
    """The `hold` mode: each request waits on its own thread until the test releases those held."""

    def __init__(self):
        self._changed = threading.Condition()
        self._releases = 0  # a request waits for the first release after it arrived
        self.holding = 0

    def wait(self):
        with self._changed:
            arrived_before = self._releases
            self.holding += 1
            try:
                self._changed.wait_for(lambda: self._releases != arrived_before)
            finally:
                self.holding -= 1

    def release(self):
        """Lets every held request go on; those that arrive later are held again."""
        with self._changed:
            self._releases += 1
            self._changed.notify_all()


class LoopbackServer(ThreadingHTTPServer):
    daemon_threads = True
    # The service opens many connections at once when hundreds of customers wait on a slow
    # peer; socketserver's backlog of 5 would leave the rest unaccepted until they time out.
    request_queue_size = 1024

    def server_bind(self):
        # HTTPServer.server_bind would look the host name up in DNS; loopback needs none.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class LoopbackServer6(LoopbackServer):
    address_family = socket.AF_INET6


def open_server(handler_class, host, port):
    """Binds a loopback address only; returns the server and its base URL."""
    address = ipaddress.ip_address("127.0.0.1" if host == "localhost" else host)
    if not address.is_loopback:
        raise ValueError(f"refusing to listen on {host}: only loopback addresses are allowed")
    server_class = LoopbackServer6 if address.version == 6 else LoopbackServer
    server = server_class((str(address), port), handler_class)
    shown_host = f"[{address}]" if address.version == 6 else str(address)
    return server, f"http://{shown_host}:{server.server_address[1]}"


def argument_parser(description):
    """The command line every stand-in takes: --host and --port, then its own options."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    return parser


def serve(server, base_url):
    """Announces the address on stdout and serves until SIGTERM or SIGINT, which end the process at once."""
    for signal_number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signal_number, lambda *_: os._exit(0))
    print(f"listening on {base_url}", flush=True)
    server.serve_forever()
