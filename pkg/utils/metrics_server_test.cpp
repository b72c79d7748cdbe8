/*
 * Drives the metrics server through real loopback sockets and checks what a client gets back:
 * status, headers and raw body. Most tests start a server on port 0, read the chosen port from
 * BoundAddr() and send hand-written HTTP/1.1 text, so no client library hides details of the
 * answer. Metric values live for the whole process, so the series test compares two pages, and the
 * test of an unused page runs in a process of its own. The start-up tests read failures from the
 * default logger, whose output they redirect for the duration.
 */
#include "pkg/utils/metrics_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/net.h"
#include "pkg/utils/logger.h"
#include "pkg/utils/metrics.h"

namespace tavro::utils {
namespace {

using namespace std::chrono_literals;

struct Reply {
  // Stays 0 when connecting failed or the answer had no HTTP/1.1 status line or no complete header
  // block, so it never equals an expected status.
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a fresh loopback connection, read until the server closes it.
Reply request(const std::string& addr, const std::string& method, const std::string& path,
              const std::string& body = "") {
  auto conn = net::Dial("tcp", addr, 5s);
  EXPECT_TRUE(conn.has_value()) << addr;
  if (!conn) return {};
  (*conn)->SetReadDeadline(Clock::now() + 10s);
  // "Connection: close" is what ends the read loop below: on a kept-alive connection the client
  // would wait for more until a timeout.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  // POST and PUT announce a length even for an empty body; other methods send the header only when
  // they have a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  EXPECT_TRUE((*conn)->Write(req).ok());
  std::string raw;
  char buf[4096];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof(buf));
    // A read error, the 10 s deadline included, ends the loop like a normal close; whatever
    // arrived by then is still parsed.
    if (!n || *n == 0) break;
    raw.append(buf, *n);
  }
  Reply r;
  size_t sep = raw.find("\r\n\r\n");
  // rfind with position 0 is a prefix test. The prefix has 9 characters, so in "HTTP/1.1 404 Not
  // Found" the status is the three characters from index 9.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || sep == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, sep);
  // Skips the 4 bytes of the blank-line separator and keeps the rest as received, without undoing
  // any transfer coding.
  r.body = raw.substr(sep + 4);
  return r;
}

// Captures what the default logger writes while it lives.
class DefaultLogCapture {
 public:
  DefaultLogCapture() {
    DefaultLogger().SetSink([this](std::string_view line) {
      // A server thread may log while the test reads the text, hence the lock here and the copy
      // returned by text().
      std::lock_guard lk(mu_);
      text_.append(line);
    });
  }
  // Redirects the logger before mu_ and text_ are destroyed, since the sink uses both through
  // `this`. The output becomes stderr, not whatever was set before the capture, so captures do not
  // nest.
  ~DefaultLogCapture() { DefaultLogger().SetOutput(stderr); }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartMetricsServer("127.0.0.1:0");
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(server_->Serving());
    addr_ = server_->BoundAddr();
  }
  void TearDown() override {
    // Shutdown returns the context's error if requests are still running after 10 s, so the check
    // below also catches a server that does not drain.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    EXPECT_TRUE(server_->Shutdown(ctx).ok());
    cancel();
  }
  std::unique_ptr<MetricsServer> server_;
  std::string addr_;
};

TEST_F(MetricsServerTest, HealthPagesAndRouting) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", 200, "OK"},    {"GET", "/ready", 200, "OK"},
      {"POST", "/health", 200, "OK"},   {"PUT", "/ready", 200, "OK"},
      {"DELETE", "/health", 200, "OK"}, {"HEAD", "/health", 200, ""},
      {"HEAD", "/ready", 200, ""},      {"GET", "/health?probe=1", 200, "OK"},
      {"GET", "/health/", 404, ""},     {"GET", "/", 404, ""},
      {"GET", "/metrics/", 404, ""},    {"GET", "/healthz", 404, ""},
      {"POST", "/other", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = request(addr_, c.method, c.path, c.method == "POST" ? "x=1" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.method == "HEAD") {
      // HEAD must announce the 2 bytes of "OK" although the body itself is empty.
      EXPECT_NE(r.head.find("Content-Length: 2"), std::string::npos);
    }
  }
}

TEST(MetricsServerPathTest, MetricsPageAtTheConfiguredPath) {
  auto server = StartMetricsServer("127.0.0.1:0", "/internal/stats");
  ASSERT_TRUE(server->Serving());
  const std::string addr = server->BoundAddr();
  EXPECT_EQ(request(addr, "GET", "/internal/stats").status, 200);
  EXPECT_NE(request(addr, "GET", "/internal/stats").body.find("tavro_connections_active"),
            std::string::npos);
  // A configured path replaces the default one rather than adding to it.
  EXPECT_EQ(request(addr, "GET", "/metrics").status, 404);
  EXPECT_EQ(request(addr, "GET", "/health").body, "OK");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(server->Shutdown(ctx).ok());
  cancel();
}

// Without Content-Length a request has no body: it is answered at once, not after the
// read timeout with 400.
TEST_F(MetricsServerTest, BodylessRequestsWithoutContentLength) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/health", 200, "OK"},
      {"PUT", "/ready", 200, "OK"},
      {"DELETE", "/health", 200, "OK"},
      {"POST", "/other", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The request is written by hand because request() would add a Content-Length to POST and PUT.
    auto conn = net::Dial("tcp", addr_, 5s);
    ASSERT_TRUE(conn.has_value());
    (*conn)->SetReadDeadline(Clock::now() + 30s);
    ASSERT_TRUE((*conn)->Write(c.method + " " + c.path + " HTTP/1.1\r\nHost: test\r\n\r\n").ok());
    std::string raw;
    char buf[4096];
    // The connection is kept alive, so the end of the answer is found by size: for "OK", header
    // block plus 4 plus 2 bytes. The first condition must come first, as adding to npos would wrap
    // around.
    while (raw.find("\r\n\r\n") == std::string::npos ||
           raw.size() < raw.find("\r\n\r\n") + 4 + c.body.size()) {
      auto n = (*conn)->Read(buf, sizeof(buf));
      ASSERT_TRUE(n && *n > 0) << "no answer: " << raw;
      raw.append(buf, *n);
    }
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << raw;
    // Requires the body to follow the blank line directly and nothing to come after it.
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + c.body)) << raw;
  }
}

// Runs in a fresh process: the page of a process that has used no label value.
[[noreturn]] void checkFreshPage() {
  auto server = StartMetricsServer("127.0.0.1:0");
  Reply r = request(server->BoundAddr(), "GET", "/metrics");
  // Faults are collected and printed because the parent test sees only this process's exit code
  // and stderr. A failed request shows up here as "status 0".
  std::vector<std::string> faults;
  if (r.status != 200) faults.push_back("status " + std::to_string(r.status));
  if (r.head.find("Content-Type: text/plain; version=0.0.4") == std::string::npos) {
    faults.push_back("content type");
  }
  if (r.body.find("# HELP tavro_connections_active Number of active IMAP connections\n"
                  "# TYPE tavro_connections_active gauge\n"
                  "tavro_connections_active 0\n") == std::string::npos) {
    faults.push_back("tavro_connections_active 0 missing");
  }
  for (const char* name :
       {"tavro_connections_total", "tavro_commands_total", "tavro_command_duration_seconds",
        "tavro_messages_total", "tavro_mailboxes_total", "tavro_storage_bytes",
        "tavro_auth_attempts_total", "tavro_cache_requests_total",
        "tavro_database_query_duration_seconds"}) {
    // The match needs no character after the name, so it finds labelled series and suffixes such
    // as "_bucket" alike. HELP and TYPE lines start with "#" and do not match.
    if (r.body.find(std::string("\n") + name) != std::string::npos) {
      faults.push_back(std::string("unexpected ") + name);
    }
  }
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds",
                           "process_virtual_memory_bytes", "runtime_threads"}) {
    if (r.body.find(std::string("\n") + name + " ") == std::string::npos) {
      faults.push_back(std::string("missing ") + name);
    }
  }
  for (const auto& f : faults) fprintf(stderr, "%s\n", f.c_str());
  // Ends the process at once, without destructors or exit handlers, while the server thread is
  // still running.
  std::_Exit(faults.empty() ? 0 : 1);
}

TEST(MetricsPageTest, FreshProcessShowsNoLabelledSeries) {
  // The threadsafe style starts the test binary anew for the child, so series used by earlier
  // tests in this process cannot appear on its page.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checkFreshPage(), ::testing::ExitedWithCode(0), "");
}

// The value of one series on a metrics page (-1 when the page lacks it).
double seriesValue(const std::string& page, const std::string& series) {
  // The newline ties the match to the start of a line and the space ends the name, so neither a
  // comment line nor a longer name matches.
  std::string prefix = "\n" + series + " ";
  size_t at = page.find(prefix);
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + prefix.size()));
}

TEST_F(MetricsServerTest, UsedLabelValuesShowTheirSeries) {
  const std::string hit = "tavro_cache_requests_total{result=\"hit\"}";
  const std::string scrapes = "metrics_handler_requests_total{code=\"200\"}";
  auto bucket = [](const char* le) {
    return std::string("tavro_command_duration_seconds_bucket{command=\"NOOP\",le=\"") + le + "\"}";
  };
  // Observing 0.3 s counts in the buckets from 0.5 up, not in those below.
  const std::vector<std::pair<const char*, double>> buckets = {
      {"0.005", 0}, {"0.01", 0}, {"0.025", 0}, {"0.05", 0}, {"0.1", 0}, {"0.25", 0},
      {"0.5", 1},   {"1", 1},    {"2.5", 1},   {"5", 1},    {"10", 1},  {"+Inf", 1}};

  std::string before = request(addr_, "GET", "/metrics").body;
  CacheRequestsTotal().Add({{"result", "hit"}}).Increment();
  CommandDurationSeconds().Add({{"command", "NOOP"}}, DefaultBuckets()).Observe(0.3);
  // The gauge is raised only while the second page is fetched. The check for exactly 1 relies on
  // it being 0 before, which the decrement restores for other tests.
  ConnectionsActive().Increment();
  std::string after = request(addr_, "GET", "/metrics").body;
  ConnectionsActive().Decrement();

  // A series missing from the first page reads as -1, which max() turns into 0: missing then 1
  // gives 1, and 4 then 5 gives 1 as well.
  EXPECT_EQ(seriesValue(after, hit) - std::max(0.0, seriesValue(before, hit)), 1);
  EXPECT_EQ(seriesValue(after, "tavro_connections_active"), 1);
  for (const auto& [le, delta] : buckets) {
    EXPECT_EQ(seriesValue(after, bucket(le)) - std::max(0.0, seriesValue(before, bucket(le))),
              delta)
        << le;
  }
  // The page handler counts the pages it served.
  EXPECT_GE(seriesValue(after, scrapes), 1);
  // The request that fetches the page is itself in flight while the page is written.
  EXPECT_EQ(seriesValue(after, "metrics_handler_requests_in_flight"), 1);
}

TEST(MetricsServerStart, TakenAddressIsLoggedAndServerStaysStopped) {
  auto first = StartMetricsServer("127.0.0.1:0");
  ASSERT_TRUE(first->Serving());
  // Installed after the first server has started, so the text holds only what follows. The log is
  // read right after the second start returns, so the failure must have been logged by then.
  DefaultLogCapture log;
  auto second = StartMetricsServer(first->BoundAddr());
  EXPECT_FALSE(second->Serving());
  EXPECT_EQ(second->BoundAddr(), "");
  std::string line = log.text();
  EXPECT_NE(line.find("level=error msg=\"metrics: HTTP server stopped unexpectedly\" addr=\"" +
                      first->BoundAddr() + "\" error=\"listen tcp " + first->BoundAddr() +
                      ": bind: Address already in use\"\n"),
            std::string::npos)
      << line;
  // The failed server's shutdown returns at once; the first one still answers.
  EXPECT_TRUE(second->Shutdown(Context::Background()).ok());
  EXPECT_EQ(request(first->BoundAddr(), "GET", "/ready").status, 200);
}

TEST(MetricsServerStart, BadAddressesAreLogged) {
  // A missing port, a service name instead of a number, and a number above 65535.
  for (const char* addr : {"no-port", "127.0.0.1:http", "127.0.0.1:70000"}) {
    // A new capture for each address keeps an earlier message from satisfying a later check.
    DefaultLogCapture log;
    auto s = StartMetricsServer(addr);
    EXPECT_FALSE(s->Serving()) << addr;
    EXPECT_NE(log.text().find("metrics: HTTP server stopped unexpectedly"), std::string::npos)
        << addr;
  }
}

TEST(MetricsServerStart, EmptyHostListensOnLoopbackTooAndShutdownClosesIt) {
  auto s = StartMetricsServer(":0");
  ASSERT_TRUE(s->Serving());
  auto hp = net::SplitHostPort(s->BoundAddr());
  ASSERT_TRUE(hp.has_value());
  std::string addr = "127.0.0.1:" + hp->second;
  EXPECT_EQ(request(addr, "GET", "/health").body, "OK");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(s->Shutdown(ctx).ok());
  cancel();
  EXPECT_FALSE(s->Serving());
  // Serving() reports only the server's own state; a refused connection shows that the listening
  // socket is really gone.
  EXPECT_FALSE(net::Dial("tcp", addr, 2s).has_value());
}

}  // namespace
}  // namespace tavro::utils
