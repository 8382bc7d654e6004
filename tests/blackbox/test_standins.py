#!/usr/bin/env python3
"""Smoke test of the local Salesforce and Teams stand-ins: starts both, talks to them with urllib."""

import http.client
import json
import re
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ElementTree
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"
DATA = ROOT / "tests" / "data"
USER, PASSWORD, TOKEN = "demo@example.com", "demo-password", "demo-token"
NS = {
    "soapenv": "http://schemas.xmlsoap.org/soap/envelope/",
    "p": "urn:partner.soap.sforce.com",
    "sf": "urn:fault.partner.soap.sforce.com",
}
LISTENING = re.compile(r"listening on (http://127\.0\.0\.1:\d+)\n")
DUPONT = "0015g00000NxR2TAAV"      # "Dupont & Fils <Ouest>", Mercredi
MARCHAND = "0015g00000Q4hLmAAJ"    # no schedule recorded


class StandIn:
    """One tool process on a free port, its stdout collected line by line."""

    def __init__(self, script, *args):
        self.process = subprocess.Popen(
            [sys.executable, str(TOOLS / script), "--port", "0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
        first = self.process.stdout.readline()
        match = LISTENING.fullmatch(first)
        if not match:
            self.process.kill()
            raise AssertionError(f"{script} started with {first!r}")
        self.url = match.group(1)
        self.lines = []
        self.collector = threading.Thread(target=self.collect, daemon=True)
        self.collector.start()

    def collect(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for_line(self, wanted, seconds=3.0):
        deadline = time.monotonic() + seconds
        while wanted not in self.lines and time.monotonic() < deadline:
            time.sleep(0.02)
        return wanted in self.lines

    def stop(self):
        self.process.terminate()
        code = self.process.wait(timeout=3)
        self.collector.join(timeout=1)
        self.process.stdout.close()
        return code


def call(url, method="GET", body=None, headers=None, timeout=5.0):
    """(status, headers, body) for any status; transport failures raise."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        with error:
            return error.code, error.headers, error.read()


def control(stand_in, name, value=None):
    """GET /_control/<name> without a value, POST it as JSON with one."""
    if value is None:
        status, _, reply = call(f"{stand_in.url}/_control/{name}")
    else:
        status, _, reply = call(f"{stand_in.url}/_control/{name}", "POST", json.dumps(value))
    return status, json.loads(reply)


def login_envelope(sample="soap-login-request.xml", user=USER, password=PASSWORD + TOKEN):
    text = (DATA / sample).read_text(encoding="utf-8")
    text = re.sub(r"(username>)[^<]*", lambda m: m.group(1) + user, text)
    return re.sub(r"(password>)[^<]*", lambda m: m.group(1) + password, text)


def times_out(action):
    """True when the call gives up on its timeout (urllib raises it bare or wrapped)."""
    try:
        action()
    except TimeoutError:
        return True
    except urllib.error.URLError as error:
        return isinstance(error.reason, TimeoutError)
    return False


def header(headers, name):
    return next((value for key, value in headers.items() if key.lower() == name.lower()), None)


def sample_json(name):
    return json.loads((DATA / name).read_text(encoding="utf-8"))


def raw_exchange(url, request_bytes):
    """Sends raw bytes and reads until the peer closes; a reset surfaces as ConnectionResetError."""
    host, port = url.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=3) as connection:
        connection.sendall(request_bytes)
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
        return received


class SalesforceStandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sf = StandIn("fake_salesforce.py")

    @classmethod
    def tearDownClass(cls):
        cls.sf.stop()

    def setUp(self):
        self.assertEqual(control(self.sf, "reset", {})[0], 200)
        self.assertEqual(control(self.sf, "expire_sessions", {})[0], 200)

    def login(self, body=None, version="59.0", action='""', content_type="text/xml; charset=utf-8"):
        headers = {"Content-Type": content_type}
        if action is not None:
            headers["SOAPAction"] = action
        return call(f"{self.sf.url}/services/Soap/u/{version}", "POST",
                    login_envelope() if body is None else body, headers)

    def session(self):
        status, _, body = self.login()
        self.assertEqual(status, 200)
        return ElementTree.fromstring(body).findtext(".//p:sessionId", namespaces=NS)

    def account_url(self, record_id, version="59.0"):
        return f"{self.sf.url}/services/data/v{version}/sobjects/Account/{record_id}"

    def rest(self, record_id, session, method="GET", body=None, **options):
        headers = {"Authorization": f"Bearer {session}", "Content-Type": "application/json"}
        return call(self.account_url(record_id), method, body, headers, **options)

    def test_login_accepts_the_published_request_forms(self):
        rows = [  # sample, SOAPAction, API version
            ("soap-login-request.xml", '""', "59.0"),
            ("soap-login-request.xml", '"login"', "34.0"),
            ("soap-login-request-bulk-api-docs.xml", "login", "43.0"),
            ("soap-login-request-bulk-api-docs.xml", "", "61.0"),
        ]
        sessions = set()
        for sample, action, version in rows:
            with self.subTest(sample=sample, action=action):
                status, headers, body = self.login(login_envelope(sample), version, action)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "text/xml; charset=utf-8")
                result = ElementTree.fromstring(body).find(
                    "soapenv:Body/p:loginResponse/p:result", NS)
                self.assertEqual(result.findtext("p:serverUrl", namespaces=NS),
                                 f"{self.sf.url}/services/Soap/u/{version}/00D000000000001")
                session = result.findtext("p:sessionId", namespaces=NS)
                self.assertRegex(session, r"^00D000000000001!AQ[A-Za-z0-9._]{90,}$")
                self.assertEqual(result.findtext("p:userInfo/p:userName", namespaces=NS), USER)
                self.assertEqual(result.findtext("p:userInfo/p:userEmail", namespaces=NS), USER)
                sessions.add(session)
        self.assertEqual(len(sessions), len(rows), "every login gets a fresh session")
        _, state = control(self.sf, "state")
        self.assertEqual((state["logins"], state["login_attempts"]), (len(rows), len(rows)))

    def test_wrong_credentials_get_the_invalid_login_fault(self):
        published = ElementTree.parse(DATA / "soap-login-fault-invalid-login-enterprise.xml")
        rows = [  # user, password element
            (USER, PASSWORD),                  # token left off
            (USER, "wrong" + TOKEN),
            ("someone@example.com", PASSWORD + TOKEN),
        ]
        for user, password in rows:
            with self.subTest(user=user, password=password):
                status, headers, body = self.login(login_envelope(user=user, password=password))
                self.assertEqual(status, 500)
                self.assertEqual(headers["Content-Type"], "text/xml; charset=utf-8")
                fault = ElementTree.fromstring(body).find("soapenv:Body/soapenv:Fault", NS)
                self.assertEqual(fault.findtext("faultcode"), "sf:INVALID_LOGIN")
                self.assertEqual(fault.findtext("faultstring"),
                                 published.findtext(".//faultstring"))
                detail = fault.find("detail/sf:LoginFault", NS)
                self.assertEqual(detail.findtext("sf:exceptionCode", namespaces=NS),
                                 "INVALID_LOGIN")
        _, state = control(self.sf, "state")
        self.assertEqual((state["logins"], state["login_attempts"], state["sessions"]),
                         (0, len(rows), []))

    def test_malformed_login_is_a_client_fault(self):
        envelope = login_envelope()
        bare_login = "<login><username>a</username><password>b</password></login>"
        rows = [  # what is wrong, body, SOAPAction, Content-Type
            ("not XML", "<soapenv:Envelope", '""', "text/xml"),
            ("no login call", re.sub(r"<urn:login>.*</urn:login>", "", envelope, flags=re.S),
             '""', "text/xml"),
            ("no password", re.sub(r"<urn:password>.*</urn:password>", "", envelope),
             '""', "text/xml"),
            ("not an envelope", bare_login, '""', "text/xml"),
            ("no SOAPAction", envelope, None, "text/xml"),
            ("JSON content type", envelope, '""', "application/json"),
        ]
        for problem, body, action, content_type in rows:
            with self.subTest(problem):
                status, _, reply = self.login(body, action=action, content_type=content_type)
                self.assertEqual(status, 500)
                fault = ElementTree.fromstring(reply).find("soapenv:Body/soapenv:Fault", NS)
                self.assertEqual(fault.findtext("faultcode"), "soapenv:Client")
                self.assertTrue(fault.findtext("faultstring"))

    def test_account_is_found_by_its_18_or_15_char_id(self):
        session = self.session()
        for requested in (DUPONT, DUPONT[:15], "0015g00000NxR2T%41AV"):  # last: percent-encoded 'A'
            with self.subTest(requested):
                status, headers, body = self.rest(requested, session)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/json;charset=UTF-8")
                record = json.loads(body)
                self.assertEqual(record["attributes"], {
                    "type": "Account", "url": f"/services/data/v59.0/sobjects/Account/{DUPONT}"})
                self.assertEqual(record["Id"], DUPONT)
                self.assertEqual(record["Name"], "Dupont & Fils <Ouest>")
                self.assertEqual(record["Server_Patch_Update_Preferences__c"],
                                 "Mercredi à partir de 04:00")
        status, _, body = self.rest(MARCHAND, session)
        self.assertIsNone(json.loads(body)["Server_Patch_Update_Preferences__c"])
        # Asked-for fields come back in the order asked, spelt as Salesforce spells them, Id last.
        status, _, body = self.rest(f"{DUPONT}?fields=server_patch_update_preferences__c,name",
                                    session)
        self.assertEqual(list(json.loads(body)),
                         ["attributes", "Server_Patch_Update_Preferences__c", "Name", "Id"])
        status, _, body = self.rest(f"{DUPONT}?fields=Name,Colour__c", session)
        self.assertEqual((status, json.loads(body)[0]["errorCode"]), (400, "INVALID_FIELD"))

    def test_unknown_ids_are_not_found(self):
        session = self.session()
        for requested in (DUPONT[:15].lower(), "0015g00000NxR2TAAX", "001", "nope"):
            with self.subTest(requested):
                status, _, body = self.rest(requested, session)
                self.assertEqual(status, 404)
                self.assertEqual(json.loads(body), sample_json("rest-error-not-found.json"))

    def test_rest_needs_a_live_session(self):
        session = self.session()
        for authorization in (None, "Bearer 00D000000000001!AQnot-issued", f"Basic {session}"):
            with self.subTest(authorization):
                headers = {"Authorization": authorization} if authorization else {}
                status, _, body = call(self.account_url(DUPONT), headers=headers)
                self.assertEqual(status, 401)
                self.assertEqual(json.loads(body),
                                 sample_json("rest-error-invalid-session-id.json"))
        self.assertEqual(self.rest(DUPONT, session)[0], 200)
        self.assertEqual(control(self.sf, "expire_sessions", {})[0], 200)
        status, _, body = self.rest(DUPONT, session)
        self.assertEqual((status, json.loads(body)),
                         (401, sample_json("rest-error-invalid-session-id.json")))
        self.assertEqual(self.rest(DUPONT, self.session())[0], 200)

    def test_patch_stores_the_fields_and_answers_204(self):
        session = self.session()
        update = '{"server_patch_update_preferences__c": "Jeudi à partir de 04:00"}'
        status, headers, body = self.rest(DUPONT, session, "PATCH", update)
        self.assertEqual((status, body), (204, b""))
        self.assertIsNone(headers["Content-Length"])
        record = json.loads(self.rest(DUPONT[:15], session)[2])
        self.assertEqual(record["Server_Patch_Update_Preferences__c"], "Jeudi à partir de 04:00")
        clearing = '{"Server_Patch_Update_Preferences__c": null}'
        self.assertEqual(self.rest(MARCHAND, session, "PATCH", clearing)[0], 204)
        _, state = control(self.sf, "state")
        self.assertEqual(state["accounts"][DUPONT]["Server_Patch_Update_Preferences__c"],
                         "Jeudi à partir de 04:00")
        self.assertIsNone(state["accounts"][MARCHAND]["Server_Patch_Update_Preferences__c"])
        first_patch = next(r for r in state["requests"] if r["method"] == "PATCH")
        self.assertEqual(first_patch["body"], update)
        control(self.sf, "reset", {})
        record = json.loads(self.rest(DUPONT, session)[2])  # the session outlives a reset
        self.assertEqual(record["Server_Patch_Update_Preferences__c"],
                         "Mercredi à partir de 04:00")

    def test_refused_patches_leave_the_record_alone(self):
        session = self.session()
        rows = [  # body, behaviour, errorCode
            ("{not json", "ok", "JSON_PARSER_ERROR"),
            ("", "ok", "JSON_PARSER_ERROR"),
            ('["Server_Patch_Update_Preferences__c"]', "ok", "JSON_PARSER_ERROR"),
            ('{"Server_Patch_Update_Preferences__c": NaN}', "ok", "JSON_PARSER_ERROR"),
            ('{"Server_Patch_Update_Preferences__c": {"a": 1}}', "ok", "JSON_PARSER_ERROR"),
            ('{"Nickname__c": "x"}', "ok", "INVALID_FIELD"),
            # Salesforce keeps the system fields to itself.
            ('{"SystemModstamp": "2020-01-01T00:00:00.000+0000"}', "ok",
             "INVALID_FIELD_FOR_INSERT_UPDATE"),
            ('{"Server_Patch_Update_Preferences__c": "x"}', "patch_refuse",
             "FIELD_CUSTOM_VALIDATION_EXCEPTION"),
        ]
        before = json.loads(self.rest(DUPONT, session)[2])
        for body, behaviour, code in rows:
            with self.subTest(body=body, behaviour=behaviour):
                control(self.sf, "behaviour", {"rest": behaviour})
                status, headers, reply = self.rest(DUPONT, session, "PATCH", body)
                self.assertEqual(status, 400)
                self.assertEqual(headers["Content-Type"], "application/json;charset=UTF-8")
                errors = json.loads(reply)
                self.assertEqual(errors[0]["errorCode"], code)
                self.assertTrue(errors[0]["message"])
        control(self.sf, "behaviour", {"rest": "ok"})
        self.assertEqual(json.loads(self.rest(DUPONT, session)[2]), before)

    def test_state_lists_requests_as_received_and_reset_clears_them(self):
        session = self.session()
        call(self.account_url(DUPONT),
             headers={"Authorization": f"Bearer {session}", "X-Trace": "t-1"})
        _, state = control(self.sf, "state")
        login, read = state["requests"]
        self.assertEqual((login["method"], login["path"]), ("POST", "/services/Soap/u/59.0"))
        self.assertEqual((read["method"], read["path"]),
                         ("GET", f"/services/data/v59.0/sobjects/Account/{DUPONT}"))
        self.assertEqual(read["headers"]["X-Trace"], "t-1")
        self.assertEqual(header(login["headers"], "SOAPAction"), '""')
        self.assertIn("<urn:password>demo-passworddemo-token</urn:password>", login["body"])
        self.assertEqual(state["sessions"], [session])
        control(self.sf, "reset", {})
        _, state = control(self.sf, "state")
        self.assertEqual(
            (state["logins"], state["login_attempts"], state["requests"], state["sessions"]),
            (0, 0, [], [session]))

    def test_accounts_control_replaces_the_set(self):
        record = {"Name": "Quincaillerie Morel",
                  "Server_Patch_Update_Preferences__c": "Samedi à partir de 04:00"}
        self.assertEqual(control(self.sf, "accounts", {"001000000000001AAA": record})[0], 200)
        session = self.session()
        self.assertEqual(self.rest(DUPONT, session)[0], 404)
        url = "/services/data/v59.0/sobjects/Account/001000000000001AAA"
        self.assertEqual(json.loads(self.rest("001000000000001", session)[2]),
                         {"attributes": {"type": "Account", "url": url},
                          "Id": "001000000000001AAA", **record})
        self.assertEqual(control(self.sf, "accounts", {"short": record})[0], 400)

    def test_rest_failure_behaviours(self):
        session = self.session()
        control(self.sf, "behaviour", {"rest": "status:503:Service Unavailable"})
        self.assertEqual(self.rest(DUPONT, session)[::2], (503, b"Service Unavailable"))
        control(self.sf, "behaviour", {"rest": "garbage"})
        status, _, body = self.rest(DUPONT, session)
        self.assertEqual(status, 200)
        self.assertRaises(ValueError, json.loads, body)
        control(self.sf, "behaviour", {"rest": "truncated"})
        self.assertRaises(http.client.IncompleteRead, self.rest, DUPONT, session)
        for mode in ("hang", "slow:2"):
            with self.subTest(mode):
                control(self.sf, "behaviour", {"rest": mode})
                self.assertTrue(times_out(lambda: self.rest(DUPONT, session, timeout=0.3)))
        control(self.sf, "behaviour", {"rest": "reset"})
        with self.assertRaises(ConnectionResetError):
            raw_exchange(self.sf.url,
                         f"GET /services/data/v59.0/sobjects/Account/{DUPONT} HTTP/1.1\r\n"
                         f"Host: x\r\nAuthorization: Bearer {session}\r\n\r\n".encode())
        control(self.sf, "behaviour", {"rest": "ok"})
        self.assertEqual(self.rest(DUPONT, session)[0], 200)

    def test_login_behaviours(self):
        control(self.sf, "behaviour", {"login": "fault"})
        status, _, body = self.login()
        self.assertEqual(status, 500)
        self.assertEqual(ElementTree.fromstring(body).findtext(".//faultcode"), "sf:INVALID_LOGIN")
        control(self.sf, "behaviour", {"login": "status:503:<html>down</html>"})
        self.assertEqual(self.login()[::2], (503, b"<html>down</html>"))
        control(self.sf, "behaviour", {"login": "ok", "login_delay": 2})
        self.assertTrue(times_out(lambda: call(
            f"{self.sf.url}/services/Soap/u/59.0", "POST", login_envelope(),
            {"Content-Type": "text/xml", "SOAPAction": "login"}, timeout=0.3)))
        bad_updates = [{"login": "maybe"}, {"rest": "slow:x"}, {"login_delay": -1},
                       {"colour": "red"}, []]
        for bad in bad_updates:
            with self.subTest(bad=bad):
                self.assertEqual(control(self.sf, "behaviour", bad)[0], 400)


class TeamsStandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.teams = StandIn("fake_teams.py")

    @classmethod
    def tearDownClass(cls):
        cls.teams.stop()

    def setUp(self):
        self.assertEqual(control(self.teams, "reset", {})[0], 200)

    def post(self, body, path="/webhookb2/team-a/IncomingWebhook/abc", **options):
        return call(self.teams.url + path, "POST", body, {"Content-Type": "application/json"},
                    **options)

    def test_connector_notice_is_accepted_with_1_and_printed(self):
        body = (DATA / "teams-request-text-only.json").read_text(encoding="utf-8")
        status, headers, reply = self.post(body)
        self.assertEqual((status, reply), (200, (DATA / "teams-success.txt").read_bytes()))
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        card = {"@type": "MessageCard", "@context": "https://schema.org/extensions",
                "summary": "Fenêtre", "title": "Fenêtre de mise à jour",
                "sections": [{"facts": [{"name": "Compte", "value": "Dupont & Fils"}]}]}
        self.assertEqual(self.post(json.dumps(card), "/webhookb2/other")[::2], (200, b"1"))
        _, notices = control(self.teams, "notices")
        self.assertEqual([n["path"] for n in notices],
                         ["/webhookb2/team-a/IncomingWebhook/abc", "/webhookb2/other"])
        self.assertEqual((notices[0]["body"], notices[0]["json"]), (body, {"text": "Hello World"}))
        self.assertEqual(header(notices[0]["headers"], "Content-Type"), "application/json")
        printed = ["--- notice for /webhookb2/team-a/IncomingWebhook/abc", "Hello World",
                   "--- notice for /webhookb2/other", "Fenêtre de mise à jour",
                   "Compte: Dupont & Fils"]
        for line in printed:
            self.assertTrue(self.teams.wait_for_line(line), line)

    def test_workflows_notice_is_accepted_with_202(self):
        card = {"type": "message", "attachments": [{
            "contentType": "application/vnd.microsoft.card.adaptive",
            "content": {"type": "AdaptiveCard", "version": "1.4", "body": [
                {"type": "TextBlock", "text": "Créneau enregistré", "weight": "Bolder"},
                {"type": "Container",
                 "items": [{"type": "TextBlock", "text": "Mardi à partir de 04:00"}]}]}}]}
        status, _, reply = self.post(json.dumps(card),
                                     "/workflows/abc/triggers/manual/paths/invoke")
        self.assertEqual((status, reply), (202, b""))
        self.assertEqual(control(self.teams, "notices")[1][0]["json"], card)
        for line in ("Créneau enregistré", "Mardi à partir de 04:00"):
            self.assertTrue(self.teams.wait_for_line(line), line)

    def test_payloads_teams_cannot_take_get_400_with_its_text(self):
        rows = [  # body, reply
            ("{oops", (DATA / "teams-error-400-bad-payload.txt").read_bytes()),
            ("[1, 2]", (DATA / "teams-error-400-bad-payload.txt").read_bytes()),
            ("", (DATA / "teams-error-400-empty-payload.txt").read_bytes()),
            ('{"title": "only a title"}', b"Summary or Text is required."),
        ]
        for body, expected in rows:
            with self.subTest(body=body):
                status, headers, reply = self.post(body)
                self.assertEqual((status, reply), (400, expected))
                self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        _, notices = control(self.teams, "notices")
        self.assertEqual([n["json"] for n in notices],
                         [None, None, None, {"title": "only a title"}])

    def test_behaviour_switch(self):
        text = '{"text": "x"}'
        wrapped = ("Webhook message delivery failed with error: Microsoft Teams endpoint returned"
                   " HTTP error 429 with ContextId MS-CV=x.0..")
        rows = [(f"status:200:{wrapped}", (200, wrapped.encode())), ("status:500:1", (500, b"1"))]
        for mode, expected in rows:
            with self.subTest(mode):
                self.assertEqual(control(self.teams, "behaviour", {"mode": mode})[0], 200)
                self.assertEqual(self.post(text)[::2], expected)
        control(self.teams, "behaviour", {"mode": "status:429:", "headers": {"Retry-After": "5"}})
        status, headers, _ = self.post(text)
        self.assertEqual((status, headers["Retry-After"]), (429, "5"))
        for mode in ("hang", "slow:2"):
            with self.subTest(mode):
                control(self.teams, "behaviour", {"mode": mode})
                self.assertTrue(times_out(lambda: self.post(text, timeout=0.3)))
        control(self.teams, "behaviour", {"mode": "reset"})
        with self.assertRaises(ConnectionResetError):
            raw_exchange(self.teams.url, b"POST /hook HTTP/1.1\r\nHost: x\r\n"
                                         b"Content-Length: 13\r\n\r\n" + text.encode())
        notices = control(self.teams, "notices")[1]
        self.assertEqual(len(notices), 6, "every notice is recorded whatever the answer")
        self.assertEqual(notices[2]["mode"], "status:429:")
        self.assertTrue(all(a["at"] <= b["at"] for a, b in zip(notices, notices[1:])))
        for bad in ({"mode": "sometimes"}, {"mode": "ok", "extra": 1}, {}, {"mode": "ok", "headers": {"A": 5}}):
            with self.subTest(bad=bad):
                self.assertEqual(control(self.teams, "behaviour", bad)[0], 400)
        control(self.teams, "reset", {})
        self.assertEqual(self.post(text)[::2], (200, b"1"))
        self.assertEqual(len(control(self.teams, "notices")[1]), 1)


def answer_parts(raw):
    """(status line, [(name, value)] without Server and Date, body) of one raw answer."""
    head, _, body = raw.partition(b"\r\n\r\n")
    status, *lines = head.decode("latin-1").split("\r\n")
    fields = [tuple(line.split(": ", 1)) for line in lines]
    return status, [field for field in fields if field[0] not in ("Server", "Date")], body


class SharedPlumbing(unittest.TestCase):
    """What both stand-ins take from one place: body framing, and answers framed as each vendor
    frames them."""

    @classmethod
    def setUpClass(cls):
        cls.sf = StandIn("fake_salesforce.py")
        cls.teams = StandIn("fake_teams.py")

    @classmethod
    def tearDownClass(cls):
        cls.sf.stop()
        cls.teams.stop()

    def setUp(self):
        for stand_in in (self.sf, self.teams):
            self.assertEqual(control(stand_in, "reset", {})[0], 200)

    def received_bodies(self):
        return (control(self.sf, "state")[1]["requests"][-1]["body"],
                control(self.teams, "notices")[1][-1]["body"])

    def test_request_bodies_chunked_or_broken(self):
        chunked = (b"POST /services/data/v59.0/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n4;ext=1\r\n{\"te\r\nA\r\nxt\": \"\xc3\xa9\"}\r\n0\r\n\r\n")
        for stand_in in (self.sf, self.teams):
            with self.subTest(stand_in.url):
                self.assertTrue(raw_exchange(stand_in.url, chunked).startswith(b"HTTP/1.1 "))
        self.assertEqual(self.received_bodies(), ('{"text": "é"}',) * 2)
        broken = [b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", b"Content-Length: -4\r\n\r\n"]
        for stand_in in (self.sf, self.teams):
            for framing in broken:
                with self.subTest(stand_in.url, framing=framing):
                    raw = raw_exchange(stand_in.url, b"POST /hook HTTP/1.1\r\nHost: x\r\n" + framing)
                    self.assertEqual(answer_parts(raw), (
                        "HTTP/1.1 400 Bad Request",
                        [("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", "19")],
                        b"Bad request framing"))

    def test_answers_keep_each_vendors_framing(self):
        login = (b"POST /services/Soap/u/59.0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                 b"Content-Length: 0\r\n\r\n")
        notice = (b"POST /hook HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s")
        workflows = b'{"type": "message", "attachments": []}'
        rows = [  # stand-in, behaviour, request, status line, headers, body
            ("sf", {"login": "redirect:http://127.0.0.1:9/elsewhere"}, login, "HTTP/1.1 307 Temporary Redirect",
             [("Content-Type", "text/plain; charset=utf-8"), ("Location", "http://127.0.0.1:9/elsewhere"),
              ("Content-Length", "0")], b""),
            ("sf", {"login": "status:503:"}, login, "HTTP/1.1 503 Service Unavailable",
             [("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", "0")], b""),
            ("teams", {"mode": "ok"}, notice % (len(workflows), workflows), "HTTP/1.1 202 Accepted",
             [("Content-Length", "0")], b""),
            ("teams", {"mode": "status:429:busy", "headers": {"Retry-After": "5"}}, notice % (2, b"{}"),
             "HTTP/1.1 429 Too Many Requests",
             [("Retry-After", "5"), ("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", "4")],
             b"busy"),
        ]
        for name, behaviour, request, status, headers, body in rows:
            stand_in = self.sf if name == "sf" else self.teams
            with self.subTest(name, behaviour=behaviour):
                self.assertEqual(control(stand_in, "behaviour", behaviour)[0], 200)
                self.assertEqual(answer_parts(raw_exchange(stand_in.url, request)), (status, headers, body))


class Lifecycle(unittest.TestCase):
    def test_sigterm_ends_the_process_even_with_a_request_held_open(self):
        rows = [  # tool, behaviour that holds requests, where it lists what it received
            ("fake_teams.py", {"mode": "hang"}, lambda s: control(s, "notices")[1]),
            ("fake_salesforce.py", {"rest": "hang"}, lambda s: control(s, "state")[1]["requests"]),
        ]
        for script, hang, received in rows:
            with self.subTest(script):
                stand_in = StandIn(script)
                control(stand_in, "behaviour", hang)
                host, port = stand_in.url.removeprefix("http://").split(":")
                with socket.create_connection((host, int(port))) as held:
                    held.sendall(b"POST /services/data/v59.0/x HTTP/1.1\r\nHost: x\r\n"
                                 b"Content-Length: 2\r\n\r\n{}")
                    deadline = time.monotonic() + 3
                    while not received(stand_in) and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertTrue(received(stand_in))
                    self.assertEqual(stand_in.stop(), 0)

    def test_only_loopback_is_accepted(self):
        for script in ("fake_teams.py", "fake_salesforce.py"):
            with self.subTest(script):
                done = subprocess.run(
                    [sys.executable, str(TOOLS / script), "--host", "0.0.0.0", "--port", "0"],
                    capture_output=True, text=True, timeout=10)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stdout, "")
                self.assertIn("loopback", done.stderr)


if __name__ == "__main__":
    unittest.main()
