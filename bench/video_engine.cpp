// video-engine FILE...: the video cleaner alone, with the plainest host around it (the file
// opened and handed over as a descriptor, the copy written into FILE.clean), to tell the
// engine's share of korvello-clean's time from the host's. Built as bench_video.
#include "metadata/families.h"
#include "support/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv)
{
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::string const name = argv[i];
        try {
            auto const ext = name.substr(name.rfind('.') + 1);
            korvello::support::Fd const in{::open(argv[i], O_RDONLY | O_CLOEXEC)};
            korvello::support::Fd const out{
                ::open((name + ".clean").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
            if (!in || !out) {
                status = 1;
                continue;
            }
            korvello::metadata::strip_video(korvello::metadata::Input{in.get()}, ext, out.get());
        } catch (std::exception const&) {
            status = 1;
        }
    }
    return status;
}
