// The call-argument encoder. Each keyword appends its items behind the interface token that the
// call command has written: "i32" one integer, "s16" one string, "null" one null object
// reference, "intent" the seven items of an intent record built from the key=value words after
// it. Key words are split in place with strtok_r; the command-line words outlive the run, so the
// record's text fields point into them instead of holding copies.
#include "call_arguments.h"

#include <unistd.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "read_number.h"
#include "vantle/ibinder.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"

namespace vantle {
namespace {

// The result of one item's write, which the words of a command line cannot fail: a word is far
// below a string item's limit, and the null reference is the one object the encoder writes.
void written(status_t status) {
  assert(status == kOk);
  static_cast<void>(status);
}

// How many "categories" names a record keeps; further names are counted only.
constexpr size_t kMaxCategories = 16;

// One intent, as its key words describe it. Absent text fields are null; a present one is
// never empty, since strtok_r gives no empty token.
struct IntentRecord {
  const char* action = nullptr;
  const char* data = nullptr;
  const char* type = nullptr;
  int32_t launchFlags = 0;
  const char* component = nullptr;
  // The names of the last "categories" key word. They travel in no item of the record.
  const char* categories[kMaxCategories] = {};
  size_t categoryCount = 0;
};

// Splits a "categories" value at commas, dropping empty names.
void readCategories(char* value, IntentRecord& intent) {
  intent.categoryCount = 0;
  if (value == nullptr) {
    return;
  }
  char* position = nullptr;
  for (char* name = strtok_r(value, ",", &position); name != nullptr;
       name = strtok_r(nullptr, ",", &position)) {
    if (intent.categoryCount < kMaxCategories) {
      intent.categories[intent.categoryCount] = name;
    }
    ++intent.categoryCount;
  }
}

// Reads key words from the word position on, until the end of the command line or a word that
// holds no key (empty, or "=" only), which is left for the caller to report.
void readIntentKeyWords(int argc, char** argv, IntentRecord& intent) {
  while (optind < argc) {
    char* position = nullptr;
    const char* key = strtok_r(argv[optind], "=", &position);
    if (key == nullptr) {
      return;
    }
    char* value = strtok_r(nullptr, "=", &position);

    if (std::strcmp(key, "action") == 0) {
      intent.action = value;
    } else if (std::strcmp(key, "data") == 0) {
      intent.data = value;
    } else if (std::strcmp(key, "type") == 0) {
      intent.type = value;
    } else if (std::strcmp(key, "launchFlags") == 0) {
      // A key without a value resets the flags, as a key without a value clears a text field.
      intent.launchFlags = value != nullptr ? readNumber(value) : 0;
    } else if (std::strcmp(key, "component") == 0) {
      intent.component = value;
    } else if (std::strcmp(key, "categories") == 0) {
      readCategories(value, intent);
    }
    // Any other key is ignored, keywords such as "i32" included.
    ++optind;
  }
}

// The record's items, in their fixed order whatever the order of the key words.
void writeIntentRecord(Parcel& request, const IntentRecord& intent) {
  writeNullableString16(request, intent.action);
  writeNullableString16(request, intent.data);
  writeNullableString16(request, intent.type);
  written(request.writeInt32(intent.launchFlags));
  writeNullableString16(request, intent.component);
  written(request.writeInt32(0));
  written(request.writeInt32(-1));
}

// Reports a keyword whose value word is missing and stops the encoder.
void failMissingValue(RunState& state, const char* message) {
  aerr << message << "\n";
  failWithUsage(state);
}

}  // namespace

void writeNullableString16(Parcel& parcel, const char* text) {
  if (text != nullptr) {
    written(parcel.writeString16(String16(text)));
  } else {
    written(parcel.writeInt32(-1));
  }
}

void writeCallArguments(int argc, char** argv, Parcel& request, RunState& state) {
  while (optind < argc) {
    const char* word = argv[optind];
    if (std::strcmp(word, "i32") == 0) {
      ++optind;
      if (optind >= argc) {
        failMissingValue(state, "vantle: no integer supplied for 'i32'");
        return;
      }
      written(request.writeInt32(readNumber(argv[optind++])));
    } else if (std::strcmp(word, "s16") == 0) {
      ++optind;
      if (optind >= argc) {
        failMissingValue(state, "vantle: no string supplied for 's16'");
        return;
      }
      written(request.writeString16(String16(argv[optind++])));
    } else if (std::strcmp(word, "null") == 0) {
      ++optind;
      written(request.writeStrongBinder(sp<IBinder>()));
    } else if (std::strcmp(word, "intent") == 0) {
      ++optind;
      IntentRecord intent;
      readIntentKeyWords(argc, argv, intent);
      writeIntentRecord(request, intent);
    } else {
      // The word position stays on the word that could not be taken.
      aerr << "vantle: unknown option " << word << "\n";
      failWithUsage(state);
      return;
    }
  }
}

}  // namespace vantle
