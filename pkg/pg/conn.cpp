#include "pkg/pg/conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace tavro::pg {
namespace {

// How long a cancelled statement may take to report back before the connection is dropped.
constexpr auto kCancelGrace = std::chrono::seconds(5);
// How long a server may take to complete the start-up of a new connection: one that accepts
// and never answers must not hold the caller for as long as its context allows.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Longer texts run unprepared: they are bulk writes whose rows shape the text, and the
// server would keep a plan of that size per connection for each.
constexpr size_t kMaxPreparedText = 16 * 1024;

Error fromResult(const PGresult* res) {
  auto field = [&](int code) {
    const char* v = PQresultErrorField(res, code);
    return std::string(v ? v : "");
  };
  return Error::Make<PgError>(field(PG_DIAG_SQLSTATE), field(PG_DIAG_MESSAGE_PRIMARY),
                              field(PG_DIAG_MESSAGE_DETAIL), field(PG_DIAG_CONSTRAINT_NAME));
}

// Sends the cancel requests of every connection of the process. A request opens a
// connection of its own and waits for the server to close it, without any deadline: a server
// that accepts and never answers would hold the thread that sends it for ever. So requests
// go on a few threads of their own, never the caller's (which waits for its statement's end
// only for kCancelGrace), and both the threads and the queue are bounded: with every thread
// held and the queue full, a further request is dropped. Its statement then ends by the
// grace period and its connection is given up, as for a request that did not arrive.
class CancelSender {
 public:
  static CancelSender& Get() {
    static CancelSender sender;
    return sender;
  }

  // Takes ownership of cn.
  void Send(PGcancel* cn) {
    State& st = *state_;
    {
      MutexLock l(st.mu);
      if (!st.stopping && st.queue.size() < kMaxQueued) {
        st.queue.push_back(cn);
        cn = nullptr;
        if (st.idle == 0 && threads_.size() < kMaxThreads) {
          ++st.running;
          threads_.emplace_back([state = state_] { run(*state); });
        }
      }
    }
    if (cn != nullptr) {
      PQfreeCancel(cn);
      return;
    }
    st.cv.notify_one();
  }

  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;

  // At exit: what is queued is dropped and the threads are joined once each has finished its
  // request. When a silent server still holds one after kExitWait, they are left to the end
  // of the process; the state they share lives as long as the last of them.
  ~CancelSender() {
    State& st = *state_;
    {
      MutexLock l(st.mu);
      st.stopping = true;
      for (PGcancel* cn : st.queue) PQfreeCancel(cn);
      st.queue.clear();
      st.cv.notify_all();
      const bool ended = st.cv.wait_for(l.Native(), kExitWait,
                                        [&st]() TAVRO_REQUIRES(st.mu) { return st.running == 0; });
      if (!ended) {
        for (std::thread& t : threads_) t.detach();
        return;
      }
    }
    for (std::thread& t : threads_) t.join();
  }

 private:
  static constexpr size_t kMaxThreads = 4;
  static constexpr size_t kMaxQueued = 256;
  static constexpr auto kExitWait = std::chrono::seconds(2);

  struct State {
    Mutex mu;
    std::condition_variable_any cv;
    std::deque<PGcancel*> queue TAVRO_GUARDED_BY(mu);
    size_t idle TAVRO_GUARDED_BY(mu) = 0;     // threads waiting for a request
    size_t running TAVRO_GUARDED_BY(mu) = 0;  // threads not yet ended
    bool stopping TAVRO_GUARDED_BY(mu) = false;
  };

  CancelSender() = default;

  static void run(State& st) {
    MutexLock l(st.mu);
    while (true) {
      ++st.idle;
      st.cv.wait(l.Native(),
                 [&st]() TAVRO_REQUIRES(st.mu) { return st.stopping || !st.queue.empty(); });
      --st.idle;
      if (st.stopping) break;
      PGcancel* cn = st.queue.front();
      st.queue.pop_front();
      l.Unlock();
      char buf[256];
      PQcancel(cn, buf, sizeof buf);
      PQfreeCancel(cn);
      l.Lock();
    }
    --st.running;
    st.cv.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Touched only under state_->mu (Send) or once no Send can run (the destructor).
  std::vector<std::thread> threads_;
};

std::atomic<NoticeHandler*> g_notice_handler{nullptr};

// Hands each notice of the server (NOTICE, WARNING, ...) to the installed handler; without
// one, libpq's habit of printing it to standard error is kept.
void receiveNotice(void*, const PGresult* res) {
  NoticeHandler* h = g_notice_handler.load();
  if (h == nullptr) {
    fputs(PQresultErrorMessage(res), stderr);
    return;
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  (*h)(severity ? severity : "NOTICE", message ? message : "");
}

std::string connMessage(pg_conn* c) {
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Whether a text is one statement that can be prepared: a query or a data-changing
// statement. A text with a semicolon inside is left alone (even one in a literal: it only
// goes unprepared), and so are very long texts and everything that is not a query:
// transaction control, DDL, SET, LISTEN ...
bool preparable(std::string_view sql) {
  if (sql.size() > kMaxPreparedText || sql.starts_with(kPlanEachRun)) return false;
  size_t semi = sql.find(';');
  if (semi != std::string_view::npos &&
      sql.find_first_not_of(" \t\r\n;", semi) != std::string_view::npos) {
    return false;
  }
  size_t start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string_view::npos) return false;
  size_t end = start;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word(sql.substr(start, end - start));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* w : {"SELECT", "WITH", "INSERT", "UPDATE", "DELETE", "VALUES"}) {
    if (word == w) return true;
  }
  return false;
}

// The key of a statement in the cache of prepared statements: the text with its parameter
// types, which a prepared statement is made for.
std::string cacheKey(std::string_view text, const std::vector<Oid>& types) {
  std::string key(text);
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(types.data()), types.size() * sizeof(Oid));
  return key;
}

// DISCARD ALL and DEALLOCATE ALL drop every prepared statement of the session.
bool dropsAllPrepared(std::string_view sql) {
  std::string words;
  for (char c : sql) {
    if (c == ';') break;
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!words.empty() && words.back() != ' ') words.push_back(' ');
    } else {
      words.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  while (!words.empty() && words.back() == ' ') words.pop_back();
  return words == "DISCARD ALL" || words == "DEALLOCATE ALL" || words == "DEALLOCATE PREPARE ALL";
}

// Sends a statement without parameters by the extended protocol, which a pipeline allows.
int sendPlain(pg_conn* c, const std::string& text) {
  return PQsendQueryParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
}

}  // namespace

void SetNoticeHandler(NoticeHandler handler) {
  // Installed once per process and kept to its end: connections of every thread read it.
  static std::atomic<NoticeHandler*> owned{nullptr};
  auto* h = handler ? new NoticeHandler(std::move(handler)) : nullptr;
  g_notice_handler.store(h);
  delete owned.exchange(h);
}

std::string PgError::Text() const {
  if (sqlstate_.empty()) return message_;
  return message_ + " (SQLSTATE " + sqlstate_ + ")";
}

namespace {

template <class... Args>
Error unavailable(fmt::format_string<Args...> format, Args&&... args) {
  return Error::Make<ConnectionError>(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

bool IsUnavailable(const Error& err) {
  if (err.Is<ConnectionError>()) return true;
  // Connection exceptions, an administrator's or a crash's shutdown, a server still
  // starting, too many connections.
  std::string s = SqlState(err);
  return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03" || s == "53300";
}

std::string SqlState(const Error& err) {
  const PgError* e = err.As<PgError>();
  return e ? e->sqlstate() : std::string();
}
bool IsUniqueViolation(const Error& err) { return SqlState(err) == "23505"; }
bool IsForeignKeyViolation(const Error& err) { return SqlState(err) == "23503"; }
bool IsConstraintViolation(const Error& err) {
  std::string s = SqlState(err);
  return s == "23505" || s == "23503" || s == "23514";
}

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& parent, const ConnConfig& cfg) {
  if (Error e = parent.Err()) return Fail(e);
  auto [ctx, cancel_connect] = WithTimeout(parent, kConnectTimeout);
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release{cancel_connect};
  // The caller's own end is reported as it is; the connect bound as a failure to connect.
  auto failed = [&](const Error& e) {
    if (parent.Err() || !ctx.Err()) return e;
    return unavailable("pg: failed to connect: the server did not answer within {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(kConnectTimeout).count());
  };
  std::vector<const char*> keys, values;
  bool has_encoding = false;
  for (const auto& [k, v] : cfg.params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
    has_encoding |= k == "client_encoding";
  }
  if (!has_encoding) {
    keys.push_back("client_encoding");
    values.push_back("UTF8");
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<Conn> c(new Conn());
  c->cache_limit_ = cfg.statement_cache;
  c->conn_ = PQconnectStartParams(keys.data(), values.data(), 0);
  if (c->conn_ == nullptr || PQstatus(c->conn_) == CONNECTION_BAD) {
    return Fail(unavailable("pg: failed to connect: {}", connMessage(c->conn_)));
  }
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      return Fail(unavailable("pg: failed to connect: {}", connMessage(c->conn_)));
    }
    if (Error e = c->wait(st == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx, nullptr)) {
      return Fail(failed(e));
    }
    st = PQconnectPoll(c->conn_);
  }
  PQsetNoticeReceiver(c->conn_, receiveNotice, nullptr);
  if (PQsetnonblocking(c->conn_, 1) != 0) {
    return Fail(unavailable("pg: failed to connect: {}", connMessage(c->conn_)));
  }
  // Times are read back in one fixed text form, whatever the server's settings.
  auto r = c->Exec(ctx, "SET DateStyle = 'ISO, MDY'");
  if (!r) return Fail(failed(r.error()));
  return c;
}

Conn::~Conn() {
  if (conn_) PQfinish(conn_);
}

TxState Conn::State() const {
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_IDLE:
      return TxState::kIdle;
    case PQTRANS_ACTIVE:
      return TxState::kActive;
    case PQTRANS_INTRANS:
      return TxState::kInTransaction;
    case PQTRANS_INERROR:
      return TxState::kInError;
    default:
      return TxState::kUnknown;
  }
}

int Conn::ServerVersion() const { return PQserverVersion(conn_); }

bool Conn::Alive() {
  if (!broken_ && conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    // Nothing to read on an idle connection: it is open. Input or a hang-up while idle is
    // the server's last word (FATAL) before it closes the socket, or something unasked that
    // nothing here waits for; that, or a failed look, makes a fresh connection the safe
    // choice.
    if (::poll(&fd, 1, 0) == 0) return true;
  }
  broken_ = true;
  return false;
}

Error Conn::wait(short events, const Context& ctx, const Context* also) {
  while (true) {
    if (Error e = ctx.Err()) return e;
    if (also) {
      if (Error e = also->Err()) return e;
    }
    pollfd fds[3] = {{PQsocket(conn_), events, 0}, {ctx.WakeFd(), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t n = 2;
    if (also) {
      fds[2].fd = also->WakeFd();
      n = 3;
    }
    int timeout = -1;
    if (auto rem = ctx.Remaining()) {
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*rem).count());
      if (timeout < 0) timeout = 0;
    }
    int rc = poll(fds, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Errorf("pg: poll failed: {}", std::strerror(errno));
    }
    if (fds[0].revents != 0) return Error();
  }
}

void Conn::cancel() {
  PGcancel* cn = PQgetCancel(conn_);
  if (cn != nullptr) CancelSender::Get().Send(cn);
}

Result<Rows> Conn::Exec(const Context& ctx, std::string_view sql, std::span<const Param> params,
                        const Context* also) {
  return exec(ctx, nullptr, sql, params, also);
}

Result<Rows> Conn::ExecAfter(const Context& ctx, const std::string& lead, std::string_view sql,
                             std::span<const Param> params, const Context* also) {
  return exec(ctx, &lead, sql, params, also);
}

Result<Rows> Conn::exec(const Context& ctx, const std::string* lead, std::string_view sql,
                        std::span<const Param> params, const Context* also) {
  if (broken_) return Fail(Error::Make<ConnectionError>("pg: connection is broken"));
  if (Error e = ctx.Err()) return Fail(e);
  if (also) {
    if (Error e = also->Err()) return Fail(e);
  }
  std::string text(sql);
  auto converted = valuesOf(params);
  if (!converted) return Fail(converted.error());
  const Values& values = *converted;
  if (cachedNow(sql)) return execPrepared(ctx, lead, text, values, also);
  auto r = run(
      ctx, also,
      [&] {
        return PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()),
                                 values.types.data(), values.texts.data(), values.Lengths(),
                                 values.Formats(), 0);
      },
      lead);
  if (r && dropsAllPrepared(sql)) {
    // The server has forgotten every prepared statement of this session.
    prepared_.clear();
    by_key_.clear();
    dropped_.clear();
  }
  return r;
}

bool Conn::cachedNow(std::string_view sql) const {
  // Inside a failed transaction block every statement is refused; it goes out as it is so
  // that the server's refusal is what the caller sees.
  const TxState state = State();
  return cache_limit_ > 0 && (state == TxState::kIdle || state == TxState::kInTransaction) &&
         preparable(sql);
}

Result<Conn::Values> Conn::valuesOf(std::span<const Param> params) {
  Values values(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // Text values travel as C strings: a NUL would silently cut the value short.
    // PostgreSQL's text types cannot hold one either, so such a value is refused before it
    // is sent. A binary value goes with its length and may hold any byte.
    if (!p.binary && p.text && p.text->find('\0') != std::string::npos) {
      return Fail(Errorf("pg: parameter ${} holds a NUL byte", i + 1));
    }
    values.types[i] = p.type;
    values.texts[i] = p.text ? p.text->c_str() : nullptr;
    if (p.binary) {
      if (values.lengths.empty()) {
        values.lengths.assign(params.size(), 0);
        values.formats.assign(params.size(), 0);
      }
      values.lengths[i] = p.text ? static_cast<int>(p.text->size()) : 0;
      values.formats[i] = 1;
    }
  }
  return values;
}

Result<std::vector<Rows>> Conn::ExecAll(const Context& ctx, const std::string* lead,
                                        std::span<const Statement> statements,
                                        const Context* also) {
  if (statements.empty()) return std::vector<Rows>();
  if (broken_) return Fail(Error::Make<ConnectionError>("pg: connection is broken"));
  if (Error e = ctx.Err()) return Fail(e);
  if (also) {
    if (Error e = also->Err()) return Fail(e);
  }
  struct Sent {
    std::string text;
    Values values{0};
    std::string key;       // in the cache (empty: sent unprepared)
    std::string name;      // the prepared statement's name
    bool prepare = false;  // prepared in this pipeline
    size_t request = 0;    // the request whose result is the statement's
  };
  std::vector<Sent> sent(statements.size());
  std::vector<std::function<int()>> sends;
  for (size_t i = 0; i < statements.size(); ++i) {
    Sent& st = sent[i];
    st.text = std::string(statements[i].sql);
    auto values = valuesOf(statements[i].params);
    if (!values) return Fail(values.error());
    st.values = std::move(*values);
    const int n = static_cast<int>(st.values.types.size());
    if (cachedNow(st.text)) {
      st.key = cacheKey(st.text, st.values.types);
      auto found = by_key_.find(st.key);
      auto earlier = std::find_if(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(i),
                                  [&](const Sent& o) { return o.prepare && o.key == st.key; });
      if (found != by_key_.end()) {
        st.name = found->second->name;
      } else if (earlier != sent.begin() + static_cast<ptrdiff_t>(i)) {
        st.name = earlier->name;  // prepared by an earlier statement of this round trip
      } else {
        st.name = "tavro_" + std::to_string(++next_name_);
        st.prepare = true;
        sends.emplace_back([this, &st, n] {
          return PQsendPrepare(conn_, st.name.c_str(), st.text.c_str(), n, st.values.types.data());
        });
      }
      st.request = sends.size();
      sends.emplace_back([this, &st, n] {
        return PQsendQueryPrepared(conn_, st.name.c_str(), n, st.values.texts.data(),
                                   st.values.Lengths(), st.values.Formats(), 0);
      });
    } else {
      st.request = sends.size();
      sends.emplace_back([this, &st, n] {
        return PQsendQueryParams(conn_, st.text.c_str(), n, st.values.types.data(),
                                 st.values.texts.data(), st.values.Lengths(), st.values.Formats(),
                                 0);
      });
    }
  }
  std::vector<Rows> each;
  auto r = runAll(ctx, also, lead, sends, &each);
  // The statements prepared in this round trip are kept when it went through; one that the
  // server may hold although the round trip failed is deallocated later.
  for (Sent& st : sent) {
    if (!st.prepare) {
      if (!st.key.empty() && !r &&
          (SqlState(r.error()) == "0A000" || SqlState(r.error()) == "26000")) {
        auto found = by_key_.find(st.key);
        if (found != by_key_.end()) forget(found->second, SqlState(r.error()) == "0A000");
      }
      continue;
    }
    if (!r) {
      if (!broken_) dropped_.push_back(std::move(st.name));
      continue;
    }
    if (prepared_.size() >= cache_limit_) forget(std::prev(prepared_.end()), true);
    prepared_.push_front(Prepared{std::move(st.key), std::move(st.name)});
    by_key_.emplace(prepared_.front().key, prepared_.begin());
  }
  if (!r) return Fail(r.error());
  std::vector<Rows> out;
  out.reserve(sent.size());
  for (Sent& st : sent) {
    auto found = st.key.empty() ? by_key_.end() : by_key_.find(st.key);
    if (found != by_key_.end()) prepared_.splice(prepared_.begin(), prepared_, found->second);
    out.push_back(std::move(each[st.request]));
  }
  return out;
}

Result<Rows> Conn::execPrepared(const Context& ctx, const std::string* lead,
                                const std::string& text, const Values& values,
                                const Context* also) {
  const std::vector<Oid>& types = values.types;
  std::string key = cacheKey(text, types);
  const int n = static_cast<int>(types.size());
  for (int attempt = 0;; ++attempt) {
    const bool outside_tx = State() == TxState::kIdle;
    auto found = by_key_.find(key);
    PreparedList::iterator it;
    if (found != by_key_.end()) {
      it = found->second;
      prepared_.splice(prepared_.begin(), prepared_, it);
    } else {
      if (prepared_.size() >= cache_limit_) forget(std::prev(prepared_.end()), true);
      if (outside_tx) {
        if (Error e = deallocateDropped(ctx, also)) return Fail(e);
      }
      if (lead != nullptr) {
        // A statement not yet prepared is rare: the lead goes on its own, before it.
        auto led = run(ctx, also, [&] { return sendPlain(conn_, *lead); });
        if (!led) return led;
        lead = nullptr;
      }
      std::string name = "tavro_" + std::to_string(++next_name_);
      auto r = run(ctx, also, [&] {
        return PQsendPrepare(conn_, name.c_str(), text.c_str(), n, types.data());
      });
      if (!r) {
        // Cut short by the caller's context, the statement may exist on the server all
        // the same; a statement the server refused does not.
        if (!broken_ && r.error().As<PgError>() == nullptr) dropped_.push_back(std::move(name));
        return r;
      }
      prepared_.push_front(Prepared{std::move(key), std::move(name)});
      it = prepared_.begin();
      by_key_.emplace(it->key, it);
    }
    auto r = run(
        ctx, also,
        [&] {
          return PQsendQueryPrepared(conn_, it->name.c_str(), n, values.texts.data(),
                                     values.Lengths(), values.Formats(), 0);
        },
        lead);
    if (r || attempt > 0) return r;
    std::string state = SqlState(r.error());
    if (state != "0A000" && state != "26000") return r;
    // 0A000: the tables under it changed its result columns; 26000: it is gone.
    key = it->key;
    forget(it, state == "0A000");
    // Inside a transaction block the failure has ended the transaction: it is returned.
    if (!outside_tx || State() != TxState::kIdle) return r;
  }
}

void Conn::forget(PreparedList::iterator it, bool deallocate) {
  by_key_.erase(it->key);
  if (deallocate) dropped_.push_back(std::move(it->name));
  prepared_.erase(it);
}

Error Conn::deallocateDropped(const Context& ctx, const Context* also) {
  while (!dropped_.empty()) {
    std::string sql = "DEALLOCATE \"" + dropped_.back() + "\"";
    auto r = run(ctx, also, [&] { return PQsendQuery(conn_, sql.c_str()); });
    // A statement the server does not know is gone already.
    if (!r && r.error().As<PgError>() == nullptr) return r.error();
    dropped_.pop_back();
  }
  return Error();
}

Result<Rows> Conn::run(const Context& ctx, const Context* also, const std::function<int()>& send,
                       const std::string* lead) {
  return runAll(ctx, also, lead, std::span(&send, 1), nullptr);
}

Result<Rows> Conn::runAll(const Context& ctx, const Context* also, const std::string* lead,
                          std::span<const std::function<int()>> sends, std::vector<Rows>* each) {
  // In a pipeline every request's results end with a null result, and the whole with the
  // result of the Sync.
  const bool pipelined = lead != nullptr || sends.size() > 1;
  bool sent = true;
  if (pipelined) {
    sent = PQenterPipelineMode(conn_) != 0 && (lead == nullptr || sendPlain(conn_, *lead) != 0);
    for (const auto& send : sends) sent = sent && send() != 0;
    sent = sent && PQpipelineSync(conn_) != 0;
  } else {
    sent = sends.front()() != 0;
  }
  if (each != nullptr) each->assign(sends.size(), Rows());
  // The request whose results come now: the lead is request -1.
  ptrdiff_t request = lead != nullptr ? -1 : 0;
  if (!sent) {
    broken_ = true;
    return Fail(unavailable("pg: failed to send statement: {}", connMessage(conn_)));
  }
  Error stopped;  // the context error that cancelled the statement, if any
  Context grace = Context::Background();
  CancelFunc grace_cancel;
  auto onStop = [&](Error e) {
    stopped = std::move(e);
    cancel();
    auto [g, gc] = WithTimeout(Context::Background(), kCancelGrace);
    grace = g;
    grace_cancel = gc;
  };
  // Send everything.
  while (true) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) {
      broken_ = true;
      return Fail(unavailable("pg: failed to send statement: {}", connMessage(conn_)));
    }
    Error e = stopped ? wait(POLLOUT | POLLIN, grace, nullptr) : wait(POLLOUT | POLLIN, ctx, also);
    if (e && stopped) {
      broken_ = true;
      break;
    }
    if (e) onStop(e);
    if (!PQconsumeInput(conn_)) {
      broken_ = true;
      return Fail(unavailable("pg: connection lost: {}", connMessage(conn_)));
    }
  }
  // Collect the results; the first error wins, the last result is kept otherwise.
  Error server_err;
  Rows last;
  while (!broken_) {
    while (PQisBusy(conn_)) {
      Error e = stopped ? wait(POLLIN, grace, nullptr) : wait(POLLIN, ctx, also);
      if (e && stopped) {
        broken_ = true;  // the server did not answer the cancel in time
        break;
      }
      if (e) {
        onStop(e);
        continue;
      }
      if (!PQconsumeInput(conn_)) {
        broken_ = true;
        break;
      }
    }
    if (broken_) break;
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) {
      if (pipelined) {
        ++request;
        continue;
      }
      break;
    }
    ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_PIPELINE_SYNC) {
      PQclear(res);
      break;
    }
    if (st == PGRES_PIPELINE_ABORTED) {
      // Skipped after an earlier failure, which is the error reported.
      PQclear(res);
    } else if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR) {
      if (!server_err) server_err = fromResult(res);
      PQclear(res);
    } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      PQclear(res);
      broken_ = true;
      server_err = Error::New("pg: COPY is not supported");
    } else {
      last = Rows(res);
      if (each != nullptr && request >= 0 && static_cast<size_t>(request) < each->size()) {
        (*each)[static_cast<size_t>(request)] = Rows(last);
      }
    }
  }
  if (pipelined && !broken_ && PQexitPipelineMode(conn_) == 0) broken_ = true;
  if (stopped) {
    // The cancel request travels on a connection of its own. When the statement ended
    // without it (the server had answered already, or failed it for another reason), the
    // request may still reach the server and cancel the next statement on this connection,
    // which could be another client's: the connection is given up.
    if (SqlState(server_err) != "57014") broken_ = true;
    return Fail(stopped);
  }
  if (broken_ && !server_err) {
    return Fail(unavailable("pg: connection lost: {}", connMessage(conn_)));
  }
  if (server_err) return Fail(server_err);
  return last;
}

}  // namespace tavro::pg
