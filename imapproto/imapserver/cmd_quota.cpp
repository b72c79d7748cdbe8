// GETQUOTA, GETQUOTAROOT and SETQUOTA. Roots and resource names mean nothing to the engine;
// units are the backend's.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

namespace {

// A root "u1" holding STORAGE at usage 10 and limit 512 becomes * QUOTA "u1" (STORAGE 10 512).
// Usage comes before limit, and swapping them would still give a well-formed line.
Error writeQuota(Conn& conn, const QuotaData& data) {
  ResponseEncoder re(conn);
  re->Atom("*").SP().Atom("QUOTA").SP().String(data.Root).SP();
  auto list = re->BeginList();
  for (const auto& [name, r] : data.Resources) {
    list.Item().Atom(name).SP().Number64(r.Usage).SP().Number64(r.Limit);
  }
  list.End();
  return re->CRLF();
}

}  // namespace

Error Conn::handleGetQuota(Command& cmd) {
  auto& dec = cmd.dec;
  std::string root;
  if (!dec.ExpectSP() || !dec.ExpectAString(&root) || !dec.ExpectCRLF()) return dec.Err();
  // The line is read to its end before admit(), so a malformed command is answered as a syntax
  // error whatever the connection's state.
  if (Error e = admit(cmd)) return e;
  auto data = ext_.quota->GetQuota(root);
  if (!data) return data.error();
  return writeQuota(*this, *data);
}

Error Conn::handleGetQuotaRoot(Command& cmd) {
  auto& dec = cmd.dec;
  std::string mailbox;
  if (!dec.ExpectSP() || !dec.ExpectMailbox(&mailbox) || !dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;
  auto data = ext_.quota->GetQuotaRoot(mailbox);
  if (!data) return data.error();
  const auto& [roots, quotas] = *data;
  {
    // The block ends this encoder before writeQuota() builds its own on the same connection.
    ResponseEncoder re(*this);
    re->Atom("*").SP().Atom("QUOTAROOT").SP().Mailbox(mailbox);
    // With no roots the line still goes out, ending after the mailbox name.
    for (const auto& root : roots) re->SP().String(root);
    if (Error e = re->CRLF()) return e;
  }
  for (const auto& q : quotas) {
    if (Error e = writeQuota(*this, q)) return e;
  }
  return Error();
}

Error Conn::handleSetQuota(Command& cmd) {
  auto& dec = cmd.dec;
  std::string root;
  if (!dec.ExpectSP() || !dec.ExpectAString(&root) || !dec.ExpectSP()) return dec.Err();
  std::map<imapproto::QuotaResourceType, int64_t> limits;
  Error err = dec.ExpectList([&]() -> Error {
    std::string name;
    int64_t limit = 0;
    if (!dec.ExpectAtom(&name) || !dec.ExpectSP() || !dec.ExpectNumber64(&limit)) {
      return dec.Err();
    }
    // Names are folded to upper case before they become keys, so (storage 10 STORAGE 20) leaves
    // one entry, 20: the last value wins.
    limits[asciiUpper(std::move(name))] = limit;
    return Error();
  });
  if (err) return err;
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;
  // The backend is not touched until the whole line has parsed and been admitted. If it refuses
  // the change, no QUOTA line is written.
  if (Error e = ext_.set_quota->SetQuota(root, limits)) return e;
  // The answer is the quota as it now stands.
  auto data = ext_.set_quota->GetQuota(root);
  if (!data) return data.error();
  return writeQuota(*this, *data);
}

}  // namespace tavro::imapserver
