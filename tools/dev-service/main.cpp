/*
 * Parses the command line into Options, waits for SIGINT or SIGTERM, and then stops the service.
 * The default state directory comes from XDG_STATE_HOME, then HOME, then the working directory.
 * The stop signals are blocked before start so that only sigwait receives them, and the URLs the
 * app build needs are printed. The exit status is 0 after help or a signalled stop, 2 for bad
 * arguments and 1 when the service cannot start.
 */
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/dev-service/dev_service.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quorvel-dev-service [--port N] [--state-dir DIR] [--google-email EMAIL]\n"
    "  --port N             port on 127.0.0.1 (default 8443; 0 picks a free one)\n"
    "  --state-dir DIR      where the test CA and server certificate are kept\n"
    "                       (default $XDG_STATE_HOME/quorvel-dev-service)\n"
    "  --google-email EMAIL the account that the browser sign-in page signs in\n"
    "                       (default demo@quorvel.test)\n";

std::filesystem::path default_state_dir() {
  // A variable that is set but empty counts as unset, so the lookup falls through to the next
  // choice.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return std::filesystem::path(state) / "quorvel-dev-service";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "state" / "quorvel-dev-service";
  return std::filesystem::current_path() / ".quorvel-dev-service";
}

int usage_error(const std::string& message) {
  std::cerr << "quorvel-dev-service: " << message << "\n" << kUsage;
  // Exit status 2 marks a usage error, kept apart from 1, which main returns when the service
  // fails to start.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  dev_service::Options options;
  options.state_dir = default_state_dir();
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Every flag except help takes a value, so a flag in last place, such as a trailing "--port",
    // is rejected here before its name is checked.
    if (i + 1 >= argc) return usage_error("missing value after " + std::string(flag));
    std::string value = argv[++i];
    if (flag == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      // The end-pointer test rejects trailing text such as "80x", and the empty test rejects "",
      // for which strtol returns 0 with end at the start; "0" itself is accepted and asks for a
      // free port.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage_error("not a port: " + value);
      options.port = static_cast<int>(port);
    } else if (flag == "--state-dir") {
      options.state_dir = value;
    } else if (flag == "--google-email") {
      options.google_email = value;
    } else {
      return usage_error("unknown flag " + std::string(flag));
    }
  }

  // Blocked before the server's threads start, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto service = dev_service::DevService::start(options);
  if (!service) {
    std::cerr << "quorvel-dev-service: " << service.error() << "\n";
    return 1;
  }
  std::cout << "Quorvel dev service on " << (*service)->base_url() << "\n"
            << "CA certificate: " << (*service)->ca_certificate().string() << "\n"
            << "  (build the app with -DQUORVEL_BASE_URL=" << (*service)->base_url()
            << " -DQUORVEL_EXTRA_CA=" << (*service)->ca_certificate().string() << ")\n"
            << "Update feed: " << (*service)->base_url() << "/updates/latest.json (offers " << options.app_version
            << " until a test publishes another release)\n"
            << "Sign in as demo@quorvel.test; e-mailed codes are printed here." << std::endl;

  int received = 0;
  // Blocks until one of the two blocked signals arrives; which one arrived is not used, since
  // either leads to the same stop.
  sigwait(&stop_signals, &received);
  (*service)->stop();
  return 0;
}
