// Counts what a window repaints, as the X server sees it: every DAMAGE report (a rectangle the
// window's client drew into) over a number of seconds, and their area.
//
//   repaints WINDOW SECONDS [--list]
//
// Prints "repaints <reports> area <pixels> largest <pixels> <w>x<h>" for the whole window, and
// with --list one line per report first: "<seconds since start> <w>x<h>+<x>+<y>". Reports that
// one client draw splits into bands (a rounded shape drawn as many rows) count once each: the
// count tells how often the window changes, the area how much of it.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_us(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static int failed_request;

static int on_error(Display* display, XErrorEvent* error) {
  (void)display;
  failed_request = error->request_code;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: repaints WINDOW SECONDS [--list]\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    printf("error no display\n");
    return 1;
  }
  Window window = (Window)strtoul(argv[1], NULL, 0);
  double seconds = atof(argv[2]);
  int list = argc > 3 && strcmp(argv[3], "--list") == 0;
  int event_base = 0, error_base = 0;
  if (!XDamageQueryExtension(display, &event_base, &error_base)) {
    printf("error no DAMAGE extension\n");
    return 1;
  }
  XSetErrorHandler(on_error);
  XDamageCreate(display, window, XDamageReportRawRectangles);
  XSync(display, False);
  if (failed_request) {
    printf("error not a window: %s\n", argv[1]);
    return 1;
  }
  // A new damage object starts with the whole window damaged, which the server reports at once:
  // that is no repaint of the client's.
  while (XPending(display)) {
    XEvent event;
    XNextEvent(display, &event);
  }

  long long start = now_us(), end = start + (long long)(seconds * 1e6);
  long long area = 0, largest = 0, last_burst = -1;
  int reports = 0, largest_width = 0, largest_height = 0;
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != event_base + XDamageNotify) continue;
      XDamageNotifyEvent* damage = (XDamageNotifyEvent*)&event;
      long long pixels = (long long)damage->area.width * damage->area.height;
      // One draw arrives as several rectangles with the same server time.
      if ((long long)damage->timestamp != last_burst) ++reports;
      last_burst = (long long)damage->timestamp;
      area += pixels;
      if (pixels > largest) {
        largest = pixels;
        largest_width = damage->area.width;
        largest_height = damage->area.height;
      }
      if (list)
        printf("%.3f %dx%d+%d+%d\n", (now_us() - start) / 1e6, damage->area.width, damage->area.height,
               damage->area.x, damage->area.y);
    }
    long long left = end - now_us();
    if (left <= 0) break;
    struct pollfd readable = {ConnectionNumber(display), POLLIN, 0};
    poll(&readable, 1, (int)(left / 1000) + 1);
  }
  printf("repaints %d area %lld largest %lld %dx%d\n", reports, area, largest, largest_width, largest_height);
  return 0;
}
