// MountedFile: a file of the test's own text bind-mounted over a system file (such as /etc/passwd)
// in the test's private mount namespace, for as long as it lives; the daemons the test starts
// read it in place of the system's. And the user database every end-to-end test binary sees:
// the system's, with the test uids the tests act as (1000 to 2999) as users of their own.
#pragma once

#include <memory>
#include <string>

namespace vantle::test {

class MountedFile {
 public:
  // Mounts a file holding text over target, which must exist.
  MountedFile(const std::string& target, const std::string& text);
  ~MountedFile();
  MountedFile(const MountedFile&) = delete;
  MountedFile& operator=(const MountedFile&) = delete;

  // Empty once mounted; otherwise why it is not.
  const std::string& error() const { return error_; }

 private:
  std::string target_;
  std::string file_;
  std::string error_;
};

// The first and last uid the tests act as, each a user of /etc/passwd for the daemons.
inline constexpr unsigned kFirstTestUser = 1000;
inline constexpr unsigned kLastTestUser = 2999;

// The system's /etc/passwd with a line for each test uid that it does not name.
std::string userDatabaseWithTestUsers();

// Mounts userDatabaseWithTestUsers() over /etc/passwd while the result lives; where that cannot
// be done the system's file stays, and the result's error() says why.
std::unique_ptr<MountedFile> mountTestUsers();

}  // namespace vantle::test
