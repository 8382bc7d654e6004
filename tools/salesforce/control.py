"""The control interface under /_control/: a test resets the stand-in, ends the sessions, sets
the failure behaviour and the API usage it reports, replaces the records, and reads back what
the service sent."""

import json

from standin_http import SLOW_REPLY, fixed_status

from .org import normalise_accounts
from .rest import MAX_PADDING, REST_MODES

CONTROL_ACTIONS = ("reset", "expire_sessions", "behaviour", "accounts", "limits", "release")
LOGIN_MODES = ("ok", "fault", "reset", "echo", "echo_raw")


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def parse_limits(update, current):
    """Validates a limits update ({"used": N, "max": M}, either may be left out, or {"header": "..."},
    the whole Sforce-Limit-Info value to send instead); returns the new figures."""
    if not isinstance(update, dict) or set(update) - {"used", "max", "header"}:
        raise ValueError('limits must be a JSON object {"used": N, "max": M} or {"header": "..."}')
    if "header" in update and not isinstance(update["header"], str):
        raise ValueError("header must be a string")
    result = dict(current, **update)
    if "header" not in update:
        result.pop("header", None)
    if not all(isinstance(result[key], int) and not isinstance(result[key], bool) and result[key] >= 0
               for key in ("used", "max")):
        raise ValueError("used and max must be whole numbers >= 0")
    return result


def parse_behaviour(update, current):
    """Validates a behaviour update; returns the new behaviour or raises ValueError."""
    if not isinstance(update, dict):
        raise ValueError("behaviour must be a JSON object")
    result = dict(current)
    for key, value in update.items():
        if key == "login":
            valid = value in LOGIN_MODES or (isinstance(value, str) and (
                fixed_status(value) or value.startswith("redirect:")))
            if not valid:
                raise ValueError(f"login must be ok, fault, reset, echo, echo_raw, redirect:<url> or"
                                 f" status:<code>:<body>, not {value!r}")
        elif key == "rest":
            valid = isinstance(value, str) and (
                value in REST_MODES or fixed_status(value) or SLOW_REPLY.fullmatch(value)
                or value.startswith(("redirect:", "redirect_patch:")))
            if not valid:
                raise ValueError(f"unknown rest behaviour {value!r}")
        elif key == "login_delay":
            if not is_number(value) or value < 0:
                raise ValueError("login_delay must be a number of seconds >= 0")
        elif key == "login_host":
            if value not in ("my_domain", "generic"):
                raise ValueError("login_host must be my_domain or generic")
        elif key == "clock_offset":
            if not is_number(value):
                raise ValueError("clock_offset must be a number of seconds")
        elif key == "session_idle":
            if not is_number(value) or value <= 0:
                raise ValueError("session_idle must be a number of seconds > 0")
        elif key == "record_padding":
            if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= MAX_PADDING:
                raise ValueError(f"record_padding must be a whole number of bytes from 0 to {MAX_PADDING}")
        elif key in ("login_times", "rest_times"):
            if value is not None and not (isinstance(value, int) and not isinstance(value, bool) and value >= 0):
                raise ValueError(f"{key} must be null (for good) or a whole number of requests >= 0")
        elif key == "server_url":
            if value is not None and not isinstance(value, str):
                raise ValueError("server_url must be null (the stand-in's own) or a URL")
        elif key == "padded_accounts":
            if value is not None and not (isinstance(value, list) and all(isinstance(v, str) for v in value)):
                raise ValueError("padded_accounts must be null (every record) or a list of record ids")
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
                state.hold.release()
            elif name == "release":
                state.hold.release()
            elif name == "expire_sessions":
                with state.lock:
                    state.sessions.clear()
            else:
                update = json.loads(body.decode("utf-8") or "null")
                if name == "behaviour":
                    with state.lock:
                        state.behaviour = parse_behaviour(update, state.behaviour)
                elif name == "limits":
                    with state.lock:
                        state.limits = parse_limits(update, state.limits)
                else:
                    accounts = normalise_accounts(update)
                    with state.lock:
                        state.accounts = accounts
        except (ValueError, OSError) as error:
            self.reply_json(400, {"error": str(error)})
            return
        self.reply_json(200, {"ok": True})
