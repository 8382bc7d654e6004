"""Sign-ins that Salesforce refuses for a passing reason (a rate limit, an outage, "retry your
request") never stop the service; a refusal of the credentials still does. Text that Salesforce
sends stays on its line of the log, and the server URL of a sign-in is checked as it is connected."""
import unittest

from harness import Service, SignInModesCase, USER, request, settings
from test_flows import BOULANGERIE, PROBE

CLIENT_ID = "3MVG9.patchwindow-tests"
CLIENT_SECRET = "passing-refusals-secret"
FATAL = "Erreur à l'authentification pour"
RENEWAL_FAILED = ("[ERROR] the Salesforce session could not be renewed; going on with the current one, "
                  "next try in 30 s")
FIRST_FAILED = "[ERROR] the Salesforce sign-in failed for a passing reason; next try in"
SESSION_ENDED = '[{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}]'


def soap_fault(code, text):
    return ('<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope '
            'xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:sf="urn:fault.partner.soap.sforce.com"><soapenv:Body><soapenv:Fault>'
            f'<faultcode>sf:{code}</faultcode><faultstring>{code}: {text}</faultstring>'
            '</soapenv:Fault></soapenv:Body></soapenv:Envelope>')


RATE_EXCEEDED_FAULT = soap_fault("LOGIN_RATE_EXCEEDED", "Login Rate Exceeded")
# (mode, the token endpoint's or the SOAP login's answer, the line it leaves in the log)
PASSING = [
    ("client_credentials", 'status:429:{"error":"rate_limit_exceeded","error_description":"number of logins exceeded"}',
     "[salesforce] token request failed, status 429, rate_limit_exceeded: number of logins exceeded"),
    ("client_credentials", "status:503:<html><body>Service Unavailable</body></html>",
     "[salesforce] token request failed, status 503, unexpected reply: <html><body>Service Unavailable</body></html>"),
    ("client_credentials", 'status:400:{"error":"unknown_error","error_description":"retry your request"}',
     "[salesforce] token request failed, status 400, unknown_error: retry your request"),
    ("soap", "status:500:" + RATE_EXCEEDED_FAULT, "[salesforce] request failed, 500"),
]


class PassingRefusals(SignInModesCase):
    client_id, client_secret = CLIENT_ID, CLIENT_SECRET

    def setUp(self):
        self.salesforce.control("reset")
        self.teams.control("reset")
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.stop()
            self.service = None

    def start(self, mode, wait=True, **extra):
        env = settings(self.salesforce, self.teams, **extra)
        if mode == "client_credentials":
            env.update(SALESFORCE_AUTH=mode, SALESFORCE_CLIENT_ID=CLIENT_ID, SALESFORCE_CLIENT_SECRET=CLIENT_SECRET,
                       SALESFORCE_API_VERSION="68.0")
        else:
            env.update(SALESFORCE_API_VERSION="64.0")
        self.service = Service(env, templates={"page.html": PROBE}, wait=wait)
        return self.service

    def page(self):
        status, _, body = request("GET", "/" + BOULANGERIE)
        self.assertEqual(status, 200)
        return body.decode()

    def state(self):
        return self.salesforce.control("state")

    def test_a_renewal_refused_for_a_passing_reason_keeps_serving_with_the_current_session(self):
        for mode, answer, line in PASSING:
            with self.subTest(mode=mode, answer=answer[:40]):
                self.setUp()
                service = self.start(mode)
                self.assertIn("found=true", self.page())
                # Salesforce refuses the session once, which sends the service to sign in anew,
                # and the sign-in is refused for a passing reason: the session itself still holds.
                self.salesforce.control("behaviour", {"login": answer, "rest": "status:401:" + SESSION_ENDED,
                                                      "rest_times": 1})
                self.assertIn("found=false", self.page(), "the refused request is answered")
                self.assertIsNone(service.proc.poll(), service.log())
                self.assertIn("found=true", self.page(), "the next page is served with the current session")
                self.assertIn("found=true", self.page())
                self.assertEqual(self.state()["logins"], 1)
                self.assertEqual(self.state()["login_attempts"], 2, "no new try before 30 s")
                lines = service.log_lines()
                self.assertIn(line, lines)
                self.assertIn(RENEWAL_FAILED, lines)
                self.assertNotIn(FATAL, service.log())
                self.tearDown()

    def test_a_renewal_refused_for_the_credentials_ends_the_process(self):
        service = self.start("client_credentials")
        self.salesforce.control("behaviour", {"login": "fault", "rest": "status:401:" + SESSION_ENDED,
                                              "rest_times": 1})
        try:
            request("GET", "/" + BOULANGERIE)
        except (ConnectionError, OSError):
            pass  # the process ends without answering
        self.assertEqual(service.wait_exit(), 1)
        self.assertEqual(service.log_lines()[-2:], [
            "[salesforce] token request failed, status 400, invalid_client: invalid client credentials",
            f"{FATAL} {CLIENT_ID}"])

    def test_a_first_sign_in_failing_for_a_while_starts_the_service_once_it_succeeds(self):
        # SIGNIN_PATIENCE_MS makes the first wait 50 ms (the service waits 2 s, for 2 minutes).
        for mode, answer, line in (PASSING[0], PASSING[3]):
            with self.subTest(mode=mode):
                self.setUp()
                self.salesforce.control("behaviour", {"login": answer, "login_times": 3})
                service = self.start(mode, SIGNIN_PATIENCE_MS="3000")
                self.assertIn("found=true", self.page())
                self.assertEqual((self.state()["login_attempts"], self.state()["logins"]), (4, 1))
                lines = service.log_lines()
                self.assertEqual([l for l in lines if l.startswith(FIRST_FAILED)],
                                 [f"{FIRST_FAILED} {wait} s" for wait in ("0.05", "0.1", "0.2")])
                self.assertEqual(lines.count(line), 3)
                self.tearDown()

    def test_a_first_sign_in_failing_throughout_its_patience_ends_the_process(self):
        self.salesforce.control("behaviour", {"login": PASSING[2][1]})
        service = self.start("client_credentials", wait=False, SIGNIN_PATIENCE_MS="400")
        self.assertEqual(service.wait_exit(), 1)
        self.assertEqual(service.log_lines()[-2:], [
            "[ERROR] the Salesforce sign-in still fails 0.4 s after its first try; giving up", f"{FATAL} {CLIENT_ID}"])
        self.assertGreaterEqual(self.state()["login_attempts"], 5)
        self.assertNotIn("started and listen", service.log())

    def test_a_line_feed_in_a_salesforce_error_stays_on_its_line(self):
        service = self.start("soap")
        forged = "2027/01/05 03:00:00 [ERROR] forged by the peer"
        message = f'[{{"message":"bad\\n{forged}\\r\\u001b[2J","errorCode":"X"}}]'
        self.salesforce.control("behaviour", {"rest": "status:400:" + message})
        self.assertIn("found=false", self.page())
        log = service.log()
        self.assertFalse([line for line in service.log_lines() if "[ERROR] forged" in line[:20]], log)
        # The read's failure tells Salesforce's message, on its one line.
        told = [line for line in service.log_lines() if "Error Message:  bad" in line]
        self.assertEqual(len(told), 1, log)
        self.assertIn(f"Error Message:  bad\\n{forged}\\r\\x1b[2J Error Code: X", told[0])
        self.assertNotIn("\x1b", log)
        self.assertNotIn("\r", log)

    def test_a_server_url_whose_host_only_starts_like_a_loopback_address_is_refused(self):
        port = self.salesforce.url.rsplit(":", 1)[1]
        nip = f"http://127.0.0.1.nip.io:{port}"
        cases = [
            ("soap", "[salesforce] login reply refused: its server URL " + nip +
             " is neither https nor on a loopback host"),
            ("client_credentials", "[salesforce] token reply refused: instance_url " + nip +
             " is neither https nor on a loopback host"),
        ]
        for mode, line in cases:
            with self.subTest(mode=mode):
                self.setUp()
                self.salesforce.control("behaviour", {"server_url": nip + "/services/Soap/u/64.0/00D000000000001"})
                service = self.start(mode, wait=False, SIGNIN_PATIENCE_MS="300")
                self.assertEqual(service.wait_exit(), 1)
                lines = service.log_lines()
                self.assertIn(line, lines)
                self.assertEqual(lines[-1], f"{FATAL} {CLIENT_ID if mode == 'client_credentials' else USER}")
                self.assertNotIn("started and listen", service.log())
                self.assertFalse([r for r in self.state()["requests"] if "/services/data/" in r["path"]])
                self.tearDown()


if __name__ == "__main__":
    unittest.main()
