/*
 * Hands the process arguments to run and returns its exit status.
 */
#include "app/startup.h"

int main(int argc, char **argv)
{
    return casemire::app::run(argc, argv);
}
