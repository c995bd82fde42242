// The application's modal question: a GTK message dialog over window "main"
// when it is on screen. It runs in the main loop, not in a loop of its own,
// so quitting is never held up by an open dialog.
#include "platform/gtk/gtk_internal.h"

namespace qlm::platform::gtk {

namespace {

struct Pending {
  GtkWidget* check = nullptr;
  std::function<void(Answer)> finish;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  Answer answer;
  answer.accepted = response == GTK_RESPONSE_ACCEPT;
  answer.checked = pending->check && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(pending->check));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  pending->finish(answer);
}

GtkWindow* visible_main_window(Context& ctx) {
  for (auto& window : ctx.open_windows()) {
    if (window->label() != "main" || !window->view()) continue;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(window->view()));
    if (GTK_IS_WINDOW(top) && gtk_widget_get_visible(top)) return GTK_WINDOW(top);
  }
  return nullptr;
}

}  // namespace

void show_question(Context& ctx, const Question& q, std::function<void(Answer)> finish) {
  GtkWindow* parent = visible_main_window(ctx);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", q.message.c_str());
  if (!q.detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", q.detail.c_str());
  if (!q.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), q.cancel.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* accept = gtk_dialog_add_button(GTK_DIALOG(dialog), q.accept.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(accept), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  auto* pending = new Pending{nullptr, std::move(finish)};
  if (!q.check.empty()) {
    pending->check = gtk_check_button_new_with_label(q.check.c_str());
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_start(GTK_BOX(area), pending->check, FALSE, FALSE, 0);
    gtk_widget_show(pending->check);
  }
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_window_present(GTK_WINDOW(dialog));
  // The default button has the keyboard, not the texts or the check box.
  gtk_widget_grab_focus(accept);
}

}  // namespace qlm::platform::gtk
