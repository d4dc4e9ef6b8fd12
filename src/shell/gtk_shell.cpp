// Linux back end of the shell (platform.h): a GTK3 window holding one WebKitGTK web view that
// shows the embedded page from a custom URI scheme, with the command channel, the page's saved
// state under the user's data folder, pre-authorised notifications and allowed autoplay.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <memory>
#include <string>
#include <utility>

#include "shell/platform.h"

namespace vornitel::shell {
namespace {

struct App {
  const ShellConfig* shell_config = nullptr;
  std::string origin;      // "vornitel://localhost"
  std::string origin_root; // "vornitel://localhost/"
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// The one app of the process, for the platform calls made from outside run_shell (the file
// dialogs); set while run_shell runs.
App* running_app = nullptr;

bool starts_with(const char* s, std::string_view prefix) {
  return s && std::string_view(s).starts_with(prefix);
}

bool is_own_page(const App& app, const char* uri) {
  return uri != nullptr && shell::is_own_page(app.origin, uri);
}

// ---- the embedded page ----

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& app = *static_cast<App*>(data);
  Resource r;
  if (is_own_page(app, webkit_uri_scheme_request_get_uri(request))) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    r = app.shell_config->serve(path && *path ? path : "/");
  } else {
    r = {404, "text/plain; charset=utf-8", "not found", {}};
  }
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status),
                                        r.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  // Without the header in this list, response.headers.get('content-type') reads null in the
  // page, even though WebKit types the resource correctly.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the command channel ----

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
};

gboolean settle_on_ui(gpointer data) {
  std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
  JSCValue* value = jsc_value_new_string(p->context, p->text.c_str());
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  return G_SOURCE_REMOVE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  const auto& app = *static_cast<App*>(data);
  std::string message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = text;
    g_free(text);
  }
  // The signal tells neither which frame called nor its origin, so what is passed on is the
  // window's address; the bridge also checks the caller key that only our top-frame script has.
  const char* uri = webkit_web_view_get_uri(app.view);
  // The reply object and the JS context stay alive until the answer is handed over on the UI
  // thread. (Creating a JS context of our own before the first load hangs WebKit, so the
  // message's context is the one used.)
  webkit_script_message_reply_ref(reply);
  auto* reply_ref = reply;
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  app.shell_config->on_message(
      uri ? uri : "", std::move(message), [reply_ref, context](std::string reply_text) {
        // Default priority, not idle: while the page animates on a busy machine the frame
        // clock keeps higher-priority sources ready, and an idle source could wait seconds.
        g_idle_add_full(G_PRIORITY_DEFAULT, settle_on_ui,
                        new PendingReply{reply_ref, context, std::move(reply_text)}, nullptr);
      });
  return TRUE;
}

// ---- navigation and permissions ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto& app = *static_cast<App*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_own_page(app, uri) || starts_with(uri, "about:blank") ||
       starts_with(uri, "about:srcdoc"))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the view. A web link the user clicked opens in the system
  // browser; any other navigation (script, redirect, automation) is simply refused.
  if ((starts_with(uri, "https://") || starts_with(uri, "http://")) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action)) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(app.window), uri, GDK_CURRENT_TIME, &error)) {
      g_warning("could not open %s in the browser: %s", uri, error->message);
      g_error_free(error);
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr; // no second window
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  const auto& app = *static_cast<App*>(data);
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) &&
      is_own_page(app, webkit_web_view_get_uri(view))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// The alert step asks for notification permission from a timer, and WebKit never prompts
// outside a click, so our own origin is granted up front (the grant is not remembered by
// WebKit across restarts, hence at every start).
void on_initialize_notification_permissions(WebKitWebContext* context, gpointer data) {
  const auto& app = *static_cast<App*>(data);
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(app.origin_root.c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<App*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info,
                                   static_cast<App*>(data)->shell_config->window.title.c_str());
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// window.close() in the page, or a WebDriver session ending, closes the view: close the window.
void close_window(App& app) {
  if (app.window) {
    gtk_widget_destroy(app.window); // "destroy" ends the event loop
  }
}

void on_view_close(WebKitWebView*, gpointer data) { close_window(*static_cast<App*>(data)); }

void on_window_destroy(GtkWidget*, gpointer data) {
  static_cast<App*>(data)->window = nullptr;
  gtk_main_quit();
}

// Ctrl+C in a terminal or a service manager's SIGTERM closes the window like the user would.
gboolean on_stop_signal(gpointer data) {
  close_window(*static_cast<App*>(data));
  return G_SOURCE_CONTINUE;
}

void set_window_icon(const std::string& png) {
  if (png.empty()) {
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader &&
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
  }
  if (loader) {
    g_object_unref(loader);
  }
}

// ---- file dialogs ----

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogDone> done(static_cast<FileDialogDone*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (file != nullptr) {
      path = file;
      g_free(file);
    }
  }
  g_object_unref(dialog);
  (*done)(std::move(path));
}

std::string user_dir(const char* base, const std::string& folder) {
  char* path = g_build_filename(base, folder.c_str(), nullptr);
  std::string r = path;
  g_free(path);
  return r;
}

} // namespace

bool run_shell(const ShellConfig& shell_config, std::string& error) {
  // The program name gives the X window class ("Vornitel") that the desktop file matches.
  g_set_prgname("vornitel");
  g_set_application_name(shell_config.window.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open the display (is DISPLAY set?)";
    return false;
  }
  static App app; // lives as long as the signal handlers that point at it
  running_app = &app;
  app.shell_config = &shell_config;
  app.origin = shell_config.origin();
  app.origin_root = app.origin + "/";

  // The background is set on the window and on the view: either alone shows grey or white
  // before the page's first paint.
  const auto& rgb = shell_config.window.background_rgb;
  char css[96];
  g_snprintf(css, sizeof css, "window { background-color: #%02X%02X%02X; }", rgb[0], rgb[1],
             rgb[2]);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  set_window_icon(shell_config.icon_png);

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(app.window);
  gtk_window_set_title(window, shell_config.window.title.c_str());
  gtk_window_set_role(window, shell_config.window.label.c_str());
  gtk_window_set_default_size(window, shell_config.window.width, shell_config.window.height);
  GdkGeometry limits{};
  limits.min_width = shell_config.window.min_width;
  limits.min_height = shell_config.window.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  g_signal_connect(app.window, "destroy", G_CALLBACK(on_window_destroy), &app);

  // A persistent data manager: the page keeps its watchlist, alert history and sign-in in
  // localStorage, keyed by the origin, under the user's data folder.
  const std::string data_dir = user_dir(g_get_user_data_dir(), shell_config.data_folder);
  const std::string cache_dir = user_dir(g_get_user_cache_dir(), shell_config.data_folder);
  auto* data_manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                   "base-cache-directory", cache_dir.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(context, shell_config.scheme.c_str(), serve_request, &app,
                                         nullptr);
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(on_initialize_notification_permissions), &app);
  if (shell_config.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, shell_config.message_channel.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + shell_config.message_channel;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &app);
  const std::string allow = app.origin_root + "*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(shell_config.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Alert tones start from a timer, not a click; without this the audio context stays
  // suspended and plays nothing, silently.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, "website-policies",
                                          policies, "is-controlled-by-automation",
                                          shell_config.automation ? TRUE : FALSE, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  g_object_unref(context);

  // Software rendering: measured on this table-and-text page, it paints no later and costs
  // about 70 MiB (a quarter of the total PSS) less than WebKit's default compositing mode.
  // Under WebDriver the default stays, because the driver's screenshot command never answers
  // when compositing is off.
  if (!shell_config.automation) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(app.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  const GdkRGBA background{rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(app.view, &background);
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(app.view, "create", G_CALLBACK(on_create), &app);
  g_signal_connect(app.view, "permission-request", G_CALLBACK(on_permission_request), &app);
  g_signal_connect(app.view, "close", G_CALLBACK(on_view_close), &app);

  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  gtk_widget_show_all(app.window);
  gtk_widget_grab_focus(GTK_WIDGET(app.view));
  g_unix_signal_add(SIGINT, on_stop_signal, &app);
  g_unix_signal_add(SIGTERM, on_stop_signal, &app);
  webkit_web_view_load_uri(app.view, (app.origin + shell_config.start_path).c_str());
  gtk_main();
  return true;
}

void show_file_dialog(const FileDialogRequest& request, FileDialogDone done) {
  if (running_app == nullptr || running_app->window == nullptr) {
    done(std::nullopt);
    return;
  }
  // The native chooser: the desktop portal's dialog where there is one, GTK's own otherwise.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), GTK_WINDOW(running_app->window),
      request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      request.save ? "保存" : "打开", "取消");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE); // the file is read and written by path
  if (request.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  }
  for (const FileFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& pattern : f.patterns) {
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter); // takes the filter
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response),
                   new FileDialogDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

} // namespace vornitel::shell
