"""The window in a calendar: "/{id}/calendar.ics" answers one weekly event in the schedules' zone,
read by a parser of the test's own (strict about lines, folding and UTF-8) and placed in time by
the file's own VTIMEZONE, then checked against Python's zone data; signed links, the account's
current schedule, the schedule of no strategy, and the zone that the page names."""
import base64
import datetime
import hashlib
import hmac
import html.parser
import unittest
import urllib.parse
import zoneinfo

from harness import ServiceCase, request, settings
from test_commands import Deployment

ACCOUNT = "0015g00000MbVqAAAV"
# Commas, semicolons, a backslash and enough accented text that a line must be folded.
NAME = "Société Générale d'Équipements, Lyon; Nord \\ Île-de-France — ☕ un nom assez long pour être replié"
SECRET = "calendar-test-link-secret-of-more-than-32-bytes"
NO_STRATEGY = "Je ne souhaite pas appliquer de stratégie"
PARIS = zoneinfo.ZoneInfo("Europe/Paris")


def k(account_id):
    digest = hmac.new(SECRET.encode(), account_id.encode(), hashlib.sha256).digest()[:16]
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def linked(account_id, suffix=""):
    return f"/{account_id}{suffix}?k={k(account_id)}"


# ---- A strict reader of iCalendar (RFC 5545)

def content_lines(data):
    """The unfolded content lines: every line ends in CRLF, is at most 75 octets and is valid
    UTF-8 on its own (no character split by the folding)."""
    assert data.endswith(b"\r\n"), "the file ends with CRLF"
    physical = data[:-2].split(b"\r\n")
    lines = []
    for line in physical:
        assert b"\n" not in line and b"\r" not in line, f"a bare line end in {line!r}"
        assert len(line) <= 75, f"a line of {len(line)} octets: {line!r}"
        text = line.decode("utf-8")  # raises on a character split across lines
        if text.startswith((" ", "\t")):
            assert lines, "a continuation before the first line"
            lines[-1] += text[1:]
        else:
            lines.append(text)
    return lines


def unescape(value):
    out, i = [], 0
    while i < len(value):
        if value[i] == "\\":
            nxt = value[i + 1]
            out.append("\n" if nxt in "nN" else nxt)
            assert nxt in "nN\\,;", f"a bad escape \\{nxt}"
            i += 2
        else:
            assert value[i] not in ",;", f"an unescaped {value[i]!r} in a text value"
            out.append(value[i])
            i += 1
    return "".join(out)


class Component:
    def __init__(self, name):
        self.name, self.props, self.children = name, [], []

    def get(self, name):
        found = [p for p in self.props if p[0] == name]
        assert len(found) == 1, f"{self.name} has {len(found)} {name}"
        return found[0]

    def value(self, name):
        return self.get(name)[2]

    def all(self, name):
        return [c for c in self.children if c.name == name]


def parse(data):
    stack, root = [], None
    for line in content_lines(data):
        head, value = line.split(":", 1)  # no parameter value here holds a colon
        name, *params = head.split(";")
        params = dict(p.split("=", 1) for p in params)
        if name == "BEGIN":
            component = Component(value)
            if stack:
                stack[-1].children.append(component)
            stack.append(component)
        elif name == "END":
            assert stack and stack[-1].name == value, f"END:{value} closes {stack[-1].name if stack else None}"
            root = stack.pop()
        else:
            stack[-1].props.append((name, params, value))
    assert not stack and root.name == "VCALENDAR"
    return root


def local_time(text):
    assert len(text) == 15 and text[8] == "T", text  # a local time: no "Z", no date alone
    return datetime.datetime.strptime(text, "%Y%m%dT%H%M%S")


def offset(text):
    sign = -1 if text[0] == "-" else 1
    return sign * datetime.timedelta(hours=int(text[1:3]), minutes=int(text[3:5]))


WEEKDAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]


def yearly_onsets(start, rule, until_year):
    """The onsets of a VTIMEZONE observance's yearly rule (BYMONTH and BYDAY such as -1SU)."""
    parts = dict(p.split("=") for p in rule.split(";"))
    assert parts["FREQ"] == "YEARLY" and set(parts) <= {"FREQ", "BYMONTH", "BYDAY", "UNTIL"}, rule
    until = datetime.datetime.strptime(parts["UNTIL"], "%Y%m%dT%H%M%SZ") if "UNTIL" in parts else None
    month, byday = int(parts["BYMONTH"]), parts["BYDAY"]
    nth, weekday = int(byday[:-2]), WEEKDAYS.index(byday[-2:])
    for year in range(start.year, until_year + 1):
        days = [datetime.date(year, month, d) for d in range(1, 32)
                if d <= 28 or (datetime.date(year, month, 1) + datetime.timedelta(days=d - 1)).month == month]
        days = [d for d in days if d.weekday() == weekday]
        onset = datetime.datetime.combine(days[nth if nth < 0 else nth - 1], start.time())
        if onset < start:
            continue
        yield onset, until


class Zone:
    """A VTIMEZONE, evaluated on its own: the offset in force at an instant, and the instant of a
    local time."""

    def __init__(self, vtimezone, until_year=2040):
        self.changes = []  # (UTC onset, offset from then on)
        for observance in vtimezone.children:
            assert observance.name in ("STANDARD", "DAYLIGHT")
            start = local_time(observance.value("DTSTART"))
            before, after = offset(observance.value("TZOFFSETFROM")), offset(observance.value("TZOFFSETTO"))
            onsets = [(start, None)]
            if any(p[0] == "RRULE" for p in observance.props):
                onsets = list(yearly_onsets(start, observance.value("RRULE"), until_year))
            for p in observance.props:
                if p[0] == "RDATE":
                    onsets.append((local_time(p[2]), None))
            for onset, until in onsets:
                utc = onset - before
                if until is None or utc <= until:
                    self.changes.append((utc, after))
        self.changes.sort()

    def offset_at(self, utc):
        in_force = [after for onset, after in self.changes if onset <= utc]
        return in_force[-1] if in_force else None  # before the zone's first observance

    def to_utc(self, local):
        candidates = {after for _, after in self.changes}
        found = [local - off for off in candidates if self.offset_at(local - off) == off]
        assert found, f"{local} does not exist in the zone"
        return min(found)


def weekly_occurrences(event, weeks):
    rule = dict(p.split("=") for p in event.value("RRULE").split(";"))
    assert rule["FREQ"] == "WEEKLY" and set(rule) == {"FREQ", "BYDAY"}, rule
    start = local_time(event.value("DTSTART"))
    assert WEEKDAYS[start.weekday()] == rule["BYDAY"], "DTSTART falls on the rule's day"
    return [start + datetime.timedelta(weeks=n) for n in range(weeks)], rule["BYDAY"]


class LinkParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.form_action = {}, None
        self._href = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a":
            self._href = attrs.get("href")
        elif tag == "form":
            self.form_action = attrs.get("action")

    def handle_data(self, data):
        if self._href is not None and data.strip():
            self.links[data.strip()] = self._href

    def handle_endtag(self, tag):
        if tag == "a":
            self._href = None


def page_links(body):
    parser = LinkParser()
    parser.feed(body.decode())
    return parser


class Calendar(ServiceCase):
    service_env = {"LINK_SECRET": SECRET, "SCHEDULE_TIME_ZONE": "Europe/Paris", "CALENDAR_EVENT_HOURS": "3"}

    def set_schedule(self, schedule):
        self.salesforce.control("accounts", {ACCOUNT: {"Name": NAME, "Server_Patch_Update_Preferences__c": schedule}})

    def calendar(self, path=None):
        status, headers, body = request("GET", path or linked(ACCOUNT, "/calendar.ics"))
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "text/calendar; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-store")
        return parse(body)

    def test_the_file_is_one_weekly_event_at_the_local_hour_on_both_sides_of_a_change_of_time(self):
        self.set_schedule("Lundi à partir de 04:00")
        root = self.calendar()
        self.assertEqual(root.value("VERSION"), "2.0")
        (vtimezone,) = root.all("VTIMEZONE")
        self.assertEqual(vtimezone.value("TZID"), "Europe/Paris")
        (event,) = root.all("VEVENT")
        self.assertEqual(event.get("DTSTART")[1], {"TZID": "Europe/Paris"})
        self.assertEqual(event.get("DTEND")[1], {"TZID": "Europe/Paris"})
        self.assertEqual(local_time(event.value("DTEND")) - local_time(event.value("DTSTART")),
                         datetime.timedelta(hours=3))  # CALENDAR_EVENT_HOURS
        start = local_time(event.value("DTSTART"))
        self.assertLess(start.date() - datetime.date.today(), datetime.timedelta(days=8))
        self.assertEqual((start.hour, start.minute), (4, 0))

        occurrences, day = weekly_occurrences(event, 53)
        self.assertEqual(day, "MO")
        zone = Zone(vtimezone)
        utc = [zone.to_utc(local) for local in occurrences]
        # Within a year, Mondays in summer and in winter: 04:00 in Paris is 02:00Z and 03:00Z.
        summer = [u for u, local in zip(utc, occurrences) if local.month == 7]
        winter = [u for u, local in zip(utc, occurrences) if local.month == 1]
        self.assertTrue(summer and winter)
        self.assertEqual({(u.hour, u.minute) for u in summer}, {(2, 0)})
        self.assertEqual({(u.hour, u.minute) for u in winter}, {(3, 0)})
        # Every week, the file's own zone agrees with Python's zone data.
        for local, u in zip(occurrences, utc):
            self.assertEqual(local.replace(tzinfo=PARIS).astimezone(datetime.timezone.utc).replace(tzinfo=None), u,
                             local)

        self.assertIn(NAME, event.value("SUMMARY") and unescape(event.value("SUMMARY")))
        description = unescape(event.value("DESCRIPTION"))
        self.assertIn("Lundi à partir de 04:00, heure de Paris", description)
        self.assertIn("Pendant ces 3 heures", description)
        self.assertIn("redémarrer vos serveurs", description)
        (alarm,) = event.all("VALARM")
        self.assertEqual((alarm.value("ACTION"), alarm.value("TRIGGER")), ("DISPLAY", "-P1D"))
        self.assertIn("Lundi à partir de 04:00", unescape(alarm.value("DESCRIPTION")))

    def test_the_file_follows_the_accounts_current_schedule_under_one_uid(self):
        self.set_schedule("Lundi à partir de 04:00")
        first = self.calendar().all("VEVENT")[0]
        status, _, _ = request("POST", linked(ACCOUNT), body="patch-preference=Dimanche+%C3%A0+partir+de+04%3A00",
                               headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200)
        # The 15-character link of the same account, after the change.
        changed = self.calendar(linked(ACCOUNT[:15], "/calendar.ics")).all("VEVENT")[0]
        self.assertEqual(weekly_occurrences(changed, 1)[1], "SU")
        self.assertEqual(local_time(changed.value("DTSTART")).weekday(), 6)
        self.assertEqual(changed.value("UID"), first.value("UID"))
        self.assertEqual(len(self.rest_requests()), 4)  # the lookups of each file and of the POST, the write

    def test_the_page_and_the_confirmation_offer_the_file_of_their_own_link(self):
        self.set_schedule("Mardi à partir de 04:00")
        status, _, body = request("GET", linked(ACCOUNT))
        page = page_links(body)
        self.assertEqual(page.links["Ajouter à mon agenda"], linked(ACCOUNT, "/calendar.ics"))
        self.assertEqual(page.form_action, linked(ACCOUNT))
        self.assertIn("Mardi à partir de 04:00, heure de Paris", body.decode())
        self.assertIn("Les heures sont données à l'heure de Paris (Europe/Paris).", body.decode())
        status, _, body = request("POST", page.form_action, body="patch-preference=Jeudi+%C3%A0+partir+de+04%3A00",
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        confirmation = page_links(body)
        self.assertIn("Votre choix est enregistré", body.decode())
        self.assertIn("Jeudi à partir de 04:00, heure de Paris", body.decode())
        self.assertEqual(confirmation.links["Changer de plage"], linked(ACCOUNT))
        event = self.calendar(confirmation.links["Ajouter à mon agenda"]).all("VEVENT")[0]
        self.assertEqual(weekly_occurrences(event, 1)[1], "TH")

    def test_no_strategy_offers_no_calendar_and_the_file_says_why(self):
        self.set_schedule(NO_STRATEGY)
        _, _, body = request("GET", linked(ACCOUNT))
        self.assertNotIn("Ajouter à mon agenda", body.decode())
        self.assertNotIn("calendar.ics", body.decode())
        status, headers, body = request("GET", linked(ACCOUNT, "/calendar.ics"))
        self.assertEqual((status, headers["content-type"]), (404, "text/plain; charset=utf-8"))
        self.assertIn("Aucune plage hebdomadaire", body.decode())
        # The confirmation of that choice offers none either, and still leads back.
        _, _, body = request("POST", linked(ACCOUNT), body=urllib.parse.urlencode({"patch-preference": NO_STRATEGY}),
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertIn(f"<dd>{NO_STRATEGY}</dd>", body.decode())
        self.assertEqual(page_links(body).links, {"Changer de plage": linked(ACCOUNT)})

    def test_without_a_valid_k_the_file_is_refused_before_salesforce_is_asked(self):
        self.set_schedule("Lundi à partir de 04:00")
        other = "0015g00000NxR2TAAV"
        for path in (f"/{ACCOUNT}/calendar.ics", f"/{ACCOUNT}/calendar.ics?k=", f"/{ACCOUNT}/calendar.ics?k={k(other)}"):
            with self.subTest(path):
                status, headers, body = request("GET", path)
                self.assertEqual((status, headers["content-type"]), (404, "text/plain; charset=utf-8"))
                self.assertIn("Lien non valide", body.decode())
                self.assertNotIn(b"BEGIN:VCALENDAR", body)
        self.assertEqual(self.rest_requests(), [])
        # A file is read, not posted to.
        status, headers, _ = request("POST", linked(ACCOUNT, "/calendar.ics"), body="")
        self.assertEqual((status, headers.get("allow")), (405, "GET"))

    def test_an_unknown_account_has_no_file(self):
        self.set_schedule("Lundi à partir de 04:00")
        status, _, body = request("GET", linked("001000000000000AAA", "/calendar.ics"))
        self.assertEqual(status, 404)
        self.assertIn("Lien non valide", body.decode())


class Limits(ServiceCase):
    """The file is read under the page's limits: here one account-link page per client in a burst."""
    service_env = {"PAGE_LIMIT": "2"}

    def test_the_file_counts_as_a_page_of_its_client(self):
        self.salesforce.control("accounts", {ACCOUNT: {"Name": "Acme", "Server_Patch_Update_Preferences__c":
                                                       "Mardi à partir de 04:00"}})
        self.assertEqual(request("GET", f"/{ACCOUNT}/calendar.ics")[0], 200)
        for path in (f"/{ACCOUNT}/calendar.ics", f"/{ACCOUNT}"):
            status, headers, _ = request("GET", path)
            self.assertEqual(status, 429, path)
            self.assertIn("retry-after", headers)
        status, headers, body = request("GET", f"/{ACCOUNT}/calendar.ics")
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertIn("Trop de demandes", body.decode())
        self.assertEqual(len(self.rest_requests()), 1)


class Zones(ServiceCase):
    """Another zone than Paris: its file and its name on the page; an unknown zone stops the
    start and `check`."""
    service_env = {"SCHEDULE_TIME_ZONE": "America/New_York"}

    def test_the_file_and_the_page_use_the_zone_set(self):
        self.salesforce.control("accounts", {ACCOUNT: {"Name": "Acme", "Server_Patch_Update_Preferences__c":
                                                       "Vendredi à partir de 04:00"}})
        status, _, body = request("GET", f"/{ACCOUNT}")
        self.assertIn("Vendredi à partir de 04:00, heure de New York", body.decode())
        self.assertEqual(page_links(body).links["Ajouter à mon agenda"], f"/{ACCOUNT}/calendar.ics")
        status, _, data = request("GET", f"/{ACCOUNT}/calendar.ics")
        root = parse(data)
        event = root.all("VEVENT")[0]
        self.assertEqual(event.get("DTSTART")[1], {"TZID": "America/New_York"})
        zone, (occurrences, day) = Zone(root.all("VTIMEZONE")[0]), weekly_occurrences(event, 53)
        self.assertEqual(day, "FR")
        hours = {(local.month, zone.to_utc(local).hour) for local in occurrences if local.month in (1, 7)}
        self.assertEqual(hours, {(1, 9), (7, 8)})  # 04:00 EST and EDT

    def test_an_unknown_zone_stops_the_start_and_the_check(self):
        for zone in ("Europe/Atlantis", "../../etc/passwd", "Europe/Paris "):
            deployment = Deployment(settings(self.salesforce, self.teams, SCHEDULE_TIME_ZONE=zone))
            self.addCleanup(deployment.remove)
            for command in ([], ["check"]):
                with self.subTest(zone=zone, command=command):
                    status, _, err = deployment.run(*command)
                    self.assertNotEqual(status, 0)
                    self.assertIn("La variable d'environnement 'SCHEDULE_TIME_ZONE' doit nommer un fuseau horaire "
                                  "IANA connu", err)
        for hours in ("0", "25", "deux"):
            deployment = Deployment(settings(self.salesforce, self.teams, CALENDAR_EVENT_HOURS=hours))
            self.addCleanup(deployment.remove)
            status, _, err = deployment.run("check")
            self.assertNotEqual(status, 0, hours)
            self.assertIn("'CALENDAR_EVENT_HOURS' doit \u00eatre un nombre entier de 1 \u00e0 24", err)


if __name__ == "__main__":
    unittest.main()
