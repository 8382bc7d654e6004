// Fuzzes whole HTTP requests against the real server and page, started once in this process
// on port 3000 with stand-ins for Salesforce and Teams: each input is sent as is on a fresh
// loopback connection, and the server must answer in HTTP, close in time, and still serve
// a plain "GET /" afterwards. A handler that throws (logged as an uncaught exception) counts as a crash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/fake_transport.hpp"
#include "page/index_handler.hpp"
#include "salesforce/session.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "template/template.hpp"
#include "web/server.hpp"

namespace {

constexpr unsigned short kPort = 3000;
constexpr std::string_view kTeamsURL = "https://teams.example/webhook/fuzz-secret";
// Long enough for the slowest page under ASan on a loaded machine; a server that keeps a
// half-closed connection open longer than this is stuck.
constexpr int kCloseSeconds = 10;

[[noreturn]] void fail(std::string_view why) {
  std::fprintf(stderr, "http_request_fuzz: %.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

// Salesforce and Teams as the service sees them: logins succeed; ids starting "000" are not
// found; ids starting "EXP" meet an ended session; other Accounts read and update. Keeps
// nothing, so that millions of requests cost no memory.
class StandIn final : public pw::outbound::Transport {
 public:
  StandIn()
      : login_(pw::fakes::ReadTestData("soap-login-success.xml")),
        notFound_(pw::fakes::ReadTestData("rest-error-not-found.json")),
        ended_(pw::fakes::ReadTestData("rest-error-invalid-session-id.json")) {
    if (login_.empty() || notFound_.empty() || ended_.empty()) fail("the test data is missing");
  }

  // Answers at once: the stand-in never waits.
  boost::asio::awaitable<pw::Result<pw::outbound::Reply>> SendAsync(
      const pw::outbound::OutgoingRequest& request) override {
    co_return answer(request);
  }

 private:
  pw::Result<pw::outbound::Reply> answer(const pw::outbound::OutgoingRequest& request) const {
    using Response = pw::outbound::Reply;
    if (request.url.starts_with(kTeamsURL)) return Response{200, "1", {}};
    if (request.url.find("/services/Soap/u/") != std::string::npos) return Response{200, login_, {}};
    std::string_view id = request.url;
    id.remove_prefix(id.rfind('/') + 1);
    if (id.starts_with("000")) return Response{404, notFound_, {}};
    if (id.starts_with("EXP")) return Response{401, ended_, {}};
    if (request.method == "PATCH") return Response{204, "", {}};
    boost::json::object account{{"attributes", {{"type", "Account"}, {"url", "/services/data/v51.0/sobjects/Account"}}},
                                {"Id", id},
                                {"Name", "Fuzz & <Co>"},
                                {"Server_Patch_Update_Preferences__c", "Mardi \xC3\xA0 partir de 04:00"}};
    return Response{200, boost::json::serialize(account), {}};
  }

  const std::string login_, notFound_, ended_;
};

// libFuzzer's time-out alarm can interrupt a connect that waits for its handshake (on a busy
// machine it does): the connection goes on being made, and is waited for here. True once it
// is made; false with errno set when it failed or the connect was not interrupted at all.
bool connectInterrupted(int fd) {
  if (errno != EINTR) return false;
  pollfd waiting{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, kCloseSeconds * 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) errno = ETIMEDOUT;
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  errno = error;
  return error == 0;
}

int connectLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && !connectInterrupted(fd)) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // Closed with a reset, not kept in TIME_WAIT: two connections a run, hundreds of runs a
  // second, would otherwise use up the local ports within a minute.
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  timeval timeout{kCloseSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool portTaken() {
  int fd = connectLoopback();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Sends `request`, closes our sending side, and reads until the server closes; false when it
// does not close within kCloseSeconds.
bool exchange(std::string_view request, std::string& reply) {
  int fd = connectLoopback();
  if (fd < 0) fail(std::string("the server no longer accepts connections: ") + std::strerror(errno));
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close before reading all; that is its right
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  bool closed = false;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's time-out alarm interrupts the wait
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  ::close(fd);
  return closed;
}

void startServer() {
  std::signal(SIGPIPE, SIG_IGN);
  pw::log::SetSinkForTesting([](std::string_view line) {
    if (line.find("uncaught exception") != std::string_view::npos) fail(line);
  });
  if (portTaken()) {
    std::fprintf(stderr, "http_request_fuzz: waiting for port %u to be free\n", kPort);
    while (portTaken()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Built once and never destroyed: the server's threads outlive every static destructor.
  std::shared_ptr<pw::outbound::Transport> transport = std::make_shared<StandIn>();
  auto parsed = pw::tmpl::TemplateSet::ParseGlob(std::string(PW_SOURCE_DIR) + "/templates/*.html");
  if (!parsed) fail(parsed.error().text);
  auto templates = std::make_shared<const pw::tmpl::TemplateSet>(std::move(*parsed));
  pw::salesforce::LoginSettings login{.URL = "https://login.salesforce.com",
                                      .ClientID = "fuzz",
                                      .APIVersion = "51.0",
                                      .User = "user@example.com",
                                      .Password = "password",
                                      .SecurityToken = "token"};
  auto* session = new pw::salesforce::SalesforceSession(
      login,
      [transport](
          const pw::salesforce::LoginSettings& s) -> boost::asio::awaitable<pw::Result<pw::salesforce::ClientPtr>> {
        auto client = std::make_shared<pw::salesforce_client::SalesforceClient>(
            pw::salesforce_client::NewSalesforceClient(s.URL, s.ClientID, s.APIVersion, transport));
        if (!co_await client->LoginWithPassword(s.User, s.Password, s.SecurityToken)) fail("the stand-in login failed");
        co_return pw::salesforce::ClientPtr(std::move(client));
      });
  session->LoginRunner();
  // The notices that fail go to a spool of the fuzzer's own.
  char spool[] = "/tmp/pw-fuzz-spool-XXXXXX";
  pw::teams::OutboxOptions outbox;
  outbox.folder = std::string(::mkdtemp(spool)) + "/spool";
  auto* notifier =
      new pw::teams::Notifier(std::string(kTeamsURL), pw::teams::NoticeFormat::Connector, transport, std::move(outbox));
  notifier->Spool().Open();
  pw::page::PageContext context;
  context.appName = "Fuzz | Patchs";
  context.tpl = templates;
  context.session = session;
  context.notifier = notifier;
  auto* handler = new pw::page::IndexHandler(std::move(context));
  auto* options = new pw::web::ServerOptions();
  options->port = kPort;
  // Each input arrives whole and then the sending side closes: waiting longer for more
  // bytes (a body cut short, say) only slows the fuzzing down.
  options->readTimeout = std::chrono::milliseconds(500);
  options->writeTimeout = std::chrono::milliseconds(2000);
  options->publicDir = std::string(PW_SOURCE_DIR) + "/public";
  std::thread([options, handler] {
    pw::Result<void> served = pw::web::Serve(*options, *handler);
    fail(served ? "the server stopped" : served.error().text);
  }).detach();
  for (int i = 0; !portTaken(); ++i) {
    if (i > 200) fail("the server did not start listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string reply;
  if (!exchange(std::string_view(reinterpret_cast<const char*>(data), size), reply)) {
    fail("the server kept a half-closed connection open");
  }
  if (!reply.empty() && !reply.starts_with("HTTP/1.1 ")) fail("a reply that is not HTTP/1.1: " + reply.substr(0, 80));

  std::string health;
  if (!exchange("GET / HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n", health) ||
      !health.starts_with("HTTP/1.1 200 ")) {
    fail("GET / no longer answers 200: " + health.substr(0, 80));
  }
  return 0;
}
