// The application state: every shared service, created once by the set-up
// hook, published once and never changed afterwards.
#pragma once

#include <filesystem>
#include <memory>

namespace sidecar { class Sidecar; }
namespace jobs { class JobStore; }
namespace books { class BookStore; }
namespace runner { class Runner; }
namespace account { class AccountStore; }
namespace host { class Host; }

struct AppState {
  std::shared_ptr<sidecar::Sidecar> sidecar;
  std::shared_ptr<jobs::JobStore> jobs;
  std::shared_ptr<books::BookStore> books;
  std::shared_ptr<runner::Runner> runner;
  std::filesystem::path engine_dir;
  std::shared_ptr<account::AccountStore> account;
  std::filesystem::path app_dir;
  std::filesystem::path data_dir;
};
