// STORE and UID STORE: the backend changes the flags and writes the FETCH responses.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/fetch_writer.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/internal/canonical.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

namespace {

// Appends in the order read and keeps repeats; both the parenthesised and the bare flag forms go
// through it.
Error readFlag(imapwire::Decoder& dec, std::vector<imapproto::Flag>& out) {
  auto flag = imapproto::internal::ExpectFlag(dec);
  if (!flag) return flag.error();
  out.push_back(std::move(*flag));
  return Error();
}

}  // namespace

Error Conn::handleStore(Command& cmd) {
  auto& dec = cmd.dec;
  imapproto::NumSet numbers;
  auto wire_kind = cmd.kind == NumKind::kUID ? imapwire::NumKind::kUID : imapwire::NumKind::kSeq;
  if (!dec.ExpectSP() || !dec.ExpectNumSet(wire_kind, &numbers) || !dec.ExpectSP()) {
    return dec.Err();
  }
  imapproto::StoreOptions options;
  // The modifier group is optional: without an opening parenthesis, parsing goes on at the item
  // name.
  if (dec.Special('(')) {
    uint64_t since = 0;
    std::string modifier;
    if (!dec.ExpectAtom(&modifier)) return dec.Err();
    if (asciiUpper(modifier) != "UNCHANGEDSINCE") {
      return clientBug(fmt::format("unknown STORE modifier: {}", modifier));
    }
    if (!dec.ExpectSP() || !dec.ExpectModSeq(&since) || !dec.ExpectSpecial(')') ||
        !dec.ExpectSP()) {
      return dec.Err();
    }
    options.UnchangedSince = since;
  }
  std::string item;
  if (!dec.ExpectAtom(&item) || !dec.ExpectSP()) return dec.Err();

  imapproto::StoreFlags flags;
  auto [is_list, list_err] = dec.List([&] { return readFlag(dec, flags.Flags); });
  if (list_err) return list_err;
  if (!is_list) {
    // Without parentheses at least one flag is needed, and each following space demands another.
    do {
      if (Error e = readFlag(dec, flags.Flags)) return e;
    } while (dec.SP());
  }
  if (!dec.ExpectCRLF()) return dec.Err();

  // For example "+flags.silent" becomes "+FLAGS.SILENT", loses its last 7 characters and then the
  // sign, which leaves "FLAGS" with Silent set and Op at kAdd. Without a sign, Op keeps its
  // default.
  item = asciiUpper(std::move(item));
  if (item.ends_with(".SILENT")) {
    flags.Silent = true;
    item.resize(item.size() - 7);
  }
  if (item.starts_with('+')) {
    flags.Op = imapproto::StoreFlagsOp::kAdd;
    item.erase(0, 1);
  } else if (item.starts_with('-')) {
    flags.Op = imapproto::StoreFlagsOp::kDel;
    item.erase(0, 1);
  }
  if (item != "FLAGS") return clientBug("STORE can only change FLAGS");

  if (Error e = admit(cmd)) return e;
  // Comes after admit, so a refused command does not switch CONDSTORE on, and before Store, so the
  // highest modification sequence is told ahead of the FETCH responses.
  if (options.UnchangedSince) {
    if (Error e = useCondStore()) return e;
  }
  FetchWriter w(*this, FetchWriterOptions{});
  return session_->Store(w, numbers, flags, options);
}

}  // namespace tavro::imapserver
