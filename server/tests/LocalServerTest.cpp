#include <gtest/gtest.h>
TEST(LocalServer, Placeholder) {}
