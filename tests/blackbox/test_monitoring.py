"""Monitoring: the alerting rules and their tests, the dashboard's and the rules' queries against a
real scrape, promtool's check of the scrape, and the series of requests' durations, sign-ins in
each mode, the notice spool, page flows and the process."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

try:
    import yaml
except ImportError:  # Debian's python3-yaml, for a Python of another origin
    sys.path.append("/usr/lib/python3/dist-packages")
    import yaml

from harness import SOURCE, PeersCase, Service, ServiceCase, SignInModesCase, free_address, request, settings
from test_metrics import samples, scrape
from test_outbox import wait_for

RULES = os.path.join(SOURCE, "packaging", "prometheus", "patchwindow-rules.yml")
RULE_TESTS = os.path.join(SOURCE, "packaging", "prometheus", "patchwindow-rules.test.yml")
DASHBOARD = os.path.join(SOURCE, "packaging", "grafana", "patchwindow.json")
ACCOUNT = "0015g00000MbVqAAAV"
FORM = urllib.parse.urlencode({"patch-preference": "Mardi à partir de 04:00"}).encode()
URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}
CLIENT_ID = "3MVG9.patchwindow-tests"
CLIENT_SECRET = "cl1ent-secret"
MODES = ("soap", "client_credentials", "jwt")
# What the rules read that the service does not export: Prometheus's own series of each scrape,
# and the pending choices' gauges (patchwindow_choices_*), which the service exports once choices
# wait for Salesforce.
NOT_EXPORTED = {"up"}


def promtool():
    """scripts/install-deps unpacks promtool into build-tools/; PW_PROMTOOL or the PATH may name another."""
    for candidate in (os.environ.get("PW_PROMTOOL"), os.path.join(SOURCE, "build-tools", "prometheus", "usr", "bin",
                                                                   "promtool"), shutil.which("promtool")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise AssertionError("promtool is missing: run scripts/install-deps")


# What in a PromQL expression is not a metric's name: label matchers, strings, ranges, Grafana's
# variables, the label lists of by/without/on/ignoring/group_*, and words followed by "(".
_NOT_NAMES = [r'"(?:[^"\\]|\\.)*"', r"'(?:[^'\\]|\\.)*'", r"\{[^}]*\}", r"\[[^\]]*\]", r"\$\w+",
              r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)"]
_KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "bool", "and", "or", "unless", "offset",
             "inf", "nan"}


def metric_names(expr):
    for pattern in _NOT_NAMES:
        expr = re.sub(pattern, " ", expr)
    names = set()
    for match in re.finditer(r"(?<![\w.])([a-zA-Z_:][\w:]*)(\s*\()?", expr):
        word, call = match.group(1), match.group(2)
        if not call and word.lower() not in _KEYWORDS and not re.fullmatch(r"\d+[smhdwy]", word):
            names.add(word)
    return names


def dashboard_queries():
    """Every query of the dashboard: the panels' expressions and the variables' label_values()."""
    queries = []

    def walk(node):
        if isinstance(node, dict):
            for key, value in node.items():
                if key == "expr" and isinstance(value, str):
                    queries.append(value)
                elif key == "definition" and isinstance(value, str):
                    queries.extend(re.findall(r"label_values\(\s*([a-zA-Z_:][\w:]*)", value))
                else:
                    walk(value)
        elif isinstance(node, list):
            for item in node:
                walk(item)

    with open(DASHBOARD) as f:
        walk(json.load(f))
    return queries


def rule_queries():
    with open(RULES) as f:
        return [rule["expr"] for group in yaml.safe_load(f)["groups"] for rule in group["rules"]]


def value(found, name, **labels):
    return found.get((name, frozenset(labels.items())))


class Rules(unittest.TestCase):
    def test_the_rules_check_and_their_tests_pass(self):
        for command in (["check", "rules", RULES], ["test", "rules", RULE_TESTS]):
            with self.subTest(command=command[:2]):
                run = subprocess.run([promtool(), *command], capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_every_rule_fires_in_a_test_and_has_a_runbook_in_the_readme(self):
        with open(RULES) as f:
            rules = [rule for group in yaml.safe_load(f)["groups"] for rule in group["rules"]]
        with open(RULE_TESTS) as f:
            tests = yaml.safe_load(f)["tests"]
        firing = {case["alertname"] for test in tests for case in test["alert_rule_test"] if case["exp_alerts"]}
        quiet = {case["alertname"] for test in tests for case in test["alert_rule_test"] if not case["exp_alerts"]}
        with open(os.path.join(SOURCE, "README.md")) as f:
            # GitHub's anchors: the heading in lower case, blanks as "-", other punctuation gone.
            anchors = {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
                       for heading in re.findall(r"^#+ (.*)$", f.read(), re.M)}
        names = [rule["alert"] for rule in rules]
        self.assertIn("PatchwindowAbsent", names)
        self.assertIn("PatchwindowDown", names)
        for rule in rules:
            with self.subTest(alert=rule["alert"]):
                # Each rule is seen firing, and seen quiet where it should be.
                self.assertIn(rule["alert"], firing)
                self.assertIn(rule["alert"], quiet)
                url = rule["annotations"]["runbook_url"]
                base, anchor = url.split("#")
                self.assertEqual(base, "file:///usr/share/doc/patchwindow/README.md")
                self.assertEqual(anchor, rule["alert"].lower())
                self.assertIn(anchor, anchors)

    def test_the_dashboards_import_asks_for_the_prometheus_data_source(self):
        with open(DASHBOARD) as f:
            dashboard = json.load(f)
        self.assertEqual([(i["name"], i["type"], i["pluginId"]) for i in dashboard["__inputs"]],
                         [("DS_PROMETHEUS", "datasource", "prometheus")])
        sources = []

        def walk(node):
            if isinstance(node, dict):
                if isinstance(node.get("datasource"), dict):
                    sources.append(node["datasource"])
                for item in node.values():
                    walk(item)
            elif isinstance(node, list):
                for item in node:
                    walk(item)

        walk(dashboard)
        self.assertGreater(len(sources), 20)
        self.assertEqual({(d["type"], d["uid"]) for d in sources}, {("prometheus", "${DS_PROMETHEUS}")})

    def test_the_name_reader_finds_names_and_only_names(self):
        expr = ('sum by (le, kind) (rate(a_bucket{instance=~"$instance", x="y(z)"}[$__rate_interval])) '
                '/ on (job) group_left (v) b_total > bool 0.8 unless max without (q) (c:d offset 5m)')
        self.assertEqual(metric_names(expr), {"a_bucket", "b_total", "c:d"})


def cpu_seconds(pid):
    """The user and system time of the process, all its threads, as the kernel counts it."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Scrape(ServiceCase):
    service_env = {"METRICS_ADDRESS": free_address()}

    @classmethod
    def setUpClass(cls):
        cls.started_after = time.time()
        super().setUpClass()

    def setUp(self):
        super().setUp()
        # One response of each kind, so that every series made on first use is there.
        self.assertEqual(request("GET", "/")[0], 200)
        self.assertEqual(request("GET", "/" + ACCOUNT)[0], 200)
        self.assertEqual(request("GET", "/public/style.css")[0], 200)
        self.assertEqual(request("GET", "/a/b")[0], 404)

    def test_every_query_of_the_dashboard_and_the_rules_names_an_exported_metric(self):
        text = scrape()[2]
        exported = {name for name, _ in samples(text)}
        queries = {"dashboard": dashboard_queries(), "rules": rule_queries()}
        named = set()
        for where, exprs in queries.items():
            self.assertGreater(len(exprs), 5, where)
            for expr in exprs:
                names = metric_names(expr)
                self.assertTrue(names, f"{where}: no metric in {expr!r}")
                named |= names
                for name in names:
                    if where == "rules" and name in NOT_EXPORTED:
                        continue
                    with self.subTest(where=where, name=name):
                        self.assertIn(name, exported, expr)
        self.assertGreater(len(named), 15)

    def test_promtool_finds_the_scrape_clean(self):
        status, _, text = scrape()
        self.assertEqual(status, 200)
        run = subprocess.run([promtool(), "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))

    def test_request_durations_by_kind(self):
        before = samples(scrape()[2])
        self.assertEqual(request("GET", "/" + ACCOUNT)[0], 200)
        self.assertEqual(request("GET", "/")[0], 200)
        self.assertEqual(request("GET", "/public/style.css")[0], 200)
        self.assertEqual(request("GET", "//x")[0], 301)
        name = "patchwindow_http_request_duration_seconds"
        # A response is timed once its last write has completed, which the client may see
        # before the service's loop does: the scrape is read again until the four are timed.
        deadline = time.monotonic() + 10
        while True:
            after = samples(scrape()[2])
            timed = all(value(after, name + "_count", kind=kind) > value(before, name + "_count", kind=kind)
                        for kind in ("page", "account_link", "static", "other"))
            if timed or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        for kind in ("page", "account_link", "static", "other"):
            with self.subTest(kind=kind):
                self.assertEqual(value(after, name + "_count", kind=kind) - value(before, name + "_count", kind=kind), 1)
                self.assertGreater(value(after, name + "_sum", kind=kind), value(before, name + "_sum", kind=kind))
                self.assertEqual(value(after, name + "_bucket", kind=kind, le="+Inf"),
                                 value(after, name + "_count", kind=kind))
                bounds = sorted(float(dict(labels)["le"]) for (n, labels), _ in after.items()
                                if n == name + "_bucket" and ("kind", kind) in labels)
                self.assertEqual(bounds, [0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, float("inf")])
        # Each response counted by its code is timed once.
        for kind in ("page", "account_link", "static", "other"):
            counted = sum(v for (n, labels), v in after.items()
                          if n == "patchwindow_http_requests_total" and ("kind", kind) in labels)
            self.assertEqual(value(after, name + "_count", kind=kind), counted, kind)

    def test_process_series_read_plausibly(self):
        pid = self.service.proc.pid
        # The kernel counts CPU time in ticks (10 ms): a service that has spent less reads 0, so it
        # works until it has spent one.
        deadline = time.time() + 10
        while cpu_seconds(pid) == 0 and time.time() < deadline:
            request("GET", "/" + ACCOUNT)
        spent_before = cpu_seconds(pid)
        found = samples(scrape()[2])
        spent_after = cpu_seconds(pid)
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines())
        resident = int(status["VmRSS"].split()[0]) * 1024
        opened = len(os.listdir(f"/proc/{pid}/fd"))
        started = value(found, "process_start_time_seconds")
        # The boot time is read in whole seconds.
        self.assertGreaterEqual(started, self.started_after - 1.5)
        self.assertLessEqual(started, time.time())
        self.assertGreater(value(found, "process_resident_memory_bytes"), resident / 2)
        self.assertLess(value(found, "process_resident_memory_bytes"), resident * 2)
        self.assertGreaterEqual(value(found, "process_virtual_memory_bytes"), value(found, "process_resident_memory_bytes"))
        self.assertGreater(spent_before, 0)
        self.assertGreaterEqual(value(found, "process_cpu_seconds_total"), spent_before)
        self.assertLessEqual(value(found, "process_cpu_seconds_total"), spent_after)
        self.assertLess(value(found, "process_cpu_seconds_total"), (time.time() - started) * os.cpu_count() + 1)
        self.assertGreaterEqual(value(found, "process_open_fds"), 5)
        self.assertLessEqual(abs(value(found, "process_open_fds") - opened), 5)
        with open(f"/proc/{pid}/limits") as f:
            limit = next(line.split()[3] for line in f if line.startswith("Max open files"))
        self.assertEqual(value(found, "process_max_fds"), float(limit))

    def test_the_flows_bound_beside_those_in_flight(self):
        found = samples(scrape()[2])
        self.assertEqual(value(found, "patchwindow_flows_max"), 1024)  # the default bound
        self.assertEqual(value(found, "patchwindow_flows_in_flight"), 0)


class Spool(PeersCase):
    """The spool's gauges and counters as notices are queued, delivered later or given up."""

    def setUp(self):
        self.teams.control("reset")
        self.scratch = tempfile.mkdtemp(prefix="pw-monitoring-")
        self.spool = os.path.join(self.scratch, "spool")
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def start(self, retry_ms="300"):
        service = Service(settings(self.salesforce, self.teams, METRICS_ADDRESS=free_address(),
                                   NOTICE_SPOOL_DIR=self.spool, NOTICE_RETRY_BASE_MS=retry_ms))
        self.services.append(service)
        return service

    def post(self):
        self.assertEqual(request("POST", "/" + ACCOUNT, FORM, URLENCODED)[0], 200)

    def spool_state(self):
        found = samples(scrape()[2])
        return (value(found, "patchwindow_teams_spool_notices"),
                value(found, "patchwindow_teams_spool_oldest_notice_age_seconds"),
                value(found, "patchwindow_teams_spool_notices_total", outcome="delivered"),
                value(found, "patchwindow_teams_spool_notices_total", outcome="given_up"))

    def test_the_gauges_rise_as_the_spool_fills_and_fall_as_it_drains(self):
        service = self.start()
        self.assertEqual(self.spool_state(), (0, 0, 0, 0))
        self.teams.control("behaviour", {"mode": "status:500:down"})
        self.post()
        waiting, age, _, _ = self.spool_state()
        self.assertEqual(waiting, 1)
        time.sleep(0.5)
        self.post()
        waiting, later_age, _, _ = self.spool_state()
        self.assertEqual(waiting, 2)
        self.assertGreaterEqual(later_age, max(age, 0.5), "the oldest's age, not the newest's")
        self.assertLess(later_age, 30)
        self.teams.control("behaviour", {"mode": "ok"})
        self.assertTrue(wait_for(lambda: self.spool_state()[0] == 0, 20), service.log())
        self.assertEqual(self.spool_state(), (0, 0, 2, 0))

    def test_notices_found_in_the_spool_at_start_are_counted(self):
        self.teams.control("behaviour", {"mode": "status:500:down"})
        first = self.start(retry_ms="1000")
        self.post()
        self.post()
        first.stop()
        time.sleep(1)
        service = self.start(retry_ms="300")
        waiting, age, _, _ = self.spool_state()
        self.assertEqual(waiting, 2)
        self.assertGreaterEqual(age, 1)
        self.teams.control("behaviour", {"mode": "ok"})
        self.assertTrue(wait_for(lambda: self.spool_state()[0] == 0, 20), service.log())
        self.assertEqual(self.spool_state(), (0, 0, 2, 0))

    def test_a_notice_refused_on_a_later_try_is_given_up(self):
        service = self.start()
        self.teams.control("behaviour", {"mode": "status:500:down"})
        self.post()
        self.assertEqual(self.spool_state()[0], 1)
        self.teams.control("behaviour", {"mode": "status:400:Bad payload received by generic incoming webhook."})
        self.assertTrue(wait_for(lambda: self.spool_state()[0] == 0, 20), service.log())
        self.assertEqual(self.spool_state(), (0, 0, 0, 1))


class SignInModes(SignInModesCase):
    client_id, client_secret = CLIENT_ID, CLIENT_SECRET

    def env(self, mode):
        env = settings(self.salesforce, self.teams, METRICS_ADDRESS=free_address(), RENEWAL_RETRY_BASE_MS="300")
        if mode == "soap":
            env["SALESFORCE_API_VERSION"] = "64.0"
        else:
            env.update(SALESFORCE_AUTH=mode, SALESFORCE_CLIENT_ID=CLIENT_ID, SALESFORCE_API_VERSION="68.0")
            env.update({"SALESFORCE_CLIENT_SECRET": CLIENT_SECRET} if mode == "client_credentials"
                       else {"SALESFORCE_PRIVATE_KEY_FILE": self.key})
        return env

    def test_first_sign_ins_and_renewals_are_counted_in_each_mode(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                self.salesforce.control("reset")
                self.salesforce.control("behaviour", {"login": "ok", "rest": "ok"})
                service = Service(self.env(mode))
                try:
                    # Signed in at start; then a renewal that cannot reach Salesforce, and one that succeeds.
                    self.salesforce.control("behaviour", {"login": "reset"})
                    self.salesforce.control("expire_sessions")
                    self.assertEqual(request("GET", "/" + ACCOUNT)[0], 200)
                    self.salesforce.control("behaviour", {"login": "ok"})
                    time.sleep(0.5)
                    self.assertEqual(request("GET", "/" + ACCOUNT)[0], 200)
                    found = samples(scrape()[2])
                finally:
                    service.stop()
                for counted in MODES:
                    for kind, outcome, expected in (("sign_in", "ok", 1), ("sign_in", "failed", 0),
                                                    ("renewal", "failed", 1), ("renewal", "ok", 1)):
                        self.assertEqual(value(found, "patchwindow_salesforce_sign_ins_total", mode=counted, kind=kind,
                                               outcome=outcome), expected if counted == mode else 0,
                                         (counted, kind, outcome))
                # Each sign-in is an exchange with Salesforce too: the renewal that failed had no reply.
                exchanges = {outcome: value(found, "patchwindow_salesforce_exchanges_total", kind="sign_in",
                                            outcome=outcome) for outcome in ("ok", "failed")}
                self.assertEqual(exchanges, {"ok": 2, "failed": 1})


if __name__ == "__main__":
    unittest.main()
