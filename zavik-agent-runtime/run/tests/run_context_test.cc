// The context compiler: validation, the calibrated estimate, pins, and both compaction stages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "zavik/runtime/context_compiler.h"

namespace zavik::runtime {

// gtest finds this overload by argument-dependent lookup, so failed comparisons of messages print
// them as JSON text.
void PrintTo(const RuntimeMessage& message, std::ostream* os) { *os << json::to_text(message); }

namespace {

// Sets only role and content; sys, user, asst and tool below are one-role shorthands for it.
RuntimeMessage msg(MessageRole role, std::string content) {
  RuntimeMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}
RuntimeMessage sys(std::string c) { return msg(MessageRole::System, std::move(c)); }
RuntimeMessage user(std::string c) { return msg(MessageRole::User, std::move(c)); }
RuntimeMessage asst(std::string c) { return msg(MessageRole::Assistant, std::move(c)); }
RuntimeMessage tool(std::string c) { return msg(MessageRole::Tool, std::move(c)); }

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The estimate computed the long way, over the whole list's text at once (valid UTF-8 only).
std::uint64_t whole_text_estimate(const std::vector<RuntimeMessage>& list) {
  // The list is serialized in one piece, and the compiler's per-message estimate must equal the
  // estimate rebuilt from that text.
  const std::string text = write_message_list(list);
  std::uint64_t ascii = 0, other = 0;
  // Counts ASCII bytes and, among other bytes, only those that do not match 10xxxxxx, so each
  // multi-byte character counts once however many bytes it takes.
  for (unsigned char c : text) {
    if (c < 0x80) {
      ++ascii;
    } else if ((c & 0xC0) != 0x80) {
      ++other;
    }
  }
  // One token per non-ASCII character, ASCII bytes four to a token rounded up, and 8 per message.
  // For example, one message whose text has 7 ASCII bytes and 2 other characters gives 2 + (7+3)/4
  // + 8 = 12.
  return other + (ascii + 3) / 4 + 8 * list.size();
}

// A profile whose input budget is exactly `budget` (at most 85000).
ModelProfile profile_with_budget(std::uint64_t budget) {
  ModelProfile p = captured_model_profile();
  p.context_window_tokens = 100000;
  // The input budget is 85% of the window minus max output; for example, 128000*85/100 - 16384 =
  // 92416. With a window of 100000 that is 85000 - max_output, so this output size leaves exactly
  // `budget`.
  p.max_output_tokens = 85000 - budget;
  return p;
}

TEST(ContextCompilerTest, InputBudget) {
  struct Case {
    std::uint64_t window, output, budget;
  };
  // The second case goes below zero and is held at 0; 100*85/100 - 50 = 35.
  const std::vector<Case> cases = {
      {128000, 16384, 92416},
      {10000, 16384, 0},  // 8500 - 10000 floors at 0
      {100, 50, 35},
      {0, 0, 0},
      {UINT64_MAX, 16384, UINT64_MAX / 100 - 16384},  // the product saturates before dividing
  };
  for (const Case& c : cases) {
    ModelProfile p = captured_model_profile();
    p.context_window_tokens = c.window;
    p.max_output_tokens = c.output;
    EXPECT_EQ(context_input_budget(p), c.budget) << c.window << " " << c.output;
  }
}

TEST(ContextCompilerTest, EstimateMatchesTheWholeListText) {
  // with_call fills every tool-call field and has a non-ASCII model id, and with_resource carries
  // two resources with previews. Fields beyond content must therefore count the same way the
  // serialized text does.
  RuntimeMessage with_call = asst("calling");
  with_call.tool_call_id = "call_1";
  with_call.tool_name = "lint";
  with_call.tool_arguments = json::Value(json::Object{});
  with_call.model_id = "m\u00e9";
  RuntimeMessage with_resource = user("see attached \"file\"\n");
  ResourceRef ref;
  ref.resource_id = "res";
  ref.preview_uri = "data:image/png;base64,AAAA";
  with_resource.resources = {ref, ref};
  // The lists cover an empty list, empty content, ASCII, characters of two, three and four bytes,
  // a control character, and long content of each byte class.
  const std::vector<std::vector<RuntimeMessage>> lists = {
      {},
      {user("")},
      {user("abc")},
      {user("\u6279\u51c6 \U0001F600 caf\u00e9")},
      {sys("s"), with_call, tool("out\t\x01"), with_resource},
      {user(repeat("x", 4001)), asst(repeat("\u7b54", 333))},
  };
  for (const auto& list : lists) EXPECT_EQ(estimate_context_tokens(list), whole_text_estimate(list));
  // An empty list still costs 1, which means its serialized text has between 1 and 4 ASCII bytes
  // and no per-message term.
  EXPECT_EQ(estimate_context_tokens({}), 1u);

  // Bytes that do not decode count as one replacement character per ill-formed part, the same
  // as a character of the same place would.
  const std::vector<std::pair<std::string, std::string>> same = {
      {"\xff\xfe", "\u00e9\u00e9"},
      {"\xe6\x89", "\u00e9"},           // a three-byte sequence cut short
      {"\xe6\x89\xe6", "\u00e9\u00e9"},  // cut short, then a lone lead byte
      {"\xed\xa0\x80", "\u00e9\u00e9\u00e9"},  // an encoded surrogate: three ill-formed bytes
  };
  for (const auto& [bad, good] : same) {
    EXPECT_EQ(estimate_context_tokens(std::vector{user(bad)}), estimate_context_tokens(std::vector{user(good)}));
  }
}

// The cases give position 3 for the last user message and 1 otherwise, both against a last-user
// index of 3.
TEST(ContextCompilerTest, Pins) {
  struct Case {
    std::string name;
    RuntimeMessage message;
    bool last_user;
    bool pinned;
  };
  // System, tool and last-user messages are pinned here whatever their text. Other messages are
  // pinned only by an approval or correction keyword, in English in any letter case or in Chinese.
  // A keyword split by a space does not match.
  const std::vector<Case> cases = {
      {"system", sys("anything"), false, true},
      {"tool", tool("anything"), false, true},
      {"last user message", user("anything"), true, true},
      {"plain user", user("anything"), false, false},
      {"plain assistant", asst("anything"), false, false},
      {"Approval in any case", user("Needs APPROVAL first"), false, true},
      {"approved", asst("was Approved"), false, true},
      {"correction", user("a correction:"), false, true},
      {"\u6279\u51c6", user("\u8bf7\u6279\u51c6"), false, true},
      {"\u5ba1\u6279", asst("\u5ba1\u6279\u4e2d"), false, true},
      {"\u66f4\u6b63", user("\u66f4\u6b63"), false, true},
      {"\u6539\u4e3a", user("\u6539\u4e3a B"), false, true},
      {"a split keyword", user("approv al"), false, false},
      // U+0130 lowers to "i" and a combining dot, which never completes "correction".
      {"dotted capital I", user("CORRECT\u0130ON"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_message_pinned(c.last_user ? 3 : 1, c.message, true, 3), c.pinned) << c.name;
  }
  // Without a user message in the list, index equality means nothing.
  EXPECT_FALSE(is_message_pinned(0, user("x"), false, 0));
}

// A reference that agrees with the given bytes, with the digest in both the field and the storage
// URI, and with no preview.
ResourceRef resource(std::string_view bytes, std::string mime) {
  ResourceRef r;
  r.resource_id = "res_1";
  r.sha256 = base::sha256_hex(bytes);
  r.storage_uri = "zavik-resource://sha256/" + r.sha256;
  r.mime_type = std::move(mime);
  r.byte_length = bytes.size();
  return r;
}

// Upper-cases byte by byte; here it is used only on hex digests, whose letters are ASCII.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The digest field may be upper case, but the URI must spell it in lower case and end exactly with
// it.
TEST(ContextCompilerTest, ResourceReferences) {
  const std::string bytes = "\x89PNG tiny image byte";
  const std::string thumb = "thumbnail";
  // Each case starts from a valid reference and applies one change, so it differs from plain by
  // that change alone.
  auto with = [&](auto change) {
    ResourceRef r = resource(bytes, "image/png");
    change(r);
    return r;
  };
  struct Case {
    std::string name;
    ResourceRef ref;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain", with([](ResourceRef&) {}), true},
      {"digest in upper case, URI in lower case", with([](ResourceRef& r) { r.sha256 = upper(r.sha256); }), true},
      {"URI repeating the upper-case digest",
       with([](ResourceRef& r) {
         r.sha256 = upper(r.sha256);
         r.storage_uri = "zavik-resource://sha256/" + r.sha256;
       }),
       false},
      {"URI of another digest", with([](ResourceRef& r) { r.storage_uri.back() ^= 1; }), false},
      {"URI with a trailing slash", with([](ResourceRef& r) { r.storage_uri += "/"; }), false},
      {"short digest",
       with([](ResourceRef& r) {
         r.sha256.pop_back();
         r.storage_uri.pop_back();
       }),
       false},
      {"non-hex digest",
       with([](ResourceRef& r) {
         // 'g' is not a hex digit. The URI is rebuilt with it so that the digest's alphabet is the
         // only thing wrong.
         r.sha256[0] = 'g';
         r.storage_uri = "zavik-resource://sha256/" + r.sha256;
       }),
       false},
      {"blank id", with([](ResourceRef& r) { r.resource_id = " \t"; }), false},
      {"id of ideographic spaces", with([](ResourceRef& r) { r.resource_id = "\u3000"; }), false},
      {"size 0", with([](ResourceRef& r) { r.byte_length = 0; }), false},
      {"blank media type", with([](ResourceRef& r) { r.mime_type = " "; }), false},
      {"inline preview of the bytes",
       with([&](ResourceRef& r) { r.preview_uri = "data:image/png;base64," + base::base64_encode(bytes); }), true},
      {"preview with its own size and digest",
       with([&](ResourceRef& r) {
         // A preview of other bytes passes only when it carries its own size and digest, and the
         // digest may be in upper case. Without them, or with a wrong size, it is refused.
         r.preview_uri = "data:image/png;base64," + base::base64_encode(thumb);
         r.preview_byte_length = thumb.size();
         r.preview_sha256 = upper(base::sha256_hex(thumb));
       }),
       true},
      {"preview of other bytes",
       with([&](ResourceRef& r) { r.preview_uri = "data:image/png;base64," + base::base64_encode(thumb); }), false},
      {"preview size that differs",
       with([&](ResourceRef& r) {
         r.preview_uri = "data:image/png;base64," + base::base64_encode(thumb);
         r.preview_byte_length = thumb.size() + 1;
         r.preview_sha256 = base::sha256_hex(thumb);
       }),
       false},
      {"preview without its padding",
       with([&](ResourceRef& r) {
         // With the '=' removed, the preview would otherwise decode to the same bytes, so this
         // case shows that padding is required.
         std::string b64 = base::base64_encode(bytes);
         while (b64.back() == '=') b64.pop_back();
         r.preview_uri = "data:image/png;base64," + b64;
       }),
       false},
      {"preview of another media type spelling",
       with([&](ResourceRef& r) { r.preview_uri = "data:IMAGE/png;base64," + base::base64_encode(bytes); }), false},
      {"preview that is not base64",
       with([&](ResourceRef& r) { r.preview_uri = "data:image/png;utf8,abc"; }), false},
  };
  // The 20 bytes leave 20 % 3 = 2, so their base64 ends in one '='.
  ASSERT_NE(bytes.size() % 3, 0u) << "the padding case needs padding";
  for (const Case& c : cases) EXPECT_EQ(validate_resource_ref(c.ref), c.valid) << c.name;
}

// Each message is checked in order before any budgeting, so the first invalid message decides the
// error even when an overflow would follow.
TEST(ContextCompilerTest, ValidationComesFirstAndTheFirstFailureWins) {
  ModelProfile text_only = captured_model_profile();
  text_only.capabilities = {ModelCapability::Text};
  ModelProfile defaults = captured_model_profile();  // image but no audio
  ModelProfile no_room = captured_model_profile();
  // A window of 10000 gives an input budget of 0, as in the InputBudget case.
  no_room.context_window_tokens = 10000;

  auto with_resource = [](ResourceRef r) {
    RuntimeMessage m = user("see");
    m.resources.push_back(std::move(r));
    return m;
  };
  ResourceRef broken = resource("x", "text/plain");
  broken.byte_length = 0;
  struct Case {
    std::string name;
    std::vector<RuntimeMessage> messages;
    ModelProfile profile;
    std::optional<ContextErrorKind> error;
  };
  // Content over 65536 bytes is InvalidResource even where no budget fits. Image and audio media
  // types need the matching capability, matched by a case-sensitive prefix. Other types such as
  // video need none. Four messages over budget are an Overflow, not a compaction.
  const std::vector<Case> cases = {
      {"65536 bytes", {user(repeat("a", 65536))}, defaults, std::nullopt},
      {"65537 bytes", {user(repeat("a", 65537))}, defaults, ContextErrorKind::InvalidResource},
      {"65537 bytes where nothing fits", {user(repeat("a", 65537))}, no_room, ContextErrorKind::InvalidResource},
      {"image without the capability", {with_resource(resource("x", "image/png"))}, text_only,
       ContextErrorKind::UnsupportedModality},
      {"image with it", {with_resource(resource("x", "image/png"))}, defaults, std::nullopt},
      {"audio without it", {with_resource(resource("x", "audio/wav"))}, defaults,
       ContextErrorKind::UnsupportedModality},
      {"video needs nothing", {with_resource(resource("x", "video/mp4"))}, text_only, std::nullopt},
      {"media type prefix is case-sensitive", {with_resource(resource("x", "Image/png"))}, text_only, std::nullopt},
      {"broken reference", {user("ok"), with_resource(broken)}, defaults, ContextErrorKind::InvalidResource},
      {"earlier message decides", {with_resource(resource("x", "image/png")), with_resource(broken)}, text_only,
       ContextErrorKind::UnsupportedModality},
      {"nothing fits in budget 0, not even an empty list", {}, no_room, ContextErrorKind::Overflow},
      {"four messages are never compacted",
       {user(repeat("a", 200)), asst(repeat("b", 200)), user(repeat("c", 200)), asst("d")},
       profile_with_budget(100), ContextErrorKind::Overflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiled = compile_context(c.messages, c.profile);
    if (c.error) {
      ASSERT_FALSE(compiled.has_value());
      EXPECT_EQ(compiled.error(), *c.error);
    } else {
      // When compiling succeeds here, the list comes back unchanged and uncompacted.
      ASSERT_TRUE(compiled.has_value());
      EXPECT_EQ(compiled->messages, c.messages);
      EXPECT_FALSE(compiled->compacted);
    }
  }
}

TEST(ContextCompilerTest, AListThatFitsIsSentAsItIs) {
  const std::vector<RuntimeMessage> messages = {sys("rules"), user("hi"), asst("hello"), user("approval please"),
                                                asst("ok"), user("thanks")};
  // These six messages fit the default budget of 92416, so the before and after estimates are
  // equal.
  auto compiled = compile_context(messages, captured_model_profile());
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->messages, messages);
  EXPECT_FALSE(compiled->compacted);
  const ContextCompaction& c = compiled->compaction;
  EXPECT_EQ(c.tokenizer_id, "zavik-calibrated-text-v1");
  EXPECT_FALSE(c.exact);
  EXPECT_EQ(c.budget_tokens, 92416u);
  EXPECT_EQ(c.input_tokens_before, whole_text_estimate(messages));
  EXPECT_EQ(c.input_tokens_after, c.input_tokens_before);
  EXPECT_EQ(compiled->input_token_estimate_before, c.input_tokens_before);
  EXPECT_EQ(c.pinned_messages, 3u);  // the system message, the approval, the last user message
}

// The text the compiler puts in place of compacted messages: a count sentence, then one "- " line
// per excerpt.
std::string checkpoint(std::size_t count, std::vector<std::string> excerpts) {
  std::string text = "Runtime context checkpoint: " + std::to_string(count) + " earlier messages compacted.";
  for (const std::string& e : excerpts) text += "\n- " + e;
  return text;
}

// Compaction cases: each names the list it expects, and the budget is set to exactly that
// list's estimate, so one message more or one left too many shows.
TEST(ContextCompilerTest, Compaction) {
  // 400 three-byte ideographs; the expected excerpt keeps 160 of them, so the cut counts
  // characters, not bytes.
  const std::string long_cjk = repeat("\u7b54", 400);
  const std::string big = repeat("b", 3000);
  struct Case {
    std::string name;
    std::vector<RuntimeMessage> input;
    std::vector<RuntimeMessage> expected;
    bool compacted;
    std::uint64_t pinned;
  };
  // In the first stage, older unpinned candidates become one checkpoint placed after any leading
  // system messages, and CR and LF in excerpts each turn into a space. In the second stage,
  // unpinned messages after it are dropped, but an earlier checkpoint is not. In these cases
  // compacted is true exactly where the list got shorter.
  const std::vector<Case> cases = {
      {"two compacted behind the system messages, excerpts cut at 160 characters",
       {sys("rules"), sys("more rules"), user("first question\r\nwith two lines"), asst(long_cjk), user("q2"),
        asst("a2"), user("q3"), asst("a3"), user("last")},
       {sys("rules"), sys("more rules"),
        asst(checkpoint(2, {"first question  with two lines", repeat("\u7b54", 160)})), user("q2"), asst("a2"),
        user("q3"), asst("a3"), user("last")},
       true, 3},
      {"one compacted and nothing dropped keeps the length",
       {asst(big), user("q1"), asst("a1"), user("q2"), asst("a2"), user("last")},
       {asst(checkpoint(1, {repeat("b", 160)})), user("q1"), asst("a1"), user("q2"), asst("a2"), user("last")},
       false, 1},
      {"pinned messages stay; the checkpoint goes first when no system message leads",
       {user("the approval we need"), asst(big), tool("tool output"), user(big), asst("a1"), user("q2"), asst("a2"),
        user("last")},
       {asst(checkpoint(2, {repeat("b", 160), repeat("b", 160)})), user("the approval we need"),
        tool("tool output"), asst("a1"), user("q2"), asst("a2"), user("last")},
       true, 3},
      {"the second stage drops what the checkpoint pushed over",
       {asst(big), user("tiny"), asst("a2"), user("q3"), asst("a4"), user("q5"), asst("a6"), user("last")},
       {asst(checkpoint(1, {repeat("b", 160)})), asst("a2"), user("q3"), asst("a4"), user("q5"), asst("a6"),
        user("last")},
       true, 1},
      {"the second stage passes over an earlier checkpoint",
       {asst(big), asst(checkpoint(4, {"old"})), user("tiny"), asst("a2"), user("q3"), asst("a4"), user("last")},
       {asst(checkpoint(1, {repeat("b", 160)})), asst(checkpoint(4, {"old"})), asst("a2"), user("q3"), asst("a4"),
        user("last")},
       true, 1},
      {"the first stage compacts an earlier checkpoint like any message",
       {asst(checkpoint(4, {"old"})), asst(big), user("q1"), asst("a1"), user("q2"), asst("a2"), user("last")},
       {asst(checkpoint(2, {"Runtime context checkpoint: 4 earlier messages compacted. - old", repeat("b", 160)})), user("q1"),
        asst("a1"), user("q2"), asst("a2"), user("last")},
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The budget is the expected list's own estimate, so input_tokens_after equal to the budget
    // shows that the result fills it exactly.
    const std::uint64_t budget = whole_text_estimate(c.expected);
    auto compiled = compile_context(c.input, profile_with_budget(budget));
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(compiled->messages, c.expected);
    EXPECT_EQ(compiled->compacted, c.compacted);
    EXPECT_EQ(compiled->compaction.input_tokens_before, whole_text_estimate(c.input));
    EXPECT_EQ(compiled->compaction.input_tokens_after, budget);
    EXPECT_EQ(compiled->compaction.budget_tokens, budget);
    EXPECT_EQ(compiled->compaction.pinned_messages, c.pinned);
    // One token less does not fit this way.
    auto tighter = compile_context(c.input, profile_with_budget(budget - 1));
    if (tighter) {
      EXPECT_NE(tighter->messages, c.expected);
    }
  }
}

TEST(ContextCompilerTest, OnlyPinnedCandidatesLeftIsAnOverflow) {
  // Six messages: only positions 0 and 1 are candidates; once they are compacted the checkpoint
  // is the only candidate left and is never dropped.
  const std::string big = repeat("z", 2000);
  const std::vector<RuntimeMessage> input = {asst(big), user(big), asst(big), user(big), asst(big), user("last")};
  // 1000 tokens cannot hold what is never compacted: the two kept 2000-byte messages alone come to
  // 1000 by the estimate, before per-message costs and the final message.
  auto compiled = compile_context(input, profile_with_budget(1000));
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error(), ContextErrorKind::Overflow);
}

}  // namespace
}  // namespace zavik::runtime
