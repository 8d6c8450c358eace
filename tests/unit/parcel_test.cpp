// Parcel: each write against the bytes of the wire format, reads of every cut-off and malformed
// string item (nothing read past the data, nothing changed on failure), and the dump text.
#include "vantle/parcel.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "vantle/ibinder.h"
#include "vantle/text_output.h"

namespace vantle {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes the whole buffer wherever the read position stands, so it can be used after reads as well.
Bytes bytesOf(const Parcel& parcel) {
  return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

// Several callers pass a temporary that is gone before the parcel is read, so the tests rest on
// setData keeping bytes of its own.
Parcel parcelOf(const Bytes& bytes) {
  Parcel parcel;
  parcel.setData(bytes.data(), bytes.size());
  return parcel;
}

// An object, for the one write that must refuse a live reference.
class StubBinder : public IBinder {
 public:
  using IBinder::invoke;
  // This override would hide the base class's other invoke overloads, which the using declaration
  // above keeps visible.
  status_t invoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return kOk; }
};

// The first status that is not kOk, in the order given.
status_t firstFailure(std::initializer_list<status_t> statuses) {
  // The statuses are all computed before this loop starts, so a failed write does not stop the
  // ones after it. Their bytes may still land in the parcel, and the row's byte comparison would
  // then show them.
  for (status_t status : statuses) {
    if (status != kOk) {
      return status;
    }
  }
  return kOk;
}

// One row of the write table. The write is a plain function pointer, so its lambda can't capture
// anything, and bytes is the content of the whole parcel afterwards, not just of the last item.
struct WriteCase {
  const char* name;
  status_t (*write)(Parcel*);  // the status of its writes
  Bytes bytes;
};

// Integers are four bytes, low byte first. A string is its count of UTF-16 units, the units, a
// zero unit that the count leaves out, and zeros up to a multiple of four: "hi" takes 4 + 4 + 2 +
// 2 = 12 bytes. An interface token is the version as an int32 and then a string, and a null object
// is sixteen zero bytes.
const WriteCase kWriteCases[] = {
    {"int32 zero", [](Parcel* p) { return p->writeInt32(0); }, {0, 0, 0, 0}},
    {"int32 -7", [](Parcel* p) { return p->writeInt32(-7); }, {0xf9, 0xff, 0xff, 0xff}},
    {"int32 -1", [](Parcel* p) { return p->writeInt32(-1); }, {0xff, 0xff, 0xff, 0xff}},
    {"int32 byte order",
     [](Parcel* p) { return p->writeInt32(0x12345678); },
     {0x78, 0x56, 0x34, 0x12}},
    {"int32 min", [](Parcel* p) { return p->writeInt32(INT32_MIN); }, {0, 0, 0, 0x80}},
    {"int32 max", [](Parcel* p) { return p->writeInt32(INT32_MAX); }, {0xff, 0xff, 0xff, 0x7f}},
    {"string empty",
     [](Parcel* p) { return p->writeString16(String16()); },
     {0, 0, 0, 0, 0, 0, 0, 0}},
    {"string one unit",
     [](Parcel* p) { return p->writeString16(String16("a")); },
     {1, 0, 0, 0, 0x61, 0, 0, 0}},
    {"string hi",
     [](Parcel* p) { return p->writeString16(String16("hi")); },
     {2, 0, 0, 0, 0x68, 0, 0x69, 0, 0, 0, 0, 0}},
    {"string three units",
     [](Parcel* p) { return p->writeString16(String16("abc")); },
     {3, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0, 0, 0}},
    {"string units little-endian",
     [](Parcel* p) { return p->writeString16(String16("\xE2\x82\xAC")); },
     {1, 0, 0, 0, 0xac, 0x20, 0, 0}},
    {"string surrogate pair",
     [](Parcel* p) { return p->writeString16(String16("\xF0\x9F\x98\x80")); },
     {2, 0, 0, 0, 0x3d, 0xd8, 0x00, 0xde, 0, 0, 0, 0}},
    {"string inner zero unit",
     [](Parcel* p) {
       // The constructor with a length is needed here, since a zero-terminated string would end
       // after the first unit. The written count is 3, so the inner zero is counted as text and
       // only the last one is the terminator.
       const char16_t units[] = {u'a', 0, u'b'};
       return p->writeString16(String16(units, 3));
     },
     {3, 0, 0, 0, 0x61, 0, 0, 0, 0x62, 0, 0, 0}},
    {"null object", [](Parcel* p) { return p->writeStrongBinder(nullptr); }, Bytes(16, 0)},
    {"interface token",
     [](Parcel* p) { return p->writeInterfaceToken(String16("ab")); },
     {1, 0, 0, 0, 2, 0, 0, 0, 0x61, 0, 0x62, 0, 0, 0, 0, 0}},
    {"items follow each other",
     [](Parcel* p) {
       // Elements of a braced list are evaluated from left to right, which fixes the order of the
       // four writes. Ordinary function arguments would give no such guarantee, and the expected
       // bytes would then depend on the compiler.
       return firstFailure({p->writeString16(String16("a")), p->writeInt32(5),
                            p->writeStrongBinder(nullptr), p->writeInt32(-2)});
     },
     {1, 0, 0, 0, 0x61, 0, 0, 0, 5, 0, 0, 0, 0,    0,    0,    0,
      0, 0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff}},
};

// A failing row shows its name rather than its bytes in memory.
void PrintTo(const WriteCase& row, std::ostream* out) { *out << row.name; }

// Holds no state; it is there to hand each row to the test body as its parameter.
class ParcelWriteTest : public testing::TestWithParam<WriteCase> {};

// A write that reports success has written exactly the bytes of the wire format.
TEST_P(ParcelWriteTest, WritesContractBytes) {
  // A fresh parcel for each row, so the expected bytes start at offset zero.
  Parcel parcel;
  EXPECT_EQ(GetParam().write(&parcel), kOk);
  EXPECT_EQ(bytesOf(parcel), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParcelWriteTest, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& row) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique. "int32 -7" becomes "int32__7". A new
                           // row whose name holds another sign needs that sign replaced here too,
                           // and two names must not become equal through the replacement.
                           std::string name = row.param.name;
                           for (char& c : name) {
                             if (c == ' ' || c == '-') c = '_';
                           }
                           return name;
                         });

TEST(ParcelWrite, LiveObjectIsRefusedAndWritesNothing) {
  Parcel parcel;
  // The parcel is not empty before the refused write, so the last check shows both that no byte
  // was added and that the earlier item is intact.
  EXPECT_EQ(parcel.writeInt32(9), kOk);
  const sp<IBinder> object = sp<StubBinder>::make();
  EXPECT_EQ(parcel.writeStrongBinder(object), kUnsupported);
  EXPECT_EQ(bytesOf(parcel), (Bytes{9, 0, 0, 0}));
}

TEST(ParcelWrite, StringItemsKeepFourByteAlignment) {
  for (size_t length = 0; length < 9; ++length) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeString16(String16(std::u16string(length, u'x'))), kOk);
    // The count takes four bytes, and the units with their terminator are rounded up to a multiple
    // of four. Lengths 0 and 1 both give 8 bytes, and lengths 2 and 3 both give 12, so the loop
    // meets strings with and without padding.
    EXPECT_EQ(parcel.dataSize(), 4 + (2 * (length + 1) + 3) / 4 * 4) << length;
    // The terminator and the padding are zero.
    for (size_t i = 4 + 2 * length; i < parcel.dataSize(); ++i) {
      EXPECT_EQ(parcel.data()[i], 0);
    }
  }
}

TEST(ParcelRead, ReadsBackWhatWasWritten) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInterfaceToken(String16("demo.IEcho")), kOk);
  EXPECT_EQ(parcel.writeInt32(-7), kOk);
  EXPECT_EQ(parcel.writeString16(String16("h\xC3\xA9llo \xF0\x9F\x98\x80")), kOk);
  EXPECT_EQ(parcel.writeString16(String16()), kOk);

  // The token is read back as the two items it consists of, a version and a descriptor, and the
  // reads must follow the order of the writes because the parcel carries no type marks.
  int32_t value = 0;
  String16 text;
  ASSERT_EQ(parcel.readInt32(&value), kOk);
  EXPECT_EQ(value, kInterfaceTokenVersion);
  ASSERT_EQ(parcel.readString16(&text), kOk);
  EXPECT_EQ(text, String16("demo.IEcho"));
  ASSERT_EQ(parcel.readInt32(&value), kOk);
  EXPECT_EQ(value, -7);
  EXPECT_EQ(parcel.readString16(), String16("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  // The old text shows that reading an empty string overwrites the output rather than leaving it
  // alone.
  text = String16("stale");
  ASSERT_EQ(parcel.readString16(&text), kOk);
  EXPECT_TRUE(text.empty());
  // The reads have used up exactly what the writes produced, so one more read finds no bytes and
  // fails.
  EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
  EXPECT_EQ(parcel.readInt32(&value), kBadValue);
}

TEST(ParcelRead, Int32NeedsFourBytes) {
  for (size_t size = 0; size < 4; ++size) {
    // The filler is 0xff so that a read which took the short data anyway would be unlikely to
    // leave 123 in value.
    Parcel parcel = parcelOf(Bytes(size, 0xff));
    int32_t value = 123;
    EXPECT_EQ(parcel.readInt32(&value), kBadValue) << size;
    EXPECT_EQ(value, 123);
    EXPECT_EQ(parcel.dataPosition(), 0u);
  }
}

TEST(ParcelRead, AbsentStringReadsEmptyAndAdvancesFour) {
  // A length of -1 stands for an absent string. No terminator or padding follows it, so the next
  // item begins right after the four bytes, and the 7 read below proves that.
  Parcel parcel = parcelOf({0xff, 0xff, 0xff, 0xff, 7, 0, 0, 0});
  String16 text("old");
  EXPECT_EQ(parcel.readString16(&text), kOk);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(parcel.dataPosition(), 4u);
  int32_t value = 0;
  EXPECT_EQ(parcel.readInt32(&value), kOk);
  EXPECT_EQ(value, 7);
}

// Checks that reading a string item from bytes fails and changes neither output nor position,
// both from the start and after a leading int32.
void expectMalformed(const Bytes& item, const std::string& what) {
  // The second round starts at offset 4, where a reader that went back to zero on failure, or
  // measured the item from the start of the buffer, would be caught.
  for (size_t lead : {size_t{0}, size_t{4}}) {
    Bytes bytes(lead, 0x11);
    bytes.insert(bytes.end(), item.begin(), item.end());
    Parcel parcel = parcelOf(bytes);
    parcel.setDataPosition(lead);
    String16 text("keep");
    EXPECT_EQ(parcel.readString16(&text), kBadValue) << what << " lead " << lead;
    EXPECT_EQ(text, String16("keep")) << what;
    EXPECT_EQ(parcel.dataPosition(), lead) << what;
    // The overload that returns the string has no status to report, so a failure shows as an empty
    // string. It must leave the position alone as well.
    EXPECT_TRUE(parcel.readString16().empty()) << what;
    EXPECT_EQ(parcel.dataPosition(), lead) << what;
  }
}

TEST(ParcelRead, EveryTruncationOfAStringIsMalformed) {
  const Bytes items[] = {
      {0, 0, 0, 0, 0, 0, 0, 0},                       // ""
      {2, 0, 0, 0, 0x68, 0, 0x69, 0, 0, 0, 0, 0},     // "hi" (padding cut last)
      {3, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0, 0, 0},  // "abc" (no padding)
  };
  for (const Bytes& item : items) {
    // The size stops short of the whole item, and size zero is included. For "hi", a cut to 10
    // bytes leaves the terminator whole and loses only padding, yet it must fail too. For "abc"
    // the same cut removes the terminator.
    for (size_t size = 0; size < item.size(); ++size) {
      expectMalformed(Bytes(item.begin(), item.begin() + static_cast<ptrdiff_t>(size)),
                      "cut to " + std::to_string(size) + " of " + std::to_string(item.size()));
    }
    // Whole, the same item is fine.
    Parcel parcel = parcelOf(item);
    String16 text;
    EXPECT_EQ(parcel.readString16(&text), kOk);
    EXPECT_EQ(parcel.dataPosition(), item.size());
  }
}

TEST(ParcelRead, MalformedLengthsAndTerminators) {
  // Since -1 means absent, -2 is the first invalid negative length. The largest lengths would
  // overflow 32-bit arithmetic once the terminator is added or the units are doubled into bytes. A
  // length of 4 needs 16 bytes where the row has 12. In the last row the unit right after the text
  // is 0x62, and the zeros behind it don't count as a terminator.
  const struct {
    const char* what;
    Bytes item;
  } rows[] = {
      {"length -2", {0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
      {"length INT32_MIN", {0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"length INT32_MAX", {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0}},
      {"length INT32_MAX - 1", {0xfe, 0xff, 0xff, 0x7f, 0, 0, 0, 0}},
      {"length past the data", {4, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0, 0, 0}},
      {"missing terminator", {2, 0, 0, 0, 0x68, 0, 0x69, 0, 0x41, 0, 0, 0}},
      {"terminator high byte set", {1, 0, 0, 0, 0x61, 0, 0, 0x01}},
      {"terminator in padding only", {1, 0, 0, 0, 0x61, 0, 0x62, 0, 0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    expectMalformed(row.item, row.what);
  }
}

TEST(ParcelRead, PositionPastTheEndIsClamped) {
  Parcel parcel = parcelOf({1, 0, 0, 0});
  // Kept as given, this position plus four would wrap round to 3 and slip through a simple bounds
  // check against the size.
  parcel.setDataPosition(SIZE_MAX);
  EXPECT_EQ(parcel.dataPosition(), 4u);
  int32_t value = 0;
  String16 text("keep");
  EXPECT_EQ(parcel.readInt32(&value), kBadValue);
  EXPECT_EQ(parcel.readString16(&text), kBadValue);
  EXPECT_EQ(text, String16("keep"));
  EXPECT_EQ(parcel.dataPosition(), 4u);
}

TEST(ParcelData, SetDataClearAndMutableBytes) {
  Parcel parcel = parcelOf({5, 0, 0, 0, 6, 0, 0, 0});
  int32_t value = 0;
  // Moves the position to 4, so the check after setData sees a real reset and not a position that
  // was zero all along.
  ASSERT_EQ(parcel.readInt32(&value), kOk);
  const Bytes other = {9, 0, 0, 0};
  parcel.setData(other.data(), other.size());
  EXPECT_EQ(parcel.dataPosition(), 0u);
  EXPECT_EQ(bytesOf(parcel), other);

  // The position is now 4, at the end of the data. The buffer then grows to five bytes and shrinks
  // to none, which leaves the position beyond the size. A reader computing size minus position
  // without a check would get a huge unsigned number there.
  ASSERT_EQ(parcel.readInt32(&value), kOk);
  // Filling in place leaves the read position alone; a buffer cut below it reads nothing.
  parcel.mutableBytes().push_back(0);
  EXPECT_EQ(parcel.dataPosition(), 4u);
  parcel.mutableBytes().clear();
  EXPECT_EQ(parcel.readInt32(&value), kBadValue);
  String16 text("kept");
  EXPECT_EQ(parcel.readString16(&text), kBadValue);
  EXPECT_EQ(text, String16("kept"));
  parcel.setDataPosition(0);
  EXPECT_EQ(parcel.dataPosition(), 0u);

  parcel.clear();
  EXPECT_EQ(parcel.dataSize(), 0u);
  EXPECT_EQ(parcel.dataPosition(), 0u);
  // A null pointer is accepted when the size is zero.
  parcel.setData(nullptr, 0);
  EXPECT_EQ(parcel.dataSize(), 0u);
}

// Runs print into an in-memory file and gives back the text.
std::string printed(const Parcel& parcel) {
  const int fd = memfd_create("parcel-print", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  {
    // The inner block ends the output's life before the file is measured, because with full
    // buffering text can be held back until then. The descriptor has to stay open beyond the
    // block, as the text is read back through it.
    TextOutput out(fd, TextOutput::Buffering::kFull);
    parcel.print(out);
  }
  std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  // Reading at an explicit offset works although the seek has just left the file position at the
  // end.
  EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  close(fd);
  return text;
}

// Spells out the padding in expected rows as a sum, the unused hex columns plus the gap of two.
std::string spaces(size_t count) { return std::string(count, ' '); }

TEST(ParcelPrint, DescriptorTokenExample) {
  // The token takes 4 bytes for the version and 28 for the string, and the int32 makes 36. Whole
  // words are shown as values, so 'd' and 'e' in memory as 64 00 65 00 appear as 00650064, while
  // the quoted column keeps the order of memory.
  Parcel parcel;
  EXPECT_EQ(parcel.writeInterfaceToken(String16("demo.IEcho")), kOk);
  EXPECT_EQ(parcel.writeInt32(5), kOk);
  EXPECT_EQ(printed(parcel),
            "Parcel(36 bytes)\n"
            "  0x00000000: 00000001 0000000a 00650064 006f006d  '........d.e.m.o.'\n"
            "  0x00000010: 0049002e 00630045 006f0068 00000000  '..I.E.c.h.o.....'\n"
            "  0x00000020: 00000005                             '....'");
}

TEST(ParcelPrint, Rows) {
  // The hex area is 35 columns wide: four words of eight digits and three spaces. One byte uses
  // two of them and leaves 33. A cut word at the end is shown byte by byte in memory order, unlike
  // a whole one. Bytes 0x20 to 0x7e show as themselves and the others as dots, and the text never
  // ends in a newline.
  const struct {
    const char* what;
    Bytes bytes;
    std::string text;
  } rows[] = {
      {"empty", {}, "Parcel(0 bytes)"},
      {"one byte", {0x41}, "Parcel(1 bytes)\n  0x00000000: 41" + spaces(33 + 2) + "'A'"},
      {"two bytes", {0x41, 0x00}, "Parcel(2 bytes)\n  0x00000000: 4100" + spaces(31 + 2) + "'A.'"},
      {"three bytes in memory order",
       {0x01, 0x02, 0x7e},
       "Parcel(3 bytes)\n  0x00000000: 01027e" + spaces(29 + 2) + "'..~'"},
      {"word and a cut word",
       {'a', 'b', 'c', 'd', 'e', 'f', 'g'},
       "Parcel(7 bytes)\n  0x00000000: 64636261 656667" + spaces(20 + 2) + "'abcdefg'"},
      {"exactly 16 bytes",
       {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'},
       "Parcel(16 bytes)\n  0x00000000: 33323130 37363534 62613938 66656463  '0123456789abcdef'"},
      {"exactly 32 bytes, printable edges",
       {'0',  '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8', '9', 'a', 'b', 'c',  'd',  'e',  'f',
        0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 0x41, 'z', 'z', 'z', 'z', '\n', '\r', '\t', '\\'},
       "Parcel(32 bytes)\n"
       "  0x00000000: 33323130 37363534 62613938 66656463  '0123456789abcdef'\n"
       "  0x00000010: 7e201f00 41ff807f 7a7a7a7a 5c090d0a  '.. ~...Azzzz...\\'"},
      {"short row after a full one",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x32},
       "Parcel(18 bytes)\n"
       "  0x00000000: 00000000 00000000 00000000 00000000  '................'\n"
       "  0x00000010: 3132" +
           spaces(31 + 2) + "'12'"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(printed(parcelOf(row.bytes)), row.text) << row.what;
  }
}

TEST(ParcelPrint, LargeParcelKeepsEveryRow) {
  // Larger than any internal block, so rows cross block boundaries.
  Bytes bytes(kMaxParcelSize + 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The low byte of the offset makes neighbouring rows differ, so a lost, doubled or swapped row
    // shows up in the middle row checked below.
    bytes[i] = static_cast<uint8_t>(i);
  }
  const std::string text = printed(parcelOf(bytes));
  // From left to right: newline, indent, offset, colon and space, hex area, gap, opening quote,
  // sixteen characters, closing quote. That makes 70 characters for a full row.
  const size_t rowLength = 1 + 2 + 10 + 2 + 35 + 2 + 1 + 16 + 1;
  const size_t fullRows = kMaxParcelSize / 16;
  const std::string header = "Parcel(1048579 bytes)";
  const std::string lastRow = "\n  0x00100000: 000102" + spaces(29 + 2) + "'...'";
  // This has to stop the test on failure, since the substr positions below are computed from these
  // lengths and would be out of range or misaligned in a shorter text.
  ASSERT_EQ(text.size(), header.size() + fullRows * rowLength + lastRow.size());
  EXPECT_EQ(text.substr(0, header.size()), header);
  EXPECT_EQ(text.substr(text.size() - lastRow.size()), lastRow);
  // A row in the middle, at a block boundary or not, is intact.
  const size_t row = 4097;
  EXPECT_EQ(text.substr(header.size() + row * rowLength, rowLength),
            "\n  0x00010010: 13121110 17161514 1b1a1918 1f1e1d1c  '................'");
}

}  // namespace
}  // namespace vantle
