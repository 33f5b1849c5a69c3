#include "internal/platform/http/body.h"

namespace tavrin::http {

void SessionBody::Prime(std::string bytes, bool complete, std::optional<Error> failure) {
  ready_ = std::move(bytes);
  pos_ = 0;
  complete_ = complete;
  failure_ = std::move(failure);
}

Result<std::string> SessionBody::Read(size_t max) {
  if (max == 0) return std::string();
  const size_t held = ready_.size() - pos_;
  std::string out;
  if (held >= max || complete_) {
    out = ready_.substr(pos_, std::min(held, max));
    pos_ += out.size();
  } else {
    // Past the bytes held, a read gets all it asks for or fails, as one read
    // from the connection would.
    if (failure_) return Fail(*failure_);
    Result<std::string> rest = more_(max - held);
    if (!rest) return rest;
    out = ready_.substr(pos_);
    out += *rest;
    pos_ = ready_.size();
  }
  if (pos_ == ready_.size()) {
    std::string().swap(ready_);
    pos_ = 0;
  }
  given_ += out.size();
  return out;
}

std::optional<uint64_t> SessionBody::Remaining() const {
  if (!length_) return std::nullopt;
  return *length_ > given_ ? *length_ - given_ : 0;
}

}  // namespace tavrin::http
