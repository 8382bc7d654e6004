#!/usr/bin/env python3
"""Local stand-in for Salesforce: the partner SOAP login, the OAuth token endpoint (client
credentials and JWT bearer) and the REST Account record.

The black-box tests, the browser test and the demo point patchwindow at it instead of a real
org; /_control/ lets a test switch failure modes and read back what the service sent.
"""

import argparse
import base64
import datetime
import ipaddress
import json
import os
import re
import secrets
import select
import signal
import socket
import socketserver
import string
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from xml.sax.saxutils import escape

ORG_ID = "00D000000000001"
ORG_ID_18 = "00D000000000001EAA"
USER_ID = "0055g00000Bq3ZLAAZ"
PROFILE_ID = "00e5g000001xYzAAAU"
SESSION_SECONDS_VALID = 7200

SOAP_ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/"
# The login is also taken at the serverUrl it hands out, which ends with the org id.
LOGIN_PATH = re.compile(r"/services/Soap/u/(\d+(?:\.\d+)?)(?:/00D[0-9A-Za-z]{12,15})?/?")
ACCOUNT_PATH = re.compile(r"/services/data/v(\d+\.\d+)/(?i:sobjects/account)/([^/]+)/?")
RECORD_ID = re.compile(r"[0-9A-Za-z]{18}")
TOKEN_PATH = "/services/oauth2/token"
JWT_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer"

INVALID_LOGIN_MESSAGE = "Invalid username, password, security token; or user locked out."
INVALID_SESSION = [{"message": "Session expired or invalid", "errorCode": "INVALID_SESSION_ID"}]
NOT_FOUND = [{"errorCode": "NOT_FOUND", "message": "The requested resource does not exist"}]
VALIDATION_REFUSAL = [{
    "message": "La préférence de mise à jour ne peut pas être modifiée pour ce compte.",
    "errorCode": "FIELD_CUSTOM_VALIDATION_EXCEPTION",
    "fields": [],
}]
# Salesforce maintains these itself; an update naming them is refused.
SYSTEM_FIELDS = {"Id", "IsDeleted", "CreatedDate", "CreatedById", "LastModifiedDate",
                 "LastModifiedById", "SystemModstamp"}

CONTROL_ACTIONS = ("reset", "expire_sessions", "behaviour", "accounts")
JSON_TYPE = "application/json;charset=UTF-8"
XML_TYPE = "text/xml; charset=utf-8"
TEXT_TYPE = "text/plain; charset=utf-8"
GARBAGE_BODY = b"<html><head><title>Maintenance</title></head><body>Down</body></html>"
TRUNCATED_BODY = b'{"attributes":{"type":"Account","url":"/services/data/'
REST_MODES = ("ok", "hang", "reset", "garbage", "truncated", "patch_refuse")
FIXED_REPLY = re.compile(r"status:(\d{3}):(.*)", re.DOTALL)
SLOW_REPLY = re.compile(r"slow:(\d+(?:\.\d+)?)")
SESSION_ALPHABET = string.ascii_letters + string.digits + "._"


def salesforce_time():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}+0000"


def new_session_id():
    return ORG_ID + "!AQ" + "".join(secrets.choice(SESSION_ALPHABET) for _ in range(94))


def guess_content_type(body):
    start = body.lstrip()[:1]
    if start == b"<":
        return XML_TYPE
    if start in (b"[", b"{"):
        return JSON_TYPE
    return TEXT_TYPE


def fixed_status(mode):
    """Returns (code, body) for a 'status:<code>:<body>' behaviour, None for anything else."""
    match = FIXED_REPLY.fullmatch(mode)
    if not match or not 200 <= int(match.group(1)) <= 599:
        return None
    return int(match.group(1)), match.group(2).encode("utf-8")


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

    def __init__(self, accounts_file):
        self.lock = threading.Lock()
        self.accounts_file = accounts_file
        self.sessions = []
        self.reset()

    def reset(self):
        accounts = load_accounts(self.accounts_file)
        with self.lock:
            self.accounts = accounts
            self.logins = 0
            self.login_attempts = 0
            self.requests = []
            self.hangs_given_up = 0
            self.behaviour = {"login": "ok", "rest": "ok", "login_delay": 0}

    def snapshot(self):
        with self.lock:
            return json.loads(json.dumps({
                "logins": self.logins,
                "login_attempts": self.login_attempts,
                "sessions": self.sessions,
                "requests": self.requests,
                "hangs_given_up": self.hangs_given_up,
                "accounts": self.accounts,
                "behaviour": self.behaviour,
            }))

    def record(self, method, target, headers, body):
        entry = {"method": method, "path": target, "headers": headers,
                 "body": body.decode("utf-8", errors="replace")}
        with self.lock:
            self.requests.append(entry)


def parse_behaviour(update, current):
    """Validates a behaviour update; returns the new behaviour or raises ValueError."""
    if not isinstance(update, dict):
        raise ValueError("behaviour must be a JSON object")
    result = dict(current)
    for key, value in update.items():
        if key == "login":
            valid = value in ("ok", "fault", "reset", "echo") or (isinstance(value, str) and (
                fixed_status(value) or value.startswith("redirect:")))
            if not valid:
                raise ValueError(f"login must be ok, fault, reset, echo, redirect:<url> or status:<code>:<body>,"
                                 f" not {value!r}")
        elif key == "rest":
            valid = isinstance(value, str) and (
                value in REST_MODES or fixed_status(value) or SLOW_REPLY.fullmatch(value))
            if not valid:
                raise ValueError(f"unknown rest behaviour {value!r}")
        elif key == "login_delay":
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                raise ValueError("login_delay must be a number of seconds >= 0")
        else:
            raise ValueError(f"unknown behaviour key {key!r}")
        result[key] = value
    return result


def soap_envelope(body_xml, fault_namespaces=False):
    extra = (' xmlns:sf="urn:fault.partner.soap.sforce.com"' if fault_namespaces
             else ' xmlns="urn:partner.soap.sforce.com"')
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<soapenv:Envelope xmlns:soapenv="{SOAP_ENVELOPE_NS}"{extra}'
            ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            f'<soapenv:Body>{body_xml}</soapenv:Body></soapenv:Envelope>').encode("utf-8")


def invalid_login_fault():
    return soap_envelope(
        '<soapenv:Fault><faultcode>sf:INVALID_LOGIN</faultcode>'
        f'<faultstring>INVALID_LOGIN: {INVALID_LOGIN_MESSAGE}</faultstring>'
        '<detail><sf:LoginFault xsi:type="sf:LoginFault">'
        '<sf:exceptionCode>INVALID_LOGIN</sf:exceptionCode>'
        f'<sf:exceptionMessage>{INVALID_LOGIN_MESSAGE}</sf:exceptionMessage>'
        '</sf:LoginFault></detail></soapenv:Fault>', fault_namespaces=True)


def client_fault(message, code="soapenv:Client"):
    return soap_envelope(f'<soapenv:Fault><faultcode>{code}</faultcode>'
                         f'<faultstring>{escape(message)}</faultstring></soapenv:Fault>',
                         fault_namespaces=True)


def login_success(base_url, version, username, session_id):
    user = escape(username)
    server = f"{base_url}/services/Soap"
    return soap_envelope(
        '<loginResponse><result>'
        f'<metadataServerUrl>{server}/m/{version}/{ORG_ID}</metadataServerUrl>'
        '<passwordExpired>false</passwordExpired>'
        '<sandbox>false</sandbox>'
        f'<serverUrl>{server}/u/{version}/{ORG_ID}</serverUrl>'
        f'<sessionId>{session_id}</sessionId>'
        f'<userId>{USER_ID}</userId>'
        '<userInfo>'
        '<accessibilityMode>false</accessibilityMode>'
        '<chatterExternal>false</chatterExternal>'
        '<currencySymbol>€</currencySymbol>'
        '<orgDefaultCurrencyIsoCode>EUR</orgDefaultCurrencyIsoCode>'
        '<orgDefaultCurrencyLocale>fr_FR_EURO</orgDefaultCurrencyLocale>'
        '<orgDisallowHtmlAttachments>false</orgDisallowHtmlAttachments>'
        '<orgHasPersonAccounts>false</orgHasPersonAccounts>'
        f'<organizationId>{ORG_ID_18}</organizationId>'
        '<organizationMultiCurrency>false</organizationMultiCurrency>'
        '<organizationName>Patchwindow Démo &amp; Cie</organizationName>'
        f'<profileId>{PROFILE_ID}</profileId>'
        '<roleId xsi:nil="true"/>'
        f'<sessionSecondsValid>{SESSION_SECONDS_VALID}</sessionSecondsValid>'
        '<userDefaultCurrencyIsoCode xsi:nil="true"/>'
        f'<userEmail>{user}</userEmail>'
        '<userFullName>Demo User</userFullName>'
        f'<userId>{USER_ID}</userId>'
        '<userLanguage>fr</userLanguage>'
        '<userLocale>fr_FR</userLocale>'
        f'<userName>{user}</userName>'
        '<userTimeZone>Europe/Paris</userTimeZone>'
        '<userType>Standard</userType>'
        '<userUiSkin>Theme3</userUiSkin>'
        '</userInfo></result></loginResponse>')


def oauth_error(error, description):
    return {"error": error, "error_description": description}


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def rs256_valid(signing_input, signature, public_key_path):
    """Checks an RS256 signature with the openssl command against the given public key."""
    with tempfile.TemporaryDirectory() as folder:
        data, sig = os.path.join(folder, "data"), os.path.join(folder, "sig")
        with open(data, "wb") as f:
            f.write(signing_input)
        with open(sig, "wb") as f:
            f.write(signature)
        done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public_key_path, "-signature", sig, data],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        return done.returncode == 0


def check_jwt(assertion, oauth):
    """Returns None for a valid assertion, else (error, description) as Salesforce words them."""
    parts = assertion.split(".")
    if len(parts) != 3:
        return "invalid_grant", "invalid assertion"
    try:
        header = json.loads(b64url_decode(parts[0]))
        claims = json.loads(b64url_decode(parts[1]))
        signature = b64url_decode(parts[2])
    except (ValueError, TypeError):
        return "invalid_grant", "invalid assertion"
    if not isinstance(header, dict) or header.get("alg") != "RS256" or not isinstance(claims, dict):
        return "invalid_grant", "invalid assertion"
    if not oauth["public_key"] or not rs256_valid(f"{parts[0]}.{parts[1]}".encode(), signature, oauth["public_key"]):
        return "invalid_grant", "invalid assertion"
    if claims.get("iss") != oauth["client_id"]:
        return "invalid_client_id", "client identifier invalid"
    if claims.get("aud") != oauth["audience"]:
        return "invalid_grant", "audience is invalid"
    exp = claims.get("exp")
    if not isinstance(exp, int) or exp <= time.time():
        return "invalid_grant", "expired authorization code"
    if claims.get("sub") != oauth["user"]:
        return "invalid_grant", "user hasn't approved this consumer"
    return None


def local_name(element):
    return element.tag.rpartition("}")[2]


def child_named(element, name):
    return next((child for child in element if local_name(child) == name), None)


def read_login(body):
    """Returns (username, password) from a login envelope or raises ValueError."""
    try:
        envelope = ElementTree.fromstring(body)
    except ElementTree.ParseError as error:
        raise ValueError(f"Unable to parse the request: {error}") from None
    if envelope.tag != f"{{{SOAP_ENVELOPE_NS}}}Envelope":
        raise ValueError("The root element is not a SOAP 1.1 Envelope")
    soap_body = child_named(envelope, "Body")
    call = child_named(soap_body, "login") if soap_body is not None else None
    if call is None:
        raise ValueError("No operation available for request: expected login in the SOAP Body")
    username = child_named(call, "username")
    password = child_named(call, "password")
    if username is None or password is None:
        raise ValueError("login needs both username and password elements")
    return (username.text or "").strip(), password.text or ""


def json_error(message, code, fields=None):
    entry = {"message": message, "errorCode": code}
    if fields is not None:
        entry["fields"] = fields
    return [entry]


def json_token_name(value):
    if isinstance(value, list):
        return "START_ARRAY"
    if isinstance(value, dict):
        return "START_OBJECT"
    if isinstance(value, str):
        return "VALUE_STRING"
    if value is None:
        return "VALUE_NULL"
    if isinstance(value, bool):
        return "VALUE_TRUE" if value else "VALUE_FALSE"
    return "VALUE_NUMBER_FLOAT" if isinstance(value, float) else "VALUE_NUMBER_INT"


def reject_constant(name):
    raise ValueError(f"Unrecognized token '{name}'")


def parse_update(body):
    """Returns the field map of a PATCH body, or raises ValueError with Salesforce's wording."""
    text = body.decode("utf-8", errors="replace")
    if not text.strip():
        raise ValueError("No content to map due to end-of-input at [line:1, column:0]")
    try:
        update = json.loads(text, parse_constant=reject_constant)
    except json.JSONDecodeError as error:
        raise ValueError(f"{error.msg} at [line:{error.lineno}, column:{error.colno}]") from None
    except ValueError as error:  # NaN or Infinity, which Salesforce's parser does not know
        raise ValueError(f"{error} at [line:1, column:1]") from None
    if not isinstance(update, dict):
        raise ValueError(f"Cannot deserialize instance of Account from {json_token_name(update)}"
                         " value [line:1, column:1]")
    for value in update.values():
        if isinstance(value, (dict, list)):
            raise ValueError(f"Cannot deserialize instance of string from {json_token_name(value)}"
                             " value [line:1, column:1]")
    return update


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "sfdc"

    def log_message(self, format, *args):  # noqa: A002 (signature of the base class)
        sys.stderr.write(f"fake_salesforce {self.address_string()} {format % args}\n")

    def do_GET(self):
        self.dispatch()

    do_POST = do_PATCH = do_PUT = do_DELETE = do_HEAD = do_GET

    def dispatch(self):
        body = self.read_body()
        if body is None:
            return
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_control/"):
            self.control(url.path[len("/_control/"):], body)
            return
        self.state.record(self.command, self.path, self.received_headers(), body)
        login = LOGIN_PATH.fullmatch(url.path)
        if login and self.command == "POST":
            self.login(login.group(1), body)
        elif url.path == TOKEN_PATH:
            self.token(body)
        elif url.path.startswith("/services/data/"):
            self.rest(url, body)
        else:
            self.reply_json(404, NOT_FOUND)

    @property
    def state(self):
        return self.server.state

    def received_headers(self):
        headers = {}
        for name, value in self.headers.items():
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        return headers

    # --- SOAP login ---

    def login_behaviour(self):
        """Counts a sign-in attempt and carries out a failure behaviour; returns the behaviour
        name, or None when the request has been dealt with."""
        state = self.state
        with state.lock:
            state.login_attempts += 1
            behaviour = dict(state.behaviour)
        if behaviour["login_delay"]:
            time.sleep(behaviour["login_delay"])
        fixed = fixed_status(behaviour["login"])
        if fixed:
            self.reply(fixed[0], fixed[1], guess_content_type(fixed[1]))
            return None
        if behaviour["login"] == "reset":
            self.reset_connection()
            return None
        if behaviour["login"].startswith("redirect:"):
            with state.lock:
                state.behaviour["login"] = "ok"  # one redirect, then sign-ins are taken again
            self.reply(307, b"", TEXT_TYPE, headers=[("Location", behaviour["login"][len("redirect:"):])])
            return None
        return behaviour["login"]

    def new_session(self):
        session_id = new_session_id()
        with self.state.lock:
            self.state.sessions.append(session_id)
            self.state.logins += 1
        return session_id

    def login(self, version, body):
        mode = self.login_behaviour()
        if mode is None:
            return
        problem = self.login_header_problem()
        if problem:
            self.reply(500, client_fault(problem), XML_TYPE)
            return
        try:
            username, password = read_login(body)
        except ValueError as error:
            self.reply(500, client_fault(str(error)), XML_TYPE)
            return
        accepted = mode == "ok" and (username, password) == self.server.credentials
        if not accepted:
            self.reply(500, invalid_login_fault(), XML_TYPE)
            return
        reply = login_success(self.server.base_url, version, username, self.new_session())
        self.reply(200, reply, XML_TYPE)

    def login_header_problem(self):
        action = self.headers.get("SOAPAction")
        if action is None:
            return "No SOAPAction header!"
        if action.strip().strip('"').lower() not in ("", "login"):
            return f"SOAPAction {action} does not match the login operation"
        content_type = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if content_type != "text/xml":
            return f"Content-Type must be text/xml for SOAP 1.1, not '{content_type}'"
        return None

    # --- OAuth token endpoint ---

    def token(self, body):
        if self.command != "POST":
            self.reply_json(405, oauth_error("invalid_request", "must use HTTP POST"))
            return
        mode = self.login_behaviour()
        if mode is None:
            return
        text = body.decode("utf-8", errors="replace")
        form = dict(urllib.parse.parse_qsl(text, keep_blank_values=True))
        if mode == "echo":  # as a careless gateway would: the request, raw and decoded, in the error
            self.reply_json(400, oauth_error("invalid_request", f"bad request: {text} {form}"))
            return
        content_type = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if content_type != "application/x-www-form-urlencoded":
            self.reply_json(400, oauth_error("invalid_request", "invalid content type"))
            return
        oauth = self.server.oauth
        grant = form.get("grant_type")
        if grant == "client_credentials":
            if form.get("client_id") != oauth["client_id"]:
                problem = ("invalid_client_id", "client identifier invalid")
            elif form.get("client_secret") != oauth["client_secret"] or mode == "fault":
                problem = ("invalid_client", "invalid client credentials")
            else:
                problem = None
        elif grant == JWT_GRANT:
            problem = check_jwt(form.get("assertion", ""), oauth)
            if problem is None and mode == "fault":
                problem = ("invalid_grant", "user hasn't approved this consumer")
        else:
            problem = ("unsupported_grant_type", "grant type not supported")
        if problem:
            self.reply_json(400, oauth_error(*problem))
            return
        base = self.server.base_url
        self.reply_json(200, {
            "access_token": self.new_session(),
            "signature": base64.b64encode(secrets.token_bytes(32)).decode(),
            "scope": "api",
            "instance_url": base,
            "id": f"{base}/id/{ORG_ID_18}/{USER_ID}",
            "token_type": "Bearer",
            "issued_at": str(int(time.time() * 1000)),
        })

    # --- REST ---

    def rest(self, url, body):
        with self.state.lock:
            mode = self.state.behaviour["rest"]
        if self.misbehave(mode):
            return
        account = ACCOUNT_PATH.fullmatch(url.path)
        if not account:
            self.reply_json(404, NOT_FOUND)
            return
        if not self.session_is_live():
            self.reply_json(401, INVALID_SESSION)
            return
        if self.command not in ("GET", "HEAD", "PATCH"):
            self.reply_json(405, [{"errorCode": "METHOD_NOT_ALLOWED",
                                   "message": f"HTTP Method '{self.command}' not allowed."
                                              " Allowed are HEAD,GET,PATCH"}],
                            headers=[("Allow", "HEAD,GET,PATCH")])
            return
        version, requested_id = account.group(1), urllib.parse.unquote(account.group(2))
        with self.state.lock:
            record_id = self.find_account(requested_id)
            record = dict(self.state.accounts[record_id]) if record_id else None
        if record is None:
            self.reply_json(404, NOT_FOUND)
        elif self.command == "PATCH":
            self.update_account(record_id, record, body, mode == "patch_refuse")
        else:
            self.show_account(version, record, urllib.parse.parse_qs(url.query).get("fields"))

    def misbehave(self, mode):
        """Carries out a failure behaviour; True when the request has been dealt with."""
        slow = SLOW_REPLY.fullmatch(mode)
        if slow:
            time.sleep(float(slow.group(1)))
            return False
        fixed = fixed_status(mode)
        if fixed:
            self.reply(fixed[0], fixed[1], guess_content_type(fixed[1]))
        elif mode == "hang":
            self.hang()
        elif mode == "reset":
            self.reset_connection()
        elif mode == "garbage":
            self.reply(200, GARBAGE_BODY, JSON_TYPE)
        elif mode == "truncated":
            self.send_truncated()
        else:
            return False
        return True

    def session_is_live(self):
        scheme, _, token = self.headers.get("Authorization", "").strip().partition(" ")
        if scheme.lower() not in ("bearer", "oauth"):
            return False
        with self.state.lock:
            return token.strip() in self.state.sessions

    def find_account(self, requested_id):
        """An 18-char id must match exactly; a 15-char one is the case-sensitive prefix."""
        accounts = self.state.accounts
        if len(requested_id) == 18:
            return requested_id if requested_id in accounts else None
        if len(requested_id) == 15:
            return next((key for key in accounts if key[:15] == requested_id), None)
        return None

    def show_account(self, version, record, fields_param):
        attributes = {"type": "Account",
                      "url": f"/services/data/v{version}/sobjects/Account/{record['Id']}"}
        if fields_param:
            by_lower = {name.lower(): name for name in record}
            requested = [name.strip() for name in ",".join(fields_param).split(",") if name.strip()]
            unknown = [name for name in requested if name.lower() not in by_lower]
            if unknown:
                self.reply_json(400, json_error(
                    f"No such column '{unknown[0]}' on entity 'Account'. If you are attempting to"
                    " use a custom field, be sure to append the '__c' after the custom field name."
                    " Please reference your WSDL or the describe call for the appropriate names.",
                    "INVALID_FIELD"))
                return
            # Salesforce appends Id even when it was not asked for.
            chosen = [by_lower[name.lower()] for name in requested if name.lower() != "id"]
            record = {**{name: record[name] for name in chosen}, "Id": record["Id"]}
        self.reply_json(200, {"attributes": attributes, **record})

    def update_account(self, record_id, record, body, refuse):
        try:
            update = parse_update(body)
        except ValueError as error:
            self.reply_json(400, json_error(str(error), "JSON_PARSER_ERROR"))
            return
        by_lower = {name.lower(): name for name in record}
        changes = {}
        for name, value in update.items():
            if name == "attributes":
                continue
            canonical = by_lower.get(name.lower())
            if canonical is None:
                self.reply_json(400, json_error(
                    f"No such column '{name}' on sobject of type Account", "INVALID_FIELD"))
                return
            if canonical in SYSTEM_FIELDS:
                self.reply_json(400, json_error(
                    f"Unable to create/update fields: {canonical}. Please check the security"
                    " settings of this field and verify that it is read/write for your profile"
                    " or permission set.", "INVALID_FIELD_FOR_INSERT_UPDATE", [canonical]))
                return
            changes[canonical] = value
        if refuse:
            self.reply_json(400, VALIDATION_REFUSAL)
            return
        stamp = salesforce_time()
        with self.state.lock:
            stored = self.state.accounts.get(record_id)
            if stored is not None:
                stored.update(changes)
                for name in ("LastModifiedDate", "SystemModstamp"):
                    if name in stored:
                        stored[name] = stamp
        self.reply(204)

    # --- control interface ---

    def control(self, name, body):
        state = self.state
        if self.command == "GET" and name == "state":
            self.reply_json(200, state.snapshot())
            return
        if self.command != "POST" or name not in CONTROL_ACTIONS:
            self.reply_json(404, {"error": f"no control {self.command} /_control/{name}"})
            return
        try:
            if name == "reset":
                state.reset()
            elif name == "expire_sessions":
                with state.lock:
                    state.sessions.clear()
            else:
                update = json.loads(body.decode("utf-8") or "null")
                if name == "behaviour":
                    with state.lock:
                        state.behaviour = parse_behaviour(update, state.behaviour)
                else:
                    accounts = normalise_accounts(update)
                    with state.lock:
                        state.accounts = accounts
        except (ValueError, OSError) as error:
            self.reply_json(400, {"error": str(error)})
            return
        self.reply_json(200, {"ok": True})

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

    def reply(self, status, body=b"", content_type=None, headers=()):
        self.send_response(status)
        has_body = status not in (204, 304)
        if content_type and has_body:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        if has_body:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if has_body and body and self.command != "HEAD":
            self.wfile.write(body)

    def reply_json(self, status, value, headers=()):
        body = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        self.reply(status, body, JSON_TYPE, headers)

    def hang(self):
        """Says nothing and holds the socket until the client gives up (counted in
        hangs_given_up)."""
        self.log_message('"%s" held open without an answer', self.requestline)
        self.close_connection = True
        while True:
            readable, _, _ = select.select([self.connection], [], [], 1.0)
            if readable:
                try:
                    given_up = not self.connection.recv(65536)
                except OSError:
                    given_up = True
                if given_up:
                    with self.state.lock:
                        self.state.hangs_given_up += 1
                    return

    def reset_connection(self):
        self.log_message('"%s" answered with a TCP reset', self.requestline)
        self.close_connection = True
        # Linger 0 makes close() send RST instead of FIN.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()

    def send_truncated(self):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", JSON_TYPE)
        self.send_header("Content-Length", str(len(TRUNCATED_BODY) + 400))
        self.end_headers()
        self.wfile.write(TRUNCATED_BODY)


class LoopbackServer(ThreadingHTTPServer):
    daemon_threads = True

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--user", default="demo@example.com")
    parser.add_argument("--password", default="demo-password")
    parser.add_argument("--token", default="demo-token")
    parser.add_argument("--accounts", default=str(Path(__file__).with_name("sample_accounts.json")))
    parser.add_argument("--client-id", default="patchwindow-demo", help="the consumer key of the OAuth flows")
    parser.add_argument("--client-secret", default="demo-client-secret")
    parser.add_argument("--jwt-public-key", help="PEM public key that verifies JWT bearer assertions")
    parser.add_argument("--jwt-audience", default="https://login.salesforce.com")
    args = parser.parse_args()
    try:
        state = State(args.accounts)
        server, base_url = open_server(Handler, args.host, args.port)
    except (ValueError, OSError) as error:
        sys.exit(f"fake_salesforce: {error}")
    server.state, server.base_url = state, base_url
    # The partner login takes the security token appended to the password.
    server.credentials = (args.user, args.password + args.token)
    server.oauth = {"client_id": args.client_id, "client_secret": args.client_secret, "user": args.user,
                    "public_key": args.jwt_public_key, "audience": args.jwt_audience}
    for signal_number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signal_number, lambda *_: os._exit(0))
    print(f"listening on {base_url}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
