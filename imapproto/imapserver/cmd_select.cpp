// SELECT, EXAMINE, CLOSE and UNSELECT.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/expunge_writer.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::ConnState;
using imapproto::StatusResponseType;

namespace {

// The QRESYNC parameter's value: "(" uidvalidity SP modseq [SP known-uids [SP "(" seqs SP
// uids ")"]] ")".
bool readQResync(imapwire::Decoder& dec, imapproto::QResyncData* out) {
  if (!dec.ExpectSpecial('(') || !dec.ExpectNumber(&out->UIDValidity) || !dec.ExpectSP() ||
      !dec.ExpectModSeq(&out->ModSeq)) {
    return false;
  }
  if (dec.SP()) {
    if (!dec.ExpectUIDSet(&out->KnownUIDs)) return false;
    if (dec.SP()) {
      imapproto::QResyncSeqMatch match;
      if (!dec.ExpectSpecial('(') || !dec.ExpectUIDSet(&match.SeqNums) || !dec.ExpectSP() ||
          !dec.ExpectUIDSet(&match.UIDs) || !dec.ExpectSpecial(')')) {
        return false;
      }
      out->SeqMatch = std::move(match);
    }
  }
  return dec.ExpectSpecial(')');
}

// "* OK [<code>] <text>" for the selection's status lines; code writes the bracket's inside.
template <class CodeFunc>
void statusLine(imapwire::Encoder& enc, CodeFunc code, std::string_view text) {
  enc.Atom("*").SP().Atom("OK").SP().Special('[');
  code();
  (void)enc.Special(']').SP().Text(text).CRLF();  // the tagged line reports a failure
}

}  // namespace

void encodeFlagList(imapwire::Encoder& enc, const std::vector<imapproto::Flag>& flags) {
  enc.List(flags.size(), [&](size_t i) { enc.Flag(flags[i]); });
}

Error Conn::handleSelect(Command& cmd) {
  auto& dec = cmd.dec;
  const bool read_only = cmd.name == "EXAMINE";
  imapproto::SelectOptions options;
  options.ReadOnly = read_only;
  std::string mailbox;
  if (!dec.ExpectSP() || !dec.ExpectMailbox(&mailbox)) return dec.Err();
  if (dec.SP()) {
    const imapproto::CapSet enabled = EnabledCaps();
    Error err = dec.ExpectList([&]() -> Error {
      std::string name;
      if (!dec.ExpectAtom(&name)) return dec.Err();
      std::string upper = asciiUpper(name);
      if (upper == "QRESYNC" && enabled.Has(imapproto::kCapQResync)) {
        imapproto::QResyncData data;
        if (!dec.ExpectSP() || !readQResync(dec, &data)) {
          // A malformed UID set is the client's syntax error like any other.
          if (auto* bad = dec.Err().As<imapnum::BadNumSetError>()) {
            return Error::Make<imapwire::DecoderExpectError>(bad->Message());
          }
          return dec.Err();
        }
        options.QResync = std::move(data);
      } else if (upper == "CONDSTORE") {
        options.CondStore =
            server_->caps().Has(imapproto::kCapCondStore) || enabled.Has(imapproto::kCapIMAP4rev2);
      } else if (upper != "QRESYNC") {
        return clientBug(fmt::format("unknown SELECT parameter: {}", name));
      }
      // QRESYNC without its extension enabled: its value is not read, so the list reader
      // meets the value's "(" and answers with a syntax error.
      return Error();
    });
    if (err) return err;
  }
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;
  // SELECT tells the new mailbox's HIGHESTMODSEQ itself.
  if (options.CondStore) (void)useCondStore(false);

  if (state_ == ConnState::kSelected) {
    if (Error e = session_->Unselect()) return e;
    state_ = ConnState::kAuthenticated;
    read_only_ = false;
    if (Error e = writeStatusResp(
            "", Status{StatusResponseType::kOK, std::string(imapproto::kResponseCodeClosed),
                       "Previous mailbox is now closed"})) {
      return e;
    }
  }

  auto data = session_->Select(mailbox, options);
  if (!data) return data.error();

  const imapproto::CapSet& caps = server_->caps();
  ResponseEncoder re(*this);
  auto& enc = re.enc();
  // The encoder keeps its first failure and skips every later write; the tagged line's
  // write reports it, so the lines' own results are not looked at one by one.
  (void)enc.Atom("*").SP().Number(data->NumMessages).SP().Atom("EXISTS").CRLF();
  if (!EnabledCaps().Has(imapproto::kCapIMAP4rev2) && caps.Has(imapproto::kCapIMAP4rev1)) {
    (void)enc.Atom("*").SP().Number(data->NumRecent).SP().Atom("RECENT").CRLF();
    if (data->FirstUnseenSeqNum != 0) {
      statusLine(
          enc, [&] { enc.Atom("UNSEEN").SP().Number(data->FirstUnseenSeqNum); },
          "First unseen message");
    }
  }
  statusLine(enc, [&] { enc.Atom("UIDVALIDITY").SP().Number(data->UIDValidity); }, "UIDs valid");
  statusLine(enc, [&] { enc.Atom("UIDNEXT").SP().UID(data->UIDNext); }, "Predicted next UID");
  enc.Atom("*").SP().Atom("FLAGS").SP();
  encodeFlagList(enc, data->Flags);
  (void)enc.CRLF();
  statusLine(
      enc,
      [&] {
        enc.Atom("PERMANENTFLAGS").SP();
        encodeFlagList(enc, data->PermanentFlags);
      },
      "Permanent flags");
  if (data->List) {
    encodeListLine(enc, *data->List);
    if (Error e = enc.CRLF()) return e;
  }
  if (caps.Has(imapproto::kCapCondStore)) {
    if (data->HighestModSeq > 0) {
      statusLine(
          enc, [&] { enc.Atom("HIGHESTMODSEQ").SP().ModSeq(data->HighestModSeq); },
          "Highest modification sequence");
    } else {
      statusLine(
          enc, [&] { enc.Atom("NOMODSEQ"); }, "Mailbox does not support modification sequences");
    }
  }
  // The QRESYNC lines come after FLAGS, so that the client knows every keyword a FETCH shows.
  if (!data->Vanished.empty()) {
    enc.Atom("*").SP().Atom("VANISHED").SP().Special('(').Atom("EARLIER").Special(')').SP();
    (void)enc.NumSet(data->Vanished).CRLF();
  }
  for (const auto& m : data->Modified) {
    enc.Atom("*").SP().Number(m.SeqNum).SP().Atom("FETCH").SP().Special('(');
    enc.Atom("UID").SP().UID(m.UID).SP().Atom("FLAGS").SP();
    encodeFlagList(enc, m.Flags);
    enc.SP().Atom("MODSEQ").SP().Special('(').ModSeq(m.ModSeq).Special(')').Special(')');
    if (Error e = enc.CRLF()) return e;
  }

  state_ = ConnState::kSelected;
  read_only_ = read_only;
  enc.Atom(cmd.tag).SP().Atom("OK").SP().Special('[');
  enc.Atom(read_only ? imapproto::kResponseCodeReadOnly : imapproto::kResponseCodeReadWrite);
  enc.Special(']').SP().Text(read_only ? "EXAMINE completed" : "SELECT completed");
  return enc.CRLF();
}

Error Conn::handleUnselect(Command& cmd) {
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  if (Error e = admit(cmd)) return e;
  // CLOSE removes the messages flagged deleted, silently; a read-only selection keeps them.
  if (cmd.name == "CLOSE" && !read_only_) {
    ExpungeWriter silent(nullptr);
    if (Error e = session_->Expunge(silent, nullptr)) return e;
  }
  if (Error e = session_->Unselect()) return e;
  state_ = ConnState::kAuthenticated;
  read_only_ = false;
  return Error();
}

}  // namespace tavro::imapserver
