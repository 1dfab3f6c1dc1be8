// Start-up: the tool directory first on PATH, then the window until it closes.
#include "app/startup.h"
#include "app/window.h"

int main(int argc, char** argv)
{
    korvello::app::put_first_on_path(korvello::app::_res("bin"));
    return korvello::app::run_window(argc, argv);
}
