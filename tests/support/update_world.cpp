/*
 * Builds the surroundings in which an update runs from the manifest to the installed copy, without
 * a network or a real program. While an UpdateServer lives, an environment variable carries the
 * local manifest address, and its handler answers with whatever the test set last. An InstallWorld
 * holds an old installation of plain text files and a plan whose start check only records what it
 * was given. Package bytes come from tar or from a list of Members; save puts them on disk,
 * install runs the installer on that file, and beside and snapshot show what changed.
 */
#include "support/update_world.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <system_error>

#include <archive.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "base/env.hpp"
#include "base/text.hpp"

namespace testing_support {

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// `extra` is spliced in as raw JSON between two fields, so it must be empty or end with its own
// comma, as in `"key":1,`. No argument is escaped.
std::string manifest(const std::string& version, const std::string& sha, const std::string& extra) {
  return R"({"version":")" + version + R"(","notes":"修正",)" + extra + R"("packages":{")" +
         std::string(update::kThisTarget) + R"(":{"sha256":")" + sha + R"("}}})";
}

void RecordingHost::emit(std::string_view name, const json::Value& payload) {
  // Held until on_event returns, so a callback that takes this mutex again would deadlock.
  std::lock_guard lock(mutex);
  EXPECT_EQ(name, "update-progress");
  // A prefix test on the serialized text: it pins `hint` as the first key, which looking the key
  // up would not show.
  EXPECT_EQ(json::compact(payload).rfind("{\"hint\":", 0), 0u);
  events.push_back({payload["hint"].get<std::string>(), payload["percent"].get<unsigned>()});
  if (on_event) on_event(events.back());
}

void RecordingHost::exit(int) { ADD_FAILURE() << "the program restarts into the new copy instead"; }

RecordingHost& lasting_host() {
  // A list never moves its elements, so references handed out earlier stay valid as hosts are
  // added.
  static auto* hosts = new std::list<RecordingHost>;
  return hosts->emplace_back();
}

// `server` is the last member declared, so the mutex, the reply and `package` that its handler
// uses are built before it and destroyed after it.
UpdateServer::UpdateServer()
    : server{[this](const FakeRequest& r, const Write& write) {
               if (r.target == "/ocr/downloads/latest.json") {
                 std::lock_guard lock(mutex);
                 write(manifest_reply);
               } else if (package) {
                 package(r, write);
               } else {
                 write(FakeWebServer::reply("404 Not Found", ""));
               }
             },
             3035} {
  env::set("KELSA_OCR_UPDATE_URL", std::string(update::kLocalManifestUrl));
}

UpdateServer::~UpdateServer() { env::remove("KELSA_OCR_UPDATE_URL"); }

void UpdateServer::set_manifest(const std::string& body) {
  std::lock_guard lock(mutex);
  manifest_reply = FakeWebServer::reply("200 OK", body, "Content-Type: application/json\r\n");
}

void UpdateServer::set_manifest_reply(const std::string& raw) {
  std::lock_guard lock(mutex);
  // Sent as it stands, status line and headers included, so a test can serve a reply that
  // set_manifest could not form.
  manifest_reply = raw;
}

InstallWorld::InstallWorld() {
  // Each world stands for a program that has installed nothing yet.
  update::forget_installation();
  plan.temp_dir = dir.path / "tmp";
  fs::create_directories(plan.temp_dir);
  plan.executable = dir.path / "apps" / "kelsa-ocr" / "kelsa-ocr";
  // The "programs" here are text and could not run, so the check notes the call and reports
  // success.
  plan.check_start = [this](const fs::path& program, std::string_view version) -> kelsa::Status {
    started.emplace_back(program, std::string(version));
    return {};
  };
  write_file(plan.executable, "old program");
  write_file(plan.executable.parent_path() / "engine" / "worker.py", "old worker");
}

std::vector<std::string> InstallWorld::beside() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(installed().parent_path())) names.push_back(e.path().filename());
  // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// The folder is made first with mode 0700, since write_file would create it with default
// permissions. On a second save mkdir fails harmlessly and the folder is reused.
fs::path InstallWorld::save(const std::string& bytes) {
  ::mkdir(updater_dir().c_str(), 0700);
  fs::path saved = updater_dir() / ("p" + text::uuid_v4_hex().substr(0, 6) + ".tar.gz");
  write_file(saved, bytes);
  return saved;
}

std::string InstallWorld::install(const fs::path& package) {
  update::forget_installation();
  return error_of([&] { return update::install_verified(package, updater_dir(), plan, "0.2.0"); });
}

std::string InstallWorld::package(const std::map<std::string, std::string>& files) {
  // A new source folder for each call keeps files of an earlier package out of this one. The
  // archive path is reused, so only the returned bytes last.
  fs::path src = dir.path / ("src-" + text::uuid_v4_hex().substr(0, 6));
  for (const auto& [name, content] : files) write_file(src / name, content);
  fs::path archive = dir.path / "pkg.tar.gz";
  std::string cmd = "tar -czf '" + archive.string() + "' -C '" + src.string() + "' .";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(archive);
}

std::string InstallWorld::good_package() {
  return package({{"kelsa-ocr/kelsa-ocr", "new program"}, {"kelsa-ocr/engine/worker.py", "new worker"}});
}

Member file(std::string name, std::string content, unsigned perm) {
  return {std::move(name), std::move(content), AE_IFREG, perm};
}
Member folder(std::string name, unsigned perm) { return {std::move(name), "", AE_IFDIR, perm}; }
Member symlink(std::string name, std::string target) {
  return {std::move(name), "", AE_IFLNK, 0777, std::move(target)};
}
// A hard link has the regular file type in a tar archive; only the `hard` flag tells it from a
// file.
Member hardlink(std::string name, std::string target) {
  return {std::move(name), "", AE_IFREG, 0644, std::move(target), true};
}
Member fifo(std::string name) { return {std::move(name), "", AE_IFIFO, 0644}; }

std::string craft_package(const std::vector<Member>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.perm);
    // Tested before the type, because a hard link would otherwise pass as a regular file. It gets
    // no size and no data.
    if (m.hard) {
      archive_entry_set_hardlink(e, m.link.c_str());
    } else if (m.type == AE_IFLNK) {
      archive_entry_set_symlink(e, m.link.c_str());
    } else if (m.type == AE_IFREG) {
      // The header records the size, so it must be set before the header is written.
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name << archive_error_string(a);
    if (m.type == AE_IFREG && !m.hard) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the gzip filter into `out`; before this the
  // bytes are incomplete.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<Member> good_members() {
  return {folder("kelsa-ocr"), file("kelsa-ocr/kelsa-ocr", "new program", 0755), folder("kelsa-ocr/engine"),
          file("kelsa-ocr/engine/worker.py", "new worker")};
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing; a missing root
  // gives an empty map.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The octal mode includes the file type: a regular file with permissions 0644 holding "new
    // worker" becomes "100644 new worker".
    std::string what = fmt::format("{:o}", st.st_mode);
    if (S_ISREG(st.st_mode)) what += " " + read_file(it->path());
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(it->path()).string();
    out[fs::relative(it->path(), root).string()] = what;
  }
  return out;
}

}  // namespace testing_support
