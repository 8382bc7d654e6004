#!/usr/bin/env python3
"""The local Teams stand-in, the plumbing both stand-ins share, and how they start and stop."""
import json
import socket
import subprocess
import sys
import time
import unittest

from standins_support import (DATA, DUPONT, MARCHAND, NS, PASSWORD, ROOT, TOKEN, TOOLS, USER, StandIn, call, control,  # noqa: F401
                              header, login_envelope, raw_exchange, sample_json, times_out)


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
