// GETACL, SETACL, DELETEACL, LISTRIGHTS and MYRIGHTS. Identifiers and rights pass between
// the client and the backend unchanged; the engine gives them no meaning.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

namespace {

// The arguments of all five commands; id and rights stay empty for the commands that do not carry
// them.
struct ACLArgs {
  std::string mailbox;
  imapproto::RightsIdentifier id;
  std::string rights;
};

// " <mailbox>", then " <identifier>" when with_id, then " <rights>" when with_rights, CRLF.
Error readACLArgs(imapwire::Decoder& dec, bool with_id, bool with_rights, ACLArgs& out) {
  if (!dec.ExpectSP() || !dec.ExpectMailbox(&out.mailbox)) return dec.Err();
  if (with_id && (!dec.ExpectSP() || !dec.ExpectAString(&out.id))) return dec.Err();
  if (with_rights && (!dec.ExpectSP() || !dec.ExpectAString(&out.rights))) return dec.Err();
  if (!dec.ExpectCRLF()) return dec.Err();
  return Error();
}

Error writeGetACL(Conn& conn, const imapproto::GetACLData& data) {
  ResponseEncoder re(conn);
  re->Atom("*").SP().Atom("ACL").SP().Mailbox(data.Mailbox);
  // Identifier and rights follow the mailbox as flat pairs, so a mailbox without entries ends the
  // line after its name.
  for (const auto& e : data.ACL) re->SP().String(e.Identifier).SP().String(e.Rights.String());
  return re->CRLF();
}

Error writeListRights(Conn& conn, const imapproto::ListRightsData& data) {
  ResponseEncoder re(conn);
  re->Atom("*").SP().Atom("LISTRIGHTS").SP().Mailbox(data.Mailbox).SP().String(data.Identifier);
  // Written even when empty, because the client reads the first rights string as the required ones
  // and each later string as one optional group.
  re->SP().String(data.RequiredRights.String());
  for (const auto& group : data.OptionalRights) re->SP().String(group.String());
  return re->CRLF();
}

Error writeMyRights(Conn& conn, const imapproto::MyRightsData& data) {
  ResponseEncoder re(conn);
  re->Atom("*").SP().Atom("MYRIGHTS").SP().Mailbox(data.Mailbox).SP().String(data.Rights.String());
  return re->CRLF();
}

}  // namespace

// Serves all five commands, told apart by name. The full line is parsed and admitted before the
// backend is called, so a syntax error changes nothing. Commands that return data write an
// untagged line from it; SETACL and DELETEACL just pass on the backend's result.
Error Conn::handleACL(Command& cmd) {
  const std::string& name = cmd.name;
  const bool with_id = name == "SETACL" || name == "DELETEACL" || name == "LISTRIGHTS";
  ACLArgs args;
  if (Error e = readACLArgs(cmd.dec, with_id, name == "SETACL", args)) return e;
  if (Error e = admit(cmd)) return e;
  SessionACL& acl = *ext_.acl;
  if (name == "GETACL") {
    auto data = acl.GetACL(args.mailbox);
    if (!data) return data.error();
    return writeGetACL(*this, *data);
  }
  if (name == "SETACL") {
    // Rights without a sign replace the identifier's present rights.
    auto mod = imapproto::RightModification::kReplace;
    std::string_view rights = args.rights;
    if (rights.starts_with('+') || rights.starts_with('-')) {
      // The cast relies on the enumerators having the characters '+' and '-' as their values.
      // "+lr" becomes modification '+' with rights "lr", and a lone "-" gives an empty set.
      mod = static_cast<imapproto::RightModification>(rights.front());
      rights.remove_prefix(1);
    }
    return acl.SetACL(args.mailbox, args.id, mod, imapproto::RightSet(rights));
  }
  if (name == "DELETEACL") return acl.DeleteACL(args.mailbox, args.id);
  if (name == "LISTRIGHTS") {
    auto data = acl.ListRights(args.mailbox, args.id);
    if (!data) return data.error();
    return writeListRights(*this, *data);
  }
  // MYRIGHTS is what remains after the four names above, so a new command sent to this handler
  // needs its own branch before this point.
  auto data = acl.MyRights(args.mailbox);
  if (!data) return data.error();
  return writeMyRights(*this, *data);
}

}  // namespace tavro::imapserver
