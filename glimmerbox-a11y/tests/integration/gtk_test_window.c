/* A small GTK 3 window for the accessibility integration tests: a label of known text, a plain
 * entry and a password entry, in a window whose title is given as the first argument; an
 * optional second argument adds that many numbered labels (for the tree-walk benchmark). It prints
 * "ready" on stdout once the window is mapped, so the test knows when to look for it, and runs
 * until it is killed. With GLIMMERBOX_TEST_WINDOW_TICK set, a last label counts twice a second:
 * a Wayland compositor sends screen-cast frames only when the screen changes. */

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

static gboolean tick(gpointer data) {
  static unsigned count = 0;
  char text[32];
  snprintf(text, sizeof text, "tick %u", ++count);
  gtk_label_set_text(GTK_LABEL(data), text);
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
  if (getenv("GLIMMERBOX_TEST_WINDOW_TICK") != NULL) {
    GtkWidget *ticking = gtk_label_new("tick 0");
    gtk_box_pack_start(GTK_BOX(box), ticking, FALSE, FALSE, 0);
    g_timeout_add(500, tick, ticking);
  }
  gtk_container_add(GTK_CONTAINER(window), box);

  g_signal_connect(window, "map", G_CALLBACK(on_map), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
