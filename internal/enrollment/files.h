// File steps of the enrollment worker: directories of mode 0700, files of
// mode 0600 written whole and flushed under a temporary name, then moved or
// hard-linked to their final name.
//
// Error texts name the operation and the paths, as the system reports the
// failure ("open /x/y: Permission denied"). Functions keep no state; their
// safety under concurrency is the file system's.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/errors/error.h"

namespace tavrin::enrollment::files {

// The directory part of `path` ("." when it has none).
std::string Dir(std::string_view path);

// Creates `dir` and its missing parents; only the directories made here get
// mode 0700, existing ones are left as they are.
Status MakeDirs(const std::string& dir);

// The whole file; "not found" (a missing file or directory) leaves `*missing`
// true and returns an error.
tavrin::Result<std::string> ReadWhole(const std::string& path, bool* missing);

// A temporary file beside `final_path` ("<final>.<uuid>.tmp") holding `data`,
// flushed to disk. The name is removed again when the object dies, so it is
// removed on every way out; after a rename the removal finds nothing.
class TempFile {
 public:
  static tavrin::Result<TempFile> Write(const std::string& final_path, std::string_view data,
                                        crypto::Random& rng);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from
};

// Hard-links `from` to `to`: true when linked, false when `to` already
// exists (another writer came first).
tavrin::Result<bool> LinkNew(const std::string& from, const std::string& to);
Status RenameOver(const std::string& from, const std::string& to);
// Flushes a directory, so a link or rename in it survives a crash.
Status SyncDir(const std::string& dir);
// True when `path` is a symbolic link to nothing: reads find no file there,
// yet a link or create at `path` fails.
bool DanglingLink(const std::string& path);

}  // namespace tavrin::enrollment::files
