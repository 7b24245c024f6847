#pragma once
// Everything a front-end command reaches, in one place, so that tests can
// replace each part: the local store, the API (settings, HTTP clients, the
// clock), the Google sign-in settings, the VPN backend, the local time zone,
// the browser opener, launch at login, the VPN profile reader, the runtime the
// commands run on and the application's exit.

#include "api/context.h"
#include "app_icons/app_icons.h"
#include "core/result.h"
#include "google_oauth/settings.h"
#include "app/autostart.h"
#include "store/store.h"
#include "subscription/expiry.h"
#include "vpn/backend.h"
#include "vpn/config.h"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::app {

struct AppContext {
    store::StoreHandle store;
    api::ApiContext api;
    vpn::VpnState vpn;

    // The runtime that runs the 25 task commands and the disconnect notice.
    asio::any_io_executor runtime;

    std::shared_ptr<const subscription::TimeZone> time_zone = subscription::system_time_zone();
    // The Google sign-in's endpoints, client and limits.
    google_oauth::GoogleSettings google = google_oauth::GoogleSettings::built_in();
    // Opens a link in the default browser.
    std::function<Result<void>(const std::string& url)> open_browser;
    // Null when the launch-at-login facility did not start.
    std::shared_ptr<AutostartManager> autostart;
    // Turns a downloaded WireGuard or Shadowsocks text into a configuration.
    std::function<Result<vpn::VpnConfig>(std::string_view text)> parse_vpn_config;
    // Asks the application to end with this exit code.
    std::function<void(int code)> exit_app;

    // The echo services of get_public_ip, asked in order, and their clients.
    std::vector<std::string> public_ip_urls;
    std::chrono::milliseconds public_ip_timeout{5000};
    std::function<std::shared_ptr<http::Client>()> make_public_ip_client;

    // The icon of a path as PNG bytes; runs on the blocking pool.
    std::function<app_icons::IconPng(std::string path, std::int32_t size)> icon_png;

    // The defaults of the running program for everything but the runtime,
    // the backend, the profile reader and the exit.
    static AppContext with_system_defaults();
};

}  // namespace qirv::app
