#include "commands/print_commands.hpp"

#include "print/preview.hpp"

namespace commands {

host::CommandReply pecha_font(const Context& c, const Args&) {
  try {
    return host::CommandReply::value(json::compact(json::Value(preview::pecha_font(c.state->engine_dir))));
  } catch (const preview::PrintError& e) {
    return host::CommandReply::error(e.what());
  }
}

host::CommandReply save_and_open_html(const Context&, const Args& a) {
  std::string path = a.string("path");
  std::string html = a.string("html");
  try {
    return host::CommandReply::value(json::compact(json::Value(preview::save_and_open_html(path, html))));
  } catch (const preview::PrintError& e) {
    return host::CommandReply::error(e.what());
  }
}

}  // namespace commands
