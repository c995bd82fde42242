/* qlm-bench-floor: the least this stack can do, for scripts/bench.sh to
 * measure the application against. One GTK 3 window of the main window's
 * default size with one WebKitGTK 4.1 webview that loads a small page from a
 * private scheme, or a given https page; SIGTERM ends the loop the orderly
 * way, as in the application. Nothing else: no bridge, no settings, no tray.
 *
 *   qlm-bench-floor [--clock] [--windows 2]
 *   qlm-bench-floor --url HTTPS_URL --ca CA_FILE
 *
 * --url loads that page instead, trusting the test authority CA_FILE for
 * the URL's host alone, as the development executable trusts the stand-in
 * cloud's: a cert.pem beside it that the authority issued is allowed before
 * the load, any other certificate it issued after a failed load.
 *
 * --windows 2 opens a second window of window "local"'s default size with a
 * webview of its own, the floor of the application's screens that have both
 * windows' pages (each webview has a web process of its own).
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>floor</title>"
    "<style>body{font-family:sans-serif;margin:0;display:flex;flex-direction:column;"
    "align-items:center;padding-top:30vh;color:#1f2933}"
    "h1{font-size:20px;font-weight:600}p{font-size:14px;color:#52606d}</style></head>"
    "<body><h1>The floor</h1><p>A bare GTK window with a webview and a page from a private scheme.</p>"
    "<p id=\"clock\"></p>";
/* With --clock the page counts down a line of text once a second, as a page
 * showing a deadline does. */
static const char kClock[] =
    "<script>let left=1800;const clock=document.getElementById('clock');"
    "const tick=()=>{const m=Math.floor(left/60),s=left%60;"
    "clock.textContent=`${m}:${String(s).padStart(2,'0')} left`;left=Math.max(0,left-1);};"
    "tick();setInterval(tick,1000);</script>";
static const char kEnd[] = "</body></html>";
static GBytes* page;
static GTlsCertificate* authority;
static gchar* trusted_host;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_bytes(page);
  webkit_uri_scheme_request_finish(request, stream, (gint64)g_bytes_get_size(page), "text/html");
  g_object_unref(stream);
}

static gboolean on_signal(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static int has_flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], name) == 0) return 1;
  return 0;
}

static const char* option(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return NULL;
}

static gboolean reload(gpointer view) {
  webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
  return G_SOURCE_REMOVE;
}

static gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                              GTlsCertificateFlags errors, gpointer data) {
  (void)errors;
  (void)data;
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, NULL);
  if (!uri) return FALSE;
  gboolean trusted = FALSE;
  if (g_strcmp0(g_uri_get_host(uri), trusted_host) == 0) {
    const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 443;
    GSocketConnectable* identity = g_network_address_new(trusted_host, (guint16)port);
    trusted = g_tls_certificate_verify(certificate, identity, authority) == 0;
    g_object_unref(identity);
  }
  g_uri_unref(uri);
  if (!trusted) return FALSE;
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, trusted_host);
  /* From the loop: the failed load still reports its end after this. */
  g_idle_add(reload, view);
  return TRUE;
}

/* Trusts CA_FILE for the host of URL; 0 when either cannot be read. */
static int trust(WebKitWebContext* context, const char* url, const char* ca_file) {
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, NULL);
  if (!uri || g_strcmp0(g_uri_get_scheme(uri), "https") != 0 || !g_uri_get_host(uri)) {
    if (uri) g_uri_unref(uri);
    return 0;
  }
  trusted_host = g_strdup(g_uri_get_host(uri));
  g_uri_unref(uri);
  authority = g_tls_certificate_new_from_file(ca_file, NULL);
  if (!authority) return 0;
  gchar* dir = g_path_get_dirname(ca_file);
  gchar* leaf_file = g_build_filename(dir, "cert.pem", NULL);
  GTlsCertificate* leaf = g_tls_certificate_new_from_file(leaf_file, NULL);
  if (leaf && g_tls_certificate_verify(leaf, NULL, authority) == 0)
    webkit_web_context_allow_tls_certificate_for_host(context, leaf, trusted_host);
  if (leaf) g_object_unref(leaf);
  g_free(leaf_file);
  g_free(dir);
  return 1;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  /* The application's default size of window "main" (src/windows/geometry.h). */
  const int width = 1280;
  const int height = 800;
  gchar* html = g_strconcat(kPage, has_flag(argc, argv, "--clock") ? kClock : "", kEnd, NULL);
  page = g_bytes_new_take(html, strlen(html));

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
  const char* url = option(argc, argv, "--url");
  const char* ca_file = option(argc, argv, "--ca");
  if ((url || ca_file) && !(url && ca_file && trust(context, url, ca_file))) {
    g_printerr("qlm-bench-floor: --url needs an https URL and --ca a readable authority\n");
    return 2;
  }

  const char* windows = option(argc, argv, "--windows");
  const int count = windows ? atoi(windows) : 1;
  if (count < 1 || count > 2) {
    g_printerr("qlm-bench-floor: --windows takes 1 or 2\n");
    return 2;
  }
  for (int i = 0; i < count; i++) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), i == 0 ? "floor" : "floor 2");
    /* The second is window "local"'s default size (src/windows/windows.cpp). */
    gtk_window_set_default_size(GTK_WINDOW(window), i == 0 ? width : 980, i == 0 ? height : 660);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    if (url) g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url ? url : "floor://localhost/index.html");
    gtk_widget_show_all(window);
  }

  g_unix_signal_add(SIGTERM, on_signal, NULL);
  g_unix_signal_add(SIGINT, on_signal, NULL);
  gtk_main();
  return 0;
}
