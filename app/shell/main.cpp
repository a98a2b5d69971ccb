// Kestrove: the desktop application. Builds the window, then, once the
// event loop runs, opens and locks the snapshot library, registers the
// shortcuts, builds the tray and starts the folder watcher.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/actions.hpp"
#include "app/shell/gtk_shell.hpp"
#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/os/platform.hpp"
#include "core/os/system.hpp"
#include "core/watcher.hpp"

namespace {

using namespace kestrove;
using kestrove::shell::GtkShell;

constexpr int kStartFailed = 101;

// A setup failure, and whether the user is told in the library dialog.
struct SetupFailure {
    Error error;
    bool dialog = false;
};

void show_library_dialog(GtkWindow* parent, const Error& error) {
    const std::string text = "Kestrove could not open the snapshot library. Your saves have not been changed.\n\n" +
                             error.user_text();
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Kestrove \u2014 Library unavailable");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// The data folder of this launch. The per-user data folder is resolved even
// when KESTROVE_DATA_DIR is set: without a home folder there is no start.
Result<std::filesystem::path> chosen_data_dir() {
    const auto variable = os::env(os::kDataDirVariable);
    const os::Platform& platform = os::Platform::current();
    if (auto home = platform.home_dir(); !home) return std::unexpected(home.error());
    if (platform.app_data_dir.empty()) return fail("Could not resolve the application data folder");
    // A set variable is used exactly as given, even when empty or relative.
    return variable ? std::filesystem::path(*variable) : platform.app_data_dir;
}

std::expected<void, SetupFailure> setup(const std::shared_ptr<GtkShell>& shell) {
    const auto data_dir = chosen_data_dir();
    if (!data_dir) return std::unexpected(SetupFailure{data_dir.error(), false});

    auto engine = Engine::open(*data_dir);
    if (!engine) return std::unexpected(SetupFailure{engine.error(), true});
    auto settings = database::settings(engine->db());
    if (!settings) return std::unexpected(SetupFailure{settings.error(), false});  // the engine and its lock go

    auto preferences = std::make_shared<Preferences>();
    preferences->minimize_to_tray.store(settings->minimize_to_tray);
    SharedEngine shared = std::make_shared<Poisonable<Engine>>(std::move(*engine));
    AppHandle app{std::make_shared<AppState>(AppState{shared}), preferences, shell};
    shell->set_app(app);

    shell->register_shortcuts();
    if (Status tray = shell->build_tray(); !tray) return std::unexpected(SetupFailure{tray.error(), false});

    auto watching = watcher::WatchService::start(
        watcher::engine_gate(shared), [app](watcher::WatchMessage message) { on_watch_message(app, std::move(message)); });
    if (!watching) return std::unexpected(SetupFailure{watching.error(), false});
    // Kept for the rest of the run: the watcher is never stopped or joined.
    new watcher::WatchService(std::move(*watching));
    return {};
}

// The web engine's remote inspector is switched on from the environment
// (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER and the like):
// every such variable goes, for this process and the engine's helper
// processes it starts.
void clear_inspector_variables() {
    gchar** names = g_listenv();
    for (gchar** name = names; *name != nullptr; ++name) {
        if (g_str_has_prefix(*name, "WEBKIT_INSPECTOR")) g_unsetenv(*name);
    }
    g_strfreev(names);
}

gboolean run_setup(gpointer data) {
    auto shell = *static_cast<std::shared_ptr<GtkShell>*>(data);
    auto done = setup(shell);
    if (!done) {
        if (done.error().dialog) show_library_dialog(shell->window(), done.error().error);
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     done.error().error.message().c_str());
        std::fflush(stderr);
        _exit(kStartFailed);
    }
    return G_SOURCE_REMOVE;
}

// One running instance per data folder. Returns true when an instance for
// this launch's folder already runs: it has been asked to bring its window
// forward, and this launch has nothing more to do. Otherwise this process
// is that instance from now on, and `on_activate` runs whenever a later
// launch asks. Without a session bus every launch runs on its own; a
// library held by another process is then reported when setup opens it.
bool hand_over_to_running_instance(std::function<void()>* on_activate) {
    const auto data_dir = chosen_data_dir();
    if (!data_dir) return false;
    const auto id = kestrove::shell::instance_id(*data_dir);
    if (!id || !g_application_id_is_valid(id->c_str())) return false;
    // Kept for the whole run: it holds the instance's name on the bus.
    GApplication* instance = g_application_new(id->c_str(), G_APPLICATION_DEFAULT_FLAGS);
    if (!g_application_register(instance, nullptr, nullptr)) {
        g_object_unref(instance);
        return false;
    }
    if (g_application_get_is_remote(instance)) {
        g_application_activate(instance);
        if (GDBusConnection* bus = g_application_get_dbus_connection(instance)) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
        // This launch shows no window of its own: the launcher's busy
        // cursor ends here.
        gdk_notify_startup_complete();
        return true;
    }
    g_signal_connect(instance, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         (*static_cast<std::function<void()>*>(data))();
                     }),
                     on_activate);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Captures and restores run on worker, watcher and quick-action threads.
    os::tune_allocator();
    g_set_prgname("kestrove");
    g_set_application_name("Kestrove");
    kestrove::shell::WindowOptions options;
    for (int i = 1; i < argc; ++i) {
        // Only the end-to-end tests pass it, through WebKitWebDriver.
        if (std::string_view(argv[i]) == "--automation") options.automation = true;
    }
    // Before the web engine starts: its inspector server would let any
    // local client run script in the page and reach the bridge.
    if (!options.automation) clear_inspector_variables();
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "Kestrove could not start; no saves have been modified: cannot open the display\n");
        return kStartFailed;
    }

    // Lives for the whole run; never torn down.
    auto* shell = new std::shared_ptr<GtkShell>(std::make_shared<GtkShell>(options));
    auto* on_activate = new std::function<void()>([shell] { (*shell)->show_main_window(); });
    if (hand_over_to_running_instance(on_activate)) {
        // The running instance shows its window; this one ends like Quit,
        // without tearing down what lives for the whole run.
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    (*shell)->create_main_window();
    g_idle_add(run_setup, shell);
    // The system asking the application to end (log-out, shut-down, a
    // terminal's interrupt) ends the event loop like Quit.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal, [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
    }
    gtk_main();

    // Quit: the tray goes; running work is not waited for.
    (*shell)->remove_tray();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}
