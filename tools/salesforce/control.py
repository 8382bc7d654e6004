"""The control interface under /_control/: a test resets the stand-in, ends the sessions, sets
the failure behaviour, replaces the records, and reads back what the service sent."""

import json

from standin_http import SLOW_REPLY, fixed_status

from .org import normalise_accounts
from .rest import REST_MODES

CONTROL_ACTIONS = ("reset", "expire_sessions", "behaviour", "accounts")


def parse_behaviour(update, current):
    """Validates a behaviour update; returns the new behaviour or raises ValueError."""
    if not isinstance(update, dict):
        raise ValueError("behaviour must be a JSON object")
    result = dict(current)
    for key, value in update.items():
        if key == "login":
            valid = value in ("ok", "fault", "reset", "echo") or (isinstance(value, str) and (
                fixed_status(value) or value.startswith("redirect:")))
            if not valid:
                raise ValueError(f"login must be ok, fault, reset, echo, redirect:<url> or status:<code>:<body>,"
                                 f" not {value!r}")
        elif key == "rest":
            valid = isinstance(value, str) and (
                value in REST_MODES or fixed_status(value) or SLOW_REPLY.fullmatch(value))
            if not valid:
                raise ValueError(f"unknown rest behaviour {value!r}")
        elif key == "login_delay":
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                raise ValueError("login_delay must be a number of seconds >= 0")
        else:
            raise ValueError(f"unknown behaviour key {key!r}")
        result[key] = value
    return result


class Control:
    """The control endpoints, mixed into the stand-in's request handler."""

    def control(self, name, body):
        state = self.state
        if self.command == "GET" and name == "state":
            self.reply_json(200, state.snapshot())
            return
        if self.command != "POST" or name not in CONTROL_ACTIONS:
            self.reply_json(404, {"error": f"no control {self.command} /_control/{name}"})
            return
        try:
            if name == "reset":
                state.reset()
            elif name == "expire_sessions":
                with state.lock:
                    state.sessions.clear()
            else:
                update = json.loads(body.decode("utf-8") or "null")
                if name == "behaviour":
                    with state.lock:
                        state.behaviour = parse_behaviour(update, state.behaviour)
                else:
                    accounts = normalise_accounts(update)
                    with state.lock:
                        state.accounts = accounts
        except (ValueError, OSError) as error:
            self.reply_json(400, {"error": str(error)})
            return
        self.reply_json(200, {"ok": True})
