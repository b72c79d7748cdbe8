// The chains around every write (hooks) and every read (interceptors).
//
// WithHooks runs a builder's save step through the builder's hook list: the first hook is
// the outermost, the last the closest to the save step; with no hook the save step runs
// directly. WithInterceptors does the same for a read step over the builder's interceptor
// list, ScanWithInterceptors for the scans of select and group-by builders. The texts of
// their failures are fixed:
//   "ent: uninitialized hook (forgotten import ent/runtime?)"
//   "unexpected mutation type %T"
//   "unexpected node type %T returned from %T"
//   "unexpected type %T returned from %T. expected type: %T"
//   "unexpected query type %T"
#pragma once

#include <any>
#include <functional>
#include <vector>

#include "pkg/ent/config.h"
#include "pkg/ent/mutation.h"

namespace tavro::ent {

// Base of every query builder, as the read chains see it.
class QueryBase {
 public:
  virtual ~QueryBase() = default;
  virtual QueryContext& QueryCtx() = 0;
  virtual const TypeInfo& Info() const = 0;
};

template <class T>
Result<T> WithHooks(const Context& ctx, const std::function<Result<T>(const Context&)>& save,
                    Mutation& mutation, const std::vector<Hook>& hooks) {
  if (hooks.empty()) return save(ctx);
  Mutator step = [&](const Context& c, Mutation& got) -> Result<AnyValue> {
    if (&got.Info() != &mutation.Info()) {
      return Fail(Errorf("unexpected mutation type {}", TypeName(typeid(got))));
    }
    if (&got != &mutation) {
      if (Error e = mutation.CopyFrom(got)) return Fail(e);
    }
    auto r = save(c);
    if (!r) return Fail(r.error());
    return std::any(std::move(*r));
  };
  for (size_t i = hooks.size(); i-- > 0;) {
    if (!hooks[i])
      return Fail(Error::New("ent: uninitialized hook (forgotten import ent/runtime?)"));
    step = hooks[i](std::move(step));
  }
  auto r = step(ctx, mutation);
  if (!r) return Fail(r.error());
  if (auto* v = std::any_cast<T>(&*r)) return std::move(*v);
  return Fail(
      Errorf("unexpected node type {} returned from {}", TypeName(*r), TypeName(typeid(mutation))));
}

template <class T>
Result<T> WithInterceptors(const Context& ctx, QueryBase& q, Querier step,
                           const std::vector<InterceptorPtr>& inters) {
  for (size_t i = inters.size(); i-- > 0;) step = inters[i]->Intercept(std::move(step));
  auto r = step(ctx, q);
  if (!r) return Fail(r.error());
  if (auto* v = std::any_cast<T>(&*r)) return std::move(*v);
  return Fail(Errorf("unexpected type {} returned from {}. expected type: {}", TypeName(*r),
                     TypeName(typeid(q)), TypeName(typeid(T))));
}

// Runs scan(ctx, root, dest) through the interceptors; an interceptor's result of the
// destination's type replaces what the scan left in it.
template <class Dest>
Error ScanWithInterceptors(const Context& ctx, QueryBase& root,
                           const std::function<Error(const Context&, QueryBase&, Dest&)>& scan,
                           const std::vector<InterceptorPtr>& inters, Dest& dest) {
  const std::type_info& root_type = typeid(root);
  Querier step = [&](const Context& c, QueryBase& q) -> Result<AnyValue> {
    if (typeid(q) != root_type)
      return Fail(Errorf("unexpected query type {}", TypeName(typeid(q))));
    if (Error e = scan(c, q, dest)) return Fail(e);
    return std::any(dest);
  };
  if (inters.empty()) {
    auto r = step(ctx, root);
    return r ? Error() : r.error();
  }
  for (size_t i = inters.size(); i-- > 0;) step = inters[i]->Intercept(std::move(step));
  auto r = step(ctx, root);
  if (!r) return r.error();
  if (auto* v = std::any_cast<Dest>(&*r)) dest = std::move(*v);
  if (auto* p = std::any_cast<Dest*>(&*r); p && *p) dest = **p;
  return Error();
}

// Walks the interceptor list before a read: an absent entry fails with
// "ent: uninitialized interceptor (forgotten import ent/runtime?)", and each Traverser's
// Traverse runs with the query; the first failure is returned.
Error TraverseInterceptors(const Context& ctx, QueryBase& q,
                           const std::vector<InterceptorPtr>& inters);

}  // namespace tavro::ent
