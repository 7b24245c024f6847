#pragma once
// A stand-in for the VPN service on loopback HTTPS (the test authority's
// certificate): the reachability probe, accounts, sign-up with one-time codes
// that land in a file the test reads, password reset, a server list and
// tunnel profiles encrypted with the account's own credentials. Built for the
// command tests; a tunnel test points its servers at a real peer.
//
//   StandInService service(dir / "codes.txt");
//   service.add_server({.vpn_server_id = 1, .ip_id = 10, .ip = "10.99.0.1:51820",
//                       .type = 5, .profile = "[Interface]..."});
//   ctx->api.settings.default_base_url = service.base();
//   ctx->api.make_client = StandInService::client_maker();

#include "fake_api.h"
#include "http/client.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qirv::app::test {

class StandInService {
public:
    struct Server {
        std::int64_t vpn_server_id = 0;
        std::int64_t ip_id = 0;
        std::string ip;  // "host:port"
        int type = 5;
        std::string profile;  // the plain profile text the download encrypts
        std::string country = "Testland";
        std::string short_code = "TL";
        std::string city;  // sent only when set
        int priority = 1;
    };
    struct Notice {
        std::string username;
        std::int64_t vpn_server_id = 0;
        std::int64_t ip_id = 0;
        std::string path;
    };

    // On an ephemeral loopback port unless `port` is given (a program built
    // with a fixed API base).
    explicit StandInService(std::filesystem::path code_file, std::uint16_t port = 0)
        : code_file_(std::move(code_file)), server_(qirv::test::TestServer::test_tls(), "127.0.0.1", port) {
        server_.on_request([this](const qirv::test::RecordedRequest& r) { return handle(r); });
    }

    std::string base() const { return server_.url("/"); }
    // HTTP clients that trust the test authority.
    static std::function<std::shared_ptr<http::Client>()> client_maker() {
        return [] {
            http::ClientOptions o;
            o.ca_file = qirv::test::test_ca_file();
            return http::make_client(o);
        };
    }

    void add_account(const std::string& user, const std::string& password, std::string validity = "2099-12-31") {
        std::lock_guard lock(mu_);
        accounts_[user] = Account{password, true, std::move(validity)};
    }
    void add_server(Server s) {
        std::lock_guard lock(mu_);
        servers_.push_back(std::move(s));
    }
    // Called with each code as it is mailed (after it is in the code file),
    // under the service's lock: it must not call back into the service.
    void on_mail(std::function<void(const std::string& user, const std::string& code)> hook) {
        std::lock_guard lock(mu_);
        on_mail_ = std::move(hook);
    }

    // The last code mailed to `user`, read from the code file.
    std::optional<std::string> last_code(const std::string& user) const {
        std::ifstream in(code_file_);
        std::string name, code;
        std::optional<std::string> found;
        while (in >> name >> code)
            if (name == user) found = code;
        return found;
    }

    std::vector<Notice> notices() const {
        std::lock_guard lock(mu_);
        return notices_;
    }
    std::size_t downloads() const {
        std::lock_guard lock(mu_);
        return downloads_;
    }
    qirv::test::TestServer& server() { return server_; }

private:
    struct Account {
        std::string password;
        bool verified = false;
        std::string validity;
        std::optional<std::string> code;  // the code mailed last
        bool reset_allowed = false;
    };

    static qirv::test::Reply reply(int code, std::string message, nlohmann::json data = nullptr) {
        nlohmann::json body = {{"code", code}, {"message", std::move(message)}};
        if (!data.is_null()) body["data"] = std::move(data);
        return FakeApi::json_reply(body);
    }

    void mail_code(const std::string& user, Account& a) {
        std::uniform_int_distribution<int> digits(1000, 9999);
        a.code = std::to_string(digits(random_));
        {
            std::ofstream out(code_file_, std::ios::app);
            out << user << " " << *a.code << "\n";
        }
        if (on_mail_) on_mail_(user, *a.code);
    }

    nlohmann::json account_data(const std::string& user, const Account& a) const {
        nlohmann::json servers = nlohmann::json::array();
        for (const auto& s : servers_) {
            servers.push_back({{"vpn_server_id", s.vpn_server_id}, {"ip_id", s.ip_id}, {"ip", s.ip},
                               {"type", s.type}, {"countryName", s.country}, {"countryShortCode", s.short_code},
                               {"priority", s.priority}, {"server_name", s.country + " " + std::to_string(s.ip_id)}});
            if (!s.city.empty()) servers.back()["server_city"] = s.city;
        }
        return {{"user_info", {{"user_name", user}, {"user_password", a.password}, {"validity_date", a.validity},
                               {"is_user_expired", false}}},
                {"user_type", 1},
                {"servers", servers}};
    }

    qirv::test::Reply handle(const qirv::test::RecordedRequest& r) {
        std::lock_guard lock(mu_);
        if (r.method == "GET" && r.path == "/ping.php") {
            auto at = r.query.find("device_id=");
            return qirv::test::Reply::text("pong " + (at == std::string::npos ? "" : r.query.substr(at + 10)));
        }
        // The public IP echo, with an address from the documentation range.
        if (r.method == "GET" && r.path == "/public-ip") return qirv::test::Reply::text("192.0.2.10\n");
        nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object()) return reply(400, "Bad request");
        auto text = [&](const char* k) { return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : ""; };
        const std::string user = text("username");
        auto it = accounts_.find(user);
        const std::string path = r.path.rfind("/v1/app/", 0) == 0 ? r.path.substr(8) : r.path;

        if (path == "sign-up") {
            if (it != accounts_.end() && it->second.verified) return reply(422, "The username has already been taken.");
            Account& a = accounts_[user];
            a = Account{text("password"), false, "2099-12-31"};
            mail_code(user, a);
            return reply(200, "Verification code sent");
        }
        if (path == "token-verification") {
            if (it == accounts_.end() || !it->second.code || *it->second.code != text("token"))
                return reply(400, "Invalid verification code");
            it->second.code.reset();
            if (it->second.verified) it->second.reset_allowed = true;
            it->second.verified = true;
            return reply(200, "Verified");
        }
        if (path == "resend-email-verification" || path == "reset-password-token-request") {
            if (it == accounts_.end()) return reply(404, "No such account");
            mail_code(user, it->second);
            return reply(200, "Code sent");
        }
        if (path == "reset-password") {
            if (it == accounts_.end() || !it->second.reset_allowed) return reply(403, "Reset not allowed");
            it->second.password = text("password");
            it->second.reset_allowed = false;
            return reply(200, "Password changed");
        }
        // A Google sign-in: the client vouches for the address Google confirmed.
        // A known account signs in whatever the password; an unknown one is
        // made with the sent password when direct sign-up is allowed.
        if (path == "login" && text("is_google_request") == "YES") {
            if (it == accounts_.end()) {
                if (text("allow_direct_signup") != "YES") return reply(404, "No such account");
                it = accounts_.emplace(user, Account{text("password"), true, "2099-12-31"}).first;
            }
            it->second.verified = true;
            return reply(200, "Welcome", account_data(user, it->second));
        }
        if (it == accounts_.end() || !it->second.verified || it->second.password != text("password"))
            return reply(401, "Invalid credentials");
        if (path == "login") return reply(200, "Welcome", account_data(user, it->second));

        if (path.ends_with("-user-con-download")) {
            std::int64_t server_id = body.value("vpnServerId", std::int64_t{-1});
            std::int64_t ip_id = body.value("ipId", std::int64_t{-1});
            if (body.value("connection_type", 1) == 0) {
                notices_.push_back({user, server_id, ip_id, path});
                return reply(200, "Disconnected");
            }
            for (const auto& s : servers_)
                if (s.vpn_server_id == server_id && s.ip_id == ip_id) {
                    ++downloads_;
                    return reply(200, "ok", encrypt_profile(user, it->second.password, s.profile));
                }
            return reply(404, "Server not found");
        }
        return reply(404, "Unknown endpoint");
    }

    std::filesystem::path code_file_;
    mutable std::mutex mu_;
    std::map<std::string, Account> accounts_;
    std::vector<Server> servers_;
    std::vector<Notice> notices_;
    std::size_t downloads_ = 0;
    std::function<void(const std::string&, const std::string&)> on_mail_;
    std::mt19937 random_{std::random_device{}()};
    qirv::test::TestServer server_;
};

}  // namespace qirv::app::test
