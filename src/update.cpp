/*
 * Reads the update manifest, compares its version with the running one and, on request, downloads,
 * checks and installs the package for this target. An installation depends on its order: the
 * manifest yields the digest and version, the version yields the package name and address, the
 * body is gathered in memory, and only after its SHA-256 matches is it saved, unpacked and copied
 * into place. Failures travel as Error exceptions, which the command functions turn into replies.
 * The cancel flag is the shared mutable state: one command sets it and a running download consumes
 * it.
 */
#include "update.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "env.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "host.hpp"
#include "net_client.hpp"
#include "process.hpp"
#include "startup.hpp"
#include "text.hpp"

namespace update {

namespace fs = std::filesystem;

// Atomic so that a cancel command can set it while a download runs on another thread. Each
// download clears it at the start, and the piece callback resets it when it acts on it.
std::atomic<bool> UPDATE_CANCEL{false};

namespace {

constexpr auto kClientTimeout = std::chrono::seconds(120);

// Returns UINT64_MAX on overflow. The flag is only ever set to true, not cleared, so the caller
// must start it at false.
uint64_t saturating_mul(uint64_t a, uint64_t b, bool* overflow = nullptr) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    if (overflow) *overflow = true;
    return UINT64_MAX;
  }
  return out;
}

std::string status_text(int status) {
  std::string_view reason = net::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

}  // namespace

json::Ordered to_json(const UpdateStatus& status) {
  json::Ordered o = json::Ordered::object();
  o["current"] = status.current;
  o["latest"] = status.latest;
  o["available"] = status.available;
  o["notes"] = status.notes;
  return o;
}

std::string_view current_version() { return KELSA_VERSION; }

// The environment can only switch to the one built-in local address; a variable with another value
// is ignored and the production address is used.
std::string manifest_url() {
  std::optional<std::string> v = env::get("KELSA_OCR_UPDATE_URL");
  if (v && *v == kLocalManifestUrl) return std::string(kLocalManifestUrl);
  return std::string(kProductionManifestUrl);
}

// Accepts two origins, both limited to the downloads path. The local one must spell out its port,
// while the production one may omit 443. User names and passwords are refused even for an accepted
// host.
bool allowed_update_url(const net::Url& url) {
  bool local = url.scheme == "http" && url.host == "127.0.0.1" && url.port == "3035";
  bool production = url.scheme == "https" && url.host == kUpdateHost && (!url.port || url.port == "443");
  if (!local && !production) return false;
  if (url.has_user || url.has_password) return false;
  if (!url.path.starts_with("/ocr/downloads/")) return false;
  // Encoded dots reach the server decoded: refuse them as well.
  return url.path.find("..") == std::string::npos && url.decoded_path.find("..") == std::string::npos;
}

bool allowed_update_url(std::string_view url) {
  auto parsed = net::parse_url(url);
  return parsed && allowed_update_url(*parsed);
}

net::Request client(std::string url) {
  net::Request request;
  request.url = std::move(url);
  request.timeout = kClientTimeout;
  // Returning no text lets the redirect proceed. Only the first one may, and only to an address
  // that passes the same check as a direct download; a second is refused even if its target is
  // allowed.
  request.redirect = [](const std::string& target, int followed) -> std::optional<std::string> {
    if (followed == 0 && allowed_update_url(target)) return std::nullopt;
    return "更新下载被重定向到了不允许的地址";
  };
  return request;
}

// Reads the manifest in one pass. Unknown members are skipped, so the manifest can gain fields,
// but a repeated known field is an error. Every JSON error becomes the same message for the page,
// so the detailed texts given to fail do not leave this function.
Manifest parse_manifest(std::string_view text) {
  try {
    json::Reader r(text);
    r.begin_object("struct Manifest");
    Manifest m;
    bool has_version = false, has_notes = false, has_packages = false;
    std::string member;
    while (r.next_member(member)) {
      if (member == "version") {
        if (has_version) r.fail("duplicate field `version`");
        m.version = r.read_string();
        has_version = true;
      } else if (member == "notes") {
        if (has_notes) r.fail("duplicate field `notes`");
        m.notes = r.read_string();
        has_notes = true;
      } else if (member == "packages") {
        if (has_packages) r.fail("duplicate field `packages`");
        has_packages = true;
        r.begin_object("a map");
        std::string target;
        while (r.next_member(target)) {
          r.begin_object("struct PackageFile");
          // Doubles as the "seen" mark: a second sha256 finds it filled, and a package without one
          // leaves it empty and fails below.
          std::optional<std::string> sha;
          std::string field;
          while (r.next_member(field)) {
            if (field == "sha256") {
              if (sha) r.fail("duplicate field `sha256`");
              sha = r.read_string();
            } else {
              r.skip_value();
            }
          }
          if (!sha) r.fail("missing field `sha256`");
          m.packages[target] = PackageFile{std::move(*sha)};  // a later entry counts
        }
      } else {
        r.skip_value();
      }
    }
    // Notes may be missing and then keep their default; version and packages may not.
    if (!has_version || !has_packages) r.fail("missing field");
    r.finish();
    return m;
  } catch (const json::Error&) {
    throw Error("更新清单格式无效");
  }
}

// Checks run from the outside in: transport, status, UTF-8, JSON structure, then the length of the
// notes and the form of the version. A manifest that is returned therefore has a version that
// parse_version accepts.
Manifest load_manifest() {
  net::Request request = client(manifest_url());
  auto outcome = net::perform(request);
  if (auto* failure = std::get_if<net::Failure>(&outcome)) {
    if (!failure->after_headers) throw Error(fmt::format("无法读取更新清单：{}", failure->message));
    // The status was in before the body failed, and it is judged first.
    if (failure->status < 200 || failure->status > 299) {
      throw Error(fmt::format("更新清单返回 {}", status_text(failure->status)));
    }
    throw Error("更新清单格式无效");
  }
  auto& reply = std::get<net::Reply>(outcome);
  if (reply.status < 200 || reply.status > 299) throw Error(fmt::format("更新清单返回 {}", status_text(reply.status)));
  if (!text::is_valid_utf8(reply.body)) throw Error("更新清单格式无效");
  Manifest m = parse_manifest(reply.body);
  size_t chars = 0;
  // Counts code points by skipping continuation bytes, so the limit does not depend on the script:
  // "é" takes two bytes and counts once.
  for (unsigned char c : m.notes) chars += (c & 0xC0) != 0x80;
  if (chars > kMaxNotes) throw Error("更新说明过长");
  if (!parse_version(m.version)) throw Error("更新清单的版本号无效");
  return m;
}

std::optional<std::array<uint32_t, 3>> parse_version(std::string_view text) {
  std::array<uint32_t, 3> out{};
  size_t index = 0;
  while (true) {
    size_t dot = text.find('.');
    // Without a further dot the position is npos, and substr then takes the whole rest as the last
    // part.
    std::string_view part = text.substr(0, dot);
    if (index >= 3 || part.empty() || part.size() > 4) return std::nullopt;
    std::string_view digits = part.front() == '+' ? part.substr(1) : part;
    if (digits.empty()) return std::nullopt;
    // A single "0" passes; "01" does not.
    if (part.size() >= 2 && part.front() == '0') return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');  // at most 4 characters: no overflow
    }
    out[index++] = value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (index != 3) return std::nullopt;
  return out;
}

UpdateStatus status_from(const Manifest& manifest) {
  UpdateStatus s;
  s.current = std::string(current_version());
  s.latest = manifest.version;
  s.notes = manifest.notes;
  auto latest = parse_version(manifest.version);
  auto current = parse_version(current_version());
  // Arrays compare element by element as numbers, so 1.10.0 is newer than 1.9.12, which a text
  // comparison would get wrong. A newer version without a package for this target does not count
  // as available; download_verified relies on that when it looks the package up.
  s.available = latest && current && *latest > *current && manifest.packages.count(std::string(kThisTarget)) > 0;
  return s;
}

std::string package_name(std::string_view version, std::string_view target) {
  // The version becomes part of a file name and a URL. Passing this check limits it to digits,
  // dots and plus signs, so it cannot bring in a path separator.
  if (!parse_version(version)) throw Error("版本号无效");
  std::string_view suffix;
  if (target == "x86_64-apple-darwin") {
    suffix = "x64.dmg";
  } else if (target == "aarch64-apple-darwin") {
    suffix = "aarch64.dmg";
  } else if (target == "x86_64-pc-windows-msvc") {
    suffix = "windows-x64.zip";
  } else if (target == "x86_64-unknown-linux-gnu") {
    suffix = "linux-x64.tar.gz";
  } else {
    throw Error("这个系统没有对应的安装包");
  }
  return fmt::format("Kelsa-OCR-{}-{}", version, suffix);
}

// The name must be a single path component. The base is chosen by the manifest's own address,
// which pairs a local manifest with the local package base; any other manifest address is an
// error.
std::string package_url(std::string_view manifest, std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    throw Error("安装包名称无效");
  }
  std::string_view base;
  if (manifest == kProductionManifestUrl) {
    base = kProductionPackageBase;
  } else if (manifest == kLocalManifestUrl) {
    base = kLocalPackageBase;
  } else {
    throw Error("更新地址不在允许范围内");
  }
  return fmt::format("{}/ocr/downloads/{}", base, name);
}

// White space around the digest and either letter case are accepted. The length check comes first
// because the loop reads all 64 characters without further bounds checks; "fF" gives 15 * 16 + 15
// = 255.
std::array<uint8_t, 32> decode_sha256(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.size() != 64) throw Error("清单里的校验值无效");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(t[2 * i]), lo = nibble(t[2 * i + 1]);
    if (hi < 0 || lo < 0) throw Error("清单里的校验值无效");
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool digest_matches(std::span<const uint8_t> digest, const std::array<uint8_t, 32>& expected) {
  if (digest.size() != expected.size()) return false;
  uint8_t diff = 0;
  // Gathers the differences of all 32 bytes instead of stopping at the first, so the work done
  // does not depend on where two digests differ.
  for (size_t i = 0; i < expected.size(); ++i) diff |= static_cast<uint8_t>(digest[i] ^ expected[i]);
  return diff == 0;
}

// With a stated size the download fills the bar up to 92: 50 of 200 bytes give 50 * 92 / 200 = 23.
// Without one, or with a stated zero that could not be divided by, progress is measured against a
// fixed scale and stops at 90. Both caps leave room for the later 96 and 100.
unsigned download_percent(uint64_t total, std::optional<uint64_t> stated) {
  if (stated && *stated > 0) return static_cast<unsigned>(std::min<uint64_t>(92, saturating_mul(total, 92) / *stated));
  bool overflow = false;
  uint64_t product = saturating_mul(total, 90, &overflow);
  if (overflow) return 90;
  return static_cast<unsigned>(std::min<uint64_t>(90, product / kUnstatedScale));
}

// Progress is best effort: without a host nothing is sent, and an exception from the host is
// swallowed.
void report(host::Host* host, std::string_view hint, unsigned percent) {
  if (!host) return;
  json::Value payload = json::Value::object();
  payload["hint"] = hint;
  payload["percent"] = percent;
  try {
    host->emit("update-progress", payload);
  } catch (...) {
    // The page may be gone; the installation goes on regardless.
  }
}

// ---------------------------------------------------------------------------
// Download and installation

namespace {

std::string error_text(const std::error_code& ec) { return text::os_error(ec.value()); }

// Runs a tool found on the search path and waits for it; its output goes to
// the program's own. An errno when it cannot be started, else its status.
struct ToolRun {
  // Zero means that the tool was started; only then does success say anything about its run.
  int start_error = 0;
  // Needs a normal exit with status 0, so a tool ended by a signal counts as failed.
  bool success = false;
};
ToolRun run_tool(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  int err = process::spawn(pid, argv, env::entries(), process::Stdio{process::kDevNull});
  if (err != 0) return {err, false};
  int status = 0;
  // A signal arriving in this process can interrupt the wait; the loop then waits again for the
  // same child.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {0, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Resolves links, or keeps the path as given when that fails, for instance because it does not
// exist.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Compares whole components, so /tmp/ab is not inside /tmp/a as a plain text prefix would suggest.
// Equal paths are not inside each other either.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// Moves a folder; across file systems (the temporary folder is often one of
// its own) by copying and removing.
void move_tree(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::rename(from, to, ec);
  // Also returns here when the rename worked, as the value is then 0. Other errors go to the
  // caller untouched; only a move across file systems goes on to copy.
  if (ec.value() != EXDEV) return;
  ec.clear();
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    // Clears the partial copy into a separate error code so that ec still holds the reason the
    // copy failed. The source has not been touched at this point.
    fs::remove_all(to, ignored);
    return;
  }
  fs::remove_all(from, ec);
}

// Empties the mount folder: what "detach" is for an unpacked archive.
void detach(const fs::path& mount_point) {
  // The folder itself stays, and errors are dropped: this is cleanup, and callers go on
  // regardless.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(mount_point, ec)) fs::remove_all(entry.path(), ec);
}

// Returns the error text, or nothing once the program has been started. It does not wait to see
// whether the program keeps running.
std::optional<std::string> start_detached(const fs::path& target) {
  pid_t pid = 0;
  fs::path program = target / std::string(kBundleMarker);
  int err = process::spawn(pid, program.string(), {program.string()}, env::entries(),
                           process::Stdio{process::kDevNull, process::kInherit, process::kInherit});
  if (err != 0) return text::os_error(err);
  // The new program outlives this one; its exit is of no concern here.
  std::thread([pid] {
    // Collects the child's exit status, so that a child ending while this process still runs does
    // not remain as a zombie. The pid is captured by value because the function returns before the
    // thread ends.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return std::nullopt;
}

}  // namespace

InstallPlan InstallPlan::system() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  InstallPlan plan;
  plan.updater_dir = tmp / "kelsa-ocr-update";
  plan.mount_point = tmp / "kelsa-ocr-update-mount";
  // Where the link cannot be read the path is left empty, which makes install_target choose the
  // default folder.
  plan.executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) plan.executable.clear();
#if defined(__APPLE__)
  plan.default_target = "/Applications/Kelsa OCR.app";
#else
  plan.default_target = fs::path("/opt") / std::string(kBundleName);
#endif
  plan.reopen = start_detached;
  return plan;
}

// Walks up from the executable's folder to the nearest one with the application's name and
// replaces that, so an update lands where the program is installed. When none qualifies, the
// default target is used.
fs::path install_target(const InstallPlan& plan) {
  if (plan.executable.empty()) return plan.default_target;
  // The executable's own path is not a candidate: the application folder
  // holds it (its marker carries the same name). A folder further up must
  // hold the marker itself: a source checkout that carries the application's
  // name, with the program built below it, is no application folder and must
  // never be moved aside and replaced.
  const fs::path own_folder = plan.executable.parent_path();
  for (fs::path p = own_folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.filename() != kBundleName) continue;
    std::error_code ec;
    if (p != own_folder && !fs::is_regular_file(p / std::string(kBundleMarker), ec)) continue;
    std::string s = p.string();
    // A copy running from the updater's temporary folders or from a mounted volume is not an
    // installed one, so the update goes to the default place instead of replacing it there.
    if (s.find("kelsa-ocr-update") != std::string::npos || s.starts_with("/Volumes/")) return plan.default_target;
    return p;
  }
  return plan.default_target;
}

// Unpacks the package, moves the present application to the backup folder, copies the new one in
// and reopens it. It checks only where the package lies, not its digest, so the caller must have
// compared the digest before. After a success the previous application stays in the updater folder
// until the next installation removes it.
void install_verified(const fs::path& package, const InstallPlan& plan) {
  // Both paths are resolved before they are compared; otherwise a temporary folder reached through
  // a link could make a package inside it look as if it were outside.
  fs::path canonical_package = canonical_or_same(package);
  fs::path canonical_dir = canonical_or_same(plan.updater_dir);
  if (!lies_inside(canonical_package, canonical_dir)) throw Error("只安装刚刚核对过的安装包");

  std::error_code ec;
  // Leftovers of an interrupted run would otherwise mix with the newly unpacked files.
  if (fs::exists(plan.mount_point, ec)) {
    detach(plan.mount_point);
    fs::remove_all(plan.mount_point, ec);
  }
  // Private to this user: in the shared temporary folder another user could
  // otherwise have made it, or a link, in advance and swap what is unpacked.
  if (auto error = startup::make_private_dir(plan.mount_point)) throw Error(fmt::format("无法准备挂载点：{}", *error));

  // The archive was verified against the manifest's digest; GNU tar still
  // refuses members that climb out with "..", and strips leading "/".
  ToolRun unpack = run_tool({"tar", "-x", "-z", "--no-same-owner", "-f", package.string(), "-C",
                             plan.mount_point.string()});
  if (unpack.start_error) throw Error(fmt::format("无法挂载安装包：{}", text::os_error(unpack.start_error)));
  if (!unpack.success) {
    detach(plan.mount_point);
    throw Error("无法挂载安装包");
  }

  // The steps return their error text instead of throwing, so that the mount folder is emptied on
  // success and failure alike before the error is raised.
  auto outcome = [&]() -> std::optional<std::string> {
    fs::path bundle = plan.mount_point / std::string(kBundleName);
    std::error_code e;
    // Checked before anything is moved: an archive without the expected program leaves the
    // installed application as it was.
    if (!fs::is_regular_file(bundle / std::string(kBundleMarker), e)) return "安装包里没有 Kelsa OCR.app";
    fs::path target = install_target(plan);
    fs::path backup = plan.updater_dir / "previous-app";
    // Looks at the entry itself rather than what a link points to, so a dangling link is also
    // found and removed. The backup place must be free before the current application is moved
    // there.
    if (fs::exists(fs::symlink_status(backup, e))) {
      fs::remove_all(backup, e);
      if (e) return fmt::format("无法清理旧备份：{}", error_text(e));
    }
    // On a first installation nothing is here, and no backup is made.
    if (fs::exists(fs::symlink_status(target, e))) {
      move_tree(target, backup, e);
      if (e) return fmt::format("无法移开当前应用：{}", error_text(e));
    }
    fs::create_directories(target.parent_path(), e);
    // An error from creating the parent folder is dropped because the copy that follows fails as
    // well if the folder is missing.
    e.clear();
    fs::copy(bundle, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, e);
    if (e) {
      std::error_code ignored;
      if (fs::exists(backup, ignored) && !fs::exists(fs::symlink_status(target, ignored))) {
        move_tree(backup, target, ignored);
      }
      return "无法写入应用程序";
    }
    // An empty function installs without starting anything. The new files are already in place
    // here, so a failed start is reported but not rolled back.
    if (plan.reopen) {
      if (auto error = plan.reopen(target)) return fmt::format("无法重新打开：{}", *error);
    }
    return std::nullopt;
  }();
  detach(plan.mount_point);
  if (outcome) throw Error(*outcome);
}

// Fetches the manifest afresh, downloads into memory, verifies, saves and installs. Despite its
// name it returns only after install_verified has finished, with the path of the saved package.
fs::path download_verified(host::Host* host, const InstallPlan& plan) {
  // Drops a cancel left from a time when nothing was downloading; it would otherwise stop this
  // download at its first piece.
  UPDATE_CANCEL.store(false);
  const std::string manifest_at = manifest_url();
  report(host, "正在读取更新清单…", 0);
  Manifest manifest = load_manifest();
  if (!status_from(manifest).available) throw Error("没有需要安装的新版本");
  std::array<uint8_t, 32> expected = decode_sha256(manifest.packages.at(std::string(kThisTarget)).sha256);
  std::string name = package_name(manifest.version, kThisTarget);
  std::string url = package_url(manifest_at, name);
  std::string parse_error;
  auto parsed = net::parse_url(url, &parse_error);
  if (!parsed) throw Error(parse_error);
  // The request's redirect rule looks only at redirect targets, so the first address has to be
  // checked here.
  if (!allowed_update_url(*parsed)) throw Error("安装包地址不在允许范围内");
  report(host, "正在下载安装包…", 1);

  std::string buffer;
  std::optional<uint64_t> stated;
  uint64_t total = 0;
  unsigned last_percent = 1;
  std::optional<std::string> own_error;  // a refusal of ours, worded for the page
  net::Request request = client(url);
  // Judges the reply before its body is taken in: returning text refuses it, returning nothing
  // goes on. A missing length is accepted, and the running total then enforces the cap.
  request.on_headers = [&](const net::Reply& head) -> std::optional<std::string> {
    if (head.status < 200 || head.status > 299) {
      own_error = fmt::format("安装包下载失败 {}", status_text(head.status));
    } else if (head.content_length && (*head.content_length == 0 || *head.content_length > kSizeCap)) {
      own_error = "安装包大小异常，已拒绝下载";
    } else {
      stated = head.content_length;
      // The length has just been checked against the cap, so a header cannot demand an arbitrarily
      // large allocation.
      if (stated) buffer.reserve(static_cast<size_t>(*stated));
      return std::nullopt;
    }
    return own_error;
  };
  request.on_piece = [&](std::string_view piece) -> std::optional<std::string> {
    // Reads and clears the flag in one step. It is looked at only when a piece arrives, so a
    // cancel takes effect with the next piece and none after the last.
    if (UPDATE_CANCEL.exchange(false)) return own_error = "已停止下载";
    total = total > UINT64_MAX - piece.size() ? UINT64_MAX : total + piece.size();
    // Checked before the append, so the buffer does not grow beyond the cap even when the reply
    // states no length or a wrong one.
    if (total > kSizeCap) return own_error = "安装包大小异常，已拒绝打开";
    buffer.append(piece);
    unsigned percent = download_percent(total, stated);
    // Reports only a higher whole percent, which spares the page an event for every piece.
    if (percent > last_percent) {
      report(host, "正在下载安装包…", percent);
      last_percent = percent;
    }
    return std::nullopt;
  };
  auto outcome = net::perform(request);
  // Comes before the outcome so that the page gets the callbacks' own wording, whatever the
  // transfer itself reports for the refusal.
  if (own_error) throw Error(*own_error);
  if (auto* failure = std::get_if<net::Failure>(&outcome)) {
    if (!failure->after_headers) throw Error(fmt::format("无法下载更新：{}", failure->message));
    throw Error(fmt::format("安装包下载中断：{}", failure->message));
  }
  // A redirect answered without a usable target arrives here as a reply.
  const auto& reply = std::get<net::Reply>(outcome);
  if (reply.status < 200 || reply.status > 299) throw Error(fmt::format("安装包下载失败 {}", status_text(reply.status)));
  if (buffer.empty() || buffer.size() > kSizeCap) throw Error("安装包大小异常，已拒绝打开");

  report(host, "正在核对 SHA-256…", 96);
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), digest.data());
  // Nothing has been written to disk yet, so a mismatch leaves no package behind.
  if (!digest_matches(digest, expected)) throw Error("安装包校验失败，已拒绝打开");
  report(host, "校验通过，正在安装…", 100);

  // Private for the same reason as the mount folder: the verified package
  // must still be the one that is unpacked.
  if (auto error = startup::make_private_dir(plan.updater_dir)) throw Error(fmt::format("无法保存安装包：{}", *error));
  fs::path saved = plan.updater_dir / name;
  if (int err = files::write_file(saved, buffer, 0666)) {
    throw Error(fmt::format("无法保存安装包：{}", text::os_error(err)));
  }
  install_verified(saved, plan);
  return saved;
}

}  // namespace update

namespace commands {

// Fetches the manifest on every call and keeps no result. Only update::Error becomes a failure
// reply; other exceptions pass on to the caller.
host::CommandReply check_update(const Context&, const Args&) {
  try {
    return reply(update::to_json(update::status_from(update::load_manifest())));
  } catch (const update::Error& e) {
    return fail(e.what());
  }
}

// Takes the plan as a parameter so that the folders and the reopening step can be chosen by the
// caller. A failed installation returns before the exit is scheduled, so the running program stays
// open.
host::CommandReply install_update_with(const Context& c, const update::InstallPlan& plan) {
  std::filesystem::path saved;
  try {
    saved = update::download_verified(c.host, plan);
  } catch (const update::Error& e) {
    return fail(e.what());
  }
  // The thread keeps only this pointer, so the host must still exist two seconds later.
  if (host::Host* h = c.host) {
    // The new program is already open; this one leaves a moment later so the
    // page receives the answer first.
    std::thread([h] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      h->exit(0);
    }).detach();
  }
  return reply(json::Value(text::lossy_utf8(saved.string())));
}

host::CommandReply install_update(const Context& c, const Args&) {
  return install_update_with(c, update::InstallPlan::system());
}

// Only raises the flag and answers at once, without waiting for a download to stop. If none is
// running, the next one clears the flag.
host::CommandReply cancel_update(const Context&, const Args&) {
  update::UPDATE_CANCEL.store(true);
  return reply(json::Value());
}

}  // namespace commands
