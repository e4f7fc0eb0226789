// How two listings of a folder tree, keyed by relative path, differ. Shared by the package
// builder's verification and the extraction fuzz target, which both compare a tree with the one
// it should be.
#pragma once

#include <string>
#include <vector>

namespace updater {

struct TreeChange {
  enum class Kind { missing, changed, added };
  Kind kind;
  std::string name;
};

// Every entry of `expected` that `actual` lacks or holds otherwise (as `same` tells), in the order
// of `expected`, then every entry that only `actual` holds, in its order. Empty when they agree.
template <class ExpectedMap, class ActualMap, class Same>
std::vector<TreeChange> tree_difference(const ExpectedMap& expected, const ActualMap& actual,
                                        Same same) {
  std::vector<TreeChange> changes;
  for (const auto& [name, value] : expected) {
    const auto found = actual.find(name);
    if (found == actual.end()) {
      changes.push_back({TreeChange::Kind::missing, name});
    } else if (!same(value, found->second)) {
      changes.push_back({TreeChange::Kind::changed, name});
    }
  }
  for (const auto& [name, value] : actual) {
    if (expected.find(name) == expected.end()) {
      changes.push_back({TreeChange::Kind::added, name});
    }
  }
  return changes;
}

}  // namespace updater
