// The views of registryctl's commands over the registry's owners, events, rules and budgets
// (owner_view, event_view, rule_view, usage_view): plain values in, the documented columns,
// lines and JSON keys out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "event_view.h"
#include "owner_view.h"
#include "rule_view.h"
#include "usage_view.h"

namespace vantle::ctl {
namespace {

// The count is 2027-01-03T14:35:31Z: 1798761600 is the start of 2027, and the 225331 seconds left
// over are 2 days, 14 h, 35 min and 31 s. A fixed time, unlike the clock's now, lets the expected
// strings below be literals; changing it means changing each of them.
const WallClock::time_point kSince = WallClock::time_point{} + std::chrono::seconds(1798986931);

// Builds one owner from two groups: what identifies the registration (name, uid, pid, time, host)
// and what describes the process (process, user, unit). The last three are all plain strings, so
// swapping two of them at a call still compiles and shows up only as text in the wrong column.
OwnerRow row(std::u16string name, uid_t uid, pid_t pid, std::string process, std::string user,
             std::string unit, uint64_t host) {
  return {{std::move(name), uid, pid, kSince, host},
          {std::move(process), std::move(user), std::move(unit)}};
}

TEST(CtlViewsTest, ListHasItsColumnsInBothFormsAndEveryKey) {
  // The second row holds the awkward values: a name outside ASCII, an escape character in the
  // process name, and "-" for the unit.
  const std::vector<OwnerRow> rows = {
      row(u"demo.power", 1001, 42, "service-host", "alice", "service-host@power.service", 7),
      row(u"caf\u00e9", 0, 9, "evil\x1b[2J", "root", "-", 8)};
  // Padding counts characters, not bytes: "café" takes 4 places and 8 spaces to line up with the
  // 10 of "demo.power" plus the gap of 2, though its é is two bytes in UTF-8. The escape byte
  // comes out as the four visible characters \x1b, so a process name cannot drive the terminal,
  // and the column is measured on that longer form.
  EXPECT_EQ(renderTable(listTable(rows), TextForm::kTerminal),
            "NAME        PID  PROCESS       USER   UNIT                        SINCE\n"
            "demo.power  42   service-host  alice  service-host@power.service  "
            "2027-01-03T14:35:31Z\n"
            "caf\u00e9        9    evil\\x1b[2J   root   -                           "
            "2027-01-03T14:35:31Z\n");
  // Piped output drops the heading and the padding and puts one tab between fields, but still
  // escapes the control byte.
  EXPECT_EQ(renderTable(listTable(rows), TextForm::kPiped),
            "demo.power\t42\tservice-host\talice\tservice-host@power.service\t"
            "2027-01-03T14:35:31Z\n"
            "caf\u00e9\t9\tevil\\x1b[2J\troot\t-\t2027-01-03T14:35:31Z\n");
  EXPECT_EQ(jsonLine(listJson(rows)),
            "[{\"name\":\"demo.power\",\"uid\":1001,\"user\":\"alice\",\"pid\":42,"
            "\"process\":\"service-host\",\"unit\":\"service-host@power.service\","
            "\"since\":\"2027-01-03T14:35:31Z\",\"host\":7},"
            "{\"name\":\"caf\u00e9\",\"uid\":0,\"user\":\"root\",\"pid\":9,"
            "\"process\":\"evil\\u001b[2J\",\"unit\":\"-\","
            "\"since\":\"2027-01-03T14:35:31Z\",\"host\":8}]\n");
  // No owners still gives a complete JSON document, an empty array, rather than no output.
  EXPECT_EQ(jsonLine(listJson({})), "[]\n");
}

TEST(CtlViewsTest, StatusNamesTheRuleAndTheHostsOtherNames) {
  NameStatus status{row(u"demo.power", 1001, 42, "service-host", "alice", "-", 7),
                    "/etc/vantle/registry.policy:3",
                    {u"demo.power", u"demo.light"}};
  EXPECT_EQ(statusText(status),
            "name: demo.power\nuid: 1001\nuser: alice\npid: 42\nprocess: service-host\n"
            "unit: -\nsince: 2027-01-03T14:35:31Z\nhost: 7\n"
            "rule: /etc/vantle/registry.policy:3\nnames: demo.power demo.light\n");
  Json json = statusJson(status);
  EXPECT_EQ(json["rule"], "/etc/vantle/registry.policy:3");
  EXPECT_EQ(json["host_names"], Json::array({"demo.power", "demo.light"}));
  EXPECT_EQ(json["pid"], 42);
  // Without a rule or names, the text keeps both lines and shows "-", so a reader by line finds
  // the same keys.
  status.rule.clear();
  status.hostNames.clear();
  // The newline at the front of the search string makes "rule:" match at the start of a line.
  EXPECT_NE(statusText(status).find("\nrule: -\nnames: -\n"), std::string::npos);
  // JSON tells a missing rule by null, not by the text's "-" or an empty string.
  EXPECT_TRUE(statusJson(status)["rule"].is_null());
}

TEST(CtlViewsTest, EachEventIsOneLineAndOneJsonObject) {
  // Seven milliseconds check that the fraction is padded to three digits, .007; the list and
  // status views stop at whole seconds.
  const WallClock::time_point at = kSince + std::chrono::milliseconds(7);
  // The last two values of each event are its rule and its count. A refusal shows its rule even
  // when empty, as "-" in text and null in JSON, while the other kinds leave the key out. A lost
  // event shows its count alone, without name, uid or pid.
  const struct {
    WatchEvent event;
    std::string line;
    std::string json;
  } cases[] = {
      {{at, EventKind::kRegistered, u"demo", 1001, 42, "", 0},
       "2027-01-03T14:35:31.007Z registered demo uid=1001 pid=42\n",
       "{\"time\":\"2027-01-03T14:35:31.007Z\",\"event\":\"registered\",\"name\":\"demo\","
       "\"uid\":1001,\"pid\":42}\n"},
      {{at, EventKind::kRemoved, u"demo", 1001, 42, "", 0},
       "2027-01-03T14:35:31.007Z removed demo uid=1001 pid=42\n",
       "{\"time\":\"2027-01-03T14:35:31.007Z\",\"event\":\"removed\",\"name\":\"demo\","
       "\"uid\":1001,\"pid\":42}\n"},
      {{at, EventKind::kDropped, u"d", 5, 6, "", 0},
       "2027-01-03T14:35:31.007Z dropped d uid=5 pid=6\n",
       "{\"time\":\"2027-01-03T14:35:31.007Z\",\"event\":\"dropped\",\"name\":\"d\",\"uid\":5,"
       "\"pid\":6}\n"},
      {{at, EventKind::kRefused, u"r", 5, 6, "/p:2", 0},
       "2027-01-03T14:35:31.007Z refused r uid=5 pid=6 rule=/p:2\n",
       "{\"time\":\"2027-01-03T14:35:31.007Z\",\"event\":\"refused\",\"name\":\"r\",\"uid\":5,"
       "\"pid\":6,\"rule\":\"/p:2\"}\n"},
      {{at, EventKind::kRefused, u"r", 5, 6, "", 0},
       "2027-01-03T14:35:31.007Z refused r uid=5 pid=6 rule=-\n",
       "{\"time\":\"2027-01-03T14:35:31.007Z\",\"event\":\"refused\",\"name\":\"r\",\"uid\":5,"
       "\"pid\":6,\"rule\":null}\n"},
      {{at, EventKind::kHostLost, u"h", 0, 1, "", 0},
       "2027-01-03T14:35:31.007Z host-lost h uid=0 pid=1\n",
       "{\"time\":\"2027-01-03T14:35:31.007Z\",\"event\":\"host-lost\",\"name\":\"h\",\"uid\":0,"
       "\"pid\":1}\n"},
      {{at, EventKind::kLost, u"", 0, 0, "", 12},
       "2027-01-03T14:35:31.007Z lost count=12\n",
       "{\"time\":\"2027-01-03T14:35:31.007Z\",\"event\":\"lost\",\"count\":12}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventLine(c.event), c.line);
    EXPECT_EQ(jsonLine(eventJson(c.event)), c.json);
  }
}

TEST(CtlViewsTest, RulesShowTheirSourceAndEachLine) {
  // The first rule pairs uid 1002 with the user text "1002": in JSON it stays a number under
  // "uids" and a string under "users", and the text views print the users.
  RulesReport report{RulesSource::kLastGood,
                     "/etc/vantle/registry.policy",
                     kSince,
                     {{"/etc/vantle/registry.policy:1", u"demo.*", {1001, 1002}, {"alice", "1002"}},
                      {"/etc/vantle/registry.policy:4", u"demo.power", {0}, {"root"}}}};
  EXPECT_EQ(rulesText(report, TextForm::kTerminal),
            "rules from /etc/vantle/registry.policy (last-good, read 2027-01-03T14:35:31Z):\n"
            "RULE                           PATTERN     USERS\n"
            "/etc/vantle/registry.policy:1  demo.*      alice 1002\n"
            "/etc/vantle/registry.policy:4  demo.power  root\n");
  // Piped, both the sentence about the source and the column headings go, leaving one line per
  // rule.
  EXPECT_EQ(rulesText(report, TextForm::kPiped),
            "/etc/vantle/registry.policy:1\tdemo.*\talice 1002\n"
            "/etc/vantle/registry.policy:4\tdemo.power\troot\n");
  EXPECT_EQ(jsonLine(rulesJson(report)),
            "{\"source\":\"last-good\",\"file\":\"/etc/vantle/registry.policy\","
            "\"read\":\"2027-01-03T14:35:31Z\",\"rules\":["
            "{\"rule\":\"/etc/vantle/registry.policy:1\",\"pattern\":\"demo.*\","
            "\"uids\":[1001,1002],\"users\":[\"alice\",\"1002\"]},"
            "{\"rule\":\"/etc/vantle/registry.policy:4\",\"pattern\":\"demo.power\","
            "\"uids\":[0],\"users\":[\"root\"]}]}\n");
  // A report left at its defaults means no policy: the terminal still prints the headings, as wide
  // as their own words, and JSON gives null for the file and the read time instead of the epoch.
  const RulesReport none;
  EXPECT_EQ(rulesText(none, TextForm::kTerminal),
            "no policy: only uid 0 and the registry's uid own names\nRULE  PATTERN  USERS\n");
  EXPECT_EQ(jsonLine(rulesJson(none)),
            "{\"source\":\"none\",\"file\":null,\"read\":null,\"rules\":[]}\n");
}

TEST(CtlViewsTest, AnExplanationSaysWhichRuleDecides) {
  // The reason "rule" covers a grant and a refusal alike, so "allowed" has to be read with it. A
  // refusal with an empty rule becomes "no-rule", and uid 0 is "privileged" with no rule named.
  const struct {
    Explanation explanation;
    std::string text;
    bool allowed;
    std::string reason;
  } cases[] = {
      {{"alice", 1001, u"demo.x", Verdict::kGranted, "/p:1"},
       "alice (uid 1001) may own demo.x: rule /p:1\n",
       true,
       "rule"},
      {{"0", 0, u"demo.x", Verdict::kPrivileged, ""},
       "0 (uid 0) may own demo.x: uid 0 needs no rule\n",
       true,
       "privileged"},
      {{"bob", 1002, u"demo.power", Verdict::kRefused, "/p:4"},
       "bob (uid 1002) may not own demo.power: rule /p:4 grants it to others\n",
       false,
       "rule"},
      {{"bob", 1002, u"other", Verdict::kRefused, ""},
       "bob (uid 1002) may not own other: no rule grants it\n",
       false,
       "no-rule"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explanationText(c.explanation), c.text);
    const Json json = explanationJson(c.explanation);
    EXPECT_EQ(json["allowed"], c.allowed) << c.text;
    EXPECT_EQ(json["reason"], c.reason) << c.text;
    // The rule is null exactly when the explanation names none, here the privileged case and the
    // last refusal.
    EXPECT_EQ(json["rule"].is_null(), c.explanation.rule.empty()) << c.text;
    EXPECT_EQ(json["uid"], c.explanation.uid);
    EXPECT_EQ(json["user"], c.explanation.user);
  }
}

TEST(CtlViewsTest, UsageShowsEachBudgetAgainstItsCap) {
  UsageReport report;
  // Each pair is used, then cap, in the order connections, names, unread, half-sent. Root's unread
  // pair has a cap of 0 and is printed as 0/0 like any other.
  report.uids = {{0, "root", {{3, 4096}, {10, 16384}, {0, 0}, {0, 16777216}}},
                 {1001, "alice", {{1, 256}, {2, 1000}, {5, 64}, {12, 1048576}}}};
  // These totals are not the sums of the rows above (names are 2 here, but 10 and 2 there), so the
  // view must print them as given.
  report.all = {{1, 4096}, {2, 16384}, {5, 1024}, {12, 16777216}};
  EXPECT_EQ(renderTable(usageTable(report), TextForm::kTerminal),
            "UID   USER   CONNECTIONS  NAMES     UNREAD  HALF-SENT\n"
            "0     root   3/4096       10/16384  0/0     0/16777216\n"
            "1001  alice  1/256        2/1000    5/64    12/1048576\n"
            "*     all    1/4096       2/16384   5/1024  12/16777216\n");
  // In JSON the totals stand under their own key, "all", beside the "uids" array, where the table
  // makes them a last row marked "*".
  const Json json = usageJson(report);
  EXPECT_EQ(jsonLine(json["uids"][1]),
            "{\"uid\":1001,\"user\":\"alice\",\"connections\":{\"used\":1,\"cap\":256},"
            "\"names\":{\"used\":2,\"cap\":1000},\"unread\":{\"used\":5,\"cap\":64},"
            "\"half_sent\":{\"used\":12,\"cap\":1048576}}\n");
  EXPECT_EQ(json["all"]["unread"]["cap"], 1024);
}

}  // namespace
}  // namespace vantle::ctl
