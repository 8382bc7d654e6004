"""The REST Account record: GET, HEAD and PATCH /services/data/v<version>/sobjects/Account/<id>,
with Salesforce's JSON errors, and the failure modes a test can set for it."""

import datetime
import json
import re
import time
import urllib.parse

from standin_http import SLOW_REPLY, fixed_status

from .org import JSON_TYPE, TEXT_TYPE, guess_content_type

ACCOUNT_PATH = re.compile(r"/services/data/v(\d+\.\d+)/(?i:sobjects/account)/([^/]+)/?")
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
GARBAGE_BODY = b"<html><head><title>Maintenance</title></head><body>Down</body></html>"
TRUNCATED_BODY = b'{"attributes":{"type":"Account","url":"/services/data/'
# A write during the org's read-only maintenance (a GET is still answered).
MAINTENANCE_REFUSAL = [{
    "message": "Your org is in read-only mode during maintenance: records can't be created, updated or deleted."
               " Try again later.",
    "errorCode": "INSERT_UPDATE_DELETE_NOT_ALLOWED_DURING_MAINTENANCE",
}]
# A record reply padded by `record_padding` (a broken org or proxy, for the memory benchmarks)
# is sent from one shared block, so that hundreds of large replies at once cost the stand-in
# no more than one.
MAX_PADDING = 1 << 30
PADDING_BLOCK = b"x" * (1 << 20)
REST_MODES = ("ok", "hang", "hold", "reset", "garbage", "truncated", "patch_refuse", "maintenance", "echo", "echo_raw")


def salesforce_time():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}+0000"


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


class RestRecords:
    """The Account record, mixed into the stand-in's request handler."""

    def rest(self, url, body):
        with self.state.lock:
            behaviour = self.state.behaviour
            if behaviour["rest_times"] == 0:  # the requests a test wanted failed have been: served again
                behaviour.update(rest="ok", rest_times=None)
            elif behaviour["rest_times"] is not None:
                behaviour["rest_times"] -= 1
            mode = self.state.behaviour["rest"]
            padding, padded = self.state.behaviour["record_padding"], self.state.behaviour["padded_accounts"]
        if self.misbehave(mode, body):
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
        elif self.command == "PATCH" and mode == "maintenance":
            self.reply_json(503, MAINTENANCE_REFUSAL)
        elif self.command == "PATCH":
            self.update_account(record_id, record, body, mode == "patch_refuse")
        else:
            if padded is not None and record_id not in padded and record_id[:15] not in padded:
                padding = 0
            self.show_account(version, record, urllib.parse.parse_qs(url.query).get("fields"), padding)

    def misbehave(self, mode, body=b""):
        """Carries out a failure behaviour; True when the request has been dealt with."""
        if mode.startswith("redirect:"):
            with self.state.lock:
                self.state.behaviour["rest"] = "ok"  # one redirect, then records are served again
            self.reply(307, b"", TEXT_TYPE, headers=[("Location", mode[len("redirect:"):] + self.path)])
            return True
        if mode.startswith("redirect_patch:"):  # every write sent on, every read served
            if self.command != "PATCH":
                return False
            self.reply(307, b"", TEXT_TYPE, headers=[("Location", mode[len("redirect_patch:"):] + self.path)])
            return True
        if mode in ("echo", "echo_raw"):  # as a careless proxy would: the request in the error
            head = "".join(f"{name}: {value}\n" for name, value in self.headers.items())
            text = f"bad request: {self.command} {self.path}\n{head}\n{body.decode('utf-8', errors='replace')}"
            if mode == "echo":
                self.reply_json(400, json_error(text, "INVALID_REQUEST"))
            else:
                self.reply(500, text.encode("utf-8"), TEXT_TYPE)
            return True
        if mode == "hold":  # answered as usual once the test releases it
            self.state.hold.wait()
            return False
        slow = SLOW_REPLY.fullmatch(mode)
        if slow:
            time.sleep(float(slow.group(1)))
            return False
        fixed = fixed_status(mode)
        if fixed:
            self.reply(fixed[0], fixed[1], guess_content_type(fixed[1]))
        elif mode == "hang":
            self.hang()
            with self.state.lock:
                self.state.hangs_given_up += 1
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
        return self.state.use_session(token.strip())

    def find_account(self, requested_id):
        """An 18-char id must match exactly; a 15-char one is the case-sensitive prefix."""
        accounts = self.state.accounts
        if len(requested_id) == 18:
            return requested_id if requested_id in accounts else None
        if len(requested_id) == 15:
            return next((key for key in accounts if key[:15] == requested_id), None)
        return None

    def show_account(self, version, record, fields_param, padding=0):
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
        if padding:
            self.reply_padded({"attributes": attributes, **record}, padding)
        else:
            self.reply_json(200, {"attributes": attributes, **record})

    def reply_padded(self, value, padding):
        """The record with an extra field Padding__c of `padding` bytes, whatever fields were asked."""
        body = json.dumps(value, ensure_ascii=False, separators=self.json_separators).encode("utf-8")
        head, tail = body[:-1] + b',"Padding__c":"', b'"}'
        self.send_response(200)
        self.send_header("Content-Type", JSON_TYPE)
        self.send_header("Content-Length", str(len(head) + padding + len(tail)))
        self.end_headers()
        if self.command == "HEAD":
            return
        try:
            self.wfile.write(head)
            block = memoryview(PADDING_BLOCK)
            left = padding
            while left:
                part = block[:min(left, len(block))]
                self.wfile.write(part)
                left -= len(part)
            self.wfile.write(tail)
        except OSError:  # the service gave up on the reply
            self.close_connection = True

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

    def send_truncated(self):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", JSON_TYPE)
        self.send_header("Content-Length", str(len(TRUNCATED_BODY) + 400))
        self.end_headers()
        self.wfile.write(TRUNCATED_BODY)
