#include "app/check_steps.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "support/durable_file.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/unique_fd.hpp"
#include "support/url_text.hpp"
#include "teams/notice.hpp"
#include "teams/webhook_kind.hpp"
#include "web/listener.hpp"

namespace pw::app {
namespace {

std::string systemError(int error) { return std::strerror(error); }

}  // namespace

Result<void> ProbeSpool(const std::string& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    if (errno != ENOENT) return Error{systemError(errno)};
    // The service makes the folder itself; nothing is made here, so that a check run as
    // another user leaves no folder that the service could not use.
    std::string::size_type slash = folder.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return Error{"the folder does not exist and cannot be made in \"" + parent + "\": " + systemError(errno)};
    }
    return {};
  }
  if (!S_ISDIR(status.st_mode)) return Error{"not a folder"};
  if (auto own = files::CheckOwnFolder(folder); !own) return Error{"it " + own.error().text};
  std::string probe = folder + "/.tmp-check-XXXXXX";  // the name of a write cut short, removed at start
  UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
  if (!fd) return Error{"a file cannot be made in it: " + systemError(errno)};
  ::unlink(probe.c_str());
  return {};
}

Result<void> ProbeKeyFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error{systemError(errno)};
  char byte = 0;
  if (::read(fd.Get(), &byte, 1) < 0) return Error{systemError(errno)};
  return {};
}

bool IsInstancedURL(std::string_view url) {
  std::optional<std::string> host = url::Host(url);
  if (!host) return false;
  std::string_view name = *host;
  constexpr std::string_view kDomain = ".salesforce.com";
  if (!name.ends_with(kDomain)) return false;
  name.remove_suffix(kDomain.size());
  if (name.ends_with("-s")) name.remove_suffix(2);  // the secure variant, na12-s
  std::size_t letters = 0;
  while (letters < name.size() && name[letters] >= 'a' && name[letters] <= 'z') ++letters;
  std::string_view digits = name.substr(letters);
  return letters >= 2 && letters <= 4 && !digits.empty() &&
         digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::string> InstancedURLWarning(std::string_view what, std::string_view url) {
  if (!IsInstancedURL(url)) return std::nullopt;
  return std::string(what) + " " + std::string(url) +
         " is an instanced URL: Salesforce enforces My Domain URLs in API traffic from January 2027 "
         "(release update \"Update Instanced URLs in API Traffic\") and then refuses it; use the org's My Domain "
         "URL, https://MYDOMAIN.my.salesforce.com (Setup > My Domain)";
}

std::string RunningUser() {
  uid_t uid = ::geteuid();
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  std::string name = ::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found
                         ? std::string(found->pw_name)
                         : std::string("?");
  return name + " (uid " + std::to_string(uid) + ")";
}

void CheckLocalResources(const Settings& settings) {
  // Socket units hold the ports even while the service is stopped: binding them here would
  // fail for no fault. Set by systemd, or by hand for a check beside running socket units.
  if (std::getenv("LISTEN_FDS") != nullptr) {
    log::Println(
        "[INFO] the listening sockets come from systemd: PORT, LISTEN_ADDRESS and METRICS_ADDRESS are not "
        "bound by the check");
  } else {
    if (auto bound = web::ProbeListener(settings.listenAddress, settings.port); !bound) {
      log::Fatal(bound.error().text);
    }
    if (const auto& where = settings.metricsEndpoint) {
      if (auto bound = web::ProbeListener(where->address, where->port); !bound) log::Fatal(bound.error().text);
    }
  }
  if (auto writable = ProbeSpool(settings.noticeSpoolDir); !writable) {
    log::Fatal("Teams notice spool \"" + settings.noticeSpoolDir + "\" cannot be used by user " + RunningUser() + ": " +
               writable.error().text);
  }
  if (auto writable = ProbeSpool(settings.choiceSpoolDir); !writable) {
    log::Fatal("choice outbox \"" + settings.choiceSpoolDir + "\" cannot be used by user " + RunningUser() + ": " +
               writable.error().text);
  }
  if (settings.sfPrivateKeyFile.empty()) return;
  if (auto readable = ProbeKeyFile(settings.sfPrivateKeyFile); !readable) {
    log::Fatal("SALESFORCE_PRIVATE_KEY_FILE \"" + settings.sfPrivateKeyFile + "\" cannot be read by user " +
               RunningUser() + ": " + readable.error().text);
  }
}

std::string CheckTeams(const Settings& settings, bool notify, outbound::Transport& transport) {
  const teams::NoticeFormat format = settings.noticeFormat;
  std::string name = format == teams::NoticeFormat::Workflows ? "workflows" : "connector";
  std::string report = "Teams notice format: " + name;
  if (settings.autoChoseFormat) {
    report += " (auto: TEAMS_URL_NOTIF is on " + url::Host(settings.teamsURLNotif).value_or("no host") + ")\n";
  } else {
    report += " (TEAMS_NOTIF_FORMAT)\n";
  }
  if (teams::RetiredConnector(settings.teamsURLNotif)) log::Warn("[WARN]", teams::kRetiredConnectorWarning);
  if (!notify) return report;
  teams::TeamsMessage notice{settings.appName + " : notification de test",
                             "Envoy\xC3\xA9"
                             "e par \"patchwindow check --notify\" : ce canal re\xC3\xA7oit les "
                             "notifications du service."};
  // The command's own small loop, run until the one try has ended. The try reads its
  // arguments when the loop runs: they are kept here until then.
  const std::string body = notice.Encode(format);
  const teams::Webhook webhook(settings.teamsURLNotif);
  boost::asio::io_context loop(1);
  std::future<teams::TryResult> posted = boost::asio::co_spawn(
      loop, teams::PostNotice(webhook, body, format, transport, std::nullopt, teams::FailureLog::All),
      boost::asio::use_future);
  loop.run();
  teams::TryResult sent = posted.get();
  if (sent.outcome != teams::TryOutcome::Delivered) {
    log::Fatal("[ERROR]", "The Teams test notice was not delivered:", sent.reason);
  }
  report += "Teams test notice delivered: HTTP " + std::to_string(sent.status);
  report += format == teams::NoticeFormat::Connector ? " \"1\"\n" : "\n";
  return report;
}

}  // namespace pw::app
