// The application state: every shared service, created once by the set-up
// hook, published once and never changed afterwards.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sidecar {
class Sidecar;
}
namespace jobs {
class JobStore;
}
namespace books {
class BookStore;
}
namespace runner {
class Runner;
}
namespace account {
class AccountStore;
}
namespace host {
class Host;
}
namespace data_lock {
class DataDirLock;
}
namespace startup {
class AppThreads;
}

struct AppState {
  std::shared_ptr<sidecar::Sidecar> sidecar;
  std::shared_ptr<jobs::JobStore> jobs;
  std::shared_ptr<books::BookStore> books;
  std::shared_ptr<runner::Runner> runner;
  std::filesystem::path engine_dir;
  std::shared_ptr<account::AccountStore> account;
  std::filesystem::path app_dir;
  std::filesystem::path data_dir;
  // Held for as long as the state lives: no other program uses the data folder.
  std::shared_ptr<data_lock::DataDirLock> data_lock;
  // What the start could not use and why (a damaged settings file, a saved
  // data folder refused), for the window to show; in the order they arose.
  std::vector<std::string> start_notices;
  // The runner's and the API's threads (none where the state was made
  // without them). Last, so that they are stopped before anything they use
  // goes.
  std::shared_ptr<startup::AppThreads> threads;
};
