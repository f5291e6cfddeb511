/*
 * Checks two JSON forms of RuntimeEvent. serialize_event_frame appends to a caller's buffer, with
 * kind and protocolVersion first and then the members in a fixed declaration order.
 * runtime_event_value gives keys in byte order. delta_event supplies control characters, a NUL, a
 * DEL byte, UTF-8 and the u64 maximum sequence, so the expected texts pin exactly which bytes are
 * escaped and which pass through.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire_support.h"
#include "zavik/runtime/event_frame.h"
#include "zavik/runtime/runtime_event.h"

namespace zavik::runtime {
namespace {

using testing::parse;
using testing::text_of;

// A message.delta event whose texts need escaping and whose payload keys were inserted out of
// byte order.
RuntimeEvent delta_event() {
  RuntimeEvent e;
  e.event_id = "e\"1\\";
  e.worker_instance_id = "w/1\x7f";
  // The explicit length 11 keeps the embedded NUL and the bytes after it. The plain char pointer
  // constructor would stop at the NUL.
  e.scope_id = std::string("scope\t\x01\0end", 11);
  e.session_id = "s-\xc3\xa9";  // é
  e.run_id = "r1";
  e.turn_id = "t1";
  e.model_call_id = "m1";
  e.sequence = std::numeric_limits<std::uint64_t>::max();
  e.causation_id = "c0";
  e.correlation_id = "corr\r\b\f\n";
  e.event_type = "message.delta";
  // Keys go in as z,b and delta,content,Index,a. Uppercase Index sorts before every lowercase key
  // in byte order.
  json::Object inner;
  inner.insert("z", json::Value::from_u64(1));
  inner.insert("b", json::Value(json::Array{json::Value(true), json::Value(), json::Value::from_f64(1.5)}));
  json::Object payload;
  payload.insert("delta", json::Value("Hi\n"));
  payload.insert("content", json::Value(std::string("Hi\n\x1f", 4)));
  payload.insert("Index", json::Value::from_u64(0));
  payload.insert("a", json::Value(std::move(inner)));
  e.payload = json::Value(std::move(payload));
  return e;
}

TEST(EventFrame, MessageDeltaIsByteExact) {
  const RuntimeEvent event = delta_event();
  std::string out;
  serialize_event_frame(EventFrame{event}, out);
  const std::string expected =
      R"({"kind":"event","protocolVersion":"zavik.agent/v1",)"
      R"("eventId":"e\"1\\","workerInstanceId":"w/1)" "\x7f" R"(",)"
      R"("scopeId":"scope\t\u0001\u0000end","sessionId":"s-)" "\xc3\xa9" R"(","runId":"r1",)"
      R"("turnId":"t1","modelCallId":"m1","toolCallId":null,"idempotencyKey":null,)"
      R"("sequence":18446744073709551615,"causationId":"c0","correlationId":"corr\r\b\f\n",)"
      R"("eventType":"message.delta",)"
      R"("payload":{"Index":0,"a":{"b":[true,null,1.5],"z":1},"content":"Hi\n\u001f","delta":"Hi\n"}})";
  EXPECT_EQ(out, expected);
}

// The buffer's existing text and reserved capacity must not be disturbed. Unset turn and model
// call ids and the default payload all write null.
TEST(EventFrame, AppendsToCallersBufferAndWritesNullPayload) {
  RuntimeEvent event;
  event.event_id = "e";
  event.worker_instance_id = "w";
  event.scope_id = "p";
  event.session_id = "s";
  event.run_id = "r";
  event.tool_call_id = "tc";
  event.idempotency_key = "k";
  event.causation_id = "c";
  event.correlation_id = "r";
  event.event_type = "session.started";
  std::string out = "already here|";
  out.reserve(128);
  serialize_event_frame(EventFrame{event}, out);
  EXPECT_EQ(out,
            R"(already here|{"kind":"event","protocolVersion":"zavik.agent/v1","eventId":"e",)"
            R"("workerInstanceId":"w","scopeId":"p","sessionId":"s","runId":"r","turnId":null,)"
            R"("modelCallId":null,"toolCallId":"tc","idempotencyKey":"k","sequence":0,)"
            R"("causationId":"c","correlationId":"r","eventType":"session.started","payload":null})");
}

// The same event as a value carries every member, including the null optional ids, with keys
// sorted.
TEST(RuntimeEventValue, KeysInByteOrderWithEveryMember) {
  EXPECT_EQ(
      text_of(runtime_event_value(delta_event())),
      R"({"causationId":"c0","correlationId":"corr\r\b\f\n","eventId":"e\"1\\",)"
      R"("eventType":"message.delta","idempotencyKey":null,"modelCallId":"m1",)"
      R"("payload":{"Index":0,"a":{"b":[true,null,1.5],"z":1},"content":"Hi\n\u001f","delta":"Hi\n"},)"
      R"("runId":"r1","scopeId":"scope\t\u0001\u0000end","sequence":18446744073709551615,)"
      R"("sessionId":"s-)" "\xc3\xa9" R"(","toolCallId":null,"turnId":"t1","workerInstanceId":"w/1)"
      "\x7f" R"("})");

  // A default event writes empty strings for the required ids but null for the optional ones and
  // the payload.
  RuntimeEvent bare;
  bare.event_type = "session.settled";
  EXPECT_EQ(text_of(runtime_event_value(bare)),
            R"({"causationId":"","correlationId":"","eventId":"","eventType":"session.settled",)"
            R"("idempotencyKey":null,"modelCallId":null,"payload":null,"runId":"","scopeId":"",)"
            R"("sequence":0,"sessionId":"","toolCallId":null,"turnId":null,"workerInstanceId":""})");
}

// Sequences 7 then 3 show that the list keeps input order rather than sorting by sequence.
TEST(RuntimeEventValue, ListKeepsOrder) {
  EXPECT_EQ(text_of(runtime_event_list_value({})), "[]");
  std::vector<RuntimeEvent> events(2);
  events[0].sequence = 7;
  events[1].sequence = 3;
  json::Value list = runtime_event_list_value(events);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(list.as_array()[0].get("sequence")->as_u64(), 7u);
  EXPECT_EQ(list.as_array()[1].get("sequence")->as_u64(), 3u);
  EXPECT_EQ(list.as_array()[1], runtime_event_value(events[1]));
}

}  // namespace
}  // namespace zavik::runtime
