/*
 * Drives the HTTP client against a loopback server living inside the test, then checks URL parsing
 * and resolving without any network. Get passes HttpGet a sink that gathers body, announced sizes
 * and chunk count in a Received. HTTP error statuses are returned as numbers, while failed
 * transfers and refused redirects throw HttpError, a stop request throws OperationCanceled, and an
 * exception from the sink passes through. ThrowHttpStatus is the separate step that turns a status
 * into an HttpError.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "support/http_server.h"

namespace scrivette::platform {
namespace {

// Get adds to these fields and never resets them, so one object used for two requests holds the
// sum of both. Tests that compare bodies need a fresh one for each request.
struct Received {
  std::string body;
  std::vector<int64_t> totals;
  int chunks = 0;
};

long Get(HttpRequest request, Received& received) {
  return HttpGet(request, [&received](std::string_view chunk, int64_t total) {
    received.body.append(chunk);
    received.totals.push_back(total);
    ++received.chunks;
  });
}

TEST(HttpClientTest, AnswersByStatusAndHandsOnlySuccessfulBodiesToTheSink) {
  struct Case {
    const char* name;
    std::string path;
    long status;
    std::string body;
    int64_t total;  // as announced; -1 without a length
  };
  test::LoopbackHttpServer server;
  server.Set("/ok", test::HttpRoute(200, "hello"));
  server.Set("/unsized", test::HttpRoute(200, "until the end", /*with_length=*/false));
  server.Set("/created", test::HttpRoute(201, "made"));
  server.Set("/gone", test::HttpRoute(410, "an error page nobody wants"));
  server.Set("/broken", test::HttpRoute(500, "trace"));
  server.Set("/moved", test::HttpRoute::Redirect("/ok"));
  // This path takes two hops, /moved-twice to /moved to /ok, so the default redirect limit must
  // allow at least two.
  server.Set("/moved-twice", test::HttpRoute::Redirect("/moved"));
  const std::vector<Case> cases = {
      {"a sized body", "/ok", 200, "hello", 5},
      {"a body ended by the connection", "/unsized", 200, "until the end", -1},
      {"any 2xx status", "/created", 201, "made", 4},
      {"a client error", "/gone", 410, "", 0},
      {"a server error", "/broken", 500, "", 0},
      {"an unknown path", "/nowhere", 404, "", 0},
      {"a redirect", "/moved", 200, "hello", 5},
      {"a chain of redirects", "/moved-twice", 200, "hello", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = server.BaseUrl() + c.path;
    Received received;
    EXPECT_EQ(Get(request, received), c.status);
    EXPECT_EQ(received.body, c.body);
    // The server does send a page with the 410 and 500 answers. Zero chunks shows that the sink
    // was not called at all, which an empty body alone would not prove. The total in these rows is
    // not compared.
    if (c.body.empty()) {
      EXPECT_EQ(received.chunks, 0);
    } else {
      ASSERT_FALSE(received.totals.empty());
      // A body may arrive in several chunks, each recording a total, so the last one is compared.
      // After a redirect it must be the final answer's length, 5 for "hello".
      EXPECT_EQ(received.totals.back(), c.total);
    }
  }
}

TEST(HttpClientTest, SendsTheUserAgentAndHeaderLines) {
  test::LoopbackHttpServer server;
  server.Set("/doc", test::HttpRoute(200, "{}"));
  HttpRequest request;
  request.url = server.BaseUrl() + "/doc";
  request.user_agent = "scv-test/1.2";
  request.headers = {"Accept: application/x-test", "X-Extra: yes"};
  Received received;
  ASSERT_EQ(Get(request, received), 200);

  // The same request goes out again with both fields cleared. An empty user agent must leave the
  // header line out altogether, not send it with an empty value.
  request.user_agent.clear();
  request.headers.clear();
  ASSERT_EQ(Get(request, received), 200);

  std::vector<std::string> heads = server.Requests();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[0].find("GET /doc HTTP/1.1"), std::string::npos) << heads[0];
  // The leading line break ties the match to the start of a header line, so the same text inside
  // another header's value does not count.
  EXPECT_NE(heads[0].find("\r\nUser-Agent: scv-test/1.2"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nAccept: application/x-test"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nX-Extra: yes"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[1].find("User-Agent:"), std::string::npos) << heads[1];
  EXPECT_EQ(heads[1].find("X-Extra:"), std::string::npos) << heads[1];
}

TEST(HttpClientTest, RedirectsStayWithinTheirLimits) {
  test::LoopbackHttpServer server;
  server.Set("/ok", test::HttpRoute(200, "hello"));
  server.Set("/moved", test::HttpRoute::Redirect("/ok"));
  server.Set("/to-plain", test::HttpRoute::Redirect(server.BaseUrl() + "/ok"));
  HttpRequest request;
  Received received;

  request.url = server.BaseUrl() + "/moved";
  // With a limit of 0 the first redirect is already an error; the 3xx status is not handed back as
  // a result.
  request.max_redirects = 0;
  EXPECT_THROW(Get(request, received), HttpError);

  // Plain http may not be reached by a redirect when only https may be.
  request.url = server.BaseUrl() + "/to-plain";
  // Raising the limit leaves the scheme rule as the reason for refusal, since one hop is well
  // within 10.
  request.max_redirects = 10;
  request.https_redirects_only = true;
  EXPECT_THROW(Get(request, received), HttpError);
  // Both requests share this object, so the check covers the two of them: no redirect body reached
  // the sink either.
  EXPECT_EQ(received.chunks, 0);
}

TEST(HttpClientTest, WhatTheSinkThrowsReachesTheCallerUnchanged) {
  // A type of its own makes the check strict: an exception wrapped in HttpError, or rethrown as a
  // plain runtime_error, would not match it.
  struct SinkFull : std::runtime_error {
    SinkFull() : std::runtime_error("the sink is full") {}
  };
  test::LoopbackHttpServer server;
  // The body is much larger than one chunk usually is. A client that kept delivering after the
  // throw would call the sink again and raise the count above 1.
  server.Set("/big", test::HttpRoute(200, std::string(200000, 'x')));
  HttpRequest request;
  request.url = server.BaseUrl() + "/big";
  int calls = 0;
  EXPECT_THROW(HttpGet(request,
                       [&calls](std::string_view, int64_t) {
                         ++calls;
                         throw SinkFull();
                       }),
               SinkFull);
  EXPECT_EQ(calls, 1);
}

TEST(HttpClientTest, FailuresOfTheTransferAndCancellation) {
  // The address is taken from a server that is destroyed at the end of the block, so nothing
  // listens on its port when the request is made.
  std::string closed_port_url;
  {
    test::LoopbackHttpServer server;
    closed_port_url = server.BaseUrl() + "/x";
  }
  HttpRequest request;
  request.url = closed_port_url;
  Received received;
  EXPECT_THROW(Get(request, received), HttpError);

  test::LoopbackHttpServer server;
  server.Set("/ok", test::HttpRoute(200, "hello"));
  std::stop_source stop;
  // Stop is requested before the call, so the client must notice it before sending; the server's
  // empty request list confirms that.
  stop.request_stop();
  request.url = server.BaseUrl() + "/ok";
  request.stop = stop.get_token();
  EXPECT_THROW(Get(request, received), OperationCanceled);
  EXPECT_TRUE(server.Requests().empty());

  try {
    ThrowHttpStatus(503);
    FAIL() << "no error thrown";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.Status(), 503);
    EXPECT_STREQ(e.what(), "Response status code does not indicate success: 503.");
  }
}

TEST(HttpClientTest, ReadsAndResolvesUrls) {
  struct Parse {
    std::string url;
    std::optional<UrlParts> parts;
  };
  const std::vector<Parse> parses = {
      {"https://github.com/owner/repo.git", UrlParts{"https", "github.com", "/owner/repo.git"}},
      {"http://127.0.0.1:8080/feed?x=1", UrlParts{"http", "127.0.0.1", "/feed"}},
      {"http://[::1]/", UrlParts{"http", "[::1]", "/"}},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const Parse& p : parses) {
    SCOPED_TRACE(p.url);
    std::optional<UrlParts> parts = ParseUrl(p.url);
    ASSERT_EQ(parts.has_value(), p.parts.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->scheme, p.parts->scheme);
    EXPECT_EQ(parts->host, p.parts->host);
    EXPECT_EQ(parts->path, p.parts->path);
  }

  struct Resolve {
    std::string base;
    std::string reference;
    std::optional<std::string> url;
  };
  // A relative reference replaces everything after the base's last slash. "assets.json" is
  // dropped, leaving /a/b/, and "../c" then climbs one level to /a/c. A leading slash replaces the
  // whole path, and a full URL ignores the base.
  const std::vector<Resolve> resolves = {
      {"https://h.example/a/b/assets.json", "objects/ab/cd", "https://h.example/a/b/objects/ab/cd"},
      {"https://h.example/a/b/assets.json", "../c", "https://h.example/a/c"},
      {"https://h.example/a/b/assets.json", "/root", "https://h.example/root"},
      {"https://h.example/a/", "https://other.example/x", "https://other.example/x"},
      {"no base at all", "objects/x", std::nullopt},
  };
  for (const Resolve& r : resolves) {
    SCOPED_TRACE(r.base + " + " + r.reference);
    EXPECT_EQ(ResolveUrlReference(r.base, r.reference), r.url);
  }
}

}  // namespace
}  // namespace scrivette::platform
