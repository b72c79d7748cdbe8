/*
 * Backs the query mark, the function-made interceptors and the text helpers of the configuration
 * layer. Wrapped functions become chain entries, where one kind wraps the read and the other just
 * sees the query first. The running read is kept in a thread-local pointer that the outermost
 * QueryContextScope sets and clears.
 */
#include "pkg/ent/config.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

namespace tavro::ent {
namespace {

// Not owned: it points into the outermost read's QueryContext, which must outlive its scope.
thread_local QueryContext* current_query = nullptr;

class FuncInterceptor : public Interceptor {
 public:
  explicit FuncInterceptor(std::function<Querier(Querier)> fn) : fn_(std::move(fn)) {}
  Querier Intercept(Querier next) override { return fn_(std::move(next)); }

 private:
  std::function<Querier(Querier)> fn_;
};

class FuncTraverser : public Interceptor, public Traverser {
 public:
  explicit FuncTraverser(std::function<Error(const Context&, QueryBase&)> fn)
      : fn_(std::move(fn)) {}
  // Hands the step back unwrapped, as the work happens in Traverse.
  Querier Intercept(Querier next) override { return next; }
  Error Traverse(const Context& ctx, QueryBase& q) override { return fn_(ctx, q); }

 private:
  std::function<Error(const Context&, QueryBase&)> fn_;
};

}  // namespace

std::string OpString(Op op) {
  switch (op) {
    case Op::kCreate:
      return "OpCreate";
    case Op::kUpdate:
      return "OpUpdate";
    case Op::kUpdateOne:
      return "OpUpdateOne";
    case Op::kDelete:
      return "OpDelete";
    case Op::kDeleteOne:
      return "OpDeleteOne";
  }
  // Reached by combined bits: 1|2 gives "Op(3)".
  return "Op(" + std::to_string(static_cast<uint32_t>(op)) + ")";
}

InterceptorPtr InterceptFunc(std::function<Querier(Querier)> fn) {
  return std::make_shared<FuncInterceptor>(std::move(fn));
}

InterceptorPtr TraverseFunc(std::function<Error(const Context&, QueryBase&)> fn) {
  return std::make_shared<FuncTraverser>(std::move(fn));
}

void DefaultLog(std::string_view line) {
  // The precision bounds the print, since a string_view need not end in a zero byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

QueryContext* CurrentQueryContext() { return current_query; }

QueryContextScope::QueryContextScope(QueryContext& qc, std::string_view op) {
  // A nested scope leaves owner_ false, so its destructor keeps the outer mark.
  if (current_query != nullptr) return;
  qc.Op = std::string(op);
  current_query = &qc;
  owner_ = true;
}

QueryContextScope::~QueryContextScope() {
  if (owner_) current_query = nullptr;
}

std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  // __cxa_demangle allocates with malloc; free accepts null after a failure.
  std::free(name);
  return out;
}

std::string TypeName(const std::any& v) {
  return v.has_value() ? TypeName(v.type()) : std::string("<nil>");
}

}  // namespace tavro::ent
