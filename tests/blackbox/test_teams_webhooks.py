"""Which Teams webhook a URL is: the notice format taken from its host when TEAMS_NOTIF_FORMAT is
not set, the warning for a retired connector webhook, and the card line of a choice that
Salesforce did not record.

Webhooks on Microsoft's hosts are reached through the Teams stand-in acting as an HTTP proxy
(http_proxy, which libcurl honours): it receives the request in absolute form and answers it.
"""
import contextlib
import unittest

from harness import PeersCase, Service, request, settings
from test_flows import BOULANGERIE, MARDI, PROBE, URLENCODED, form

POWER_PLATFORM = ("http://default0a1b2c.3d.environment.api.powerplatform.com/powerautomate/automations/direct/"
                  "workflows/SECRET-FLOW-ID/triggers/manual/paths/invoke?api-version=1&sig=SECRET-SIG")
LOGIC_APPS = ("http://prod-23.westeurope.logic.azure.com:443/workflows/SECRET-FLOW-ID/triggers/manual/paths/invoke"
              "?api-version=2016-06-01&sig=SECRET-SIG")
OUTLOOK = "http://outlook.office.com/webhook/SECRET-GROUP@tenant/IncomingWebhook/SECRET-ID/owner"
OFFICE = "http://acme.webhook.office.com/webhookb2/SECRET-GROUP@tenant/IncomingWebhook/SECRET-ID/owner"


def is_workflows(notice):
    return notice.get("type") == "message" and "attachments" in notice


def card_texts(notice):
    return [block["text"] for block in notice["attachments"][0]["content"]["body"] if "text" in block]


class WebhookKinds(PeersCase):
    def setUp(self):
        self.salesforce.control("reset")
        self.teams.control("reset")

    @contextlib.contextmanager
    def started(self, **env):
        service = Service(settings(self.salesforce, self.teams, **env), templates={"page.html": PROBE})
        try:
            yield service
        finally:
            service.stop()

    def choose(self, rest="ok"):
        """The notice of one choice made while Salesforce's REST API behaves as `rest`."""
        self.teams.control("reset")
        self.salesforce.control("behaviour", {"rest": rest})
        request("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED)
        notices = self.teams.control("notices")
        self.assertEqual(len(notices), 1)
        return notices[0]

    def test_the_format_follows_the_webhooks_host_unless_the_setting_names_one(self):
        proxied = {"http_proxy": self.teams.url, "no_proxy": "127.0.0.1,localhost"}
        cases = [
            ("Workflows on Power Platform", dict(TEAMS_URL_NOTIF=POWER_PLATFORM, **proxied), True, False),
            ("Workflows on Logic Apps", dict(TEAMS_URL_NOTIF=LOGIC_APPS, **proxied), True, False),
            ("the setting wins", dict(TEAMS_URL_NOTIF=POWER_PLATFORM, TEAMS_NOTIF_FORMAT="connector", **proxied),
             False, False),
            ("a retired connector on outlook.office.com", dict(TEAMS_URL_NOTIF=OUTLOOK, **proxied), False, True),
            ("a retired connector on webhook.office.com", dict(TEAMS_URL_NOTIF=OFFICE, **proxied), False, True),
            ("a loopback stand-in", {}, False, False),
        ]
        for name, env, workflows, warned in cases:
            with self.subTest(name):
                with self.started(**env) as service:
                    notice = self.choose()
                    self.assertEqual(is_workflows(notice["json"]), workflows, notice["body"])
                    if env:
                        self.assertEqual(notice["path"], env["TEAMS_URL_NOTIF"])  # it went to that host
                    lines = service.log_lines()
                    started = next(i for i, line in enumerate(lines) if "started and listen on port" in line)
                    warnings = [i for i, line in enumerate(lines) if line.startswith("[WARN] TEAMS_URL_NOTIF")]
                    self.assertEqual(len(warnings), 1 if warned else 0, lines)
                    if warned:
                        self.assertGreater(warnings[0], started)
                        self.assertIn("retired", lines[warnings[0]])
                        self.assertIn("Workflows", lines[warnings[0]])
                    self.assertNotIn("SECRET-", service.log())  # every part of the webhooks' paths above

    def test_a_refused_or_kept_write_is_said_on_the_workflows_card_and_the_connector_body_keeps_its_bytes(self):
        for kind in ("workflows", "connector"):
            with self.subTest(kind):
                with self.started(TEAMS_NOTIF_FORMAT=kind):
                    recorded = self.choose()
                    refused = self.choose("patch_refuse")
                    # Read-only maintenance passes: the choice is kept, and the staff hear it waits.
                    kept = self.choose("maintenance")
                    if kind == "connector":
                        self.assertEqual(refused["body"], recorded["body"])
                        self.assertEqual(kept["body"], recorded["body"])
                        continue
                    for notice, line in ((refused, "Attention : ce choix n'a pas été enregistré dans Salesforce ("),
                                         (kept, "En attente : Salesforce ne peut pas enregistrer ce choix pour le "
                                                "moment (")):
                        texts = card_texts(notice["json"])
                        self.assertEqual(len(texts), 3, texts)
                        self.assertEqual([texts[0], texts[2]], card_texts(recorded["json"]))
                        self.assertTrue(texts[1].startswith(line), texts[1])
                        for session in self.salesforce.control("state")["sessions"]:
                            self.assertNotIn(session, notice["body"])
                    self.assertIn("(maintenance en lecture seule)", card_texts(kept["json"])[1])
                    self.assertNotIn("[salesforce]", refused["body"] + kept["body"])

if __name__ == "__main__":
    unittest.main()
