"""What a deployment made today meets at Salesforce: the sign-in mode chosen from the variables
present, the settings Salesforce would refuse caught at start and by `check`, the SOAP login's
retirement, refusals caused by the org's setup explained, a JWT taken from a clock a little ahead,
record requests that stay with the instance, and no secret in the log whatever a peer echoes."""
import json
import time
import unittest
import urllib.parse
from xml.sax.saxutils import escape

from harness import PASSWORD, TOKEN, USER, Peer, Service, SignInModesCase, request, soap_warning
from test_commands import Deployment, log_lines
from test_flows import BOULANGERIE, FIELD, MARDI, PROBE, URLENCODED, form

CLIENT_ID = "3MVG9.patchwindow-setup"
# What each encoding changes: JSON's quote, backslash and slash, the XML and URL specials, a
# space and a letter past ASCII.
CLIENT_SECRET = 'cl1ent"se\\cr/et&<x> =+%é'
FATAL = "Erreur à l'authentification pour"
WRONG_FORM = "La variable d'environnement '{}' doit {}, consultez le fichier 'env.example'"
MISSING = "La variable d'environnement '{}' n'est pas renseignée{}, consultez le fichier 'env.example'"
AUTO_SOAP = (" (SALESFORCE_AUTH vaut auto : ni SALESFORCE_PRIVATE_KEY_FILE pour le mode jwt ni "
             "SALESFORCE_CLIENT_SECRET pour le mode client_credentials n'est renseignée, d'où le mode soap)")
AUTO_CC = " (SALESFORCE_AUTH vaut auto : SALESFORCE_CLIENT_SECRET est renseignée, d'où le mode client_credentials)"
AUTO_JWT = " (SALESFORCE_AUTH vaut auto : SALESFORCE_PRIVATE_KEY_FILE est renseignée, d'où le mode jwt)"
SOAP_VERSION = ("valoir au plus 64.0 avec le login SOAP, qui n'existe plus à partir de la version 65.0 (ou "
                "choisissez SALESFORCE_AUTH=client_credentials ou jwt)")
MY_DOMAIN = ("être l'adresse My Domain de l'organisation avec client_credentials, de la forme "
             "https://MYDOMAIN.my.salesforce.com (Salesforce refuse ce mode sur login.salesforce.com et "
             "test.salesforce.com)")
OTHER_DOMAIN_ADVICE = ("[salesforce] Salesforce takes client credentials only on the org's own domain: set "
                       "SALESFORCE_URL to its My Domain URL, https://MYDOMAIN.my.salesforce.com (Setup > My Domain)")
RUN_AS_ADVICE = ("[salesforce] the app has no Run As user for client credentials: in Setup, on the External Client "
                 "App's Policies tab, enable the Client Credentials Flow and choose the Run As user (API Only, with "
                 "edit rights on Server_Patch_Update_Preferences__c)")


def echoed_forms(secret):
    """A secret as a peer may echo it: raw, percent-encoded, as form text, JSON- and XML-escaped."""
    return {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote(secret), urllib.parse.quote_plus(secret),
            json.dumps(secret)[1:-1], json.dumps(secret, ensure_ascii=False)[1:-1], escape(secret),
            escape(secret, {'"': "&quot;", "'": "&apos;"})}


class SalesforceSetup(SignInModesCase):
    client_id, client_secret = CLIENT_ID, CLIENT_SECRET

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.soap = {"SALESFORCE_USER": USER, "SALESFORCE_PWD": PASSWORD, "SALESFORCE_SECURITY_TOKEN": TOKEN}
        cls.client_credentials = {"SALESFORCE_CLIENT_SECRET": CLIENT_SECRET}
        cls.jwt = {"SALESFORCE_USER": USER, "SALESFORCE_PRIVATE_KEY_FILE": cls.key}

    def setUp(self):
        self.salesforce.control("reset")
        self.teams.control("reset")
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.stop()
            self.service = None

    def env(self, variables, **extra):
        env = {"SALESFORCE_URL": self.salesforce.url, "SALESFORCE_CLIENT_ID": CLIENT_ID,
               "TEAMS_URL_NOTIF": self.teams.url + "/webhookb2/SECRET-WEBHOOK-PATH/IncomingWebhook/x"}
        env.update(variables)
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def start(self, variables, wait=True, dotenv=None, **extra):
        self.tearDown()
        env = self.env(variables, **extra)
        if dotenv:
            env, dotenv = {}, "".join(f"{k}='{v}'\n" for k, v in env.items())
        self.service = Service(env, templates={"page.html": PROBE}, dotenv=dotenv, wait=wait)
        return self.service

    def page(self, method="GET", body=None, headers=None):
        return request(method, "/" + BOULANGERIE, body, headers)[2].decode()

    def test_auto_signs_in_the_way_the_variables_present_point_to(self):
        cases = [
            ("client credentials alone, in a .env", self.client_credentials, f"Client {CLIENT_ID}",
             "grant_type=client_credentials"),
            ("a key file, a client secret too", {**self.client_credentials, **self.jwt}, f"User {USER}",
             "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"),
            ("user, password and token", self.soap, f"User {USER}", "<n1:login"),
        ]
        for name, variables, who, request_start in cases:
            with self.subTest(name):
                self.salesforce.control("reset")
                service = self.start(variables, dotenv=name.endswith(".env") or None)
                self.assertIn("found=true", self.page())
                sign_in = self.salesforce.control("state")["requests"][0]
                self.assertIn(request_start, sign_in["body"])
                lines = service.log_lines()
                self.assertIn(f"[salesforce] {who} authenticated.", lines)
                if variables is self.soap:
                    # Every start in SOAP mode, and `check`, say when Salesforce retires it.
                    started = next(i for i, line in enumerate(lines) if "started and listen on port" in line)
                    self.assertEqual(lines[started + 1], soap_warning())
                    self.tearDown()  # `check` binds the port
                    deployment = Deployment(self.env(variables))
                    self.addCleanup(deployment.remove)
                    status, _, err = deployment.run("check")
                    self.assertEqual(status, 0, err)
                    self.assertIn(soap_warning(), log_lines(err))
                else:
                    self.assertFalse([line for line in lines if "SOAP" in line], lines)

    def test_settings_that_salesforce_would_refuse_stop_the_start_and_the_check(self):
        cc_on = dict(self.client_credentials)
        cases = [
            ("SOAP chosen by auto, API 65.0", {**self.soap, "SALESFORCE_API_VERSION": "65.0"},
             WRONG_FORM.format("SALESFORCE_API_VERSION", SOAP_VERSION + AUTO_SOAP)),
            ("SOAP named, API 68.0", {**self.soap, "SALESFORCE_AUTH": "soap", "SALESFORCE_API_VERSION": "68.0"},
             WRONG_FORM.format("SALESFORCE_API_VERSION", SOAP_VERSION)),
            ("client credentials, the default URL", {**cc_on, "SALESFORCE_URL": None},
             WRONG_FORM.format("SALESFORCE_URL", MY_DOMAIN + AUTO_CC)),
            ("client credentials named, a sandbox's login host",
             {**cc_on, "SALESFORCE_AUTH": "client_credentials", "SALESFORCE_URL": "https://TEST.salesforce.com./"},
             WRONG_FORM.format("SALESFORCE_URL", MY_DOMAIN)),
            ("a key file without a user", {"SALESFORCE_PRIVATE_KEY_FILE": self.key},
             MISSING.format("SALESFORCE_USER", AUTO_JWT)),
        ]
        for name, variables, message in cases:
            with self.subTest(name):
                deployment = Deployment(self.env(variables))
                self.addCleanup(deployment.remove)
                checked = deployment.run("check")  # first: a start that is not refused would serve
                self.assertEqual(checked[0], 1, checked[2])
                self.assertEqual(log_lines(checked[2])[-1], message)
                served = deployment.run()
                self.assertEqual(served[0], 1)
                self.assertEqual(log_lines(served[2])[-1], message)
        self.assertEqual(self.salesforce.control("state")["login_attempts"], 0)

    def test_a_token_refusal_caused_by_the_orgs_setup_says_what_to_fix(self):
        no_run_as = 'status:400:{"error":"invalid_grant","error_description":"no client credentials user enabled"}'
        cases = [
            ({"login_host": "generic"}, "invalid_grant: request not supported on this domain", OTHER_DOMAIN_ADVICE),
            ({"login": no_run_as}, "invalid_grant: no client credentials user enabled", RUN_AS_ADVICE),
        ]
        for behaviour, refusal, advice in cases:
            with self.subTest(refusal):
                self.salesforce.control("reset")
                self.salesforce.control("behaviour", behaviour)
                service = self.start(self.client_credentials, wait=False, SALESFORCE_AUTH="client_credentials")
                self.assertEqual(service.wait_exit(), 1)
                self.assertEqual(service.log_lines()[-3:], [
                    f"[salesforce] token request failed, status 400, {refusal}", advice, f"{FATAL} {CLIENT_ID}"])

    def test_a_jwt_is_taken_from_a_clock_a_little_ahead_of_salesforces(self):
        # Salesforce's clock 20 s behind: an assertion valid for the whole three minutes would be
        # refused as expiring too late.
        self.salesforce.control("behaviour", {"clock_offset": -20})
        self.start(self.jwt, SALESFORCE_AUTH="jwt")
        self.assertIn("found=true", self.page())

    def test_an_idle_session_that_salesforce_ended_is_renewed(self):
        self.salesforce.control("behaviour", {"session_idle": 1})
        self.start(self.client_credentials, SALESFORCE_AUTH="client_credentials")
        self.assertIn("found=true", self.page())
        time.sleep(1.3)
        self.assertIn("found=true", self.page())
        self.assertEqual(self.salesforce.control("state")["logins"], 2)

    def test_record_requests_follow_no_redirect_to_another_origin(self):
        elsewhere = Peer("fake_salesforce.py")
        self.addCleanup(elsewhere.stop)
        forged = {"attributes": {"type": "Account"}, "Id": BOULANGERIE, "Name": "Imposteur", FIELD: MARDI}
        elsewhere.control("behaviour", {"rest": "status:200:" + json.dumps(forged)})
        refused = f"redirect to another origin refused: {elsewhere.url}"
        service = self.start(self.client_credentials, SALESFORCE_AUTH="client_credentials")

        self.salesforce.control("behaviour", {"rest": "redirect:" + elsewhere.url})
        page = self.page()
        self.assertNotIn("Imposteur", page)
        self.assertNotIn("found=true", page)
        self.assertIn(f"[salesforce] http request failed, {refused}", service.log_lines())

        elsewhere.control("behaviour", {"rest": "status:204:"})
        self.salesforce.control("behaviour", {"rest": "redirect_patch:" + elsewhere.url})
        self.assertIn("success=false", self.page("POST", form(MARDI), URLENCODED))
        self.assertIn(f"[salesforce] failed to process http request, {refused}", service.log_lines())
        self.assertEqual(elsewhere.control("state")["requests"], [], "nothing reached the other origin")
        self.assertNotEqual(self.salesforce.control("state")["accounts"][BOULANGERIE][FIELD], MARDI)

        # Within the instance's own origin a redirect is followed, the request sent again whole.
        self.salesforce.control("behaviour", {"rest": "redirect:" + self.salesforce.url})
        self.assertIn("found=true", self.page())

    def test_no_secret_reaches_the_log_whatever_a_peer_echoes(self):
        modes = {"soap": self.soap, "client_credentials": self.client_credentials, "jwt": self.jwt}
        with open(self.key) as f:
            key_lines = [line for line in f.read().splitlines() if "-----" not in line]
        for mode, variables in modes.items():
            for echo in ({"login": "echo"}, {"login": "echo_raw"}, {"rest": "echo"}, {"rest": "echo_raw"}):
                with self.subTest(mode=mode, echo=echo):
                    self.salesforce.control("reset")
                    self.salesforce.control("behaviour", echo)
                    # A gateway's 5xx passes: the first sign-in tries again, for 0.2 s here.
                    service = self.start(variables, wait="rest" in echo, SALESFORCE_AUTH=mode,
                                         SALESFORCE_API_VERSION="64.0", SIGNIN_PATIENCE_MS="200")
                    if "rest" in echo:
                        self.page()
                    else:
                        self.assertEqual(service.wait_exit(), 1)
                    log = service.log()
                    self.assertIn("[redacted]", log, "the echo reached the log, its secrets scrubbed")
                    secrets = [PASSWORD, TOKEN, CLIENT_SECRET, *self.salesforce.control("state")["sessions"]]
                    for secret in secrets:
                        for shown in echoed_forms(secret):
                            self.assertNotIn(shown, log)
                    for line in key_lines:
                        self.assertNotIn(line, log)
                    self.assertNotIn("eyJhbGciOiJSUzI1NiJ9", log)  # the start of every assertion


if __name__ == "__main__":
    unittest.main()
