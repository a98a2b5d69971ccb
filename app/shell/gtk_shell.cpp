#include "app/shell/gtk_shell.hpp"

#include <libsoup/soup.h>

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

GdkPixbuf* icon_pixbuf(std::span<const std::uint8_t> rgba, int width, int height) {
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

// Where the window's page comes from: the embedded assets, or in a
// development build the interface's development server on loopback.
#ifdef KESTROVE_DEV_SERVER
constexpr std::string_view kPageOrigin = config::kDevServerOrigin;
const std::string kFirstPage = std::string(kPageOrigin) + "/";
#else
constexpr std::string_view kPageOrigin = kAssetOrigin;
const std::string kFirstPage(kStartPage);
#endif

bool own_page(const char* uri) {
    if (uri == nullptr) return false;
    const std::string_view address(uri);
    return address.starts_with(kPageOrigin) &&
           (address.size() == kPageOrigin.size() || address[kPageOrigin.size()] == '/');
}

// The standard menu's items.
enum class MenuCommand {
    about, hide, quit, close_window, undo, redo, cut, copy, paste, select_all, fullscreen, minimize, maximize,
};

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
}

// ---------------------------------------------------------------------------
// Window and web view

GtkShell::GtkShell() : pool_(std::make_unique<WorkerPool>(4)), notifications_(std::string(kProductName)) {
    router_ = std::make_unique<BridgeRouter>(*pool_, dialogs_, [] { return os::Platform::current().home_dir(); });
}

void GtkShell::create_main_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(kMainWindow.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), kMainWindow.width, kMainWindow.height);
    GdkGeometry limits{};
    limits.min_width = kMainWindow.min_width;
    limits.min_height = kMainWindow.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
    const WindowIcon icon = default_window_icon();
    if (GdkPixbuf* pixbuf = icon_pixbuf(icon.rgba, icon.width, icon.height)) {
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
    dialogs_.set_parent(GTK_WINDOW(window_));

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    build_menu_bar(box);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), handle_uri_scheme, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string channel(kMessageHandler);
    g_signal_connect(content, ("script-message-received::" + channel).c_str(), G_CALLBACK(handle_script_message),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, channel.c_str());
    const std::string script(bridge_script());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    const GdkRGBA background{kMainWindow.background[0] / 255.0, kMainWindow.background[1] / 255.0,
                             kMainWindow.background[2] / 255.0, kMainWindow.background[3] / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(handle_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(handle_load_changed), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_window_event), this);
    // The only window is gone: nothing may reach it any more, and the event
    // loop ends.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GtkShell*>(data);
                         self->window_ = nullptr;
                         self->view_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);

    webkit_web_view_load_uri(view_, kFirstPage.c_str());
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void GtkShell::build_menu_bar(GtkWidget* box) {
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
    GtkWidget* bar = gtk_menu_bar_new();

    auto submenu = [&](const char* title) {
        GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        return menu;
    };
    // `bind` false: the key is shown but left to the web view, which
    // handles it itself for the focused element.
    auto item = [&](GtkWidget* menu, const char* label, MenuCommand command, guint key = 0,
                    GdkModifierType modifiers = GdkModifierType(0), bool bind = true) {
        GtkWidget* entry = gtk_menu_item_new_with_mnemonic(label);
        g_object_set_data(G_OBJECT(entry), "kestrove-command", GINT_TO_POINTER(static_cast<int>(command)));
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                             auto* self = static_cast<GtkShell*>(data);
                             const auto chosen = static_cast<MenuCommand>(
                                 GPOINTER_TO_INT(g_object_get_data(G_OBJECT(activated), "kestrove-command")));
                             GtkWindow* window = GTK_WINDOW(self->window_);
                             auto edit = [&](const char* name) {
                                 webkit_web_view_execute_editing_command(self->view_, name);
                             };
                             switch (chosen) {
                                 case MenuCommand::about:
                                     gtk_show_about_dialog(window, "program-name", std::string(kProductName).c_str(),
                                                           "version", std::string(kVersion).c_str(), nullptr);
                                     break;
                                 case MenuCommand::hide: gtk_widget_hide(self->window_); break;
                                 case MenuCommand::quit: self->quit(); break;
                                 case MenuCommand::close_window: gtk_window_close(window); break;
                                 case MenuCommand::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
                                 case MenuCommand::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
                                 case MenuCommand::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
                                 case MenuCommand::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
                                 case MenuCommand::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
                                 case MenuCommand::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
                                 case MenuCommand::fullscreen: {
                                     GdkWindow* gdk_window = gtk_widget_get_window(self->window_);
                                     const bool full = gdk_window != nullptr &&
                                                       (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
                                     if (full) gtk_window_unfullscreen(window);
                                     else gtk_window_fullscreen(window);
                                     break;
                                 }
                                 case MenuCommand::minimize: gtk_window_iconify(window); break;
                                 case MenuCommand::maximize:
                                     if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
                                     else gtk_window_maximize(window);
                                     break;
                             }
                         }),
                         this);
        if (key != 0) {
            if (bind) {
                gtk_widget_add_accelerator(entry, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
            } else {
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(entry))), key, modifiers);
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    };
    auto separator = [](GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); };

    GtkWidget* app = submenu("_Kestrove");
    item(app, "_About Kestrove", MenuCommand::about);
    separator(app);
    item(app, "_Hide Kestrove", MenuCommand::hide, GDK_KEY_h, GDK_CONTROL_MASK);
    separator(app);
    item(app, "_Quit Kestrove", MenuCommand::quit, GDK_KEY_q, GDK_CONTROL_MASK);

    GtkWidget* file = submenu("_File");
    item(file, "_Close Window", MenuCommand::close_window, GDK_KEY_w, GDK_CONTROL_MASK);

    GtkWidget* edit = submenu("_Edit");
    item(edit, "_Undo", MenuCommand::undo, GDK_KEY_z, GDK_CONTROL_MASK, false);
    item(edit, "_Redo", MenuCommand::redo, GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), false);
    separator(edit);
    item(edit, "Cu_t", MenuCommand::cut, GDK_KEY_x, GDK_CONTROL_MASK, false);
    item(edit, "_Copy", MenuCommand::copy, GDK_KEY_c, GDK_CONTROL_MASK, false);
    item(edit, "_Paste", MenuCommand::paste, GDK_KEY_v, GDK_CONTROL_MASK, false);
    item(edit, "Select _All", MenuCommand::select_all, GDK_KEY_a, GDK_CONTROL_MASK, false);

    GtkWidget* view = submenu("_View");
    item(view, "Toggle _Full Screen", MenuCommand::fullscreen, GDK_KEY_F11, GdkModifierType(0));

    GtkWidget* window = submenu("_Window");
    item(window, "_Minimize", MenuCommand::minimize, GDK_KEY_m, GDK_CONTROL_MASK);
    item(window, "_Maximize", MenuCommand::maximize);
    separator(window);
    item(window, "_Close Window", MenuCommand::close_window);

    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
}

void GtkShell::handle_uri_scheme(WebKitURISchemeRequest* request, gpointer) {
    auto served = serve_asset(embedded_assets(), webkit_uri_scheme_request_get_uri(request));
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(served->content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->policy) soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkShell::handle_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Only the application's own page reaches the shell.
    if (!own_page(webkit_web_view_get_uri(self->view_))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    self->on_script_message(message);
}

void GtkShell::on_script_message(const std::string& message) {
    auto call = parse_call(message);
    if (!call) return;  // nothing to answer without a call id
    const std::uint64_t id = call->id;
    std::weak_ptr<GtkShell> weak = weak_from_this();
    router_->handle(std::move(*call), [weak, id](Answer answer) {
        post_to_main([weak, id, answer = std::move(answer)]() mutable {
            if (auto self = weak.lock()) self->settle(id, std::move(answer));
        });
    });
}

void GtkShell::settle(std::uint64_t id, Answer answer) { evaluate(settle_script(id, answer)); }

void GtkShell::evaluate(std::string script) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

gboolean GtkShell::on_window_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const bool to_tray = !self->app_ || self->app_->preferences->minimize_to_tray.load();
    if (!to_tray) return FALSE;  // the window goes, and with it the event loop
    gtk_widget_hide(self->window_);
    return TRUE;
}

gboolean GtkShell::handle_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        // The window shows the application's own pages only.
        if (!own_page(webkit_uri_request_get_uri(request))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void GtkShell::handle_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new page starts without subscriptions.
    if (event == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(data)->router_->subscriptions().clear();
}

void GtkShell::set_app(AppHandle app) {
    app_ = app;
    router_->set_app(std::move(app));
}

void GtkShell::quit() { gtk_main_quit(); }

// ---------------------------------------------------------------------------
// Shortcuts and tray

std::vector<std::string> GtkShell::register_shortcuts() {
    std::vector<std::string> warnings;
    shortcuts_ = std::make_unique<GlobalShortcuts>(
        [this](const Shortcut& shortcut, KeyState state) { on_global_shortcut(shortcut, state); });
    for (std::size_t i = 0; i < kShortcuts.size(); ++i) {
        Status grabbed = shortcuts_->grab(i);
        if (grabbed) continue;
        const std::string cause = grabbed.error().user_text();
        std::fprintf(stderr, "%s\n", shortcut_error_line(cause).c_str());
        warnings.push_back(shortcut_warning(cause));
        if (app_) {
            if (auto list = app_->preferences->warnings.lock()) (*list)->push_back(shortcut_warning(cause));
        }
    }
    return warnings;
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

Status GtkShell::build_tray() {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("kestrove-tray-XXXXXX", &error);
    if (dir == nullptr) {
        Error failure("Cannot build the tray icon", Error(error->message));
        g_error_free(error);
        return fail(failure);
    }
    icon_dir_ = dir;
    g_free(dir);

    GtkWidget* menu = gtk_menu_new();
    status_item_ = gtk_menu_item_new_with_label(std::string(kInitialStatusItem).c_str());
    gtk_widget_set_sensitive(status_item_, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), status_item_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    static constexpr std::pair<const char*, const char*> kItems[] = {
        {"checkpoint", "Create Checkpoint"}, {"panic", "Panic Save"}, {"pause", "Pause / Resume Monitoring"},
        {"open", "Open Kestrove"},           {"quit", "Quit"},
    };
    for (const auto& [id, text] : kItems) {
        GtkWidget* entry = gtk_menu_item_new_with_label(text);
        g_object_set_data(G_OBJECT(entry), "kestrove-id", const_cast<char*>(id));
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                             const auto* chosen =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "kestrove-id"));
                             static_cast<GtkShell*>(data)->on_tray_menu_event(chosen);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);

    indicator_ = app_indicator_new("kestrove", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return fail("Cannot build the tray icon");
    set_tray_icon(std::nullopt);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_title(indicator_, std::string(kInitialTooltip).c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

void GtkShell::set_tray_icon(const std::optional<Rgba>& dot) {
    if (indicator_ == nullptr) return;
    const WindowIcon icon = default_window_icon();
    if (icon.rgba.empty()) return;
    const std::vector<std::uint8_t> pixels = tray_icon_pixels(icon.rgba, icon.width, icon.height, dot);
    GdkPixbuf* pixbuf = icon_pixbuf(pixels, icon.width, icon.height);
    if (pixbuf == nullptr) return;
    // A new file name makes the indicator host load the new image.
    const std::string previous = icon_dir_ + "/tray-" + std::to_string(icon_generation_) + ".png";
    const std::string next = icon_dir_ + "/tray-" + std::to_string(++icon_generation_) + ".png";
    if (gdk_pixbuf_save(pixbuf, next.c_str(), "png", nullptr, nullptr)) {
        app_indicator_set_icon_full(indicator_, next.c_str(), "Kestrove");
        std::remove(previous.c_str());
    }
    g_object_unref(pixbuf);
}

void GtkShell::remove_tray() {
    if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    if (!icon_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(icon_dir_, ec);
    }
}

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
        if (AppIndicator* tray = main_tray()) app_indicator_set_title(tray, status->tooltip.c_str());
    });
    run_on_main([&] { set_tray_icon(status->colour); });
    run_on_main([&] {
        if (status_item_ != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), status->item_text.c_str());
    });
}

void GtkShell::set_tray_tooltip(std::string_view text) {
    const std::string tooltip(text);
    run_on_main([&] {
        if (AppIndicator* tray = main_tray()) app_indicator_set_title(tray, tooltip.c_str());
    });
}

void GtkShell::emit(std::string_view event, const json::Value& payload) {
    if (!valid_event_name(event)) return;
    std::weak_ptr<GtkShell> weak = weak_from_this();
    post_to_main([weak, script = deliver_script(event, payload)]() mutable {
        if (auto self = weak.lock()) self->evaluate(std::move(script));
    });
}

void GtkShell::show_main_window() {
    // Show, unminimize, focus, in that order: one call handles every state.
    // On the main thread it acts at once; from another thread it is queued
    // to the main thread and not waited for.
    std::weak_ptr<GtkShell> weak = weak_from_this();
    run_or_post_to_main([weak] {
        auto self = weak.lock();
        if (!self || self->window_ == nullptr) return;
        gtk_widget_show(self->window_);
        gtk_window_deiconify(GTK_WINDOW(self->window_));
        gtk_window_present(GTK_WINDOW(self->window_));
    });
}

}  // namespace kestrove::shell
