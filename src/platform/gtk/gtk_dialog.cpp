// The application's modal question: a GTK message dialog over window "main"
// when it is on screen. It runs in the main loop, not in a loop of its own,
// so quitting is never held up by an open dialog.
#include "platform/gtk/gtk_internal.h"

namespace qlm::platform::gtk {

namespace {

struct Pending {
  std::shared_ptr<Context> ctx;
  uint64_t id = 0;
  GtkWidget* check = nullptr;
};

// Hands the question's answer to its asker, once: a later call finds it gone.
void finish(Context& ctx, uint64_t id, std::optional<Answer> answer) {
  std::function<void(std::optional<Answer>)> done;
  {
    std::lock_guard<std::mutex> g(ctx.async_mu);
    auto it = ctx.open_questions.find(id);
    if (it == ctx.open_questions.end()) return;
    done = std::move(it->second);
    ctx.open_questions.erase(it);
  }
  done(std::move(answer));
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  Answer answer;
  answer.accepted = response == GTK_RESPONSE_ACCEPT;
  answer.checked = pending->check && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(pending->check));
  finish(*pending->ctx, pending->id, answer);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The dialog is gone: destroyed with its parent, it has no answer.
void on_gone(gpointer data, GClosure*) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  finish(*pending->ctx, pending->id, std::nullopt);
}

GtkWindow* visible_main_window(Context& ctx) {
  for (auto& window : ctx.open_windows()) {
    if (window->label() != "main" || !window->view()) continue;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(window->view()));
    if (GTK_IS_WINDOW(top) && gtk_widget_get_visible(top)) return GTK_WINDOW(top);
  }
  return nullptr;
}

void show_question(const std::shared_ptr<Context>& ctx, uint64_t id, const Question& q) {
  GtkWindow* parent = visible_main_window(*ctx);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", q.message.c_str());
  if (!q.detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", q.detail.c_str());
  if (!q.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), q.cancel.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* accept = gtk_dialog_add_button(GTK_DIALOG(dialog), q.accept.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(accept), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  auto* pending = new Pending{ctx, id, nullptr};
  if (!q.check.empty()) {
    pending->check = gtk_check_button_new_with_label(q.check.c_str());
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_start(GTK_BOX(area), pending->check, FALSE, FALSE, 0);
    gtk_widget_show(pending->check);
  }
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending, on_gone, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
  // The default button has the keyboard, not the texts or the check box.
  gtk_widget_grab_focus(accept);
}

}  // namespace

void ask_question(const std::shared_ptr<Context>& ctx, const Question& question,
                  std::function<void(std::optional<Answer>)> done) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(ctx->async_mu);
    if (!ctx->loop_ended) {
      id = ++ctx->last_question;
      ctx->open_questions.emplace(id, std::move(done));
    }
  }
  if (id == 0) return done(std::nullopt);
  // Work the closed queue drops is answered by the loop's end.
  if (!ctx->queue->post([ctx, id, question] { show_question(ctx, id, question); })) finish(*ctx, id, std::nullopt);
}

}  // namespace qlm::platform::gtk
