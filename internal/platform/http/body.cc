#include "internal/platform/http/body.h"

namespace tavrin::http {

size_t ReadNow(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, size_t max,
               std::span<char> scratch, boost::system::error_code& ec) {
  // Without it a read with nothing waiting would block the loop.
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) return 0;
  }
  const size_t n = socket.read_some(
      boost::asio::buffer(scratch.data(),
                          std::min({max, scratch.size(), buffer.max_size() - buffer.size()})),
      ec);
  if (n > 0)
    buffer.commit(
        boost::asio::buffer_copy(buffer.prepare(n), boost::asio::buffer(scratch.data(), n)));
  return n;
}

void SessionBody::Prime(std::string bytes, bool complete, std::optional<Error> failure,
                        Charge charge) {
  ready_ = std::move(bytes);
  charge_ = std::move(charge);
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
    charge_.Release();  // the handler holds them now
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
