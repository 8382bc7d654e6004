#include "app/run.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/build_info.hpp"
#include "app/check_steps.hpp"
#include "app/page_context.hpp"
#include "app/readiness.hpp"
#include "app/reload.hpp"
#include "app/settings.hpp"
#include "app/soap_retirement.hpp"
#include "app/template_folders.hpp"
#include "choices/choice_outbox.hpp"
#include "metrics/metrics.hpp"
#include "page/index_handler.hpp"
#include "page/link_signature.hpp"
#include "page/redis_limits.hpp"
#include "redis/client.hpp"
#include "salesforce/session.hpp"
#include "support/dotenv.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/service_manager.hpp"
#include "teams/notifier.hpp"
#include "teams/webhook_kind.hpp"
#include "template/template.hpp"
#include "web/listener.hpp"
#include "web/metrics_listener.hpp"
#include "web/server.hpp"

namespace pw::app {

namespace {

// Every kept-alive customer connection holds a descriptor: take all that the system allows.
// Gives the descriptors the process may then hold.
rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Customer connections when MAX_CONNECTIONS is not set: the descriptors left once the rest of
// the process has its share. Each of the page's flows at once may hold a connection to
// Salesforce or Teams while it waits, and 256 more cover the rest: the spool's files, the
// metrics listener and its 16 connections, the files being sent, libcurl's own. Under a small
// limit the customers get half.
std::size_t defaultMaxConnections(rlim_t descriptors, std::size_t flows) {
  rlim_t reserve = flows + 256;
  descriptors = std::min<rlim_t>(descriptors, 10'000'000);  // RLIM_INFINITY included
  return static_cast<std::size_t>(descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2);
}

// One client's share of the customer connections when CONNECTIONS_PER_CLIENT is not set: a
// sixteenth, and never fewer than a household or an office behind one address may open.
std::size_t connectionsPerClient(std::size_t setting, std::size_t maxConnections) {
  std::size_t share = setting ? setting : std::max<std::size_t>(maxConnections / 16, 64);
  return std::min(share, maxConnections);
}

struct Configuration {
  tmpl::TemplateSet tpl;
  Settings settings;
};

// Templates first: a broken deployment stops before anything else is read. None when the
// templates failed; their error is then on standard error, not as a log line, and critical on
// the journal since the process ends. A .env that cannot be loaded is only "No .env file to
// load" at start, a warning when there is a file that was ignored; `check` (`explain`) also says
// which line of it is wrong and why, never with its value.
std::optional<Configuration> startUp(bool explain = false) {
  Result<tmpl::TemplateSet> tpl = ParseTemplates(OverridesAtStart());
  if (!tpl) {
    log::Unstamped(log::Priority::Critical, tpl.error().text + "\n");
    return std::nullopt;
  }
  if (Result<void> loaded = dotenv::Load(".env"); !loaded) {
    const bool ignored = ::access(".env", F_OK) == 0;
    log::Output(ignored ? log::Priority::Warning : log::Priority::Info, "No .env file to load");
    if (explain && ignored) log::Error("[ERROR]", loaded.error().text);
  }
  Settings settings = ReadSettings();
  return Configuration{std::move(*tpl), std::move(settings)};
}

// The sign-in of the configured mode; the JWT mode's key is read here, once.
salesforce::LoginSettings loginSettings(const Settings& settings) {
  salesforce::LoginSettings login{.URL = settings.sfURL,
                                  .ClientID = settings.sfClientID,
                                  .APIVersion = settings.sfAPIVersion,
                                  .User = settings.sfUser,
                                  .Password = settings.sfPassword,
                                  .SecurityToken = settings.sfSecurityToken};
  login.ClientSecret = settings.sfClientSecret;
  login.JWTAudience = settings.sfJWTAudience;
  login.Usage = std::make_shared<salesforce_client::APIUsage>();
  login.RenewalRetryFirst = settings.renewalRetryBase;
  login.FirstSignInPatience = settings.signInPatience;
  login.Mode = settings.signInMode;
  if (login.Mode == salesforce::SignInMode::JWT) {
    Result<salesforce_client::PrivateKey> key = salesforce_client::LoadPrivateKey(settings.sfPrivateKeyFile);
    if (!key) {
      log::Fatal("Le fichier '" + settings.sfPrivateKeyFile + "' de SALESFORCE_PRIVATE_KEY_FILE " + key.error().text +
                 ", consultez le fichier 'env.example'");
    }
    login.JWTKey = std::move(*key);
  }
  return login;
}

// Salesforce stops serving API traffic on instanced URLs once My Domain URLs are enforced: the
// start and `check` warn of SALESFORCE_URL before the sign-in (which such a URL may be why it
// fails), and of the instance that the sign-in named after it.
void warnOfInstancedURL(const Settings& settings) {
  if (auto warning = InstancedURLWarning("SALESFORCE_URL", settings.sfURL)) log::Warn("[WARN]", *warning);
}

void warnOfInstancedInstance(const salesforce::SalesforceSession& session) {
  if (salesforce::ClientPtr client = session.Client()) {
    if (auto warning =
            InstancedURLWarning("the instance URL that Salesforce named at sign-in", client->InstanceURL())) {
      log::Warn("[WARN]", *warning);
    }
  }
}

// The listening sockets that systemd holds for the service, if any; sockets that do not fit
// end the start.
web::PassedListeners passedListeners(Result<std::vector<service_manager::PassedSocket>> passed,
                                     const Settings& settings) {
  if (!passed) log::Fatal(passed.error().text);
  Result<web::PassedListeners> sorted =
      web::SortPassedSockets(std::move(*passed), settings.metricsEndpoint.has_value());
  if (!sorted) log::Fatal(sorted.error().text);
  return std::move(*sorted);
}

void serveMetrics(const Settings& settings, const Readiness& readiness, std::vector<UniqueFd> passed) {
  if (!settings.metricsEndpoint) return;
  const net::ListenAddress& where = *settings.metricsEndpoint;
  web::MetricsEndpoint endpoint{.address = where.address,
                                .port = where.port,
                                .contentType = std::string(metrics::kContentType),
                                .body = &metrics::Scrape,
                                .notReady = [&readiness] { return readiness.NotReady(); },
                                .passed = std::move(passed)};
  if (auto opened = web::ServeMetrics(std::move(endpoint)); !opened) log::Fatal(opened.error().text);
}

teams::OutboxOptions outboxOptions(const Settings& settings) {
  teams::OutboxOptions options;
  options.folder = settings.noticeSpoolDir;
  options.schedule.first = settings.noticeRetryBase;
  options.tryTimeout = settings.noticeTryTimeout;
  options.limit = settings.noticeSpoolLimit;
  return options;
}

// The page is made after the outbox, which only reads it once its writer starts.
choices::ChoiceOutboxOptions choiceOptions(const Settings& settings, const std::shared_ptr<page::PageGuards>& guards,
                                           page::IndexHandler*& page) {
  choices::ChoiceOutboxOptions options;
  options.folder = settings.choiceSpoolDir;
  options.schedule.first = settings.choiceRetryBase;
  options.schedule.longest = settings.choiceRetryBase * (choices::kChoiceRetryLongest / choices::kChoiceRetryFirst);
  options.limit = settings.choiceSpoolLimit;
  options.admit = [guards] { return guards->allowance.Admit(); };
  options.noticeText = [&page](const salesforce::Account& account,
                               const std::string& previous) -> std::optional<teams::NoticeTexts> {
    if (!page) return std::nullopt;
    return page::NoticeText(*page->Current(), account, previous);
  };
  return options;
}

web::ServerOptions serverOptions(const Settings& settings, rlim_t descriptors) {
  web::ServerOptions options;
  options.port = settings.port;
  options.address = settings.listenAddress;
  options.readTimeout = settings.readTimeout;
  options.writeTimeout = settings.responseTimeout;
  options.trustedProxies = settings.reloadable.trustedProxies;
  options.maxConnections = settings.maxConnections
                               ? settings.maxConnections
                               : defaultMaxConnections(descriptors, settings.reloadable.pageLimits.maxFlows);
  options.connectionsPerClient = connectionsPerClient(settings.connectionsPerClient, options.maxConnections);
  options.headMemory = settings.headMemory;
  return options;
}

}  // namespace

int Run() {
  std::signal(SIGPIPE, SIG_IGN);
  // A reload asked for before the service serves changes nothing, and never ends the process.
  std::signal(SIGHUP, SIG_IGN);
  rlim_t descriptors = raiseDescriptorLimit();
  // Taken before any other thread starts, since taking them clears their variables.
  Result<std::vector<service_manager::PassedSocket>> passed = service_manager::TakeListeningSockets();

  const SettingsSources sources = SettingsSources::AtStart();
  std::optional<Configuration> config = startUp();
  if (!config) return 2;
  const Settings& settings = config->settings;
  // With sockets from systemd, PORT, LISTEN_ADDRESS and METRICS_ADDRESS's address are what its
  // socket units bound, and the service opens none of its own.
  web::PassedListeners listeners = passedListeners(std::move(passed), settings);
  std::optional<net::ListenAddress> served =
      listeners.http.empty() ? std::nullopt : web::ListeningAddress(listeners.http.front().Get());
  unsigned short port = served ? served->port : settings.port;
  // Recording starts before the sign-in, so that it counts too.
  if (settings.metricsEndpoint) metrics::Enable(Version(), Commit());

  // The one transport of the process, for Salesforce and Teams alike.
  const std::shared_ptr<outbound::Transport> transport = outbound::NewTransport();
  teams::Notifier notifier(settings.teamsURLNotif, settings.noticeFormat, transport, outboxOptions(settings),
                           settings.salesforceRecordURL);
  teams::Outbox& outbox = notifier.Spool();
  // Before the sign-in: a second process on the same spool stops here.
  outbox.Open();
  metrics::ShowNoticeSpool([&outbox] { return outbox.Reading(); });

  salesforce::LoginSettings login = loginSettings(settings);
  auto guards = std::make_shared<page::PageGuards>(settings.reloadable.pageLimits, login.Usage, page::Clock::now,
                                                   settings.instances);
  // With REDIS_URL the instances share their limits; the client connects from each I/O thread.
  std::optional<redis::Client> redis;
  if (settings.redis) {
    redis.emplace(redis::ClientOptions{.endpoint = *settings.redis, .timeout = settings.redisTimeout});
    guards->shared = std::make_shared<page::RedisLimits>(*redis, settings.redis->Shown(), settings.instances,
                                                         guards->allowance, login.Usage);
  }
  salesforce::SalesforceSession session(std::move(login), transport);
  warnOfInstancedURL(settings);
  // A refused sign-in ends the process; one that fails for a passing reason is tried again for
  // a while first.
  session.LoginRunner();

  // Paced by the page's allowance guard, and telling the staff with the page's current text.
  page::IndexHandler* page = nullptr;
  choices::ChoiceOutbox choices(choiceOptions(settings, guards, page), session, notifier);
  choices.Open();
  metrics::ShowChoiceOutbox([&choices] { return choices.Reading(); });

  log::Println("[INFO]", settings.appName, "started and listen on port", port, "...");
  page::IndexHandler handler(MakePageContext(settings.appName, settings.calendar, std::move(config->tpl),
                                             settings.reloadable, PageOwners{&session, &notifier, &choices, guards}));
  page = &handler;
  Readiness readiness(ServiceProbes(handler, session, outbox, choices));
  serveMetrics(settings, readiness, std::move(listeners.metrics));
  if (teams::RetiredConnector(settings.teamsURLNotif)) log::Warn("[WARN]", teams::kRetiredConnectorWarning);
  if (settings.signInMode == salesforce::SignInMode::Soap) log::Warn("[WARN]", SoapRetirementWarning());
  if (!settings.reloadable.linkSigner) log::Warn("[WARN]", page::kUnsignedLinksWarning);
  warnOfInstancedInstance(session);
  outbox.Start();
  choices.Start();

  web::ServerOptions options = serverOptions(settings, descriptors);
  // The sender stops between two tries; what is pending is sent after the next start. Flows
  // still waiting on a peer for an abandoned request are not waited for.
  options.onStopped = [&outbox, &choices] {
    choices.Stop();
    outbox.Stop();
    log::Println("[INFO] stopped");
    std::_Exit(0);
  };
  options.onStopping = [&readiness] { readiness.MarkStopping(); };
  options.onReload = [&sources, &handler] { return Reload(sources, handler); };
  if (Result<void> serving = web::Serve(options, handler, std::move(listeners.http)); !serving) {
    log::Fatal(serving.error().text);
  }
  return 0;
}

// The start-up steps without serving: the listeners are bound and released, the spool is
// tried but neither locked nor read (a service may be running on it), and nothing is posted
// to Teams unless asked.
int Check(bool notify) {
  std::optional<Configuration> config = startUp(true);
  if (!config) return 2;
  CheckLocalResources(config->settings);
  // libcurl and OpenSSL are set up before the session's sign-in thread starts, as in Run(): their
  // clean-up at exit then comes after that thread has ended and given back its OpenSSL state.
  const std::shared_ptr<outbound::Transport> transport = outbound::NewTransport();
  salesforce::SalesforceSession session(loginSettings(config->settings), transport);
  warnOfInstancedURL(config->settings);
  session.LoginRunner();
  if (config->settings.signInMode == salesforce::SignInMode::Soap) log::Warn("[WARN]", SoapRetirementWarning());
  if (!config->settings.reloadable.linkSigner) log::Warn("[WARN]", page::kUnsignedLinksWarning);
  warnOfInstancedInstance(session);
  std::string report = CheckTeams(config->settings, notify, *transport);
  report += "configuration OK\n";
  std::fputs(report.c_str(), stdout);
  return 0;
}

// What a reload would read, checked before it is asked for: the templates and every setting,
// taken as the start takes them, without a sign-in, the listeners, the spool or Teams. A
// failure ends the process with the start's own message.
int CheckOffline() {
  std::optional<Configuration> config = startUp(true);
  if (!config) return 2;
  if (!config->tpl.Has("base")) log::Fatal("[ERROR]", "the templates define no \"base\"");
  std::fputs("templates and settings OK\n", stdout);
  return 0;
}

}  // namespace pw::app
