// Shared between the window and the shell operations; GTK types allowed here.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/executor.hpp"
#include "base/host.hpp"
#include "shell/shell.hpp"

namespace shell {

// The log target of the window and its operations.
inline constexpr std::string_view kLogTarget = "kelsa_ocr_lib::shell";

// Everything is app://localhost/…: the one origin allowed to use the bridge.
inline constexpr std::string_view kOwnOrigin = "app://localhost";

bool is_own_page(const char* uri);

struct App;

// Closing the window asks the page first (it may hold an unsaved edit): the
// close waits for the page's answer, and a page that does not answer in time
// is closed all the same.
enum class CloseRequest {
  None,  // no close asked, or the page said stay
  Waiting,  // the page was asked and has not answered yet
  Asking,  // the page is asking the user: no time limit
  Allowed,  // the window closes now
};
inline constexpr unsigned kCloseAnswerMs = 10'000;
inline constexpr size_t kPageRequestThreads = 4;

class GtkHost final : public host::Host {
 public:
  explicit GtkHost(App& app) : app_(app) {}
  void emit(std::string_view event, const json::Value& payload) override;
  void restart() override;
  void exit(int code) override;
  std::optional<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> resource_dir() override;
  void post_to_main(std::function<void()> fn) override;

 private:
  App& app_;
};

struct App {
  app_config::Config config;
  Core core;
  Options options;
  GtkHost host{*this};
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  // Files dragged in from outside: the drop needs its data requested first.
  bool drag_inside = false;
  bool drop_pending = false;
  int drag_x = 0, drag_y = 0;  // where the drag was last seen over the view
  unsigned leave_timer = 0;
  CloseRequest close = CloseRequest::None;
  unsigned close_timer = 0;
  // The app:// and ocr-page:// requests are answered from here (reading an
  // asset or a page image off the main thread); each answer hops back to
  // the main thread. Quick work: a few threads serve every request in turn.
  executor::Executor page_requests{"kelsa-page", kPageRequestThreads};
};

// Answers a reply callback on the main thread (exactly once).
using Done = std::function<void(host::CommandReply)>;

// The window's own operations under "shell:" names (dialogs, clipboard,
// opener, test hooks); answers through `done`.
void run_shell_operation(App& app, const std::string& name, const json::Value& args, const Done& done);

// Hands an address or a path to the system (or, under automation, only logs it).
void open_with_system(App& app, const std::string& uri, Done done);

// Turns GTK's file drags from outside into "shell:drag-drop" events for the page.
void install_file_drop(App& app);

// The page's answer to "shell:close-requested": "close", "stay", or "asking"
// (it asks the user, and answers again once they have said).
void answer_close(App& app, const std::string& answer, const Done& done);

}  // namespace shell
