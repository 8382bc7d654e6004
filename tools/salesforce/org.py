"""The org the Salesforce stand-in plays: its ids, its Account records, its sessions, the requests
it has seen and the behaviour a test has set, all behind one lock."""

import json
import re
import secrets
import string
import threading
import time

from standin_http import Hold

ORG_ID = "00D000000000001"
ORG_ID_18 = "00D000000000001EAA"
USER_ID = "0055g00000Bq3ZLAAZ"
RECORD_ID = re.compile(r"[0-9A-Za-z]{18}")
SESSION_ALPHABET = string.ascii_letters + string.digits + "._"

# Salesforce ends a session unused for two hours (the org's default timeout).
SESSION_IDLE_SECONDS = 7200
# What Sforce-Limit-Info reports until a test sets other figures: the API calls of the last
# 24 hours and the org's allowance.
DEFAULT_LIMITS = {"used": 10, "max": 15000}

JSON_TYPE = "application/json;charset=UTF-8"
XML_TYPE = "text/xml; charset=utf-8"
TEXT_TYPE = "text/plain; charset=utf-8"


def new_session_id():
    return ORG_ID + "!AQ" + "".join(secrets.choice(SESSION_ALPHABET) for _ in range(94))


def default_behaviour(session_idle):
    return {"login": "ok", "rest": "ok", "login_delay": 0, "login_host": "my_domain",
            "clock_offset": 0, "session_idle": session_idle, "record_padding": 0, "padded_accounts": None,
            "login_times": None, "rest_times": None, "server_url": None}


def guess_content_type(body):
    start = body.lstrip()[:1]
    if start == b"<":
        return XML_TYPE
    if start in (b"[", b"{"):
        return JSON_TYPE
    return TEXT_TYPE


def load_accounts(path):
    with open(path, encoding="utf-8") as source:
        return normalise_accounts(json.load(source))


def normalise_accounts(accounts):
    """Keys the records by their 18-char id and puts Id first, as a GET lists it."""
    if not isinstance(accounts, dict):
        raise ValueError("accounts must be a JSON object {id18: record}")
    result = {}
    for record_id, record in accounts.items():
        if not RECORD_ID.fullmatch(record_id) or not isinstance(record, dict):
            raise ValueError(f"bad account entry {record_id!r}: needs an 18-char id and an object")
        fields = {name: value for name, value in record.items() if name not in ("Id", "attributes")}
        result[record_id] = {"Id": record_id, **fields}
    return result


class State:
    """Everything the control interface can see or change, behind one lock."""

    def __init__(self, accounts_file, session_idle=SESSION_IDLE_SECONDS):
        self.lock = threading.Lock()
        self.accounts_file = accounts_file
        self.session_idle = session_idle
        self.sessions = []
        self.last_used = {}  # session id -> time.monotonic() of its latest use
        self.hold = Hold()  # the REST requests of the `hold` mode, until /_control/release
        self.reset()

    def reset(self):
        accounts = load_accounts(self.accounts_file)
        with self.lock:
            self.accounts = accounts
            self.logins = 0
            self.login_attempts = 0
            self.requests = []
            self.hangs_given_up = 0
            self.behaviour = default_behaviour(self.session_idle)
            self.limits = dict(DEFAULT_LIMITS)

    def snapshot(self):
        with self.lock:
            return json.loads(json.dumps({
                "logins": self.logins,
                "login_attempts": self.login_attempts,
                "sessions": self.sessions,
                "requests": self.requests,
                "hangs_given_up": self.hangs_given_up,
                "held": self.hold.holding,
                "accounts": self.accounts,
                "behaviour": self.behaviour,
                "limits": self.limits,
            }))

    def record(self, method, target, headers, body):
        entry = {"method": method, "path": target, "headers": headers,
                 "body": body.decode("utf-8", errors="replace")}
        with self.lock:
            self.requests.append(entry)

    def new_session(self):
        """Opens a session (a SOAP login or a token) and returns its id."""
        session_id = new_session_id()
        with self.lock:
            self.sessions.append(session_id)
            self.last_used[session_id] = time.monotonic()
            self.logins += 1
        return session_id

    def use_session(self, session_id):
        """True when the session is open and has not been idle past the idle time; using it
        starts its idle time again. An idle session ends, as Salesforce ends it."""
        now = time.monotonic()
        with self.lock:
            if session_id not in self.sessions:
                return False
            if now - self.last_used.get(session_id, now) > self.behaviour["session_idle"]:
                self.sessions.remove(session_id)
                self.last_used.pop(session_id, None)
                return False
            self.last_used[session_id] = now
            return True
