#!/usr/bin/env python3
"""The Salesforce stand-in's org-level behaviours: the API usage on every REST reply, sessions that
end when unused, the read-only maintenance, client credentials on a generic login host, the JWT's
three-minute bound, redirects of record requests, and the modes that echo a request."""
import base64
import json
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

from harness import key_pair
from standins_support import DUPONT, NS, PASSWORD, TOKEN, USER, StandIn, call, control, header, login_envelope

CLIENT_ID, CLIENT_SECRET = "patchwindow-demo", "demo-client-secret"
JWT_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class SalesforceOrg(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="pw-keys-")
        cls.key, public = key_pair(cls.keys)
        cls.sf = StandIn("fake_salesforce.py", "--jwt-public-key", public)

    @classmethod
    def tearDownClass(cls):
        cls.sf.stop()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        self.assertEqual(control(self.sf, "reset", {})[0], 200)

    def session(self):
        status, _, body = call(f"{self.sf.url}/services/Soap/u/59.0", "POST", login_envelope(),
                               {"Content-Type": "text/xml", "SOAPAction": "login"})
        self.assertEqual(status, 200)
        return ElementTree.fromstring(body).findtext(".//p:sessionId", namespaces=NS)

    def rest(self, session, method="GET", body=None, record=DUPONT):
        return call(f"{self.sf.url}/services/data/v59.0/sobjects/Account/{record}", method, body,
                    {"Authorization": f"Bearer {session}", "Content-Type": "application/json"})

    def token(self, **form):
        return call(f"{self.sf.url}/services/oauth2/token", "POST", urllib.parse.urlencode(form),
                    {"Content-Type": "application/x-www-form-urlencoded"})

    def assertion(self, exp):
        claims = {"iss": CLIENT_ID, "sub": USER, "aud": "https://login.salesforce.com", "exp": int(exp)}
        signing_input = b64url(b'{"alg":"RS256"}') + "." + b64url(json.dumps(claims).encode())
        signed = subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.key], input=signing_input.encode(),
                                check=True, capture_output=True).stdout
        return f"{signing_input}.{b64url(signed)}"

    def test_every_rest_reply_reports_the_api_usage_that_a_test_sets(self):
        session = self.session()
        for status, record, who in ((200, DUPONT, session), (404, "001000000000000AAA", session),
                                    (401, DUPONT, "ended")):
            with self.subTest(status=status):
                reply = self.rest(who, record=record)
                self.assertEqual(reply[0], status)
                self.assertEqual(header(reply[1], "Sforce-Limit-Info"), "api-usage=10/15000")
        self.assertEqual(control(self.sf, "limits", {"used": 14990, "max": 15000}), (200, {"ok": True}))
        self.assertEqual(header(self.rest(session)[1], "Sforce-Limit-Info"), "api-usage=14990/15000")
        for bad in ({"used": -1}, {"used": 1.5}, {"spent": 3}, []):
            self.assertEqual(control(self.sf, "limits", bad)[0], 400, bad)
        control(self.sf, "reset", {})
        self.assertEqual(header(self.rest(session)[1], "Sforce-Limit-Info"), "api-usage=10/15000")
        self.assertIsNone(header(self.token(grant_type="client_credentials", client_id=CLIENT_ID,
                                            client_secret=CLIENT_SECRET)[1], "Sforce-Limit-Info"))

    def test_a_session_unused_for_the_idle_time_ends(self):
        control(self.sf, "behaviour", {"session_idle": 0.6})
        session = self.session()
        for _ in range(3):  # each use starts the idle time again
            time.sleep(0.35)
            self.assertEqual(self.rest(session)[0], 200)
        time.sleep(0.8)
        status, _, body = self.rest(session)
        self.assertEqual((status, json.loads(body)[0]["errorCode"]), (401, "INVALID_SESSION_ID"))
        self.assertNotIn(session, control(self.sf, "state")[1]["sessions"])
        self.assertEqual(control(self.sf, "behaviour", {"session_idle": 0})[0], 400)

    def test_a_write_during_maintenance_is_refused_and_a_read_served(self):
        session = self.session()
        control(self.sf, "behaviour", {"rest": "maintenance"})
        self.assertEqual(self.rest(session)[0], 200)
        status, _, body = self.rest(session, "PATCH", json.dumps({"Name": "Autre"}))
        self.assertEqual(status, 503)
        self.assertEqual(json.loads(body)[0]["errorCode"], "INSERT_UPDATE_DELETE_NOT_ALLOWED_DURING_MAINTENANCE")
        self.assertNotEqual(control(self.sf, "state")[1]["accounts"][DUPONT]["Name"], "Autre")

    def test_client_credentials_are_refused_on_a_generic_login_host(self):
        grant = dict(grant_type="client_credentials", client_id=CLIENT_ID, client_secret=CLIENT_SECRET)
        control(self.sf, "behaviour", {"login_host": "generic"})
        status, _, body = self.token(**grant)
        self.assertEqual((status, json.loads(body)),
                         (400, {"error": "invalid_grant", "error_description": "request not supported on this domain"}))
        control(self.sf, "behaviour", {"login_host": "my_domain"})
        self.assertEqual(self.token(**grant)[0], 200)
        self.assertEqual(control(self.sf, "behaviour", {"login_host": "login.salesforce.com"})[0], 400)

    def test_a_jwt_must_expire_within_three_minutes_of_salesforces_clock(self):
        cases = [(170, 0, 200), (200, 0, 400), (170, -30, 400), (-5, 0, 400)]
        for lifetime, offset, status in cases:
            with self.subTest(lifetime=lifetime, clock_offset=offset):
                control(self.sf, "behaviour", {"clock_offset": offset})
                reply = self.token(grant_type=JWT_GRANT, assertion=self.assertion(time.time() + lifetime))
                self.assertEqual(reply[0], status, reply[2])

    def test_record_requests_can_be_redirected(self):
        session = self.session()
        control(self.sf, "behaviour", {"rest": "redirect_patch:http://127.0.0.1:9"})
        self.assertEqual(self.rest(session)[0], 200)
        status, headers, _ = self.rest(session, "PATCH", "{}")
        self.assertEqual(status, 307)
        self.assertEqual(header(headers, "Location"), f"http://127.0.0.1:9/services/data/v59.0/sobjects/Account/{DUPONT}")

    def test_echo_modes_repeat_the_request_in_the_error(self):
        session = self.session()
        for mode, status in (("echo", 400), ("echo_raw", 500)):
            with self.subTest(rest=mode):
                control(self.sf, "behaviour", {"rest": mode})
                reply = self.rest(session)
                self.assertEqual(reply[0], status)
                self.assertIn(f"Authorization: Bearer {session}", json.loads(reply[2])[0]["message"]
                              if mode == "echo" else reply[2].decode())
        control(self.sf, "behaviour", {"rest": "ok", "login": "echo"})
        status, _, body = call(f"{self.sf.url}/services/Soap/u/59.0", "POST", login_envelope(),
                               {"Content-Type": "text/xml", "SOAPAction": "login"})
        self.assertEqual(status, 500)
        self.assertIn(PASSWORD + TOKEN, ElementTree.fromstring(body).findtext(".//faultstring"))
        control(self.sf, "behaviour", {"login": "echo_raw"})
        status, _, body = self.token(grant_type="client_credentials", client_id=CLIENT_ID, client_secret="s\"é")
        self.assertEqual(status, 500)
        self.assertIn(b'client_secret=s%22%C3%A9', body)
        self.assertIn(b'"client_secret": "s\\"\\u00e9"', body)  # JSON escaped to ASCII


if __name__ == "__main__":
    unittest.main()
