/* A small GTK 3 window for the accessibility integration tests: a label of known text, a plain
 * entry and a password entry, in a window whose title is given as the first argument; an
 * optional second argument adds that many numbered labels (for the tree-walk benchmark). It prints
 * "ready" on stdout once the window is mapped, so the test knows when to look for it, and runs
 * until it is killed. With GLIMMERBOX_TEST_WINDOW_TICK set, a last label counts every that many
 * milliseconds (twice a second for a value under 50) and the window's background changes with
 * it: a Wayland compositor sends screen-cast frames only when the screen changes, and the
 * capture benchmark wants a window that changes. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static gboolean announce_ready(gpointer data) {
  (void)data;
  printf("ready\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

static void on_map(GtkWidget *widget, gpointer data) {
  (void)widget;
  (void)data;
  /* Let the accessibility bridge register the new window before the test looks. */
  g_timeout_add(300, announce_ready, NULL);
}

/* Each tick renames the label and swaps the window's background, a change the capture's visual
 * check sees on any screen size. */
static gboolean tick(gpointer data) {
  static unsigned count = 0;
  char text[32];
  snprintf(text, sizeof text, "tick %u", ++count);
  gtk_label_set_text(GTK_LABEL(data), text);
  GtkStyleContext *style = gtk_widget_get_style_context(gtk_widget_get_toplevel(GTK_WIDGET(data)));
  if (count % 2 == 0) {
    gtk_style_context_remove_class(style, "tick");
  } else {
    gtk_style_context_add_class(style, "tick");
  }
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  const char *title = argc > 1 ? argv[1] : "Glimmerbox Test Window";

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  gtk_window_move(GTK_WINDOW(window), 0, 0);

  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget *label = gtk_label_new("Quarterly ledger reconciliation notes");
  atk_object_set_accessible_id(gtk_widget_get_accessible(label), "ledger-label");
  GtkWidget *entry = gtk_entry_new();
  gtk_widget_set_name(entry, "user-entry");
  GtkWidget *password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_widget_set_name(password, "password-entry");

  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
  const int extra = argc > 2 ? atoi(argv[2]) : 0;
  for (int i = 0; i < extra; ++i) {
    char text[64];
    snprintf(text, sizeof text, "Ledger line %d of the reconciliation", i);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new(text), FALSE, FALSE, 0);
  }
  const char *tick_ms = getenv("GLIMMERBOX_TEST_WINDOW_TICK");
  if (tick_ms != NULL) {
    const int every = atoi(tick_ms) >= 50 ? atoi(tick_ms) : 500;
    GtkCssProvider *css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window.tick { background-color: #2050a0; }", -1, NULL);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkWidget *ticking = gtk_label_new("tick 0");
    gtk_box_pack_start(GTK_BOX(box), ticking, FALSE, FALSE, 0);
    g_timeout_add((guint)every, tick, ticking);
  }
  gtk_container_add(GTK_CONTAINER(window), box);

  g_signal_connect(window, "map", G_CALLBACK(on_map), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
