// Containers (Office packages, PDF attachments, archives) hand each member whose type the
// engine knows back to the engine, so a picture pasted into a document is cleaned as the
// same picture on its own would be.
#pragma once

#include "metadata/metadata.h"
#include "support/fd.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvello::metadata {

// Members of members are cleaned up to this depth; a file nesting deeper is refused.
inline constexpr int MAX_MEMBER_DEPTH = 4;
// Bytes of members one file may hand to the engine in all, at every depth together.
inline constexpr std::uint64_t MAX_MEMBER_BYTES = std::uint64_t{4} << 30;

// The sentence for a file whose members nest deeper, or add up to more, than the bounds.
inline constexpr char const* MEMBER_BOMB =
    "This file holds too many files inside each other to clean safely.";

// Where the current thread is in a nest of containers. A container that cleans its members
// on other threads takes `current()` along and installs it there with a `MemberScope`.
struct MemberContext {
    int depth = 0;                                      // 0 for a file the user named
    std::shared_ptr<std::atomic<std::uint64_t>> spent;  // member bytes cleaned so far
    bool inspect = false;  // reading only (inspect_metadata): cleaners write nothing

    static MemberContext current();
};

// Makes `context` the current thread's for its lifetime.
class MemberScope {
  public:
    explicit MemberScope(MemberContext context);
    ~MemberScope();
    MemberScope(MemberScope const&) = delete;
    MemberScope& operator=(MemberScope const&) = delete;

  private:
    MemberContext saved_;
};

// True while the current thread inspects: a cleaner then finds what it would remove and
// writes nothing (its `out` is -1), and its members are inspected too.
bool inspecting();

struct CleanMember {
    Bytes data;  // the clean member, of the same type; empty while inspecting
    CleanReport report;
};

// Cleans `data`, the member called `name` (its path inside the container), as the engine
// cleans a file of that name. Empty when no cleaner takes its type: the caller keeps it as
// it is and names it in its report. Throws ProcessingError with a sentence naming the
// member when a cleaner takes it but cannot clean it (a copy called clean must be clean),
// and ProcessingError(MEMBER_BOMB) past the bounds above; OutputError passes through.
std::optional<CleanMember> clean_member(std::string_view name, ByteView data);
// The same for a member `size` bytes long already in the memory file `in` (see
// member_file), which spares a copy of a large member.
std::optional<CleanMember> clean_member(std::string_view name, support::Fd in, std::uint64_t size);
// An empty memory file to write a member into.
support::Fd member_file();

// The member's labels for its container's report: "word/media/image1.jpeg: GPS location".
// Nothing when the member had nothing to remove.
void append_member_labels(std::vector<std::string>& removed, std::string_view name,
                          CleanReport const& report);
// Whether a label names members kept as they are ("notes.txt: kept as is", an archive's
// "kept as is: 4 files", a member's "old.zip: kept as is: 2 files"): nothing was removed
// from them, so a copy may hold them and still be clean.
bool is_kept_label(std::string_view label);
// And its findings, each under its place.
void append_member_findings(Findings& findings, std::string_view name, CleanReport const& report);

}  // namespace korvello::metadata
