/*
 * Provides a search engine that accepts every call, stores nothing and finds nothing, so code
 * written against Engine runs unchanged without an index.
 */
#include "internal/search/engine.h"

namespace tavro::search {
namespace {

class noopEngine final : public Engine {
 public:
  Error IndexMessage(const Context&, const MessageFields&) override { return Error(); }
  Error IndexBatch(const Context&, std::span<const Uuid>) override { return Error(); }
  // Sets this engine apart from one with an index, since its empty results do not mean that no
  // message matches.
  bool Indexes() const override { return false; }
  Error DeleteMessage(const Context&, const Uuid&) override { return Error(); }
  Result<std::vector<Uuid>> Search(const Context&, const Uuid&, const std::string&) override {
    return std::vector<Uuid>{};
  }
  Result<std::vector<Uuid>> AdvancedSearch(const Context&, const Uuid&,
                                           const SearchCriteria&) override {
    return std::vector<Uuid>{};
  }
  Error Close() override { return Error(); }
};

}  // namespace

std::unique_ptr<Engine> NewNoopEngine() { return std::make_unique<noopEngine>(); }

}  // namespace tavro::search
