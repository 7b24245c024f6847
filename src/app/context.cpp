/*
 * Fills a context with the running program's defaults. The browser opener put in here only returns
 * an error, so a caller that opens links must replace it; fields not assigned keep their
 * initialisers.
 */
#include "app/context.h"

#include "app/settings.h"

namespace qirv::app {

AppContext AppContext::with_system_defaults() {
    AppContext ctx;
    ctx.store = store::StoreHandle::system();
    ctx.autostart = system_autostart();
    ctx.public_ip_urls.assign(PUBLIC_IP_SERVICE_URLS.begin(), PUBLIC_IP_SERVICE_URLS.end());
    ctx.public_ip_timeout = PUBLIC_IP_TIMEOUT;
    ctx.make_public_ip_client = [] { return http::make_client(); };
    ctx.icon_png = app_icons::icon_png_for_path;
    ctx.open_browser = [](const std::string&) -> Result<void> { return err("no browser opener is set up"); };
    return ctx;
}

}  // namespace qirv::app
