/*
 * Keeps the process's metric families and renders them as one Prometheus text page. families()
 * builds the registry and registers the families on first use, and the accessors hand out
 * references into it for other code to update. Process statistics are not registered:
 * ProcessCollector reads them afresh for each page. RenderMetrics runs the hook given to
 * SetBeforeRender, collects both sources, drops empty families and sorts the rest by name.
 */
#include "pkg/utils/metrics.h"

#include <dirent.h>
#include <malloc.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace tavro::utils {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Statistics of this process read from /proc/self, plus the run-time's own.
class ProcessCollector : public prometheus::Collectable {
 public:
  // A figure whose source can't be read is left out instead of being reported as zero. One
  // readStat call feeds all figures taken from /proc/self/stat, so they belong to the same moment.
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    Stat st = readStat();
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // The kernel counts CPU time in clock ticks: at 100 ticks a second, utime 250 and stime 50
    // give 3 seconds.
    if (st.ok) {
      add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
          MetricType::Counter, static_cast<double>(st.utime + st.stime) / ticks);
    }
    if (auto fds = countOpenFds(); fds >= 0) {
      add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
          static_cast<double>(fds));
    }
    struct rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
          limitValue(rl.rlim_cur));
    }
    // The resident size is counted in pages and vsize in bytes, so only the first is scaled: 2000
    // pages of 4096 bytes are 8192000 bytes.
    if (st.ok) {
      add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
          static_cast<double>(st.rss_pages) * page);
      add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
          static_cast<double>(st.vsize));
    }
    if (getrlimit(RLIMIT_AS, &rl) == 0) {
      add(out, "process_virtual_memory_max_bytes",
          "Maximum amount of virtual memory available in bytes.", MetricType::Gauge,
          limitValue(rl.rlim_cur));
    }
    // starttime is in ticks since boot, so the boot time is added. With boot at 1700000000 and
    // starttime 12345 at 100 ticks a second, the result is 1700000123.45.
    if (st.ok && bootTime() > 0) {
      add(out, "process_start_time_seconds",
          "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
          static_cast<double>(bootTime()) + static_cast<double>(st.starttime) / ticks);
    }
    if (st.ok) {
      add(out, "runtime_threads", "Number of operating-system threads of the process.",
          MetricType::Gauge, static_cast<double>(st.threads));
    }
    // glibc counts blocks it got straight from mmap in hblkhd, not in uordblks, so large
    // allocations would be missing without the sum.
    struct mallinfo2 mi = mallinfo2();
    add(out, "runtime_heap_allocated_bytes", "Bytes of heap memory allocated and in use.",
        MetricType::Gauge, static_cast<double>(mi.uordblks + mi.hblkhd));
    return out;
  }

 private:
  struct Stat {
    bool ok = false;
    unsigned long long utime = 0, stime = 0, starttime = 0, vsize = 0;
    long long rss_pages = 0, threads = 0;
  };

  // Appends a family with a single series without labels. The value must go into the member that
  // matches the type, as the serializer reads only that one.
  static void add(std::vector<MetricFamily>& out, std::string name, std::string help,
                  MetricType type, double value) {
    MetricFamily f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.type = type;
    prometheus::ClientMetric m;
    if (type == MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    f.metric.push_back(std::move(m));
    out.push_back(std::move(f));
  }

  static double limitValue(rlim_t v) {
    return v == RLIM_INFINITY ? static_cast<double>(std::numeric_limits<uint64_t>::max())
                              : static_cast<double>(v);
  }

  // /proc/self/stat: the command name (field 2) may hold blanks and parentheses, so the
  // fields are counted from the last ')'.
  static Stat readStat() {
    Stat st;
    std::ifstream in("/proc/self/stat");
    std::string line;
    if (!std::getline(in, line)) return st;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return st;
    // Skips the parenthesis and the blank after it: for "42 (a) b) S 1" the rest starts at S.
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;  // f[0] is field 3 (state)
    for (std::string tok; rest >> tok;) f.push_back(tok);
    // Field n of the line is f[n - 3], so utime, field 14, is f[11]. The last one used is f[21],
    // field 24, hence at least 22 entries.
    if (f.size() < 22) return st;
    try {
      st.utime = std::stoull(f[11]);
      st.stime = std::stoull(f[12]);
      st.threads = std::stoll(f[17]);
      st.starttime = std::stoull(f[19]);
      st.vsize = std::stoull(f[20]);
      st.rss_pages = std::stoll(f[21]);
      st.ok = true;
    } catch (const std::exception&) {
      return Stat{};  // a malformed line gives no figures rather than part of them
    }
    return st;
  }

  static long countOpenFds() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    long n = 0;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n - 1;  // the descriptor of the listing itself
  }

  // Seconds since the epoch at boot, from the "btime" line of /proc/stat.
  static long long bootTime() {
    // Read once and kept, including the 0 that stands for a failed read, in which case Collect
    // leaves out the start time.
    static const long long boot = [] {
      std::ifstream in("/proc/stat");
      for (std::string key; in >> key;) {
        if (key == "btime") {
          long long v = 0;
          in >> v;
          return v;
        }
        // Jumps to the next line, so that key only ever holds the first word of a line.
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      }
      return 0LL;
    }();
    return boot;
  }
};

// The registry owns the families; the pointers are borrowed from it and stay valid as long as it
// lives.
struct Families {
  prometheus::Registry registry;
  Family<Counter>* connections_total;
  Family<Gauge>* connections_active;
  Gauge* connections_active_value;
  Family<Counter>* commands_total;
  Family<Histogram>* command_duration;
  Family<Gauge>* messages_total;
  Family<Gauge>* mailboxes_total;
  Family<Gauge>* storage_bytes;
  Family<Counter>* auth_attempts_total;
  Family<Counter>* cache_requests_total;
  Family<Histogram>* database_query_duration;
  ProcessCollector process;

  Families() {
    connections_total = &counter("tavro_connections_total", "Total number of IMAP connections");
    connections_active = &prometheus::BuildGauge()
                              .Name("tavro_connections_active")
                              .Help("Number of active IMAP connections")
                              .Register(registry);
    // Made at once, so the gauge is on the page as 0 before any connection. The labelled families
    // have no series yet and stay off it until one is added.
    connections_active_value = &connections_active->Add({});
    commands_total = &counter("tavro_commands_total", "Total number of IMAP commands");
    command_duration =
        &histogram("tavro_command_duration_seconds", "IMAP command latency in seconds");
    messages_total = &gauge("tavro_messages_total", "Total number of messages");
    mailboxes_total = &gauge("tavro_mailboxes_total", "Total number of mailboxes");
    storage_bytes = &gauge("tavro_storage_bytes", "Storage usage in bytes");
    auth_attempts_total = &counter("tavro_auth_attempts_total", "Total authentication attempts");
    cache_requests_total = &counter("tavro_cache_requests_total", "Total cache requests");
    database_query_duration =
        &histogram("tavro_database_query_duration_seconds", "Database query latency in seconds");
  }

  Family<Counter>& counter(const char* name, const char* help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
  }
  Family<Gauge>& gauge(const char* name, const char* help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
  }
  Family<Histogram>& histogram(const char* name, const char* help) {
    return prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
  }
};

Families& families() {
  // Never destroyed: threads may still update metrics while the process exits.
  static Families* f = new Families();
  return *f;
}

}  // namespace

prometheus::Registry& MetricsRegistry() { return families().registry; }

// Upper bounds in ascending order, as Prometheus histograms require: 0.012 is first counted under
// 0.025, and values above 10 only under +Inf.
const Histogram::BucketBoundaries& DefaultBuckets() {
  static const Histogram::BucketBoundaries kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                       0.5,   1,    2.5,   5,    10};
  return kBuckets;
}

Family<Counter>& ConnectionsTotal() { return *families().connections_total; }
Gauge& ConnectionsActive() { return *families().connections_active_value; }
Family<Counter>& CommandsTotal() { return *families().commands_total; }
Family<Histogram>& CommandDurationSeconds() { return *families().command_duration; }
Family<Gauge>& MessagesTotal() { return *families().messages_total; }
Family<Gauge>& MailboxesTotal() { return *families().mailboxes_total; }
Family<Gauge>& StorageBytes() { return *families().storage_bytes; }
Family<Counter>& AuthAttemptsTotal() { return *families().auth_attempts_total; }
Family<Counter>& CacheRequestsTotal() { return *families().cache_requests_total; }
Family<Histogram>& DatabaseQueryDurationSeconds() { return *families().database_query_duration; }

namespace {

struct RenderHook {
  std::mutex mu;
  std::function<void()> fn;
};

RenderHook& renderHook() {
  static auto* h = new RenderHook;
  return *h;
}

}  // namespace

// Waits for a hook that is running, so after the return the old one is neither running nor called
// again, and what it used may be freed. The hook itself must not call SetBeforeRender or
// RenderMetrics, since mu isn't recursive.
void SetBeforeRender(std::function<void()> fn) {
  RenderHook& h = renderHook();
  std::lock_guard lk(h.mu);
  h.fn = std::move(fn);
}

std::string RenderMetrics() {
  {
    // The hook runs before Collect so that its gauges show on this page. The lock ends with the
    // block, so renders may collect in parallel but run the hook one at a time.
    RenderHook& h = renderHook();
    std::lock_guard lk(h.mu);
    if (h.fn) h.fn();
  }
  Families& f = families();
  std::vector<MetricFamily> all = f.registry.Collect();
  for (auto& m : f.process.Collect()) all.push_back(std::move(m));
  // Without this, a family with no series could print HELP and TYPE lines with no sample.
  std::erase_if(all, [](const MetricFamily& m) { return m.metric.empty(); });
  std::stable_sort(all.begin(), all.end(),
                   [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return prometheus::TextSerializer().Serialize(all);
}

}  // namespace tavro::utils
