/*
 * Builds Metadata sub-clients and gives the change set an edge flag beside the core's field mark.
 * By-name calls turn the name into a slot, return an error if there is none, and otherwise run the
 * slot functions. Those call the core first and then update the flag that EdgeCleared and
 * ClearedEdges read.
 */
#include "pkg/ent/metadata/client.h"

namespace tavro::ent {
namespace {

const bool kRegistered = [] {
  SubClient<Metadata>::Register();
  return true;
}();

}  // namespace

MetadataClient Client::Metadata() const {
  (void)kRegistered;
  return MetadataClient(config_);
}
MetadataClient Tx::Metadata() const { return MetadataClient(config_); }

// Returns the position in kEdgeNames, or -1 for an unknown name. Callers cast it to EdgeSlot, so
// both must keep the same order.
int MetadataMutation::slotOf(std::string_view name) {
  for (size_t i = 0; i < kEdgeNames.size(); ++i) {
    if (kEdgeNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

void MetadataMutation::clearEdge(EdgeSlot e) {
  // The core's edge clear sets the field mark too and keeps a pending id.
  Mutation::ClearEdge(edge(e));
  edge_cleared_[e] = true;
}

void MetadataMutation::resetEdge(EdgeSlot e) {
  // The id and the edge flag go; the field mark stays.
  const int field = Info().edges[edge(e)].field;
  // Must be read before the core's reset, so that a mark lost there can be put back.
  const bool marked = Cleared(field);
  Mutation::ResetEdge(edge(e));
  if (marked) Clear(field);
  edge_cleared_[e] = false;
}

Error MetadataMutation::ClearEdge(std::string_view name) {
  int s = slotOf(name);
  if (s < 0) return Errorf("unknown Metadata unique edge {}", name);
  clearEdge(static_cast<EdgeSlot>(s));
  return Error();
}

Error MetadataMutation::ResetEdge(std::string_view name) {
  int s = slotOf(name);
  if (s < 0) return Errorf("unknown Metadata edge {}", name);
  resetEdge(static_cast<EdgeSlot>(s));
  return Error();
}

bool MetadataMutation::EdgeCleared(std::string_view name) const {
  int s = slotOf(name);
  return s >= 0 && edge_cleared_[s];
}

std::vector<std::string> MetadataMutation::ClearedEdges() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < kEdgeNames.size(); ++i) {
    if (edge_cleared_[i]) out.emplace_back(kEdgeNames[i]);
  }
  return out;
}

std::vector<std::string> MetadataMutation::ClearedFields() const {
  std::vector<std::string> out = Mutation::ClearedFields();
  std::erase(out, "tenant_id");
  return out;
}

}  // namespace tavro::ent
