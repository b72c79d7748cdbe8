// The HTTP server of the metrics page and the two health pages.
//
// Routes, for every method the HTTP layer accepts (HEAD answers without a body):
//   "/metrics"  the text exposition of every registered family (or the path given)
//   "/health"   200 "OK"
//   "/ready"    200 "OK"
// Every other path, one with a trailing "/" included, is answered 404. Timeouts: a
// request must begin within 5 seconds of the connection (or of the previous request),
// each read and each write must complete within 10 seconds.
//
// The server reports its own failures through DefaultLogger() (the process logger, or text
// on standard error in a program that installed none):
// "metrics: HTTP server stopped unexpectedly" (fields error, addr) when it cannot listen
// or stops serving on its own, "metrics: failed to write response body" (fields error,
// endpoint) when a health page's body cannot be written.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace tavro::utils {

class MetricsServer {
 public:
  ~MetricsServer();  // stops serving and waits for the serving thread
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Stops accepting, lets requests in progress finish and waits for the serving thread
  // until ctx is done (then returns ctx's error; the thread is joined by the destructor).
  // Returns at once for a server that failed to listen or was already shut down.
  tavro::Error Shutdown(const Context& ctx);

  // "host:port" actually bound (the chosen port when the address asked for port 0), or
  // "" when the server failed to listen.
  const std::string& BoundAddr() const { return bound_addr_; }
  bool Serving() const;

 private:
  friend std::unique_ptr<MetricsServer> StartMetricsServer(std::string_view address,
                                                           std::string_view metrics_path);
  MetricsServer();
  void serve();

  std::string addr_;        // as given
  std::string bound_addr_;  // as bound
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable_any done_cv_;
  bool done_ = true;
  bool stopping_ = false;
};

inline constexpr std::string_view kDefaultMetricsPath = "/metrics";

// Starts serving on `address` ("host:port", ":port" for every local address, port 0 for
// a free one) in a thread of its own and returns at once, with the metrics page at
// `metrics_path` (empty: "/metrics"; a missing leading "/" is added). A failure to listen
// is logged; the returned server then stays stopped.
std::unique_ptr<MetricsServer> StartMetricsServer(
    std::string_view address, std::string_view metrics_path = kDefaultMetricsPath);

// Answers a health request: status 200, body "OK".
void writeOK(httplib::Response& w, std::string_view endpoint);

}  // namespace tavro::utils
