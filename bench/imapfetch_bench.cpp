// FETCH response writing: one "FETCH 1:10000 (FLAGS ENVELOPE BODY.PEEK[HEADER])" per
// iteration, answered by an in-memory session through the engine's FetchWriter over
// loopback; the client reads every byte up to the tagged OK.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "base/net.h"
#include "imapproto/imapserver/fetch_writer.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/imapserver/testing/memory_session.h"

namespace tavro::imapserver {
namespace {

// Measures how fast FETCH responses are written when no storage stands behind them: a real server
// on a loopback port gives each connection a session that answers from constant data. The
// benchmark thread is the client; it logs in, selects, then sends the same FETCH in each iteration
// and reads to its tagged OK, while a second thread runs the server. The count here has to agree
// with the 1:10000 in the command text, because Select announces it and the items figure
// multiplies by it.
constexpr uint32_t kMessages = 10000;

const std::string& headerBlock() {
  static const std::string h =
      "Return-Path: <ann@example.org>\r\n"
      "Received: from mx.example.org (mx.example.org [192.0.2.10])\r\n"
      "\tby imap.example.net with LMTP id 4c2a; Tue, 05 Mar 2024 09:04:05 +0100\r\n"
      "Message-ID: <m1.1709625845@example.org>\r\n"
      "Date: Tue, 05 Mar 2024 09:04:05 +0100\r\n"
      "From: Ann Bee <ann@example.org>\r\n"
      "To: Bob Sea <bob@example.net>, cy@example.net\r\n"
      "Subject: Quarterly figures and the plan for the next meeting\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8; format=flowed\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "\r\n";
  return h;
}

// Written by hand to agree with headerBlock, not parsed from it, so a change to one needs the same
// change in the other. The second recipient has an empty name, so addresses with and without a
// display name are both written.
imapproto::Envelope envelope() {
  imapproto::Envelope e;
  e.Date = imapproto::Time::FromCivil(2024, 3, 5, 9, 4, 5, 0, 3600);
  e.Subject = "Quarterly figures and the plan for the next meeting";
  e.From = {{"Ann Bee", "ann", "example.org"}};
  e.To = {{"Bob Sea", "bob", "example.net"}, {"", "cy", "example.net"}};
  e.MessageID = "m1.1709625845@example.org";
  return e;
}

class BenchSession : public testing::FullMemorySession {
 public:
  using FullMemorySession::FullMemorySession;
  Result<imapproto::SelectData> Select(const std::string&,
                                       const imapproto::SelectOptions&) override {
    imapproto::SelectData d;
    d.NumMessages = kMessages;
    d.UIDNext = kMessages + 1;
    d.UIDValidity = 1;
    return d;
  }
  Error Fetch(FetchWriter& w, const imapproto::NumSet& numbers,
              const imapproto::FetchOptions& options) override {
    // Static, so that building them is paid once and not in every timed command.
    static const imapproto::Envelope env = envelope();
    static const std::vector<imapproto::Flag> flags = {"\\Seen", "$Label1"};
    const std::string& header = headerBlock();
    for (const auto& r : numbers.ToSet().Ranges()) {
      // A Stop of 0 is taken as an open end, so a range like 5:* runs to message 10000.
      uint32_t stop = r.Stop == 0 ? kMessages : r.Stop;
      // The counter has 64 bits because with a stop of 4294967295 a 32-bit one would wrap to 0 and
      // the loop would not end.
      for (uint64_t n = r.Start; n <= stop; ++n) {
        auto m = w.CreateMessage(static_cast<uint32_t>(n));
        if (options.Flags) m->WriteFlags(flags);
        if (options.Envelope) m->WriteEnvelope(&env);
        for (const auto& s : options.BodySection) {
          // The length is given before the bytes, so exactly header.size() bytes have to follow.
          auto lit = m->WriteBodySection(s, static_cast<int64_t>(header.size()));
          (void)lit->Write(header);
          (void)lit->Close();
        }
        if (Error e = m->Close()) return e;
      }
    }
    return Error();
  }
};

class Quiet : public Logger {
 public:
  void Printf(std::string_view) override {}
};

void BM_FetchResponses(benchmark::State& state) {
  auto store = std::make_shared<testing::MemoryStore>();
  store->AddUser("alice", "secret");
  Options o;
  o.Caps = imapproto::CapSet{"IMAP4rev1"};
  o.InsecureAuth = true;
  o.Logger = std::make_shared<Quiet>();
  o.NewSession = [store](Conn&) {
    return std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(
        std::make_unique<BenchSession>(store), std::nullopt, Error());
  };
  Server server(std::move(o));
  auto l = net::Listener::Listen("tcp", "127.0.0.1:0");
  if (!l) {
    state.SkipWithError("listen failed");
    return;
  }
  // Taken before the next line moves the listener away; port 0 above let the system choose the
  // port.
  std::string addr = (*l)->Addr();
  auto listener = NewNetListener(std::move(*l));
  std::thread serve([&] { (void)server.Serve(*listener); });

  auto conn = net::Dial("tcp", addr, std::chrono::seconds(5));
  // A failed dial must not return early as a failed listen does: the serve thread is running by
  // now, and destroying a joinable std::thread terminates the process. Both branches therefore
  // reach Close and join.
  if (!conn) {
    state.SkipWithError("dial failed");
  } else {
    net::Stream& s = **conn;
    std::string buf;
    char tmp[65536];
    // Reads until the stream's bytes end with `tail`; gives the bytes read.
    auto until = [&](std::string_view tail) -> size_t {
      buf.clear();
      size_t total = 0;
      for (;;) {
        s.SetReadDeadline(Clock::now() + std::chrono::seconds(30));  // a broken run ends
        auto n = s.Read(tmp, sizeof tmp);
        if (!n || *n == 0) return total;
        total += *n;
        buf.append(tmp, *n);
        if (buf.size() >= tail.size() && buf.ends_with(tail)) return total;
        // Keeps only as many bytes as a match can need. For the 22-byte FETCH completion line, a
        // buffer of more than 88 bytes is cut to its last 22, so a tail split over two reads is
        // still found while memory stays small.
        if (buf.size() > 4 * tail.size()) buf.erase(0, buf.size() - tail.size());
      }
    };
    until("server ready\r\n");
    (void)s.Write("l LOGIN alice secret\r\n");
    until("LOGIN completed\r\n");
    (void)s.Write("s SELECT INBOX\r\n");
    until("SELECT completed\r\n");
    size_t bytes = 0;
    for (auto _ : state) {
      (void)s.Write("f FETCH 1:10000 (FLAGS ENVELOPE BODY.PEEK[HEADER])\r\n");
      bytes += until("f OK FETCH completed\r\n");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
  }
  (void)server.Close();
  serve.join();
  server.Wait();
}
// Wall time is what counts, since the responses are produced on other threads than the one being
// timed.
BENCHMARK(BM_FetchResponses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavro::imapserver

BENCHMARK_MAIN();
