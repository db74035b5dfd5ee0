/*
 * Shows the interfaces of another HID back end as if only those on one port existed. Opening a set
 * walks the inner one once and keeps the matching indices; later calls translate the caller's
 * index through that list. The set handle points to a heap object that also holds the inner set,
 * and closing releases both.
 */
#include "platform/port_filter.h"

#include <vector>

#include "platform/interface_search.h"

namespace {

struct FilteredSet {
  InterfaceSet inner;
  std::vector<uint32_t> indices;  // the inner indices on the port, in order
};

// The cast checks nothing: the handle must come from this class's OpenInterfaceSet.
FilteredSet* AsFiltered(InterfaceSet set) { return static_cast<FilteredSet*>(set); }

}  // namespace

PortFilteredHidPlatform::PortFilteredHidPlatform(HidPlatform& inner, std::string port,
                                                 PortOfPath port_of)
    : inner_(inner), port_(std::move(port)), port_of_(std::move(port_of)) {}

InterfaceSet PortFilteredHidPlatform::OpenInterfaceSet() {
  const InterfaceSet inner = inner_.OpenInterfaceSet();
  if (inner == nullptr) return nullptr;
  auto* set = new FilteredSet{inner, {}};
  ForEachInterfacePath(inner_, inner, [&](uint32_t index, const std::u16string& path) {
    // Calling an empty std::function throws, so without a port_of_ nothing matches.
    if (!path.empty() && port_of_ && port_of_(path) == port_) set->indices.push_back(index);
    return true;
  });
  return set;
}

bool PortFilteredHidPlatform::EnumInterface(InterfaceSet set, uint32_t index) {
  FilteredSet* s = AsFiltered(set);
  // With inner interfaces 1 and 3 on the port, index 1 asks for inner 3 and index 2 returns false.
  return s != nullptr && index < s->indices.size() && inner_.EnumInterface(s->inner, s->indices[index]);
}

bool PortFilteredHidPlatform::GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail,
                                                 uint32_t detail_size, uint32_t* required_size) {
  FilteredSet* s = AsFiltered(set);
  if (s == nullptr || index >= s->indices.size()) return false;
  return inner_.GetInterfaceDetail(s->inner, s->indices[index], detail, detail_size,
                                   required_size);
}

void PortFilteredHidPlatform::CloseInterfaceSet(InterfaceSet set) {
  FilteredSet* s = AsFiltered(set);
  if (s == nullptr) return;
  // The inner handle is read from *s, so this must precede the delete.
  inner_.CloseInterfaceSet(s->inner);
  delete s;
}

std::vector<std::u16string> PortFilteredHidPlatform::DeniedInterfaces(uint16_t vendor_id,
                                                                      uint16_t product_id) {
  std::vector<std::u16string> on_port;
  for (std::u16string& path : inner_.DeniedInterfaces(vendor_id, product_id)) {
    if (port_of_ && port_of_(path) == port_) on_port.push_back(std::move(path));
  }
  return on_port;
}
