#include "standard_streams.h"

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "console_output.h"

namespace {

// Unbuffered, so that every character comes here under the lock: the standard streams are
// written from any thread.
class ConsoleLineBuffer : public std::streambuf {
 public:
  explicit ConsoleLineBuffer(void (*printLine)(const char*, ...)) : print(printLine) {}

 protected:
  int_type overflow(int_type character) override {
    if (traits_type::eq_int_type(character, traits_type::eof())) {
      return traits_type::not_eof(character);
    }
    const char text = traits_type::to_char_type(character);
    const std::lock_guard<std::mutex> lock(mutex);
    take(&text, 1);
    return character;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    const std::lock_guard<std::mutex> lock(mutex);
    take(text, count);
    return count;
  }

 private:
  void take(const char* text, std::streamsize count) {
    for (std::streamsize i = 0; i < count; ++i) {
      pending += text[i];
      if (text[i] == '\n') {
        print("%s", pending.c_str());
        pending.clear();
      }
    }
  }

  void (*const print)(const char*, ...);
  std::mutex mutex;
  std::string pending;
};

}  // namespace

void sendStandardStreamsToConsole() {
  // Never destroyed: a static destructor may still write to the streams.
  static ConsoleLineBuffer* const out = new ConsoleLineBuffer(consoleOut);
  static ConsoleLineBuffer* const err = new ConsoleLineBuffer(consoleErr);
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
  std::clog.rdbuf(err);
}
