#include "app/run.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/build_info.hpp"
#include "app/settings.hpp"
#include "page/index_handler.hpp"
#include "salesforce/session.hpp"
#include "support/dotenv.hpp"
#include "support/http_client.hpp"
#include "support/listen_address.hpp"
#include "support/log.hpp"
#include "support/metrics.hpp"
#include "teams/outbox.hpp"
#include "template/template.hpp"
#include "web/metrics_listener.hpp"
#include "web/server.hpp"

namespace pw::app {

namespace {

// Every kept-alive customer connection holds a descriptor: take all that the system allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

struct Configuration {
  tmpl::TemplateSet tpl;
  Settings settings;
};

// Templates first: a broken deployment stops before anything else is read. None when the
// templates failed; their error is then on standard error.
std::optional<Configuration> startUp() {
  Result<tmpl::TemplateSet> tpl = tmpl::TemplateSet::ParseGlob("templates/*.html");
  if (!tpl) {
    std::string text = tpl.error().text + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
    return std::nullopt;
  }
  if (!dotenv::Load(".env")) log::Println("No .env file to load");
  Settings settings = ReadSettings();
  return Configuration{std::move(*tpl), std::move(settings)};
}

// The sign-in of the configured mode; the JWT mode's key is read here, once.
salesforce::LoginSettings loginSettings(const Settings& settings) {
  salesforce::LoginSettings login{settings.sfURL,  settings.sfClientID, settings.sfAPIVersion,
                                  settings.sfUser, settings.sfPassword, settings.sfSecurityToken};
  login.ClientSecret = settings.sfClientSecret;
  login.JWTAudience = settings.sfJWTAudience;
  if (settings.sfAuth == "client_credentials") login.Mode = salesforce::SignInMode::ClientCredentials;
  if (settings.sfAuth == "jwt") {
    login.Mode = salesforce::SignInMode::JWT;
    Result<salesforce_client::PrivateKey> key = salesforce_client::LoadPrivateKey(settings.sfPrivateKeyFile);
    if (!key) {
      log::Fatal("Le fichier '" + settings.sfPrivateKeyFile + "' de SALESFORCE_PRIVATE_KEY_FILE " + key.error().text +
                 ", consultez le fichier 'env.example'");
    }
    login.JWTKey = std::move(*key);
  }
  return login;
}

// Opens the Salesforce session; a refused sign-in ends the process.
void signIn(const salesforce::LoginSettings& login) { salesforce::MySalesforceSession().LoginRunner(login); }

void serveMetrics(const Settings& settings) {
  if (settings.metricsAddress.empty()) return;
  auto where = net::ParseListenAddress(settings.metricsAddress);  // its form was checked with the settings
  web::MetricsEndpoint endpoint{where->address, where->port, std::string(metrics::kContentType), &metrics::Scrape};
  if (auto opened = web::ServeMetrics(std::move(endpoint)); !opened) log::Fatal(opened.error().text);
}

}  // namespace

int Run() {
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  std::optional<Configuration> config = startUp();
  if (!config) return 2;
  const Settings& settings = config->settings;
  // Recording starts before the sign-in, so that it counts too.
  if (!settings.metricsAddress.empty()) metrics::Enable(Version(), Commit());

  auto transport = http::SharedTransport();
  // Before the sign-in: a second process on the same spool stops here.
  teams::RetrySchedule schedule;
  schedule.first = settings.noticeRetryBase;
  teams::Outbox outbox(teams::OutboxOptions{settings.noticeSpoolDir, settings.teamsURLNotif, transport, schedule});
  outbox.Open();

  const salesforce::LoginSettings login = loginSettings(settings);
  signIn(login);

  log::Println("[INFO]", settings.appName, "started and listen on port", settings.appPort, "...");
  serveMetrics(settings);
  auto format =
      settings.teamsNotifFormat == "workflows" ? teams::NoticeFormat::Workflows : teams::NoticeFormat::Connector;
  page::PageContext context;
  context.appName = settings.appName;
  context.tpl = &config->tpl;
  context.login = login;
  context.teamsURLNotif = settings.teamsURLNotif;
  context.session = &salesforce::MySalesforceSession();
  context.transport = transport;
  context.teamsFormat = format;
  context.outbox = &outbox;
  if (!settings.linkSecret.empty()) {
    auto signer = page::LinkSigner::FromSetting(settings.linkSecret);  // checked by ReadSettings
    context.signer = std::make_shared<const page::LinkSigner>(std::move(*signer));
  }
  if (settings.failedLookupLimit > 0) {
    context.limiter = std::make_shared<page::FailedLookupLimiter>(settings.failedLookupLimit);
  }
  if (!settings.contentSecurityPolicy.empty()) context.contentSecurityPolicy = settings.contentSecurityPolicy;
  page::IndexHandler handler(std::move(context));
  outbox.Start();
  web::ServerOptions options;
  // The sender stops between two tries; what is pending is sent after the next start.
  options.beforeExit = [&outbox] { outbox.Stop(); };
  options.port = static_cast<unsigned short>(std::stoi(settings.appPort));
  options.address = settings.listenAddress;
  options.trustedProxies = web::TrustedProxies::Parse(settings.trustedProxies).value();
  log::Fatal(web::Serve(options, handler));
}

// The start-up steps without serving: no listener, no notice, and the spool left to the
// service that may be running on it.
int Check() {
  std::optional<Configuration> config = startUp();
  if (!config) return 2;
  signIn(loginSettings(config->settings));
  std::puts("configuration OK");
  return 0;
}

}  // namespace pw::app
