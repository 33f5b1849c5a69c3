/*
 * Wraps POSIX calls for the enrollment worker's file steps and turns each failure into an error
 * text made of the operation, the path and the system message. Directories are made one prefix at
 * a time with mode 0700. Files are written under a unique temporary name with mode 0600, flushed,
 * then put in place by a rename or by a hard link that never replaces. A directory flush then
 * makes that step last. Fd and TempFile tie a descriptor and a temporary name to scope, so every
 * early return closes and unlinks them.
 */
#include "internal/enrollment/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tavrin::enrollment::files {
namespace {

// Takes the error number as an argument, so callers must capture errno before any later call can
// change it.
Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " +
               std::system_category().message(err));
}

// Closes on every way out; a failed close() after a write is reported by
// the writer itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over and leaves -1, so the destructor does not close it again; used where
  // the result of close() must be checked.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// stat follows symbolic links, so a link to a directory counts as a directory, and any stat
// failure reads as false.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string Dir(std::string_view path) {
  // Trailing slashes of the directory part are dropped but a lone root is kept: "a//b" gives "a",
  // "/x" gives "/", "x" gives ".".
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

Status MakeDirs(const std::string& dir) {
  // An existing directory is accepted as it is, without any mode being touched.
  if (IsDir(dir)) return OkStatus();
  // Each prefix ending before a "/" and the whole path, shortest first.
  for (size_t pos = 0; pos <= dir.size(); ++pos) {
    // Cuts at each "/" and at the end, skipping a cut at position 0 or right after another "/";
    // for example, "/a//b/" tries only "/a" and "/a//b".
    if (pos < dir.size() && dir[pos] != '/') continue;
    if (pos == 0 || dir[pos - 1] == '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken bits away.
      if (::chmod(prefix.c_str(), 0700) != 0) return Fail(SysError("chmod", prefix, errno));
      continue;
    }
    int err = errno;
    // EEXIST is accepted only when a directory stands there, including one made by a concurrent
    // caller; a file at that name is reported as ENOTDIR.
    if (err != EEXIST) return Fail(SysError("mkdir", prefix, err));
    if (!IsDir(prefix)) return Fail(SysError("mkdir", prefix, ENOTDIR));
  }
  return OkStatus();
}

tavrin::Result<std::string> ReadWhole(const std::string& path, bool* missing) {
  *missing = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    *missing = err == ENOENT;
    return Fail(SysError("open", path, err));
  }
  std::string out;
  char buf[8192];
  // Reads to end of file with no size cap, retrying reads cut by signals.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

tavrin::Result<TempFile> TempFile::Write(const std::string& final_path, std::string_view data,
                                         crypto::Random& rng) {
  // The random UUID keeps concurrent writers of one final path apart, and O_EXCL makes a name
  // clash fail instead of reusing someone's file.
  std::string path = final_path + "." + crypto::NewUUID(rng) + ".tmp";
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  // From here the name is ours and goes away with `tmp` on any failure.
  TempFile tmp(path);
  // The umask may have cleared bits from the open mode; fchmod sets 0600 exactly.
  if (::fchmod(fd.get(), 0600) != 0) return Fail(SysError("chmod", path, errno));
  // write() may take fewer bytes than asked, so the loop advances by what was written.
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Without the flush a crash could leave the final name on an empty file.
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", path, errno));
  // Release() comes first so the Fd destructor does not close a second time; a close error still
  // unlinks the name through `tmp`.
  if (::close(fd.Release()) != 0) return Fail(SysError("close", path, errno));
  return tmp;
}

// The source is left with an empty path, so only the new object unlinks; returning `tmp` from
// Write relies on this.
TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile::~TempFile() {
  // After a hard link this removes only the temporary name, and the final name keeps the file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

tavrin::Result<bool> LinkNew(const std::string& from, const std::string& to) {
  // Unlike rename, link never replaces `to`, so of two racing writers only one succeeds.
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  return Fail(Error("link " + from + " " + to + ": " + std::system_category().message(err)));
}

Status RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return OkStatus();
  return Fail(Error("rename " + from + " " + to + ": " + std::system_category().message(errno)));
}

Status SyncDir(const std::string& dir) {
  // O_DIRECTORY makes a non-directory fail at open rather than at fsync.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", dir, errno));
  return OkStatus();
}

bool DanglingLink(const std::string& path) {
  struct stat st;
  // lstat inspects the link itself. Only when stat, which follows the link, reports ENOENT is the
  // link dangling; other stat errors give false.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace tavrin::enrollment::files
