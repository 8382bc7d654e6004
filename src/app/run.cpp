#include "app/run.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/link_command.hpp"
#include "app/settings.hpp"
#include "page/index_handler.hpp"
#include "salesforce/session.hpp"
#include "support/dotenv.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/template.hpp"
#include "teams/outbox.hpp"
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

// The sign-in of the configured mode; the JWT mode's key is read here, once.
salesforce::LoginSettings LoginSettingsFrom(const Settings& settings) {
  salesforce::LoginSettings login{settings.sfURL,  settings.sfClientID, settings.sfAPIVersion,
                                  settings.sfUser, settings.sfPassword, settings.sfSecurityToken};
  login.ClientSecret = settings.sfClientSecret;
  login.JWTAudience = settings.sfJWTAudience;
  if (settings.sfAuth == "client_credentials") login.Mode = salesforce::SignInMode::ClientCredentials;
  if (settings.sfAuth == "jwt") {
    login.Mode = salesforce::SignInMode::JWT;
    Result<sf::PrivateKey> key = sf::LoadPrivateKey(settings.sfPrivateKeyFile);
    if (!key) {
      log::Fatal("Le fichier '" + settings.sfPrivateKeyFile + "' de SALESFORCE_PRIVATE_KEY_FILE " + key.error().text +
                 ", consultez le fichier 'env.example'");
    }
    login.JWTKey = std::move(*key);
  }
  return login;
}

int RunService() {
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  // Templates first: a broken deployment stops before anything else is read.
  Result<tmpl::TemplateSet> tpl = tmpl::TemplateSet::ParseGlob("templates/*.html");
  if (!tpl) {
    std::string text = tpl.error().text + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
    return 2;
  }
  if (!dotenv::Load(".env")) log::Println("No .env file to load");
  const Settings settings = ReadSettings();

  auto transport = http::SharedTransport();
  // Before the login: a second process on the same spool stops here.
  teams::RetrySchedule schedule;
  schedule.first = settings.noticeRetryBase;
  teams::Outbox outbox(teams::OutboxOptions{settings.noticeSpoolDir, settings.teamsURLNotif, transport, schedule});
  outbox.Open();

  const salesforce::LoginSettings login = LoginSettingsFrom(settings);
  salesforce::SalesforceSession& session = salesforce::MySalesforceSession();
  session.LoginRunner(login);

  log::Println("[INFO]", settings.appName, "started and listen on port", settings.appPort, "...");
  auto format = settings.teamsNotifFormat == "workflows" ? teams::NoticeFormat::Workflows
                                                        : teams::NoticeFormat::Connector;
  page::PageContext context;
  context.appName = settings.appName;
  context.tpl = &*tpl;
  context.login = login;
  context.teamsURLNotif = settings.teamsURLNotif;
  context.session = &session;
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
  options.trustedProxies = web::TrustedProxies::Parse(settings.trustedProxies).value();
  log::Fatal(web::Serve(options, handler));
}

}  // namespace

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (!args.empty() && args.front() == "link") {
    return RunLink(std::vector<std::string>(args.begin() + 1, args.end()), std::cin, std::cout, std::cerr);
  }
  return RunService();
}

}  // namespace pw::app
