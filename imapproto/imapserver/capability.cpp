// The capability list, CAPABILITY, ENABLE, ID and NAMESPACE.
#include <array>

#include "base/tls.h"
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/internal/canonical.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::ConnState;
using imapproto::StatusResponseType;

namespace {

// Has applies the implication rules, so an extension that IMAP4rev2 includes, such as MOVE, passes
// even if the server's set does not name it.
void addAvailableCaps(std::vector<std::string>& out, const imapproto::CapSet& caps,
                      std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (caps.Has(n)) out.emplace_back(n);
  }
}

}  // namespace

// Peels wrappers off the connection until it finds a TLS stream, so TLS under a wrapper still
// counts. The depth limit of 16 and the check for a wrapper that returns itself keep a cyclic
// chain from looping forever.
bool Conn::isTLS() const {
  net::Stream* s = NetConn();
  for (int depth = 0; s != nullptr && depth < 16; depth++) {
    if (dynamic_cast<net::TlsStream*>(s) != nullptr) return true;
    auto* w = dynamic_cast<NetConnWrapper*>(s);
    if (w == nullptr) return false;
    net::Stream* next = w->NetConn();
    if (next == s) return false;
    s = next;
  }
  return false;
}

// Builds the list anew on each call from the server's configured set, the connection state and the
// optional interfaces of the session. Its content therefore changes after STARTTLS, login and
// UNAUTHENTICATE, and callers must ask again after a state change.
std::vector<std::string> Conn::availableCaps() const {
  const imapproto::CapSet& caps = server_->caps();
  std::vector<std::string> out;
  addAvailableCaps(out, caps, {imapproto::kCapIMAP4rev2, imapproto::kCapIMAP4rev1});
  if (out.empty()) {
    throw FaultError(Error::New("imapserver: must support at least IMAP4rev1 or IMAP4rev2"));
  }
  bool rev1 = caps.Has(imapproto::kCapIMAP4rev1);
  // These two are spelled out for IMAP4rev1 clients; IMAP4rev2 already includes both, so a server
  // with rev2 alone omits them.
  if (rev1) {
    out.emplace_back(imapproto::kCapSASLIR);
    out.emplace_back(imapproto::kCapLiteralMinus);
  }
  if (canStartTLS()) out.emplace_back(imapproto::kCapStartTLS);
  if (state_ == ConnState::kNotAuthenticated) {
    // The state is already known here, so a false result means that the connection has no TLS and
    // InsecureAuth is off.
    if (canAuth()) {
      std::vector<std::string> mechs = ext_.sasl != nullptr ? ext_.sasl->AuthenticateMechanisms()
                                                            : std::vector<std::string>{"PLAIN"};
      for (auto& m : mechs) out.push_back(std::string(imapproto::kCapAuthPrefix) + m);
    } else {
      out.emplace_back(imapproto::kCapLoginDisabled);
    }
  } else if (state_ == ConnState::kAuthenticated || state_ == ConnState::kSelected) {
    // The first four names go out whenever rev1 is offered, while the second group is filtered
    // through the server's set.
    if (rev1) {
      for (auto c : {imapproto::kCapUnselect, imapproto::kCapEnable, imapproto::kCapIdle,
                     imapproto::kCapUTF8Accept}) {
        out.emplace_back(c);
      }
      addAvailableCaps(
          out, caps,
          {imapproto::kCapNamespace, imapproto::kCapUIDPlus, imapproto::kCapESearch,
           imapproto::kCapSearchRes, imapproto::kCapListExtended, imapproto::kCapListStatus,
           imapproto::kCapMove, imapproto::kCapStatusSize, "BINARY", imapproto::kCapChildren});
    }
    addAvailableCaps(
        out, caps,
        {imapproto::kCapSpecialUse, imapproto::kCapCreateSpecialUse, imapproto::kCapLiteralPlus,
         imapproto::kCapUnauthenticate, imapproto::kCapCondStore, imapproto::kCapQResync,
         imapproto::kCapSort, "SORT=DISPLAY", "ESORT"});
    // From here on, the presence of a session interface decides, not the server's set: a session
    // with ACL support is advertised without any configuration.
    if (ext_.acl != nullptr) {
      out.emplace_back(imapproto::kCapACL);
      out.emplace_back(imapproto::kCapACLRights);
    }
    if (ext_.metadata != nullptr) {
      out.emplace_back(imapproto::kCapMetadata);
      out.emplace_back("METADATA-SERVER");
    }
    if (ext_.quota != nullptr) {
      out.emplace_back(imapproto::kCapQuota);
      out.emplace_back("QUOTA=RES-STORAGE");
    }
    if (ext_.set_quota != nullptr) out.emplace_back("QUOTASET");
    if (ext_.thread != nullptr) {
      out.emplace_back("THREAD=ORDEREDSUBJECT");
      out.emplace_back("THREAD=REFERENCES");
    }
    // A session that knows its limit gives the number, as in "APPENDLIMIT=1000"; the bare name is
    // the fallback from the server's set.
    if (ext_.append_limit != nullptr) {
      out.push_back(fmt::format("APPENDLIMIT={}", ext_.append_limit->AppendLimit()));
    } else if (caps.Has(imapproto::kCapAppendLimit)) {
      out.emplace_back(imapproto::kCapAppendLimit);
    }
  }
  return out;
}

Error Conn::handleCapability(Command& cmd) {
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  // Built before the response is opened, so the fault that availableCaps can throw does not leave
  // a half-written line.
  auto caps = availableCaps();
  ResponseEncoder re(*this);
  re->Atom("*").SP().Atom("CAPABILITY");
  for (const auto& c : caps) re->SP().Atom(c);
  return re->CRLF();
}

Error Conn::handleEnable(Command& cmd) {
  auto& dec = cmd.dec;
  std::vector<std::string> names;
  while (dec.SP()) {
    auto cap = imapproto::internal::ExpectCap(dec);
    if (!cap) return cap.error();
    names.push_back(std::move(*cap));
  }
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;

  std::vector<std::string> kept;
  for (auto& n : names) {
    // Names outside these four are dropped without an error, and the client sees that by their
    // absence: "ENABLE CONDSTORE X-FOO" is answered with "* ENABLED CONDSTORE".
    if (n == imapproto::kCapCondStore || n == imapproto::kCapIMAP4rev2 ||
        n == imapproto::kCapQResync || n == imapproto::kCapUTF8Accept) {
      kept.push_back(n);
    }
  }
  imapproto::CapSet copy;
  bool condstore_was_on = false, condstore_on = false;
  {
    MutexLock g(mu_);
    // QRESYNC counts as CONDSTORE, so enabling one after the other is no change from off to on and
    // does not report the modification sequence again.
    condstore_was_on =
        enabled_.Contains(imapproto::kCapCondStore) || enabled_.Contains(imapproto::kCapQResync);
    for (auto& n : kept) enabled_.Add(n);
    condstore_on =
        enabled_.Contains(imapproto::kCapCondStore) || enabled_.Contains(imapproto::kCapQResync);
    if (ext_.enabled != nullptr) copy = enabled_;
  }
  // The session gets a copy, after mu_ is released. Calling it under the lock could deadlock if it
  // came back to a method that takes mu_, such as condStoreOn.
  if (ext_.enabled != nullptr) ext_.enabled->Enabled(copy);
  // CONDSTORE turned on in a selected mailbox: the client learns where the mailbox stands.
  if (condstore_on && !condstore_was_on && server_->caps().Has(imapproto::kCapCondStore)) {
    if (Error e = tellHighestModSeq()) return e;
  }

  ResponseEncoder re(*this);
  re->Atom("*").SP().Atom("ENABLED");
  for (auto& n : kept) re->SP().Atom(n);
  return re->CRLF();
}

// Turns CONDSTORE on without an ENABLE command, and does nothing if the server lacks it or it is
// already on. With QRESYNC enabled, the name is still added and the session told, but the highest
// value is not sent again, because was_on is true.
Error Conn::useCondStore(bool tell_highest) {
  if (!server_->caps().Has(imapproto::kCapCondStore)) return Error();
  imapproto::CapSet copy;
  bool was_on = false;
  {
    MutexLock g(mu_);
    if (enabled_.Contains(imapproto::kCapCondStore)) return Error();
    was_on = enabled_.Contains(imapproto::kCapQResync);
    enabled_.Add(imapproto::kCapCondStore);
    if (ext_.enabled != nullptr) copy = enabled_;
  }
  if (ext_.enabled != nullptr) ext_.enabled->Enabled(copy);
  return tell_highest && !was_on ? tellHighestModSeq() : Error();
}

Error Conn::tellHighestModSeq() {
  // With no mailbox selected, or a session that cannot report the value, there is nothing to tell,
  // and that counts as success.
  if (state_ != ConnState::kSelected || ext_.highest_modseq == nullptr) return Error();
  auto highest = ext_.highest_modseq->SelectedHighestModSeq();
  if (!highest) return highest.error();
  // Zero stands for a mailbox without modification sequences, so the client gets NOMODSEQ; a value
  // of 715 would go out as "HIGHESTMODSEQ 715".
  if (*highest == 0) {
    return writeStatusResp("", Status{StatusResponseType::kOK, "NOMODSEQ",
                                      "Mailbox does not support modification sequences"});
  }
  return writeStatusResp("",
                         Status{StatusResponseType::kOK, fmt::format("HIGHESTMODSEQ {}", *highest),
                                "Highest modification sequence"});
}

bool Conn::condStoreOn() const {
  MutexLock g(mu_);
  // Uses Contains and not Has on purpose of the rules: Has would report CONDSTORE as soon as
  // IMAP4rev2 was enabled, though neither of these two names was.
  return enabled_.Contains(imapproto::kCapCondStore) || enabled_.Contains(imapproto::kCapQResync);
}

namespace {

// The eleven keys with a field of their own, in response order.
struct IDField {
  std::string_view key;
  std::string imapproto::IDData::* field;
};
// Keys must stay in lower case, because readID and handleID lower the other side before comparing.
// The order here is the order in which the fields are sent.
constexpr std::array<IDField, 11> kIDFields = {{
    {"name", &imapproto::IDData::Name},
    {"version", &imapproto::IDData::Version},
    {"os", &imapproto::IDData::OS},
    {"os-version", &imapproto::IDData::OSVersion},
    {"vendor", &imapproto::IDData::Vendor},
    {"support-url", &imapproto::IDData::SupportURL},
    {"address", &imapproto::IDData::Address},
    {"date", &imapproto::IDData::Date},
    {"command", &imapproto::IDData::Command},
    {"arguments", &imapproto::IDData::Arguments},
    {"environment", &imapproto::IDData::Environment},
}};

// Reads "NIL" or the parenthesised key/value list of ID.
Result<std::optional<imapproto::IDData>> readID(imapwire::Decoder& dec) {
  if (!dec.ExpectSP()) return Fail(dec.Err());
  std::string atom;
  // An atom in this place can only be NIL, which yields an empty optional; a list goes on below.
  if (dec.Atom(&atom)) {
    if (!dec.Expect(imapwire::IsNIL(atom), "NIL")) return Fail(dec.Err());
    return std::optional<imapproto::IDData>();
  }
  std::vector<std::string> items;
  Error err = dec.ExpectList([&]() -> Error {
    std::string s;
    if (!dec.ExpectString(&s)) return Wrap(dec.Err(), "in id key-val list");
    items.push_back(std::move(s));
    return Error();
  });
  if (err) return Fail(err);
  imapproto::IDData data;
  std::optional<std::string> key;
  for (auto& s : items) {
    // Strings alternate between key and value. An empty string where a key is due is skipped, and
    // a last key without a value is dropped: ("name" "a" "os") sets Name to "a" and nothing else.
    if (!key) {
      if (!s.empty()) key = asciiLower(s);
      continue;
    }
    for (const auto& f : kIDFields) {
      // The field takes a copy before s is moved into Raw below; the other order would store an
      // emptied string. Raw receives the known keys as well, and a repeated key keeps its last
      // value in both places.
      if (*key == f.key) data.*(f.field) = s;
    }
    data.Raw[*key] = std::move(s);
    key.reset();
  }
  return std::optional<imapproto::IDData>(std::move(data));
}

}  // namespace

Error Conn::handleID(Command& cmd) {
  auto client = readID(cmd.dec);
  // A malformed ID is the client's syntax error.
  if (!client) return Wrap(client.error(), "in id");
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();

  std::optional<imapproto::IDData> server_data;
  // Without an ID interface, or when the session returns nothing, the answer is NIL.
  if (ext_.id != nullptr) server_data = ext_.id->ID(*client);
  {
    // The inner block ends this encoder before writeStatusResp writes the tagged line as a
    // response of its own.
    ResponseEncoder re(*this);
    re->Atom("*").SP().Atom("ID").SP();
    if (!server_data) {
      re->NIL();
    } else {
      auto list = re->BeginList();
      auto pair = [&](std::string_view k, std::string_view v) {
        list.Item().Quoted(k).SP().Quoted(v);
      };
      for (const auto& f : kIDFields) {
        const std::string& v = (*server_data).*(f.field);
        if (!v.empty()) pair(f.key, v);
      }
      for (const auto& [k, v] : server_data->Raw) {
        bool known = false;
        // Raw entries whose key matches the table in any letter case are left out, so "Name" is
        // not sent beside "name". This holds even when the matching field is empty, so a known key
        // has to be set through its field.
        for (const auto& f : kIDFields) known = known || asciiLower(k) == f.key;
        if (!known) pair(k, v);
      }
      list.End();
    }
    if (Error e = re->CRLF()) return e;
  }
  return writeStatusResp(cmd.tag, Status{StatusResponseType::kOK, "", "ID completed"});
}

Error Conn::handleNamespace(Command& cmd) {
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  if (Error e = admit(cmd)) return e;
  auto data = ext_.ns->Namespace();
  if (!data) return data.error();
  ResponseEncoder re(*this);
  auto& enc = re.enc();
  auto writeList = [&](const std::optional<std::vector<imapproto::NamespaceDescriptor>>& l) {
    if (!l) {
      enc.NIL();
      return;
    }
    enc.List(l->size(), [&](size_t i) {
      const auto& d = (*l)[i];
      enc.Special('(').String(d.Prefix).SP();
      // A zero delimiter means that the namespace has none and is sent as NIL; otherwise the one
      // character is quoted.
      if (d.Delim == 0) {
        enc.NIL();
      } else {
        enc.Quoted(std::string_view(&d.Delim, 1));
      }
      enc.Special(')');
    });
  };
  enc.Atom("*").SP().Atom("NAMESPACE").SP();
  // The client tells the three groups apart by position alone, so the order is fixed and a missing
  // group still sends NIL.
  writeList(data->Personal);
  enc.SP();
  writeList(data->Other);
  enc.SP();
  writeList(data->Shared);
  return re->CRLF();
}

}  // namespace tavro::imapserver
