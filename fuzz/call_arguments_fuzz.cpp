// Fuzz target: writeCallArguments on arbitrary argument words. The input is cut at NUL bytes
// into words, each copied into an allocation of its own and exactly its size, since the encoder
// splits key words in place and must never write or read past one. Whatever the words, the run
// ends either clean (every word taken, nothing on standard error) or with one message that
// begins with "vantle: ", status 10 and the usage text due; the request holds whole 4-byte items.
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "call_arguments.h"
#include "captured_output.h"
#include "fuzz_targets.h"
#include "run_state.h"
#include "vantle/parcel.h"

namespace vantle::fuzz {
namespace {

// Every NUL ends a word; bytes after the last NUL make one more word.
std::vector<std::string> splitWords(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    words.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return words;
}

void checkMessage(const std::string& message, const std::vector<std::string>& words) {
  const auto argc = static_cast<int>(words.size());
  check(message.starts_with("vantle: ") && message.ends_with("\n"),
        "an error is one message that begins with \"vantle: \" and ends the line");
  if (message == "vantle: no integer supplied for 'i32'\n" ||
      message == "vantle: no string supplied for 's16'\n") {
    check(optind == argc, "a missing value is reported only after the last word");
    return;
  }
  check(optind < argc, "the word position stays on the word that was not taken");
  check(message == "vantle: unknown option " + words[static_cast<size_t>(optind)] + "\n",
        "an unknown word is reported exactly as it was typed");
}

}  // namespace

int callArgumentsInput(const uint8_t* data, size_t size) {
  static CapturedOutput errors;
  const std::vector<std::string> words = splitWords(data, size);
  std::vector<std::unique_ptr<char[]>> copies;
  std::vector<char*> argv;
  for (const std::string& word : words) {
    copies.push_back(std::make_unique<char[]>(word.size() + 1));
    word.copy(copies.back().get(), word.size());
    copies.back()[word.size()] = '\0';
    argv.push_back(copies.back().get());
  }
  argv.push_back(nullptr);
  const auto argc = static_cast<int>(words.size());

  Parcel request;
  RunState state;
  const int savedOptind = optind;
  optind = 0;
  {
    StandardErrorCapture capture(errors);
    writeCallArguments(argc, argv.data(), request, state);
  }
  const std::string message = errors.take();

  check(optind >= 0 && optind <= argc, "the word position stays inside the words");
  check(request.dataSize() % 4 == 0, "the request holds whole items");
  if (state.status == kStatusOk) {
    check(!state.showUsage, "a clean run asks for no usage text");
    check(optind == argc, "a clean run takes every word");
    check(message.empty(), "a clean run writes nothing on standard error");
  } else {
    check(state.status == kStatusError && state.showUsage, "an error is status 10 with usage");
    checkMessage(message, words);
  }
  optind = savedOptind;
  return 0;
}

}  // namespace vantle::fuzz

#ifdef VANTLE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vantle::fuzz::callArgumentsInput(data, size);
}
#endif
