// FETCH response writing: the response frame, each item's wire form, envelopes, body
// structures and the section literals.
#include "imapproto/imapserver/fetch_writer.h"

#include <fmt/format.h>

#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/expunge_writer.h"
#include "imapproto/imapserver/server.h"

namespace tavro::imapserver {

using imapwire::Encoder;

namespace {

// Turns message data into the text of one FETCH response and streams section bytes to the
// connection. CreateMessage yields a writer whose constructor emits the opening up to the
// parenthesis. Each item operation then calls item() for the separator and passes the shared
// encoder to the free functions here, which recurse for nested body structures. A section
// operation returns a sink that registers itself in the writer's open_ and must be finished before
// the next item. Close ends a sink still open, writes the closing parenthesis and line end, and
// releases the encoder.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The sign is taken before dividing, so hours and minutes come from the magnitude: -19800 seconds
// gives 330 minutes and "-0530". Seconds below a full minute are dropped.
std::string zoneText(int32_t offset_seconds) {
  char sign = offset_seconds < 0 ? '-' : '+';
  int32_t m = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  return fmt::format("{}{:02}{:02}", sign, m / 60, m % 60);
}

// " 5-Mar-2024 09:04:05 +0100"
std::string internalDateText(const imapproto::Time& t) {
  auto c = t.ToCivil();
  // The day is padded with a space, not a zero, to keep two columns. Months count from 1, hence
  // the index shift.
  return fmt::format("{:>2}-{}-{:04} {:02}:{:02}:{:02} {}", c.day, kMonths[c.month - 1], c.year,
                     c.hour, c.minute, c.second, zoneText(t.ZoneOffset()));
}

// "Tue, 05 Mar 2024 09:04:05 +0100"
std::string envelopeDateText(const imapproto::Time& t) {
  // The weekday is derived from the local day count, which is negative before 1970. C++ keeps the
  // sign in %, so 7 is added before the final modulo: day -1 gives (-1 + 7 + 4) % 7 = 3, a
  // Wednesday.
  auto c = t.ToCivil();
  // 1970-01-01 was a Thursday (4 counting from Sunday).
  int64_t wd = (t.LocalDays() % 7 + 7 + 4) % 7;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kWeekdays[wd], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second,
                     zoneText(t.ZoneOffset()));
}

bool needsEncoding(std::string_view s) {
  for (unsigned char c : s) {
    // CR, LF and DEL count as needing encoding too, so a line break in a header value leaves as
    // =0D or =0A instead of raw.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return true;
  }
  return false;
}

// The text as encoded words of the Q encoding in utf-8 when it holds anything but tabs and
// printable ASCII, else unchanged. Words stay within 75 characters and never split a UTF-8
// sequence.
std::string encodeHeaderText(std::string_view s) {
  if (!needsEncoding(s)) return std::string(s);
  constexpr std::string_view kPrefix = "=?utf-8?q?";
  // The room for encoded text in one word: 75 less the 10 characters of the prefix and the 2 of
  // the closing "?=", so 63.
  constexpr size_t kMaxWord = 75 - kPrefix.size() - 2;
  std::string out, word;
  // Ends the current word and starts a new one. Readers discard the space between adjacent encoded
  // words, so a space that belongs to the text has to be carried inside a word as '_'.
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out += kPrefix;
    out += word;
    out += "?=";
    word.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    // One character: a lead byte and its continuation bytes.
    size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    // The whole character is encoded before it is placed, so its bytes stay in one word: C3 A9
    // becomes "=C3=A9".
    std::string enc;
    for (size_t k = i; k < j; ++k) {
      unsigned char c = s[k];
      // Since '_' means a space in Q encoding, a real underscore goes through the hex branch as
      // =5F. '=' and '?' go there too, as they would otherwise read as markup.
      if (c == ' ') {
        enc += '_';
      } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
        enc += static_cast<char>(c);
      } else {
        enc += fmt::format("={:02X}", c);
      }
    }
    // With 60 characters in the word and a three-byte character taking 9, 69 exceeds 63 and the
    // word is flushed first. The emptiness test keeps an empty word from being written.
    if (!word.empty() && word.size() + enc.size() > kMaxWord) flush();
    word += enc;
    i = j;
  }
  // The last word is never empty here: text that reaches the loop has at least one byte, and each
  // round appends after any flush.
  flush();
  return out;
}

// Empty and absent look the same on the wire: both are NIL.
void writeNString(Encoder& enc, std::string_view s) {
  if (s.empty()) {
    enc.NIL();
  } else {
    enc.String(s);
  }
}

// An empty list is NIL, not "()". Addresses follow each other without a space, as the envelope
// grammar wants, and only the display name goes through header encoding.
void writeAddressList(Encoder& enc, const std::vector<imapproto::Address>& list) {
  if (list.empty()) {
    enc.NIL();
    return;
  }
  enc.Special('(');
  for (const auto& a : list) {
    enc.Special('(');
    writeNString(enc, encodeHeaderText(a.Name));
    enc.SP();
    writeNString(enc, a.Adl);
    enc.SP();
    writeNString(enc, a.Mailbox);
    enc.SP();
    writeNString(enc, a.Host);
    enc.Special(')');
  }
  enc.Special(')');
}

void writeEnvelope(Encoder& enc, const imapproto::Envelope* envelope) {
  // A null envelope shares the path of a real one: every field of the empty record is written as
  // NIL, which keeps the ten positions clients count on.
  static const imapproto::Envelope kEmpty;
  const imapproto::Envelope& e = envelope != nullptr ? *envelope : kEmpty;
  enc.Special('(');
  if (e.Date.IsZero()) {
    enc.NIL();
  } else {
    enc.String(envelopeDateText(e.Date));
  }
  enc.SP();
  writeNString(enc, encodeHeaderText(e.Subject));
  // The record cannot tell an absent Sender or Reply-To from an empty one: both stand for a
  // message without such a header, which takes the From list.
  const auto& sender = e.Sender.empty() ? e.From : e.Sender;
  const auto& reply_to = e.ReplyTo.empty() ? e.From : e.ReplyTo;
  // Clients identify these lists by position alone, so the order From, Sender, Reply-To, To, Cc,
  // Bcc is fixed.
  for (const auto* list : {&e.From, &sender, &reply_to, &e.To, &e.Cc, &e.Bcc}) {
    enc.SP();
    writeAddressList(enc, *list);
  }
  enc.SP();
  if (e.InReplyTo.empty()) {
    enc.NIL();
  } else {
    // The stored ids have the angle brackets added here: "a" and "b" become the single string "<a>
    // <b>".
    std::string ids = "<";
    for (size_t i = 0; i < e.InReplyTo.size(); ++i) {
      if (i > 0) ids += "> <";
      ids += e.InReplyTo[i];
    }
    enc.String(ids + ">");
  }
  enc.SP();
  if (e.MessageID.empty()) {
    enc.NIL();
  } else {
    enc.String("<" + e.MessageID + ">");
  }
  enc.Special(')');
}

// Part {1, 2, 3} gives "1.2.3". An empty part writes nothing and stands for the whole message.
void writeSectionPart(Encoder& enc, const std::vector<int>& part) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (i > 0) enc.Special('.');
    enc.Number(static_cast<uint32_t>(part[i]));
  }
}

void writeStringList(Encoder& enc, const std::vector<std::string>& list) {
  enc.List(list.size(), [&](size_t i) { enc.String(list[i]); });
}

// Part {1, 2} with specifier HEADER and field Subject gives a name starting
// BODY[1.2.HEADER.FIELDS. The dot after the part appears only when both sides of it exist. For a
// partial fetch the offset alone is echoed, not the length asked for.
void writeItemBodySection(Encoder& enc, const imapproto::FetchItemBodySection& s) {
  enc.Atom("BODY").Special('[');
  writeSectionPart(enc, s.Part);
  if (!s.Part.empty() && !s.Specifier.empty()) enc.Special('.');
  enc.Atom(s.Specifier);
  if (!s.Specifier.empty() && !s.HeaderFields.empty()) {
    enc.Atom(".FIELDS").SP();
    writeStringList(enc, s.HeaderFields);
  } else if (!s.HeaderFieldsNot.empty()) {
    enc.Atom(".FIELDS.NOT").SP();
    writeStringList(enc, s.HeaderFieldsNot);
  }
  enc.Special(']');
  // The offset in full: a partial fetch deep into a large message must name its real start.
  if (s.Partial) enc.Special('<').Number64(s.Partial->Offset).Special('>');
}

// Names and values alternate in one flat list, without inner parentheses per pair. No parameters
// at all is NIL, not an empty list.
void writeBodyFldParam(Encoder& enc, const imapproto::BodyParams& params) {
  if (params.empty()) {
    enc.NIL();
    return;
  }
  enc.Special('(');
  bool first = true;
  for (const auto& [name, value] : params) {  // std::map: ascending byte order
    if (!first) enc.SP();
    first = false;
    enc.String(name).SP().String(value);
  }
  enc.Special(')');
}

// Two levels can be NIL: the whole field when there is no disposition, or just the second element
// when a disposition such as "attachment" has no parameters.
void writeBodyFldDsp(Encoder& enc, const std::optional<imapproto::BodyStructureDisposition>& d) {
  if (!d) {
    enc.NIL();
    return;
  }
  enc.Special('(').String(d->Value).SP();
  writeBodyFldParam(enc, d->Params);
  enc.Special(')');
}

// A single language is still written as a list.
void writeBodyFldLang(Encoder& enc, const std::vector<std::string>& langs) {
  if (langs.empty()) {
    enc.NIL();
  } else {
    writeStringList(enc, langs);
  }
}

// Declared ahead because multiparts and embedded messages call back into it for their nested
// structures.
void writeBodyStructure(Encoder& enc, const imapproto::BodyStructure& bs, bool extended);

void writeBodyType1part(Encoder& enc, const imapproto::BodyStructureSinglePart& p, bool extended) {
  enc.String(p.Type).SP().String(p.Subtype).SP();
  writeBodyFldParam(enc, p.Params);
  enc.SP();
  writeNString(enc, p.ID);
  enc.SP();
  writeNString(enc, p.Description);
  // A missing encoding is reported as "7bit", the MIME default, so this position is never NIL.
  enc.SP().String(p.Encoding.empty() ? "7bit" : asciiLower(p.Encoding)).SP().Number(p.Size);
  // An embedded message adds its envelope, its own structure and a line count; a text part adds
  // only the line count. Other parts go straight from the size to the extension fields.
  if (p.MessageRFC822) {
    enc.SP();
    writeEnvelope(enc, p.MessageRFC822->Envelope ? &*p.MessageRFC822->Envelope : nullptr);
    enc.SP();
    // A missing envelope can be written as empty, but there is no such substitute for the nested
    // structure, so its absence is a fault.
    if (!p.MessageRFC822->BodyStructure) {
      throw FaultError(Error::New("imapserver: message/rfc822 part without a body structure"));
    }
    writeBodyStructure(enc, *p.MessageRFC822->BodyStructure, extended);
    enc.SP().Number64(p.MessageRFC822->NumLines);
  } else if (p.Text) {
    enc.SP().Number64(p.Text->NumLines);
  }
  // The BODY form ends here. The extended form always adds four more fields, and a part without
  // extension data gets NIL in each through the empty record.
  if (!extended) return;
  static const imapproto::BodyStructureSinglePartExt kNoExt;
  const auto& ext = p.Extended ? *p.Extended : kNoExt;
  enc.SP();
  writeNString(enc, ext.MD5);
  enc.SP();
  writeBodyFldDsp(enc, ext.Disposition);
  enc.SP();
  writeBodyFldLang(enc, ext.Language);
  enc.SP();
  writeNString(enc, ext.Location);
}

void writeBodyTypeMpart(Encoder& enc, const imapproto::BodyStructureMultiPart& m, bool extended) {
  // A multipart is recognised on the wire by starting with its children, so one without any cannot
  // be expressed.
  if (m.Children.empty()) {
    throw FaultError(Error::New("imapserver: multipart body structure without children"));
  }
  // Children are written side by side with no space between them; the subtype comes after the last
  // one.
  for (const auto& child : m.Children) {
    if (!child) throw FaultError(Error::New("imapserver: null body structure part"));
    writeBodyStructure(enc, *child, extended);
  }
  enc.SP().String(m.Subtype);
  if (!extended) return;
  static const imapproto::BodyStructureMultiPartExt kNoExt;
  const auto& ext = m.Extended ? *m.Extended : kNoExt;
  // The parameters of a multipart, such as its boundary, appear only in the extended form, whereas
  // a single part gives its parameters in both.
  enc.SP();
  writeBodyFldParam(enc, ext.Params);
  enc.SP();
  writeBodyFldDsp(enc, ext.Disposition);
  enc.SP();
  writeBodyFldLang(enc, ext.Language);
  enc.SP();
  writeNString(enc, ext.Location);
}

void writeBodyStructure(Encoder& enc, const imapproto::BodyStructure& bs, bool extended) {
  enc.Special('(');
  if (auto* m = dynamic_cast<const imapproto::BodyStructureMultiPart*>(&bs)) {
    writeBodyTypeMpart(enc, *m, extended);
  } else {
    // The reference cast throws std::bad_cast for an object that is neither kind.
    writeBodyType1part(enc, dynamic_cast<const imapproto::BodyStructureSinglePart&>(bs), extended);
  }
  enc.Special(')');
}

// Looks at the top level only; nested parts without extension data are accepted and written with
// NIL fields.
bool hasExtension(const imapproto::BodyStructure& bs) {
  if (auto* m = dynamic_cast<const imapproto::BodyStructureMultiPart*>(&bs)) {
    return m->Extended.has_value();
  }
  return dynamic_cast<const imapproto::BodyStructureSinglePart&>(bs).Extended.has_value();
}

}  // namespace

// The sink of one section literal. Bytes still owed when it is closed or dropped leave the
// client in the middle of a literal that can never be completed: the connection is shut down.
class FetchResponseWriter::Literal final : public FetchLiteralWriter {
 public:
  Literal(FetchResponseWriter* owner, std::unique_ptr<imapwire::LiteralWriter> w, int64_t size)
      : owner_(owner), w_(std::move(w)), remaining_(size) {
    // open_ holds one pointer, so only one sink may be open per response.
    owner_->open_ = this;
  }
  ~Literal() override {
    // A null w_ means closed. A sink that outlives its response writer was closed by it, so this
    // test also keeps the destructor from touching a dead owner.
    if (w_) (void)Close();
  }
  Error Write(std::string_view data) override {
    if (!w_) return Error::New("imapserver: literal already closed");
    Error e = w_->Write(data);
    // Only successful writes reduce the debt. After a failed write its bytes still count as owed,
    // and Close shuts the connection down.
    if (!e) remaining_ -= static_cast<int64_t>(data.size());
    return e;
  }
  Error Close() override {
    if (!w_) return Error::New("imapserver: literal already closed");
    Error e = w_->Close();
    // Cleared before anything else so that a later Close or the destructor finds the sink closed,
    // and the owner no longer points at it.
    w_.reset();
    owner_->open_ = nullptr;
    Conn& conn_ = owner_->conn_;
    // With 100 bytes announced and 60 written, 40 are owed and the stream is shut down. The error
    // returned is still the one from closing the literal.
    if (remaining_ > 0) {
      conn_.server().logger().Printf(fmt::format(
          "closing connection: FETCH literal cut short with {} bytes owed", remaining_));
      if (net::Stream* s = conn_.NetConn()) s->Shutdown();
    }
    return e;
  }

 private:
  FetchResponseWriter* owner_;  // outlives the open literal: its Close closes the literal
  std::unique_ptr<imapwire::LiteralWriter> w_;
  // Bytes announced but not yet written successfully.
  int64_t remaining_;
};

// options is kept by reference. CreateMessage passes the FetchWriter's own member, so the
// FetchWriter must outlive the writers it creates.
FetchResponseWriter::FetchResponseWriter(Conn& conn, const FetchWriterOptions& options,
                                         uint32_t seq_num)
    : conn_(conn), options_(options), re_(std::make_unique<ResponseEncoder>(conn)) {
  (*re_)->Atom("*").SP().Number(seq_num).SP().Atom("FETCH").SP().Special('(');
}

// Covers an exit without Close, for example by exception. The error has no one to go to here; call
// Close to learn it.
FetchResponseWriter::~FetchResponseWriter() {
  if (re_) (void)Close();
}

// Must run exactly once per item, before its name, or the separators go wrong.
void FetchResponseWriter::item() {
  if (has_item_) (*re_)->SP();
  has_item_ = true;
}

void FetchResponseWriter::WriteUID(imapproto::UID uid) {
  item();
  (*re_)->Atom("UID").SP().UID(uid);
}

void FetchResponseWriter::WriteFlags(const std::vector<imapproto::Flag>& flags) {
  item();
  Encoder& enc = re_->enc();
  enc.Atom("FLAGS").SP().List(flags.size(), [&](size_t i) { enc.Flag(flags[i]); });
}

void FetchResponseWriter::WriteRFC822Size(int64_t size) {
  item();
  (*re_)->Atom("RFC822.SIZE").SP().Number64(size);
}

void FetchResponseWriter::WriteInternalDate(const imapproto::Time& t) {
  // The date is written as a quoted string in every case, as its grammar allows no other string
  // form.
  item();
  (*re_)->Atom("INTERNALDATE").SP().Quoted(internalDateText(t));
}

std::unique_ptr<FetchLiteralWriter> FetchResponseWriter::literal(int64_t size) {
  (*re_)->SP();
  // The size is used twice: the encoder announces it to the client and the sink counts down from
  // it.
  return std::make_unique<Literal>(this, re_->Literal(size), size);
}

std::unique_ptr<FetchLiteralWriter> FetchResponseWriter::WriteBodySection(
    const imapproto::FetchItemBodySection& section, int64_t size) {
  writeBodySectionName(section);
  return literal(size);
}

void FetchResponseWriter::WriteBodySectionNIL(const imapproto::FetchItemBodySection& section) {
  writeBodySectionName(section);
  (*re_)->SP().NIL();
}

void FetchResponseWriter::writeBodySectionName(const imapproto::FetchItemBodySection& section) {
  item();
  // The first call creates the marks as unused; later calls find the size unchanged and keep them.
  // They belong to this writer, so each message starts afresh.
  obsolete_used_.resize(options_.obsolete.size());
  size_t i = 0;
  // Stops at the first unused equal entry, or at the end if there is none. With one RFC822 entry
  // and two sections equal to it, the first written is named RFC822 and the second gets its
  // BODY[...] name.
  while (i < options_.obsolete.size() &&
         (obsolete_used_[i] || !(options_.obsolete[i].first == section))) {
    ++i;
  }
  if (i < options_.obsolete.size()) {
    obsolete_used_[i] = true;
    (*re_)->Atom(options_.obsolete[i].second);
  } else {
    writeItemBodySection(re_->enc(), section);
  }
}

std::unique_ptr<FetchLiteralWriter> FetchResponseWriter::WriteBinarySection(
    const imapproto::FetchItemBinarySection& section, int64_t size) {
  writeBinarySectionName(section.Part);
  // The tilde marks a binary literal and must stand directly before the announced size, which is
  // why literal() is not used here.
  re_->enc().SP().Special('~');
  return std::make_unique<Literal>(this, re_->Literal(size), size);
}

void FetchResponseWriter::WriteBinarySectionNIL(const imapproto::FetchItemBinarySection& section) {
  writeBinarySectionName(section.Part);
  (*re_)->SP().NIL();
}

void FetchResponseWriter::writeBinarySectionName(const std::vector<int>& part) {
  item();
  Encoder& enc = re_->enc();
  enc.Atom("BINARY").Special('[');
  writeSectionPart(enc, part);
  enc.Special(']');
}

void FetchResponseWriter::WriteBinarySectionSize(
    const imapproto::FetchItemBinarySectionSize& section, uint32_t size) {
  item();
  Encoder& enc = re_->enc();
  enc.Atom("BINARY.SIZE").Special('[');
  writeSectionPart(enc, section.Part);
  enc.Special(']').SP().Number(size);
}

void FetchResponseWriter::WriteEnvelope(const imapproto::Envelope* envelope) {
  item();
  (*re_)->Atom("ENVELOPE").SP();
  writeEnvelope(re_->enc(), envelope);
}

void FetchResponseWriter::WriteModSeq(uint64_t mod_seq) {
  item();
  (*re_)->Atom("MODSEQ").SP().Special('(').ModSeq(mod_seq).Special(')');
}

void FetchResponseWriter::WriteBodyStructure(const imapproto::BodyStructure& bs) {
  const auto& forms = options_.body_structure;
  // Checked before either form is written, so this fault leaves no half-written item behind.
  if (forms.extended && !hasExtension(bs)) {
    throw FaultError(
        Error::New("imapserver: client requested extended body structure but a non-extended one is "
                   "written back"));
  }
  // When both forms were asked for, each is an item of its own with its own separator. When
  // neither was, nothing is written.
  if (forms.non_extended) {
    item();
    (*re_)->Atom("BODY").SP();
    writeBodyStructure(re_->enc(), bs, false);
  }
  if (forms.extended) {
    item();
    (*re_)->Atom("BODYSTRUCTURE").SP();
    writeBodyStructure(re_->enc(), bs, true);
  }
}

void FetchResponseWriter::WriteEmailID(std::string_view id) {
  item();
  (*re_)->Atom("EMAILID").SP().Special('(').Atom(id).Special(')');
}

void FetchResponseWriter::WriteThreadID(std::string_view id) {
  item();
  (*re_)->Atom("THREADID").SP();
  // An absent thread id is a bare NIL, without the parentheses that surround a real one.
  if (id.empty()) {
    (*re_)->NIL();
  } else {
    (*re_)->Special('(').Atom(id).Special(')');
  }
}

Error FetchResponseWriter::Close() {
  if (!re_) return Error::New("imapserver: FetchResponseWriter already closed");
  // This has to come before the closing parenthesis, which the client would otherwise take as part
  // of the literal.
  if (open_ != nullptr) (void)open_->Close();  // bytes owed: the connection goes down
  (*re_)->Special(')');
  Error e = (*re_)->CRLF();
  // A response broken off by an encoding error (a flag the wire cannot carry) is dropped
  // from the output buffer, so that the tagged reply starts a line of its own.
  if (e) re_->DropUnsent();
  // Released last, since the drop above still needs it. A null re_ also marks the writer as closed
  // for Close and the destructor.
  re_.reset();
  return e;
}

std::unique_ptr<FetchResponseWriter> FetchWriter::CreateMessage(uint32_t seq_num) {
  return std::make_unique<FetchResponseWriter>(conn_, options_, seq_num);
}

Error FetchWriter::WriteMailboxFlags(const std::vector<imapproto::Flag>& flags) {
  return UpdateWriter(&conn_, false).WriteMailboxFlags(flags);
}

Error FetchWriter::WriteVanishedEarlier(const imapproto::UIDSet& uids) {
  // The true selects the EARLIER form, for messages removed before this command.
  return ExpungeWriter(&conn_).WriteVanished(uids, true);
}

}  // namespace tavro::imapserver
