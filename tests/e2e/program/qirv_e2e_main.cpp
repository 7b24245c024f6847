// The client program as the end-to-end window test builds it: the same start
// as `qirv`, with the API bases on loopback (the stand-in service), HTTP
// clients that trust the test authority, and the public IP asked of the
// stand-in too. Nothing of this is part of the shipped program.
#include "http/client.h"
#include "app/context.h"
#include "app/run.h"

int main() {
    return qirv::app::run([](qirv::app::AppContext& ctx) {
        auto client = [] {
            qirv::http::ClientOptions options;
            options.ca_file = QIRV_E2E_CA_FILE;
            return qirv::http::make_client(options);
        };
        ctx.api.settings.default_base_url = QIRV_E2E_BASE_URL;
        ctx.api.settings.mirror_base_urls.clear();
        ctx.api.make_client = client;
        ctx.public_ip_urls = {QIRV_E2E_BASE_URL "public-ip"};
        ctx.make_public_ip_client = client;
    });
}
