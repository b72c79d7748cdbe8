// Extraction throughput (bytes of raw message per second) over a corpus of generated
// messages: plain text, HTML, multipart with attachments, and several charsets; and the time
// of HTML crafted to make the parser's work grow faster than the input. BM_StoredColumnsCorpus
// is the whole of what a stored message takes of its bytes over the same corpus.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "internal/search/extractor.h"
#include "internal/search/language.h"
#include "internal/search/message_metadata.h"
#include "pkg/mail/codec.h"
#include "pkg/mail/entity.h"

namespace {

using tavro::search::MIMEExtractor;

std::string words(std::mt19937& rng, size_t bytes) {
  static const std::vector<std::string> kWords = {
      "the",    "report", "meeting",  "numbers", "quarter",  "och",
      "det",    "är",     "café",     "naïve",   "shipment", "invoice",
      "please", "review", "attached", "thanks",  "regards",  "tomorrow"};
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % kWords.size()];
    out += (rng() % 12 == 0) ? "\r\n" : " ";
  }
  return out;
}

std::string header(const std::string& subject, const std::string& content_type) {
  return "From: Ann Example <ann@example.com>\r\nTo: Bob <bob@example.org>, carol@example.net\r\n"
         "Cc: =?utf-8?q?J=C3=B6rg?= <jorg@example.de>\r\nSubject: " +
         subject + "\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\nMIME-Version: 1.0\r\n" +
         "Content-Type: " + content_type + "\r\n";
}

std::string html(std::mt19937& rng, size_t bytes) {
  std::string out = "<html><head><style>p{color:red}</style><title>x</title></head><body>";
  while (out.size() < bytes) {
    out += "<div class=\"c\"><p>" + words(rng, 200) + "</p><ul><li>one &amp; two</li></ul></div>";
  }
  return out + "</body></html>";
}

std::vector<std::string> corpus() {
  std::mt19937 rng(42);
  std::vector<std::string> msgs;
  for (size_t size : {2000, 20000, 200000}) {
    msgs.push_back(header("Plain", "text/plain; charset=utf-8") + "\r\n" + words(rng, size));
    msgs.push_back(header("=?utf-8?b?SFRNTA==?=", "text/html; charset=utf-8") + "\r\n" +
                   html(rng, size));
    std::string latin1 = words(rng, size);
    for (char& c : latin1) {
      if (c == 'e' && rng() % 5 == 0) c = '\xe9';
    }
    msgs.push_back(header("Latin", "text/plain; charset=iso-8859-1") +
                   "Content-Transfer-Encoding: 8bit\r\n\r\n" + latin1);
    std::string attachment(size, '\0');
    for (char& c : attachment) c = char(rng());
    std::string mixed = header("Mixed", "multipart/mixed; boundary=\"=_outer\"") +
                        "\r\n--=_outer\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n"
                        "--in\r\nContent-Type: text/plain; charset=windows-1252\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    std::string qp = words(rng, size / 2);
    for (size_t i = 70; i < qp.size(); i += 72) qp.insert(i, "=\r\n");
    mixed += qp +
             "\r\n--in\r\nContent-Type: text/html; charset=utf-8\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string b64 = tavro::mail::EncodeBase64(html(rng, size / 2));
    for (size_t i = 76; i < b64.size(); i += 78) b64.insert(i, "\r\n");
    mixed += b64 +
             "\r\n--in--\r\n--=_outer\r\nContent-Type: application/octet-stream\r\n"
             "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             tavro::mail::EncodeBase64(attachment) + "\r\n--=_outer--\r\n";
    msgs.push_back(std::move(mixed));
  }
  return msgs;
}

void BM_ExtractCorpus(benchmark::State& state) {
  const std::vector<std::string> msgs = corpus();
  MIMEExtractor ex(1048576);
  size_t bytes = 0;
  for (const auto& m : msgs) bytes += m.size();
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto r = ex.ExtractFromRaw(m);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_ExtractCorpus);

// One kind of message at a time: 0 plain, 1 HTML, 2 Latin-1, 3 multipart with attachment.
void BM_ExtractKind(benchmark::State& state) {
  const std::vector<std::string> all = corpus();
  std::vector<std::string> msgs;
  for (size_t i = size_t(state.range(0)); i < all.size(); i += 4) msgs.push_back(all[i]);
  MIMEExtractor ex(1048576);
  size_t bytes = 0;
  for (const auto& m : msgs) bytes += m.size();
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto r = ex.ExtractFromRaw(m);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_ExtractKind)->DenseRange(0, 3);

// Every column a stored message takes of its bytes (header columns, body structure and
// envelope, search text), as a delivery or an APPEND computes them.
void BM_StoredColumnsCorpus(benchmark::State& state) {
  const std::vector<std::string> msgs = corpus();
  size_t bytes = 0;
  for (const auto& m : msgs) bytes += m.size();
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto md = tavro::search::ExtractMessageMetadata(tavro::mail::ParseStructure(m));
      benchmark::DoNotOptimize(md);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_StoredColumnsCorpus);

void BM_ExtractAndDetect(benchmark::State& state) {
  const std::vector<std::string> msgs = corpus();
  MIMEExtractor ex(1048576);
  size_t bytes = 0;
  for (const auto& m : msgs) bytes += m.size();
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto r = ex.ExtractFromRaw(m);
      benchmark::DoNotOptimize(tavro::search::DetectLanguage(r->AllText));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_ExtractAndDetect);

// HTML crafted against the parser: formatting elements closed out of order, which an HTML5
// parser keeps reopening, so that its tree and its work can grow with the square of the
// input unless such input takes the linear path. Arguments: the pattern (below), KiB of HTML
// per text/html part, and the number of parts.
const char* const kMisnested[] = {
    "<a><b><i><u><s>x</a>",  // 0: reopened elements pile up
    "<b><p>x</b>y</p>",      // 1: a block inside the formatting element
    "<b>x<i>y</b>z</i>",     // 2: crossed pairs that do not pile up
    "<td><b>x</td>",         // 3: table cells outside a table (ignored by the parser)
    "<b><table><td></b>",    // 4: an end tag beyond a scope boundary (ignored too)
    "<table><td><b>x</td>",  // 5: table cells clearing what they opened
};

std::string misnestedHTML(int pattern, size_t bytes) {
  // Pattern 2 also runs below 1000 open elements, where each step of the parser costs most.
  std::string out = pattern == 2 ? std::string(5000, ' ') : "";
  if (pattern == 2) {
    out.clear();
    for (int i = 0; i < 1000; ++i) out += "<div>";
  }
  while (out.size() < bytes) out += kMisnested[pattern];
  return out;
}

void BM_ExtractMisnestedHTML(benchmark::State& state) {
  const int pattern = int(state.range(0));
  const size_t kib = size_t(state.range(1));
  const int parts = int(state.range(2));
  std::string msg = header("Crafted", "multipart/mixed; boundary=b") + "\r\n";
  for (int i = 0; i < parts; ++i) {
    msg += "--b\r\nContent-Type: text/html\r\n\r\n" + misnestedHTML(pattern, kib * 1024) + "\r\n";
  }
  msg += "--b--\r\n";
  MIMEExtractor ex(1048576);
  for (auto _ : state) {
    auto r = ex.ExtractFromRaw(msg);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * msg.size()));
}
BENCHMARK(BM_ExtractMisnestedHTML)
    ->Args({0, 64, 1})
    ->Args({0, 512, 1})
    ->Args({0, 1024, 1})
    ->Args({0, 1024, 5})
    ->Args({1, 1024, 1})
    ->Args({2, 1024, 1})
    ->Args({3, 1024, 1})
    ->Args({4, 1024, 1})
    ->Args({5, 1024, 1})
    ->Unit(benchmark::kMillisecond);

// The same amount of well-nested HTML, for comparison.
void BM_ExtractNestedHTML(benchmark::State& state) {
  std::string part;
  while (part.size() < size_t(state.range(0)) * 1024)
    part += "<a><b><i><u><s>x</s></u></i></b></a>";
  std::string msg = header("Nested", "text/html") + "\r\n" + part;
  MIMEExtractor ex(1048576);
  for (auto _ : state) {
    auto r = ex.ExtractFromRaw(msg);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * msg.size()));
}
BENCHMARK(BM_ExtractNestedHTML)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
