#include "metrics/metrics.hpp"
#include "salesforce_client/client.hpp"
#include "salesforce_client/sign_in_answers.hpp"
#include "salesforce_client/soap_reader.hpp"
#include "support/html_escape.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/redactor.hpp"
#include "support/url_text.hpp"

namespace pw::salesforce_client {

SalesforceClient NewSalesforceClient(std::string_view baseURL, std::string_view clientID, std::string_view apiVersion,
                                     std::shared_ptr<outbound::Transport> transport) {
  SalesforceClient client;
  if (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  client.baseURL_ = baseURL;
  client.clientID_ = clientID;
  client.apiVersion_ = apiVersion;
  client.setInstance("");
  client.http_ = std::move(transport);
  return client;
}

std::string LoginRequestBody(std::string_view clientID, std::string_view user, std::string_view password,
                             std::string_view securityToken) {
  // The values are XML text: only the five characters HTML escaping replaces, as Salesforce's own samples do.
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<env:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
      " xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\""
      " xmlns:urn=\"urn:partner.soap.sforce.com\">\n"
      "  <env:Header>\n"
      "    <urn:CallOptions>\n"
      "      <urn:client>";
  html::AppendEscaped(body, clientID);
  body +=
      "</urn:client>\n"
      "      <urn:defaultNamespace>sf</urn:defaultNamespace>\n"
      "    </urn:CallOptions>\n"
      "  </env:Header>\n"
      "  <env:Body>\n"
      "    <n1:login xmlns:n1=\"urn:partner.soap.sforce.com\">\n"
      "      <n1:username>";
  html::AppendEscaped(body, user);
  body += "</n1:username>\n      <n1:password>";
  html::AppendEscaped(body, password);
  html::AppendEscaped(body, securityToken);
  body +=
      "</n1:password>\n"
      "    </n1:login>\n"
      "  </env:Body>\n"
      "</env:Envelope>";
  return body;
}

std::string InstanceURLFrom(std::string_view serverURL) {
  return url::SchemeHostPort(serverURL).value_or("Failed to parse URL input");
}

boost::asio::awaitable<Result<void>> SalesforceClient::LoginWithPassword(std::string user, std::string password,
                                                                         std::string securityToken) {
  // A fault or a gateway's error page may repeat the envelope: neither reaches the log.
  log::AddSecret(password);
  log::AddSecret(securityToken);
  outbound::OutgoingRequest request;
  request.method = "POST";
  request.url = baseURL_ + "/services/Soap/u/" + apiVersion_;
  if (auto valid = outbound::CheckURL(request.url); !valid) {
    log::Error(kLogTag, "error occurred creating request,", valid.error().text);
    co_return Error{valid.error().text, ErrorKind::Refused};
  }
  if (!url::SecureOrLoopback(request.url)) {
    log::Error(kLogTag,
               "refusing to sign in over plain http: SALESFORCE_URL must be https (http only on a loopback host)");
    co_return Error{"SALESFORCE_URL is not https", ErrorKind::Refused};
  }
  request.redirects = outbound::Redirects::SameOrigin;
  request.body = LoginRequestBody(clientID_, user, password, securityToken);
  // Header names as Go-style canonical capitalisation would send them; receivers ignore case.
  request.headers = {{"Content-Type", "text/xml"}, {"Charset", "UTF-8"}, {"Soapaction", "login"}};

  auto started = std::chrono::steady_clock::now();
  Result<outbound::Reply> sent = co_await http_->SendAsync(request);
  metrics::CountSalesforce(metrics::SalesforceExchange::SignIn, sent, started);
  if (!sent) {
    log::Error(kLogTag, "error occurred submitting request,", sent.error().text);
    co_return sent.error();
  }
  const outbound::Reply& reply = *sent;
  if (reply.status != 200) {
    log::Error(kLogTag, "request failed,", reply.status);
    log::Error(kLogTag, "Failed resp.body: ", log::ReplyExcerpt(reply.body));
    // A fault's code is Salesforce's verdict; a reply without one (a gateway's page) passes.
    std::optional<SoapFault> fault = ReadSoapFault(reply.body);
    co_return Error{ParseAPIError(reply.status, reply.body).text,
                    fault ? LoginFaultKind(fault->faultcode) : ErrorKind::Other};
  }
  if (reply.readError) log::Error(kLogTag, "error occurred reading response data,", reply.readError->text);

  Result<LoginReply> parsed = ReadLoginReply(reply.body);
  if (!parsed) {
    log::Error(kLogTag, "error occurred parsing login response,", log::Escaped(parsed.error().text));
    co_return parsed.error();
  }
  std::string instanceURL = InstanceURLFrom(parsed->serverUrl);
  if (!url::SecureOrLoopback(instanceURL)) {
    log::Error(kLogTag, "login reply refused: its server URL", log::Escaped(instanceURL),
               "is neither https nor on a loopback host");
    co_return Error{"the server URL is not https"};
  }
  log::AddSessionSecret(parsed->sessionID);
  sessionID_ = parsed->sessionID;
  setInstance(std::move(instanceURL));
  userName_ = parsed->userName;
  log::Println(kLogTag, "User", log::Escaped(userName_), "authenticated.");
  co_return Result<void>{};
}

}  // namespace pw::salesforce_client
