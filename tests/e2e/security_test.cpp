// The security rules end to end, each shown against the real programs in the test's own
// namespaces: the tool does not trust a registry run by another unprivileged user; a name is
// held by its host alone and is free the moment the host is gone; a host learns who calls it
// from the kernel, whatever the caller writes about itself; and no name a peer chooses makes a
// daemon open a path, run a command or write control sequences into its log. The cases that
// need a second uid run only as real root outside a user namespace and are skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "control_message.h"
#include "daemons.h"
#include "hostile_peer.h"
#include "paths.h"
#include "private_endpoint.h"
#include "proc_info.h"
#include "registry_fixture.h"
#include "run_program.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"

namespace vantle::hostile {
namespace {

using test::Daemon;
using test::Daemons;

constexpr uid_t kNobody = 65534;
constexpr uint32_t kCallCode = 77;

bool canSwitchUid() { return ::geteuid() == 0 && !test::inUserNamespace(); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

int32_t addName(RawPeer& peer, std::u16string_view name, uint32_t handle) {
  if (!peer.sendBytes(registryRequest(wire::Kind::kAdd, nameItem(name), handle))) {
    return INT32_MIN;
  }
  std::optional<Message> reply = peer.receive();
  return reply ? reply->code() : INT32_MIN;
}

// The host's log line for one call.
// A name, escaped already, as the logs write it among other fields: in quotes when it holds a
// space (none of these names holds a quote or `=`).
std::string field(const std::string& escaped) {
  return escaped.find(' ') == std::string::npos ? escaped : "\"" + escaped + "\"";
}

std::string callLine(const std::string& name, uid_t uid, pid_t pid, uint32_t code, size_t size) {
  return "service-host: call " + field(name) + " uid=" + std::to_string(uid) +
         " pid=" + std::to_string(pid) + " code=" + std::to_string(code) +
         " size=" + std::to_string(size);
}

class SecurityTest : public test::RegistryFixture {
 protected:
  void SetUp() override {
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));
    RegistryFixture::SetUp();
  }
};

// ---- A registry of another user ---------------------------------------------------------

TEST(SecurityTrustTest, TheToolDoesNotTrustARegistryOfAnotherUser) {
  if (!canSwitchUid()) {
    GTEST_SKIP() << "needs real root outside a user namespace, to start registryd as uid 65534";
  }
  const std::string vantle = test::programPath("vantle");
  {
    // Only a folder of its own lets another user make the endpoint at all.
    const test::LentRegistryDirectory lent(kNobody);
    ASSERT_TRUE(lent.lent());
    Daemons daemons;
    Daemon* registry = daemons.startBackground(test::programPath("registryd"),
                                               {"--background", "--verbose"}, kNobody);
    ASSERT_EQ(registry->launchStatus, 0) << Daemons::log(*registry);
    ASSERT_TRUE(registry->running());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"check", "anything"}}) {
      const test::ProgramResult result = test::runProgram(vantle, args);
      EXPECT_EQ(result.exitStatus, 20) << args[0];
      EXPECT_EQ(result.err, "vantle: Unable to get default service manager!\n") << args[0];
      EXPECT_EQ(result.out, "") << args[0];
    }
    // The tool never asked it anything: the log holds its start line alone.
    const std::string log = Daemons::log(*registry);
    EXPECT_TRUE(log.starts_with("registryd: started: ")) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  }
  // The same tool trusts root's own registry.
  Daemons daemons;
  ASSERT_NE(daemons.startRegistry(), nullptr);
  const test::ProgramResult result = test::runProgram(vantle, {"list"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// ---- Names held -------------------------------------------------------------------------

TEST_F(SecurityTest, ANameIsHeldByItsHostAloneAndFreedTheMomentItGoes) {
  Daemon* first = serviceHost({"sec.held"});
  RawPeer stranger;
  EXPECT_EQ(addName(stranger, u"sec.held", 1), kAlreadyExists);
  ASSERT_TRUE(stranger.sendBytes(registryRequest(wire::Kind::kRemove, nameItem(u"sec.held"))));
  std::optional<Message> reply = stranger.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code(), kPermissionDenied);

  // Killed outright: nothing of it runs to give the name back, yet the next host gets it at
  // once, with no retry.
  Daemons::signal(first, SIGKILL);
  ASSERT_TRUE(Daemons::waitForExit(first));
  Daemon* second = daemons_.startServiceHost({"sec.held"});
  EXPECT_EQ(second->launchStatus, 0) << Daemons::log(*second);
  sp<ServiceManager> sm = defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  sp<IBinder> object = sm->lookup(String16("sec.held"));
  ASSERT_NE(object, nullptr);
  Parcel reply2;
  EXPECT_EQ(object->invoke(kCallCode, Parcel(), &reply2), kOk);
  EXPECT_TRUE(
      Daemons::waitForLogLine(*second, callLine("sec.held", ::getuid(), ::getpid(), kCallCode, 0)))
      << Daemons::log(*second);
}

TEST_F(SecurityTest, ANameIsFreeTheMomentItsHostsConnectionCloses) {
  // The hang-up and the next add race inside the registry; whichever it sees first, a name
  // whose holder has gone is never refused to the next one.
  RawPeer next;
  for (uint32_t round = 1; round <= 200; ++round) {
    {
      RawPeer holder;
      ASSERT_EQ(addName(holder, u"sec.race", round), kOk) << "round " << round;
      // A request of the next one already waits when the holder goes, so that the registry may
      // well read the next one's add before it sees the hang-up.
      ASSERT_TRUE(next.sendBytes(registryRequest(wire::Kind::kList, {})));
    }
    ASSERT_TRUE(next.sendBytes(registryRequest(wire::Kind::kAdd, nameItem(u"sec.race"), round)));
    std::optional<Message> listing = next.receive();
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->header.kind, static_cast<uint32_t>(wire::Kind::kListPart));
    std::optional<Message> added = next.receive();
    ASSERT_TRUE(added.has_value());
    ASSERT_EQ(added->code(), kOk) << "round " << round;
    ASSERT_TRUE(next.sendBytes(registryRequest(wire::Kind::kRemove, nameItem(u"sec.race"))));
    std::optional<Message> reply = next.receive();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->code(), kOk);
  }
}

// ---- Who calls --------------------------------------------------------------------------

TEST_F(SecurityTest, TheHostLearnsTheCallerFromTheKernelNotFromItsBytes) {
  Daemon* echo = serviceHost({"sec.who"});
  // A lookup whose payload carries, after the name, words that look like a uid, gid and pid;
  // on the way a forged credentials message too, where the kernel lets this process send one.
  RawPeer registry;
  // This test is pid 1 of its namespace; the host's pid is the lie.
  const auto otherPid = static_cast<uint32_t>(echo->pid);
  const std::vector<uint8_t> forged = concat(nameItem(u"sec.who"), words({4321, 4321, otherPid}));
  std::optional<Message> reply;
  {
    ucred claimed{echo->pid, 4321, 4321};
    const std::vector<uint8_t> bytes = registryRequest(wire::Kind::kLookup, forged);
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    test::CredentialsControl control;
    control.attachCredentials(&message, claimed);
    if (::sendmsg(registry.fd(), &message, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      ASSERT_TRUE(registry.sendBytes(bytes));  // not allowed here: the words alone
    }
    reply = registry.receive();
  }
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->code(), kOk);
  ASSERT_EQ(reply->fds.size(), 1u);
  RawPeer object(std::move(reply->fds[0]));
  // The call, too, says it comes from someone else.
  const std::vector<uint8_t> lie = words({4321, 4321, otherPid});
  ASSERT_TRUE(object.sendBytes(messageBytes(wire::Kind::kInvoke, reply->header.handle, lie,
                                            HeaderFields().withCode(kCallCode))));
  std::optional<Message> answer = object.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->code(), kOk);
  EXPECT_TRUE(Daemons::waitForLogLine(
      *echo, callLine("sec.who", ::getuid(), ::getpid(), kCallCode, lie.size())))
      << Daemons::log(*echo);
}

TEST_F(SecurityTest, TheHostSeesACallerOfAnotherUidAsThatUid) {
  if (!canSwitchUid()) {
    GTEST_SKIP() << "needs real root outside a user namespace, to call as uid 65534";
  }
  Daemon* echo = serviceHost({"sec.other"});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The registry is root's, which a caller of any uid trusts.
    if (!test::becomeUid(kNobody)) {
      ::_exit(2);
    }
    sp<ServiceManager> sm = defaultServiceManager();
    if (sm == nullptr) {
      ::_exit(3);
    }
    sp<IBinder> object = sm->lookup(String16("sec.other"));
    if (object == nullptr) {
      ::_exit(4);
    }
    Parcel request;
    EXPECT_EQ(request.writeInt32(0), kOk);
    Parcel reply;
    ::_exit(object->invoke(kCallCode, request, &reply) == kOk ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Daemons::waitForLogLine(*echo, callLine("sec.other", kNobody, child, kCallCode, 4)))
      << Daemons::log(*echo);
}

// ---- Handles reached by tag ---------------------------------------------------------------

std::vector<uint8_t> claim(uint32_t handle, uint64_t tag) {
  return messageBytes(wire::Kind::kClaim, handle,
                      words({static_cast<uint32_t>(tag), static_cast<uint32_t>(tag >> 32)}));
}

uint64_t loadTag(const std::vector<uint8_t>& payload) {
  uint64_t tag = 0;
  for (int i = 7; i >= 0; --i) {
    tag = (tag << 8) | payload[4 + static_cast<size_t>(i)];
  }
  return tag;
}

TEST_F(SecurityTest, ATagGrantsItsHandleOnlyOnTheConnectionItWasMadeFor) {
  serviceHost({"sec.first", "sec.second"});
  // One client's first lookup brings its connection to the host; its second brings only the
  // other handle's tag under that connection's key.
  RawPeer registry;
  ASSERT_TRUE(registry.sendBytes(registryRequest(wire::Kind::kLookup, nameItem(u"sec.first"))));
  std::optional<Message> first = registry.receive();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->code(), kOk);
  ASSERT_EQ(first->fds.size(), 1u);
  ASSERT_TRUE(registry.sendBytes(registryRequest(wire::Kind::kLookup, nameItem(u"sec.second"))));
  std::optional<Message> second = registry.receive();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->code(), kOk);
  ASSERT_TRUE(second->fds.empty());
  ASSERT_EQ(second->payload.size(), wire::kLookupFoundPayloadSize);
  const uint32_t handle = second->header.handle;
  const uint64_t tag = loadTag(second->payload);

  // Another client, with a connection of its own to the same host, shows that tag, then guesses:
  // the first wrong tag costs it the connection, so it gets no second guess and no answer.
  uint32_t otherHandle = 0;
  RawPeer other(lookupConnection(u"sec.first", &otherHandle));
  ASSERT_TRUE(other.connected());
  std::vector<uint8_t> tries = claim(handle, tag);
  for (uint64_t guess = 0; guess < 10000; ++guess) {
    tries = concat(tries, claim(handle, guess * 0x9E3779B97F4A7C15u));
  }
  tries = concat(tries, messageBytes(wire::Kind::kInvoke, handle, words({7}),
                                     HeaderFields().withCode(kCallCode)));
  static_cast<void>(other.sendBytes(tries));  // the host may close before it has read them all
  EXPECT_TRUE(other.closedByPeer());

  // On the connection it was made for, the same tag grants it.
  RawPeer own(std::move(first->fds[0]));
  ASSERT_TRUE(
      own.sendBytes(concat(claim(handle, tag), messageBytes(wire::Kind::kInvoke, handle, words({7}),
                                                            HeaderFields().withCode(kCallCode)))));
  std::optional<Message> served = own.receive();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->code(), kOk);
  EXPECT_EQ(served->payload, words({7}));
}

// ---- Names that try to be something else ------------------------------------------------

TEST_F(SecurityTest, NoNameMakesADaemonOpenAPathRunACommandOrWriteControls) {
  // Every path a name could make anything open or create lies in this directory, which must
  // stay empty.
  char pattern[] = "/tmp/vantle-security-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  struct Row {
    std::string name;
    bool valid;  // registrable as a name
  };
  const std::vector<Row> rows = {
      {"../../../../../.." + dir + "/opened", true},
      {dir + "/absolute", true},
      {"$(touch " + dir + "/dollar)", true},
      {"`touch " + dir + "/backtick`", true},
      {"; touch " + dir + "/semicolon", true},
      {"| touch " + dir + "/pipe", true},
      {"%s%s%s%n", true},
      {"\x1b[31mred", false},
      {"\x1b]0;title\x07", false},
      {"a\nlookup fake", false},
      {"a\rremove sec.victim", false},
  };
  Daemon* victim = serviceHost({"sec.victim"});
  const int registryFds = test::countOpenFds(registry_->pid);

  std::vector<std::string> valid;
  for (const Row& row : rows) {
    const std::u16string name(String16(row.name.c_str(), row.name.size()).view());
    RawPeer peer;
    EXPECT_EQ(addName(peer, name, 1), row.valid ? kOk : kBadValue) << row.name;
    ASSERT_TRUE(peer.sendBytes(registryRequest(wire::Kind::kLookup, nameItem(name))));
    std::optional<Message> reply = peer.receive();
    ASSERT_TRUE(reply.has_value());
    // A raw peer that added a name has no object behind it; only the lookup's answer counts.
    EXPECT_EQ(reply->code(), row.valid ? kOk : kNameNotFound) << row.name;
    if (row.valid) {
      valid.push_back(row.name);
    }
  }
  // A real host with the same names (they are free again), called through the library so that
  // every name passes the host's log as well.
  Daemon* odd = serviceHost(valid);
  sp<ServiceManager> sm = defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  for (const std::string& name : valid) {
    sp<IBinder> object = sm->lookup(String16(name.c_str(), name.size()));
    ASSERT_NE(object, nullptr) << name;
    Parcel reply;
    EXPECT_EQ(object->invoke(kCallCode, Parcel(), &reply), kOk) << name;
    EXPECT_TRUE(Daemons::waitForLogLine(*odd, callLine(name, ::getuid(), ::getpid(), kCallCode, 0)))
        << name;
  }
  // An invalid name on the host's command line is refused, its error line escaped.
  const test::ProgramResult refused =
      test::runProgram(test::programPath("service-host"), {"a\nlookup fake"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err, "service-host: cannot register \"a\\x0alookup fake\": invalid name\n");
  sm.clear();

  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a name made something appear in " << dir;
  std::filesystem::remove_all(dir);
  // Nothing left open by the registry: not a file, not a connection.
  EXPECT_TRUE(waitUntil([&] {
    return test::countOpenFds(registry_->pid) == registryFds + 1;  // the odd host's connection
  })) << openFdList(registry_->pid);
  EXPECT_EQ(openFdList(registry_->pid).find(dir), std::string::npos);

  // Every line of the registry's log but its first, the start line, is one request, and none
  // holds a control character.
  const std::string log = Daemons::log(*registry_);
  ASSERT_TRUE(log.starts_with("registryd: started: ")) << log;
  for (const std::string& line : lines(log.substr(log.find('\n') + 1))) {
    const bool request = line == "list" || line.rfind("lookup ", 0) == 0 ||
                         line.rfind("add ", 0) == 0 || line.rfind("remove ", 0) == 0;
    EXPECT_TRUE(request) << "not a request line: " << line;
    EXPECT_EQ(line.find_first_of("\x1b\x07\r"), std::string::npos) << line;
  }
  for (const char* injected : {"lookup fake", "remove sec.victim"}) {
    for (const std::string& line : lines(log)) {
      EXPECT_NE(line, injected);
    }
  }
  // The refused adds came from this process.
  const std::string refusedBy = " uid=" + std::to_string(::getuid()) +
                                " pid=" + std::to_string(::getpid()) + " refused: invalid name";
  EXPECT_TRUE(Daemons::waitForLogLine(*registry_, "add \\x1b[31mred" + refusedBy));
  EXPECT_TRUE(Daemons::waitForLogLine(*registry_, "add \\x1b]0;title\\x07" + refusedBy));
  EXPECT_TRUE(Daemons::waitForLogLine(*registry_, "add \"a\\x0alookup fake\"" + refusedBy));
  EXPECT_TRUE(Daemons::waitForLogLineStart(*registry_, "lookup \"a\\x0dremove sec.victim\" uid="));
  // The victim's name is where it was.
  EXPECT_NE(defaultServiceManager()->lookup(String16("sec.victim")), nullptr);
  EXPECT_TRUE(victim->running());
  const std::string hostLog = Daemons::log(*odd);
  EXPECT_EQ(hostLog.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vantle::hostile
