// test-tray-host: a stand-in panel for end-to-end runs. It owns org.kde.StatusNotifierWatcher on
// the session bus and answers one command per line on standard input, one line per command on
// standard output ("ok ..." or "error ..."):
//   wait-item MS        wait until an item has registered
//   label | title | tooltip | menu-path   read the first item's property
//   tooltip-description the line below the tooltip's title
//   property NAME       a string property of the first item (IconName, IconThemePath, ...)
//   icon-colour         the colour of the largest pixmap's opaque pixels as RRGGBB, or "mixed"
//   registration-checks "ok N" when every registration so far found each property and the
//                       menu readable; else the first item that had something unreadable
//   menu                the served menu as one JSON array
//   click LABEL         send "clicked" to the entry with this label (as served)
//   activate [X Y]      a left click on the item
//   context-menu [X Y]  a right click for hosts that let the item open its menu
//   wait-label TEXT MS  wait until the label reads TEXT
//   registrations       how many registrations arrived (a restart registers again)
//   drop-registrations N  read and then drop the next N registered items, as GNOME's
//                       AppIndicator extension does when it fails to set an item up
//   follow MS           for MS milliseconds, read the label again after each change, as a
//                       panel does; answers how many changes it read
//   quit
#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/test-tray-host/tray_host.h"

namespace {

using tray_host::TrayHost;

std::string menu_json(const std::vector<tray_host::MenuEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : entries) {
    nlohmann::json item{{"id", entry.id},           {"type", entry.type},       {"label", entry.label},
                        {"enabled", entry.enabled}, {"visible", entry.visible}, {"toggleType", entry.toggle_type},
                        {"toggleState", entry.toggle_state}};
    item["shortcut"] = entry.shortcut;
    out.push_back(std::move(item));
  }
  return out.dump();
}

template <class T>
std::string answer(const shell::Result<T>& result) {
  if (!result) return "error " + result.error();
  if constexpr (std::is_same_v<T, std::string>) return "ok " + *result;
  else return "ok";
}

std::string run_command(TrayHost& host, const std::string& line, bool& quit) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  std::string rest;
  std::getline(words >> std::ws, rest);
  if (command == "quit") {
    quit = true;
    return "ok";
  }
  if (command == "wait-item") {
    long limit = rest.empty() ? 5000 : std::stol(rest);
    if (!host.wait_for_item(std::chrono::milliseconds(limit))) return "error timeout";
    return "ok " + host.items().front();
  }
  if (command == "label") return answer(host.string_property("XAyatanaLabel"));
  if (command == "title") return answer(host.string_property("Title"));
  if (command == "menu-path") return answer(host.string_property("Menu"));
  if (command == "tooltip") return answer(host.tooltip_title());
  if (command == "tooltip-description") return answer(host.tooltip_description());
  if (command == "property") return answer(host.string_property(rest));
  if (command == "registrations") return "ok " + std::to_string(host.registrations());
  if (command == "drop-registrations") {
    host.drop_registrations(std::stoul(rest));
    return "ok";
  }
  if (command == "icon-colour") {
    auto icon = host.icon();
    if (!icon) return "error " + icon.error();
    if (icon->empty()) return "error no pixmap";
    const auto& argb = icon->front().argb;
    std::string colour;
    for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
      if (argb[i] == 0) continue;
      char pixel[7];
      std::snprintf(pixel, sizeof pixel, "%02x%02x%02x", argb[i + 1], argb[i + 2], argb[i + 3]);
      if (colour.empty()) colour = pixel;
      else if (colour != pixel) return "ok mixed";
    }
    return "ok " + colour;
  }
  if (command == "registration-checks") {
    for (const auto& check : host.registration_checks()) {
      if (check.unreadable.empty()) continue;
      std::string names;
      for (const auto& name : check.unreadable) names += (names.empty() ? "" : ", ") + name;
      return "error " + check.item + " registered with unreadable: " + names;
    }
    return "ok " + std::to_string(host.registration_checks().size());
  }
  if (command == "menu") {
    auto entries = host.menu();
    if (!entries) return "error " + entries.error();
    return "ok " + menu_json(*entries);
  }
  if (command == "click") return answer(host.click(rest));
  if (command == "activate" || command == "context-menu") {
    std::int32_t x = 0, y = 0;
    std::istringstream(rest) >> x >> y;
    return answer(command == "activate" ? host.activate(x, y) : host.context_menu(x, y));
  }
  if (command == "wait-label") {
    auto space = rest.rfind(' ');
    if (space == std::string::npos) return "error usage: wait-label TEXT MS";
    std::string text = rest.substr(0, space);
    long limit = std::stol(rest.substr(space + 1));
    bool seen = TrayHost::wait_until(
        [&] {
          auto label = host.string_property("XAyatanaLabel");
          return label && *label == text;
        },
        std::chrono::milliseconds(limit));
    return seen ? "ok" : "error timeout";
  }
  if (command == "follow") {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(rest));
    std::size_t seen = host.labels_seen().size();
    std::size_t reads = 0;
    TrayHost::wait_until(
        [&] {
          if (host.labels_seen().size() != seen) {
            seen = host.labels_seen().size();
            if (host.string_property("XAyatanaLabel")) ++reads;
          }
          return std::chrono::steady_clock::now() >= end;
        },
        std::chrono::milliseconds(std::stol(rest)) + std::chrono::seconds(5));
    return "ok " + std::to_string(reads);
  }
  return "error unknown command " + command;
}

struct Session {
  TrayHost* host;
  GMainLoop* loop;
  std::string buffer;
};

gboolean on_input(gint fd, GIOCondition, gpointer data) {
  auto* session = static_cast<Session*>(data);
  char chunk[4096];
  ssize_t got = read(fd, chunk, sizeof chunk);
  if (got <= 0) {
    g_main_loop_quit(session->loop);
    return G_SOURCE_REMOVE;
  }
  session->buffer.append(chunk, static_cast<std::size_t>(got));
  std::size_t newline;
  while ((newline = session->buffer.find('\n')) != std::string::npos) {
    std::string line = session->buffer.substr(0, newline);
    session->buffer.erase(0, newline + 1);
    if (line.empty()) continue;
    bool quit = false;
    std::string reply;
    try {
      reply = run_command(*session->host, line, quit);
    } catch (const std::exception& error) {
      reply = std::string("error ") + error.what();
    }
    std::cout << reply << std::endl;
    if (quit) {
      g_main_loop_quit(session->loop);
      return G_SOURCE_REMOVE;
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  auto host = TrayHost::start();
  if (!host) {
    std::cerr << "test-tray-host: " << host.error() << std::endl;
    return 1;
  }
  std::cout << "ok ready" << std::endl;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Session session{host->get(), loop, {}};
  g_unix_fd_add(STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &session);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
