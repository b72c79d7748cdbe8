/*
 * Builds clients and transactions around a Config and sends change sets of any type to the
 * function registered under their type name. Options fill the Config; starting a transaction
 * copies it and replaces the driver with a TxDriver, which also marks the copy as being inside a
 * transaction. That driver holds the commit and rollback hooks under its mutex, so every Tx made
 * over it shares them.
 */
#include "pkg/ent/client.h"

#include <map>

#include "pkg/ent/schema/schema.h"

namespace tavro::ent {
namespace {

struct MutateRegistry {
  std::mutex mu;
  // std::less<> lets FindMutate search with a string_view without building a string.
  std::map<std::string, MutateFunc, std::less<>> fns;
};

MutateRegistry& mutateRegistry() {
  // Built on first use, so a registration made during static initialization finds the registry
  // ready whatever the order of source files.
  static MutateRegistry r;
  return r;
}

// One value for the whole process.
const Error& nestedTxError() {
  static const Error e = Error::New("ent: cannot start a transaction within a transaction");
  return e;
}

bool inTx(const Config& c) { return dynamic_cast<TxDriver*>(c.driver.get()) != nullptr; }

Result<std::unique_ptr<Tx>> beginTx(const Config& config, const Context& ctx,
                                    const pg::TxOptions& opts) {
  if (!config.driver) return Fail(Error::New("ent: starting a transaction: no driver"));
  auto tx = config.driver->BeginTx(ctx, opts);
  if (!tx) return Fail(Wrap(tx.error(), "ent: starting a transaction"));
  // Only the copy gets the transaction's driver; the client that started it keeps working outside
  // the transaction.
  Config c = config;
  c.driver = std::make_shared<TxDriver>(config.driver, std::move(*tx));
  return std::make_unique<Tx>(std::move(c), ctx);
}

}  // namespace

void RegisterMutate(const std::string& type, MutateFunc fn) {
  auto& r = mutateRegistry();
  std::lock_guard lk(r.mu);
  // A second registration under the same name replaces the first.
  r.fns[type] = std::move(fn);
}

const MutateFunc* FindMutate(std::string_view type) {
  auto& r = mutateRegistry();
  std::lock_guard lk(r.mu);
  auto it = r.fns.find(type);
  // The pointer is used after the lock is released. Map entries keep their address when others are
  // added, and nothing here erases one.
  return it == r.fns.end() ? nullptr : &it->second;
}

Option Driver(std::shared_ptr<sql::Driver> drv) {
  return [drv = std::move(drv)](Config& c) { c.driver = drv; };
}
Option Debug() {
  return [](Config& c) { c.debug = true; };
}
Option Log(LogFunc fn) {
  return [fn = std::move(fn)](Config& c) { c.log = fn; };
}

// Initialization follows declaration order, so Schema must come before config_: it reads
// config.driver, which the move empties.
Client::Client(Config config) : Schema(config.driver), config_(std::move(config)) {}

Client NewClient(const std::vector<Option>& opts) {
  Config c;
  for (const auto& o : opts) {
    if (o) o(c);
  }
  // Wrapping waits until all options have run, so Debug, Driver and Log may come in any order.
  if (c.debug && c.driver) c.driver = std::make_shared<sql::LogDriver>(c.driver, c.log);
  return Client(std::move(c));
}

Result<Client> Open(std::string_view conninfo) {
  auto cfg = pg::ParseConnString(conninfo);
  if (!cfg) return Fail(cfg.error());
  return NewClient({Driver(std::make_shared<sql::PgDriver>(pg::Pool::New(*cfg)))});
}

Client Client::Debug() const {
  if (config_.debug) return *this;
  Config c = config_;
  c.driver = std::make_shared<sql::LogDriver>(config_.driver, config_.log);
  return Client(std::move(c));
}

Error Client::Close() const { return config_.driver ? config_.driver->Close() : Error(); }

// Hooks go to the end of each type's list. A builder takes its list when it is made, so hooks
// added later do not reach it.
void Client::Use(const std::vector<Hook>& hooks) const {
  for (const TypeInfo* t : schema::All()) {
    auto& l = config_.hooks->lists[t->name];
    l.insert(l.end(), hooks.begin(), hooks.end());
  }
}

void Client::Intercept(const std::vector<InterceptorPtr>& inters) const {
  for (const TypeInfo* t : schema::All()) {
    auto& l = config_.inters->lists[t->name];
    l.insert(l.end(), inters.begin(), inters.end());
  }
}

Result<AnyValue> Client::Mutate(const Context& ctx, Mutation& m) const {
  const MutateFunc* fn = FindMutate(m.Type());
  // A matching name is not enough: the change set must use the very TypeInfo object known under
  // that name.
  if (fn == nullptr || FindType(m.Type()) != &m.Info()) {
    return Fail(Errorf("ent: unknown mutation type {}", TypeName(typeid(m))));
  }
  return (*fn)(config_, ctx, m);
}

Result<std::unique_ptr<Tx>> Client::Tx(const Context& ctx) const {
  if (inTx(config_)) return Fail(nestedTxError());
  return beginTx(config_, ctx, {});
}

Result<std::unique_ptr<Tx>> Client::BeginTx(const Context& ctx, const pg::TxOptions& opts) const {
  if (inTx(config_)) {
    return Fail(Error::New("ent: cannot start a transaction within a transaction"));
  }
  return beginTx(config_, ctx, opts);
}

// The cast is unchecked, so a Tx may only be made from a Config whose driver is a TxDriver, as
// beginTx and TxOf ensure.
TxDriver& Tx::driver() const { return static_cast<TxDriver&>(*config_.driver); }

Error Tx::commitThrough(Committer step) {
  TxDriver& d = driver();
  std::vector<CommitHook> hooks;
  {
    std::lock_guard lk(d.mu_);
    // Hooks run from a copy, without the lock, so one may call OnCommit without deadlock; what it
    // adds is not part of this run.
    hooks = d.on_commit_;
  }
  // Wrapping from last to first makes the first hook outermost: with A then B, the order is A, B,
  // commit.
  for (size_t i = hooks.size(); i-- > 0;) step = hooks[i](std::move(step));
  return step(ctx_, *this);
}

Error Tx::Commit() {
  TxDriver& d = driver();
  return commitThrough([&d](const Context&, Tx&) { return d.tx_->Commit(); });
}

Result<pg::Rows> Tx::ExecAndCommit(const sql::Statement& st, bool& reached_commit) {
  TxDriver& d = driver();
  // Reset first, so it stays false when a hook returns without calling the next step.
  reached_commit = false;
  pg::Rows rows;
  Error e = commitThrough([&](const Context& ctx, Tx&) -> Error {
    auto r = d.tx_->ExecAndCommit(ctx, st, reached_commit);
    if (!r) return r.error();
    rows = std::move(*r);
    return Error();
  });
  if (e) return Fail(e);
  return rows;
}

Error Tx::Rollback() {
  TxDriver& d = driver();
  Rollbacker step = [&d](const Context&, Tx&) { return d.tx_->Rollback(); };
  std::vector<RollbackHook> hooks;
  {
    std::lock_guard lk(d.mu_);
    hooks = d.on_rollback_;
  }
  for (size_t i = hooks.size(); i-- > 0;) step = hooks[i](std::move(step));
  return step(ctx_, *this);
}

void Tx::OnCommit(CommitHook h) {
  std::lock_guard lk(driver().mu_);
  driver().on_commit_.push_back(std::move(h));
}

void Tx::OnRollback(RollbackHook h) {
  std::lock_guard lk(driver().mu_);
  driver().on_rollback_.push_back(std::move(h));
}

const ent::Client& Tx::Client() {
  // Concurrent first calls still build one client, and the reference lasts as long as this Tx.
  std::call_once(client_once_, [this] { client_ = std::make_unique<ent::Client>(config_); });
  return *client_;
}

Client ClientOf(const Mutation& m) { return Client(m.config()); }

Result<std::unique_ptr<Tx>> TxOf(const Mutation& m) {
  if (!inTx(m.config())) return Fail(Error::New("ent: mutation is not running in a transaction"));
  // This second Tx works on the same underlying transaction, but with a background context instead
  // of the original one.
  return std::make_unique<Tx>(m.config(), Context::Background());
}

std::shared_ptr<sql::Driver> UnwrapDriver(const Config& config, std::string_view type) {
  auto* tx = dynamic_cast<TxDriver*>(config.driver.get());
  // Unlike the functions above, this throws when the record is not bound to a transaction.
  if (tx == nullptr) throw FaultError(Errorf("ent: {} is not a transactional entity", type));
  return tx->Base();
}

}  // namespace tavro::ent
