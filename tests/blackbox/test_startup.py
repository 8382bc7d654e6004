"""Start-up: the order of its steps, its messages and exit statuses, the Salesforce login."""
import socket
import unittest

from harness import PASSWORD, TOKEN, UNSIGNED_WARNING, USER, Peer, Service, free_port, port_open, settings, soap_warning

MISSING = "La variable d'environnement '{}' n'est pas renseignée, consultez le fichier 'env.example'"
# A variable of the SOAP login, which SALESFORCE_AUTH=auto chose: the message says why.
MISSING_FOR_SOAP = ("La variable d'environnement '{}' n'est pas renseignée (SALESFORCE_AUTH vaut auto : ni "
                    "SALESFORCE_PRIVATE_KEY_FILE pour le mode jwt ni SALESFORCE_CLIENT_SECRET pour le mode "
                    "client_credentials n'est renseignée, d'où le mode soap), consultez le fichier 'env.example'")


class StartUp(unittest.TestCase):
    def run_until_exit(self, **kwargs):
        service = Service(wait=False, **kwargs)
        try:
            status = service.wait_exit()
            return status, service.log()
        finally:
            service.stop()

    def test_no_template_file_exits_2_with_the_pattern_error_before_reading_env(self):
        status, out = self.run_until_exit(templates={}, dotenv="A=1\nbad line\n")
        self.assertEqual(status, 2)
        self.assertEqual(out, "template: pattern matches no files: `templates/*.html`\n")

    def test_a_template_that_does_not_parse_names_its_file_and_line(self):
        status, out = self.run_until_exit(templates={"base.html": "{{define \"base\"}}\n{{if}}\n{{end}}"})
        self.assertEqual(status, 2)
        self.assertTrue(out.startswith("template: base.html:2:"), out)

    def test_only_the_first_missing_required_variable_is_reported(self):
        status, out = self.run_until_exit(env={})
        self.assertEqual(status, 1)
        lines = [line[20:] for line in out.splitlines()]
        self.assertEqual(lines, ["No .env file to load", MISSING.format("TEAMS_URL_NOTIF")])

    def test_each_required_variable_in_order(self):
        names = ["TEAMS_URL_NOTIF", "SALESFORCE_CLIENT_ID", "SALESFORCE_USER", "SALESFORCE_PWD",
                 "SALESFORCE_SECURITY_TOKEN"]
        full = settings(None, None)
        for i, name in enumerate(names):
            env = {n: full[n] for n in names[:i]}
            env[name] = ""  # empty is absent
            status, out = self.run_until_exit(env=env)
            self.assertEqual(status, 1)
            self.assertEqual(out.splitlines()[-1][20:], (MISSING if i < 2 else MISSING_FOR_SOAP).format(name))

    def test_an_empty_variable_in_the_environment_is_not_filled_from_env_file(self):
        status, out = self.run_until_exit(env={"TEAMS_URL_NOTIF": ""}, dotenv="TEAMS_URL_NOTIF=http://x/\n")
        self.assertEqual(status, 1)
        self.assertNotIn("No .env file to load", out)
        self.assertEqual(out.splitlines()[-1][20:], MISSING.format("TEAMS_URL_NOTIF"))

    def test_an_unknown_teams_notice_format_stops_the_start(self):
        status, out = self.run_until_exit(env=settings(None, None, TEAMS_NOTIF_FORMAT="adaptive"))
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines()[-1][20:], "La variable d'environnement 'TEAMS_NOTIF_FORMAT' doit valoir "
                                                    "'auto', 'connector' ou 'workflows', consultez le fichier "
                                                    "'env.example'")

    def test_an_invalid_env_file_applies_nothing(self):
        dotenv = "TEAMS_URL_NOTIF=http://x/\nnot valid\n"
        status, out = self.run_until_exit(dotenv=dotenv)
        self.assertEqual(status, 1)
        lines = [line[20:] for line in out.splitlines()]
        self.assertEqual(lines, ["No .env file to load", MISSING.format("TEAMS_URL_NOTIF")])


class WithSalesforce(unittest.TestCase):
    def setUp(self):
        self.salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN)
        self.teams = Peer("fake_teams.py")

    def tearDown(self):
        self.salesforce.stop()
        self.teams.stop()

    def test_settings_from_env_file_log_in_then_the_start_up_line(self):
        env = settings(self.salesforce, self.teams)
        dotenv = "".join(f"export {k}='{v}'\r\n" for k, v in env.items()) + "APP_NAME=Patchs & co # a note\r\n"
        service = Service(env={}, dotenv=dotenv)
        try:
            self.assertEqual(service.log_lines(), [
                f"[salesforce] User {USER} authenticated.",
                f"[INFO] Patchs & co started and listen on port {service.port} ...",
                soap_warning(),
                UNSIGNED_WARNING,
            ])
            log = service.log()
            for secret in (PASSWORD, TOKEN, self.salesforce.control("state")["sessions"][0]):
                self.assertNotIn(secret, log)
        finally:
            service.stop()

    def test_a_refused_login_ends_the_process_before_the_start_up_line(self):
        service = Service(env=settings(self.salesforce, self.teams, SALESFORCE_PWD="wrong"), wait=False)
        try:
            self.assertEqual(service.wait_exit(), 1)
            lines = service.log_lines()
            self.assertEqual(lines[0], "No .env file to load")
            self.assertEqual(lines[1], "[salesforce] request failed, 500")
            self.assertTrue(lines[2].startswith("[salesforce] Failed resp.body:  <"), lines[2])
            self.assertEqual(lines[-1], f"Erreur à l'authentification pour {USER}")
            self.assertNotIn("started and listen", service.log())
            self.assertNotIn("wrong", service.log())
            self.assertFalse(port_open())
        finally:
            service.stop()

    def test_a_taken_port_gives_the_start_up_line_then_the_listener_error(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        port = free_port()
        blocker.bind(("0.0.0.0", port))
        blocker.listen(1)
        try:
            service = Service(env=settings(self.salesforce, self.teams, PORT=str(port)), wait=False)
            try:
                self.assertEqual(service.wait_exit(), 1)
                lines = service.log_lines()
                self.assertEqual(lines[-4:-1], [f"[INFO] Halmerine | Patchs started and listen on port {port} ...",
                                                soap_warning(), UNSIGNED_WARNING])
                self.assertIn(f":{port}", lines[-1])
                self.assertIn("address already in use", lines[-1].lower())
            finally:
                service.stop()
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main()
