#!/usr/bin/env python3
"""The local Salesforce stand-in: starts it, talks to it with urllib."""
import http.client
import json
import re
import unittest
import xml.etree.ElementTree as ElementTree

from standins_support import (DATA, DUPONT, MARCHAND, NS, PASSWORD, ROOT, TOKEN, TOOLS, USER, StandIn, call, control,  # noqa: F401
                              header, login_envelope, raw_exchange, sample_json, times_out)


class SalesforceStandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sf = StandIn("fake_salesforce.py")

    @classmethod
    def tearDownClass(cls):
        cls.sf.stop()

    def setUp(self):
        self.assertEqual(control(self.sf, "reset", {})[0], 200)
        self.assertEqual(control(self.sf, "expire_sessions", {})[0], 200)

    def login(self, body=None, version="59.0", action='""', content_type="text/xml; charset=utf-8"):
        headers = {"Content-Type": content_type}
        if action is not None:
            headers["SOAPAction"] = action
        return call(f"{self.sf.url}/services/Soap/u/{version}", "POST",
                    login_envelope() if body is None else body, headers)

    def session(self):
        status, _, body = self.login()
        self.assertEqual(status, 200)
        return ElementTree.fromstring(body).findtext(".//p:sessionId", namespaces=NS)

    def account_url(self, record_id, version="59.0"):
        return f"{self.sf.url}/services/data/v{version}/sobjects/Account/{record_id}"

    def rest(self, record_id, session, method="GET", body=None, **options):
        headers = {"Authorization": f"Bearer {session}", "Content-Type": "application/json"}
        return call(self.account_url(record_id), method, body, headers, **options)

    def test_login_accepts_the_published_request_forms(self):
        rows = [  # sample, SOAPAction, API version
            ("soap-login-request.xml", '""', "59.0"),
            ("soap-login-request.xml", '"login"', "34.0"),
            ("soap-login-request-bulk-api-docs.xml", "login", "43.0"),
            ("soap-login-request-bulk-api-docs.xml", "", "61.0"),
        ]
        sessions = set()
        for sample, action, version in rows:
            with self.subTest(sample=sample, action=action):
                status, headers, body = self.login(login_envelope(sample), version, action)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "text/xml; charset=utf-8")
                result = ElementTree.fromstring(body).find(
                    "soapenv:Body/p:loginResponse/p:result", NS)
                self.assertEqual(result.findtext("p:serverUrl", namespaces=NS),
                                 f"{self.sf.url}/services/Soap/u/{version}/00D000000000001")
                session = result.findtext("p:sessionId", namespaces=NS)
                self.assertRegex(session, r"^00D000000000001!AQ[A-Za-z0-9._]{90,}$")
                self.assertEqual(result.findtext("p:userInfo/p:userName", namespaces=NS), USER)
                self.assertEqual(result.findtext("p:userInfo/p:userEmail", namespaces=NS), USER)
                sessions.add(session)
        self.assertEqual(len(sessions), len(rows), "every login gets a fresh session")
        _, state = control(self.sf, "state")
        self.assertEqual((state["logins"], state["login_attempts"]), (len(rows), len(rows)))

    def test_wrong_credentials_get_the_invalid_login_fault(self):
        published = ElementTree.parse(DATA / "soap-login-fault-invalid-login-enterprise.xml")
        rows = [  # user, password element
            (USER, PASSWORD),                  # token left off
            (USER, "wrong" + TOKEN),
            ("someone@example.com", PASSWORD + TOKEN),
        ]
        for user, password in rows:
            with self.subTest(user=user, password=password):
                status, headers, body = self.login(login_envelope(user=user, password=password))
                self.assertEqual(status, 500)
                self.assertEqual(headers["Content-Type"], "text/xml; charset=utf-8")
                fault = ElementTree.fromstring(body).find("soapenv:Body/soapenv:Fault", NS)
                self.assertEqual(fault.findtext("faultcode"), "sf:INVALID_LOGIN")
                self.assertEqual(fault.findtext("faultstring"),
                                 published.findtext(".//faultstring"))
                detail = fault.find("detail/sf:LoginFault", NS)
                self.assertEqual(detail.findtext("sf:exceptionCode", namespaces=NS),
                                 "INVALID_LOGIN")
        _, state = control(self.sf, "state")
        self.assertEqual((state["logins"], state["login_attempts"], state["sessions"]),
                         (0, len(rows), []))

    def test_malformed_login_is_a_client_fault(self):
        envelope = login_envelope()
        bare_login = "<login><username>a</username><password>b</password></login>"
        rows = [  # what is wrong, body, SOAPAction, Content-Type
            ("not XML", "<soapenv:Envelope", '""', "text/xml"),
            ("no login call", re.sub(r"<urn:login>.*</urn:login>", "", envelope, flags=re.S),
             '""', "text/xml"),
            ("no password", re.sub(r"<urn:password>.*</urn:password>", "", envelope),
             '""', "text/xml"),
            ("not an envelope", bare_login, '""', "text/xml"),
            ("no SOAPAction", envelope, None, "text/xml"),
            ("JSON content type", envelope, '""', "application/json"),
        ]
        for problem, body, action, content_type in rows:
            with self.subTest(problem):
                status, _, reply = self.login(body, action=action, content_type=content_type)
                self.assertEqual(status, 500)
                fault = ElementTree.fromstring(reply).find("soapenv:Body/soapenv:Fault", NS)
                self.assertEqual(fault.findtext("faultcode"), "soapenv:Client")
                self.assertTrue(fault.findtext("faultstring"))

    def test_account_is_found_by_its_18_or_15_char_id(self):
        session = self.session()
        for requested in (DUPONT, DUPONT[:15], "0015g00000NxR2T%41AV"):  # last: percent-encoded 'A'
            with self.subTest(requested):
                status, headers, body = self.rest(requested, session)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/json;charset=UTF-8")
                record = json.loads(body)
                self.assertEqual(record["attributes"], {
                    "type": "Account", "url": f"/services/data/v59.0/sobjects/Account/{DUPONT}"})
                self.assertEqual(record["Id"], DUPONT)
                self.assertEqual(record["Name"], "Dupont & Fils <Ouest>")
                self.assertEqual(record["Server_Patch_Update_Preferences__c"],
                                 "Mercredi à partir de 04:00")
        status, _, body = self.rest(MARCHAND, session)
        self.assertIsNone(json.loads(body)["Server_Patch_Update_Preferences__c"])
        # Asked-for fields come back in the order asked, spelt as Salesforce spells them, Id last.
        status, _, body = self.rest(f"{DUPONT}?fields=server_patch_update_preferences__c,name",
                                    session)
        self.assertEqual(list(json.loads(body)),
                         ["attributes", "Server_Patch_Update_Preferences__c", "Name", "Id"])
        status, _, body = self.rest(f"{DUPONT}?fields=Name,Colour__c", session)
        self.assertEqual((status, json.loads(body)[0]["errorCode"]), (400, "INVALID_FIELD"))

    def test_unknown_ids_are_not_found(self):
        session = self.session()
        for requested in (DUPONT[:15].lower(), "0015g00000NxR2TAAX", "001", "nope"):
            with self.subTest(requested):
                status, _, body = self.rest(requested, session)
                self.assertEqual(status, 404)
                self.assertEqual(json.loads(body), sample_json("rest-error-not-found.json"))

    def test_rest_needs_a_live_session(self):
        session = self.session()
        for authorization in (None, "Bearer 00D000000000001!AQnot-issued", f"Basic {session}"):
            with self.subTest(authorization):
                headers = {"Authorization": authorization} if authorization else {}
                status, _, body = call(self.account_url(DUPONT), headers=headers)
                self.assertEqual(status, 401)
                self.assertEqual(json.loads(body),
                                 sample_json("rest-error-invalid-session-id.json"))
        self.assertEqual(self.rest(DUPONT, session)[0], 200)
        self.assertEqual(control(self.sf, "expire_sessions", {})[0], 200)
        status, _, body = self.rest(DUPONT, session)
        self.assertEqual((status, json.loads(body)),
                         (401, sample_json("rest-error-invalid-session-id.json")))
        self.assertEqual(self.rest(DUPONT, self.session())[0], 200)

    def test_patch_stores_the_fields_and_answers_204(self):
        session = self.session()
        update = '{"server_patch_update_preferences__c": "Jeudi à partir de 04:00"}'
        status, headers, body = self.rest(DUPONT, session, "PATCH", update)
        self.assertEqual((status, body), (204, b""))
        self.assertIsNone(headers["Content-Length"])
        record = json.loads(self.rest(DUPONT[:15], session)[2])
        self.assertEqual(record["Server_Patch_Update_Preferences__c"], "Jeudi à partir de 04:00")
        clearing = '{"Server_Patch_Update_Preferences__c": null}'
        self.assertEqual(self.rest(MARCHAND, session, "PATCH", clearing)[0], 204)
        _, state = control(self.sf, "state")
        self.assertEqual(state["accounts"][DUPONT]["Server_Patch_Update_Preferences__c"],
                         "Jeudi à partir de 04:00")
        self.assertIsNone(state["accounts"][MARCHAND]["Server_Patch_Update_Preferences__c"])
        first_patch = next(r for r in state["requests"] if r["method"] == "PATCH")
        self.assertEqual(first_patch["body"], update)
        control(self.sf, "reset", {})
        record = json.loads(self.rest(DUPONT, session)[2])  # the session outlives a reset
        self.assertEqual(record["Server_Patch_Update_Preferences__c"],
                         "Mercredi à partir de 04:00")

    def test_refused_patches_leave_the_record_alone(self):
        session = self.session()
        rows = [  # body, behaviour, errorCode
            ("{not json", "ok", "JSON_PARSER_ERROR"),
            ("", "ok", "JSON_PARSER_ERROR"),
            ('["Server_Patch_Update_Preferences__c"]', "ok", "JSON_PARSER_ERROR"),
            ('{"Server_Patch_Update_Preferences__c": NaN}', "ok", "JSON_PARSER_ERROR"),
            ('{"Server_Patch_Update_Preferences__c": {"a": 1}}', "ok", "JSON_PARSER_ERROR"),
            ('{"Nickname__c": "x"}', "ok", "INVALID_FIELD"),
            # Salesforce keeps the system fields to itself.
            ('{"SystemModstamp": "2020-01-01T00:00:00.000+0000"}', "ok",
             "INVALID_FIELD_FOR_INSERT_UPDATE"),
            ('{"Server_Patch_Update_Preferences__c": "x"}', "patch_refuse",
             "FIELD_CUSTOM_VALIDATION_EXCEPTION"),
        ]
        before = json.loads(self.rest(DUPONT, session)[2])
        for body, behaviour, code in rows:
            with self.subTest(body=body, behaviour=behaviour):
                control(self.sf, "behaviour", {"rest": behaviour})
                status, headers, reply = self.rest(DUPONT, session, "PATCH", body)
                self.assertEqual(status, 400)
                self.assertEqual(headers["Content-Type"], "application/json;charset=UTF-8")
                errors = json.loads(reply)
                self.assertEqual(errors[0]["errorCode"], code)
                self.assertTrue(errors[0]["message"])
        control(self.sf, "behaviour", {"rest": "ok"})
        self.assertEqual(json.loads(self.rest(DUPONT, session)[2]), before)

    def test_state_lists_requests_as_received_and_reset_clears_them(self):
        session = self.session()
        call(self.account_url(DUPONT),
             headers={"Authorization": f"Bearer {session}", "X-Trace": "t-1"})
        _, state = control(self.sf, "state")
        login, read = state["requests"]
        self.assertEqual((login["method"], login["path"]), ("POST", "/services/Soap/u/59.0"))
        self.assertEqual((read["method"], read["path"]),
                         ("GET", f"/services/data/v59.0/sobjects/Account/{DUPONT}"))
        self.assertEqual(read["headers"]["X-Trace"], "t-1")
        self.assertEqual(header(login["headers"], "SOAPAction"), '""')
        self.assertIn("<urn:password>demo-passworddemo-token</urn:password>", login["body"])
        self.assertEqual(state["sessions"], [session])
        control(self.sf, "reset", {})
        _, state = control(self.sf, "state")
        self.assertEqual(
            (state["logins"], state["login_attempts"], state["requests"], state["sessions"]),
            (0, 0, [], [session]))

    def test_accounts_control_replaces_the_set(self):
        record = {"Name": "Quincaillerie Morel",
                  "Server_Patch_Update_Preferences__c": "Samedi à partir de 04:00"}
        self.assertEqual(control(self.sf, "accounts", {"001000000000001AAA": record})[0], 200)
        session = self.session()
        self.assertEqual(self.rest(DUPONT, session)[0], 404)
        url = "/services/data/v59.0/sobjects/Account/001000000000001AAA"
        self.assertEqual(json.loads(self.rest("001000000000001", session)[2]),
                         {"attributes": {"type": "Account", "url": url},
                          "Id": "001000000000001AAA", **record})
        self.assertEqual(control(self.sf, "accounts", {"short": record})[0], 400)

    def test_rest_failure_behaviours(self):
        session = self.session()
        control(self.sf, "behaviour", {"rest": "status:503:Service Unavailable"})
        self.assertEqual(self.rest(DUPONT, session)[::2], (503, b"Service Unavailable"))
        control(self.sf, "behaviour", {"rest": "garbage"})
        status, _, body = self.rest(DUPONT, session)
        self.assertEqual(status, 200)
        self.assertRaises(ValueError, json.loads, body)
        control(self.sf, "behaviour", {"rest": "truncated"})
        self.assertRaises(http.client.IncompleteRead, self.rest, DUPONT, session)
        for mode in ("hang", "slow:2"):
            with self.subTest(mode):
                control(self.sf, "behaviour", {"rest": mode})
                self.assertTrue(times_out(lambda: self.rest(DUPONT, session, timeout=0.3)))
        control(self.sf, "behaviour", {"rest": "reset"})
        with self.assertRaises(ConnectionResetError):
            raw_exchange(self.sf.url,
                         f"GET /services/data/v59.0/sobjects/Account/{DUPONT} HTTP/1.1\r\n"
                         f"Host: x\r\nAuthorization: Bearer {session}\r\n\r\n".encode())
        control(self.sf, "behaviour", {"rest": "ok"})
        self.assertEqual(self.rest(DUPONT, session)[0], 200)

    def test_login_behaviours(self):
        control(self.sf, "behaviour", {"login": "fault"})
        status, _, body = self.login()
        self.assertEqual(status, 500)
        self.assertEqual(ElementTree.fromstring(body).findtext(".//faultcode"), "sf:INVALID_LOGIN")
        control(self.sf, "behaviour", {"login": "status:503:<html>down</html>"})
        self.assertEqual(self.login()[::2], (503, b"<html>down</html>"))
        control(self.sf, "behaviour", {"login": "ok", "login_delay": 2})
        self.assertTrue(times_out(lambda: call(
            f"{self.sf.url}/services/Soap/u/59.0", "POST", login_envelope(),
            {"Content-Type": "text/xml", "SOAPAction": "login"}, timeout=0.3)))
        bad_updates = [{"login": "maybe"}, {"rest": "slow:x"}, {"login_delay": -1},
                       {"colour": "red"}, []]
        for bad in bad_updates:
            with self.subTest(bad=bad):
                self.assertEqual(control(self.sf, "behaviour", bad)[0], 400)


if __name__ == "__main__":
    unittest.main()
