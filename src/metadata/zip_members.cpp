#include "metadata/zip_members.h"

#include "metadata/families.h"
#include "support/stop.h"
#include "support/worker_pool.h"
#include "support/zip_rebuild.h"

namespace korvello::metadata {
namespace {

zip_stat_t stat_member(zip_t& zip, zip_uint64_t index, std::string const& name,
                       char const* container)
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(&zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
        throw support::ZipRebuild::Damaged();
    }
    if (st.size > MAX_MEMBER) {
        throw ProcessingError("Could not clean " + name +
                              " inside this file: it is too large to clean inside " + container +
                              ".");
    }
    return st;
}

Bytes read_member(zip_t& zip, zip_stat_t const& st)
{
    support::ZipFilePtr file{zip_fopen_index(&zip, st.index, 0)};
    if (!file) {
        throw support::ZipRebuild::Damaged();
    }
    Bytes data(st.size + 1);
    std::uint64_t total = 0;
    while (total < data.size()) {
        auto const n = zip_fread(file.get(), data.data() + total, data.size() - total);
        if (n < 0) {
            throw support::ZipRebuild::Damaged();  // a bad checksum among them
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(n);
    }
    if (total != st.size) {
        throw support::ZipRebuild::Damaged();
    }
    data.resize(total);
    return data;
}

}  // namespace

InFlight::Share::Share(InFlight& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes)
{
    std::unique_lock lock{budget_.mutex_};
    budget_.freed_.wait(lock, [&] {
        return budget_.used_ == 0 || budget_.used_ + bytes_ <= MAX_MEMBERS_IN_FLIGHT;
    });
    budget_.used_ += bytes_;
}

InFlight::Share::~Share()
{
    {
        std::lock_guard lock{budget_.mutex_};
        budget_.used_ -= bytes_;
    }
    budget_.freed_.notify_all();
}

std::vector<MemberResult>
clean_zip_members(Input const& input,
                  std::vector<std::pair<std::size_t, std::string>> const& members,
                  char const* container)
{
    std::vector<MemberResult> results(members.size());
    if (members.empty()) {
        return results;
    }
    auto const context = MemberContext::current();
    auto const deadline = support::Deadline::current();
    InFlight in_flight;
    support::WorkerPool::shared().for_each_helping(members.size(), [&](std::size_t i) {
        auto& result = results[i];
        try {
            MemberScope const scope{context};
            support::Deadline const on_behalf{deadline};  // the container's, not the pool's
            auto const zip = open_zip(input);
            if (!zip) {
                throw support::ZipRebuild::Damaged();
            }
            auto const& [index, name] = members[i];
            auto const st = stat_member(*zip, index, name, container);
            InFlight::Share const share{in_flight, st.size};
            result.clean = clean_member(name, read_member(*zip, st));
        } catch (...) {
            result.error = std::current_exception();
        }
    });
    return results;
}

bool store_clean_member(std::string_view name)
{
    auto const ext = _ext(name);
    return ext != "bmp" && ext != "tif" && ext != "tiff" && ext != "svg" && ext != "tar";
}

}  // namespace korvello::metadata
