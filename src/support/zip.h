// Owners for libzip handles, and the few archive reads and writes shared by the engine.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvello::support {

struct ZipDiscard {
    void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipSourceFree {
    void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceFree>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// Empty when `data` is not a readable ZIP. `data` must outlive the archive (read in place).
ZipPtr open_zip(std::vector<std::uint8_t> const& data);

// Entry names in central-directory order, as stored (no encoding guess).
std::vector<std::string> entry_names(zip_t& zip);

// A new archive written straight into memory, with no second copy of the result.
class MemoryZip {
  public:
    // `size_hint` reserves room for the expected output. Throws std::runtime_error when
    // libzip cannot set the archive up.
    explicit MemoryZip(std::size_t size_hint = 0);
    ~MemoryZip();
    MemoryZip(MemoryZip const&) = delete;
    MemoryZip& operator=(MemoryZip const&) = delete;

    zip_t& zip() noexcept { return *zip_; }
    // Writes every entry added so far and returns the whole archive. Throws
    // std::runtime_error with libzip's reason when writing fails (a source's failure
    // included); the archive is unusable afterwards either way.
    std::vector<std::uint8_t> close();

  private:
    struct Sink;
    std::unique_ptr<Sink> sink_;  // declared first: the archive's source points into it
    ZipPtr zip_;
};

}  // namespace korvello::support
