"""`check` tries what would fail only once the service serves: the port and the metrics address,
the spool folder and the key file, as the user that runs it; it names the Teams notice format in
use, and `check --notify` posts one test notice to the channel and shows the reply."""
import os
import socket
import unittest

from harness import PeersCase, free_address, free_port, port_open, settings
from test_commands import Deployment, log_lines
from test_teams_webhooks import POWER_PLATFORM

LOOPBACK_FORMAT = "Teams notice format: connector (auto: TEAMS_URL_NOTIF is on 127.0.0.1)\n"


def taken(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


class Check(PeersCase):
    def setUp(self):
        self.salesforce.control("reset")
        self.teams.control("reset")
        self.teams.control("behaviour", {"mode": "ok"})

    def deployment(self, dotenv=None, **extra):
        deployment = Deployment(settings(self.salesforce, self.teams, LISTEN_ADDRESS="127.0.0.1", **extra),
                                dotenv=dotenv)
        self.addCleanup(deployment.remove)
        return deployment

    def test_check_binds_and_releases_the_ports_and_names_the_format_without_posting(self):
        deployment = self.deployment(METRICS_ADDRESS=free_address())
        status, out, err = deployment.run("check")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, LOOPBACK_FORMAT + "configuration OK\n")
        self.assertFalse(port_open(deployment.port) or port_open(deployment.metrics_port))
        self.assertEqual(self.teams.control("notices"), [])
        self.assertEqual(os.listdir(deployment.dir).count("spool"), 0)  # the service makes it, not check

        proxied = self.deployment(TEAMS_URL_NOTIF=POWER_PLATFORM, http_proxy=self.teams.url, no_proxy="127.0.0.1")
        status, out, err = proxied.run("check")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines()[0], "Teams notice format: workflows (auto: TEAMS_URL_NOTIF is on "
                                              "default0a1b2c.3d.environment.api.powerplatform.com)")
        status, out, err = self.deployment(TEAMS_NOTIF_FORMAT="workflows").run("check")
        self.assertEqual(out.splitlines()[0], "Teams notice format: workflows (TEAMS_NOTIF_FORMAT)")

    def test_what_would_fail_once_serving_fails_the_check_with_the_services_message(self):
        folder = self.deployment()  # a working directory for the files of the cases
        a_file = os.path.join(folder.dir, "a-file")
        with open(a_file, "w") as f:
            f.write("x")
        user = "root (uid 0)" if os.geteuid() == 0 else None
        port, metrics = free_port(), free_port()
        cases = [
            ("the port is taken", dict(PORT=str(port)), port, f"listen tcp 127.0.0.1:{port}: bind: Address already in use"),
            ("the metrics address is taken", dict(METRICS_ADDRESS=f"127.0.0.1:{metrics}"), metrics,
             f"listen tcp 127.0.0.1:{metrics}: bind: Address already in use"),
            ("the spool is a file", dict(NOTICE_SPOOL_DIR=a_file), None,
             f'Teams notice spool "{a_file}" cannot be used by user {user}: not a folder'),
            ("the spool's parent is missing", dict(NOTICE_SPOOL_DIR=folder.dir + "/missing/spool"), None,
             f'Teams notice spool "{folder.dir}/missing/spool" cannot be used by user {user}: the folder does not '
             f'exist and cannot be made in "{folder.dir}/missing": No such file or directory'),
            ("the key file is a folder", dict(SALESFORCE_AUTH="jwt", SALESFORCE_PRIVATE_KEY_FILE=folder.dir), None,
             f'SALESFORCE_PRIVATE_KEY_FILE "{folder.dir}" cannot be read by user {user}: Is a directory'),
        ]
        for name, extra, port, message in cases:
            with self.subTest(name):
                holder = taken(port) if port else None
                try:
                    status, out, err = self.deployment(**extra).run("check")
                finally:
                    if holder:
                        holder.close()
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                if user:
                    self.assertEqual(log_lines(err)[-1], message)
                else:
                    self.assertIn(message.split(" by user ")[0], log_lines(err)[-1])
        # Nothing was asked of Salesforce for a failure found on this machine.
        self.assertEqual(self.salesforce.control("state")["logins"], 0)

    def test_a_dotenv_that_does_not_parse_is_named_with_its_line_and_never_its_values(self):
        cases = [
            ('APP_NAME=x\nLINK_SECRET="s3cret-value-never-shown\n', ".env: line 2: no closing double quote"),
            ("APP_NAME=x\nPAGE-LIMIT=s3cret-value-never-shown\n", ".env: line 2: unexpected character '-' in a name"),
        ]
        for dotenv, reason in cases:
            with self.subTest(reason):
                status, _, err = self.deployment(dotenv=dotenv).run("check")
                lines = log_lines(err)
                self.assertEqual(status, 0, err)
                self.assertEqual(lines[0], "No .env file to load")  # as the start says it
                self.assertTrue(lines[1].startswith("[ERROR] " + reason), lines[1])
                self.assertNotIn("s3cret", err)
        # A missing .env is no error.
        self.assertNotIn("[ERROR]", self.deployment().run("check")[2])

    def test_notify_posts_one_test_notice_and_shows_the_reply(self):
        status, out, err = self.deployment().run("check", "--notify")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, LOOPBACK_FORMAT + 'Teams test notice delivered: HTTP 200 "1"\nconfiguration OK\n')
        notices = self.teams.control("notices")
        self.assertEqual(len(notices), 1)
        self.assertEqual(notices[0]["json"]["title"], "Halmerine | Patchs : notification de test")

        self.teams.control("reset")
        proxied = self.deployment(TEAMS_URL_NOTIF=POWER_PLATFORM, http_proxy=self.teams.url, no_proxy="127.0.0.1")
        status, out, err = proxied.run("check", "--notify")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines()[1:], ["Teams test notice delivered: HTTP 202", "configuration OK"])
        self.assertEqual(self.teams.control("notices")[0]["json"]["type"], "message")

        self.teams.control("behaviour", {"mode": "status:404:Not Found"})
        status, out, err = self.deployment().run("check", "--notify")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertEqual(log_lines(err)[-3:], [
            "Erreur pour la requete POST vers 'http://" + self.teams.url.split("://")[1] +
            "' code de retour HTTP : 404", "Not Found", "[ERROR] The Teams test notice was not delivered: HTTP 404"])
        self.assertNotIn("SECRET-WEBHOOK-PATH", err)


class InstancedURL(PeersCase):
    def test_an_instanced_salesforce_url_is_warned_of_before_the_sign_in_that_it_may_fail(self):
        url = "https://na12.salesforce.com"
        warning = (f"[WARN] SALESFORCE_URL {url} is an instanced URL: Salesforce enforces My Domain URLs in API "
                   "traffic from January 2027")
        for command in (["check"], []):
            with self.subTest(command=command):
                # A sign-in that cannot connect is tried again for a while: a short while here.
                deployment = Deployment(settings(self.salesforce, self.teams, SALESFORCE_URL=url,
                                                 LISTEN_ADDRESS="127.0.0.1", SIGNIN_PATIENCE_MS="300"))
                self.addCleanup(deployment.remove)
                # No route leaves this machine's loopback in the tests: the sign-in fails, after the warning.
                status, out, err = deployment.run(*command)
                self.assertEqual(status, 1, err)
                lines = log_lines(err)
                said = [i for i, line in enumerate(lines) if line.startswith(warning)]
                self.assertEqual(len(said), 1, err)
                self.assertGreater(len(lines), said[0] + 1, "the sign-in's failure follows the warning")

        # A My Domain URL, or the stand-in's, is no instance.
        deployment = Deployment(settings(self.salesforce, self.teams, LISTEN_ADDRESS="127.0.0.1"))
        self.addCleanup(deployment.remove)
        status, out, err = deployment.run("check")
        self.assertEqual(status, 0, err)
        self.assertNotIn("instanced URL", err)


class CheckOffline(PeersCase):
    """`check --offline`, which the packaged unit runs before it signals a reload: the templates and
    the settings as the start reads them, without Salesforce, the listeners or Teams."""

    def deployment(self, templates=None, **extra):
        deployment = Deployment(settings(self.salesforce, self.teams, LISTEN_ADDRESS="127.0.0.1", **extra),
                                templates=templates)
        self.addCleanup(deployment.remove)
        return deployment

    def test_a_sound_deployment_passes_while_its_service_holds_the_port_and_asks_nobody(self):
        deployment = self.deployment()
        holder = taken(deployment.port)  # as a running service holds it
        self.addCleanup(holder.close)
        self.salesforce.control("reset")
        status, out, err = deployment.run("check", "--offline")
        self.assertEqual((status, out), (0, "templates and settings OK\n"), err)
        self.assertEqual(self.salesforce.control("state")["requests"], [])
        self.assertEqual(self.teams.control("notices"), [])

    def test_refused_templates_and_settings_fail_with_the_starts_message_and_status(self):
        cases = [
            ("a template that does not parse", dict(templates={"base.html": '{{define "base"}}{{if .Found}}'}), {}, 2,
             "template: base.html:"),
            ("no base template", dict(templates={"other.html": '{{define "other"}}x{{end}}'}), {}, 1,
             'the templates define no "base"'),
            ("a value of the wrong form", {}, dict(PAGE_LIMIT="many"), 1, "'PAGE_LIMIT' doit"),
            ("a required variable unset", {}, dict(SALESFORCE_CLIENT_ID=""), 1, "'SALESFORCE_CLIENT_ID'"),
        ]
        for name, layout, env, expected, said in cases:
            with self.subTest(name):
                status, out, err = self.deployment(**layout, **env).run("check", "--offline")
                self.assertEqual((status, out), (expected, ""), err)
                self.assertIn(said, err)


if __name__ == "__main__":
    unittest.main()
