// registryctl's readers of /proc and /etc/passwd, as tables of sample file contents.
#include "process_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vantle::ctl {
namespace {

TEST(ProcessFactsTest, ProcessNameIsCommWithoutItsNewline) {
  const struct {
    std::string comm;
    std::string name;
  } cases[] = {
      {"service-host\n", "service-host"},
      {"a b\n", "a b"},
      {"no-newline", "no-newline"},
      {"\n", "-"},
      {"", "-"},
      {"two\n\n", "two\n"},  // only the kernel's own newline goes
  };
  // A process name may itself hold blanks and newlines, so exactly one trailing newline is cut:
  // "two\n\n" keeps its first. When nothing is left the name is "-", which keeps the column
  // filled.
  for (const auto& c : cases) {
    EXPECT_EQ(processNameFromComm(c.comm), c.name) << c.comm;
  }
}

TEST(ProcessFactsTest, UserNameIsTheFirstEntryWithTheUid) {
  // Between the good entries are ones to pass over: names that start with + or -, a line without
  // fields, an empty name, and uids that are not plain decimal numbers or do not fit 32 bits.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "+nis:x:5:5::/:/bin/false\n"
      "-minus:x:6:6::/:/bin/false\n"
      "broken line\n"
      ":x:7:7::/:/bin/false\n"
      "signed:x:+8:8::/:/bin/false\n"
      "tail:x:9x:9::/:/bin/false\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
      "again:x:65534:65534::/:/bin/false\n"
      "big:x:4294967294:1::/:/bin/false\n"
      "over:x:4294967296:1::/:/bin/false\n"
      "last:x:1001:1001::/home/last:/bin/sh";  // no newline at the end
  const struct {
    uid_t uid;
    std::string name;
  } cases[] = {
      {0, "root"}, {65534, "nobody"}, {1001, "last"}, {4294967294U, "big"}, {5, "5"}, {6, "6"},
      {7, "7"},    {8, "8"},          {9, "9"},       {0U + 1000, "1000"},
  };
  // A uid with no usable entry comes back as its decimal number, so 5 gives "5" although "+nis"
  // carries it. Two entries share 65534, and the first, "nobody", wins.
  for (const auto& c : cases) {
    EXPECT_EQ(userNameFromPasswd(passwd, c.uid), c.name) << c.uid;
  }
  EXPECT_EQ(userNameFromPasswd("", 0), "0");
  // The way back, for USER as an administrator gives it: the first well-formed entry's uid.
  const struct {
    std::string user;
    std::optional<uid_t> uid;
  } byName[] = {
      {"root", 0},
      {"nobody", 65534},
      {"again", 65534},
      {"last", 1001},
      {"big", 4294967294U},
      {"+nis", std::nullopt},
      {"nis", std::nullopt},
      {"signed", std::nullopt},
      {"tail", std::nullopt},
      {"over", std::nullopt},
      {"", std::nullopt},
      {"roo", std::nullopt},
  };
  // The two directions are not inverses: "again" gives 65534, which reads back as "nobody". The
  // uid of "over" is 2^32, which would become root's 0 if cut to 32 bits, so it must give no
  // value. Names match whole, so "roo" does not find "root".
  for (const auto& c : byName) {
    EXPECT_EQ(uidFromPasswd(passwd, c.user), c.uid) << c.user;
  }
  const struct {
    std::string word;
    std::optional<uid_t> uid;
  } decimals[] = {
      {"0", 0},
      {"65534", 65534},
      {"4294967295", 4294967295U},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1x", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
  };
  // The whole 32-bit range is accepted, up to 4294967295, and one more is refused. Signs, blanks
  // and trailing letters are refused too, not skipped.
  for (const auto& c : decimals) {
    EXPECT_EQ(decimalUid(c.word), c.uid) << c.word;
  }
}

TEST(ProcessFactsTest, UnitIsTheLastUnitComponentOfTheCgroupPath) {
  const struct {
    std::string cgroup;
    std::string unit;
  } cases[] = {
      {"0::/system.slice/service-host@demo.service\n", "service-host@demo.service"},
      {"0::/system.slice/registryd.service/worker\n", "registryd.service"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/run-r1.scope\n", "run-r1.scope"},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", "session-3.scope"},
      {"0::/\n", "-"},
      {"0::/init.scope\n", "init.scope"},
      {"0::/system.slice\n", "-"},
      {"0::/a.services/b.scopes\n", "-"},
      // cgroup v1 with systemd's hierarchy, and a hybrid one where the unified line wins.
      {"12:pids:/system.slice/x.service\n1:name=systemd:/system.slice/cron.service\n",
       "cron.service"},
      {"1:name=systemd:/system.slice/old.service\n0::/system.slice/new.service\n", "new.service"},
      {"3:cpu:/system.slice/x.service\n", "-"},  // no hierarchy of systemd's
      {"", "-"},
      {"garbage", "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unitFromCgroup(c.cgroup), c.unit) << c.cgroup;
  }
}

TEST(ProcessFactsTest, TheFilesOfThisProcessAndAGoneOne) {
  std::string comm;
  // getline drops the newline, which leaves the name as processName should give it. This test
  // reads the real system, so it needs a mounted /proc and a root entry for uid 0.
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(processName(::getpid()), comm);
  EXPECT_EQ(userName(0), "root");
  // No process has pid 0 in /proc: what cannot be read is unknown.
  EXPECT_EQ(processName(0), "-");
  EXPECT_EQ(unitOf(0), "-");
}

}  // namespace
}  // namespace vantle::ctl
