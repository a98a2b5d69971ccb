#include "app/shell/window.hpp"

#include <libsoup/soup.h>

#include <string_view>
#include <vector>

#include "app/shell/assets.hpp"
#include "app/shell/config.hpp"
#include "app/shell/gtk_shell.hpp"

namespace kestrove::shell {

namespace {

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

GdkRGBA background_colour() {
    return GdkRGBA{kMainWindow.background[0] / 255.0, kMainWindow.background[1] / 255.0,
                   kMainWindow.background[2] / 255.0, kMainWindow.background[3] / 255.0};
}

// The menu bar and its menus in the interface's dark colours, every text
// at 4.5:1 or better against what is painted behind it: labels #DEDFDA,
// accelerators #A3AAA0 and disabled items #8F968D on the bar (the window's
// background) and on the menus (#191C19); a hovered item #C0E994 on #2A3422.
// The theme's own light colours would leave dark labels on the dark window.
constexpr const char* kMenuStyle = R"(
window.kestrove-main menubar { background-color: transparent; background-image: none; color: #dedfda;
  border-bottom: 1px solid #2a2e29; box-shadow: none; }
window.kestrove-main menubar > menuitem, window.kestrove-main menubar > menuitem > label { color: #dedfda; }
window.kestrove-main menubar > menuitem:hover { background-color: #2a3422; box-shadow: none; }
window.kestrove-main menubar > menuitem:hover > label { color: #c0e994; }
window.kestrove-main menubar > menuitem:disabled > label { color: #8f968d; }
menu.kestrove-menu { background-color: #191c19; color: #dedfda; border: 1px solid #2a2e29; }
menu.kestrove-menu > menuitem, menu.kestrove-menu > menuitem > label { color: #dedfda; }
menu.kestrove-menu > menuitem > label > accelerator { color: #a3aaa0; }
menu.kestrove-menu > menuitem:hover { background-color: #2a3422; box-shadow: none; }
menu.kestrove-menu > menuitem:hover > label, menu.kestrove-menu > menuitem:hover > label > accelerator { color: #c0e994; }
menu.kestrove-menu > menuitem:disabled, menu.kestrove-menu > menuitem:disabled > label,
menu.kestrove-menu > menuitem:disabled > label > accelerator { color: #8f968d; }
menu.kestrove-menu > separator { background-color: #2a2e29; }
menu.kestrove-menu > arrow { color: #dedfda; }
)";

// The window's own background, which shows wherever the page has not
// painted yet: the configured colour instead of the theme's light grey.
void paint_background(GtkWidget* widget) {
    const GdkRGBA colour = background_colour();
    gchar* text = gdk_rgba_to_string(&colour);
    const std::string css = std::string("window.kestrove-main, window.kestrove-main > box { background-color: ") +
                            text + "; }" + kMenuStyle;
    g_free(text);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(widget), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), "kestrove-main");
}

// The web engine set up for one local page that stays open for the whole
// run: no page or back-forward cache, the smallest memory cache, and the
// engine's memory-pressure handler asked to release memory well before
// the web process reaches a desktop browser's size. The page keeps nothing
// of its own (the library is the data folder's), so the engine keeps its
// website data (caches, storage, HSTS, media keys) in memory only, and
// writes no folders of its own beside the data folder.
WebKitWebContext* single_page_context() {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 256);  // MB
    // The strict threshold first: the conservative one must stay below it.
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 10.0);  // seconds
    // Never killed for its size: the window would go blank.
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0.0);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure,
                                                    "website-data-manager", data, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

}  // namespace

GdkPixbuf* rgba_pixbuf(std::span<const std::uint8_t> rgba, int width, int height) {
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

namespace {

// The top-level window with its title, sizes, icon and background.
GtkWidget* new_top_level_window() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(kMainWindow.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kMainWindow.width, kMainWindow.height);
    GdkGeometry limits{};
    limits.min_width = kMainWindow.min_width;
    limits.min_height = kMainWindow.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    const WindowIcon icon = default_window_icon();
    if (GdkPixbuf* pixbuf = rgba_pixbuf(icon.rgba, icon.width, icon.height)) {
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
    paint_background(window);
    return window;
}

// The web view runs the interface's scripts and nothing else it does not need.
void limit_view_settings(WebKitSettings* settings) {
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The interface plays no media and draws no 3D: what would only take
    // memory is off. Without accelerated compositing the web process draws
    // the page on the CPU; for this page that is fast enough, and it saves
    // the GL context and layer textures (about 120 MB of the web process
    // where GL is rendered in software).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
}

}  // namespace

MainWindow::MainWindow(BridgeRouter& router, Handlers handlers, WindowOptions options)
    : channel_(router, post_to_main, [this](const PageCall& page_call) { call(page_call); }),
      handlers_(std::move(handlers)),
      options_(options) {}

void MainWindow::create() {
    window_ = new_top_level_window();

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    build_menu_bar(box);

    // Lives as long as the process.
    WebKitWebContext* context = single_page_context();
    if (options_.automation) enable_automation(context);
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

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                         nullptr));
    g_object_unref(content);
    // Set before anything loads, so the view's first frame has it.
    const GdkRGBA background = background_colour();
    webkit_web_view_set_background_color(view_, &background);
    limit_view_settings(webkit_web_view_get_settings(view_));
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(handle_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(handle_load_changed), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(handle_delete), this);
    // The only window is gone: nothing may reach it any more, and the event
    // loop ends.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<MainWindow*>(data);
                         self->window_ = nullptr;
                         self->view_ = nullptr;
                         self->handlers_.on_quit();
                     }),
                     this);

    webkit_web_view_load_uri(view_, kFirstPage.c_str());
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// The standard menu's items.
enum class MainWindow::MenuCommand : int {
    about, hide, quit, close_window, undo, redo, cut, copy, paste, select_all, fullscreen, minimize, maximize,
};

namespace {

// One entry of a menu: an item, or a separator when it has no label.
struct MenuEntry {
    const char* label = nullptr;
    MainWindow::MenuCommand command{};
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
    // false: the key is shown but left to the web view, which handles it
    // itself for the focused element.
    bool bind = true;
};

struct Menu {
    const char* title;
    std::vector<MenuEntry> entries;
};

// The standard menus, in the bar's order.
std::vector<Menu> standard_menus() {
    using enum MainWindow::MenuCommand;
    const MenuEntry separator;
    const auto ctrl = GDK_CONTROL_MASK;
    const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    return {
        {"_Kestrove",
         {{"_About Kestrove", about},
          separator,
          {"_Hide Kestrove", hide, GDK_KEY_h, ctrl},
          separator,
          {"_Quit Kestrove", quit, GDK_KEY_q, ctrl}}},
        {"_File", {{"_Close Window", close_window, GDK_KEY_w, ctrl}}},
        {"_Edit",
         {{"_Undo", undo, GDK_KEY_z, ctrl, false},
          {"_Redo", redo, GDK_KEY_z, ctrl_shift, false},
          separator,
          {"Cu_t", cut, GDK_KEY_x, ctrl, false},
          {"_Copy", copy, GDK_KEY_c, ctrl, false},
          {"_Paste", paste, GDK_KEY_v, ctrl, false},
          {"Select _All", select_all, GDK_KEY_a, ctrl, false}}},
        {"_View", {{"Toggle _Full Screen", fullscreen, GDK_KEY_F11}}},
        {"_Window",
         {{"_Minimize", minimize, GDK_KEY_m, ctrl},
          {"_Maximize", maximize},
          separator,
          {"_Close Window", close_window}}},
    };
}

constexpr const char* kCommandKey = "kestrove-command";

}  // namespace

void MainWindow::build_menu_bar(GtkWidget* box) {
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
    g_object_unref(accelerators);  // the window holds it
    GtkWidget* bar = gtk_menu_bar_new();

    for (const Menu& spec : standard_menus()) {
        GtkWidget* top = gtk_menu_item_new_with_mnemonic(spec.title);
        GtkWidget* menu = gtk_menu_new();
        gtk_style_context_add_class(gtk_widget_get_style_context(menu), std::string(kMenuClass).c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        for (const MenuEntry& entry : spec.entries) {
            if (entry.label == nullptr) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* item = gtk_menu_item_new_with_mnemonic(entry.label);
            g_object_set_data(G_OBJECT(item), kCommandKey, GINT_TO_POINTER(static_cast<int>(entry.command)));
            g_signal_connect(item, "activate", G_CALLBACK(handle_menu_item), this);
            if (entry.key != 0) {
                if (entry.bind) {
                    gtk_widget_add_accelerator(item, "activate", accelerators, entry.key, entry.modifiers,
                                               GTK_ACCEL_VISIBLE);
                } else {
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), entry.key,
                                              entry.modifiers);
                }
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
    }
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
}

void MainWindow::handle_menu_item(GtkMenuItem* item, gpointer self) {
    const auto command = static_cast<MenuCommand>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kCommandKey)));
    static_cast<MainWindow*>(self)->run_menu_command(command);
}

void MainWindow::run_menu_command(MenuCommand command) {
    GtkWindow* window = GTK_WINDOW(window_);
    auto edit = [&](const char* name) { webkit_web_view_execute_editing_command(view_, name); };
    switch (command) {
        case MenuCommand::about:
            gtk_show_about_dialog(window, "program-name", std::string(kProductName).c_str(), "version",
                                  std::string(kVersion).c_str(), nullptr);
            break;
        case MenuCommand::hide: leave(handlers_.on_hide()); break;
        case MenuCommand::quit: handlers_.on_quit(); break;
        case MenuCommand::close_window: gtk_window_close(window); break;
        case MenuCommand::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case MenuCommand::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case MenuCommand::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case MenuCommand::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case MenuCommand::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case MenuCommand::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case MenuCommand::fullscreen: {
            GdkWindow* gdk_window = gtk_widget_get_window(window_);
            const bool full =
                gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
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
}

void MainWindow::handle_uri_scheme(WebKitURISchemeRequest* request, gpointer) {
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

void MainWindow::handle_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // Only the application's own page reaches the shell.
    if (!own_page(webkit_web_view_get_uri(self->view_))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    self->on_script_message(message);
}

void MainWindow::on_script_message(const std::string& message) { channel_.received(message); }

void MainWindow::call(const PageCall& call) {
    if (view_ == nullptr) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, value] : call.arguments) {
        GVariant* item = nullptr;
        if (const double* number = std::get_if<double>(&value)) {
            item = g_variant_new_double(*number);
        } else {
            // Texts on the way to the page are UTF-8 already; a variant
            // refuses anything else.
            gchar* text = g_utf8_make_valid(std::get<std::string>(value).data(),
                                            static_cast<gssize>(std::get<std::string>(value).size()));
            item = g_variant_new_take_string(text);
        }
        g_variant_builder_add(&builder, "{sv}", name.c_str(), item);
    }
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
    webkit_web_view_call_async_javascript_function(view_, call.body.data(), static_cast<gssize>(call.body.size()),
                                                   arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(arguments);
}

void MainWindow::show() {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::leave(WindowExit how) {
    if (window_ == nullptr) return;
    switch (how) {
        case WindowExit::close: gtk_widget_destroy(window_); break;
        case WindowExit::hide: gtk_widget_hide(window_); break;
        case WindowExit::minimize: gtk_window_iconify(GTK_WINDOW(window_)); break;
    }
}

gboolean MainWindow::handle_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    const WindowExit how = self->handlers_.on_close();
    if (how == WindowExit::close) return FALSE;  // the window goes, and with it the event loop
    self->leave(how);
    return TRUE;
}

void MainWindow::enable_automation(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, std::string(kProductName).c_str());
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // The session drives the one window there is.
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                              return static_cast<MainWindow*>(self)->view_;
                                          }),
                                          data);
                     }),
                     this);
}

gboolean MainWindow::handle_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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

void MainWindow::handle_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // From here on the view shows the new document: the calls that arrive
    // are its own (the old page posted its last ones before the view told of
    // the commit), and nothing owed to the old page may reach it.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<MainWindow*>(data)->channel_.replaced();
}

}  // namespace kestrove::shell
