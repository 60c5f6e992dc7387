#include <tavix/net/http/ProxyChoice.h>

#include <restclient/account/AccountClient.h>
#include <tavix/net/http/HttpClient.h>
#include <tests/support/ForwardProxy.h>
#include <tests/support/Loopback.h>
#include <tests/workers/UploaderFixture.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include <cctype>
#include <cstdlib>
#include <iterator>
#include <map>

namespace tavix::test {
namespace {

using boost::system::error_code;
using net::http::Proxy;
using net::http::ProxyError;
using namespace std::chrono_literals;

// The proxy variables as given, every other one unset (the machine's own may be set), for the
// life of the object; then all as they were.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(std::map<std::string, std::string> const& set = {})
    {
        for (char const* name : kNames) {
            if (char const* value = std::getenv(name)) m_saved[name] = value;
            ::unsetenv(name);
        }
        for (auto const& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ProxyEnvironment()
    {
        for (char const* name : kNames) ::unsetenv(name);
        for (auto const& [name, value] : m_saved) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    static constexpr char const* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::map<std::string, std::string> m_saved;
};

error_code refusal(unsigned status) { return {int(status), net::http::proxy_category()}; }

TEST(ProxyChoice, NoProxyMatchesNamesDomainsAndNetworksLikeLibcurl)
{
    struct Case {
        char const* host;
        char const* noProxy;
        bool direct;
    };
    for (Case const& c : {
             Case{"example.com", "*", true},
             Case{"example.com", "", false},
             Case{"example.com", "example.com", true},
             Case{"www.example.com", "example.com", true},
             Case{"www.example.com", ".example.com", true},
             Case{"example.com", ".example.com", true},
             Case{"nonexample.com", "example.com", false},
             Case{"example.com", "www.example.com", false},
             Case{"EXAMPLE.com.", "example.COM.", true},
             Case{"example.com", "other.org, example.com", true},
             Case{"example.com", "other.org\texample.com", true},
             Case{"example.com", "other.org,,*", false}, // "*" only when it stands alone
             Case{"10.1.2.3", "10.0.0.0/8", true},
             Case{"11.1.2.3", "10.0.0.0/8", false},
             Case{"10.1.2.3", "10.1.2.4", false},
             Case{"127.0.0.1", "localhost", false},
             Case{"localhost", "127.0.0.1", false},
             Case{"fd00::5", "fd00::/8", true},
             Case{"fe80::5", "fd00::/8", false},
             Case{"::1", "127.0.0.1, ::1", true},
         }) {
        EXPECT_EQ(net::http::bypassesProxy(c.host, c.noProxy), c.direct) << c.host << " under '" << c.noProxy << "'";
    }
}

TEST(ProxyChoice, ReadsTheProxyAddressCredentialsDecodedAndKeptOutOfItsNames)
{
    struct Case {
        char const* text;
        char const* address; // nullptr: refused
        char const* authorization;
        char const* route;
    };
    for (Case const& c : {
             Case{"http://proxy.example:3128", "http://proxy.example:3128", "", "http://proxy.example:3128"},
             Case{"proxy.example:8080/", "http://proxy.example:8080", "", "http://proxy.example:8080"},
             Case{"http://proxy.example", "http://proxy.example:1080", "", "http://proxy.example:1080"},
             Case{"http://user:secret@proxy.example:3128", "http://proxy.example:3128",
                  "Basic dXNlcjpzZWNyZXQ=", "http://user@proxy.example:3128"},
             Case{"http://us%20er:p%3As@[fd00::1]:3128", "http://[fd00::1]:3128", "Basic dXMgZXI6cDpz",
                  "http://us er@[fd00::1]:3128"},
             Case{"https://proxy.example:443", nullptr, "", ""},
             Case{"socks5://proxy.example:1080", nullptr, "", ""},
             Case{"http://proxy.example:port", nullptr, "", ""},
             Case{"http://", nullptr, "", ""},
         }) {
        error_code ec;
        std::optional<Proxy> const proxy = Proxy::parse(c.text, ec);
        if (!c.address) {
            EXPECT_FALSE(proxy) << c.text;
            EXPECT_EQ(ec, ProxyError::badAddress) << c.text;
            continue;
        }
        ASSERT_TRUE(proxy) << c.text << ": " << ec.message();
        EXPECT_EQ(proxy->address(), c.address);
        EXPECT_EQ(proxy->authorization(), c.authorization) << c.text;
        EXPECT_EQ(proxy->route(), c.route);
    }
}

TEST(ProxyChoice, TheSettingsDecideWhenTheyNameAProxyElseTheEnvironment)
{
    struct Case {
        char const* name;
        std::string settings;
        std::map<std::string, std::string> environment;
        char const* https; // the proxy for an https URL; "" direct, nullptr an error
        char const* http;
    };
    std::string const origin = "origin.example";
    for (Case const& c : std::vector<Case>{
             {"nothing anywhere", "", {}, "", ""},
             {"https_proxy for https only", "", {{"https_proxy", "a:1"}}, "http://a:1", ""},
             {"HTTPS_PROXY too", "", {{"HTTPS_PROXY", "b:2"}}, "http://b:2", ""},
             {"an empty https_proxy hides HTTPS_PROXY", "", {{"https_proxy", ""}, {"HTTPS_PROXY", "b:2"}}, "", ""},
             {"http_proxy for http", "", {{"http_proxy", "a:1"}}, "", "http://a:1"},
             {"never HTTP_PROXY", "", {{"HTTP_PROXY", "b:2"}}, "", ""},
             {"all_proxy for both", "", {{"ALL_PROXY", "c:3"}}, "http://c:3", "http://c:3"},
             {"the scheme's own first", "", {{"https_proxy", "a:1"}, {"all_proxy", "c:3"}}, "http://a:1", "http://c:3"},
             {"no_proxy", "", {{"all_proxy", "c:3"}, {"no_proxy", "example"}}, "", ""},
             {"NO_PROXY *", "", {{"all_proxy", "c:3"}, {"NO_PROXY", "*"}}, "", ""},
             {"an unusable proxy", "", {{"https_proxy", "socks5://c:3"}}, nullptr, ""},
             {"the settings' proxy", "proxy = http://s:4\n", {{"all_proxy", "c:3"}}, "http://s:4", "http://s:4"},
             {"the settings' empty proxy", "proxy =\n", {{"all_proxy", "c:3"}}, "", ""},
             {"the settings' no_proxy alone", "no_proxy = other\n", {{"all_proxy", "c:3"}}, "", ""},
             {"the settings' no_proxy", "proxy = s:4\nno_proxy = .example\n", {{"all_proxy", "c:3"}}, "", ""},
             {"the settings' no_proxy elsewhere",
              "proxy = s:4\nno_proxy = other\n",
              {{"NO_PROXY", "*"}},
              "http://s:4",
              "http://s:4"},
         }) {
        ProxyEnvironment environment(c.environment);
        error_code ec;
        controller::Settings const settings = controller::Settings::parse(c.settings, ec);
        ASSERT_FALSE(ec) << c.name;
        for (auto const& [scheme, expected] : {std::pair{"https", c.https}, std::pair{"http", c.http}}) {
            net::http::Url const url = net::http::Url::createUrl(std::string(scheme) + "://" + origin + "/x", ec);
            std::optional<Proxy> const proxy = net::http::chooseProxy(url, settings, ec);
            if (!expected) {
                EXPECT_EQ(ec, ProxyError::badAddress) << c.name;
                continue;
            }
            EXPECT_FALSE(ec) << c.name << ", " << scheme;
            EXPECT_EQ(proxy ? proxy->address() : "", expected) << c.name << ", " << scheme;
        }
    }
}

// A REST request (the current account) to the emulator, over HTTP or HTTPS, with the proxy
// configured in the settings or the environment.
struct RestCase {
    char const* name;
    bool tls = false;
    ForwardProxy::Options proxy{};
    std::string userinfo{}; // in the proxy's address
    enum Where { settings, environment, overridden, bypassed, down } where = settings;
    unsigned status = 200;
    error_code ec{};
    std::chrono::milliseconds timeouts{0}; // the connect time-out, the exchange's ten times it; 0: the defaults
};
void PrintTo(RestCase const& value, std::ostream* out) { *out << value.name; }

class ProxiedRest : public ::testing::TestWithParam<RestCase> {};

TEST_P(ProxiedRest, GoesThroughTheProxyOrFailsWithItsAnswer)
{
    RestCase const& c = GetParam();
    emulator::EmulatorConfig config;
    if (c.tls) config.tls = certs::trustedServer();
    emulator::CloudEmulator cloud(config);
    ForwardProxy proxy(c.proxy);
    std::string address = proxy.url(c.userinfo);
    if (c.where == RestCase::down) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        address = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    }
    bool const fromEnvironment = c.where == RestCase::environment || c.where == RestCase::overridden;
    ProxyEnvironment environment(
        fromEnvironment ? std::map<std::string, std::string>{{"http_proxy", address}, {"https_proxy", address}}
                        : std::map<std::string, std::string>{});
    std::string text = c.tls ? "ca_file = " + certs::ca() + "\n" : "";
    if (c.where == RestCase::overridden) text += "proxy =\n";
    if (!fromEnvironment) text += "proxy = " + address + "\n";
    if (c.where == RestCase::bypassed) text += "no_proxy = localhost, 127.0.0.1\n";
    ScopedControllerConfig settings(text);
    auto const defaults = net::http::HttpClient::defaultOptions();
    if (c.timeouts.count()) net::http::HttpClient::setDefaultOptions({c.timeouts, 10 * c.timeouts});

    boost::asio::io_context io;
    Completion<restclient::account::AccountResponse, restclient::veltrun::TavixErrorResponse> done;
    restclient::account::AccountClient client(io, done.callback(), "127.0.0.1", cloud.port(), emulator::kDefaultToken,
                                              c.tls, "/account/v1/rest");
    auto const start = std::chrono::steady_clock::now();
    ASSERT_FALSE(client.getCurrent());
    EXPECT_TRUE(done.wait(io));
    net::http::HttpClient::setDefaultOptions(defaults);
    // The tunnel is part of connecting: an unanswered CONNECT ends with the connect time-out.
    if (c.tls && c.timeouts.count()) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5 * c.timeouts);
    }
    EXPECT_EQ(done.ec, c.ec) << done.ec.message();
    EXPECT_EQ(done.status, c.status);
    if (c.ec == refusal(407)) {
        EXPECT_EQ(done.ec.message(), "proxy refused the tunnel: 407 Proxy Authentication Required");
    }

    bool const proxied = c.where == RestCase::settings || c.where == RestCase::environment;
    std::size_t const reached = c.ec || c.status != 200 ? 0 : 1;
    std::vector<emulator::CapturedRequest> const atOrigin = cloud.serviceRequests();
    ASSERT_EQ(atOrigin.size(), reached);
    std::vector<ForwardProxy::Seen> const seen = proxy.requests();
    ASSERT_EQ(seen.size(), proxied && c.where != RestCase::down ? 1u : 0u);
    EXPECT_EQ(proxy.passed(), proxied ? reached : 0);
    std::string const origin = "127.0.0.1:" + std::to_string(cloud.port());
    if (!seen.empty()) {
        EXPECT_EQ(seen[0].method, c.tls ? "CONNECT" : "GET");
        EXPECT_EQ(seen[0].target, c.tls ? origin : "http://" + origin + "//account/v1/rest/accounts/current");
        error_code parsed;
        EXPECT_EQ(seen[0].proxyAuthorization.value_or(""), Proxy::parse(address, parsed)->authorization());
    }
    if (reached) {
        EXPECT_EQ(atOrigin[0].requestLine, "GET //account/v1/rest/accounts/current HTTP/1.1");
        EXPECT_EQ(atOrigin[0].header("Proxy-Authorization"), std::nullopt) << "for the proxy only";
        EXPECT_EQ(done.response.storageURL, cloud.storageUrl());
    }
}

ForwardProxy::Options demanding(unsigned refuseWith = 0, bool silent = false)
{
    return {"user:secret", refuseWith, silent};
}

INSTANTIATE_TEST_SUITE_P(
    Rest, ProxiedRest,
    ::testing::Values(
        RestCase{"http"}, RestCase{"https", true}, RestCase{"http with credentials", false, demanding(), "user:secret"},
        RestCase{"https with credentials", true, demanding(), "user:secret"},
        RestCase{"https with credentials taken from the environment", true, demanding(), "user:secret",
                 RestCase::environment},
        RestCase{"http from the environment", false, {}, "", RestCase::environment},
        RestCase{"https, the environment overridden by the settings", true, {}, "", RestCase::overridden},
        RestCase{"http bypassing the proxy", false, {}, "", RestCase::bypassed},
        RestCase{"https bypassing the proxy", true, {}, "", RestCase::bypassed},
        RestCase{"https without credentials", true, demanding(), "", RestCase::settings, 0, refusal(407)},
        RestCase{"https with wrong credentials", true, demanding(), "user:guess", RestCase::settings, 0, refusal(407)},
        // Plain http has no tunnel to refuse: the proxy's answer is the answer.
        RestCase{"http without credentials", false, demanding(), "", RestCase::settings, 407},
        RestCase{"https forbidden", true, {"", 403}, "", RestCase::settings, 0, refusal(403)},
        RestCase{"https with the origin out of reach", true, {"", 502}, "", RestCase::settings, 0, refusal(502)},
        RestCase{
            "https to a proxy that is down", true, {}, "", RestCase::down, 0, boost::asio::error::connection_refused},
        RestCase{
            "http to a proxy that is down", false, {}, "", RestCase::down, 0, boost::asio::error::connection_refused},
        RestCase{"https to a silent proxy", true, demanding(0, true), "user:secret", RestCase::settings, 0,
                 boost::beast::error::timeout, 300ms},
        RestCase{"http to a silent proxy", false, demanding(0, true), "user:secret", RestCase::settings, 0,
                 boost::beast::error::timeout, 300ms}),
    [](auto const& info) {
        std::string name = info.param.name;
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// An upload, REST steps and transfer, with a proxy that demands credentials; a proxy that
// refuses everything stands where the configuration must not be taken from.
enum class Source { settings, environment, bypassed };
struct UploadCase {
    bool tls;
    Source source;
};
void PrintTo(UploadCase const& value, std::ostream* out)
{
    *out << (value.tls ? "https, " : "http, ")
         << (value.source == Source::settings          ? "settings"
                 : value.source == Source::environment ? "environment"
                                                       : "bypassed");
}

class ProxiedUpload : public UploaderTest, public ::testing::WithParamInterface<UploadCase> {
protected:
    ProxiedUpload() : UploaderTest(GetParam().tls ? httpsConfig() : emulator::EmulatorConfig()) {}

    ForwardProxy proxy{demanding()};
    ForwardProxy decoy{{"", 403}};
};

TEST_P(ProxiedUpload, TakesTheSameProxyForEveryStep)
{
    std::string const good = proxy.url("user:secret");
    Source const source = GetParam().source;
    std::string const away = source == Source::settings ? decoy.url() : good;
    ProxyEnvironment environment(source == Source::bypassed
                                     ? std::map<std::string, std::string>{}
                                     : std::map<std::string, std::string>{{"http_proxy", away}, {"https_proxy", away}});
    std::string extra = source == Source::settings ? "proxy = " + good + "\n"
        : source == Source::bypassed               ? "proxy = " + decoy.url() + "\nno_proxy = 127.0.0.1\n"
                                                   : "";
    std::ifstream current(settings.path());
    settings.write(std::string(std::istreambuf_iterator<char>(current), {}) + extra);

    std::string const content = "bytes through the proxy";
    auto uploader = start(makeFile("p.bin", content));
    if (GetParam().tls) uploader->SetCACertFile(certs::ca());
    ASSERT_TRUE(uploader->WaitFinished(kBound)) << "still at step " << uploader->step;
    expectOutcome(*uploader, 0, "");
    uploader.reset();
    ASSERT_EQ(cloud.objects().size(), 1u);
    EXPECT_EQ(cloud.objects()[0].contentLength, content.size());

    EXPECT_EQ(decoy.requests().size(), 0u);
    std::vector<ForwardProxy::Seen> const seen = proxy.requests();
    if (source == Source::bypassed) {
        EXPECT_EQ(seen.size(), 0u);
        return;
    }
    // Token, Locator, Account, store, transfer; every one let through, with credentials. Over
    // https the three REST steps share one kept-alive tunnel.
    std::size_t const expected = GetParam().tls ? 3u : 5u;
    ASSERT_EQ(seen.size(), expected);
    EXPECT_EQ(proxy.passed(), expected);
    for (ForwardProxy::Seen const& request : seen) {
        EXPECT_EQ(request.method, GetParam().tls ? "CONNECT" : request.method);
        EXPECT_EQ(request.proxyAuthorization, "Basic dXNlcjpzZWNyZXQ=") << request.method << " " << request.target;
    }
    EXPECT_EQ(seen.back().method, GetParam().tls ? "CONNECT" : "PUT");
    for (auto const& request : cloud.serviceRequests()) EXPECT_EQ(request.header("Proxy-Authorization"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Upload, ProxiedUpload,
                         ::testing::Values(UploadCase{false, Source::settings}, UploadCase{true, Source::settings},
                                           UploadCase{false, Source::environment},
                                           UploadCase{true, Source::environment}, UploadCase{false, Source::bypassed},
                                           UploadCase{true, Source::bypassed}));

} // namespace
} // namespace tavix::test
