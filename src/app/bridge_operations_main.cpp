// Writes the bridge's table as JSON to the file named by its argument, for the build to put
// into the page's script and the page tests' stand-in.
#include "app/bridge.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: korvello_bridge_operations OUTPUT\n";
        return 2;
    }
    std::ofstream out{argv[1]};
    out << korvello::app::operations_json().dump() << '\n';
    return out.good() ? 0 : 1;
}
