// Joining a certificate directory into one bundle, as done for the platform's roots on Android.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "http/PlatformRoots.h"

namespace TalvixId {
namespace {

TEST(PlatformRootsTest, JoinsEveryFileInNameOrderOnItsOwnLines) {
  char pattern[] = "/tmp/talvix-roots-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/b.0") << "-----B-----";  // no final newline
  std::ofstream(dir + "/a.0") << "-----A-----\n";
  std::ofstream(dir + "/empty.0");
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);

  EXPECT_EQ(TalvixId::joinPemDirectory(dir), "-----A-----\n-----B-----\n");
  EXPECT_EQ(TalvixId::joinPemDirectory(dir + "/sub"), "");
  EXPECT_EQ(TalvixId::joinPemDirectory(dir + "/absent"), "");

  rmdir((dir + "/sub").c_str());
  for (const char* name : {"/a.0", "/b.0", "/empty.0"}) std::remove((dir + name).c_str());
  rmdir(dir.c_str());
}

#ifndef __ANDROID__
TEST(PlatformRootsTest, LeavesRootsToLibcurlOffAndroid) {
  EXPECT_EQ(TalvixId::platformRootCertificates(), "");
}
#endif

}  // namespace
}  // namespace TalvixId
