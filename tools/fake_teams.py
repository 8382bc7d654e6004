#!/usr/bin/env python3
"""Local stand-in for a Microsoft Teams incoming webhook (connector and Workflows forms).

Every POST outside /_control/ is a notice: it is recorded (with the time it came and the mode that
answered it), printed to stdout for the demo, and answered as Teams would; /_control/ lets a test
switch failure modes, add headers such as Retry-After to the answers, and read the notices back.
The HTTP plumbing lives in standin_http beside this file.
"""

import json
import re
import sys
import threading
import time
import urllib.parse

from standin_http import SLOW_REPLY, TEXT_TYPE, StandInHandler, argument_parser, fixed_status, open_server, serve

JSON_TYPE = "application/json; charset=utf-8"
CONNECTOR_ACCEPTED = b"1"
BAD_PAYLOAD = b"Bad payload received by generic incoming webhook."
EMPTY_PAYLOAD = b"Invalid webhook request - Empty Payload"
SUMMARY_OR_TEXT_REQUIRED = b"Summary or Text is required."
GET_NOT_SUPPORTED = b"Invalid webhook request - GET not supported"
# One lock so that notices arriving together do not interleave on the terminal.
PRINT_LOCK = threading.Lock()
# "redirect:<status>:<URL>": the answer sends the notice elsewhere.
REDIRECT_REPLY = re.compile(r"redirect:(30[1278]):(.+)", re.DOTALL)


def valid_mode(mode):
    return isinstance(mode, str) and (
        mode in ("ok", "hang", "reset") or fixed_status(mode) or SLOW_REPLY.fullmatch(mode)
        or REDIRECT_REPLY.fullmatch(mode))


def valid_delays(delays):
    return isinstance(delays, list) and all(
        isinstance(d, (int, float)) and not isinstance(d, bool) and 0 <= d <= 300 for d in delays)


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
            self.delays = []

    def add(self, entry):
        """Records a notice; (mode, headers, seconds to wait before the answer)."""
        with self.lock:
            entry["mode"] = self.mode
            entry["answered_at"] = None
            self.received.append(entry)
            delay = self.delays.pop(0) if self.delays else 0
            return self.mode, dict(self.headers), delay

    def answered(self, entry):
        with self.lock:
            entry["answered_at"] = time.time()


def show(text):
    with PRINT_LOCK:
        print(text, flush=True)


class Handler(StandInHandler):
    log_name = "fake_teams"
    json_type = JSON_TYPE
    # Teams frames every answer with a Content-Length, types only a body that has content, and
    # puts the headers a test asked for ahead of the type.
    statuses_without_body = ()
    type_of_empty_body = False
    headers_before_type = True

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
            self.reply(400, GET_NOT_SUPPORTED, TEXT_TYPE)

    def do_POST(self):
        body = self.read_body()
        if body is None:
            return
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/_control/"):
            self.control(path[len("/_control/"):], body)
            return
        notice = parse_notice(body) if body else None
        entry = {
            "at": time.time(),
            "path": self.path,
            "headers": self.received_headers(),
            "body": body.decode("utf-8", errors="replace"),
            "json": notice,
        }
        mode, headers, delay = self.notices.add(entry)
        show(readable_notice(self.path, body, notice))
        time.sleep(delay)
        self.answer(mode, body, notice, headers)
        self.notices.answered(entry)

    def answer(self, mode, body, notice, headers):
        slow = SLOW_REPLY.fullmatch(mode)
        if slow:
            time.sleep(float(slow.group(1)))
        fixed = fixed_status(mode)
        redirect = REDIRECT_REPLY.fullmatch(mode)
        if redirect:
            self.reply(int(redirect.group(1)), b"", TEXT_TYPE, {**headers, "Location": redirect.group(2)})
        elif fixed:
            self.reply(*fixed, TEXT_TYPE, headers)
        elif mode == "hang":
            self.hang()
        elif mode == "reset":
            self.reset_connection()
        else:
            self.reply(*teams_answer(body, notice), TEXT_TYPE, headers)

    def control(self, name, body):
        if name == "reset":
            self.notices.reset()
        elif name == "behaviour":
            try:
                update = json.loads(body.decode("utf-8") or "null")
            except ValueError:
                update = None
            keys = set(update) if isinstance(update, dict) else set()
            mode = update.get("mode") if "mode" in keys and keys <= {"mode", "headers", "delays"} else None
            headers = update.get("headers", {}) if isinstance(update, dict) else None
            delays = update.get("delays", []) if isinstance(update, dict) else None
            if not valid_mode(mode) or not isinstance(headers, dict) or not all(
                    isinstance(v, str) for v in headers.values()) or not valid_delays(delays):
                self.reply_json(400, {"error": "expected {\"mode\": \"ok\" | \"hang\" | \"reset\""
                                               " | \"slow:<seconds>\" | \"status:<code>:<body>\""
                                               " | \"redirect:<301|302|307|308>:<URL>\","
                                               " \"headers\": {<name>: <value>} (optional),"
                                               " \"delays\": [<seconds>, ...] (optional)}"})
                return
            with self.notices.lock:
                self.notices.mode = mode
                self.notices.headers = headers
                self.notices.delays = list(delays)
        else:
            self.reply_json(404, {"error": f"no control POST /_control/{name}"})
            return
        self.reply_json(200, {"ok": True})


def main():
    args = argument_parser(__doc__.splitlines()[0]).parse_args()
    try:
        server, base_url = open_server(Handler, args.host, args.port)
    except (ValueError, OSError) as error:
        sys.exit(f"fake_teams: {error}")
    server.notices = Notices()
    serve(server, base_url)


if __name__ == "__main__":
    main()
