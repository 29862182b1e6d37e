// Pictures for the end-to-end run, with GDK only (no extra package):
//   screenshot FILE.png                      the whole X screen
//   screenshot --crop X Y W H IN.png OUT.png  a rectangle of a picture

#include <gdk/gdk.h>
#include <stdio.h>
#include <stdlib.h>

static int save(GdkPixbuf* picture, const char* file) {
  GError* error = NULL;
  if (!gdk_pixbuf_save(picture, file, "png", &error, NULL)) {
    fprintf(stderr, "screenshot: %s\n", error->message);
    return 1;
  }
  return 0;
}

static int crop(char** argv) {
  int x = atoi(argv[2]), y = atoi(argv[3]), width = atoi(argv[4]), height = atoi(argv[5]);
  GError* error = NULL;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(argv[6], &error);
  if (!picture) {
    fprintf(stderr, "screenshot: %s\n", error->message);
    return 1;
  }
  // Clamp to the picture so that a rectangle reaching past an edge still yields its inside.
  if (x < 0) width += x, x = 0;
  if (y < 0) height += y, y = 0;
  if (x + width > gdk_pixbuf_get_width(picture)) width = gdk_pixbuf_get_width(picture) - x;
  if (y + height > gdk_pixbuf_get_height(picture)) height = gdk_pixbuf_get_height(picture) - y;
  if (width <= 0 || height <= 0) {
    fprintf(stderr, "screenshot: the rectangle lies outside the picture\n");
    return 1;
  }
  return save(gdk_pixbuf_new_subpixbuf(picture, x, y, width, height), argv[7]);
}

int main(int argc, char** argv) {
  if (argc == 8 && g_str_equal(argv[1], "--crop")) return crop(argv);
  if (argc != 2) {
    fprintf(stderr, "usage: screenshot FILE.png | screenshot --crop X Y W H IN.png OUT.png\n");
    return 2;
  }
  if (!gdk_init_check(&argc, &argv)) {
    fprintf(stderr, "screenshot: cannot open the display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!picture) {
    fprintf(stderr, "screenshot: cannot read the screen\n");
    return 1;
  }
  return save(picture, argv[1]);
}
