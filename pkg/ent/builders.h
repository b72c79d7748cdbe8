// Write builders: the generic create, bulk create, update, update-one, delete and
// delete-one of every record type.
//
// Each builder holds a copy of the configuration, the hook list of its record type taken
// when it was made, and its change set. Self is the most derived builder (CRTP), so the
// named setters of a record type's own builder (MailboxCreate::SetName ...) chain; the
// generic setters by column name serve tests and the change-set-by-name access. Only Self
// constructs CreateT, UpdateT, UpdateOneT and DeleteT (their constructors are private to
// it); WriteBase and SetterMixin are constructed by those four.
//
//   Create:     defaults -> hooks( check -> INSERT ) ; the record carries the config
//   CreateBulk: defaults of each -> builder i's hooks wrap builder i+1's -> one INSERT
//   Update:     update defaults -> hooks( validators -> UPDATE ) ; row count
//   UpdateOne:  update defaults -> hooks( validators -> UPDATE ... RETURNING ) ; new record
//   Delete:     hooks( DELETE ) ; row count ; DeleteOne: NotFoundError when none removed
//
// The larger operations are defined after the classes, outside them (not inline): each
// record type's header declares their instantiations for it `extern template` and its
// source file compiles them once (gen/macros.h, ENT_GEN_INSTANCES).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/ent/errors.h"
#include "pkg/ent/hooks.h"
#include "pkg/ent/mutation.h"
#include "pkg/ent/runtime.h"

namespace tavro::ent {

// Generic setters shared by the create and update builders.
template <class Self>
class SetterMixin {
 public:
  // Sets a field by column name; a wrong name or kind fails the write.
  template <class T>
  Self& Set(std::string_view column, const T& v) {
    if (Error e = SetFieldValue(mut(), column, v); e && !pending_) pending_ = e;
    return self();
  }
  Self& Add(std::string_view column, int64_t delta) {
    if (Error e = mut().AddField(column, delta); e && !pending_) pending_ = e;
    return self();
  }
  Self& Append(std::string_view column, const Json& items) {
    int f = mut().Info().Field(column);
    if (f < 0 || !IsJsonKind(mut().Info().fields[f].kind)) {
      if (!pending_) pending_ = Errorf("unknown {} list field {}", mut().Type(), column);
    } else {
      mut().Append(f, items);
    }
    return self();
  }
  Self& ClearField(std::string_view column) {
    if (Error e = mut().ClearField(column); e && !pending_) pending_ = e;
    return self();
  }
  // Links: the one target of a unique edge, or targets added to / removed from the others.
  Self& SetEdge(std::string_view edge, const Uuid& id) { return AddEdge(edge, {id}); }
  Self& AddEdge(std::string_view edge, std::vector<Uuid> ids) {
    if (int e = edgeIndex(edge); e >= 0) mut().AddEdge(e, ids);
    return self();
  }
  Self& RemoveEdge(std::string_view edge, std::vector<Uuid> ids) {
    if (int e = edgeIndex(edge); e >= 0) mut().RemoveEdge(e, ids);
    return self();
  }
  Self& ClearEdge(std::string_view edge) {
    if (int e = edgeIndex(edge); e >= 0) mut().ClearEdge(e);
    return self();
  }

 protected:
  // Protected, not private to Self: CreateT, UpdateT and UpdateOneT construct it for Self.
  // NOLINTNEXTLINE(bugprone-crtp-constructor-accessibility)
  SetterMixin() = default;

  Error pending_;

 private:
  Self& self() { return static_cast<Self&>(*this); }
  Mutation& mut() { return self().mutation(); }
  int edgeIndex(std::string_view edge) {
    int e = mut().Info().Edge(edge);
    if (e < 0 && !pending_) pending_ = Errorf("unknown {} edge {}", mut().Type(), edge);
    return e;
  }
};

// State shared by every write builder: configuration, change set, hook list.
template <class R, class Self>
class WriteBase {
 public:
  using Record = R;

  Mutation& mutation() { return *m_; }
  const std::shared_ptr<Mutation>& mutationPtr() const { return m_; }
  const std::vector<Hook>& hooks() const { return hooks_; }
  const Config& config() const { return config_; }
  // Appends row conditions (all must hold).
  template <class... P>
  Self& Where(P... ps) {
    (m_->Where(Predicate(std::move(ps))), ...);
    return static_cast<Self&>(*this);
  }
  // A record of the type made from a row, carrying `config`.
  static std::shared_ptr<R> nodeFrom(const Row& row, const Config& config) {
    auto n = std::make_shared<R>();
    n->config = config;
    n->AssignRow(row);
    return n;
  }

 protected:
  // Protected, not private to Self: CreateT, UpdateT, UpdateOneT and DeleteT construct it
  // for Self.
  // NOLINTNEXTLINE(bugprone-crtp-constructor-accessibility)
  WriteBase(Config config, std::shared_ptr<Mutation> m, std::vector<Hook> hooks)
      : config_(std::move(config)), m_(std::move(m)), hooks_(std::move(hooks)) {}

  Error noDriver() const { return config_.driver ? Error() : Error::New("ent: no driver"); }

  Config config_;
  std::shared_ptr<Mutation> m_;
  std::vector<Hook> hooks_;
};

template <class R, class Self>
class CreateT : public WriteBase<R, Self>, public SetterMixin<Self> {
 public:
  using WriteBase<R, Self>::mutation;

  Result<std::shared_ptr<R>> Save(const Context& ctx);
  std::shared_ptr<R> SaveX(const Context& ctx) { return ValueOrThrow(Save(ctx)); }
  Error Exec(const Context& ctx) {
    auto r = Save(ctx);
    return r ? Error() : r.error();
  }
  void ExecX(const Context& ctx) { ValueOrThrow(Save(ctx)); }

  void defaults() { ApplyCreateDefaults(*this->m_); }
  Error check() const {
    if (this->pending_) return this->pending_;
    return CheckCreate(*this->m_);
  }
  Result<std::shared_ptr<R>> sqlSave(const Context& ctx);

 private:
  friend Self;
  CreateT(Config config, std::shared_ptr<Mutation> m, std::vector<Hook> hooks)
      : WriteBase<R, Self>(std::move(config), std::move(m), std::move(hooks)) {}
};

template <class R>
class Create : public CreateT<R, Create<R>> {
 public:
  Create(Config config, std::shared_ptr<Mutation> m, std::vector<Hook> hooks)
      : CreateT<R, Create<R>>(std::move(config), std::move(m), std::move(hooks)) {}
};

// Creates many rows in one statement. The builders are the caller's list (not copied).
template <class CB>
class CreateBulk {
 public:
  using R = typename CB::Record;
  CreateBulk(Config config, std::vector<CB> builders, Error err = Error())
      : config_(std::move(config)), builders_(std::move(builders)), err_(std::move(err)) {}

  // The hooks of builder i wrap those of builder i+1; builders without hooks are checked
  // in a loop, so the chain is only as deep as the number of builders that have hooks.
  Result<std::vector<std::shared_ptr<R>>> Save(const Context& ctx);
  std::vector<std::shared_ptr<R>> SaveX(const Context& ctx) { return ValueOrThrow(Save(ctx)); }
  Error Exec(const Context& ctx) {
    auto r = Save(ctx);
    return r ? Error() : r.error();
  }
  std::vector<CB>& builders() { return builders_; }

 private:
  Config config_;
  std::vector<CB> builders_;
  Error err_;
};

template <class R, class Self>
class UpdateT : public WriteBase<R, Self>, public SetterMixin<Self> {
 public:
  using WriteBase<R, Self>::mutation;
  // The number of rows updated.
  Result<int64_t> Save(const Context& ctx);
  int64_t SaveX(const Context& ctx) { return ValueOrThrow(Save(ctx)); }
  Error Exec(const Context& ctx) {
    auto r = Save(ctx);
    return r ? Error() : r.error();
  }

 private:
  friend Self;
  UpdateT(Config config, std::shared_ptr<Mutation> m, std::vector<Hook> hooks)
      : WriteBase<R, Self>(std::move(config), std::move(m), std::move(hooks)) {}
};

template <class R>
class Update : public UpdateT<R, Update<R>> {
 public:
  Update(Config config, std::shared_ptr<Mutation> m, std::vector<Hook> hooks)
      : UpdateT<R, Update<R>>(std::move(config), std::move(m), std::move(hooks)) {}
};

template <class R, class Self>
class UpdateOneT : public WriteBase<R, Self>, public SetterMixin<Self> {
 public:
  using WriteBase<R, Self>::mutation;
  // The columns read back ("id" and these); all columns when never called.
  Self& Select(std::vector<std::string> fields) {
    fields_ = std::move(fields);
    return static_cast<Self&>(*this);
  }
  // The record read back after the update (a new record; one given to UpdateOne is not
  // changed). NotFoundError when no row has the id (and meets the conditions).
  Result<std::shared_ptr<R>> Save(const Context& ctx);
  std::shared_ptr<R> SaveX(const Context& ctx) { return ValueOrThrow(Save(ctx)); }
  Error Exec(const Context& ctx) {
    auto r = Save(ctx);
    return r ? Error() : r.error();
  }
  void ExecX(const Context& ctx) { ValueOrThrow(Save(ctx)); }

 private:
  friend Self;
  UpdateOneT(Config config, std::shared_ptr<Mutation> m, std::vector<Hook> hooks)
      : WriteBase<R, Self>(std::move(config), std::move(m), std::move(hooks)) {}

  std::vector<std::string> fields_;
};

template <class R>
class UpdateOne : public UpdateOneT<R, UpdateOne<R>> {
 public:
  UpdateOne(Config config, std::shared_ptr<Mutation> m, std::vector<Hook> hooks)
      : UpdateOneT<R, UpdateOne<R>>(std::move(config), std::move(m), std::move(hooks)) {}
};

template <class R, class Self>
class DeleteT : public WriteBase<R, Self> {
 public:
  // The number of rows removed; every row of the table without conditions.
  Result<int64_t> Exec(const Context& ctx);
  int64_t ExecX(const Context& ctx) { return ValueOrThrow(Exec(ctx)); }

 private:
  friend Self;
  DeleteT(Config config, std::shared_ptr<Mutation> m, std::vector<Hook> hooks)
      : WriteBase<R, Self>(std::move(config), std::move(m), std::move(hooks)) {}
};

template <class R>
class Delete : public DeleteT<R, Delete<R>> {
 public:
  Delete(Config config, std::shared_ptr<Mutation> m, std::vector<Hook> hooks)
      : DeleteT<R, Delete<R>>(std::move(config), std::move(m), std::move(hooks)) {}
};

// Deletes the one row of the change set's id; NotFoundError when none was removed.
template <class DB>
class DeleteOne {
 public:
  using R = typename DB::Record;
  explicit DeleteOne(DB del) : del_(std::move(del)) {}
  Mutation& mutation() { return del_.mutation(); }
  template <class... P>
  DeleteOne& Where(P... ps) {
    del_.Where(std::move(ps)...);
    return *this;
  }
  Error Exec(const Context& ctx) {
    auto n = del_.Exec(ctx);
    if (!n) return n.error();
    if (*n == 0) return MakeNotFound(R::Info().label);
    return Error();
  }
  void ExecX(const Context& ctx) {
    if (Error e = Exec(ctx)) throw FaultError(e);
  }

 private:
  DB del_;
};

template <class R, class Self>
auto CreateT<R, Self>::Save(const Context& ctx) -> Result<std::shared_ptr<R>> {
  defaults();
  std::function<Result<std::shared_ptr<R>>(const Context&)> save = [this](const Context& c) {
    return sqlSave(c);
  };
  return WithHooks(ctx, save, *this->m_, this->hooks_);
}

template <class R, class Self>
auto CreateT<R, Self>::sqlSave(const Context& ctx) -> Result<std::shared_ptr<R>> {
  if (Error e = check()) return Fail(e);
  if (Error e = this->noDriver()) return Fail(e);
  auto row = CreateNode(ctx, *this->config_.driver, *this->m_);
  if (!row) return Fail(row.error());
  this->m_->done = true;
  return this->nodeFrom(*row, this->config_);
}

template <class CB>
auto CreateBulk<CB>::Save(const Context& ctx) -> Result<std::vector<std::shared_ptr<R>>> {
  if (err_) return Fail(err_);
  std::vector<std::shared_ptr<R>> nodes;
  if (builders_.empty()) return nodes;
  for (auto& b : builders_) b.defaults();
  const size_t n = builders_.size();
  std::vector<Mutator> chain(n);
  // Checks the hook-less builders from `from` on, then enters the next chain or inserts.
  std::function<Result<AnyValue>(const Context&, size_t)> proceed =
      [&](const Context& c, size_t from) -> Result<AnyValue> {
    size_t j = from;
    for (; j < n && builders_[j].hooks().empty(); ++j) {
      if (Error e = builders_[j].check()) return Fail(e);
    }
    if (j < n) return chain[j](c, builders_[j].mutation());
    if (!config_.driver) return Fail(Error::New("ent: no driver"));
    std::vector<Mutation*> ms;
    ms.reserve(n);
    for (auto& bb : builders_) ms.push_back(&bb.mutation());
    auto rows = CreateNodes(c, *config_.driver, ms);
    if (!rows) return Fail(rows.error());
    for (size_t k = 0; k < n; ++k) {
      nodes.push_back(CB::nodeFrom((*rows)[k], config_));
      builders_[k].mutation().done = true;
    }
    return std::any();
  };
  for (size_t i = n; i-- > 0;) {
    const auto& hooks = builders_[i].hooks();
    if (hooks.empty()) continue;
    Mutator step = [this, i, &proceed, &nodes](const Context& c,
                                               Mutation& got) -> Result<AnyValue> {
      CB& b = builders_[i];
      if (&got.Info() != &R::Info()) {
        return Fail(Errorf("unexpected mutation type {}", TypeName(typeid(got))));
      }
      if (&got != &b.mutation()) {
        if (Error e = b.mutation().CopyFrom(got)) return Fail(e);
      }
      if (Error e = b.check()) return Fail(e);
      auto r = proceed(c, i + 1);
      if (!r) return Fail(r.error());
      return std::any(nodes[i]);
    };
    for (size_t h = hooks.size(); h-- > 0;) {
      if (!hooks[h])
        return Fail(Error::New("ent: uninitialized hook (forgotten import ent/runtime?)"));
      step = hooks[h](std::move(step));
    }
    chain[i] = std::move(step);
  }
  auto r = proceed(ctx, 0);
  if (!r) return Fail(r.error());
  return nodes;
}

template <class R, class Self>
auto UpdateT<R, Self>::Save(const Context& ctx) -> Result<int64_t> {
  ApplyUpdateDefaults(*this->m_);
  std::function<Result<int64_t>(const Context&)> save =
      [this](const Context& c) -> Result<int64_t> {
    if (this->pending_) return Fail(this->pending_);
    if (Error e = CheckUpdate(*this->m_)) return Fail(e);
    if (Error e = this->noDriver()) return Fail(e);
    auto n = UpdateNodes(c, *this->config_.driver, *this->m_);
    if (!n) return Fail(n.error());
    this->m_->done = true;
    return *n;
  };
  return WithHooks(ctx, save, *this->m_, this->hooks_);
}

template <class R, class Self>
auto UpdateOneT<R, Self>::Save(const Context& ctx) -> Result<std::shared_ptr<R>> {
  ApplyUpdateDefaults(*this->m_);
  std::function<Result<std::shared_ptr<R>>(const Context&)> save =
      [this](const Context& c) -> Result<std::shared_ptr<R>> {
    if (this->pending_) return Fail(this->pending_);
    if (Error e = CheckUpdate(*this->m_)) return Fail(e);
    if (Error e = this->noDriver()) return Fail(e);
    auto row = UpdateNode(c, *this->config_.driver, *this->m_, fields_);
    if (!row) return Fail(row.error());
    this->m_->done = true;
    return this->nodeFrom(*row, this->config_);
  };
  return WithHooks(ctx, save, *this->m_, this->hooks_);
}

template <class R, class Self>
auto DeleteT<R, Self>::Exec(const Context& ctx) -> Result<int64_t> {
  std::function<Result<int64_t>(const Context&)> run = [this](const Context& c) -> Result<int64_t> {
    if (Error e = this->noDriver()) return Fail(e);
    auto n = DeleteNodes(c, *this->config_.driver, *this->m_);
    this->m_->done = true;
    return n;
  };
  return WithHooks(ctx, run, *this->m_, this->hooks_);
}

}  // namespace tavro::ent
