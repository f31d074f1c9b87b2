/*
 * Builds paths inside a job's folder by joining fixed names to it; nothing here touches the disk,
 * so a returned path may not exist.
 */
#include "store/jobs/job_paths.hpp"

#include <fmt/format.h>

namespace job_paths {

namespace fs = std::filesystem;

// The width pads but never cuts: 7 gives page-007.jpg, 1000 gives page-1000.jpg.
std::string page_file_name(uint32_t index) { return fmt::format("page-{:03}.jpg", index); }

fs::path pages_dir(const fs::path& job_dir) { return job_dir / "pages"; }

fs::path page_file(const fs::path& job_dir, uint32_t index) { return pages_dir(job_dir) / page_file_name(index); }

fs::path original_file(const fs::path& job_dir) { return job_dir / "original"; }

fs::path crops_dir(const fs::path& job_dir) { return job_dir / "crops"; }

// The number is not padded here: page 7 has crops/7.
fs::path page_crops_dir(const fs::path& job_dir, uint32_t index) { return crops_dir(job_dir) / std::to_string(index); }

fs::path export_dir(const fs::path& job_dir) { return job_dir / "export"; }

}  // namespace job_paths
