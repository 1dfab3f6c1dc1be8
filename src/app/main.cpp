// Start-up: the tool directory first on PATH, then the window until it closes.
#include "app/startup.h"
#include "app/window.h"
#include "metadata/video.h"

int main(int argc, char** argv)
{
    korvello::app::keep_freed_memory_for_reuse();
    korvello::app::put_first_on_path(korvello::app::_res("bin"));
    korvello::metadata::remove_stale_scratch();  // what a killed run of an older version left
    return korvello::app::run_window(argc, argv);
}
