// Throughput of the command decoder (a mix of commands, some with literals) and of the
// response encoder (FETCH responses carrying large literals).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "imapproto/internal/imapwire/decoder.h"
#include "imapproto/internal/imapwire/encoder.h"
#include "imapproto/internal/imapwire/memstream.h"

namespace tavro::imapwire {
namespace {

// Builds nine commands, tagged a001 to a009, and repeats them 50 times, so one pass over the
// result decodes 450 commands.
std::string commandMix() {
  std::string message(2000, 'm');
  // Each replace swaps two bytes for two, so the length stays 2000. The breaks fall at 76, 154 and
  // so on up to 1948, giving lines of 76 characters plus CRLF.
  for (size_t i = 76; i < message.size(); i += 78) message.replace(i, 2, "\r\n");
  // The number in braces must equal the byte count after its CRLF, as with {12} and
  // "s3cret-words". A wrong count would make the decoder take command text as literal data, or the
  // reverse.
  std::string one =
      "a001 LOGIN {5}\r\nalice {12}\r\ns3cret-words\r\n"
      "a002 SELECT \"INBOX\"\r\n"
      "a003 UID FETCH 1:100,200:300 (FLAGS UID RFC822.SIZE ENVELOPE INTERNALDATE)\r\n"
      "a004 UID STORE 1:5,9 +FLAGS.SILENT (\\Seen $Junk)\r\n"
      "a005 SEARCH SINCE 1-Feb-2024 SUBJECT \"hello world\" FROM {19}\r\nsomeone@example.org\r\n"
      "a006 LIST \"\" \"Archive/&ZeVnLIqe-/*\"\r\n"
      "a007 APPEND Sent (\\Seen) \"17-Jul-1996 02:44:25 -0700\" {" +
      std::to_string(message.size()) + "}\r\n" + message +
      "\r\n"
      "a008 ID (\"name\" \"bench\" \"version\" \"1.0\")\r\n"
      "a009 NOOP\r\n";
  std::string mix;
  for (int i = 0; i < 50; ++i) mix += one;
  return mix;
}

// One argument: a list of arguments, a flag, or any other value.
bool readValue(Decoder& dec) {
  // Nested lists recurse through the callback, which passes on the decoder's error when an element
  // fails. With no list and no error, control falls through to the other forms.
  auto [is_list, err] = dec.List([&dec] { return readValue(dec) ? Error() : dec.Err(); });
  if (is_list || !err.ok()) return err.ok();
  // The backslash is not an atom character, so it is consumed first: \Seen is read as the special
  // and then the atom "Seen".
  if (dec.Special('\\')) {
    std::string flag;
    return dec.ExpectAtom(&flag);
  }
  return dec.DiscardValue();
}

// Reads one command generically: tag, name, then values up to the line end.
bool readCommand(Decoder& dec) {
  std::string tag, name;
  if (!dec.ExpectAtom(&tag) || !dec.ExpectSP() || !dec.ExpectAtom(&name)) return false;
  // A space announces each further value. NOOP has none and goes straight to the line end, while
  // in "UID FETCH 1:100,200:300" the name is UID and FETCH is the first value.
  while (dec.SP()) {
    if (!readValue(dec)) return false;
  }
  return dec.ExpectCRLF();
}

void BM_DecodeCommands(benchmark::State& state) {
  MemStream stream(commandMix());
  BufReader reader(&stream);
  size_t total = commandMix().size();
  for (auto _ : state) {
    stream.Rewind();
    // The reader is reset along with the stream, so that no buffer state from the previous pass
    // carries over.
    reader.Reset(&stream);
    while (true) {
      // Each command gets a new decoder, but the reader is shared because it may already hold
      // bytes of the next command.
      Decoder dec(&reader, ConnSide::kServer);
      dec.MaxSize = 51200;
      dec.CheckBufferedLiteralFunc = [](int64_t size, bool) {
        // The largest literal in the mix is the 2000-byte message, which passes this limit.
        return size > 4096 ? Error::New("too big") : Error();
      };
      if (dec.AtEOF()) break;
      if (!readCommand(dec)) {
        state.SkipWithError(dec.Err().Message().c_str());
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_DecodeCommands);

// A sink that copies every write once, as a socket write into the kernel would.
class CountingStream : public MemStream {
 public:
  Error Write(std::string_view data) override {
    // The buffer only grows, so repeated writes of similar size cost a copy and no allocation.
    if (scratch_.size() < data.size()) scratch_.resize(data.size());
    std::memcpy(scratch_.data(), data.data(), data.size());
    // Keeps the compiler from dropping a copy whose result is never read.
    benchmark::DoNotOptimize(scratch_.data());
    bytes_ += data.size();
    return Error();
  }
  size_t bytes_ = 0;

 private:
  std::string scratch_;
};

void BM_EncodeFetch(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  CountingStream sink;
  BufWriter writer(&sink);
  for (auto _ : state) {
    for (uint32_t seq = 1; seq <= 16; ++seq) {
      Encoder enc(&writer, ConnSide::kServer);
      enc.Atom("*").SP().Number(seq).SP().Atom("FETCH").SP().Special('(');
      enc.Atom("UID").SP().UID(1000 + seq).SP().Atom("FLAGS").SP();
      enc.List(2, [&](size_t i) { enc.Flag(i == 0 ? "\\Seen" : "$Junk"); });
      enc.SP().Atom("RFC822.SIZE").SP().Number(static_cast<uint32_t>(body.size()));
      enc.SP().Atom("INTERNALDATE").SP().Quoted("17-Jul-1996 02:44:25 -0700");
      enc.SP().Atom("BODY[]").SP();
      // The size is announced before the data, so exactly that many bytes must be written, and the
      // literal closed, before the encoder continues.
      auto lit = enc.Literal(static_cast<int64_t>(body.size()));
      if (!lit->Write(body).ok() || !lit->Close().ok()) {
        state.SkipWithError("literal failed");
        return;
      }
      enc.Special(')');
      if (!enc.CRLF().ok()) {
        state.SkipWithError("write failed");
        return;
      }
    }
  }
  // Counts what reached the sink, protocol text as well as bodies.
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes_));
}
// With the 1 MiB body, the 16 responses of one iteration carry 16 MiB of literal data.
BENCHMARK(BM_EncodeFetch)->Arg(4096)->Arg(65536)->Arg(1 << 20);

// Short responses with quoted strings, where per-token costs dominate.
void BM_EncodeListLines(benchmark::State& state) {
  CountingStream sink;
  BufWriter writer(&sink);
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      Encoder enc(&writer, ConnSide::kServer);
      enc.Atom("*").SP().Atom("LIST").SP();
      enc.List(1, [&](size_t) { enc.MailboxAttr("\\HasNoChildren"); });
      // The name contains a non-ASCII letter and "&", both of which need escaping in modified
      // UTF-7.
      enc.SP().Quoted("/").SP().Mailbox("Archive/2024/Caf\xc3\xa9 & Bar");
      if (!enc.CRLF().ok()) {
        state.SkipWithError("write failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes_));
}
BENCHMARK(BM_EncodeListLines);

}  // namespace
}  // namespace tavro::imapwire

BENCHMARK_MAIN();
