#!/usr/bin/env python3
"""Local stand-in for a Microsoft Teams incoming webhook (connector and Workflows forms).

Every POST outside /_control/ is a notice: it is recorded (with the time it came and the mode that
answered it), printed to stdout for the demo, and answered as Teams would; /_control/ lets a test
switch failure modes, add headers such as Retry-After to the answers, and read the notices back.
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
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TEXT_TYPE = "text/plain; charset=utf-8"
JSON_TYPE = "application/json; charset=utf-8"
CONNECTOR_ACCEPTED = b"1"
BAD_PAYLOAD = b"Bad payload received by generic incoming webhook."
EMPTY_PAYLOAD = b"Invalid webhook request - Empty Payload"
SUMMARY_OR_TEXT_REQUIRED = b"Summary or Text is required."
GET_NOT_SUPPORTED = b"Invalid webhook request - GET not supported"
FIXED_REPLY = re.compile(r"status:(\d{3}):(.*)", re.DOTALL)
SLOW_REPLY = re.compile(r"slow:(\d+(?:\.\d+)?)")


def fixed_status(mode):
    """Returns (code, body) for a 'status:<code>:<body>' mode, None for anything else."""
    match = FIXED_REPLY.fullmatch(mode)
    if not match or not 200 <= int(match.group(1)) <= 599:
        return None
    return int(match.group(1)), match.group(2).encode("utf-8")


def valid_mode(mode):
    return isinstance(mode, str) and (
        mode in ("ok", "hang", "reset") or fixed_status(mode) or SLOW_REPLY.fullmatch(mode))


def parse_notice(body):
    """The JSON object of a notice, or None when the body is not one."""
    try:
        notice = json.loads(body.decode("utf-8"))
    except ValueError:
        return None
    return notice if isinstance(notice, dict) else None


def is_workflows_message(notice):
    return notice.get("type") == "message" and isinstance(notice.get("attachments"), list)


def has_text(value):
    return isinstance(value, str) and value.strip() != ""


def teams_answer(body, notice):
    """(status, body) the way Teams answers a notice that it takes at face value."""
    if not body:
        return 400, EMPTY_PAYLOAD
    if notice is None:
        return 400, BAD_PAYLOAD
    if is_workflows_message(notice):
        return 202, b""
    # A connector card needs at least one of these two to be shown at all.
    if not has_text(notice.get("text")) and not has_text(notice.get("summary")):
        return 400, SUMMARY_OR_TEXT_REQUIRED
    return 200, CONNECTOR_ACCEPTED


def adaptive_card_lines(element):
    """Text of the TextBlocks and FactSets of an Adaptive Card, in reading order."""
    if isinstance(element, list):
        for item in element:
            yield from adaptive_card_lines(item)
        return
    if not isinstance(element, dict):
        return
    if element.get("type") == "TextBlock" and has_text(element.get("text")):
        yield element["text"]
    elif element.get("type") == "FactSet":
        for fact in element.get("facts") or []:
            if isinstance(fact, dict):
                yield f"{fact.get('title', '')}: {fact.get('value', '')}"
    for key, value in element.items():
        if key != "actions" and isinstance(value, (dict, list)):
            yield from adaptive_card_lines(value)


def message_card_lines(notice):
    for key in ("title", "text"):
        if has_text(notice.get(key)):
            yield notice[key]
    if not has_text(notice.get("title")) and not has_text(notice.get("text")):
        yield notice.get("summary", "")
    for section in notice.get("sections") or []:
        if not isinstance(section, dict):
            continue
        for key in ("activityTitle", "activitySubtitle", "text"):
            if has_text(section.get(key)):
                yield section[key]
        for fact in section.get("facts") or []:
            if isinstance(fact, dict):
                yield f"{fact.get('name', '')}: {fact.get('value', '')}"


def readable_notice(path, body, notice):
    lines = [f"--- notice for {path}"]
    if notice is None:
        lines.append("(empty body)" if not body else
                     "(not a JSON object) " + body.decode("utf-8", errors="replace"))
    elif is_workflows_message(notice):
        for attachment in notice["attachments"]:
            if isinstance(attachment, dict):
                lines.extend(adaptive_card_lines(attachment.get("content")))
    else:
        lines.extend(message_card_lines(notice))
    return "\n".join(lines)


class Notices:
    """What the control interface can see or change, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.received = []
            self.mode = "ok"
            self.headers = {}

    def add(self, entry):
        with self.lock:
            entry["mode"] = self.mode
            self.received.append(entry)
            return self.mode, dict(self.headers)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 (signature of the base class)
        sys.stderr.write(f"fake_teams {self.address_string()} {format % args}\n")

    @property
    def notices(self):
        return self.server.notices

    def do_GET(self):
        body = self.read_body()
        if body is None:
            return
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_control/notices":
            with self.notices.lock:
                self.reply_json(200, self.notices.received)
        elif path.startswith("/_control/"):
            self.reply_json(404, {"error": f"no control GET {path}"})
        else:
            self.reply(400, GET_NOT_SUPPORTED)

    def do_POST(self):
        body = self.read_body()
        if body is None:
            return
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/_control/"):
            self.control(path[len("/_control/"):], body)
            return
        notice = parse_notice(body) if body else None
        mode, headers = self.notices.add({
            "at": time.time(),
            "path": self.path,
            "headers": self.received_headers(),
            "body": body.decode("utf-8", errors="replace"),
            "json": notice,
        })
        self.server.show(readable_notice(self.path, body, notice))
        self.answer(mode, body, notice, headers)

    def answer(self, mode, body, notice, headers):
        slow = SLOW_REPLY.fullmatch(mode)
        if slow:
            time.sleep(float(slow.group(1)))
        fixed = fixed_status(mode)
        if fixed:
            self.reply(*fixed, headers=headers)
        elif mode == "hang":
            self.hang()
        elif mode == "reset":
            self.reset_connection()
        else:
            self.reply(*teams_answer(body, notice), headers=headers)

    def control(self, name, body):
        if name == "reset":
            self.notices.reset()
        elif name == "behaviour":
            try:
                update = json.loads(body.decode("utf-8") or "null")
            except ValueError:
                update = None
            keys = set(update) if isinstance(update, dict) else set()
            mode = update.get("mode") if "mode" in keys and keys <= {"mode", "headers"} else None
            headers = update.get("headers", {}) if isinstance(update, dict) else None
            if not valid_mode(mode) or not isinstance(headers, dict) or not all(
                    isinstance(v, str) for v in headers.values()):
                self.reply_json(400, {"error": "expected {\"mode\": \"ok\" | \"hang\" | \"reset\""
                                               " | \"slow:<seconds>\" | \"status:<code>:<body>\","
                                               " \"headers\": {<name>: <value>} (optional)}"})
                return
            with self.notices.lock:
                self.notices.mode = mode
                self.notices.headers = headers
        else:
            self.reply_json(404, {"error": f"no control POST /_control/{name}"})
            return
        self.reply_json(200, {"ok": True})

    def received_headers(self):
        headers = {}
        for name, value in self.headers.items():
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        return headers

    # --- HTTP plumbing ---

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
            self.reply(400, b"Bad request framing")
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

    def reply(self, status, body=b"", content_type=TEXT_TYPE, headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def reply_json(self, status, value):
        self.reply(status, json.dumps(value, ensure_ascii=False).encode("utf-8"), JSON_TYPE)

    def hang(self):
        """Says nothing and holds the socket until the client gives up."""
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


class LoopbackServer(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # HTTPServer.server_bind would look the host name up in DNS; loopback needs none.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def show(self, text):
        # One lock so that notices arriving together do not interleave on the terminal.
        with self.print_lock:
            print(text, flush=True)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    args = parser.parse_args()
    try:
        server, base_url = open_server(Handler, args.host, args.port)
    except (ValueError, OSError) as error:
        sys.exit(f"fake_teams: {error}")
    server.notices, server.print_lock = Notices(), threading.Lock()
    for signal_number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signal_number, lambda *_: os._exit(0))
    print(f"listening on {base_url}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
