// Names that read like another end to end: beside `power`, served by root, a host asks for
// `power` with something that shows as nothing or as a plain space (a joiner, a Hangul filler, a
// variation selector, a braille blank, a space other than U+0020, some of them above U+FFFF and
// so sent as surrogate pairs), and the registry refuses every one, while ordinary names past
// ASCII are served and listed. A blank in a refused name's log line puts the name in quotes.
#include <gtest/gtest.h>

#include <string>

#include "paths.h"
#include "registry_fixture.h"
#include "run_program.h"

namespace vantle {
namespace {

using test::Daemon;
using test::Daemons;

struct LookalikeRow {
  const char* what;
  std::string name;    // as the host is given it, UTF-8
  std::string logged;  // as service-host's refusal writes it
};

const LookalikeRow kLookalikes[] = {
    {"U+034F combining grapheme joiner", "power\xCD\x8F", "power\\u034f"},
    {"U+115F Hangul choseong filler", "power\xE1\x85\x9F", "power\\u115f"},
    {"U+3164 Hangul filler", "power\xE3\x85\xA4", "power\\u3164"},
    {"U+FFA0 halfwidth Hangul filler", "power\xEF\xBE\xA0", "power\\uffa0"},
    {"U+180B Mongolian variation selector", "power\xE1\xA0\x8B", "power\\u180b"},
    {"U+FE0F variation selector 16", "power\xEF\xB8\x8F", "power\\ufe0f"},
    {"U+200B zero-width space inside", "po\xE2\x80\x8Bwer", "po\\u200bwer"},
    {"U+202E right-to-left override", "\xE2\x80\xAErewop", "\\u202erewop"},
    {"U+2028 line separator", "power\xE2\x80\xA8", "power\\u2028"},
    {"U+E0100 variation selector 17, a pair", "power\xF3\xA0\x84\x80", "power\\U000e0100"},
    {"U+1D173 musical beam, a pair", "power\xF0\x9D\x85\xB3", "power\\U0001d173"},
    {"U+2800 braille pattern blank", "power\xE2\xA0\x80", "\"power\xE2\xA0\x80\""},
    {"U+00A0 no-break space", "power\xC2\xA0", "\"power\xC2\xA0\""},
    {"U+3000 ideographic space", "power\xE3\x80\x80", "\"power\xE3\x80\x80\""},
};

class LookalikeNameTest : public test::RegistryFixture {};

TEST_F(LookalikeNameTest, NamesThatReadLikeAnotherAreRefusedAndOrdinaryOnesServed) {
  serviceHost({"power"});
  for (const LookalikeRow& row : kLookalikes) {
    Daemon* host = daemons_.startServiceHost({row.name});
    EXPECT_EQ(host->launchStatus, 1) << row.what;
    EXPECT_EQ(Daemons::log(*host),
              "service-host: cannot register " + row.logged + ": invalid name\n")
        << row.what;
    EXPECT_FALSE(host->running()) << row.what;
  }
  // Ordinary names: a space, letters past ASCII, Hangul syllables, an emoji as a pair.
  for (const char* name : {"a b", "caf\xC3\xA9", "\xED\x95\x9C\xEA\xB5\xAD", "\xF0\x9F\x98\x80"}) {
    serviceHost({name});
  }
  const test::ProgramResult listed = test::runProgram(test::programPath("vantle"), {"list"});
  EXPECT_EQ(listed.exitStatus, 0);
  EXPECT_EQ(listed.out,
            "Found 5 services:\n"
            "0\ta b: [demo.IEcho]\n"
            "1\tcaf\xC3\xA9: [demo.IEcho]\n"
            "2\tpower: [demo.IEcho]\n"
            "3\t\xED\x95\x9C\xEA\xB5\xAD: [demo.IEcho]\n"
            "4\t\xF0\x9F\x98\x80: [demo.IEcho]\n");
}

}  // namespace
}  // namespace vantle
