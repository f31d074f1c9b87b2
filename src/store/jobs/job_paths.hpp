// Where a job's files lie inside its folder: the one place that names them,
// for the runner that writes them and for every module that reads them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace job_paths {

// "page-001.jpg": the page number with three digits at least.
std::string page_file_name(uint32_t index);

// The page images, one file a page.
std::filesystem::path pages_dir(const std::filesystem::path& job_dir);
std::filesystem::path page_file(const std::filesystem::path& job_dir, uint32_t index);
// The submitted file as it came, without its extension.
std::filesystem::path original_file(const std::filesystem::path& job_dir);
// The engine's cut-outs, one folder a page under crops/.
std::filesystem::path crops_dir(const std::filesystem::path& job_dir);
std::filesystem::path page_crops_dir(const std::filesystem::path& job_dir, uint32_t index);
// Exported documents of the job.
std::filesystem::path export_dir(const std::filesystem::path& job_dir);

}  // namespace job_paths
