// The HTTPS client's account of an exchange that did not complete: its kind
// (what went wrong, for the callers that tell cases apart), how far it got
// and libcurl's text.
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "net/net_client.hpp"
#include "support/fake_web_server.hpp"

namespace {

using kelsa::ErrorKind;
using testing_support::FakeRequest;
using testing_support::FakeWebServer;

TEST(NetClient, AnExchangeThatDidNotCompleteSaysWhatKindOfFailureItWas) {
  // Redirects to /elsewhere, answers /big with more than the cap, and keeps
  // /slow waiting past the deadline.
  FakeWebServer server([](const FakeRequest& request, const auto& write) {
    if (request.target == "/moved") {
      write("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
    } else if (request.target == "/big") {
      write(FakeWebServer::reply("200 OK", std::string(4096, 'x')));
    } else if (request.target == "/slow") {
      std::this_thread::sleep_for(std::chrono::seconds(3));
    } else {
      write(FakeWebServer::reply("404 Not Found", ""));
    }
  });
  std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    ErrorKind kind;
    bool after_headers;
  };
  const Case cases[] = {
      {"an address that does not parse", "not a url", std::chrono::seconds(5), ErrorKind::Invalid, false},
      {"a redirect the policy refuses", base + "/moved", std::chrono::seconds(5), ErrorKind::Refused, false},
      {"a body past its cap", base + "/big", std::chrono::seconds(5), ErrorKind::TooLarge, true},
      {"no reply by the deadline", base + "/slow", std::chrono::milliseconds(300), ErrorKind::Timeout, false},
      {"no time left at all", base + "/", std::chrono::milliseconds(0), ErrorKind::Timeout, false},
  };
  for (const Case& c : cases) {
    net::Request request;
    request.url = c.url;
    request.timeout = c.timeout;
    request.max_body = 1024;
    request.redirect = [](const std::string&, int) -> kelsa::Status {
      return kelsa::Error(ErrorKind::Refused, "not followed");
    };
    kelsa::Result<net::Reply, net::ExchangeFailure> outcome = net::perform(request);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.name << ": " << outcome.error().message;
    EXPECT_EQ(outcome.error().after_headers, c.after_headers) << c.name;
    EXPECT_FALSE(outcome.error().message.empty()) << c.name;
  }
}

// A request that never reached a reply is an exchange that did not complete:
// no status, nothing after the headers.
TEST(NetClient, AnExchangeThatDidNotCompleteSaysHowFarItGot) {
  static_assert(std::is_same_v<decltype(net::perform(std::declval<const net::Request&>())),
                               kelsa::Result<net::Reply, net::ExchangeFailure>>);
  net::Request request;
  request.url = "not a url";
  kelsa::Result<net::Reply, net::ExchangeFailure> outcome = net::perform(request);
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().after_headers);
  EXPECT_EQ(outcome.error().status, 0);
  EXPECT_FALSE(outcome.error().message.empty());
}

}  // namespace
