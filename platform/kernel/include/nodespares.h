// Spare nodes of a node-based standard map whose entries come and go at a
// steady rate (due events, URBs in flight): once warm, an insert reuses a
// node taken out earlier instead of allocating one.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace plat {

template <class Map, size_t kKeep = 64>
class NodeSpares {
 public:
  using Node = typename Map::node_type;

  // Inserts `key` -> `value` (the key must not be present).
  template <class K, class V>
  typename Map::iterator Insert(Map& map, K&& key, V&& value) {
    if (spare_.empty()) return map.emplace(std::forward<K>(key), std::forward<V>(value)).first;
    Node node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = std::forward<K>(key);
    node.mapped() = std::forward<V>(value);
    auto result = map.insert(std::move(node));
    return result.position;
  }

  void Erase(Map& map, typename Map::iterator it) { Keep(map.extract(it)); }
  bool Erase(Map& map, const typename Map::key_type& key) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    Erase(map, it);
    return true;
  }

  // Takes a node out of use; what its value held is released now.
  void Keep(Node&& node) {
    if (node.empty()) return;
    node.mapped() = typename Map::mapped_type{};
    if (spare_.size() < kKeep) spare_.push_back(std::move(node));
  }

 private:
  std::vector<Node> spare_;
};

}  // namespace plat
