/*
 * Serves the metrics page plus /health and /ready over HTTP from a background thread.
 * StartMetricsServer parses the address, sets up the routes, binds the port on the caller's thread
 * and only then starts serve(), so bind errors are known on return. mu_ guards stopping_ and
 * done_: Shutdown and the destructor set the first and ask the HTTP server to stop, and serve()
 * sets the second as it ends. A failed start is logged and still returns a server object, without
 * a thread.
 */
#include "pkg/utils/metrics_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/net.h"
#include "pkg/utils/logger.h"
#include "pkg/utils/metrics.h"

namespace tavro::utils {

namespace {

constexpr size_t kWorkers = 8;

// The page handler's own families, registered when the first server is made.
struct HandlerFamilies {
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Gauge& in_flight;
};

HandlerFamilies& handlerFamilies() {
  static HandlerFamilies* f = [] {
    auto& requests = prometheus::BuildCounter()
                         .Name("metrics_handler_requests_total")
                         .Help("Total number of metrics page requests by HTTP status code.")
                         .Register(MetricsRegistry());
    auto& in_flight = prometheus::BuildGauge()
                          .Name("metrics_handler_requests_in_flight")
                          .Help("Current number of metrics page requests being served.")
                          .Register(MetricsRegistry())
                          .Add({});
    return new HandlerFamilies{requests, in_flight};
  }();
  return *f;
}

// The page counts itself as in flight but not as served, since the counter goes up after
// rendering: with requests made one after another, the third page shows 2.
void serveMetrics(httplib::Response& res) {
  HandlerFamilies& h = handlerFamilies();
  h.in_flight.Increment();
  res.status = 200;
  res.set_content(RenderMetrics(), "text/plain; version=0.0.4; charset=utf-8");
  h.in_flight.Decrement();
  h.requests.Add({{"code", "200"}}).Increment();
}

// Only SO_REUSEADDR: a second process must find the port taken.
void socketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace

void writeOK(httplib::Response& w, std::string_view endpoint) {
  w.status = 200;
  // The provider runs after the handler has returned, when the view may no longer be valid, so it
  // keeps a copy.
  std::string ep(endpoint);
  // Written through a provider so that a failed write of the body is seen here.
  w.set_content_provider(
      2, "text/plain; charset=utf-8", [ep](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0 && !sink.write("OK", 2)) {
          DefaultLogger().Warn("metrics: failed to write response body",
                               {Err(Error::New("write: broken connection")), F("endpoint", ep)});
          return false;
        }
        return true;
      });
}

MetricsServer::MetricsServer() : http_(std::make_unique<httplib::Server>()) {}

MetricsServer::~MetricsServer() {
  {
    // Set before stopping, so that serve() doesn't log the end as a failure.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    // stop() is a no-op until the serving thread has begun listening: repeat it.
    for (;;) {
      http_->stop();
      std::unique_lock lk(mu_);
      if (done_cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return done_; })) break;
    }
    thread_.join();
  }
}

bool MetricsServer::Serving() const {
  std::lock_guard lk(mu_);
  return !done_;
}

// Even an expired ctx gets one stop() call. When ctx's error is returned the server may still be
// running, and the destructor, which has no time limit, then waits for it. The thread is joined
// only there.
tavro::Error MetricsServer::Shutdown(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (done_) return tavro::Error();
  }
  for (;;) {
    http_->stop();
    auto [step, cancel] = WithTimeout(ctx, std::chrono::milliseconds(20));
    std::unique_lock lk(mu_);
    (void)step.Wait(lk, done_cv_, [&] { return done_; });
    cancel();
    // Checked before ctx, so an end that coincides with the deadline counts as success.
    if (done_) return tavro::Error();
    if (ctx.Done()) return ctx.Err();
  }
}

void MetricsServer::serve() {
  bool ok = false;
  try {
    ok = http_->listen_after_bind();
  } catch (const std::exception& e) {
    DefaultLogger().Error("metrics: HTTP server stopped unexpectedly",
                          {Err(Error::New(e.what())), F("addr", addr_)});
  }
  std::lock_guard lk(mu_);
  if (!ok && !stopping_) {
    DefaultLogger().Error("metrics: HTTP server stopped unexpectedly",
                          {Err(Error::New("serving failed")), F("addr", addr_)});
  }
  done_ = true;
  done_cv_.notify_all();
}

std::unique_ptr<MetricsServer> StartMetricsServer(std::string_view address,
                                                  std::string_view metrics_path) {
  std::unique_ptr<MetricsServer> s(new MetricsServer());
  s->addr_ = std::string(address);
  // Moves s out after logging, so s is empty afterwards and each caller returns the result at
  // once.
  auto fail = [&](const tavro::Error& err) {
    DefaultLogger().Error("metrics: HTTP server stopped unexpectedly",
                          {Err(err), F("addr", s->addr_)});
    return std::move(s);
  };

  auto hp = net::SplitHostPort(address);
  if (!hp) return fail(Wrapf(hp.error(), "listen tcp {}", address));
  auto [host, port_text] = *hp;
  int port = -1;
  // At most five digits and nothing else, so stoi can't throw. 99999 still gets through and is
  // caught by the range check; "http" leaves port at -1.
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoi(port_text);
  }
  if (port < 0 || port > 65535) {
    return fail(Errorf("listen tcp {}: unknown port {}", address, port_text));
  }

  httplib::Server& http = *s->http_;
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http.set_socket_options(socketOptions);
  http.set_keep_alive_timeout(5);
  http.set_read_timeout(10, 0);
  http.set_write_timeout(10, 0);
  handlerFamilies();
  // The pre-routing handler shares this map and keeps it alive after the return. It is filled
  // before the serving thread starts and only read afterwards, so it needs no lock.
  auto handlers = std::make_shared<std::map<std::string, httplib::Server::Handler>>();
  std::string metrics =
      metrics_path.empty() ? std::string(kDefaultMetricsPath) : std::string(metrics_path);
  if (metrics.front() != '/') metrics.insert(0, "/");
  for (const std::string& p : {metrics, std::string("/health"), std::string("/ready")}) {
    if (handlers->contains(p)) continue;  // the metrics page wins a clash
    httplib::Server::Handler h;
    if (p == metrics) {
      h = [](const httplib::Request&, httplib::Response& res) { serveMetrics(res); };
    } else {
      h = [p](const httplib::Request&, httplib::Response& res) { writeOK(res, p); };
    }
    http.Get(p, h).Post(p, h).Put(p, h).Patch(p, h).Delete(p, h).Options(p, h);
    (*handlers)[p] = h;
  }
  // A request without Content-Length and Transfer-Encoding has an empty body (RFC 9112
  // 6.3), but the HTTP layer would read the body of a POST, PUT, PATCH or DELETE until the
  // connection closes or the read times out; such requests are answered here, before it.
  http.set_pre_routing_handler([handlers](const httplib::Request& req, httplib::Response& res) {
    const std::string& m = req.method;
    if ((m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") ||
        req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // The path must match exactly. Handled sends the response without the normal routing, and thus
    // without reading a body.
    auto it = handlers->find(req.path);
    if (it == handlers->end()) {
      res.status = 404;
    } else {
      it->second(req, res);
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  // An empty host listens on every address: IPv6 with IPv4 mapped, else IPv4 alone.
  std::vector<std::string> hosts =
      host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector<std::string>{host};
  int bound = -1;
  int err = 0;
  for (const std::string& h : hosts) {
    // Cleared so that an old error isn't reported, and saved right after the bind, before another
    // call can change it.
    errno = 0;
    // With port 0 the system picks a free port, and bound holds the real one.
    bound = port == 0 ? http.bind_to_any_port(h) : (http.bind_to_port(h, port) ? port : -1);
    err = errno;
    if (bound > 0) {
      s->bound_addr_ = net::JoinHostPort(host.empty() ? h : host, std::to_string(bound));
      break;
    }
  }
  if (bound <= 0) {
    return fail(err != 0 ? Errorf("listen tcp {}: bind: {}", address, std::strerror(err))
                         : Errorf("listen tcp {}: cannot listen", address));
  }
  // Must come before the thread starts: if serve() ended first, this line would wipe out its done_
  // and the destructor would wait forever.
  s->done_ = false;
  // The raw pointer stays valid, because moving the unique_ptr leaves the object in place and the
  // destructor joins the thread.
  s->thread_ = std::thread([srv = s.get()] { srv->serve(); });
  return s;
}

}  // namespace tavro::utils
