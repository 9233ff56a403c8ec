#include <gtest/gtest.h>

#include <QCoreApplication>

// The worker's signals cross threads as queued calls, so the tests run a Qt event loop.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
