#pragma once

#include <utility>
#include <vector>

namespace core {

// Empties a tree whose nodes own their children in a vector member named children, without
// recursion: a node's destructor calls it, so that destroying a chain of any depth takes one
// level of the thread's stack instead of one per node.
template <class T>
void ReleaseChildren(std::vector<T>& children) {
  if (children.empty()) return;
  std::vector<std::vector<T>> lists;
  lists.push_back(std::move(children));
  while (!lists.empty()) {
    std::vector<T> list = std::move(lists.back());
    lists.pop_back();
    for (auto& node : list) {
      if (!node.children.empty()) lists.push_back(std::move(node.children));
    }
    // The nodes of list have no children left: destroying them goes no deeper.
  }
}

}  // namespace core
