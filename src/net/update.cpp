#include "net/update.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>
#include <thread>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/host.hpp"
#include "base/json_fields.hpp"
#include "base/log.hpp"
#include "http/status.hpp"
#include "net/net_client.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "startup/version.hpp"

namespace update {

namespace fs = std::filesystem;

std::atomic<bool> UPDATE_CANCEL{false};

namespace {

constexpr auto kClientTimeout = std::chrono::seconds(120);

uint64_t saturating_mul(uint64_t a, uint64_t b, bool* overflow = nullptr) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    if (overflow) *overflow = true;
    return UINT64_MAX;
  }
  return out;
}

std::string status_text(int status) {
  std::string_view reason = http::reason_phrase(status);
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

std::string_view current_version() { return version::current(); }

std::string manifest_url() {
  std::optional<std::string> v = env::get("KELSA_OCR_UPDATE_URL");
  if (v && *v == kLocalManifestUrl) return std::string(kLocalManifestUrl);
  return std::string(kProductionManifestUrl);
}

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
  request.redirect = [](const std::string& target, int followed) -> kelsa::Status {
    if (followed == 0 && allowed_update_url(target)) return {};
    return kelsa::Error(kelsa::ErrorKind::Refused, "更新下载被重定向到了不允许的地址");
  };
  return request;
}

namespace {

using json::Reader;

constexpr json::Field<PackageFile> kPackageFields[] = {
    {"sha256", true, [](Reader& r, PackageFile& p) { p.sha256 = r.read_string(); }},
};

constexpr json::Field<Manifest> kManifestFields[] = {
    {"version", true, [](Reader& r, Manifest& m) { m.version = r.read_string(); }},
    {"notes", false, [](Reader& r, Manifest& m) { m.notes = r.read_string(); }},
    {"packages", true,
     [](Reader& r, Manifest& m) {
       r.begin_object("a map");
       std::string target;
       while (r.next_member(target)) {
         PackageFile file;
         json::read_fields(r, file, kPackageFields, "struct PackageFile");
         m.packages[target] = std::move(file);  // a later entry counts
       }
     }},
};

}  // namespace

Manifest parse_manifest(std::string_view text) {
  try {
    Reader r(text);
    Manifest m;
    json::read_fields(r, m, kManifestFields, "struct Manifest");
    r.finish();
    return m;
  } catch (const json::Error&) {
    throw Error("更新清单格式无效");
  }
}

Manifest load_manifest() {
  net::Request request = client(manifest_url());
  request.max_body = kManifestCap;
  auto outcome = net::perform(request);
  if (!outcome) {
    const net::ExchangeFailure& failure = outcome.error();
    if (!failure.after_headers) throw Error(fmt::format("无法读取更新清单：{}", failure.message));
    // The status was in before the body failed, and it is judged first.
    if (failure.status < 200 || failure.status > 299) {
      throw Error(fmt::format("更新清单返回 {}", status_text(failure.status)));
    }
    // A manifest is a few hundred bytes: a bigger reply is not read into memory.
    if (failure.too_large) throw Error("更新清单过大，已拒绝读取");
    throw Error("更新清单格式无效");
  }
  const net::Reply& reply = *outcome;
  if (reply.status < 200 || reply.status > 299) throw Error(fmt::format("更新清单返回 {}", status_text(reply.status)));
  if (!text::is_valid_utf8(reply.body)) throw Error("更新清单格式无效");
  Manifest m = parse_manifest(reply.body);
  size_t chars = 0;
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
    std::string_view part = text.substr(0, dot);
    if (index >= 3 || part.empty() || part.size() > 4) return std::nullopt;
    std::string_view digits = part.front() == '+' ? part.substr(1) : part;
    if (digits.empty()) return std::nullopt;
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

UpdateStatus status_from(const Manifest& manifest) { return status_from(manifest, current_version()); }

UpdateStatus status_from(const Manifest& manifest, std::string_view installed) {
  UpdateStatus s;
  s.current = std::string(current_version());
  s.latest = manifest.version;
  s.notes = manifest.notes;
  s.available = newer_version(manifest.version, installed) && manifest.packages.contains(std::string(kThisTarget));
  return s;
}

bool newer_version(std::string_view version, std::string_view than) {
  auto a = parse_version(version);
  auto b = parse_version(than);
  return a && b && *a > *b;
}

std::string package_name(std::string_view version, std::string_view target) {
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

std::array<uint8_t, 32> decode_sha256(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.size() != 64) throw Error("清单里的校验值无效");
  std::optional<std::string> bytes = text::hex_decode(t);
  if (!bytes) throw Error("清单里的校验值无效");
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool digest_matches(std::span<const uint8_t> digest, const std::array<uint8_t, 32>& expected) {
  return text::constant_time_equals(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                                    std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

unsigned download_percent(uint64_t total, std::optional<uint64_t> stated) {
  if (stated && *stated > 0) return static_cast<unsigned>(std::min<uint64_t>(92, saturating_mul(total, 92) / *stated));
  bool overflow = false;
  uint64_t product = saturating_mul(total, 90, &overflow);
  if (overflow) return 90;
  return static_cast<unsigned>(std::min<uint64_t>(90, product / kUnstatedScale));
}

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

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The updater's folders: the downloaded package's in the temporary folder,
// the new copy's beside the install, and in the latter the mark naming the
// new copy (its inode) before anything of the installed one is moved.
constexpr std::string_view kTempPrefix = "kelsa-ocr-update-";
constexpr std::string_view kStagingPrefix = ".kelsa-ocr-update-";
constexpr std::string_view kStagedMarker = "staged-copy";

// A new folder with a random name that nobody else can have prepared or
// linked: mkdtemp creates it, private to this user, or fails.
kelsa::Result<fs::path> make_fresh_dir(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return kelsa::Error::from_errno(errno);
  return fs::path(pattern);
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // removes links themselves, never what they point to
}

// ---- Unpacking --------------------------------------------------------------

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

// Why reading the package failed, in libarchive's words (its own error
// numbers say little: a damaged archive reads as EILSEQ).
kelsa::Error read_failure(archive* a) {
  const char* message = archive_error_string(a);
  return kelsa::Error(kelsa::ErrorKind::Invalid, message ? message : "unknown error");
}

// Why writing to disk failed: the system's error (a full disk) when there is one.
kelsa::Error write_failure(archive* a) {
  if (int err = archive_errno(a); err > 0 && err != EILSEQ) return kelsa::Error::from_errno(err);
  return kelsa::Error(kelsa::ErrorKind::Failed, read_failure(a).message());
}

// The member's path inside the package folder ("kelsa-ocr/engine/worker.py"),
// empty for the package's own root entry ("./"). Refuses, with the reason,
// everything that is not a plain relative path inside that one folder.
kelsa::Result<std::string> member_path(const char* raw) {
  auto refuse = [](std::string reason) { return kelsa::Error(kelsa::ErrorKind::Refused, std::move(reason)); };
  if (raw == nullptr) return refuse("有一项没有名字");
  std::string_view name(raw);
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with("/")) name.remove_suffix(1);
  if (name.empty() || name == ".") return std::string();
  if (name.starts_with("/")) return refuse(fmt::format("绝对路径 {}", text::lossy_utf8(raw)));
  std::string_view rest = name;
  bool first = true;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || (first && part != kBundleName)) {
      return refuse(fmt::format("{} 文件夹以外的路径 {}", kBundleName, text::lossy_utf8(raw)));
    }
    first = false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return std::string(name);
}

// Unpacks the package into `into` (a fresh folder): folders and regular
// files only, no owners, no set-id or sticky bits and no write access for
// others, within the caps. The names are checked here and then extracted
// below `into`, so libarchive's own guard against absolute names cannot
// apply to them; its guards against ".." and against writing through a link
// still do. Fails with the reason for the first refusal or failure.
kelsa::Status unpack(const fs::path& package, const fs::path& into, const InstallPlan& plan) {
  auto refuse = [](std::string reason) { return kelsa::Error(kelsa::ErrorKind::Refused, std::move(reason)); };
  ArchiveReader in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_filename(in.a, package.c_str(), 64 * 1024) != ARCHIVE_OK) return read_failure(in.a);
  DiskWriter out;
  archive_write_disk_set_options(
      out.a, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  uint64_t entries = 0, bytes = 0;
  std::set<std::string> seen;  // a second member of the same name is refused, not written over
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return read_failure(in.a);
    kelsa::Result<std::string> name = member_path(archive_entry_pathname(entry));
    if (!name) return name.error();
    if (name->empty()) continue;
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
      return refuse(fmt::format("不是文件夹或普通文件 {}", text::lossy_utf8(*name)));
    }
    if (++entries > plan.entry_cap) return refuse(fmt::format("超过 {} 项", plan.entry_cap));
    if (!seen.insert(*name).second) return refuse(fmt::format("重复的路径 {}", text::lossy_utf8(*name)));
    const la_int64_t size = type == AE_IFREG ? archive_entry_size(entry) : 0;
    if (size < 0 || static_cast<uint64_t>(size) > plan.unpacked_cap - std::min(bytes, plan.unpacked_cap)) {
      return refuse(fmt::format("解开后超过 {} 字节", plan.unpacked_cap));
    }
    fs::path destination = into / *name;
    // A path near PATH_MAX would make libarchive change the process's working
    // folder, which every thread shares.
    if (destination.native().size() > 2048) return refuse(fmt::format("路径过长 {}", text::lossy_utf8(*name)));
    // Folders 0755, files 0755 when the package marks them executable and
    // 0644 otherwise: whatever modes the package was made with (even 0000),
    // everyone may read the installed program and only its owner change it.
    const bool executable = type == AE_IFDIR || (archive_entry_perm(entry) & 0111) != 0;
    archive_entry_set_perm(entry, executable ? 0755 : 0644);
    archive_entry_set_pathname(entry, destination.c_str());
    if (archive_write_header(out.a, entry) < ARCHIVE_WARN) return write_failure(out.a);
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      while ((r = archive_read_data_block(in.a, &block, &length, &offset)) == ARCHIVE_OK) {
        bytes += length;
        if (bytes > plan.unpacked_cap) return refuse(fmt::format("解开后超过 {} 字节", plan.unpacked_cap));
        if (archive_write_data_block(out.a, block, length, offset) < ARCHIVE_OK) return write_failure(out.a);
      }
      if (r != ARCHIVE_EOF) return read_failure(in.a);
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) return write_failure(out.a);
  }
  if (archive_write_close(out.a) < ARCHIVE_WARN) return write_failure(out.a);
  // On disk before it is swapped in: a crash must not leave empty files in
  // the installed folder's place.
  files::Fd dir(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0 && ::syncfs(dir.fd) != 0) return kelsa::Error::from_errno(errno);
  return {};
}

// ---- Swapping ---------------------------------------------------------------

[[nodiscard]] int rename_new(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// Where the copies lie after the new one was put in the target's place.
struct Swap {
  fs::path fresh;  // where the new copy was staged
  fs::path target;
  fs::path replaced;  // where the replaced copy lies now; empty when there was none
};

// Puts the staged copy in the target's place: in one step, exchanging the
// two, where the file system can; else by two renames, the first undone when
// the second fails. 0 or an errno, the target then being as it was.
[[nodiscard]] int swap_in(Swap& swap, bool target_exists) {
  if (!target_exists) return rename_new(swap.fresh, swap.target);
  if (::renameat2(AT_FDCWD, swap.fresh.c_str(), AT_FDCWD, swap.target.c_str(), RENAME_EXCHANGE) == 0) {
    swap.replaced = swap.fresh;
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  fs::path aside = swap.fresh.parent_path() / "replaced";
  if (int err = rename_new(swap.target, aside)) return err;
  if (int err = rename_new(swap.fresh, swap.target)) {
    ::rename(aside.c_str(), swap.target.c_str());
    return err;
  }
  swap.replaced = aside;
  return 0;
}

// Runs `program --version` and compares its answer, within a time limit. The
// program leads a process group of its own, ended whole once it is done: a
// new program that leaves a process behind (or hangs) leaves nothing running.
kelsa::Status run_version_check(const fs::path& program, std::string_view version) {
  auto cannot_start = [](std::string message) { return kelsa::Error(kelsa::ErrorKind::Failed, std::move(message)); };
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return cannot_start(fmt::format("无法重新打开：{}", text::os_error(errno)));
  }
  files::Fd read_end(pipe_fds[0]);
  pid_t pid = 0;
  process::Stdio stdio{process::kDevNull, pipe_fds[1], process::kInherit};
  stdio.own_group = true;
  int err = process::spawn(pid, program.string(), {program.string(), "--version"}, env::entries(), stdio);
  ::close(pipe_fds[1]);
  if (err != 0) return cannot_start(fmt::format("无法重新打开：{}", text::os_error(err)));
  process::Child child;
  if (process::Child::adopt(pid, child) != 0) {
    ::kill(-pid, SIGKILL);
    return cannot_start("无法重新打开");
  }
  // Until the program ends: its pidfd becomes readable then (the zombie still
  // holds the group's number, so the group can be ended below).
  pollfd ended{child.pidfd(), POLLIN, 0};
  int polled = 0;
  do {
    polled = ::poll(&ended, 1, 30000);
  } while (polled < 0 && errno == EINTR);
  ::kill(-pid, SIGKILL);
  siginfo_t info{};
  const bool exited = polled > 0 && child.try_reap(info) == 1 && info.si_code == CLD_EXITED && info.si_status == 0;
  child.release(true);
  char buffer[1024];
  ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
  std::string_view output(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  if (!exited || text::trim(output) != version) return cannot_start("无法重新打开");
  return {};
}

}  // namespace

InstallPlan InstallPlan::system() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  InstallPlan plan;
  plan.temp_dir = tmp;
  plan.executable = host::program_path().value_or(fs::path());
  plan.default_target = fs::path("/opt") / std::string(kBundleName);
  plan.check_start = run_version_check;
  return plan;
}

namespace {

// Whether `folder` is an application folder, the running executable's own
// (`own`) or one further up. One named like the package's folder is, as its
// own folder or when it holds the application's program. Under another name
// (a release unpacked and renamed after its version, or the backup run to go
// back to it) it must hold the program and the list of what its package
// brought, which no build folder holds: one with the program built in it is
// never moved aside and replaced. A source checkout that carries the
// application's name, with the program built below it, holds neither.
bool is_application_folder(const fs::path& folder, bool own) {
  std::error_code ec;
  const bool holds_program = fs::is_regular_file(folder / std::string(kBundleMarker), ec);
  if (folder.filename() == kBundleName) return own || holds_program;
  return holds_program && fs::is_regular_file(folder / std::string(kPackageListName), ec);
}

}  // namespace

fs::path install_target(const InstallPlan& plan) {
  if (plan.executable.empty()) return plan.default_target;
  const fs::path own_folder = plan.executable.parent_path();
  for (fs::path p = own_folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (!is_application_folder(p, p == own_folder)) continue;
    std::string s = p.string();
    if (s.find("kelsa-ocr-update") != std::string::npos || s.starts_with("/Volumes/")) return plan.default_target;
    return p;
  }
  return plan.default_target;
}

namespace {

// One installation at a time in this process; a restart takes it for good.
std::mutex& install_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: a restart holds it to the end
  return *mutex;
}

// Orders the installations into one folder across programs: two programs on
// data folders of their own may run from one install. An exclusive flock on
// the folder that holds the install, which no update replaces; nothing is
// made for it, so nothing is left behind and no lock file can be unlinked
// under a waiter. Held until the object goes (or, for a restart, for good).
struct FolderLock {
  int fd = -1;
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the lock of `folder` into `out` (which holds none), waiting for
// another holder when `wait`. 0, or the errno (EWOULDBLOCK: held elsewhere).
// `extra_flags` are added to the open flags (O_NOFOLLOW).
[[nodiscard]] int lock_folder(const fs::path& folder, bool wait, FolderLock& out, int extra_flags = 0) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return errno;
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  out.fd = fd;
  return 0;
}

// The version written in the installed copy's VERSION file, when it holds one.
std::optional<std::string> version_at(const fs::path& folder) {
  std::string text;
  if (files::read_file(folder / "VERSION", text, {.limit = 64, .regular_only = true}) != 0) return std::nullopt;
  std::string version(text::trim(text));
  if (!parse_version(version)) return std::nullopt;
  return version;
}

// Set once an installation succeeded: from then until the restart, the
// program at the install path is the new one and the backup is the copy
// still running, so nothing may be installed over them.
std::atomic<bool> installed_awaiting_restart{false};

// What a package brought into its folder: its files, and the folders on
// their way, as relative paths with '/'.
struct PackageFiles {
  std::set<std::string> files;
  std::set<std::string> folders;
  void add(const std::string& file) {
    files.insert(file);
    for (size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
      folders.insert(file.substr(0, slash));
    }
  }
};

// A real list names a few hundred files.
constexpr size_t kPackageListCap = 4 * 1024 * 1024;

// The list a copy keeps of what its package brought; none when the copy has
// none (unpacked from a package made before the lists were written).
std::optional<PackageFiles> read_package_list(const fs::path& folder) {
  std::string text;
  if (files::read_file(folder / std::string(kPackageListName), text,
                       {.limit = kPackageListCap + 1, .regular_only = true}) != 0 ||
      text.size() > kPackageListCap) {
    return std::nullopt;
  }
  PackageFiles out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.add(text.substr(at, end - at));
    at = end + 1;
  }
  out.add(std::string(kPackageListName));
  return out;
}

// The files below `folder`, which holds what was just unpacked: folders and
// regular files only.
kelsa::Result<PackageFiles> list_files(const fs::path& folder) {
  PackageFiles out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec)) out.add(fs::relative(it->path(), folder, ec).generic_string());
  }
  if (ec) return kelsa::Error(kelsa::ErrorKind::Os, error_text(ec), ec.value());
  return out;
}

// Writes what the new copy's package brought into it, for the next update to
// tell the package's files from the user's.
kelsa::Status write_package_list(const fs::path& folder, PackageFiles& brought) {
  brought.add(std::string(kPackageListName));
  std::string text;
  for (const auto& file : brought.files) text += file + "\n";
  if (int err = files::write_file(folder / std::string(kPackageListName), text, 0644, O_EXCL | O_NOFOLLOW)) {
    // The package's own list, from the build: the updater's takes its place.
    if (err != EEXIST) return kelsa::Error::from_errno(err);
    if (int again = files::write_file(folder / std::string(kPackageListName), text, 0644, O_NOFOLLOW)) {
      return kelsa::Error::from_errno(again);
    }
  }
  return {};
}

// Moves what `from` holds beyond what its package brought into `to`, at any
// depth, so that the swap keeps it: the user's own files inside folders the
// package brings as well (engine/my_plugin.py, models/own-weights.npz) as
// much as at the top. Python's caches are not the user's and stay behind. A
// file of the user's where `to` holds one already is not moved but named in
// `clashes`. What was moved is listed in `moved`; on a failure it goes back
// and the reason names the entry.
kelsa::Status carry_over(const fs::path& from, const fs::path& to, const PackageFiles& brought,
                         std::vector<std::string>& moved, std::vector<std::string>& clashes) {
  auto put_back = [&] {
    for (const auto& path : moved) ::rename((to / path).c_str(), (from / path).c_str());
    moved.clear();
  };
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string rel = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(rel.empty() ? from : from / rel, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::string path = rel;
      if (!path.empty()) path += '/';
      path += name;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (brought.folders.contains(path)) {
        if (S_ISDIR(st.st_mode)) folders.push_back(path);
        continue;
      }
      if (brought.files.contains(path) || name == "__pycache__") continue;
      struct stat there {};
      if (::lstat((to / path).c_str(), &there) == 0) {
        // A folder of the user's where the new package brings one: the two
        // are merged, file by file.
        if (S_ISDIR(st.st_mode) && S_ISDIR(there.st_mode)) {
          folders.push_back(path);
        } else {
          clashes.push_back(path);
        }
        continue;
      }
      std::error_code made;
      fs::create_directories((to / path).parent_path(), made);
      if (int err = rename_new(from / path, to / path)) {
        put_back();
        return kelsa::Error(kelsa::ErrorKind::Os,
                            fmt::format("无法保留 {}：{}", text::lossy_utf8(path), text::os_error(err)), err);
      }
      moved.push_back(path);
    }
    if (ec) {
      put_back();
      return kelsa::Error(kelsa::ErrorKind::Os, fmt::format("无法读取当前应用：{}", error_text(ec)), ec.value());
    }
  }
  return {};
}

// A file of the user's where the new package brings one: the user must move
// it first, or it would be lost with the backup.
std::string clash_message(std::vector<std::string> clashes) {
  std::sort(clashes.begin(), clashes.end());
  constexpr size_t kNamed = 10;
  std::string names;
  for (size_t i = 0; i < clashes.size() && i < kNamed; ++i) names += (i ? "、" : "") + text::lossy_utf8(clashes[i]);
  if (clashes.size() > kNamed) names += fmt::format(" 等 {} 个", clashes.size());
  return fmt::format("新版本带有与你自己的文件同名的文件，请先把它们移出程序文件夹：{}", names);
}

// Makes the replaced copy the one backup, named after the installed folder
// (`kelsa-ocr-previous`): the backup of an earlier update is first moved into
// the staging folder in one step (so a backup is never left half-deleted),
// then the staging folder goes whole. What cannot be moved or removed is
// logged by path.
void keep_previous(const Swap& swap, const fs::path& parent, const fs::path& staging) {
  const fs::path previous = parent / (swap.target.filename().string() + std::string(kPreviousSuffix));
  struct stat st {};
  if (::lstat(previous.c_str(), &st) == 0) {
    if (int err = rename_new(previous, staging / "previous")) {
      logging::warn("kelsa_ocr_lib::update", "旧的备份无法移开，刚替换的版本留在安装目录旁",
                    {{"previous", text::lossy_utf8(previous.string())},
                     {"replaced", text::lossy_utf8(swap.replaced.string())},
                     {"error", text::os_error(err)}});
      return;
    }
  }
  if (int err = rename_new(swap.replaced, previous)) {
    logging::warn("kelsa_ocr_lib::update", "刚替换的版本留在安装目录旁",
                  {{"replaced", text::lossy_utf8(swap.replaced.string())}, {"error", text::os_error(err)}});
    return;
  }
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) {
    logging::warn("kelsa_ocr_lib::update", "旧的备份没能全部删除",
                  {{"left", text::lossy_utf8(staging.string())}, {"error", error_text(ec)}});
  }
}

// ---- Leftovers of a killed installation ------------------------------------

// The names the updater makes with mkdtemp: its prefix and six letters or
// digits. Nothing else is ever removed as a leftover.
bool made_by_updater(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The folders in `parent` that this user's updater made with `prefix`
// (folders, not links).
std::vector<fs::path> updater_folders(const fs::path& parent, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (made_by_updater(it->path().filename().string(), prefix) && ::lstat(it->path().c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      out.push_back(it->path());
    }
  }
  return out;
}

// A fresh folder, held (locked) while `held` lives. A cleaner may remove it
// between its making and its locking: the path then no longer names the
// folder locked, and another is made.
kelsa::Result<fs::path> make_held_dir(const fs::path& parent, std::string_view prefix, FolderLock& held) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    kelsa::Result<fs::path> dir = make_fresh_dir(parent, prefix);
    if (!dir) return dir;
    FolderLock lock;
    if (int err = lock_folder(*dir, true, lock, O_NOFOLLOW)) {
      remove_tree(*dir);
      return kelsa::Error::from_errno(err);
    }
    struct stat named {};
    struct stat locked {};
    if (::lstat(dir->c_str(), &named) == 0 && ::fstat(lock.fd, &locked) == 0 && named.st_dev == locked.st_dev &&
        named.st_ino == locked.st_ino) {
      std::swap(held.fd, lock.fd);
      return dir;
    }
  }
  return kelsa::Error::from_errno(EAGAIN);
}

// The private folders of downloads that no live installation holds: the
// saved package of one that was killed.
void clean_temp_leftovers(const fs::path& temp_dir) {
  for (const fs::path& dir : updater_folders(temp_dir, kTempPrefix)) {
    FolderLock lock;
    if (lock_folder(dir, false, lock, O_NOFOLLOW) != 0) continue;  // in use
    struct stat named {};
    struct stat locked {};
    if (::lstat(dir.c_str(), &named) != 0 || ::fstat(lock.fd, &locked) != 0 || named.st_ino != locked.st_ino) {
      continue;
    }
    logging::info("kelsa_ocr_lib::update", "删除上次中断的更新留下的安装包",
                  {{"path", text::lossy_utf8(dir.string())}});
    remove_tree(dir);
  }
}

// Ends what a killed installation left beside the install, with the
// install's lock held: a staging folder is removed, unless the swap had
// taken place, when its copy is the one replaced and becomes the backup; the
// user's files carried into a new copy that was never swapped in go back
// first.
void clean_staging_leftovers(const fs::path& parent, const fs::path& target) {
  for (const fs::path& staging : updater_folders(parent, kStagingPrefix)) {
    const fs::path copy = staging / std::string(kBundleName);
    const fs::path aside = staging / "replaced";  // the replaced copy, where the swap took two renames
    std::string marker;
    const bool marked = files::read_file(staging / std::string(kStagedMarker), marker,
                                         {.limit = 64, .regular_only = true}) == 0;
    struct stat copy_st {};
    struct stat target_st {};
    struct stat aside_st {};
    const bool has_copy = ::lstat(copy.c_str(), &copy_st) == 0;
    const bool has_target = ::lstat(target.c_str(), &target_st) == 0;
    const bool has_aside = ::lstat(aside.c_str(), &aside_st) == 0;
    const bool swapped = marked && has_target && text::trim(marker) == std::to_string(target_st.st_ino);
    logging::info("kelsa_ocr_lib::update", "清理上次中断的更新", {{"path", text::lossy_utf8(staging.string())}});
    if (has_aside && !has_target) {
      // Killed between the two renames: the installed copy goes back.
      ::rename(aside.c_str(), target.c_str());
    } else if (swapped && (has_aside || (has_copy && text::trim(marker) != std::to_string(copy_st.st_ino)))) {
      keep_previous(Swap{{}, target, has_aside ? aside : copy}, parent, staging);
      continue;
    } else if (marked && has_copy && has_target && text::trim(marker) == std::to_string(copy_st.st_ino)) {
      std::optional<PackageFiles> brought = read_package_list(copy);
      std::vector<std::string> moved, clashes;
      if (!brought || !carry_over(copy, target, *brought, moved, clashes) || !clashes.empty()) {
        logging::warn("kelsa_ocr_lib::update", "上次中断的更新里还有你的文件，已保留",
                      {{"path", text::lossy_utf8(staging.string())}});
        continue;
      }
    }
    remove_tree(staging);
  }
}

// The nearest folder of `p` (itself or one above) that exists.
fs::path nearest_existing(fs::path p) {
  std::error_code ec;
  while (!p.empty() && p != p.root_path() && !fs::exists(fs::symlink_status(p, ec))) p = p.parent_path();
  return p;
}

}  // namespace

void hold_installs_for_restart() {
  install_mutex().lock();
  // Another program of the same install may be swapping the copies: the
  // restart waits for it, and holds the lock until the process is replaced.
  static auto* held = new FolderLock;  // never released: the process is replaced
  const fs::path parent = install_target(InstallPlan::system()).parent_path();
  if (held->fd < 0 && !parent.empty()) (void)lock_folder(parent, true, *held);
}

std::string installed_version(const InstallPlan& plan) {
  std::string version(current_version());
  std::optional<std::string> installed = version_at(install_target(plan));
  if (installed && newer_version(*installed, version)) version = *installed;
  return version;
}

bool restart_pending() { return installed_awaiting_restart.load(); }

void forget_installation() { installed_awaiting_restart.store(false); }

void clean_leftovers(const InstallPlan& plan) {
  clean_temp_leftovers(plan.temp_dir);
  // Beside the install only when no installation holds it: an installation
  // cleans there itself once it has the lock.
  const fs::path target = install_target(plan);
  FolderLock lock;
  if (lock_folder(target.parent_path(), false, lock) == 0) clean_staging_leftovers(target.parent_path(), target);
}

kelsa::Status cannot_install(const InstallPlan& plan) {
  if (restart_pending()) return kelsa::Error(kelsa::ErrorKind::Refused, std::string(kRestartPending));
  // The new copy is staged beside the target: a folder must be made there.
  const fs::path where = nearest_existing(install_target(plan).parent_path());
  kelsa::Result<fs::path> probe = make_fresh_dir(where, kStagingPrefix);
  if (!probe) {
    return kelsa::Error(
        kelsa::ErrorKind::Os,
        fmt::format("安装目录不可写：{}（{}）", text::lossy_utf8(where.string()), probe.error().message()),
        probe.error().os_error());
  }
  ::rmdir(probe->c_str());
  // The installed copy is swapped out by a rename, and the user's files are
  // carried out of it: a read-only folder, or one mounted on its own (which
  // no rename moves: "Device or resource busy"), would fail only after the
  // download. Making a folder in it is the only test that tells (as root,
  // permission bits stop nothing).
  const fs::path target = install_target(plan);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    kelsa::Result<fs::path> inside = make_fresh_dir(target, ".kelsa-ocr-write-test-");
    if (!inside) {
      return kelsa::Error(
          kelsa::ErrorKind::Os,
          fmt::format("程序文件夹不可写：{}（{}）", text::lossy_utf8(target.string()), inside.error().message()),
          inside.error().os_error());
    }
    ::rmdir(inside->c_str());
    struct statx sx {};
    if (::statx(AT_FDCWD, target.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
      return kelsa::Error(kelsa::ErrorKind::Refused,
                          fmt::format("程序文件夹是单独挂载的，无法整体替换：{}", text::lossy_utf8(target.string())));
    }
  }
  return {};
}

bool inside_program_folder(const fs::path& path, const InstallPlan& plan) {
  const fs::path folder = canonical_or_same(install_target(plan));
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  return !ec && (p == folder || files::lies_inside(p, folder));
}

namespace {

// Only the package just verified, in the updater's folder, and not while an
// installed copy waits for its restart.
void check_installable(const fs::path& package, const fs::path& updater_dir) {
  if (restart_pending()) throw Error(std::string(kRestartPending));
  if (!files::lies_inside(canonical_or_same(package), canonical_or_same(updater_dir))) {
    throw Error("只安装刚刚核对过的安装包");
  }
}

// The install's folder, made when missing and with its parent resolved: the
// new copy is unpacked beside it, on its file system, so that it can be
// swapped in by renames: nothing is copied over the installed folder and
// nothing is moved across file systems.
fs::path resolved_target(const InstallPlan& plan) {
  const fs::path target = install_target(plan);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  const fs::path parent = fs::weakly_canonical(target.parent_path(), ec);
  if (ec) throw Error(fmt::format("无法准备安装目录：{}", error_text(ec)));
  return parent / target.filename();
}

// The restart starts the program of the same name as the one running now
// (the window or the harness), when the package holds it.
std::string program_to_start(const fs::path& fresh, const InstallPlan& plan) {
  std::error_code ec;
  std::string program_name = plan.executable.filename().string();
  if (program_name.empty() || !fs::is_regular_file(fs::symlink_status(fresh / program_name, ec))) {
    program_name = std::string(kBundleMarker);
  }
  return program_name;
}

struct StagedCopy {
  PackageFiles files;  // what this package brought, before anything is carried into its copy
  std::string program;
};

// The package unpacked into the staging folder, its files listed in the copy,
// and the new copy started where it lies before anything of the installed one
// is touched.
StagedCopy stage_copy(const fs::path& package, const fs::path& staging, const InstallPlan& plan,
                      std::string_view version) {
  const fs::path fresh = staging / std::string(kBundleName);
  if (kelsa::Status unpacked = unpack(package, staging, plan); !unpacked) {
    throw Error(fmt::format("无法解开安装包：{}", unpacked.error().message()));
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(fresh / std::string(kBundleMarker), ec))) {
    throw Error(fmt::format("安装包里没有 {}/{}", kBundleName, kBundleMarker));
  }
  kelsa::Result<PackageFiles> fresh_files = list_files(fresh);
  if (!fresh_files) throw Error(fmt::format("无法准备安装目录：{}", fresh_files.error().message()));
  if (kelsa::Status listed = write_package_list(fresh, *fresh_files); !listed) {
    throw Error(fmt::format("无法准备安装目录：{}", listed.error().message()));
  }
  StagedCopy staged{std::move(*fresh_files), program_to_start(fresh, plan)};
  if (plan.check_start) {
    if (kelsa::Status started = plan.check_start(fresh / staged.program, version); !started) {
      throw Error(started.error().message());
    }
  }
  return staged;
}

// Whether there is an installed copy to replace; anything but a folder there
// cannot be moved aside for one.
bool installed_copy_exists(const fs::path& target) {
  struct stat st {};
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode)) throw Error(fmt::format("无法移开当前应用：{}", text::os_error(ENOTDIR)));
  return exists;
}

// Which copy is which, should the program be killed from here on: a staging
// folder whose copy is still this inode holds the new copy (and maybe the
// user's files carried into it); else the swap took place.
void mark_staged(const fs::path& staging, const fs::path& fresh) {
  struct stat staged {};
  int marked = ::lstat(fresh.c_str(), &staged) == 0 ? 0 : errno;
  if (marked == 0) {
    marked = files::write_file(staging / std::string(kStagedMarker), std::to_string(staged.st_ino), 0644,
                               O_EXCL | O_NOFOLLOW);
  }
  if (marked != 0) throw Error(fmt::format("无法准备安装目录：{}", text::os_error(marked)));
}

void put_back(const std::vector<std::string>& carried, const fs::path& fresh, const fs::path& target) {
  for (const auto& path : carried) ::rename((fresh / path).c_str(), (target / path).c_str());
}

// The user's files moved from the installed copy into the new one. A copy
// without a list of its own is taken to have brought what the new package
// brings: all else in it is the user's.
std::vector<std::string> carry_user_files(const fs::path& target, const fs::path& fresh,
                                          const PackageFiles& fresh_files) {
  const std::optional<PackageFiles> old_files = read_package_list(target);
  std::vector<std::string> carried;
  std::vector<std::string> clashes;
  kelsa::Status kept = carry_over(target, fresh, old_files ? *old_files : fresh_files, carried, clashes);
  if (!kept) throw Error(kept.error().message());
  if (!clashes.empty()) {
    put_back(carried, fresh, target);
    throw Error(clash_message(std::move(clashes)));
  }
  return carried;
}

}  // namespace

fs::path install_verified(const fs::path& package, const fs::path& updater_dir, const InstallPlan& plan,
                          std::string_view version) {
  // Two installations at once would swap each other's copies about: one at a
  // time in this program, and into one folder across programs (below).
  std::lock_guard lock(install_mutex());
  check_installable(package, updater_dir);
  const fs::path target = resolved_target(plan);
  const fs::path parent = target.parent_path();
  FolderLock folder_lock;
  if (int err = lock_folder(parent, true, folder_lock)) {
    throw Error(fmt::format("无法准备安装目录：{}", text::os_error(err)));
  }
  // Another program of this install may have installed this version (or a
  // newer one) while this one still runs the old: installing it again would
  // make the new copy its own backup and delete the only old one.
  if (!newer_version(version, installed_version(plan))) throw Error("没有需要安装的新版本");
  clean_staging_leftovers(parent, target);
  kelsa::Result<fs::path> staging = make_fresh_dir(parent, kStagingPrefix);
  if (!staging) throw Error(fmt::format("无法准备安装目录：{}", staging.error().message()));
  const fs::path fresh = *staging / std::string(kBundleName);
  StagedCopy staged;
  bool target_exists = false;
  std::vector<std::string> carried;
  try {
    staged = stage_copy(package, *staging, plan, version);
    target_exists = installed_copy_exists(target);
    mark_staged(*staging, fresh);
    if (target_exists) carried = carry_user_files(target, fresh, staged.files);
  } catch (const Error&) {
    remove_tree(*staging);
    throw;
  }
  Swap swap{fresh, target, {}};
  if (int swap_error = swap_in(swap, target_exists)) {
    put_back(carried, fresh, target);
    remove_tree(*staging);
    throw Error(fmt::format("无法移开当前应用：{}", text::os_error(swap_error)));
  }
  installed_awaiting_restart.store(true);
  if (swap.replaced.empty()) {
    remove_tree(*staging);  // it still holds its mark
  } else {
    keep_previous(swap, parent, *staging);
  }
  return target / staged.program;
}

namespace {

void check_package_url(const std::string& url) {
  kelsa::Result<net::Url> parsed = net::parse_url(url);
  if (!parsed) throw Error(parsed.error().message());
  if (!allowed_update_url(*parsed)) throw Error("安装包地址不在允许范围内");
}

// The package's bytes, within the size cap, with the progress reported as
// they arrive; a stop of the user's ends the download.
std::string download_package(host::Host* host, const std::string& url) {
  std::string buffer;
  std::optional<uint64_t> stated;
  uint64_t total = 0;
  unsigned last_percent = 1;
  std::optional<std::string> own_error;  // a refusal of ours, worded for the page
  auto refuse = [&](std::string message) {
    own_error = message;
    return kelsa::Error(kelsa::ErrorKind::Refused, std::move(message));
  };
  net::Request request = client(url);
  request.on_headers = [&](const net::Reply& head) -> kelsa::Status {
    if (head.status < 200 || head.status > 299)
      return refuse(fmt::format("安装包下载失败 {}", status_text(head.status)));
    if (head.content_length && (*head.content_length == 0 || *head.content_length > kSizeCap)) {
      return refuse("安装包大小异常，已拒绝下载");
    }
    stated = head.content_length;
    if (stated) buffer.reserve(static_cast<size_t>(*stated));
    return {};
  };
  request.on_piece = [&](std::string_view piece) -> kelsa::Status {
    if (UPDATE_CANCEL.exchange(false)) return refuse("已停止下载");
    total = total > UINT64_MAX - piece.size() ? UINT64_MAX : total + piece.size();
    if (total > kSizeCap) return refuse("安装包大小异常，已拒绝打开");
    buffer.append(piece);
    unsigned percent = download_percent(total, stated);
    if (percent > last_percent) {
      report(host, "正在下载安装包…", percent);
      last_percent = percent;
    }
    return {};
  };
  auto outcome = net::perform(request);
  if (own_error) throw Error(*own_error);
  if (!outcome) {
    const net::ExchangeFailure& failure = outcome.error();
    if (!failure.after_headers) throw Error(fmt::format("无法下载更新：{}", failure.message));
    throw Error(fmt::format("安装包下载中断：{}", failure.message));
  }
  // A redirect answered without a usable target arrives here as a reply.
  const net::Reply& reply = *outcome;
  if (reply.status < 200 || reply.status > 299)
    throw Error(fmt::format("安装包下载失败 {}", status_text(reply.status)));
  if (buffer.empty() || buffer.size() > kSizeCap) throw Error("安装包大小异常，已拒绝打开");
  return buffer;
}

void check_sha256(const std::string& package, const std::array<uint8_t, 32>& expected) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(package.data()), package.size(), digest.data());
  if (!digest_matches(digest, expected)) throw Error("安装包校验失败，已拒绝打开");
}

struct SavedPackage {
  fs::path dir;
  fs::path file;
  FolderLock held;  // the folder is in use for as long as this lives
};

// A fresh private folder of its own: the verified package must still be
// the one that is unpacked, and nothing found at a fixed name in the shared
// temporary folder is ever used. It is held (locked) until it is removed, so
// that a later start or update removes it only when a killed installation
// left it.
SavedPackage save_package(const fs::path& temp_dir, const std::string& name, const std::string& package) {
  FolderLock held;
  kelsa::Result<fs::path> updater_dir = make_held_dir(temp_dir, kTempPrefix, held);
  if (!updater_dir) throw Error(fmt::format("无法保存安装包：{}", updater_dir.error().message()));
  fs::path saved = *updater_dir / name;
  if (int write_error = files::write_file(saved, package, 0600, O_EXCL | O_NOFOLLOW)) {
    remove_tree(*updater_dir);
    throw Error(fmt::format("无法保存安装包：{}", text::os_error(write_error)));
  }
  return {*updater_dir, saved, std::move(held)};
}

}  // namespace

Installed download_verified(host::Host* host, const InstallPlan& plan) {
  UPDATE_CANCEL.store(false);
  if (restart_pending()) throw Error(std::string(kRestartPending));
  clean_leftovers(plan);
  const std::string manifest_at = manifest_url();
  report(host, "正在读取更新清单…", 0);
  Manifest manifest = load_manifest();
  // Compared with the installed copy, which another program of this install
  // may have updated already.
  if (!status_from(manifest, installed_version(plan)).available) throw Error("没有需要安装的新版本");
  // Said before the download, not after it.
  if (kelsa::Status installable = cannot_install(plan); !installable) throw Error(installable.error().message());
  std::array<uint8_t, 32> expected = decode_sha256(manifest.packages.at(std::string(kThisTarget)).sha256);
  std::string name = package_name(manifest.version, kThisTarget);
  std::string url = package_url(manifest_at, name);
  check_package_url(url);
  report(host, "正在下载安装包…", 1);
  std::string package = download_package(host, url);

  report(host, "正在核对 SHA-256…", 96);
  check_sha256(package, expected);
  report(host, "校验通过，正在安装…", 100);

  SavedPackage saved = save_package(plan.temp_dir, name, package);
  std::string().swap(package);
  // Installed or not, the saved package has served: its folder goes.
  try {
    fs::path program = install_verified(saved.file, saved.dir, plan, manifest.version);
    remove_tree(saved.dir);
    return Installed{saved.file, program};
  } catch (const Error&) {
    remove_tree(saved.dir);
    throw;
  }
}

}  // namespace update
