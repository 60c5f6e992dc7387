#include <tavix/controller/Settings.h>

#include <tests/support/ScopedControllerConfig.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace tavix::controller {
namespace {

TEST(SettingsTest, ReadsEveryKeySkippingCommentsAndBlankLines)
{
    boost::system::error_code ec;
    Settings const s = Settings::parse("# provisioning\n"
                                       "\n"
                                       "  locator_url = https://locator.example/v1?a=b  \n"
                                       "auth_url=https://auth.example/token\n"
                                       "\tclient_cert_file = /etc/tavix/client.pem\r\n"
                                       "ca_file = /etc/tavix/ca.pem\n"
                                       "   # indented comment\n"
                                       "disable_tls = Yes\n"
                                       "common_name = device 42\n"
                                       "proxy = http://user:secret@proxy.example:3128\n"
                                       "no_proxy = localhost, .example\n",
                                       ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(s.locatorUrl, "https://locator.example/v1?a=b"); // split at the first '='
    EXPECT_EQ(s.authUrl, "https://auth.example/token");
    EXPECT_EQ(s.clientCertFile, "/etc/tavix/client.pem");
    EXPECT_EQ(s.caFile, "/etc/tavix/ca.pem");
    EXPECT_TRUE(s.disableTls);
    EXPECT_EQ(s.commonName, "device 42");
    EXPECT_EQ(s.proxy, "http://user:secret@proxy.example:3128");
    EXPECT_EQ(s.noProxy, "localhost, .example");
    // Absent and empty differ: an empty proxy line still overrides the environment.
    EXPECT_EQ(Settings::parse("proxy =\n", ec).proxy, "");
    EXPECT_EQ(Settings::parse("", ec).proxy, std::nullopt);
}

TEST(SettingsTest, ReadsTheQueueKeysWithTheirUnits)
{
    boost::system::error_code ec;
    Settings const s = Settings::parse("queue_spool = /var/spool/q\nqueue_concurrency = 4\nqueue_rate = 2M\n"
                                       "queue_quota_bytes = 1g\nqueue_quota_entries = 500\nqueue_backoff_base = 30\n"
                                       "queue_backoff_cap = 3600\nqueue_retention = 0\nqueue_when_full = drop_oldest\n",
                                       ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(s.queueSpool, "/var/spool/q");
    EXPECT_EQ(s.queueConcurrency, 4u);
    EXPECT_EQ(s.queueRate, 2u << 20);
    EXPECT_EQ(s.queueQuotaBytes, std::uint64_t(1) << 30);
    EXPECT_EQ(s.queueQuotaEntries, 500u);
    EXPECT_EQ(s.queueRetention, 0u);
    EXPECT_EQ(s.queueDropOldest, true);
    EXPECT_EQ(Settings::parse("", ec).queueRate, std::nullopt) << "absent: the queue's own default";
    for (char const* bad :
         {"queue_concurrency = 0\n", "queue_concurrency = 65\n", "queue_rate = 2X\n", "queue_rate = -1\n",
          "queue_rate = M\n", "queue_when_full = sometimes\n", "queue_backoff_cap = 9999999999999999\n"}) {
        Settings::parse(bad, ec);
        EXPECT_EQ(ec, SettingsError::badValue) << bad;
    }
}

TEST(SettingsTest, ABadLineIsAnErrorThatSaysWhere)
{
    struct Case {
        std::string text;
        SettingsError error;
        std::string where;
    };
    for (Case const& c : {Case{"ca_file = a\nnot a setting\n", SettingsError::malformedLine, "2: "},
                          Case{"\ncolour = blue\n", SettingsError::unknownKey, "2: unknown key 'colour'"},
                          Case{"disable_tls = maybe\n", SettingsError::badValue, "1: "},
                          Case{"proxy = socks5://user:secret@proxy.example\n", SettingsError::badValue,
                               "1: proxy must be http://[user:password@]host[:port]"}}) {
        boost::system::error_code ec;
        std::string detail;
        Settings const s = Settings::parse(c.text, ec, &detail);
        EXPECT_EQ(ec, c.error) << c.text;
        EXPECT_EQ(detail.rfind(c.where, 0), 0u) << detail;
        EXPECT_EQ(detail.find("secret"), std::string::npos) << "a proxy password is never repeated";
        EXPECT_EQ(s.caFile, "") << "nothing half-read is returned";
    }
}

TEST(SettingsTest, LoadReadsTheFileNamedByTheEnvironment)
{
    test::ScopedControllerConfig config("ca_file = /x/ca.pem\ndisable_tls = false\n");
    boost::system::error_code ec;
    EXPECT_EQ(Settings::path(), config.path());
    EXPECT_EQ(Settings::load(ec).caFile, "/x/ca.pem");
    EXPECT_FALSE(ec);

    // Rewritten behind the process's back: not looked at on every use, but within a second.
    std::ofstream(config.path() + ".next") << "ca_file = /y/ca.pem\n";
    boost::filesystem::rename(config.path() + ".next", config.path());
    EXPECT_EQ(Settings::load(ec).caFile, "/x/ca.pem");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(Settings::load(ec).caFile, "/y/ca.pem");

    std::string detail;
    config.write("disable_tls = 2\n");
    Settings::load(ec, &detail);
    EXPECT_EQ(ec, SettingsError::badValue);
    EXPECT_EQ(detail.rfind(config.path() + ":1: ", 0), 0u) << detail;
}

// A missing file means nothing is configured; one that cannot be read is an error naming path and reason.
TEST(SettingsTest, AMissingFileIsEmptyAndAnUnreadableOneAnError)
{
    test::ScopedControllerConfig config("ca_file = /x/ca.pem\n");
    std::string const fifo = config.path() + ".fifo";
    // A FIFO without a writer reads as empty rather than blocking the caller.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::pair<std::string, int>> cases = {
        {config.path() + ".absent", 0},
        {fifo, 0},
        {boost::filesystem::path(config.path()).parent_path().string(), EISDIR},
        {config.path() + "/below", ENOTDIR},
    };
    // Root reads every file whatever its mode.
    if (::geteuid() != 0) cases.emplace_back(config.path(), EACCES);
    ::chmod(config.path().c_str(), 0);
    for (auto const& [path, reason] : cases) {
        ::setenv("TAVIX_CONTROLLER_CONFIG", path.c_str(), 1);
        boost::system::error_code ec = make_error_code(SettingsError::unreadable);
        std::string detail;
        Settings const s = Settings::load(ec, &detail);
        if (reason) {
            EXPECT_EQ(ec, SettingsError::unreadable) << path;
            EXPECT_EQ(detail,
                      path + ": " + boost::system::error_code(reason, boost::system::system_category()).message());
        } else {
            EXPECT_FALSE(ec) << path;
        }
        EXPECT_EQ(s.caFile, "") << path;
        EXPECT_FALSE(s.disableTls) << path;
    }
    ::unlink(fifo.c_str());
}

// What a program sets in-process lies over the file, which is still followed as it changes.
TEST(SettingsTest, ValuesSetInProcessLieOverTheFile)
{
    test::ScopedControllerConfig config("locator_url = https://file.example/\nca_file = /x/ca.pem\n");
    ASSERT_FALSE(Settings::set("locator_url", "https://set.example/"));
    ASSERT_FALSE(Settings::set("proxy", ""));
    boost::system::error_code ec;
    Settings s = Settings::load(ec);
    EXPECT_EQ(s.locatorUrl, "https://set.example/");
    EXPECT_EQ(s.proxy, "") << "an empty proxy still means direct";
    EXPECT_EQ(s.caFile, "/x/ca.pem");

    config.write("locator_url = https://file.example/\nca_file = /y/ca.pem\n");
    EXPECT_EQ(Settings::current().caFile, "/y/ca.pem");

    // A bad key or value is refused and leaves what was set.
    EXPECT_EQ(Settings::set("colour", "blue"), SettingsError::unknownKey);
    EXPECT_EQ(Settings::set("connection_reuse", "maybe"), SettingsError::badValue);
    EXPECT_EQ(Settings::set("proxy", "socks5://proxy.example"), SettingsError::badValue);
    EXPECT_EQ(Settings::current().locatorUrl, "https://set.example/");
    EXPECT_TRUE(Settings::current().connectionReuse);

    Settings::clearSet();
    EXPECT_EQ(Settings::current().locatorUrl, "https://file.example/");
    EXPECT_EQ(Settings::current().proxy, std::nullopt);
}

TEST(SettingsTest, AFileNamedInProcessWinsOverTheEnvironment)
{
    test::ScopedControllerConfig fromEnvironment("ca_file = /env/ca.pem\n");
    test::ScopedControllerConfig named("ca_file = /named/ca.pem\n");
    ::setenv("TAVIX_CONTROLLER_CONFIG", fromEnvironment.path().c_str(), 1);
    Settings::useFile(named.path());
    EXPECT_EQ(Settings::path(), named.path());
    EXPECT_EQ(Settings::current().caFile, "/named/ca.pem");
    Settings::useFile("");
    EXPECT_EQ(Settings::current().caFile, "/env/ca.pem");
}

} // namespace
} // namespace tavix::controller
