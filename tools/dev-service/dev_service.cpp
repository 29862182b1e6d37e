#include "tools/dev-service/dev_service.h"

#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tools/dev-service/certificates.h"

namespace dev_service {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A sign-in code lives 10 minutes, at most 3 are sent per address in any 15-minute window, and the
// fifth wrong guess spends the code. A pending desktop attempt expires after 5 minutes.
// Descriptions are limited in code points, pages default to 50 items with at most 200, the log
// keeps the latest 10000 calls and bodies are limited to 1 MiB.
constexpr auto kOtpLifetime = minutes(10);
constexpr auto kOtpWindow = minutes(15);
constexpr std::size_t kOtpPerWindow = 3;
constexpr int kOtpAttempts = 5;
constexpr auto kAttemptLifetime = minutes(5);
constexpr std::size_t kDescriptionLimit = 2000;
constexpr int kDefaultPageSize = 50;
constexpr int kMaxPageSize = 200;
constexpr std::size_t kLogLimit = 10000;
constexpr std::size_t kBodyLimit = 1 << 20;

// ---------------------------------------------------------------------------------------------
// Replies

struct Reply {
  // An empty content_type makes write_reply set no body at all, as in no_content.
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  // A download that sends half of its declared body, then waits until a reset (stall) or ends
  // the connection (cut).
  enum class Download { whole, stall, cut } download = Download::whole;
};

Reply json_reply(int status, const Json& value) { return {status, value.dump(), "application/json; charset=utf-8"}; }
Reply no_content() { return {204, "", ""}; }

// Every error body has the shape {"statusCode", "code", "message"}, plus "details" when given. For
// example, error_reply(404, "NOT_FOUND", "No such path: /x") gives a 404 with those three fields.
Reply error_reply(int status, const std::string& code, const std::string& message,
                  std::optional<Json> details = std::nullopt) {
  Json body{{"statusCode", status}, {"code", code}, {"message", message}};
  if (details) body["details"] = std::move(*details);
  return json_reply(status, body);
}

// Always 400, with details listing one {path, message}. An empty field name stands for the body as
// a whole.
Reply validation_failed(const std::string& field, const std::string& message) {
  return error_reply(400, "VALIDATION_FAILED", message, Json::array({Json{{"path", field}, {"message", message}}}));
}

Reply unauthenticated() { return error_reply(401, "UNAUTHENTICATED", "Sign in to continue."); }

// Escapes the five characters that matter in HTML text and attribute values.
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void write_reply(const Reply& reply, httplib::Response& response) {
  response.status = reply.status;
  if (!reply.content_type.empty()) response.set_content(reply.body, reply.content_type.c_str());
}

// Both the title and the text are escaped before they go into the page.
Reply html_page(int status, const std::string& title, const std::string& text) {
  std::string body = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + escape_html(title) +
                     "</title></head><body><h1>" + escape_html(title) + "</h1><p>" + escape_html(text) +
                     "</p></body></html>";
  return {status, std::move(body), "text/html; charset=utf-8"};
}

// ---------------------------------------------------------------------------------------------
// Random values, digests and times

std::string base64url(const unsigned char* bytes, std::size_t length) {
  // sodium_base64_encoded_len counts room for a terminating NUL, so the string is cut at the first
  // NUL after encoding. For example, 32 bytes give 43 characters with no padding.
  std::string out(sodium_base64_encoded_len(length, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, length, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string random_base64url(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  randombytes_buf(buffer.data(), buffer.size());
  return base64url(buffer.data(), buffer.size());
}

// Formats 16 random bytes as a version 4 UUID: byte 6 gets the version nibble 4 and byte 8 the
// variant bits 10. sodium_bin2hex needs 2 × 16 + 1 = 33 bytes. Each dash inserted shifts the later
// text, so the offsets 8, 13, 18 and 23 already include the dashes before them.
std::string new_id() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  std::string id(hex);
  for (std::size_t at : {8, 13, 18, 23}) id.insert(at, "-");
  return id;
}

std::string six_digit_code() {
  // randombytes_uniform gives 0 to 999999 without bias, and the result is left-padded with zeros,
  // so 4821 becomes "004821".
  std::string code = std::to_string(randombytes_uniform(1000000));
  return std::string(6 - code.size(), '0') + code;
}

// Letters and digits that cannot be mistaken for each other when read off a screen.
std::string matching_code() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    code += kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  }
  return code;
}

// The S256 proof: SHA-256 of the verifier in unpadded base64url, 43 characters, compared with the
// challenge given when the attempt started.
std::string s256_challenge(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

// The lengths are compared first; the bytes are then compared in constant time by sodium_memcmp.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Cuts the instant to whole seconds and formats it in UTC. The 40-byte buffer holds the formats
// used here.
std::string format_utc(TimePoint instant, const char* format) {
  std::time_t seconds_since_epoch =
      std::chrono::duration_cast<seconds>(std::chrono::floor<seconds>(instant).time_since_epoch()).count();
  std::tm parts{};
  gmtime_r(&seconds_since_epoch, &parts);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, format, &parts);
  return buffer;
}

// Appends the milliseconds, so 7 ms gives ".007Z".
std::string iso_time(TimePoint instant) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count() % 1000;
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ".%03dZ", static_cast<int>(millis));
  return format_utc(instant, "%Y-%m-%dT%H:%M:%S") + suffix;
}

std::string utc_date(TimePoint instant) { return format_utc(instant, "%Y-%m-%d"); }

// Checks the shape with the pattern, then the calendar, so a thirtieth of February passes the
// pattern but fails date.ok(). The pattern guarantees that stoi sees digits only.
bool valid_date(const std::string& text) {
  static const std::regex kShape(R"(\d{4}-\d{2}-\d{2})");
  if (!std::regex_match(text, kShape)) return false;
  std::chrono::year_month_day date{std::chrono::year(std::stoi(text.substr(0, 4))),
                                   std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                                   std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
  return date.ok();
}

// Trims surrounding whitespace and lower-cases the text, then requires at most 254 characters and
// a domain of dot-separated labels ending in two or more letters. All-whitespace input gives
// nullopt.
std::optional<std::string> clean_email(const std::string& text) {
  static const std::regex kAddress(R"([^@\s]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})");
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  std::string trimmed = text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
  std::transform(trimmed.begin(), trimmed.end(), trimmed.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (trimmed.size() > 254 || !std::regex_match(trimmed, kAddress)) return std::nullopt;
  return trimmed;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte character
// counts once.
std::size_t code_points(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// ---------------------------------------------------------------------------------------------
// The data

struct User {
  std::string id, email, name;
};
struct Client {
  std::string id, user_id, name;
  std::optional<std::string> code;
};
// client_id is a plain id; project_json copes with a client that does not exist.
struct Project {
  std::string id, user_id, name;
  std::optional<std::string> code, color;
  std::string client_id;
  std::optional<std::string> archived_at;
};
struct Task {
  std::string id, user_id, name;
  std::optional<std::string> project_id, archived_at;
};
struct ExternalLink {
  std::string url, provider, key, title;
};
// An entry without `end` is running; running_entry returns the first such entry of a user.
struct Entry {
  std::string id, user_id;
  std::optional<std::string> description, project_id, task_id;
  TimePoint start;
  std::optional<TimePoint> end;
  bool billable = false;
  bool locked = false;  // on an invoice
  std::vector<ExternalLink> links;
};
// Holds the latest code for one address. `requests` keeps the request times inside the rate
// window, `failures` counts wrong guesses, and `spent` is set by a successful sign-in or by the
// last allowed wrong guess.
struct OtpState {
  std::string code;
  TimePoint issued;
  int failures = 0;
  bool spent = false;
  std::vector<TimePoint> requests;
};
// pending becomes completed when the sign-in page is opened, then consumed on exchange. Cancel
// turns pending or completed into cancelled.
enum class AttemptState { pending, completed, cancelled, consumed };
// `secret` and `challenge` are what a caller must prove, `code` is shown to the user, and
// `user_id` is set when the attempt completes.
struct DesktopAttempt {
  std::string id, secret, challenge, code;
  TimePoint created;
  AttemptState state = AttemptState::pending;
  std::string user_id;
};

// All lookups scan their vector. Projects, tasks and entries must also match user_id, so one
// account never reaches another's records; clients are found by id alone. The pointers returned
// point into the vectors, so a later push_back on the same vector may invalidate them.
struct Workspace {
  std::vector<User> users;
  std::vector<Client> clients;
  std::vector<Project> projects;
  std::vector<Task> tasks;
  std::vector<Entry> entries;
  std::map<std::string, std::string> sessions;  // token -> user id
  std::map<std::string, OtpState> otp;          // e-mail -> its latest code
  std::map<std::string, DesktopAttempt> attempts;

  const User* user_by_id(const std::string& id) const {
    auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.id == id; });
    return it == users.end() ? nullptr : &*it;
  }
  const User* user_by_email(const std::string& email) const {
    auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.email == email; });
    return it == users.end() ? nullptr : &*it;
  }
  const Client* client(const std::string& id) const {
    auto it = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.id == id; });
    return it == clients.end() ? nullptr : &*it;
  }
  const Project* project(const std::string& user_id, const std::string& id) const {
    auto it = std::find_if(projects.begin(), projects.end(),
                           [&](const Project& p) { return p.id == id && p.user_id == user_id; });
    return it == projects.end() ? nullptr : &*it;
  }
  const Task* task(const std::string& user_id, const std::string& id) const {
    auto it =
        std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id && t.user_id == user_id; });
    return it == tasks.end() ? nullptr : &*it;
  }
  Entry* entry(const std::string& user_id, const std::string& id) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.id == id && e.user_id == user_id; });
    return it == entries.end() ? nullptr : &*it;
  }
  Entry* running_entry(const std::string& user_id) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.user_id == user_id && !e.end; });
    return it == entries.end() ? nullptr : &*it;
  }

  // Every account gets its own copy of the demo workspace.
  const User& add_user(const std::string& email, TimePoint now) {
    std::string name = email.substr(0, email.find('@'));
    if (email == "demo@quorvel.test") name = "Dana Demo";
    users.push_back({new_id(), email, name});
    seed(users.back().id, now);
    return users.back();
  }

  // Gives a user 3 clients, 5 projects (one archived 40 days earlier), 7 tasks (one archived) and
  // 7 finished entries, all relative to `now`. Two tasks have no project and so fit any entry. An
  // entry is billable exactly when it has a project, and one entry is locked.
  void seed(const std::string& user_id, TimePoint now) {
    auto add_client = [&](std::string name, std::optional<std::string> code) {
      clients.push_back({new_id(), user_id, std::move(name), std::move(code)});
      return clients.back().id;
    };
    auto add_project = [&](std::string name, std::optional<std::string> code, std::optional<std::string> color,
                           const std::string& client_id, std::optional<std::string> archived_at = std::nullopt) {
      projects.push_back({new_id(), user_id, std::move(name), std::move(code), std::move(color), client_id,
                          std::move(archived_at)});
      return projects.back().id;
    };
    auto add_task = [&](std::string name, std::optional<std::string> project_id,
                        std::optional<std::string> archived_at = std::nullopt) {
      tasks.push_back({new_id(), user_id, std::move(name), std::move(project_id), std::move(archived_at)});
      return tasks.back().id;
    };
    std::string archived = iso_time(now - hours(24 * 40));

    std::string acme = add_client("Acme Corp", "ACME");
    std::string globex = add_client("Globex", "GLX");
    std::string internal = add_client("Internal", std::nullopt);

    std::string website = add_project("Website relaunch", "WEB", "#3b82f6", acme);
    std::string mobile = add_project("Mobile app", "APP", "#10b981", acme);
    std::string support = add_project("Support retainer", std::nullopt, "#f59e0b", globex);
    std::string admin = add_project("Admin", std::nullopt, std::nullopt, internal);
    add_project("Spring campaign", "SPR", "#ef4444", globex, archived);

    std::string meeting = add_task("Meeting", std::nullopt);
    std::string review = add_task("Code review", std::nullopt);
    std::string design = add_task("Design", website);
    std::string development = add_task("Development", website);
    add_task("Legacy migration", website, archived);
    std::string qa = add_task("QA", mobile);
    std::string tickets = add_task("Tickets", support);
    (void)review;

    // Floored to the minute. For example, the stand-up starts 100 minutes before the current
    // minute and lasts 15.
    TimePoint base = std::chrono::floor<minutes>(now);
    auto add_entry = [&](std::optional<std::string> description, std::optional<std::string> project_id,
                         std::optional<std::string> task_id, hours days_ago, minutes start_ago, minutes length,
                         bool locked = false, std::vector<ExternalLink> links = {}) {
      TimePoint start = base - days_ago - start_ago;
      bool billable = project_id.has_value();
      entries.push_back({new_id(), user_id, std::move(description), std::move(project_id), std::move(task_id), start,
                         start + length, billable, locked, std::move(links)});
    };
    // Today (relative to the start of the service).
    add_entry("Homepage hero section", website, design, hours(0), minutes(180), minutes(65), false,
              {{"https://issues.example.com/WEB-12", "jira", "WEB-12", "Hero section"}});
    add_entry("Stand-up", admin, meeting, hours(0), minutes(100), minutes(15));
    // Earlier days.
    add_entry("Checkout flow tests", mobile, qa, hours(24), minutes(300), minutes(120));
    add_entry("Ticket triage", support, tickets, hours(24), minutes(120), minutes(45));
    add_entry(std::nullopt, website, development, hours(48), minutes(240), minutes(90));
    add_entry("Invoice review", admin, std::nullopt, hours(72), minutes(200), minutes(30), true);
    add_entry("Weekly planning", std::nullopt, std::nullopt, hours(96), minutes(180), minutes(60));
  }
};

// ---------------------------------------------------------------------------------------------
// Records as the service writes them

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Only id, email and name go into the record.
Json user_json(const User& user) { return Json{{"id", user.id}, {"email", user.email}, {"name", user.name}}; }

// A missing client still yields a client object, with the stored id, an empty name and a null
// code.
Json project_json(const Workspace& data, const Project& project) {
  const Client* client = data.client(project.client_id);
  Json client_json = client ? Json{{"id", client->id}, {"name", client->name}, {"code", optional_text(client->code)}}
                            : Json{{"id", project.client_id}, {"name", ""}, {"code", nullptr}};
  return Json{{"id", project.id},
              {"name", project.name},
              {"code", optional_text(project.code)},
              {"color", optional_text(project.color)},
              {"clientId", project.client_id},
              {"client", std::move(client_json)},
              {"archivedAt", optional_text(project.archived_at)}};
}

Json task_json(const Task& task) {
  return Json{{"id", task.id},
              {"name", task.name},
              {"projectId", optional_text(task.project_id)},
              {"archivedAt", optional_text(task.archived_at)}};
}

// Clamped at 0, so an end before the start gives 0 rather than a negative time.
std::int64_t whole_seconds(TimePoint from, TimePoint to) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<seconds>(to - from).count());
}

// project and task are short summaries, null when the id is absent or does not resolve for the
// entry's user. For a running entry, elapsedSec runs from start to `now` and endAt and durationSec
// are null. For a finished entry both counts equal end minus start: a 15-minute entry gives 900 in
// each.
Json entry_json(const Workspace& data, const Entry& entry, TimePoint now) {
  Json project = nullptr;
  if (entry.project_id) {
    if (const Project* p = data.project(entry.user_id, *entry.project_id)) {
      const Client* client = data.client(p->client_id);
      project = Json{{"name", p->name}, {"color", optional_text(p->color)}, {"clientName", client ? client->name : ""}};
    }
  }
  Json task = nullptr;
  if (entry.task_id) {
    if (const Task* t = data.task(entry.user_id, *entry.task_id)) task = Json{{"name", t->name}};
  }
  Json links = Json::array();
  for (const ExternalLink& link : entry.links)
    links.push_back(Json{{"url", link.url}, {"provider", link.provider}, {"key", link.key}, {"title", link.title}});
  bool running = !entry.end;
  std::int64_t elapsed = whole_seconds(entry.start, running ? now : *entry.end);
  return Json{{"id", entry.id},
              {"description", optional_text(entry.description)},
              {"projectId", optional_text(entry.project_id)},
              {"taskId", optional_text(entry.task_id)},
              {"project", std::move(project)},
              {"task", std::move(task)},
              {"startAt", iso_time(entry.start)},
              {"endAt", running ? Json(nullptr) : Json(iso_time(*entry.end))},
              {"elapsedSec", elapsed},
              {"durationSec", running ? Json(nullptr) : Json(elapsed)},
              {"running", running},
              {"billable", entry.billable},
              {"locked", entry.locked},
              {"externalLinks", std::move(links)}};
}

// ---------------------------------------------------------------------------------------------
// Reading requests

std::expected<Json, Reply> object_body(const httplib::Request& request) {
  // An empty body reads as {}, so a POST without a body passes. Parsing runs without exceptions,
  // and a discarded result means the text was not JSON.
  if (request.body.empty()) return Json::object();
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return std::unexpected(validation_failed("", "The body is not JSON."));
  if (!body.is_object()) return std::unexpected(validation_failed("", "The body must be a JSON object."));
  return body;
}

// A field that must be a text when present; null and absent read as none.
std::expected<std::optional<std::string>, Reply> optional_text_field(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(validation_failed(name, std::string(name) + " must be a text."));
  return std::optional<std::string>(it->get<std::string>());
}

// A missing field and a field that is not a string get the same "is required" message.
std::expected<std::string, Reply> required_text_field(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string())
    return std::unexpected(validation_failed(name, std::string(name) + " is required."));
  return it->get<std::string>();
}

// Absent and null both read as false.
std::expected<bool, Reply> optional_bool_field(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::unexpected(validation_failed(name, std::string(name) + " must be true or false."));
  return it->get<bool>();
}

// The "email" field, trimmed and lower-cased.
std::expected<std::string, Reply> email_field(const Json& body) {
  auto text = required_text_field(body, "email");
  if (!text) return std::unexpected(text.error());
  auto email = clean_email(*text);
  if (!email) return std::unexpected(validation_failed("email", "Enter a valid e-mail address."));
  return *email;
}

// The limit counts code points, not bytes.
std::optional<Reply> check_description(const std::optional<std::string>& description) {
  if (description && code_points(*description) > kDescriptionLimit)
    return validation_failed("description", "The description can be up to 2,000 characters.");
  return std::nullopt;
}

// Needs the exact, case-sensitive prefix "Bearer " followed by at least one character.
std::optional<std::string> bearer_token(const httplib::Request& request) {
  static constexpr std::string_view kPrefix = "Bearer ";
  if (!request.has_header("Authorization")) return std::nullopt;
  std::string value = request.get_header_value("Authorization");
  if (value.size() <= kPrefix.size() || value.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  return value.substr(kPrefix.size());
}

// Skips the leading '/' and keeps empty segments: "/api/projects" gives {"api", "projects"},
// "/api/" gives {"api", ""} and "/" gives {""}. Only an empty path gives no segments, which is why
// handle checks for that.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    segments.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  return segments;
}

// ---------------------------------------------------------------------------------------------
// Test controls

struct Fault {
  // Matches the exact path, and the method too when one is given.
  std::string path;
  std::optional<std::string> method;
  int status;
  std::string code;
  std::string message;
  std::optional<std::string> raw_body;  // sent as text/html instead of the error record
  std::optional<int> remaining;         // none: until the next reset
};

// When several stalls match a request, the longest one applies; stalls stay in place until a
// reset.
struct Stall {
  std::string path;
  std::optional<std::string> method;
  double seconds;
};

// A release that the update feed offers in place of the app's own version.
struct Release {
  std::string version;
  std::string executable;  // the bytes of the download
  std::string signature;   // the text of its .minisig file, given by the test (a wrong one too)
  Reply::Download download = Reply::Download::whole;
};

// Standard base64 with padding, used for the manifest's signature field.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

struct DevService::Impl {
  Options options;
  CertificateFiles files;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  // Set when listen_after_bind returns, so start stops waiting even if the accept loop ended
  // without ever running.
  std::atomic<bool> listener_ended{false};
  int port = 0;

  std::mutex data_mutex;
  Workspace data;

  std::mutex control_mutex;
  std::condition_variable control_changed;
  std::vector<Fault> faults;
  std::vector<Stall> stalls;
  std::optional<Release> release;
  std::vector<Json> log;
  // A reset counter: a waiter notes its value and wakes when it changes.
  std::uint64_t resets = 0;
  bool stopping = false;

  std::mutex print_mutex;

  // How far a test has moved the service's clock ahead of the system's.
  std::atomic<std::int64_t> clock_ahead_seconds{0};

  // The offset is atomic because clock_now runs under either mutex. Each read adds the current
  // offset, so moving the clock also lengthens running entries.
  TimePoint clock_now() const { return Clock::now() + std::chrono::seconds(clock_ahead_seconds.load()); }

  // A print_line option replaces stdout entirely; otherwise print_mutex keeps whole lines from
  // interleaving.
  void print(const std::string& line) {
    if (options.print_line) {
      options.print_line(line);
      return;
    }
    std::lock_guard lock(print_mutex);
    std::cout << line << std::endl;
  }

  // Replaces the whole workspace, sessions, codes and attempts included, with one freshly seeded
  // demo account. Callers hold data_mutex, except start, which runs before the server exists.
  void reset_data() {
    data = Workspace{};
    data.add_user("demo@quorvel.test", clock_now());
  }

  // ---- dispatch

  Reply handle(const httplib::Request& request) {
    // Control requests skip faults, stalls and the log. Update-feed requests skip faults and
    // stalls, but are logged with signedIn false.
    std::vector<std::string> segments = split_path(request.path);
    if (!segments.empty() && segments[0] == "__control") return control(request, segments);
    if (!segments.empty() && segments[0] == "updates") {
      Reply reply = update_feed(request, segments);
      record(request, reply, false);
      return reply;
    }

    // Taken before the call, so that a logout is logged as made with a live session.
    bool signed_in = false;
    if (auto token = bearer_token(request)) {
      std::lock_guard lock(data_mutex);
      signed_in = data.sessions.contains(*token);
    }
    // A matching fault answers at once, without stalling and without touching the data. Stalls
    // wait without holding data_mutex, so other requests go on meanwhile, and only the API call
    // itself runs under data_mutex.
    Reply reply = [&] {
      if (auto fault = take_fault(request)) return *fault;
      wait_out_stalls(request);
      std::lock_guard lock(data_mutex);
      return api(request, segments);
    }();
    record(request, reply, signed_in);
    return reply;
  }

  // The earliest matching fault wins. For example, one set with times 2 answers two requests and
  // is then erased, while one without times answers until a reset. The function returns right
  // after erasing, so the invalidated iterator is never used again.
  std::optional<Reply> take_fault(const httplib::Request& request) {
    std::lock_guard lock(control_mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->path != request.path || (it->method && *it->method != request.method)) continue;
      Reply reply = it->raw_body ? Reply{it->status, *it->raw_body, "text/html; charset=utf-8"}
                                 : error_reply(it->status, it->code, it->message);
      if (it->remaining && --*it->remaining <= 0) faults.erase(it);
      return reply;
    }
    return std::nullopt;
  }

  // wait_for releases control_mutex while it waits and ends early when a reset or stop changes the
  // state the predicate checks.
  void wait_out_stalls(const httplib::Request& request) {
    std::unique_lock lock(control_mutex);
    double longest = 0;
    for (const Stall& stall : stalls)
      if (stall.path == request.path && (!stall.method || *stall.method == request.method))
        longest = std::max(longest, stall.seconds);
    if (longest <= 0) return;
    std::uint64_t resets_at_start = resets;
    control_changed.wait_for(lock, std::chrono::duration<double>(longest),
                             [&] { return stopping || resets != resets_at_start; });
  }

  // The target includes the query string; the path is used when the target is empty. At the limit
  // the oldest call is dropped.
  void record(const httplib::Request& request, const Reply& reply, bool signed_in) {
    Json call{{"method", request.method},
              {"path", request.target.empty() ? request.path : request.target},
              {"status", reply.status},
              {"signedIn", signed_in},
              {"body", request.body.empty() ? Json(nullptr) : Json(request.body)}};
    std::lock_guard lock(control_mutex);
    if (log.size() >= kLogLimit) log.erase(log.begin());
    log.push_back(std::move(call));
  }

  // ---- the service's API

  using Handler = Reply (Impl::*)(const httplib::Request&, const std::string& id, const User* user);
  struct Route {
    const char* method;
    std::vector<std::string_view> pattern;  // ":id" matches one segment
    Handler handler;
    bool needs_user;
  };

  // A route matches when it has the same number of segments and each literal segment is equal.
  // path_known notes that some route fits the path, so a wrong method gets 405 rather than 404;
  // for example, PATCH /api/time-entries/timer fits only the GET timer route. Sign-in is checked
  // only after both path and method match.
  Reply api(const httplib::Request& request, const std::vector<std::string>& segments) {
    static const std::vector<Route> kRoutes = {
        {"GET", {"api", "auth", "status"}, &Impl::get_status, false},
        {"GET", {"api", "auth", "providers"}, &Impl::get_providers, false},
        {"POST", {"api", "auth", "otp", "request"}, &Impl::post_otp_request, false},
        {"POST", {"api", "auth", "otp", "verify"}, &Impl::post_otp_verify, false},
        {"POST", {"api", "auth", "logout"}, &Impl::post_logout, false},
        {"POST", {"api", "auth", "desktop", "start"}, &Impl::post_desktop_start, false},
        {"POST", {"api", "auth", "desktop", "exchange"}, &Impl::post_desktop_exchange, false},
        {"POST", {"api", "auth", "desktop", "cancel"}, &Impl::post_desktop_cancel, false},
        {"GET", {"api", "auth", "oauth", "google"}, &Impl::get_google_page, false},
        {"GET", {"api", "settings"}, &Impl::get_settings, true},
        {"GET", {"api", "projects"}, &Impl::get_projects, true},
        {"GET", {"api", "tasks"}, &Impl::get_tasks, true},
        {"GET", {"api", "time-entries"}, &Impl::get_entries, true},
        {"GET", {"api", "time-entries", "timer"}, &Impl::get_timer, true},
        {"POST", {"api", "time-entries", "timer", "start"}, &Impl::post_timer_start, true},
        {"POST", {"api", "time-entries", "timer", "stop"}, &Impl::post_timer_stop, true},
        {"POST", {"api", "time-entries", ":id", "resume"}, &Impl::post_resume, true},
        {"PATCH", {"api", "time-entries", ":id"}, &Impl::patch_entry, true},
    };
    bool path_known = false;
    for (const Route& route : kRoutes) {
      if (route.pattern.size() != segments.size()) continue;
      std::string id;
      bool matches = true;
      for (std::size_t i = 0; i < segments.size() && matches; ++i) {
        if (route.pattern[i] == ":id") {
          // "timer" is a route of its own, not an entry id.
          matches = !segments[i].empty() && segments[i] != "timer";
          id = segments[i];
        } else {
          matches = route.pattern[i] == segments[i];
        }
      }
      if (!matches) continue;
      path_known = true;
      if (request.method != route.method) continue;
      const User* user = nullptr;
      if (route.needs_user) {
        user = signed_in_user(request);
        if (!user) return unauthenticated();
      }
      return (this->*route.handler)(request, id, user);
    }
    if (path_known) return error_reply(405, "METHOD_NOT_ALLOWED", "This path does not take " + request.method + ".");
    return error_reply(404, "NOT_FOUND", "No such path: " + request.path);
  }

  // Callers hold data_mutex. A token with no session, or a session whose user is gone, gives null.
  const User* signed_in_user(const httplib::Request& request) {
    auto token = bearer_token(request);
    if (!token) return nullptr;
    auto it = data.sessions.find(*token);
    return it == data.sessions.end() ? nullptr : data.user_by_id(it->second);
  }

  // Without a token the reply is 200 with a null user; a token that is not a live session gets 401
  // instead.
  Reply get_status(const httplib::Request& request, const std::string&, const User*) {
    if (!bearer_token(request)) return json_reply(200, Json{{"user", nullptr}});
    const User* user = signed_in_user(request);
    if (!user) return unauthenticated();
    return json_reply(200, Json{{"user", user_json(*user)}});
  }

  Reply get_providers(const httplib::Request&, const std::string&, const User*) {
    return json_reply(200, Json{{"oauth", Json::array({"google"})}});
  }

  // Request times older than the window are pruned first. For example, with requests at minutes 0,
  // 5 and 10, a fourth at minute 12 gets 429, while one at minute 15 is accepted because the first
  // has fallen out. Each accepted request replaces the code and clears failures and spent. The
  // code is printed rather than mailed.
  Reply post_otp_request(const httplib::Request& request, const std::string&, const User*) {
    auto body = object_body(request);
    if (!body) return body.error();
    auto email = email_field(*body);
    if (!email) return email.error();

    TimePoint now = clock_now();
    OtpState& state = data.otp[*email];
    std::erase_if(state.requests, [&](TimePoint at) { return now - at >= kOtpWindow; });
    if (state.requests.size() >= kOtpPerWindow)
      return error_reply(429, "OTP_RATE_LIMITED", "Three codes were sent in the last 15 minutes.");
    state.requests.push_back(now);
    state.code = six_digit_code();
    state.issued = now;
    state.failures = 0;
    state.spent = false;
    print("sign-in code for " + *email + ": " + state.code);
    return no_content();
  }

  // The checks run in this order: the body, an unknown address or one with no code, a lockout
  // after five failures (even a correct code then gets 429), a spent or expired code, then the
  // comparison. A wrong code counts a failure, and the fifth spends the code. On success the code
  // is spent, the first sign-in creates the account, and a new 32-byte session token is issued.
  Reply post_otp_verify(const httplib::Request& request, const std::string&, const User*) {
    auto body = object_body(request);
    if (!body) return body.error();
    auto email = email_field(*body);
    if (!email) return email.error();
    auto code = required_text_field(*body, "code");
    if (!code) return code.error();
    static const std::regex kSixDigits(R"(\d{6})");
    if (!std::regex_match(*code, kSixDigits)) return validation_failed("code", "The code has six digits.");
    auto client = optional_text_field(*body, "client");
    if (!client) return client.error();

    TimePoint now = clock_now();
    auto it = data.otp.find(*email);
    if (it == data.otp.end() || it->second.code.empty())
      return error_reply(400, "OTP_INVALID", "That code isn't right.");
    OtpState& state = it->second;
    if (state.failures >= kOtpAttempts) return error_reply(429, "OTP_TOO_MANY_ATTEMPTS", "Too many wrong attempts.");
    if (state.spent || now - state.issued >= kOtpLifetime)
      return error_reply(400, "OTP_EXPIRED", "This code has expired or was already used.");
    if (!same_secret(state.code, *code)) {
      if (++state.failures >= kOtpAttempts) {
        state.spent = true;
        return error_reply(429, "OTP_TOO_MANY_ATTEMPTS", "Too many wrong attempts.");
      }
      return error_reply(400, "OTP_INVALID", "That code isn't right.");
    }
    state.spent = true;
    const User* user = data.user_by_email(*email);
    if (!user) user = &data.add_user(*email, now);
    std::string token = random_base64url(32);
    data.sessions[token] = user->id;
    return json_reply(200, Json{{"token", token}, {"user", user_json(*user)}});
  }

  // A missing or unknown token still gets 204.
  Reply post_logout(const httplib::Request& request, const std::string&, const User*) {
    if (auto token = bearer_token(request)) data.sessions.erase(*token);
    return no_content();
  }

  // The challenge must look like an S256 digest: 43 URL-safe base64 characters. Each start purges
  // attempts older than twice the lifetime, so an attempt between 5 and 10 minutes old stays and
  // can still be answered as expired. The challenge is kept but not returned.
  Reply post_desktop_start(const httplib::Request& request, const std::string&, const User*) {
    auto body = object_body(request);
    if (!body) return body.error();
    auto challenge = required_text_field(*body, "challenge");
    if (!challenge) return challenge.error();
    static const std::regex kChallenge(R"([A-Za-z0-9_-]{43})");
    if (!std::regex_match(*challenge, kChallenge))
      return validation_failed("challenge", "The challenge is 43 characters of URL-safe base64.");
    TimePoint now = clock_now();
    std::erase_if(data.attempts, [&](const auto& item) { return now - item.second.created >= 2 * kAttemptLifetime; });
    DesktopAttempt attempt{new_id(), random_base64url(32), *challenge, matching_code(), now};
    Json reply{{"id", attempt.id}, {"secret", attempt.secret}, {"code", attempt.code}};
    data.attempts.emplace(attempt.id, std::move(attempt));
    return json_reply(200, reply);
  }

  // The attempt that the request's credentials prove, or the reply that refuses them.
  std::expected<DesktopAttempt*, Reply> proven_attempt(const httplib::Request& request) {
    auto body = object_body(request);
    if (!body) return std::unexpected(body.error());
    std::string fields[3];
    const char* names[3] = {"id", "secret", "verifier"};
    for (int i = 0; i < 3; ++i) {
      auto value = required_text_field(*body, names[i]);
      if (!value) return std::unexpected(value.error());
      fields[i] = std::move(*value);
    }
    auto it = data.attempts.find(fields[0]);
    if (it == data.attempts.end())
      return std::unexpected(error_reply(404, "DESKTOP_SIGN_IN_INVALID", "No such sign-in attempt."));
    DesktopAttempt& attempt = it->second;
    if (!same_secret(attempt.secret, fields[1]) || !same_secret(attempt.challenge, s256_challenge(fields[2])))
      return std::unexpected(error_reply(403, "DESKTOP_SIGN_IN_INVALID", "The attempt's proof does not match."));
    return &attempt;
  }

  // Meant to be polled: a pending attempt answers "pending" until it expires. A completed one
  // becomes consumed and yields a session for the user who completed it, so a second exchange gets
  // 410.
  Reply post_desktop_exchange(const httplib::Request& request, const std::string&, const User*) {
    auto attempt = proven_attempt(request);
    if (!attempt) return attempt.error();
    DesktopAttempt& current = **attempt;
    switch (current.state) {
      case AttemptState::cancelled:
        return error_reply(410, "DESKTOP_SIGN_IN_CANCELLED", "This sign-in was cancelled.");
      case AttemptState::consumed:
        return error_reply(410, "DESKTOP_SIGN_IN_INVALID", "This sign-in was already used.");
      case AttemptState::pending:
        if (clock_now() - current.created >= kAttemptLifetime)
          return error_reply(410, "DESKTOP_SIGN_IN_INVALID", "This sign-in has expired.");
        return json_reply(200, Json{{"status", "pending"}});
      case AttemptState::completed:
        break;
    }
    current.state = AttemptState::consumed;
    std::string token = random_base64url(32);
    data.sessions[token] = current.user_id;
    return json_reply(200, Json{{"status", "signed-in"}, {"token", token}});
  }

  Reply post_desktop_cancel(const httplib::Request& request, const std::string&, const User*) {
    auto attempt = proven_attempt(request);
    if (!attempt) return attempt.error();
    // A consumed attempt stays consumed; pending and completed ones become cancelled, and
    // repeating the call still gets 204.
    if ((*attempt)->state != AttemptState::consumed) (*attempt)->state = AttemptState::cancelled;
    return no_content();
  }

  // Stands in for the whole Google round trip: opening the page signs the attempt in.
  Reply get_google_page(const httplib::Request& request, const std::string&, const User*) {
    // The attempt id comes from the query string. A pending attempt completes as the account of
    // options.google_email, which is created if missing. Reopening the page for a completed
    // attempt shows the same result and changes nothing.
    if (!request.has_param("desktopAttempt"))
      return html_page(400, "Quorvel sign-in", "This page completes a sign-in started in the Quorvel app.");
    auto it = data.attempts.find(request.get_param_value("desktopAttempt"));
    TimePoint now = clock_now();
    if (it == data.attempts.end() || it->second.state == AttemptState::cancelled ||
        it->second.state == AttemptState::consumed ||
        (it->second.state == AttemptState::pending && now - it->second.created >= kAttemptLifetime))
      return html_page(410, "Quorvel sign-in", "This sign-in link is no longer valid. Start again in the app.");
    DesktopAttempt& attempt = it->second;
    if (attempt.state == AttemptState::pending) {
      const User* user = data.user_by_email(options.google_email);
      if (!user) user = &data.add_user(options.google_email, now);
      attempt.user_id = user->id;
      attempt.state = AttemptState::completed;
    }
    const User* user = data.user_by_id(attempt.user_id);
    return html_page(200, "Signed in to Quorvel",
                     "Signed in as " + (user ? user->email : std::string()) + ". The app shows the code " +
                         attempt.code + ". You can close this tab.");
  }

  Reply get_settings(const httplib::Request&, const std::string&, const User*) {
    return json_reply(200, Json{{"timezone", "UTC"}, {"durationFormat", "HHMM"}, {"decimalSeparator", "."}});
  }

  Reply get_projects(const httplib::Request&, const std::string&, const User* user) {
    Json list = Json::array();
    for (const Project& project : data.projects)
      if (project.user_id == user->id) list.push_back(project_json(data, project));
    return json_reply(200, list);
  }

  Reply get_tasks(const httplib::Request&, const std::string&, const User* user) {
    Json list = Json::array();
    for (const Task& task : data.tasks)
      if (task.user_id == user->id) list.push_back(task_json(task));
    return json_reply(200, list);
  }

  // pageSize must be one to four digits and from 1 to 200; the pattern runs first, so stoi only
  // ever sees a short run of digits. date keeps entries whose start falls on that UTC day. Entries
  // are sorted newest first, keeping stored order for equal starts. The total covers every
  // matching finished entry, not only the page: pageSize 1 over two entries of 900 s and 600 s
  // gives one item and a total of 1500.
  Reply get_entries(const httplib::Request& request, const std::string&, const User* user) {
    int page_size = kDefaultPageSize;
    if (request.has_param("pageSize")) {
      static const std::regex kNumber(R"([0-9]{1,4})");
      std::string text = request.get_param_value("pageSize");
      if (!std::regex_match(text, kNumber) || std::stoi(text) < 1 || std::stoi(text) > kMaxPageSize)
        return validation_failed("pageSize", "pageSize is a whole number from 1 to 200.");
      page_size = std::stoi(text);
    }
    std::optional<std::string> date;
    if (request.has_param("date")) {
      date = request.get_param_value("date");
      if (!valid_date(*date)) return validation_failed("date", "date is written YYYY-MM-DD.");
    }
    TimePoint now = clock_now();
    std::vector<const Entry*> matching;
    for (const Entry& entry : data.entries)
      if (entry.user_id == user->id && (!date || utc_date(entry.start) == *date)) matching.push_back(&entry);
    std::stable_sort(matching.begin(), matching.end(), [](const Entry* a, const Entry* b) { return a->start > b->start; });

    Json items = Json::array();
    // The day's total holds the finished entries; the running one's time is its elapsedSec.
    std::int64_t total = 0;
    for (std::size_t i = 0; i < matching.size(); ++i) {
      if (matching[i]->end) total += whole_seconds(matching[i]->start, *matching[i]->end);
      if (i < static_cast<std::size_t>(page_size)) items.push_back(entry_json(data, *matching[i], now));
    }
    Json reply{{"items", std::move(items)}};
    if (date) reply["totals"] = Json{{"durationSec", total}};
    return json_reply(200, reply);
  }

  Reply get_timer(const httplib::Request&, const std::string&, const User* user) {
    Entry* running = data.running_entry(user->id);
    return json_reply(200, Json{{"timer", running ? entry_json(data, *running, clock_now()) : Json(nullptr)}});
  }

  // The project and task of an entry, as a start, resume or change would leave them.
  std::optional<Reply> check_assignment(const std::string& user_id, const std::optional<std::string>& project_id,
                                        const std::optional<std::string>& task_id, bool billable) {
    const Project* project = nullptr;
    if (project_id) {
      project = data.project(user_id, *project_id);
      if (!project) return error_reply(404, "PROJECT_NOT_FOUND", "That project does not exist.");
      if (project->archived_at) return error_reply(409, "PROJECT_ARCHIVED", "That project is archived.");
    }
    if (task_id) {
      const Task* task = data.task(user_id, *task_id);
      if (!task) return error_reply(404, "TASK_NOT_FOUND", "That task does not exist.");
      if (task->archived_at) return error_reply(409, "TASK_ARCHIVED", "That task is archived.");
      if (task->project_id && task->project_id != project_id)
        return error_reply(422, "TASK_NOT_IN_PROJECT", "That task belongs to another project.");
    }
    if (billable && !project) return error_reply(422, "BILLABLE_REQUIRES_PROJECT", "Billable time needs a project.");
    return std::nullopt;
  }

  // Ends the user's running entry, if there is one, at `now`.
  void stop_running(const std::string& user_id, TimePoint now) {
    if (Entry* running = data.running_entry(user_id)) running->end = now;
  }

  // Every field is validated before any change. With stopRunning, the running entry ends at the
  // same instant the new one starts. A new entry is never locked and has no links.
  Reply post_timer_start(const httplib::Request& request, const std::string&, const User* user) {
    auto body = object_body(request);
    if (!body) return body.error();
    auto description = optional_text_field(*body, "description");
    if (!description) return description.error();
    auto project_id = optional_text_field(*body, "projectId");
    if (!project_id) return project_id.error();
    auto task_id = optional_text_field(*body, "taskId");
    if (!task_id) return task_id.error();
    auto stop_running_first = optional_bool_field(*body, "stopRunning");
    if (!stop_running_first) return stop_running_first.error();
    auto billable = optional_bool_field(*body, "billable");
    if (!billable) return billable.error();
    if (auto refused = check_description(*description)) return *refused;
    if (auto refused = check_assignment(user->id, *project_id, *task_id, *billable)) return *refused;

    if (data.running_entry(user->id) && !*stop_running_first)
      return error_reply(409, "ACTIVE_TIMER_EXISTS", "A timer is already running.");
    TimePoint now = clock_now();
    stop_running(user->id, now);
    data.entries.push_back({new_id(), user->id, *description, *project_id, *task_id, now, std::nullopt, *billable});
    return json_reply(201, entry_json(data, data.entries.back(), now));
  }

  // Ends the running entry at the service clock's now and returns it finished.
  Reply post_timer_stop(const httplib::Request&, const std::string&, const User* user) {
    Entry* running = data.running_entry(user->id);
    if (!running) return error_reply(409, "NO_ACTIVE_TIMER", "No timer is running.");
    TimePoint now = clock_now();
    running->end = now;
    return json_reply(200, entry_json(data, *running, now));
  }

  // A running entry is returned as it is, with 200 and no new entry. For a finished one the
  // assignment is checked again, since its project or task may have been archived since. The copy
  // takes the description, project, task, billable flag and links, is never locked, and starts
  // now.
  Reply post_resume(const httplib::Request& request, const std::string& id, const User* user) {
    auto body = object_body(request);
    if (!body) return body.error();
    auto stop_running_first = optional_bool_field(*body, "stopRunning");
    if (!stop_running_first) return stop_running_first.error();
    Entry* entry = data.entry(user->id, id);
    if (!entry) return error_reply(404, "TIME_ENTRY_NOT_FOUND", "That entry does not exist.");
    TimePoint now = clock_now();
    if (!entry->end) return json_reply(200, entry_json(data, *entry, now));
    if (auto refused = check_assignment(user->id, entry->project_id, entry->task_id, entry->billable)) return *refused;
    if (data.running_entry(user->id) && !*stop_running_first)
      return error_reply(409, "ACTIVE_TIMER_EXISTS", "A timer is already running.");
    // The copy is made before push_back, which may move the vector and leave `entry` dangling.
    Entry resumed{new_id(), user->id, entry->description, entry->project_id, entry->task_id, now, std::nullopt,
                  entry->billable, false, entry->links};
    stop_running(user->id, now);
    data.entries.push_back(std::move(resumed));
    return json_reply(201, entry_json(data, data.entries.back(), now));
  }

  // Only fields present in the body change. null clears description, project or task, and a null
  // billable reads as false. Changes go onto a copy that replaces the entry only once everything
  // passes, so a refused patch changes nothing. The assignment is checked again only when it
  // changed, so a description-only edit still works on an entry whose project was archived. A
  // locked entry refuses any patch, even an empty one.
  Reply patch_entry(const httplib::Request& request, const std::string& id, const User* user) {
    auto body = object_body(request);
    if (!body) return body.error();
    Entry* entry = data.entry(user->id, id);
    if (!entry) return error_reply(404, "TIME_ENTRY_NOT_FOUND", "That entry does not exist.");
    if (entry->locked) return error_reply(409, "TIME_ENTRY_LOCKED", "Entries on an invoice are read-only.");

    Entry changed = *entry;
    if (body->contains("description")) {
      auto description = optional_text_field(*body, "description");
      if (!description) return description.error();
      if (auto refused = check_description(*description)) return *refused;
      changed.description = *description;
    }
    if (body->contains("projectId")) {
      auto project_id = optional_text_field(*body, "projectId");
      if (!project_id) return project_id.error();
      changed.project_id = *project_id;
    }
    if (body->contains("taskId")) {
      auto task_id = optional_text_field(*body, "taskId");
      if (!task_id) return task_id.error();
      changed.task_id = *task_id;
    }
    if (body->contains("billable")) {
      auto billable = optional_bool_field(*body, "billable");
      if (!billable) return billable.error();
      changed.billable = *billable;
    }
    bool assignment_changed = changed.project_id != entry->project_id || changed.task_id != entry->task_id ||
                              changed.billable != entry->billable;
    if (assignment_changed) {
      if (auto refused = check_assignment(user->id, changed.project_id, changed.task_id, changed.billable))
        return *refused;
    }
    *entry = std::move(changed);
    return json_reply(200, entry_json(data, *entry, clock_now()));
  }

  // ---- the update feed: the app's own version, or the release a test published

  static std::string release_path(const std::string& version) { return "/updates/quorvel-" + version; }

  // Takes only a GET with exactly two segments. Without a release the manifest names the app's own
  // version and lists no platforms, so the app finds nothing to download. With a release it lists
  // one linux-x86_64 download at the host the request used, and the signature text in base64. Any
  // other file is served only when its path equals the release path.
  Reply update_feed(const httplib::Request& request, const std::vector<std::string>& segments) {
    if (request.method != "GET" || segments.size() != 2) return error_reply(404, "NOT_FOUND", "No such update file.");
    std::lock_guard lock(control_mutex);
    if (segments[1] == "latest.json") {
      Json manifest{{"version", release ? release->version : options.app_version},
                    {"notes", ""},
                    {"pub_date", format_utc(clock_now(), "%Y-%m-%dT%H:%M:%SZ")},
                    {"platforms", Json::object()}};
      if (release) {
        // The address the app used to reach us, which a relay in between may have chosen.
        std::string host = request.get_header_value("Host");
        if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
        manifest["platforms"]["linux-x86_64"] = {{"url", "https://" + host + release_path(release->version)},
                                                 {"signature", base64(release->signature)}};
      }
      return json_reply(200, manifest);
    }
    if (!release || "/" + segments[0] + "/" + segments[1] != release_path(release->version))
      return error_reply(404, "NOT_FOUND", "No such update file.");
    return Reply{200, release->executable, "application/octet-stream", release->download};
  }

  // Sends a reply; a stalled or cut download sends half of its declared body first.
  void respond(const httplib::Request& request, httplib::Response& response) {
    Reply reply = handle(request);
    if (reply.download == Reply::Download::whole) {
      write_reply(reply, response);
      return;
    }
    response.status = reply.status;
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const std::size_t half = body->size() / 2;
    const Reply::Download download = reply.download;
    response.set_content_provider(
        body->size(), reply.content_type.c_str(),
        [this, body, half, download](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < half) return sink.write(body->data() + offset, half - offset);
          if (download == Reply::Download::stall) {
            std::unique_lock lock(control_mutex);
            std::uint64_t resets_at_start = resets;
            control_changed.wait(lock, [&] { return stopping || resets != resets_at_start; });
          }
          return false;  // httplib then closes the connection
        });
  }

  // ---- controls for the end-to-end tests

  Reply control(const httplib::Request& request, const std::vector<std::string>& segments) {
    // GET log returns the recorded calls; every other control must be a POST with an object body.
    std::string action = segments.size() == 2 ? segments[1] : "";
    if (action == "log" && request.method == "GET") {
      std::lock_guard lock(control_mutex);
      return json_reply(200, Json{{"calls", log}});
    }
    if (request.method != "POST") return error_reply(404, "NOT_FOUND", "No such control: " + request.path);
    auto body = object_body(request);
    if (!body) return body.error();

    if (action == "reset") {
      {
        std::lock_guard lock(data_mutex);
        clock_ahead_seconds = 0;
        reset_data();
      }
      std::lock_guard lock(control_mutex);
      faults.clear();
      stalls.clear();
      release.reset();
      log.clear();
      ++resets;
      // Wakes every waiting stall and stalled download, since each one waits for `resets` to
      // change.
      control_changed.notify_all();
      return no_content();
    }
    if (action == "update") return publish_release(*body);
    if (action == "clock") {
      // {"advanceSeconds"}: moves the service's clock ahead, so that what runs has run longer.
      auto advance = body->find("advanceSeconds");
      // Offsets add up until a reset: two calls of 60 leave the clock 120 s ahead.
      if (advance == body->end() || !advance->is_number_integer() || *advance < 0)
        return validation_failed("advanceSeconds", "advanceSeconds is a whole number of 0 or more.");
      clock_ahead_seconds += advance->get<std::int64_t>();
      return no_content();
    }
    // fail and stall both need a path beginning with "/" and take an optional method.
    auto path = required_text_field(*body, "path");
    if (!path) return path.error();
    if (path->empty() || (*path)[0] != '/') return validation_failed("path", "path begins with \"/\".");
    auto method = optional_text_field(*body, "method");
    if (!method) return method.error();

    if (action == "fail") {
      // status must be from 100 to 599. code and message have defaults, a "body" text is sent as
      // HTML instead of the error record, and times, when given, must be at least 1; without it
      // the fault lasts until a reset.
      auto status = body->find("status");
      if (status == body->end() || !status->is_number_integer() || *status < 100 || *status > 599)
        return validation_failed("status", "status is an HTTP status from 100 to 599.");
      auto code = optional_text_field(*body, "code");
      auto message = optional_text_field(*body, "message");
      auto raw_body = optional_text_field(*body, "body");
      if (!code) return code.error();
      if (!message) return message.error();
      if (!raw_body) return raw_body.error();
      std::optional<int> times;
      if (auto it = body->find("times"); it != body->end() && !it->is_null()) {
        if (!it->is_number_integer() || *it < 1) return validation_failed("times", "times is a whole number above 0.");
        times = it->get<int>();
      }
      std::lock_guard lock(control_mutex);
      faults.push_back({*path, *method, status->get<int>(), code->value_or("INTERNAL_ERROR"),
                        message->value_or("Failure asked for by a test."), *raw_body, times});
      return no_content();
    }
    if (action == "stall") {
      auto stall_seconds = body->find("seconds");
      // Any number of 0 or more is accepted; 0 has no effect, because wait_out_stalls returns when
      // the longest stall is 0.
      if (stall_seconds == body->end() || !stall_seconds->is_number() || *stall_seconds < 0)
        return validation_failed("seconds", "seconds is a number of 0 or more.");
      std::lock_guard lock(control_mutex);
      stalls.push_back({*path, *method, stall_seconds->get<double>()});
      return no_content();
    }
    return error_reply(404, "NOT_FOUND", "No such control: " + request.path);
  }

  // {"version", "file": the executable to offer, "signature": its .minisig text, "download":
  // "whole" | "stall" | "cut"}; {} offers the app's own version again.
  Reply publish_release(const Json& body) {
    // An absent or null version drops the release. A version may not contain '/', so its download
    // path stays two segments, as update_feed requires. The file is read from the service's own
    // disk when published, so later changes to it are not seen, and the signature text is stored
    // as given.
    auto version = optional_text_field(body, "version");
    if (!version) return version.error();
    if (!*version) {
      std::lock_guard lock(control_mutex);
      release.reset();
      return no_content();
    }
    if (version->value().empty() || version->value().find('/') != std::string::npos)
      return validation_failed("version", "version is a version text without \"/\".");
    auto file = required_text_field(body, "file");
    if (!file) return file.error();
    auto signature = required_text_field(body, "signature");
    if (!signature) return signature.error();
    auto download = optional_text_field(body, "download");
    if (!download) return download.error();
    Release offered{**version, {}, *signature, Reply::Download::whole};
    std::string mode = download->value_or("whole");
    if (mode == "stall") {
      offered.download = Reply::Download::stall;
    } else if (mode == "cut") {
      offered.download = Reply::Download::cut;
    } else if (mode != "whole") {
      return validation_failed("download", "download is \"whole\", \"stall\" or \"cut\".");
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) return validation_failed("file", "The file cannot be read: " + *file);
    offered.executable.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::lock_guard lock(control_mutex);
    release = std::move(offered);
    return no_content();
  }

  // Sets `stopping` under the lock and wakes all waiters, so handlers held by stalls return and
  // server->stop can finish. The listener thread is joined last.
  void stop() {
    {
      std::lock_guard lock(control_mutex);
      stopping = true;
    }
    control_changed.notify_all();
    if (server) server->stop();
    if (listener.joinable()) listener.join();
  }
};

DevService::DevService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevService::~DevService() { stop(); }

int DevService::port() const { return impl_->port; }

std::string DevService::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

const std::filesystem::path& DevService::ca_certificate() const { return impl_->files.ca_certificate; }

void DevService::stop() { impl_->stop(); }

// The steps run in order: libsodium, the port range, the certificates, an Impl with seeded data,
// then the SSL server loaded from the certificate files. Every failure returns before the listener
// thread starts.
std::expected<std::unique_ptr<DevService>, std::string> DevService::start(Options options) {
  if (sodium_init() < 0) return std::unexpected<std::string>("libsodium failed to start");
  if (options.port < 0 || options.port > 65535)
    return std::unexpected<std::string>("the port must be from 0 to 65535");
  auto files = ensure_certificates(options.state_dir);
  if (!files) return std::unexpected(files.error());

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->files = *files;
  impl->reset_data();
  impl->server = std::make_unique<httplib::SSLServer>(impl->files.server_certificate.c_str(),
                                                      impl->files.server_key.c_str());
  if (!impl->server->is_valid()) return std::unexpected<std::string>("the server certificate could not be loaded");

  Impl* self = impl.get();
  // Captures the raw Impl pointer. The Impl is owned by the DevService, whose destructor stops the
  // server and joins the listener first.
  auto handler = [self](const httplib::Request& request, httplib::Response& response) {
    self->respond(request, response);
  };
  // httplib answers 400 to a POST that has neither Content-Length nor chunked encoding, yet
  // such a request simply has no body; the reader form lets us read only what was announced.
  auto with_body = [handler](const httplib::Request& request, httplib::Response& response,
                             const httplib::ContentReader& read_content) {
    // Copies the request so the body read here can be added to it. Returning false from the
    // receiver stops reading once the body passes the limit.
    httplib::Request complete = request;
    bool announced = request.has_header("Content-Length") ||
                     request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (announced) {
      bool read = read_content([&](const char* data, std::size_t length) {
        complete.body.append(data, length);
        return complete.body.size() <= kBodyLimit;
      });
      if (!read || complete.body.size() > kBodyLimit) {
        write_reply(validation_failed("", "The body could not be read."), response);
        return;
      }
    }
    handler(complete, response);
  };
  // Every method goes to the same handler, which dispatches on the path itself.
  impl->server->Get(".*", handler);
  impl->server->Post(".*", with_body);
  impl->server->Patch(".*", with_body);
  impl->server->Put(".*", with_body);
  impl->server->Delete(".*", with_body);
  // Any exception thrown by a handler becomes a 500 with the usual error record.
  impl->server->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    write_reply(error_reply(500, "INTERNAL_ERROR", "The dev service failed on this request."), response);
  });
  impl->server->set_payload_max_length(kBodyLimit);
  // Idle keep-alive connections close after 2 seconds.
  impl->server->set_keep_alive_timeout(2);
  // Only SO_REUSEADDR: a second service on a taken port must fail rather than share it.
  impl->server->set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  const std::string host = "127.0.0.1";
  // With port 0 the system picks a free port, which is stored so that port() and base_url() report
  // it.
  if (impl->options.port == 0) {
    impl->port = impl->server->bind_to_any_port(host);
    if (impl->port <= 0) return std::unexpected<std::string>("cannot listen on " + host);
  } else {
    if (!impl->server->bind_to_port(host, impl->options.port))
      return std::unexpected("cannot listen on " + host + ":" + std::to_string(impl->options.port));
    impl->port = impl->options.port;
  }
  // listen_after_bind blocks in the accept loop until server->stop is called.
  impl->listener = std::thread([self] {
    self->server->listen_after_bind();
    self->listener_ended = true;
  });
  // httplib's stop() does nothing before the accept loop has begun, and a stop in that gap
  // would leave the listener blocked in accept() for good.
  while (!impl->server->is_running() && !impl->listener_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<DevService>(new DevService(std::move(impl)));
}

}  // namespace dev_service
