// The window `main`: one GTK window holding one WebKit view, the app:// and
// ocr-page:// schemes, the command bridge and the navigation policy.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "startup/startup.hpp"
#include "base/text.hpp"
#include "net/update.hpp"
#include "shell/bridge_script.hpp"
#include "shell/window_internal.hpp"

extern char** environ;

namespace shell {
namespace fs = std::filesystem;

namespace {

struct Headers {
  std::vector<std::pair<std::string, std::string>> list;
};

// Answers a scheme request; main thread only.
void finish_request(WebKitURISchemeRequest* request, int status, const Headers& headers, const std::string& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers.list) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string request_path(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  return path && *path ? path : "/";
}

// Sends the request's work to the page requests' threads. When they take no
// more (the window is closing) the request is not answered: the view goes
// with the window.
void answer_off_main(App& app, WebKitURISchemeRequest* request, std::function<void()> work) {
  g_object_ref(request);
  if (!app.page_requests.submit(std::move(work))) g_object_unref(request);
}

// app://localhost/… : the embedded front end. Decompression happens off the
// main thread; only the answer hops back to it.
void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  std::string path = request_path(request);
  answer_off_main(app, request, [&app, request, path] {
    auto file = app_config::lookup(app.config.assets, path);
    app.host.post_to_main([request, file = std::move(file)] {
      if (file) {
        finish_request(request, 200, {{{"Content-Type", file->mime}, {"Cache-Control", "no-cache"}}}, file->bytes);
      } else {
        finish_request(request, 404, {{{"Content-Type", "text/plain; charset=utf-8"}}}, "not found");
      }
      g_object_unref(request);
    });
  });
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  std::string path = request_path(request);
  answer_off_main(app, request, [&app, request, path] {
    auto response = app.core.serve_page ? app.core.serve_page(path) : page_scheme::not_found();
    app.host.post_to_main([request, response = std::move(response)] {
      finish_request(request, response.status, {response.headers}, response.body);
      g_object_unref(request);
    });
  });
}

std::string envelope(const host::CommandReply& reply) {
  if (reply.ok) return R"({"ok":true,"value":)" + (reply.body.empty() ? std::string("null") : reply.body) + "}";
  return R"({"ok":false,"error":)" + json::compact(json::Value(reply.body)) + "}";
}

// One page call: the reply and its script context are main-thread objects, so
// they are kept referenced until the answer hops back to the main thread.
struct PendingReply {
  PendingReply(App* owner, WebKitScriptMessageReply* message_reply, JSCContext* script_context)
      : app(owner), reply(message_reply), context(script_context) {}

  App* app;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};
  // The last holder may be a command's thread: the release goes to the main thread.
  ~PendingReply() {
    struct Release {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* r = static_cast<Release*>(p);
          webkit_script_message_reply_unref(r->reply);
          g_object_unref(r->context);
          return G_SOURCE_REMOVE;
        },
        new Release{reply, context}, [](gpointer p) { delete static_cast<Release*>(p); });
  }
};

// Milliseconds since this process started (the kernel's start time of the
// process, in clock ticks since boot).
double process_age_ms() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  // Field 22 (starttime); the text after ")" starts at field 3.
  unsigned long long start = 0;
  int field = 2;
  for (const char* c = p + 1; *c; ++c) {
    if (*c == ' ' && ++field == 22) {
      start = std::strtoull(c + 1, nullptr, 10);
      break;
    }
  }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
          static_cast<double>(start) / ticks) *
         1000.0;
}

void after_answer(App& app, const std::string& name) {
  static bool first = true;
  if (!app.options.exit_after_first_command || !first) return;
  first = false;
  std::fprintf(stderr, "first command answered: %s after %.0f ms since process start\n", name.c_str(),
               process_age_ms());
  app.host.exit(0);
}

Done make_done(App& app, WebKitScriptMessageReply* reply, JSCContext* context, std::string name) {
  auto pending = std::make_shared<PendingReply>(&app, webkit_script_message_reply_ref(reply),
                                                static_cast<JSCContext*>(g_object_ref(context)));
  return [pending, name = std::move(name)](const host::CommandReply& answer) {
    if (pending->answered.exchange(true)) return;
    pending->app->host.post_to_main([pending, name, text = envelope(answer)] {
      JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
      after_answer(*pending->app, name);
    });
  };
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  App& app = *static_cast<App*>(data);
  // Only the program's own pages may reach the program.
  if (!is_own_page(webkit_web_view_get_uri(app.view))) {
    Done done = make_done(app, reply, jsc_value_get_context(value), "");
    const char* uri = webkit_web_view_get_uri(app.view);
    logging::warn(kLogTarget, "拒绝来自外部页面的调用", {{"uri", uri ? uri : ""}});
    done(host::CommandReply::error("只有程序自己的页面可以调用程序"));
    return TRUE;
  }
  std::string name;
  json::Value args;
  try {
    if (!jsc_value_is_string(value)) throw kelsa::Raised(kelsa::Error(kelsa::ErrorKind::Invalid, "not a string"));
    char* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    json::Value call = json::parse(message);
    if (!call.is_object() || !call.contains("name") || !call["name"].is_string())
      throw kelsa::Raised(kelsa::Error(kelsa::ErrorKind::Invalid, "no name"));
    name = call["name"].get<std::string>();
    args = call.contains("args") ? call["args"] : json::Value::object();
  } catch (const std::exception& e) {
    logging::warn(kLogTarget, "无法读取页面的调用", {{"error", e.what()}});
    make_done(app, reply, jsc_value_get_context(value), "")(host::CommandReply::error("malformed call"));
    return TRUE;
  }
  Done done = make_done(app, reply, jsc_value_get_context(value), name);
  if (name.rfind("shell:", 0) == 0) {
    run_shell_operation(app, name, args, done);
    return TRUE;
  }
  if (!app.core.dispatch || !app.core.dispatch(name, std::move(args), done)) {
    done(host::CommandReply::error("Command " + name + " not found"));
  }
  return TRUE;
}

// A frame's content written into the page (srcdoc) is the only other
// document allowed, and only a frame can load it. about:blank is refused for
// every frame: the window's own page navigated there would stay blank, and a
// frame refused it keeps the blank document it was created with.
bool is_inline_frame(const char* uri) { return g_strcmp0(uri, "about:srcdoc") == 0; }

// Only the program's own pages are shown: any other address is refused, and
// web, mail and phone links that the user clicks go to the system instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  App& app = *static_cast<App*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_page(uri) || is_inline_frame(uri))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  std::string address = uri ? uri : "";
  // Only a person's click hands an address to the system: a script or a frame
  // of the page must not be able to open things on its own.
  if (app_config::url_allowed(address) && webkit_navigation_action_is_user_gesture(action)) {
    open_with_system(app, address, [](const host::CommandReply&) {});
  } else {
    logging::warn(kLogTarget, "拒绝打开页面", {{"uri", address}});
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// What a right click may offer: editing a text field and copying a
// selection. The browser's own items (back, forward, reload, opening or
// saving images and links, the inspector) would leave or lose the page.
const char* kept_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return "paste-plain";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "select-all";
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS: return "input-methods";
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE: return "unicode";
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI: return "emoji";
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS: return "spelling-guess";
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND: return "no-guesses";
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING: return "ignore-spelling";
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING: return "learn-spelling";
    default: return nullptr;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  App& app = *static_cast<App*>(data);
  // The kept items in their order; nullptr stands for a separator between two groups.
  std::vector<WebKitContextMenuItem*> kept;
  std::string names;
  bool gap = false;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      gap = !kept.empty();
      continue;
    }
    const char* name = kept_menu_action(webkit_context_menu_item_get_stock_action(item));
    if (!name) continue;
    if (gap) kept.push_back(nullptr);
    gap = false;
    kept.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
    names += (names.empty() ? "" : ",") + std::string(name);
  }
  webkit_context_menu_remove_all(menu);
  for (WebKitContextMenuItem* item : kept) {
    webkit_context_menu_append(menu, item ? item : webkit_context_menu_item_new_separator());
    if (item) g_object_unref(item);
  }
  if (app.options.automation) logging::info(kLogTarget, "右键菜单", {{"items", names}});
  return kept.empty();  // nothing left: no menu at all
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "kelsa-ocr");
  webkit_application_info_set_version(info, 0, 1, 9);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     return static_cast<App*>(d)->view;
                   }),
                   data);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  App& app = *static_cast<App*>(data);
  app.window = nullptr;
  // A restart awaited after an update is called off: the person closed the
  // program, and its next start runs the installed copy all the same.
  app.host.call_off_restart();
  // The core ends in order (runner, API, engine, each joined), cutting an
  // engine call in progress short rather than waiting for it; then the
  // page's requests still being read end (their answers are not sent).
  if (app.core.shutdown) app.core.shutdown();
  app.page_requests.shutdown();
  gtk_main_quit();
}

void stop_close_timer(App& app) {
  if (app.close_timer) g_source_remove(app.close_timer);
  app.close_timer = 0;
}

void close_now(App& app) {
  stop_close_timer(app);
  app.close = CloseRequest::Allowed;
  if (app.window) gtk_widget_destroy(app.window);
}

// The window manager's close (and gtk_window_close) asks the page before the
// window goes: an open block edit is the user's to keep or drop. A page that
// is not the program's own, or one that does not answer within
// kCloseAnswerMs (hung, or not yet listening), does not keep the window open.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (app.close == CloseRequest::Allowed) return FALSE;
  if (!app.view || !is_own_page(webkit_web_view_get_uri(app.view))) return FALSE;
  if (app.close != CloseRequest::None) return TRUE;  // asked already; the answer or the time limit decides
  app.close = CloseRequest::Waiting;
  app.host.emit("shell:close-requested", json::Value::object());
  app.close_timer = g_timeout_add(
      kCloseAnswerMs,
      [](gpointer d) -> gboolean {
        App& a = *static_cast<App*>(d);
        a.close_timer = 0;
        if (a.close == CloseRequest::Waiting) {
          logging::warn(kLogTarget, "页面未答复关闭请求，直接关闭窗口", {{"waited_ms", kCloseAnswerMs}});
          close_now(a);
        }
        return G_SOURCE_REMOVE;
      },
      &app);
  return TRUE;
}

GdkPixbuf* icon_pixbuf(std::span<const unsigned char> png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The page keeps nothing of its own (no cookies, storage or cache on disk):
// everything the program keeps lies in its application and data folders.
void build_context(App& app) {
  app.context = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.context);
  webkit_web_context_register_uri_scheme(app.context, "app", on_app_request, &app, nullptr);
  webkit_web_context_register_uri_scheme(app.context, "ocr-page", on_page_request, &app, nullptr);
  for (const char* scheme : {"app", "ocr-page"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (app.options.automation) {
    webkit_web_context_set_automation_allowed(app.context, TRUE);
    g_signal_connect(app.context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
}

// The command bridge: its scripts in the program's own pages, and the handler of their messages.
WebKitUserContentManager* bridge_content(App& app) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* relay = webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                             allow, nullptr);
  for (WebKitUserScript* script : {bridge, relay}) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(content, "script-message-with-reply-received::kelsa", G_CALLBACK(on_script_message), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelsa", kBridgeWorld);
  return content;
}

void build_view(App& app) {
  WebKitUserContentManager* content = bridge_content(app);
  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context, "user-content-manager",
                                          content, "is-controlled-by-automation", app.options.automation ? TRUE : FALSE,
                                          nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(app.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, app.options.automation ? TRUE : FALSE);
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(app.view, "create", G_CALLBACK(on_create), &app);
  g_signal_connect(app.view, "context-menu", G_CALLBACK(on_context_menu), &app);
  // The driver closes the session by closing the view: that is closing the window.
  g_signal_connect_swapped(app.view, "close", G_CALLBACK(+[](App* a) {
                             if (a->window) gtk_widget_destroy(a->window);
                           }),
                           &app);
}

void build_window(App& app) {
  build_context(app);
  build_view(app);
  const auto& w = app.config.window;
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(app.window, std::string(w.label).c_str());
  gtk_window_set_title(GTK_WINDOW(app.window), std::string(w.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(app.window), w.width, w.height);
  // The minimum inner size: the view never gets smaller than this.
  gtk_widget_set_size_request(GTK_WIDGET(app.view), w.min_width, w.min_height);
  if (GdkPixbuf* icon = icon_pixbuf(app.config.icon_png)) {
    gtk_window_set_icon(GTK_WINDOW(app.window), icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "delete-event", G_CALLBACK(on_delete_event), &app);
  g_signal_connect(app.window, "destroy", G_CALLBACK(on_window_destroy), &app);
  install_file_drop(app);
  gtk_widget_show_all(app.window);
  gtk_widget_grab_focus(GTK_WIDGET(app.view));
}

// A program started from the desktop has no terminal: why it cannot start
// (another program on the data folder, a folder it cannot make) is shown
// before it ends.
void show_start_failure(App& app, const std::string& error) {
  GtkWidget* dialog = gtk_message_dialog_new(app.window ? GTK_WINDOW(app.window) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", "Kelsa OCR 无法启动");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", error.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Kelsa OCR 无法启动");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

void answer_close(App& app, const std::string& answer, const Done& done) {
  if (app.close != CloseRequest::Waiting && app.close != CloseRequest::Asking) {
    return done(host::CommandReply::error("没有待答复的关闭请求"));
  }
  if (answer == "asking") {
    stop_close_timer(app);
    app.close = CloseRequest::Asking;
  } else if (answer == "stay") {
    stop_close_timer(app);
    app.close = CloseRequest::None;
  } else if (answer == "close") {
    done(host::CommandReply::value("null"));
    // After the answer has gone: destroying the window ends the program.
    g_idle_add(
        [](gpointer d) -> gboolean {
          close_now(*static_cast<App*>(d));
          return G_SOURCE_REMOVE;
        },
        &app);
    return;
  } else {
    return done(host::CommandReply::error("invalid args `answer` for shell:close.answer"));
  }
  done(host::CommandReply::value("null"));
}

bool is_own_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.size() > kOwnOrigin.size() && u.substr(0, kOwnOrigin.size()) == kOwnOrigin && u[kOwnOrigin.size()] == '/';
}

void GtkHost::emit(std::string_view event, const json::Value& payload) {
  std::string script = "window.__KELSA_EMIT__ && window.__KELSA_EMIT__(" +
                       json::compact(json::Value(std::string(event))) + ", " + json::compact(payload) + ");";
  App* app = &app_;
  post_to_main([app, script] {
    // Events go only to the program's own page; a failed send is ignored.
    if (!app->view || !is_own_page(webkit_web_view_get_uri(app->view))) return;
    webkit_web_view_evaluate_javascript(app->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void GtkHost::restart() {
  // One restart replaces this process, however often it is asked (two quick
  // clicks, a data-folder change and an update): a second request waits for
  // the first to end the process.
  static std::atomic<bool> restarting{false};
  if (restarting.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // No installation may be swapping copies while the program is replaced.
  update::hold_installs_for_restart();
  int lock_fd = app_.core.prepare_restart ? app_.core.prepare_restart() : -1;
  std::vector<std::string> args = app_.options.argv;
  if (args.empty()) args.push_back("kelsa-ocr");
  // The new process gets the environment the program was started with, the
  // standard descriptors and the data folder's lock, as its descriptor 3: the
  // folder is never unlocked in between. The program's path from its start:
  // after an update /proc/self/exe names the copy that was moved aside, and
  // the new one must start.
  std::vector<std::string> env = startup::restart_environment(lock_fd >= 0 ? 3 : -1);
  std::string program = host::restart_program().value_or("/proc/self/exe").string();
  pid_t pid = 0;
  int rc = process::spawn(pid, program, args, env, process::Stdio{.handed_over = lock_fd});
  if (rc != 0) {
    logging::error(kLogTarget, "无法重新启动程序", {{"error", text::os_error(rc)}});
  } else {
    logging::info(kLogTarget, "程序重新启动", {{"pid", pid}});
  }
  exit(0);
}

void GtkHost::exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

std::optional<fs::path> GtkHost::app_data_dir() { return host::xdg_app_data_dir(); }

// The installed package keeps the engine beside the program.
std::optional<fs::path> GtkHost::resource_dir() { return host::program_dir(); }

void GtkHost::post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

int run(const app_config::Config& config, Core core, const Options& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "WebKitGTK shell: 应用启动失败 (cannot open the display)\n");
    return 101;
  }
  // Lives as long as the process: callbacks may still arrive while it exits.
  auto* app = new App{config, std::move(core), options};
  build_window(*app);
  if (app->core.setup) {
    if (kelsa::Status set_up = app->core.setup(app->host); !set_up) {
      const std::string& error = set_up.error().message();
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", error.c_str());
      std::fflush(stdout);
      show_start_failure(*app, error);
      return 101;
    }
  }
  std::string page = std::string(kOwnOrigin) + "/" + std::string(config.window.page);
  webkit_web_view_load_uri(app->view, page.c_str());
  gtk_main();
  return 0;
}

}  // namespace shell
