// The listing writer's units of work, made on several threads: the listing
// is the same as on one thread, also where the lines of a unit run past
// what a unit holds before it hands its text on in turn, and a sink that
// fails ends the listing with its error rather than leaving units waiting
// for their turn.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "maker/formats/formats.h"
#include "maker/listing_writer.h"

namespace {

// 32-bit raw code of calls, each to the next instruction: a procedure
// line, a cross-reference and a call line for every 5 bytes, well over
// 1 MiB of lines for each unit of 64 KiB of code.
std::vector<std::uint8_t> ChainOfCalls(std::size_t calls) {
  std::vector<std::uint8_t> code;
  for (std::size_t i = 0; i < calls; ++i) code.insert(code.end(), {0xE8, 0, 0, 0, 0});
  code.push_back(0xC3);
  return code;
}

std::string List(const std::vector<std::uint8_t>& code, unsigned threads, bool wide) {
  maker::ListingOptions options;
  options.threads = threads;
  options.wide = wide;
  options.program_name = "calls.bin";
  std::string text;
  maker::WriteListing(maker::ReadRaw(code, 32, 0), options, [&](std::string_view s) { text += s; });
  return text;
}

// The first line where two listings differ, for the failure message.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t line = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
  return "at byte " + std::to_string(at) + ": '" + a.substr(line, 60) + "' vs '" + b.substr(line, 60) + "'";
}

TEST(ListingWriter, SameListingOnOneThreadAndOnSeveral) {
  const std::vector<std::uint8_t> code = ChainOfCalls(60000);  // about 5 units of work
  for (const bool wide : {false, true}) {
    const std::string one = List(code, 1, wide);
    ASSERT_GT(one.size(), std::size_t{4} << 20) << "each unit's lines run past what a unit holds";
    for (const unsigned threads : {2u, 3u, 8u}) {
      const std::string several = List(code, threads, wide);
      EXPECT_TRUE(several == one) << threads << " threads" << (wide ? ", wide" : "") << ": "
                                  << FirstDifference(one, several);
    }
  }
}

TEST(ListingWriter, FailingSinkEndsTheListingWithItsError) {
  const std::vector<std::uint8_t> code = ChainOfCalls(60000);
  for (const unsigned threads : {1u, 2u, 8u}) {
    maker::ListingOptions options;
    options.threads = threads;
    options.program_name = "calls.bin";
    std::size_t written = 0;
    const auto failing = [&](std::string_view s) {
      written += s.size();
      if (written > (std::size_t{3} << 19)) throw std::runtime_error("disk full");
    };
    EXPECT_THROW(maker::WriteListing(maker::ReadRaw(code, 32, 0), options, failing), std::runtime_error)
        << threads << " threads";
  }
}

}  // namespace
