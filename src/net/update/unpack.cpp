#include "net/update/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "net/update/failures.hpp"
#include "net/update/member_path.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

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

// One package being unpacked: what was written so far, against the caps.
struct Unpacking {
  Unpacking(archive* from, archive* to, const fs::path& folder, UnpackCaps limits)
      : in(from), out(to), into(folder), caps(limits) {}
  archive* in;
  archive* out;
  const fs::path& into;
  UnpackCaps caps;
  uint64_t entries = 0;
  uint64_t bytes = 0;
  std::set<std::string> seen;  // a second member of the same name is refused, not written over

  // Checks the entry against the rules and the caps and points it below
  // `into`; its path inside the package folder, empty for the root entry.
  kelsa::Result<std::string> admit(archive_entry* entry) {
    kelsa::Result<std::string> name = member_path(archive_entry_pathname(entry));
    if (!name || name->empty()) return name;
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
      return refused(fmt::format("不是文件夹或普通文件 {}", text::lossy_utf8(*name)));
    }
    if (++entries > caps.entries) return refused(fmt::format("超过 {} 项", caps.entries));
    if (!seen.insert(*name).second) return refused(fmt::format("重复的路径 {}", text::lossy_utf8(*name)));
    const la_int64_t size = type == AE_IFREG ? archive_entry_size(entry) : 0;
    if (size < 0 || static_cast<uint64_t>(size) > caps.bytes - std::min(bytes, caps.bytes)) {
      return refused(fmt::format("解开后超过 {} 字节", caps.bytes));
    }
    fs::path destination = into / *name;
    // A path near PATH_MAX would make libarchive change the process's working
    // folder, which every thread shares.
    if (destination.native().size() > 2048) return refused(fmt::format("路径过长 {}", text::lossy_utf8(*name)));
    // Folders 0755, files 0755 when the package marks them executable and
    // 0644 otherwise: whatever modes the package was made with (even 0000),
    // everyone may read the installed program and only its owner change it.
    const bool executable = type == AE_IFDIR || (archive_entry_perm(entry) & 0111) != 0;
    archive_entry_set_perm(entry, executable ? 0755 : 0644);
    archive_entry_set_pathname(entry, destination.c_str());
    return name;
  }

  kelsa::Status copy_data() {
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    int r = ARCHIVE_OK;
    while ((r = archive_read_data_block(in, &block, &length, &offset)) == ARCHIVE_OK) {
      bytes += length;
      if (bytes > caps.bytes) return refused(fmt::format("解开后超过 {} 字节", caps.bytes));
      if (archive_write_data_block(out, block, length, offset) < ARCHIVE_OK) return write_failure(out);
    }
    if (r != ARCHIVE_EOF) return read_failure(in);
    return {};
  }

  kelsa::Status write(archive_entry* entry) {
    kelsa::Result<std::string> name = admit(entry);
    if (!name) return name.error();
    if (name->empty()) return {};
    if (archive_write_header(out, entry) < ARCHIVE_WARN) return write_failure(out);
    if (archive_entry_filetype(entry) == AE_IFREG) {
      if (kelsa::Status copied = copy_data(); !copied) return copied;
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) return write_failure(out);
    return {};
  }
};

// On disk before it is swapped in: a crash must not leave empty files in
// the installed folder's place.
kelsa::Status sync_folder(const fs::path& folder) {
  files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0 && ::syncfs(dir.fd) != 0) return kelsa::Error::from_errno(errno);
  return {};
}

}  // namespace

// The names are checked here and then extracted below `into`, so libarchive's
// own guard against absolute names cannot apply to them; its guards against
// ".." and against writing through a link still do.
kelsa::Status unpack(const fs::path& package, const fs::path& into, UnpackCaps caps) {
  ArchiveReader in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_filename(in.a, package.c_str(), 64 * 1024) != ARCHIVE_OK) return read_failure(in.a);
  DiskWriter out;
  archive_write_disk_set_options(
      out.a, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  Unpacking unpacking(in.a, out.a, into, caps);
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return read_failure(in.a);
    if (kelsa::Status written = unpacking.write(entry); !written) return written;
  }
  if (archive_write_close(out.a) < ARCHIVE_WARN) return write_failure(out.a);
  return sync_folder(into);
}

}  // namespace update
