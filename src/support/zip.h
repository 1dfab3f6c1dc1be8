// Owners for libzip handles, and the few archive reads and writes shared by the engine.
#pragma once

#include "support/fd.h"

#include <zip.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvello::support {

using ZipPtr = std::unique_ptr<zip_t, Deleter<&zip_discard>>;
using ZipSourcePtr = std::unique_ptr<zip_source_t, Deleter<&zip_source_free>>;
using ZipFilePtr = std::unique_ptr<zip_file_t, Deleter<&zip_fclose>>;

// Empty when `data` is not a readable ZIP. `data` must outlive the archive (read in place).
ZipPtr open_zip(std::span<std::uint8_t const> data);
// The same for the regular file open at `fd`, read with pread: archives opened on one
// descriptor may be read by different threads at once. `fd` must outlive the archive.
ZipPtr open_zip(int fd);

// Entry names in central-directory order, as stored (no encoding guess).
std::vector<std::string> entry_names(zip_t& zip);

// A new archive written straight into the file open at `fd` (empty, readable and
// writable), with no copy of the result in memory.
class FileZip {
  public:
    // Throws std::runtime_error when libzip cannot set the archive up.
    explicit FileZip(int fd);
    ~FileZip();
    FileZip(FileZip const&) = delete;
    FileZip& operator=(FileZip const&) = delete;

    zip_t& zip() noexcept { return *zip_; }
    // Writes every entry added so far. Throws std::system_error with the file's error when
    // writing to it fails, and std::runtime_error with libzip's reason for any other
    // failure (a source's included); the archive is unusable afterwards either way.
    void close();

  private:
    struct Sink;
    std::unique_ptr<Sink> sink_;  // declared first: the archive's source points into it
    ZipPtr zip_;
};

}  // namespace korvello::support
