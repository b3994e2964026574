// magno on real hardware: prepare the machine, then run the tool.
#include "platform.h"

int main(int argc, char **argv)
{
    plat_startup();
    return magno_main(argc, argv);
}
