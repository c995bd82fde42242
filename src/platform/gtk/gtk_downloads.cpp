// Downloads of a window's pages: the window's hooks decide where each goes,
// hear of its bytes and of its end.
#include <atomic>
#include <optional>

#include "base/log.h"
#include "platform/gtk/gtk_internal.h"

namespace qlm::platform::gtk {

namespace {

struct DownloadTrack {
  std::weak_ptr<GtkWindowImpl> window;
  std::shared_ptr<MainQueue> queue;
  std::function<std::optional<std::string>(const DownloadRequest&)> on_download;
  std::function<void(const DownloadFinish&)> on_finished;
  std::function<void(uint64_t)> on_progress;
  uint64_t id = 0;
  std::string url;
  bool accepted = false;
  // The path the engine was told to write to; it never picks another.
  std::optional<std::string> path;
  bool reported = false;
  // The engine said it failed before it asked where the file goes.
  bool failed_early = false;
};

std::atomic<uint64_t> next_download_id{1};

// Cancels the download on the main thread, if it is still there by then.
std::function<void()> canceller(WebKitDownload* download, std::shared_ptr<MainQueue> queue) {
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef* w) {
    g_weak_ref_clear(w);
    delete w;
  });
  g_weak_ref_init(weak.get(), download);
  return [weak, queue] {
    queue->post([weak] {
      if (auto* d = static_cast<WebKitDownload*>(g_weak_ref_get(weak.get()))) {
        webkit_download_cancel(d);
        g_object_unref(d);
      }
    });
  };
}

void report_download(DownloadTrack* track, bool success) {
  // "finished" follows "failed"; a refused download was never the app's.
  if (!track->accepted || track->reported) return;
  track->reported = true;
  const DownloadFinish finish{track->id, track->url, track->path, success};
  if (track->on_finished && !track->window.expired()) track->on_finished(finish);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  std::optional<std::string> dest;
  if (track->on_download && !track->window.expired())
    dest = track->on_download(
        DownloadRequest{track->id, track->url, suggested ? suggested : "", canceller(download, track->queue)});
  gchar* uri = dest ? g_filename_to_uri(dest->c_str(), nullptr, nullptr) : nullptr;
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The engine then creates the file exclusively and fails the download
  // rather than replace anything at that path.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  track->accepted = true;
  track->path = std::move(dest);
  if (track->failed_early) {
    // No end follows any more: report it now, so its place is freed and the
    // user hears of it.
    log_line("[download] 下载在定下保存位置之前就断了");
    webkit_download_cancel(download);
    report_download(track, false);
  }
  return TRUE;
}


void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  // The engine's words only: the address may carry a ticket.
  if (track->accepted && !track->reported &&
      !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    log_line(std::string("[download] 下载断了：") + (error && error->message ? error->message : "?"));
  if (!track->accepted) track->failed_early = true;
  report_download(track, false);
}

// The engine can end a body the server cut off as if it were whole: a file
// shorter than the length its answer announced is not the file that was sent.
// A coded body arrives decoded, so its length says nothing.
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (!headers || soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return false;
  const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
  if (coding && g_ascii_strcasecmp(coding, "identity") != 0) return false;
  const goffset announced = soup_message_headers_get_content_length(headers);
  return announced > 0 && webkit_download_get_received_data_length(download) < static_cast<guint64>(announced);
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  const bool whole = !cut_short(download);
  if (!whole && track->accepted && !track->reported) log_line("[download] 收到的比说好的少，文件不完整");
  report_download(track, whole);
}

void on_download_received(WebKitDownload*, guint64, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  if (track->accepted && !track->reported && track->on_progress && !track->window.expired())
    track->on_progress(track->id);
}

}  // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* ctx = static_cast<Context*>(data);
  if (auto window = ctx->window_for_view(webkit_download_get_web_view(download))) {
    window->track_download(download);
    return;
  }
  // Left alone, the engine would save it in a place of its choosing, unannounced.
  log_line("[download] 一个下载不属于任何窗口，取消了");
  webkit_download_cancel(download);
}

void GtkWindowImpl::track_download(WebKitDownload* download) {
  auto* track = new DownloadTrack;
  track->window = weak_from_this();
  track->on_download = config_.hooks.on_download;
  track->on_finished = config_.hooks.on_download_finished;
  track->on_progress = config_.hooks.on_download_progress;
  track->queue = ctx_->queue;
  track->id = next_download_id.fetch_add(1, std::memory_order_relaxed);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  track->url = uri ? uri : "";
  g_object_set_data_full(G_OBJECT(download), "qlm-download", track,
                         [](gpointer p) { delete static_cast<DownloadTrack*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), track);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), track);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), track);
  g_signal_connect(download, "received-data", G_CALLBACK(on_download_received), track);
}

}  // namespace qlm::platform::gtk
