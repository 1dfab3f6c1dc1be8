#include "app/window.h"

#include <gtk/gtk.h>

namespace korvello::app {

int run_window(int, char**) { return 0; }

}  // namespace korvello::app
