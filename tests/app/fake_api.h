#pragma once
// A fake of the service's API on loopback: each path answers from a handler,
// every request is recorded; and the profile encryption the service applies.

#include "crypto/cipher.h"
#include "crypto/gcrypt_init.h"
#include "crypto/settings.h"
#include "http/test_server.h"
#include "text/base64.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qirv::app::test {

// The payload the service sends: Base64 of AES-256-CBC (PKCS#7) under the
// key made from "{user}{separator}{password}" repeated to 32 bytes, IV = its
// first 16 bytes.
inline std::string encrypt_profile(const std::string& user, const std::string& password, const std::string& text) {
    crypto::ensure_gcrypt();
    std::string key_text = user + crypto::PROFILE_KEY_SEPARATOR + password;
    std::uint8_t key[32];
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(key_text[i % key_text.size()]);
    std::vector<std::uint8_t> data(text.begin(), text.end());
    std::uint8_t pad = static_cast<std::uint8_t>(16 - data.size() % 16);
    data.insert(data.end(), pad, pad);
    crypto::Aes256Cipher cipher;
    if (cipher.open(GCRY_CIPHER_MODE_CBC, {key, 32}, {key, 16})) return "";
    if (gcry_cipher_encrypt(cipher.get(), data.data(), data.size(), nullptr, 0)) return "";
    return text::base64_encode(std::span<const std::uint8_t>(data));
}

class FakeApi {
public:
    using Handler = std::function<qirv::test::Reply(const qirv::test::RecordedRequest&, const nlohmann::json& body)>;

    FakeApi() {
        server_.on_request([this](const qirv::test::RecordedRequest& r) {
            Handler h;
            {
                std::lock_guard lock(mu_);
                auto it = handlers_.find(r.path);
                if (it != handlers_.end()) h = it->second;
            }
            nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
            if (!h) return json_reply({{"code", 404}, {"message", "no such path " + r.path}});
            return h(r, body);
        });
    }

    static qirv::test::Reply json_reply(const nlohmann::json& j, int status = 200) {
        auto r = qirv::test::Reply::text(j.dump(), "application/json");
        r.status = status;
        return r;
    }

    // `path` below "v1/app/", e.g. "login".
    void on(const std::string& path, Handler h) {
        std::lock_guard lock(mu_);
        handlers_["/v1/app/" + path] = std::move(h);
    }
    void answer(const std::string& path, nlohmann::json reply) {
        on(path, [reply](const auto&, const auto&) { return json_reply(reply); });
    }

    std::string base() const { return server_.url("/"); }

    // Requests to one path (without query), with their bodies parsed.
    std::vector<nlohmann::json> bodies(const std::string& path) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : server_.requests())
            if (r.path == "/v1/app/" + path) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
        return out;
    }
    std::vector<qirv::test::RecordedRequest> requests() const { return server_.requests(); }
    qirv::test::TestServer& server() { return server_; }

private:
    qirv::test::TestServer server_;
    std::mutex mu_;
    std::map<std::string, Handler> handlers_;
};

}  // namespace qirv::app::test
