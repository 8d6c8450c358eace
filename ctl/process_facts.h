// What registryctl tells about the process behind a name: its program name (/proc/PID/comm),
// the user name of a uid (/etc/passwd, read directly, so that the static program needs no name
// service module), and its systemd unit (/proc/PID/cgroup). Each is a pure function over the
// file's text, with the reading of the file beside it; "-" stands for what cannot be known.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vantle::ctl {

// The text of /proc/PID/comm without its newline; "-" when it is empty.
std::string processNameFromComm(std::string_view comm);

// The name of the first entry of /etc/passwd text whose uid field is uid; the uid in decimal
// when no entry has it (or the file could not be read). Entries whose name or uid field is
// malformed are passed over.
std::string userNameFromPasswd(std::string_view passwd, uid_t uid);

// The uid of the first well-formed entry of /etc/passwd text named user; nothing when none is.
std::optional<uid_t> uidFromPasswd(std::string_view passwd, std::string_view user);
// A uid written in decimal digits only; nothing for any other word.
std::optional<uid_t> decimalUid(std::string_view word);

// The unit of /proc/PID/cgroup text: of the unified hierarchy's line ("0::PATH"), else of the
// systemd line ("N:name=systemd:PATH"), the last path component that ends in ".service" or
// ".scope"; "-" when there is none.
std::string unitFromCgroup(std::string_view cgroup);

// The same, read from the files; "-" (the uid for userName) when a file cannot be read, for
// example because the process has gone or hides its /proc entry.
std::string processName(pid_t pid);
std::string userName(uid_t uid);
std::string unitOf(pid_t pid);
// USER as an administrator gives it: a uid in decimal, else a user name of /etc/passwd.
std::optional<uid_t> uidOfUser(std::string_view user);

}  // namespace vantle::ctl
