// The ad provider's callback as it arrives: the query form, and the notice
// decryption under a fixed key. Decoded pairs are never longer than the
// query, and a decrypted notice is shorter than its ciphertext.
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/common/wechat_ads.h"

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto pairs = tavrin::common::ParseCallbackQuery(input);
  if (pairs) {
    FUZZ_CHECK(pairs->size() <= tavrin::common::kMaxCallbackParts);
    for (const auto& [key, value] : *pairs) FUZZ_CHECK(key.size() + value.size() <= size);
  }
  static constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
  auto notice = tavrin::common::DecryptNotice(std::string_view(kKey, 32), input);
  if (notice) FUZZ_CHECK(notice->size() + 16 < size);
  return 0;
}
