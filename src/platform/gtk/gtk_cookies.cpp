// The webviews' cookies: WebKit's cookie manager of the application's web
// context, asked on the main thread while the caller waits.
#include <libsoup/soup.h>

#include <algorithm>

#include "net/url.h"
#include "platform/gtk/gtk_internal.h"

namespace qlm::platform::gtk {

namespace {

// The cookie store answers from the network process; one that has not
// answered by then (seen on a crowded machine) is not waited for any longer.
constexpr std::chrono::seconds kAnswerBound{20};

WebKitCookieManager* cookie_manager(Context& ctx) { return webkit_web_context_get_cookie_manager(ctx.web_context); }

using SetDone = std::function<void(std::optional<std::string>)>;

void on_cookie_added(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SetDone> finish(static_cast<SetDone*>(data));
  GError* error = nullptr;
  if (webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
    (*finish)(std::nullopt);
    return;
  }
  std::string text = error && error->message ? error->message : "the cookie store refused the cookie";
  if (error) g_error_free(error);
  (*finish)(text);
}

// Deletions still to be answered, and who waits for them all.
struct Clearing {
  size_t pending = 0;
  size_t deleted = 0;
  std::function<void(size_t)> finish;
};

void on_cookie_deleted(GObject* source, GAsyncResult* result, gpointer data) {
  auto* clearing = static_cast<Clearing*>(data);
  if (webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr)) ++clearing->deleted;
  if (--clearing->pending > 0) return;
  clearing->finish(clearing->deleted);
  delete clearing;
}

// Who waits for the list, and the host whose cookies go.
struct Listing {
  std::string host;
  std::function<void(size_t)> finish;
};

void on_cookies_listed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Listing> listing(static_cast<Listing*>(data));
  auto* manager = WEBKIT_COOKIE_MANAGER(source);
  GList* cookies = webkit_cookie_manager_get_all_cookies_finish(manager, result, nullptr);
  GList* doomed = nullptr;
  for (GList* l = cookies; l; l = l->next) {
    auto* cookie = static_cast<SoupCookie*>(l->data);
    if (soup_cookie_domain_matches(cookie, listing->host.c_str())) doomed = g_list_prepend(doomed, cookie);
  }
  if (!doomed) {
    listing->finish(0);
  } else {
    auto* clearing = new Clearing{g_list_length(doomed), 0, std::move(listing->finish)};
    for (GList* l = doomed; l; l = l->next)
      webkit_cookie_manager_delete_cookie(manager, static_cast<SoupCookie*>(l->data), nullptr, on_cookie_deleted,
                                          clearing);
    g_list_free(doomed);
  }
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

}  // namespace

std::optional<std::string> GtkCookieStore::set_cookie(const Cookie& c) {
  if (ctx_->on_main()) return "cookies are not set on the main thread";
  auto ctx = ctx_;
  auto answer = ctx_->await<std::optional<std::string>>([ctx, c](SetDone finish) {
    const int max_age = c.max_age ? static_cast<int>(std::clamp<int64_t>(*c.max_age, 0, kMaxCookieAge)) : -1;
    SoupCookie* cookie = soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(), max_age);
    if (!cookie) {
      finish(std::string("the cookie could not be made"));
      return;
    }
    soup_cookie_set_http_only(cookie, c.http_only);
    soup_cookie_set_secure(cookie, c.secure);
    soup_cookie_set_same_site_policy(
        cookie, c.same_site == Cookie::SameSite::Strict ? SOUP_SAME_SITE_POLICY_STRICT : SOUP_SAME_SITE_POLICY_LAX);
    webkit_cookie_manager_add_cookie(cookie_manager(*ctx), cookie, nullptr, on_cookie_added,
                                     new SetDone(std::move(finish)));
    soup_cookie_free(cookie);
  }, kAnswerBound);
  if (!answer) return ctx_->awaits_ended() ? "the application is quitting" : "the cookie store did not answer";
  return *answer;
}

size_t GtkCookieStore::clear_cookies(const std::string& url) {
  if (ctx_->on_main()) return 0;
  const auto parsed = Url::parse(url);
  if (!parsed || !parsed->has_host()) return 0;
  const std::string host = parsed->host();
  auto ctx = ctx_;
  // Every cookie the host receives, whatever its path: listing by URL would
  // leave those of deeper paths behind.
  auto deleted = ctx_->await<size_t>([ctx, host](std::function<void(size_t)> finish) {
    webkit_cookie_manager_get_all_cookies(cookie_manager(*ctx), nullptr, on_cookies_listed,
                                          new Listing{host, std::move(finish)});
  }, kAnswerBound);
  return deleted.value_or(0);
}

}  // namespace qlm::platform::gtk
