#pragma once

// Helpers of the tests that drive the app's windows on an X server: a server of the process's
// own, X11 window properties, the product's configuration with a second window, a panel class
// that may become key with a delegate that counts each loss of key status, and keys pressed
// with xdotool in a chosen keyboard layout.

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/app_context.h"
#include "shell/core/plugins.h"
#include "shell/objc/appkit.h"
#include "tests/linux/gtk_test_support.h"

namespace x11_test {

// The keyboard focus and the keyboard belong to the whole X server, and the other test programs,
// run in parallel on the same one, move the one and press the other. A process that checks them
// gets a server of its own, started before GTK opens the display and ended with the process.
class PrivateServer {
 public:
  // Once per process; the first call's screen (e.g. "1280x800x24") is the one. Several screens
  // are monitors of one screen, side by side from left to right, each with its own RandR
  // output as on a real desktop: Xvfb has one output only, so they run on Xorg's dummy driver,
  // which only root may start with a configuration of its own; anyone else gets the first
  // monitor alone (monitors() says how many there are). On success DISPLAY names the server.
  static bool start(std::initializer_list<const char*> screens) { return server(screens).started_; }
  static bool start(const char* screen) { return start({screen}); }
  static std::size_t monitors() { return server({}).monitors_; }
  // The window manager and the compositor that the server runs, as QUORVEL_TEST_DESKTOP names
  // them: "openbox", "openbox+xcompmgr", "xfwm4" or "kwin_x11" (which composite themselves);
  // empty: bare X.
  static std::string desktop() {
    const char* programs = std::getenv("QUORVEL_TEST_DESKTOP");
    return programs ? programs : "";
  }
  // Turns the desktop's compositor off or on again while everything else runs, as a user does
  // in xfwm4's settings (through xfconf), with KWin's suspend and resume, or by ending a
  // compositor of its own; true once the screen's compositing selection says so.
  static bool switch_compositor(bool on) { return server({}).switch_compositor_to(on); }

  ~PrivateServer() {
    for (pid_t helper : helpers_) {
      kill(helper, SIGTERM);
      waitpid(helper, nullptr, 0);
    }
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

 private:
  static PrivateServer& server(std::initializer_list<const char*> screens) {
    static PrivateServer server(std::vector<std::string>(screens.begin(), screens.end()));
    return server;
  }

  explicit PrivateServer(std::vector<std::string> screens) {
    if (!gtk_test::display_available() || screens.empty()) return;
    if (screens.size() > 1 && geteuid() != 0) screens.resize(1);
    std::vector<std::string> words;
    if (screens.size() == 1) {
      words = {"Xvfb", "-screen", "0", screens.front()};
    } else {
      std::optional<std::string> config = write_monitors_config(screens);
      if (!config) return;
      words = {"Xorg", "-config", *config, "-logfile", folder_ + "/Xorg.log", "-noreset", "-novtswitch", "-sharevts"};
    }
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    words.insert(words.end(), {"-displayfd", std::to_string(pipe_ends[1]), "-nolisten", "tcp"});
    // Made before the fork: the child only execs.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = fork_helper();
    if (child < 0) {
      close(pipe_ends[0]);
      close(pipe_ends[1]);
      return;
    }
    if (child == 0) {
      fcntl(pipe_ends[1], F_SETFD, 0);
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(pipe_ends[1]);
    server_ = child;
    // The server writes its display number once it accepts clients; end of file: it failed.
    std::string number;
    pollfd ready{pipe_ends[0], POLLIN, 0};
    char c = 0;
    while (poll(&ready, 1, 10000) == 1 && read(pipe_ends[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipe_ends[0]);
    if (number.empty() || c != '\n') return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    monitors_ = screens.size();
    // The desktop the run asks for: a window manager, and a compositor on top of it.
    std::string programs = desktop();
    std::string window_manager = programs.substr(0, programs.find('+'));
    std::string compositor = programs.find('+') == std::string::npos ? "" : programs.substr(programs.find('+') + 1);
    compositor_ = compositor;
    // One that composites itself is up once it composites. Each gets a session bus of its own,
    // which starts the services it asks for on this server (KWin's kglobalaccel would abort on
    // one that knows no display, into every test's log): xfwm4 for its settings (xfconf), which
    // tests on other servers at the same time keep, and KWin also for this process, which hears
    // from it there as an app in a Plasma session does.
    const bool compositing = window_manager == "xfwm4" || window_manager == "kwin_x11";
    started_ = (!compositing || start_bus()) && start_helper(window_manager, "_NET_SUPPORTING_WM_CHECK") &&
               (!compositing || compositing_is(true)) && start_helper(compositor, "_NET_WM_CM_S0");
    if (started_ && window_manager == "kwin_x11") setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    if (!compositor.empty()) compositor_pid_ = helpers_.back();
  }

  // fork() for a program that ends with this process; in the child only exec follows.
  static pid_t fork_helper() {
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
    }
    return child;
  }

  // A dbus-daemon of the desktop's own; its address goes to the helpers started after it.
  bool start_bus() {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
    std::string print = "--print-address=" + std::to_string(pipe_ends[1]);
    pid_t child = fork_helper();
    if (child < 0) return false;
    if (child == 0) {
      fcntl(pipe_ends[1], F_SETFD, 0);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nosyslog", print.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_ends[1]);
    helpers_.push_back(child);
    pollfd ready{pipe_ends[0], POLLIN, 0};
    char c = 0;
    while (poll(&ready, 1, 10000) == 1 && read(pipe_ends[0], &c, 1) == 1 && c != '\n') bus_ += c;
    close(pipe_ends[0]);
    return !bus_.empty() && c == '\n';
  }

  // A command run with the desktop's own bus, where it has one.
  int run_on_desktop_bus(const std::string& command) const {
    return std::system(((bus_.empty() ? "" : "DBUS_SESSION_BUS_ADDRESS='" + bus_ + "' ") + command).c_str());
  }

  bool switch_compositor_to(bool on) {
    if (!started_) return false;
    if (!compositor_.empty()) {
      if (on && compositor_pid_ == 0) {
        if (!start_helper(compositor_, "_NET_WM_CM_S0")) return false;
        compositor_pid_ = helpers_.back();
      } else if (!on && compositor_pid_ != 0) {
        kill(compositor_pid_, SIGTERM);
        waitpid(compositor_pid_, nullptr, 0);
        std::erase(helpers_, compositor_pid_);
        compositor_pid_ = 0;
      }
    } else if (desktop() == "xfwm4") {
      if (run_on_desktop_bus(std::string("xfconf-query -c xfwm4 -p /general/use_compositing -s ") + (on ? "true" : "false")) != 0)
        return false;
    } else if (desktop() == "kwin_x11") {
      // KWin keeps the compositing selection while suspended: its own word tells.
      const std::string kwin = "gdbus call --session -d org.kde.KWin -o /Compositor ";
      if (run_on_desktop_bus(kwin + "-m org.kde.kwin.Compositing." + (on ? "resume" : "suspend") + " >/dev/null") != 0)
        return false;
      const std::string active = kwin + "-m org.freedesktop.DBus.Properties.Get org.kde.kwin.Compositing active | grep -q " +
                                 (on ? "true" : "false");
      for (int tries = 0; tries < 100; ++tries) {
        if (run_on_desktop_bus(active) == 0) return true;
        usleep(50000);
      }
      return false;
    } else {
      return false;
    }
    return compositing_is(on);
  }

  // Whether a compositor holds the screen's selection, asked until it says `on` (KWin may take
  // a while to start its OpenGL compositor on a busy machine).
  static bool compositing_is(bool on, int seconds = 30) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
    bool reached = false;
    for (int tries = 0; tries < seconds * 20 && !reached; ++tries) {
      reached = (XGetSelectionOwner(display, selection) != None) == on;
      if (!reached) usleep(50000);
    }
    XCloseDisplay(display);
    return reached;
  }

  // A dummy-driver configuration with one output per screen ("WIDTHxHEIGHTxDEPTH"), in a
  // folder of the server's own; the first output is the primary one. Input devices are left
  // alone: the tests press keys and buttons with XTEST.
  std::optional<std::string> write_monitors_config(const std::vector<std::string>& screens) {
    std::string folder = (std::filesystem::temp_directory_path() / "quorvel-xorg-XXXXXX").string();
    if (!mkdtemp(folder.data())) return std::nullopt;
    folder_ = folder;
    std::string config =
        "Section \"ServerFlags\"\n  Option \"AutoAddDevices\" \"false\"\n  Option \"DontVTSwitch\" \"true\"\n"
        "EndSection\n";
    std::string outputs;
    int total_width = 0, total_height = 0, depth = 24;
    for (std::size_t i = 0; i < screens.size(); ++i) {
      int width = 0, height = 0;
      if (std::sscanf(screens[i].c_str(), "%dx%dx%d", &width, &height, &depth) != 3) return std::nullopt;
      total_width += width;
      total_height = std::max(total_height, height);
      // Any timing will do for a dummy output: 60 Hz with small blanking intervals.
      std::string mode = std::to_string(width) + "x" + std::to_string(height);
      double clock = (width + 160) * (height + 40) * 60 / 1e6;
      config += "Section \"Monitor\"\n  Identifier \"monitor" + std::to_string(i) + "\"\n  Modeline \"" + mode + "\" " +
                std::to_string(clock) + " " + std::to_string(width) + " " + std::to_string(width + 48) + " " +
                std::to_string(width + 80) + " " + std::to_string(width + 160) + " " + std::to_string(height) + " " +
                std::to_string(height + 3) + " " + std::to_string(height + 8) + " " + std::to_string(height + 40) +
                "\n  Option \"PreferredMode\" \"" + mode + "\"\n  Option \"Enable\" \"true\"\n" +
                (i == 0 ? "  Option \"Primary\" \"true\"\n"
                        : "  Option \"RightOf\" \"monitor" + std::to_string(i - 1) + "\"\n") +
                "EndSection\n";
      outputs += "  Option \"Monitor-DUMMY" + std::to_string(i) + "\" \"monitor" + std::to_string(i) + "\"\n";
    }
    config += "Section \"Device\"\n  Identifier \"card\"\n  Driver \"dummy\"\n  VideoRam 256000\n" + outputs +
              "EndSection\nSection \"Screen\"\n  Identifier \"screen\"\n  Device \"card\"\n  DefaultDepth " +
              std::to_string(depth) + "\n  SubSection \"Display\"\n    Depth " + std::to_string(depth) +
              "\n    Virtual " + std::to_string(total_width) + " " + std::to_string(total_height) +
              "\n  EndSubSection\nEndSection\n";
    std::string path = folder + "/xorg.conf";
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return std::nullopt;
    bool written = std::fputs(config.c_str(), file) >= 0;
    written = std::fclose(file) == 0 && written;
    if (!written) return std::nullopt;
    return path;
  }

  // Runs `program` (none: nothing to do) and waits until it is up: `sign` is a root window
  // property it sets or a selection it owns.
  bool start_helper(const std::string& program, const char* sign) {
    if (program.empty()) return true;
    // Made before the fork: the child only execs.
    std::vector<std::string> variables;
    for (char** at = environ; *at; ++at)
      if (bus_.empty() || !std::string_view(*at).starts_with("DBUS_SESSION_BUS_ADDRESS=")) variables.push_back(*at);
    if (!bus_.empty()) variables.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string name = program;
    char* argv[] = {name.data(), nullptr};
    pid_t child = fork_helper();
    if (child < 0) return false;
    if (child == 0) {
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      execvpe(argv[0], argv, envp.data());
      _exit(127);
    }
    helpers_.push_back(child);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Atom atom = XInternAtom(display, sign, False);
    bool up = false;
    // KWin may take a while on a busy machine: a deadline, not a wait.
    for (int tries = 0; tries < 600 && !up; ++tries) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, remaining = 0;
      unsigned char* data = nullptr;
      up = XGetSelectionOwner(display, atom) != None ||
           (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1, False, AnyPropertyType, &type,
                               &format, &count, &remaining, &data) == Success && type != None);
      if (data) XFree(data);
      if (!up) usleep(50000);
    }
    XCloseDisplay(display);
    return up;
  }

  pid_t server_ = 0;
  std::vector<pid_t> helpers_;
  std::string compositor_;  // a program of its own, as the run names it
  pid_t compositor_pid_ = 0;
  std::string bus_;  // the desktop's own session bus, where it has one
  std::string folder_;
  std::size_t monitors_ = 0;
  bool started_ = false;
};

// The names in an atom-list property of a toplevel (_NET_WM_STATE, _NET_WM_WINDOW_TYPE), as the
// X server holds them; empty before the window is realized.
inline std::set<std::string> atom_list_property(GtkWindow* window, const char* property) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  std::set<std::string> names;
  if (!native) return names;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(native));
  Atom type;
  int format;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, GDK_WINDOW_XID(native), XInternAtom(display, property, False), 0, 64, False,
                         XA_ATOM, &type, &format, &count, &remaining, &data) == Success && data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(display, atoms[i]);
      names.insert(name);
      XFree(name);
    }
    XFree(data);
  }
  return names;
}

// A CARDINAL property of a toplevel; none: 0.
inline unsigned long cardinal_property(GtkWindow* window, const char* property) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (!native) return 0;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(native));
  Atom type;
  int format;
  unsigned long count = 0, remaining = 0, value = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, GDK_WINDOW_XID(native), XInternAtom(display, property, False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success && data) {
    // Xlib hands each 32-bit item over as a long, sign-extended.
    if (count == 1) value = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul;
    XFree(data);
  }
  return value;
}

// The product's own configuration, with the fixture page in place of the product page, and a
// second, hidden window `label` that can take the focus.
inline shell::AppContext context_with_second_window(const char* identifier, const char* label) {
  shell::AppContext context = quorvel::build_app_context(gtk_test::FixturePages::assets());
  context.package.identifier = identifier;
  shell::WindowConfig second;
  second.label = label;
  second.visible = false;
  context.windows.push_back(second);
  return context;
}

// A window class that may become key, as the app's panel class does.
inline objc::Class* key_panel_class() {
  static objc::Class* cls = [] {
    objc::Class* made = objc::allocate_class_pair(objc::get_class("NSPanel"), "TestKeyPanel");
    made->add_method("canBecomeKeyWindow", [](objc::Id, objc::Sel, objc::Args) -> objc::Value { return true; });
    objc::register_class_pair(made);
    return made;
  }();
  return cls;
}

// A window delegate that counts windowDidResignKey:.
struct ResignCounter {
  static objc::Class* delegate_class() {
    static objc::Class* cls = [] {
      objc::Class* made = objc::allocate_class_pair(objc::get_class("NSObject"), "TestResignCounter");
      made->add_protocol(objc::get_protocol("NSWindowDelegate"));
      made->add_method("windowDidResignKey:", [](objc::Id, objc::Sel, objc::Args) -> objc::Value {
        ++count();
        return {};
      });
      objc::register_class_pair(made);
      return made;
    }();
    return cls;
  }
  static int& count() {
    static int resigns = 0;
    return resigns;
  }
};

inline bool have_tools(const char* tools) {
  return std::system(("for t in " + std::string(tools) + "; do command -v $t >/dev/null || exit 1; done").c_str()) == 0;
}

// Presses keys with xdotool (its key syntax, e.g. "ctrl+alt+q"), as typed in the current layout.
inline bool press(const std::string& keys) { return std::system(("xdotool key " + keys).c_str()) == 0; }

// Switches the server's keyboard (setxkbmap's arguments, e.g. "fr"), then lets its
// notifications arrive.
inline bool switch_keyboard(const std::string& setxkbmap_arguments) {
  bool switched = std::system(("setxkbmap " + setxkbmap_arguments).c_str()) == 0;
  gtk_test::settle(std::chrono::milliseconds(300));
  return switched;
}

// What reached a hot-key handler, and whether keys pressed with xdotool fired a hot key. A
// grabbed key pressed after them marks the end: X delivers in order, so once that is in,
// nothing else of the press is coming.
class HotKeyLog {
 public:
  struct Delivered {
    shell::HotKey key;
    shell::HotKeyState state;
  };

  void record(const shell::HotKey& key, shell::HotKeyState state) { delivered.push_back({key, state}); }

  bool fires(shell::GlobalShortcuts& hot_keys, const std::string& keys) {
    if (!end_mark_) {
      end_mark_ = hot_keys.parse("Control+Alt+Shift+F12").value_or(shell::HotKey{});
      if (!hot_keys.register_key(*end_mark_)) return false;
    }
    std::size_t before = delivered.size();
    auto pressed_since = [&](bool end_mark) {
      return std::any_of(delivered.begin() + static_cast<std::ptrdiff_t>(before), delivered.end(), [&](const Delivered& d) {
        return d.state == shell::HotKeyState::pressed && (d.key == *end_mark_) == end_mark;
      });
    };
    if (!press(keys + " ctrl+alt+shift+F12")) return false;
    if (!gtk_test::pump_until([&] { return pressed_since(true); }, std::chrono::seconds(5))) return false;
    return pressed_since(false);
  }

  std::vector<Delivered> delivered;

 private:
  std::optional<shell::HotKey> end_mark_;
};

}  // namespace x11_test
