/*
 * Keeps each loop's handshakes in an intrusive list whose length the count follows: Begin may
 * evict the list's front before it links and counts the new one, and End unlinks and uncounts only
 * a Handshake linked into this list, so the destructor after End does nothing.
 */
#include "internal/platform/http/handshake_limit.h"

#include <algorithm>

namespace tavrin::http {

Handshake::~Handshake() {
  if (list_ != nullptr) list_->End(*this);
}

void HandshakeList::Begin(Handshake& h) {
  // The eviction runs the evicted connection's close, which unlinks it.
  if (count_.load(std::memory_order_relaxed) >= share_ && !list_.empty()) {
    list_.front().evict_();
  }
  h.list_ = this;
  list_.push_back(h);
  count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void HandshakeList::End(Handshake& h) {
  if (h.list_ != this || !h.is_linked()) return;
  list_.erase(list_.iterator_to(h));
  h.list_ = nullptr;
  count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

HandshakeLimit::HandshakeLimit(size_t bound, size_t loops) {
  // Each loop gets an equal share, at least one: a bound of 10 over 4 loops gives 2 each, while a
  // bound of 3 over 4 loops gives 0 and so 1.
  const size_t share = std::max<size_t>(bound / std::max<size_t>(loops, 1), 1);
  for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<HandshakeList>(share));
}

size_t HandshakeLimit::in_progress() const {
  size_t n = 0;
  for (const auto& l : loops_) n += l->in_progress();
  return n;
}

}  // namespace tavrin::http
