#!/usr/bin/env python3
"""Local stand-in for Salesforce: the partner SOAP login, the OAuth token endpoint (client
credentials and JWT bearer) and the REST Account record.

The black-box tests, the browser test and the demo point patchwindow at it instead of a real
org; /_control/ lets a test switch failure modes and read back what the service sent.
The protocol lives in the salesforce package beside this file, the HTTP plumbing in standin_http.
"""

import sys
import time
import urllib.parse
from pathlib import Path

from salesforce.control import Control
from salesforce.oauth import TOKEN_PATH, TokenEndpoint
from salesforce.org import JSON_TYPE, SESSION_IDLE_SECONDS, TEXT_TYPE, State, guess_content_type
from salesforce.rest import NOT_FOUND, RestRecords
from salesforce.soap import LOGIN_PATH, SoapLogin
from standin_http import StandInHandler, argument_parser, fixed_status, open_server, serve


class Handler(SoapLogin, TokenEndpoint, RestRecords, Control, StandInHandler):
    log_name = "fake_salesforce"
    json_type = JSON_TYPE
    json_separators = (",", ":")

    def version_string(self):
        return "sfdc"

    def end_headers(self):
        # Every REST reply reports the org's API usage, as Salesforce's does.
        if getattr(self, "path", "").startswith("/services/data/"):
            with self.state.lock:
                limits = dict(self.state.limits)
            self.send_header("Sforce-Limit-Info", limits.get("header") or f"api-usage={limits['used']}/{limits['max']}")
        super().end_headers()

    def do_GET(self):
        self.dispatch()

    do_POST = do_PATCH = do_PUT = do_DELETE = do_HEAD = do_GET

    def dispatch(self):
        body = self.read_body()
        if body is None:
            return
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_control/"):
            self.control(url.path[len("/_control/"):], body)
            return
        self.state.record(self.command, self.path, self.received_headers(), body)
        login = LOGIN_PATH.fullmatch(url.path)
        if login and self.command == "POST":
            self.login(login.group(1), body)
        elif url.path == TOKEN_PATH:
            self.token(body)
        elif url.path.startswith("/services/data/"):
            self.rest(url, body)
        else:
            self.reply_json(404, NOT_FOUND)

    @property
    def state(self):
        return self.server.state

    def login_behaviour(self):
        """For the SOAP login and the token endpoint alike: counts a sign-in attempt and carries out
        a failure behaviour; returns the behaviour name, or None when the request has been dealt with."""
        state = self.state
        with state.lock:
            state.login_attempts += 1
            times = state.behaviour["login_times"]
            if times == 0:  # the sign-ins a test wanted failed have been: they are taken again
                state.behaviour.update(login="ok", login_times=None)
            elif times is not None:
                state.behaviour["login_times"] = times - 1
            behaviour = dict(state.behaviour)
        if behaviour["login_delay"]:
            time.sleep(behaviour["login_delay"])
        fixed = fixed_status(behaviour["login"])
        if fixed:
            self.reply(fixed[0], fixed[1], guess_content_type(fixed[1]))
            return None
        if behaviour["login"] == "reset":
            self.reset_connection()
            return None
        if behaviour["login"].startswith("redirect:"):
            with state.lock:
                state.behaviour["login"] = "ok"  # one redirect, then sign-ins are taken again
            self.reply(307, b"", TEXT_TYPE, headers=[("Location", behaviour["login"][len("redirect:"):])])
            return None
        return behaviour["login"]


def main():
    parser = argument_parser(__doc__.splitlines()[0])
    parser.add_argument("--user", default="demo@example.com")
    parser.add_argument("--password", default="demo-password")
    parser.add_argument("--token", default="demo-token")
    parser.add_argument("--accounts", default=str(Path(__file__).with_name("sample_accounts.json")))
    parser.add_argument("--client-id", default="patchwindow-demo", help="the consumer key of the OAuth flows")
    parser.add_argument("--client-secret", default="demo-client-secret")
    parser.add_argument("--jwt-public-key", help="PEM public key that verifies JWT bearer assertions")
    parser.add_argument("--jwt-audience", default="https://login.salesforce.com")
    parser.add_argument("--session-idle", type=float, default=SESSION_IDLE_SECONDS,
                        help="seconds after which an unused session ends (default 7200, Salesforce's two hours)")
    args = parser.parse_args()
    try:
        if args.session_idle <= 0:
            raise ValueError("--session-idle must be > 0")
        state = State(args.accounts, args.session_idle)
        server, base_url = open_server(Handler, args.host, args.port)
    except (ValueError, OSError) as error:
        sys.exit(f"fake_salesforce: {error}")
    server.state, server.base_url = state, base_url
    # The partner login takes the security token appended to the password.
    server.credentials = (args.user, args.password + args.token)
    server.oauth = {"client_id": args.client_id, "client_secret": args.client_secret, "user": args.user,
                    "public_key": args.jwt_public_key, "audience": args.jwt_audience}
    serve(server, base_url)


if __name__ == "__main__":
    main()
