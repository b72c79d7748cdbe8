// The server's metric families and the process-wide metrics registry.
//
// The registry is made on first use of anything in this header, with the ten families of
// the server (in this order), the process statistics (process_cpu_seconds_total,
// process_open_fds, process_max_fds, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_start_time_seconds) and the run-time statistics (runtime_threads,
// runtime_heap_allocated_bytes). No family is registered anywhere else, except the two of
// the metrics page's own handler (see metrics_server.h).
//
// A labelled family shows series only for the label values that were used:
//   CacheRequestsTotal().Add({{"result", "hit"}}).Increment();
//   CommandDurationSeconds().Add({{"command", "FETCH"}}, DefaultBuckets()).Observe(0.012);
// Every family accepts updates from any thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <functional>
#include <string>

namespace tavro::utils {

// The process-wide registry holding every family of the process.
prometheus::Registry& MetricsRegistry();

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10 (seconds).
const prometheus::Histogram::BucketBoundaries& DefaultBuckets();

// tavro_connections_total{state}: "Total number of IMAP connections".
prometheus::Family<prometheus::Counter>& ConnectionsTotal();
// tavro_connections_active: "Number of active IMAP connections" (no labels).
prometheus::Gauge& ConnectionsActive();
// tavro_commands_total{command,status}: "Total number of IMAP commands".
prometheus::Family<prometheus::Counter>& CommandsTotal();
// tavro_command_duration_seconds{command}: "IMAP command latency in seconds".
prometheus::Family<prometheus::Histogram>& CommandDurationSeconds();
// tavro_messages_total{tenant}: "Total number of messages".
prometheus::Family<prometheus::Gauge>& MessagesTotal();
// tavro_mailboxes_total{tenant}: "Total number of mailboxes".
prometheus::Family<prometheus::Gauge>& MailboxesTotal();
// tavro_storage_bytes{tenant}: "Storage usage in bytes".
prometheus::Family<prometheus::Gauge>& StorageBytes();
// tavro_auth_attempts_total{result}: "Total authentication attempts".
prometheus::Family<prometheus::Counter>& AuthAttemptsTotal();
// tavro_cache_requests_total{result}: "Total cache requests" (result hit, miss or error).
prometheus::Family<prometheus::Counter>& CacheRequestsTotal();
// tavro_database_query_duration_seconds{operation}: "Database query latency in seconds".
prometheus::Family<prometheus::Histogram>& DatabaseQueryDurationSeconds();

// Every registered family with at least one series, sorted by name, in the text
// exposition format (version 0.0.4). The hook of SetBeforeRender runs first.
std::string RenderMetrics();

// Sets what runs at the start of every RenderMetrics (nullptr: nothing): it sets the gauges
// whose values are read from elsewhere, such as the count of open connections, so that the
// page shows them as they are when it is asked for.
void SetBeforeRender(std::function<void()> fn);

}  // namespace tavro::utils
