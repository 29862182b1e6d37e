// The Linux updater against the in-process HTTPS server: the manifest, the download, the
// minisign check (archives signed at test time by the minisign tool) and the atomic install.

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "shell/linux/system_services/updater.h"
#include "shell/testing/test_platform.h"
#include "src/api/http_client.h"
#include "src/updates/update_fetch.h"
#include "src/updates/updates.h"
#include "tests/support/files.h"
#include "tests/support/https_server.h"
#include "tests/support/run_task.h"

namespace fs = std::filesystem;

namespace {

using quorvel::testing::HttpsServer;
using quorvel::testing::ScriptedReply;
using quorvel::UpdateCheck;

using quorvel::testing::read_file;

// Opens in binary mode so archives that hold NUL or 0x7f bytes reach the disk unchanged. The
// stream is a temporary, so it is flushed and closed at the end of the statement, before any later
// line reads the file back.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Encodes with libsodium's standard alphabet and padding. The manifest's signature field and the
// updater's pubkey option are both given in this form.
std::string base64(std::string_view bytes) {
  // sodium_base64_encoded_len counts a terminating NUL, so the buffer is one byte longer than the
  // text. For example, 3 input bytes give 4 characters plus the NUL, so the buffer has size 5.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops the trailing NUL that sodium_bin2base64 wrote into the last byte, leaving only the
  // encoded characters (4 in the example above).
  out.resize(out.size() - 1);
  return out;
}

// Runs `body` in a child process as a user who owns none of the test's files (nobody, when the
// tests run as root, who may write anywhere) and gives back the text it returned.
std::string as_another_user(const std::function<std::string()>& body) {
  // The child writes its text into fds[1]. The parent reads fds[0] until end of file, which comes
  // once every write end is closed.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Switches identity only when the effective user is root; otherwise the body runs as the
    // current user. The group is set before the user because a process that has given up root can
    // no longer change its group. Exit code 2 reaches the parent as a child failure.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    // The body runs in the child, so any state it changes in memory stays there. Only the returned
    // text comes back through the pipe.
    std::string text = body();
    // write may take fewer bytes than asked, so the loop keeps writing the rest until all of it is
    // sent.
    for (std::string_view rest = text; !rest.empty();) {
      ssize_t written = ::write(fds[1], rest.data(), rest.size());
      // On an error or a zero-byte write the loop stops early, and the parent receives only the
      // text written so far.
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  // This loop ends only because the parent closed its own write end just above. Otherwise read
  // would never return 0, even after the child exits.
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Gives back the body's text only for a normal exit with status 0. A signal, or the exit code 2
  // from a failed identity switch, is reported as text that no expected message matches.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + std::to_string(status);
  return text;
}

// The Linux updater with every request sent through the test's client, which trusts the test
// server, in place of the one built on the embedded roots.
class UpdaterTrustingTheTestServer final : public shell::Updater {
 public:
  // Keeps the executable path and the fetch function so that every later build call can reuse
  // them.
  UpdaterTrustingTheTestServer(fs::path executable, Fetch fetch)
      : executable_(std::move(executable)), fetch_(std::move(fetch)) {}
  // Replaces whatever fetch the app's options carry with the stored one, then leaves all other
  // validation and behaviour to the real LinuxUpdater.
  shell::Result<std::unique_ptr<Configured>> build(Options options) override {
    options.fetch = fetch_;
    return shell::gtk::LinuxUpdater(executable_).build(std::move(options));
  }

 private:
  fs::path executable_;
  Fetch fetch_;
};

// Redirects input and output so that minisign can neither prompt nor print. Returns true only when
// the shell reports exit status 0, so a missing tool and a failing command both give false.
bool run(const std::string& command) { return std::system((command + " </dev/null >/dev/null 2>&1").c_str()) == 0; }

// install stays empty when the check failed or offered nothing. This lets tests tell that case
// apart from an install that ran and failed.
struct Outcome {
  shell::Result<std::optional<shell::UpdateRelease>> check;
  std::optional<shell::Result<void>> install;
};

asio::awaitable<Outcome> check_and_install(shell::Updater::Configured* updater) {
  // Each await on its own line: g++ 12 mishandles temporaries of an await inside braces.
  Outcome outcome;
  outcome.check = co_await updater->check();
  // Downloads only when the check succeeded and returned a release; a successful check with no
  // offer skips the install step.
  if (outcome.check && *outcome.check) {
    shell::Result<void> installed = co_await updater->download_and_install(**outcome.check);
    outcome.install = installed;
  }
  co_return outcome;
}

class LinuxUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test signs archives with the external minisign tool, so without it each test is
    // skipped rather than failed.
    if (!run("command -v minisign")) GTEST_SKIP() << "the minisign tool is not installed";
    // The process id makes the folder unique per test process. remove_all clears whatever an
    // earlier run with the same id left behind.
    folder = fs::temp_directory_path() / ("updater-test-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "app");
    // The key pair is created only after the folder exists, because make_key_pair writes both key
    // files into it.
    keys = make_key_pair("test");
    executable = folder / "app" / "quorvel";
    write_file(executable, "the running executable 1.0.0");
    // The tests later check that an installed executable still has mode 0751, so the mode is set
    // to something other than a default.
    fs::permissions(executable, static_cast<fs::perms>(0751));
    client = update_client();
  }
  void TearDown() override {
    // folder is still empty when SetUp skipped before assigning it, and then there is nothing to
    // remove.
    if (!folder.empty()) {
      std::error_code ignored;
      // Gives the owner write access to app again, since one test makes it 0555. Without this,
      // remove_all could not delete the executable inside it. Errors are collected rather than
      // thrown so that teardown never aborts.
      fs::permissions(folder / "app", fs::perms::owner_all, fs::perm_options::add, ignored);
      fs::remove_all(folder, ignored);
    }
  }

  // The updater's own client settings, trusting the test server.
  std::shared_ptr<quorvel::HttpClient> update_client(std::size_t max_body_bytes = 0) {
    // Starts from the updater's real client settings, so only the trusted roots and, if asked, the
    // body limit differ from production.
    quorvel::HttpClientOptions settings = quorvel::update_http_client_options();
    settings.root_certificates = server.ca_pem();
    // A zero argument keeps the default limit from update_http_client_options.
    if (max_body_bytes) settings.max_body_bytes = max_body_bytes;
    auto made = quorvel::HttpClient::create(settings);
    EXPECT_TRUE(made) << made.error();
    // Gives nullptr when creation fails; the failure is already recorded by the EXPECT above.
    return made.value_or(nullptr);
  }

  struct KeyPair {
    fs::path secret;
    std::string public_file;  // the minisign public-key file's text
  };
  KeyPair make_key_pair(const std::string& name) {
    fs::path pub = folder / (name + ".pub"), sec = folder / (name + ".sec");
    // -W makes a key without a password, so signing needs no input, which matters because run
    // feeds stdin from /dev/null.
    EXPECT_TRUE(run("minisign -G -W -p " + pub.string() + " -s " + sec.string()));
    return {sec, read_file(pub)};
  }

  // The text of the .minisig file of `bytes`.
  std::string sign(const std::string& bytes, const KeyPair& key, bool legacy = false) {
    fs::path file = folder / "to-sign";
    write_file(file, bytes);
    fs::path signature = folder / "to-sign.minisig";
    // Removing the old signature first means a failed signing run cannot leave an earlier
    // signature to be read back.
    fs::remove(signature);
    // -l asks minisign for its legacy, non-prehashed signature. -t sets the trusted comment, which
    // one test later alters to break verification.
    EXPECT_TRUE(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key.secret.string() + " -m " +
                    file.string() + " -x " + signature.string() + " -t 'quorvel release'"));
    return read_file(signature);
  }

  // Builds a manifest with one platform entry. Its url defaults to the test server's download path
  // for the version, and its signature is the base64 of the whole .minisig text. Values are
  // spliced in without JSON escaping.
  std::string manifest(const std::string& version, const std::string& signature_text,
                       const std::string& platform = "linux-x86_64", std::string url = {}) {
    if (url.empty()) url = server.base_url() + "/download/quorvel-" + version;
    return R"({"version":")" + version + R"(","notes":"","pub_date":"2025-01-01T00:00:00Z","platforms":{")" +
           platform + R"(":{"url":")" + url + R"(","signature":")" + base64(signature_text) + R"("}}})";
  }

  // Serves a manifest for `version` together with the archive at the address that the manifest
  // names.
  void publish(const std::string& version, const std::string& archive, const std::string& signature_text) {
    server.reply("/latest.json", {.status = 200, .body = manifest(version, signature_text)});
    server.reply("/download/quorvel-" + version,
                 {.status = 200, .body = archive, .content_type = "application/octet-stream"});
  }

  // options reads client at every call, so a test that replaces client before calling update()
  // gets the new limits. version_differs offers any manifest version that differs from the running
  // 1.0.0.
  shell::Updater::Options options() {
    return {.endpoints = {server.base_url() + "/latest.json"},
            .pubkey = base64(keys.public_file),
            .running_version = *shell::parse_semantic_version("1.0.0"),
            .should_install = quorvel::version_differs,
            .fetch = quorvel::update_fetch(client, "Quorvel/1.0.0 (test)")};
  }

  Outcome update(shell::Updater::Options with) {
    auto built = shell::gtk::LinuxUpdater(executable).build(std::move(with));
    EXPECT_TRUE(built) << built.error();
    // A build failure becomes a failed check, so callers can inspect outcome.check whether the
    // build or the check went wrong.
    if (!built) return {shell::fail(built.error()), std::nullopt};
    auto outcome = quorvel::testing::run_task(platform, check_and_install(built->get()));
    EXPECT_TRUE(outcome) << "the update did not finish";
    // When run_task does not finish, the outcome is a failed check with the message "timeout" and
    // no install.
    return outcome ? std::move(*outcome) : Outcome{shell::fail("timeout"), std::nullopt};
  }
  Outcome update() { return update(options()); }

  // Only the executable is in its folder: no temp file was left behind.
  void expect_folder_clean() {
    // A count of 1 means the folder holds only the executable, with no staging or temporary file
    // left over from an install.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "app"), fs::directory_iterator()), 1);
  }

  HttpsServer server;
  shell::testing::TestPlatform platform;
  std::shared_ptr<quorvel::HttpClient> client;
  fs::path folder, executable;
  KeyPair keys;
};

}  // namespace

// Runs the whole update once with each minisign signature form, on the same fixture and server.
TEST_F(LinuxUpdater, ASignedArchiveVerifiesAndReplacesTheExecutable) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // The string is built with an explicit length so its NUL byte stays part of the archive
    // instead of ending it. The suffix makes the second archive differ from the first.
    std::string archive = std::string("the new executable \0\x7f", 22) + (legacy ? "legacy" : "prehashed");
    publish("1.1.0", archive, sign(archive, keys, legacy));
    // Clears the request log from the first loop pass so the counts below cover only this update.
    server.forget_requests();
    Outcome outcome = update();
    ASSERT_TRUE(outcome.check) << outcome.check.error();
    ASSERT_TRUE(*outcome.check);
    EXPECT_EQ((*outcome.check)->version.text(), "1.1.0");
    ASSERT_TRUE(outcome.install);
    ASSERT_TRUE(*outcome.install) << outcome.install->error();
    EXPECT_EQ(read_file(executable), archive);
    // The replacement keeps the executable's 0751 mode, not the mode a freshly written file would
    // get.
    EXPECT_EQ(fs::status(executable).permissions(), static_cast<fs::perms>(0751));
    expect_folder_clean();

    // The manifest and the download are each fetched exactly once, with the Accept header suited
    // to each and the configured User-Agent.
    auto manifest_requests = server.requests_to("/latest.json");
    ASSERT_EQ(manifest_requests.size(), 1u);
    EXPECT_EQ(manifest_requests[0].header("Accept"), "application/json");
    auto downloads = server.requests_to("/download/quorvel-1.1.0");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].header("Accept"), "application/octet-stream");
    EXPECT_EQ(downloads[0].header("User-Agent"), "Quorvel/1.0.0 (test)");
  }
}

TEST_F(LinuxUpdater, AnythingButAGoodSignatureLeavesTheExecutableUntouched) {
  const std::string archive = "the new executable";
  const std::string good = sign(archive, keys);
  std::string changed_comment = good;
  // Swaps the 15-character trusted comment for a 16-character one. The signature lines stay
  // intact, but the comment's own signature no longer matches it.
  changed_comment.replace(changed_comment.find("quorvel release"), 15, "quorvel release!");
  std::string other_key_signature = sign(archive, make_key_pair("other"));

  struct Case {
    const char* name;
    std::string served;  // the archive bytes the server sends
    std::string signature;
    int status = 200;
    // Only some cases pin the exact message. The others accept any install failure.
    std::string expected_error;  // empty: any
  };
  const Case cases[] = {
      {"tampered archive", archive + " with a payload", good},
      {"signature of other bytes", archive, sign("other bytes", keys)},
      {"another key", archive, other_key_signature, 200, "the archive was signed with another key"},
      {"changed trusted comment", archive, changed_comment, 200, "the signature's trusted comment does not verify"},
      {"not a signature", archive, "untrusted comment: x\nnot base64!\n"},
      {"download answered 404", archive, good, 404, "Download request failed with status: 404"},
      {"download answered 500", archive, good, 500, "Download request failed with status: 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("/latest.json", {.status = 200, .body = manifest("1.1.0", c.signature)});
    server.reply("/download/quorvel-1.1.0", {.status = c.status, .body = c.served, .content_type = "application/octet-stream"});
    Outcome outcome = update();
    // Every case gets past the check with a release offered, so each failure comes from the
    // download or verification step.
    ASSERT_TRUE(outcome.check && *outcome.check);
    ASSERT_TRUE(outcome.install);
    ASSERT_FALSE(*outcome.install);
    if (!c.expected_error.empty()) {
      EXPECT_EQ(outcome.install->error(), c.expected_error);
    }
    // The executable's content stays the same and no temporary file remains, whatever the cause of
    // the failure.
    EXPECT_EQ(read_file(executable), "the running executable 1.0.0");
    expect_folder_clean();
  }
}

TEST_F(LinuxUpdater, TheManifestDecidesWhatIsOffered) {
  const std::string signature = sign("archive", keys);
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool offered;
    bool fails = false;
  };
  // offered states whether a successful check returns a release; fails marks manifests for which
  // the check itself returns an error.
  const Case cases[] = {
      {"the running version", 200, manifest("1.0.0", signature), false},
      // No platform entry is needed when nothing is installed.
      {"the running version for another platform only", 200, manifest("1.0.0", signature, "darwin-x86_64"), false},
      {"an older version", 200, manifest("0.9.0", signature), true},
      {"build metadata only", 200, manifest("1.0.0+2", signature), true},
      {"a leading v", 200, manifest("v1.2.0", signature), true},
      {"no entry for this platform", 200, manifest("1.1.0", signature, "darwin-x86_64"), false, true},
      {"not a semantic version", 200, manifest("1.1", signature), false, true},
      {"not JSON", 200, "<html>", false, true},
      {"no version", 200, R"({"platforms":{}})", false, true},
      {"a server error", 500, R"({"code":"INTERNAL"})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("/latest.json", {.status = c.status, .body = c.body});
    auto built = shell::gtk::LinuxUpdater(executable).build(options());
    ASSERT_TRUE(built);
    auto checked = quorvel::testing::run_task(platform, (*built)->check());
    ASSERT_TRUE(checked);
    // A failing manifest yields an error result, not an empty offer. For example, a new version
    // with no linux-x86_64 entry is an error rather than "nothing to install".
    if (c.fails) {
      EXPECT_FALSE(*checked);
      continue;
    }
    ASSERT_TRUE(*checked) << checked->error();
    EXPECT_EQ((*checked)->has_value(), c.offered);
  }
  // Checking alone never downloads, even for the offered 0.9.0.
  EXPECT_TRUE(server.requests_to("/download/quorvel-0.9.0").empty());
  EXPECT_EQ(read_file(executable), "the running executable 1.0.0");
}

TEST_F(LinuxUpdater, ALaterEndpointAnswersWhenAnEarlierOneCannot) {
  const std::string archive = "the new executable";
  publish("1.1.0", archive, sign(archive, keys));
  shell::Updater::Options with = options();
  // The first endpoint has no reply scripted on the server, so the updater must fall back to the
  // second, which serves the real manifest.
  with.endpoints.insert(with.endpoints.begin(), server.base_url() + "/missing.json");
  Outcome outcome = update(std::move(with));
  ASSERT_TRUE(outcome.check && *outcome.check);
  // The failing endpoint was tried exactly once before the later one answered.
  EXPECT_EQ(server.requests_to("/missing.json").size(), 1u);
  ASSERT_TRUE(outcome.install && *outcome.install);
  EXPECT_EQ(read_file(executable), archive);
}

TEST_F(LinuxUpdater, AnInstallThatCannotWriteFails) {
  const std::string archive = "the new executable";
  publish("1.1.0", archive, sign(archive, keys));
  // Points the executable into a folder that does not exist. update() reads this member when it
  // builds the updater.
  executable = folder / "gone" / "quorvel";
  Outcome outcome = update();
  ASSERT_TRUE(outcome.install);
  ASSERT_FALSE(*outcome.install);
  // A failed install does not create the missing folder.
  EXPECT_FALSE(fs::exists(folder / "gone"));
}

TEST_F(LinuxUpdater, BuildingNeedsHttpsEndpointsAndAMinisignKey) {
  struct Case {
    const char* name;
    std::function<void(shell::Updater::Options&)> change;
  };
  // Each case spoils one option of an otherwise valid set, and building must then fail.
  const Case cases[] = {
      {"no endpoint", [](auto& o) { o.endpoints.clear(); }},
      {"a plain http endpoint", [](auto& o) { o.endpoints = {"http://127.0.0.1:1/latest.json"}; }},
      {"a key that is not base64", [](auto& o) { o.pubkey = "not base64!"; }},
      {"base64 of something else", [](auto& o) { o.pubkey = base64("untrusted comment: x\nAAAA\n"); }},
      {"no client", [](auto& o) { o.fetch = nullptr; }},
  };
  for (const Case& c : cases) {
    shell::Updater::Options with = options();
    c.change(with);
    EXPECT_FALSE(shell::gtk::LinuxUpdater(executable).build(std::move(with))) << c.name;
  }
  // The configuration's own key is a minisign key.
  shell::Updater::Options with = options();
  // A real minisign public key, base64-encoded as the app's configuration supplies it, must build.
  with.pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNURFMDRGNzg5QjlFOTg4NQpSV1NGbUo2YmVFL2dYYkdMS2Q5TStNUW8rdW9jeVpkTVE3UW4vcmRHY2VPQVIvbzMwU0t0Wklaawo=";
  EXPECT_TRUE(shell::gtk::LinuxUpdater(executable).build(std::move(with)));
}

TEST_F(LinuxUpdater, OnlyAnHttpsDownloadAddressIsFetched) {
  const std::string archive = "the new executable";
  const std::string signature = sign(archive, keys);
  const std::string port = std::to_string(server.port());
  // The download path does answer, so any wrongly accepted address that reaches the server would
  // succeed and the test would notice.
  server.reply("/download/quorvel-1.1.0", {.status = 200, .body = archive, .content_type = "application/octet-stream"});
  // Rejected forms: plain http, file, ftp, a bare path, a scheme that only begins with https, and
  // https with one slash missing.
  for (std::string url : {"http://127.0.0.1:" + port + "/download/quorvel-1.1.0", std::string("file:///dev/zero"),
                          "ftp://127.0.0.1:" + port + "/download/quorvel-1.1.0", std::string("/download/quorvel-1.1.0"),
                          std::string("httpsx://127.0.0.1/x"), std::string("https:/127.0.0.1/x")}) {
    SCOPED_TRACE(url);
    server.reply("/latest.json", {.status = 200, .body = manifest("1.1.0", signature, "linux-x86_64", url)});
    server.forget_requests();
    Outcome outcome = update();
    ASSERT_TRUE(outcome.check && *outcome.check);
    ASSERT_TRUE(outcome.install);
    ASSERT_FALSE(*outcome.install);
    EXPECT_EQ(outcome.install->error(), "The release's download address is not an https address.");
    // Only the manifest request reached the server; no download was attempted.
    EXPECT_EQ(server.requests().size(), 1u);  // the manifest only
    EXPECT_EQ(read_file(executable), "the running executable 1.0.0");
    expect_folder_clean();
  }
  // A scheme is a scheme in any case.
  server.reply("/latest.json", {.status = 200, .body = manifest("1.1.0", signature, "linux-x86_64",
                                                                 "HTTPS://127.0.0.1:" + port + "/download/quorvel-1.1.0")});
  // The uppercase HTTPS address from the reply above is accepted and installs.
  Outcome outcome = update();
  ASSERT_TRUE(outcome.install && *outcome.install) << outcome.install->error();
  EXPECT_EQ(read_file(executable), archive);
}

TEST_F(LinuxUpdater, ADownloadPastTheSizeLimitStopsThereAndInstallsNothing) {
  quorvel::HttpClientOptions settings = quorvel::update_http_client_options();
  // The production client allows only https and caps a reply body at 256 MiB.
  EXPECT_EQ(settings.protocols, "https");
  EXPECT_EQ(settings.max_body_bytes, std::size_t{256} * 1024 * 1024);
  // The same client with a smaller limit, so that the test does not stream 256 MiB.
  client = update_client(1024 * 1024);
  server.reply("/latest.json", {.status = 200, .body = manifest("1.1.0", sign("the new executable", keys))});
  // The endless reply repeats 64 KiB of 'z' without end, so only the client's 1 MiB limit can stop
  // the download.
  server.reply("/download/quorvel-1.1.0",
               {.body = std::string(64 * 1024, 'z'), .content_type = "application/octet-stream", .endless = true});
  Outcome outcome = update();
  ASSERT_TRUE(outcome.install);
  ASSERT_FALSE(*outcome.install);
  EXPECT_EQ(outcome.install->error(), "The update could not be downloaded: the reply is larger than 1 MiB");
  EXPECT_EQ(read_file(executable), "the running executable 1.0.0");
  expect_folder_clean();
}

// A manifest has a limit of its own, far below the download's: one past it is not read whole.
TEST_F(LinuxUpdater, AManifestPastItsOwnLimitIsNotReadAndNothingIsDownloaded) {
  // The manifest limit is 64 KiB, so a body of exactly 65536 bytes must still be read.
  constexpr std::size_t kManifestLimit = 64 * 1024;
  const std::string signature = sign("the new executable", keys);
  // Pads the manifest to exactly `size` bytes by inserting a notes field after the opening brace.
  // The 11 is the length of the text wrapped around the n's. For example, a 300-byte manifest
  // padded to 65536 gets 65225 n's, and 300 + 65225 + 11 = 65536.
  auto padded = [&](std::size_t size) {
    std::string body = manifest("1.1.0", signature);
    body.insert(1, R"("notes":")" + std::string(size - body.size() - 11, 'n') + R"(",)");
    EXPECT_EQ(body.size(), size);
    return body;
  };
  // At exactly the limit the manifest is read and a release is offered.
  server.reply("/latest.json", {.status = 200, .body = padded(kManifestLimit)});
  auto built = shell::gtk::LinuxUpdater(executable).build(options());
  ASSERT_TRUE(built);
  auto at_limit = quorvel::testing::run_task(platform, (*built)->check());
  ASSERT_TRUE(at_limit && *at_limit) << (at_limit ? at_limit->error() : "did not end");
  EXPECT_TRUE(at_limit->value().has_value());

  // Both replies go past the limit: one by a single byte, the other by never ending.
  const std::vector<ScriptedReply> past = {
      {.status = 200, .body = padded(kManifestLimit + 1)},
      {.status = 200, .body = std::string(64 * 1024, ' '), .endless = true},
  };
  for (const ScriptedReply& reply : past) {
    SCOPED_TRACE(reply.endless ? "endless" : "one byte more");
    server.reply("/latest.json", reply);
    Outcome outcome = update();
    // The check fails with the limit message for either reply, and nothing is downloaded
    // afterwards.
    ASSERT_FALSE(outcome.check);
    EXPECT_EQ(outcome.check.error(), "The update manifest could not be fetched: the reply is larger than 64 KiB");
  }
  EXPECT_TRUE(server.requests_to("/download/quorvel-1.1.0").empty());
  EXPECT_EQ(read_file(executable), "the running executable 1.0.0");
}

TEST_F(LinuxUpdater, AnExecutableThisUserCannotReplaceFailsBeforeTheDownload) {
  const std::string archive = "the new executable";
  const std::string signature = sign(archive, keys);
  publish("1.1.0", archive, signature);
  // 0555 removes write access to app for everyone, so any user who is not root cannot create files
  // in it. Running the body as another user keeps this true even when the tests run as root.
  fs::permissions(folder / "app", static_cast<fs::perms>(0555));
  server.forget_requests();
  struct Case {
    fs::path target;
    std::string failure;
  };
  const Case cases[] = {
      {executable, "The app cannot replace " + executable.string() + ": the folder " + (folder / "app").string() +
                       " is not writable for this user."},
      // Where a Debian package puts it.
      {"/usr/bin/quorvel",
       "Installed as a package, the app is updated by the package manager: it cannot replace /usr/bin/quorvel itself."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    // Runs in a child process, with its own TestPlatform, and reports the install failure and the
    // direct replace failure joined by a newline.
    std::string failures = as_another_user([&] {
      auto built = shell::gtk::LinuxUpdater(c.target).build(options());
      if (!built) return "build: " + built.error();
      shell::testing::TestPlatform child_platform;
      // Builds the release by hand to skip the check step and exercise download_and_install alone.
      shell::UpdateRelease release{*shell::parse_semantic_version("1.1.0"), server.base_url() + "/download/quorvel-1.1.0",
                                   base64(signature)};
      // Five seconds bound the install, so a hung child still ends and reports "did not end".
      auto installed = quorvel::testing::run_task(child_platform, (*built)->download_and_install(release),
                                                  std::chrono::seconds(5));
      std::string text = !installed ? "did not end" : *installed ? "installed" : installed->error();
      // The install step on its own says the same, and leaves nothing behind.
      auto replaced = shell::gtk::replace_executable(c.target, archive);
      return text + "\n" + (replaced ? "replaced" : replaced.error());
    });
    // The install and replace_executable must give the same message, which shows the refusal comes
    // from the replace step before any download.
    EXPECT_EQ(failures, c.failure + "\n" + c.failure);
  }
  // The download address was never requested, so the writability check runs before the download.
  EXPECT_TRUE(server.requests_to("/download/quorvel-1.1.0").empty());
  EXPECT_EQ(read_file(executable), "the running executable 1.0.0");
  expect_folder_clean();
}

TEST_F(LinuxUpdater, AnInstalledReleaseIsNotFetchedAgainAndAnotherOneReplacesIt) {
  // Exercises the app-level path: the updater as a builder plugin, the update state, and
  // run_update_check, all driven by the app's own configuration.
  auto app_platform = std::make_shared<shell::testing::TestPlatform>();
  shell::AppBuilder builder(app_platform);
  builder.plugin<shell::Updater>(
      std::make_shared<UpdaterTrustingTheTestServer>(executable, quorvel::update_fetch(client, "Quorvel/1.0.0 (test)")));
  quorvel::manage_update_state(builder);
  shell::AppContext context;
  context.package.version = *shell::parse_semantic_version("1.0.0");
  context.updater = {.endpoints = {server.base_url() + "/latest.json"}, .pubkey = base64(keys.public_file)};
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error();
  // Each call runs one update check on the app's platform. A check that does not end counts as a
  // failed one.
  auto check = [&] {
    auto outcome = quorvel::testing::run_task(*app_platform, quorvel::run_update_check(*app));
    EXPECT_TRUE(outcome) << "the check did not end";
    return outcome.value_or(UpdateCheck::failed("did not end"));
  };

  // Two manifests in turn, each offered at two daily checks.
  for (const std::string version : {"1.2.0", "1.3.0"}) {
    SCOPED_TRACE(version);
    const std::string archive = "the executable " + version;
    publish(version, archive, sign(archive, keys));
    for (int day = 0; day < 2; ++day) {
      // Both checks report the version as ready, the stored last result agrees, and the executable
      // holds the new archive.
      EXPECT_EQ(check(), UpdateCheck::ready(version));
      EXPECT_EQ(quorvel::last_update_check(*app), UpdateCheck::ready(version));
      EXPECT_EQ(read_file(executable), archive);
    }
    // Only the first check of a version downloads it; the second finds that release already
    // installed and does not fetch it again.
    EXPECT_EQ(server.requests_to("/download/quorvel-" + version).size(), 1u);
    // Requests are never cleared here, so the manifest count accumulates: 2 after the first
    // version and 4 after the second.
    EXPECT_EQ(server.requests_to("/latest.json").size(), version == "1.2.0" ? 2u : 4u);
  }
}

