#include "app/shell/gtk_shell.hpp"

#include <cstdio>
#include <filesystem>
#include <future>
#include <system_error>

#include "app/actions.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/autostart.hpp"
#include "app/shell/config.hpp"
#include "core/os/platform.hpp"
#include "core/utf8.hpp"

namespace kestrove::shell {

namespace {

const std::thread::id kMainThread = std::this_thread::get_id();

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// GTK's file chooser starts with its location bar hidden when it opens on
// its own default place. The first typed key ("~", "/", a letter, Ctrl+L)
// moves the keyboard focus to the location entry while that bar has yet to
// slide in: the entry is realised only at the bar's first frame, and every
// key event that arrives before it meets an unrealised focus widget, which
// GTK refuses with a WIDGET_REALIZED_FOR_EVENT critical (one line for the
// entry, one for its box) while the key itself is lost. A folder typed
// quickly then comes out wrong. Realising the new focus widget of the shown
// dialog at once lets it take those keys.
void realize_new_focus(GtkWindow* window, GtkWidget* focus, gpointer) {
    if (focus != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window)) && !gtk_widget_get_realized(focus)) {
        gtk_widget_realize(focus);
    }
}

// Has the in-process dialogs of the shown native file choosers that are
// transient for `parent` realise each new focus widget at once. There are
// none when the desktop's portal shows the chooser instead.
void realize_focus_in_shown_choosers(GtkWindow* parent) {
    static const char* const kWatched = "kestrove-realizes-focus";
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GObject* window = G_OBJECT(item->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
            gtk_window_get_transient_for(GTK_WINDOW(window)) == parent && g_object_get_data(window, kWatched) == nullptr) {
            g_object_set_data(window, kWatched, GINT_TO_POINTER(1));
            g_signal_connect(window, "set-focus", G_CALLBACK(realize_new_focus), nullptr);
        }
    }
    g_list_free(toplevels);
}

}  // namespace

void post_to_main(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), drop_posted);
}

void run_or_post_to_main(std::function<void()> work) {
    if (std::this_thread::get_id() == kMainThread) {
        work();
        return;
    }
    post_to_main(std::move(work));
}

void run_on_main(std::function<void()> work) {
    if (std::this_thread::get_id() == kMainThread) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post_to_main([work = std::move(work), done] {
        work();
        done->set_value();
    });
    finished.wait();
}

// ---------------------------------------------------------------------------
// Dialogs

void GtkDialogs::choose(const DialogOptions& options, DialogDone done) {
    const GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.title.value_or(options.save        ? "Save"
                                                     : options.directory ? "Choose a Folder"
                                                                         : "Open");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent_, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    if (options.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.default_path) {
        const std::filesystem::path path(*options.default_path);
        std::error_code ec;
        if (options.save) {
            if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            if (path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        } else if (std::filesystem::is_directory(path, ec)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    for (const FileFilter& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const std::string& extension : filter.extensions) {
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    auto* pending = new DialogDone(std::move(done));
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<DialogDone> finish(static_cast<DialogDone*>(data));
                         std::optional<std::string> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                 chosen = utf8::lossy(name);
                                 g_free(name);
                             }
                         }
                         g_object_unref(dialog);
                         (*finish)(std::move(chosen));
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    realize_focus_in_shown_choosers(parent_);
}

// GTK's save dialog puts the name chosen in it on the recent-files list as
// it answers: it asks the recent manager to add the file, which looks the
// file up in the background and lists it some time after the dialog's
// answer has reached the page (with the desktop's portal, the portal's own
// dialog lists it in that process, which writes the shared list later
// still). A chosen name that got the extension names no file, and the one
// written is not listed: once the page's request has written it,
// `change_recent` takes the chosen name's entry off and lists the written
// file. An entry that is not on the list yet goes as soon as it shows up.
void GtkDialogs::change_recent(const RecentChange& change) {
    std::optional<std::string> add_uri;
    std::string mime_type = "application/octet-stream";
    if (change.add) {
        // The content type from the file's name and its first bytes, read
        // here on the worker that wrote the file, not on the main thread.
        if (gchar* uri = g_filename_to_uri(change.add->c_str(), nullptr, nullptr)) {
            add_uri = uri;
            g_free(uri);
        }
        GFile* file = g_file_new_for_path(change.add->c_str());
        if (GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                                nullptr, nullptr)) {
            if (const char* type = g_file_info_get_content_type(info)) {
                if (gchar* mime = g_content_type_get_mime_type(type)) {
                    mime_type = mime;
                    g_free(mime);
                }
            }
            g_object_unref(info);
        }
        g_object_unref(file);
    }
    post_to_main([this, drop = change.drop, add_uri = std::move(add_uri), mime_type = std::move(mime_type)] {
        GtkRecentManager* recent = gtk_recent_manager_get_default();
        if (drop) {
            late_drops_.push_back(*drop);
            drop_listed();
            if (!late_drops_.empty() && !watching_recent_) {
                watching_recent_ = true;
                g_signal_connect(recent, "changed", G_CALLBACK(+[](GtkRecentManager*, gpointer data) {
                                     static_cast<GtkDialogs*>(data)->drop_listed();
                                 }),
                                 this);
            }
        }
        if (add_uri) {
            // As the dialog's own entries are made.
            const std::string exec = std::string(g_get_prgname()) + " %u";
            GtkRecentData data{};
            data.mime_type = const_cast<gchar*>(mime_type.c_str());
            data.app_name = const_cast<gchar*>(g_get_application_name());
            data.app_exec = const_cast<gchar*>(exec.c_str());
            gtk_recent_manager_add_full(recent, add_uri->c_str(), &data);
        }
    });
}

void GtkDialogs::drop_listed() {
    GtkRecentManager* recent = gtk_recent_manager_get_default();
    std::erase_if(late_drops_, [recent](const std::string& path) {
        std::error_code ec;
        // A file made there since is the user's: its entry stays.
        if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) return true;
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri == nullptr) return true;
        const bool listed = gtk_recent_manager_has_item(recent, uri);
        if (listed) gtk_recent_manager_remove_item(recent, uri, nullptr);
        g_free(uri);
        return listed;
    });
}

// ---------------------------------------------------------------------------
// Window and web view

GtkShell::GtkShell(WindowOptions options)
    : pool_(std::make_unique<WorkerPool>(4)),
      window_options_(options),
      tray_([this](std::string_view id) { on_tray_menu_event(id); }),
      notifications_(std::string(kProductName)) {
    router_ = std::make_unique<BridgeRouter>(*pool_, dialogs_, [] { return os::Platform::current().home_dir(); });
}

void GtkShell::create_main_window() {
    MainWindow::Handlers handlers{
        .on_close = [this] { return close_now(); },
        .on_hide = [this] { return hide_action(tray_.shown()); },
        .on_quit = [this] { quit(); },
    };
    window_ = std::make_shared<MainWindow>(*router_, std::move(handlers), window_options_);
    window_->create();
    dialogs_.set_parent(window_->gtk_window());
}

WindowExit GtkShell::close_now() const {
    // Before setup the stored setting is not known yet: its default holds.
    const bool to_tray = !app_ || app_->preferences->minimize_to_tray.load();
    return close_action(to_tray, tray_.shown());
}

void GtkShell::set_app(AppHandle app) {
    app_ = app;
    router_->set_app(std::move(app));
}

void GtkShell::quit() { gtk_main_quit(); }

// ---------------------------------------------------------------------------
// Shortcuts and tray

void GtkShell::register_shortcuts() {
    shortcuts_ = std::make_unique<GlobalShortcuts>(
        [this](const Shortcut& shortcut, KeyState state) { on_global_shortcut(shortcut, state); });
    for (std::size_t i = 0; i < kShortcuts.size(); ++i) {
        Status grabbed = shortcuts_->grab(i);
        if (grabbed) continue;
        const std::string cause = grabbed.error().user_text();
        std::fprintf(stderr, "%s\n", shortcut_error_line(cause).c_str());
        if (app_) {
            if (auto list = app_->preferences->warnings.lock()) (*list)->push_back(shortcut_warning(cause));
        }
    }
}

void GtkShell::on_global_shortcut(const Shortcut& shortcut, KeyState state) {
    perform(shortcut_action(shortcut, state));
}

void GtkShell::on_tray_menu_event(std::string_view id) { perform(tray_action(id)); }

void GtkShell::perform(ShellAction action) {
    switch (action.kind) {
        case ShellAction::Kind::nothing: break;
        case ShellAction::Kind::show_window: show_main_window(); break;
        case ShellAction::Kind::quit: quit(); break;
        case ShellAction::Kind::quick_action:
            if (app_ && action.request) run_quick_action(*app_, std::move(*action.request));
            break;
    }
}

Status GtkShell::build_tray() { return tray_.build(); }

void GtkShell::remove_tray() { tray_.remove(); }

// ---------------------------------------------------------------------------
// The services the request layer uses (any thread)

Status GtkShell::notify(std::string_view title, std::string_view body) {
    notifications_.send(std::string(title), std::string(body));
    return {};
}

namespace {

Result<std::filesystem::path> user_config_home() {
    auto home = os::Platform::current().home_dir();
    return config_home(os::env("XDG_CONFIG_HOME"), home ? *home : std::filesystem::path());
}

}  // namespace

Status GtkShell::enable_launch_at_login() {
    auto config = user_config_home();
    if (!config) return fail(config.error());
    auto program = current_executable();
    if (!program) return fail(program.error());
    return enable_autostart(*config, kProductName, *program);
}

Status GtkShell::disable_launch_at_login() {
    auto config = user_config_home();
    if (!config) return fail(config.error());
    return disable_autostart(*config, kProductName);
}

void GtkShell::refresh_tray_status() {
    if (!app_) return;
    auto status = read_tray_status(*app_->state->engine);
    if (!status) return;  // busy, poisoned or unreadable: the next refresh catches up
    // Engine lock released: each tray call runs on the main thread while
    // this thread waits.
    run_on_main([&] {
        if (main_tray() != nullptr) tray_.set_tooltip(status->tooltip);
    });
    run_on_main([&] { tray_.set_icon(status->colour); });
    run_on_main([&] { tray_.set_status_item(status->item_text); });
}

void GtkShell::set_tray_tooltip(std::string_view text) {
    const std::string tooltip(text);
    run_on_main([&] {
        if (main_tray() != nullptr) tray_.set_tooltip(tooltip);
    });
}

void GtkShell::emit(std::string_view event, const json::Value& payload) {
    if (!valid_event_name(event)) return;
    std::weak_ptr<MainWindow> weak = window_;
    post_to_main([weak, call = deliver_call(event, payload)] {
        if (auto window = weak.lock()) window->call(call);
    });
}

void GtkShell::show_main_window() {
    // Show, unminimize, focus, in that order: one call handles every state.
    // On the main thread it acts at once; from another thread it is queued
    // to the main thread and not waited for.
    std::weak_ptr<MainWindow> weak = window_;
    run_or_post_to_main([weak] {
        if (auto window = weak.lock()) window->show();
    });
}

}  // namespace kestrove::shell
