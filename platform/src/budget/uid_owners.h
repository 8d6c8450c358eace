// UidOwners: which account a uid is charged under. A user is given ranges of subordinate uids
// (/etc/subuid, lines `OWNER:START:COUNT`, OWNER a user name or a uid) to map in user
// namespaces of its own; every one of them is that user, so each is charged to the user's own
// account and one person's caps hold however many of its uids it uses. The attribution, in order:
//   - uid 0 and the daemon's own uid are themselves, and privileged;
//   - a uid of /etc/passwd is its own account;
//   - a uid in a range is its owner's account (the first range that holds it, in the file's
//     order, where ranges overlap), never privileged, even in a range of uid 0: the reserve
//     stays for the two privileged uids themselves;
//   - every other uid is charged to one shared account, which has the caps of one user.
// Names are resolved from the text of /etc/passwd itself, never through the system's user
// lookup: the daemons are static programs. Lines that do not parse, and ranges whose owner does
// not resolve, are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle {

struct UidAccount {
  uint32_t account = 0;
  bool privileged = false;

  bool operator==(const UidAccount&) const = default;
};

// Visits the entries of /etc/passwd text that name a user, in the file's order, with the name and
// the uid, until visit returns true: a name that is not empty and is no comment, and a uid of
// decimal digits that a process can have. The one reader of the user database for the daemons and
// registryctl, which are static programs and do not use the system's user lookup.
void forEachPasswdUser(std::string_view passwd,
                       const std::function<bool(std::string_view name, uint32_t uid)>& visit);

class UidOwners {
 public:
  // The account of every uid that no user and no range holds. The kernel never gives a process
  // this uid ((uid_t)-1 means "no uid" to it), so no user's own account is ever this one.
  static constexpr uint32_t kSharedAccount = 0xFFFFFFFF;

  // Every uid its own account: what a daemon charges until it has read the files.
  explicit UidOwners(uint32_t ownUid) : ownUid_(ownUid) {}

  // The attribution that the text of the user database and of the subordinate ranges give.
  static UidOwners parse(std::string_view passwd, std::string_view subuid, uint32_t ownUid);
  // parse() over /etc/passwd and /etc/subuid; a file that is missing or cannot be read gives
  // no lines.
  static UidOwners load(uint32_t ownUid);
  // Whether either file is now another than load() read (another file, size or time of change),
  // or this attribution was never loaded: a reload of files that did not change is skipped.
  bool stale() const;

  UidAccount attribute(uint32_t uid) const;
  bool privileged(uint32_t uid) const { return uid == 0 || uid == ownUid_; }

  size_t rangeCount() const { return ranges_.size(); }

 private:
  // What tells one version of a file from another; all zero for a file that was not there.
  struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    int64_t modified = 0;  // nanoseconds
    int64_t changed = 0;

    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp stampOf(const char* path);

  struct Range {
    uint32_t first = 0;
    uint32_t last = 0;  // inclusive, so that a range may end at the last uid
    uint32_t owner = 0;
  };

  uint32_t ownUid_;
  bool everyUidItsOwn_ = true;
  // Sorted, so that a reload makes a few allocations rather than one per user.
  std::vector<uint32_t> users_;
  std::vector<Range> ranges_;
  bool loaded_ = false;
  FileStamp passwdStamp_;
  FileStamp subuidStamp_;
};

}  // namespace vantle
