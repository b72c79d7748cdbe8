// The writers through which a backend answers FETCH (and STORE): the engine alone knows the
// wire form of each item.
//
// A FetchWriter belongs to one command. For each message the backend calls CreateMessage,
// then the item operations in the order the items are to appear, then Close. A
// FetchResponseWriter holds the connection's response lock from CreateMessage to Close, so
// one message's response is one block: the backend must close every response writer on
// every way out, and open the next only after closing the previous one. A writer that is
// destroyed unclosed closes itself.
//
// Output errors do not stop the item operations; the first one is kept and Close gives it.
// Section literals are streamed straight to the connection: the sink takes exactly the
// announced byte count. A sink closed (or dropped) with bytes still owed shuts the network
// connection down, since the client would otherwise read the next response as message data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imapproto/imapproto.h"

namespace tavro::imapserver {

class Conn;
class ResponseEncoder;

// What the FETCH parser learnt beyond FetchOptions, read by the response writer.
struct FetchWriterOptions {
  struct BodyStructureForms {
    bool extended = false;      // BODYSTRUCTURE was asked
    bool non_extended = false;  // BODY without a section, or FULL, was asked
  } body_structure;
  // The body sections the client asked for under an obsolete item name ("RFC822",
  // "RFC822.PEEK", "RFC822.HEADER", "RFC822.TEXT"), with that name. A section handed to
  // WriteBodySection is named by the first entry equal to it by value that the message's
  // response has not used yet, so a backend may pass copies; a BODY section equal to an
  // obsolete one asks for the same bytes, whichever of the two names each gets.
  std::vector<std::pair<imapproto::FetchItemBodySection, std::string>> obsolete;
};

// The byte sink of one section literal.
class FetchLiteralWriter {
 public:
  virtual ~FetchLiteralWriter() = default;
  // More bytes than announced: nothing is written, "wrote too many bytes in literal".
  virtual Error Write(std::string_view data) = 0;
  // Fewer bytes than announced: "wrote too few bytes in literal (<n> remaining)", and the
  // connection is shut down.
  virtual Error Close() = 0;
};

class FetchResponseWriter {
 public:
  FetchResponseWriter(Conn& conn, const FetchWriterOptions& options, uint32_t seq_num);
  ~FetchResponseWriter();
  FetchResponseWriter(const FetchResponseWriter&) = delete;
  FetchResponseWriter& operator=(const FetchResponseWriter&) = delete;

  void WriteUID(imapproto::UID uid);
  void WriteFlags(const std::vector<imapproto::Flag>& flags);
  void WriteRFC822Size(int64_t size);
  void WriteInternalDate(const imapproto::Time& t);
  // The item name (the obsolete name when the client used one), then a literal of size bytes.
  std::unique_ptr<FetchLiteralWriter> WriteBodySection(
      const imapproto::FetchItemBodySection& section, int64_t size);
  // The item name, then NIL: a section the message does not have.
  void WriteBodySectionNIL(const imapproto::FetchItemBodySection& section);
  std::unique_ptr<FetchLiteralWriter> WriteBinarySection(
      const imapproto::FetchItemBinarySection& section, int64_t size);
  // The item name, then NIL: a part the message does not have.
  void WriteBinarySectionNIL(const imapproto::FetchItemBinarySection& section);
  void WriteBinarySectionSize(const imapproto::FetchItemBinarySectionSize& section, uint32_t size);
  // An absent envelope is written as an empty one.
  void WriteEnvelope(const imapproto::Envelope* envelope);
  void WriteModSeq(uint64_t mod_seq);
  // BODY and/or BODYSTRUCTURE, as the command asked. With BODYSTRUCTURE asked, a structure
  // without extension data at the top is a fault, and so is a multipart without children.
  void WriteBodyStructure(const imapproto::BodyStructure& bs);
  void WriteEmailID(std::string_view id);
  void WriteThreadID(std::string_view id);  // empty: NIL

  // Ends the response; gives the first write error. A second call gives
  // "imapserver: FetchResponseWriter already closed".
  Error Close();

 private:
  class Literal;
  void item();  // the separator before every item but the first
  std::unique_ptr<FetchLiteralWriter> literal(int64_t size);
  void writeBodySectionName(const imapproto::FetchItemBodySection& section);
  void writeBinarySectionName(const std::vector<int>& part);

  Conn& conn_;
  const FetchWriterOptions& options_;
  std::unique_ptr<ResponseEncoder> re_;  // null once closed
  Literal* open_ = nullptr;              // the section literal being written
  bool has_item_ = false;
  std::vector<bool> obsolete_used_;  // by entry of options_.obsolete
};

class FetchWriter {
 public:
  FetchWriter(Conn& conn, FetchWriterOptions options) : conn_(conn), options_(std::move(options)) {}
  FetchWriter(const FetchWriter&) = delete;
  FetchWriter& operator=(const FetchWriter&) = delete;

  // Writes "* <seq_num> FETCH (" and holds the response lock until the writer is closed.
  std::unique_ptr<FetchResponseWriter> CreateMessage(uint32_t seq_num);
  // Lines that go before the messages' responses, each a response block of its own: the
  // mailbox's flags ("* FLAGS (...)") when the command brought in a new keyword, and the
  // UIDs removed earlier ("* VANISHED (EARLIER) <uids>").
  Error WriteMailboxFlags(const std::vector<imapproto::Flag>& flags);
  Error WriteVanishedEarlier(const imapproto::UIDSet& uids);

 private:
  Conn& conn_;
  FetchWriterOptions options_;
};

}  // namespace tavro::imapserver
