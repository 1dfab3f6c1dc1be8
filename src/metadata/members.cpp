#include "metadata/members.h"

#include "metadata/families.h"
#include "support/fd.h"

#include <sys/mman.h>

#include <cerrno>
#include <system_error>

namespace korvello::metadata {
namespace {

thread_local MemberContext current_context;

support::Fd memory_file_holding(ByteView data)
{
    support::Fd fd{::memfd_create("korvello-member", MFD_CLOEXEC)};
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "memfd_create");
    }
    if (!support::write_all(fd.get(), data)) {
        throw OutputError(errno);
    }
    return fd;
}

}  // namespace

MemberContext MemberContext::current() { return current_context; }

MemberScope::MemberScope(MemberContext context) : saved_(std::move(current_context))
{
    current_context = std::move(context);
}

MemberScope::~MemberScope() { current_context = std::move(saved_); }

std::optional<CleanMember> clean_member(std::string_view name, ByteView data)
{
    auto context = MemberContext::current();
    if (!context.spent) {
        context.spent = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
    if (context.depth + 1 > MAX_MEMBER_DEPTH ||
        context.spent->fetch_add(data.size()) + data.size() > MAX_MEMBER_BYTES) {
        throw ProcessingError(MEMBER_BOMB);
    }
    auto const in = memory_file_holding(data);
    auto const out = _memory_file();
    CleanReport report;
    {
        MemberScope const scope{{context.depth + 1, context.spent}};
        try {
            report = strip_metadata(name, Input{in.get()}, out.get());
        } catch (UnsupportedFile const&) {
            return std::nullopt;
        } catch (ProcessingError const& e) {
            if (std::string_view{e.what()} == MEMBER_BOMB) {
                throw;
            }
            throw ProcessingError("Could not clean " + std::string(name) +
                                  " inside this file: " + e.what());
        }
    }
    return CleanMember{_read_back(out.get()), std::move(report)};
}

void append_member_labels(std::vector<std::string>& removed, std::string_view name,
                          CleanReport const& report)
{
    for (auto const& label : report.removed) {
        // An already clean member says only what it kept, never its "nothing found" line.
        if (!report.already_clean || label.ends_with(": kept as is") ||
            label.find("kept as is: ") != std::string::npos) {
            removed.push_back(std::string(name) + ": " + label);
        }
    }
}

}  // namespace korvello::metadata
