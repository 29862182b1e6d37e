// Types into the focused window through XTest and watches the screen (DAMAGE on the root window,
// then the pixels of one rectangle) for each character to be drawn: the delay from a key press
// to its character on screen, as the X server shows it.
//
//   typist X Y WIDTH HEIGHT TEXT [INTERVAL_MS]
//
// The rectangle holds the text field's text and nothing else that is dark. TEXT is typed twice:
// once slowly (each character given 250 ms), which tells how far the text's ink reaches after
// each character, then removed with BackSpace, then at INTERVAL_MS per key (30 by default,
// about 33 characters a second). A character is on screen once the ink reaches as far as it did
// after that character in the slow pass. TEXT is lower-case letters without blanks (a blank adds
// no ink); the field should already hold some text, so that no placeholder shows.
//
// Prints one line per character of the timed pass, "<character> <delay in µs>", then "done";
// on failure a line "error <why>" and exit status 1.

#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMaxText = 128, kSlowMs = 250, kSettleMs = 600, kTimeoutMs = 5000 };

static Display* display;
static Window root;
static int region_x, region_y, region_width, region_height;
static int damage_event_base;
static Damage damage;

static int64_t now_us(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static void fail(const char* why) {
  printf("error %s\n", why);
  exit(1);
}

// Text ink: dark and neutral. The caret is the indicator blue and the field's borders and
// background are light, so neither counts.
static int is_ink(unsigned long pixel) {
  int red = (int)((pixel >> 16) & 0xff), green = (int)((pixel >> 8) & 0xff), blue = (int)(pixel & 0xff);
  int brightest = red > green ? (red > blue ? red : blue) : (green > blue ? green : blue);
  return brightest < 0x90 && blue - red < 0x40;
}

// How far to the right the text's ink reaches, in pixels from the rectangle's left edge.
static int ink_extent(void) {
  XImage* image = XGetImage(display, root, region_x, region_y, (unsigned)region_width, (unsigned)region_height,
                            AllPlanes, ZPixmap);
  if (!image) fail("cannot read the screen");
  int extent = 0;
  for (int x = region_width - 1; x >= 0 && !extent; --x)
    for (int y = 0; y < region_height; ++y)
      if (is_ink(XGetPixel(image, x, y))) {
        extent = x + 1;
        break;
      }
  XDestroyImage(image);
  return extent;
}

// Waits until `deadline` (µs) for the screen to change; true when it did.
static int wait_for_damage(int64_t deadline) {
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damage_event_base + XDamageNotify) {
        // Take the rest of this burst before reading the pixels.
        while (XCheckTypedEvent(display, damage_event_base + XDamageNotify, &event)) {
        }
        XDamageSubtract(display, damage, None, None);
        return 1;
      }
    }
    int64_t left = deadline - now_us();
    if (left <= 0) return 0;
    struct pollfd connection = {.fd = ConnectionNumber(display), .events = POLLIN};
    poll(&connection, 1, (int)((left + 999) / 1000));
  }
}

static void key(KeySym symbol) {
  KeyCode code = XKeysymToKeycode(display, symbol);
  if (!code) fail("a character has no key on this keyboard");
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

// Lets the screen change for `ms`.
static void settle(int ms) {
  int64_t until = now_us() + (int64_t)ms * 1000;
  while (wait_for_damage(until)) {
  }
}

// Waits until the ink reaches past `target` (or, with `exactly`, reaches just that far); false
// after kTimeoutMs.
static int wait_for_extent(int target, int exactly) {
  int64_t deadline = now_us() + (int64_t)kTimeoutMs * 1000;
  for (;;) {
    int extent = ink_extent();
    if (exactly ? extent == target : extent > target) return 1;
    if (!wait_for_damage(deadline) && now_us() >= deadline) return 0;
  }
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: typist X Y WIDTH HEIGHT TEXT [INTERVAL_MS]\n");
    return 2;
  }
  region_x = atoi(argv[1]);
  region_y = atoi(argv[2]);
  region_width = atoi(argv[3]);
  region_height = atoi(argv[4]);
  const char* text = argv[5];
  int interval_ms = argc == 7 ? atoi(argv[6]) : 30;
  size_t length = strlen(text);
  if (length == 0 || length > kMaxText || region_width <= 0 || region_height <= 0 || interval_ms <= 0) {
    fprintf(stderr, "typist: bad arguments\n");
    return 2;
  }
  for (size_t i = 0; i < length; ++i)
    if (text[i] < 'a' || text[i] > 'z') {
      fprintf(stderr, "typist: TEXT is lower-case letters only\n");
      return 2;
    }

  display = XOpenDisplay(NULL);
  if (!display) fail("cannot open the display");
  root = DefaultRootWindow(display);
  int event_base, error_base, major, minor, damage_error_base;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) fail("no XTest");
  if (!XDamageQueryExtension(display, &damage_event_base, &damage_error_base)) fail("no DAMAGE");
  damage = XDamageCreate(display, root, XDamageReportNonEmpty);
  settle(200);

  // The slow pass: how far the ink reaches after each character.
  int reach[kMaxText + 1];
  reach[0] = ink_extent();
  for (size_t i = 0; i < length; ++i) {
    key(XStringToKeysym((char[]){text[i], 0}));
    if (!wait_for_extent(reach[i], 0)) fail("a slowly typed character did not show in the rectangle");
    settle(kSlowMs);
    reach[i + 1] = ink_extent();
  }
  for (size_t i = 0; i < length; ++i) key(XK_BackSpace);
  if (!wait_for_extent(reach[0], 1)) fail("the field did not return to its text before the slow pass");
  settle(kSettleMs);

  // The timed pass.
  int64_t pressed[kMaxText], shown[kMaxText];
  size_t sent = 0, seen = 0;
  int64_t start = now_us();
  int64_t last_press = start;
  while (seen < length) {
    int64_t next_press = sent < length ? start + (int64_t)sent * interval_ms * 1000 : INT64_MAX;
    if (sent < length && now_us() >= next_press) {
      pressed[sent] = now_us();
      last_press = pressed[sent];
      key(XStringToKeysym((char[]){text[sent], 0}));
      ++sent;
      continue;
    }
    int64_t deadline = next_press;
    if (sent == length) deadline = last_press + (int64_t)kTimeoutMs * 1000;
    if (wait_for_damage(deadline) || sent == length) {
      int64_t at = now_us();
      int extent = ink_extent();
      while (seen < sent && extent >= reach[seen + 1]) shown[seen++] = at;
      if (sent == length && seen < length && at >= deadline) fail("a typed character never showed");
    }
  }
  for (size_t i = 0; i < length; ++i) printf("%c %lld\n", text[i], (long long)(shown[i] - pressed[i]));
  printf("done\n");
  for (size_t i = 0; i < length; ++i) key(XK_BackSpace);
  if (!wait_for_extent(reach[0], 1)) fail("the field did not return to its text after the timed pass");
  XDamageDestroy(display, damage);
  XCloseDisplay(display);
  return 0;
}
