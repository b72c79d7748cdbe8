// The backend contract: what the connection engine calls to reach the mail store.
//
// A backend implements Session and, for each extension it supports, the optional contracts
// below (plain mixins: a session class derives from Session and from each contract it
// offers). The engine looks the optional contracts up once per connection, right after the
// session factory returned.
//
// Calls: one operation at a time, from the connection's thread, except that during IDLE
// `Idle` runs on a thread of its own while the connection's thread only waits for "DONE".
// That thread is always joined before the next operation and before `Close`, so no two
// operations of one session ever overlap and nothing of a connection outlives it.
//
// Errors: an imapproto::IMAPError anywhere in the chain becomes the command's tagged
// response (type, code, text); any other error is logged and answered
// NO [SERVERBUG] "Internal server error". Writers are valid only during the call they are
// handed to (the UpdateWriter of Idle until Idle returns).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "imapproto/imapproto.h"

namespace tavro::imapserver {

// The kind of numbers a command works with: 1 sequence numbers, 2 UIDs (the UID prefix).
enum class NumKind : int { kSeq = 1, kUID = 2 };
// "seq" or "uid"; any other value is a fault ("imapserver: unknown NumKind %d").
std::string ToString(NumKind kind);

// Writers handed to operations. UpdateWriter is defined in conn.h; the others
// belong to the commands that hand them out.
class UpdateWriter;
class ListWriter;
class ExpungeWriter;
class MoveWriter;
class FetchWriter;

struct GreetingData {
  bool PreAuth = false;  // the client is authenticated from the start
};

class Session {
 public:
  virtual ~Session() = default;

  // Called exactly once when the connection ends (unless the factory failed).
  virtual Error Close() = 0;

  virtual Error Login(const std::string& username, const std::string& password) = 0;

  virtual Result<imapproto::SelectData> Select(const std::string& mailbox,
                                               const imapproto::SelectOptions& options) = 0;
  virtual Error Unselect() = 0;
  virtual Error Create(const std::string& mailbox, const imapproto::CreateOptions& options) = 0;
  virtual Error Delete(const std::string& mailbox) = 0;
  virtual Error Rename(const std::string& mailbox, const std::string& new_name,
                       const imapproto::RenameOptions& options) = 0;
  virtual Error Subscribe(const std::string& mailbox) = 0;
  virtual Error Unsubscribe(const std::string& mailbox) = 0;
  virtual Error List(ListWriter& w, const std::string& ref,
                     const std::vector<std::string>& patterns,
                     const imapproto::ListOptions& options) = 0;
  virtual Result<imapproto::StatusData> Status(const std::string& mailbox,
                                               const imapproto::StatusOptions& options) = 0;
  // Gives nullopt when no APPENDUID code is to be written.
  virtual Result<std::optional<imapproto::AppendData>> Append(
      const std::string& mailbox, imapproto::LiteralReader& message,
      const imapproto::AppendOptions& options) = 0;

  // Writes pending unsolicited updates; with allow_expunge false it must not write
  // expunges (the writer refuses them).
  virtual Error Poll(UpdateWriter& w, bool allow_expunge) = 0;
  // Writes updates as they arrive until `stop` is requested, and returns soon after.
  virtual Error Idle(UpdateWriter& w, std::stop_token stop) = 0;

  // uids absent: EXPUNGE (and CLOSE); present: UID EXPUNGE.
  virtual Error Expunge(ExpungeWriter& w, const imapproto::UIDSet* uids) = 0;
  virtual Result<imapproto::SearchData> Search(NumKind kind,
                                               const imapproto::SearchCriteria& criteria,
                                               const imapproto::SearchOptions& options) = 0;
  // The set is a SeqSet or a UIDSet by the command's number kind.
  virtual Error Fetch(FetchWriter& w, const imapproto::NumSet& numbers,
                      const imapproto::FetchOptions& options) = 0;
  virtual Error Store(FetchWriter& w, const imapproto::NumSet& numbers,
                      const imapproto::StoreFlags& flags,
                      const imapproto::StoreOptions& options) = 0;
  // Gives nullopt when no COPYUID code is to be written.
  virtual Result<std::optional<imapproto::CopyData>> Copy(const imapproto::NumSet& numbers,
                                                          const std::string& dest) = 0;
  virtual Result<imapproto::SortData> Sort(NumKind kind,
                                           const std::vector<imapproto::SortCriterion>& criteria,
                                           const std::string& charset,
                                           const imapproto::SearchCriteria& search,
                                           const imapproto::SortOptions& options) = 0;
};

// ---- optional contracts ----

class SessionNamespace {
 public:
  virtual ~SessionNamespace() = default;
  virtual Result<imapproto::NamespaceData> Namespace() = 0;
};

class SessionMove {
 public:
  virtual ~SessionMove() = default;
  virtual Error Move(MoveWriter& w, const imapproto::NumSet& numbers, const std::string& dest) = 0;
};

// Required when the server advertises IMAP4rev2: a session offering both MOVE and NAMESPACE
// satisfies it, whether or not it derives from this convenience class.
class SessionIMAP4rev2 : public SessionMove, public SessionNamespace {};

class SessionUnauthenticate {
 public:
  virtual ~SessionUnauthenticate() = default;
  virtual Error Unauthenticate() = 0;
};

// One step of a SASL exchange.
struct SASLStep {
  std::optional<std::string> Challenge;  // absent: an empty continuation request
  bool Done = false;
};

class SASLServer {
 public:
  virtual ~SASLServer() = default;
  // Given the client's latest response (absent before the first one when the client sent
  // no initial response), gives the next challenge or the end of the exchange.
  virtual Result<SASLStep> Next(const std::optional<std::string>& response) = 0;
};

class SessionSASL {
 public:
  virtual ~SessionSASL() = default;
  virtual std::vector<std::string> AuthenticateMechanisms() = 0;
  // mechanism in upper case.
  virtual Result<std::unique_ptr<SASLServer>> Authenticate(const std::string& mechanism) = 0;
};

class SessionAppendLimit {
 public:
  virtual ~SessionAppendLimit() = default;
  virtual uint32_t AppendLimit() = 0;
};

class SessionEnabled {
 public:
  virtual ~SessionEnabled() = default;
  // A copy of every capability enabled on the connection so far.
  virtual void Enabled(const imapproto::CapSet& caps) = 0;
};

class SessionID {
 public:
  virtual ~SessionID() = default;
  // client absent for "ID NIL"; gives the server's data or nullopt (written as NIL).
  virtual std::optional<imapproto::IDData> ID(const std::optional<imapproto::IDData>& client) = 0;
};

struct GetMetadataOptions {
  std::optional<uint32_t> MaxSize;
  int Depth = 0;  // 0, 1, or -1 for infinity
};
struct GetMetadataData {
  std::string Mailbox;  // empty for server entries
  std::map<std::string, std::optional<std::string>> Entries;
};
struct QuotaResource {
  int64_t Usage = 0;
  int64_t Limit = 0;
};
struct QuotaData {
  std::string Root;
  std::map<imapproto::QuotaResourceType, QuotaResource> Resources;
};

class SessionACL {
 public:
  virtual ~SessionACL() = default;
  virtual Result<imapproto::GetACLData> GetACL(const std::string& mailbox) = 0;
  virtual Error SetACL(const std::string& mailbox, const imapproto::RightsIdentifier& id,
                       imapproto::RightModification mod, const imapproto::RightSet& rights) = 0;
  virtual Error DeleteACL(const std::string& mailbox, const imapproto::RightsIdentifier& id) = 0;
  virtual Result<imapproto::ListRightsData> ListRights(const std::string& mailbox,
                                                       const imapproto::RightsIdentifier& id) = 0;
  virtual Result<imapproto::MyRightsData> MyRights(const std::string& mailbox) = 0;
};

class SessionMetadata {
 public:
  virtual ~SessionMetadata() = default;
  virtual Result<GetMetadataData> GetMetadata(const std::string& mailbox,
                                              const std::vector<std::string>& entries,
                                              const GetMetadataOptions& options) = 0;
  // An absent value removes the entry.
  virtual Error SetMetadata(const std::string& mailbox,
                            const std::map<std::string, std::optional<std::string>>& entries) = 0;
};

class SessionQuota {
 public:
  virtual ~SessionQuota() = default;
  virtual Result<QuotaData> GetQuota(const std::string& root) = 0;
  virtual Result<std::pair<std::vector<std::string>, std::vector<QuotaData>>> GetQuotaRoot(
      const std::string& mailbox) = 0;
};

// Includes SessionQuota: a session derives from this one alone (deriving from both would
// make SessionQuota an ambiguous base that the engine cannot find).
class SessionSetQuota : public SessionQuota {
 public:
  virtual Error SetQuota(const std::string& root,
                         const std::map<imapproto::QuotaResourceType, int64_t>& limits) = 0;
};

class SessionThread {
 public:
  virtual ~SessionThread() = default;
  virtual Result<imapproto::ThreadData> Thread(NumKind kind,
                                               const imapproto::ThreadAlgorithm& algorithm,
                                               const std::string& charset,
                                               const imapproto::SearchCriteria& criteria) = 0;
};

// Asked before every command of a logged-in connection whether the session may go on. An
// error ends the connection before the command runs: an untagged BYE with the text of an
// IMAPError in the chain (else "Session ended"), then the close. How often the backend
// really looks (every call, or at most once per some short span) is its own choice.
class SessionAccess {
 public:
  virtual ~SessionAccess() = default;
  virtual Error CheckAccess() = 0;
};

// Called by NOOP and CHECK before their poll, in the authenticated and selected states: the
// poll that follows looks for changes that reached the mailbox without passing through the
// trackers (another process, a commit told late) however recently it last looked.
class SessionRefresh {
 public:
  virtual ~SessionRefresh() = default;
  virtual void Refresh() = 0;
};

// The selected mailbox's highest modification sequence now (0 when it keeps none): what the
// client is told when a command other than SELECT or EXAMINE turns CONDSTORE on, as SELECT
// would have told it.
class SessionHighestModSeq {
 public:
  virtual ~SessionHighestModSeq() = default;
  virtual Result<uint64_t> SelectedHighestModSeq() = 0;
};

// Asked when a command fails with an error that is no protocol answer (no IMAPError in its
// chain). The backend may choose the answer by returning an IMAPError (NO [UNAVAILABLE]
// while its store cannot be reached, for instance), and then logs the failure itself; an
// empty result keeps the engine's answer, the logged NO [SERVERBUG] "Internal server error".
class SessionFailure {
 public:
  virtual ~SessionFailure() = default;
  virtual Error CommandFailed(std::string_view command, const Error& err) = 0;
};

// The optional contracts of one session, looked up once.
struct SessionExtensions {
  SessionNamespace* ns = nullptr;
  SessionMove* move = nullptr;
  SessionUnauthenticate* unauthenticate = nullptr;
  SessionSASL* sasl = nullptr;
  SessionAppendLimit* append_limit = nullptr;
  SessionEnabled* enabled = nullptr;
  SessionID* id = nullptr;
  SessionACL* acl = nullptr;
  SessionMetadata* metadata = nullptr;
  SessionQuota* quota = nullptr;
  SessionSetQuota* set_quota = nullptr;
  SessionThread* thread = nullptr;
  SessionAccess* access = nullptr;
  SessionRefresh* refresh = nullptr;
  SessionHighestModSeq* highest_modseq = nullptr;
  SessionFailure* failure = nullptr;

  static SessionExtensions Of(Session* s);
  bool imap4rev2() const { return ns != nullptr && move != nullptr; }
};

}  // namespace tavro::imapserver
