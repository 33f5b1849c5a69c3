/*
 * Builds log lines of the form "stamp LEVEL message key=value ..." and hands each finished line to
 * a sink. Before a line is assembled, the message and every attribute value pass through the
 * logger's secret list, which WithSecrets keeps sorted longest first and shares between copies of
 * a Logger. Values are then quoted and escaped by FormatValue only when they would otherwise be
 * ambiguous. FdSink writes lines to a file descriptor, and CaptureSink keeps them in memory so a
 * caller can wait for one to appear.
 */
#include "internal/platform/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "internal/platform/text/text.h"

namespace tavrin::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kRedacted = "[redacted]";

// Non-empty secrets, longest first, so that a secret holding another is
// replaced whole.
std::vector<std::string> Ordered(std::vector<std::string> secrets) {
  // Empty secrets are removed because find("") matches at every position, which would put the
  // marker between every pair of characters.
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  // Sorting longest first means that with secrets "abc" and "abcdef", the text "abcdef" becomes
  // one marker instead of "[redacted]def".
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

void ReplaceSecrets(std::string& out, const std::vector<std::string>& ordered) {
  for (const std::string& secret : ordered) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      out.replace(at, secret.size(), kRedacted);
      // The search resumes after the inserted marker, so text inside "[redacted]" is never matched
      // again.
      at += kRedacted.size();
    }
  }
}

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  while (!v.empty()) {
    text::Rune r = text::DecodeRune(v);
    // Quoting is needed for an empty value, invalid UTF-8, control characters, a space, '"' or
    // '='. Without it, key=value pairs could not be split back apart. A backslash alone does not
    // force quotes.
    if (!r.valid || IsControl(r.cp) || r.cp == ' ' || r.cp == '"' || r.cp == '=') return true;
    v.remove_prefix(r.len);
  }
  return false;
}

void AppendHexEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// "YYYY/MM/DD HH:MM:SS" in local time.
void AppendStamp(std::string& out, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills tm, the caller's buffer, with the local-time fields.
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  out.append(buf, n);
}

}  // namespace

std::string FormatValue(std::string_view value) {
  if (!NeedsQuoting(value)) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  while (!value.empty()) {
    text::Rune r = text::DecodeRune(value);
    if (!r.valid || IsControl(r.cp)) {
      // An invalid sequence is escaped one byte at a time, so the next decode starts at the
      // following byte. A valid multi-byte control rune is also escaped byte by byte: U+0085
      // becomes \xc2\x85.
      size_t len = r.valid ? r.len : 1;
      for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        switch (c) {
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            AppendHexEscape(out, c);
        }
      }
      value.remove_prefix(len);
      continue;
    }
    if (r.cp == '"' || r.cp == '\\') out += '\\';
    out.append(value.substr(0, r.len));
    value.remove_prefix(r.len);
  }
  out += '"';
  return out;
}

void FdSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    // The loop handles short writes and retries after EINTR. Any other error drops the rest of the
    // line without reporting it.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void CaptureSink::Write(std::string_view line) {
  // Lines are stored without their trailing newline. Waiters are notified after the lock is
  // released.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  cv_.notify_all();
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool CaptureSink::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate rescans every captured line, so a line that arrived before the call also ends
  // the wait at once.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

Logger Logger::WithSecrets(std::vector<std::string> secrets) const {
  Logger out = *this;
  // The new secrets are merged with the existing ones and sorted again. Copies of a Logger share
  // the resulting list through the shared pointer.
  if (secrets_) secrets.insert(secrets.end(), secrets_->begin(), secrets_->end());
  out.secrets_ = std::make_shared<const std::vector<std::string>>(Ordered(std::move(secrets)));
  return out;
}

std::string Logger::Redacted(std::string_view text) const {
  std::string out(text);
  if (secrets_) ReplaceSecrets(out, *secrets_);
  return out;
}

std::string Redact(std::string_view text, std::vector<std::string> secrets) {
  std::string out(text);
  ReplaceSecrets(out, Ordered(std::move(secrets)));
  return out;
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  std::string line;
  line.reserve(64 + message.size());
  AppendStamp(line, clock_->Now());
  line += ' ';
  line += LevelName(level);
  line += ' ';
  // Redaction happens before FormatValue so that escaping cannot split a secret and hide it from
  // the search. Keys are written as given, without redaction or escaping.
  line += Redacted(message);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += FormatValue(Redacted(a.value));
  }
  line += '\n';
  sink_->Write(line);
}

void Logger::Print(std::string_view text) const {
  std::string line;
  line.reserve(32 + text.size());
  AppendStamp(line, clock_->Now());
  line += ' ';
  line += Redacted(text);
  line += '\n';
  sink_->Write(line);
}

}  // namespace tavrin::log
