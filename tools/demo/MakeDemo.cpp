// Writes the demo instruments into the folder given on the command line.
#include "tools/demo/DemoInstrument.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <output folder>\n", argc > 0 ? argv[0] : "zsp_make_demo");
        return 2;
    }
    if (! demo::writeDemo (argv[1]))
    {
        std::fprintf (stderr, "zsp_make_demo: cannot write the demo instruments into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
