"""A customer's choice that Salesforce cannot take now (read-only maintenance) is kept, said to be
pending, and written once Salesforce takes writes again; the staff hear of it once kept and once
written. Nothing of it is lost to a SIGKILL."""
import json
import os
import re
import time
import unittest
import urllib.parse

from harness import PeersCase, Service, free_address, request, settings

BOULANGERIE = "0015g00000MbVqAAAV"  # "Lundi à partir de 04:00" in tools/sample_accounts.json
MARDI = "Mardi à partir de 04:00"
JEUDI = "Jeudi à partir de 04:00"
FIELD = "Server_Patch_Update_Preferences__c"
URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}
# Tries of a pending choice every 0.2 s, growing to 2.4 s: written within seconds once Salesforce
# takes writes.
FAST = {"CHOICE_RETRY_BASE_MS": "200", "TEAMS_NOTIF_FORMAT": "workflows"}


def choose(value, port):
    body = urllib.parse.urlencode({"patch-preference": value}).encode()
    status, _, page = request("POST", "/" + BOULANGERIE, body, URLENCODED, port=port)
    return status, page.decode()


def card_lines(notice):
    blocks = json.loads(notice["body"])["attachments"][0]["content"]["body"]
    return [block.get("text", "") for block in blocks]


def metric(port, name):
    _, _, body = request("GET", "/metrics", port=port)
    found = re.search(rf"^{re.escape(name)} (\S+)$", body.decode(), re.M)
    return float(found.group(1)) if found else None


class ChoiceOutbox(PeersCase):
    def setUp(self):
        self.salesforce.control("reset")
        self.salesforce.control("behaviour", {"login": "ok", "rest": "maintenance"})
        self.teams.control("reset")
        self.teams.control("behaviour", {"mode": "ok"})

    def start(self, folder=None):
        env = settings(self.salesforce, self.teams, METRICS_ADDRESS=free_address(), **FAST)
        if folder:
            env["CHOICE_SPOOL_DIR"] = folder
        service = Service(env)
        self.addCleanup(service.stop)
        return service

    def field(self):
        return self.salesforce.control("state")["accounts"][BOULANGERIE][FIELD]

    def wait_field(self, value, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline and self.field() != value:
            time.sleep(0.1)
        self.assertEqual(self.field(), value)

    def test_a_choice_made_during_maintenance_is_kept_then_written_and_the_staff_hear_twice(self):
        service = self.start()
        status, page = choose(MARDI, service.port)
        self.assertEqual(status, 200)
        self.assertIn("Votre choix est bien reçu", page)
        self.assertIn(MARDI, page)
        # The page of the account shows it as pending until it is written.
        _, _, account = request("GET", "/" + BOULANGERIE, port=service.port)
        self.assertIn("Choix en attente", account.decode())
        kept = self.teams.control("notices")
        self.assertEqual(len(kept), 1)
        self.assertTrue(card_lines(kept[0])[1].startswith("En attente : "), card_lines(kept[0]))
        # Salesforce's reason in the staff's words, never the log's text.
        self.assertIn("(maintenance en lecture seule)", card_lines(kept[0])[1])
        self.assertNotIn("[salesforce]", kept[0]["body"])
        # A later choice made meanwhile takes the place of the first.
        self.assertIn("Votre choix est bien reçu", choose(JEUDI, service.port)[1])
        self.assertEqual(metric(service.metrics_port, "patchwindow_choices_pending"), 1)
        self.assertEqual(sorted(os.listdir(os.path.join(service.dir, "choices"))), [BOULANGERIE[:15] + ".choice"])
        # Retries while the maintenance lasts write nothing and tell nobody.
        time.sleep(1)
        self.assertEqual(self.field(), "Lundi à partir de 04:00")
        self.assertEqual(len(self.teams.control("notices")), 2)

        before = len(self.salesforce.control("state")["requests"])
        self.salesforce.control("behaviour", {"rest": "ok"})
        self.wait_field(JEUDI)
        deadline = time.time() + 10
        while time.time() < deadline and len(self.teams.control("notices")) < 3:
            time.sleep(0.1)
        notices = self.teams.control("notices")
        self.assertEqual(len(notices), 3, [card_lines(n) for n in notices])
        self.assertTrue(card_lines(notices[2])[1].startswith("Enregistré dans Salesforce"), card_lines(notices[2]))
        self.assertIn(JEUDI, card_lines(notices[2])[-1])
        _, _, account = request("GET", "/" + BOULANGERIE, port=service.port)
        self.assertNotIn("Choix en attente", account.decode())
        self.assertIn(JEUDI, account.decode())
        self.assertEqual(metric(service.metrics_port, "patchwindow_choices_pending"), 0)
        self.assertEqual(metric(service.metrics_port, 'patchwindow_choices_total{outcome="written_late"}'), 1)
        self.assertEqual(os.listdir(os.path.join(service.dir, "choices")), [])
        # The later choice alone was written, once.
        after = self.salesforce.control("state")["requests"][before:]
        patches = [r for r in after if r["method"] == "PATCH"]
        self.assertEqual(len(patches), 1, patches)
        self.assertIn(JEUDI, patches[0]["body"])

    def test_a_sigkill_while_a_choice_is_pending_loses_nothing(self):
        folder = os.path.join(self.start().dir, "kept-choices")  # a folder that outlives the service
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        first = self.start(folder)
        self.assertIn("Votre choix est bien reçu", choose(MARDI, first.port)[1])
        first.proc.kill()
        first.proc.wait()
        self.salesforce.control("behaviour", {"rest": "ok"})
        second = self.start(folder)
        self.wait_field(MARDI)
        self.assertIn("choice(s) pending in", second.log())

    def test_a_pending_choice_refused_for_good_is_dropped_and_told(self):
        service = self.start()
        self.assertIn("Votre choix est bien reçu", choose(MARDI, service.port)[1])
        self.salesforce.control("behaviour", {"rest": "patch_refuse"})
        deadline = time.time() + 10
        while time.time() < deadline and len(self.teams.control("notices")) < 2:
            time.sleep(0.1)
        notices = self.teams.control("notices")
        self.assertEqual(len(notices), 2)
        self.assertTrue(card_lines(notices[1])[1].startswith("Attention : ce choix n'a pas été enregistré"))
        self.assertEqual(os.listdir(os.path.join(service.dir, "choices")), [])
        self.assertTrue(any(line.startswith("[ERROR] choice of account " + BOULANGERIE) and "given up" in line
                            for line in service.log_lines()), service.log_lines())
        self.assertEqual(self.field(), "Lundi à partir de 04:00")

    def test_a_choices_folder_others_can_write_stops_the_start(self):
        holder = self.start()  # a working directory that outlives its service
        folder = os.path.join(holder.dir, "shared-choices")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        env = settings(self.salesforce, self.teams, CHOICE_SPOOL_DIR=folder)
        service = Service(env, wait=False)
        self.addCleanup(service.stop)
        self.assertEqual(service.wait_exit(), 1)
        self.assertIn(f'choice outbox "{folder}" can be written by group or others (mode 0777)', service.log())


if __name__ == "__main__":
    unittest.main()
