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


void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  if (!track->accepted) track->failed_early = true;
  report_download(track, false);
}

void on_download_finished(WebKitDownload*, gpointer data) {
  report_download(static_cast<DownloadTrack*>(data), true);
}

void on_download_received(WebKitDownload*, guint64, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  if (track->accepted && !track->reported && track->on_progress && !track->window.expired())
    track->on_progress(track->id);
}

}  // namespace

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
