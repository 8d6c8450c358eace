// Names that read as one another: which skeletons ICU's confusables data makes equal, and the
// policy's whole names that a lookalike of another uid's may not take.
#include "lookalike_names.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::registry {
namespace {

TEST(LookalikeNamesTest, NamesThatReadAlikeShareASkeletonAndOthersDoNot) {
  const struct {
    const char* what;
    std::u16string a;
    std::u16string b;
    bool alike;
  } rows[] = {
      {"Cyrillic o for Latin o", u"demo.power", u"demo.p\u043Ewer", true},
      {"Cyrillic a, e and o together", u"demo.a.e.o", u"demo.\u0430.\u0435.\u043E", true},
      {"Greek capital omicron for O", u"demo.IPOWER", u"demo.IP\u039FWER", true},
      {"rn for m", u"demo.modem", u"demo.rnodem", true},
      {"digit one for l", u"demo.lamp", u"demo.1amp", true},
      {"a fullwidth letter", u"demo.power", u"demo.\uFF50ower", true},
      {"a letter with a combining mark, precomposed or not", u"caf\u00E9", u"cafe\u0301", true},
      {"different letters", u"demo.power", u"demo.tower", false},
      {"an extra letter", u"demo.power", u"demo.pow\u043Eer", false},
      {"a plain space against none", u"a b", u"ab", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(lookalikeSkeleton(row.a) == lookalikeSkeleton(row.b), row.alike) << row.what;
    EXPECT_EQ(skeletonDigest(lookalikeSkeleton(row.a)) == skeletonDigest(lookalikeSkeleton(row.b)),
              row.alike)
        << row.what;
  }
  // Long names and names past U+FFFF have skeletons too.
  EXPECT_FALSE(lookalikeSkeleton(std::u16string(255, u'm')).empty());
  EXPECT_FALSE(lookalikeSkeleton(u"\U0001F600").empty());
}

TEST(LookalikeNamesTest, AWholeNameOfThePolicyGuardsItsGranteesOnly) {
  RegistryPolicy policy;
  std::string error;
  const auto users = [](const std::string& user) -> std::optional<uint32_t> {
    return user == "alice" ? std::optional<uint32_t>(1000) : std::nullopt;
  };
  ASSERT_TRUE(RegistryPolicy::parse(
      "p", "own demo.* alice\nown demo.power 0\nown demo.echo alice 0\n", users, &policy, &error))
      << error;
  LookalikeGrants grants;
  grants.reset(policy);
  EXPECT_EQ(grants.size(), 2u);
  const auto clashes = [&](uint32_t uid, const std::u16string& name, LookalikeOf* clash) {
    return grants.clash(uid, name, lookalikeSkeleton(name), clash);
  };
  LookalikeOf clash;
  ASSERT_TRUE(clashes(1000, u"demo.p\u043Ewer", &clash));
  EXPECT_EQ(clash.name, u"demo.power");
  EXPECT_EQ(clash.uids, std::vector<uint32_t>{0});
  EXPECT_TRUE(clash.granted);
  EXPECT_EQ(lookalikeText(clash), "demo.power, which the policy grants to uid 0");
  // Root's own variant, the name itself, and a name like no whole name pass.
  EXPECT_FALSE(clashes(0, u"demo.p\u043Ewer", &clash));
  EXPECT_FALSE(clashes(1000, u"demo.power", &clash));
  EXPECT_FALSE(clashes(1000, u"demo.tower", &clash));
  // A name granted to alice and to root is guarded from each: the other may hold it.
  EXPECT_TRUE(clashes(1000, u"demo.ech\u043E", &clash));
  EXPECT_TRUE(clashes(0, u"demo.ech\u043E", &clash));
  EXPECT_EQ(lookalikeText(clash), "demo.echo, which the policy grants to uid 0 1000");
  // New rules replace the old.
  ASSERT_TRUE(RegistryPolicy::parse("p", "own demo.* alice\n", users, &policy, &error));
  grants.reset(policy);
  EXPECT_FALSE(clashes(1000, u"demo.p\u043Ewer", &clash));
  EXPECT_EQ(lookalikeText(LookalikeOf{u"a b", {7}, false}), "\"a b\" registered by uid 7");
}

}  // namespace
}  // namespace vantle::registry
