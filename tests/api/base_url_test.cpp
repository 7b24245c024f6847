#include "api/base_url.h"
#include "case_names.h"
#include "http/test_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <map>

namespace qirv::api {
namespace {

using test::FakeClient;
using test::run;
using test::sleep_for;
using test::text_response;
using namespace std::chrono_literals;
using qirv::test::LONGER_THAN_THE_GUARD;
using qirv::testing::HANG_GUARD;

constexpr const char* NONCE = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

class MemoryStore final : public BaseUrlStore {
public:
    std::optional<std::string> stored_base_url() override { return value; }
    Result<void> store_base_url(const std::string& base) override {
        ++saves;
        if (save_error) return *save_error;
        value = base;
        return ok();
    }
    std::optional<std::string> value;
    std::optional<Error> save_error;
    int saves = 0;
};

std::vector<std::string> mirrors(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("https://m" + std::to_string(i) + ".test/");
    return out;
}

// How each base behaves towards a probe in the fake client.
struct Behaviour {
    std::chrono::milliseconds delay{0};
    bool answers = false;  // body holds the nonce; otherwise the connection is refused
};

struct Race {
    ApiContext context;
    std::shared_ptr<FakeClient> client;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::map<std::string, Behaviour> bases;
    std::vector<std::string> aborted;

    Race() {
        context.settings.default_base_url = "https://default.test/";
        context.settings.mirror_base_urls = mirrors(19);
        context.make_nonce = [] { return std::string(NONCE); };
        client = std::make_shared<FakeClient>([this](const http::Request& r) -> asio::awaitable<Result<http::Response>> {
            std::string base = r.url.substr(0, r.url.find("ping.php"));
            Behaviour b = bases.count(base) ? bases[base] : Behaviour{};
            if (b.delay.count() > 0 && !co_await sleep_for(b.delay)) {
                aborted.push_back(base);
                co_return err("request cancelled");
            }
            if (!b.answers) co_return err("connection refused: " + base);
            co_return text_response(std::string("pong ") + NONCE);
        });
        context.make_client = [this] { return client; };
    }

    Result<void> resolve() { return run(resolve_base_url(context, store)); }
    std::vector<std::string> probed() const {
        std::vector<std::string> out;
        for (const auto& r : client->requests) out.push_back(r.url.substr(0, r.url.find("ping.php")));
        return out;
    }
};

TEST(ResolveBaseUrl, StoredBaseAnsweringIsSavedAgainWithoutMirrors) {
    Race race;
    race.store->value = "https://stored.test/";
    race.bases["https://stored.test/"] = {0ms, true};
    race.context.now = [] { return std::chrono::system_clock::time_point(1234ms); };

    auto r = race.resolve();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(race.store->value, "https://stored.test/");
    EXPECT_EQ(race.store->saves, 1);
    ASSERT_EQ(race.client->requests.size(), 1u);
    const auto& probe = race.client->requests[0];
    EXPECT_EQ(probe.method, "GET");
    EXPECT_EQ(probe.url, std::string("https://stored.test/ping.php?nocache=1234&device_id=") + NONCE);
    EXPECT_TRUE(probe.headers.empty());
    EXPECT_TRUE(probe.body.empty());
    EXPECT_EQ(probe.head_timeout, 10s);
    EXPECT_EQ(probe.timeout, 30s);
}

TEST(ResolveBaseUrl, DefaultAnsweringBecomesTheStoredBase) {
    Race race;
    race.bases["https://default.test/"] = {0ms, true};
    ASSERT_TRUE(race.resolve());
    EXPECT_EQ(race.store->value, "https://default.test/");
    EXPECT_EQ(race.probed(), std::vector<std::string>{"https://default.test/"});
}

TEST(ResolveBaseUrl, AllMirrorsRefusingEndsAtOnceAndStoresNothing) {
    Race race;
    race.store->value = "https://stored.test/";
    auto started = std::chrono::steady_clock::now();
    auto r = race.resolve();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No reachable endpoint. Check your internet connection.");
    // Ended by the refusals, before the mirror limit could have ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, race.context.settings.mirror_probe_limit);
    EXPECT_EQ(race.store->saves, 0);
    EXPECT_EQ(race.store->value, "https://stored.test/");
    // The stored base, then every mirror in list order; the default is not tried
    // while a base is stored.
    auto expected = mirrors(19);
    expected.insert(expected.begin(), "https://stored.test/");
    EXPECT_EQ(race.probed(), expected);
    for (std::size_t i = 1; i < race.client->requests.size(); ++i)
        EXPECT_EQ(race.client->requests[i].head_timeout, 3s);
}

TEST(ResolveBaseUrl, FirstMirrorToAnswerWinsAndTheOthersAreAborted) {
    Race race;
    // A race by answer times: they are what is tested. m2 answers only
    // after the guard, so that it stays the later one on a slow machine too.
    race.bases["https://m2.test/"] = {LONGER_THAN_THE_GUARD, true};  // first in the list, later to answer
    race.bases["https://m11.test/"] = {0ms, true};  // answers at once
    for (int i : {0, 5, 18}) race.bases["https://m" + std::to_string(i) + ".test/"] = {LONGER_THAN_THE_GUARD, false};

    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(race.resolve());
    EXPECT_EQ(race.store->value, "https://m11.test/");
    EXPECT_EQ(race.store->saves, 1);
    // The slow probes were abandoned, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, race.bases["https://m2.test/"].delay);
    std::sort(race.aborted.begin(), race.aborted.end());
    EXPECT_EQ(race.aborted, (std::vector<std::string>{"https://m0.test/", "https://m18.test/", "https://m2.test/",
                                                      "https://m5.test/"}));
}

TEST(ResolveBaseUrl, TwoMirrorsAnsweringTogetherStoreOnlyTheFirstReceived) {
    Race race;
    race.bases["https://m7.test/"] = {0ms, true};
    race.bases["https://m3.test/"] = {0ms, true};
    ASSERT_TRUE(race.resolve());
    // Probes start in list order on one strand, so m3's answer is handed over first.
    EXPECT_EQ(race.store->value, "https://m3.test/");
    EXPECT_EQ(race.store->saves, 1);
}

TEST(ResolveBaseUrl, SaveFailureIsAnswered) {
    Race race;
    race.bases["https://default.test/"] = {0ms, true};
    race.store->save_error = Error{"secure store not initialized"};
    auto r = race.resolve();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "secure store not initialized");
}

struct ProbeCase {
    const char* name;
    int status;
    std::string body;
    bool answers;
    // Names the row in test lists instead of dumping its bytes.
    friend void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }
};

class ProbeBody : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeBody, OnlyTheExactNonceCounts) {
    const auto& c = GetParam();
    auto client = std::make_shared<FakeClient>([&](const http::Request&) -> asio::awaitable<Result<http::Response>> {
        co_return text_response(c.body, c.status);
    });
    EXPECT_EQ(run(probe_base_url(ApiContext{}, client, "https://x.test/", NONCE, 3s)), c.answers);
}

std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

INSTANTIATE_TEST_SUITE_P(Table, ProbeBody,
                         ::testing::Values(ProbeCase{"Exact", 200, NONCE, true},
                                         ProbeCase{"Inside", 200, std::string("ok:") + NONCE + "\n", true},
                                         ProbeCase{"Status404", 404, NONCE, true},
                                         ProbeCase{"OtherText", 200, "pong", false},
                                         ProbeCase{"UpperCase", 200, upper(NONCE), false},
                                         ProbeCase{"Empty", 200, "", false}),
                         test_names::by_name);

// The limit of the stored base's probe in the loopback tests: what is
// tested, and long enough for a timely head to come within it on a slow wine.
constexpr std::chrono::milliseconds PROBE_LIMIT = 3s;

// Through the real client against loopback servers, with short limits.
class LoopbackProbe : public ::testing::Test {
protected:
    LoopbackProbe() {
        context.settings.default_base_url = stored.url("/");
        context.settings.mirror_base_urls = {mirror.url("/")};
        // The probe limit is what is tested; the others only bound the test.
        context.settings.base_probe_limit = PROBE_LIMIT;
        context.settings.mirror_probe_limit = HANG_GUARD;
        context.settings.request_timeout = HANG_GUARD;
    }

    // Echoes the probe's nonce as the service does, transformed by `f`.
    static qirv::test::Handler echo(std::function<std::string(std::string)> f = [](std::string s) { return s; }) {
        return [f](const qirv::test::RecordedRequest& r) {
            auto at = r.query.find("device_id=");
            return qirv::test::Reply::text(f(r.query.substr(at + 10)));
        };
    }

    qirv::test::TestServer stored;
    qirv::test::TestServer mirror;
    ApiContext context;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
};

TEST_F(LoopbackProbe, SlowBodyAfterATimelyHeadStillCounts) {
    stored.on_request([](const qirv::test::RecordedRequest& r) {
        auto reply = qirv::test::Reply::text("id=" + r.query.substr(r.query.find("device_id=") + 10));
        reply.body_sent_early = 1;
        reply.body_delay = PROBE_LIMIT + 700ms;  // past the limit
        return reply;
    });
    auto r = run(resolve_base_url(context, store));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(store->value, stored.url("/"));
    EXPECT_EQ(mirror.request_count(), 0u);
}

TEST_F(LoopbackProbe, LateHeadLosesToAMirror) {
    stored.on_request([](const qirv::test::RecordedRequest& r) {
        auto reply = qirv::test::Reply::text(r.query);
        reply.head_delay = LONGER_THAN_THE_GUARD;
        return reply;
    });
    mirror.on_request(echo());
    auto r = run(resolve_base_url(context, store));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(store->value, mirror.url("/"));
#if !defined(_WIN32)
    // The abandoned probe's connection was closed rather than waited out.
    // (Not checked through WinHTTP under wine, which keeps it open.)
    EXPECT_TRUE(stored.wait_until([&] { return stored.peer_closes() == 1; }));
#endif
}

TEST_F(LoopbackProbe, NonceOnlyInUpperCaseIsNoAnswer) {
    stored.on_request(echo(upper));
    mirror.on_request(echo(upper));
    auto r = run(resolve_base_url(context, store));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, NO_REACHABLE_ENDPOINT);
    EXPECT_FALSE(store->value.has_value());
    // A fresh lower-case UUID of version 4 is the nonce.
    auto q = stored.requests().at(0).query;
    auto nonce = q.substr(q.find("device_id=") + 10);
    EXPECT_EQ(nonce.size(), 36u);
    EXPECT_EQ(nonce[14], '4');
    EXPECT_EQ(nonce, [&] {
        std::string lower = nonce;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return lower;
    }());
    EXPECT_EQ(q.rfind("nocache=", 0), 0u);
}

}  // namespace
}  // namespace qirv::api
