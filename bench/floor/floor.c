// The floor for the app's figures: a bare GTK 3 window holding one WebKitGTK view that loads
// one static page, nothing else. The window starts hidden, as the app's panel does, and is shown
// on SIGUSR1 (hidden again on SIGUSR2).
//   floor FILE.html
// Prints "loaded <CLOCK_MONOTONIC µs>" when the page has finished loading.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static GtkWidget* window;

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("loaded %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  fflush(stdout);
}

static gboolean on_show(gpointer data) {
  (void)data;
  gtk_widget_show_all(window);
  return G_SOURCE_CONTINUE;
}

static gboolean on_hide(gpointer data) {
  (void)data;
  gtk_widget_hide(window);
  return G_SOURCE_CONTINUE;
}

static gboolean on_stop(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: floor FILE.html\n");
    return 2;
  }
  char* uri = g_filename_to_uri(argv[1], NULL, NULL);
  if (!uri) {
    fprintf(stderr, "floor: not an absolute path: %s\n", argv[1]);
    return 2;
  }
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 320);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  g_unix_signal_add(SIGUSR1, on_show, NULL);
  g_unix_signal_add(SIGUSR2, on_hide, NULL);
  g_unix_signal_add(SIGTERM, on_stop, NULL);
  gtk_main();
  return 0;
}
