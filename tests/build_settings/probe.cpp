// Prints every build setting as the program's code sees it, one NAME=value a
// line, lists joined with ';'. Built with the definitions qirv_lib hands to
// its users, in the tree the build settings test configures.
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

#include "api/settings.h"
#include "app/settings.h"
#include "crypto/settings.h"
#include "google_oauth/settings.h"

namespace {

template <typename Items>
std::string joined(const Items& items) {
    std::string out;
    for (std::string_view item : items) {
        if (!out.empty()) out += ';';
        out += item;
    }
    return out;
}

}  // namespace

int main() {
    const auto api = qirv::api::ApiSettings::built_in();
    const auto google = qirv::google_oauth::GoogleSettings::built_in();
    std::cout << "QIRV_DEFAULT_API_BASE_URL=" << api.default_base_url << '\n'
              << "QIRV_MIRROR_API_BASE_URLS=" << joined(api.mirror_base_urls) << '\n'
              << "QIRV_APPLICATION_ID=" << api.application_id << '\n'
              << "QIRV_API_REQUEST_TIMEOUT_SECS="
              << std::chrono::duration_cast<std::chrono::seconds>(api.request_timeout).count() << '\n'
              << "QIRV_PROFILE_KEY_SEPARATOR=" << qirv::crypto::PROFILE_KEY_SEPARATOR << '\n'
              << "QIRV_PUBLIC_IP_SERVICE_URLS=" << joined(qirv::app::PUBLIC_IP_SERVICE_URLS) << '\n'
              << "QIRV_GOOGLE_AUTH_URL=" << google.auth_url << '\n'
              << "QIRV_GOOGLE_TOKEN_URL=" << google.token_url << '\n'
              << "QIRV_GOOGLE_ISSUER=" << google.issuer << '\n'
              << "QIRV_GOOGLE_CLIENT_ID=" << google.client_id << '\n'
              << "QIRV_GOOGLE_CLIENT_SECRET=" << google.client_secret << '\n';
    return 0;
}
