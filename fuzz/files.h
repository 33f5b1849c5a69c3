// Files for entry points whose code under test opens paths: a file that
// lives only in memory, and a scratch folder removed with everything in it.
// Both are gone when the value is destroyed, so a call keeps nothing.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz.h"

class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd_, data + done, size - done);
      FUZZ_CHECK(n > 0);
      done += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  const int fd_;
};

// Where scratch folders go: the folder TAVRIN_FUZZ_SCRATCH names (fuzz/run.sh
// removes it when afl-fuzz, which kills its last child, has ended), else
// /dev/shm where there is one, since the store and loaders write and sync
// there on every call.
inline std::filesystem::path ScratchBase() {
  std::error_code ec;
  if (const char* named = std::getenv("TAVRIN_FUZZ_SCRATCH")) {
    if (std::filesystem::is_directory(named, ec)) return named;
  }
  return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm"
                                                       : std::filesystem::temp_directory_path();
}

// A scratch folder's name begins with its process's id, so the AFL++
// driver can remove what a child killed mid-input left behind.
inline std::string ScratchPrefix(pid_t pid) { return "tavrin-fuzz-" + std::to_string(pid) + "-"; }

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (ScratchBase() / (ScratchPrefix(getpid()) + "XXXXXX")).string();
    FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::string Write(std::string_view name, std::string_view content) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    FUZZ_CHECK(out.good());
    return p.string();
  }

 private:
  std::filesystem::path path_;
};
