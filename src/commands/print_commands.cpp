/*
 * Turns the string results of the preview functions into command replies, sending a failure's
 * message as an error.
 */
#include "commands/print_commands.hpp"

#include "print/preview.hpp"

namespace commands {

namespace {

host::CommandReply reply_of(const kelsa::Result<std::string>& text) {
  if (!text) return host::CommandReply::error(text.error().message());
  // Going through a JSON value quotes and escapes the text, so quotes or newlines in it cannot
  // break the reply.
  return host::CommandReply::value(json::compact(json::Value(*text)));
}

}  // namespace

host::CommandReply pecha_font(const Context& c, const Args&) {
  return reply_of(preview::pecha_font(c.state->engine_dir));
}

host::CommandReply save_and_open_html(const Context&, const Args& a) {
  std::string path = a.string("path");
  std::string html = a.string("html");
  return reply_of(preview::save_and_open_html(path, html));
}

}  // namespace commands
