// The data-access client, its sub-clients and transactions.
//
//   auto client = ent::Open("postgres://...");            // or NewClient({Driver(drv)})
//   if (Error e = client->Schema.Create(ctx)) ...          // migration
//   auto q = client->Sub<Mailbox>().Query().Where(...);    // generic sub-client
//   auto tx = client->Tx(ctx);                             // transaction
//   (*tx)->Sub<Mailbox>().Create()...Save(ctx);            // writes inside it
//   (*tx)->Commit();
//
// SubClient<R> is the sub-client of record type R. Its builders are those named by
// Builders<R> (the generic ones unless a record type's package specializes it with its
// own MailboxQuery, MailboxCreate ...). The ten record types' named sub-clients
// (ACLClient ... UserClient) and the accessors Client::Mailbox() ... are declared here
// and defined by each record type's package.
//
// Configuration rules: every object copies the configuration of the object that made it;
// the driver of a transaction's configuration is a TxDriver, so everything made from a
// transaction stays inside it; the hook and interceptor registries are shared by all
// copies descending from one NewClient.
//
// The larger operations are defined after the classes, outside them (not inline): each
// record type's header declares their instantiations for it `extern template` and its
// source file compiles them once (gen/macros.h, ENT_GEN_INSTANCES).
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/ent/builders.h"
#include "pkg/ent/config.h"
#include "pkg/ent/migrate/migrate.h"
#include "pkg/ent/query.h"

namespace tavro::ent {

// The builders of record type R; a record type's package may specialize it.
template <class R>
struct Builders {
  using Mutation = ent::Mutation;
  using Query = ent::Query<R>;
  using Create = ent::Create<R>;
  using Update = ent::Update<R>;
  using UpdateOne = ent::UpdateOne<R>;
  using Delete = ent::Delete<R>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class R>
class SubClient {
 public:
  using B = Builders<R>;
  using MutationT = typename B::Mutation;
  using QueryB = typename B::Query;
  using CreateB = typename B::Create;
  using CreateBulkB = ent::CreateBulk<CreateB>;
  using UpdateB = typename B::Update;
  using UpdateOneB = typename B::UpdateOne;
  using DeleteB = typename B::Delete;
  using DeleteOneB = ent::DeleteOne<DeleteB>;

  explicit SubClient(Config config) : config_(std::move(config)) {}
  const Config& config() const { return config_; }

  // Appends hooks (interceptors) to this record type's list of the shared registry.
  void Use(const std::vector<Hook>& hooks) const {
    auto& l = config_.hooks->lists[R::Info().name];
    l.insert(l.end(), hooks.begin(), hooks.end());
  }
  void Intercept(const std::vector<InterceptorPtr>& inters) const {
    auto& l = config_.inters->lists[R::Info().name];
    l.insert(l.end(), inters.begin(), inters.end());
  }
  std::vector<Hook> Hooks() const { return config_.hooks->Get(R::Info().name); }
  std::vector<InterceptorPtr> Interceptors() const { return config_.inters->Get(R::Info().name); }

  CreateB Create() const { return CreateB(config_, newMutation(OpCreate), Hooks()); }
  // A bulk over the caller's builders.
  CreateBulkB CreateBulk(std::vector<CreateB> builders) const {
    return CreateBulkB(config_, std::move(builders));
  }
  // One builder per element of a std::vector, each handed to set(builder, index) right
  // after it is made. Any other value gives a bulk whose Save fails with
  // "calling to <Type>Client.MapCreateBulk with wrong type %T, need slice".
  template <class T, class F>
  CreateBulkB MapCreateBulk(const T& value, F set) const {
    if constexpr (IsVector<T>::value) {
      std::vector<CreateB> builders;
      builders.reserve(value.size());
      for (size_t i = 0; i < value.size(); ++i) {
        builders.push_back(Create());
        set(builders.back(), static_cast<int>(i));
      }
      return CreateBulkB(config_, std::move(builders));
    } else {
      (void)value;
      (void)set;
      return CreateBulkB(Config{}, {},
                         Errorf("calling to {}Client.MapCreateBulk with wrong type {}, need slice",
                                R::Info().name, TypeName(typeid(T))));
    }
  }
  UpdateB Update() const { return UpdateB(config_, newMutation(OpUpdate), Hooks()); }
  // Updates the row of `rec`'s identifier (read when Save runs); its old values are the
  // record itself.
  UpdateOneB UpdateOne(const std::shared_ptr<R>& rec) const;
  // Updates the row with `id`; its old values are read at most once, on first request.
  UpdateOneB UpdateOneID(const Uuid& id) const;
  DeleteB Delete() const { return DeleteB(config_, newMutation(OpDelete), Hooks()); }
  DeleteOneB DeleteOne(const std::shared_ptr<R>& rec) const { return DeleteOneID(rec->ID); }
  DeleteOneB DeleteOneID(const Uuid& id) const;

  QueryB Query() const { return QueryB(config_); }
  Result<std::shared_ptr<R>> Get(const Context& ctx, const Uuid& id) const;
  std::shared_ptr<R> GetX(const Context& ctx, const Uuid& id) const {
    return ValueOrThrow(Get(ctx, id));
  }

  // Runs a change set built elsewhere: a record for creates and one-row updates, a row
  // count for updates and deletes.
  Result<AnyValue> mutate(const Context& ctx, Mutation& m) const;

  // Registers this record type for Client::Mutate.
  static void Register();

 private:
  std::shared_ptr<Mutation> newMutation(Op op) const {
    return std::make_shared<MutationT>(config_, op, R::Info());
  }
  Config config_;
};

using MutateFunc = std::function<Result<AnyValue>(const Config&, const Context&, Mutation&)>;
void RegisterMutate(const std::string& type, MutateFunc fn);
const MutateFunc* FindMutate(std::string_view type);

template <class R>
void SubClient<R>::Register() {
  RegisterMutate(R::Info().name, [](const Config& c, const Context& ctx, Mutation& m) {
    return SubClient<R>(c).mutate(ctx, m);
  });
}

template <class R>
auto SubClient<R>::UpdateOne(const std::shared_ptr<R>& rec) const -> UpdateOneB {
  auto m = newMutation(OpUpdateOne);
  m->BindID(rec, &rec->ID);
  m->SetOldLoader([rec](const Context&) -> Result<Row> { return rec->ToRow(); });
  return UpdateOneB(config_, m, Hooks());
}

template <class R>
auto SubClient<R>::UpdateOneID(const Uuid& id) const -> UpdateOneB {
  auto m = newMutation(OpUpdateOne);
  m->SetID(id);
  struct Old {
    std::once_flag once;
    Result<Row> value;
  };
  auto old = std::make_shared<Old>();
  Mutation* self = m.get();
  m->SetOldLoader([old, self, id](const Context& ctx) -> Result<Row> {
    std::call_once(old->once, [&] {
      if (self->done) {
        old->value = Fail(Error::New("querying old values post mutation is not allowed"));
        return;
      }
      auto r = SubClient<R>(self->config()).Get(ctx, id);
      old->value = r ? Result<Row>((*r)->ToRow()) : Result<Row>(Fail(r.error()));
    });
    return old->value;
  });
  return UpdateOneB(config_, m, Hooks());
}

template <class R>
auto SubClient<R>::DeleteOneID(const Uuid& id) const -> DeleteOneB {
  DeleteB d = Delete();
  d.mutation().Where(IDEQ(id));
  d.mutation().SetID(id);
  d.mutation().SetOp(OpDeleteOne);
  return DeleteOneB(std::move(d));
}

template <class R>
auto SubClient<R>::Get(const Context& ctx, const Uuid& id) const -> Result<std::shared_ptr<R>> {
  QueryB q = Query();
  q.Where(IDEQ(id));
  return q.Only(ctx);
}

template <class R>
auto SubClient<R>::mutate(const Context& ctx, Mutation& m) const -> Result<AnyValue> {
  std::shared_ptr<Mutation> mp(&m, [](Mutation*) {});
  auto wrapAny = [](auto r) -> Result<AnyValue> {
    if (!r) return Fail(r.error());
    return std::any(std::move(*r));
  };
  switch (m.op()) {
    case Op::kCreate:
      return wrapAny(CreateB(config_, mp, Hooks()).Save(ctx));
    case Op::kUpdate:
      return wrapAny(UpdateB(config_, mp, Hooks()).Save(ctx));
    case Op::kUpdateOne:
      return wrapAny(UpdateOneB(config_, mp, Hooks()).Save(ctx));
    case Op::kDelete:
    case Op::kDeleteOne:
      return wrapAny(DeleteB(config_, mp, Hooks()).Exec(ctx));
  }
  return Fail(Errorf("ent: unknown {} mutation op: {}", R::Info().name, Quote(OpString(m.op()))));
}

class ACLClient;
class DomainClient;
class ExpungedMessageClient;
class FlagClient;
class MailboxClient;
class MessageClient;
class MessagePartClient;
class MetadataClient;
class TenantClient;
class UserClient;
class Tx;

// The named sub-client accessors of Client and Tx (each defined by its record type's
// package as `MailboxClient Client::Mailbox() const { return MailboxClient(config_); }`).
#define TAVRO_ENT_SUBCLIENTS                     \
  ACLClient ACL() const;                         \
  DomainClient Domain() const;                   \
  ExpungedMessageClient ExpungedMessage() const; \
  FlagClient Flag() const;                       \
  MailboxClient Mailbox() const;                 \
  MessageClient Message() const;                 \
  MessagePartClient MessagePart() const;         \
  MetadataClient Metadata() const;               \
  TenantClient Tenant() const;                   \
  UserClient User() const;

using Option = std::function<void(Config&)>;
Option Driver(std::shared_ptr<sql::Driver> drv);
Option Debug();
Option Log(LogFunc fn);

class Client {
 public:
  explicit Client(Config config);
  const Config& config() const { return config_; }

  // The migration handle over the client's driver.
  migrate::Schema Schema;

  template <class R>
  SubClient<R> Sub() const {
    return SubClient<R>(config_);
  }
  // The named sub-clients (defined by each record type's package).
  TAVRO_ENT_SUBCLIENTS

  // A client whose driver logs every statement's text; this one when already debugging.
  Client Debug() const;
  // Closes the driver (the pool); does nothing on a transaction's client.
  Error Close() const;
  // Registers on all ten record types.
  void Use(const std::vector<Hook>& hooks) const;
  void Intercept(const std::vector<InterceptorPtr>& inters) const;
  // Dispatches a change set to its record type's sub-client; "ent: unknown mutation type
  // %T" for a type that was not registered.
  Result<AnyValue> Mutate(const Context& ctx, Mutation& m) const;
  std::string DialectName() const { return config_.DialectName(); }

  // A transaction; "ent: cannot start a transaction within a transaction" on a
  // transaction's client, "ent: starting a transaction: %w" when the driver fails.
  Result<std::unique_ptr<ent::Tx>> Tx(const Context& ctx) const;
  Result<std::unique_ptr<ent::Tx>> BeginTx(const Context& ctx, const pg::TxOptions& opts) const;

 private:
  Config config_;
};

// Makes a client over the configuration the options build.
Client NewClient(const std::vector<Option>& opts);
// Opens a pool over the connection string and a client over it.
Result<Client> Open(std::string_view conninfo);

using Committer = std::function<Error(const Context&, Tx&)>;
using CommitHook = std::function<Committer(Committer)>;
using Rollbacker = std::function<Error(const Context&, Tx&)>;
using RollbackHook = std::function<Rollbacker(Rollbacker)>;

// The driver of a transaction: statements run in the database transaction; asked for a
// transaction it hands back itself, and its Close, Commit and Rollback do nothing (the
// Tx that owns it ends the transaction).
class TxDriver : public sql::TxDriver, public std::enable_shared_from_this<TxDriver> {
 public:
  TxDriver(std::shared_ptr<sql::Driver> drv, std::shared_ptr<sql::TxDriver> tx)
      : drv_(std::move(drv)), tx_(std::move(tx)) {}
  Result<pg::Rows> Exec(const Context& ctx, std::string_view text,
                        std::span<const pg::Param> args) override {
    return tx_->Exec(ctx, text, args);
  }
  using sql::Driver::Exec;
  Result<std::vector<pg::Rows>> ExecAll(const Context& ctx,
                                        std::span<const sql::Statement> statements) override {
    return tx_->ExecAll(ctx, statements);
  }
  Result<std::shared_ptr<sql::TxDriver>> BeginTx(const Context&, const pg::TxOptions&) override {
    return std::shared_ptr<sql::TxDriver>(shared_from_this());
  }
  Error Close() override { return Error(); }
  Error Commit() override { return Error(); }
  Error Rollback() override { return Error(); }
  std::string Dialect() const override { return drv_->Dialect(); }
  // The driver the transaction was begun on: records leave their transaction through it.
  const std::shared_ptr<sql::Driver>& Base() const { return drv_; }

 private:
  friend class Tx;
  std::shared_ptr<sql::Driver> drv_;
  std::shared_ptr<sql::TxDriver> tx_;
  std::mutex mu_;
  std::vector<CommitHook> on_commit_;
  std::vector<RollbackHook> on_rollback_;
};

class Tx {
 public:
  Tx(Config config, Context ctx) : config_(std::move(config)), ctx_(std::move(ctx)) {}
  const Config& config() const { return config_; }

  template <class R>
  SubClient<R> Sub() const {
    return SubClient<R>(config_);
  }
  TAVRO_ENT_SUBCLIENTS

  // Runs the commit hooks (first registered outermost) around the database commit.
  Error Commit();
  // Runs the statement and commits, in one round trip (sql::TxDriver::ExecAndCommit), inside
  // the commit hooks as Commit does; gives the statement's rows. `reached_commit` is false when
  // the statement failed: nothing was committed and the transaction waits for Rollback.
  Result<pg::Rows> ExecAndCommit(const sql::Statement& st, bool& reached_commit);
  Error Rollback();
  void OnCommit(CommitHook h);
  void OnRollback(RollbackHook h);
  // The client bound to this transaction (the same one on every call).
  const ent::Client& Client();
  std::string DialectName() const { return config_.DialectName(); }

 private:
  TxDriver& driver() const;
  // Runs step, the database's commit, inside the commit hooks (first registered outermost).
  Error commitThrough(Committer step);
  Config config_;
  Context ctx_;
  std::once_flag client_once_;
  std::unique_ptr<ent::Client> client_;
};

// The client over a change set's configuration (its transaction's driver inside one).
Client ClientOf(const Mutation& m);
// The transaction of a change set made inside one; "ent: mutation is not running in a
// transaction" otherwise.
Result<std::unique_ptr<Tx>> TxOf(const Mutation& m);

}  // namespace tavro::ent
