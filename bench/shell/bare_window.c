/* The baseline for the shell benchmark: a bare GTK3 + WebKitGTK window of the app's size
 * showing a minimal page, with just enough to be driven by WebKitWebDriver (--automation). */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>

static WebKitWebView* view;

static WebKitWebView* create_view(WebKitAutomationSession* s, gpointer d) {
  (void)s;
  (void)d;
  return view;
}

static void automation_started(WebKitWebContext* c, WebKitAutomationSession* s, gpointer d) {
  (void)c;
  (void)d;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare");
  webkit_automation_session_set_application_info(s, info);
  webkit_application_info_unref(info);
  g_signal_connect(s, "create-web-view", G_CALLBACK(create_view), NULL);
}

static void close_view(WebKitWebView* v, gpointer window) {
  (void)v;
  gtk_widget_destroy(GTK_WIDGET(window));
}

int main(int argc, char** argv) {
  gboolean automation = argc > 1 && strcmp(argv[1], "--automation") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 820);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  WebKitWebContext* context = webkit_web_context_new();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), NULL);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "is-controlled-by-automation", automation, NULL));
  g_signal_connect(view, "close", G_CALLBACK(close_view), window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  /* One character of text, so the page has a first contentful paint to time. */
  webkit_web_view_load_html(view, "<!doctype html><title>bare</title><p>.</p>", "about:blank");
  gtk_main();
  return 0;
}
