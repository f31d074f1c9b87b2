// The window's own operations for the page: native file dialogs, clipboard
// text, the system opener, files dropped on the window, and a test hook.
#include <deque>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/window_internal.hpp"

namespace shell {
namespace {

// A key that is absent, a value of another type and arguments that are no object all give nullopt.
// The contains test must come before the index: on a const value nlohmann leaves reading a missing
// key undefined.
std::optional<std::string> string_arg(const json::Value& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return std::nullopt;
}

// Only a JSON true counts: 1 or "true" reads as false, like an absent key.
bool bool_arg(const json::Value& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// "pdf" -> "*.[pP][dD][fF]": file-name patterns are case-sensitive on Linux.
std::string any_case_pattern(const std::string& extension) {
  // Without this case the star would be bracketed below, and "*.[*]" matches only names that end
  // in ".*".
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    // The g_ascii functions ignore the locale, so the bytes of a non-ASCII letter pass through
    // unchanged. "7z" becomes "*.7[zZ]".
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // In brackets a glob character stands for itself: "a?b" becomes "*.[aA][?][bB]".
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Malformed entries are passed over rather than failing the call; without a "filters" array the
// chooser shows every file.
void add_filters(GtkFileChooser* chooser, const json::Value& args) {
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter,
                             f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>().c_str() : "");
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (e.is_string()) gtk_file_filter_add_pattern(filter, any_case_pattern(e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Carried on the heap from show_dialog to on_dialog_response; `save` decides the shape of the
// answer.
struct DialogCall {
  Done done;
  bool save;
};

// Answers null for a cancel, one string for a save, and an array for an open even when a single
// item was chosen: ["/a/b.pdf"].
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  json::Value result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (call->save) {
      // GTK gives no name when the choice has no local path; the page then gets null, as for a
      // cancel.
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        result = std::string(name);
        g_free(name);
      }
    } else {
      result = json::Value::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) {
        result.push_back(std::string(static_cast<char*>(n->data)));
        // The caller owns both the strings and the list: each string is freed here, the links
        // after the loop.
        g_free(n->data);
      }
      g_slist_free(names);
      // The page never gets an empty array from a real dialog, so null is the one sign that
      // nothing was chosen.
      if (result.empty()) result = nullptr;
    }
  }
  call->done(host::CommandReply::value(json::compact(result)));
  // A native dialog is not a widget that its parent window owns: the reference from
  // gtk_file_chooser_native_new is dropped here, once the names have been read.
  g_object_unref(dialog);
}

// Tests cannot click in a native dialog: under automation, answers queued by
// "shell:test.answerDialog" stand in for the next dialogs, oldest first.
// Touched on the main thread only.
std::deque<json::Value>& queued_dialog_answers() {
  static std::deque<json::Value> answers;
  return answers;
}

// Returns without waiting for the user; on_dialog_response answers later. Under automation with no
// answer queued, the real dialog is still shown.
void show_dialog(App& app, const json::Value& args, bool save, Done done) {
  if (app.options.automation && !queued_dialog_answers().empty()) {
    // Moved out before pop_front destroys the element. It is sent as it stands, so a test must
    // queue the shape a real dialog gives: a string for save, an array for open, or null.
    json::Value answer = std::move(queued_dialog_answers().front());
    queued_dialog_answers().pop_front();
    logging::info(kLogTarget, "对话框由测试应答",
                  {{"save", save}, {"defaultPath", string_arg(args, "defaultPath").value_or("")}});
    return done(host::CommandReply::value(json::compact(answer)));
  }
  // "directory" has no effect on a save.
  bool directory = !save && bool_arg(args, "directory");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = string_arg(args, "title").value_or(save ? "保存" : directory ? "选择文件夹" : "打开");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(app.window), action,
                                                             save ? "保存" : "选择", "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!save) gtk_file_chooser_set_select_multiple(chooser, bool_arg(args, "multiple"));
  // GTK itself asks before an existing file is chosen, so the path sent back is one the user
  // agreed to replace.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!directory) add_filters(chooser, args);
  // An existing folder is opened. Otherwise a save of "/home/a/out.pdf" starts in /home/a with
  // "out.pdf" as the name, or with the name alone if that folder is missing; an open selects the
  // file if it exists and ignores the path if not.
  if (auto default_path = string_arg(args, "defaultPath"); default_path && !default_path->empty()) {
    std::filesystem::path p(*default_path);
    // With an error code the file-system tests return false on a failure, such as a folder that
    // may not be read, instead of throwing into GTK's callbacks.
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      }
      // A save's file need not exist yet, so its name is typed in; gtk_file_chooser_set_filename,
      // used for an open, selects an existing file.
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::exists(p, ec)) {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The response handler takes ownership and deletes it; `done` is moved from here on.
  auto* call = new DialogCall{std::move(done), save};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The selection used by copy and paste commands, not the primary one that follows the mouse.
GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// The text may have to come from another program, so it is requested without blocking the main
// loop. The callback frees the heap copy of `done`. No text gives null, which the page can tell
// from an empty string.
void read_clipboard(Done done) {
  gtk_clipboard_request_text(
      clipboard(),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<Done> d(static_cast<Done*>(data));
        (*d)(host::CommandReply::value(text ? json::compact(json::Value(std::string(text))) : "null"));
      },
      new Done(std::move(done)));
}

// Success means that the default handler was launched; it says nothing of what that program then
// does with the address.
void launch_uri(const std::string& uri, Done done) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> d(static_cast<Done*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*d)(host::CommandReply::value("null"));
        } else {
          (*d)(host::CommandReply::error(error ? error->message : "无法打开"));
          // Freed only after the reply has been built from its message.
          g_clear_error(&error);
        }
      },
      new Done(std::move(done)));
}

std::optional<std::string> path_uri(const std::string& path) {
  // A NUL would cut the path short: another item would be opened than the one asked for.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  if (!uri) return std::nullopt;
  std::string result(uri);
  g_free(uri);
  return result;
}

// Shows an item selected in the file manager, else opens its folder.
void reveal_item(App& app, const std::string& path, Done done) {
  // Also settles the NUL question for the parent folder, which is cut from the same path.
  auto uri = path_uri(path);
  if (!uri) {
    done(host::CommandReply::error("无法打开：" + path));
    return;
  }
  // Under automation the file manager is not called: open_with_system logs the item's own address.
  if (app.options.automation) {
    open_with_system(app, *uri, std::move(done));
    return;
  }
  // Null when there is no session bus; the parent folder is then opened instead.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!bus) {
    launch_uri(path_uri(parent).value_or(*uri), std::move(done));
    return;
  }
  // The "^as" in the format reads up to the null pointer and copies the strings, so this array
  // need not outlive the call.
  const char* uris[] = {uri->c_str(), nullptr};
  // The callback runs after reveal_item has returned, when `path` may be gone, so it keeps its own
  // copy of the folder.
  struct Call {
    Done done;
    std::string parent;
  };
  // Waits at most 5000 ms for the answer, without blocking. A desktop whose file manager does not
  // offer this interface ends in the error branch too.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          call->done(host::CommandReply::value("null"));
        } else {
          // Not reported: the folder's own launch now decides the answer to the page.
          g_clear_error(&error);
          launch_uri(path_uri(call->parent).value_or(""), std::move(call->done));
        }
      },
      new Call{std::move(done), parent});
  // The pending call holds its own reference to the connection.
  g_object_unref(bus);
}

}  // namespace

// Also called by the navigation policy in window.cpp. It does not judge the address: callers with
// one from the page or a link test it with app_config::url_allowed first.
void open_with_system(App& app, const std::string& uri, Done done) {
  if (app.options.automation) {
    // Under test nothing is started; the address is only logged.
    logging::info(kLogTarget, "交给系统打开", {{"uri", uri}});
    done(host::CommandReply::value("null"));
    return;
  }
  launch_uri(uri, std::move(done));
}

namespace {

// An operation's run: the window, the whole arguments, and the one argument
// the operation's row names (already checked to be there).
using OperationBody = void (*)(App& app, const json::Value& args, const json::Value& arg, const Done& done);

// One row per operation the page may ask of the window, as the commands are.
struct ShellOperation {
  // The full name with its "shell:" prefix, as on_script_message passes it on.
  std::string_view name;
  // The argument the operation cannot run without (nullptr: none), and
  // whether it must be a string; without it the answer is "invalid args".
  const char* required;
  // When false, any JSON value will do, null included: a test queues null to play a cancelled
  // dialog.
  bool required_is_string;
  // Only while a test drives the window: elsewhere the name is not allowed.
  bool test_only;
  OperationBody run;
};

// Put off to an idle callback, so that the page's call has returned before on_delete_event asks
// the page about closing.
void request_close(App& app) {
  // As the window manager's close button does: through delete-event.
  g_idle_add(
      [](gpointer d) -> gboolean {
        App& a = *static_cast<App*>(d);
        // The window may have been destroyed before the callback runs; on_window_destroy sets it
        // to null.
        if (a.window) gtk_window_close(GTK_WINDOW(a.window));
        return G_SOURCE_REMOVE;
      },
      &app);
}

void reply_null(const Done& done) { done(host::CommandReply::value("null")); }

// A body may read its `arg` without a check, since run_shell_operation has tested it against the
// row. Each body must see that `done` is called, at once or later.
const ShellOperation kShellOperations[] = {
    {"shell:dialog.open", nullptr, false, false,
     [](App& app, const json::Value& args, const json::Value&, const Done& done) {
       show_dialog(app, args, false, done);
     }},
    {"shell:dialog.save", nullptr, false, false,
     [](App& app, const json::Value& args, const json::Value&, const Done& done) {
       show_dialog(app, args, true, done);
     }},
    {"shell:clipboard.writeText", "text", true, false,
     [](App&, const json::Value&, const json::Value& text, const Done& done) {
       const auto& bytes = text.get_ref<const std::string&>();
       // GTK copies the text, so the reference into the arguments need only last for this call.
       gtk_clipboard_set_text(clipboard(), bytes.data(), static_cast<gint>(bytes.size()));
       // Offers the text to the clipboard manager, so that it can outlast this program.
       gtk_clipboard_store(clipboard());
       reply_null(done);
     }},
    {"shell:clipboard.readText", nullptr, false, false,
     [](App&, const json::Value&, const json::Value&, const Done& done) { read_clipboard(done); }},
    {"shell:opener.openUrl", "url", true, false,
     [](App& app, const json::Value&, const json::Value& arg, const Done& done) {
       auto url = arg.get<std::string>();
       // Tested before the automation branch of open_with_system, so a test sees the same refusal
       // as a user.
       if (!app_config::url_allowed(url)) return done(host::CommandReply::error("不允许打开这个地址：" + url));
       open_with_system(app, url, done);
     }},
    {"shell:opener.openPath", "path", true, false,
     [](App& app, const json::Value&, const json::Value& arg, const Done& done) {
       auto path = arg.get<std::string>();
       auto uri = path_uri(path);
       if (!uri) return done(host::CommandReply::error("无法打开：" + path));
       open_with_system(app, *uri, done);
     }},
    {"shell:opener.revealItemInDir", "path", true, false,
     [](App& app, const json::Value&, const json::Value& path, const Done& done) {
       reveal_item(app, path.get<std::string>(), done);
     }},
    {"shell:close.answer", "answer", true, false,
     [](App& app, const json::Value&, const json::Value& answer, const Done& done) {
       // answer_close replies in each of its branches, also when no close request is waiting, so
       // nothing is answered here.
       answer_close(app, answer.get<std::string>(), done);
     }},
    {"shell:test.requestClose", nullptr, false, true,
     [](App& app, const json::Value&, const json::Value&, const Done& done) {
       // Answered first: a close that goes through ends the program, and the answer would be lost
       // with it.
       reply_null(done);
       request_close(app);
     }},
    {"shell:test.answerDialog", "answer", false, true,
     [](App&, const json::Value&, const json::Value& answer, const Done& done) {
       queued_dialog_answers().push_back(answer);
       reply_null(done);
     }},
    {"shell:test.emit", "event", true, true,
     [](App& app, const json::Value& args, const json::Value& event, const Done& done) {
       app.host.emit(event.get<std::string>(), args.contains("payload") ? args["payload"] : json::Value(nullptr));
       reply_null(done);
     }},
};

}  // namespace

void run_shell_operation(App& app, const std::string& name, const json::Value& args, const Done& done) {
  for (const auto& op : kShellOperations) {
    // Outside automation a test-only name falls through to the end and gets the same answer as an
    // unknown one.
    if (op.name != name || (op.test_only && !app.options.automation)) continue;
    // Gives the bodies of rows without a required argument a valid null to refer to.
    static const json::Value kNone;
    const json::Value* arg = &kNone;
    if (op.required) {
      // For "shell:opener.openUrl", both {} and {"url": 5} are answered with "invalid args `url`
      // for shell:opener.openUrl", and the body does not run.
      bool present = args.is_object() && args.contains(op.required) &&
                     (!op.required_is_string || args[op.required].is_string());
      if (!present) return done(host::CommandReply::error(fmt::format("invalid args `{}` for {}", op.required, name)));
      arg = &args[op.required];
    }
    return op.run(app, args, *arg, done);
  }
  done(host::CommandReply::error(fmt::format("{} is not allowed for this window", name)));
}

// --- files dropped on the window ---------------------------------------------

namespace {

bool is_outside_file_drag(GtkWidget* widget, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the page
  // Built on the first drag and kept for the life of the process.
  static GtkTargetList* uri_list = [] {
    static const GtkTargetEntry entry = {const_cast<gchar*>("text/uri-list"), 0, 0};
    return gtk_target_list_new(&entry, 1);
  }();
  // A drag that offers no file list, such as plain text, gives GDK_NONE and is left to the view's
  // own handling.
  return gtk_drag_dest_find_target(widget, context, uri_list) != GDK_NONE;
}

// Sends for example {"type":"over","paths":[],"position":{"x":10,"y":20}}; "leave" has no
// position.
void emit_drag(App& app, const char* type, const json::Value& paths, std::optional<std::pair<int, int>> position) {
  json::Value payload = {{"type", type}, {"paths", paths}};
  if (position) payload["position"] = {{"x", position->first}, {"y", position->second}};
  app.host.emit("shell:drag-drop", payload);
}

// Returning TRUE ends the signal's emission, so WebKit's own handler does not see the drag; FALSE
// lets it run.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (!is_outside_file_drag(widget, context)) return FALSE;
  // The pointer came back before the wait was over: the "leave" is called off, and the drag goes
  // on without a second "enter".
  if (app.leave_timer) {
    g_source_remove(app.leave_timer);
    app.leave_timer = 0;
  }
  app.drag_x = x;
  app.drag_y = y;
  // Only the first motion asks for the data; later ones send "over" without paths, which the page
  // already had with "enter".
  if (!app.drag_inside) {
    app.drag_inside = true;
    // The paths come with the data; "enter" is sent when it arrives.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    emit_drag(app, "over", json::Value::array(), std::pair{x, y});
  }
  // Needed on each motion: the source learns from it that a drop here would be taken, as a copy.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// GTK sends "leave" just before a drop too: wait a moment to tell them apart.
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (!app.drag_inside || gtk_drag_get_source_widget(context) != nullptr) return;
  // This signal has no return value to stop it with, so the emission is ended by name to keep it
  // from WebKit's handler.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (app.leave_timer) g_source_remove(app.leave_timer);
  // If a drop follows the leave at once, the timer finds 80 ms later that drop_pending is set, or
  // that drag_inside is already cleared because the data came, and sends nothing.
  app.leave_timer = g_timeout_add(
      80,
      [](gpointer d) -> gboolean {
        App& a = *static_cast<App*>(d);
        // Cleared because the source ends with this callback: a later g_source_remove must not be
        // given its id.
        a.leave_timer = 0;
        if (a.drag_inside && !a.drop_pending) {
          a.drag_inside = false;
          emit_drag(a, "leave", json::Value::array(), std::nullopt);
        }
        return G_SOURCE_REMOVE;
      },
      &app);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (!is_outside_file_drag(widget, context)) return FALSE;
  // Set before the data is requested: on_drag_data_received tells a drop from an "enter" by this
  // flag.
  app.drop_pending = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

// Receives the data for both requests, the first motion's and the drop's.
void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  App& app = *static_cast<App*>(data);
  // Data that neither request is waiting for belongs to the view and is left to it.
  if (gtk_drag_get_source_widget(context) != nullptr || (!app.drag_inside && !app.drop_pending)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  json::Value paths = json::Value::array();
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        // A Linux file name may hold any bytes but JSON text must be UTF-8, hence the conversion
        // before the path enters the payload.
        paths.push_back(text::lossy_utf8(path));
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // An unreadable list still gets here with no paths, so the drag's state is reset and the source
  // is told of the end.
  if (app.drop_pending) {
    app.drop_pending = false;
    app.drag_inside = false;
    emit_drag(app, "drop", paths, std::pair{x, y});
    // TRUE reports success; FALSE tells the source not to delete its files, as this was a copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
  } else {
    // Data asked for during a motion carries no position of its own.
    emit_drag(app, "enter", paths, std::pair{app.drag_x, app.drag_y});
  }
}

}  // namespace

// Needs app.view to exist. Handlers connected here run before the view's own, which lets them keep
// a file drag from WebKit. The view is already a drag destination, so none is set up here.
void install_file_drop(App& app) {
  GtkWidget* view = GTK_WIDGET(app.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &app);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &app);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &app);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &app);
}

}  // namespace shell
