// The updater's test world, shared by the tests of its stages: a fake update
// server on 127.0.0.1:3035 serving the manifest and the package, a host that
// records the progress events, a folder tree for one installation, and
// packages made with tar or member by member. A test file takes it whole
// (`using namespace testing_support`).
#pragma once

#include <archive_entry.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/host.hpp"
#include "net/update.hpp"
#include "support/fake_web_server.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

using Write = std::function<bool(std::string_view)>;

// The message of the error `f` returns, empty on success.
template <class F>
std::string error_of(F&& f) {
  auto outcome = f();
  return outcome ? std::string() : outcome.error().message();
}

std::string sha256_hex(std::string_view bytes);

std::string manifest(const std::string& version, const std::string& sha, const std::string& extra = "");

struct Event {
  std::string hint;
  unsigned percent;
  bool operator==(const Event&) const = default;
};

class RecordingHost : public host::Host {
 public:
  ~RecordingHost() override { call_off_restart(); }
  void emit(std::string_view name, const json::Value& payload) override;
  void restart() override { restarted.set_value(); }
  void exit(int) override;
  std::optional<fs::path> app_data_dir() override { return std::nullopt; }
  std::optional<fs::path> resource_dir() override { return std::nullopt; }
  void post_to_main(std::function<void()> fn) override { fn(); }

  std::mutex mutex;
  std::vector<Event> events;
  std::function<void(const Event&)> on_event;
  std::promise<void> restarted;
};

// A host for an installation that succeeds: the restart comes two seconds
// after the answer, on a thread of its own, so the host outlives the test.
// It stays reachable from a list that is never freed, so LeakSanitizer does
// not count it and no destructor runs under that thread at exit.
RecordingHost& lasting_host();

// The update server: the manifest and the package, by path.
struct UpdateServer {
  std::mutex mutex;
  std::string manifest_reply;
  std::function<void(const FakeRequest&, const Write&)> package;
  FakeWebServer server;
  UpdateServer();
  ~UpdateServer();
  void set_manifest(const std::string& body);
  void set_manifest_reply(const std::string& raw);
};

// A folder tree for one installation: the installed application, the
// temporary folder, and packages made with tar or by hand.
struct InstallWorld {
  TempDir dir;
  update::InstallPlan plan;
  // The programs started to check them, with the version asked for.
  std::vector<std::pair<fs::path, std::string>> started;

  InstallWorld();
  fs::path installed() const { return plan.executable.parent_path(); }
  // What lies in the folder of the installed copy.
  std::vector<std::string> beside() const;

  // A package saved the way the download saves it, in a private folder.
  fs::path updater_dir() const { return plan.temp_dir / "kelsa-ocr-update-test"; }
  fs::path save(const std::string& bytes);
  // install_verified of a saved package: its error, empty on success. Each
  // one as by a program that restarted since its last installation.
  std::string install(const fs::path& package);

  // A gzip tar archive of `files` (relative path -> content) as bytes.
  std::string package(const std::map<std::string, std::string>& files);
  std::string good_package();
};

// One member of a package made by hand, for the shapes that tar would not
// write from a folder.
struct Member {
  std::string name;
  std::string content;  // a regular file's bytes
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO
  unsigned perm = 0644;
  std::string link = {};  // a symbolic link's target, or a hard link's member
  bool hard = false;
};
Member file(std::string name, std::string content, unsigned perm = 0644);
Member folder(std::string name, unsigned perm = 0755);
Member symlink(std::string name, std::string target);
Member hardlink(std::string name, std::string target);
Member fifo(std::string name);

std::string craft_package(const std::vector<Member>& members);

std::vector<Member> good_members();

// Every file, folder and link below `root`, with its kind, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root);

}  // namespace testing_support
