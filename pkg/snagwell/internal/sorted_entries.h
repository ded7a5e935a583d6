// The order in which the JSON the collector writes (the stored state, the counters document)
// lists the members of a map.
#pragma once

#include <algorithm>
#include <vector>

namespace snagwell::internal {

// The entries of a map in ascending byte order of their keys, as the written JSON has them.
template <typename Map>
std::vector<const typename Map::value_type*> sortedEntries(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return entries;
}

}  // namespace snagwell::internal
