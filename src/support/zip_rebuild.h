// A ZIP archive rebuilt entry by entry into a new file, for cleaners that drop or edit a
// few entries and copy the rest. Kept entries stay the same kind of entry (stored or
// deflated, with their times, attributes, extra fields and comments); their deflating is
// shared by worker threads a few entries ahead of the writer, so memory holds only the
// entries in flight.
#pragma once

#include "support/zip.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvello::support {

class ZipRebuild {
  public:
    // The archive's data contradicts its directory: a bomb, a lying size, a bad checksum.
    class Damaged : public std::runtime_error {
      public:
        Damaged() : std::runtime_error("damaged archive") {}
    };

    // `open` opens one more reader of the archive, null when it cannot (a zip_t is not
    // thread-safe, so every worker reads through its own); `archive_size` is its size in
    // bytes. Throws Damaged when the entries cannot all fit in the archive, and
    // std::runtime_error when it cannot be read at all.
    ZipRebuild(std::function<ZipPtr()> open, std::uint64_t archive_size);
    ~ZipRebuild();
    ZipRebuild(ZipRebuild const&) = delete;
    ZipRebuild& operator=(ZipRebuild const&) = delete;

    // Entries in central-directory order, as stored (no encoding guess).
    std::vector<std::string> const& names() const noexcept { return names_; }

    // The whole content of `entry`; Damaged when it is larger than `limit` or its data
    // contradicts the directory.
    std::vector<std::uint8_t> read(std::size_t entry, std::uint64_t limit);

    // Adds `entry` to the new archive as it is, or with `content` in place of its own.
    // Entries come out in the order of these calls; an entry named in neither is left out.
    // Throws std::runtime_error for an entry the rebuild cannot copy (encrypted, or
    // compressed otherwise than stored or deflated).
    // `stored` puts the new content in uncompressed, for content that is compressed already
    // (a picture, a package), which deflating again would only slow down.
    void keep(std::size_t entry);
    void replace(std::size_t entry, std::vector<std::uint8_t> content, bool stored = false);

    // Writes the new archive into the empty file open at `fd` (readable and writable).
    // Throws std::system_error with the file's error when writing to it fails, Damaged for
    // a damaged entry, and std::runtime_error for any other failure.
    void write(int fd);

  private:
    struct Step {
        std::size_t entry;
        std::optional<std::vector<std::uint8_t>> content;  // none: kept as it is
        bool stored = false;
    };

    std::function<ZipPtr()> open_;
    ZipPtr zip_;
    std::vector<std::string> names_;
    std::vector<zip_stat_t> stats_;
    std::vector<Step> steps_;
};

}  // namespace korvello::support
