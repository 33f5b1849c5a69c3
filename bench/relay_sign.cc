// Signs gift-code commands for the relay benchmark before its load starts,
// so that the load itself spends nothing on signatures: one register command
// per line, each for a code of its own, as "body<TAB>timestamp<TAB>signature".
// The signature is HMAC-SHA256 of machine id, timestamp and body under the
// game's secret, computed here with OpenSSL, not with the relay's code.
//
// Usage: tavrin-bench-relay-sign -secret-env NAME -machine ID -application N
//                                -prefix TEXT -count N
// The secret is read from the environment variable NAME; the codes are
// TEXT-1 .. TEXT-N; every line carries the time of the run.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: tavrin-bench-relay-sign -secret-env NAME -machine ID -application N "
               "-prefix TEXT -count N\n");
  std::exit(2);
}

std::string Hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* secret_env = nullptr;
  std::string machine, application, prefix;
  long long count = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "-secret-env") {
      secret_env = argv[i + 1];
    } else if (flag == "-machine") {
      machine = argv[i + 1];
    } else if (flag == "-application") {
      application = argv[i + 1];
    } else if (flag == "-prefix") {
      prefix = argv[i + 1];
    } else if (flag == "-count") {
      count = std::strtoll(argv[i + 1], nullptr, 10);
    } else {
      Usage();
    }
  }
  if (argc % 2 == 0 || secret_env == nullptr || machine.empty() || application.empty() ||
      prefix.empty() || count < 1) {
    Usage();
  }
  const char* secret = std::getenv(secret_env);
  if (secret == nullptr || *secret == '\0') {
    std::fprintf(stderr, "tavrin-bench-relay-sign: %s is not set\n", secret_env);
    return 1;
  }
  const std::string timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
  for (long long i = 1; i <= count; ++i) {
    const std::string body = R"({"action":"register_cdkey","cdkey":")" + prefix + "-" +
                             std::to_string(i) + R"(","game_id":")" + application + R"("})";
    const std::string message = machine + timestamp + body;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), secret, static_cast<int>(std::strlen(secret)),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
             &length) == nullptr) {
      std::fprintf(stderr, "tavrin-bench-relay-sign: HMAC failed\n");
      return 1;
    }
    std::printf("%s\t%s\t%s\n", body.c_str(), timestamp.c_str(), Hex(digest, length).c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
