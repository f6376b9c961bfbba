// The system's user database, as this build reads it.
#include "platform/userdb.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(UserDbTest, RootIsFoundByNameAndUid) {
  SystemUser by_name, by_uid;
  ASSERT_TRUE(find_system_user("root", &by_name));
  EXPECT_EQ(by_name.uid, 0u);
  EXPECT_EQ(by_name.gid, 0u);
  EXPECT_FALSE(by_name.home.empty());
  ASSERT_TRUE(find_system_uid(0, &by_uid));
  EXPECT_EQ(by_uid.name, "root");
}

TEST(UserDbTest, UnknownNamesAndUidsAreNotFound) {
  SystemUser u;
  // The match is exact: "ROOT" fails on its letter case, "root " on its trailing blank.
  for (const char* name : {"no-such-user-here", "", "ROOT", "root "}) {
    EXPECT_FALSE(find_system_user(name, &u)) << name;
  }
  EXPECT_FALSE(find_system_uid(2147483000u, &u));
}

TEST(UserDbTest, GroupsStartWithTheGivenGidAndHoldEachOnce) {
  // 0 is root's own gid, so it could turn up twice; 4242 is not, yet must still come first.
  for (gid_t gid : {0u, 4242u}) {
    std::vector<gid_t> groups = system_groups("root", gid);
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(groups[0], gid);
    std::vector<gid_t> sorted = groups;
    std::sort(sorted.begin(), sorted.end());
    // Sorting puts equal gids side by side, so finding no equal neighbours proves there are no
    // duplicates.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  }
  // An unknown name still yields the given gid, not an empty list.
  EXPECT_EQ(system_groups("no-such-user-here", 4242), std::vector<gid_t>{4242});
}
