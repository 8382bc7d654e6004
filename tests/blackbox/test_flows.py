"""The customer flows end to end against the stand-in Salesforce and Teams."""
import json
import unittest
import urllib.parse

from harness import PASSWORD, TOKEN, Peer, Service, ServiceCase, request, settings

# Sample accounts of tools/sample_accounts.json.
BOULANGERIE = "0015g00000MbVqAAAV"   # "Lundi à partir de 04:00"
DUPONT = "0015g00000NxR2TAAV"        # "Dupont & Fils <Ouest>", "Mercredi à partir de 04:00"
MARDI = "Mardi à partir de 04:00"
LUNDI = "Lundi à partir de 04:00"
FIELD = "Server_Patch_Update_Preferences__c"

# Shows the record's fields plainly so the tests can read them back.
PROBE = ('{{define "base"}}<!DOCTYPE html>\n'
         'found={{.Found}} success={{.Success}} id={{.Account.ID}} name={{.Account.Name}} '
         'pref={{.Account.PatchUpdatePreference}}{{end}}'
         '{{define "teams-message"}}{{.Name}}\n{{.ID}}\n{{.PatchUpdatePreference}}{{end}}')


def form(value):
    return urllib.parse.urlencode({"patch-preference": value}).encode()


def multipart(value, boundary="XyZ"):
    return (f"--{boundary}\r\nContent-Disposition: form-data; name=\"patch-preference\"\r\n\r\n{value}\r\n"
            f"--{boundary}--\r\n").encode(), f"multipart/form-data; boundary={boundary}"


URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}


class Flows(ServiceCase):
    # One body is bounded by its own limits before its client's share of the memory.
    service_env = {"BODY_MEMORY_PER_CLIENT": "16"}
    templates = {"page.html": PROBE}

    def page(self, method, path, body=None, headers=None):
        status, _, data = request(method, path, body, headers)
        self.assertEqual(status, 200)
        return data.decode()

    def test_refused_ids_and_methods_make_no_salesforce_exchange(self):
        for path in ("/" + "a" * 14, "/" + "a" * 19, "/favicon.ico", "/"):
            self.assertIn("found=false", self.page("GET", path))
        for method in ("PUT", "DELETE", "get", "HEAD"):
            request(method, "/" + BOULANGERIE)
        self.assertEqual(self.rest_requests(), [])

    def test_ids_of_15_to_18_bytes_are_looked_up(self):
        before = len(self.service.log_lines())
        for n in (15, 16, 17, 18):
            self.page("GET", "/" + BOULANGERIE[:n])
        self.assertEqual(len(self.rest_requests()), 4)
        errors = [line for line in self.service.log_lines()[before:] if line.startswith("[ERROR]")]
        self.assertEqual(errors, [f"[ERROR] Salesforce returned no object with survey id {BOULANGERIE[:n]}"
                                  for n in (16, 17)])

    def test_an_unknown_id_gives_the_base_page_and_one_error_line(self):
        page = self.page("GET", "/001000000000000AAA")
        self.assertIn("found=false", page)
        self.assertIn("[ERROR] Salesforce returned no object with survey id 001000000000000AAA",
                      self.service.log_lines())

    def test_a_found_account_is_shown_with_its_name_escaped(self):
        page = self.page("GET", "/" + DUPONT[:15])
        self.assertIn(f"found=true success=false id={DUPONT} name=Dupont &amp; Fils &lt;Ouest&gt; "
                      "pref=Mercredi à partir de 04:00", page)

    def test_a_valid_post_writes_to_the_returned_id_and_notifies(self):
        page = self.page("POST", "/" + DUPONT[:15], form(MARDI), URLENCODED)
        self.assertIn("found=false success=true id= name= pref=", page)
        patch = [r for r in self.rest_requests() if r["method"] == "PATCH"]
        self.assertEqual(len(patch), 1)
        self.assertTrue(patch[0]["path"].endswith("/sobjects/Account/" + DUPONT), patch[0]["path"])
        self.assertEqual(patch[0]["body"], '{"Server_Patch_Update_Preferences__c":"Mardi à partir de 04:00"}')
        self.assertEqual(self.salesforce.control("state")["accounts"][DUPONT][FIELD], MARDI)
        notices = self.teams.control("notices")
        self.assertEqual(len(notices), 1)
        self.assertEqual(notices[0]["body"],
                         '{"title":"Le client Dupont \\u0026 Fils \\u003cOuest\\u003e souhaite automatiser son reboot !",'
                         f'"text":"Dupont \\u0026 Fils \\u003cOuest\\u003e\\n{DUPONT}\\nMardi à partir de 04:00"}}')
        self.assertEqual(notices[0]["headers"].get("Content-Type"), "application/json; charset=utf-8")

    def test_a_refused_write_still_notifies(self):
        self.salesforce.control("behaviour", {"rest": "patch_refuse"})
        page = self.page("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED)
        self.assertIn("success=false", page)
        self.assertEqual(len(self.teams.control("notices")), 1)

    def test_refused_choices_write_nothing_and_notify_nobody(self):
        for choice in ("mardi à partir de 04:00", MARDI + " ", "Mardi a\u0300 partir de 04:00", "",
                       "Mardi à partir de 05:00"):
            page = self.page("POST", "/" + BOULANGERIE, form(choice), URLENCODED)
            self.assertIn("success=false", page)
        self.assertEqual([r["method"] for r in self.rest_requests()], ["GET"] * 5)
        self.assertEqual(self.teams.control("notices"), [])

    def test_where_the_choice_is_read_from(self):
        q = "?" + urllib.parse.urlencode({"patch-preference": MARDI})
        # No body at all: the query string carries the choice.
        self.assertIn("success=true", self.page("POST", "/" + BOULANGERIE + q))
        # A url-encoded body wins over the query string.
        self.page("POST", "/" + BOULANGERIE + q, form("Jeudi à partir de 04:00"), URLENCODED)
        # The query string wins over a multipart body.
        body, ctype = multipart("Samedi à partir de 04:00")
        self.page("POST", "/" + BOULANGERIE + q, body, {"Content-Type": ctype})
        # A body without a form type gives no values.
        self.assertIn("success=false", self.page("POST", "/" + BOULANGERIE, form(MARDI), {"Content-Type": "text/plain"}))
        written = [json.loads(r["body"])[FIELD] for r in self.rest_requests() if r["method"] == "PATCH"]
        self.assertEqual(written, [MARDI, "Jeudi à partir de 04:00", MARDI])

    def test_an_oversized_url_encoded_body_is_dropped_and_the_page_rendered(self):
        body = form(MARDI) + b"&pad=" + b"x" * (10 << 20)
        page = self.page("POST", "/" + BOULANGERIE, body, URLENCODED)
        self.assertIn("success=false", page)
        self.assertEqual([r["method"] for r in self.rest_requests()], ["GET"])

    def test_teams_replies_are_logged_and_never_stop_the_page(self):
        cases = [("status:400:Bad payload received by generic incoming webhook.",
                  ["Erreur pour la requete POST vers '{}' code de retour HTTP : 400",
                   "Bad payload received by generic incoming webhook."]),
                 ("status:500:1", ["Erreur pour la requete POST vers '{}' code de retour HTTP : 500", "1"])]
        address = self.teams.url
        for mode, lines in cases:
            self.teams.control("behaviour", {"mode": mode})
            before = len(self.service.log_lines())
            self.assertIn("success=true", self.page("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED))
            logged = self.service.log_lines()[before:]
            self.assertEqual(logged[-2:], [line.format(address) for line in lines])

    def test_an_unreachable_webhook_is_an_error_line_and_the_service_goes_on(self):
        self.teams.control("behaviour", {"mode": "reset"})
        before = len(self.service.log_lines())
        self.assertIn("success=true", self.page("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED))
        errors = [l for l in self.service.log_lines()[before:] if l.startswith("[ERROR]")]
        self.assertEqual(len(errors), 1)
        self.assertTrue(errors[0].startswith(f'[ERROR] Post "{self.teams.url}": '), errors[0])
        self.assertIn("found=true", self.page("GET", "/" + BOULANGERIE))

    def test_an_expired_session_is_renewed_once_and_the_lookup_succeeds(self):
        logins = self.salesforce.control("state")["logins"]
        self.salesforce.control("expire_sessions")
        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            pages = list(pool.map(lambda _: self.page("GET", "/" + BOULANGERIE), range(8)))
        self.assertTrue(all("found=true" in p for p in pages))
        self.assertEqual(self.salesforce.control("state")["logins"], logins + 1)

    def test_no_secret_ever_reaches_the_log(self):
        self.page("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED)
        self.page("GET", "/001000000000000AAA")
        log = self.service.log()
        sessions = self.salesforce.control("state")["sessions"]
        for secret in [PASSWORD, TOKEN, "SECRET-WEBHOOK-PATH", *sessions]:
            self.assertNotIn(secret, log)


    def test_a_visitor_cannot_forge_a_log_line(self):
        self.page("GET", "/%0Afake%20line%20here%21")
        self.page("GET", "/%1B%5B2Jclear%20screen")
        lines = self.service.log_lines()
        self.assertNotIn("fake line here!", lines)
        self.assertIn("[ERROR] Salesforce returned no object with survey id \\nfake line here!", lines)
        self.assertIn("[ERROR] Salesforce returned no object with survey id \\x1b[2Jclear screen", lines)
        self.assertNotIn("\x1b", self.service.log())

    def test_salesforce_replies_are_bounded_in_memory_and_in_the_log(self):
        self.salesforce.control("behaviour", {"rest": "status:400:" + "x" * 5000})
        before = len(self.service.log_lines())
        self.page("GET", "/" + BOULANGERIE)
        body_line = next(line for line in self.service.log_lines()[before:]
                         if line.startswith("[salesforce] Failed resp.body"))
        self.assertEqual(body_line, "[salesforce] Failed resp.body:  " + "x" * 2000 + " [cut: 5000 bytes in all]")

        # A record is a few fields: a reply over 1 MiB is a failed exchange.
        self.salesforce.control("behaviour", {"rest": "status:200:" + "y" * (1 << 20 | 1)})
        self.assertIn("found=false", self.page("GET", "/" + BOULANGERIE))
        self.assertIn("[salesforce] http request failed, reply body larger than 1 MiB", self.service.log_lines())


class ConnectorNotices(ServiceCase):
    """A connector's notice keeps the bytes it always had, whatever the Workflows card now holds."""
    # The shipped templates; the card's button is set, and must not reach a connector.
    service_env = {"TEAMS_NOTIF_FORMAT": "connector",
                   "SALESFORCE_RECORD_URL": "https://acme.lightning.force.com/lightning/r/Account/{id}/view"}

    def test_a_recorded_choice_of_a_name_holding_markdown_is_the_connector_body_of_old(self):
        name = "Garage *Étoile* & Fils_Nord_ [site](https://example.invalid)"
        self.salesforce.control("accounts", {BOULANGERIE: {"Name": name, FIELD: LUNDI}})
        status, _, body = request("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED)
        self.assertEqual(status, 200)
        notices = self.teams.control("notices")
        self.assertEqual(len(notices), 1)
        shown = "Garage *Étoile* \\u0026 Fils_Nord_ [site](https://example.invalid)"
        self.assertEqual(notices[0]["body"],
                         f'{{"title":"Le client {shown} souhaite automatiser son reboot !",'
                         f'"text":"Client : {shown}\\nCompte Salesforce : {BOULANGERIE}\\n'
                         f'Nouvelle plage de mise à jour : {MARDI}"}}')


class PreviousSchedule(ServiceCase):
    templates = {"page.html": PROBE.replace(
        "{{.Name}}\n{{.ID}}\n{{.PatchUpdatePreference}}",
        "{{.Name}}: {{.PreviousPatchUpdatePreference}} -> {{.PatchUpdatePreference}}")}

    def test_template_teams_message_knows_the_schedule_before_the_choice(self):
        request("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED)
        (notice,) = self.teams.control("notices")
        self.assertEqual(notice["json"]["text"], f"Boulangerie Lefèvre SARL: {LUNDI} -> {MARDI}")


class WorkflowsNotices(ServiceCase):
    templates = {"page.html": PROBE}
    service_env = {"TEAMS_NOTIF_FORMAT": "workflows"}

    def test_the_notice_is_an_adaptive_card_and_202_logs_nothing(self):
        before = len(self.service.log_lines())
        status, _, body = request("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED)
        self.assertIn(b"success=true", body)
        notices = self.teams.control("notices")
        self.assertEqual(len(notices), 1)
        card = notices[0]["json"]["attachments"][0]["content"]
        self.assertEqual(card["type"], "AdaptiveCard")
        self.assertEqual([b.get("text") for b in card["body"]],
                         ["Le client Boulangerie Lefèvre SARL souhaite automatiser son reboot !", None,
                          f"Boulangerie Lefèvre SARL\n\n{BOULANGERIE}\n\n{MARDI}"])
        self.assertEqual([(f["title"], f["value"]) for f in card["body"][1]["facts"]],
                         [("Client", "Boulangerie Lefèvre SARL"), ("Compte Salesforce", BOULANGERIE),
                          ("Plage précédente", LUNDI), ("Nouvelle plage", MARDI)])
        self.assertEqual(self.service.log_lines()[before:], [""])  # only Salesforce's empty update reply


if __name__ == "__main__":
    unittest.main()
