// The window host with the fixture page and two commands: "echo" answers its
// arguments, "report" prints a line for the test to read. SIGHUP asks the
// window to close (SIGUSR1 belongs to WebKit's garbage collector), as a window manager's close button would.

#include "shell/app_context.h"
#include "shell/window.h"

#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

using namespace qirv;

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto ctx = shell::generate_app_context(shell::generated::embedded_assets());
    if (!ctx) {
        std::fprintf(stderr, "context: %s\n", ctx.error().message.c_str());
        return 1;
    }
    const char* data = std::getenv("QIRV_FIXTURE_DATA_DIR");
    shell::WindowHostOptions options{data ? data : "/tmp/qirv-window-fixture"};
    auto commands = [](std::string name, std::string args, shell::BridgeReply reply) {
        if (name == "echo") return reply(args);
        if (name == "report") {
            auto j = nlohmann::json::parse(args, nullptr, false);
            std::printf("page: %s\n", j.value("text", "").c_str());
            return reply(std::string("null"));
        }
        reply(err("unknown command " + name));
    };
    std::signal(SIGHUP, [](int) {
        shell::post_to_main_thread([] {
            for (GList* l = gtk_window_list_toplevels(); l; l = l->next) gtk_window_close(GTK_WINDOW(l->data));
        });
    });
    auto code = shell::run_window(*ctx, commands, options);
    if (!code) {
        std::fprintf(stderr, "window: %s\n", code.error().message.c_str());
        return 1;
    }
    std::printf("exit %d\n", *code);
    return *code;
}
