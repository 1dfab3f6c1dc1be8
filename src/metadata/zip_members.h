// The members of a ZIP container (an Office package, an archive) cleaned through the engine
// on the shared worker pool, each read through its own reader of the container.
#pragma once

#include "metadata/members.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvello::metadata {

// A member is cleaned in memory; beyond this it is refused.
inline constexpr std::uint64_t MAX_MEMBER = std::uint64_t{512} << 20;
// Members read and cleaned at once hold at most this much between them (one member alone
// may hold more), so a container of many huge members cannot take every core's share at once.
inline constexpr std::uint64_t MAX_MEMBERS_IN_FLIGHT = std::uint64_t{512} << 20;

struct MemberResult {
    std::optional<CleanMember> clean;  // none: a type the engine does not clean
    std::exception_ptr error;
};

// Bytes of members in memory at once, shared by the threads cleaning one container's members.
class InFlight {
  public:
    // Waits until `bytes` fit beside the others (or nothing else is in flight), and holds them.
    class Share {
      public:
        Share(InFlight& budget, std::uint64_t bytes);
        ~Share();
        Share(Share const&) = delete;
        Share& operator=(Share const&) = delete;

      private:
        InFlight& budget_;
        std::uint64_t const bytes_;
    };

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t used_ = 0;
};

// Cleans `members` (entry index and name) of the ZIP `input` on the shared pool, the calling
// thread taking its share, under the caller's member context and deadline; each result
// comes back in the order of `members`. A member larger than MAX_MEMBER fails with a
// sentence saying it is too large to clean inside `container` ("a document").
std::vector<MemberResult>
clean_zip_members(Input const& input,
                  std::vector<std::pair<std::size_t, std::string>> const& members,
                  char const* container);

// The same, for a container written as its members come: `consume` runs on a thread of its
// own, under the caller's deadline, and takes the results one by one, in the order of
// `members`, from the `next` it is given, while the pool cleans the members ahead of it.
// At most a few members per worker are cleaned and not yet taken, so a container of any
// number of members holds a bounded amount at once. An exception from `consume` leaves the
// members not yet started uncleaned, and is rethrown.
void stream_zip_members(
    Input const& input, std::vector<std::pair<std::size_t, std::string>> const& members,
    char const* container,
    std::function<void(std::function<MemberResult()> const& next)> const& consume);

// Whether a clean member named `name` goes in stored: pictures and packages are compressed
// already, and deflating them again only costs time. Uncompressed pictures, drawings and
// tar archives are deflated.
bool store_clean_member(std::string_view name);

}  // namespace korvello::metadata
