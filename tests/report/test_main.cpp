#include <gtest/gtest.h>

#include <QGuiApplication>

// The PDF writer needs the fonts of a QGuiApplication (the offscreen platform here), and the
// background jobs report through its event loop.
int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
