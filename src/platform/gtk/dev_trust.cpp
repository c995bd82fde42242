// The development build's trust in the stand-in cloud's test authority, for
// its one host, in the webviews.
#include "base/log.h"
#include "platform/gtk/gtk_internal.h"

namespace qlm::platform::gtk {

gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  if (!ctx->trusted_authority || !certificate || !failing_uri) return FALSE;
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return FALSE;
  const char* host = g_uri_get_host(uri);
  const bool https = g_strcmp0(g_uri_get_scheme(uri), "https") == 0;
  const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 443;
  bool trusted = false;
  if (https && host && ctx->trusted_host == host) {
    GSocketConnectable* identity = g_network_address_new(host, static_cast<guint16>(port));
    // Issued by the test authority, for this host, and within its dates.
    trusted = g_tls_certificate_verify(certificate, identity, ctx->trusted_authority) == 0;
    g_object_unref(identity);
  }
  g_uri_unref(uri);
  if (!trusted) return FALSE;
  webkit_web_context_allow_tls_certificate_for_host(ctx->web_context, certificate, ctx->trusted_host.c_str());
  log_line("[shell] 开发配置：信任测试证书，重新载入");
  // Loaded again from the loop and through the window's own load order:
  // the engine still reports the failed load's end after this handler, and
  // a load started inside it was seen to go nowhere.
  std::weak_ptr<GtkWindowImpl> window = ctx->window_for_view(view);
  ctx->queue->post([window, url = std::string(failing_uri)] {
    if (auto w = window.lock()) w->navigate(url);
  });
  return TRUE;
}

}  // namespace qlm::platform::gtk
