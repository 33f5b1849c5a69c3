// A connection's prepared statements, keyed by their exact text, for the
// drivers: SQLite keeps its statement objects in one, PostgreSQL the names of
// the statements it prepared on the server. Bounded: adding past the
// capacity removes the least recently used entry and hands it back, so the
// driver can release what it stands for.
//
// One caller at a time, like the connection that owns it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavrin::sql {

// Statement texts come from the code, so a cache stays small; the bound only
// guards against a caller that builds texts.
inline constexpr size_t kStatementCacheSize = 256;

template <typename T>
class StatementCache {
 public:
  explicit StatementCache(size_t capacity = kStatementCacheSize) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The entry of exactly `text`, now the most recently used; null when none.
  T* Find(std::string_view text) {
    auto it = index_.find(text);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->value;
  }

  // Removes the entry of `text` and answers it; nullopt when none.
  std::optional<T> Take(std::string_view text) {
    auto it = index_.find(text);
    if (it == index_.end()) return std::nullopt;
    auto node = it->second;
    index_.erase(it);
    std::optional<T> out(std::move(node->value));
    order_.erase(node);
    return out;
  }

  // Adds `value` under `text` unless the text has an entry already (then
  // `value` is handed back). Otherwise answers the entry that the bound
  // pushed out, if any.
  std::optional<T> Put(std::string_view text, T value) {
    if (index_.contains(text)) return std::optional<T>(std::move(value));
    order_.push_front(Entry{std::string(text), std::move(value)});
    index_.emplace(order_.front().text, order_.begin());
    if (order_.size() <= capacity_) return std::nullopt;
    Entry& last = order_.back();
    std::optional<T> out(std::move(last.value));
    index_.erase(last.text);
    order_.pop_back();
    return out;
  }

  void Clear() {
    index_.clear();
    order_.clear();
  }

  size_t size() const { return order_.size(); }

 private:
  struct Entry {
    std::string text;
    T value;
  };
  const size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  // Keys view the texts held by order_'s nodes, which never move.
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
};

}  // namespace tavrin::sql
