// Recorded streams of both protocols give the same items however their bytes are cut: whole,
// one byte per chunk, and split once at every position (inside "data:", inside a CRLF, inside a
// multi-byte character).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_support.h"

namespace zavik::runtime {
namespace {

using testing::parse_chunks;

TEST(StreamChunking, RecordedStreamsGiveTheSameItemsWhateverTheCuts) {
  for (const testing::RecordedStream& s : testing::recorded_streams()) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(parse_chunks(s.kind, {s.body}), s.items);

    std::vector<std::string> bytes;
    for (char c : s.body) bytes.emplace_back(1, c);
    ASSERT_EQ(parse_chunks(s.kind, bytes), s.items) << "one byte per chunk";

    for (std::size_t at = 1; at < s.body.size(); ++at) {
      ASSERT_EQ(parse_chunks(s.kind, {s.body.substr(0, at), s.body.substr(at)}), s.items) << "split at " << at;
    }
  }
}

}  // namespace
}  // namespace zavik::runtime
