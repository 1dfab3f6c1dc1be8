// Owners for libzip handles, and the few archive reads and writes shared by the engine.
#pragma once

#include "support/fd.h"

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvello::support {

using ZipPtr = std::unique_ptr<zip_t, Deleter<&zip_discard>>;
using ZipSourcePtr = std::unique_ptr<zip_source_t, Deleter<&zip_source_free>>;
using ZipFilePtr = std::unique_ptr<zip_file_t, Deleter<&zip_fclose>>;

// The archive's data contradicts its directory: a bomb, a lying size, a bad checksum.
class ZipDamaged : public std::runtime_error {
  public:
    ZipDamaged() : std::runtime_error("damaged archive") {}
};

// An archive too large to rebuild within bounded time and memory: too many entries, or edited
// parts that unpack to more than a rebuild holds.
class ZipTooLarge : public std::runtime_error {
  public:
    ZipTooLarge() : std::runtime_error("archive too large") {}
};

// The most entries an archive may declare. Opening one reads its whole directory, at about
// 0.5 s and 20 MB of libzip's for this many, and 20 s and 300 MB for a million; the largest
// documents hold a few thousand parts. It is also the most a ZIP without its 64-bit records
// holds.
inline constexpr std::uint64_t MAX_ZIP_ENTRIES = 65535;

// 1980-01-01 00:00, the time a rebuilt archive's entries get, as libzip reads it back: in
// local time.
std::time_t earliest_zip_time();

// Empty when `data` is not a readable ZIP. `data` must outlive the archive (read in place).
// Throws ZipTooLarge, before the directory is read, when the archive's end records declare
// more than MAX_ZIP_ENTRIES entries.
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
    // writing to it fails, support::Stopped when a stop or the thread's deadline came first
    // (support/stop.h), ZipDamaged when an entry copied from another archive fails its
    // checksum, and std::runtime_error with libzip's reason for any other failure (a
    // source's included); the archive is unusable afterwards either way.
    void close();

  private:
    struct Sink;
    std::unique_ptr<Sink> sink_;  // declared first: the archive's source points into it
    ZipPtr zip_;
};

}  // namespace korvello::support
