// video-engine FILE...: the video cleaner alone, with a lean host around it (the file read in
// one call into a prefaulted buffer, the copy written beside it as FILE.clean), to tell the
// engine's share of korvello-clean's time from the host's. Built as bench_video.
#include "metadata/families.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

korvello::metadata::Bytes read_whole(char const* path)
{
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return {};
    }
    // Mapped in huge pages in one call, as the cleaner maps its read-back buffer: page faults,
    // not copies, are what a whole video in memory costs most.
    korvello::metadata::Bytes data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto const begin = (reinterpret_cast<std::uintptr_t>(data.data()) + page - 1) / page * page;
    auto const end = (reinterpret_cast<std::uintptr_t>(data.data()) + data.capacity()) / page * page;
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
    data.resize(data.capacity());
    std::size_t done = 0;
    while (done < data.size()) {
        auto const n = ::read(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(done);
    return data;
}

}  // namespace

int main(int argc, char** argv)
{
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::string const name = argv[i];
        try {
            auto const ext = name.substr(name.rfind('.') + 1);
            auto const result = korvello::metadata::strip_video(read_whole(argv[i]), ext);
            int const fd = ::open((name + ".clean").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::size_t done = 0;
            while (fd >= 0 && done < result.data.size()) {
                auto const n = ::write(fd, result.data.data() + done, result.data.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            status |= fd < 0 || done != result.data.size();
            if (fd >= 0) {
                ::close(fd);
            }
        } catch (std::exception const&) {
            status = 1;
        }
    }
    return status;
}
