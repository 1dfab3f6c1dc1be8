// Start-up: the tool directory first on PATH, then the window until it closes.
#include "app/window.h"

int main(int argc, char** argv)
{
    return korvello::app::run_window(argc, argv);
}
