"""The OAuth token endpoint, POST /services/oauth2/token: the client credentials flow and the JWT
bearer flow, whose RS256 signature is checked with the openssl command."""

import base64
import json
import os
import secrets
import subprocess
import tempfile
import time
import urllib.parse

from .org import JSON_TYPE, ORG_ID_18, USER_ID

TOKEN_PATH = "/services/oauth2/token"
JWT_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer"
# Salesforce takes an assertion whose exp is at most three minutes ahead of its own clock.
JWT_MAX_LIFETIME = 180


def oauth_error(error, description):
    return {"error": error, "error_description": description}


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def rs256_valid(signing_input, signature, public_key_path):
    """Checks an RS256 signature with the openssl command against the given public key."""
    with tempfile.TemporaryDirectory() as folder:
        data, sig = os.path.join(folder, "data"), os.path.join(folder, "sig")
        with open(data, "wb") as f:
            f.write(signing_input)
        with open(sig, "wb") as f:
            f.write(signature)
        done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public_key_path, "-signature", sig, data],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        return done.returncode == 0


def check_jwt(assertion, oauth, now):
    """Returns None for a valid assertion, else (error, description) as Salesforce words them;
    `now` is the stand-in's clock, which a test may set apart from the service's."""
    parts = assertion.split(".")
    if len(parts) != 3:
        return "invalid_grant", "invalid assertion"
    try:
        header = json.loads(b64url_decode(parts[0]))
        claims = json.loads(b64url_decode(parts[1]))
        signature = b64url_decode(parts[2])
    except (ValueError, TypeError):
        return "invalid_grant", "invalid assertion"
    if not isinstance(header, dict) or header.get("alg") != "RS256" or not isinstance(claims, dict):
        return "invalid_grant", "invalid assertion"
    if not oauth["public_key"] or not rs256_valid(f"{parts[0]}.{parts[1]}".encode(), signature, oauth["public_key"]):
        return "invalid_grant", "invalid assertion"
    if claims.get("iss") != oauth["client_id"]:
        return "invalid_client_id", "client identifier invalid"
    if claims.get("aud") != oauth["audience"]:
        return "invalid_grant", "audience is invalid"
    exp = claims.get("exp")
    if not isinstance(exp, int) or exp <= now:
        return "invalid_grant", "expired authorization code"
    if exp > now + JWT_MAX_LIFETIME:
        return "invalid_grant", "invalid assertion"
    if claims.get("sub") != oauth["user"]:
        return "invalid_grant", "user hasn't approved this consumer"
    return None


class TokenEndpoint:
    """The token endpoint, mixed into the stand-in's request handler."""

    def token(self, body):
        if self.command != "POST":
            self.reply_json(405, oauth_error("invalid_request", "must use HTTP POST"))
            return
        mode = self.login_behaviour()
        if mode is None:
            return
        text = body.decode("utf-8", errors="replace")
        form = dict(urllib.parse.parse_qsl(text, keep_blank_values=True))
        if mode == "echo":  # as a careless gateway would: the request, raw and decoded, in the error
            self.reply_json(400, oauth_error("invalid_request", f"bad request: {text} {form}"))
            return
        if mode == "echo_raw":  # a gateway's own JSON, escaped to ASCII: read by no OAuth client
            echoed = json.dumps({"message": f"bad request: {text} {form}", "form": form})
            self.reply(500, echoed.encode(), JSON_TYPE)
            return
        content_type = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if content_type != "application/x-www-form-urlencoded":
            self.reply_json(400, oauth_error("invalid_request", "invalid content type"))
            return
        oauth = self.server.oauth
        grant = form.get("grant_type")
        with self.state.lock:
            behaviour = dict(self.state.behaviour)
        if grant == "client_credentials":
            if behaviour["login_host"] == "generic":  # login.salesforce.com, test.salesforce.com
                problem = ("invalid_grant", "request not supported on this domain")
            elif form.get("client_id") != oauth["client_id"]:
                problem = ("invalid_client_id", "client identifier invalid")
            elif form.get("client_secret") != oauth["client_secret"] or mode == "fault":
                problem = ("invalid_client", "invalid client credentials")
            else:
                problem = None
        elif grant == JWT_GRANT:
            problem = check_jwt(form.get("assertion", ""), oauth, time.time() + behaviour["clock_offset"])
            if problem is None and mode == "fault":
                problem = ("invalid_grant", "user hasn't approved this consumer")
        else:
            problem = ("unsupported_grant_type", "grant type not supported")
        if problem:
            self.reply_json(400, oauth_error(*problem))
            return
        base = self.server.base_url
        self.reply_json(200, {
            "access_token": self.state.new_session(),
            "signature": base64.b64encode(secrets.token_bytes(32)).decode(),
            "scope": "api",
            "instance_url": behaviour["server_url"] or base,
            "id": f"{base}/id/{ORG_ID_18}/{USER_ID}",
            "token_type": "Bearer",
            "issued_at": str(int(time.time() * 1000)),
        })
