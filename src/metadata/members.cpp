/*
 * Cleans or inspects one member of a container by handing it back to strip_metadata, with a
 * per-thread context that carries the nesting depth, a byte counter shared by every member of the
 * top-level file, and whether the run only inspects. clean_member reads that context, checks both
 * bounds, installs a one-deeper context with MemberScope for the nested call and restores the old
 * one when the scope ends. The label and findings helpers put each member's name in front of what
 * its own report said.
 */
#include "metadata/members.h"

#include "metadata/families.h"
#include "support/fd.h"

#include <sys/mman.h>

#include <cerrno>
#include <system_error>

namespace korvello::metadata {
namespace {

// Each thread starts at depth 0 with no counter, so a container that cleans members on another
// thread must install the context there itself.
thread_local MemberContext current_context;

}  // namespace

MemberContext MemberContext::current() { return current_context; }

bool inspecting() { return current_context.inspect; }

// The previous context is kept and put back by the destructor, so scopes nest like a stack and a
// failing nested clean still restores its caller's depth.
MemberScope::MemberScope(MemberContext context) : saved_(std::move(current_context))
{
    current_context = std::move(context);
}

MemberScope::~MemberScope() { current_context = std::move(saved_); }

support::Fd member_file()
{
    support::Fd fd{::memfd_create("korvello-member", MFD_CLOEXEC)};
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "memfd_create");
    }
    return fd;
}

std::optional<CleanMember> clean_member(std::string_view name, ByteView data)
{
    auto in = member_file();
    if (!support::write_all(in.get(), data)) {
        throw OutputError(errno);
    }
    return clean_member(name, std::move(in), data.size());
}

std::optional<CleanMember> clean_member(std::string_view name, support::Fd in, std::uint64_t size)
{
    auto context = MemberContext::current();
    // The counter is made at the first member of a top-level file; the shared pointer is copied
    // into every deeper context, so all depths add to one total.
    if (!context.spent) {
        context.spent = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
    // fetch_add returns the total before this member: with 3 GiB spent, a 2 GiB member makes 5
    // GiB, past the 4 GiB bound. At depth 4 any further member is refused.
    if (context.depth + 1 > MAX_MEMBER_DEPTH ||
        context.spent->fetch_add(size) + size > MAX_MEMBER_BYTES) {
        throw ProcessingError(MEMBER_BOMB);
    }
    auto const out = context.inspect ? support::Fd{} : _memory_file();
    CleanReport report;
    {
        MemberScope const scope{{context.depth + 1, context.spent, context.inspect}};
        try {
            report = strip_metadata(name, Input{in.get()}, context.inspect ? -1 : out.get());
        } catch (UnsupportedFile const&) {
            return std::nullopt;
        } catch (ProcessingError const& e) {
            // The bomb sentence passes up unchanged through every level, not wrapped once per
            // container.
            if (std::string_view{e.what()} == MEMBER_BOMB) {
                throw;
            }
            throw ProcessingError("Could not clean " + std::string(name) +
                                  " inside this file: " + e.what());
        }
    }
    // When inspecting there is no output file, so the member's data stays empty.
    return CleanMember{out ? _read_back(out.get()) : Bytes{}, std::move(report)};
}

void append_member_labels(std::vector<std::string>& removed, std::string_view name,
                          CleanReport const& report)
{
    for (auto const& label : report.removed) {
        // An already clean member says only what it kept, never its "nothing found" line.
        if (!report.already_clean || is_kept_label(label)) {
            removed.push_back(std::string(name) + ": " + label);
        }
    }
}

bool is_kept_label(std::string_view label)
{
    return label.ends_with(": kept as is") || label.starts_with("kept as is: ") ||
           label.find(": kept as is: ") != std::string_view::npos;
}

void append_member_findings(Findings& findings, std::string_view name, CleanReport const& report)
{
    findings.add_member(name, report.found);
}

}  // namespace korvello::metadata
