// Counted references: an object lives exactly as long as some sp<> holds it, through copies,
// moves, resets, upcasts and null.
#include "vantle/ref_counted.h"

#include <gtest/gtest.h>

#include <utility>

namespace vantle {
namespace {

// Counts its own deletions in a counter the test owns.
class Tracked : public RefCounted {
 public:
  explicit Tracked(int* deletions) : deletions_(deletions) {}
  ~Tracked() override { ++*deletions_; }

 private:
  int* deletions_;
};

class Derived : public Tracked {
 public:
  using Tracked::Tracked;
};

TEST(RefCounted, MakeTakesTheFirstReference) {
  int deletions = 0;
  {
    sp<Tracked> a = sp<Tracked>::make(&deletions);
    EXPECT_EQ(a->strongCount(), 1);
  }
  EXPECT_EQ(deletions, 1);
}

TEST(RefCounted, DeletedWhenTheLastCopyGoes) {
  int deletions = 0;
  sp<Tracked> a = sp<Tracked>::make(&deletions);
  {
    sp<Tracked> b = a;  // NOLINT(performance-unnecessary-copy-initialization)
    sp<Tracked> c;
    c = b;
    EXPECT_EQ(a->strongCount(), 3);
    EXPECT_TRUE(b == a);
  }
  EXPECT_EQ(a->strongCount(), 1);
  EXPECT_EQ(deletions, 0);
  a.clear();
  EXPECT_EQ(deletions, 1);
  EXPECT_TRUE(a == nullptr);
  a.clear();  // on null: nothing
  EXPECT_EQ(deletions, 1);
}

TEST(RefCounted, MovesDoNotCount) {
  int deletions = 0;
  sp<Tracked> a = sp<Tracked>::make(&deletions);
  Tracked* object = a.get();
  sp<Tracked> b = std::move(a);
  EXPECT_TRUE(a == nullptr);  // NOLINT(bugprone-use-after-move): moved-from is null
  EXPECT_EQ(b.get(), object);
  EXPECT_EQ(object->strongCount(), 1);
  sp<Tracked> c;
  c = std::move(b);
  EXPECT_EQ(object->strongCount(), 1);
  EXPECT_EQ(deletions, 0);
  c = nullptr;
  EXPECT_EQ(deletions, 1);
}

TEST(RefCounted, AssignmentDropsTheOldObject) {
  int firstDeletions = 0;
  int secondDeletions = 0;
  sp<Tracked> a = sp<Tracked>::make(&firstDeletions);
  sp<Tracked> b = sp<Tracked>::make(&secondDeletions);
  a = b;
  EXPECT_EQ(firstDeletions, 1);
  EXPECT_EQ(secondDeletions, 0);
  EXPECT_EQ(b->strongCount(), 2);
  a = a;  // NOLINT(misc-redundant-expression): self-assignment keeps the object
  EXPECT_EQ(b->strongCount(), 2);
  b.clear();
  a.clear();
  EXPECT_EQ(secondDeletions, 1);
}

TEST(RefCounted, UpcastsShareTheCount) {
  int deletions = 0;
  sp<Derived> derived = sp<Derived>::make(&deletions);
  sp<Tracked> copy = derived;
  EXPECT_EQ(copy->strongCount(), 2);
  sp<Tracked> moved = std::move(derived);
  EXPECT_TRUE(derived == nullptr);  // NOLINT(bugprone-use-after-move): moved-from is null
  EXPECT_EQ(copy->strongCount(), 2);
  copy.clear();
  EXPECT_EQ(deletions, 0);
  moved.clear();
  EXPECT_EQ(deletions, 1);
}

TEST(RefCounted, RawPointerAndRelease) {
  int deletions = 0;
  sp<Tracked> a(new Tracked(&deletions));
  EXPECT_EQ(a->strongCount(), 1);
  Tracked* raw = a.release();
  EXPECT_TRUE(a == nullptr);
  EXPECT_EQ(raw->strongCount(), 1);  // the reference now belongs to raw's holder
  EXPECT_EQ(deletions, 0);
  raw->decStrong();
  EXPECT_EQ(deletions, 1);
}

TEST(RefCounted, NullReferences) {
  sp<Tracked> a;
  sp<Tracked> b = nullptr;
  EXPECT_FALSE(a);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.get(), nullptr);
  sp<Tracked> c = a;  // NOLINT(performance-unnecessary-copy-initialization): a null copy
  EXPECT_TRUE(c == nullptr);
}

}  // namespace
}  // namespace vantle
