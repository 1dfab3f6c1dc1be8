// A ZIP archive rebuilt entry by entry into a new file, for cleaners that drop or edit a
// few entries and copy the rest. A kept entry's compressed data is copied as it stands,
// never inflated, so a part that unpacks to gigabytes costs what its bytes cost; an edited
// one is read whole, within a bound. Every entry of the new archive says nothing of when,
// where or by whom it was written: one fixed time, ordinary attributes, no extra fields,
// no comments.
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
    using Damaged = ZipDamaged;

    // What the parts read whole may add up to, over the whole archive: they are held in
    // memory until the archive is written.
    static constexpr std::uint64_t MAX_READ_TOTAL = 256 << 20;

    // `open` opens a reader of the archive, null when it cannot; `archive_size` is its size
    // in bytes. Throws Damaged when the entries cannot all fit in the archive, ZipTooLarge
    // when it declares too many, and std::runtime_error when it cannot be read at all.
    ZipRebuild(std::function<ZipPtr()> open, std::uint64_t archive_size,
               std::uint64_t read_total = MAX_READ_TOTAL);
    ~ZipRebuild();
    ZipRebuild(ZipRebuild const&) = delete;
    ZipRebuild& operator=(ZipRebuild const&) = delete;

    // Entries in central-directory order, as stored (no encoding guess).
    std::vector<std::string> const& names() const noexcept { return names_; }

    // The whole content of `entry`. Throws ZipTooLarge when it is larger than `limit` or
    // would take the content read so far past the archive's `read_total`, Damaged when its
    // data contradicts the directory, and support::Stopped when a stop or the thread's
    // deadline comes first.
    std::vector<std::uint8_t> read(std::size_t entry, std::uint64_t limit);

    // Adds `entry` to the new archive as it is, or with `content` in place of its own.
    // Entries come out in the order of these calls; an entry named in neither is left out.
    // Throws std::runtime_error for an entry the rebuild cannot copy (encrypted, or
    // compressed otherwise than stored or deflated).
    // `stored` puts the new content in uncompressed, for content that is compressed already
    // (a picture, a package), which deflating again would only slow down. `mode` is the
    // entry's Unix type and permissions; 0 gives an ordinary file's (or folder's).
    void keep(std::size_t entry, unsigned mode = 0);
    void replace(std::size_t entry, std::vector<std::uint8_t> content, bool stored = false,
                 unsigned mode = 0);
    // Adds `entry` with content that `write`'s `produce` makes when the entry's turn comes,
    // so an archive of many edited entries never holds them all at once.
    void defer(std::size_t entry, bool stored = false, unsigned mode = 0);

    // What `produce(entry)` gives for a deferred entry: its new content, or none to keep the
    // entry's own (inflated, and compressed again as the entry is written).
    using Produce = std::function<std::optional<std::vector<std::uint8_t>>(std::size_t entry)>;

    // Writes the new archive into the empty file open at `fd` (readable and writable).
    // Throws std::system_error with the file's error when writing to it fails,
    // support::Stopped when a stop or the thread's deadline comes first, and
    // std::runtime_error for any other failure. Deferred entries are produced in their order;
    // an exception from `produce` ends the write and is rethrown.
    void write(int fd, Produce const& produce = {});

  private:
    struct Step {
        std::size_t entry;
        std::optional<std::vector<std::uint8_t>> content;  // none: kept as it is
        bool deferred = false;                             // content made while writing
        bool stored = false;
        unsigned mode = 0;
    };

    ZipPtr zip_;
    std::uint64_t read_left_;
    std::vector<std::string> names_;
    std::vector<zip_stat_t> stats_;
    std::vector<Step> steps_;
};

}  // namespace korvello::support
