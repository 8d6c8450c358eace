// The call-argument encoder against a real Parcel: rows of argument words, each with the request
// bytes it must give (built with the Parcel's own writes), the message on standard error, the
// status, showUsage and where the word position ends.
#include "call_arguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "run_state.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/string16.h"

namespace vantle {
namespace {

// Collects what is written on file descriptor 2 while it lives. aerr is unbuffered, so every
// message has reached the descriptor by the time the encoder returns.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    dup2(fileno(file_), STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    restore();
    static_cast<void>(std::fclose(file_));
  }

  std::string take() {
    restore();
    std::string text;
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
      text += static_cast<char>(c);
    }
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) {
      return;
    }
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_;
};

// The bytes of a parcel, for comparison.
std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return {parcel.data(), parcel.data() + parcel.dataSize()};
}

// The command line "vantle call echo 1 WORDS...", with writable copies of the words, since the
// encoder splits key words in place.
struct CommandLine {
  explicit CommandLine(const std::vector<std::string>& words) {
    storage = {"vantle", "call", "echo", "1"};
    storage.insert(storage.end(), words.begin(), words.end());
    for (std::string& word : storage) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(argv.size() - 1); }

  static constexpr int kFirstArgument = 4;
  std::vector<std::string> storage;
  std::vector<char*> argv;
};

// Runs the encoder on the words behind an interface token, as the call command does.
struct Encoded {
  std::vector<uint8_t> request;
  std::string errors;
  RunState state;
  int endPosition = 0;  // counted from the first argument word
};

Encoded encode(const std::vector<std::string>& words) {
  CommandLine line(words);
  Parcel request;
  EXPECT_EQ(request.writeInterfaceToken(String16("demo.IEcho")), kOk);
  Encoded result;
  optind = CommandLine::kFirstArgument;
  StderrCapture capture;
  writeCallArguments(line.argc(), line.argv.data(), request, result.state);
  result.errors = capture.take();
  result.request = bytesOf(request);
  result.endPosition = optind - CommandLine::kFirstArgument;
  return result;
}

// Expected requests are built with the Parcel's writes, behind the same token.
using Items = std::function<void(Parcel&)>;

std::vector<uint8_t> expectedRequest(const Items& items) {
  Parcel expected;
  EXPECT_EQ(expected.writeInterfaceToken(String16("demo.IEcho")), kOk);
  items(expected);
  return bytesOf(expected);
}

void str(Parcel& p, const char* text) { EXPECT_EQ(p.writeString16(String16(text)), kOk); }
void absent(Parcel& p) { EXPECT_EQ(p.writeInt32(-1), kOk); }
void nullObject(Parcel& p) { EXPECT_EQ(p.writeStrongBinder(sp<IBinder>()), kOk); }
void textOrAbsent(Parcel& p, const char* text) {
  if (text != nullptr) {
    str(p, text);
  } else {
    absent(p);
  }
}
// An intent record whose fields are given as texts (null for absent) and the flags.
void intent(Parcel& p, const char* action, const char* data, const char* type, int32_t flags,
            const char* component) {
  textOrAbsent(p, action);
  textOrAbsent(p, data);
  textOrAbsent(p, type);
  EXPECT_EQ(p.writeInt32(flags), kOk);
  textOrAbsent(p, component);
  EXPECT_EQ(p.writeInt32(0), kOk);
  EXPECT_EQ(p.writeInt32(-1), kOk);
}
void emptyIntent(Parcel& p) { intent(p, nullptr, nullptr, nullptr, 0, nullptr); }

struct EncoderCase {
  const char* name;
  std::vector<std::string> words;
  Items items;
  std::string errors;  // empty: no error expected, the status stays 0 and showUsage clear
  int endPosition;
};

const EncoderCase kEncoderCases[] = {
    {"no words", {}, [](Parcel&) {}, "", 0},
    // i32: its word is read as a number, whatever it holds.
    {"i32 negative", {"i32", "-7"}, [](Parcel& p) { EXPECT_EQ(p.writeInt32(-7), kOk); }, "", 2},
    {"i32 digits then letters",
     {"i32", "12abc"},
     [](Parcel& p) { EXPECT_EQ(p.writeInt32(12), kOk); },
     "",
     2},
    {"i32 letters", {"i32", "abc"}, [](Parcel& p) { EXPECT_EQ(p.writeInt32(0), kOk); }, "", 2},
    {"i32 hex", {"i32", "0x10"}, [](Parcel& p) { EXPECT_EQ(p.writeInt32(0), kOk); }, "", 2},
    {"i32 empty word", {"i32", ""}, [](Parcel& p) { EXPECT_EQ(p.writeInt32(0), kOk); }, "", 2},
    {"i32 past 32 bits",
     {"i32", "4294967295"},
     [](Parcel& p) { EXPECT_EQ(p.writeInt32(-1), kOk); },
     "",
     2},
    {"i32 takes a keyword as its number",
     {"i32", "s16", "s16", "x"},
     [](Parcel& p) {
       EXPECT_EQ(p.writeInt32(0), kOk);
       str(p, "x");
     },
     "",
     4},
    // s16: its word is the string, whatever it holds.
    {"s16 takes a keyword as its string", {"s16", "i32"}, [](Parcel& p) { str(p, "i32"); }, "", 2},
    {"s16 empty word is an empty string", {"s16", ""}, [](Parcel& p) { str(p, ""); }, "", 2},
    {"s16 option-like word", {"s16", "-h"}, [](Parcel& p) { str(p, "-h"); }, "", 2},
    {"s16 utf-8",
     {"s16", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
     [](Parcel& p) { str(p, "h\xC3\xA9llo \xF0\x9F\x98\x80"); },
     "",
     2},
    {"s16 keeps equals signs", {"s16", "a=b"}, [](Parcel& p) { str(p, "a=b"); }, "", 2},
    {"null null",
     {"null", "null"},
     [](Parcel& p) {
       nullObject(p);
       nullObject(p);
     },
     "",
     2},
    {"mixed in order",
     {"i32", "1", "null", "s16", "two", "i32", "-3"},
     [](Parcel& p) {
       EXPECT_EQ(p.writeInt32(1), kOk);
       nullObject(p);
       str(p, "two");
       EXPECT_EQ(p.writeInt32(-3), kOk);
     },
     "",
     7},
    // Words that are no keyword stop the encoder where they stand.
    {"capitalised keyword", {"I32", "5"}, [](Parcel&) {}, "vantle: unknown option I32\n", 0},
    {"number where a keyword is due",
     {"i32", "1", "5"},
     [](Parcel& p) { EXPECT_EQ(p.writeInt32(1), kOk); },
     "vantle: unknown option 5\n",
     2},
    {"empty word where a keyword is due",
     {"null", "", "i32", "1"},
     [](Parcel& p) { nullObject(p); },
     "vantle: unknown option \n",
     1},
    {"misspelt keyword", {"nul"}, [](Parcel&) {}, "vantle: unknown option nul\n", 0},
    {"keyword with a space", {"i32 ", "1"}, [](Parcel&) {}, "vantle: unknown option i32 \n", 0},
    {"i32 last", {"i32"}, [](Parcel&) {}, "vantle: no integer supplied for 'i32'\n", 1},
    {"s16 last after an integer",
     {"i32", "1", "s16"},
     [](Parcel& p) { EXPECT_EQ(p.writeInt32(1), kOk); },
     "vantle: no string supplied for 's16'\n",
     3},
    {"s16 string then i32 last",
     {"s16", "x", "i32"},
     [](Parcel& p) { str(p, "x"); },
     "vantle: no integer supplied for 'i32'\n",
     3},
    // intent: seven items in a fixed order.
    {"intent alone", {"intent"}, emptyIntent, "", 1},
    {"intent fields in any order",
     {"intent", "component=C", "launchFlags=3", "action=A"},
     [](Parcel& p) { intent(p, "A", nullptr, nullptr, 3, "C"); },
     "",
     4},
    {"intent every field",
     {"intent", "type=T", "data=D", "action=A", "component=C", "launchFlags=-9"},
     [](Parcel& p) { intent(p, "A", "D", "T", -9, "C"); },
     "",
     6},
    {"intent key without value clears", {"intent", "action=A", "action"}, emptyIntent, "", 3},
    {"intent key with empty value is absent", {"intent", "action="}, emptyIntent, "", 2},
    {"intent value ends at the next equals sign",
     {"intent", "data=x=y"},
     [](Parcel& p) { intent(p, nullptr, "x", nullptr, 0, nullptr); },
     "",
     2},
    {"intent leading and doubled equals signs",
     {"intent", "=action==A"},
     [](Parcel& p) { intent(p, "A", nullptr, nullptr, 0, nullptr); },
     "",
     2},
    {"intent value keeps commas and spaces",
     {"intent", "action=a, b"},
     [](Parcel& p) { intent(p, "a, b", nullptr, nullptr, 0, nullptr); },
     "",
     2},
    {"intent keys are case-sensitive", {"intent", "launchflags=3", "Action=A"}, emptyIntent, "", 3},
    {"intent unknown key ignored",
     {"intent", "extra=1", "type=t"},
     [](Parcel& p) { intent(p, nullptr, nullptr, "t", 0, nullptr); },
     "",
     3},
    {"intent later key replaces",
     {"intent", "type=a", "type=b"},
     [](Parcel& p) { intent(p, nullptr, nullptr, "b", 0, nullptr); },
     "",
     3},
    {"intent launchFlags read as a number",
     {"intent", "launchFlags=12abc"},
     [](Parcel& p) { intent(p, nullptr, nullptr, nullptr, 12, nullptr); },
     "",
     2},
    {"intent launchFlags past 32 bits",
     {"intent", "launchFlags=4294967295"},
     [](Parcel& p) { intent(p, nullptr, nullptr, nullptr, -1, nullptr); },
     "",
     2},
    {"intent launchFlags without value resets",
     {"intent", "launchFlags=5", "launchFlags"},
     emptyIntent,
     "",
     3},
    {"intent launchFlags with empty value resets",
     {"intent", "launchFlags=5", "launchFlags="},
     emptyIntent,
     "",
     3},
    {"intent categories write nothing", {"intent", "categories=a,b"}, emptyIntent, "", 2},
    {"intent categories with empty names",
     {"intent", "categories=,,a,,b,", "type=t"},
     [](Parcel& p) { intent(p, nullptr, nullptr, "t", 0, nullptr); },
     "",
     3},
    {"intent many categories",
     {"intent", "categories=a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z", "action=A"},
     [](Parcel& p) { intent(p, "A", nullptr, nullptr, 0, nullptr); },
     "",
     3},
    {"intent takes keywords as keys",
     {"intent", "action=A", "i32", "5"},
     [](Parcel& p) { intent(p, "A", nullptr, nullptr, 0, nullptr); },
     "",
     4},
    {"second intent is a key",
     {"intent", "action=A", "intent", "action=B"},
     [](Parcel& p) { intent(p, "B", nullptr, nullptr, 0, nullptr); },
     "",
     4},
    {"intent ended by a lone equals sign",
     {"intent", "action=A", "=", "i32", "5"},
     [](Parcel& p) { intent(p, "A", nullptr, nullptr, 0, nullptr); },
     "vantle: unknown option =\n",
     2},
    {"intent ended by equals signs only, printed unchanged",
     {"intent", "===", "action=A"},
     emptyIntent,
     "vantle: unknown option ===\n",
     1},
    {"intent ended by an empty word", {"intent", ""}, emptyIntent, "vantle: unknown option \n", 1},
    {"items before an intent",
     {"s16", "hello", "intent", "type=t"},
     [](Parcel& p) {
       str(p, "hello");
       intent(p, nullptr, nullptr, "t", 0, nullptr);
     },
     "",
     4},
};

// A failing row shows its description, not its bytes.
void PrintTo(const EncoderCase& row, std::ostream* out) { *out << row.name; }

// gtest names a row after its description, with anything but letters and digits as '_'.
std::string rowName(const testing::TestParamInfo<EncoderCase>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

class WriteCallArgumentsTest : public testing::TestWithParam<EncoderCase> {};

TEST_P(WriteCallArgumentsTest, AppendsTheItemsAndReports) {
  const EncoderCase& row = GetParam();
  const Encoded result = encode(row.words);
  EXPECT_EQ(result.request, expectedRequest(row.items));
  EXPECT_EQ(result.errors, row.errors);
  const bool failed = !row.errors.empty();
  EXPECT_EQ(result.state.status, failed ? kStatusError : kStatusOk);
  EXPECT_EQ(result.state.showUsage, failed);
  EXPECT_EQ(result.endPosition, row.endPosition);
}

INSTANTIATE_TEST_SUITE_P(Words, WriteCallArgumentsTest, testing::ValuesIn(kEncoderCases), rowName);

// The key words are split with a position variable of the encoder's own: a strtok scan that the
// caller has going is not disturbed.
TEST(WriteCallArgumentsStateTest, LeavesTheLibraryTokenizerAlone) {
  char outer[] = "first,second";
  ASSERT_STREQ(std::strtok(outer, ","), "first");
  const Encoded result = encode({"intent", "action=A", "categories=x,y"});
  EXPECT_EQ(result.request,
            expectedRequest([](Parcel& p) { intent(p, "A", nullptr, nullptr, 0, nullptr); }));
  EXPECT_STREQ(std::strtok(nullptr, ","), "second");
}

// An error never clears a usage request that is already due, and a clean run never sets one.
TEST(WriteCallArgumentsStateTest, NeverClearsShowUsage) {
  CommandLine line({"i32", "1"});
  Parcel request;
  RunState state;
  state.showUsage = true;
  optind = CommandLine::kFirstArgument;
  writeCallArguments(line.argc(), line.argv.data(), request, state);
  EXPECT_TRUE(state.showUsage);
  EXPECT_EQ(state.status, kStatusOk);
}

struct NullableCase {
  const char* name;
  const char* text;
  Items items;
};

const NullableCase kNullableCases[] = {
    {"absent is minus one alone", nullptr, absent},
    {"empty text is an empty string", "", [](Parcel& p) { str(p, ""); }},
    {"text", "abc", [](Parcel& p) { str(p, "abc"); }},
};

TEST(WriteNullableString16Test, WritesStringOrMinusOne) {
  for (const NullableCase& row : kNullableCases) {
    Parcel actual;
    writeNullableString16(actual, row.text);
    Parcel expected;
    row.items(expected);
    EXPECT_EQ(bytesOf(actual), bytesOf(expected)) << row.name;
  }
  Parcel absentOnly;
  writeNullableString16(absentOnly, nullptr);
  EXPECT_EQ(bytesOf(absentOnly), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}));
}

}  // namespace
}  // namespace vantle
