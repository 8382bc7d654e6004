"""Signing in to Salesforce in each mode (SOAP, OAuth client credentials, OAuth JWT bearer)
against the stand-in, from start-up through renewals and their failures."""
import threading
import time
import unittest

from harness import PASSWORD, TOKEN, USER, Peer, Service, SignInModesCase, key_pair, request, settings
from test_flows import BOULANGERIE, MARDI, PROBE, URLENCODED, form

CLIENT_ID = "3MVG9.patchwindow-tests"
CLIENT_SECRET = "cl1ent&secret=+%é"
MODES = ("soap", "client_credentials", "jwt")
# Salesforce's SOAP login is not in API 65.0 and later.
VERSIONS = {"soap": "64.0", "client_credentials": "68.0", "jwt": "68.0"}
AUTO_CHOSE_SOAP = (" (SALESFORCE_AUTH vaut auto : ni SALESFORCE_PRIVATE_KEY_FILE pour le mode jwt ni "
                   "SALESFORCE_CLIENT_SECRET pour le mode client_credentials n'est renseignée, d'où le mode soap)")
FATAL = "Erreur à l'authentification pour"


class SignIn(SignInModesCase):
    client_id, client_secret = CLIENT_ID, CLIENT_SECRET

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other_key, _ = key_pair(cls.keys, "other")  # a key the stand-in does not know

    def setUp(self):
        self.salesforce.control("reset")
        self.salesforce.control("behaviour", {"login": "ok", "rest": "ok"})
        self.teams.control("reset")
        self.service = None

    def tearDown(self):
        if self.service:
            service, self.service = self.service, None
            self.check_no_secret_in(service.log())
            service.stop()

    def env(self, mode, **extra):
        if mode == "soap":
            env = settings(self.salesforce, self.teams)
        else:
            env = {"SALESFORCE_AUTH": mode, "SALESFORCE_URL": self.salesforce.url, "SALESFORCE_CLIENT_ID": CLIENT_ID,
                   "TEAMS_URL_NOTIF": self.teams.url + "/webhookb2/SECRET-WEBHOOK-PATH/IncomingWebhook/x"}
            env.update({"SALESFORCE_CLIENT_SECRET": CLIENT_SECRET} if mode == "client_credentials"
                       else {"SALESFORCE_USER": USER, "SALESFORCE_PRIVATE_KEY_FILE": self.key})
        env["SALESFORCE_API_VERSION"] = VERSIONS[mode]
        env["ACCOUNT_READ_LIMIT"] = "0"  # one account is read many times in a few seconds
        env.update(extra)
        return env

    def start(self, mode, wait=True, **extra):
        self.service = Service(self.env(mode, **extra), templates={"page.html": PROBE}, wait=wait)
        return self.service

    def logins(self):
        return self.salesforce.control("state")["logins"]

    def check_no_secret_in(self, log):
        with open(self.key) as f:
            key_lines = [line for line in f.read().splitlines() if "-----" not in line]
        secrets = [PASSWORD, TOKEN, CLIENT_SECRET, "cl1ent%26secret", *key_lines[:3],
                   *self.salesforce.control("state")["sessions"]]
        for secret in secrets:
            self.assertNotIn(secret, log)
        # A JWT assertion starts with the base64url of {"alg":"RS256"}.
        self.assertNotIn("eyJhbGciOiJSUzI1NiJ9", log)

    def get(self, path):
        status, _, body = request("GET", path)
        self.assertEqual(status, 200)
        return body.decode()

    def test_each_mode_signs_in_reads_writes_and_renews_an_expired_session(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                self.setUp()
                self.start(mode)
                self.assertEqual(self.logins(), 1)
                self.assertIn("found=true", self.get("/" + BOULANGERIE))
                status, _, body = request("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED)
                self.assertIn("success=true", body.decode())
                self.assertEqual(len(self.teams.control("notices")), 1)
                paths = [r["path"] for r in self.salesforce.control("state")["requests"]]
                self.assertIn(f"/services/data/v{VERSIONS[mode]}/sobjects/Account/{BOULANGERIE}"
                              "?fields=Id,Name,Server_Patch_Update_Preferences__c", paths)

                self.salesforce.control("expire_sessions")
                self.assertIn("found=true", self.get("/" + BOULANGERIE))
                self.assertEqual(self.logins(), 2, "one renewal for an expired session")

                self.salesforce.control("expire_sessions")
                pages = []
                threads = [threading.Thread(target=lambda: pages.append(self.get("/" + BOULANGERIE)))
                           for _ in range(8)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(len(pages), 8)
                self.assertTrue(all("found=true" in page for page in pages))
                self.assertEqual(self.logins(), 3, "eight requests on an expired session cause one sign-in")
                self.tearDown()

    def test_a_refused_sign_in_at_start_exits_1_with_the_reason(self):
        cases = [
            ("client_credentials", {"SALESFORCE_CLIENT_SECRET": "wrong"},
             "[salesforce] token request failed, status 400, invalid_client: invalid client credentials",
             CLIENT_ID),
            ("client_credentials", {"SALESFORCE_CLIENT_ID": "unknown-key"},
             "[salesforce] token request failed, status 400, invalid_client_id: client identifier invalid",
             "unknown-key"),
            ("jwt", {"SALESFORCE_PRIVATE_KEY_FILE": self.other_key},
             "[salesforce] token request failed, status 400, invalid_grant: invalid assertion", USER),
            ("jwt", {"SALESFORCE_JWT_AUDIENCE": "https://test.salesforce.com"},
             "[salesforce] token request failed, status 400, invalid_grant: audience is invalid", USER),
            ("jwt", {"SALESFORCE_URL": "http://login.example.invalid"},
             "[salesforce] refusing to sign in over plain http: SALESFORCE_URL must be https (http only on a "
             "loopback host)", USER),
        ]
        for mode, extra, reason, name in cases:
            with self.subTest(mode=mode, extra=extra):
                service = self.start(mode, wait=False, **extra)
                self.assertEqual(service.wait_exit(), 1)
                self.assertEqual(service.log_lines()[-2:], [reason, f"{FATAL} {name}"])
                self.tearDown()

    def test_a_sign_in_follows_no_redirect_to_another_origin(self):
        elsewhere = Peer("fake_salesforce.py", "--client-id", CLIENT_ID, "--client-secret", CLIENT_SECRET)
        try:
            for mode, path in (("soap", "/services/Soap/u/64.0"), ("client_credentials", "/services/oauth2/token")):
                with self.subTest(mode=mode):
                    self.salesforce.control("reset")
                    self.salesforce.control("behaviour", {"login": "redirect:" + elsewhere.url + path})
                    # A refused redirect passes: the first sign-in tries again (after 50 ms here), and
                    # the stand-in, which redirects once, takes that try at home.
                    service = self.start(mode, wait=False, SIGNIN_PATIENCE_MS="3000")
                    service.wait_listening()
                    self.assertIn("[salesforce] error occurred submitting request, redirect to another origin refused: "
                                  + elsewhere.url, service.log_lines())
                    self.assertEqual(elsewhere.control("state")["login_attempts"], 0, "the credentials stay home")
                    self.assertEqual(self.salesforce.control("state")["login_attempts"], 2)
                    self.tearDown()
            # A redirect within the same origin is followed, the request sent again whole.
            self.salesforce.control("reset")
            self.salesforce.control("behaviour", {"login": "redirect:" + self.salesforce.url + "/services/oauth2/token"})
            self.start("client_credentials")
            self.assertEqual(self.salesforce.control("state")["login_attempts"], 2)
            self.assertEqual(self.logins(), 1)
        finally:
            elsewhere.stop()

    def test_an_endpoint_that_echoes_the_request_brings_no_secret_into_the_log(self):
        for mode in ("client_credentials", "jwt"):
            with self.subTest(mode=mode):
                self.salesforce.control("behaviour", {"login": "echo"})
                service = self.start(mode, wait=False)
                self.assertEqual(service.wait_exit(), 1)
                self.assertIn("invalid_request: bad request: ", service.log())
                self.tearDown()  # checks the log

    def test_missing_or_malformed_variables_stop_the_start(self):
        missing = "La variable d'environnement '{}' n'est pas renseignée{}, consultez le fichier 'env.example'"
        cases = [
            ("soap", {"SALESFORCE_SECURITY_TOKEN": ""}, missing.format("SALESFORCE_SECURITY_TOKEN", AUTO_CHOSE_SOAP)),
            ("client_credentials", {"SALESFORCE_CLIENT_SECRET": ""}, missing.format("SALESFORCE_CLIENT_SECRET", "")),
            ("client_credentials", {"SALESFORCE_CLIENT_ID": ""}, missing.format("SALESFORCE_CLIENT_ID", "")),
            ("jwt", {"SALESFORCE_USER": ""}, missing.format("SALESFORCE_USER", "")),
            ("jwt", {"SALESFORCE_PRIVATE_KEY_FILE": ""}, missing.format("SALESFORCE_PRIVATE_KEY_FILE", "")),
            ("jwt", {"SALESFORCE_AUTH": "oauth"},
             "La variable d'environnement 'SALESFORCE_AUTH' doit valoir 'auto', 'soap', 'client_credentials' ou 'jwt', "
             "consultez le fichier 'env.example'"),
            ("soap", {"SALESFORCE_API_VERSION": "v68"},
             "La variable d'environnement 'SALESFORCE_API_VERSION' doit être de la forme '68.0', "
             "consultez le fichier 'env.example'"),
            ("jwt", {"SALESFORCE_PRIVATE_KEY_FILE": "/nonexistent/key.pem"},
             "Le fichier '/nonexistent/key.pem' de SALESFORCE_PRIVATE_KEY_FILE cannot be read: No such file or "
             "directory, consultez le fichier 'env.example'"),
            ("jwt", {"SALESFORCE_PRIVATE_KEY_FILE": self.public_key},
             f"Le fichier '{self.public_key}' de SALESFORCE_PRIVATE_KEY_FILE holds no PEM "
             "private key (or an encrypted one), consultez le fichier 'env.example'"),
        ]
        for mode, extra, message in cases:
            with self.subTest(mode=mode, extra=extra):
                env = self.env(mode, **extra)
                service = Service({k: v for k, v in env.items() if v}, wait=False)
                self.service = service
                self.assertEqual(service.wait_exit(), 1)
                self.assertEqual(service.log_lines()[-1], message)
                self.assertEqual(self.logins(), 0)
                self.tearDown()

    def test_a_transport_failure_in_a_renewal_keeps_the_service_up_until_a_later_try(self):
        # The service waits 30 s before the next try; RENEWAL_RETRY_BASE_MS makes it 2 s here.
        for mode in MODES:
            with self.subTest(mode=mode):
                self.setUp()
                service = self.start(mode, RENEWAL_RETRY_BASE_MS="2000")
                self.salesforce.control("behaviour", {"login": "reset"})
                self.salesforce.control("expire_sessions")
                failed_at = time.monotonic()
                self.assertIn("found=false", self.get("/" + BOULANGERIE), "the request goes on with the old session")
                self.assertIsNone(service.proc.poll())
                self.assertIn("[ERROR] the Salesforce session could not be renewed; going on with the current one, "
                              "next try in 2 s", service.log_lines())

                self.salesforce.control("behaviour", {"login": "ok"})
                attempts = self.salesforce.control("state")["login_attempts"]
                self.get("/" + BOULANGERIE)
                self.assertEqual(self.salesforce.control("state")["login_attempts"], attempts,
                                 "no new try within 2 s of the failure")
                time.sleep(max(0, failed_at + 2.1 - time.monotonic()))
                self.assertIn("found=true", self.get("/" + BOULANGERIE))
                self.assertEqual(self.logins(), 2)
                self.tearDown()

    def test_a_session_refused_for_the_rest_api_is_not_renewed(self):
        self.start("client_credentials")
        refusal = ('[{"message":"This session is not valid for use with the REST API",'
                   '"errorCode":"INVALID_SESSION_ID"}]')
        self.salesforce.control("behaviour", {"rest": "status:401:" + refusal})
        for _ in range(3):
            self.assertIn("found=false", self.get("/" + BOULANGERIE))
        self.assertEqual(self.salesforce.control("state")["login_attempts"], 1, "a new token cannot help")
        self.assertEqual(self.service.log_lines().count(
            '[salesforce] the session is not valid for the REST API: the app needs the "api" scope and an IP range '
            'that admits this service; not signing in again'), 3)

    def test_a_credential_refusal_in_a_renewal_is_fatal(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                self.setUp()
                service = self.start(mode)
                self.salesforce.control("behaviour", {"login": "fault"})
                self.salesforce.control("expire_sessions")
                try:
                    request("GET", "/" + BOULANGERIE)
                except (ConnectionError, OSError):
                    pass  # the process ends without answering
                self.assertEqual(service.wait_exit(), 1)
                name = CLIENT_ID if mode == "client_credentials" else USER
                self.assertEqual(service.log_lines()[-1], f"{FATAL} {name}")
                self.tearDown()


if __name__ == "__main__":
    unittest.main()
