// Configuration, operation kinds, hooks and interceptors of the data-access layer.
//
// Config is copied by value into every client, sub-client, transaction, builder, change
// set and record: the driver is copied (so work begun inside a transaction stays inside
// it), the two registries are shared by every copy that descends from one NewClient.
//
// Hooks wrap every write of a record type and interceptors every read; a builder copies
// its record type's list when it is made, so a registration reaches only builders made
// after it. Nothing in the system registers one; the registries must be filled before the
// client is shared (they are read without a lock).
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pkg/sql/driver.h"

namespace tavro::ent {

// The kind of a write: single bits, so a set of kinds is tested at once.
enum class Op : uint32_t {
  kCreate = 1,
  kUpdate = 2,
  kUpdateOne = 4,
  kDelete = 8,
  kDeleteOne = 16,
};
inline constexpr Op OpCreate = Op::kCreate;
inline constexpr Op OpUpdate = Op::kUpdate;
inline constexpr Op OpUpdateOne = Op::kUpdateOne;
inline constexpr Op OpDelete = Op::kDelete;
inline constexpr Op OpDeleteOne = Op::kDeleteOne;
// True when the two share a bit.
inline bool Is(Op a, Op b) { return (static_cast<uint32_t>(a) & static_cast<uint32_t>(b)) != 0; }
// "OpCreate" ... or "Op(3)".
std::string OpString(Op op);

class Mutation;
class QueryBase;

// Results travel through the chains as std::any: a record (std::shared_ptr<T>), a list of
// records (std::vector<std::shared_ptr<T>>), a count (int64_t), or nothing.
//
// They are held as AnyValue, a std::any that Result can carry: with Result<std::any>,
// std::expected's converting constructors ask whether a std::any can be made from the
// expected itself, which asks the same of the expected again (clang refuses the cycle).
// AnyValue is made only from a std::any, which ends it. Read it as the std::any it is
// (std::any_cast); never wrap an AnyValue in a new std::any.
class AnyValue : public std::any {
 public:
  AnyValue() = default;
  template <class A>
    requires std::same_as<std::remove_cvref_t<A>, std::any>
  AnyValue(A&& a) : std::any(std::forward<A>(a)) {}  // implicit: a step returns std::any(...)
};

// One step of a write chain.
using Mutator = std::function<Result<AnyValue>(const Context&, Mutation&)>;
// Wraps the next step; an empty Hook is an uninitialized entry.
using Hook = std::function<Mutator(Mutator)>;

// One step of a read chain.
using Querier = std::function<Result<AnyValue>(const Context&, QueryBase&)>;

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual Querier Intercept(Querier next) = 0;
};
// An interceptor that also sees the query before it is prepared.
class Traverser {
 public:
  virtual ~Traverser() = default;
  virtual Error Traverse(const Context& ctx, QueryBase& q) = 0;
};
using InterceptorPtr = std::shared_ptr<Interceptor>;

// An interceptor from a function.
InterceptorPtr InterceptFunc(std::function<Querier(Querier)> fn);
// An interceptor that only traverses.
InterceptorPtr TraverseFunc(std::function<Error(const Context&, QueryBase&)> fn);

// Hook or interceptor lists by record type name.
template <class T>
struct Registry {
  std::map<std::string, std::vector<T>, std::less<>> lists;
  std::vector<T> Get(std::string_view type) const {
    auto it = lists.find(type);
    return it == lists.end() ? std::vector<T>() : it->second;
  }
};
using HookRegistry = Registry<Hook>;
using InterceptorRegistry = Registry<InterceptorPtr>;

using LogFunc = std::function<void(std::string_view)>;
// The default log function: one line on standard error.
void DefaultLog(std::string_view line);

struct Config {
  std::shared_ptr<sql::Driver> driver;
  bool debug = false;
  LogFunc log = DefaultLog;
  std::shared_ptr<HookRegistry> hooks = std::make_shared<HookRegistry>();
  std::shared_ptr<InterceptorRegistry> inters = std::make_shared<InterceptorRegistry>();

  // The driver's dialect name ("postgres"), "" without a driver.
  std::string DialectName() const { return driver ? driver->Dialect() : std::string(); }
};

// The query context of a read: the running operation's name and the query's settings.
struct QueryContext {
  std::string Op;    // "First", "Only", "All", "IDs", "Count", "Exist", "Select", "GroupBy"
  std::string Type;  // record type name
  std::optional<bool> Unique;
  std::optional<int64_t> Limit;
  std::optional<int64_t> Offset;
  std::vector<std::string> Fields;
};

// The query context of the outermost read running on this thread, or nullptr. A read
// started inside another (eager loads, First running All) sees the outer one: the outer
// operation's name wins.
QueryContext* CurrentQueryContext();

// Marks the running read: while alive, CurrentQueryContext() answers `qc`, unless a read
// was already running on this thread, in which case nothing changes and `qc` is not
// touched. (Contexts carry no values in this code base, so the mark lives with the thread
// that runs the read, which is the thread of the operation context.)
class QueryContextScope {
 public:
  QueryContextScope(QueryContext& qc, std::string_view op);
  ~QueryContextScope();
  QueryContextScope(const QueryContextScope&) = delete;
  QueryContextScope& operator=(const QueryContextScope&) = delete;

 private:
  bool owner_ = false;
};

// The name of a type as error texts print it (%T), demangled.
std::string TypeName(const std::type_info& t);
std::string TypeName(const std::any& v);

// The driver a record bound to a transaction moves to when it is unwrapped (the one the
// transaction was begun on); a fault when `config` is not a transaction's.
std::shared_ptr<sql::Driver> UnwrapDriver(const Config& config, std::string_view type);

}  // namespace tavro::ent
