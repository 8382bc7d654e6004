#include "app/commands.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/build_info.hpp"
#include "app/link_command.hpp"
#include "app/run.hpp"

namespace pw::app {
namespace {

using Arguments = std::span<char* const>;  // what follows the command's name

int version(Arguments);
int help(Arguments);

int service(Arguments) { return Run(); }
int check(Arguments options) {
  if (!options.empty() && std::string_view(options[0]) == "--offline") return CheckOffline();
  return Check(!options.empty());  // "--notify"
}
int link(Arguments ids) {
  return RunLink(std::vector<std::string>(ids.begin(), ids.end()), std::cin, std::cout, std::cerr);
}

struct Command {
  std::string_view name;  // empty: the binary run without arguments
  std::string_view meaning;
  int (*run)(Arguments);
  bool takesArguments = false;
  struct Option {
    std::string_view name;
    std::string_view meaning;
  };
  // The options that a command without arguments takes, one at a time.
  std::array<Option, 2> options{};
};

constexpr Command kCommands[] = {
    {"", "run the service", service},
    {"check",
     "run the start-up steps and a Salesforce sign-in, bind and release the port and the\n"
     "                  metrics address, try the spool folder and the key file as this user, name the\n"
     "                  Teams notice format, then write \"configuration OK\" (with the service stopped)",
     check,
     false,
     {{{"--notify", "check, and first post one test notice to the Teams channel and show the reply"},
       {"--offline",
        "check the templates and the settings alone, as a reload reads them, and\n"
        "                  write \"templates and settings OK\" (no sign-in, listener or Teams: what\n"
        "                  `systemctl reload` runs first)"}}}},
    {"link", "print \"ID<TAB>URL\", the signed link, for each id given or read one per line", link, true},
    {"--version", "print the version and the commit the binary was built from", version},
    {"--help", "print this help", help},
};

// The variables, in the order of env.example.
constexpr std::string_view kVariables[][2] = {
    {"APP_NAME", "the name on the page and in the start-up line (default \"Halmerine | Patchs\")"},
    {"SALESFORCE_URL",
     "the Salesforce login endpoint (default https://login.salesforce.com; for client_credentials\n"
     "                               the org's My Domain, https://MYDOMAIN.my.salesforce.com)"},
    {"SALESFORCE_AUTH",
     "how to sign in to Salesforce: auto (default: jwt when SALESFORCE_PRIVATE_KEY_FILE is set,\n"
     "                               else client_credentials when SALESFORCE_CLIENT_SECRET is, else soap),\n"
     "                               client_credentials, jwt or soap (retired by Salesforce in Summer '27;\n"
     "                               API 64.0 at most)"},
    {"SALESFORCE_API_VERSION", "the Salesforce API version (default 51.0)"},
    {"TEAMS_URL_NOTIF", "the Teams webhook that receives a notice for each change (required)"},
    {"TEAMS_NOTIF_FORMAT",
     "the kind of Teams webhook: auto (default: workflows for a host under powerplatform.com,\n"
     "                               powerautomate.com or logic.azure.com, else connector), connector or workflows"},
    {"SALESFORCE_RECORD_URL",
     "the Workflows card's button to the account, {id} for its id (default: the Lightning page of\n"
     "                               a https://MYDOMAIN.my.salesforce.com instance, else no button)"},
    {"SALESFORCE_CLIENT_ID", "the app's consumer key, presented to Salesforce at sign-in (required)"},
    {"SALESFORCE_CLIENT_SECRET", "client_credentials: the app's consumer secret (required in that mode)"},
    {"SALESFORCE_USER", "soap and jwt: the Salesforce integration user (required in those modes)"},
    {"SALESFORCE_PRIVATE_KEY_FILE", "jwt: the PEM RSA private key that signs the assertion (required in that mode)"},
    {"SALESFORCE_JWT_AUDIENCE", "jwt: the assertion's audience (default https://login.salesforce.com)"},
    {"SALESFORCE_PWD", "soap: that user's password (required in that mode)"},
    {"SALESFORCE_SECURITY_TOKEN", "soap: that user's security token (required in that mode)"},
    {"NOTICE_SPOOL_DIR", "the folder of Teams notices waiting for another try (default spool)"},
    {"NOTICE_SPOOL_LIMIT", "the most Teams notices the spool holds (default 10000)"},
    {"CHOICE_SPOOL_DIR", "the folder of customers' choices that Salesforce could not take yet (default choices)"},
    {"CHOICE_SPOOL_LIMIT", "the most accounts with a choice waiting for Salesforce (default 10000)"},
    {"PORT", "the TCP port to listen on (default 3000)"},
    {"LISTEN_ADDRESS", "the IPv4 or IPv6 address to listen on (default every interface)"},
    {"METRICS_ADDRESS", "address:port of the Prometheus metrics listener, e.g. 127.0.0.1:9464 (default none)"},
    {"MAX_CONNECTIONS", "customer connections open at once (default: the descriptor limit less a reserve)"},
    {"CONNECTIONS_PER_CLIENT",
     "customer connections one client holds at once (default MAX_CONNECTIONS/16, at least 64)"},
    {"HEAD_MEMORY_LIMIT", "MiB that request heads being read may take together (default 32)"},
    {"LINK_SECRET", "secrets of signed links, at least 32 bytes each, space-separated (default none)"},
    {"LINK_SECRET_FILE",
     "a file that holds those secrets, read when LINK_SECRET is unset; blanks alone leave links\n"
     "                               unsigned (the packaged unit: its credential, %d/link-secret)"},
    {"PUBLIC_URL", "the service's address as customers reach it, for `link` (e.g. https://patch.example.com)"},
    {"SCHEDULE_TIME_ZONE", "the IANA zone of the schedules' hours, shown on the page (default: the system's)"},
    {"CALENDAR_EVENT_HOURS", "the length of the window in a customer's calendar, 1 to 24 hours (default 2)"},
    {"FAILED_LOOKUP_LIMIT", "failed lookups a minute per client address (default 10; 0: no limit)"},
    {"SHARED_FAILED_LOOKUP_LIMIT", "failed lookups a minute of all clients together (default 120; 0: no limit)"},
    {"PAGE_LIMIT", "account-link pages a minute per client, in bursts of half (default 60; 0: no limit)"},
    {"ACCOUNT_READ_LIMIT", "lookups a minute per account, in bursts of at most 10 (default 30; 0: no limit)"},
    {"WRITE_LIMIT", "writes an hour per account, in bursts of at most 3 (default 10; 0: no limit)"},
    {"SALESFORCE_API_SHARE", "percent of the org's daily API allowance that pages may use (default 50)"},
    {"SALESFORCE_CALLS_PER_MINUTE", "Salesforce calls a minute of all pages together (default 1200; 0: no limit)"},
    {"BODY_MEMORY_LIMIT", "MiB that request bodies held at once may take (default 64)"},
    {"BODY_MEMORY_PER_CLIENT", "MiB of that one client's bodies may take (default: an eighth)"},
    {"REDIS_URL", "redis://[user:password@]host:port/db through which instances share their limits (default none)"},
    {"REDIS_PASSWORD_FILE", "a file that holds Redis's password, read when REDIS_URL carries none"},
    {"REDIS_TIMEOUT_MS", "the longest a request waits on Redis before deciding alone (default 50)"},
    {"INSTANCES", "how many instances serve the same customers; each keeps 1/INSTANCES without Redis (default 1)"},
    {"TRUSTED_PROXIES", "reverse proxies whose X-Forwarded-For names the client (default none)"},
    {"CONTENT_SECURITY_POLICY", "the page's Content-Security-Policy, to replace the built-in one"},
    {"TEMPLATES_OVERRIDE_DIR",
     "a folder of the operator's templates: a *.html there replaces the shipped one of the same\n"
     "                               name (default none; the packaged unit: /etc/patchwindow/templates)"},
    {"ENV_FILE",
     "the file that filled the environment, read again with .env on SIGHUP, which reloads the\n"
     "                               templates, LINK_SECRET, TRUSTED_PROXIES, CONTENT_SECURITY_POLICY and the limits"},
};

int version(Arguments) {
  std::string text = "patchwindow " + std::string(Version());
  if (!Commit().empty()) text += " (commit " + std::string(Commit()) + ")";
  std::puts(text.c_str());
  return 0;
}

std::string usage() {
  std::string text = "Usage: patchwindow [command]\n\nCommands:\n";
  for (const Command& command : kCommands) {
    std::string name = command.name.empty() ? "(none)" : std::string(command.name);
    name.resize(16, ' ');
    text += "  " + name + std::string(command.meaning) + "\n";
    for (const Command::Option& option : command.options) {
      if (option.name.empty()) continue;
      name = std::string(command.name) + " " + std::string(option.name);
      name.resize(std::max<std::size_t>(16, name.size() + 2), ' ');  // two blanks at least end a name
      text += "  " + name + std::string(option.meaning) + "\n";
    }
  }
  text +=
      "\nThe service reads templates/*.html and public/ from the working directory, and its settings\n"
      "from the environment, completed by the file .env there:\n";
  for (const auto& [name, meaning] : kVariables) {
    std::string padded(name);
    padded.resize(29, ' ');
    text += "  " + padded + std::string(meaning) + "\n";
  }
  return text;
}

int help(Arguments) {
  std::fputs(usage().c_str(), stdout);
  return 0;
}

}  // namespace

int RunCommand(int argc, char** argv) {
  std::string_view name = argc > 1 ? argv[1] : "";
  Arguments rest = argc > 2 ? Arguments(argv + 2, argv + argc) : Arguments();
  std::string text;
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    if (rest.empty() || command.takesArguments) return command.run(rest);
    std::string others;
    for (const Command::Option& option : command.options) {
      if (option.name.empty()) continue;
      if (rest.size() == 1 && rest[0] == option.name) return command.run(rest);
      others += (others.empty() ? "" : " or ") + std::string(option.name);
    }
    text = "patchwindow: '" + std::string(name) + "' takes no arguments";
    if (!others.empty()) text += " other than " + others;
    text += "\n\n";
  }
  if (text.empty()) text = "patchwindow: unknown command '" + std::string(name) + "'\n\n";
  text += usage();
  std::fputs(text.c_str(), stderr);
  return 2;
}

}  // namespace pw::app
