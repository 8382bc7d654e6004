"""The partner SOAP login: POST /services/Soap/u/<version>, answered with a loginResponse or a
fault worded as Salesforce words it."""

import re
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

from .org import ORG_ID, ORG_ID_18, USER_ID, XML_TYPE

HTML_TYPE = "text/html; charset=utf-8"

PROFILE_ID = "00e5g000001xYzAAAU"
SESSION_SECONDS_VALID = 7200
SOAP_ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/"
# The login is also taken at the serverUrl it hands out, which ends with the org id.
LOGIN_PATH = re.compile(r"/services/Soap/u/(\d+(?:\.\d+)?)(?:/00D[0-9A-Za-z]{12,15})?/?")
INVALID_LOGIN_MESSAGE = "Invalid username, password, security token; or user locked out."


def soap_envelope(body_xml, fault_namespaces=False):
    extra = (' xmlns:sf="urn:fault.partner.soap.sforce.com"' if fault_namespaces
             else ' xmlns="urn:partner.soap.sforce.com"')
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<soapenv:Envelope xmlns:soapenv="{SOAP_ENVELOPE_NS}"{extra}'
            ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            f'<soapenv:Body>{body_xml}</soapenv:Body></soapenv:Envelope>').encode("utf-8")


def invalid_login_fault():
    return soap_envelope(
        '<soapenv:Fault><faultcode>sf:INVALID_LOGIN</faultcode>'
        f'<faultstring>INVALID_LOGIN: {INVALID_LOGIN_MESSAGE}</faultstring>'
        '<detail><sf:LoginFault xsi:type="sf:LoginFault">'
        '<sf:exceptionCode>INVALID_LOGIN</sf:exceptionCode>'
        f'<sf:exceptionMessage>{INVALID_LOGIN_MESSAGE}</sf:exceptionMessage>'
        '</sf:LoginFault></detail></soapenv:Fault>', fault_namespaces=True)


def echoing_fault(username, password):
    """An INVALID_LOGIN fault that repeats what it was sent, as a careless gateway's would."""
    message = f"INVALID_LOGIN: no user {username} with password {password}"
    return soap_envelope('<soapenv:Fault><faultcode>sf:INVALID_LOGIN</faultcode>'
                         f'<faultstring>{escape(message)}</faultstring></soapenv:Fault>', fault_namespaces=True)


def client_fault(message, code="soapenv:Client"):
    return soap_envelope(f'<soapenv:Fault><faultcode>{code}</faultcode>'
                         f'<faultstring>{escape(message)}</faultstring></soapenv:Fault>',
                         fault_namespaces=True)


def login_success(base_url, version, username, session_id, server_url=None):
    """`server_url`: the serverUrl to name instead of the stand-in's own."""
    user = escape(username)
    server = f"{base_url}/services/Soap"
    return soap_envelope(
        '<loginResponse><result>'
        f'<metadataServerUrl>{server}/m/{version}/{ORG_ID}</metadataServerUrl>'
        '<passwordExpired>false</passwordExpired>'
        '<sandbox>false</sandbox>'
        f'<serverUrl>{escape(server_url) if server_url else f"{server}/u/{version}/{ORG_ID}"}</serverUrl>'
        f'<sessionId>{session_id}</sessionId>'
        f'<userId>{USER_ID}</userId>'
        '<userInfo>'
        '<accessibilityMode>false</accessibilityMode>'
        '<chatterExternal>false</chatterExternal>'
        '<currencySymbol>€</currencySymbol>'
        '<orgDefaultCurrencyIsoCode>EUR</orgDefaultCurrencyIsoCode>'
        '<orgDefaultCurrencyLocale>fr_FR_EURO</orgDefaultCurrencyLocale>'
        '<orgDisallowHtmlAttachments>false</orgDisallowHtmlAttachments>'
        '<orgHasPersonAccounts>false</orgHasPersonAccounts>'
        f'<organizationId>{ORG_ID_18}</organizationId>'
        '<organizationMultiCurrency>false</organizationMultiCurrency>'
        '<organizationName>Patchwindow Démo &amp; Cie</organizationName>'
        f'<profileId>{PROFILE_ID}</profileId>'
        '<roleId xsi:nil="true"/>'
        f'<sessionSecondsValid>{SESSION_SECONDS_VALID}</sessionSecondsValid>'
        '<userDefaultCurrencyIsoCode xsi:nil="true"/>'
        f'<userEmail>{user}</userEmail>'
        '<userFullName>Demo User</userFullName>'
        f'<userId>{USER_ID}</userId>'
        '<userLanguage>fr</userLanguage>'
        '<userLocale>fr_FR</userLocale>'
        f'<userName>{user}</userName>'
        '<userTimeZone>Europe/Paris</userTimeZone>'
        '<userType>Standard</userType>'
        '<userUiSkin>Theme3</userUiSkin>'
        '</userInfo></result></loginResponse>')


def local_name(element):
    return element.tag.rpartition("}")[2]


def child_named(element, name):
    return next((child for child in element if local_name(child) == name), None)


def read_login(body):
    """Returns (username, password) from a login envelope or raises ValueError."""
    try:
        envelope = ElementTree.fromstring(body)
    except ElementTree.ParseError as error:
        raise ValueError(f"Unable to parse the request: {error}") from None
    if envelope.tag != f"{{{SOAP_ENVELOPE_NS}}}Envelope":
        raise ValueError("The root element is not a SOAP 1.1 Envelope")
    soap_body = child_named(envelope, "Body")
    call = child_named(soap_body, "login") if soap_body is not None else None
    if call is None:
        raise ValueError("No operation available for request: expected login in the SOAP Body")
    username = child_named(call, "username")
    password = child_named(call, "password")
    if username is None or password is None:
        raise ValueError("login needs both username and password elements")
    return (username.text or "").strip(), password.text or ""


class SoapLogin:
    """The login operation, mixed into the stand-in's request handler."""

    def login(self, version, body):
        mode = self.login_behaviour()
        if mode is None:
            return
        problem = self.login_header_problem()
        if problem:
            self.reply(500, client_fault(problem), XML_TYPE)
            return
        if mode == "echo_raw":  # a gateway's error page holding the envelope as it came
            page = b"<html><body><h1>502 Bad Gateway</h1><pre>" + body + b"</pre></body></html>"
            self.reply(502, page, HTML_TYPE)
            return
        try:
            username, password = read_login(body)
        except ValueError as error:
            self.reply(500, client_fault(str(error)), XML_TYPE)
            return
        if mode == "echo":
            self.reply(500, echoing_fault(username, password), XML_TYPE)
            return
        accepted = mode == "ok" and (username, password) == self.server.credentials
        if not accepted:
            self.reply(500, invalid_login_fault(), XML_TYPE)
            return
        with self.state.lock:
            server_url = self.state.behaviour["server_url"]
        reply = login_success(self.server.base_url, version, username, self.state.new_session(), server_url)
        self.reply(200, reply, XML_TYPE)

    def login_header_problem(self):
        action = self.headers.get("SOAPAction")
        if action is None:
            return "No SOAPAction header!"
        if action.strip().strip('"').lower() not in ("", "login"):
            return f"SOAPAction {action} does not match the login operation"
        content_type = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if content_type != "text/xml":
            return f"Content-Type must be text/xml for SOAP 1.1, not '{content_type}'"
        return None
