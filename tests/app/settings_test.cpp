#include "app/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace pw::app {
namespace {

using Variables = std::map<std::string, std::string>;

Lookup lookupIn(const Variables& variables) {
  return [&variables](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
}

Variables soapBase() {
  return {{"TEAMS_URL_NOTIF", "https://acme.webhook.office.com/webhookb2/x"},
          {"SALESFORCE_CLIENT_ID", "client"},
          {"SALESFORCE_USER", "user@example.com"},
          {"SALESFORCE_PWD", "pass-word-value"},
          {"SALESFORCE_SECURITY_TOKEN", "token-value"}};
}

const std::string kSecret(40, 's');

TEST(settings, each_setting_comes_in_the_type_it_is_used_as) {
  Variables v = soapBase();
  v["PORT"] = "8080";
  v["METRICS_ADDRESS"] = "[::1]:9464";
  v["NOTICE_RETRY_BASE_MS"] = "250";
  v["LINK_SECRET"] = kSecret + " " + std::string(32, 'o');
  v["TRUSTED_PROXIES"] = "10.0.0.0/8, ::1";
  v["PAGE_LIMIT"] = "0";
  v["BODY_MEMORY_LIMIT"] = "2";
  v["HEAD_MEMORY_LIMIT"] = "3";
  v["CONNECTIONS_PER_CLIENT"] = "10";
  v["PUBLIC_URL"] = "https://patch.example.com//";
  v["SCHEDULE_TIME_ZONE"] = "America/New_York";
  v["CALENDAR_EVENT_HOURS"] = "3";
  v["SALESFORCE_RECORD_URL"] = "https://acme.lightning.force.com/lightning/r/Account/{id}/view";
  Result<Settings> s = ParseSettings(lookupIn(v));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->signInMode, salesforce::SignInMode::Soap);
  EXPECT_EQ(s->port, 8080);
  ASSERT_TRUE(s->metricsEndpoint);
  EXPECT_EQ(s->metricsEndpoint->address, "::1");
  EXPECT_EQ(s->metricsEndpoint->port, 9464);
  EXPECT_EQ(s->noticeRetryBase, std::chrono::milliseconds(250));
  EXPECT_EQ(s->noticeFormat, teams::NoticeFormat::Connector);
  EXPECT_TRUE(s->autoChoseFormat);
  EXPECT_EQ(s->publicURL, "https://patch.example.com");
  ASSERT_TRUE(s->reloadable.linkSigner);
  EXPECT_TRUE(s->reloadable.linkSigner->Accepts("001000000000001", s->reloadable.linkSigner->Sign("001000000000001")));
  EXPECT_TRUE(s->reloadable.trustedProxies.Contains("10.1.2.3"));
  EXPECT_FALSE(s->reloadable.trustedProxies.Contains("192.0.2.1"));
  EXPECT_EQ(s->reloadable.pageLimits.pagesPerMinute, 0u);
  EXPECT_EQ(s->reloadable.pageLimits.bodyMemory, std::size_t{2} << 20);
  EXPECT_EQ(s->headMemory, std::size_t{3} << 20);
  EXPECT_EQ(s->connectionsPerClient, 10u);
  EXPECT_EQ(s->calendar.timeZone, "America/New_York");
  EXPECT_EQ(s->calendar.eventLength, std::chrono::hours(3));
  EXPECT_EQ(s->salesforceRecordURL, "https://acme.lightning.force.com/lightning/r/Account/{id}/view");
}

TEST(settings, auto_modes_follow_the_variables_present_and_an_explicit_value_wins) {
  Variables jwt = {{"TEAMS_URL_NOTIF", "https://a.environment.api.powerplatform.com/x"},
                   {"SALESFORCE_CLIENT_ID", "client"},
                   {"SALESFORCE_USER", "user@example.com"},
                   {"SALESFORCE_PRIVATE_KEY_FILE", "/k.pem"},
                   {"SALESFORCE_CLIENT_SECRET", "also-set"}};
  Result<Settings> s = ParseSettings(lookupIn(jwt));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->signInMode, salesforce::SignInMode::JWT);
  EXPECT_EQ(s->noticeFormat, teams::NoticeFormat::Workflows);

  jwt["SALESFORCE_AUTH"] = "client_credentials";
  jwt["SALESFORCE_URL"] = "https://acme.my.salesforce.com";
  jwt["TEAMS_NOTIF_FORMAT"] = "connector";
  s = ParseSettings(lookupIn(jwt));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->signInMode, salesforce::SignInMode::ClientCredentials);
  EXPECT_EQ(s->noticeFormat, teams::NoticeFormat::Connector);
  EXPECT_FALSE(s->autoChoseFormat);
}

TEST(settings, the_first_wrong_variable_is_the_error_and_its_value_never_shows) {
  struct Case {
    const char* name;
    const char* value;
    const char* said;
    bool named = false;  // the message names the wrong entry, which is no secret
  } cases[] = {
      {"SALESFORCE_AUTH", "oauth-secret-ish", "doit valoir 'auto', 'soap', 'client_credentials' ou 'jwt'"},
      {"SALESFORCE_PWD", "",
       "'SALESFORCE_PWD' n'est pas renseign\xC3\xA9"
       "e (SALESFORCE_AUTH vaut auto"},
      {"SALESFORCE_API_VERSION", "66.0", "au plus 64.0 avec le login SOAP"},
      {"TEAMS_NOTIF_FORMAT", "adaptive", "'TEAMS_NOTIF_FORMAT' doit valoir 'auto', 'connector' ou 'workflows'"},
      {"NOTICE_RETRY_BASE_MS", "40000", "'NOTICE_RETRY_BASE_MS' doit \xC3\xAAtre un nombre entier de 1 \xC3\xA0 30000"},
      {"PORT", "70000", "'PORT' doit \xC3\xAAtre un num\xC3\xA9ro de port"},
      {"METRICS_ADDRESS", "9465", "'METRICS_ADDRESS' doit \xC3\xAAtre de la forme adresse:port"},
      {"LINK_SECRET", "short-link-secret", "'LINK_SECRET' doit contenir un ou plusieurs secrets"},
      {"TRUSTED_PROXIES", "10.0.0.0/33", "'TRUSTED_PROXIES' doit lister", true},
      {"SALESFORCE_API_SHARE", "101", "'SALESFORCE_API_SHARE' doit \xC3\xAAtre un nombre entier de 1 \xC3\xA0 100"},
      {"HEAD_MEMORY_LIMIT", "0", "'HEAD_MEMORY_LIMIT' doit \xC3\xAAtre un nombre entier de 1 \xC3\xA0 65536"},
      {"SCHEDULE_TIME_ZONE", "Europe/Atlantis", "'SCHEDULE_TIME_ZONE' doit nommer un fuseau horaire IANA connu"},
      {"CALENDAR_EVENT_HOURS", "25", "'CALENDAR_EVENT_HOURS' doit \xC3\xAAtre un nombre entier de 1 \xC3\xA0 24"},
      // The staff would open it from the channel: plain http to another host is refused.
      {"SALESFORCE_RECORD_URL", "http://crm.example/{id}",
       "'SALESFORCE_RECORD_URL' doit \xC3\xAAtre une adresse https://"},
      {"REDIS_URL", "rediss://:hunter2-secret@redis:6379/0",
       "'REDIS_URL' doit \xC3\xAAtre de la forme redis://[utilisateur:mot_de_passe@]h\xC3\xB4te:port/base (elle "
       "does not begin with redis://)"},
      {"INSTANCES", "1001", "'INSTANCES' doit \xC3\xAAtre un nombre entier de 1 \xC3\xA0 1000"},
      {"REDIS_TIMEOUT_MS", "20000", "'REDIS_TIMEOUT_MS' doit \xC3\xAAtre un nombre entier de 1 \xC3\xA0 10000"},
  };
  for (const Case& c : cases) {
    Variables v = soapBase();
    v[c.name] = c.value;
    Result<Settings> s = ParseSettings(lookupIn(v));
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().text.find(c.said), std::string::npos) << s.error().text;
    EXPECT_TRUE(s.error().text.ends_with(", consultez le fichier 'env.example'")) << s.error().text;
    if (*c.value && !c.named) {
      EXPECT_EQ(s.error().text.find(c.value), std::string::npos) << s.error().text;
    }
  }
  Variables two = soapBase();
  two["PORT"] = "0";
  two["LINK_SECRET"] = "short";
  Result<Settings> s = ParseSettings(lookupIn(two));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("'PORT'"), std::string::npos) << s.error().text;
}

// The zone's name wherever the system keeps it; TZ comes first.
TEST(settings, the_system_zone_is_named_by_tz_first) {
  const char* before = std::getenv("TZ");
  const std::string kept = before ? before : "";
  for (auto [tz, zone] : {std::pair{":Europe/Paris", "Europe/Paris"}, std::pair{"Asia/Tokyo", "Asia/Tokyo"},
                          std::pair{"/usr/share/zoneinfo/America/New_York", "America/New_York"}}) {
    ::setenv("TZ", tz, 1);
    EXPECT_EQ(SystemTimeZone(), zone) << tz;
  }
  if (before) {
    ::setenv("TZ", kept.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

TEST(settings, a_reload_reads_its_part_alone) {
  Variables v = {{"LINK_SECRET", kSecret}, {"CONTENT_SECURITY_POLICY", "default-src 'self'"}, {"WRITE_LIMIT", "5"}};
  Result<Reloadable> r = ParseReloadable(lookupIn(v));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->linkSigner);
  EXPECT_EQ(r->contentSecurityPolicy, "default-src 'self'");
  EXPECT_EQ(r->pageLimits.writesPerHour, 5u);
  EXPECT_EQ(r->pageLimits.pagesPerMinute, page::PageLimits{}.pagesPerMinute);

  v["PAGE_LIMIT"] = "many";
  EXPECT_FALSE(ParseReloadable(lookupIn(v)));
}

// The packaged unit hands the secret over as a systemd credential, a file: its own placeholder,
// when the deployment has no secret, is a line feed alone.
TEST(settings, redis_comes_with_its_password_from_the_url_or_its_file) {
  char folder[] = "/tmp/pw-settings-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/redis-password";
  std::ofstream(path, std::ios::binary) << "from-the-File\n";
  auto parsed = [&](std::initializer_list<std::pair<const std::string, std::string>> extra) {
    Variables v = soapBase();
    for (const auto& [name, value] : extra) v[name] = value;
    return ParseSettings(lookupIn(v));
  };
  Result<Settings> none = parsed({});
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(none->redis);
  EXPECT_EQ(none->instances, 1u);
  EXPECT_EQ(none->redisTimeout, std::chrono::milliseconds(50));

  Result<Settings> own = parsed({{"REDIS_URL", "redis://pw:in-the-URL@10.0.0.5:6380/2"},
                                 {"REDIS_PASSWORD_FILE", path},
                                 {"INSTANCES", "3"},
                                 {"REDIS_TIMEOUT_MS", "20"}});
  ASSERT_TRUE(own) << own.error().text;
  ASSERT_TRUE(own->redis);
  EXPECT_EQ(own->redis->password, "in-the-URL");  // the URL's own wins
  EXPECT_EQ(own->redis->user, "pw");
  EXPECT_EQ(own->redis->Shown(), "10.0.0.5:6380/2");
  EXPECT_EQ(own->instances, 3u);
  EXPECT_EQ(own->redisTimeout, std::chrono::milliseconds(20));

  Result<Settings> file = parsed({{"REDIS_URL", "redis://10.0.0.5/0"}, {"REDIS_PASSWORD_FILE", path}});
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->redis->password, "from-the-File");  // without its line end

  Result<Settings> userAlone = parsed({{"REDIS_URL", "redis://pw@10.0.0.5/0"}});
  ASSERT_FALSE(userAlone);
  EXPECT_NE(userAlone.error().text.find("'REDIS_URL' doit porter le mot de passe de son utilisateur"),
            std::string::npos)
      << userAlone.error().text;
  Result<Settings> userAndFile = parsed({{"REDIS_URL", "redis://pw@10.0.0.5/0"}, {"REDIS_PASSWORD_FILE", path}});
  ASSERT_TRUE(userAndFile) << userAndFile.error().text;
  EXPECT_EQ(userAndFile->redis->user, "pw");
  EXPECT_EQ(userAndFile->redis->password, "from-the-File");

  Result<Settings> missing = parsed({{"REDIS_URL", "redis://10.0.0.5/0"}, {"REDIS_PASSWORD_FILE", path + ".gone"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("'REDIS_PASSWORD_FILE' doit nommer un fichier lisible"), std::string::npos)
      << missing.error().text;
  std::filesystem::remove_all(folder);
}

TEST(settings, link_secret_file_gives_the_secrets_unless_link_secret_is_set) {
  char folder[] = "/tmp/pw-settings-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/link-secret";
  const std::string other(32, 'o');
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  auto signerFrom = [&](const Variables& v) {
    Result<Reloadable> r = ParseReloadable(lookupIn(v));
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->linkSigner : nullptr;
  };
  const std::string id = "001000000000001";
  const std::string signedWithSecret = page::LinkSigner::FromSetting(kSecret)->Sign(id);
  const std::string signedWithOther = page::LinkSigner::FromSetting(other)->Sign(id);

  write(kSecret + "\n" + other + "\r\n");  // one secret a line, the first making the links
  auto signer = signerFrom({{"LINK_SECRET_FILE", path}});
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->Sign(id), signedWithSecret);
  EXPECT_TRUE(signer->Accepts(id, signedWithOther));

  signer = signerFrom({{"LINK_SECRET_FILE", path}, {"LINK_SECRET", other}});  // the variable wins
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->Sign(id), signedWithOther);
  EXPECT_FALSE(signer->Accepts(id, signedWithSecret));

  for (const char* blank : {"\n", "", " \t\n\n"}) {
    write(blank);
    EXPECT_FALSE(signerFrom({{"LINK_SECRET_FILE", path}})) << "links are not signed";
  }

  struct Case {
    const char* what;
    std::string file;  // none: the file does not exist
    std::string said;
  } cases[] = {
      {"a secret too short", "short-secret\n" + kSecret,
       "'LINK_SECRET_FILE' doit nommer un fichier qui contient un ou plusieurs secrets d'au moins 32 octets"},
      {"no file",
       {},
       "'LINK_SECRET_FILE' doit nommer un fichier lisible (open " + path + ": No such file or directory)"},
  };
  for (const Case& c : cases) {
    std::remove(path.c_str());
    if (!c.file.empty()) write(c.file);
    Result<Reloadable> r = ParseReloadable(lookupIn({{"LINK_SECRET_FILE", path}}));
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().text.find(c.said), std::string::npos) << r.error().text;
    EXPECT_TRUE(r.error().text.ends_with(", consultez le fichier 'env.example'")) << r.error().text;
    EXPECT_EQ(r.error().text.find("short-secret"), std::string::npos) << r.error().text;
  }
  std::remove(path.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace pw::app
