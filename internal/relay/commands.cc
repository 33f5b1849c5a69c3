/*
 * Joins action, a colon and the cdkey, then hashes that text to lower-case hex SHA-256.
 */
#include "internal/relay/commands.h"

#include "internal/platform/crypto/crypto.h"

namespace tavrin::relay {

std::string CommandDigest(std::string_view action, std::string_view cdkey) {
  std::string text(action);
  text += ':';
  text += cdkey;
  return crypto::Sha256Hex(text);
}

}  // namespace tavrin::relay
